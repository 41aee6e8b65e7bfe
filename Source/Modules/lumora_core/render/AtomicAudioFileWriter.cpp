#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/utils/PathContainment.h"
#include "lumora_core/utils/RiffInfoChunks.h"

#include "lumora_core/render/OrphanedTempSweeper.h"
#include "lumora_core/render/ScratchDirRegistryFile.h"
#include "lumora_core/utils/EmbeddedMetadataBlock.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora
{
namespace detail
{
std::unique_ptr<StagingOutputStream> StagingOutputStream::create (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<StagingOutputStream> (new StagingOutputStream (fd));
}

StagingOutputStream::~StagingOutputStream()
{
    flushBuffer();
    if (fd >= 0)
        ::close (fd);
}

bool StagingOutputStream::flushBuffer()
{
    size_t done = 0;
    while (done < used)
    {
        const auto n = ::write (fd, buffer.get() + done, used - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            hasFailed = true;
            used = 0;
            return false;
        }
        done += static_cast<size_t> (n);
    }
    unsyncedBytes += used;
    used = 0;
    startWritebackIfDue();
    return true;
}

void StagingOutputStream::startWritebackIfDue()
{
    // The commit's fsync then finds most of the file already on its way to the
    // disk, written while the render went on, instead of all of it at once.
    // Only starts the write-out; it waits for nothing.
    if (unsyncedBytes < writebackChunkBytes)
        return;
    unsyncedBytes = 0;
    ::sync_file_range (fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void StagingOutputStream::flush() { flushBuffer(); }

bool StagingOutputStream::setPosition (juce::int64 newPosition)
{
    if (! flushBuffer())
        return false;
    if (::lseek (fd, static_cast<off_t> (newPosition), SEEK_SET) < 0)
        return false;
    position = newPosition;
    return true;
}

juce::int64 StagingOutputStream::getPosition() { return position; }

bool StagingOutputStream::write (const void* data, size_t numBytes)
{
    if (hasFailed)
        return false;
    const auto* bytes = static_cast<const char*> (data);
    if (numBytes >= 65536)
    {
        if (! flushBuffer())
            return false;
        size_t done = 0;
        while (done < numBytes)
        {
            const auto n = ::write (fd, bytes + done, numBytes - done);
            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                hasFailed = true;
                return false;
            }
            done += static_cast<size_t> (n);
        }
        unsyncedBytes += numBytes;
        startWritebackIfDue();
    }
    else
    {
        if (used + numBytes > 65536 && ! flushBuffer())
            return false;
        memcpy (buffer.get() + used, bytes, numBytes);
        used += numBytes;
    }
    position += static_cast<juce::int64> (numBytes);
    return true;
}
} // namespace detail

namespace output_path_policy
{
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

/** Opens the folder O_DIRECTORY|O_CLOEXEC; when an expectation is given, the
    descriptor's own path must still be it. -1 (with `error`) otherwise. */
int openValidatedFolder (const juce::File& folder, const juce::String& expected, juce::String& error)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || expected.isEmpty())
        return fd;
    char target[PATH_MAX] = {};
    const auto link = "/proc/self/fd/" + std::to_string (fd);
    const auto n = ::readlink (link.c_str(), target, sizeof (target) - 1);
    const juce::String actual = n > 0 ? juce::String (juce::CharPointer_UTF8 (target)) : juce::String();
    if (actual != expected)
    {
        error = "Output directory changed after security validation: expected='" + expected + "' actual='" + actual + "'";
        ::close (fd);
        return -1;
    }
    return fd;
}
} // namespace

