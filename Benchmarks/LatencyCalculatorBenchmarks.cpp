// Cost of the path latency query on a layered graph: L layers of W nodes, each
// node fed by every node of the layer before (W * W edges per layer), one output
// fed by the last layer. The number of paths grows as W^L, so only the per-node
// memo keeps a cold calculation linear in the edges; a repeated query on an
// unchanged graph is answered from the last result.

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LatencyCalculator.h"

#include <vector>

namespace
{
class LayeredGraph final : public lumora::ILatencyGraphSource
{
public:
    LayeredGraph (int layers, int width)
    {
        const auto idOf = [width] (int layer, int index) { return (NodeID) (1 + layer * width + index); };
        inputs.resize ((size_t) (layers * width + 2));

        for (int layer = 1; layer < layers; ++layer)
            for (int i = 0; i < width; ++i)
                for (int j = 0; j < width; ++j)
                    inputs[idOf (layer, i)].add (idOf (layer - 1, j));

        output = (NodeID) (layers * width + 1);
        for (int j = 0; j < width; ++j)
            inputs[output].add (idOf (layers - 1, j));
    }

    std::uint64_t getLatencyTopologyVersion() const override { return 1; }
    juce::Array<NodeID> getLatencyOutputNodes() const override { return { output }; }
    juce::Array<NodeID> getLatencyInputNodes (NodeID id) const override { return inputs[id]; }
    int getLatencySamplesForNode (NodeID id) const override { return (int) (id % 7); }

private:
    std::vector<juce::Array<NodeID>> inputs;
    NodeID output = 0;
};

void BM_ColdCalculation (benchmark::State& state)
{
    const LayeredGraph graph ((int) state.range (0), 8);
    LatencyCalculator calculator;

    for (auto _ : state)
    {
        calculator.invalidateCache();
        benchmark::DoNotOptimize (calculator.calculateMaximumPathLatency (&graph).maxLatencySamples);
    }

    state.counters["nodes"] = (double) (state.range (0) * 8 + 1);
}

void BM_RepeatedQuery (benchmark::State& state)
{
    const LayeredGraph graph ((int) state.range (0), 8);
    LatencyCalculator calculator;
    calculator.calculateMaximumPathLatency (&graph);

    for (auto _ : state)
        benchmark::DoNotOptimize (calculator.calculateMaximumPathLatency (&graph).maxLatencySamples);
}
} // namespace

BENCHMARK (BM_ColdCalculation)->Arg (8)->Arg (16)->Arg (32);
BENCHMARK (BM_RepeatedQuery)->Arg (8)->Arg (32);
BENCHMARK_MAIN();
