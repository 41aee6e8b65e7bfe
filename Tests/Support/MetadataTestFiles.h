#pragma once

// Small audio fixtures for the metadata tests: WAV files written straight with
// the audio library, and an independent walk over a WAV file's RIFF bytes.

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumora::test
{
/** Writes a WAV file whose channel c, sample i holds `sample (c, i)`. */
inline bool writeTestWav (const juce::File& file, double rate, int channels, int bits, int numSamples,
                          const std::function<float (int, int)>& sample,
                          const juce::StringPairArray& metadata = {})
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, (unsigned int) channels, bits, metadata, 0));
    if (writer == nullptr)
        return false;
    stream.release();

    juce::AudioBuffer<float> buffer (channels, numSamples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (c, i, sample (c, i));
    return writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
}

inline bool writeSilentWav (const juce::File& file, int numSamples = 4410,
                            const juce::StringPairArray& metadata = {})
{
    return writeTestWav (file, 44100.0, 2, 16, numSamples, [] (int, int) { return 0.0f; }, metadata);
}

struct RawInfoEntry
{
    std::string id;
    std::string value;   // up to the first zero byte
    uint32_t size = 0;   // declared sub-chunk size
};

struct RawWavLayout
{
    bool valid = false;
    uint32_t riffSize = 0;
    int64_t fileSize = 0;
    int64_t chunkBytesWalked = 0; // 4 ("WAVE") plus every chunk with header and pad
    bool infoListSizesAddUp = false;
    std::vector<RawInfoEntry> info;
};

/** Reads the RIFF layout of a plain (non-RF64) WAV file byte by byte. */
inline RawWavLayout readRawWavLayout (const juce::File& file)
{
    RawWavLayout layout;
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes) || bytes.getSize() < 12)
        return layout;

    const auto* p = static_cast<const uint8_t*> (bytes.getData());
    const auto size = (int64_t) bytes.getSize();
    auto u32 = [p] (int64_t at) { return (uint32_t) p[at] | ((uint32_t) p[at + 1] << 8) | ((uint32_t) p[at + 2] << 16) | ((uint32_t) p[at + 3] << 24); };
    auto id = [p] (int64_t at) { return std::string (reinterpret_cast<const char*> (p + at), 4); };

    if (id (0) != "RIFF" || id (8) != "WAVE")
        return layout;

    layout.valid = true;
    layout.fileSize = size;
    layout.riffSize = u32 (4);
    layout.chunkBytesWalked = 4;

    int64_t pos = 12;
    while (pos + 8 <= size)
    {
        const auto chunkId = id (pos);
        const auto chunkSize = (int64_t) u32 (pos + 4);
        if (chunkId == "LIST" && pos + 12 <= size && id (pos + 8) == "INFO")
        {
            int64_t sub = pos + 12;
            const int64_t end = pos + 8 + chunkSize;
            while (sub + 8 <= end)
            {
                RawInfoEntry entry;
                entry.id = id (sub);
                entry.size = u32 (sub + 4);
                const char* text = reinterpret_cast<const char*> (p + sub + 8);
                entry.value.assign (text, strnlen (text, (size_t) entry.size));
                layout.info.push_back (entry);
                sub += 8 + (int64_t) entry.size + (int64_t) (entry.size & 1);
            }
            layout.infoListSizesAddUp = (sub == end);
        }
        pos += 8 + chunkSize + (chunkSize & 1);
        layout.chunkBytesWalked += 8 + chunkSize + (chunkSize & 1);
    }
    return layout;
}

/** The file's whole content; empty when it cannot be read. Bytes in a string:
    JUCE's MemoryBlock comparison hands memcmp a null pointer for an empty block. */
inline std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.getSize() > 0 ? std::string (static_cast<const char*> (block.getData()), block.getSize()) : std::string();
}

/** Every sample of the file, channel after channel; empty when it cannot be read. */
inline std::vector<std::vector<float>> readAllSamples (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    if (reader == nullptr)
        return {};

    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        channels.emplace_back (buffer.getReadPointer (c), buffer.getReadPointer (c) + buffer.getNumSamples());
    return channels;
}
} // namespace lumora::test
