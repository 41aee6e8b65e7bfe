/*
 * Drives OversamplingManager through prepare(), the state it hands out, and processOversampled(),
 * which runs a callable at the higher rate and leaves the result in the block it was given. The
 * caller fetches a state after prepare() and passes it with each block, so a later prepare() can
 * install another state while a held one stays usable. Many signal checks use a callable that
 * changes nothing, so that the output should be the input delayed by the reported latency. Blocks
 * that do not fit the state run at the base rate with the same delay, and each reports an error.
 */
#include <gtest/gtest.h>

#include "lumora_core/dsp/OversamplingManager.h"

#include <cmath>

using LumoraDSP::OversamplingManager;
using LumoraDSP::OversamplingQuality;
using LumoraDSP::RTErrorCode;
using Block = juce::dsp::AudioBlock<float>;

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

// Each channel starts ch radians further on, so mixed-up channels would show. At 220 Hz the tone
// is far below half the sample rate, where the oversampling filters should hardly alter it.
juce::AudioBuffer<float> lowSine (int channels, int n, int offset = 0)
{
    juce::AudioBuffer<float> buffer (channels, n);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < n; ++i)
            buffer.setSample (ch, i, 0.5f * (float) std::sin (2.0 * pi * 220.0 * (i + offset) / 48000.0 + ch));

    return buffer;
}

/** Runs a signal through processOversampled in blocks with a callable that does nothing. */
std::vector<float> passThrough (OversamplingManager& manager, const juce::AudioBuffer<float>& signal, int blockSize,
                                int* callCount = nullptr, size_t* lastCallLength = nullptr)
{
    std::vector<float> out;
    auto state = manager.getCurrentState();
    // A deep copy, because the processing works in place and the callers still compare against the
    // original signal.
    juce::AudioBuffer<float> copy (signal);

    for (int start = 0; start < copy.getNumSamples(); start += blockSize)
    {
        // The last block is cut to what remains: 10000 samples in blocks of 4096 end with one of
        // 1808.
        const int n = std::min (blockSize, copy.getNumSamples() - start);
        Block block (copy);
        auto part = block.getSubBlock ((size_t) start, (size_t) n);

        // The callable may run more than once for one block, since long blocks are split, so the
        // count is of calls and not of blocks. lastCallLength is in samples at the rate the
        // callable sees.
        manager.processOversampled (state, part, [&] (Block& b) {
            if (callCount != nullptr)
                ++*callCount;
            if (lastCallLength != nullptr)
                *lastCallLength = b.getNumSamples();
        });
    }

    // Only the first channel is returned, whatever the channel count of the signal.
    for (int i = 0; i < copy.getNumSamples(); ++i)
        out.push_back (copy.getSample (0, i));

    return out;
}
} // namespace

TEST (OversamplingManager, FreshManagerIsUnprepared)
{
    OversamplingManager manager;
    EXPECT_FALSE (manager.isPrepared());
    EXPECT_EQ (manager.getOversamplingFactor(), 1);
    EXPECT_EQ (manager.getLatencySamples(), 0);
    EXPECT_EQ (manager.getCurrentQuality(), OversamplingQuality::None);
    // Before prepare() the state is null, which processOversampled() accepts as a request for the
    // base rate.
    EXPECT_EQ (manager.getCurrentState(), nullptr);
    EXPECT_EQ (manager.getMaxChannels(), 8);
}

