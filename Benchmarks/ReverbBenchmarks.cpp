// Cost of the algorithmic reverb at 48 kHz stereo in 512-sample blocks,
// measured through its processing core as the unified graph runs it (node
// defaults, mix 0.5, pre-delay 20 ms, programme-like input). The "x_realtime"
// counter is seconds of audio processed per second of CPU time.
//
//   algorithmic reverb, Hall (feedback delay network):  target at least 20 x real time
//   algorithmic reverb, Plate:                         target at least 20 x real time

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbProcessingCore.h"

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

#include <cmath>
#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;

juce::AudioBuffer<float> makeBlock()
{
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::Random random (11);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int s = 0; s < blockSize; ++s)
            buffer.setSample (ch, s, 0.5f * (float) std::sin (0.03 * s + ch) + 0.1f * (random.nextFloat() - 0.5f));

    return buffer;
}

void runReverbCore (benchmark::State& state, float algorithm)
{
    auto node = std::make_shared<LumoraNodes::LumoraAlgorithmicReverbNode> (1);
    LumoraAlgorithmicReverbProcessingCore core (1);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("algorithm", algorithm);
    core.prepareProcessing (sampleRate, blockSize, numChannels);

    const auto source = makeBlock();
    juce::AudioBuffer<float> block (numChannels, blockSize);
    lumora::graph::AudioView view (block);

    // Past the engine cross-fade and the parameter ramps.
    for (int i = 0; i < 8; ++i)
    {
        block.makeCopyOf (source, true);
        core.processBuffer (view);
    }

    for (auto _ : state)
    {
        // The block is processed in place: every pass starts from the same input.
        for (int ch = 0; ch < numChannels; ++ch)
            block.copyFrom (ch, 0, source, ch, 0, blockSize);

        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

void BM_AlgorithmicReverbCoreHall (benchmark::State& state)  { runReverbCore (state, 0.0f); }
void BM_AlgorithmicReverbCorePlate (benchmark::State& state) { runReverbCore (state, 2.0f); }

BENCHMARK (BM_AlgorithmicReverbCoreHall)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_AlgorithmicReverbCorePlate)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    lumora::bench::pinToOneCore();
    return runBenchmarksOnMessageThread (argc, argv);
}
