// Costs of a graph that must grow no faster than its input.
//
// Loading: a graph document of 100 nodes and a growing number of connections is
// loaded into an empty graph; the same document's JSON text parsed alone is the
// reference of the same size. Both should double when the connection count
// doubles, and the load should stay within a small factor of the parse.
//
// Idle: a graph of N Gain nodes sits while the message loop runs; the counter
// "cpuPerNodeUs" is the process CPU time per wall second per live node, in
// microseconds. Nothing runs on a timer of its own per node, so it should be near
// zero and not grow with N.

#include "MessageThreadBenchmarkMain.h"

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraJson.h"

#include <ctime>
#include <cstdlib>
#include <memory>

namespace
{
constexpr int documentNodeCount = 100;

/** A graph without default nodes. */
std::unique_ptr<LumoraNodeGraph> makeEmptyGraph()
{
    ::setenv ("LUMORA_HEADLESS", "1", 1);
    return std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
}

/** Input 1, Output 2 and Gain nodes 100.., connected forward only (no cycle) with
    distinct channel pairs, so every connection is accepted. */
juce::var makeGraphDocument (int connectionCount)
{
    auto* root = new juce::DynamicObject();
    juce::var document (root);
    root->setProperty ("$$type$$", "graph");

    std::vector<int> ids { 1 };
    for (int i = 0; i < documentNodeCount - 2; ++i)
        ids.push_back (100 + i);
    ids.push_back (2);

    juce::Array<juce::var> nodes;
    for (std::size_t i = 0; i < ids.size(); ++i)
    {
        auto* node = new juce::DynamicObject();
        node->setProperty ("$$type$$", "LumoraNode");
        node->setProperty ("id", ids[i]);
        node->setProperty ("type", i == 0 ? "Input" : (i + 1 == ids.size() ? "Output" : "Gain"));
        node->setProperty ("name", "n" + juce::String ((int) i));
        node->setProperty ("x", 10.0 * (double) i);
        node->setProperty ("y", 20.0);
        nodes.add (juce::var (node));
    }

    juce::Array<juce::var> connections;
    connections.ensureStorageAllocated (connectionCount);
    const auto count = (int) ids.size();
    int made = 0;

    for (int channelPair = 0; made < connectionCount && channelPair < 256 * 256; ++channelPair)
        for (int from = 0; made < connectionCount && from + 1 < count; ++from)
            for (int to = from + 1; made < connectionCount && to < count; ++to)
            {
                auto* c = new juce::DynamicObject();
                c->setProperty ("$$type$$", "connection");
                c->setProperty ("sourceNodeId", ids[(std::size_t) from]);
                c->setProperty ("sourceChannel", channelPair % 256);
                c->setProperty ("destNodeId", ids[(std::size_t) to]);
                c->setProperty ("destChannel", channelPair / 256);
                connections.add (juce::var (c));
                ++made;
            }

    root->setProperty ("nodes", nodes);
    root->setProperty ("connections", connections);
    root->setProperty ("activeOutputNode", 2);
    root->setProperty ("graphVersion", "2.0");
    return document;
}

void BM_GraphLoad (benchmark::State& state)
{
    const auto connectionCount = (int) state.range (0);
    const auto document = makeGraphDocument (connectionCount);
    auto graph = makeEmptyGraph();
    bool loaded = true;

    for (auto _ : state)
        loaded = graph->loadGraphFromVar (document) && loaded;

    if (! loaded || graph->getAllConnections().size() != connectionCount)
        state.SkipWithError ("the document did not load whole");

    state.SetItemsProcessed (state.iterations() * connectionCount);
}

void BM_GraphDocumentParseReference (benchmark::State& state)
{
    const auto connectionCount = (int) state.range (0);
    const auto text = juce::JSON::toString (makeGraphDocument (connectionCount), true);
    int parsed = 0;

    for (auto _ : state)
    {
        const auto value = lumora::json::parseUntrusted (text);
        parsed += value.isObject() ? 1 : 0;
        benchmark::DoNotOptimize (value);
    }

    if (parsed != (int) state.iterations())
        state.SkipWithError ("the document text did not parse");

    state.SetItemsProcessed (state.iterations() * connectionCount);
}

/** A document one connection over the limit is refused before its connections are
    looked at. */
void BM_GraphLoadRefusedOverLimit (benchmark::State& state)
{
    const auto document = makeGraphDocument (ConnectionManager::MAX_CONNECTIONS + 1);
    auto graph = makeEmptyGraph();
    bool refused = true;

    for (auto _ : state)
        refused = ! graph->loadGraphFromVar (document) && refused;

    if (! refused)
        state.SkipWithError ("the over-limit document was not refused");
}

double processCpuSeconds()
{
    timespec ts {};
    ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
}

void BM_IdleGraphCost (benchmark::State& state)
{
    const auto nodeCount = (int) state.range (0);
    auto graph = makeEmptyGraph();

    for (int i = 0; i < nodeCount; ++i)
        if (graph->addNode ("Gain", "Gain", {}) == 0)
        {
            state.SkipWithError ("a node could not be added");
            return;
        }

    // Let whatever the adding started settle before measuring.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);

    double cpuSeconds = 0.0, wallSeconds = 0.0;

    for (auto _ : state)
    {
        const auto cpuBefore = processCpuSeconds();
        const auto wallBefore = juce::Time::getMillisecondCounterHiRes();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1000);
        cpuSeconds += processCpuSeconds() - cpuBefore;
        wallSeconds += (juce::Time::getMillisecondCounterHiRes() - wallBefore) * 1.0e-3;
    }

    state.counters["cpuPerWallSecond"] = cpuSeconds / wallSeconds;
    state.counters["cpuPerNodeUs"] = 1.0e6 * cpuSeconds / wallSeconds / nodeCount;
}
} // namespace

BENCHMARK (BM_GraphLoad)->Arg (12500)->Arg (25000)->Arg (50000)->Arg (100000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_GraphDocumentParseReference)->Arg (12500)->Arg (25000)->Arg (50000)->Arg (100000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_GraphLoadRefusedOverLimit)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_IdleGraphCost)->Arg (1000)->Arg (5000)->Arg (10000)->Iterations (3)->UseRealTime()->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    return runBenchmarksOnMessageThread (argc, argv);
}
