/*
 * Finds a graph's latency by walking backwards from its output nodes through their inputs, depth
 * first. A node's value is its own latency plus the largest value among its inputs, and a
 * whole-graph run takes the largest value over the outputs. Each output's walk starts with an
 * empty path and visited set, while the per-node memo lives in the object, so later outputs reuse
 * what earlier ones computed. A std::exception thrown during a walk becomes an invalid result with
 * a message.
 */
#include "lumora_core/Models/LatencyCalculator.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace
{
using Clock = std::chrono::steady_clock;

double elapsedMs (Clock::time_point start)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count();
    return (double) ns / 1000000.0;
}
} // namespace

LatencyCalculator::LatencyResult LatencyCalculator::nullGraphResult()
{
    LatencyResult result;
    result.hasValidResult = false;
    result.errorMessage = "Null graph pointer";
    return result;
}

int LatencyCalculator::calculateNodeLatencyRecursive (const lumora::ILatencyGraphSource* graph, NodeID nodeId,
                                                      VisitedSet& visited, PathStack& currentPath,
                                                      int depth, LatencyMap& nodeLatencies)
{
    // The start node has depth 0, so with a limit of 1000 a chain of 1001 nodes still passes. The
    // throw unwinds the whole walk to calculateLatencyFromNode, which catches it.
    if (depth > maxRecursionDepth)
        throw std::runtime_error ("Maximum recursion depth exceeded");

    if (enableCaching)
    {
        if (const auto cached = latencyCache.find (nodeId); cached != latencyCache.end())
        {
            // A memo hit skips the node's inputs, so only this node's own latency is recorded
            // here, not those of the nodes above it.
            if (nodeLatencies.find (nodeId) == nodeLatencies.end())
                nodeLatencies.emplace (nodeId, graph->getLatencySamplesForNode (nodeId));

            return cached->second;
        }
    }

    // Only the nodes on the current path are searched, not the visited set: a node that feeds two
    // branches is reached twice without being a cycle.
    if (std::find (currentPath.begin(), currentPath.end(), nodeId) != currentPath.end())
    {
        // The edge that closes the cycle adds nothing.
        cycleDetected = true;

        if (nodeLatencies.find (nodeId) == nodeLatencies.end())
            nodeLatencies.emplace (nodeId, graph->getLatencySamplesForNode (nodeId));

        return 0;
    }

    currentPath.push_back (nodeId);
    visited.insert (nodeId);

    const int ownLatency = graph->getLatencySamplesForNode (nodeId);
    nodeLatencies.emplace (nodeId, ownLatency); // keeps an earlier entry

    // Parallel inputs combine by maximum: inputs worth 64 and 128 samples into a node with 32 of
    // its own give 128 + 32 = 160. A node without inputs keeps 0 here.
    int upstream = 0;

    for (const auto input : graph->getLatencyInputNodes (nodeId))
        upstream = std::max (upstream, calculateNodeLatencyRecursive (graph, input, visited, currentPath, depth + 1, nodeLatencies));

    const int value = upstream + ownLatency;

    if (enableCaching)
        latencyCache[nodeId] = value;

    if (trackLongestPath && value > currentLongestLatency)
    {
        currentLongestLatency = value;
        currentLongestPath = currentPath;
    }

    // The node must leave the path before its caller visits the next input, or a sibling branch
    // that reaches it would be taken for a cycle.
    currentPath.pop_back();
    return value;
}

LatencyCalculator::LatencyResult LatencyCalculator::calculateLatencyFromNode (const lumora::ILatencyGraphSource* graph, NodeID nodeId)
{
    if (graph == nullptr)
        return nullGraphResult();

    const auto start = Clock::now();
    LatencyResult result;
    result.hasValidResult = true;

    // These members belong to a single walk and are reset for each one; the memo is kept.
    currentLongestPath.clear();
    currentLongestLatency = 0;
    cycleDetected = false;

    try
    {
        VisitedSet visited;
        PathStack path;
        LatencyMap nodeLatencies;

        const int latency = calculateNodeLatencyRecursive (graph, nodeId, visited, path, 0, nodeLatencies);

        result.maxLatencySamples = latency;
        result.hasCycles = cycleDetected;
        // Counts the distinct nodes this walk entered; nodes answered from the memo are not among
        // them.
        result.numPathsAnalyzed = (int) visited.size();
        result.longestPath = currentLongestPath;
        result.longestPathLatency = currentLongestLatency;
        result.nodeLatencies = std::move (nodeLatencies);
        result.calculationTimeMs = elapsedMs (start);
    }
    catch (const std::exception& e)
    {
        // Starts from a blank result so that no partly filled field goes out with the error.
        result = LatencyResult();
        result.hasValidResult = false;
        result.errorMessage = "Exception during calculation: " + juce::String (e.what());
    }

    return result;
}

