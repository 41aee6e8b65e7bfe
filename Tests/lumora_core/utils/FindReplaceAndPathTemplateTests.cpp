/*
 * Exercises three jobs of FileNamingUtility: find and replace on a name, turning a path template
 * into a folder, and choosing another file name when the wanted one is taken. The first two run on
 * a fresh utility over an in-memory store, while resolveConflict is static and is tested against
 * real files in a temporary folder. Failure comes back as a value in all three: find and replace
 * keeps the text, a template falls back to the source file's folder, and a conflict with no number
 * left gives an empty File.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/FileNamingUtility.h"

#include "Support/NamingTestSupport.h"

namespace
{
using lumora::test::InMemorySettingsStore;

// The member order matters. The utility is initialised with the store's address, so the store must
// be declared first: it is then constructed before the utility and destroyed after it.
struct Fixture
{
    InMemorySettingsStore store;
    FileNamingUtility utility { &store, &TokenRegistry::shared() };
};

struct TempFolder
{
    // createTempFile only picks an unused name, so the folder has to be created separately. The
    // destructor deletes it with all that a test put inside, even when an ASSERT leaves the test
    // early.
    TempFolder() : folder (juce::File::createTempFile ("naming_conflict")) { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    // An empty file is enough to occupy a name, as conflicts are judged by name and not by
    // content.
    juce::File make (const juce::String& name) const
    {
        auto f = folder.getChildFile (name);
        f.create();
        return f;
    }
    juce::File folder;
};
} // namespace

TEST (FindReplace, LiteralAndRegularExpressionModes)
{
    Fixture f;
    struct Case { const char* text; const char* find; const char* replace; bool regex; const char* out; int count; };
    // In regex mode the parentheses of "(1)" form a group, so just the 1 is matched and the
    // original parentheses stay around the inserted "(2)", giving "Track((2))_mix". An empty
    // search text replaces nothing in either mode, although as a regex it could match between any
    // two characters.
    const Case cases[] = {
        { "Track(1)_mix", "(1)", "(2)", false, "Track(2)_mix", 1 },
        { "Track(1)_mix", "(1)", "(2)", true, "Track((2))_mix", 1 },
        { "Track_v2", "_v\\d+", "", true, "Track", 1 },
        { "Track_A", "_[AB]", "", true, "Track", 1 },
        { "any", "", "x", false, "any", 0 },
        { "any", "", "x", true, "any", 0 },
    };
    for (const auto& c : cases)
    {
        const auto r = f.utility.applyFindReplace (c.text, c.find, c.replace, c.regex);
        EXPECT_EQ (r.output, juce::String (c.out)) << c.find;
        EXPECT_EQ (r.replacementCount, c.count) << c.find;
        EXPECT_TRUE (r.error.isEmpty()) << r.error;
    }
}

// A pattern that does not compile leaves the text as it was. applyFindReplace also reports the
// error, while applyRegexPattern returns just the text, so its callers cannot tell a bad pattern
// from one without a match.
TEST (FindReplace, BadPatternKeepsTheTextAndTheCachedCompilation)
{
    Fixture f;
    EXPECT_EQ (f.utility.applyRegexPattern ("a1b2", "[0-9]", "#"), "a#b#");

    const auto bad = f.utility.applyFindReplace ("a1b2", "(", "#", true);
    EXPECT_EQ (bad.output, "a1b2");
    EXPECT_TRUE (bad.error.startsWith ("Regex compilation error: ")) << bad.error;
    EXPECT_EQ (f.utility.applyRegexPattern ("a1b2", "(", "#"), "a1b2");

    // Going back to the first pattern with a new text shows that the failed "(" in between did not
    // disturb it.
    EXPECT_EQ (f.utility.applyRegexPattern ("c3", "[0-9]", "#"), "c#");
}

TEST (FindReplace, ResultsAreSanitisedAsFileNames)
{
    Fixture f;
    // Sanitising comes after the replacement: "a_b" first becomes "a/b", then the slash is dropped
    // because it cannot be part of a file name, leaving "ab".
    const auto slash = f.utility.applyFindReplace ("a_b", "_", "/", true);
    EXPECT_EQ (slash.output, "ab");
    EXPECT_TRUE (slash.wasSanitized);

    // A file needs a name, so a replacement that erases everything is undone and the reason is
    // reported to the caller.
    const auto empty = f.utility.applyFindReplace ("name", ".*", "", true);
    EXPECT_EQ (empty.output, "name");
    EXPECT_TRUE (empty.sanitizeReason.contains ("Result was empty -- kept original filename"));
}

TEST (PathTemplate, FoldersFallBackToTheSourceFolderWhenUnsafe)
{
    Fixture f;
    const juce::File source ("/music/in/take.wav");
    const juce::File fallback ("/music/in");

    struct Case { juce::String templateText; juce::File expected; };
    // A drive prefix is cut off and the rest is taken relative to the source folder, so "C:/Out/x"
    // gives "/music/in/Out/x", while "/Processed" without a drive stays absolute. Several leading
    // slashes count as one. A climb rejects the whole template, even "a/../b", which would have
    // ended inside the folder; "C:../escape" is rejected too, because the climb shows once the
    // drive is gone.
    const Case cases[] = {
        { "", fallback },
        { juce::String::fromUTF8 ("\xc3\xa9:/Out"), fallback.getChildFile ("Out") }, // a drive letter of any script
        { "Processed", fallback.getChildFile ("Processed") },
        { "/Processed", juce::File ("/Processed") },
        { "///subfolder", juce::File ("/subfolder") },
        { "///", juce::File ("/") },
        { "C:/Out/x", fallback.getChildFile ("Out/x") },
        { "C:\\Out\\x", fallback.getChildFile ("Out/x") },
        { "C:/", fallback },
        { "C:../escape", fallback },
        { "C:..\\escape", fallback },
        { "C:.", fallback },
        { "C:../../up", fallback },
        { "a/../b", fallback },
        { "$source/processed", juce::File ("/music/in/processed") },
        { "~/renders", juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("renders") },
    };
    for (const auto& c : cases)
    {
        FileNamingContext context (source, "Node");
        EXPECT_EQ (f.utility.processPathTemplate (c.templateText, context).getFullPathName(), c.expected.getFullPathName()) << c.templateText;
    }
}

// The climb is in the token's value and not in the template, so a check of the template text alone
// would miss it. The check has to come after the tokens are replaced.
TEST (PathTemplate, ResolvedClimbFromATokenFallsBack)
{
    Fixture f;
    FileNamingContext context (juce::File ("/music/in/take.wav"), "Node");
    context.contextTokens["outputfolder"] = "../../etc";
    EXPECT_EQ (f.utility.processPathTemplate ("${outputfolder}", context), juce::File ("/music/in"));
    // setPathToken resolves this climb before storing, which leaves "/etc". The template then has
    // nothing to reject, and the test asks just that no climb remains in the result.
    f.utility.setPathToken ("escape", "/safe/../../etc");
    EXPECT_EQ (f.utility.processPathTemplate ("$escape/x", context).getFullPathName().contains (".."), false);
}

// The search starts at 1 and takes the lowest free number; it does not continue after the highest
// one in use. With "gap.wav" and "gap_03.wav" present the answer is "gap_01.wav".
TEST (ConflictNames, NumberedCandidatesFillGapsAndClaimedNamesCount)
{
    TempFolder t;
    t.make ("track.wav");
    EXPECT_EQ (FileNamingUtility::resolveConflict (t.folder.getChildFile ("track.wav"), nullptr).getFileName(), "track_01.wav");
    t.make ("track_01.wav");
    t.make ("track_02.wav");
    EXPECT_EQ (FileNamingUtility::resolveConflict (t.folder.getChildFile ("track.wav"), nullptr).getFileName(), "track_03.wav");

    t.make ("gap.wav");
    t.make ("gap_03.wav");
    EXPECT_EQ (FileNamingUtility::resolveConflict (t.folder.getChildFile ("gap.wav"), nullptr).getFileName(), "gap_01.wav");

    t.make ("conflict_test.wav");
    // Padded to two digits to match the names resolveConflict tries. Unpadded names such as
    // "conflict_test_1.wav" would not collide with its candidates.
    for (int i = 1; i <= 50; ++i)
        t.make ("conflict_test_" + juce::String (i).paddedLeft ('0', 2) + ".wav");
    EXPECT_EQ (FileNamingUtility::resolveConflict (t.folder.getChildFile ("conflict_test.wav"), nullptr).getFileName(), "conflict_test_51.wav");

    t.make ("noextension");
    EXPECT_EQ (FileNamingUtility::resolveConflict (t.folder.getChildFile ("noextension"), nullptr).getFileName(), "noextension_01");

    const auto free = t.folder.getChildFile ("free.wav");
    EXPECT_EQ (FileNamingUtility::resolveConflict (free, nullptr), free);
    // A directory with the wanted name does not count as a conflict, so the name comes back
    // unchanged.
    t.folder.getChildFile ("dir.wav").createDirectory();
    EXPECT_EQ (FileNamingUtility::resolveConflict (t.folder.getChildFile ("dir.wav"), nullptr).getFileName(), "dir.wav");

    // Two outputs that find and replace made equal: the claimed first one counts.
    const juce::Array<juce::File> claimed { t.folder.getChildFile ("Track.wav"), t.folder.getChildFile ("Track_01.wav") };
    // Claimed names count just like files found on disk: "Track.wav" and "Track_01.wav" are both
    // in the list, so the next candidate is 02.
    EXPECT_EQ (FileNamingUtility::resolveConflict (t.folder.getChildFile ("Track.wav"), &claimed).getFileName(), "Track_02.wav");
}

// Two digits are a minimum width: 1 becomes "01", but 100 is written in full. Candidates end at
// 999.
TEST (ConflictNames, CandidateHundredHasThreeDigitsAndAllTakenGivesNoFile)
{
    TempFolder t;
    t.make ("boundary.wav");
    for (int i = 1; i <= 99; ++i)
        t.make ("boundary_" + juce::String (i).paddedLeft ('0', 2) + ".wav");
    EXPECT_EQ (FileNamingUtility::resolveConflict (t.folder.getChildFile ("boundary.wav"), nullptr).getFileName(), "boundary_100.wav");

    juce::Array<juce::File> claimed;
    for (int i = 100; i <= 999; ++i)
        claimed.add (t.folder.getChildFile ("boundary_" + juce::String (i) + ".wav"));
    // Files on disk take 1 to 99 and the claimed list takes 100 to 999, so no candidate is left.
    // The result is a default File with an empty path, which callers must test for before writing.
    const auto none = FileNamingUtility::resolveConflict (t.folder.getChildFile ("boundary.wav"), &claimed);
    EXPECT_EQ (none, juce::File());
    EXPECT_FALSE (none.exists());
}
