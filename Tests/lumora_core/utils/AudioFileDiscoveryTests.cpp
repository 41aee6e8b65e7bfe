/*
 * Tests for finding audio files below a folder: order of the results, links, depth, file types and
 * names that are left out. Each test lays out files in its own temporary folder and compares the
 * paths found, relative to that folder and joined into one string, so a wrong order fails as well
 * as a wrong set. Two levels are told apart throughout: a candidate is judged without reading its
 * content, while an audio file must also open as one.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/AudioFileDiscovery.h"
#include "lumora_core/utils/AudioFileExtensions.h"

#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include <unistd.h>

namespace
{
// A tiny but complete WAV. Files holding it pass the content check, so when one is left out, its
// name, type or place is the reason.
juce::MemoryBlock smallWav()
{
    return lumora::test::encodeWav (lumora::test::impulseBuffer (1, 32), 44100.0, 16);
}

/** Paths relative to `root`, in result order. */
juce::StringArray relative (const juce::Array<juce::File>& files, const juce::File& root)
{
    juce::StringArray names;
    for (const auto& file : files)
        names.add (file.getRelativePathFrom (root));
    return names;
}

// Creates a symbolic link at `at` that points to `target`; it fails if something already exists at
// `at`.
bool link (const juce::File& target, const juce::File& at)
{
    return ::symlink (target.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()) == 0;
}
} // namespace

TEST (AudioFileDiscoveryTests, WalksSortedWithOrWithoutRecursion)
{
    const lumora::test::TemporaryFolder folder;
    const auto root = folder.get();
    for (const auto* name : { "charlie.wav", "alpha.wav", "bravo.wav", "Zed.wav", "a/inner.wav", "subdir/nested.wav",
                              ".hidden.wav", ".secret/inside.wav", "readme.txt" })
        folder.write (name, smallWav());

    const auto flat = AudioFileDiscovery::discoverAudioFiles (root, false);
    // Names sort by character code, so the dot comes before capitals and capitals before small
    // letters. Hidden files are listed like others.
    EXPECT_EQ (relative (flat, root).joinIntoString (" "), ".hidden.wav Zed.wav alpha.wav bravo.wav charlie.wav");

    const auto deep = AudioFileDiscovery::discoverAudioFiles (root);
    // Whole relative paths are sorted, not folders after files: a/inner.wav precedes alpha.wav
    // because the slash sorts before the letter l.
    EXPECT_EQ (relative (deep, root).joinIntoString (" "),
               ".hidden.wav .secret/inside.wav Zed.wav a/inner.wav alpha.wav bravo.wav charlie.wav subdir/nested.wav");
    EXPECT_EQ (AudioFileDiscovery::discoverAudioFiles (root), deep);
    // Both calls agree here only because each listed file has valid content.
    EXPECT_EQ (AudioFileDiscovery::discoverAudioFileCandidates (root), deep);

    // A missing path and an empty File give an empty result instead of an error. A start path that
    // is itself a file is judged like any other file, as the checks below show.
    EXPECT_TRUE (AudioFileDiscovery::discoverAudioFiles (juce::File ("/this/path/does/not/exist/anywhere/at/all")).isEmpty());
    EXPECT_TRUE (AudioFileDiscovery::discoverAudioFiles (juce::File()).isEmpty());

    const auto single = AudioFileDiscovery::discoverAudioFiles (root.getChildFile ("bravo.wav"));
    ASSERT_EQ (single.size(), 1);
    EXPECT_EQ (single[0], root.getChildFile ("bravo.wav"));
    EXPECT_TRUE (AudioFileDiscovery::discoverAudioFiles (root.getChildFile ("readme.txt")).isEmpty());
}

