// Cost of the dynamics and distortion processors at 48 kHz stereo in 512-sample
// blocks, each measured through its processing core with the node connected, as
// the unified graph runs it. The "x_realtime" counter is seconds of audio
// processed per second of CPU time.
//
//   compressor (peak detection, linked, hard knee):  target at least 150 x real time
//   expander (threshold -40 dB, ratio 2):             target at least 200 x real time
//   limiter (ceiling -6 dB, true peak off):           target at least 150 x real time
//   gate (self-keyed, gating programme material):    target at least 200 x real time
//   distortion, Soft Clip at its automatic 4x:       target at least 20 x real time
//   distortion, Bitcrusher:                          target at least 100 x real time

#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraDistortionProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"

#include "CoreBenchmarkHarness.h"

namespace
{
using namespace lumora::bench;

/** Stereo programme-like material with the given peak, loud enough at 0.9 and
    above to be compressed and limited. */
juce::AudioBuffer<float> levelledBlock (float peak)
{
    return makeToneAndNoiseBlock (11, 0.03, 0.8f * peak, 0.2f * peak);
}

/** Stereo material that crosses the gate's threshold: a tone whose level swells
    and falls over the block, with a little noise. */
juce::AudioBuffer<float> swellingBlock()
{
    juce::AudioBuffer<float> buffer (coreChannels, coreBlockSize);
    juce::Random random (5);

    for (int ch = 0; ch < coreChannels; ++ch)
        for (int s = 0; s < coreBlockSize; ++s)
        {
            const float envelope = 0.5f * (1.0f + (float) std::sin (juce::MathConstants<double>::twoPi * s / coreBlockSize));
            buffer.setSample (ch, s, envelope * 0.4f * (float) std::sin (0.05 * s + ch) + 0.01f * (random.nextFloat() - 0.5f));
        }

    return buffer;
}

template <typename Node, typename Core, typename Setup>
void runConnected (benchmark::State& state, std::shared_ptr<Node> node, float peak, Setup&& setup)
{
    Core core (1);
    core.onConnectedToUnifiedNode (node);
    setup (core);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, core, levelledBlock (peak));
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

void BM_GateCore (benchmark::State& state)
{
    auto node = std::make_shared<LumoraNodes::LumoraGateNode> (1, -20.0f);
    LumoraGateProcessingCore core (1);
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("threshold", -20.0f);
    core.setParameterImpl ("hold", 5.0f);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    core.setResolvedInputChannelCount (coreChannels);
    timeCore (state, core, swellingBlock());
}

void runDistortion (benchmark::State& state, LumoraNodes::DistortionMode mode)
{
    auto node = std::make_shared<LumoraNodes::LumoraDistortionNode> (2, mode, 3.0f);
    node->updateChannelConfiguration (coreChannels, coreChannels);
    LumoraDistortionProcessingCore core (2);
    core.onConnectedToUnifiedNode (node);
    core.setResolvedInputChannelCount (coreChannels);
    core.prepareProcessing (coreSampleRate, coreBlockSize);
    timeCore (state, core, swellingBlock());
}

void BM_DistortionSoftClipAuto4x (benchmark::State& state) { runDistortion (state, LumoraNodes::DistortionMode::SoftClip); }
void BM_DistortionBitcrusher (benchmark::State& state) { runDistortion (state, LumoraNodes::DistortionMode::Bitcrusher); }

BENCHMARK (BM_CompressorCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ExpanderCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_LimiterCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_LimiterCoreTruePeak)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_GateCore)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_DistortionSoftClipAuto4x)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_DistortionBitcrusher)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    return lumora::bench::runCoreBenchmarks (argc, argv);
}
