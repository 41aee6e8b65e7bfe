/*
 * Checks the output stage by pushing generated signals through it in place and measuring what
 * comes out: the gain ramp, the lookahead limiter, the dither and the ways to hold the dither off.
 * Settings made before a preparation act from the first sample, while a later gain change ramps
 * in. A core carries its gain, its limiter state and its dither stream from block to block, so a
 * test either takes a fresh core or relies on that history. The last two tests check that
 * processing neither allocates nor waits for the prepare mutex.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/DspTestSignals.h"
#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/OutputDitheringSuppression.h"
#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

namespace
{
using Suppressor = OutputProcessingCore::ScopedDitheringSuppressor;

juce::AudioBuffer<float> filledBuffer (int channels, int frames, float value)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, frames);

    return buffer;
}

// Each channel has its own frequency, 220 Hz plus 10 Hz per channel, so channels cannot be
// confused. The phase starts at zero in each buffer. Blocks built one by one therefore do not join
// smoothly: 480 frames at 48 kHz hold 2.2 cycles of 220 Hz.
juce::AudioBuffer<float> sineBuffer (int channels, int frames, float amplitude, double sampleRate)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * (220.0 + 10.0 * ch) * i / sampleRate));

    return buffer;
}

void process (OutputProcessingCore& core, juce::AudioBuffer<float>& buffer)
{
    core.processBuffer (lumora::graph::AudioView (buffer));
}

/** The signal after the core, processed in blocks of blockSize. */
juce::AudioBuffer<float> runThrough (OutputProcessingCore& core, const juce::AudioBuffer<float>& signal, int blockSize)
{
    juce::AudioBuffer<float> out (signal);

    for (int start = 0; start < out.getNumSamples(); start += blockSize)
    {
        // The last block may be shorter. A signal of 6298 samples in blocks of 480 gives 13 full
        // blocks and one of 58.
        const auto n = std::min (blockSize, out.getNumSamples() - start);
        core.processBuffer (lumora::graph::AudioView (out).getSubBlock ((size_t) start, (size_t) n));
    }

    return out;
}

// Returns a new core for each measurement, because a used limiter would still carry its gain
// reduction and the samples in its delay.
std::unique_ptr<OutputProcessingCore> limitingCore (float thresholdDb, float releaseMs = 50.0f, double sampleRate = 48000.0)
{
    auto core = std::make_unique<OutputProcessingCore> (2);
    core->setParameterImpl ("limiterEnable", 1.0f);
    core->setParameterImpl ("limiterThreshold", thresholdDb);
    core->setParameterImpl ("limiterRelease", releaseMs);
    core->prepareProcessing (sampleRate, 480, 2);
    return core;
}

/** The dither noise one pass adds to a silent 2 x frames block. */
juce::AudioBuffer<float> ditherNoise (OutputProcessingCore& core, int frames = 4800)
{
    // With silence going in, whatever comes out is the dither itself. Each call also advances the
    // core's dither stream, so the order of calls matters to tests that compare renders.
    auto buffer = filledBuffer (2, frames, 0.0f);
    process (core, buffer);
    return buffer;
}

// Compares exactly, with no tolerance, and buffers of different shape are unequal. A scale that is
// a power of two changes just the exponent of these floats, so multiplying by 256 adds no rounding
// that could spoil the comparison.
bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float scaleOfB = 1.0f)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;

    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample (ch, i) != b.getSample (ch, i) * scaleOfB)
                return false;

    return true;
}

// A seed of 0 selects a random stream; another value makes the stream repeatable. The core is held
// by a shared pointer because the dithering suppressors are built from one.
std::shared_ptr<OutputProcessingCore> ditheringCore (int bitDepth, int64_t seed = 0)
{
    auto core = std::make_shared<OutputProcessingCore> (2);
    core->setParameterImpl ("ditheringEnable", 1.0f);
    core->setDitherBitDepth (bitDepth);
    core->setDitherSeed (seed);
    core->prepareProcessing (48000.0, 4800);
    return core;
}

/** Exposes the prepare mutex so a test can hold it as a preparing thread would. */
class LockableOutputCore : public OutputProcessingCore
{
public:
    LockableOutputCore() : OutputProcessingCore (2) {}
    std::recursive_mutex& mutexForTest() noexcept { return prepareMutex; }
};

// The ids must match those of the core, since they are what links a node parameter to it. Just two
// of the core's ids are offered here, so a wired core finds no source in this node for the
// threshold, the release or the dither switch.
juce::AudioProcessorValueTreeState::ParameterLayout nodeLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("outputGain", "Output Gain", -60.0f, 12.0f, 0.0f, "dB"));
    layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("limiterEnable", "Limiter Enable", 0.0f, 1.0f, 0.0f, ""));
    return layout;
}

