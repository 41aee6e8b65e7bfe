/*
 * Checks two reverb engines, first through their shared interface and then against design figures
 * of their own. The helpers build an engine from a table of factories, pass stereo buffers through
 * it in place, and reduce an impulse response to a decay time by fitting a line to its energy
 * curve. The plate's decay is held against a plain reference tank written out here, so the
 * expected time comes from a second implementation and not from the engine. An engine is prepared
 * and reset before it processes, and tests that need a clean start build a new one.
 */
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

// Holds a factory and not an engine, so each check starts from a new instance with no tail or
// settings left by the check before.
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
    // 512 is also the block size of runBlocks, so no block there is longer than the size announced
    // here.
    engine.prepare (rate, 512);
    engine.reset();
}

// The input and output of a run share these buffers: after runBlocks they hold what the engine
// wrote.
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
        // The last block may be short. 176400 samples make 344 full blocks and one of 272.
        const int n = std::min (512, total - start);
        engine.process (signal.left.data() + start, signal.right.data() + start, n);
    }
}

Stereo randomStereo (int n, int seed)
{
    Stereo s (n);
    // A fixed seed gives the same noise on each run. Both channels draw in turn from one
    // generator, so left and right are unrelated signals.
    juce::Random random (seed);

    for (int i = 0; i < n; ++i)
    {
        s.left[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
        s.right[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
    }

    return s;
}

/** Late reverberation time from an energy-per-sample curve: the Schroeder
    integral, with a line fitted to it between -5 and -35 dB and extended to
    60 dB. */
double fittedLateRt60 (const std::vector<double>& energy, double rate)
{
    // The extra zero at the end lets the backward sum start without a special case. remaining[0]
    // ends up as the total energy, which makes the curve independent of the output level.
    std::vector<double> remaining (energy.size() + 1, 0.0);

    for (size_t i = energy.size(); i-- > 0;)
        remaining[i] = remaining[i + 1] + energy[i];

    double n = 0.0, sumX = 0.0, sumY = 0.0, sumXX = 0.0, sumXY = 0.0;

    for (size_t i = 0; i < energy.size(); ++i)
    {
        // The tiny addend keeps the logarithm finite where no energy remains: it gives -3000 dB,
        // which ends the loop below. Energies are not negative, so the curve does not rise again
        // and one value under -35 dB is enough to stop.
        const double db = 10.0 * std::log10 (remaining[i] / remaining[0] + 1.0e-300);

        if (db > -5.0)
            continue;

        if (db < -35.0)
            break;

        const double x = (double) i / rate;
        n += 1.0;
        sumX += x;
        sumY += db;
        sumXX += x * x;
        sumXY += x * db;
    }

    // Least-squares slope in dB per second. A slope of -30 dB/s gives a time of 2 s. The fit needs
    // at least two samples inside the window, so the response must be long enough to fall below -5
    // dB.
    const double slope = (n * sumXY - sumX * sumY) / (n * sumXX - sumX * sumX);
    return -60.0 / slope;
}

/** The plate engine's impulse response as energy per sample (both channels). */
std::vector<double> plateImpulseEnergy (DattorroPlateEngine& engine, int numSamples)
{
    // Let the parameter ramps settle before the impulse.
    Stereo settle (4096);
    runBlocks (engine, settle);

    // The impulse goes into the same engine without a reset, which keeps the settled parameters.
    // The settling input was silent, so it adds no energy of its own.
    Stereo response (numSamples);
    response.left[0] = response.right[0] = 1.0f;
    runBlocks (engine, response);

    std::vector<double> energy ((size_t) numSamples);

    for (size_t i = 0; i < energy.size(); ++i)
        energy[i] = (double) response.left[i] * response.left[i] + (double) response.right[i] * response.right[i];

    return energy;
}

/** The undamped, unmodulated figure-of-eight tank as designed, with plain
    integer delay lines: each half a 0.7 allpass, a delay, the decay gain, the
    decay allpass and a second delay, the decay gain again on the crossing. Its
    energy decay is the reference for the engine's late decay. */
std::vector<double> designTankImpulseEnergy (double rate, float decaySeconds, int numSamples)
{
    const double scale = rate / DattorroPlateEngine::designRate;
    auto length = [scale] (int design) { return (int) std::lround (design * scale); };

    struct Line
    {
        // One slot more than the delay keeps the slot being written apart from the slot being
        // read, so a read gives the same sample before or after the write of step n. With a delay
        // of 3 and 4 slots, step 5 writes slot 1 and reads slot 2. runHalf uses both orders.
        std::vector<float> samples;
        int delay = 0;

        explicit Line (int d) : samples ((size_t) d + 1, 0.0f), delay (d) {}
        // Before step `delay` nothing has been written that far back. The early 0 also keeps the
        // index from going negative.
        float read (int n) const { return n < delay ? 0.0f : samples[(size_t) ((n - delay) % (int) samples.size())]; }
        void write (int n, float v) { samples[(size_t) (n % (int) samples.size())] = v; }
    };

    struct Half
    {
        Line modulated, delay1, fixed, delay2;
    };

    // Only the left half's four lengths set the gain, and both halves then use it.
    const int loop = length (4453) + length (672) + length (1800) + length (3720);
    // The gain that loses 60 dB over decaySeconds if applied once per loop length. With 15773
    // samples at 44.1 kHz and 20 s it is 10^(-0.0536), about 0.884. Each half applies it twice, so
    // the time fitted to this tank is not the setting itself.
    const float g = std::pow (10.0f, -3.0f * (float) loop / (decaySeconds * (float) rate));
    // Follows the gain within limits: 0.884 + 0.15 is held at 0.5, and a gain near 0 gives 0.15,
    // which is raised to 0.25.
    const float k = juce::jlimit (0.25f, 0.5f, g + 0.15f);

    // The initialisers follow the member order of Half: modulated, delay1, fixed, delay2.
    Half halves[2] { { Line (length (672)), Line (length (4453)), Line (length (1800)), Line (length (3720)) },
                     { Line (length (908)), Line (length (4217)), Line (length (2656)), Line (length (3163)) } };

    auto runHalf = [g, k] (Half& half, int n, float input, float crossing)
    {
        // The allpass reads its line before writing it, because the value written depends on the
        // one read.
        const float v = half.modulated.read (n);
        const float w = input + g * crossing + 0.7f * v;
        half.modulated.write (n, w);
        half.delay1.write (n, v - 0.7f * w);

        const float t = half.delay1.read (n);
        const float fv = half.fixed.read (n);
        const float fw = g * t + k * fv;
        half.fixed.write (n, fw);
        half.delay2.write (n, fv - k * fw);
        return half.delay2.read (n);
    };

    std::vector<double> energy ((size_t) numSamples);
    float rightOut = 0.0f;

    for (int n = 0; n < numSamples; ++n)
    {
        const float input = n == 0 ? 1.0f : 0.0f;
        // The left half gets the right output of the previous sample, the right half the left
        // output of this one. rightOut therefore has to outlive the loop body, and it starts at 0.
        const float leftOut = runHalf (halves[0], n, input, rightOut);
        rightOut = runHalf (halves[1], n, input, leftOut);
        energy[(size_t) n] = (double) leftOut * leftOut + (double) rightOut * rightOut;
    }

    return energy;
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

    // The second preset goes in with no prepare or reset in between, so whatever sounds afterwards
    // was already in the delay lines.
    engine.presetIndex = 1;
    engine.applyAlgorithmPreset (FDNReverbEngine::PRESETS[1]);
    EXPECT_EQ (engine.getDelayLength (0), 503.0f);
    EXPECT_EQ (engine.getNumTaps(), 12);
    EXPECT_EQ (engine.getDampingMinHz(), 2000.0f);
    EXPECT_EQ (engine.getBassCrossoverHz(), 250.0f);

    // The tail of the Hall run keeps sounding through the new preset.
    Stereo silence (512);
    // The input is all zeros, so any output here has to come from the earlier impulse.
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
    // The reference tank's formula gives the same figures: 0.884 at 20 s with the coefficient held
    // at 0.5, and about 10^(-10.7) at 0.1 s with the coefficient raised to 0.25.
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
    // Sixteen times the 5 samples expected at 48 kHz would be about 80, but the offset is expected
    // to stop at 64.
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
            // Set before prepare and reset, because the comparison below starts at sample 0 and
            // leaves no room for a ramp towards the width.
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

            // An engine with no output at all would pass the width 0 check, so some energy is
            // required first.
            EXPECT_GT (energyLeft, 1.0) << "the engine produces a wet signal";

            // At full width the measure is the normalised correlation: 1 for equal channels, near
            // 0 for unrelated ones.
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
        // The pointers are valid and only the count is 0, so this covers the length and not
        // missing buffers.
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
            // Copied before either run, since runBlocks overwrites its buffers. The clean signal
            // is 0 at sample 3000, so exact equality of the outputs means the bad sample was taken
            // as 0.
            Stereo dirty = clean;
            dirty.left[3000] = bad;
            dirty.right[3000] = bad;

            runBlocks (*reference, clean);
            runBlocks (*tested, dirty);

            int mismatches = 0;
            float tailPeak = 0.0f;

            for (size_t i = 0; i < clean.left.size(); ++i)
            {
                // Checked before the comparisons because a NaN would make them meaningless. The
                // assertion ends the whole test at the first such sample.
                ASSERT_TRUE (std::isfinite (dirty.left[i]) && std::isfinite (dirty.right[i])) << "sample " << i;
                mismatches += (clean.left[i] != dirty.left[i] || clean.right[i] != dirty.right[i]) ? 1 : 0;

                // Looks 9000 samples past the bad one, so two engines that had both gone silent
                // would not pass as equal.
                if (i > 12000)
                    tailPeak = std::max (tailPeak, std::abs (dirty.left[i]));
            }

            EXPECT_EQ (mismatches, 0);
            EXPECT_GT (tailPeak, 1.0e-5f) << "the tail goes on after the bad sample";
        }
    }
}

