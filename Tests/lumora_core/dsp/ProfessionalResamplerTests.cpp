/*
 * Judges the resampler by its output: sines, impulses and ramps go in, and the length, delay,
 * level and stray tones of the result are checked against the two rates and the reported latency.
 * The helpers stream a signal in blocks, flush the remainder and analyse a windowed stretch in
 * double precision. A stream starts with prepare(), continues with processChannel() and ends with
 * flushChannel() repeated until it returns zero. A quality outside the enum selects linear
 * interpolation without a converter, which several tests cover as well.
 */
#include <gtest/gtest.h>

#include "lumora_core/dsp/ProfessionalResampler.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
using Q = ProfessionalResampler::Quality;

// The phase is worked out from the index each time, so no rounding error builds up over signals of
// several hundred thousand samples.
std::vector<float> sineWave (int n, double frequency, double rate, double amplitude = 0.5)
{
    std::vector<float> samples ((size_t) n);

    for (int i = 0; i < n; ++i)
        samples[(size_t) i] = (float) (amplitude * std::sin (2.0 * pi * frequency * i / rate));

    return samples;
}

/** Resamples one channel in blocks (cycling through blockSizes), then flushes.
    The output room is the resampler's required size for the largest block
    unless `room` is given. */
std::vector<float> resample (ProfessionalResampler& resampler, const std::vector<float>& input,
                             std::vector<int> blockSizes, bool flush, int* streamedCount = nullptr, int room = 0)
{
    std::vector<float> result;
    const int maxBlock = *std::max_element (blockSizes.begin(), blockSizes.end());
    // With a small `room` a call may return fewer samples than its input is worth, and the rest
    // has to come out of later calls or the flush.
    std::vector<float> out ((size_t) (room > 0 ? room : resampler.getRequiredOutputSize (maxBlock)));
    size_t which = 0;

    for (int start = 0; start < (int) input.size();)
    {
        // The sizes are used in turn and start again after the last. The final block is cut to the
        // input that remains.
        const int n = std::min (blockSizes[which++ % blockSizes.size()], (int) input.size() - start);
        const int produced = resampler.processChannel (0, input.data() + start, n, out.data(), (int) out.size());
        result.insert (result.end(), out.begin(), out.begin() + produced);
        // Moves on by the full block however little came out, because the resampler takes in all
        // its input even when the output has no room.
        start += n;
    }

    // Counted before the flush, so a caller can tell what came out while streaming from what was
    // held back.
    if (streamedCount != nullptr)
        *streamedCount = (int) result.size();

    if (flush)
    {
        // One flush returns at most out.size() samples, so it is repeated until nothing is left.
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

// Gives the whole input as a single block and then flushes, which serves as the reference for
// every other way of cutting a stream.
std::vector<float> resampleWhole (Q quality, double from, double to, const std::vector<float>& input)
{
    ProfessionalResampler resampler (1, quality);
    resampler.prepare (from, to, (int) input.size());
    return resample (resampler, input, { (int) input.size() }, true);
}

//==============================================================================
// Spectral measurement in double precision: a Kaiser window (beta 20, side lobes
// near -190 dB) over a stretch of the output, far from both ends of the stream.
constexpr int analysisLength = 1 << 16;
// The stretch ends at output sample 8192 + 65536 = 73728. Signals have to be at least that long,
// as strongestComponent() and amplitudeAt() index without checking; inputLengthFor() provides for
// it.
constexpr int analysisStart = 8192;

std::vector<double> kaiserWindow (int n)
{
    constexpr double beta = 20.0;
    std::vector<double> w ((size_t) n);

    for (int i = 0; i < n; ++i)
    {
        // x runs from -1 to 1 over the window. At both ends the square root is 0 and the weight
        // falls to 1 / I0(20), while near the middle it approaches 1.
        const double x = 2.0 * i / (n - 1) - 1.0;
        w[(size_t) i] = std::cyl_bessel_i (0.0, beta * std::sqrt (1.0 - x * x)) / std::cyl_bessel_i (0.0, beta);
    }

    return w;
}

// Built once and kept, since the loops below call this for each sample and the Bessel functions
// are costly.
const std::vector<double>& window()
{
    static const auto w = kaiserWindow (analysisLength);
    return w;
}

// A sine of amplitude A peaks at about A * sum / 2 in the windowed spectrum. Dividing by this sum
// and doubling, as the two measuring functions do, gives A back.
double windowSum()
{
    double sum = 0.0;

    for (double v : window())
        sum += v;

    return sum;
}

// Radix-2 transform in place, without scaling. The length has to be a power of two, because both
// the reordering and the doubling passes rely on it.
void fft (std::vector<std::complex<double>>& x)
{
    const size_t n = x.size();

    // Puts the input in bit-reversed order, with j counting alongside i from the top bit down. For
    // n = 8, i = 1 pairs with j = 4 and i = 3 with j = 6. Swapping only when i < j keeps a pair
    // from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;

        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;

        j ^= bit;

        if (i < j)
            std::swap (x[i], x[j]);
    }

    // Each pass joins pairs of half-length transforms into one of length len, until one transform
    // spans the whole array.
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const std::complex<double> step = std::polar (1.0, -2.0 * pi / (double) len);

        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w (1.0, 0.0);

            for (size_t k = 0; k < len / 2; ++k, w *= step)
            {
                // Both values have to be read before either is written, as the results go back
                // into the same two places.
                const auto a = x[i + k], b = x[i + k + len / 2] * w;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
            }
        }
    }
}