struct OutputNodeParameters
{
    // Must stay above the adapter, whose initializer takes a reference to it: members are built in
    // this order and destroyed in reverse.
    LumoraNodes::DummyProcessor processor;
    LumoraNodes::LumoraParameterAdapter adapter { processor, nodeLayout(), nullptr, false };
};
} // namespace

//==============================================================================
TEST (OutputProcessingCoreTests, IsAnUnbypassableOutputStageOfAnyWidth)
{
    OutputProcessingCore core (2);
    EXPECT_EQ (core.getCoreType(), "Output");
    EXPECT_EQ (core.getDescription(), "Output Core");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_EQ (core.getDitherBitDepth(), 32);
    EXPECT_FALSE (core.isDitheringSuppressed());

    // The request has to be ignored: the flag stays false here, and so does the property in the
    // state saved below.
    core.setBypassed (true);
    EXPECT_FALSE (core.isBypassed());

    const auto state = core.saveState();
    EXPECT_EQ (state.getType().toString(), "OutputCore");
    EXPECT_DOUBLE_EQ ((double) state.getProperty ("outputGain"), 0.0);
    EXPECT_NEAR ((double) state.getProperty ("limiterThreshold"), -0.3, 1.0e-5);
    EXPECT_NEAR ((double) state.getProperty ("limiterRelease"), 50.0, 1.0e-6);
    EXPECT_FALSE ((bool) state.getProperty ("bypassed"));
}

TEST (OutputProcessingCoreTests, ClampsAndStoresParameterValues)
{
    struct Case { const char* id; float value; float stored; };
    // Gain is limited to -60 to 12 dB, the threshold to -30 to 0 dB and the release to 1 to 1000
    // ms. The switches turn on from 0.5 upwards, so 0.4 is stored as 0 and 0.5 as 1.
    const Case cases[] = {
        { "outputGain", -70.0f, -60.0f },     { "outputGain", 20.0f, 12.0f },      { "outputGain", -6.0f, -6.0f },
        { "limiterThreshold", 5.0f, 0.0f },   { "limiterThreshold", -45.0f, -30.0f },
        { "limiterRelease", 2000.0f, 1000.0f }, { "limiterRelease", 0.0f, 1.0f },  { "limiterRelease", 120.0f, 120.0f },
        { "limiterEnable", 0.4f, 0.0f },      { "limiterEnable", 0.5f, 1.0f },     { "ditheringEnable", 0.7f, 1.0f },
        { "ditheringEnable", 0.2f, 0.0f },
    };

    for (const auto& c : cases)
    {
        // A new core per row, so a value left by an earlier row cannot make a lost write look
        // right.
        OutputProcessingCore core (2);
        core.setParameterImpl (c.id, c.value);
        EXPECT_NEAR (core.getParameter (c.id), c.stored, 1.0e-4f) << c.id << " " << c.value;
    }

    OutputProcessingCore core (2);
    core.setParameterImpl ("noSuchParameter", 3.0f);
    EXPECT_EQ (core.getParameter ("noSuchParameter"), 0.0f);
}

TEST (OutputProcessingCoreTests, StateRoundTripsAndLoadsWithinTheRanges)
{
    OutputProcessingCore source (2);
    source.setParameterImpl ("outputGain", -12.5f);
    source.setParameterImpl ("limiterEnable", 1.0f);
    source.setParameterImpl ("limiterRelease", 300.0f);

    OutputProcessingCore copy (2);
    ASSERT_TRUE (copy.loadState (source.saveState()));
    EXPECT_NEAR (copy.getParameter ("outputGain"), -12.5f, 1.0e-4f);
    EXPECT_EQ (copy.getParameter ("limiterEnable"), 1.0f);
    EXPECT_NEAR (copy.getParameter ("limiterRelease"), 300.0f, 1.0e-3f);

    auto outOfRange = source.saveState();
    // A value outside the range does not make the load fail: -90 is accepted and stored as the
    // lower limit, -60. A tree of another type is refused.
    outOfRange.setProperty ("outputGain", -90.0, nullptr);
    ASSERT_TRUE (copy.loadState (outOfRange));
    EXPECT_EQ (copy.getParameter ("outputGain"), -60.0f);
    EXPECT_FALSE (copy.loadState (juce::ValueTree ("GainCore")));
}

