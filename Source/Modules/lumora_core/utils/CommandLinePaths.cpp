/*
 * Turns user-typed path text into absolute paths or an explanatory error, and sorts plug-in scan
 * targets into paths and identifiers. Normalizing is pure string work: it takes the dialect and
 * base folders as arguments and tests the special prefixes from most to least specific, so the
 * order of its branches matters. The member functions then resolve with the POSIX dialect, check
 * that the result is absolute, and store it in the parser's values or audio list. The scan-target
 * rules are separate and rely on the same kind of ordered prefix tests.
 */
#include "lumora_core/utils/CommandLineParser.h"

namespace LumoraUtils
{
namespace
{
using PathSyntaxResult = CommandLineParser::PathSyntaxResult;

PathSyntaxResult fail (const juce::String& message) { return { {}, message }; }
PathSyntaxResult ok (const juce::String& path) { return { path, {} }; }

juce::String toBackslashes (const juce::String& text) { return text.replaceCharacter ('/', '\\'); }

bool isAsciiLetter (juce::juce_wchar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/** The tail of a suggestion: slashes made backslashes, leading backslashes removed. */
juce::String suggestionRest (const juce::String& text) { return toBackslashes (text).trimCharactersAtStart ("\\"); }

juce::String traversalMessage (const juce::String& text)
{
    return "Path traversal is not allowed in tilde-expanded paths: '" + text + "'.";
}
} // namespace

juce::String joinPosixPath (juce::String base, juce::String tail)
{
    if (tail.isEmpty())
        return base;
    // Must be noted before trimming, because trimming turns "/" into an empty string. With it, "/"
    // and "a.wav" give "/a.wav"; an empty base gives just "a.wav", which stays relative.
    const bool baseIsRoot = base == "/";
    base = base.trimCharactersAtEnd ("/");
    tail = tail.trimCharactersAtStart ("/");
    if (base.isEmpty())
        return baseIsRoot ? "/" + tail : tail;
    return base + "/" + tail;
}

juce::String joinWindowsPath (juce::String base, juce::String tail)
{
    // Converting first lets the trims below remove separators of either kind at the seam: "C:/"
    // and "/a/b" become "C:\\a\\b".
    base = toBackslashes (base);
    tail = toBackslashes (tail);
    if (tail.isEmpty())
        return base;
    base = base.trimCharactersAtEnd ("\\");
    tail = tail.trimCharactersAtStart ("\\");
    if (base.isEmpty())
        return tail;
    return base + "\\" + tail;
}

bool hasCanonicalUncServerAndShare (const juce::String& path)
{
    if (! path.startsWith ("\\\\"))
        return false;
    const auto rest = path.substring (2);
    const auto serverEnd = rest.indexOfChar ('\\');
    // Covers both a missing separator (-1) and an empty server name (0).
    if (serverEnd <= 0)
        return false;
    const auto share = rest.substring (serverEnd + 1).upToFirstOccurrenceOf ("\\", false, false);
    return share.isNotEmpty();
}

// Works on text only: it does not look at the disk and leaves "." and ".." segments of ordinary
// paths as they are. Relative input is joined to workingDirectory, so the result is absolute only
// if that folder is.
CommandLineParser::PathSyntaxResult CommandLineParser::normalizePathSyntax (const juce::String& path,
                                                                            PathDialect dialect,
                                                                            const juce::String& workingDirectory,
                                                                            const juce::String& homeDirectory)
{
    const auto text = path.trim().unquoted();
    // The second trim catches quoted blanks: a pair of quotes around spaces is not empty until the
    // quotes are gone.
    if (text.trim().isEmpty())
        return fail ("Path is empty.");

    const bool windows = dialect == PathDialect::Windows;

    if (text.startsWithChar ('~'))
    {
        if (text == "~")
        {
            if (homeDirectory.isEmpty())
                return fail ("Current-user home directory is unavailable.");
            return ok (windows ? toBackslashes (homeDirectory) : homeDirectory);
        }
        if (text.startsWith ("~/") || (windows && text.startsWith ("~\\")))
        {
            const auto rest = text.substring (2);
            // Any ".." is refused, even inside a name such as "~/a..b". A second separator, as in
            // "~//etc", is refused too, since the join would otherwise drop it and quietly place
            // the path under home.
            if (rest.contains ("..") || rest.startsWithChar ('/') || (windows && rest.startsWithChar ('\\')))
                return fail (traversalMessage (text));
            if (homeDirectory.isEmpty())
                return fail ("Current-user home directory is unavailable.");
            return ok (windows ? joinWindowsPath (homeDirectory, rest) : joinPosixPath (homeDirectory, rest));
        }
        return fail ("Named-user path '" + text
                     + "' is not supported; use '~/' for the current user or an absolute path.");
    }

    // POSIX handling ends here; everything below applies to Windows only.
    if (! windows)
        return ok (text.startsWithChar ('/') ? text : joinPosixPath (workingDirectory, text));

    const auto slashed = toBackslashes (text);
    // Has to precede the UNC test, which would read "\\\\?\\C:\\x" as server "?" with share "C:".
    // Testing the converted text also catches "//?/C:/x".
    if (slashed.startsWith ("\\\\?\\") || slashed.startsWith ("\\\\.\\"))
        return fail ("Windows device and extended-length namespace paths are not supported: '" + text + "'.");

    // Tests the text as typed, so "//server/share" is not taken as UNC and ends in the
    // POSIX-absolute error below.
    if (text.startsWith ("\\\\"))
    {
        if (hasCanonicalUncServerAndShare (slashed))
            return ok (slashed);
        return fail ("Malformed UNC path '" + text + "'; use '\\\\server\\share' syntax.");
    }

    if (text.length() >= 2 && text[1] == ':')
    {
        if (isAsciiLetter (text[0]) && text.length() >= 3 && (text[2] == '\\' || text[2] == '/'))
            return ok (slashed);
        // Builds the suggested path from the input: "d:foo.wav" suggests "d:\\foo.wav", while
        // "1:foo.wav" has no usable letter and falls back to "C".
        const juce::String letter = isAsciiLetter (text[0]) ? text.substring (0, 1) : juce::String ("C");
        return fail ("Drive-relative path '" + text + "' is not supported; use an absolute drive path such as '"
                     + letter + ":\\" + suggestionRest (text.substring (2)) + "'.");
    }

    // MSYS form, tested before the general leading-slash refusal. "/c/audio/file.wav" becomes
    // "C:\\audio\\file.wav" and "/c" alone becomes "C:\\", but "/cd/x" fails the separator test
    // and is refused.
    if (text.length() >= 2 && text[0] == '/' && isAsciiLetter (text[1])
        && (text.length() == 2 || text[2] == '\\' || text[2] == '/'))
    {
        return ok (text.substring (1, 2).toUpperCase() + ":\\" + suggestionRest (text.substring (3)));
    }

    if (text.startsWithChar ('/'))
        return fail ("POSIX-absolute path '" + text
                     + "' is not supported on Windows; use a drive path such as 'C:\\audio\\file.wav' or an MSYS "
                       "drive path such as '/c/audio/file.wav'.");

    if (text.startsWithChar ('\\'))
        return fail ("Current-drive-rooted path '" + text
                     + "' is not supported; use an absolute drive path such as 'C:\\" + suggestionRest (text.substring (1))
                     + "'.");

    return ok (joinWindowsPath (workingDirectory, text));
}

CommandLineParser::CheckedFile CommandLineParser::fileFromNormalizedPathChecked (const juce::String& path)
{
    // Refuses relative paths and outer blanks. This is where a relative input fails if
    // workingDirectory was empty, because the join then returned it unchanged.
    if (path.startsWithChar ('/') && path == path.trim())
    {
        // Normalizing again must change nothing. A path ending in a stray quote character fails
        // here, since unquoted() strips it and the strings no longer match.
        const auto normal = normalizePathSyntax (path, PathDialect::Posix, {}, {});
        if (normal.error.isEmpty() && normal.normalized == path)
            return { juce::File (path), {} };
    }
    return { juce::File(), "Path '" + path + "' is not a normalized absolute native path." };
}

CommandLineParser::CheckedFile CommandLineParser::resolveFileChecked (const juce::String& path) const
{
    const auto normal = normalizePathSyntax (path, PathDialect::Posix, workingDirectory, homeDirectory);
    if (normal.error.isNotEmpty())
        return { juce::File(), normal.error };
    return fileFromNormalizedPathChecked (normal.normalized);
}

void CommandLineParser::storeCheckedPath (const juce::String& key, const juce::String& value, ParseResult& result)
{
    const auto prepared = value.trim().unquoted();
    // Stored before checking, so that on failure the key still holds what the user typed rather
    // than an earlier value.
    values.set (key, prepared);
    const auto checked = resolveFileChecked (prepared);
    if (checked.error.isNotEmpty())
        result.addError (checked.error);
    else
        values.set (key, checked.file.getFullPathName());
}

void CommandLineParser::addCheckedAudioPath (const juce::String& value, ParseResult& result)
{
    const auto prepared = value.trim().unquoted();
    // Added first and overwritten at the same position on success, which keeps the order of the
    // arguments even when some fail.
    audioFiles.add (prepared);
    const auto checked = resolveFileChecked (prepared);
    if (checked.error.isNotEmpty())
        result.addError (checked.error);
    else
        audioFiles.set (audioFiles.size() - 1, checked.file.getFullPathName());
}

bool CommandLineParser::looksLikePath (const juce::String& text)
{
    if (text.isEmpty())
        return false;
    if (text.containsChar ('/') || text.containsChar ('\\') || text.startsWithChar ('~'))
        return true;
    const auto dot = text.lastIndexOfChar ('.');
    // Above zero rather than at zero, so a bare ".json" has no name part and is not matched. The
    // extension comparison ignores case.
    if (dot > 0)
    {
        static const juce::StringArray pathLike { "lumorafx", "lumora", "json", "xml" };
        if (pathLike.contains (text.substring (dot + 1), true))
            return true;
    }
    // Accepts any character before the colon, so "1:x" counts as a path just as "C:x" does.
    return text.length() >= 2 && text[1] == ':';
}

juce::String CommandLineParser::expandUserPath (const juce::String& text)
{
    if (! text.startsWithChar ('~'))
        return text;
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    if (home.getFullPathName().isEmpty() || ! home.exists())
        return text;
    const auto rest = text.substring (1);
    if (rest.contains (".."))
        return text;
    if (rest.isEmpty())
        return home.getFullPathName();
    if (rest.startsWithChar ('/') || rest.startsWithChar ('\\'))
        return home.getFullPathName() + rest;
    // Reached for a named user such as "~bob/x", which is left as typed.
    return text;
}
} // namespace LumoraUtils

namespace lumora::plugins
{
namespace
{
bool isAsciiLetter (juce::juce_wchar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }
} // namespace

bool detail::hasStartAnchoredUriScheme (const juce::String& text)
{
    // Five is the shortest match: two scheme characters followed by "://".
    if (text.length() < 5 || ! isAsciiLetter (text[0]))
        return false;
    int end = 0;
    while (end < text.length()
           && (isAsciiLetter (text[end]) || isAsciiDigit (text[end]) || text[end] == '+' || text[end] == '-'
               || text[end] == '.'))
        ++end;
    return end >= 2 && text.substring (end).startsWith ("://");
}

bool hasRecognizedPluginPathSuffix (const juce::String& text)
{
    for (const auto* suffix : { ".vst3", ".vst", ".component", ".dll", ".dylib", ".so" })
        if (text.endsWithIgnoreCase (suffix))
            return true;
    return false;
}

ScanTargetKind classifyScanTarget (const juce::String& target)
{
    // Comes first because an identifier with this prefix may contain slashes, which would make it
    // a path further down. The prefix is case-sensitive.
    if (target.startsWith ("AudioUnit:"))
        return ScanTargetKind::Identifier;
    if (target.length() >= 2 && isAsciiLetter (target[0]) && target[1] == ':')
        return ScanTargetKind::Path;
    if (target.startsWithChar ('/') || target.startsWithChar ('~') || target.startsWithChar ('\\'))
        return ScanTargetKind::Path;
    if (detail::hasStartAnchoredUriScheme (target))
        return ScanTargetKind::Identifier;
    if (target.containsChar ('/'))
        return ScanTargetKind::Path;
    // Bare names depend on their suffix: "Foo.VST3" is a path and "Foo" an identifier. An inner
    // backslash does not count as a separator, so "sub\\Foo" is an identifier too.
    return hasRecognizedPluginPathSuffix (target) ? ScanTargetKind::Path : ScanTargetKind::Identifier;
}
} // namespace lumora::plugins
