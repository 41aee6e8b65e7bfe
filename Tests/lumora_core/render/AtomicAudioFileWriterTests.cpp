/*
 * Tests the writer that renders into a staging file beside its destination and moves it into place
 * on commit, together with the path checks and metadata helpers it uses. A WriterSandbox gives
 * each writer test its own folders and configuration; writeConstant fills the staging file, commit
 * publishes it, and readBack opens the result. The recurring demand is that a failed or missing
 * commit leaves the earlier destination as it was and no scratch files behind. The later tests
 * provoke the failures through real system means: symbolic links, an immutable folder, a file size
 * limit and a folder swapped under an open writer.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/OsAdvisoryLock.h"
#include "lumora_core/utils/EmbeddedMetadataBlock.h"
#include "lumora_core/utils/RiffInfoChunks.h"

#include "Support/LumoraTestSupport.h"
#include "Support/ScratchTestSupport.h"

#include <cerrno>
#include <optional>

#include <unistd.h>

using lumora::AtomicAudioFileWriter;
namespace policy = lumora::output_path_policy;

namespace
{
/** Points the registry into a fresh configuration folder for the test. */
struct WriterSandbox
{
    lumora::test::TempFolder config;
    // Members are built in the order of declaration, so config has to stand before this line,
    // which takes its path.
    lumora::test::ScopedEnv xdg { "XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8() };
    lumora::test::TempFolder work;
    juce::WavAudioFormat wav;

    // The returned configuration points to the wav member, so the sandbox must outlive the writers
    // made from it. Two channels is the default because writeConstant writes two.
    AtomicAudioFileWriter::Config configFor (const juce::File& destination, int channels = 2)
    {
        AtomicAudioFileWriter::Config c;
        c.destination = destination;
        c.format = &wav;
        c.sampleRate = 48000.0;
        c.numChannels = channels;
        c.bitsPerSample = 24;
        // An arbitrary value that a test looks for again in the sidecar.
        c.maxRenderDurationMs = 123456;
        return c;
    }

    // A sidecar carries both ".part-" and ".lock" in its name and is counted twice, so the result
    // is good for a comparison with 0, not as a number of files.
    int scratchLeft() const
    {
        return work.get().getNumberOfChildFiles (juce::File::findFiles, "*.part-*")
             + work.get().getNumberOfChildFiles (juce::File::findFiles, "*.lock");
    }
};

/** Writes `frames` frames of the constant `value` on both channels. */
bool writeConstant (AtomicAudioFileWriter& writer, float value, int frames)
{
    // The writer must be open, since getWriter is dereferenced without a check.
    juce::AudioBuffer<float> block (2, frames);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (block.getWritePointer (c), value, frames);
    return writer.getWriter()->writeFromAudioSampleBuffer (block, 0, frames);
}

/** The first sample of channel 0 and the length of a WAV file; -1 when unreadable. */
std::pair<float, juce::int64> readBack (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // createReaderFor takes over the stream, and the last argument has it deleted if the file is
    // not a WAV.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return { -1.0f, -1 };
    // At least one sample is allocated, so that a file without frames gives 0 as its first sample
    // instead of a read outside the buffer.
    juce::AudioBuffer<float> buffer (static_cast<int> (reader->numChannels), std::max (1, static_cast<int> (reader->lengthInSamples)));
    buffer.clear();
    reader->read (&buffer, 0, static_cast<int> (reader->lengthInSamples), 0, true, true);
    return { buffer.getSample (0, 0), reader->lengthInSamples };
}
} // namespace