TEST (OutputProcessingCoreTests, UnpreparedCoreLeavesTheBlockUnchangedAndReportsIt)
{
    auto& reporter = LumoraDSP::GlobalErrorReporter::getInstance();
    // The reporter is shared by the whole process, so earlier tests may have added errors. The
    // check therefore looks at the difference and not at the total.
    const auto reportsBefore = reporter.getTotalErrorCount();

    OutputProcessingCore core (2);
    core.setParameterImpl ("outputGain", -6.0f);
    auto buffer = filledBuffer (2, 64, 0.5f);
    process (core, buffer);
    process (core, buffer);

    EXPECT_TRUE (sameSamples (buffer, filledBuffer (2, 64, 0.5f)));
    EXPECT_EQ (reporter.getTotalErrorCount(), reportsBefore + 1); // once, not per block
    EXPECT_EQ (reporter.getLastError().code, LumoraDSP::RTErrorCode::PrepareFailed);

    // Preparing is enough to bring the core to life. The gain was set before it, so no ramp runs
    // and 0.5 becomes about 0.2506 at once.
    core.prepareProcessing (48000.0, 64);
    process (core, buffer);
    EXPECT_NEAR (buffer.getSample (1, 10), 0.5f * 0.501187f, 1.0e-5f);
}

//==============================================================================
TEST (OutputProcessingCoreTests, GainChangeRampsLinearlyOver50Milliseconds)
{
    OutputProcessingCore core (2);
    core.prepareProcessing (48000.0, 512);
    // Set after the preparation, which is what makes the gain ramp instead of starting at its new
    // value.
    core.setParameterImpl ("outputGain", -6.0f);

    const auto target = OutputProcessingCore::decibelsToLinear (-6.0f);
    EXPECT_NEAR (target, 0.501187f, 1.0e-6f);

    std::vector<float> gains;
    // Six blocks give 3072 samples, so the ramp of 2400 crosses several block borders and ends
    // inside the fifth block. The input is 1, which makes each output sample the gain itself.
    for (int blockIndex = 0; blockIndex < 6; ++blockIndex)
    {
        auto buffer = filledBuffer (2, 512, 1.0f);
        process (core, buffer);

        for (int i = 0; i < 512; ++i)
        {
            // Equal channels show that the gain advances once per frame; a step per channel would
            // give the second channel a later gain.
            ASSERT_EQ (buffer.getSample (0, i), buffer.getSample (1, i));
            gains.push_back (buffer.getSample (0, i));
        }
    }

    // 2400 steps at 48 kHz: sample k carries 1 + (k + 1) / 2400 of the way.
    for (int k : { 0, 599, 1199, 1799 })
        EXPECT_NEAR (gains[(size_t) k], 1.0f + (target - 1.0f) * (float) (k + 1) / 2400.0f, 1.0e-5f) << k;

    // The sample before the last step must still be above the target, so the ramp may not end
    // early. One step is about 0.0002.
    EXPECT_GT (gains[2398], target);
    EXPECT_NEAR (gains[2399], target, 1.0e-6f);
    EXPECT_NEAR (gains[3000], target, 1.0e-6f);

    // A core prepared after the change starts at the new gain.
    OutputProcessingCore fresh (3);
    fresh.setParameterImpl ("outputGain", -6.0f);
    fresh.prepareProcessing (48000.0, 512);
    auto buffer = filledBuffer (1, 16, 1.0f);
    process (fresh, buffer);
    EXPECT_NEAR (buffer.getSample (0, 0), target, 1.0e-6f);
}

TEST (OutputProcessingCoreTests, FollowsTheWiredNodeParametersEveryBlock)
{
    OutputNodeParameters node;
    OutputProcessingCore core (2);
    core.prepareProcessing (48000.0, 256);
    core.wireSourceParameters (&node.adapter.valueTreeState);

    // Written to the node alone, after wiring and preparation. The core has to pick it up while
    // processing, and its own parameter must show the new value afterwards.
    node.adapter.setParameterValue ("outputGain", -20.0f);

    float last = 0.0f;
    // Twelve blocks of 256 are 3072 samples, enough for the 2400 samples of the ramp; nine blocks
    // would stop at 2304, short of the target.
    for (int blockIndex = 0; blockIndex < 12; ++blockIndex)
    {
        auto buffer = filledBuffer (1, 256, 1.0f);
        process (core, buffer);
        last = buffer.getSample (0, 255);
    }

    EXPECT_NEAR (last, 0.1f, 1.0e-5f);
    EXPECT_NEAR (core.getParameter ("outputGain"), -20.0f, 1.0e-4f);
}

