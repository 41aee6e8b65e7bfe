// Cost of the band splitter and the parametric equaliser at 48 kHz stereo in
// 512-sample blocks, measured through each node's processing core. The
// "x_realtime" counter is seconds of audio processed per second of CPU time.
//
//   band splitter core, 3 bands:                  target at least 100 x real time
//   parametric EQ core, default band (high pass): target at least 500 x real time
//   parametric EQ core, all eight bands enabled:  target at least 100 x real time

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQProcessingCore.h"

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
constexpr int numChannels = 2;

/** Stereo programme-like material for one block. */
juce::AudioBuffer<float> makeBlock()
{
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::Random random (5);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int s = 0; s < blockSize; ++s)
            buffer.setSample (ch, s, 0.5f * (float) std::sin (0.021 * s + ch) + 0.1f * (random.nextFloat() - 0.5f));

    return buffer;
}

void setRealTimeCounter (benchmark::State& state)
{
    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

/** Times the core on a fresh copy of the same block again and again. */
template <typename Core>
void timeBlocks (benchmark::State& state, Core& core)
{
    const auto source = makeBlock();
    auto block = source;
    lumora::graph::AudioView view (block);

    for (int i = 0; i < 8; ++i)
        core.processBuffer (view);

    for (auto _ : state)
    {
        for (int ch = 0; ch < numChannels; ++ch)
            block.copyFrom (ch, 0, source, ch, 0, blockSize);

        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    setRealTimeCounter (state);
}

void BM_BandSplitterCoreThreeBands (benchmark::State& state)
{
    LumoraBandSplitterProcessingCore core (1);
    core.setResolvedInputChannelCount (numChannels);
    core.setParameterImpl ("numBands", 3.0f);
    core.setParameterImpl ("crossover0", 200.0f);
    core.setParameterImpl ("crossover1", 2000.0f);
    core.prepareProcessing (sampleRate, blockSize);
    timeBlocks (state, core);
}

/** A parametric EQ core connected to its node and prepared, as the unified graph runs it. */
struct EqCoreFixture
{
    EqCoreFixture() : node (std::make_shared<LumoraNodes::LumoraParametricEQNode> (2)), core (2)
    {
        core.onConnectedToUnifiedNode (node);
    }

    std::shared_ptr<LumoraNodes::LumoraParametricEQNode> node;
    LumoraParametricEQProcessingCore core;
};

void BM_ParametricEQCoreDefaultBand (benchmark::State& state)
{
    EqCoreFixture fixture;
    fixture.core.prepareProcessing (sampleRate, blockSize);
    timeBlocks (state, fixture.core);
}

void BM_ParametricEQCoreAllBands (benchmark::State& state)
{
    EqCoreFixture fixture;

    // Bell bands with gain, the two outer bands as 24 dB/oct passes.
    for (int band = 1; band <= 8; ++band)
    {
        const juce::String n (band);
        fixture.core.setParameterImpl ("enable" + n, 1.0f);
        fixture.core.setParameterImpl ("gain" + n, band % 2 == 0 ? 4.0f : -3.0f);
    }

    fixture.core.setParameterImpl ("slope1", 1.0f);
    fixture.core.setParameterImpl ("slope8", 1.0f);
    fixture.core.prepareProcessing (sampleRate, blockSize);
    timeBlocks (state, fixture.core);
}

BENCHMARK (BM_BandSplitterCoreThreeBands)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ParametricEQCoreDefaultBand)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ParametricEQCoreAllBands)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    lumora::bench::pinToOneCore();
    return runBenchmarksOnMessageThread (argc, argv);
}