/** The amplitude of the strongest component of the analysed stretch, leaving
    out 16 bins either side of `exclude` Hz (none when it is negative). */
double strongestComponent (const std::vector<float>& signal, double rate, double exclude)
{
    std::vector<std::complex<double>> x ((size_t) analysisLength);

    for (int i = 0; i < analysisLength; ++i)
        x[(size_t) i] = signal[(size_t) (analysisStart + i)] * window()[(size_t) i];

    fft (x);
    // Usually not a whole number: 1000 Hz at 48 kHz falls at bin 1365.33. The window spreads a
    // tone over several bins around that point, so a band has to be left out and not a single bin.
    const double excludedBin = exclude * analysisLength / rate;
    double strongest = 0.0;

    // Skips bin 0, the constant offset. The upper half of the spectrum only mirrors the lower half
    // for a real signal.
    for (int bin = 1; bin < analysisLength / 2; ++bin)
        if (exclude < 0.0 || std::abs (bin - excludedBin) > 16.0)
            strongest = std::max (strongest, std::abs (x[(size_t) bin]));

    return 2.0 * strongest / windowSum();
}

/** The amplitude of the component at exactly `frequency` Hz. */
double amplitudeAt (const std::vector<float>& signal, double rate, double frequency)
{
    // Correlates with a rotation at the exact frequency. Reading the nearest FFT bin would
    // understate a tone that falls between two bins.
    std::complex<double> sum;
    const double w = 2.0 * pi * frequency / rate;

    for (int i = 0; i < analysisLength; ++i)
        sum += signal[(size_t) (analysisStart + i)] * window()[(size_t) i] * std::polar (1.0, -w * i);

    return 2.0 * std::abs (sum) / windowSum();
}

/** Input long enough for the analysed stretch plus a margin at the end. */
int inputLengthFor (double from, double to)
{
    // Aims at 81920 output samples, which is the stretch with 8192 before and 8192 after it. From
    // 96 kHz to 48 kHz that takes 163840 input samples.
    return (int) std::ceil ((analysisStart * 2 + analysisLength) * from / to);
}

// Meant for the three named qualities only: any other value would also be called "Best".
const char* nameOf (Q quality)
{
    return quality == ProfessionalResampler::Draft ? "Draft" : quality == ProfessionalResampler::Good ? "Good" : "Best";
}
} // namespace

TEST (ProfessionalResampler, UnpreparedOrMissingChannelsDoNothing)
{
    ProfessionalResampler resampler (2, ProfessionalResampler::Best);
    EXPECT_FALSE (resampler.isPrepared());
    EXPECT_EQ (resampler.getSpeedRatio(), 1.0);

    // The output is filled with 7 as a marker, so out[0] still being 7 shows that a refused call
    // wrote nothing.
    std::vector<float> in (100, 0.5f), out (200, 7.0f);
    EXPECT_EQ (resampler.processChannel (0, in.data(), 100, out.data(), 200), 0);
    EXPECT_EQ (out[0], 7.0f);

    resampler.prepare (96000.0, 48000.0, 512);
    // With two channels the valid indices are 0 and 1, so this tries one index beyond each end.
    EXPECT_EQ (resampler.processChannel (2, in.data(), 100, out.data(), 200), 0);
    EXPECT_EQ (resampler.processChannel (-1, in.data(), 100, out.data(), 200), 0);
    EXPECT_EQ (resampler.processChannel (0, in.data(), 100, out.data(), 0), 0); // no room
    EXPECT_EQ (out[0], 7.0f);
}

