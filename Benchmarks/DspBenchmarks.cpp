// Speed of the streaming DSP utilities against libebur128 and real time, on one
// core, over 60 seconds of stereo material. The ratios are printed at the end.

#include <benchmark/benchmark.h>

#include "lumora_core/dsp/LoudnessMeter.h"
#include "lumora_core/dsp/NonFiniteSamples.h"
#include "lumora_core/dsp/StreamingLimiter.h"
#include "lumora_core/dsp/StreamingLoudnessAdapter.h"
#include "lumora_core/dsp/TruePeakMeter.h"

#include "CoreAffinity.h"
#include "ProgrammeMaterial.h"

#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{
constexpr int numChannels = 2;
constexpr double seconds = 60.0;
// At 48 kHz the 60 s of material is 2,880,000 frames, which makes 703 full blocks and a last one
// of 512 frames, so each loop over the material has to cope with a short final block.
constexpr int blockSize = 4096;

/** Programme-like material: two tones and filtered noise, planar and interleaved. */
struct Material : ProgrammeMaterial
{
    Material (double rate, float gain)
        : ProgrammeMaterial (numChannels, rate, seconds, { 42, 0.95f, 0.05f, 0.4f, 3150.0, 0.2f, 2.0f, gain })
    {
    }

    /** Non-owning buffers over consecutive blocks of the planar material. */
    std::vector<juce::AudioBuffer<float>> blocks (int size)
    {
        // The buffers point into planar, so the material must outlive them, and a write through
        // one of them changes the material for every later user.
        std::vector<juce::AudioBuffer<float>> result;

        for (int start = 0; start < frames; start += size)
        {
            // This array lives for one pass only; the buffer copies the pointers out of it, not
            // the samples.
            float* channels[numChannels];

            for (int ch = 0; ch < numChannels; ++ch)
                channels[ch] = planar[(size_t) ch].data() + start;

            result.emplace_back (channels, numChannels, std::min (size, frames - start));
        }

        return result;
    }
};

Material& material48k()
{
    // Built on the first call and then shared. The benchmarks call this before their timed loop,
    // so generating the samples is never part of a result.
    static Material m (48000.0, 0.5f);
    return m;
}

Material& hotMaterial48k()
{
    static Material m (48000.0, 1.5f); // well above the limiter's ceiling
    return m;
}

void BM_StreamingLoudnessAdapter (benchmark::State& state)
{
    auto blocks = material48k().blocks (blockSize);

    for (auto _ : state)
    {
        // A fresh adapter for each pass keeps loudness from accumulating across passes. Set-up is
        // timed here just as init and destroy are in the libebur128 reference, which keeps the
        // ratio fair.
        lumora::StreamingLoudnessAdapter adapter;
        adapter.prepare (48000.0, juce::AudioChannelSet::stereo());

        for (auto& block : blocks)
            adapter.processBlock (block);

        benchmark::DoNotOptimize (adapter.meter.getIntegratedLoudness());
    }
}

void BM_Libebur128Integrated (benchmark::State& state)
{
    auto& m = material48k();

    for (auto _ : state)
    {
        // The same mode as the meter uses.
        auto* st = ebur128_init (numChannels, 48000, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);

        // The offset counts interleaved samples while the length counts frames: block two starts
        // at frame 4096, which is sample 8192.
        for (int start = 0; start < m.frames; start += blockSize)
            ebur128_add_frames_float (st, m.interleaved.data() + (size_t) start * numChannels,
                                      (size_t) std::min (blockSize, m.frames - start));

        double loudness = 0.0;
        ebur128_loudness_global (st, &loudness);
        benchmark::DoNotOptimize (loudness);
        ebur128_destroy (&st);
    }
}

void BM_TruePeakMeter (benchmark::State& state)
{
    auto blocks = material48k().blocks (blockSize);

    for (auto _ : state)
    {
        lumora::TruePeakMeter meter (numChannels);
        meter.prepare (48000.0, blockSize, numChannels);

        for (auto& block : blocks)
            meter.processBlock (block);

        benchmark::DoNotOptimize (meter.getMaxPeakDb());
    }
}

void BM_Libebur128TruePeak (benchmark::State& state)
{
    auto& m = material48k();

    for (auto _ : state)
    {
        auto* st = ebur128_init (numChannels, 48000, EBUR128_MODE_TRUE_PEAK);

        for (int start = 0; start < m.frames; start += blockSize)
            ebur128_add_frames_float (st, m.interleaved.data() + (size_t) start * numChannels,
                                      (size_t) std::min (blockSize, m.frames - start));

        double peak = 0.0;
        // One channel is enough to read back, since the oversampling for both channels was already
        // done while the frames were added.
        ebur128_true_peak (st, 0, &peak);
        benchmark::DoNotOptimize (peak);
        ebur128_destroy (&st);
    }
}

