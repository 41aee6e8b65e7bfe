#include "lumora_core/utils/SafeAudioIngestor.h"

#include "lumora_core/utils/LumoraFormatManager.h"

#include <limits>

namespace lumora
{
juce::String describe (IngestError error)
{
    switch (error)
    {
        case IngestError::Ok: return "OK";
        case IngestError::FileMissing: return "The file does not exist or is not readable.";
        case IngestError::UnsupportedFormat: return "The file format is not recognised or no decoder is available.";
        case IngestError::ReadFailed: return "Reading audio data from the file failed (I/O error or corrupted stream).";
        case IngestError::ZeroLength: return "The file reports zero audio samples.";
        case IngestError::TooManySamples: return "The file's declared length exceeds the configured sample limit.";
        case IngestError::TooManyChannels: return "The file's channel count exceeds the configured limit.";
        case IngestError::TooManyBytes: return "The decoded buffer would exceed the configured byte budget.";
        case IngestError::SampleRateOutOfRange: return "The file's sample rate is outside the accepted range.";
        case IngestError::Cancelled: return "The load operation was cancelled before completing.";
        case IngestError::AggregateBudgetExceeded: return "The aggregate in-flight memory budget was exceeded.";
    }

    return "Unknown ingest error.";
}

namespace
{
bool isCancelled (const std::atomic<bool>* cancel) noexcept
{
    return cancel != nullptr && cancel->load (std::memory_order_acquire);
}

/** WAV and AIFF readers take their length from the header; a stream shorter than
    the declared data is a damaged file. */
bool declaresMoreDataThanStored (juce::AudioFormatReader& reader, std::int64_t fileSizeBytes)
{
    const auto& name = reader.getFormatName();

    if (fileSizeBytes <= 0 || (! name.startsWithIgnoreCase ("WAV") && ! name.startsWithIgnoreCase ("AIFF")))
        return false;

    const std::int64_t bytesPerFrame = (std::int64_t) reader.numChannels * (std::int64_t) juce::jmax (1u, reader.bitsPerSample / 8u);
    return reader.lengthInSamples > 0 && reader.lengthInSamples * bytesPerFrame > fileSizeBytes;
}
} // namespace

SafeAudioIngestor::SafeAudioIngestor()
    : ownedFormatManager (std::make_unique<juce::AudioFormatManager>())
{
    ownedFormatManager->registerBasicFormats();
    formatManager = ownedFormatManager.get();
}

SafeAudioIngestor::SafeAudioIngestor (juce::AudioFormatManager& manager, ReaderSource source)
    : formatManager (&manager), readerSource (source)
{
}

SafeAudioIngestor::~SafeAudioIngestor() = default;

std::unique_ptr<juce::AudioFormatReader> SafeAudioIngestor::openFileReader (const juce::File& file) const
{
    if (readerSource == ReaderSource::SharedRegistry)
        return LumoraFormatManager::createReaderFor (file);

    return std::unique_ptr<juce::AudioFormatReader> (formatManager->createReaderFor (file));
}

std::unique_ptr<juce::AudioFormatReader> SafeAudioIngestor::openMemoryReader (const juce::MemoryBlock& data) const
{
    auto stream = std::make_unique<juce::MemoryInputStream> (data, false);

    if (readerSource == ReaderSource::SharedRegistry)
        return LumoraFormatManager::createReaderFor (std::move (stream));

    return std::unique_ptr<juce::AudioFormatReader> (formatManager->createReaderFor (std::move (stream)));
}

IngestResult<IngestedAudioFileInfo> SafeAudioIngestor::inspectReader (juce::AudioFormatReader& reader,
                                                                      std::int64_t fileSizeBytes,
                                                                      const IngestLimits& limits) const
{
    using Result = IngestResult<IngestedAudioFileInfo>;

    if (reader.lengthInSamples <= 0)
        return Result::fail (IngestError::ZeroLength);

    if (! (reader.sampleRate > 0.0) || reader.sampleRate < limits.minSampleRate || reader.sampleRate > limits.maxSampleRate)
        return Result::fail (IngestError::SampleRateOutOfRange);

    if (reader.numChannels < 1 || (std::int64_t) reader.numChannels > (std::int64_t) limits.maxChannels)
        return Result::fail (IngestError::TooManyChannels);

    if (reader.lengthInSamples > limits.maxSamples)
        return Result::fail (IngestError::TooManySamples);

    if (declaresMoreDataThanStored (reader, fileSizeBytes))
        return Result::fail (IngestError::ReadFailed);

    IngestedAudioFileInfo info;
    info.lengthInSamples = reader.lengthInSamples;
    info.numChannels = (std::int32_t) reader.numChannels;
    info.sampleRate = reader.sampleRate;
    info.bitsPerSample = (std::int32_t) reader.bitsPerSample;
    info.usesFloatingPointData = reader.usesFloatingPointData;
    info.fileSizeBytes = juce::jmax<std::int64_t> (0, fileSizeBytes);
    info.channelLayout = reader.getChannelLayout();

    // Both factors are bounded above, so the product cannot overflow.
    info.estimatedDecodedBytes = info.lengthInSamples * (std::int64_t) info.numChannels * 4;

    if (info.estimatedDecodedBytes > limits.maxDecodedBytes)
        return Result::fail (IngestError::TooManyBytes);

    return Result::success (info);
}

IngestResult<IngestedAudioFileInfo> SafeAudioIngestor::inspect (const juce::File& file, const IngestLimits& limits) const
{
    using Result = IngestResult<IngestedAudioFileInfo>;

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return Result::fail (IngestError::FileMissing);

    auto reader = openFileReader (file);

    if (reader == nullptr)
        return Result::fail (IngestError::UnsupportedFormat);

    return inspectReader (*reader, file.getSize(), limits);
}

IngestResult<IngestedAudioFileInfo> SafeAudioIngestor::inspectMemory (const juce::MemoryBlock& data, const IngestLimits& limits) const
{
    using Result = IngestResult<IngestedAudioFileInfo>;

    if (data.isEmpty())
        return Result::fail (IngestError::FileMissing);

    auto reader = openMemoryReader (data);

    if (reader == nullptr)
        return Result::fail (IngestError::UnsupportedFormat);

    return inspectReader (*reader, (std::int64_t) data.getSize(), limits);
}

IngestResult<SafeAudioIngestor::LoadResult> SafeAudioIngestor::decodeFromReaderChecked (std::unique_ptr<juce::AudioFormatReader> reader,
                                                                                        std::int64_t fileSizeBytes,
                                                                                        const IngestLimits& limits,
                                                                                        std::atomic<bool>* cancel) const
{
    using Result = IngestResult<LoadResult>;

    if (reader == nullptr)
        return Result::fail (IngestError::UnsupportedFormat);

    auto inspection = inspectReader (*reader, fileSizeBytes, limits);

    if (! inspection.ok)
        return Result::fail (inspection.error, inspection.message);

    if (isCancelled (cancel))
        return Result::fail (IngestError::Cancelled);

    // A whole decode goes into one buffer, whose length is an int.
    if (inspection.value.lengthInSamples > (std::int64_t) std::numeric_limits<int>::max())
        return Result::fail (IngestError::TooManySamples);

    LoadResult load;
    load.info = inspection.value;
    load.sampleRate = reader->sampleRate;
    load.channelLayout = inspection.value.channelLayout;

    const int channels = inspection.value.numChannels;
    const int frames = (int) inspection.value.lengthInSamples;
    load.buffer.setSize (channels, frames);

    for (int start = 0; start < frames; start += decodeChunkFrames)
    {
        if (isCancelled (cancel))
            return Result::fail (IngestError::Cancelled);

        const int count = juce::jmin (decodeChunkFrames, frames - start);

        if (! reader->read (&load.buffer, start, count, (juce::int64) start, true, true))
            return Result::fail (IngestError::ReadFailed);
    }

    if (isCancelled (cancel))
        return Result::fail (IngestError::Cancelled);

    return Result::success (std::move (load));
}

IngestResult<SafeAudioIngestor::LoadResult> SafeAudioIngestor::loadWhole (const juce::File& file, const IngestLimits& limits,
                                                                          std::atomic<bool>* cancel) const
{
    using Result = IngestResult<LoadResult>;

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return Result::fail (IngestError::FileMissing);

    auto reader = openFileReader (file);

    if (reader == nullptr)
        return Result::fail (IngestError::UnsupportedFormat);

    return decodeFromReaderChecked (std::move (reader), file.getSize(), limits, cancel);
}

IngestResult<SafeAudioIngestor::LoadResult> SafeAudioIngestor::loadWholeFromMemory (juce::MemoryBlock data, const IngestLimits& limits,
                                                                                    std::atomic<bool>* cancel) const
{
    using Result = IngestResult<LoadResult>;

    if (data.isEmpty())
        return Result::fail (IngestError::FileMissing);

    const auto size = (std::int64_t) data.getSize();
    // The reader's stream reads the block in place, so the block lives until the
    // reader is gone, inside decodeFromReaderChecked.
    auto reader = openMemoryReader (data);

    if (reader == nullptr)
        return Result::fail (IngestError::UnsupportedFormat);

    return decodeFromReaderChecked (std::move (reader), size, limits, cancel);
}
} // namespace lumora