TEST (ProfessionalResampler, UnusableRatesNeitherDivideByZeroNorHang)
{
    for (auto rates : { std::pair { 48000.0, 0.0 }, std::pair { 0.0, 48000.0 }, std::pair { -44100.0, 48000.0 },
                        std::pair { std::nan (""), 48000.0 }, std::pair { 48000.0, HUGE_VAL } })
    {
        ProfessionalResampler resampler (1, ProfessionalResampler::Good);
        resampler.prepare (rates.first, rates.second, 512);
        EXPECT_FALSE (resampler.isPrepared());
        // After unusable rates the size is the fixed 64 alone, which differs from the 584 that a
        // resampler never prepared gives for the same block.
        EXPECT_EQ (resampler.getRequiredOutputSize (512), 64);
        EXPECT_EQ (resampler.getLatencySamples(), 0);

        std::vector<float> in (512, 0.5f), out (600);
        EXPECT_EQ (resampler.processChannel (0, in.data(), 512, out.data(), 600), 0);
        EXPECT_EQ (resampler.flushChannel (0, out.data(), 600), 0);
    }
}

TEST (ProfessionalResampler, RequiredOutputSize)
{
    ProfessionalResampler unity (1, ProfessionalResampler::Best);
    // Without prepare() the ratio counts as 1, and the size is 512 + 8 + 64.
    EXPECT_EQ (unity.getRequiredOutputSize (512), 584);

    ProfessionalResampler half (1, ProfessionalResampler::Best);
    half.prepare (96000.0, 48000.0, 512);
    EXPECT_EQ (half.getRequiredOutputSize (512), 256 + 8 + 64);

    ProfessionalResampler up (1, ProfessionalResampler::Best);
    up.prepare (44100.0, 48000.0, 512);
    // One input sample is worth 48000 / 44100 = 1.09 output samples, which rounds up to 2 before
    // the extra room is added.
    EXPECT_EQ (up.getRequiredOutputSize (1), 2 + 8 + 64);
}

TEST (ProfessionalResampler, NearUnityRatioCopiesTheInput)
{
    ProfessionalResampler resampler (1, ProfessionalResampler::Best);
    // The rates differ by about 0.05 percent, near enough for the resampler to treat them as equal
    // and pass samples through without a converter or a delay.
    resampler.prepare (44100.0, 44120.0, 512);
    EXPECT_FALSE (resampler.getChannel (0)->hasConverter());
    EXPECT_EQ (resampler.getLatencySamples(), 0);

    const auto input = sineWave (1000, 440.0, 44100.0);
    const auto output = resample (resampler, input, { 512 }, true);
    EXPECT_EQ (output, input);
}