TEST (OversamplingManager, RefusesInvalidParametersAndKeepsThePreviousState)
{
    OversamplingManager manager;
    // A valid X2 state comes first, so that a refused call has something to damage. The refused
    // calls ask for X8, and a partial change would then show as another factor, latency or
    // quality.
    ASSERT_TRUE (manager.prepare (48000.0, 512, 2, OversamplingQuality::X2));
    const auto before = manager.getCurrentState();
    const int latency = manager.getLatencySamples();

    struct Case { double rate; int block; int channels; };
    // Each row spoils one parameter only. Nine channels is one above getMaxChannels(), and NaN has
    // a row of its own because it would slip past a plain "rate <= 0" comparison.
    const Case cases[] = { { 48000.0, 512, 9 }, { 0.0, 512, 2 }, { -1.0, 512, 2 }, { std::nan (""), 512, 2 }, { 48000.0, 0, 2 } };

    for (const auto& c : cases)
    {
        const int errorsBefore = manager.errorReporter.getTotalErrorCount();
        EXPECT_FALSE (manager.prepare (c.rate, c.block, c.channels, OversamplingQuality::X8));
        EXPECT_EQ (manager.errorReporter.getTotalErrorCount(), errorsBefore + 1);

        const auto error = manager.errorReporter.getLastError();
        EXPECT_EQ (error.code, RTErrorCode::PrepareFailed);
        EXPECT_STREQ (error.message, "Invalid prepare parameters");

        // Compares the pointers: a refusal must leave the very same state in place, not an equal
        // copy.
        EXPECT_EQ (manager.getCurrentState(), before);
        EXPECT_EQ (manager.getOversamplingFactor(), 2);
        EXPECT_EQ (manager.getLatencySamples(), latency);
        EXPECT_EQ (manager.getCurrentQuality(), OversamplingQuality::X2);
    }

    // Eight channels is the largest count accepted, and earlier refusals do not stop a later
    // prepare() from succeeding.
    EXPECT_TRUE (manager.prepare (48000.0, 512, 8, OversamplingQuality::X4));
    EXPECT_EQ (manager.getOversamplingFactor(), 4);
}

TEST (OversamplingManager, FactorsAndLatencyByQuality)
{
    struct Case { OversamplingQuality quality; int factor; bool oversamples; };
    // Auto resolves to a factor of 2. A value outside the enum is still prepared, at factor 1, and
    // getCurrentQuality() reports the quality that was asked for, not the one it resolved to.
    const Case cases[] = {
        { OversamplingQuality::None, 1, false }, { OversamplingQuality::X2, 2, true },   { OversamplingQuality::X4, 4, true },
        { OversamplingQuality::X8, 8, true },    { OversamplingQuality::Auto, 2, true }, { static_cast<OversamplingQuality> (9), 1, false },
    };

    for (bool linear : { false, true })
    {
        for (const auto& c : cases)
        {
            OversamplingManager manager;
            // Set before prepare(), which records the choice in the state it builds.
            manager.setLinearPhase (linear);
            ASSERT_TRUE (manager.prepare (48000.0, 512, 2, c.quality));

            const auto state = manager.getCurrentState();
            ASSERT_NE (state, nullptr);
            EXPECT_TRUE (manager.isPrepared());
            EXPECT_EQ (manager.getOversamplingFactor(), c.factor) << (int) c.quality;
            EXPECT_EQ (state->isOversampling(), c.oversamples);
            EXPECT_EQ (state->linearPhase, linear);
            EXPECT_EQ (manager.getCurrentQuality(), c.quality);

            if (c.oversamples)
            {
                EXPECT_GT (manager.getLatencySamples(), 0) << (int) c.quality;
                // The oversampler gives its latency as a float. Exact equality with the integer
                // shows that it is a whole number of samples, which a plain delay line can match.
                EXPECT_EQ ((float) manager.getLatencySamples(), state->oversampler->getLatencyInSamples());
            }
            else
            {
                EXPECT_EQ (manager.getLatencySamples(), 0);
                // At factor 1 there is no oversampler object, so code reading state->oversampler
                // has to check isOversampling() or the pointer first.
                EXPECT_EQ (state->oversampler, nullptr);
            }
        }
    }

    OversamplingManager x2, automatic;
    x2.prepare (48000.0, 512, 2, OversamplingQuality::X2);
    automatic.prepare (48000.0, 512, 2, OversamplingQuality::Auto);
    EXPECT_EQ (x2.getLatencySamples(), automatic.getLatencySamples());
}

