#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

// Source readers whose reads fail when the source does not deliver the audio
// its header declared. JUCE's readers fill whatever they could not decode or
// read with silence and still report success, so a source that is damaged, or
// cut while it is rendered, would give a full-length output that falls silent
// at the damage. With these readers the render loop reports "Source file read
// failed at sample ..." instead.

namespace lumora
{
/** A FLAC source decoded with libFLAC. A read fails once the decoder has
    reported an error (a lost sync, a bad header or a frame whose checksum does
    not match) or when the stream ends before the samples its header declared. */
class FlacSourceReader final : public juce::AudioFormatReader
{
public:
    /** A reader for the stream, or null when it is not a FLAC stream whose
        header declares its length (such streams are left to JUCE's reader,
        which counts the samples by decoding them). */
    static std::unique_ptr<FlacSourceReader> create (std::unique_ptr<juce::InputStream> stream);
    ~FlacSourceReader() override;

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                      int numSamples) override;

    struct Decoder;

private:
    explicit FlacSourceReader (juce::InputStream* stream);
    std::unique_ptr<Decoder> decoder;
};

/** An Ogg Vorbis source decoded with libvorbisfile. A read fails on a hole or
    a broken link in the stream, when the stream ends before its declared
    length, and, for a file whose last page is incomplete or not marked as the
    end of the stream (a file cut short), when the read reaches the end of the
    audio it still holds; such a file's length is counted by decoding it at
    the open, since its header cannot tell it. */
class OggSourceReader final : public juce::AudioFormatReader
{
public:
    /** A reader for the stream, or null when vorbisfile does not open it. */
    static std::unique_ptr<OggSourceReader> create (std::unique_ptr<juce::InputStream> stream);
    ~OggSourceReader() override;

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                      int numSamples) override;

    /** The bytes end with a complete Ogg page that carries the end-of-stream mark. */
    static bool endsWithEndOfStreamPage (juce::InputStream& stream);

    struct Decoder;

private:
    explicit OggSourceReader (juce::InputStream* stream);
    std::unique_ptr<Decoder> decoder;
};

/** Hands out another reader's samples and fails every read once the source
    file has become shorter than it was when it was opened (cut while being
    rendered), and every read of the inner reader that fails. */
class SizeWatchingSourceReader final : public juce::AudioFormatReader
{
public:
    SizeWatchingSourceReader (std::unique_ptr<juce::AudioFormatReader> inner, const juce::File& file);

    bool readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                      int numSamples) override;
    juce::AudioChannelSet getChannelLayout() override { return inner->getChannelLayout(); }

private:
    std::unique_ptr<juce::AudioFormatReader> inner;
    juce::File file;
    juce::int64 sizeAtOpen;
    int readsSinceSizeCheck = 0;
};
} // namespace lumora