TEST (ProfessionalResampler, AStreamGivesItsLengthDividedByTheRatio)
{
    // 100 samples at ratio 2: 50 in all, some held back until the flush. Input
    // given with no output room is kept, not lost.
    for (auto quality : { ProfessionalResampler::Draft, ProfessionalResampler::Good, ProfessionalResampler::Best })
    {
        ProfessionalResampler resampler (1, quality);
        resampler.prepare (96000.0, 48000.0, 100);
        ASSERT_TRUE (resampler.getChannel (0)->hasConverter());

        const auto input = sineWave (100, 1000.0, 96000.0);
        int streamed = 0;
        const auto whole = resample (resampler, input, { 100 }, true, &streamed);
        EXPECT_LE (streamed, 50) << nameOf (quality);
        EXPECT_EQ ((int) whole.size(), 50) << nameOf (quality);

        // The flush above ended the stream, so a new prepare() is needed before the same channel
        // accepts input again.
        resampler.prepare (96000.0, 48000.0, 100);
        std::vector<float> out (300, 7.0f);
        // All 100 samples go in with no room for output. The call returns 0, and the flush below
        // must then yield the very samples of the ordinary run.
        EXPECT_EQ (resampler.processChannel (0, input.data(), 100, out.data(), 0), 0);
        EXPECT_EQ (out[0], 7.0f);
        std::vector<float> later;

        while (const int n = resampler.flushChannel (0, out.data(), 300))
            later.insert (later.end(), out.begin(), out.begin() + n);

        EXPECT_EQ (later, whole) << nameOf (quality);
        EXPECT_EQ (resampler.processChannel (0, input.data(), 100, out.data(), 300), 0); // the stream has ended
    }

    // The stateless linear interpolation of an unknown quality.
    ProfessionalResampler linear (1, static_cast<ProfessionalResampler::Quality> (9));
    linear.prepare (96000.0, 48000.0, 100);
    EXPECT_FALSE (linear.getChannel (0)->hasConverter());
    std::vector<float> ramp (100), out (300);
    for (int i = 0; i < 100; ++i)
        ramp[(size_t) i] = (float) i;
    // Each ramp sample equals its own index, and at ratio 2 output j reads input position 2 * j.
    // The last output, number 49, is therefore 98.
    EXPECT_EQ (linear.processChannel (0, ramp.data(), 100, out.data(), 300), 50);
    EXPECT_EQ (out[49], 98.0f);
    // Linear interpolation holds nothing back, so there is nothing to flush.
    EXPECT_EQ (linear.flushChannel (0, out.data(), 300), 0);
}

TEST (ProfessionalResampler, TenSecondsAt96kIn512BlocksGiveExactly480000Samples)
{
    // 100 Hz: one period (480 output samples) is longer than any delay, so the
    // fitted delay is unambiguous.
    const auto input = sineWave (960000, 100.0, 96000.0);

    for (auto quality : { ProfessionalResampler::Draft, ProfessionalResampler::Good, ProfessionalResampler::Best })
    {
        ProfessionalResampler resampler (1, quality);
        resampler.prepare (96000.0, 48000.0, 512);
        int streamed = 0;
        const auto output = resample (resampler, input, { 512 }, true, &streamed);

        EXPECT_LE (streamed, 480000) << nameOf (quality);
        EXPECT_EQ ((int) output.size(), 480000 + resampler.getLatencySamples()) << nameOf (quality);

        // Fit a 100 Hz sine at 48 kHz to the output: its delay is the reported latency.
        const double w = 2.0 * pi * 100.0 / 48000.0;
        double s = 0.0, c = 0.0;
        // 470400 samples are exactly 980 periods of 480, so the sine and cosine sums do not leak
        // into each other. It also keeps clear of both ends of the stream.
        const int first = 4800, last = 475200; // a whole number of periods

        for (int j = first; j < last; ++j)
        {
            s += output[(size_t) j] * std::sin (w * j);
            c += output[(size_t) j] * std::cos (w * j);
        }

        // The sums are doubled because sin² and cos² each average one half over whole periods.
        const double a = 2.0 * s / (last - first), b = 2.0 * c / (last - first);
        // A sine delayed by d samples is a * sin(wj) + b * cos(wj) with b / a = -tan(w * d), hence
        // the minus sign.
        const double delay = -std::atan2 (b, a) / w;
        EXPECT_NEAR (delay, resampler.getLatencySamples(), 0.01) << nameOf (quality);
        // The input has an amplitude of 0.5, so this checks that the level is kept.
        EXPECT_NEAR (std::sqrt (a * a + b * b), 0.5, 0.001) << nameOf (quality);

        // And no sample strays from that sine: nothing was injected at block boundaries.
        const float amplitude = (float) std::sqrt (a * a + b * b);
        float worst = 0.0f;

        for (int j = first; j < last; ++j)
            worst = std::max (worst, std::abs (output[(size_t) j] - amplitude * (float) std::sin (w * (j - delay))));

        EXPECT_LT (worst, 1.0e-4f) << nameOf (quality);
    }
}

