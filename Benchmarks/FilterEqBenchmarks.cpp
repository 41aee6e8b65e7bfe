// Cost of the filter, tilt EQ, band splitter and parametric equaliser at 48 kHz
// stereo in 512-sample blocks, measured through each node's processing core. The
// "x_realtime" counter is seconds of audio processed per second of CPU time.
//
//   filter (low pass at 1000 Hz, Q 0.707):        target at least 500 x real time
//   tilt EQ at +6 dB about 1000 Hz:               target at least 300 x real time
//   band splitter core, 3 bands:                  target at least 100 x real time
//   parametric EQ core, default band (high pass): target at least 500 x real time
//   parametric EQ core, all eight bands enabled:  target at least 100 x real time

#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQProcessingCore.h"

#include "CoreBenchmarkHarness.h"

namespace
{
using namespace lumora::bench;

/** Stereo programme-like material for the filter and the tilt EQ. */
juce::AudioBuffer<float> filterBlock() { return makeToneAndNoiseBlock (17, 0.05, 0.5f, 0.1f); }

/** Stereo programme-like material for the band splitter and the parametric EQ. */
juce::AudioBuffer<float> eqBlock() { return makeToneAndNoiseBlock (5, 0.021, 0.5f, 0.1f); }

void BM_FilterCore (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraFilterNode> (1u, 1000.0f);
    LumoraFilterProcessingCore core (1u);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("cutoff", 1000.0f);
    core.setParameterImpl ("resonance", 0.707f);
    core.setParameterImpl ("filterType", 0.0f);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, core, filterBlock());
}

void BM_TiltEQCore (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraTiltEQNode> (1u);
    LumoraTiltEQProcessingCore core (1u);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("tilt", 6.0f);
    core.setParameterImpl ("pivot", 1000.0f);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, core, filterBlock());
}

void BM_BandSplitterCoreThreeBands (benchmark::State& state)
{
    LumoraBandSplitterProcessingCore core (1);
    core.setResolvedInputChannelCount (coreChannels);
    core.setParameterImpl ("numBands", 3.0f);
    core.setParameterImpl ("crossover0", 200.0f);
    core.setParameterImpl ("crossover1", 2000.0f);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, core, eqBlock());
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
    fixture.core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, fixture.core, eqBlock());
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
    fixture.core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, fixture.core, eqBlock());
}

BENCHMARK (BM_FilterCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_TiltEQCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_BandSplitterCoreThreeBands)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ParametricEQCoreDefaultBand)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ParametricEQCoreAllBands)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    return lumora::bench::runCoreBenchmarks (argc, argv);
}