//==============================================================================
TEST (OutputProcessingCoreTests, LimiterHoldsLoudMaterialBelowFullScale)
{
    OutputProcessingCore core (2);
    core.setParameterImpl ("limiterEnable", 1.0f);
    core.setParameterImpl ("limiterThreshold", -6.0f);
    core.prepareProcessing (48000.0, 480);

    float peakAfterAttack = 0.0f;
    for (int blockIndex = 0; blockIndex < 20; ++blockIndex)
    {
        auto buffer = sineBuffer (2, 480, 4.0f, 48000.0);
        process (core, buffer);

        // The first ten blocks, 100 ms, are left out so that just the settled limiter is measured.
        if (blockIndex >= 10)
            peakAfterAttack = std::max (peakAfterAttack, buffer.getMagnitude (0, 480));
    }

    EXPECT_LE (peakAfterAttack, 1.0f);
    // Guards against a limiter that meets the upper bound by muting the signal.
    EXPECT_GT (peakAfterAttack, 0.1f);

    // Switched off, the same material passes at full level.
    core.setParameterImpl ("limiterEnable", 0.0f);
    auto buffer = sineBuffer (2, 480, 4.0f, 48000.0);
    process (core, buffer);
    // The tolerance covers the sampling of the sine. At 220 Hz the phase moves 0.0288 rad per
    // sample, so the nearest sample can miss the crest by 0.0144 rad, which lowers a peak of 4 by
    // about 0.0004.
    EXPECT_NEAR (buffer.getMagnitude (0, 480), 4.0f, 1.0e-3f);
}

TEST (OutputProcessingCoreTests, LimiterHoldsItsThresholdAndPassesQuieterMaterialUnchanged)
{
    // Loud material: +12 dB noise, full-scale clicks over a quiet tone, a full-scale sine.
    const auto noise = lumora::test::randomBlock (2, 48000, 3.98f, 11);
    auto clicks = sineBuffer (2, 48000, 0.05f, 48000.0);
    // The clicks alternate in sign, starting with +1 at sample 100 and -1 at 1097. A spacing of
    // 997 moves each click 37 samples further into the 480-sample blocks, so they meet the block
    // borders at many different distances.
    for (int i = 100; i < 48000; i += 997)
        for (int ch = 0; ch < 2; ++ch)
            clicks.setSample (ch, i, (i / 997) % 2 == 0 ? 1.0f : -1.0f);
    const auto fullScale = sineBuffer (2, 48000, 1.0f, 48000.0);

    for (const float thresholdDb : { -0.3f, -6.0f, -20.0f, 0.0f })
    {
        SCOPED_TRACE ("threshold " + juce::String (thresholdDb) + " dB");
        const auto ceiling = OutputProcessingCore::decibelsToLinear (thresholdDb);

        for (const auto* loud : std::initializer_list<const juce::AudioBuffer<float>*> { &noise, &clicks, &fullScale })
        {
            auto core = limitingCore (thresholdDb);
            const auto out = runThrough (*core, *loud, 480);
            // No tolerance and no settling time: the ceiling must hold from the first sample,
            // which a limiter that reacts after the peak could not do.
            EXPECT_LE (out.getMagnitude (0, out.getNumSamples()), ceiling);
        }

        // 6 dB below the threshold: the same samples, later by the reported latency.
        auto core = limitingCore (thresholdDb);
        const auto latency = core->getLatencySamples();
        EXPECT_EQ (latency, 48); // 1 ms at 48 kHz
        // Half the ceiling leaves the limiter nothing to do. At -20 dB the ceiling is 0.1 and the
        // sine reaches 0.05.
        const auto quiet = sineBuffer (2, 24000, ceiling * 0.5f, 48000.0);
        const auto out = runThrough (*core, quiet, 480);
        // The last 48 input samples are still inside the delay when the signal ends, so 23952 of
        // the 24000 can be compared.
        const auto tail = quiet.getNumSamples() - latency;
        double worst = 0.0, inEnergy = 0.0, outEnergy = 0.0;

        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < tail; ++i)
            {
                const double x = quiet.getSample (ch, i), y = out.getSample (ch, i + latency);
                worst = std::max (worst, std::abs (y - x));
                inEnergy += x * x;
                outEnergy += y * y;
            }
        }

        EXPECT_NEAR (10.0 * std::log10 (outEnergy / inEnergy), 0.0, 0.1);
        // The energy check would let a small constant gain error through; this bound on the worst
        // sample does not.
        EXPECT_LE (worst, 1.0e-7);
    }
}

