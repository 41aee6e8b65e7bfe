/*
 * Pins down how path text from the command line becomes an absolute native path, and which text is
 * refused with which message. The table tests send their rows through expectCases to
 * normalizePathSyntax, passing in the dialect, working folder and home, so the expected results do
 * not depend on the host's own folders. Later tests cover the steps around it: joining, turning
 * normalized text into a juce::File, storing paths in a parser, and telling paths from plain names
 * or plugin identifiers. Messages are compared whole, so a change of wording in the parser must be
 * matched here.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/CommandLineParser.h"

using LumoraUtils::CommandLineParser;
using Dialect = CommandLineParser::PathDialect;

namespace
{
// Each row fills either normalized or error. Both are compared, so a refusal must also leave the
// normalized text empty.
struct PathCase
{
    juce::String text;
    juce::String normalized; // empty when the path is refused
    juce::String error;      // empty when accepted
};

// Non-fatal checks let the remaining rows run after a mismatch. The streamed input text identifies
// the row, since every failure is reported from the same two lines.
void expectCases (Dialect dialect, const juce::String& cwd, const juce::String& home, std::initializer_list<PathCase> cases)
{
    for (const auto& c : cases)
    {
        const auto r = CommandLineParser::normalizePathSyntax (c.text, dialect, cwd, home);
        EXPECT_EQ (r.normalized, c.normalized) << c.text;
        EXPECT_EQ (r.error, c.error) << c.text;
    }
}

// Builds the refusal for a tilde path. The argument is the text as the parser must quote it, with
// its original slashes and no expansion.
juce::String traversal (const juce::String& t)
{
    return "Path traversal is not allowed in tilde-expanded paths: '" + t + "'.";
}

juce::String namedUser (const juce::String& t)
{
    return "Named-user path '" + t + "' is not supported; use '~/' for the current user or an absolute path.";
}

juce::String posixOnWindows (const juce::String& t)
{
    return "POSIX-absolute path '" + t
           + "' is not supported on Windows; use a drive path such as 'C:\\audio\\file.wav' or an MSYS drive path such as "
             "'/c/audio/file.wav'.";
}

// Backslashes are doubled by C++ escaping, so the advice in the real message reads \\server\share.
juce::String badUnc (const juce::String& t) { return "Malformed UNC path '" + t + "'; use '\\\\server\\share' syntax."; }

juce::String device (const juce::String& t)
{
    return "Windows device and extended-length namespace paths are not supported: '" + t + "'.";
}
} // namespace

TEST (CommandLinePaths, PosixDialect)
{
    // Blankness is judged after trimming and unquoting, so quoted spaces give the same error as
    // bare ones. A backslash is an ordinary character here: 'relative\audio.wav' is appended to
    // /work unchanged, and '~\audio' counts as a named user because only '/' ends the tilde. After
    // '~/', two dots are refused wherever they stand, even inside 'a..b.wav', and so is a second
    // slash as in '~//etc'.
    expectCases (Dialect::Posix, "/work", "/home/tester",
                 {
                     { "   ", {}, "Path is empty." },
                     { "\"  \"", {}, "Path is empty." },
                     { " \"relative/audio.wav\" ", "/work/relative/audio.wav", {} },
                     { "relative\\audio.wav", "/work/relative\\audio.wav", {} },
                     { "/audio/file.wav", "/audio/file.wav", {} },
                     { "//server/share/file.wav", "//server/share/file.wav", {} },
                     { "~", "/home/tester", {} },
                     { "~/", "/home/tester", {} },
                     { "~/audio/file.wav", "/home/tester/audio/file.wav", {} },
                     { "~/\\audio.wav", "/home/tester/\\audio.wav", {} },
                     { "~/../secret.wav", {}, traversal ("~/../secret.wav") },
                     { "~/a..b.wav", {}, traversal ("~/a..b.wav") },
                     { "~//etc", {}, traversal ("~//etc") },
                     { "~other/audio.wav", {}, namedUser ("~other/audio.wav") },
                     { "~\\audio/file.wav", {}, namedUser ("~\\audio/file.wav") },
                 });
    // A missing home has to be an error. Joining 'x' to an empty base gives just 'x', as the Joins
    // test shows, and that is still a relative path.
    expectCases (Dialect::Posix, "/work", "", { { "~/x", {}, "Current-user home directory is unavailable." } });
}

// Drive paths keep the case of their letter ('c:/audio' stays 'c:'), while the MSYS form is
// upper-cased, so '/x' becomes 'X:\'. The MSYS form needs exactly one letter followed by a
// separator or the end of the text, which is why '/catalog' is refused as a POSIX path.
TEST (CommandLinePaths, WindowsDialect)
{
    // The working folder ends in a backslash and the home uses forward slashes, so the rows also
    // prove that separators are unified and not doubled. UNC text must start with two backslashes
    // and have a non-empty server and share: '\\server\\file' fails on its empty share. Device
    // prefixes are recognised with either slash and win over the POSIX refusal, as
    // '//?/C:/audio.wav' shows. For '1:x' the suggested replacement uses C:, since 1 is no drive
    // letter.
    expectCases (Dialect::Windows, "C:\\work\\", "C:/Users/tester",
                 {
                     { "relative/audio.wav", "C:\\work\\relative\\audio.wav", {} },
                     { "C:/audio/file.wav", "C:\\audio\\file.wav", {} },
                     { "c:/audio/file.wav", "c:\\audio\\file.wav", {} },
                     { "~", "C:\\Users\\tester", {} },
                     { "~\\audio/file.wav", "C:\\Users\\tester\\audio\\file.wav", {} },
                     { "/c", "C:\\", {} },
                     { "/C/", "C:\\", {} },
                     { "/x", "X:\\", {} },
                     { "/c/audio/file.wav", "C:\\audio\\file.wav", {} },
                     { "/c\\audio/file.wav", "C:\\audio\\file.wav", {} },
                     { "/catalog", {}, posixOnWindows ("/catalog") },
                     { "//server/share/file.wav", {}, posixOnWindows ("//server/share/file.wav") },
                     { "\\\\server\\share\\file.wav", "\\\\server\\share\\file.wav", {} },
                     { "\\\\server\\share/file.wav", "\\\\server\\share\\file.wav", {} },
                     { "\\\\server", {}, badUnc ("\\\\server") },
                     { "\\\\server\\", {}, badUnc ("\\\\server\\") },
                     { "\\\\\\share", {}, badUnc ("\\\\\\share") },
                     { "\\\\server\\\\file", {}, badUnc ("\\\\server\\\\file") },
                     { "\\\\?\\C:\\audio.wav", {}, device ("\\\\?\\C:\\audio.wav") },
                     { "\\\\.\\PhysicalDrive0", {}, device ("\\\\.\\PhysicalDrive0") },
                     { "//?/C:/audio.wav", {}, device ("//?/C:/audio.wav") },
                     { "\\\\./C:/audio.wav", {}, device ("\\\\./C:/audio.wav") },
                     { "C:relative\\file.wav", {}, "Drive-relative path 'C:relative\\file.wav' is not supported; use an absolute drive path such as "
                                                   "'C:\\relative\\file.wav'." },
                     { "1:x", {}, "Drive-relative path '1:x' is not supported; use an absolute drive path such as 'C:\\x'." },
                     { "\\audio\\file.wav", {}, "Current-drive-rooted path '\\audio\\file.wav' is not supported; use an absolute drive path such as "
                                                "'C:\\audio\\file.wav'." },
                 });
}

TEST (CommandLinePaths, Joins)
{
    using LumoraUtils::joinPosixPath;
    using LumoraUtils::joinWindowsPath;
    EXPECT_EQ (joinPosixPath ("/", "a"), "/a");
    // Runs of slashes on both sides of the joint collapse into one.
    EXPECT_EQ (joinPosixPath ("/base///", "//tail"), "/base/tail");
    // With nothing to append, the base comes back untouched, trailing slash included.
    EXPECT_EQ (joinPosixPath ("/base/", ""), "/base/");
    // No slash is put in front of the tail, so an empty base cannot turn a relative path into one
    // at the root.
    EXPECT_EQ (joinPosixPath ("", "tail"), "tail");
    EXPECT_EQ (joinWindowsPath ("C:/base//", "/a/b"), "C:\\base\\a\\b");
    EXPECT_EQ (joinWindowsPath ("C:/base", ""), "C:\\base");
    // A base made only of separators is trimmed to nothing and the tail stands alone, unlike the
    // POSIX join, where '/' and 'a' give '/a'.
    EXPECT_EQ (joinWindowsPath ("\\", "a"), "a");
}

TEST (CommandLinePaths, OnlyNormalizedAbsolutePathsBecomeFiles)
{
    // Dots inside an absolute path are accepted, and the resulting file has them folded:
    // '/tmp/a/../b.wav' becomes '/tmp/b.wav'.
    const auto ok = CommandLineParser::fileFromNormalizedPathChecked ("/tmp/a/../b.wav");
    EXPECT_TRUE (ok.error.isEmpty());
    EXPECT_EQ (ok.file.getFullPathName(), "/tmp/b.wav");

    // This call does not repair its input. Padding, quotes, a tilde or a relative path must
    // already have been dealt with by normalization, otherwise the text is refused.
    for (const auto* text : { "/tmp/b.wav ", "relative.wav", "~/b.wav", "\"/tmp/b.wav\"", "" })
    {
        const auto r = CommandLineParser::fileFromNormalizedPathChecked (text);
        EXPECT_EQ (r.error, "Path '" + juce::String (text) + "' is not a normalized absolute native path.") << text;
        EXPECT_EQ (r.file, juce::File()) << text;
    }
}

TEST (CommandLinePaths, StoredPathsKeepTheTextWhenTheyDoNotResolve)
{
    CommandLineParser parser;
    // A fixed home keeps the expected paths independent of the account running the test.
    parser.homeDirectory = "/home/tester";
    CommandLineParser::ParseResult result;
    // Outer spaces and the single quotes are removed even though the path cannot be resolved, so
    // the parser holds '~other/x.wav' and the result gains one error.
    parser.storeCheckedPath ("input", " '~other/x.wav' ", result);
    EXPECT_EQ (parser.getInputPath(), "~other/x.wav");
    EXPECT_EQ (result.errors.size(), 1);

    // A later value for the same key replaces the stored one. The shared result keeps its earlier
    // error, so the count stays at 1.
    parser.storeCheckedPath ("input", "~/x.wav", result);
    EXPECT_EQ (parser.getInputPath(), "/home/tester/x.wav");
    EXPECT_EQ (result.errors.size(), 1);

    // The unresolved audio path is still appended to the list, next to the second error.
    parser.addCheckedAudioPath ("~nobody/y.wav", result);
    EXPECT_EQ (parser.audioFiles, juce::StringArray ("~nobody/y.wav"));
    EXPECT_EQ (result.errors.size(), 2);
}

TEST (CommandLinePaths, LooksLikePath)
{
    struct Case
    {
        const char* text;
        bool path;
    };
    // A separator, a drive-like colon or a known extension in any case makes text a path.
    // 'Name.v2' has an unknown extension, and '.json' has nothing before its dot, so both count as
    // names.
    for (const auto& c : { Case { "", false }, Case { "CatalogName", false }, Case { "Name.v2", false },
                           Case { ".json", false }, Case { "a.json", true }, Case { "MyPreset.LUMORAFX", true },
                           Case { "file.lumora", true }, Case { "relative/path", true }, Case { "folder\\x", true },
                           Case { "~/home/path", true }, Case { "1:", true }, Case { "/absolute/path", true } })
        EXPECT_EQ (CommandLineParser::looksLikePath (c.text), c.path) << c.text;
}

TEST (CommandLinePaths, ScanTargetsAreClassified)
{
    using lumora::plugins::ScanTargetKind;
    struct Case
    {
        const char* text;
        ScanTargetKind kind;
    };
    // A slash alone does not make a path: 'AudioUnit:Effects/aufx,' and 'folder\opaque' remain
    // identifiers. A leading './' or '\' does, and so does a plugin suffix in any case, but only
    // at the very end, so 'candidate.vst3.bak' is an identifier.
    for (const auto& c : { Case { "AudioUnit:Effects/aufx,", ScanTargetKind::Identifier },
                           Case { "vendor.plugin://missing/", ScanTargetKind::Identifier },
                           Case { "./opaque", ScanTargetKind::Path }, Case { "\\opaque", ScanTargetKind::Path },
                           Case { "folder\\opaque", ScanTargetKind::Identifier },
                           Case { "candidate.vst3.bak", ScanTargetKind::Identifier },
                           Case { "Synth.VST3", ScanTargetKind::Path }, Case { "c://x", ScanTargetKind::Path },
                           Case { "~/Plugins/A.so", ScanTargetKind::Path } })
        EXPECT_EQ (lumora::plugins::classifyScanTarget (c.text), c.kind) << c.text;

    EXPECT_FALSE (lumora::plugins::detail::hasStartAnchoredUriScheme ("c://x"));
    EXPECT_TRUE (lumora::plugins::detail::hasStartAnchoredUriScheme ("ab://"));
}

TEST (CommandLinePaths, ExpandUserPathUsesTheHomeFolder)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();
    ASSERT_TRUE (juce::File (home).isDirectory());
    EXPECT_EQ (CommandLineParser::expandUserPath ("~/Documents/file.wav"), home + "/Documents/file.wav");
    EXPECT_EQ (CommandLineParser::expandUserPath ("~"), home);
    // There is no error to return here, so refused tilde forms come back exactly as given, just
    // like paths that need no expansion.
    for (const auto* unchanged : { "~/../etc/passwd", "~other/audio.wav", "/absolute/path/to/file.wav" })
        EXPECT_EQ (CommandLineParser::expandUserPath (unchanged), unchanged);
}
