// Speed of ProfessionalResampler per quality, on one core, over 20 seconds of
// stereo material in 4096-sample blocks, with libsoxr's own two-channel stream
// at the same recipes as a reference. Each run reports "xRealTime": seconds of
// audio converted per second of wall-clock time (stream creation and flush
// included, as in a render).

#include <benchmark/benchmark.h>

#include "lumora_core/dsp/ProfessionalResampler.h"

#include "CoreAffinity.h"
#include "ProgrammeMaterial.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
constexpr int numChannels = 2;
constexpr double seconds = 20.0;
// At 96 kHz the 1 920 000 frames make 469 blocks, the last of 3072 frames; at 44.1 kHz the 882 000
// frames make 216, the last of 1360.
constexpr int blockSize = 4096;

struct RatePair
{
    double from, to;
};

// One plain 2:1 reduction and one awkward 160:147 increase. The benchmarks pick an entry by index,
// so a new pair also needs its index in both ArgsProduct lists and a place in the printed legend.
const RatePair ratePairs[] = { { 96000.0, 48000.0 }, { 44100.0, 48000.0 } };

/** Programme-like material at one rate: two tones and filtered noise, planar and interleaved. */
struct Material : ProgrammeMaterial
{
    explicit Material (double rate)
        : ProgrammeMaterial (numChannels, rate, seconds, { 7, 0.9f, 0.1f, 0.3f, 15000.0, 0.1f, 1.0f, 1.0f })
    {
    }
};

const Material& materialAt (double rate)
{
    // The first call builds both materials, whichever rate is asked for. Callers fetch theirs
    // before the timing loop, so generation is not measured.
    static const Material at96k (96000.0), at44k (44100.0);
    // The exact comparison works because the rates come from the same literals; any rate other
    // than 96000 gets the 44.1 kHz material.
    return rate == 96000.0 ? at96k : at44k;
}

void reportRealTime (benchmark::State& state)
{
    // The counter multiplies by the iterations and divides by the elapsed time: 10 iterations in
    // 0.5 s give 20 * 10 / 0.5 = 400. That time is wall-clock only because the registrations ask
    // for UseRealTime.
    state.counters["xRealTime"] = benchmark::Counter (seconds, benchmark::Counter::kIsIterationInvariantRate);
}

/** range(0): quality; range(1): index into ratePairs. */
void BM_ProfessionalResampler (benchmark::State& state)
{
    const auto quality = static_cast<ProfessionalResampler::Quality> (state.range (0));
    const auto pair = ratePairs[state.range (1)];
    const auto& m = materialAt (pair.from);
    std::vector<float> output;

    for (auto _ : state)
    {
        // A new resampler per iteration puts its creation inside the timing and starts each pass
        // without leftover filter state.
        ProfessionalResampler resampler (numChannels, quality);
        resampler.prepare (pair.from, pair.to, blockSize);
        // The size is asked for after prepare, which is where the resampler learns the rates and
        // block size.
        output.resize ((size_t) resampler.getRequiredOutputSize (blockSize));
        int total = 0;

        for (int start = 0; start < m.frames; start += blockSize)
        {
            const int n = std::min (blockSize, m.frames - start);

            for (int ch = 0; ch < numChannels; ++ch)
                total += resampler.processChannel (ch, m.planar[(size_t) ch].data() + start, n, output.data(),
                                                   (int) output.size());
        }

        // Each channel is drained separately until a flush returns 0, so the tail still held in
        // the filters counts as work too.
        for (int ch = 0; ch < numChannels; ++ch)
            while (const int n = resampler.flushChannel (ch, output.data(), (int) output.size()))
                total += n;

        benchmark::DoNotOptimize (total);
    }

    reportRealTime (state);
}

/** The library on its own: one interleaved two-channel stream. range(0): soxr recipe. */
void BM_SoxrStereoReference (benchmark::State& state)
{
    const auto recipe = (unsigned long) state.range (0);
    const auto pair = ratePairs[state.range (1)];
    const auto& m = materialAt (pair.from);
    // Room for one block's output plus 64 spare frames: 2048 + 64 = 2112 frames for 96 to 48 kHz,
    // and 4459 + 64 = 4523 for 44.1 to 48 kHz, each times two channels.
    std::vector<float> output ((size_t) (std::ceil (blockSize * pair.to / pair.from) + 64) * numChannels);
    const size_t room = output.size() / numChannels;

    for (auto _ : state)
    {
        const auto qualitySpec = soxr_quality_spec (recipe, 0);
        const auto runtimeSpec = soxr_runtime_spec (1);
        // The null I/O spec selects soxr's default, interleaved 32-bit float, which is why this
        // benchmark reads the interleaved copy.
        soxr_t stream = soxr_create (pair.from, pair.to, numChannels, nullptr, nullptr, &qualitySpec, &runtimeSpec);
        size_t total = 0, done = 0;

        for (int start = 0; start < m.frames; start += blockSize)
        {
            const auto n = (size_t) std::min (blockSize, m.frames - start);
            soxr_process (stream, m.interleaved.data() + (size_t) start * numChannels, n, nullptr, output.data(), room, &done);
            // soxr counts frames per channel, whereas the total in BM_ProfessionalResampler adds
            // up both channels' samples.
            total += done;
        }

        // A null input tells soxr the material has ended; the calls repeat until no more output
        // comes.
        do
        {
            soxr_process (stream, nullptr, 0, nullptr, output.data(), room, &done);
            total += done;
        } while (done > 0);

        soxr_delete (stream);
        benchmark::DoNotOptimize (total);
    }

    reportRealTime (state);
}
} // namespace

// Three qualities by two pairs make six runs. The order of the lists fixes which value is range(0)
// and which is range(1).
BENCHMARK (BM_ProfessionalResampler)
    ->ArgNames ({ "quality", "pair" })
    ->ArgsProduct ({ { ProfessionalResampler::Draft, ProfessionalResampler::Good, ProfessionalResampler::Best }, { 0, 1 } })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK (BM_SoxrStereoReference)
    ->ArgNames ({ "recipe", "pair" })
    ->ArgsProduct ({ { SOXR_HQ, SOXR_VHQ }, { 0, 1 } })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

int main (int argc, char** argv)
{
    lumora::bench::pinToOneCore();
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    // The pair and quality numbers in this legend are plain text, so they have to be kept in step
    // with ratePairs and the Quality values by hand.
    std::printf ("pair 0: 96 kHz -> 48 kHz, pair 1: 44.1 kHz -> 48 kHz; quality 0 Draft, 1 Good, 2 Best;"
                 " recipe %d libsoxr HQ, %d VHQ\n", SOXR_HQ, SOXR_VHQ);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
