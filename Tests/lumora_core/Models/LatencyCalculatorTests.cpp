/*
 * Checks the search for the largest latency through a node graph on small graphs whose answers can
 * be worked out by hand. TableGraph answers from tables for the outputs, the inputs of a node and
 * its latency, and counts how often inputs are asked for. The calculator starts at the outputs and
 * walks back through the inputs, adding latencies. The tests cover the sums, the depth limit,
 * cycles, the reported path and the reuse of an earlier result while the graph is unchanged.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LatencyCalculator.h"

#include <map>
#include <vector>

namespace
{
/** A graph described by its edges and latencies; counts the input queries. */
class TableGraph final : public lumora::ILatencyGraphSource
{
public:
    // The version is set by hand: neither connect() nor a changed latency raises it.
    std::uint64_t getLatencyTopologyVersion() const override { return version; }
    juce::Array<NodeID> getLatencyOutputNodes() const override { return outputs; }

    juce::Array<NodeID> getLatencyInputNodes (NodeID id) const override
    {
        ++inputQueries;
        const auto found = inputs.find (id);
        // A node without an entry has no inputs, so the walk ends there.
        return found != inputs.end() ? found->second : juce::Array<NodeID>();
    }

    int getLatencySamplesForNode (NodeID id) const override
    {
        const auto found = latencies.find (id);
        return found != latencies.end() ? found->second : 0;
    }

    // Stored under the receiving node because the walk goes from outputs to inputs: connect (1, 2)
    // adds 1 to the inputs of 2.
    void connect (NodeID from, NodeID to) { inputs[to].add (from); }

    /** A chain 1 -> 2 -> ... -> n with n the output. */
    static TableGraph chain (int n)
    {
        TableGraph graph;
        // For n = 3 this makes 1 -> 2 and 2 -> 3; for n = 1 it makes no edge, and node 1 alone is
        // the output.
        for (NodeID id = 1; id < (NodeID) n; ++id)
            graph.connect (id, id + 1);
        graph.outputs.add ((NodeID) n);
        return graph;
    }

    /** Input 1 splits into 2 (no latency) and 3 (latency 64), joined at output 4. */
    static TableGraph diamond()
    {
        TableGraph graph;
        graph.connect (1, 2);
        graph.connect (1, 3);
        graph.connect (2, 4);
        graph.connect (3, 4);
        graph.latencies[1] = 5;
        graph.latencies[3] = 64;
        graph.outputs.add (4);
        return graph;
    }

    std::uint64_t version = 1;
    juce::Array<NodeID> outputs;
    std::map<NodeID, juce::Array<NodeID>> inputs;
    std::map<NodeID, int> latencies;
    // Mutable because the query that counts here is const.
    mutable int inputQueries = 0;
};

int reportInt (const juce::var& report, const char* key)
{
    // The default of -1 makes a missing key differ from an expected count of 0.
    return (int) report.getProperty (key, -1);
}
} // namespace

TEST (LatencyCalculatorTest, RecursionDepthIsBoundedAtTheConfiguredLimit)
{
    // From the output back to node 1 there are 1000 steps for 1001 nodes, which is still accepted;
    // 1002 nodes need one step more and fail.
    const struct
    {
        int nodes;
        bool valid;
    } cases[] = { { 1001, true }, { 1002, false } };

    for (const auto& c : cases)
    {
        auto graph = TableGraph::chain (c.nodes);
        // Only the two ends have latency, so the expected 3 + 4 = 7 shows that the walk reached
        // the far end of the chain.
        graph.latencies[1] = 3;
        graph.latencies[(NodeID) c.nodes] = 4;

        LatencyCalculator calculator;
        const auto result = calculator.calculateMaximumPathLatency (&graph);

        EXPECT_EQ (result.hasValidResult, c.valid) << c.nodes;

        if (c.valid)
        {
            EXPECT_EQ (result.maxLatencySamples, 7) << c.nodes;
            // In a chain each node is analysed once, so the count equals the number of nodes.
            EXPECT_EQ (result.numPathsAnalyzed, c.nodes);
            EXPECT_TRUE (result.errorMessage.isEmpty());
        }
        else
        {
            EXPECT_EQ (result.errorMessage, "Exception during calculation: Maximum recursion depth exceeded");
            // A failed run reports 0, not the part of the sum it had reached.
            EXPECT_EQ (result.maxLatencySamples, 0);
        }
    }
}