TEST (OversamplingManager, OversamplesByTheFactorAndKeepsTheSignal)
{
    OversamplingManager manager;
    manager.setLinearPhase (true);
    ASSERT_TRUE (manager.prepare (48000.0, 256, 1, OversamplingQuality::X4));
    EXPECT_EQ (manager.getCurrentState()->maxBlockSize, 4096); // a small block size still accepts 4096

    int calls = 0;
    size_t length = 0;
    const auto signal = lowSine (1, 4096 * 3);
    const auto out = passThrough (manager, signal, 4096, &calls, &length);
    EXPECT_EQ (calls, 3);
    // Each call sees 4096 * 4 = 16384 samples, so the full capacity goes through in one piece.
    EXPECT_EQ (length, 4096u * 4u);
    EXPECT_EQ (manager.errorReporter.getTotalErrorCount(), 0);

    // With a callable that does nothing, the output is the input delayed by the reported latency.
    const int latency = manager.getLatencySamples();
    float worst = 0.0f;

    // Starting at 2000 leaves out the filters' start-up and keeps i - latency from going negative
    // for latencies up to 2000.
    for (int i = 2000; i < signal.getNumSamples(); ++i)
        worst = std::max (worst, std::abs (out[(size_t) i] - signal.getSample (0, i - latency)));

    EXPECT_LT (worst, 2.0e-3f);
}

TEST (OversamplingManager, LongBlocksGoThroughInChunks)
{
    // Longer than the oversampler's capacity: still oversampled, and just as if
    // the block had come in pieces of the capacity.
    OversamplingManager chunked, pieces;
    // Two managers are needed because the filters carry history from one block to the next. A
    // second run through the same manager would begin with the tail of the first.
    ASSERT_TRUE (chunked.prepare (48000.0, 512, 2, OversamplingQuality::X2));
    ASSERT_TRUE (pieces.prepare (48000.0, 512, 2, OversamplingQuality::X2));

    const auto signal = lowSine (2, 10000);
    int calls = 0;
    size_t lastLength = 0;
    const auto fromOneBlock = passThrough (chunked, signal, 10000, &calls, &lastLength);
    const auto fromPieces = passThrough (pieces, signal, 4096);

    // 10000 samples split into 4096 + 4096 + 1808, and the last piece reaches the callable as 3616
    // samples at factor 2.
    EXPECT_EQ (calls, 3);
    EXPECT_EQ (lastLength, (size_t) (10000 - 2 * 4096) * 2);
    // Exact equality is intended: both managers should do the same arithmetic on the same pieces.
    EXPECT_EQ (fromOneBlock, fromPieces);
    EXPECT_EQ (chunked.errorReporter.getTotalErrorCount(), 0);
}

TEST (OversamplingManager, BlocksThatCannotBeOversampledAreDelayedByTheLatency)
{
    struct Case { int blockChannels; RTErrorCode code; const char* message; };
    // The state is prepared for two channels. One or three is a mismatch, while nine exceeds the
    // maximum of eight and is reported under a different code.
    const Case cases[] = {
        { 1, RTErrorCode::InvalidChannelCount, "Oversampler input channel mismatch" },
        { 3, RTErrorCode::InvalidChannelCount, "Oversampler input channel mismatch" },
        { 9, RTErrorCode::InputTooLarge, "Input too large for oversampling" },
    };

    for (const auto& c : cases)
    {
        // A new manager for each row, so that the delay line starts out silent and the error count
        // at zero.
        OversamplingManager manager;
        ASSERT_TRUE (manager.prepare (48000.0, 512, 2, OversamplingQuality::X4));
        const int latency = manager.getLatencySamples();
        ASSERT_GT (latency, 0);

        const auto signal = lowSine (c.blockChannels, 2000);
        juce::AudioBuffer<float> copy (signal);
        auto state = manager.getCurrentState();
        int calls = 0;

        for (int start = 0; start < 2000; start += 500)
        {
            Block block (copy);
            manager.processOversampled (state, block.getSubBlock ((size_t) start, 500), [&] (Block& b) {
                ++calls;
                EXPECT_EQ (b.getNumSamples(), 500u); // at the base rate
                b.multiplyBy (2.0f);                 // and still processed
            });
        }

        // 2000 samples in blocks of 500 make four calls, with one error reported for each block.
        EXPECT_EQ (calls, 4);
        EXPECT_EQ (manager.errorReporter.getTotalErrorCount(), 4);
        EXPECT_EQ (manager.errorReporter.getLastError().code, c.code);
        EXPECT_STREQ (manager.errorReporter.getLastError().message, c.message);

        // The delay has to run on across the four blocks: the first `latency` samples are zero,
        // and after them sample i is exactly twice input sample i - latency. No filter is
        // involved, so the comparison is exact.
        for (int ch = 0; ch < c.blockChannels; ++ch)
            for (int i = 0; i < 2000; ++i)
                ASSERT_EQ (copy.getSample (ch, i), i < latency ? 0.0f : 2.0f * signal.getSample (ch, i - latency)) << ch << " " << i;
    }
}

