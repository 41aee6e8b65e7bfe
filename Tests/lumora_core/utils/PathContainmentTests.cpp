/*
 * Checks path containment on real folders and symbolic links in a temporary tree, plus a table of
 * plain strings for the separator rule. Paths are first brought to canonical form, with links
 * resolved and names that do not exist yet put back on the end, and are then compared as parent
 * and child. Two of the containment tests resolve the parent on each call, while the two
 * "AgainstCanonical" ones take a parent string resolved earlier. The last test shows how that
 * differs once a folder is swapped.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/PathContainment.h"

#include <unistd.h>

using namespace LumoraUtils;

namespace
{
// The first argument is what the link points to, the second where it is made. symlink does not
// need the target to exist, which lets a test create a dangling link, but it fails if something
// already stands at the second path.
bool link (const juce::File& target, const juce::File& at)
{
    return ::symlink (target.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()) == 0;
}

// "output" and "output_evil" share a prefix on purpose, so a bare startsWith comparison would
// wrongly accept the second. Members initialise in declaration order: folder must stay before
// root, and root before the folders derived from it.
struct Layout
{
    lumora::test::TemporaryFolder folder;
    juce::File root = folder.get();
    juce::File output = root.getChildFile ("output");
    juce::File evil = root.getChildFile ("output_evil");
    juce::File inside = root.getChildFile ("inside");
    juce::File outside = root.getChildFile ("outside");

    Layout()
    {
        for (const auto& dir : { output, evil, inside, outside })
            dir.createDirectory();
        output.getChildFile ("file.wav").replaceWithText ("x");
        evil.getChildFile ("file.wav").replaceWithText ("x");
    }

    // Expectations are built from resolved paths too, because the temporary folder may itself lie
    // behind a link.
    juce::String real (const juce::File& file) const { return canonicalizeWithSymlinkResolution (file); }
};
} // namespace

TEST (PathContainmentTests, CanonicalPathsResolveLinksAndReattachMissingNames)
{
    Layout l;
    ASSERT_TRUE (link (l.inside, l.root.getChildFile ("link")));
    // "gone" is never created, so this link resolves to nothing.
    ASSERT_TRUE (link (l.root.getChildFile ("gone"), l.output.getChildFile ("dangling")));

    const auto inside = l.real (l.inside);
    ASSERT_TRUE (inside.startsWithChar ('/'));
    EXPECT_EQ (l.real (l.root.getChildFile ("link")), inside);
    EXPECT_EQ (l.real (l.inside.getChildFile ("does_not_exist_yet/nor_does_this")), inside + "/does_not_exist_yet/nor_does_this");
    EXPECT_EQ (l.real (l.root.getChildFile ("link/new.wav")), inside + "/new.wav");
    // A dangling link is treated like a missing name: it stays under its resolved parent and does
    // not turn into the path of its target.
    EXPECT_EQ (l.real (l.output.getChildFile ("dangling")), l.real (l.output) + "/dangling");
    EXPECT_EQ (l.real (juce::File ("/")), "/");
    EXPECT_EQ (canonicalizeWithSymlinkResolution (juce::File()), "");
}

TEST (PathContainmentTests, CanonicalChildRequiresASeparator)
{
    // The character after the parent must be a separator: "/a/output_evil/file.wav" begins with
    // "/a/output" but continues with "_". A trailing slash on the parent changes nothing, "/"
    // holds every absolute path, an empty side is never contained, and letter case counts.
    const struct
    {
        const char* child;
        const char* parent;
        bool inside;
    } cases[] = {
        { "/a/output/file.wav", "/a/output", true },   { "/a/output", "/a/output", true },
        { "/a/output_evil/file.wav", "/a/output", false }, { "/a/output/x", "/a/output/", true },
        { "/anything", "/", true },                     { "", "/a", false },
        { "/a", "", false },                             { "/A/output/x", "/a/output", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (isCanonicalChildOf (c.child, c.parent), c.inside) << c.child << " in " << c.parent;
}

TEST (PathContainmentTests, TheFourTestsAnswerDoubtInTheirOwnDirection)
{
    Layout l;
    const auto child = l.output.getChildFile ("file.wav");
    const auto sibling = l.evil.getChildFile ("file.wav");
    // Neither folder nor leaf exists; a render target has to be judged before anything is created.
    const auto deepMissing = l.output.getChildFile ("new1/new2/leaf.wav");
    const auto escape = l.root.getChildFile ("escape/victim");
    const auto frozen = l.real (l.output);

    EXPECT_TRUE (isPathContainedSymlinkAware (child, l.output));
    EXPECT_FALSE (isPathContainedSymlinkAware (sibling, l.output));
    EXPECT_FALSE (isPathContainedSymlinkAware (escape, l.inside));
    EXPECT_TRUE (isPathContainedSymlinkAware (l.output, l.output));
    // An empty parent gives false in all four tests.
    EXPECT_FALSE (isPathContainedSymlinkAware (child, juce::File()));
    EXPECT_FALSE (isPathContainedSymlinkAware (juce::File(), l.output));

    EXPECT_TRUE (isPathContainedAgainstCanonical (child, frozen));
    EXPECT_FALSE (isPathContainedAgainstCanonical (sibling, frozen));
    EXPECT_FALSE (isPathContainedAgainstCanonical (child, ""));
    EXPECT_FALSE (isPathContainedAgainstCanonical (juce::File(), frozen));

    EXPECT_TRUE (isPathContainedFailClosed (child, l.output));
    EXPECT_FALSE (isPathContainedFailClosed (sibling, l.output));
    EXPECT_TRUE (isPathContainedFailClosed (deepMissing, l.output));
    // An empty candidate counts as contained in both FailClosed tests and as not contained in the
    // other two, so a true result here does not prove that a path was given.
    EXPECT_TRUE (isPathContainedFailClosed (juce::File(), l.output));
    EXPECT_FALSE (isPathContainedFailClosed (child, juce::File()));
    EXPECT_TRUE (isPathContainedFailClosed (l.output, l.output));

    EXPECT_TRUE (isPathContainedAgainstCanonicalFailClosed (child, frozen));
    EXPECT_FALSE (isPathContainedAgainstCanonicalFailClosed (sibling, frozen));
    EXPECT_TRUE (isPathContainedAgainstCanonicalFailClosed (juce::File(), frozen));
    EXPECT_FALSE (isPathContainedAgainstCanonicalFailClosed (child, ""));

    // Lexically outside but resolving inside through a link: the fail-closed test refuses.
    ASSERT_TRUE (link (l.output, l.root.getChildFile ("into-output")));
    EXPECT_TRUE (isPathContainedFailClosed (l.root.getChildFile ("into-output/file.wav"), l.output));
}

TEST (PathContainmentTests, AFolderSwappedForALinkNoLongerHoldsTheCandidate)
{
    Layout l;
    const auto linkFile = l.root.getChildFile ("link");
    ASSERT_TRUE (link (l.inside, linkFile));

    // Taken while the link still leads to "inside"; the string does not follow later changes to
    // the link.
    const auto frozen = l.real (linkFile);
    EXPECT_EQ (frozen, l.real (l.inside));
    const auto candidate = linkFile.getChildFile ("render.wav");
    EXPECT_TRUE (isPathContainedAgainstCanonical (candidate, frozen));

    ASSERT_TRUE (linkFile.deleteFile());
    ASSERT_TRUE (link (l.outside, linkFile));
    // The candidate now resolves into "outside", while frozen still names "inside".
    EXPECT_FALSE (isPathContainedAgainstCanonical (candidate, frozen));
    EXPECT_FALSE (isPathContainedAgainstCanonicalFailClosed (candidate, frozen));
    // Both sides are resolved afresh and both land in "outside", so this test does not notice the
    // swap. Code that must stay within the folder it started with needs the frozen string.
    EXPECT_TRUE (isPathContainedSymlinkAware (candidate, linkFile));
}