TEST (OutputProcessingCoreTests, LimiterRecoversWithItsReleaseAsTimeConstant)
{
    // A loud DC level pulls the gain to ceiling / 2; after it, on a quiet level, the
    // gain recovers as 1 - (1 - g0) * exp (-t / release).
    constexpr int loudLength = 4800;
    // Against a ceiling of about 0.501, the loud level needs a gain of about 0.2506 and the quiet
    // level needs none. After the step the gain is therefore free to climb back to 1.
    constexpr float loud = 2.0f, quiet = 0.1f;

    for (const float releaseMs : { 10.0f, 100.0f, 500.0f })
    {
        SCOPED_TRACE ("release " + juce::String (releaseMs) + " ms");
        auto core = limitingCore (-6.0f, releaseMs);
        const auto latency = core->getLatencySamples();
        const auto releaseSamples = 48.0 * releaseMs;
        // Leaves room for the delay and for three release times plus a margin of 10. With 100 ms
        // that is 4800 + 48 + 14400 + 10 = 19258 samples, and the last one read is at index 19247.
        const auto length = loudLength + latency + (int) (3.0 * releaseSamples) + 10;

        auto signal = filledBuffer (1, length, quiet);
        juce::FloatVectorOperations::fill (signal.getWritePointer (0), loud, loudLength);
        const auto out = runThrough (*core, signal, 480);

        const double g0 = OutputProcessingCore::decibelsToLinear (-6.0f) / loud;
        // The output lags by the latency, so this index holds the last loud sample. Dividing by
        // the input level turns the output into the gain.
        EXPECT_NEAR (out.getSample (0, loudLength + latency - 1) / loud, g0, 1.0e-4);

        for (const double t : { 0.5, 1.0, 2.0, 3.0 })
        {
            // The minus one makes k + 1 the number of steps taken. For 100 ms and t = 1, k is 4799
            // and the expected gain is 1 - 0.7494 * exp (-1), about 0.724.
            const auto k = (int) std::lround (t * releaseSamples) - 1; // k + 1 release steps taken
            const auto expected = 1.0 - (1.0 - g0) * std::exp (-(k + 1) / releaseSamples);
            EXPECT_NEAR (out.getSample (0, loudLength + latency + k) / quiet, expected, 1.0e-3) << t << " release times";
        }
    }
}

TEST (OutputProcessingCoreTests, LimiterLookaheadIsTheLatencyOnlyWhileItIsOn)
{
    struct Case { double rate; int latency; };

    // One millisecond at 44.1 kHz is 44.1 samples, which has to be reported as the whole number
    // 44.
    for (const auto c : { Case { 48000.0, 48 }, Case { 44100.0, 44 }, Case { 96000.0, 96 } })
    {
        OutputProcessingCore core (2);
        core.prepareProcessing (c.rate, 480, 2);
        EXPECT_EQ (core.getLatencySamples(), 0); // off by default: no delay

        // The click of 0.5 lies below the default threshold of -0.3 dB, so the limiter may delay
        // it but must not reduce it.
        auto click = filledBuffer (2, 960, 0.0f);
        click.setSample (0, 100, 0.5f);
        auto out = runThrough (core, click, 480);
        EXPECT_EQ (out.getSample (0, 100), 0.5f);

        // Switched on without another preparation: the reported latency and the real delay must
        // change together. At 48 kHz the click moves from sample 100 to 148.
        core.setParameterImpl ("limiterEnable", 1.0f);
        EXPECT_EQ (core.getLatencySamples(), c.latency);
        out = runThrough (core, click, 480);
        EXPECT_EQ (out.getSample (0, 100 + c.latency), 0.5f);
        EXPECT_EQ (out.getMagnitude (0, 0, 960), 0.5f);

        core.setParameterImpl ("limiterEnable", 0.0f);
        EXPECT_EQ (core.getLatencySamples(), 0);
    }
}