TEST (OversamplingManager, HeldViewKeepsItsStateAcrossASwap)
{
    OversamplingManager manager;
    ASSERT_TRUE (manager.prepare (48000.0, 512, 2, OversamplingQuality::X4));

    // The view keeps the X4 state alive and unchanged for as long as it exists, even after
    // prepare() has put another in its place.
    OversamplingManager::ScopedStateView held (manager);
    ASSERT_TRUE (held);
    EXPECT_EQ (held.get()->quality, OversamplingQuality::X4);

    ASSERT_TRUE (manager.prepare (48000.0, 512, 2, OversamplingQuality::X8));
    EXPECT_EQ (held.get()->quality, OversamplingQuality::X4);
    EXPECT_EQ (held.get()->oversampler->getOversamplingFactor(), 4u);

    size_t length = 0;
    auto signal = lowSine (2, 512);
    // The factor comes from the state passed in, not from the manager's current one: 512 samples
    // arrive as 2048, where the new X8 state would give 4096.
    manager.processOversampled (held.getPtr(), Block (signal), [&] (Block& b) { length = b.getNumSamples(); });
    EXPECT_EQ (length, 512u * 4u);

    // A view shows the state that was current when the view was made, so the new quality needs a
    // new view.
    OversamplingManager::ScopedStateView fresh (manager);
    ASSERT_TRUE (fresh);
    EXPECT_EQ (fresh.get()->quality, OversamplingQuality::X8);
    EXPECT_EQ (manager.getOversamplingFactor(), 8);
}

TEST (OversamplingManager, NoStateMeansBaseRate)
{
    OversamplingManager manager;
    auto signal = lowSine (2, 256);
    const juce::AudioBuffer<float> original (signal);
    size_t length = 0;

    // With a null state the callable still runs once, on the block as it is, with neither a delay
    // nor an error.
    manager.processOversampled (nullptr, Block (signal), [&] (Block& b) { length = b.getNumSamples(); });
    EXPECT_EQ (length, 256u);
    EXPECT_EQ (signal.getSample (1, 100), original.getSample (1, 100));
    EXPECT_EQ (manager.errorReporter.getTotalErrorCount(), 0);

    // A state prepared for no channel oversamples nothing.
    ASSERT_TRUE (manager.prepare (48000.0, 256, 0, OversamplingQuality::X2));
    // Zero channels is accepted, unlike a block size of zero, but the X2 request then falls back
    // to factor 1 with no latency.
    EXPECT_EQ (manager.getOversamplingFactor(), 1);
    EXPECT_EQ (manager.getLatencySamples(), 0);
}

