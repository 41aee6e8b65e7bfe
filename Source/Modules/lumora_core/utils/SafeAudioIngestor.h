#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace lumora
{
/** Bounds an audio file must keep to before anything of it is decoded. */
struct IngestLimits
{
    std::int64_t maxSamples = 0;
    std::int32_t maxChannels = kDefaultMaxChannels;
    std::int64_t maxDecodedBytes = 0;
    double minSampleRate = 8000.0;
    double maxSampleRate = 384000.0;

    static constexpr std::int32_t kDefaultMaxChannels = 16;

    /** Impulse responses: 11 520 000 frames (240 s at 48 kHz), 16 channels,
        64 MiB decoded, 8000 to 384000 Hz. */
    static IngestLimits forIR() noexcept
    {
        return { 11520000, kDefaultMaxChannels, 67108864, 8000.0, 384000.0 };
    }

    /** Render sources: any length, 64 channels, 4 GiB decoded, 8000 to 384000 Hz. */
    static IngestLimits forRenderSource() noexcept
    {
        return { std::numeric_limits<std::int64_t>::max(), 64, 4294967296LL, 8000.0, 384000.0 };
    }

    /** Display previews: 5 760 000 frames (120 s at 48 kHz), 16 channels,
        64 MiB decoded, 8000 to 384000 Hz. */
    static IngestLimits forDisplayPreview() noexcept
    {
        return { 5760000, kDefaultMaxChannels, 67108864, 8000.0, 384000.0 };
    }
};

enum class IngestError : int
{
    Ok = 0,
    FileMissing = 1,
    UnsupportedFormat = 2,
    ReadFailed = 3,
    ZeroLength = 4,
    TooManySamples = 5,
    TooManyChannels = 6,
    TooManyBytes = 7,
    SampleRateOutOfRange = 8,
    Cancelled = 9,
    AggregateBudgetExceeded = 10
};

/** The sentence that describes an ingest error. */
juce::String describe (IngestError error);

/** The refusal of a file that cannot be opened for reading, naming the
    system's reason for the errno value `errorNumber`: "The file does not exist
    or is not readable: Permission denied." */
juce::String describeUnreadableFile (int errorNumber);

/** The refusal of a file whose chunk structure is damaged, `cause` being a
    clause from diagnoseChunkLayout: "The file is damaged: " + cause + ".". */
juce::String describeDamagedFile (const juce::String& cause);

template <typename T>
struct IngestResult
{
    T value {};
    IngestError error = IngestError::Ok;
    juce::String message;
    bool ok = false;

    static IngestResult success (T payload)
    {
        IngestResult result;
        result.value = std::move (payload);
        result.ok = true;
        return result;
    }

    /** A failure never carries Ok (it becomes ReadFailed); an empty text takes
        the error's own description. */
    static IngestResult fail (IngestError code, const juce::String& text = {})
    {
        IngestResult result;
        result.error = code == IngestError::Ok ? IngestError::ReadFailed : code;
        result.message = text.isNotEmpty() ? text : describe (result.error);
        result.ok = false;
        return result;
    }
};

/** What an inspection learns from a file's header. */
struct IngestedAudioFileInfo
{
    std::int64_t lengthInSamples = 0;
    std::int32_t numChannels = 0;
    double sampleRate = 0.0;
    std::int32_t bitsPerSample = 0;
    bool usesFloatingPointData = false;
    std::int64_t estimatedDecodedBytes = 0;
    std::int64_t fileSizeBytes = 0;
    juce::AudioChannelSet channelLayout;
};

/** Reads audio files and encoded audio held in memory under fixed limits: the
    header is checked (length, rate, channels, declared data, decoded size)
    before a single sample is decoded, and a decode can be cancelled.

    A refusal names its cause where one can be found: a file that cannot be
    opened gives the system's reason, and a WAV or AIFF file that no reader
    opens, that reads as empty or that declares more audio than it holds gives
    what is wrong with its chunks (the plain description otherwise).

    All operations are const and independent; an ingestor may be shared between
    threads. */
class SafeAudioIngestor
{
public:
    enum class ReaderSource
    {
        /** Walk the formats of the manager directly. */
        FormatList = 0,
        /** Open every reader through LumoraFormatManager::createReaderFor. */
        SharedRegistry = 1
    };

    struct LoadResult
    {
        juce::AudioBuffer<float> buffer;
        double sampleRate = 0.0;
        juce::AudioChannelSet channelLayout;
        IngestedAudioFileInfo info;
    };

    /** With an own format manager holding the basic formats. */
    SafeAudioIngestor();

    /** Over the given manager, not owned. */
    SafeAudioIngestor (juce::AudioFormatManager& manager, ReaderSource source);

    ~SafeAudioIngestor();

    IngestResult<IngestedAudioFileInfo> inspect (const juce::File& file, const IngestLimits& limits) const;
    IngestResult<IngestedAudioFileInfo> inspectMemory (const juce::MemoryBlock& data, const IngestLimits& limits) const;
    IngestResult<IngestedAudioFileInfo> inspectReader (juce::AudioFormatReader& reader, std::int64_t fileSizeBytes,
                                                       const IngestLimits& limits) const;

    /** A reader for the file that has passed inspectReader(), its inspection
        copied into `info` when not null; null on any failure (`info` untouched). */
    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, const IngestLimits& limits,
                                                         IngestedAudioFileInfo* info) const;

    /** Receives one block: all channels, exactly the frames read; the frame
        position of the block's start. Returns false to stop. */
    using ChunkCallback = std::function<bool (const juce::AudioBuffer<float>& block, std::int64_t startFrame)>;

    /** Reads the file block by block into one reused buffer and hands each
        block to `callback`. `blockSize` is clamped to 1024 through 1 048 576
        frames. A file refused by openReader() or a failed read gives
        ReadFailed; a callback that stops gives Cancelled. */
    IngestResult<IngestedAudioFileInfo> streamChunks (const juce::File& file, const IngestLimits& limits, int blockSize,
                                                      const ChunkCallback& callback) const;

    IngestResult<LoadResult> loadWhole (const juce::File& file, const IngestLimits& limits, std::atomic<bool>* cancel) const;
    IngestResult<LoadResult> loadWholeFromMemory (juce::MemoryBlock data, const IngestLimits& limits,
                                                  std::atomic<bool>* cancel) const;

    /** Checks the reader, then decodes it whole in chunks, watching the cancel
        flag between them. The reader is destroyed when this returns. */
    IngestResult<LoadResult> decodeFromReaderChecked (std::unique_ptr<juce::AudioFormatReader> reader,
                                                      std::int64_t fileSizeBytes, const IngestLimits& limits,
                                                      std::atomic<bool>* cancel) const;

    static constexpr int decodeChunkFrames = 1 << 20;
    static constexpr int minStreamBlockFrames = 1024;
    static constexpr int maxStreamBlockFrames = 1 << 20;

private:
    std::unique_ptr<juce::AudioFormatReader> openFileReader (const juce::File& file) const;
    std::unique_ptr<juce::AudioFormatReader> openMemoryReader (const juce::MemoryBlock& data) const;

    juce::AudioFormatManager* formatManager = nullptr;
    std::unique_ptr<juce::AudioFormatManager> ownedFormatManager;
    ReaderSource readerSource = ReaderSource::FormatList;
};
} // namespace lumora
