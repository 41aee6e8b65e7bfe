#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace lumora
{
/** Writes MP3 files by running an external LAME encoder on a staged PCM file.

    The format has the name "MP3 file", the extension ".mp3", the sample rates
    32000, 44100 and 48000 Hz, 16 bits, mono or stereo, and LAME's VBR and CBR
    quality options. It only writes: it claims no file and creates no reader.

    The encoder runs from an argument array (no shell), with no output of its
    own reaching the program. A write succeeds only when the encoder exits with
    status 0 and leaves a non-empty MP3; an encoder that exits non-zero, is
    killed or produces nothing fails the write, and nothing reaches the output
    stream. The PCM stage and the encoder's output live in the per-user private
    temporary folder and are removed on every path. */
class LumoraMp3AudioFormat : public juce::AudioFormat
{
public:
    explicit LumoraMp3AudioFormat (const juce::File& encoderExecutable);
    ~LumoraMp3AudioFormat() override;

    /** True when `file` is a regular executable file owned by root or by this
        user that neither the group nor others may write. Only such a file is
        ever run as the encoder. */
    static bool isTrustedEncoderFile (const juce::File& file);

    /** The first "lame" on the PATH environment variable, or an empty file. */
    static juce::File findEncoderOnPath();

    const juce::File& getEncoderFile() const noexcept { return encoder; }

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;
    bool canDoStereo() override;
    bool canDoMono() override;
    bool isCompressed() override;
    juce::StringArray getQualityOptions() override;
    bool canHandleFile (const juce::File&) override;

    juce::AudioFormatReader* createReaderFor (juce::InputStream*, bool deleteStreamIfOpeningFails) override;

    /** A writer, or null when the rate, depth or channel count is not one the
        format writes (the stream then stays the caller's). The returned writer's
        flush() runs the encoder and answers whether the MP3 was written; its
        destructor does the same when flush() was never called. */
    juce::AudioFormatWriter* createWriterFor (juce::OutputStream* streamToWriteTo,
                                              double sampleRateToUse,
                                              unsigned int numberOfChannels,
                                              int bitsPerSample,
                                              const juce::StringPairArray& metadataValues,
                                              int qualityOptionIndex) override;

    using juce::AudioFormat::createWriterFor;

    /** The private folder that holds the staged PCM and encoder output. */
    static juce::File getStagingFolder();

private:
    class Writer;
    juce::File encoder;
};
} // namespace lumora
