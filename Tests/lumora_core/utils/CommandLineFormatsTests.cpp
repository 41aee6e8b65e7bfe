/*
 * Checks the extension lists and the folder search that the command line relies on. The first two
 * tests verify properties of the lists, such as order and uniqueness, rather than fixed contents,
 * so they hold whichever formats are registered. The last test builds a small temporary folder
 * tree, searches it in several ways and deletes it at the end.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/CommandLineFormats.h"

#include <filesystem>

namespace formats = LumoraUtils::CommandLineFormats;

TEST (CommandLineFormats, ReadableExtensionsAreSortedDottedLowerCaseAndUnique)
{
    const auto list = formats::readableExtensions();
    ASSERT_FALSE (list.isEmpty());
    // Sorting a copy with case respected and comparing it to the original proves the order without
    // naming the extensions.
    auto sorted = list;
    sorted.sort (false);
    EXPECT_EQ (list, sorted);
    for (const auto& e : list)
    {
        EXPECT_TRUE (e.startsWithChar ('.')) << e;
        EXPECT_EQ (e, e.toLowerCase());
        // The search restarts just after the first hit, so -1 means there is no second copy.
        EXPECT_EQ (list.indexOf (e, false, list.indexOf (e) + 1), -1) << e;
        EXPECT_NE (e, ".mp4");
    }
    EXPECT_TRUE (formats::isReadableExtension ("WAV"));
    EXPECT_TRUE (formats::isReadableExtension (".wav"));
    EXPECT_FALSE (formats::isReadableExtension (""));
    EXPECT_FALSE (formats::isReadableExtension ("txt"));
}

TEST (CommandLineFormats, WritableExtensionsKeepTheCandidateOrder)
{
    const juce::StringArray candidates { "wav", "aiff", "flac", "ogg", "mp3" };
    const auto list = formats::writerCapableExtensions();
    ASSERT_TRUE (list.contains ("wav"));
    // Starting at -1 lets candidate index 0 pass. An extension outside the candidates also gets -1
    // and fails, and the strict comparison rejects duplicates as well as a changed order.
    int previous = -1;
    for (const auto& e : list)
    {
        const auto at = candidates.indexOf (e);
        EXPECT_GT (at, previous) << e;
        previous = at;
    }
}

TEST (CommandLineFormats, DiscoveryEntersALinkedFolderOnceAndSkipsResourceForks)
{
    const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getNonexistentChildFile ("lumora_cli_discovery", "", false);
    ASSERT_TRUE (root.getChildFile ("sub").createDirectory());
    ASSERT_TRUE (root.getChildFile ("b.wav").replaceWithText ("x"));
    ASSERT_TRUE (root.getChildFile ("sub/a.wav").replaceWithText ("x"));
    ASSERT_TRUE (root.getChildFile ("._c.wav").replaceWithText ("x"));
    ASSERT_TRUE (root.getChildFile ("notes.txt").replaceWithText ("x"));
    std::error_code error;
    // The link points back to the root, so a search that followed it without remembering visited
    // folders would meet the same files again.
    std::filesystem::create_directory_symlink (root.getFullPathName().toStdString(),
                                               root.getChildFile ("sub/loop").getFullPathName().toStdString(), error);
    ASSERT_FALSE (error);

    const auto found = formats::discoverAudioFiles (root, true);
    juce::StringArray names;
    for (const auto& f : found)
        names.add (f.getFileName());
    // Just b.wav and sub/a.wav count; the "._" file and the text file are left out.
    EXPECT_EQ (found.size(), 2);
    EXPECT_TRUE (names.contains ("a.wav") && names.contains ("b.wav"));

    // Without recursion only b.wav at the top level remains.
    EXPECT_EQ (formats::discoverAudioFiles (root, false).size(), 1);
    EXPECT_EQ (formats::discoverAudioFiles (root.getChildFile ("b.wav"), false).size(), 1);
    EXPECT_TRUE (formats::discoverAudioFiles (root.getChildFile ("notes.txt"), false).isEmpty());
    EXPECT_TRUE (formats::discoverAudioFiles (root.getChildFile ("missing"), true).isEmpty());
    root.deleteRecursively();
}