TEST (AudioFileDiscoveryTests, CandidatesAreNotOpenedAndAppleDoubleFilesAreSkipped)
{
    const lumora::test::TemporaryFolder folder;
    const auto root = folder.get();
    const auto empty = folder.get().getChildFile ("empty.wav");
    ASSERT_TRUE (empty.create().wasOk());
    const auto real = folder.write ("real.wav", smallWav());
    // Holds valid audio, so the leading "._" alone is what excludes it.
    const auto appleDouble = folder.write ("._real.wav", smallWav());

    EXPECT_TRUE (AudioFileDiscovery::isAudioFileCandidate (empty));
    EXPECT_FALSE (AudioFileDiscovery::isAudioFile (empty));
    EXPECT_FALSE (AudioFileDiscovery::isAudioFileCandidate (appleDouble));
    EXPECT_FALSE (AudioFileDiscovery::isAudioFile (appleDouble));

    EXPECT_EQ (relative (AudioFileDiscovery::discoverAudioFileCandidates (root), root).joinIntoString (" "), "empty.wav real.wav");
    EXPECT_EQ (relative (AudioFileDiscovery::discoverAudioFiles (root), root).joinIntoString (" "), "real.wav");
}

TEST (AudioFileDiscoveryTests, LinksNeitherLoopNorDuplicateAndTheFirstAliasStays)
{
    const lumora::test::TemporaryFolder folder;
    const auto root = folder.get();
    folder.write ("real.wav", smallWav());
    folder.write ("libA/nested.wav", smallWav());
    // Points back to the root from inside it. A walk that followed links without remembering
    // visited folders would descend here again and again and list the same files under longer
    // paths.
    ASSERT_TRUE (link (root, root.getChildFile ("libA/loop")));
    folder.write ("store/x.wav", smallWav());
    ASSERT_TRUE (link (root.getChildFile ("store"), root.getChildFile ("alias")));
    ASSERT_TRUE (link (root.getChildFile ("real.wav"), root.getChildFile ("z-link.wav")));

    const auto found = relative (AudioFileDiscovery::discoverAudioFileCandidates (root), root);
    // "alias" sorts before "store", so its path survives; the file link is the same file as real.wav.
    EXPECT_EQ (found.joinIntoString (" "), "alias/x.wav libA/nested.wav real.wav");
    // A second walk must pick the same survivors among the aliases.
    EXPECT_EQ (relative (AudioFileDiscovery::discoverAudioFileCandidates (root), root), found);
}

TEST (AudioFileDiscoveryTests, FoldersDeeperThanTheLimitAreNotListed)
{
    const lumora::test::TemporaryFolder folder;
    const auto root = folder.get();

    juce::String path;
    // Builds a chain of nested folders with files at depths 128 and 129 only. Finding just the
    // first puts the limit at exactly 128 folders below the root.
    for (int depth = 1; depth <= 129; ++depth)
    {
        path << "d/";
        if (depth == 128 || depth == 129)
            folder.write (path + "level" + juce::String (depth) + ".wav", smallWav());
    }

    const auto found = AudioFileDiscovery::discoverAudioFileCandidates (root);
    ASSERT_EQ (found.size(), 1);
    EXPECT_EQ (found[0].getFileName(), "level128.wav");
}

TEST (AudioFileDiscoveryTests, OnlyRegularFilesCountAndAFifoIsNeverOpened)
{
    const lumora::test::TemporaryFolder folder;
    const auto root = folder.get();
    folder.write ("good.wav", smallWav());
    const auto fifo = root.getChildFile ("x.wav");
    // The FIFO has an audio extension, so only its file type can rule it out.
    ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // Opening the FIFO would block this thread until a writer came.
    EXPECT_FALSE (AudioFileDiscovery::isAudioFileCandidate (fifo));
    EXPECT_FALSE (AudioFileDiscovery::isAudioFile (fifo));
    EXPECT_EQ (relative (AudioFileDiscovery::discoverAudioFileCandidates (root), root).joinIntoString (" "), "good.wav");
    EXPECT_EQ (relative (AudioFileDiscovery::discoverAudioFiles (root), root).joinIntoString (" "), "good.wav");
    // The type check also applies when the FIFO is the start path itself.
    EXPECT_TRUE (AudioFileDiscovery::discoverAudioFileCandidates (fifo).isEmpty());
    EXPECT_FALSE (AudioFileExtensions::isRegularFile (fifo));
    EXPECT_TRUE (AudioFileExtensions::isRegularFile (root.getChildFile ("good.wav")));
    EXPECT_FALSE (AudioFileExtensions::isRegularFile (root));
}