TEST (LatencyCalculatorTest, ADiamondTakesTheLargerBranchAndListsEachNodeOnce)
{
    // Through node 3 the sum is 5 + 64 = 69, through node 2 it is 5 + 0 = 5; the output adds
    // nothing, so 69 wins.
    auto graph = TableGraph::diamond();
    LatencyCalculator calculator;
    const auto result = calculator.calculateMaximumPathLatency (&graph);

    ASSERT_TRUE (result.hasValidResult);
    EXPECT_EQ (result.maxLatencySamples, 69); // 5 + 64, not 5 + 5 + 64
    EXPECT_FALSE (result.hasCycles);
    ASSERT_EQ (result.nodeLatencies.size(), 4u);
    EXPECT_EQ (result.nodeLatencies.at (1), 5); // reached by two paths, its own latency once
    EXPECT_EQ (result.nodeLatencies.at (3), 64);
    // A node without latency is listed too, with 0.
    EXPECT_EQ (result.nodeLatencies.at (2), 0);

    // The shared input is walked once: the second branch finds it memoised.
    EXPECT_EQ (result.numPathsAnalyzed, 4);

    // From the latency-bearing node itself: its own latency plus the input's.
    EXPECT_EQ (calculator.calculateLatencyFromNode (&graph, 3).maxLatencySamples, 69);
    // Seen from node 2 only the nodes before it count, 0 + 5; the 64 of the parallel branch plays
    // no part.
    EXPECT_EQ (calculator.calculateLatencyFromNode (&graph, 2).maxLatencySamples, 5);
}

TEST (LatencyCalculatorTest, AnUnchangedGraphIsAnsweredFromTheLastResult)
{
    auto graph = TableGraph::diamond();
    LatencyCalculator calculator;

    const auto first = calculator.calculateMaximumPathLatency (&graph);
    // An answer from the cache must leave this number as it is, because it does not walk the
    // graph.
    const int queriesAfterFirst = graph.inputQueries;
    const auto second = calculator.calculateMaximumPathLatency (&graph);

    auto report = calculator.getDiagnosticReport();
    EXPECT_EQ (reportInt (report, "cacheHits"), 1);
    EXPECT_EQ (reportInt (report, "cacheMisses"), 1);
    EXPECT_EQ (reportInt (report, "calculationCount"), 1);
    // One hit in two requests, given in percent and not as a fraction.
    EXPECT_DOUBLE_EQ ((double) report.getProperty ("cacheHitRate", -1.0), 50.0);
    EXPECT_EQ (graph.inputQueries, queriesAfterFirst);
    EXPECT_EQ (second.maxLatencySamples, first.maxLatencySamples);
    EXPECT_EQ (second.longestPath, first.longestPath);
    // The stored result comes back whole, including the time the first run took.
    EXPECT_EQ (second.calculationTimeMs, first.calculationTimeMs);

    // A new topology version recomputes.
    graph.latencies[3] = 10;
    graph.version = 2;
    calculator.invalidateCache();
    const auto third = calculator.calculateMaximumPathLatency (&graph);
    // With node 3 now at 10, the longer branch gives 5 + 10 = 15.
    EXPECT_EQ (third.maxLatencySamples, 15);
    // Still 1, as the third request had to be calculated.
    EXPECT_EQ (reportInt (calculator.getDiagnosticReport(), "cacheHits"), 1);
    EXPECT_EQ (reportInt (calculator.getDiagnosticReport()["lastResult"], "maxLatencySamples"), 15);

    // Without caching nothing is reused.
    LatencyCalculator uncached;
    uncached.enableCaching = false;
    EXPECT_EQ (uncached.calculateMaximumPathLatency (&graph).maxLatencySamples, 15);
    EXPECT_EQ (uncached.calculateMaximumPathLatency (&graph).maxLatencySamples, 15);
    report = uncached.getDiagnosticReport();
    EXPECT_EQ (reportInt (report, "cacheHits"), 0);
    // With caching off each request counts as a miss, although the graph did not change between
    // the two.
    EXPECT_EQ (reportInt (report, "cacheMisses"), 2);
    // The default is true, so a report without this key fails the check.
    EXPECT_FALSE ((bool) report["configuration"].getProperty ("enableCaching", true));
}