TEST (AtomicAudioFileWriter, CommitsAudioAndLeavesNoScratch)
{
    WriterSandbox s;
    const auto destination = s.work.child ("out.wav");
    AtomicAudioFileWriter writer (s.configFor (destination));
    ASSERT_TRUE (writer.isOpen()) << writer.getLastError();
    // Nothing appears under the final name before commit, so an observer never sees a half-written
    // file there.
    EXPECT_FALSE (destination.exists());

    // While open: the sidecar describes the staging file and is locked.
    const auto staging = writer.getStagingFile().getFileName();
    // The part after the last ".part-" is the id that ties the staging file, the sidecar and the
    // registry entry together.
    const auto id = staging.fromLastOccurrenceOf (".part-", false, false);
    EXPECT_TRUE (staging.startsWith ("out.wav.part-"));
    EXPECT_EQ (id.length(), 8);
    EXPECT_TRUE (id.containsOnly ("0123456789abcdef"));
    const auto meta = lumora::SidecarMeta::parse (writer.getSidecarFile().loadFileAsString().toStdString());
    ASSERT_TRUE (meta.has_value());
    EXPECT_EQ (juce::String (meta->uuid), id);
    EXPECT_EQ (juce::String (meta->hostname), lumora::scratchHostName());
    EXPECT_EQ (meta->pid, static_cast<int> (::getpid()));
    EXPECT_EQ (meta->maxRenderDurationMs, 123456);
    lumora::OsAdvisoryLock third;
    // A second lock object must be refused even in the same process; this is how others can tell
    // that the render is still alive.
    EXPECT_FALSE (third.tryAcquire (writer.getSidecarFile()));
    EXPECT_TRUE (lumora::RenderScratchRegistry::instance().isReserved (id));

    ASSERT_TRUE (writeConstant (writer, 0.5f, 1000));
    const auto result = writer.commit();
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    EXPECT_EQ (readBack (destination), std::make_pair (0.5f, juce::int64 (1000)));
    EXPECT_EQ (s.scratchLeft(), 0);

    // A second commit reports an error but must not disturb the file that the first one published.
    const auto again = writer.commit();
    EXPECT_EQ (again.getErrorMessage(), "AtomicAudioFileWriter: commit called twice on the same writer");
    EXPECT_EQ (readBack (destination).first, 0.5f);
}

TEST (AtomicAudioFileWriter, EmbeddedBlockOfAWavIsLabelledRightAfterTheSoftwareId)
{
    WriterSandbox s;
    const auto destination = s.work.child ("tagged.wav");
    auto config = s.configFor (destination);
    config.metadata.set ("ISFT", "Lumora");
    config.metadata.set ("INAM", "Take one");
    // Adds the LUMX entry to the pairs, built from the metadata set so far, so it has to come
    // after the other fields.
    LumoraUtils::detail::applyLUMXEncoding (config.metadata);
    ASSERT_TRUE (config.metadata.containsKey ("LUMX"));

    AtomicAudioFileWriter writer (config);
    ASSERT_TRUE (writer.isOpen()) << writer.getLastError();
    ASSERT_TRUE (writeConstant (writer, 0.25f, 500));
    const auto result = writer.commit();
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();

    bool parsed = false;
    const auto entries = lumora::riff::readInfoEntries (destination, &parsed);
    ASSERT_TRUE (parsed);

    juce::StringArray ids;
    juce::String block;
    for (const auto& entry : entries)
    {
        ids.add (entry.id);
        if (entry.id == "LUMX")
            block = entry.value;
    }

    // Checks the order of the chunks: LUMX must be the entry right after ISFT, and the id that
    // held its slot while writing must be gone. If ISFT were last, ids[software + 1] would be an
    // empty string and the comparison would fail.
    const auto software = ids.indexOf ("ISFT");
    ASSERT_GE (software, 0) << ids.joinIntoString (" ").toStdString();
    EXPECT_EQ (ids[software + 1], "LUMX") << ids.joinIntoString (" ").toStdString();
    EXPECT_FALSE (ids.contains (lumora::riff::kSlotAfterSoftwareId));
    EXPECT_TRUE (block.contains ("LumoraMetadataV1"));
    EXPECT_TRUE (ids.contains ("INAM"));
    EXPECT_EQ (readBack (destination), std::make_pair (0.25f, juce::int64 (500)));
}

