#include <gtest/gtest.h>

#include "lumora_core/dsp/ProfessionalResampler.h"

#include <cmath>

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

std::vector<float> sineWave (int n, double frequency, double rate)
{
    std::vector<float> samples ((size_t) n);

    for (int i = 0; i < n; ++i)
        samples[(size_t) i] = 0.5f * (float) std::sin (2.0 * pi * frequency * i / rate);

    return samples;
}

/** Resamples one channel in blocks (cycling through blockSizes), then flushes. */
std::vector<float> resample (ProfessionalResampler& resampler, const std::vector<float>& input,
                             std::vector<int> blockSizes, bool flush, int* streamedCount = nullptr)
{
    std::vector<float> result;
    const int maxBlock = *std::max_element (blockSizes.begin(), blockSizes.end());
    std::vector<float> out ((size_t) resampler.getRequiredOutputSize (maxBlock));
    size_t which = 0;

    for (int start = 0; start < (int) input.size();)
    {
        const int n = std::min (blockSizes[which++ % blockSizes.size()], (int) input.size() - start);
        const int produced = resampler.processChannel (0, input.data() + start, n, out.data(), (int) out.size());
        result.insert (result.end(), out.begin(), out.begin() + produced);
        start += n;
    }

    if (streamedCount != nullptr)
        *streamedCount = (int) result.size();

    if (flush)
    {
        for (;;)
        {
            const int produced = resampler.flushChannel (0, out.data(), (int) out.size());

            if (produced == 0)
                break;

            result.insert (result.end(), out.begin(), out.begin() + produced);
        }
    }

    return result;
}
} // namespace

TEST (ProfessionalResampler, UnpreparedOrMissingChannelsDoNothing)
{
    ProfessionalResampler resampler (2, ProfessionalResampler::Best);
    EXPECT_FALSE (resampler.isPrepared());
    EXPECT_EQ (resampler.getSpeedRatio(), 1.0);

    std::vector<float> in (100, 0.5f), out (200, 7.0f);
    EXPECT_EQ (resampler.processChannel (0, in.data(), 100, out.data(), 200), 0);
    EXPECT_EQ (out[0], 7.0f);

    resampler.prepare (96000.0, 48000.0, 512);
    EXPECT_EQ (resampler.processChannel (2, in.data(), 100, out.data(), 200), 0);
    EXPECT_EQ (resampler.processChannel (-1, in.data(), 100, out.data(), 200), 0);
    EXPECT_EQ (resampler.processChannel (0, in.data(), 100, out.data(), 0), 0); // no room
}

TEST (ProfessionalResampler, UnusableRatesNeitherDivideByZeroNorHang)
{
    for (auto rates : { std::pair { 48000.0, 0.0 }, std::pair { 0.0, 48000.0 }, std::pair { -44100.0, 48000.0 },
                        std::pair { std::nan (""), 48000.0 }, std::pair { 48000.0, HUGE_VAL } })
    {
        ProfessionalResampler resampler (1, ProfessionalResampler::Good);
        resampler.prepare (rates.first, rates.second, 512);
        EXPECT_FALSE (resampler.isPrepared());
        EXPECT_EQ (resampler.getRequiredOutputSize (512), 64);
        EXPECT_EQ (resampler.getLatencySamples(), 0);

        std::vector<float> in (512, 0.5f), out (600);
        EXPECT_EQ (resampler.processChannel (0, in.data(), 512, out.data(), 600), 0);
    }
}

