/*
 * Compares a WAV reader with JUCE's own, which serves as the reference throughout. writeWav makes
 * a file, juceReader opens it, and PcmWavSourceReader::create receives the same file together with
 * the open JUCE reader; expectSameRead then sends one request to both and requires equal results
 * and equal bits. The spans cover sequential blocks, jumps, positions outside the file and
 * destinations of other widths. The remaining tests cut a file while both readers are open, and
 * check that create returns null for formats it does not take.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/PcmWavSourceReader.h"

#include <cstring>
#include <unistd.h>
#include <memory>
#include <vector>

namespace
{
// Creates a folder with a random name, so test runs side by side do not meet, and removes it with
// its contents at the end of the scope.
struct TempFolder
{
    TempFolder() : dir (juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("lumora-pcm-reader-" + juce::Uuid().toString()))
    {
        dir.createDirectory();
    }
    ~TempFolder() { dir.deleteRecursively(); }
    juce::File dir;
};

/** A WAV of pseudo-random samples with full-scale, zero and one-step values
    at the start; with metadata, a broadcast-wave chunk moves the data. */
void writeWav (const juce::File& file, int channels, int frames, int bits, bool withMetadata)
{
    juce::StringPairArray metadata;
    if (withMetadata)
        metadata = juce::WavAudioFormat::createBWAVMetadata ("a description", "lumora", "ref", juce::Time (2020, 1, 2, 3, 4), 1234, "history");

    juce::WavAudioFormat wav;
    // The writer owns the stream once it has been created. Its destruction when this function
    // returns completes the file, so callers can open it straight away.
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, static_cast<unsigned int> (channels), bits, metadata, 0));
    ASSERT_NE (writer, nullptr);

    juce::AudioBuffer<float> block (channels, frames);
    // The seed comes from the arguments, so a given shape yields the same samples on each run and
    // a failure can be repeated.
    juce::Random random (static_cast<juce::int64> (frames + channels + bits));
    // 1/8388608 is one step at 24 bits and 1/32768 one step at 16 bits, where a scaling or sign
    // error shows first. The index (i + ch) % 6 shifts the list by one per channel, so swapped
    // channels show too.
    const float edges[] = { 1.0f, -1.0f, 0.0f, 1.0f / 8388608.0f, -1.0f / 32768.0f, 0.999f };
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            block.setSample (ch, i, i < 6 ? edges[(i + ch) % 6] : random.nextFloat() * 2.0f - 1.0f);
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, frames));
}

// Hands the stream to the reader; the true argument has JUCE delete it if the file cannot be
// opened as a WAV.
std::unique_ptr<juce::AudioFormatReader> juceReader (const juce::File& file)
{
    juce::WavAudioFormat wav;
    return std::unique_ptr<juce::AudioFormatReader> (wav.createReaderFor (file.createInputStream().release(), true));
}

/** Reads the same span through both readers into fresh buffers and compares
    them bit for bit. */
void expectSameRead (juce::AudioFormatReader& expected, juce::AudioFormatReader& actual, int destChannels, juce::int64 start, int count,
                     bool left, bool right)
{
    SCOPED_TRACE (testing::Message() << "read " << count << " at " << start << " into " << destChannels << " channels");
    juce::AudioBuffer<float> a (destChannels, count), b (destChannels, count);
    a.clear();
    b.clear();
    // Stale values the reads must overwrite.
    for (int ch = 0; ch < destChannels; ++ch)
    {
        // Both buffers get the same 0.5, so a channel or frame that one reader leaves alone and
        // the other clears counts as a difference.
        juce::FloatVectorOperations::fill (a.getWritePointer (ch), 0.5f, count);
        juce::FloatVectorOperations::fill (b.getWritePointer (ch), 0.5f, count);
    }
    // The return values are compared as well: where JUCE's reader reports failure, the other has
    // to do the same.
    ASSERT_EQ (actual.read (&b, 0, count, start, left, right), expected.read (&a, 0, count, start, left, right));
    for (int ch = 0; ch < destChannels; ++ch)
        ASSERT_EQ (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * static_cast<size_t> (count)), 0)
            << "channel " << ch;
}
} // namespace

