/*
 * Checks the step that turns float blocks into the integers an audio file stores.
 * SampleBlockWriter scales to the full 32-bit range, rounds to the writer's word length and passes
 * chunks to a JUCE writer; JUCE's own writeFromFloatArrays serves as the reference. A recording
 * writer captures what reaches it, so the two can be compared call by call, and the vector and
 * scalar conversions are compared with each other. The last tests encode real files in memory, and
 * one reads them back to measure the error against the exact value.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/SampleBlockWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace
{
/** Records every integer block a writer receives: its frame count and the
    samples of each channel up to the list's null entry. */
class RecordingWriter : public juce::AudioFormatWriter
{
public:
    // There is no stream behind this writer; the null is never used because write keeps the data
    // in memory. A floating-point writer has 32 bits whatever is asked for.
    RecordingWriter (int channels, bool floatingPoint, unsigned int bits = 32)
        : juce::AudioFormatWriter (nullptr, "Recording", 48000.0, static_cast<unsigned int> (channels), floatingPoint ? 32u : bits)
    {
        // The base class reads this flag in writeFromFloatArrays to choose between converting to
        // integers and passing the floats on.
        usesFloatingPointData = floatingPoint;
    }

    bool write (const int** samples, int numSamples) override
    {
        // The samples are copied because the caller may reuse its chunk buffer for the next call.
        // From a floating-point writer the ints hold the raw bits of the floats, so even NaN
        // values compare equal when their bits match.
        Call call;
        call.frames = numSamples;
        for (int ch = 0; ch < static_cast<int> (numChannels) && samples[ch] != nullptr; ++ch)
            call.channels.emplace_back (samples[ch], samples[ch] + numSamples);
        calls.push_back (std::move (call));
        return true;
    }

    struct Call
    {
        int frames = 0;
        std::vector<std::vector<int>> channels;
        bool operator== (const Call& other) const { return frames == other.frames && channels == other.channels; }
    };
    std::vector<Call> calls;
};

float fromBits (std::uint32_t bits)
{
    // Copying the bytes gives an exact bit pattern, such as a NaN with a chosen sign and payload,
    // without converting the number.
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

/** Samples on the rounding and clamping edges, then pseudo-random ones. */
std::vector<float> edgeSamples (int count, std::uint32_t seed)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Values such as 0.5f / 2147483647.0f scale to about half an integer, where rounding goes one
    // way or the other. Infinities, NaNs and values past 1 test the clamping, and 1.0e-40f is too
    // small for a normal float.
    std::vector<float> samples {
        0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, inf, -inf, std::nanf (""), fromBits (0xffc00001u), fromBits (0x7f800001u),
        std::nextafter (1.0f, 0.0f), std::nextafter (-1.0f, 0.0f), 1.0e-40f, -1.0e-40f, std::numeric_limits<float>::min(),
        0.5f / 2147483647.0f, -0.5f / 2147483647.0f, 1.5f / 2147483647.0f, -2.5f / 2147483647.0f, 0.5f, -0.5f, 0.25f,
        1.0f / 8388608.0f, -1.0f / 8388608.0f, 0.999999f, -0.999999f,
    };
    juce::Random random (static_cast<juce::int64> (seed));
    // The range runs from -1.1 to 1.1, so about one sample in eleven lies outside full scale and
    // has to be clamped. The seed is fixed, which makes a failure repeatable.
    while (static_cast<int> (samples.size()) < count)
        samples.push_back ((random.nextFloat() * 2.2f) - 1.1f);
    samples.resize (static_cast<size_t> (count));
    return samples;
}

/** Channel c holds the edge samples rotated by 7 * c, so every channel differs. */
juce::AudioBuffer<float> edgeBlock (int channels, int frames)
{
    juce::AudioBuffer<float> block (channels, frames);
    const auto samples = edgeSamples (frames, 99);
    // Channel 1 starts with sample 7, the negative infinity. The shift also moves the edge values
    // to other places within a vector, so they do not meet the same lane in each channel.
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            block.setSample (ch, i, samples[static_cast<size_t> ((i + 7 * ch) % frames)]);
    return block;
}
} // namespace

