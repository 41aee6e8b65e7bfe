#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/DattorroPlateEngine.h"
#include "lumora_core/Models/LumoraNodes/FDNReverbEngine.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace
{
using EngineFactory = std::function<std::unique_ptr<ReverbEngine>()>;

struct EngineCase
{
    const char* name;
    EngineFactory make;
};

const EngineCase engineCases[] {
    { "fdn", [] { return std::make_unique<FDNReverbEngine>(); } },
    { "plate", [] { return std::make_unique<DattorroPlateEngine>(); } },
};

void prepareEngine (ReverbEngine& engine, double rate)
{
    engine.prepare (rate, 512);
    engine.reset();
}

struct Stereo
{
    std::vector<float> left, right;

    explicit Stereo (int n) : left ((size_t) n, 0.0f), right ((size_t) n, 0.0f) {}
};

/** Runs the signal through the engine in blocks of 512. */
void runBlocks (ReverbEngine& engine, Stereo& signal)
{
    const int total = (int) signal.left.size();

    for (int start = 0; start < total; start += 512)
    {
        const int n = std::min (512, total - start);
        engine.process (signal.left.data() + start, signal.right.data() + start, n);
    }
}

Stereo randomStereo (int n, int seed)
{
    Stereo s (n);
    juce::Random random (seed);

    for (int i = 0; i < n; ++i)
    {
        s.left[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
        s.right[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
    }

    return s;
}
} // namespace

TEST (FDNReverbEngineTest, LengthsScaleWithTheRateAndTheLongestLineIsHeldAtTheLineMaximum)
{
    FDNReverbEngine engine;
    prepareEngine (engine, 48000.0);

    const int expectedDiffusers[] { 123, 217, 423, 595 };

    for (int k = 0; k < 4; ++k)
        EXPECT_EQ (engine.getDiffuserLength (k), expectedDiffusers[k]) << "diffuser " << k;

    const float expectedHall[] { 2180, 2983, 3708, 4546, 5445, 6314, 7191, 8700 };

    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (engine.getDelayLength (i), expectedHall[i]) << "line " << i;

    FDNReverbEngine fast;
    prepareEngine (fast, 384000.0);
    EXPECT_EQ (fast.getDelayLength (7), 65536.0f);
    EXPECT_LT (fast.getDelayLength (0), 65536.0f);
}

TEST (FDNReverbEngineTest, PresetRowsSwitchTheNetworkWithoutClearingIt)
{
    FDNReverbEngine engine;
    prepareEngine (engine, 44100.0);
    EXPECT_EQ (engine.getNumTaps(), 10);

    Stereo impulse (4096);
    impulse.left[0] = impulse.right[0] = 1.0f;
    runBlocks (engine, impulse);

    engine.presetIndex = 1;
    engine.applyAlgorithmPreset (FDNReverbEngine::PRESETS[1]);
    EXPECT_EQ (engine.getDelayLength (0), 503.0f);
    EXPECT_EQ (engine.getNumTaps(), 12);
    EXPECT_EQ (engine.getDampingMinHz(), 2000.0f);
    EXPECT_EQ (engine.getBassCrossoverHz(), 250.0f);

    // The tail of the Hall run keeps sounding through the new preset.
    Stereo silence (512);
    engine.process (silence.left.data(), silence.right.data(), 512);
    float peak = 0.0f;

    for (float v : silence.left)
        peak = std::max (peak, std::abs (v));

    EXPECT_GT (peak, 1.0e-4f);
}

TEST (DattorroPlateEngineTest, LengthsDecayGainAndOffsetFollowTheRate)
{
    DattorroPlateEngine at44;
    prepareEngine (at44, 44100.0);
    EXPECT_EQ (at44.getLoopLength(), 15773.0f);

    at44.setDecayTime (20.0f);
    EXPECT_NEAR (at44.getDecayGainTarget(), 0.884f, 0.001f);
    EXPECT_EQ (at44.getFixedAllpassCoefficient(), 0.5f);

    at44.setDecayTime (0.1f);
    EXPECT_LT (at44.getDecayGainTarget(), 1.0e-6f);
    EXPECT_EQ (at44.getFixedAllpassCoefficient(), 0.25f);

    DattorroPlateEngine at48;
    prepareEngine (at48, 48000.0);
    const auto lengths = at48.getLengths();
    EXPECT_EQ (lengths.diffusers, (std::array<int, 4> { 229, 173, 611, 447 }));
    EXPECT_EQ (lengths.modulatedLeft, 1084);
    EXPECT_EQ (lengths.modulatedRight, 1464);
    EXPECT_EQ (lengths.tank1Left, 7182);
    EXPECT_EQ (lengths.tank1Right, 6801);
    EXPECT_EQ (lengths.fixedLeft, 2903);
    EXPECT_EQ (lengths.fixedRight, 4284);
    EXPECT_EQ (lengths.tank2Left, 6000);
    EXPECT_EQ (lengths.tank2Right, 5101);
    EXPECT_EQ (lengths.offset, 5);
    EXPECT_NEAR (at48.getMaximumExcursion(), 77.42f, 0.01f);
    EXPECT_NEAR (at48.getBandwidth(), 0.99098f, 0.00001f);

    DattorroPlateEngine at768;
    prepareEngine (at768, 768000.0);
    EXPECT_EQ (at768.getLengths().offset, 64);
}

TEST (ReverbEngineTest, WidthZeroGivesIdenticalChannelsAndFullWidthDecorrelates)
{
    for (const auto& c : engineCases)
    {
        SCOPED_TRACE (c.name);

        for (float width : { 0.0f, 1.0f })
        {
            auto engine = c.make();
            engine->setWidth (width);
            prepareEngine (*engine, 48000.0);

            auto signal = randomStereo (8192, 3);
            runBlocks (*engine, signal);

            int differing = 0;
            double energyLeft = 0.0, energyRight = 0.0, cross = 0.0;

            for (size_t i = 0; i < signal.left.size(); ++i)
            {
                differing += signal.left[i] != signal.right[i] ? 1 : 0;
                energyLeft += (double) signal.left[i] * signal.left[i];
                energyRight += (double) signal.right[i] * signal.right[i];
                cross += (double) signal.left[i] * signal.right[i];
            }

            EXPECT_GT (energyLeft, 1.0) << "the engine produces a wet signal";

            if (width == 0.0f)
                EXPECT_EQ (differing, 0);
            else
                EXPECT_LT (std::abs (cross) / std::sqrt (energyLeft * energyRight), 0.5);
        }
    }
}

TEST (ReverbEngineTest, EmptyBlockLeavesBothBuffersUntouched)
{
    for (const auto& c : engineCases)
    {
        SCOPED_TRACE (c.name);
        auto engine = c.make();
        prepareEngine (*engine, 48000.0);

        float left[4] { 0.1f, 0.2f, 0.3f, 0.4f };
        float right[4] { -0.1f, -0.2f, -0.3f, -0.4f };
        engine->process (left, right, 0);

        EXPECT_EQ (left[0], 0.1f);
        EXPECT_EQ (left[3], 0.4f);
        EXPECT_EQ (right[0], -0.1f);
        EXPECT_EQ (right[3], -0.4f);
    }
}

TEST (ReverbEngineTest, NonFiniteInputSampleCountsAsSilenceAndLeavesTheTailAsItWas)
{
    for (const auto& c : engineCases)
    {
        SCOPED_TRACE (c.name);

        for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
        {
            auto reference = c.make();
            auto tested = c.make();
            prepareEngine (*reference, 48000.0);
            prepareEngine (*tested, 48000.0);

            Stereo clean (16384);
            clean.left[0] = clean.right[0] = 1.0f;
            Stereo dirty = clean;
            dirty.left[3000] = bad;
            dirty.right[3000] = bad;

            runBlocks (*reference, clean);
            runBlocks (*tested, dirty);

            int mismatches = 0;
            float tailPeak = 0.0f;

            for (size_t i = 0; i < clean.left.size(); ++i)
            {
                ASSERT_TRUE (std::isfinite (dirty.left[i]) && std::isfinite (dirty.right[i])) << "sample " << i;
                mismatches += (clean.left[i] != dirty.left[i] || clean.right[i] != dirty.right[i]) ? 1 : 0;

                if (i > 12000)
                    tailPeak = std::max (tailPeak, std::abs (dirty.left[i]));
            }

            EXPECT_EQ (mismatches, 0);
            EXPECT_GT (tailPeak, 1.0e-5f) << "the tail goes on after the bad sample";
        }
    }
}
