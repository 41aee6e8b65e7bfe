// Cost of the processing-graph player: a chain of pass-through nodes rendered
// in 512-frame stereo blocks. The "ns_per_node_per_block" counter is the
// player's cost per node per block.

#include "lumora_engine/graph/NodePlayer.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
namespace tg = lumora::graph;

class SourceNode : public tg::Node
{
public:
    tg::NodeProperties getNodeProperties() override { return { true, false, 2, 0, 1 }; }

    void process (ProcessContext& context) override
    {
        auto& audio = context.buffers.audio;

        for (size_t ch = 0; ch < audio.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (audio.getChannelPointer (ch), 0.25f, (int) audio.getNumSamples());
    }
};

class PassThroughNode : public tg::Node
{
public:
    explicit PassThroughNode (std::unique_ptr<tg::Node> in) : input (std::move (in)) {}

    std::vector<tg::Node*> getDirectInputNodes() override { return { input.get() }; }
    tg::NodeProperties getNodeProperties() override { return input->getNodeProperties(); }

    void process (ProcessContext& context) override
    {
        tg::copyOverlap (input->getProcessedOutput().audio, context.buffers.audio);
    }

private:
    std::unique_ptr<tg::Node> input;
};

void BM_SimpleNodePlayerChain (benchmark::State& state)
{
    const int numNodes = (int) state.range (0);
    constexpr int blockSize = 512;

    std::unique_ptr<tg::Node> chain = std::make_unique<SourceNode>();

    for (int i = 1; i < numNodes; ++i)
        chain = std::make_unique<PassThroughNode> (std::move (chain));

    tg::SimpleNodePlayer player (std::move (chain), 48000.0, blockSize);
    tg::AudioStorage buffer (2, blockSize);
    tg::MidiMessageArray midi;
    int64_t position = 0;
    const auto startTime = std::chrono::steady_clock::now();

    for (auto _ : state)
    {
        buffer.clear();
        tg::Node::ProcessContext context { blockSize, { position, position + blockSize }, { tg::makeView (buffer, blockSize), midi } };
        player.process (context);
        position += blockSize;
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }

    const auto elapsedNs = (double) std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - startTime).count();
    state.counters["ns_per_node_per_block"] = elapsedNs / ((double) state.iterations() * numNodes);
}

BENCHMARK (BM_SimpleNodePlayerChain)->Arg (10)->Arg (100)->Unit (benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