TEST (SampleBlockWriter, ConversionMatchesJuceWriterPathCallForCall)
{
    struct Case
    {
        int writerChannels;
        int blockChannels;
        int frames;
        bool floatingPoint;
    };
    // The chunk sizes follow from 4096 integers shared between the channels: 4096 / 3 = 1365
    // frames and 4096 / 6 = 682. So 5003 frames make three chunks and a tail of 908, and 2048
    // frames make three and a tail of 2.
    const Case cases[] = {
        { 2, 2, 512, false },   // a render block
        { 3, 3, 5003, false },  // several chunks of 1365 frames and a ragged tail
        { 2, 1, 37, false },    // fewer block channels: the rest stays unlisted
        { 1, 1, 4099, false },  // one chunk of 4096 and a three-frame tail
        { 6, 6, 2048, false },  // chunks of 682 frames
        { 2, 2, 300, true },    // float writers get the float samples as they are
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.writerChannels << " writer channels, " << c.blockChannels << " block channels, "
                                         << c.frames << " frames, float " << c.floatingPoint);
        const auto block = edgeBlock (c.blockChannels, c.frames);

        RecordingWriter expected (c.writerChannels, c.floatingPoint);
        ASSERT_TRUE (expected.writeFromFloatArrays (block.getArrayOfReadPointers(), c.blockChannels, c.frames));

        RecordingWriter actual (c.writerChannels, c.floatingPoint);
        lumora::SampleBlockWriter writer;
        ASSERT_TRUE (writer.write (actual, block.getArrayOfReadPointers(), c.blockChannels, c.frames));
        // A second block through the same instance reuses its scratch.
        ASSERT_TRUE (expected.writeFromFloatArrays (block.getArrayOfReadPointers(), c.blockChannels, c.frames / 2));
        // The second block is shorter, so leftovers of the first in a reused buffer would show up
        // as a difference.
        ASSERT_TRUE (writer.write (actual, block.getArrayOfReadPointers(), c.blockChannels, c.frames / 2));

        // Guards against a pass with nothing recorded. The equal number of calls then shows that
        // both paths cut the block at the same frames.
        ASSERT_FALSE (expected.calls.empty());
        ASSERT_EQ (actual.calls.size(), expected.calls.size());
        for (size_t i = 0; i < expected.calls.size(); ++i)
            EXPECT_TRUE (actual.calls[i] == expected.calls[i]) << "call " << i;
    }
}

TEST (SampleBlockWriter, ConvertsEdgeSamplesLikeRoundToInt)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The scale is 2^31 - 1, but -1.0 gives the lowest int, -2147483648, and not -2147483647. The
    // float just below 1 is 1 - 2^-24, and 2147483647 - 128 = 2147483519; a float cannot hold that
    // number, so the product needs double precision.
    const std::pair<float, int> cases[] = {
        { 0.0f, 0 },
        { 1.0f, std::numeric_limits<int>::max() },
        { 2.0f, std::numeric_limits<int>::max() },
        { inf, std::numeric_limits<int>::max() },
        { -1.0f, std::numeric_limits<int>::min() },
        { -inf, std::numeric_limits<int>::min() },
        { 0.5f, 1073741824 },                        // 1073741823.5, the one kind of tie, rounds to even
        { -0.5f, -1073741824 },                      // -1073741823.5 rounds to even
        { 0x1p-32f, 0 },                             // 0.4999999998
        { 0x1.8p-31f, 1 },                           // 1.4999999993
        { -0x1.4p-30f, -2 },                         // -2.4999999988
        { std::nextafter (1.0f, 0.0f), 2147483519 }, // the largest float below 1
        { std::nextafter (-1.0f, 0.0f), -2147483519 },
    };
    for (const auto& [sample, wanted] : cases)
    {
        // Four copies and a fifth go through both the vector and the scalar steps.
        const float source[5] = { sample, sample, sample, sample, sample };
        int converted[5] = {};
        lumora::detail::convertFloatsToFullScaleIntsSse2 (source, converted, 5);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ (converted[i], wanted) << "sample " << sample << " at " << i;

        int wide[5] = {};
        // The function returns false where the processor has no AVX2. The check is then left out,
        // and the test still stands on the SSE2 results.
        if (lumora::detail::convertFloatsToFullScaleIntsAvx2 (source, wide, 5))
        {
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ (wide[i], wanted) << "AVX2, sample " << sample << " at " << i;
        }
    }
}