TEST (AtomicAudioFileWriter, UncommittedWriterLeavesTheDestinationAlone)
{
    WriterSandbox s;
    const auto destination = s.work.child ("keep.wav");
    ASSERT_TRUE (destination.replaceWithText ("previous bytes"));
    {
        // The inner scope ends without a commit, so the destructor has to discard the staging file
        // and its sidecar.
        AtomicAudioFileWriter writer (s.configFor (destination));
        ASSERT_TRUE (writer.isOpen());
        ASSERT_TRUE (writeConstant (writer, 0.25f, 512));
    }
    EXPECT_EQ (destination.loadFileAsString(), "previous bytes");
    EXPECT_EQ (s.scratchLeft(), 0);

    // A staging file removed before commit fails it; the destination survives.
    AtomicAudioFileWriter writer (s.configFor (destination));
    ASSERT_TRUE (writer.isOpen());
    ASSERT_TRUE (writer.getStagingFile().deleteFile());
    const auto result = writer.commit();
    EXPECT_TRUE (result.getErrorMessage().startsWith ("AtomicAudioFileWriter: staging file disappeared before commit: '"));
    EXPECT_EQ (destination.loadFileAsString(), "previous bytes");
}

// Both writers stage under different names, so neither disturbs the other while writing. The
// second commits first and the first commits last, hence the result holds 0.125 and 64 frames.
TEST (AtomicAudioFileWriter, TwoWritersOneDestinationLastCommitWins)
{
    WriterSandbox s;
    const auto destination = s.work.child ("both.wav");
    AtomicAudioFileWriter first (s.configFor (destination));
    AtomicAudioFileWriter second (s.configFor (destination));
    ASSERT_TRUE (first.isOpen() && second.isOpen());
    EXPECT_NE (first.getStagingFile(), second.getStagingFile());
    ASSERT_TRUE (writeConstant (first, 0.125f, 64));
    ASSERT_TRUE (writeConstant (second, 0.75f, 32));
    ASSERT_TRUE (second.commit().wasOk());
    ASSERT_TRUE (first.commit().wasOk());
    EXPECT_EQ (readBack (destination), std::make_pair (0.125f, juce::int64 (64)));
    EXPECT_EQ (s.scratchLeft(), 0);

    // Moving hands over everything; the moved-from writer is inert.
    AtomicAudioFileWriter moved (s.configFor (s.work.child ("moved.wav")));
    // After the move the source must report itself closed, otherwise its destructor and the
    // target's would both deal with the same staging file.
    AtomicAudioFileWriter target (std::move (moved));
    EXPECT_FALSE (moved.isOpen());
    EXPECT_TRUE (target.isOpen());
    ASSERT_TRUE (target.commit().wasOk()); // a WAV with no frames commits
    EXPECT_EQ (readBack (s.work.child ("moved.wav")).second, 0);
    EXPECT_EQ (s.scratchLeft(), 0);
}

TEST (AtomicAudioFileWriter, RefusesBadConfigurations)
{
    WriterSandbox s;
    const auto good = s.configFor (s.work.child ("x.wav"));
    struct Case
    {
        AtomicAudioFileWriter::Config config;
        const char* error;
    };
    // Each copy spoils exactly one field of a good configuration, so the message can be traced to
    // that field.
    auto noDestination = good;
    noDestination.destination = juce::File();
    auto noFormat = good;
    noFormat.format = nullptr;
    auto noChannels = good;
    noChannels.numChannels = 0;
    auto noRate = good;
    noRate.sampleRate = 0.0;
    const Case cases[] = {
        { noDestination, "AtomicAudioFileWriter: destination is empty" },
        { noFormat, "AtomicAudioFileWriter: format is null" },
        { noChannels, "AtomicAudioFileWriter: numChannels <= 0" },
        { noRate, "AtomicAudioFileWriter: sampleRate <= 0" },
    };
    for (const auto& c : cases)
    {
        AtomicAudioFileWriter writer (c.config);
        EXPECT_FALSE (writer.isOpen());
        EXPECT_EQ (writer.getLastError(), juce::String (c.error));
        // A writer that never opened answers commit with the reason it failed to open, not with a
        // general message.
        EXPECT_EQ (writer.commit().getErrorMessage(), juce::String (c.error));
    }
    EXPECT_EQ (s.scratchLeft(), 0);
}

