/*
 * Checks what an engine reports about audio files whose headers and contents disagree. Fixtures
 * are written as real files of noise, then cut short or patched byte by byte, and opened both as
 * an AudioFile and through the engine's file manager, so that the reported details and the reader
 * can be compared. Damaged files which still hold usable audio must report the shorter length,
 * while the rest must be refused with a message naming the path and the problem. The fixture
 * functions return false when a step fails, and the test asserts on that before it opens the file.
 */
#include "Support/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

namespace
{
using namespace lumora::test;
namespace te = lumora::engine;

constexpr int fixtureFrames = 44100;
constexpr int fixtureChannels = 2;
// Two channels of two bytes make 4 bytes per frame. This turns frames into bytes for the
// uncompressed formats, but not for FLAC, whose frames vary in size.
constexpr int bytesPerFrame = fixtureChannels * 2; // 16-bit PCM

/** Writes a 16-bit stereo file of noise (so that FLAC cannot shrink it to
    nothing) through the JUCE writer of the given format. */
bool writeNoise (juce::AudioFormat& format, const juce::File& file, int numFrames)
{
    file.deleteFile();
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 44100.0, (unsigned int) fixtureChannels, 16, {}, 0));

    if (writer == nullptr)
        return false;

    // The writer now owns the stream and deletes it, so the unique_ptr must let go. Releasing
    // before the null check above would leak the stream when no writer could be made.
    stream.release();
    juce::AudioBuffer<float> buffer (fixtureChannels, numFrames);
    // The fixed seed gives the same noise on every run.
    juce::Random random (42);

    for (int ch = 0; ch < fixtureChannels; ++ch)
        for (int i = 0; i < numFrames; ++i)
            buffer.setSample (ch, i, random.nextFloat() - 0.5f);

    // The writer is destroyed on return, which completes the header and closes the file, so
    // callers can cut or patch it straight away.
    return writer->writeFromAudioSampleBuffer (buffer, 0, numFrames);
}

void truncateTo (const juce::File& file, int64_t newSize)
{
    std::filesystem::resize_file (file.getFullPathName().toStdString(), (std::uintmax_t) newSize);
}

/** Overwrites bytes at the position where `tag` first occurs plus `offset`. */
bool patchAfterTag (const juce::File& file, const char* tag, int offset, const void* bytes, size_t numBytes)
{
    juce::MemoryBlock data;

    if (! file.loadFileAsData (data))
        return false;

    auto* begin = static_cast<const char*> (data.getData());
    const auto* end = begin + data.getSize();
    // The search takes the first match in the whole file, so the tag has to occur in the header
    // before the same bytes turn up in the samples.
    const auto* found = std::search (begin, end, tag, tag + std::strlen (tag));

    if (found == end)
        return false;

    const auto position = (size_t) (found - begin) + (size_t) offset;

    // A patch that would run past the end is refused, so the file keeps its size.
    if (position + numBytes > data.getSize())
        return false;

    data.copyFrom (bytes, (int) position, numBytes);
    return file.replaceWithData (data.getData(), data.getSize());
}

struct HeaderCase
{
    const char* name;
    std::function<bool (const juce::File&)> makeFixture;
    const char* extension;
    bool expectValid;
    int64_t expectedLength;    // when valid
    const char* expectedProblem; // when refused
};

class AudioFileHeaderTest : public ::testing::Test
{
protected:
    TempFolder folder;
    // Declared after the folder and therefore destroyed before it, so the engine is gone when its
    // folder is removed.
    std::unique_ptr<te::Engine> engine = makeHeadlessEngine (folder.get());
};

