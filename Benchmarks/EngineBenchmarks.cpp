// Cost of the processing-graph player: a chain of pass-through nodes rendered
// in 512-frame stereo blocks (the "ns_per_node_per_block" counter is the
// player's cost per node per block), and the cost of building a player over a
// ladder of summing nodes where every level feeds both nodes of the next (the
// "leaf_property_calls" counter is how often a leaf was asked for its
// properties per build).

#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine/graph/SummingNode.h"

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

class CountingLeaf : public SourceNode
{
public:
    explicit CountingLeaf (int64_t& counter) : calls (counter) {}
    tg::NodeProperties getNodeProperties() override { ++calls; return SourceNode::getNodeProperties(); }

private:
    int64_t& calls;
};

/** Owns a ladder of sums over two leaves: each level has two sums that both
    read the two nodes of the level below; the root sums the top level. */
std::unique_ptr<tg::Node> makeSummingLadder (int levels, int64_t& leafCalls)
{
    std::vector<std::unique_ptr<tg::Node>> owned;
    owned.push_back (std::make_unique<CountingLeaf> (leafCalls));
    owned.push_back (std::make_unique<CountingLeaf> (leafCalls));
    tg::Node* below[2] = { owned[0].get(), owned[1].get() };

    for (int level = 0; level < levels; ++level)
    {
        tg::Node* here[2] {};

        for (auto& node : here)
        {
            owned.push_back (std::make_unique<tg::SummingNode> (std::vector<tg::Node*> { below[0], below[1] }));
            node = owned.back().get();
        }

        below[0] = here[0];
        below[1] = here[1];
    }

    auto top = std::vector<tg::Node*> { below[0], below[1] };
    return std::make_unique<tg::SummingNode> (std::move (owned), std::move (top));
}

void BM_SimpleNodePlayerBuildSummingLadder (benchmark::State& state)
{
    const int levels = (int) state.range (0);
    int64_t leafCalls = 0;
    std::unique_ptr<tg::SimpleNodePlayer> player;

    for (auto _ : state)
    {
        // Tearing down the last player and making the ladder are not timed.
        state.PauseTiming();
        player.reset();
        auto root = makeSummingLadder (levels, leafCalls);
        leafCalls = 0;
        state.ResumeTiming();

        player = std::make_unique<tg::SimpleNodePlayer> (std::move (root), 48000.0, 512);
        benchmark::DoNotOptimize (player->getNode());
    }

    state.counters["nodes"] = (double) (3 + 2 * levels);
    state.counters["leaf_property_calls"] = (double) leafCalls;
}

BENCHMARK (BM_SimpleNodePlayerBuildSummingLadder)->Arg (4)->Arg (8)->Arg (12)->Arg (16)->Arg (20)->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
