/*
 * Keeps one render's 32-bit scratch WAV beside its destination for as long as the object lives.
 * The constructor announces the file before creating it: reservation, sidecar, lock and registry
 * entry come first, then stream and writer. A failing step sets lastError and returns with writer
 * null; only a failed registry entry is tolerated. After rendering, closeWriter() gives the
 * verdict on the written data and createReader() reads it back; the destructor undoes whatever was
 * set up.
 */
#include "lumora_core/render/TempRenderFile.h"

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/OrphanedTempSweeper.h"
#include "lumora_core/render/ScratchDirRegistryFile.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace lumora
{
TempRenderFile::TempRenderFile (const juce::File& destination, juce::AudioFormat* wavFormat, double sampleRate,
                                int numChannels, juce::int64 maxRenderDurationMs)
    : format (wavFormat)
{
    const auto id = juce::Uuid().toString().toLowerCase();
    const auto folder = destination.getParentDirectory();
    // For "mix.flac" this gives "mix.rtmp-<id>.wav" and the sidecar "mix.rtmp-<id>.wav.lock",
    // which fits the "*.rtmp-*.wav.lock" pattern that ScratchDirRegistryFile::prune() looks for.
    scratchFile = folder.getChildFile (destination.getFileNameWithoutExtension() + ".rtmp-" + id + ".wav");

    if (folder.isDirectory())
        OrphanedTempSweeper::sweepOnce ({ folder }, SweepMode::BackgroundContinuous);

    // The clean-up acts on this folder, also when its path is re-pointed meanwhile.
    folderFd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    reservation = RenderScratchRegistry::instance().reserve (id);

    sidecarFile = scratchFile.getSiblingFile (scratchFile.getFileName() + ".lock");
    const SidecarMeta meta { id.toStdString(), scratchHostName().toStdString(), static_cast<int> (::getpid()),
                             OrphanedTempSweeper::currentTimeMs(), maxRenderDurationMs };
    errno = 0; // the failing call's errno, if any, is the reason given
    if (! writeSidecarTextAtomically (sidecarFile, juce::String (meta.serialize())))
    {
        lastError = detail::withSystemReason ("failed to write scratch sidecar " + sidecarFile.getFullPathName(), errno);
        return;
    }
    if (! lock.tryAcquire (sidecarFile))
    {
        lastError = "failed to acquire scratch sidecar lock " + sidecarFile.getFullPathName();
        return;
    }

    // Still empty after the earlier returns, so the destructor does not take away an owner count
    // that was never added.
    registeredDir = folder;
    if (registeredDir.getFullPathName().isNotEmpty() && ! ScratchDirRegistryFile::recordDir (registeredDir))
        logging::write (logging::Severity::Warn, "TempRenderFile",
                        "scratch-dir registry not updated for '" + registeredDir.getFullPathName()
                            + "' (crash-discovery hint only); render continues.");

    auto stream = detail::StagingOutputStream::create (folderFd, scratchFile);
    if (stream == nullptr)
    {
        lastError = detail::withSystemReason ("failed to create scratch stream " + scratchFile.getFullPathName(), errno);
        return;
    }
    if (format == nullptr)
    {
        lastError = "failed to create WAV writer for " + scratchFile.getFullPathName();
        return;
    }
    // Taken before the writer owns the stream, because closeWriter() reads the status after the
    // stream is gone.
    streamStatus = stream->getStatus();
    auto* raw = stream.release();
    // The clamp comes before the cast: -1 channels would otherwise become 4294967295.
    writer.reset (format->createWriterFor (raw, sampleRate, static_cast<unsigned int> (juce::jmax (0, numChannels)), 32, {}, 0));
    if (writer == nullptr)
    {
        // A failed createWriterFor leaves the stream with the caller.
        delete raw;
        lastError = "failed to create WAV writer for " + scratchFile.getFullPathName();
    }
}

TempRenderFile::~TempRenderFile()
{
    // Closes the stream before its file is removed. folderFd must stay open for both removals, and
    // the folder is forgotten only after them, so a crash in between leaves it listed.
    writer.reset();
    lock.release();
    detail::removeFromFolder (folderFd, scratchFile);
    detail::removeFromFolder (folderFd, sidecarFile);
    if (registeredDir.getFullPathName().isNotEmpty())
        ScratchDirRegistryFile::forgetDir (registeredDir);
    if (folderFd >= 0)
        ::close (folderFd);
    reservation = ScopedScratchReservation();
}

bool TempRenderFile::closeWriter()
{
    // Destroying the writer can still write, so the status is final only afterwards.
    writer.reset();
    return streamStatus != nullptr && ! streamStatus->failed();
}

juce::String TempRenderFile::getWriteFailureReason() const
{
    return streamStatus != nullptr ? streamStatus->reason() : juce::String();
}

juce::AudioFormatReader* TempRenderFile::createReader() const
{
    if (format == nullptr || scratchFile.getFullPathName().isEmpty() || ! scratchFile.exists() || scratchFile.isDirectory())
        return nullptr;
    // The caller owns the returned reader.
    auto stream = scratchFile.createInputStream();
    if (stream == nullptr)
        return nullptr;
    // The pass reads the file block by block; the buffer takes it in large pieces.
    return format->createReaderFor (new juce::BufferedInputStream (stream.release(), 1 << 18, true), true); // deletes the stream when it fails
}
} // namespace lumora