TEST (SampleBlockWriter, BothConversionFormsGiveTheSameIntegers)
{
    // 5003 is 625 groups of eight and three more, so both forms have to finish with their scalar
    // steps.
    const auto samples = edgeSamples (5003, 5);
    std::vector<int> narrow (samples.size()), wide (samples.size());
    lumora::detail::convertFloatsToFullScaleIntsSse2 (samples.data(), narrow.data(), static_cast<int> (samples.size()));
    if (! lumora::detail::convertFloatsToFullScaleIntsAvx2 (samples.data(), wide.data(), static_cast<int> (samples.size())))
        GTEST_SKIP() << "no AVX2 on this processor";
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ (wide[i], narrow[i]) << "sample " << samples[i] << " at " << i;
}

TEST (SampleBlockWriter, BothRoundingFormsGiveTheSameSteps)
{
    // Every word length's edges: both ends of the range, the top step and the
    // values around it, ties below odd and even steps on both signs, then
    // pseudo-random integers; the count leaves a tail for the scalar steps.
    for (const int bits : { 8, 16, 20, 24, 31 })
    {
        SCOPED_TRACE (testing::Message() << bits << " bits");
        // The distance between two values of the shorter word within a 32-bit integer. At 16 bits
        // the step is 65536, half is 32768 and top is 32767 * 65536 = 2147418112. The list stops
        // at 31 bits because 32 would make half zero.
        const std::int64_t step = std::int64_t (1) << (32 - bits);
        const std::int64_t half = step / 2;
        const std::int64_t top = (std::int64_t (std::numeric_limits<int>::max()) / step) * step;
        // From top + half upwards the nearest step would be 2^31, which no int holds, so both
        // forms must come back to top. One less than that still rounds to top without help.
        std::vector<std::int64_t> wanted { std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), top, top - 1,
                                           top + half, top + half - 1, 0, -1, 1, half, -half, half - 1, half + 1 };
        // Ties to even depend on whether k is odd: at k = 1 the tie lies at 1.5 steps and goes to
        // 2, at k = 2 it lies at 2.5 and also goes to 2.
        for (const std::int64_t k : { 1, 2, 3, -1, -2, -3, 1000, -1000 })
            for (const std::int64_t offset : { half - 1, half, half + 1 })
                wanted.push_back (k * step + offset);

        // At 8 bits a step is 16777216, and 1000 of them far exceed an int. The list is therefore
        // built in 64 bits and clamped before the conversion.
        std::vector<int> samples;
        for (const auto v : wanted)
            samples.push_back (static_cast<int> (std::clamp<std::int64_t> (v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
        juce::Random random (static_cast<juce::int64> (bits));
        while (samples.size() < 2051)
            samples.push_back (random.nextInt());

        // Rounding works in place, so each form gets its own copy and samples keeps the input for
        // the failure message.
        auto narrow = samples, wide = samples;
        lumora::detail::roundToWordLengthPortable (narrow.data(), static_cast<int> (narrow.size()), bits);
        if (! lumora::detail::roundToWordLengthAvx2 (wide.data(), static_cast<int> (wide.size()), bits))
            GTEST_SKIP() << "no AVX2 on this processor";
        for (size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ (wide[i], narrow[i]) << "integer " << samples[i] << " at " << i;
    }
}

TEST (SampleBlockWriter, ThirtyTwoBitWavIsByteIdenticalToJucePath)
{
    struct Case
    {
        const char* format;
        int bits;
    };
    // 32-bit words keep every bit: nothing to round. (Shorter words: see the
    // rounding tests below.)
    const Case cases[] = { { "wav", 32 } };

    const auto block = edgeBlock (2, 3000);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.format << " " << c.bits);
        std::unique_ptr<juce::AudioFormat> format;
        if (juce::String (c.format) == "wav")
            format = std::make_unique<juce::WavAudioFormat>();
        else if (juce::String (c.format) == "flac")
            format = std::make_unique<juce::FlacAudioFormat>();
        else
            format = std::make_unique<juce::AiffAudioFormat>();

        // Encodes the same block by either path into memory. The flag is the only difference
        // between the two runs, so any differing byte comes from the conversion.
        const auto encode = [&] (bool juceWriterPath)
        {
            juce::MemoryBlock bytes;
            {
                // The writer owns the stream, and both must be gone before the bytes are used:
                // destroying them completes the file's header and sets the final size of the
                // block.
                std::unique_ptr<juce::AudioFormatWriter> writer (
                    format->createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, 2, c.bits, {}, 0));
                EXPECT_NE (writer, nullptr);
                if (writer == nullptr)
                    return bytes;
                lumora::SampleBlockWriter fast;
                // Blocks of 512 as in a render, with a last one of 440: 3000 - 5 * 512.
                for (int start = 0; start < block.getNumSamples(); start += 512)
                {
                    const int n = std::min (512, block.getNumSamples() - start);
                    const float* channels[] = { block.getReadPointer (0, start), block.getReadPointer (1, start) };
                    EXPECT_TRUE (juceWriterPath ? writer->writeFromFloatArrays (channels, 2, n) : fast.write (*writer, channels, 2, n));
                }
            }
            return bytes;
        };

        const auto expected = encode (true);
        const auto actual = encode (false);
        // Two empty files would be equal as well. 3000 stereo frames of 32 bits take 24000 bytes,
        // so a real file is far above this.
        EXPECT_GT (expected.getSize(), 3000u);
        EXPECT_TRUE (actual == expected);
    }
}

