// Cost of the channel converter node turning 5.1 into stereo through its ITU
// matrix at 48 kHz in 512-sample blocks: one iteration is one block through the
// node's process (input pull, conversion, write-back). The "x_real_time" counter
// is seconds of audio converted per second of processing.

#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"

#include "MessageThreadBenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
namespace tg = lumora::graph;

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

/** Six channels of noise, written once. */
class NoiseSource : public tg::Node
{
public:
    tg::NodeProperties getNodeProperties() override { return { true, false, 6, 0, 1 }; }

    void process (ProcessContext& context) override
    {
        juce::Random random (7);
        auto& audio = context.buffers.audio;

        for (size_t ch = 0; ch < audio.getNumChannels(); ++ch)
            for (size_t i = 0; i < audio.getNumSamples(); ++i)
                audio.getChannelPointer (ch)[i] = random.nextFloat() * 2.0f - 1.0f;
    }

    using tg::Node::process;
};

void BM_ChannelConverterNodeSixToTwo (benchmark::State& state)
{
    tg::NodeGraph sourceGraph;
    NoiseSource source;
    source.initialise ({ sampleRate, blockSize, sourceGraph });
    source.prepareForNextBlock();
    source.process (blockSize, { 0, blockSize });

    LumoraNodes::LumoraChannelConverterNode node (1u, 6, 2);

    if (! node.prepareProcessing (sampleRate, blockSize))
    {
        state.SkipWithError ("preparation failed");
        return;
    }

    node.setResolvedInputs ({ &source }, 1);

    juce::AudioBuffer<float> buffer (6, blockSize);
    tg::MidiMessageArray midi;
    tg::Node::ProcessContext context { blockSize, { 0, blockSize }, { tg::AudioView (buffer), midi } };

    for (auto _ : state)
    {
        node.process (context);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    state.SetItemsProcessed (state.iterations() * blockSize);
    state.counters["x_real_time"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate,
                                                        benchmark::Counter::kIsRate);
}

BENCHMARK (BM_ChannelConverterNodeSixToTwo);
} // namespace

int main (int argc, char** argv)
{
    return runBenchmarksOnMessageThread (argc, argv);
}