TEST (ProfessionalResampler, ReportedLatencyMatchesTheDelayOfAnImpulse)
{
    // The impulse sits where an output sample falls exactly on it, so the peak of
    // the response, refined by a parabola through its neighbours, is its delay.
    struct Case { Q quality; double from, to; int impulseAt; };
    // The positions give whole output samples: 4000 becomes 2000 at 48 kHz and 3675 at 44.1 kHz,
    // and 4410 becomes 4800 going up. The last row takes the linear path.
    const Case cases[] = {
        { ProfessionalResampler::Draft, 96000.0, 48000.0, 4000 }, { ProfessionalResampler::Good, 96000.0, 48000.0, 4000 },
        { ProfessionalResampler::Best, 96000.0, 48000.0, 4000 },  { ProfessionalResampler::Draft, 48000.0, 44100.0, 4000 },
        { ProfessionalResampler::Good, 48000.0, 44100.0, 4000 },  { ProfessionalResampler::Best, 48000.0, 44100.0, 4000 },
        { ProfessionalResampler::Draft, 44100.0, 48000.0, 4410 }, { ProfessionalResampler::Good, 44100.0, 48000.0, 4410 },
        { ProfessionalResampler::Best, 44100.0, 48000.0, 4410 },  { static_cast<Q> (7), 96000.0, 48000.0, 4000 },
    };

    double worstError = 0.0;

    for (const auto& c : cases)
    {
        std::vector<float> input (20000, 0.0f);
        input[(size_t) c.impulseAt] = 1.0f;

        ProfessionalResampler resampler (1, c.quality);
        resampler.prepare (c.from, c.to, 512);
        const auto output = resample (resampler, input, { 512 }, true);

        const auto peak = (int) (std::max_element (output.begin(), output.end()) - output.begin());
        const double y0 = output[(size_t) peak - 1], y1 = output[(size_t) peak], y2 = output[(size_t) peak + 1];
        const double curvature = y0 - 2.0 * y1 + y2;
        // The top of a parabola through three points lies half of (y0 - y2) / curvature away from
        // the middle one. Equal neighbours give no shift, as with 0, 1, 0 from the linear path.
        // The check avoids dividing by zero when the three points lie on a line.
        const double refined = peak + (curvature != 0.0 ? 0.5 * (y0 - y2) / curvature : 0.0);
        // Subtracts the place where the impulse would land without any delay, in output samples.
        const double delay = refined - c.impulseAt * c.to / c.from;

        // Well inside the half sample a render loop could tolerate.
        EXPECT_NEAR (delay, resampler.getLatencySamples(), 0.05) << (int) c.quality << " " << c.from << " to " << c.to;
        worstError = std::max (worstError, std::abs (delay - resampler.getLatencySamples()));
    }

    std::printf ("  latency error against an impulse: %.2g output samples at worst\n", worstError);
}

TEST (ProfessionalResampler, AliasesAndImagesAreRejected)
{
    // Tones above half the lower rate must not fold back when downsampling;
    // tones below it must leave no image above it when upsampling. The level is
    // that of the strongest component besides the wanted tone, against the tone.
    struct Case { double from, to; std::vector<double> tones; };
    // The first two rows hold tones above half the output rate: at 48 kHz, 24300 Hz would fold
    // back to 23700 Hz. The last row holds tones below half the input rate, where 21950 Hz would
    // leave an image at 22150 Hz.
    const Case cases[] = {
        { 96000.0, 48000.0, { 24300.0, 26000.0, 30000.0, 40000.0, 47000.0 } },
        { 48000.0, 44100.0, { 22200.0, 22800.0, 23800.0 } },
        { 44100.0, 48000.0, { 1000.0, 12000.0, 19000.0, 20500.0, 21500.0, 21950.0 } },
    };
    struct Floor { Q quality; double rejectionDb; };
    // The limits are set for each quality separately and do not rise in order: the one for Good is
    // the lowest.
    const Floor floors[] = { { ProfessionalResampler::Draft, 100.0 }, { ProfessionalResampler::Good, 96.0 },
                             { ProfessionalResampler::Best, 120.0 } };

    std::printf ("  alias/image rejection (dB, worst tone):");

    for (const auto& c : cases)
    {
        for (const auto& f : floors)
        {
            // Starts at infinity because the worst tone is the one with the smallest rejection.
            double worst = HUGE_VAL;

            for (double tone : c.tones)
            {
                const auto output = resampleWhole (f.quality, c.from, c.to, sineWave (inputLengthFor (c.from, c.to), tone, c.from));
                // A tone below half the lower rate should survive, so it is left out of the
                // search. Any other should vanish, and -1 then makes the search cover everything.
                const double wanted = tone < 0.5 * std::min (c.from, c.to) ? tone : -1.0;
                const double spur = strongestComponent (output, c.to, wanted);
                // Measured against the input amplitude of 0.5, so a stray tone of 5.0e-6 counts as
                // 100 dB. The lower bound of 1.0e-15 keeps the logarithm finite when the output is
                // silent.
                const double rejection = -20.0 * std::log10 (std::max (spur, 1.0e-15) / 0.5);
                EXPECT_GE (rejection, f.rejectionDb) << nameOf (f.quality) << " " << c.from << " to " << c.to << ", tone " << tone;
                worst = std::min (worst, rejection);
            }

            std::printf (" %s %g->%g %.1f;", nameOf (f.quality), c.from / 1000.0, c.to / 1000.0, worst);
        }
    }

    std::printf ("\n");
}