TEST (AtomicAudioFileWriter, FolderRepointedAfterValidationIsRefused)
{
    WriterSandbox s;
    const auto real = s.work.child ("real");
    const auto other = s.work.child ("other");
    const auto link = s.work.child ("link");
    ASSERT_TRUE (real.createDirectory() && other.createDirectory());
    ASSERT_EQ (::symlink (real.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    // The expected folder is the resolved one, so the link and the real folder give the same text
    // and the writer opens at first.
    const auto expected = policy::canonicalPath (link);
    ASSERT_EQ (expected, policy::canonicalPath (real));

    auto config = s.configFor (link.getChildFile ("out.wav"));
    config.expectedCanonicalParent = expected;
    AtomicAudioFileWriter writer (config);
    ASSERT_TRUE (writer.isOpen()) << writer.getLastError();

    // Points the link to another folder while the writer is open. The path in the configuration is
    // unchanged, but it now resolves elsewhere, and the commit must put the file in neither
    // folder.
    ASSERT_EQ (::unlink (link.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink (other.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto atCommit = writer.commit();
    EXPECT_TRUE (atCommit.getErrorMessage().startsWith ("Output directory changed after security validation: expected='" + expected + "'"))
        << atCommit.getErrorMessage();
    EXPECT_FALSE (real.getChildFile ("out.wav").exists());
    EXPECT_FALSE (other.getChildFile ("out.wav").exists());

    // The same configuration is refused on opening too, because the link still leads to the other
    // folder.
    AtomicAudioFileWriter atOpen (config);
    EXPECT_FALSE (atOpen.isOpen());
    EXPECT_TRUE (atOpen.getLastError().startsWith ("Output directory changed after security validation: expected='"));
}

TEST (OutputPathPolicy, BlockedSystemFolders)
{
    // Matching goes by whole path components and by case: "/etc" is blocked, "/etcetera" and
    // "/ETC" are not. "/usr/bin" and "/usr/lib64" are blocked, while "/usr/local" under the same
    // parent stays free.
    const std::pair<const char*, bool> cases[] = {
        { "/etc", true },          { "/usr/bin/ls", true }, { "/System/Library", true }, { "/proc/self", true },
        { "/var/root/x", true },   { "/usr/lib64", true },  { "/", false },              { "/etcetera", false },
        { "/usr/local", false },   { "/home/u", false },    { "/root", false },          { "/ETC", false },
    };
    for (const auto& [path, blocked] : cases)
        EXPECT_EQ (policy::isBlockedSystemPath (path), blocked) << path;

    juce::String error = "untouched";
    // An empty expected path means that no validation took place, so the check passes even for
    // /etc. With an expected path the folder is tested, and being unchanged does not save a
    // blocked one.
    EXPECT_TRUE (policy::revalidateCanonicalParent (juce::File ("/etc/out.wav"), {}, error));
    EXPECT_FALSE (policy::revalidateCanonicalParent (juce::File ("/etc/out.wav"), "/etc", error));
    EXPECT_EQ (error, "Refusing to render into blocked system directory: /etc");
}

TEST (OutputPathPolicy, CanonicalPathKeepsTheMissingTail)
{
    lumora::test::TempFolder folder;
    const auto link = folder.child ("l");
    // The link points back to its own folder, and "a/b.wav" does not exist. The existing part is
    // resolved and the rest appended as it stands, so a path can be checked before its folders are
    // made.
    ASSERT_EQ (::symlink (folder.get().getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    const auto base = policy::canonicalPath (folder.get());
    EXPECT_EQ (policy::canonicalPath (link.getChildFile ("a/b.wav")), base + "/a/b.wav");
    EXPECT_EQ (policy::canonicalPath (juce::File()), juce::String());
}

TEST (OutputMetadataMap, MalformedRecordingCodeIsBlanked)
{
    // false makes the keys case-sensitive.
    juce::StringPairArray pairs (false);
    pairs.set ("title", "t");
    pairs.set ("ISRC", "bad-code");
    const auto map = LumoraUtils::toMetadataMap (pairs);
    EXPECT_EQ (map.at ("title"), "t");
    // The bad code yields an empty entry under the long name, which is different from no entry:
    // with the valid code below the key is missing altogether.
    EXPECT_EQ (map.at ("international standard recording code"), "");

    pairs.set ("ISRC", "USRC17607839");
    EXPECT_EQ (LumoraUtils::toMetadataMap (pairs).count ("international standard recording code"), 0u);
}

namespace
{
/** Makes a folder immutable (chattr +i) for the life of the object: nothing in
    it can be renamed or replaced, also not by root. */
struct ScopedImmutableFolder
{
    explicit ScopedImmutableFolder (const juce::File& dir) : folder (dir)
    {
        // The flag records whether the command worked; it fails without the needed rights or on
        // file systems that lack the attribute, and the test then skips.
        applied = std::system (("chattr +i '" + folder.getFullPathName() + "' 2>/dev/null").toRawUTF8()) == 0;
    }
    // The attribute must be taken off again, or the temporary folder could not be deleted. Nothing
    // is undone if it was never set.
    ~ScopedImmutableFolder()
    {
        if (applied)
            (void) std::system (("chattr -i '" + folder.getFullPathName() + "'").toRawUTF8());
    }
    juce::File folder;
    bool applied = false;
};
} // namespace

TEST (AtomicAudioFileWriter, RefusedRenameKeepsTheEarlierDestination)
{
    WriterSandbox s;
    const auto dir = s.work.child ("locked");
    ASSERT_TRUE (dir.createDirectory());
    const auto destination = dir.getChildFile ("out.wav");
    ASSERT_TRUE (destination.replaceWithText ("earlier"));
    AtomicAudioFileWriter writer (s.configFor (destination));
    ASSERT_TRUE (writer.isOpen()) << writer.getLastError();
    ASSERT_TRUE (writeConstant (writer, 0.5f, 256));
    // Declared outside the scope below, so the outcome can be checked after the folder has become
    // writable again.
    juce::Result result = juce::Result::ok();
    {
        // Made immutable only now, because the writer had to create its staging file in the same
        // folder. What remains to fail is the rename inside commit.
        ScopedImmutableFolder immutable (dir);
        if (! immutable.applied)
            GTEST_SKIP() << "chattr +i is not available here";
        result = writer.commit();
    }
    EXPECT_TRUE (result.getErrorMessage().startsWith ("Failed to finalize 'out.wav': could not atomically replace destination "
                                                      "(original output preserved). Source: '"))
        << result.getErrorMessage();
    EXPECT_EQ (destination.loadFileAsString(), "earlier");
    EXPECT_FALSE (writer.isOpen());
}

// The last block of a file is written only when the encoder closes it: a refusal
// there fails the commit with the system's reason; the destination keeps its
// earlier bytes, or stays absent, and nothing is left beside it.
TEST (AtomicAudioFileWriter, AWriteRefusedAtTheLastFlushFailsTheCommit)
{
    struct Case
    {
        int error;
        const char* reason;
        bool prior;
    };
    // The two cases differ in the system error and in whether a file stood at the destination
    // before, so both "stays absent" and "keeps its bytes" are covered.
    for (const auto& c : { Case { EFBIG, "File too large", false }, Case { ENOSPC, "No space left on device", true } })
    {
        SCOPED_TRACE (c.reason);
        WriterSandbox s;
        const auto destination = s.work.child ("out.wav");
        if (c.prior)
        {
            ASSERT_TRUE (destination.replaceWithText ("earlier"));
        }

        {
            AtomicAudioFileWriter writer (s.configFor (destination));
            ASSERT_TRUE (writer.isOpen()) << writer.getLastError();
            // Set after the writer has opened and destroyed before it, so the limit meets the
            // audio data but not the creation of the files or the clean-up.
            const lumora::test::ScopedFileSizeLimit limit (20000, c.error);
            ASSERT_TRUE (writeConstant (writer, 0.5f, 8000)); // 48 000 bytes, all still in the stream's buffer
            // No failure can show yet, since nothing has been sent to the system.
            EXPECT_FALSE (writer.hasWriteFailed());

            const auto result = writer.commit();
            EXPECT_EQ (result.getErrorMessage(), "Failed to write 'out.wav': " + juce::String (c.reason) + " (original output preserved).");
            EXPECT_TRUE (writer.hasWriteFailed());
            // Stays false even where an earlier file exists: it reports a commit turned down
            // because of an existing file, and this one failed while writing.
            EXPECT_FALSE (writer.destinationExistedAtCommit());
        }
        if (c.prior)
        {
            EXPECT_EQ (destination.loadFileAsString(), "earlier");
        }
        else
        {
            EXPECT_FALSE (destination.exists());
        }
        // Counts all files in the folder, not just those with scratch names, so a leftover under
        // any name would be noticed.
        EXPECT_EQ (s.work.get().getNumberOfChildFiles (juce::File::findFiles), c.prior ? 1 : 0);
    }
}

// Without permission to replace, a file that appeared at the destination after
// the writer opened stays, and the commit says so; with it, the commit replaces.
TEST (AtomicAudioFileWriter, ADestinationThatAppearedIsReplacedOnlyWhenAllowed)
{
    for (const bool replace : { false, true })
    {
        SCOPED_TRACE (replace ? "replace allowed" : "replace not allowed");
        WriterSandbox s;
        const auto destination = s.work.child ("race.wav");
        auto config = s.configFor (destination);
        config.replaceExistingDestination = replace;
        {
            AtomicAudioFileWriter writer (config);
            ASSERT_TRUE (writer.isOpen()) << writer.getLastError();
            ASSERT_TRUE (writeConstant (writer, 0.25f, 100));
            // Written after the writer opened, so a check made on opening could not have found it;
            // the commit itself has to decide.
            ASSERT_TRUE (destination.replaceWithText ("the other run"));

            const auto result = writer.commit();
            EXPECT_EQ (result.wasOk(), replace) << result.getErrorMessage();
            // True only for the refused commit. When replacing is allowed, the file found there is
            // no obstacle and is not reported.
            EXPECT_EQ (writer.destinationExistedAtCommit(), ! replace);
            if (! replace)
            {
                EXPECT_EQ (result.getErrorMessage(),
                           "Output already exists (written meanwhile, not replaced): '" + destination.getFullPathName() + "'");
            }
        }
        if (replace)
        {
            EXPECT_EQ (readBack (destination), std::make_pair (0.25f, juce::int64 (100)));
        }
        else
        {
            EXPECT_EQ (destination.loadFileAsString(), "the other run");
        }
        EXPECT_EQ (s.scratchLeft(), 0);
    }

    // With nothing at the destination the commit goes through either way.
    WriterSandbox s;
    auto config = s.configFor (s.work.child ("free.wav"));
    config.replaceExistingDestination = false;
    AtomicAudioFileWriter writer (config);
    ASSERT_TRUE (writeConstant (writer, 0.5f, 10));
    ASSERT_TRUE (writer.commit().wasOk());
    EXPECT_EQ (readBack (s.work.child ("free.wav")), std::make_pair (0.5f, juce::int64 (10)));
}

// A writer moved before its commit still gives the embedded block of a WAV its
// own id, by move construction and by move assignment.
TEST (AtomicAudioFileWriter, AMovedWavWriterStillLabelsTheEmbeddedBlock)
{
    WriterSandbox s;
    for (const bool assign : { false, true })
    {
        SCOPED_TRACE (assign ? "move assignment" : "move construction");
        const auto destination = s.work.child (assign ? "assigned.wav" : "constructed.wav");
        auto config = s.configFor (destination);
        config.metadata.set ("ISFT", "Lumora");
        LumoraUtils::detail::applyLUMXEncoding (config.metadata);

        AtomicAudioFileWriter original (config);
        ASSERT_TRUE (original.isOpen()) << original.getLastError();
        // An optional lets one test body cover both ways: emplace builds the target from the
        // original, or a placeholder writer is built first and then assigned over.
        std::optional<AtomicAudioFileWriter> target;
        if (assign)
        {
            // The placeholder is itself open with scratch files of its own. The assignment has to
            // discard them, which the checks after the loop confirm: no placeholder.wav and no
            // scratch left.
            target.emplace (s.configFor (s.work.child ("placeholder.wav")));
            *target = std::move (original);
        }
        else
        {
            target.emplace (std::move (original));
        }
        ASSERT_TRUE (writeConstant (*target, 0.25f, 64));
        ASSERT_TRUE (target->commit().wasOk());

        juce::StringArray ids;
        for (const auto& entry : lumora::riff::readInfoEntries (destination))
            ids.add (entry.id);
        // The label is put in during commit, so the information needed for it has to travel with
        // the move. If it were lost, the slot id would still be in the file in place of LUMX.
        EXPECT_TRUE (ids.contains ("LUMX")) << ids.joinIntoString (" ").toStdString();
        EXPECT_FALSE (ids.contains (lumora::riff::kSlotAfterSoftwareId)) << ids.joinIntoString (" ").toStdString();
    }
    EXPECT_FALSE (s.work.child ("placeholder.wav").exists());
    EXPECT_EQ (s.scratchLeft(), 0);
}

// The output folder is moved away and a symbolic link put in its place while
// the writer is open: the staging file and its sidecar are removed from the
// folder that was opened, and nothing is touched through the new path.
TEST (AtomicAudioFileWriter, CleanUpActsOnTheFolderThatWasOpened)
{
    WriterSandbox s;
    const lumora::test::SwappableFolder out (s.work.get());
    auto config = s.configFor (out.folder.getChildFile ("take.wav"));
    // Resolved before the swap, so it names the folder as it was when the writer opened.
    config.expectedCanonicalParent = policy::canonicalPath (out.folder);
    {
        AtomicAudioFileWriter writer (config);
        ASSERT_TRUE (writer.isOpen()) << writer.getLastError();
        ASSERT_TRUE (writeConstant (writer, 0.5f, 256));
        // Swapped while the writer is open, with the names of its two scratch files passed along;
        // files of the same names then stand in the decoy, where a deletion by path would hit
        // them.
        ASSERT_TRUE (out.swap ({ writer.getStagingFile().getFileName(), writer.getSidecarFile().getFileName() }));
        ASSERT_EQ (out.moved.getNumberOfChildFiles (juce::File::findFiles), 2);

        const auto result = writer.commit();
        EXPECT_TRUE (result.getErrorMessage().startsWith ("Output directory changed after security validation")) << result.getErrorMessage();
    }
    // Checked after the writer's scope has ended. The moved folder must be empty and the decoy
    // must still have both files, which shows that the clean-up followed the opened folder and not
    // its path.
    EXPECT_EQ (out.moved.getNumberOfChildFiles (juce::File::findFiles), 0);
    EXPECT_EQ (out.decoy.getNumberOfChildFiles (juce::File::findFiles), 2);
    EXPECT_FALSE (out.decoy.getChildFile ("take.wav").exists());
}