TEST (ProfessionalResampler, RequiredOutputSizeAndLatency)
{
    ProfessionalResampler unity (1, ProfessionalResampler::Best);
    EXPECT_EQ (unity.getRequiredOutputSize (512), 584);

    struct Case { ProfessionalResampler::Quality quality; double from, to; int latency; };
    const Case cases[] = {
        { ProfessionalResampler::Best, 44100.0, 88200.0, 200 },  // 100 / 0.5
        { ProfessionalResampler::Best, 96000.0, 48000.0, 50 },
        { ProfessionalResampler::Good, 96000.0, 48000.0, 50 },
        { ProfessionalResampler::Draft, 48000.0, 44100.0, 1 },   // 2 / 1.088
        { ProfessionalResampler::Draft, 44100.0, 88200.0, 4 },
        { ProfessionalResampler::Best, 44100.0, 44120.0, 0 },    // a plain copy does not delay
        { static_cast<ProfessionalResampler::Quality> (7), 96000.0, 48000.0, 0 },
    };

    for (const auto& c : cases)
    {
        ProfessionalResampler resampler (1, c.quality);
        resampler.prepare (c.from, c.to, 512);
        EXPECT_EQ (resampler.getLatencySamples(), c.latency) << (int) c.quality << " " << c.from << " " << c.to;
    }

    ProfessionalResampler half (1, ProfessionalResampler::Best);
    half.prepare (96000.0, 48000.0, 512);
    EXPECT_EQ (half.getRequiredOutputSize (512), 256 + 8 + 64);
}

TEST (ProfessionalResampler, NearUnityRatioCopiesTheInput)
{
    ProfessionalResampler resampler (1, ProfessionalResampler::Best);
    resampler.prepare (44100.0, 44120.0, 512);

    const auto input = sineWave (1000, 440.0, 44100.0);
    const auto output = resample (resampler, input, { 512 }, true);
    EXPECT_EQ (output, input);
}

TEST (ProfessionalResampler, EveryOutputComesFromRealInput)
{
    // 100 samples at ratio 2 support exactly 50 outputs: none is computed on zeros.
    for (auto quality : { ProfessionalResampler::Draft, ProfessionalResampler::Good })
    {
        ProfessionalResampler resampler (1, quality);
        resampler.prepare (96000.0, 48000.0, 100);

        std::vector<float> in (100, 0.25f), out (300);
        EXPECT_EQ (resampler.processChannel (0, in.data(), 100, out.data(), 300), 50);
        EXPECT_EQ (resampler.getChannel (0)->getNumCarriedSamples(), 1); // the 100th waits for the next output
    }

    // The stateless linear interpolation of an unknown quality.
    ProfessionalResampler linear (1, static_cast<ProfessionalResampler::Quality> (9));
    linear.prepare (96000.0, 48000.0, 100);
    std::vector<float> ramp (100), out (300);
    for (int i = 0; i < 100; ++i)
        ramp[(size_t) i] = (float) i;
    EXPECT_EQ (linear.processChannel (0, ramp.data(), 100, out.data(), 300), 50);
    EXPECT_EQ (out[49], 98.0f);
    EXPECT_EQ (linear.flushChannel (0, out.data(), 300), 0);
}

TEST (ProfessionalResampler, TenSecondsAt96kIn512BlocksGiveExactly480000Samples)
{
    // 100 Hz: one period (480 output samples) is longer than any latency, so the
    // fitted delay is unambiguous.
    const auto input = sineWave (960000, 100.0, 96000.0);

    for (auto quality : { ProfessionalResampler::Draft, ProfessionalResampler::Good, ProfessionalResampler::Best })
    {
        ProfessionalResampler resampler (1, quality);
        resampler.prepare (96000.0, 48000.0, 512);
        int streamed = 0;
        const auto output = resample (resampler, input, { 512 }, true, &streamed);

        EXPECT_EQ (streamed, 480000) << (int) quality;
        EXPECT_EQ ((int) output.size(), 480000 + resampler.getLatencySamples()) << (int) quality;

        // Fit a 100 Hz sine at 48 kHz to the output: its delay is the reported latency.
        const double w = 2.0 * pi * 100.0 / 48000.0;
        double s = 0.0, c = 0.0;
        const int first = 4800, last = 475200; // a whole number of periods

        for (int j = first; j < last; ++j)
        {
            s += output[(size_t) j] * std::sin (w * j);
            c += output[(size_t) j] * std::cos (w * j);
        }

        const double a = 2.0 * s / (last - first), b = 2.0 * c / (last - first);
        const double delay = -std::atan2 (b, a) / w;
        EXPECT_NEAR (delay, resampler.getLatencySamples(), 0.05) << (int) quality;
        EXPECT_NEAR (std::sqrt (a * a + b * b), 0.5, 0.01) << (int) quality;

        // And no sample strays from that sine: nothing was injected at block boundaries.
        const float amplitude = (float) std::sqrt (a * a + b * b);
        float worst = 0.0f;

        for (int j = first; j < last; ++j)
            worst = std::max (worst, std::abs (output[(size_t) j] - amplitude * (float) std::sin (w * (j - delay))));

        EXPECT_LT (worst, 1.0e-3f) << (int) quality;
    }
}

