#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"
#include "lumora_core/utils/RenderedFileProperties.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>

namespace LumoraNodes
{
/** Everything an output decides about the file it writes besides the audio:
    format, sample rate, word length, channel layout, dithering, loudness
    normalisation, tail, the folder and file-name templates with an optional
    find-and-replace, and the metadata choices.

    A plain value: it owns its strings, holds no pointers and has no locking of
    its own. Its tree form is a value tree of type "RenderSettings".
    ditherSeed, quality, mp3Bitrate and hasMp3Bitrate are not part of the tree
    form; only per-output command-line overrides set them. */
struct RenderSettings
{
    enum SampleRateOption : int
    {
        SampleRateSame = 0,
        SampleRate22050 = 1,
        SampleRate44100 = 2,
        SampleRate48000 = 3,
        SampleRate88200 = 4,
        SampleRate96000 = 5,
        SampleRate192000 = 6
    };

    enum BitDepthOption : int
    {
        BitDepthSame = 0,
        BitDepth16 = 1,
        BitDepth24 = 2,
        BitDepth32Float = 3
    };

    enum FileFormat : int
    {
        WAV = 0,
        AIFF = 1,
        FLAC = 2,
        OggVorbis = 3,
        MP3 = 4
    };

    enum ChannelCountOption : int
    {
        ChannelsGraph = 0,
        ChannelsSame = 1,
        ChannelsMono = 2,
        ChannelsStereo = 3
    };

    SampleRateOption sampleRate = SampleRateSame;
    BitDepthOption bitDepth = BitDepthSame;
    FileFormat fileFormat = WAV;
    bool preserveOriginalFormat = false;
    bool hasLastExplicitSampleRate = false;
    bool hasLastExplicitBitDepth = false;
    SampleRateOption lastExplicitSampleRate = SampleRate44100;
    BitDepthOption lastExplicitBitDepth = BitDepth24;
    bool lastExplicitDitheringState = true;
    bool enableDithering = true;
    uint32_t ditherSeed = 0; // 0: random; any other value makes the dither repeatable
    NormalizationType normalizationType = NormalizationType::None;
    float targetLoudness = -14.0f; // dB (LUFS with integrated loudness)
    double tailLengthSeconds = 5.0; // 0 to 300
    bool enableTailRendering = false;
    juce::String pathTemplate;
    juce::String filenameTemplate { "$filename" };
    bool overwriteSource = false;
    juce::String regexPattern;
    juce::String regexReplacement;
    bool useRegex = false;
    juce::String customMetadata;
    bool preserveSourceMetadata = true;
    bool addProcessingInfo = true;
    bool writeMetadataFiles = false;
    bool preserveSpaces = true;
    ChannelCountOption channelCount = ChannelsGraph;
    float quality = 0.5f; // lossy encoding quality, 0 to 1
    int mp3Bitrate = 192; // kbps
    bool hasMp3Bitrate = false;

    /** Longest tail an output renders, in seconds. */
    static constexpr double maximumTailSeconds = 300.0;

    /** A new tree of type "RenderSettings". */
    juce::ValueTree toValueTree() const;

    /** Reads a "RenderSettings" tree into this record; a tree of another type,
        or an invalid one, changes nothing. */
    void fromValueTree (const juce::ValueTree& tree);

    /** "mono", "stereo" and "same" (any case, trimmed); everything else reads as
        the graph's channel count. */
    static ChannelCountOption channelCountFromString (const juce::String& text);

    /** Sample rate, word length, channel count and duration of the file a render
        of the source through these settings writes. graphChannelCount is the
        channel count that reaches the output. */
    RenderedFileProperties resolveOutputProperties (const juce::File& sourceFile, int graphChannelCount) const;

    /** The format word of one render: the source's lower-cased extension when
        preserving the original format of an existing source in a known format,
        else the given word. */
    static juce::String applyPreserveOriginalFormat (const juce::String& formatWord,
                                                     bool preserveOriginal,
                                                     const juce::File& sourceFile);

    /** Hz of an explicit option (1 to 6), 0 for "same" and anything else. */
    static double sampleRateForOption (int option) noexcept;
    /** 16, 24 or 32 for options 1 to 3, 0 for "same" and anything else. */
    static int bitsForOption (int option) noexcept;
    /** "wav", "aiff", "flac", "ogg", "mp3"; the empty string outside 0 to 4. */
    static juce::String fileFormatWord (int format);

    bool operator== (const RenderSettings& other) const;
    bool operator!= (const RenderSettings& other) const { return ! (*this == other); }
};
} // namespace LumoraNodes

namespace HeadlessBatchInternal
{
/** Applies one command-line override (canonical key or its second spelling,
    and its value) to the record. Unknown keys and unusable values change
    nothing; never fails and reports nothing. */
void applyOverrideToRenderSettings (LumoraNodes::RenderSettings& settings, const juce::String& key,
                                    const juce::String& value);
} // namespace HeadlessBatchInternal
