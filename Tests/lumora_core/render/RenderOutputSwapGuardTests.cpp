/*
 * Checks how a render gets onto disk when its destination may be the very file it reads. For an
 * in-place render, prepare picks a temporary file in the same folder, the caller writes to
 * renderTarget, and commit swaps it over the original; a guard destroyed without commit removes
 * what it made. Any other destination is written directly. The order is construct, prepare, write,
 * commit, and the tests judge the outcome by the file contents and names left in a real temporary
 * folder.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/RenderOutputSwapGuard.h"
#include "lumora_core/utils/PathContainment.h"
#include "Support/LumoraTestSupport.h"

using HeadlessBatchInternal::RenderOutputSwapGuard;
using lumora::test::TempFolder;

namespace
{
// Sorted because the order in which a folder lists its files is not fixed, and the results are
// compared as whole arrays. Subfolders are neither listed nor searched.
juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}
} // namespace

TEST (RenderOutputSwapGuardTest, CommitSwapsTheRenderInAndLeavesNoBackup)
{
    TempFolder temp;
    const auto take = temp.child ("take.wav");
    ASSERT_TRUE (take.replaceWithText ("old bytes"));
    // The guard compares this text with the folder it finds at prepare time, so symbolic links
    // must be resolved here too; a temporary folder is often reached through one.
    const auto parent = LumoraUtils::canonicalizeWithSymlinkResolution (temp.get());

    RenderOutputSwapGuard guard (take, take, parent);
    ASSERT_TRUE (guard.inPlace);
    juce::String error;
    ASSERT_TRUE (guard.prepare (error)) << error;
    const auto name = guard.renderTarget.getFileName();
    ASSERT_TRUE (name.startsWith ("take_render_tmp_") && name.endsWith (".wav")) << name;
    // Cuts away the fixed prefix and the extension, leaving the part that varies:
    // take_render_tmp_3f.wav would give 3f.
    const auto hex = name.fromFirstOccurrenceOf ("take_render_tmp_", false, false).upToLastOccurrenceOf (".wav", false, false);
    EXPECT_TRUE (hex.isNotEmpty() && hex.containsOnly ("0123456789abcdef")) << hex;

    // Until commit the new bytes exist only in the temporary file, and take.wav still holds the
    // old ones.
    ASSERT_TRUE (guard.renderTarget.replaceWithText ("new bytes"));
    ASSERT_TRUE (guard.commit (error)) << error;
    EXPECT_EQ (take.loadFileAsString(), "new bytes");
    EXPECT_EQ (namesIn (temp.get()), juce::StringArray { "take.wav" });
}

TEST (RenderOutputSwapGuardTest, AbandonedGuardRemovesItsTemporaryAndSidecarOnly)
{
    TempFolder temp;
    const auto take = temp.child ("take.wav");
    ASSERT_TRUE (take.replaceWithText ("original"));
    {
        // The inner scope ends the guard's life without a commit, so its destructor does the
        // cleaning up before the checks below.
        RenderOutputSwapGuard guard (take, take, LumoraUtils::canonicalizeWithSymlinkResolution (temp.get()));
        juce::String error;
        ASSERT_TRUE (guard.prepare (error)) << error;
        ASSERT_TRUE (guard.renderTarget.replaceWithText ("partial"));
        ASSERT_TRUE (RenderOutputSwapGuard::sidecarOf (guard.renderTarget).replaceWithText ("{}"));
        // The original, the temporary and its sidecar. Without this count the final check could
        // pass because nothing had been created.
        EXPECT_EQ (namesIn (temp.get()).size(), 3);
    }
    EXPECT_EQ (take.loadFileAsString(), "original");
    EXPECT_EQ (namesIn (temp.get()), juce::StringArray { "take.wav" });
}

TEST (RenderOutputSwapGuardTest, OtherDestinationIsWrittenDirectlyAndItsFolderCreated)
{
    TempFolder temp;
    const auto source = temp.child ("take.wav");
    ASSERT_TRUE (source.replaceWithText ("source"));
    const auto destination = temp.child ("new/out.wav");

    RenderOutputSwapGuard guard (source, destination, {});
    EXPECT_FALSE (guard.inPlace);
    juce::String error;
    ASSERT_TRUE (guard.prepare (error)) << error;
    EXPECT_EQ (guard.renderTarget, destination);
    EXPECT_TRUE (destination.getParentDirectory().isDirectory());
    // Nothing was written to the destination, and commit still succeeds: with direct writing there
    // is no file to swap.
    EXPECT_TRUE (guard.commit (error));
    EXPECT_EQ (source.loadFileAsString(), "source");
}

TEST (RenderOutputSwapGuardTest, AFolderThatMovedSinceValidationIsRefused)
{
    TempFolder temp;
    const auto take = temp.child ("take.wav");
    ASSERT_TRUE (take.replaceWithText ("original"));
    // The expected folder can never match the real one, which stands in for a folder replaced
    // between validation and prepare.
    RenderOutputSwapGuard guard (take, take, "/somewhere/else");
    juce::String error;
    EXPECT_FALSE (guard.prepare (error));
    EXPECT_TRUE (error.startsWith ("Output directory changed after security validation: expected='/somewhere/else'")) << error;
    EXPECT_EQ (take.loadFileAsString(), "original");
}