AtomicAudioFileWriter::AtomicAudioFileWriter (Config config) { open (config); }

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
    if (! (config.sampleRate > 0.0))
    {
        lastError = "AtomicAudioFileWriter: sampleRate <= 0";
        return;
    }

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

    juce::String id;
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
        stagingFile = juce::File();
        return;
    }

    reservation = RenderScratchRegistry::instance().reserve (id);

    sidecarFile = stagingFile.getSiblingFile (stagingFile.getFileName() + ".lock");
    const SidecarMeta meta { id.toStdString(), scratchHostName().toStdString(), static_cast<int> (::getpid()),
                             OrphanedTempSweeper::currentTimeMs(), config.maxRenderDurationMs };
    if (! writeSidecarTextAtomically (sidecarFile, juce::String (meta.serialize())))
    {
        lastError = "AtomicAudioFileWriter: failed to write staging sidecar '" + sidecarFile.getFullPathName() + "'";
        return;
    }
    if (! lock.tryAcquire (sidecarFile))
    {
        lastError = "AtomicAudioFileWriter: failed to acquire OS lock on staging sidecar '" + sidecarFile.getFullPathName() + "'";
        return;
    }

    registeredDir = folder;
    if (registeredDir.getFullPathName().isNotEmpty() && ! ScratchDirRegistryFile::recordDir (registeredDir))
        logging::write (logging::Severity::Warn, kCategory,
                        "scratch-dir registry not updated for '" + registeredDir.getFullPathName()
                            + "' (crash-discovery hint only); open continues.");

    auto stream = detail::StagingOutputStream::create (stagingFile);
    if (stream == nullptr)
    {
        lastError = "AtomicAudioFileWriter: failed to create output stream for staging file '" + stagingFile.getFullPathName() + "'";
        return;
    }

    // JUCE's WAV writer knows a fixed list of INFO ids: the embedded block goes out
    // under the one that follows "ISFT" and is relabelled "LUMX" at commit.
    auto map = LumoraUtils::toMetadataMap (config.metadata);
    if (dynamic_cast<juce::WavAudioFormat*> (config.format) != nullptr)
        embeddedBlockInWriterSlot = riff::moveEmbeddedBlockToWriterSlot (map);

    juce::StringPairArray pairs;
    for (const auto& [key, value] : map)
        pairs.set (key, value);

    auto* raw = stream.release();
    writer.reset (config.format->createWriterFor (raw, config.sampleRate, static_cast<unsigned int> (config.numChannels),
                                                  config.bitsPerSample, pairs, config.qualityOptionIndex));
    if (writer == nullptr)
    {
        delete raw;
        lastError = "AtomicAudioFileWriter: format->createWriterFor returned null (unsupported format/bit-depth/channel combo for '"
                  + destination.getFileName() + "'?)";
    }
}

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

    if (! stagingFile.existsAsFile())
        return juce::Result::fail ("AtomicAudioFileWriter: staging file disappeared before commit: '" + stagingFile.getFullPathName() + "'");

    const auto size = stagingFile.getSize();
    if (size <= 0)
        return juce::Result::fail ("Encoder produced an empty staged file for '" + destination.getFileName() + "'.");

    const auto free = stagingFile.getParentDirectory().getBytesFreeOnVolume();
    const auto required = static_cast<juce::int64> (static_cast<double> (size) * 1.05);
    if (free >= 1 && free < required)
        return juce::Result::fail ("Insufficient disk space to finalize '" + destination.getFileName() + "': "
                                   + juce::File::descriptionOfSizeInBytes (free) + " free, ~"
                                   + juce::File::descriptionOfSizeInBytes (required) + " required (5% safety margin).");

    // The rename is made relative to a descriptor of the folder whose own path
    // is checked again, so a folder re-pointed since the check above is caught.
    const int folderFd = openValidatedFolder (destination.getParentDirectory(), expectedCanonicalParent, error);
    if (folderFd < 0)
        return juce::Result::fail (error.isNotEmpty() ? error
                                                      : "Failed to finalize '" + destination.getFileName()
                                                            + "': could not open the destination folder (original output preserved).");

    const auto stagingName = stagingFile.getFileName().toStdString();
    const int fileFd = ::openat (folderFd, stagingName.c_str(), (embeddedBlockInWriterSlot ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);

    // The encoder is finished: the embedded block of a WAV takes its own id before the flush.
    if (fileFd >= 0 && embeddedBlockInWriterSlot && ! riff::relabelWriterSlotAsEmbeddedBlock (fileFd))
    {
        ::close (fileFd);
        ::close (folderFd);
        return juce::Result::fail ("Failed to finalize '" + destination.getFileName()
                                   + "': could not label the embedded metadata block (original output preserved).");
    }

    const bool flushed = fileFd >= 0 && ::fsync (fileFd) == 0;
    if (fileFd >= 0)
        ::close (fileFd);
    if (! flushed)
    {
        ::close (folderFd);
        return juce::Result::fail ("Failed to finalize '" + destination.getFileName()
                                   + "': could not flush the staged file to disk (original output preserved).");
    }

    const auto destinationName = destination.getFileName().toStdString();
    if (::renameat (folderFd, stagingName.c_str(), folderFd, destinationName.c_str()) != 0)
    {
        ::close (folderFd);
        return juce::Result::fail ("Failed to finalize '" + destination.getFileName()
                                   + "': could not atomically replace destination (original output preserved). Source: '"
                                   + stagingFile.getFullPathName() + "', destination: '" + destination.getFullPathName() + "'.");
    }

    committed = true;
    ::fsync (folderFd);
    ::close (folderFd);
    releaseSidecar();
    return juce::Result::ok();
}

void AtomicAudioFileWriter::releaseSidecar()
{
    lock.release();
    if (sidecarFile.getFullPathName().isNotEmpty())
    {
        if (sidecarFile.existsAsFile())
            sidecarFile.deleteFile();
        sidecarFile = juce::File();
    }
    if (registeredDir.getFullPathName().isNotEmpty())
    {
        ScratchDirRegistryFile::forgetDir (registeredDir);
        registeredDir = juce::File();
    }
}

void AtomicAudioFileWriter::discard()
{
    if (! committed)
    {
        writer.reset();
        if (stagingFile.existsAsFile())
            stagingFile.deleteFile();
    }
    releaseSidecar();
    reservation = ScopedScratchReservation();
}

AtomicAudioFileWriter::~AtomicAudioFileWriter() { discard(); }

AtomicAudioFileWriter::AtomicAudioFileWriter (AtomicAudioFileWriter&& other) noexcept
    : destination (std::move (other.destination)),
      stagingFile (std::exchange (other.stagingFile, juce::File())),
      expectedCanonicalParent (std::move (other.expectedCanonicalParent)),
      lastError (std::move (other.lastError)),
      writer (std::move (other.writer)),
      committed (other.committed),
      reservation (std::move (other.reservation)),
      lock (std::move (other.lock)),
      sidecarFile (std::exchange (other.sidecarFile, juce::File())),
      registeredDir (std::exchange (other.registeredDir, juce::File()))
{
}

AtomicAudioFileWriter& AtomicAudioFileWriter::operator= (AtomicAudioFileWriter&& other) noexcept
{
    if (this != &other)
    {
        discard();
        destination = std::move (other.destination);
        stagingFile = std::exchange (other.stagingFile, juce::File());
        expectedCanonicalParent = std::move (other.expectedCanonicalParent);
        lastError = std::move (other.lastError);
        writer = std::move (other.writer);
        committed = other.committed;
        reservation = std::move (other.reservation);
        lock = std::move (other.lock);
        sidecarFile = std::exchange (other.sidecarFile, juce::File());
        registeredDir = std::exchange (other.registeredDir, juce::File());
    }
    return *this;
}
} // namespace lumora

namespace LumoraUtils
{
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