TEST (ProfessionalResampler, BlockBoundariesLeaveNoTrace)
{
    // The same stream cut differently gives the same samples, bit for bit.
    struct Case { ProfessionalResampler::Quality quality; double from, to; };
    const Case cases[] = {
        { ProfessionalResampler::Best, 96000.0, 48000.0 },
        { ProfessionalResampler::Good, 44100.0, 48000.0 },
        { ProfessionalResampler::Draft, 48000.0, 44100.0 },
        { ProfessionalResampler::Best, 22050.0, 96000.0 },
        { ProfessionalResampler::Draft, 192000.0, 44100.0 },
    };

    const auto input = sineWave (30000, 997.0, 48000.0);

    for (const auto& c : cases)
    {
        ProfessionalResampler whole (1, c.quality), blocks (1, c.quality), ragged (1, c.quality);
        whole.prepare (c.from, c.to, 30000);
        blocks.prepare (c.from, c.to, 512);
        ragged.prepare (c.from, c.to, 700);

        const auto reference = resample (whole, input, { 30000 }, true);
        EXPECT_EQ (resample (blocks, input, { 512 }, true), reference) << c.from << " to " << c.to;
        EXPECT_EQ (resample (ragged, input, { 1, 2, 3, 700, 5, 64 }, true), reference) << c.from << " to " << c.to;
    }
}

TEST (ProfessionalResampler, GoodAndBestSoundAlikeAndChannelsAgree)
{
    const auto input = sineWave (5000, 3000.0, 44100.0);
    ProfessionalResampler good (1, ProfessionalResampler::Good), best (1, ProfessionalResampler::Best);
    good.prepare (44100.0, 48000.0, 512);
    best.prepare (44100.0, 48000.0, 512);
    EXPECT_EQ (resample (good, input, { 512 }, true), resample (best, input, { 512 }, true));

    ProfessionalResampler stereo (2, ProfessionalResampler::Best);
    stereo.prepare (44100.0, 48000.0, 512);
    std::vector<float> out0 ((size_t) stereo.getRequiredOutputSize (512)), out1 (out0.size());

    for (int start = 0; start + 512 <= 5000; start += 512)
    {
        const int a = stereo.processChannel (0, input.data() + start, 512, out0.data(), (int) out0.size());
        const int b = stereo.processChannel (1, input.data() + start, 512, out1.data(), (int) out1.size());
        ASSERT_EQ (a, b);
        ASSERT_TRUE (std::equal (out0.begin(), out0.begin() + a, out1.begin()));
    }
}

TEST (ProfessionalResampler, SecondPrepareStartsFromSilence)
{
    const auto input = sineWave (2048, 500.0, 96000.0);
    ProfessionalResampler resampler (1, ProfessionalResampler::Best);

    resampler.prepare (96000.0, 48000.0, 2048);
    const auto first = resample (resampler, input, { 2048 }, false);

    resampler.prepare (96000.0, 48000.0, 2048);
    const auto second = resample (resampler, input, { 2048 }, false);
    EXPECT_EQ (first, second);
}
