// Cost of the gate and distortion processing cores at 48 kHz stereo in
// 512-sample blocks, as the unified graph runs them. The "x_realtime" counter is
// seconds of audio processed per second of CPU time.
//
//   gate (self-keyed, gating programme material):   target at least 200 x real time
//   distortion, Soft Clip at its automatic 4x:       target at least 20 x real time
//   distortion, Bitcrusher:                          target at least 100 x real time

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraDistortionProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateProcessingCore.h"

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;

/** Stereo material that crosses the gate's threshold: a tone whose level swells
    and falls over the block, with a little noise. */
juce::AudioBuffer<float> makeBlock()
{
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::Random random (5);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int s = 0; s < blockSize; ++s)
        {
            const float envelope = 0.5f * (1.0f + (float) std::sin (juce::MathConstants<double>::twoPi * s / blockSize));
            buffer.setSample (ch, s, envelope * 0.4f * (float) std::sin (0.05 * s + ch) + 0.01f * (random.nextFloat() - 0.5f));
        }

    return buffer;
}

void setRealTimeCounter (benchmark::State& state)
{
    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

/** Times the core on a fresh copy of the same material every block. */
void timeCore (benchmark::State& state, LumoraProcessingCore& core)
{
    const auto source = makeBlock();
    auto block = source;
    lumora::graph::AudioView view (block);

    for (int i = 0; i < 8; ++i)
    {
        block.makeCopyOf (source, true);
        core.processBuffer (view);
    }

    for (auto _ : state)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            juce::FloatVectorOperations::copy (block.getWritePointer (ch), source.getReadPointer (ch), blockSize);

        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    setRealTimeCounter (state);
}

void BM_GateCore (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraGateNode> (1, -20.0f);
    LumoraGateProcessingCore core (1);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("threshold", -20.0f);
    core.setParameterImpl ("hold", 5.0f);
    core.prepareProcessing (sampleRate, blockSize);
    core.setResolvedInputChannelCount (numChannels);
    timeCore (state, core);
}

void runDistortion (benchmark::State& state, LumoraNodes::DistortionMode mode)
{
    auto node = std::make_shared<LumoraNodes::LumoraDistortionNode> (2, mode, 3.0f);
    node->updateChannelConfiguration (numChannels, numChannels);
    LumoraDistortionProcessingCore core (2);
    core.onConnectedToUnifiedNode (node);
    core.setResolvedInputChannelCount (numChannels);
    core.prepareProcessing (sampleRate, blockSize);
    timeCore (state, core);
}

void BM_DistortionSoftClipAuto4x (benchmark::State& state) { runDistortion (state, LumoraNodes::DistortionMode::SoftClip); }
void BM_DistortionBitcrusher (benchmark::State& state) { runDistortion (state, LumoraNodes::DistortionMode::Bitcrusher); }

BENCHMARK (BM_GateCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_DistortionSoftClipAuto4x)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_DistortionBitcrusher)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    lumora::bench::pinToOneCore();
    return runBenchmarksOnMessageThread (argc, argv);
}
