#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/Models/ILumoraGraphInterfaces.h"
#include "lumora_core/Models/NodeGraphTypes.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/** The processing latency of a graph in samples: the largest sum of node
    latencies along any path that ends at an output node. Parallel paths
    combine by maximum, serial nodes by sum. Cycles are detected and reported,
    never fatal; the recursion depth is bounded.

    The calculator memoises per-node path latencies (until invalidateCache) and
    the last whole-graph result (reused while the source and its topology
    version stay the same). Only the statistics are atomic: one calculator
    serves one thread at a time. */
class LatencyCalculator
{
public:
    struct LatencyResult
    {
        int maxLatencySamples = 0;
        bool hasValidResult = false;
        bool hasCycles = false;
        int numPathsAnalyzed = 0;
        double calculationTimeMs = 0.0;
        juce::String errorMessage;
        std::unordered_map<NodeID, int> nodeLatencies;
        std::vector<NodeID> longestPath;
        int longestPathLatency = 0;
    };

    LatencyCalculator() = default;

    /** The largest path latency over all output nodes. */
    LatencyResult calculateMaximumPathLatency (const lumora::ILatencyGraphSource* graph);

    /** The largest latency of the paths that end at the node; not counted in the
        statistics and never stored as the last result. */
    LatencyResult calculateLatencyFromNode (const lumora::ILatencyGraphSource* graph, NodeID nodeId);

    /** Forgets the per-node memo and the identity of the last graph, so the next
        whole-graph call recomputes; the last result and the statistics stay. */
    void invalidateCache();

    /** True when the calculated latency is valid and within one sample of the
        measured one. */
    bool validateAgainstMeasuredLatency (const lumora::ILatencyGraphSource* graph, int measuredLatencySamples);

    /** Statistics, the last result and the configuration as an object. */
    juce::var getDiagnosticReport() const;

    // Configuration, changeable between calculations.
    bool enableCaching = true;
    bool trackLongestPath = true;
    int maxRecursionDepth = 1000;

private:
    using VisitedSet = std::unordered_set<NodeID>;
    using PathStack = std::vector<NodeID>;
    using LatencyMap = std::unordered_map<NodeID, int>;

    int calculateNodeLatencyRecursive (const lumora::ILatencyGraphSource* graph, NodeID nodeId,
                                       VisitedSet& visited, PathStack& currentPath,
                                       int depth, LatencyMap& nodeLatencies);

    static LatencyResult nullGraphResult();

    std::unordered_map<NodeID, int> latencyCache;
    LatencyResult lastResult;
    const lumora::ILatencyGraphSource* lastGraph = nullptr;
    std::uint64_t lastTopologyVersion = 0;

    std::vector<NodeID> currentLongestPath;
    int currentLongestLatency = 0;
    bool cycleDetected = false;

    std::atomic<std::uint64_t> calculationCount { 0 };
    std::atomic<std::uint64_t> cacheHits { 0 };
    std::atomic<std::uint64_t> cacheMisses { 0 };
    std::atomic<double> averageCalculationTimeMs { 0.0 };

    JUCE_DECLARE_NON_COPYABLE (LatencyCalculator)
};