TEST (OutputProcessingCoreTests, ProcessesWideAndLongBlocksInFull)
{
    // Prepared as the graph does (two arguments) and as a stereo output node does.
    struct Case { int channels; int preparedWith; int frames; };
    // A preparedWith of -1 stands for the call without a channel count. The rows go beyond what
    // was prepared: 64 channels after a preparation for 2, and 16384 frames after one for 512.
    const Case cases[] = { { 8, -1, 512 }, { 64, -1, 512 }, { 6, 2, 512 }, { 64, 2, 512 }, { 8, -1, 16384 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, prepared with " + juce::String (c.preparedWith)
                      + ", " + juce::String (c.frames) + " frames");

        // Gain on every channel.
        {
            OutputProcessingCore core (2);
            core.setParameterImpl ("outputGain", -6.0f);
            c.preparedWith < 0 ? core.prepareProcessing (48000.0, 512) : core.prepareProcessing (48000.0, 512, c.preparedWith);

            auto buffer = filledBuffer (c.channels, c.frames, 1.0f);
            process (core, buffer);

            // Reading the last frame shows that a block longer than the prepared size is handled
            // to its end.
            for (int ch = 0; ch < c.channels; ++ch)
                EXPECT_NEAR (buffer.getSample (ch, c.frames - 1), 0.501187f, 1.0e-5f) << "channel " << ch;
        }

        // Limiter and dither on every channel.
        {
            OutputProcessingCore core (2);
            core.setParameterImpl ("limiterEnable", 1.0f);
            core.setParameterImpl ("limiterThreshold", -6.0f);
            core.setParameterImpl ("ditheringEnable", 1.0f);
            core.setDitherBitDepth (16);
            c.preparedWith < 0 ? core.prepareProcessing (48000.0, 512) : core.prepareProcessing (48000.0, 512, c.preparedWith);

            // A first loud block of 100 ms lets the limiter settle, so the block measured next
            // starts with the gain already reduced.
            auto loud = sineBuffer (c.channels, 4800, 4.0f, 48000.0);
            process (core, loud);
            auto buffer = sineBuffer (c.channels, c.frames, 4.0f, 48000.0);
            process (core, buffer);

            // The allowance of 2^-15 is one 16-bit step, the most that the dither can add to a
            // sample.
            for (int ch = 0; ch < c.channels; ++ch)
                EXPECT_LE (buffer.getMagnitude (ch, 0, c.frames), 1.0f + std::ldexp (1.0f, -15)) << "channel " << ch;

            auto silent = filledBuffer (c.channels, c.frames, 0.0f);
            process (core, silent);

            for (int ch = 0; ch < c.channels; ++ch)
                EXPECT_GT (silent.getMagnitude (ch, 0, c.frames), 0.0f) << "channel " << ch;
        }
    }
}

//==============================================================================
TEST (OutputProcessingCoreTests, DitherIsOneTriangularStepOfTheWordLength)
{
    const auto step16 = std::ldexp (1.0f, -15);
    auto core16 = ditheringCore (16, 12345);
    const auto noise16 = ditherNoise (*core16);

    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_LT (noise16.getMagnitude (ch, 0, noise16.getNumSamples()), step16);
        // About a quarter of triangular draws exceed half a step, so among 4800 per channel the
        // peak has to lie in the upper half. The fixed seed makes the outcome repeatable.
        EXPECT_GT (noise16.getMagnitude (ch, 0, noise16.getNumSamples()), 0.5f * step16);
    }

    // Triangular on [-step, step]: RMS step / sqrt (6), mean 0.
    double sum = 0.0, sumOfSquares = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < noise16.getNumSamples(); ++i)
        {
            sum += noise16.getSample (ch, i);
            sumOfSquares += (double) noise16.getSample (ch, i) * noise16.getSample (ch, i);
        }

    const auto count = 2.0 * noise16.getNumSamples();
    // The step is about 3.05e-5, so the expected RMS is about 1.25e-5. The margin of 5 percent
    // still separates it from uniform noise over the same range, whose RMS would be step / sqrt
    // (3).
    EXPECT_NEAR (std::sqrt (sumOfSquares / count), step16 / std::sqrt (6.0), 0.05 * step16 / std::sqrt (6.0));
    EXPECT_NEAR (sum / count, 0.0, 0.02 * step16);

    // The same draws at 24 bits are exactly 256 times weaker.
    auto core24 = ditheringCore (24, 12345);
    const auto noise24 = ditherNoise (*core24);
    // Without this check, two silent buffers would also pass the exact comparison below.
    EXPECT_GT (noise24.getMagnitude (0, noise24.getNumSamples()), 0.0f);
    EXPECT_TRUE (sameSamples (noise16, noise24, 256.0f));

    // Floating-point output gets none.
    auto core32 = ditheringCore (32, 12345);
    EXPECT_EQ (ditherNoise (*core32).getMagnitude (0, 4800), 0.0f);
}

TEST (OutputProcessingCoreTests, DitherNeedsItsSwitch)
{
    auto core = ditheringCore (16);
    // The word length is still 16 bits, so silence here shows that the switch alone turns the
    // dither off, without a new preparation.
    core->setParameterImpl ("ditheringEnable", 0.0f);
    EXPECT_EQ (ditherNoise (*core).getMagnitude (0, 4800), 0.0f);
}

