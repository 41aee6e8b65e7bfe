#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/OsAdvisoryLock.h"

#include <memory>

namespace lumora
{
/** The first-pass file of a two-pass render: a 32-bit float WAV
    "<stem>.rtmp-<id>.wav" beside the destination, with a locked ".lock"
    sidecar for its whole life. The destructor removes every trace. */
class TempRenderFile
{
public:
    TempRenderFile (const juce::File& destination, juce::AudioFormat* format, double sampleRate, int numChannels,
                    juce::int64 maxRenderDurationMs);
    ~TempRenderFile();
    TempRenderFile (const TempRenderFile&) = delete;
    TempRenderFile& operator= (const TempRenderFile&) = delete;

    /** The pass-1 writer; destroy it (closeWriter) to finish the WAV header.
        A write that fails makes the writer's write answer false from then on. */
    std::unique_ptr<juce::AudioFormatWriter> writer;

    const juce::String& getLastError() const noexcept { return lastError; }
    const juce::File& getScratchFile() const noexcept { return scratchFile; }
    const juce::File& getSidecarFile() const noexcept { return sidecarFile; }
    /** Finishes the WAV (header and last buffered bytes); false when any byte
        of the scratch file could not be written. */
    bool closeWriter();

    /** The system's reason for the first failed write, flush or close of the
        scratch file ("File too large"); empty while none failed. */
    juce::String getWriteFailureReason() const;

    /** A reader of the scratch WAV (caller owns it); null when there is none. */
    juce::AudioFormatReader* createReader() const;

private:
    juce::File scratchFile;
    juce::String lastError;
    juce::AudioFormat* format = nullptr;
    ScopedScratchReservation reservation;
    OsAdvisoryLock lock;
    juce::File sidecarFile;
    juce::File registeredDir;
    std::shared_ptr<const StagingStreamStatus> streamStatus;
    int folderFd = -1; // the destination's folder as opened; the scratch file and sidecar are removed from it
};
} // namespace lumora
