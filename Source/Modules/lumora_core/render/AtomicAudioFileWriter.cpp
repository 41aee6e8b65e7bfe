/*
 * Writes a rendered audio file under a temporary name beside its destination and renames it into
 * place only once it is complete, so a failed render leaves an existing output as it was. open()
 * validates the folder, claims a staging name, locks a sidecar file and creates the encoder on a
 * buffered output stream; commit() closes the encoder, flushes the file to disk and renames it;
 * discard() removes what is left and also runs on destruction. Stream errors are kept in a status
 * object shared with the writer, which can read it after the stream is gone. From staging onwards,
 * file creation, renaming and removal go through one open folder descriptor, so they stay in that
 * folder even if its path comes to point elsewhere.
 */
#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/utils/PathContainment.h"
#include "lumora_core/utils/RiffInfoChunks.h"

#include "lumora_core/render/OrphanedTempSweeper.h"
#include "lumora_core/render/ScratchDirRegistryFile.h"
#include "lumora_core/utils/EmbeddedMetadataBlock.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora
{
// Error number 0 stands for "no failure" and gives an empty string, so callers can append the
// result without asking first.
juce::String StagingStreamStatus::reason() const
{
    if (errorNumber == 0)
        return {};
    char text[256] = {};
    // The GNU strerror_r: answers either its own static text or the buffer.
    return juce::String (juce::CharPointer_UTF8 (::strerror_r (errorNumber, text, sizeof (text))));
}

namespace detail
{
namespace
{
// A simulated full disk: 0 means no limit, otherwise the file offset at which writeToFile() starts
// to fail. It is shared by all streams of the process.
std::atomic<juce::int64> fileSizeLimitForTesting { 0 };
std::atomic<int> fileSizeLimitErrorForTesting { 0 };
} // namespace

// The error is stored before the limit, so a thread that already sees the new limit also finds the
// error that belongs to it. A limit of 0 or below switches the simulation off.
void StagingOutputStream::setFileSizeLimitForTesting (juce::int64 maxFileBytes, int errorNumber) noexcept
{
    fileSizeLimitErrorForTesting.store (errorNumber);
    fileSizeLimitForTesting.store (std::max<juce::int64> (0, maxFileBytes));
}

std::unique_ptr<StagingOutputStream> StagingOutputStream::create (const juce::File& file) { return create (-1, file); }

// Opens the file relative to folderFd, or by its full path when folderFd is negative. Returns null
// with errno set by the failed open, which the caller turns into its message.
std::unique_ptr<StagingOutputStream> StagingOutputStream::create (int folderFd, const juce::File& file)
{
    // O_EXCL makes creation fail if the name already exists, so another writer's file is never
    // truncated; with it a symbolic link at that name is refused too. O_CLOEXEC keeps the
    // descriptor out of programs started by this process.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const int fd = folderFd >= 0 ? ::openat (folderFd, file.getFileName().toRawUTF8(), flags, 0666)
                                 : ::open (file.getFullPathName().toRawUTF8(), flags, 0666);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<StagingOutputStream> (new StagingOutputStream (fd));
}

// Buffered bytes reach the file here at the latest. Errors cannot be returned from a destructor,
// so they go into the shared status, which commit() reads after destroying the encoder. EINTR from
// close is not counted, because Linux has released the descriptor by then.
StagingOutputStream::~StagingOutputStream()
{
    flushBuffer();
    // The file system may report a failed write-back only now (NFS, quotas).
    if (fd >= 0 && ::close (fd) != 0 && errno != EINTR)
        markFailed (errno);
}

// Keeps the first error only, since later ones are usually its consequences. An error number of 0
// becomes EIO, as 0 would read as success.
void StagingOutputStream::markFailed (int errorNumber) noexcept
{
    if (! status->failed())
        status->errorNumber = errorNumber != 0 ? errorNumber : EIO;
}

// Repeats the system call until every byte is taken, because write may accept only part of a
// request. On failure some of the bytes may already be in the file; the stream is then marked
// failed for good.
bool StagingOutputStream::writeToFile (const char* bytes, size_t numBytes)
{
    size_t done = 0;
    while (done < numBytes)
    {
        auto chunk = numBytes - done;
        if (const auto limit = fileSizeLimitForTesting.load(); limit > 0)
        {
            if (fileOffset >= limit)
            {
                markFailed (fileSizeLimitErrorForTesting.load());
                return false;
            }
            // Cuts the request at the limit, so the file fills up as a real volume would. With a
            // limit of 100, an offset of 60 and 80 bytes to write, 40 are written and the next
            // pass fails at offset 100.
            chunk = std::min (chunk, static_cast<size_t> (limit - fileOffset));
        }

        const auto n = ::write (fd, bytes + done, chunk);
        // A signal arrived before anything was written, so the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            markFailed (n < 0 ? errno : ENOSPC); // a write of nothing: the volume took no more
            return false;
        }
        done += static_cast<size_t> (n);
        fileOffset += static_cast<juce::int64> (n);
    }
    unsyncedBytes += numBytes;
    startWritebackIfDue();
    return true;
}

// Returns true only if the stream has had no failure so far, even when nothing is buffered. After
// an earlier failure the pending bytes are dropped rather than written behind a gap.
bool StagingOutputStream::flushBuffer()
{
    if (used == 0)
        return ! failed();
    const auto pending = used;
    // Cleared before the write, so a failed buffer is not written a second time by a later flush
    // or by the destructor.
    used = 0;
    return ! failed() && writeToFile (buffer.get(), pending);
}

void StagingOutputStream::startWritebackIfDue()
{
    // The commit's fsync then finds most of the file already on its way to the
    // disk, written while the render went on, instead of all of it at once.
    // Only starts the write-out; it waits for nothing.
    if (unsyncedBytes < writebackChunkBytes)
        return;
    // Counting restarts before the request is made. In the call below, offset 0 with length 0
    // covers the file from its start to its end, so blocks rewritten after a seek are included.
    unsyncedBytes = 0;
    ::sync_file_range (fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void StagingOutputStream::flush() { flushBuffer(); }

// The buffered bytes belong to the old offset, so they must be written before the descriptor
// moves; otherwise they would land at the new one. Encoders use this to go back and complete a
// header.
bool StagingOutputStream::setPosition (juce::int64 newPosition)
{
    if (! flushBuffer())
        return false;
    if (::lseek (fd, static_cast<off_t> (newPosition), SEEK_SET) < 0)
    {
        markFailed (errno);
        return false;
    }
    // position is where the caller stands, buffered bytes included, while fileOffset is where the
    // descriptor stands. With the buffer just emptied the two are equal.
    position = fileOffset = newPosition;
    return true;
}

juce::int64 StagingOutputStream::getPosition() { return position; }

// Small writes are gathered in a 64 KiB buffer and large ones go straight to the file. True means
// the bytes were accepted, not that they are in the file: a buffered block can still fail at a
// later flush, which is why commit() checks the status again.
bool StagingOutputStream::write (const void* data, size_t numBytes)
{
    if (failed())
        return false;
    const auto* bytes = static_cast<const char*> (data);
    if (numBytes >= 65536)
    {
        // Older buffered bytes go out first, or the file would hold the data in the wrong order.
        if (! flushBuffer() || ! writeToFile (bytes, numBytes))
            return false;
    }
    else
    {
        // Flushes only if the new bytes do not fit. With 65000 buffered, 536 more fill the buffer
        // exactly and stay there, whereas 1000 more flush the 65000 first and then start the
        // buffer afresh.
        if (used + numBytes > 65536 && ! flushBuffer())
            return false;
        memcpy (buffer.get() + used, bytes, numBytes);
        used += numBytes;
    }
    position += static_cast<juce::int64> (numBytes);
    return true;
}

// Removes a file by its name inside the open folder, or by its full path if there is no
// descriptor. An empty file is ignored, so callers may pass a field that was never set or has been
// cleared. Failures are not reported.
void removeFromFolder (int folderFd, const juce::File& file)
{
    if (file.getFullPathName().isEmpty())
        return;
    if (folderFd < 0)
    {
        if (file.existsAsFile())
            file.deleteFile();
        return;
    }
    // The entry itself is examined, not what a link points to, and directories are left alone.
    struct stat info {};
    const auto name = file.getFileName().toStdString();
    if (::fstatat (folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && ! S_ISDIR (info.st_mode))
        ::unlinkat (folderFd, name.c_str(), 0);
}

juce::String withSystemReason (const juce::String& text, int errorNumber)
{
    return errorNumber == 0 ? text : text + ": " + StagingStreamStatus { errorNumber }.reason();
}
} // namespace detail

namespace output_path_policy
{
// Expects a canonical path, since it compares text only. The added slash limits the match to whole
// folder names: "/etc" and "/etc/x" are blocked, "/etcetera" is not.
bool isBlockedSystemPath (const juce::String& path)
{
    static const char* const blocked[] = { "/etc",       "/bin",          "/sbin",      "/usr/bin",
                                           "/usr/sbin",  "/System",       "/private/etc", "/var/root",
                                           "/proc",      "/sys",          "/dev",       "/boot",
                                           "/lib",       "/lib64",        "/usr/lib",   "/usr/lib64" };
    for (const auto* root : blocked)
    {
        const juce::String r (root);
        if (path == r || path.startsWith (r + "/"))
            return true;
    }
    return false;
}

juce::String canonicalPath (const juce::File& file)
{
    // One rule for "the same place" across the program: the audio-file utilities'.
    return LumoraUtils::canonicalizeWithSymlinkResolution (file);
}

// Resolves the destination's parent again and compares it with the path approved earlier. Without
// an expectation neither this comparison nor the blocked-folder test runs. On false, error holds
// the reason.
bool revalidateCanonicalParent (const juce::File& destination, const juce::String& expected, juce::String& error)
{
    if (expected.isEmpty())
        return true;
    const auto actual = canonicalPath (destination.getParentDirectory());
    if (actual.isEmpty() || actual != expected)
    {
        error = "Output directory changed after security validation: expected='" + expected + "' actual='" + actual + "'";
        return false;
    }
    if (isBlockedSystemPath (actual))
    {
        error = "Refusing to render into blocked system directory: " + actual;
        return false;
    }
    return true;
}
} // namespace output_path_policy

namespace
{
constexpr const char* kCategory = "AtomicAudioFileWriter";

/** Whether the open folder's own path is still `expected` (always, for an
    empty expectation); else fills `error`. */
bool folderStillAt (int fd, const juce::String& expected, juce::String& error)
{
    if (expected.isEmpty())
        return true;
    // readlink writes no terminator; the zeroed array and the one byte held back from its size
    // supply it.
    char target[PATH_MAX] = {};
    const auto link = "/proc/self/fd/" + std::to_string (fd);
    const auto n = ::readlink (link.c_str(), target, sizeof (target) - 1);
    // If the link cannot be read, the path counts as empty, which never equals a non-empty
    // expectation, so the check fails rather than passes.
    const juce::String actual = n > 0 ? juce::String (juce::CharPointer_UTF8 (target)) : juce::String();
    if (actual == expected)
        return true;
    error = "Output directory changed after security validation: expected='" + expected + "' actual='" + actual + "'";
    return false;
}

/** Opens the folder O_DIRECTORY|O_CLOEXEC; when an expectation is given, the
    descriptor's own path must still be it. -1 (with `error`) otherwise. */
int openValidatedFolder (const juce::File& folder, const juce::String& expected, juce::String& error)
{
    // If this open itself fails, error stays as it was; the caller notices the empty text and
    // supplies its own message.
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && ! folderStillAt (fd, expected, error))
    {
        ::close (fd);
        return -1;
    }
    return fd;
}

/** Moves `from` to `to` inside the folder without replacing a file that is
    already there: renameat2's RENAME_NOREPLACE, or, where the file system
    lacks it, a hard link and the unlink of the old name. 0 or errno (EEXIST
    when the destination is taken). */
int renameWithoutReplacing (int folderFd, const char* from, const char* to)
{
    if (::renameat2 (folderFd, from, folderFd, to, RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two codes mean that the flag is not supported here. Any other, EEXIST included,
    // is the real answer and must not lead to the fallback.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // Creating a hard link fails with EEXIST if the name is taken, which gives the same guarantee
    // as the flag. For a moment the file has both names, and the old one is then removed.
    if (::linkat (folderFd, from, folderFd, to, 0) != 0)
        return errno;
    ::unlinkat (folderFd, from, 0);
    return 0;
}
} // namespace

AtomicAudioFileWriter::AtomicAudioFileWriter (Config config) { open (config); }

// Does not throw or return a status: a failed step stores its reason in lastError and leaves
// writer null, and commit() then reports that reason. Files already created by then are removed by
// discard().
void AtomicAudioFileWriter::open (const Config& config)
{
    destination = config.destination;
    expectedCanonicalParent = config.expectedCanonicalParent;

    if (destination.getFullPathName().isEmpty())
    {
        lastError = "AtomicAudioFileWriter: destination is empty";
        return;
    }
    if (config.format == nullptr)
    {
        lastError = "AtomicAudioFileWriter: format is null";
        return;
    }
    if (config.numChannels < 1)
    {
        lastError = "AtomicAudioFileWriter: numChannels <= 0";
        return;
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (! (config.sampleRate > 0.0))
    {
        lastError = "AtomicAudioFileWriter: sampleRate <= 0";
        return;
    }

    // Checked before the folder is created, so that no directory is made in a place that was not
    // approved, and again afterwards, because the path may have changed in between.
    if (! output_path_policy::revalidateCanonicalParent (destination, expectedCanonicalParent, lastError))
        return;

    const auto folder = destination.getParentDirectory();
    if (! folder.isDirectory() && ! folder.createDirectory())
    {
        lastError = "AtomicAudioFileWriter: failed to create parent directory '" + folder.getFullPathName() + "'";
        return;
    }
    if (! output_path_policy::revalidateCanonicalParent (destination, expectedCanonicalParent, lastError))
        return;

    if (folder.isDirectory())
        OrphanedTempSweeper::sweepOnce ({ folder }, SweepMode::BackgroundContinuous);

    // Every later step acts on this folder, also when its path is re-pointed meanwhile.
    folderFd = openValidatedFolder (folder, expectedCanonicalParent, lastError);
    if (folderFd < 0)
    {
        if (lastError.isEmpty())
            lastError = "AtomicAudioFileWriter: failed to open parent directory '" + folder.getFullPathName() + "'";
        return;
    }
    replaceExisting = config.replaceExistingDestination;

    juce::String id;
    // Looks for an id whose staging name and backup name are both unused, in at most eight tries.
    // For "mix.wav" the staging name is "mix.wav.part-" followed by the id.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        id = detail::randomHexId (8);
        stagingFile = folder.getChildFile (destination.getFileName() + ".part-" + id);
        const auto backup = stagingFile.getSiblingFile (stagingFile.getFileName() + ".bak");
        if (! stagingFile.exists() && ! backup.existsAsFile())
            break;
    }
    if (stagingFile.exists() && ! stagingFile.deleteFile())
    {
        lastError = "AtomicAudioFileWriter: leftover .part file blocks new staging: '" + stagingFile.getFullPathName() + "'";
        // Forgets the name, so that discard() does not act on a file this writer did not create.
        stagingFile = juce::File();
        return;
    }

    // The id is reserved before any file bearing it is created, and discard() gives it up only
    // after those files have been removed.
    reservation = RenderScratchRegistry::instance().reserve (id);

    // The sidecar is written and locked before the staging file is created, so a staging file does
    // not appear without one. It records the id, host, process, start time and maximum render
    // duration.
    sidecarFile = stagingFile.getSiblingFile (stagingFile.getFileName() + ".lock");
    const SidecarMeta meta { id.toStdString(), scratchHostName().toStdString(), static_cast<int> (::getpid()),
                             OrphanedTempSweeper::currentTimeMs(), config.maxRenderDurationMs };
    errno = 0; // the failing call's errno, if any, is the reason given
    if (! writeSidecarTextAtomically (sidecarFile, juce::String (meta.serialize())))
    {
        lastError = detail::withSystemReason ("AtomicAudioFileWriter: failed to write staging sidecar '" + sidecarFile.getFullPathName() + "'", errno);
        return;
    }
    if (! lock.tryAcquire (sidecarFile))
    {
        lastError = "AtomicAudioFileWriter: failed to acquire OS lock on staging sidecar '" + sidecarFile.getFullPathName() + "'";
        return;
    }

    // Remembered even if recording it fails, so releaseSidecar() asks for the entry to be
    // forgotten in either case.
    registeredDir = folder;
    if (registeredDir.getFullPathName().isNotEmpty() && ! ScratchDirRegistryFile::recordDir (registeredDir))
        logging::write (logging::Severity::Warn, kCategory,
                        "scratch-dir registry not updated for '" + registeredDir.getFullPathName()
                            + "' (crash-discovery hint only); open continues.");

    auto stream = detail::StagingOutputStream::create (folderFd, stagingFile);
    if (stream == nullptr)
    {
        lastError = detail::withSystemReason ("AtomicAudioFileWriter: failed to create output stream for staging file '"
                                                  + stagingFile.getFullPathName() + "'",
                                              errno);
        return;
    }

    // JUCE's WAV writer knows a fixed list of INFO ids: the embedded block goes out
    // under the one that follows "ISFT" and is relabelled "LUMX" at commit.
    auto map = LumoraUtils::toMetadataMap (config.metadata);
    // The flag tells commit() that the finished file still needs its relabelling. Other formats
    // skip both halves of this step.
    if (dynamic_cast<juce::WavAudioFormat*> (config.format) != nullptr)
        embeddedBlockInWriterSlot = riff::moveEmbeddedBlockToWriterSlot (map);

    juce::StringPairArray pairs;
    for (const auto& [key, value] : map)
        pairs.set (key, value);

    // Fetched before the stream is handed over: the encoder destroys the stream, and the status
    // must outlive it to show errors from the last flush and close.
    streamStatus = stream->getStatus();
    auto* raw = stream.release();
    writer.reset (config.format->createWriterFor (raw, config.sampleRate, static_cast<unsigned int> (config.numChannels),
                                                  config.bitsPerSample, pairs, config.qualityOptionIndex));
    if (writer == nullptr)
    {
        // The encoder takes ownership of the stream only on success, so on null it is still ours
        // to delete. The staging file stays behind for discard().
        delete raw;
        lastError = "AtomicAudioFileWriter: format->createWriterFor returned null (unsupported format/bit-depth/channel combo for '"
                  + destination.getFileName() + "'?)";
    }
}

// Finishes the file and moves it to its destination. Until the rename succeeds the destination is
// untouched, and each failure before it leaves the staging file to discard(). Once the encoder has
// been closed a failed commit cannot be repeated, because writer is null from then on.
juce::Result AtomicAudioFileWriter::commit()
{
    if (committed)
        return juce::Result::fail ("AtomicAudioFileWriter: commit called twice on the same writer");
    if (writer == nullptr)
        return juce::Result::fail (lastError.isNotEmpty() ? lastError
                                                          : juce::String ("AtomicAudioFileWriter: commit called but writer was never opened"));

    juce::String error;
    if (! output_path_policy::revalidateCanonicalParent (destination, expectedCanonicalParent, error))
        return juce::Result::fail (error);

    writer.reset(); // finishes the encoding and closes the staging file

    // A staged file with a lost block, header or trailer is never committed.
    if (hasWriteFailed())
        return juce::Result::fail (getWriteFailure());

    const auto stagingName = stagingFile.getFileName().toStdString();
    // Checks the name within the open folder without following links: only a regular file may be
    // moved to the destination.
    struct stat staged {};
    if (::fstatat (folderFd, stagingName.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0 || ! S_ISREG (staged.st_mode))
        return juce::Result::fail ("AtomicAudioFileWriter: staging file disappeared before commit: '" + stagingFile.getFullPathName() + "'");

    const auto size = static_cast<juce::int64> (staged.st_size);
    if (size <= 0)
        return juce::Result::fail ("Encoder produced an empty staged file for '" + destination.getFileName() + "'.");

    // A reading below 1 is taken as unknown and does not block the commit. Otherwise a staged file
    // of 1000 bytes needs 1050 free, so 1049 is refused.
    const auto free = stagingFile.getParentDirectory().getBytesFreeOnVolume();
    const auto required = static_cast<juce::int64> (static_cast<double> (size) * 1.05);
    if (free >= 1 && free < required)
        return juce::Result::fail ("Insufficient disk space to finalize '" + destination.getFileName() + "': "
                                   + juce::File::descriptionOfSizeInBytes (free) + " free, ~"
                                   + juce::File::descriptionOfSizeInBytes (required) + " required (5% safety margin).");

    // The rename is made relative to the folder the staging file was made in,
    // whose own path is checked again, so a folder re-pointed since is caught.
    if (! folderStillAt (folderFd, expectedCanonicalParent, error))
        return juce::Result::fail (error);

    // Write access is requested only if the block must be relabelled. Should the open fail, its
    // errno is still in place when flushError is read below.
    const int fileFd = ::openat (folderFd, stagingName.c_str(), (embeddedBlockInWriterSlot ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);

    // The encoder is finished: the embedded block of a WAV takes its own id before the flush.
    if (fileFd >= 0 && embeddedBlockInWriterSlot && ! riff::relabelWriterSlotAsEmbeddedBlock (fileFd))
    {
        ::close (fileFd);
        return juce::Result::fail ("Failed to finalize '" + destination.getFileName()
                                   + "': could not label the embedded metadata block (original output preserved).");
    }

    // The data must be on disk before the rename; otherwise a crash could leave the destination's
    // name on an incomplete file. The error number is saved at once, because close may overwrite
    // errno.
    const bool flushed = fileFd >= 0 && ::fsync (fileFd) == 0;
    const int flushError = flushed ? 0 : errno;
    if (fileFd >= 0)
        ::close (fileFd);
    if (! flushed)
        return juce::Result::fail ("Failed to finalize '" + destination.getFileName()
                                   + detail::withSystemReason ("': could not flush the staged file to disk", flushError)
                                   + " (original output preserved).");

    const auto destinationName = destination.getFileName().toStdString();
    // Both names lie in the same folder, so the rename is a single step and a reader sees either
    // the old file or the complete new one. Without permission to replace, an existing destination
    // wins.
    const int renameError = replaceExisting ? (::renameat (folderFd, stagingName.c_str(), folderFd, destinationName.c_str()) == 0 ? 0 : errno)
                                            : renameWithoutReplacing (folderFd, stagingName.c_str(), destinationName.c_str());
    if (renameError == EEXIST && ! replaceExisting)
    {
        // Lets a caller tell a taken name from other failures, for instance to choose another
        // name.
        destinationTaken = true;
        return juce::Result::fail ("Output already exists (written meanwhile, not replaced): '" + destination.getFullPathName() + "'");
    }
    if (renameError != 0)
        return juce::Result::fail ("Failed to finalize '" + destination.getFileName()
                                   + "': could not atomically replace destination (original output preserved). Source: '"
                                   + stagingFile.getFullPathName() + "', destination: '" + destination.getFullPathName() + "'.");

    // Set as soon as the rename has succeeded, so discard() no longer looks for a staging file.
    // Syncing the folder afterwards makes the new name itself durable.
    committed = true;
    ::fsync (folderFd);
    releaseSidecar();
    return juce::Result::ok();
}

bool AtomicAudioFileWriter::hasWriteFailed() const noexcept { return streamStatus != nullptr && streamStatus->failed(); }

// Empty as long as no write has failed. The status outlives the encoder, so this also works after
// commit() has closed it.
juce::String AtomicAudioFileWriter::getWriteFailure() const
{
    if (! hasWriteFailed())
        return {};
    return "Failed to write '" + destination.getFileName() + "': " + streamStatus->reason() + " (original output preserved).";
}

// Called after a successful commit and again by discard(). Each field is cleared once handled, so
// the second call does not remove or unregister anything twice. It needs folderFd still open to
// remove the sidecar from the right folder.
void AtomicAudioFileWriter::releaseSidecar()
{
    lock.release();
    if (sidecarFile.getFullPathName().isNotEmpty())
    {
        detail::removeFromFolder (folderFd, sidecarFile);
        sidecarFile = juce::File();
    }
    if (registeredDir.getFullPathName().isNotEmpty())
    {
        ScratchDirRegistryFile::forgetDir (registeredDir);
        registeredDir = juce::File();
    }
}

// Gives up whatever the writer still holds; a committed output is kept. It may be called
// repeatedly, and on a moved-from writer it finds no files to remove.
void AtomicAudioFileWriter::discard()
{
    if (! committed)
    {
        // Destroying the encoder closes the staging file, though it may still write its trailer
        // first, so this comes before the removal.
        writer.reset();
        detail::removeFromFolder (folderFd, stagingFile);
    }
    releaseSidecar();
    // Closed only after both removals, which work through this descriptor. Setting it to -1
    // prevents a second close of a number the system may have reused.
    if (folderFd >= 0)
        ::close (std::exchange (folderFd, -1));
    reservation = ScopedScratchReservation();
}

AtomicAudioFileWriter::~AtomicAudioFileWriter() { discard(); }

// The fields discard() acts on are exchanged for empty values, not just moved. Otherwise the
// destructor of the source could delete the staging file or close the folder now owned by the new
// writer.
AtomicAudioFileWriter::AtomicAudioFileWriter (AtomicAudioFileWriter&& other) noexcept
    : destination (std::move (other.destination)),
      stagingFile (std::exchange (other.stagingFile, juce::File())),
      expectedCanonicalParent (std::move (other.expectedCanonicalParent)),
      lastError (std::move (other.lastError)),
      writer (std::move (other.writer)),
      committed (other.committed),
      embeddedBlockInWriterSlot (std::exchange (other.embeddedBlockInWriterSlot, false)),
      reservation (std::move (other.reservation)),
      lock (std::move (other.lock)),
      sidecarFile (std::exchange (other.sidecarFile, juce::File())),
      registeredDir (std::exchange (other.registeredDir, juce::File())),
      folderFd (std::exchange (other.folderFd, -1)),
      streamStatus (std::move (other.streamStatus)),
      replaceExisting (other.replaceExisting),
      destinationTaken (other.destinationTaken)
{
}

AtomicAudioFileWriter& AtomicAudioFileWriter::operator= (AtomicAudioFileWriter&& other) noexcept
{
    if (this != &other)
    {
        // Drops this writer's own unfinished output before taking over the other's. The
        // self-assignment test above is therefore essential: without it the writer would delete
        // its own staging file.
        discard();
        destination = std::move (other.destination);
        stagingFile = std::exchange (other.stagingFile, juce::File());
        expectedCanonicalParent = std::move (other.expectedCanonicalParent);
        lastError = std::move (other.lastError);
        writer = std::move (other.writer);
        committed = other.committed;
        embeddedBlockInWriterSlot = std::exchange (other.embeddedBlockInWriterSlot, false);
        reservation = std::move (other.reservation);
        lock = std::move (other.lock);
        sidecarFile = std::exchange (other.sidecarFile, juce::File());
        registeredDir = std::exchange (other.registeredDir, juce::File());
        folderFd = std::exchange (other.folderFd, -1);
        streamStatus = std::move (other.streamStatus);
        replaceExisting = other.replaceExisting;
        destinationTaken = other.destinationTaken;
    }
    return *this;
}
} // namespace lumora

namespace LumoraUtils
{
// Copies the pairs into a hash map and passes the complete map through the ISRC clean-up, so
// open() gives the encoder the cleaned values. The order of the pairs is not kept.
std::unordered_map<juce::String, juce::String> toMetadataMap (const juce::StringPairArray& metadata)
{
    std::unordered_map<juce::String, juce::String> map;
    map.max_load_factor (1.0f);
    const auto& keys = metadata.getAllKeys();
    for (int i = 0; i < keys.size(); ++i)
        map[keys[i]] = metadata[keys[i]];
    detail::sanitizeIsrcFields (map);
    return map;
}
} // namespace LumoraUtils