TEST (LatencyCalculatorTest, ValidationAllowsOneSampleEitherWay)
{
    auto graph = TableGraph::diamond(); // 69 samples
    LatencyCalculator calculator;

    // The calculated value is 69, so 68 to 70 pass, and 67 and 71 are the first values to fail on
    // either side.
    const struct
    {
        int measured;
        bool passes;
    } cases[] = { { 69, true }, { 68, true }, { 70, true }, { 67, false }, { 71, false } };

    for (const auto& c : cases)
        EXPECT_EQ (calculator.validateAgainstMeasuredLatency (&graph, c.measured), c.passes) << c.measured;

    // A measured 0 would match the 0 of a failed calculation, so this shows that an invalid result
    // fails whatever its number.
    EXPECT_FALSE (calculator.validateAgainstMeasuredLatency (nullptr, 0));
}

TEST (LatencyCalculatorTest, CyclesAndEmptyGraphsAreValid)
{
    TableGraph cyclic;
    cyclic.connect (1, 2);
    cyclic.connect (2, 3);
    cyclic.connect (3, 2); // 2 <-> 3
    cyclic.latencies[2] = 8;
    cyclic.latencies[3] = 1;
    cyclic.outputs.add (3);

    LatencyCalculator calculator;
    const auto result = calculator.calculateMaximumPathLatency (&cyclic);
    EXPECT_TRUE (result.hasValidResult);
    EXPECT_TRUE (result.hasCycles);
    // Each node of the loop counts once: 1 for the output node 3 plus 8 for node 2. Coming back to
    // node 3 adds nothing.
    EXPECT_EQ (result.maxLatencySamples, 9);

    TableGraph empty;
    LatencyCalculator other;
    // A graph without outputs is a valid graph with no latency, unlike the null pointer below,
    // which is an error.
    const auto none = other.calculateMaximumPathLatency (&empty);
    EXPECT_TRUE (none.hasValidResult);
    EXPECT_EQ (none.maxLatencySamples, 0);
    EXPECT_EQ (none.numPathsAnalyzed, 0);

    // Uses the same calculator, so its earlier valid result must not be returned for a null graph.
    const auto null = other.calculateMaximumPathLatency (nullptr);
    EXPECT_FALSE (null.hasValidResult);
    EXPECT_EQ (null.errorMessage, "Null graph pointer");
}

TEST (LatencyCalculatorTest, TheLongestPathRunsFromTheOutputToTheLastRise)
{
    // Input 1 (no latency) -> limiter 2 (latency 32) -> output 3 (no latency).
    auto graph = TableGraph::chain (3);
    graph.latencies[2] = 32;

    LatencyCalculator calculator;
    const auto result = calculator.calculateMaximumPathLatency (&graph);
    // The running total is 0 at node 1 and 32 at nodes 2 and 3. The path starts at the output and
    // stops at node 2, because node 1 adds nothing.
    EXPECT_EQ (result.longestPath, (std::vector<NodeID> { 3, 2 }));
    EXPECT_EQ (result.longestPathLatency, 32);

    LatencyCalculator untracked;
    untracked.trackLongestPath = false;
    const auto plain = untracked.calculateMaximumPathLatency (&graph);
    // Without tracking the maximum is still right; only the path and its latency stay empty.
    EXPECT_EQ (plain.maxLatencySamples, 32);
    EXPECT_TRUE (plain.longestPath.empty());
    EXPECT_EQ (plain.longestPathLatency, 0);
}