TEST (DattorroPlateEngineTest, UndampedLateDecayFollowsTheTankDesign)
{
    constexpr double rate = 44100.0;

    for (float decay : { 4.0f, 10.0f, 20.0f })
    {
        SCOPED_TRACE (decay);
        const double designRt60 = fittedLateRt60 (designTankImpulseEnergy (rate, decay, (int) (decay * rate)), rate);

        DattorroPlateEngine engine;
        prepareEngine (engine, rate);
        engine.setDecayTime (decay);
        // Damping and modulation are turned off because the reference tank has neither.
        engine.setDamping (0.0f);
        engine.setModulation (0.0f);
        engine.setWidth (1.0f);

        const double measured = fittedLateRt60 (plateImpulseEnergy (engine, (int) (decay * rate)), rate);
        // Compared with the time fitted to the reference, not with the decay setting, and with 10
        // percent allowed either way.
        EXPECT_NEAR (measured, designRt60, 0.1 * designRt60) << "design " << designRt60 << " s";
    }
}

TEST (DattorroPlateEngineTest, DecayControlLengthensTheTailAtDefaultSettings)
{
    constexpr double rate = 48000.0;
    std::vector<double> t30s;

    for (float decay : { 0.5f, 1.0f, 2.0f, 4.0f })
    {
        DattorroPlateEngine engine;
        prepareEngine (engine, rate);
        engine.setDecayTime (decay);
        // The response lasts twice the setting, so 0.5 s gives 48000 samples. Results are stored
        // in rising order of the setting, which the comparison of neighbours relies on.
        t30s.push_back (fittedLateRt60 (plateImpulseEnergy (engine, (int) (2.0f * decay * rate)), rate));
    }

    for (size_t i = 1; i < t30s.size(); ++i)
        EXPECT_GT (t30s[i], 1.05 * t30s[i - 1]) << "setting " << i << ": " << t30s[i] << " s after " << t30s[i - 1] << " s";

    // The setting grows eightfold from first to last, while only a threefold longer tail is asked
    // for. Damping and modulation stay at their defaults here.
    EXPECT_GT (t30s.back(), 3.0 * t30s.front()) << "4 s gives " << t30s.back() << " s, 0.5 s gives " << t30s.front() << " s";
}