namespace
{
// Any name other than wav and flac gives AIFF.
std::unique_ptr<juce::AudioFormat> makeFormat (const juce::String& name)
{
    if (name == "wav")
        return std::make_unique<juce::WavAudioFormat>();
    if (name == "flac")
        return std::make_unique<juce::FlacAudioFormat>();
    return std::make_unique<juce::AiffAudioFormat>();
}
} // namespace

TEST (SampleBlockWriter, ShortWordsGetTheNearestStepOfJucesFullScaleIntegers)
{
    // A 16- or 24-bit writer receives JUCE's full-scale integers rounded to the
    // nearest step of its word (ties to even); 32-bit writers get them as they are.
    for (const unsigned int bits : { 16u, 24u, 32u })
    {
        SCOPED_TRACE (testing::Message() << bits << " bits");
        const auto block = edgeBlock (2, 3000);
        // The first writer records JUCE's integers with their low bits intact even when it claims
        // 16 bits, which gives the unrounded values to compare with.
        RecordingWriter juceWay (2, false, bits), rounded (2, false, bits);
        ASSERT_TRUE (juceWay.writeFromFloatArrays (block.getArrayOfReadPointers(), 2, 3000));
        lumora::SampleBlockWriter writer;
        ASSERT_TRUE (writer.write (rounded, block.getArrayOfReadPointers(), 2, 3000));
        ASSERT_EQ (rounded.calls.size(), juceWay.calls.size());

        // At 32 bits the step is 1, and the checks below then demand equality: twice the
        // difference may be at most 1, so it must be 0.
        const std::int64_t step = std::int64_t (1) << (32 - bits);
        for (size_t i = 0; i < juceWay.calls.size(); ++i)
            for (size_t ch = 0; ch < juceWay.calls[i].channels.size(); ++ch)
                for (size_t k = 0; k < juceWay.calls[i].channels[ch].size(); ++k)
                {
                    const std::int64_t full = juceWay.calls[i].channels[ch][k];
                    const std::int64_t got = rounded.calls[i].channels[ch][k];
                    ASSERT_EQ (got % step, 0) << "call " << i << " channel " << ch << " frame " << k;
                    const auto top = (std::int64_t (std::numeric_limits<int>::max()) / step) * step;
                    // Above the top step the nearest one might not fit in an int, so the result
                    // must be top itself. At 16 bits 2147483647 becomes 2147418112, which is 65535
                    // away, nearly a whole step, and the half-step rule cannot apply.
                    if (full >= top)
                    {
                        ASSERT_EQ (got, top);
                    }
                    else
                    {
                        ASSERT_LE (std::abs (got - full) * 2, step) << "full-scale " << full << " became " << got;
                    }
                    // Doubling the difference avoids halving an odd step. At 16 bits 98304 is 1.5
                    // steps and must become 131072, two steps, not 65536.
                    if (std::abs (got - full) * 2 == step)
                    {
                        ASSERT_EQ ((got / step) % 2, 0) << "a tie goes to the even step: " << full;
                    }
                }
    }
}