LatencyCalculator::LatencyResult LatencyCalculator::calculateMaximumPathLatency (const lumora::ILatencyGraphSource* graph)
{
    if (graph == nullptr)
        return nullGraphResult();

    if (enableCaching && graph == lastGraph && ! latencyCache.empty()
        && graph->getLatencyTopologyVersion() == lastTopologyVersion)
    {
        cacheHits.fetch_add (1, std::memory_order_relaxed);
        return lastResult;
    }

    // Counted for every run that gets past the reuse check, including runs with caching off and
    // runs that fail later.
    cacheMisses.fetch_add (1, std::memory_order_relaxed);
    const auto start = Clock::now();

    LatencyResult result;
    result.hasValidResult = true;

    const auto outputs = graph->getLatencyOutputNodes();

    // Without outputs the result is valid with zero latency; it is neither stored nor counted as a
    // calculation.
    if (outputs.isEmpty())
        return result;

    int best = 0;

    for (const auto outputId : outputs)
    {
        auto fromOutput = calculateLatencyFromNode (graph, outputId);

        if (! fromOutput.hasValidResult)
        {
            result.hasValidResult = false;
            result.errorMessage = fromOutput.errorMessage;
            return result;
        }

        // On a tie the earlier output keeps its path, and when every output has zero latency the
        // path stays empty.
        if (fromOutput.maxLatencySamples > best)
        {
            best = fromOutput.maxLatencySamples;

            if (trackLongestPath)
            {
                result.longestPath = fromOutput.longestPath;
                result.longestPathLatency = fromOutput.longestPathLatency;
            }
        }

        if (fromOutput.hasCycles)
            result.hasCycles = true;

        result.numPathsAnalyzed += fromOutput.numPathsAnalyzed;

        for (const auto& [id, latency] : fromOutput.nodeLatencies)
            result.nodeLatencies.emplace (id, latency);
    }

    result.maxLatencySamples = best;
    result.calculationTimeMs = elapsedMs (start);

    calculationCount.fetch_add (1, std::memory_order_relaxed);
    const double previous = averageCalculationTimeMs.load (std::memory_order_relaxed);
    // A moving average that gives the newest run 5 percent: an average of 2.0 ms followed by a 4.0
    // ms run becomes 2.1 ms.
    averageCalculationTimeMs.store (previous * 0.95 + result.calculationTimeMs * 0.05, std::memory_order_relaxed);

    if (enableCaching)
    {
        // Only a run in which every output succeeded gets here, so a failure is never reused. The
        // graph is not owned; its address serves for comparison.
        lastGraph = graph;
        lastTopologyVersion = graph->getLatencyTopologyVersion();
        lastResult = result;
    }

    return result;
}

void LatencyCalculator::invalidateCache()
{
    latencyCache.clear();
    // A null pointer never matches a later call, because null graphs are turned away before the
    // comparison.
    lastGraph = nullptr;
    lastTopologyVersion = 0;
    currentLongestPath.clear();
    currentLongestLatency = 0;
}

bool LatencyCalculator::validateAgainstMeasuredLatency (const lumora::ILatencyGraphSource* graph, int measuredLatencySamples)
{
    const auto result = calculateMaximumPathLatency (graph);

    if (! result.hasValidResult)
        return false;

    // Widened to 64 bits so the subtraction cannot overflow. A calculated 512 accepts measurements
    // from 511 to 513.
    const auto difference = (std::int64_t) result.maxLatencySamples - (std::int64_t) measuredLatencySamples;
    return difference >= -1 && difference <= 1;
}

juce::var LatencyCalculator::getDiagnosticReport() const
{
    const auto hits = cacheHits.load();
    const auto misses = cacheMisses.load();

    auto* report = new juce::DynamicObject();
    report->setProperty ("calculationCount", (int) calculationCount.load());
    report->setProperty ("cacheHits", (int) hits);
    report->setProperty ("cacheMisses", (int) misses);
    // A percentage: 3 hits and 1 miss give 75. Before the first lookup it is 0, which avoids
    // dividing by zero.
    report->setProperty ("cacheHitRate", hits + misses == 0 ? 0.0 : (double) hits / (double) (hits + misses) * 100.0);
    report->setProperty ("averageCalculationTimeMs", averageCalculationTimeMs.load());

    auto* last = new juce::DynamicObject();
    last->setProperty ("maxLatencySamples", lastResult.maxLatencySamples);
    last->setProperty ("hasValidResult", lastResult.hasValidResult);
    last->setProperty ("hasCycles", lastResult.hasCycles);
    last->setProperty ("numPathsAnalyzed", lastResult.numPathsAnalyzed);
    last->setProperty ("calculationTimeMs", lastResult.calculationTimeMs);

    if (lastResult.errorMessage.isNotEmpty())
        last->setProperty ("errorMessage", lastResult.errorMessage);

    report->setProperty ("lastResult", juce::var (last));

    auto* configuration = new juce::DynamicObject();
    configuration->setProperty ("enableCaching", enableCaching);
    configuration->setProperty ("trackLongestPath", trackLongestPath);
    configuration->setProperty ("maxRecursionDepth", maxRecursionDepth);
    report->setProperty ("configuration", juce::var (configuration));

    return juce::var (report);
}