TEST (AudioFileDiscoveryTests, TheProgramsOwnScratchFilesAndLocksAreNeverSources)
{
    const lumora::test::TemporaryFolder folder;
    const auto root = folder.get();
    // The excluded names have "rtmp-" followed by 32 hex digits or "part-" followed by 8. The
    // lookalikes "rtmp-final" and "part-2" lack those digits and stay. All files have valid
    // content, so the name decides.
    const juce::String id32 = "0123456789abcdef0123456789abcdef";
    for (const auto& name : { juce::String ("take.wav"), "take.rtmp-" + id32 + ".wav", "take.rtmp-" + id32 + ".wav.lock",
                              juce::String ("take.wav.part-89abcdef"), juce::String ("take.wav.part-89abcdef.lock"),
                              // a user's names that only look alike stay sources
                              juce::String ("my.part-2.wav"), juce::String ("demo.rtmp-final.wav") })
        folder.write (name, smallWav());

    const auto expected = "demo.rtmp-final.wav my.part-2.wav take.wav";
    EXPECT_EQ (relative (AudioFileDiscovery::discoverAudioFileCandidates (root), root).joinIntoString (" "), expected);
    EXPECT_EQ (relative (AudioFileDiscovery::discoverAudioFiles (root), root).joinIntoString (" "), expected);
    EXPECT_FALSE (AudioFileDiscovery::isAudioFileCandidate (root.getChildFile ("take.rtmp-" + id32 + ".wav")));
}

TEST (AudioFileDiscoveryTests, ANameThatIsNotUtf8IsListedUnderItsEscapedForm)
{
    const lumora::test::TemporaryFolder folder;
    const auto root = folder.get();
    folder.write ("good.wav", smallWav());
    // The byte E9 followed by a dot is not valid UTF-8. The path is kept as raw bytes and opened
    // with fopen, since a juce::String could not carry that byte unchanged.
    const auto raw = root.getFullPathName().toStdString() + "/caf\xE9.wav";
    const auto data = smallWav();
    {
        // The scope closes the file, so its content is written out before the folder is listed. If
        // fopen fails, the null pointer is never passed to fclose.
        std::unique_ptr<std::FILE, int (*) (std::FILE*)> file (std::fopen (raw.c_str(), "wb"), &std::fclose);
        ASSERT_NE (file, nullptr);
        ASSERT_EQ (std::fwrite (data.getData(), 1, data.getSize(), file.get()), data.getSize());
    }

    const auto candidates = AudioFileDiscovery::discoverAudioFileCandidates (root);
    ::unlink (raw.c_str());
    // The raw file is already removed at this point, so a failing assertion, which leaves the
    // test, does not leave it behind.
    ASSERT_EQ (candidates.size(), 2);
    // The one undecodable byte is shown as four characters: a backslash, x, E and 9.
    EXPECT_EQ (candidates[0].getFileName(), "caf\\xE9.wav");
    EXPECT_EQ (candidates[1].getFileName(), "good.wav");

    // Told apart from a real file while the entry is there; readers never see it.
    std::fclose (std::fopen (raw.c_str(), "wb"));
    EXPECT_TRUE (AudioFileDiscovery::isUndecodableName (candidates[0]));
    EXPECT_FALSE (AudioFileDiscovery::isUndecodableName (candidates[1]));
    EXPECT_EQ (relative (AudioFileDiscovery::discoverAudioFiles (root), root).joinIntoString (" "), "good.wav");
    ::unlink (raw.c_str());
    // The same path now gives the other answer, because the check depends on the entry on disk and
    // not on the escaped text alone.
    EXPECT_FALSE (AudioFileDiscovery::isUndecodableName (candidates[0]));
}
