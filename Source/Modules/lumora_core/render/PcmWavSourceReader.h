#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>
#include <vector>

namespace lumora
{
/** Reads the samples of a 16- or 24-bit integer PCM WAV file as JUCE's WAV
    reader does (same layout, length, metadata, integer values and so the same
    floats), but takes the file in large pieces and decodes them with one
    unaligned load and a shift per sample instead of JUCE's per-byte
    converter. The header is JUCE's: the layout comes from its reader and the
    data's place from its memory-mapped reader's header parse (nothing is
    mapped). Frames past the end of a file shorter than its header says read
    as silence, as with JUCE's reader. */
class PcmWavSourceReader final : public juce::AudioFormatReader
{
public:
    /** A reader for the file, or null when it is not a 16- or 24-bit integer
        PCM WAV that JUCE opens; `reference` is JUCE's reader for it, whose
        layout must match. */
    static std::unique_ptr<PcmWavSourceReader> create (const juce::File& file, juce::AudioFormatReader& reference);

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                      int numSamples) override;
    juce::AudioChannelSet getChannelLayout() override { return channelLayout; }

private:
    PcmWavSourceReader (std::unique_ptr<juce::FileInputStream> source, juce::AudioFormatReader& reference, juce::int64 start,
                        int bytesPerFrameOfFile);

    /** Makes the file bytes [position, position + numBytes) readable at the
        returned pointer; bytes past the file's end read as 0. */
    const char* bytesAt (juce::int64 position, int numBytes);

    juce::FileInputStream& stream;
    juce::AudioChannelSet channelLayout;
    const juce::int64 dataStart;
    const int frameBytes;
    std::vector<char> buffer; // a window of the file, plus tail room for the last sample's four-byte load
    juce::int64 bufferStart = -1;
    int bufferBytes = 0; // bytes of the window that came from the file
};
} // namespace lumora
