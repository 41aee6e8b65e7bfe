// Cost of the EQ matcher at 48 kHz stereo in 512-sample blocks with its
// 2048-sample response, each against a bare reference measured in the same run:
//
//   steady process:              within 1.15 x a bare juce::dsp::Convolution of the same response
//   crossfading block:           within 2.3 x a steady block
//   analyzeSpectrum of 60 s:     within 1.3 x a bare Hann-and-FFT loop over the same 702 frames
//   updateCorrectionCurve(true): within 2 x a bare loop of the third-octave smoothing over the
//                                same bins (FFT sizes 2048 and 8192)

#include <benchmark/benchmark.h>

#include "lumora_core/dsp/EQMatcher.h"

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace
{
// Each benchmark of the matcher sits beside a reference that does the bare signal work alone, so
// the ratio of the two times shows what the matcher adds. Fixed seeds make the noise identical
// from run to run, and a ReadyMatcher turns such noise into a reference and a correction curve
// before any timing starts. The convolution reference takes its impulse response from a
// ReadyMatcher built the same way, while the spectrum and smoothing references repeat the
// arithmetic in plain loops. Setup stays outside the timed loops or inside a timing pause.
constexpr int blockSize = 512;

// White noise through a one-pole low-pass. The gains 0.2 and 0.8 sum to 1, so samples stay within
// -1 to 1. The generator runs on from one channel to the next, so the channels differ.
juce::AudioBuffer<float> noise (int channels, int frames, juce::int64 seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> audio (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
    {
        float y = 0.0f;
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, y = 0.2f * (2.0f * random.nextFloat() - 1.0f) + 0.8f * y);
    }
    return audio;
}

/** A prepared matcher with a low-passed noise reference and an active correction. */
struct ReadyMatcher
{
    // The order matters: prepare comes before getFftSize is read, and the reference and input
    // spectrum are both set before the curve is updated.
    explicit ReadyMatcher (double rate = 48000.0)
    {
        auto file = juce::File::createTempFile (".wav");
        {
            // The inner scope destroys the writer, which also owns the stream, so the WAV header
            // and data are complete on disk before loadReference opens the file.
            juce::WavAudioFormat wav;
            const auto audio = noise (2, (int) (2 * rate), 3);
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, 2, 32, {}, 0));
            writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        }
        matcher.prepare (rate, blockSize, 2, juce::AudioChannelSet::stereo());
        matcher.loadReference (file);
        file.deleteFile();
        // A flat input, one value per bin from DC to Nyquist (1025 for an FFT of 2048), leaves the
        // reference's own slope as the difference to correct.
        matcher.setInputSpectrum (std::vector<float> ((size_t) matcher.getFftSize() / 2 + 1, 1.0f), rate,
                                  LumoraAudio::EQMatchUpdatePolicy::SynchronousNoAsync);
        juce::String error;
        matcher.updateCorrectionCurveForOfflineRender ({}, error);
    }

    LumoraAudio::EQMatcher matcher;
};

void setRealtime (benchmark::State& state, int samplesPerIteration)
{
    // Seconds of audio over elapsed time: a 512-sample iteration holds 10.67 ms, so taking 0.1 ms
    // gives about 107.
    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * samplesPerIteration / 48000.0,
                                                       benchmark::Counter::kIsRate);
}

