// Cost per sample of the delay and pitch-shift processing cores at 48 kHz stereo
// in 512-sample blocks, on one core. "x_realtime" is the real-time multiple
// (seconds of audio processed per second); targets: delay >= 100x, pitch shift
// at +7 semitones >= 10x. "perSample" is the time per sample of each channel.

#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPitchShiftProcessingCore.h"
#include "lumora_engine_bridge/Models/LumoraNodes/LumoraPitchShiftNode.h"

#include "CoreBenchmarkHarness.h"

#include <memory>

namespace
{
using namespace lumora::bench;

/** Times the core over white noise at half scale. */
void runCore (benchmark::State& state, LumoraProcessingCore& core)
{
    timeCore (state, core, makeToneAndNoiseBlock (7, 0.0, 0.0f, 1.0f));
    state.counters["perSample"] = benchmark::Counter ((double) coreBlockSize * coreChannels,
                                                      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DelayCore (benchmark::State& state)
{
    LumoraDelayProcessingCore core (1, 0.3f);
    core.setResolvedInputChannelCount (coreChannels);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    runCore (state, core);
}

void BM_PitchShiftCorePlusSeven (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraPitchShiftNode> (1);
    LumoraPitchShiftProcessingCore core (1);
    core.onConnectedToUnifiedNode (node);
    core.setResolvedInputChannelCount (coreChannels);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    core.setParameterImpl ("pitchShift", 7.0f);
    runCore (state, core);
}
} // namespace

BENCHMARK (BM_DelayCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_PitchShiftCorePlusSeven)->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv)
{
    return lumora::bench::runCoreBenchmarks (argc, argv);
}