void BM_StreamingLimiter (benchmark::State& state)
{
    // As the normalised render runs it: 5 ms look-ahead with a true-peak detector.
    auto blocks = hotMaterial48k().blocks (blockSize);
    // Every call gets this same buffer, so limited audio is overwritten and just the returned
    // counts are summed.
    juce::AudioBuffer<float> output (numChannels, blockSize);

    for (auto _ : state)
    {
        lumora::TruePeakMeter detector (numChannels);
        detector.prepare (48000.0, blockSize, numChannels);

        lumora::StreamingLimiter limiter;
        limiter.prepare (48000.0, numChannels, 5.0, 0.0);
        // The limiter holds a bare pointer, so the detector is declared first and is therefore
        // destroyed after it.
        limiter.truePeakDetector = &detector;

        int total = 0;

        for (auto& block : blocks)
            total += limiter.process (block, output, 0);

        // Draining the look-ahead, 240 frames for 5 ms at 48 kHz, makes the timing cover the whole
        // signal.
        total += limiter.flush (output, 0);
        benchmark::DoNotOptimize (total);
    }
}

void BM_ZeroNonFiniteStereoBlock (benchmark::State& state)
{
    // The input cleaning every processing core runs on each block: one stereo
    // 512-frame block of the programme material (finite, so nothing changes and
    // the same block serves every pass; the pass is branch-free either way).
    auto blocks = hotMaterial48k().blocks (512);
    auto& block = blocks.front();

    for (auto _ : state)
    {
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            LumoraDSP::Samples::zeroNonFinite (block.getWritePointer (ch), block.getNumSamples());

        benchmark::ClobberMemory();
    }
}

BENCHMARK (BM_ZeroNonFiniteStereoBlock)->Unit (benchmark::kNanosecond);
// printRatios looks results up by these function names and divides 60,000 ms by some of them, so
// the names and the millisecond unit must stay in step with it. The nanosecond case above takes no
// part in the ratios.
BENCHMARK (BM_StreamingLoudnessAdapter)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Libebur128Integrated)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_TruePeakMeter)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_Libebur128TruePeak)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_StreamingLimiter)->Unit (benchmark::kMillisecond);

/** Prints as usual and keeps each benchmark's real time for the ratios. */
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns (const std::vector<Run>& runs) override
    {
        // Aggregates such as means and runs without iterations are skipped. With repetitions, the
        // last one overwrites the earlier ones.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                milliseconds[run.benchmark_name()] = run.GetAdjustedRealTime();

        ConsoleReporter::ReportRuns (runs);
    }

    void printRatios() const
    {
        // A benchmark left out by a filter yields NaN, so its ratios print as nan while the others
        // remain valid.
        auto get = [this] (const std::string& name) {
            const auto found = milliseconds.find (name);
            return found == milliseconds.end() ? std::nan ("") : found->second;
        };

        // One iteration handles the full 60 s, so 60,000 ms over the iteration time is the
        // real-time factor: 150 ms gives 400x.
        const double realTimeMs = seconds * 1000.0;
        const double adapter = get ("BM_StreamingLoudnessAdapter"), ebuI = get ("BM_Libebur128Integrated");
        const double meter = get ("BM_TruePeakMeter"), ebuTp = get ("BM_Libebur128TruePeak");
        const double limiter = get ("BM_StreamingLimiter");

        std::printf ("\nRatios (60 s of stereo material, this run):\n");
        std::printf ("  adapter / libebur128 integrated      : %.3f (target <= 1.10)\n", adapter / ebuI);
        std::printf ("  TruePeakMeter / libebur128 true peak : %.3f (target <= 1.00)\n", meter / ebuTp);
        std::printf ("  StreamingLimiter real-time factor    : %.0fx (target >= 300x)\n", realTimeMs / limiter);

        std::printf ("  (also: adapter %.0fx, TruePeakMeter %.0fx real time)\n", realTimeMs / adapter, realTimeMs / meter);
    }

private:
    std::map<std::string, double> milliseconds;
};

} // namespace

int main (int argc, char** argv)
{
    lumora::bench::pinToOneCore();
    // Initialize removes the flags it recognises from argv, so anything still there is an error
    // and ends the program before a run.
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    // The times are collected during the run, so this has to follow it.
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
