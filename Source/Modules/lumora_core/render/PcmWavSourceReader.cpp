#include "lumora_core/render/PcmWavSourceReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lumora
{
namespace
{
/** Bytes of the file taken at a time. */
constexpr int windowBytes = 1 << 18;

/** Room past the window, so the four-byte load of a window's last 24-bit
    sample stays inside the buffer. */
constexpr int tailRoom = 8;

/** Where JUCE's WAV header parse put the sample data, read from the
    memory-mapped reader that holds it (a member pointer formed through a
    derived class may be applied to any reader of that type). Never made. */
struct MappedHeaderAccess : juce::MemoryMappedAudioFormatReader
{
    static juce::int64 dataStart (const juce::MemoryMappedAudioFormatReader& reader) noexcept
    {
        return reader.*(&MappedHeaderAccess::dataChunkStart);
    }

    static int frameBytes (const juce::MemoryMappedAudioFormatReader& reader) noexcept
    {
        return reader.*(&MappedHeaderAccess::bytesPerFrame);
    }
};

/** JUCE's Int24 little-endian sample as a left-justified int: the three bytes
    in the top 24 bits. Loads a fourth byte and shifts it out. */
inline int decode24 (const char* p) noexcept
{
    std::uint32_t word;
    std::memcpy (&word, p, sizeof (word));
    return static_cast<int> (word << 8);
}

/** JUCE's Int16 little-endian sample as a left-justified int. */
inline int decode16 (const char* p) noexcept
{
    std::uint16_t half;
    std::memcpy (&half, p, sizeof (half));
    return static_cast<int> (static_cast<std::uint32_t> (half) << 16);
}
} // namespace

std::unique_ptr<PcmWavSourceReader> PcmWavSourceReader::create (const juce::File& file, juce::AudioFormatReader& reference)
{
#if JUCE_BIG_ENDIAN
    juce::ignoreUnused (file, reference);
    return nullptr;
#else
    juce::WavAudioFormat wav;
    if (reference.getFormatName() != wav.getFormatName() || reference.usesFloatingPointData
        || (reference.bitsPerSample != 16 && reference.bitsPerSample != 24) || reference.numChannels < 1 || reference.lengthInSamples < 1)
        return nullptr;

    const std::unique_ptr<juce::MemoryMappedAudioFormatReader> header (wav.createMemoryMappedReader (file));
    if (header == nullptr || header->numChannels != reference.numChannels || header->bitsPerSample != reference.bitsPerSample
        || header->lengthInSamples != reference.lengthInSamples || header->usesFloatingPointData || header->sampleRate != reference.sampleRate)
        return nullptr;

    const auto dataOffset = MappedHeaderAccess::dataStart (*header);
    const auto headerFrameBytes = MappedHeaderAccess::frameBytes (*header);
    if (dataOffset < 0 || headerFrameBytes != static_cast<int> (reference.numChannels * reference.bitsPerSample / 8)
        || headerFrameBytes > windowBytes)
        return nullptr;

    auto stream = std::make_unique<juce::FileInputStream> (file);
    if (stream->failedToOpen())
        return nullptr;

    return std::unique_ptr<PcmWavSourceReader> (new PcmWavSourceReader (std::move (stream), reference, dataOffset, headerFrameBytes));
#endif
}

PcmWavSourceReader::PcmWavSourceReader (std::unique_ptr<juce::FileInputStream> source, juce::AudioFormatReader& reference,
                                        juce::int64 start, int bytesPerFrameOfFile)
    : juce::AudioFormatReader (source.get(), reference.getFormatName()),
      stream (*source.release()),
      channelLayout (reference.getChannelLayout()),
      dataStart (start),
      frameBytes (bytesPerFrameOfFile),
      buffer (static_cast<size_t> (windowBytes + tailRoom), 0)
{
    sampleRate = reference.sampleRate;
    bitsPerSample = reference.bitsPerSample;
    lengthInSamples = reference.lengthInSamples;
    numChannels = reference.numChannels;
    usesFloatingPointData = false;
    metadataValues = reference.metadataValues;
}

const char* PcmWavSourceReader::bytesAt (juce::int64 position, int numBytes)
{
    if (bufferStart >= 0 && position >= bufferStart && position + numBytes <= bufferStart + bufferBytes)
        return buffer.data() + (position - bufferStart);

    bufferStart = position;
    bufferBytes = 0;
    if (stream.setPosition (position))
    {
        while (bufferBytes < windowBytes)
        {
            const auto got = stream.read (buffer.data() + bufferBytes, windowBytes - bufferBytes);
            if (got <= 0)
                break;
            bufferBytes += got;
        }
    }

    // Past the file's end the frames are silent; the window is read again next
    // time, in case the file has grown.
    std::fill (buffer.begin() + bufferBytes, buffer.end(), char { 0 });
    return buffer.data();
}

bool PcmWavSourceReader::readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                      juce::int64 startSampleInFile, int numSamples)
{
    clearSamplesBeyondAvailableLength (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples, lengthInSamples);
    if (numSamples <= 0)
        return true;

    const int framesPerWindow = windowBytes / frameBytes;
    const int sampleBytes = static_cast<int> (bitsPerSample / 8);
    const bool wide = bitsPerSample == 24;

    while (numSamples > 0)
    {
        const int frames = std::min (numSamples, framesPerWindow);
        const char* frameData = bytesAt (dataStart + startSampleInFile * frameBytes, frames * frameBytes);

        for (int ch = 0; ch < numDestChannels; ++ch)
        {
            int* dest = destSamples[ch];
            if (dest == nullptr)
                continue;
            dest += startOffsetInDestBuffer;

            const char* p = frameData + ch * sampleBytes;
            if (ch >= static_cast<int> (numChannels))
                std::fill (dest, dest + frames, 0);
            else if (wide)
                for (int i = 0; i < frames; ++i, p += frameBytes)
                    dest[i] = decode24 (p);
            else
                for (int i = 0; i < frames; ++i, p += frameBytes)
                    dest[i] = decode16 (p);
        }

        startOffsetInDestBuffer += frames;
        startSampleInFile += frames;
        numSamples -= frames;
    }
    return true;
}
} // namespace lumora
