// Cost of the filter and tilt EQ nodes at 48 kHz stereo in 512-sample blocks,
// measured through each node's processing core. The "x_realtime" counter is
// seconds of audio processed per second of CPU time.
//
//   filter (low pass at 1000 Hz, Q 0.707):   target at least 500 x real time
//   tilt EQ at +6 dB about 1000 Hz:         target at least 300 x real time

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQProcessingCore.h"

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

#include <cmath>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;

/** Stereo programme-like material for one block. */
juce::AudioBuffer<float> makeBlock()
{
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::Random random (17);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int s = 0; s < blockSize; ++s)
            buffer.setSample (ch, s, 0.5f * (float) std::sin (0.05 * s + ch) + 0.1f * (random.nextFloat() - 0.5f));

    return buffer;
}

/** Times the core over the same input block, refilled before every pass (the
    core works in place), after a few untimed blocks. */
void timeCore (benchmark::State& state, LumoraProcessingCore& core)
{
    lumora::bench::pinToOneCore();

    const auto source = makeBlock();
    juce::AudioBuffer<float> block (numChannels, blockSize);
    lumora::graph::AudioView view (block);

    auto refill = [&]
    {
        for (int ch = 0; ch < numChannels; ++ch)
            block.copyFrom (ch, 0, source, ch, 0, blockSize);
    };

    for (int i = 0; i < 8; ++i)
    {
        refill();
        core.processBuffer (view);
    }

    for (auto _ : state)
    {
        refill();
        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

void BM_FilterCore (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraFilterNode> (1u, 1000.0f);
    LumoraFilterProcessingCore core (1u);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("cutoff", 1000.0f);
    core.setParameterImpl ("resonance", 0.707f);
    core.setParameterImpl ("filterType", 0.0f);
    core.prepareProcessing (sampleRate, blockSize);
    timeCore (state, core);
}

void BM_TiltEQCore (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraTiltEQNode> (1u);
    LumoraTiltEQProcessingCore core (1u);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("tilt", 6.0f);
    core.setParameterImpl ("pivot", 1000.0f);
    core.prepareProcessing (sampleRate, blockSize);
    timeCore (state, core);
}

BENCHMARK (BM_FilterCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_TiltEQCore)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    return runBenchmarksOnMessageThread (argc, argv);
}