TEST (SampleBlockWriter, RampLandsWithinHalfAStepOfTheExactValueInEveryFormat)
{
    // Dither off: every sample within half a least significant bit of the
    // exact value and no offset, in each format that stores integers.
    struct Case
    {
        const char* format;
        int bits;
    };
    const Case cases[] = { { "wav", 16 }, { "wav", 24 }, { "aiff", 16 }, { "aiff", 24 }, { "flac", 16 }, { "flac", 24 } };

    constexpr int frames = 6000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.format << " " << c.bits);
        // One unit of float is 2^15 = 32768 steps at 16 bits, and 2^23 at 24.
        const double stepsPerUnit = std::ldexp (1.0, c.bits - 1);
        // A ramp over most of the range with a step that is no whole number of
        // least significant bits, and a 16-bit source at -6 dB (half of each value).
        juce::AudioBuffer<float> block (2, frames);
        for (int i = 0; i < frames; ++i)
        {
            block.setSample (0, i, (float) (-0.9 + 1.8 * i / (double) frames));
            // Halving odd numbers gives exact ties at 16 bits: i = 3001 lies at 3.5 steps and goes
            // to 4, i = 3003 at 10.5 and goes to 10. The ties alternate between up and down, so
            // they should leave no offset.
            block.setSample (1, i, (float) ((i - frames / 2) * 7) / 32768.0f * 0.5f);
        }

        auto format = makeFormat (c.format);
        juce::MemoryBlock bytes;
        {
            // The scope ends the writer before the reader opens the bytes, as the header is
            // completed only when the writer is destroyed.
            std::unique_ptr<juce::AudioFormatWriter> writer (
                format->createWriterFor (new juce::MemoryOutputStream (bytes, false), 48000.0, 2, c.bits, {}, 0));
            ASSERT_NE (writer, nullptr);
            lumora::SampleBlockWriter fast;
            for (int start = 0; start < frames; start += 512)
            {
                const int n = std::min (512, frames - start);
                const float* channels[] = { block.getReadPointer (0, start), block.getReadPointer (1, start) };
                ASSERT_TRUE (fast.write (*writer, channels, 2, n));
            }
        }

        std::unique_ptr<juce::AudioFormatReader> reader (
            format->createReaderFor (new juce::MemoryInputStream (bytes, false), true));
        ASSERT_NE (reader, nullptr);
        ASSERT_EQ (reader->lengthInSamples, frames);
        juce::HeapBlock<int> left (frames), right (frames);
        // The null ends the list of channels. The reader fills integers that use the full 32 bits
        // whatever the file's word length.
        int* destinations[] = { left.get(), right.get(), nullptr };
        ASSERT_TRUE (reader->read (destinations, 2, 0, frames, false));

        // Brings those integers back to steps of the file's word: at 16 bits the factor is 2^-16,
        // so 65536 becomes 1.
        const double toSteps = std::ldexp (1.0, c.bits - 32);
        // JUCE scales by 2^31 - 1 rather than 2^31: at most 2^-8 of a step at 24 bits.
        const double slack = 1.0e-3;
        for (int ch = 0; ch < 2; ++ch)
        {
            double sum = 0.0, worst = 0.0;
            for (int i = 0; i < frames; ++i)
            {
                const double exact = (double) block.getSample (ch, i) * stepsPerUnit;
                const double stored = (double) destinations[ch][i] * toSteps;
                const double error = stored - exact;
                sum += error;
                worst = std::max (worst, std::abs (error));
                // The limit has to include a full half step, because the ties of the second
                // channel reach it at 16 bits.
                ASSERT_LE (std::abs (error), 0.5 + slack) << "channel " << ch << " frame " << i << ": exact " << exact
                                                          << ", stored " << stored;
            }
            // The limit for single samples cannot show a bias. Rounding ties always upwards would
            // pass it, yet half of the second channel's samples are ties at 16 bits, and the mean
            // would move by about a quarter of a step.
            EXPECT_LT (std::abs (sum / frames), 0.02) << "channel " << ch << ": mean error " << sum / frames;
            if (ch == 0)
            {
                EXPECT_GT (worst, 0.1); // the ramp does fall between steps
            }
        }
    }
}