TEST (ProfessionalResampler, PassbandIsFlatUpTo45PercentOfTheLowerRate)
{
    // Good and Best within 0.01 dB; Draft within 0.25 dB.
    struct Case { double from, to; };
    const Case cases[] = { { 96000.0, 48000.0 }, { 48000.0, 44100.0 }, { 44100.0, 48000.0 } };

    std::printf ("  passband error (dB, worst up to 0.45 x lower rate):");

    struct Tolerance { Q quality; double db; };
    const Tolerance tolerances[] = { { ProfessionalResampler::Draft, 0.25 }, { ProfessionalResampler::Good, 0.01 },
                                     { ProfessionalResampler::Best, 0.01 } };

    for (const auto [quality, tolerance] : tolerances)
    {
        for (const auto& c : cases)
        {
            const double lower = std::min (c.from, c.to);
            double worst = 0.0;

            // The three highest tones scale with the lower rate: 0.45 of it is 21600 Hz for 48 kHz
            // and 19845 Hz for 44.1 kHz.
            for (double tone : { 20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 0.40 * lower, 0.43 * lower, 0.45 * lower })
            {
                const auto output = resampleWhole (quality, c.from, c.to, sineWave (inputLengthFor (c.from, c.to), tone, c.from));
                // Zero dB means the amplitude of 0.5 came through unchanged. A drop to 0.4994 is
                // already about -0.0104 dB, just outside the limit for Good and Best.
                const double errorDb = 20.0 * std::log10 (amplitudeAt (output, c.to, tone) / 0.5);
                EXPECT_NEAR (errorDb, 0.0, tolerance) << nameOf (quality) << " " << c.from << " to " << c.to << ", tone " << tone;

                // Compares magnitudes but keeps the sign, so the printed figure tells a loss from
                // a gain.
                if (std::abs (errorDb) > std::abs (worst))
                    worst = errorDb;
            }

            std::printf (" %s %g->%g %+.4f;", nameOf (quality), c.from / 1000.0, c.to / 1000.0, worst);
        }
    }

    std::printf ("\n");
}

