// Cost of the routing and level nodes at 48 kHz stereo in 512-sample blocks,
// measured through each node's processing core where it has one. The
// "x_realtime" counter is seconds of audio processed per second of CPU time.
//
//   gain, steady gain (-6 dB):                    target at least 2000 x real time
//   gain, gliding (a new target every block):    target at least 500 x real time
//   normalisation, steady gain (peak mode):       target at least 1000 x real time
//   normalisation, gliding (a new measurement every 50 ms of audio): same target

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraGainProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationProcessingCore.h"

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
    juce::Random random (11);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int s = 0; s < blockSize; ++s)
            buffer.setSample (ch, s, 0.5f * (float) std::sin (0.03 * s + ch) + 0.1f * (random.nextFloat() - 0.5f));

    return buffer;
}

void setRealTimeCounter (benchmark::State& state)
{
    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                       benchmark::Counter::kIsRate);
}

/** A gain core connected to its node and prepared, as the unified graph runs it. */
struct GainCoreFixture
{
    GainCoreFixture() : node (std::make_shared<LumoraNodes::LumoraGainNode> (1, 0.0f)), core (1, 0.0f)
    {
        core.onConnectedToUnifiedNode (node);
        core.prepareProcessing (sampleRate, blockSize);
        core.setParameterImpl ("gainDb", -6.0f);
        gainValue = node->getParameterAdapter()->valueTreeState.getRawParameterValue ("gainDb");
    }

    std::shared_ptr<LumoraNodes::LumoraGainNode> node;
    LumoraGainProcessingCore core;
    std::atomic<float>* gainValue = nullptr;
};

/** Times the core over one block processed again and again, after settleBlocks
    untimed blocks; beforeBlock runs ahead of every timed block. */
template <typename Core, typename BeforeBlock>
void timeBlocks (benchmark::State& state, Core& core, int settleBlocks, BeforeBlock&& beforeBlock)
{
    auto block = makeBlock();
    lumora::graph::AudioView view (block);

    for (int i = 0; i < settleBlocks; ++i)
        core.processBuffer (view);

    for (auto _ : state)
    {
        beforeBlock();
        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    setRealTimeCounter (state);
}

void BM_GainCoreSteady (benchmark::State& state)
{
    GainCoreFixture fixture;

    // Lets the glide to -6 dB finish first.
    timeBlocks (state, fixture.core, 4, [] {});
}

void BM_GainCoreGliding (benchmark::State& state)
{
    GainCoreFixture fixture;
    bool low = false;

    // A new target every block restarts the 960-sample glide, so every sample glides.
    timeBlocks (state, fixture.core, 0, [&] {
        fixture.gainValue->store (low ? -6.0f : -3.0f, std::memory_order_relaxed);
        low = ! low;
    });
}

/** A normalisation core in peak mode at -14 dB, connected to its node and prepared. */
struct NormalizationCoreFixture
{
    NormalizationCoreFixture() : node (std::make_shared<LumoraNodes::LumoraNormalizationNode> (2, LumoraNodes::NormalizationSettings {})), core (2)
    {
        core.onConnectedToUnifiedNode (node);
        core.setParameterImpl ("normalizationType", 1.0f);
        core.setParameterImpl ("targetLoudness", -14.0f);
        core.setParameterImpl ("sourcePeak", 0.6f);
        core.prepareProcessing (sampleRate, blockSize);
    }

    std::shared_ptr<LumoraNodes::LumoraNormalizationNode> node;
    LumoraNormalizationProcessingCore core;
};

void BM_NormalizationCoreSteady (benchmark::State& state)
{
    NormalizationCoreFixture fixture;
    timeBlocks (state, fixture.core, 0, [] {});
}

void BM_NormalizationCoreGliding (benchmark::State& state)
{
    NormalizationCoreFixture fixture;
    auto* peak = fixture.node->getParameterAdapter()->valueTreeState.getRawParameterValue ("sourcePeak");
    bool high = false;
    int blocks = 0;

    // Every fifth block (53 ms) a new measurement: a recompute, then a glide
    // over the 2400 samples that follow, so nearly every sample glides. The
    // request is message-thread work and is left out of the timing.
    timeBlocks (state, fixture.core, 0, [&] {
        if (++blocks == 5)
        {
            state.PauseTiming();
            blocks = 0;
            peak->store (high ? 0.6f : 0.5f, std::memory_order_relaxed);
            high = ! high;
            fixture.node->flushPendingParameterChangesForRender();
            state.ResumeTiming();
        }
    });
}

BENCHMARK (BM_GainCoreSteady)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_GainCoreGliding)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_NormalizationCoreSteady)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_NormalizationCoreGliding)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    return runBenchmarksOnMessageThread (argc, argv);
}

//==============================================================================
// Panner, through its processing core: a stereo input panned in object mode
// (pan X 0.3, pan Y 0.2, equal-power law) to the Stereo layout and to 5.1.
//
//   panner to Stereo:      target at least 500 x real time
//   panner to Surround51:  target at least 200 x real time

#include "lumora_core/Models/LumoraNodes/LumoraPannerProcessingCore.h"

namespace
{
void runPannerCore (benchmark::State& state, float outputLayout, int outputChannels)
{
    auto node = std::make_shared<LumoraNodes::LumoraPannerNode> (1);
    LumoraPannerProcessingCore core (1);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("outputLayout", outputLayout);
    core.setParameterImpl ("panX", 0.3f);
    core.setParameterImpl ("panY", 0.2f);
    core.prepareProcessing (sampleRate, blockSize, numChannels);

    const auto source = makeBlock();
    juce::AudioBuffer<float> block (outputChannels, blockSize);
    block.clear();
    lumora::graph::AudioView view (block);

    auto refill = [&]
    {
        for (int ch = 0; ch < numChannels; ++ch)
            block.copyFrom (ch, 0, source, ch, 0, blockSize);
    };

    // The first block takes the layout's channel count over.
    refill();
    core.processBuffer (view);

    for (auto _ : state)
    {
        // The block is processed in place: every pass starts from the stereo input.
        refill();
        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    setRealTimeCounter (state);
}

void BM_PannerCoreStereo (benchmark::State& state) { runPannerCore (state, 0.0f, 2); }
void BM_PannerCoreSurround51 (benchmark::State& state) { runPannerCore (state, 3.0f, 6); }

BENCHMARK (BM_PannerCoreStereo)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PannerCoreSurround51)->Unit (benchmark::kMicrosecond);
} // namespace
