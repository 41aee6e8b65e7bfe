// Cost of the dynamics processors at 48 kHz stereo in 512-sample blocks, each
// measured through its processing core with the node connected, as the unified
// graph runs it. The "x_realtime" counter is seconds of audio processed per
// second of CPU time.
//
//   compressor (peak detection, linked, hard knee):  target at least 150 x real time
//   expander (threshold -40 dB, ratio 2):             target at least 200 x real time
//   limiter (ceiling -6 dB, true peak off):           target at least 150 x real time

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

#include <cmath>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;

/** Stereo programme-like material loud enough to be compressed and limited. */
juce::AudioBuffer<float> makeBlock (float peak)
{
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::Random random (11);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int s = 0; s < blockSize; ++s)
            buffer.setSample (ch, s, peak * (0.8f * (float) std::sin (0.03 * s + ch) + 0.2f * (random.nextFloat() - 0.5f)));

    return buffer;
}

/** Times the prepared core over fresh copies of one block. */
template <typename Core>
void timeCore (benchmark::State& state, Core& core, float peak)
{
    const auto source = makeBlock (peak);
    juce::AudioBuffer<float> block (numChannels, blockSize);
    lumora::graph::AudioView view (block);

    for (auto _ : state)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            block.copyFrom (ch, 0, source, ch, 0, blockSize);

        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

template <typename Node, typename Core, typename Setup>
void runConnected (benchmark::State& state, std::shared_ptr<Node> node, float peak, Setup&& setup)
{
    Core core (1);
    core.onConnectedToUnifiedNode (node);
    setup (core);
    core.prepareProcessing (sampleRate, blockSize);
    timeCore (state, core, peak);
}

void BM_CompressorCore (benchmark::State& state)
{
    runConnected<LumoraNodes::LumoraCompressorNode, LumoraCompressorProcessingCore> (
        state, std::make_shared<LumoraNodes::LumoraCompressorNode> (1, -20.0f), 0.9f, [] (auto& core)
        {
            core.setParameterImpl ("ratio", 4.0f);
            core.setParameterImpl ("attack", 5.0f);
            core.setParameterImpl ("release", 80.0f);
        });
}

void BM_ExpanderCore (benchmark::State& state)
{
    runConnected<LumoraNodes::LumoraExpanderNode, LumoraExpanderProcessingCore> (
        state, std::make_shared<LumoraNodes::LumoraExpanderNode> (1, -40.0f), 0.02f, [] (auto& core)
        {
            core.setParameterImpl ("threshold", -40.0f);
            core.setParameterImpl ("ratio", 2.0f);
        });
}

void BM_LimiterCore (benchmark::State& state)
{
    runConnected<LumoraNodes::LumoraLimiterNode, LumoraLimiterProcessingCore> (
        state, std::make_shared<LumoraNodes::LumoraLimiterNode> (1), 1.5f, [] (auto& core)
        {
            core.setParameterImpl ("ceiling", -6.0f);
        });
}

void BM_LimiterCoreTruePeak (benchmark::State& state)
{
    runConnected<LumoraNodes::LumoraLimiterNode, LumoraLimiterProcessingCore> (
        state, std::make_shared<LumoraNodes::LumoraLimiterNode> (1), 1.5f, [] (auto& core)
        {
            core.setParameterImpl ("ceiling", -6.0f);
            core.setParameterImpl ("truePeak", 1.0f);
        });
}

BENCHMARK (BM_CompressorCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ExpanderCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_LimiterCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_LimiterCoreTruePeak)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    lumora::bench::pinToOneCore();
    return runBenchmarksOnMessageThread (argc, argv);
}