void BM_EQMatcherSteadyProcess (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    ReadyMatcher ready;
    auto buffer = noise (2, blockSize, 5);
    juce::dsp::AudioBlock<float> block (buffer);

    for (auto _ : state)
    {
        ready.matcher.process (block);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    setRealtime (state, blockSize);
}

void BM_BareConvolutionSameResponse (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    ReadyMatcher ready;
    const auto ir = ready.matcher.generateLinearPhaseIR (ready.matcher.getCorrectionCurve());

    juce::dsp::Convolution convolution (juce::dsp::Convolution::Latency { 0 });
    convolution.prepare ({ 48000.0, (juce::uint32) blockSize, 2 });
    juce::AudioBuffer<float> response (1, (int) ir.size());
    response.copyFrom (0, 0, ir.data(), (int) ir.size());
    // The response must keep its exact length, because the wait below compares sizes: trimming
    // could shorten it, and a rate other than the prepared 48 kHz would resample it. Normalising
    // would change its level.
    convolution.loadImpulseResponse (std::move (response), 48000.0, juce::dsp::Convolution::Stereo::yes,
                                     juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::no);

    auto buffer = noise (2, blockSize, 5);
    juce::dsp::AudioBlock<float> block (buffer);
    juce::dsp::ProcessContextReplacing<float> context (block);

    // The response is loaded in the background and taken up during process, so blocks are run
    // until it is in place; otherwise the timing could cover a convolution without it.
    while (convolution.getCurrentIRSize() != (int) ir.size())
        convolution.process (context);
    // Drops the history left by the waiting blocks.
    convolution.reset();

    for (auto _ : state)
    {
        convolution.process (context);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    setRealtime (state, blockSize);
}

void BM_EQMatcherCrossfadingBlock (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    ReadyMatcher ready;
    auto buffer = noise (2, blockSize, 5);
    juce::dsp::AudioBlock<float> block (buffer);
    float strength = 0.5f;

    for (auto _ : state)
    {
        state.PauseTiming();
        // Alternates 0.7, 0.5, 0.7 and so on, so each iteration brings a strength different from
        // the last.
        strength = strength > 0.6f ? 0.5f : 0.7f;
        ready.matcher.setStrength (strength);
        ready.matcher.forceUpdateCorrectionCurve();
        state.ResumeTiming();

        // 2048 samples of crossfade: four blocks.
        for (int i = 0; i < 4; ++i)
            ready.matcher.process (block);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    // Inverted rate, so time per block: 100 iterations are 400 blocks, and 20 ms for them gives 50
    // microseconds.
    state.counters["per_block_us"] = benchmark::Counter ((double) state.iterations() * 4,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EQMatcherAnalyzeSpectrum60s (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    LumoraAudio::EQMatcher matcher;
    const auto audio = noise (2, 60 * 48000, 9);

    for (auto _ : state)
        benchmark::DoNotOptimize (matcher.analyzeSpectrum (audio, 48000.0, juce::AudioChannelSet::stereo(), false));
}

void BM_BareHannFftLoop60s (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    const auto audio = noise (2, 60 * 48000, 9);
    constexpr int order = 13, n = 1 << order;
    // The transform works in place and writes interleaved real and imaginary parts, so work needs
    // twice n floats although only the first n are input.
    std::vector<float> window ((size_t) n), work ((size_t) n * 2);
    std::vector<double> accumulator ((size_t) n / 2 + 1);
    for (int i = 0; i < n; ++i)
        window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (n - 1)));
    juce::dsp::FFT fft (order);
    int frames = 0;

    for (auto _ : state)
    {
        // Restarted each pass, so the counter reports one pass rather than a running total.
        frames = 0;
        // Half-overlapping frames, with an incomplete last one dropped: (2880000 - 8192) / 4096 is
        // 701.1, hence 702 starts.
        for (int start = 0; start + n <= audio.getNumSamples(); start += n / 2, ++frames)
            for (int ch = 0; ch < 2; ++ch)
            {
                const float* data = audio.getReadPointer (ch, start);
                for (int i = 0; i < n; ++i)
                    work[(size_t) i] = data[i] * window[(size_t) i];
                fft.performRealOnlyForwardTransform (work.data(), true);
                for (int k = 0; k <= n / 2; ++k)
                    accumulator[(size_t) k] += (double) work[(size_t) (2 * k)] * work[(size_t) (2 * k)]
                                               + (double) work[(size_t) (2 * k + 1)] * work[(size_t) (2 * k + 1)];
            }
        benchmark::DoNotOptimize (accumulator.data());
    }
    state.counters["frames"] = frames;
}

void BM_EQMatcherUpdateCorrectionCurve (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    // The argument selects a sample rate and is not itself passed on: 2048 means 48 kHz, any other
    // value 192 kHz. BM_BareSmoothingLoop uses the same mapping, so keep the two in step.
    ReadyMatcher ready (state.range (0) == 2048 ? 48000.0 : 192000.0);

    for (auto _ : state)
        ready.matcher.updateCorrectionCurve (true);
}

void BM_BareSmoothingLoop (benchmark::State& state)
{
    lumora::bench::pinToOneCore();
    const int bins = (int) state.range (0) / 2 + 1;
    const double rate = state.range (0) == 2048 ? 48000.0 : 192000.0;
    // Both argument pairs give 23.4375 Hz: 24000 / 1024 and 96000 / 4096.
    const double binWidth = rate / 2.0 / (bins - 1);
    const double fMin = std::max (binWidth, 20.0);
    std::vector<float> curve ((size_t) bins), out ((size_t) bins);
    juce::Random random (4);
    for (auto& v : curve)
        v = 0.5f + random.nextFloat();

    for (auto _ : state)
    {
        // DC and Nyquist are neither smoothed nor read as neighbours.
        for (int k = 1; k <= bins - 2; ++k)
        {
            const double centre = std::max (k * binWidth, fMin);
            // The factors are a sixth of an octave down and up. Bin 100 averages bins 89 to 113;
            // near the top, bin 1023 of 1025 would reach 1149 and is clamped to 1023.
            const int lo = std::max (1, std::min (bins - 2, (int) std::floor (centre * 0.8908987 / binWidth)));
            const int hi = std::max (1, std::min (bins - 2, (int) std::ceil (centre * 1.122462 / binWidth)));
            double sum = 0.0, weights = 0.0;
            for (int j = lo; j <= hi; ++j)
            {
                // Distance from the centre in semitones, so the Gaussian weight falls from 1 at
                // the centre to about 0.14 two semitones away.
                const double x = 12.0 * std::log2 (std::max (j * binWidth, fMin) / centre);
                const double w = std::exp (-x * x / 2.0);
                sum += w * std::log (std::max (curve[(size_t) j], 1e-10f));
                weights += w;
            }
            // Averaging logarithms gives a weighted geometric mean. Bin k itself is always in
            // range with weight 1, so the divisor cannot be zero.
            out[(size_t) k] = (float) std::exp (sum / weights);
        }
        benchmark::DoNotOptimize (out.data());
    }
}

BENCHMARK (BM_EQMatcherSteadyProcess)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_BareConvolutionSameResponse)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_EQMatcherCrossfadingBlock)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_EQMatcherAnalyzeSpectrum60s)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_BareHannFftLoop60s)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_EQMatcherUpdateCorrectionCurve)->Arg (2048)->Arg (8192)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_BareSmoothingLoop)->Arg (2048)->Arg (8192)->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    return runBenchmarksOnMessageThread (argc, argv);
}