TEST (OutputProcessingCoreTests, RandomDitherNeverRepeatsAndCoresHaveTheirOwnStreams)
{
    auto core = ditheringCore (16);
    const auto first = ditherNoise (*core);
    const auto second = ditherNoise (*core);
    EXPECT_FALSE (sameSamples (first, second));

    core->prepareProcessing (48000.0, 4800); // a new render of a randomly seeded core
    EXPECT_FALSE (sameSamples (first, ditherNoise (*core)));

    // Two randomly seeded cores in one program must not share a stream, or outputs rendered side
    // by side would carry identical noise.
    auto other = ditheringCore (16);
    EXPECT_FALSE (sameSamples (first, ditherNoise (*other)));
}

TEST (OutputProcessingCoreTests, DitherSeedMakesEveryRenderRepeat)
{
    auto core = ditheringCore (16, 77);
    const auto firstRender = ditherNoise (*core);
    EXPECT_FALSE (sameSamples (firstRender, ditherNoise (*core))); // the stream runs on within a render

    // Preparing rewinds a seeded stream to its start, which is what makes a second render match
    // the first.
    core->prepareProcessing (48000.0, 4800);
    EXPECT_TRUE (sameSamples (firstRender, ditherNoise (*core)));

    auto twin = ditheringCore (16, 77);
    EXPECT_TRUE (sameSamples (firstRender, ditherNoise (*twin)));

    // A new seed takes effect from the next block, without a preparation.
    twin->setDitherSeed (78);
    const auto reseeded = ditherNoise (*twin);
    EXPECT_FALSE (sameSamples (firstRender, reseeded));
    // Reseeding must restart the stream and not merely alter it: the next block of the running
    // core equals the first block of a fresh core with the same seed.
    auto seeded78 = ditheringCore (16, 78);
    EXPECT_TRUE (sameSamples (reseeded, ditherNoise (*seeded78)));

    // Back to random: a preparation no longer restarts the stream.
    twin->setDitherSeed (0);
    EXPECT_EQ (twin->getDitherSeed(), 0);
    twin->prepareProcessing (48000.0, 4800);
    EXPECT_FALSE (sameSamples (reseeded, ditherNoise (*twin)));
}

TEST (OutputProcessingCoreTests, OverlappingSuppressorsKeepDitherOffUntilTheLastEnds)
{
    auto core = ditheringCore (16);

    // Held by pointer so that it can end before the suppressor created after it. A plain on/off
    // flag would be cleared at that moment, so the core has to count.
    auto first = std::make_unique<Suppressor> (core);
    {
        Suppressor second (core);
        EXPECT_EQ (core->getDitheringSuppressionCount(), 2);
        EXPECT_EQ (ditherNoise (*core).getMagnitude (0, 4800), 0.0f);

        first.reset(); // the first ends while the second lives
        EXPECT_TRUE (core->isDitheringSuppressed());
        EXPECT_EQ (ditherNoise (*core).getMagnitude (0, 4800), 0.0f);

        // The move hands over the one suppression that is left, so the count stays 1. The emptied
        // object is destroyed at the end of this scope as well and must not count down a second
        // time.
        Suppressor moved (std::move (second));
        EXPECT_EQ (core->getDitheringSuppressionCount(), 1);
        EXPECT_EQ (ditherNoise (*core).getMagnitude (0, 4800), 0.0f);
    }

    EXPECT_FALSE (core->isDitheringSuppressed());
    EXPECT_GT (ditherNoise (*core).getMagnitude (0, 4800), 0.0f);

    // With no core there is nothing to count, and the destructor has to cope with that too.
    Suppressor none (nullptr); // harmless
    EXPECT_FALSE (core->isDitheringSuppressed());
}

