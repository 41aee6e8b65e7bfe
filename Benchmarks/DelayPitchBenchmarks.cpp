// Cost per sample of the delay and pitch-shift processing cores at 48 kHz stereo
// in 512-sample blocks, on one core. "xRealTime" is the real-time multiple
// (seconds of audio processed per second); targets: delay >= 100x, pitch shift
// at +7 semitones >= 10x.

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPitchShiftProcessingCore.h"
#include "lumora_engine_bridge/Models/LumoraNodes/LumoraPitchShiftNode.h"

#include "CoreAffinity.h"

#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;

juce::AudioBuffer<float> noiseBlock()
{
    juce::Random random (7);
    juce::AudioBuffer<float> buffer (numChannels, blockSize);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < blockSize; ++i)
            buffer.setSample (ch, i, 0.5f * (random.nextFloat() * 2.0f - 1.0f));

    return buffer;
}

/** Runs one fresh block through the core per iteration. */
void runCore (benchmark::State& state, LumoraProcessingCore& core)
{
    const auto input = noiseBlock();
    juce::AudioBuffer<float> work (numChannels, blockSize);

    for (auto _ : state)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            work.copyFrom (ch, 0, input, ch, 0, blockSize);

        core.processBuffer (lumora::graph::AudioView (work));
        benchmark::DoNotOptimize (work.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    state.counters["xRealTime"] = benchmark::Counter (blockSize / sampleRate, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["perSample"] = benchmark::Counter ((double) blockSize * numChannels,
                                                      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DelayCore (benchmark::State& state)
{
    LumoraDelayProcessingCore core (1, 0.3f);
    core.setResolvedInputChannelCount (numChannels);
    core.prepareProcessing (sampleRate, blockSize);
    runCore (state, core);
}

void BM_PitchShiftCorePlusSeven (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraPitchShiftNode> (1);
    LumoraPitchShiftProcessingCore core (1);
    core.onConnectedToUnifiedNode (node);
    core.setResolvedInputChannelCount (numChannels);
    core.prepareProcessing (sampleRate, blockSize);
    core.setParameterImpl ("pitchShift", 7.0f);
    runCore (state, core);
}
} // namespace

BENCHMARK (BM_DelayCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PitchShiftCorePlusSeven)->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv)
{
    lumora::bench::pinToOneCore();
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