TEST (OversamplingManager, SwitchingToTheBaseRateAndBackIsContinuous)
{
    // Stereo blocks are oversampled; in the middle the same channels arrive in
    // blocks that cannot be (one channel, or nine), which run at the base rate.
    // With a callable that does nothing the output must stay the input delayed by
    // the latency across both switches.
    struct Case { OversamplingQuality quality; bool linearPhase; int fallbackChannels; };
    // The rows cover both filter types and both kinds of misfit: fewer channels than the state was
    // prepared for, and more than the manager allows.
    const Case cases[] = {
        { OversamplingQuality::X4, false, 1 }, { OversamplingQuality::X2, true, 1 },
        { OversamplingQuality::X8, false, 9 }, { OversamplingQuality::X2, false, 9 },
    };

    // Blocks 10 to 19 are the ones that cannot be oversampled, so the switches fall at samples
    // 2560 and 5120 of 7680.
    constexpr int blockSize = 256, blocks = 30, switchOut = 10 * blockSize, switchBack = 20 * blockSize;

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("quality " + juce::String ((int) c.quality) + (c.linearPhase ? " linear phase" : " IIR")
                      + ", fallback blocks of " + juce::String (c.fallbackChannels) + " channels");
        OversamplingManager manager;
        manager.setLinearPhase (c.linearPhase);
        ASSERT_TRUE (manager.prepare (48000.0, blockSize, 2, c.quality));
        const int latency = manager.getLatencySamples();
        // One state serves the whole run. Fetching or preparing a new one at a switch would hide
        // whether the old one keeps its history.
        auto state = manager.getCurrentState();

        const auto signal = lowSine (c.fallbackChannels == 1 ? 2 : 9, blockSize * blocks);
        juce::AudioBuffer<float> copy (signal);

        for (int b = 0; b < blocks; ++b)
        {
            const bool fallback = b >= 10 && b < 20;
            auto part = Block (copy).getSubBlock ((size_t) (b * blockSize), (size_t) blockSize);
            // Narrows the view without copying. Stereo blocks touch channels 0 and 1 only, and the
            // fallback blocks touch one or nine channels of the same buffer.
            auto channels = part.getSubsetChannelBlock (0, fallback ? (size_t) c.fallbackChannels : 2u);
            manager.processOversampled (state, channels, [] (Block&) {});
        }

        // Each of the ten fallback blocks reports one error, and the twenty stereo blocks report
        // none.
        EXPECT_EQ (manager.errorReporter.getTotalErrorCount(), 10);

        // The deviation from the delayed input around each switch, and the step
        // across it, on the channels that every block carries.
        const int carried = std::min (2, c.fallbackChannels);
        // Gives the largest absolute difference over the samples from `from` up to, but not
        // including, `to`. The input is read `latency` samples earlier, so `from` must be at least
        // the latency.
        auto deviation = [&] (int from, int to) {
            float worst = 0.0f;
            for (int ch = 0; ch < carried; ++ch)
                for (int i = from; i < to; ++i)
                    worst = std::max (worst, std::abs (copy.getSample (ch, i) - signal.getSample (ch, i - latency)));
            return worst;
        };
        auto step = [&] (int at) {
            return std::abs (copy.getSample (0, at) - copy.getSample (0, at - 1));
        };

        // Measured just before the first switch as a baseline: if this passes and a later stretch
        // fails, the switch is the cause and not the filters' ordinary error.
        const float steady = deviation (switchOut - 1000, switchOut);
        EXPECT_LT (steady, 1.0e-3f);
        EXPECT_LT (deviation (switchOut, switchOut + 1000), 1.0e-3f);
        EXPECT_LT (deviation (switchBack, switchBack + 1000), 1.0e-3f);

        // A sine moves between neighbouring samples by at most its amplitude times the angle per
        // sample, here 0.5 * 0.0288 = 0.0144. With the margin of 0.001 the limit is about 0.0154,
        // and a click at a switch would exceed it.
        const float largestSineStep = 0.5f * (float) (2.0 * pi * 220.0 / 48000.0) + 1.0e-3f;
        EXPECT_LT (step (switchOut), largestSineStep);
        EXPECT_LT (step (switchBack), largestSineStep);
    }
}