TEST (OutputProcessingCoreTests, RenderSuppressesTheActiveOutputOrTheLowestWithACore)
{
    auto output2 = std::make_shared<OutputProcessingCore> (2);
    auto output5 = std::make_shared<OutputProcessingCore> (5);
    auto output9 = std::make_shared<OutputProcessingCore> (9);
    // Deliberately out of order, with one entry that has no core, so taking the first entry or the
    // lowest id without looking at its core would give a wrong result.
    const std::vector<LumoraNodes::OutputCoreEntry> outputs { { 9, output9 }, { 7, nullptr }, { 5, output5 }, { 2, output2 } };

    struct Case { uint32_t active; OutputProcessingCore* expected; };
    // Output 9 is active and is chosen although it is not the lowest. Output 7 has no core, and 0
    // and 40 are not listed, so these three fall back to output 2.
    const Case cases[] = { { 9, output9.get() }, { 7, output2.get() }, { 0, output2.get() }, { 40, output2.get() } };

    for (const auto& c : cases)
    {
        auto release = LumoraNodes::acquireDitheringSuppressor (outputs, c.active);

        for (auto* core : { output2.get(), output5.get(), output9.get() })
            EXPECT_EQ (core->isDitheringSuppressed(), core == c.expected) << "active " << c.active << ", core " << core->getNodeId();

        release();
        release(); // a second call changes nothing
        EXPECT_FALSE (c.expected->isDitheringSuppressed());
    }

    {
        auto forgotten = LumoraNodes::acquireDitheringSuppressor (outputs, 5);
        // Copies share one suppression. Clearing the first copy without calling it must not
        // release the core while the second is alive.
        auto copy = forgotten;
        forgotten = nullptr;
        EXPECT_TRUE (output5->isDitheringSuppressed());
    }
    EXPECT_FALSE (output5->isDitheringSuppressed()); // the last copy's end releases it

    // When no output has a core, the result can still be called, so a caller needs no special
    // case.
    auto nothing = LumoraNodes::acquireDitheringSuppressor ({ { 3, nullptr } }, 3);
    ASSERT_TRUE (nothing);
    nothing();
}

//==============================================================================
TEST (OutputProcessingCoreTests, ProcessingAllocatesNothingAfterPreparation)
{
    OutputNodeParameters node;
    OutputProcessingCore core (2);
    core.setParameterImpl ("limiterEnable", 1.0f);
    core.setParameterImpl ("ditheringEnable", 1.0f);
    core.setDitherBitDepth (16);
    core.wireSourceParameters (&node.adapter.valueTreeState);
    core.prepareProcessing (48000.0, 512);

    // The buffers are built ahead of the counter because creating them allocates. Two exceed the
    // prepared 512 frames in width or length, and the core must take them without growing its
    // storage.
    auto stereo = sineBuffer (2, 512, 2.0f, 48000.0);
    auto wide = sineBuffer (64, 512, 2.0f, 48000.0);
    auto longer = sineBuffer (8, 8192, 2.0f, 48000.0);
    node.adapter.setParameterValue ("outputGain", -3.0f);
    // The node's switch starts at 0, so it is set here too; a core that follows its node would
    // otherwise run without the limiter.
    node.adapter.setParameterValue ("limiterEnable", 1.0f);
    // The new seed takes effect with the next block, which places the reseeding inside the counted
    // part.
    core.setDitherSeed (99);
    core.setParameterImpl ("limiterThreshold", -10.0f);

    lumora::test::ScopedAllocationCounter allocations;
    process (core, stereo);
    process (core, wide);
    process (core, longer);
    EXPECT_EQ (allocations.getCount(), 0u);
    EXPECT_NEAR (core.getParameter ("outputGain"), -3.0f, 1.0e-4f);
}

TEST (OutputProcessingCoreTests, ProcessingTakesNoLockOfTheCore)
{
    LockableOutputCore core;
    core.setParameterImpl ("ditheringEnable", 1.0f);
    core.setDitherBitDepth (16);
    core.prepareProcessing (48000.0, 512);

    // Another thread holds the core's prepare mutex; a block must still finish.
    std::promise<void> lockedPromise, releasePromise;
    auto releaseSignal = releasePromise.get_future().share();
    std::thread holder ([&]
    {
        // The lock is taken on a separate thread because the mutex is recursive: the thread that
        // owns it could lock it again without waiting, and the test would prove nothing.
        const std::lock_guard<std::recursive_mutex> lock (core.mutexForTest());
        lockedPromise.set_value();
        releaseSignal.wait();
    });
    // Wait until the mutex is really held; otherwise the block could be finished before the lock
    // is taken.
    lockedPromise.get_future().wait();

    // Runs on its own thread so that a blocked call shows up as a timeout instead of hanging the
    // test right here.
    auto processed = std::async (std::launch::async, [&]
    {
        auto buffer = filledBuffer (8, 512, 0.0f);
        process (core, buffer);
        return buffer.getMagnitude (0, 512);
    });

    const auto finished = processed.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
    // Release and join come before the assertion, which returns from the test on failure. Leaving
    // with the thread unjoined would terminate the program, and the future's destructor would wait
    // for a block still stuck on the mutex.
    releasePromise.set_value();
    holder.join();

    ASSERT_TRUE (finished) << "processBuffer waited for the prepare mutex";
    // Noise in a silent block proves that it was processed and not skipped because the mutex was
    // taken.
    EXPECT_GT (processed.get(), 0.0f);
}