TEST (ProfessionalResampler, AnySplitOfAStreamGivesTheSameSamples)
{
    // The same stream cut differently, or given little output room, gives the
    // same samples, bit for bit, and all of them.
    struct Case { Q quality; double from, to; };
    const Case cases[] = {
        { ProfessionalResampler::Best, 96000.0, 48000.0 },  { ProfessionalResampler::Good, 44100.0, 48000.0 },
        { ProfessionalResampler::Best, 44100.0, 48000.0 },  { ProfessionalResampler::Draft, 48000.0, 44100.0 },
        { ProfessionalResampler::Best, 22050.0, 96000.0 },  { ProfessionalResampler::Good, 192000.0, 44100.0 },
        { static_cast<Q> (5), 96000.0, 48000.0 },
    };

    // Made as if at 48 kHz whatever the rates of the case, since only the equality of the outputs
    // matters here and not the pitch.
    const auto input = sineWave (30000, 997.0, 48000.0);

    for (const auto& c : cases)
    {
        const auto reference = resampleWhole (c.quality, c.from, c.to, input);
        // The length must be the exact quotient rounded to a whole sample: 30000 samples from 44.1
        // to 48 kHz come to 32653.06, so 32653 are expected.
        EXPECT_NEAR ((double) reference.size(), 30000.0 * c.to / c.from, 0.5) << c.from << " to " << c.to;

        // Each way of cutting gets a resampler of its own, prepared for a different largest block.
        // That size must not influence the samples either.
        ProfessionalResampler blocks (1, c.quality), ragged (1, c.quality), single (1, c.quality), cramped (1, c.quality);
        blocks.prepare (c.from, c.to, 512);
        ragged.prepare (c.from, c.to, 700);
        single.prepare (c.from, c.to, 1);
        cramped.prepare (c.from, c.to, 700);

        const bool streams = blocks.getChannel (0)->hasConverter();
        // The linear path passes this check as well: its ratio is 2 and each 512-sample block
        // starts at an even input position, so no output falls between two blocks.
        EXPECT_EQ (resample (blocks, input, { 512 }, true), reference) << c.from << " to " << c.to;

        if (! streams)
            continue; // the linear fallback carries nothing from one block to the next

        EXPECT_EQ (resample (ragged, input, { 1, 2, 3, 700, 5, 64 }, true), reference) << c.from << " to " << c.to;
        EXPECT_EQ (resample (single, input, { 1 }, true), reference) << c.from << " to " << c.to;
        // Room for only 3 samples per call makes output pile up inside the resampler, and it still
        // has to come out complete and in order.
        EXPECT_EQ (resample (cramped, input, { 1, 2, 3, 700, 5, 64 }, true, nullptr, 3), reference) << c.from << " to " << c.to;
    }
}

TEST (ProfessionalResampler, ChannelsOfOneResamplerAgree)
{
    const auto input = sineWave (5000, 3000.0, 44100.0);
    ProfessionalResampler stereo (2, ProfessionalResampler::Best);
    stereo.prepare (44100.0, 48000.0, 512);
    std::vector<float> out0 ((size_t) stereo.getRequiredOutputSize (512)), out1 (out0.size());
    int total = 0;

    // Uses whole blocks only, nine of them, and leaves the last 392 input samples unused.
    for (int start = 0; start + 512 <= 5000; start += 512)
    {
        // The channels take turns block by block, so any history shared between them would make
        // their outputs differ.
        const int a = stereo.processChannel (0, input.data() + start, 512, out0.data(), (int) out0.size());
        const int b = stereo.processChannel (1, input.data() + start, 512, out1.data(), (int) out1.size());
        // Equal counts have to be established first, because the comparison below reads `a`
        // samples from both buffers.
        ASSERT_EQ (a, b);
        ASSERT_TRUE (std::equal (out0.begin(), out0.begin() + a, out1.begin()));
        total += a;
    }

    EXPECT_GT (total, 0);
}

TEST (ProfessionalResampler, GoodAndBestDiffer)
{
    // Two converters, not one under two names: Best's stopband is deeper.
    const auto input = sineWave (inputLengthFor (96000.0, 48000.0), 30000.0, 96000.0);
    // 30 kHz lies above the 24 kHz limit of the output, so whatever is found is leakage. The -1
    // leaves no frequency out of the search.
    const double good = strongestComponent (resampleWhole (ProfessionalResampler::Good, 96000.0, 48000.0, input), 48000.0, -1.0);
    const double best = strongestComponent (resampleWhole (ProfessionalResampler::Best, 96000.0, 48000.0, input), 48000.0, -1.0);
    EXPECT_LT (best, good);
}

TEST (ProfessionalResampler, SecondPrepareStartsFromSilence)
{
    const auto input = sineWave (2048, 500.0, 96000.0);
    ProfessionalResampler resampler (1, ProfessionalResampler::Best);

    resampler.prepare (96000.0, 48000.0, 2048);
    const auto first = resample (resampler, input, { 2048 }, true);

    // The first run has been flushed to its end, so this call must both reopen the stream and
    // clear the filter history. Leftovers would alter the first samples of the second run.
    resampler.prepare (96000.0, 48000.0, 2048);
    const auto second = resample (resampler, input, { 2048 }, true);
    EXPECT_EQ (first, second);
    // 2048 samples at ratio 2 give 1024, with nothing added for the converter's delay.
    EXPECT_EQ ((int) first.size(), 1024);
}
