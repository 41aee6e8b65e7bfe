// Cost of the algorithmic reverb at 48 kHz stereo in 512-sample blocks,
// measured through its processing core as the unified graph runs it (node
// defaults, mix 0.5, pre-delay 20 ms, programme-like input). The "x_realtime"
// counter is seconds of audio processed per second of CPU time.
//
//   algorithmic reverb, Hall (feedback delay network):  target at least 20 x real time
//   algorithmic reverb, Plate:                         target at least 20 x real time

#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbProcessingCore.h"

#include "CoreBenchmarkHarness.h"

#include <memory>

namespace
{
using namespace lumora::bench;

void runReverbCore (benchmark::State& state, float algorithm)
{
    auto node = std::make_shared<LumoraNodes::LumoraAlgorithmicReverbNode> (1);
    LumoraAlgorithmicReverbProcessingCore core (1);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("algorithm", algorithm);
    core.prepareProcessing (coreSampleRate, coreBlockSize, coreChannels);

    // The warm-up blocks take the core past the engine cross-fade and the parameter ramps.
    timeCore (state, core, makeToneAndNoiseBlock (11, 0.03, 0.5f, 0.1f));
}

void BM_AlgorithmicReverbCoreHall (benchmark::State& state)  { runReverbCore (state, 0.0f); }
void BM_AlgorithmicReverbCorePlate (benchmark::State& state) { runReverbCore (state, 2.0f); }

BENCHMARK (BM_AlgorithmicReverbCoreHall)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_AlgorithmicReverbCorePlate)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    return lumora::bench::runCoreBenchmarks (argc, argv);
}