TEST (PcmWavSourceReader, ReadsEverySpanAsJucesWavReaderDoes)
{
    struct Case
    {
        int bits, channels, frames;
        bool metadata;
    };
    // A 24-bit stereo frame takes 6 bytes, so the first file holds 600018 bytes of samples, about
    // 2.3 times 256 KiB, and 256 KiB is not a whole number of such frames.
    const Case cases[] = {
        { 24, 2, 100003, false }, // several 256 KiB windows and a ragged end
        { 16, 2, 70001, true },   // the data chunk after a broadcast-wave chunk
        { 24, 1, 20000, true },
        { 16, 6, 30001, false },
        { 24, 6, 12345, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.bits << "-bit, " << c.channels << " channels, " << c.frames << " frames");
        // Declared before the readers, so they are destroyed, and the file closed, before the
        // folder is deleted.
        TempFolder folder;
        const auto file = folder.dir.getChildFile ("source.wav");
        writeWav (file, c.channels, c.frames, c.bits, c.metadata);

        auto expected = juceReader (file);
        ASSERT_NE (expected, nullptr);
        // The JUCE reader is passed by reference and stays in use below as the reference for the
        // reads.
        auto actual = lumora::PcmWavSourceReader::create (file, *expected);
        ASSERT_NE (actual, nullptr);

        // Code that is handed this reader in place of JUCE's sees the same description, down to
        // the format name and metadata.
        EXPECT_EQ (actual->getFormatName(), expected->getFormatName());
        EXPECT_EQ (actual->sampleRate, expected->sampleRate);
        EXPECT_EQ (actual->lengthInSamples, expected->lengthInSamples);
        EXPECT_EQ (actual->numChannels, expected->numChannels);
        EXPECT_EQ (actual->bitsPerSample, expected->bitsPerSample);
        EXPECT_FALSE (actual->usesFloatingPointData);
        EXPECT_EQ (actual->getChannelLayout(), expected->getChannelLayout());
        EXPECT_EQ (actual->metadataValues, expected->metadataValues);

        // The whole file at once, then the render loop's sequential blocks.
        expectSameRead (*expected, *actual, c.channels, 0, c.frames, true, true);
        // Block starts are multiples of 512, so the last block usually runs past the end: with
        // 100003 frames it starts at 99840 and has 163 real frames.
        for (juce::int64 pos = 0; pos < c.frames; pos += 512)
            expectSameRead (*expected, *actual, c.channels, pos, 512, true, true);

        // Jumps back and forth, spans before the start and past the end, and
        // destinations wider or narrower than the file.
        expectSameRead (*expected, *actual, c.channels, c.frames - 700, 300, true, true);
        expectSameRead (*expected, *actual, c.channels, 17, 4099, true, true);
        // The first 100 frames lie before the file and the other 512 are its beginning, so the
        // reader has to offset the destination too.
        expectSameRead (*expected, *actual, c.channels, -100, 612, true, true);
        // Ten real frames followed by 490 past the end; the next call lies wholly outside the
        // file.
        expectSameRead (*expected, *actual, c.channels, c.frames - 10, 500, true, true);
        expectSameRead (*expected, *actual, c.channels, c.frames + 5, 64, true, true);
        expectSameRead (*expected, *actual, c.channels + 2, 1000, 2000, true, true);
        // A single destination channel with the left flag alone, then two channels with the right
        // flag alone, to compare how the flags pick source channels.
        expectSameRead (*expected, *actual, 1, 3, 1000, true, false);
        expectSameRead (*expected, *actual, 2, 3, 1000, false, true);
    }
}

// A file cut short of what its header says reads as silence past the cut,
// as it does through JUCE's reader.
TEST (PcmWavSourceReader, ATruncatedFileReadsSilencePastTheCut)
{
    TempFolder folder;
    const auto file = folder.dir.getChildFile ("cut.wav");
    writeWav (file, 2, 90000, 24, false);
    auto expected = juceReader (file);
    ASSERT_NE (expected, nullptr);
    auto actual = lumora::PcmWavSourceReader::create (file, *expected);
    ASSERT_NE (actual, nullptr);

    // truncate would lengthen a shorter file instead of cutting it, so the size is checked first.
    // The full file holds 540000 bytes of samples.
    ASSERT_TRUE (file.getSize() > 300001);
    ASSERT_EQ (truncate (file.getFullPathName().toRawUTF8(), 300001), 0); // mid-frame
    expectSameRead (*expected, *actual, 2, 0, 90000, true, true);
    // At 6 bytes a frame the cut falls near frame 50000, so these blocks approach it, cross it and
    // continue past it.
    for (juce::int64 pos = 49000; pos < 52000; pos += 512)
        expectSameRead (*expected, *actual, 2, pos, 512, true, true);

    juce::AudioBuffer<float> tail (2, 100);
    ASSERT_TRUE (actual->read (&tail, 0, 100, 60000, true, true));
    // Checked against zero itself, not against JUCE: frame 60000 lies past the cut but within the
    // length in the header.
    EXPECT_EQ (tail.getMagnitude (0, 100), 0.0f);
}

// A null result means that the caller has to keep using the JUCE reader. It is no error, and the
// reference reader is valid in each case.
TEST (PcmWavSourceReader, OtherSampleFormatsAreLeftToJuce)
{
    for (const int bits : { 8, 32 })
    {
        TempFolder folder;
        const auto file = folder.dir.getChildFile ("other.wav");
        writeWav (file, 2, 1000, bits, false);
        auto reference = juceReader (file);
        ASSERT_NE (reference, nullptr);
        EXPECT_EQ (lumora::PcmWavSourceReader::create (file, *reference), nullptr) << bits;
    }

    TempFolder folder;
    // The AIFF file has 24 bits and two channels, like a WAV that is accepted above, so the
    // container alone must lead to the refusal.
    const auto file = folder.dir.getChildFile ("source.aiff");
    {
        juce::AiffAudioFormat aiff;
        std::unique_ptr<juce::AudioFormatWriter> writer (aiff.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 24, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> block (2, 100);
        block.clear();
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, 100));
    }
    // The writer's scope has closed by now, which completes the file before it is opened for
    // reading.
    juce::AiffAudioFormat aiff;
    std::unique_ptr<juce::AudioFormatReader> reference (aiff.createReaderFor (file.createInputStream().release(), true));
    ASSERT_NE (reference, nullptr);
    EXPECT_EQ (lumora::PcmWavSourceReader::create (file, *reference), nullptr);
}