TEST_F (AudioFileHeaderTest, TheLengthIsWhatTheFileHoldsAndImpossibleHeadersAreRefused)
{
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;

    const auto cutFromEnd = [] (juce::AudioFormat& format, int framesToCut)
    {
        // The format is captured by reference and must outlive the returned function, while the
        // frame count is copied because it is a parameter of the outer call.
        return [&format, framesToCut] (const juce::File& f)
        {
            if (! writeNoise (format, f, fixtureFrames))
                return false;

            // For the 40 % case, 26460 frames times 4 bytes are removed, which leaves 17640 of the
            // 44100 frames.
            truncateTo (f, f.getSize() - (int64_t) framesToCut * bytesPerFrame);
            return true;
        };
    };

    const HeaderCase cases[] = {
        { "intact wav", cutFromEnd (wav, 0), ".wav", true, fixtureFrames, "" },
        { "intact aiff", cutFromEnd (aiff, 0), ".aiff", true, fixtureFrames, "" },
        { "intact flac", [&] (const juce::File& f) { return writeNoise (flac, f, fixtureFrames); }, ".flac", true, fixtureFrames, "" },
        { "wav cut to 40 %", cutFromEnd (wav, fixtureFrames * 6 / 10), ".wav", true, fixtureFrames * 4 / 10, "" },
        { "aiff cut in half", cutFromEnd (aiff, fixtureFrames / 2), ".aiff", true, fixtureFrames / 2, "" },
        { "wav header only", cutFromEnd (wav, fixtureFrames), ".wav", false, 0, "holds no audio data" },
        { "flac cut in half", [&] (const juce::File& f)
          {
              if (! writeNoise (flac, f, fixtureFrames))
                  return false;

              // Compressed frames have no fixed size, so this cuts half of the bytes rather than a
              // chosen number of frames.
              truncateTo (f, f.getSize() / 2);
              return true;
          }, ".flac", false, 0, "its last frames cannot be decoded" },
        { "wav data chunk claiming 2 GB over 100 frames", [&] (const juce::File& f)
          {
              // Little-endian 0x80000000, or 2147483648 bytes. It lands 4 bytes after the start of
              // the tag, on the chunk's size field, and the expected length stays at the 100
              // frames really written.
              const uint8_t twoGB[] = { 0x00, 0x00, 0x00, 0x80 };
              return writeNoise (wav, f, 100) && patchAfterTag (f, "data", 4, twoGB, sizeof (twoGB));
          }, ".wav", true, 100, "" },
        { "wav claiming 65535 channels", [&] (const juce::File& f)
          {
              // The channel count sits 10 bytes from the start of the tag: 4 for the tag, 4 for
              // the chunk size and 2 for the format code.
              const uint8_t channels[] = { 0xff, 0xff };
              return writeNoise (wav, f, 100) && patchAfterTag (f, "fmt ", 10, channels, sizeof (channels));
          }, ".wav", false, 0, "impossible channel count" },
        { "wav claiming 10 MHz", [&] (const juce::File& f)
          {
              const uint8_t rate[] = { 0x80, 0x96, 0x98, 0x00 }; // 10 000 000, little-endian
              return writeNoise (wav, f, 100) && patchAfterTag (f, "fmt ", 12, rate, sizeof (rate));
          }, ".wav", false, 0, "impossible sample rate" },
    };

    int index = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The running index gives every case its own path, so nothing the engine remembers about
        // one fixture can answer for another.
        const auto file = folder.child ("case" + juce::String (index++) + c.extension);
        ASSERT_TRUE (c.makeFixture (file));

        te::AudioFile audioFile (*engine, file);
        auto reader = engine->getAudioFileManager().createReader (audioFile);

        if (c.expectValid)
        {
            EXPECT_TRUE (audioFile.isValid());
            EXPECT_TRUE (audioFile.getErrorMessage().isEmpty()) << audioFile.getErrorMessage();
            EXPECT_EQ (audioFile.getLengthInSamples(), c.expectedLength);
            EXPECT_EQ (audioFile.getNumChannels(), fixtureChannels);
            // An intact file has equal lengths and is not truncated. The file cut to 40 % has
            // 17640 against a header of 44100 and is.
            EXPECT_EQ (audioFile.getInfo().isTruncated(), c.expectedLength < audioFile.getInfo().headerLengthInSamples);

            // A reader made for the file ends where the audio ends, and the
            // frames just before the end are the written noise, not silence.
            ASSERT_NE (reader, nullptr);
            EXPECT_EQ (reader->lengthInSamples, c.expectedLength);
            // At most 16 frames, and never more than the file has, so the read position below
            // cannot become negative. With 17640 frames the read covers 17624 to 17639.
            const int tail = (int) std::min<int64_t> (16, c.expectedLength);
            juce::AudioBuffer<float> end (fixtureChannels, tail);
            ASSERT_TRUE (reader->read (&end, 0, tail, reader->lengthInSamples - tail, true, true));
            EXPECT_GT (end.getMagnitude (0, tail), 0.0f);
        }
        else
        {
            // A refused file must report zeros for all its details and give no reader, so that no
            // caller can go on with half-believed header values.
            EXPECT_FALSE (audioFile.isValid());
            EXPECT_TRUE (audioFile.getErrorMessage().contains (file.getFullPathName())) << audioFile.getErrorMessage();
            EXPECT_TRUE (audioFile.getErrorMessage().contains (c.expectedProblem)) << audioFile.getErrorMessage();
            EXPECT_EQ (audioFile.getLengthInSamples(), 0);
            EXPECT_EQ (audioFile.getNumChannels(), 0);
            EXPECT_EQ (audioFile.getSampleRate(), 0.0);
            EXPECT_EQ (reader, nullptr);
        }
    }
}

TEST_F (AudioFileHeaderTest, MissingAndUnreadableFilesSayWhy)
{
    const auto missing = folder.child ("missing.wav");
    te::AudioFile none (*engine, missing);
    EXPECT_FALSE (none.isValid());
    EXPECT_EQ (none.getErrorMessage(), missing.getFullPathName() + ": the file does not exist");

    // The extension promises audio but the content is plain text, so the failure comes from
    // reading the file and not from its absence.
    const auto text = folder.child ("notes.wav");
    ASSERT_TRUE (text.replaceWithText ("not audio at all"));
    te::AudioFile unreadable (*engine, text);
    EXPECT_FALSE (unreadable.isValid());
    EXPECT_TRUE (unreadable.getErrorMessage().startsWith (text.getFullPathName() + ": "));
    EXPECT_TRUE (unreadable.getErrorMessage().contains ("cannot be read")) << unreadable.getErrorMessage();

    // An AudioFile without a path is not an error, so it has no message.
    EXPECT_TRUE (te::AudioFile (*engine).getErrorMessage().isEmpty());
}
} // namespace
