// Speed of the value-tree/JSON conversion on a tree shaped like a saved graph:
// nodes with state, parameter lists, custom data and binary state, connections
// and view state. Run with the node count as the benchmark argument.

#include <benchmark/benchmark.h>

#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/ValueTreeJson.h"
#include "lumora_core/utils/ValueTreeStorage.h"

namespace
{
using LumoraSerialization::ValueTreeJsonConverter;

// Builds one node the way a saved graph stores it: layout properties and custom data on the node,
// with a state child that holds the parameters and the core. The random values come from the
// caller's generator, so a node's content depends on how many draws were made before it as well as
// on its id.
juce::ValueTree makeNode (int id, juce::Random& random)
{
    // The modulus must stay equal to the number of names. Ids count up from 1, so node 1 is a
    // "Compressor", node 6 a "Gain" and node 7 a "Compressor" again.
    static const char* const nodeTypes[] = { "Gain", "Compressor", "ParametricEQ", "Limiter", "Delay", "Reverb" };
    const juce::String type = nodeTypes[id % 6];

    juce::ValueTree node ("NODE");
    node.setProperty ("id", id, nullptr);
    node.setProperty ("type", type, nullptr);
    node.setProperty ("name", type + " " + juce::String (id), nullptr);
    node.setProperty ("x", random.nextDouble() * 2000.0, nullptr);
    node.setProperty ("y", random.nextDouble() * 1200.0, nullptr);
    node.setProperty ("width", 180, nullptr);
    node.setProperty ("height", 96, nullptr);
    node.setProperty ("collapsed", (id % 5) == 0, nullptr);
    // Custom data is one string, the storage prefix followed by JSON text. The id inside it makes
    // the string differ from node to node.
    node.setProperty ("customData",
                      juce::String (LumoraSerialization::kCustomJsonPrefix)
                          + "{\"colour\": \"ff3366aa\", \"notes\": \"node " + juce::String (id) + "\", \"tags\": [\"a\", \"b\"]}",
                      nullptr);

    juce::ValueTree state ("LumoraNode");
    state.setProperty ("nodeType", type, nullptr);
    state.setProperty ("bypassed", false, nullptr);
    // The channel list goes through the storage encoder instead of being set as a plain array, so
    // the property has the form that saved state uses.
    state.setProperty ("channelLayout",
                       LumoraSerialization::encodeArrayVarForStorage (juce::Array<juce::var> { 0, 1 }),
                       nullptr);

    juce::ValueTree parameters (ParameterSerializationHelpers::CANONICAL_PARAMETERS_TYPE);

    for (int p = 0; p < 12; ++p)
    {
        juce::ValueTree param (ParameterSerializationHelpers::CANONICAL_PARAM_TYPE);
        param.setProperty (ParameterSerializationHelpers::PARAM_ID_PROPERTY, "param" + juce::String (p), nullptr);
        param.setProperty (ParameterSerializationHelpers::PARAM_VALUE_PROPERTY, random.nextDouble(), nullptr);
        parameters.appendChild (param, nullptr);
    }

    state.appendChild (parameters, nullptr);

    juce::ValueTree core (type + "Core");
    core.setProperty ("sampleRate", 48000.0, nullptr);
    core.setProperty ("oversampling", 2, nullptr);

    // One node in four carries binary state, so a 16-node graph has four blobs, 1024 bytes
    // together. The block starts uninitialised, and the random fill gives it defined, repeatable
    // contents.
    if (id % 4 == 0)
    {
        juce::MemoryBlock blob (256);
        random.fillBitsRandomly (blob.getData(), blob.getSize());
        core.setProperty ("state", blob, nullptr);
    }

    state.appendChild (core, nullptr);
    node.appendChild (state, nullptr);
    return node;
}

// Builds the whole graph from a fixed seed, so a given node count yields the same tree in each
// benchmark and each run, and their times can be compared.
juce::ValueTree makeGraphTree (int numNodes)
{
    juce::Random random (42);

    juce::ValueTree graph ("graph");
    graph.setProperty ("graphVersion", "2.0", nullptr);
    graph.setProperty ("activeOutputNodeId", 2, nullptr);

    juce::ValueTree nodes ("NODES");
    // Ids start at 1 to match the connection ends below, which are drawn from 1 to numNodes.
    for (int i = 0; i < numNodes; ++i)
        nodes.appendChild (makeNode (i + 1, random), nullptr);
    graph.appendChild (nodes, nullptr);

    juce::ValueTree connections ("CONNECTIONS");
    // There are a quarter more connections than nodes: 64 nodes get 64 + 16 = 80. Ends are drawn
    // freely, so a connection may repeat or join a node to itself; the tree is only converted
    // here, never loaded as a graph.
    for (int i = 0; i < numNodes + numNodes / 4; ++i)
    {
        juce::ValueTree connection ("CONNECTION");
        connection.setProperty ("source", 1 + random.nextInt (numNodes), nullptr);
        connection.setProperty ("sourceChannel", random.nextInt (2), nullptr);
        connection.setProperty ("destination", 1 + random.nextInt (numNodes), nullptr);
        connection.setProperty ("destinationChannel", random.nextInt (2), nullptr);
        connections.appendChild (connection, nullptr);
    }
    graph.appendChild (connections, nullptr);

    juce::ValueTree view ("viewState");
    view.setProperty ("zoom", 0.85, nullptr);
    view.setProperty ("scrollX", 120, nullptr);
    view.setProperty ("scrollY", -40, nullptr);
    graph.appendChild (view, nullptr);

    return graph;
}

// Reports throughput in bytes of JSON text, even for benchmarks that handle no text in their timed
// loop, so that all rates share one unit. Call it after the loop, when the iteration count is
// final.
void setCounters (benchmark::State& state, const juce::String& text)
{
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.getNumBytesAsUTF8());
}

void BM_ToJson (benchmark::State& state)
{
    const auto tree = makeGraphTree ((int) state.range (0));

    for (auto _ : state)
        benchmark::DoNotOptimize (ValueTreeJsonConverter::toJson (tree));

    // This extra conversion runs after timing has ended and serves only to measure the text.
    setCounters (state, juce::JSON::toString (ValueTreeJsonConverter::toJson (tree)));
}

void BM_FromJson (benchmark::State& state)
{
    // The tree and its JSON form are made once, outside the timing. Each pass reads the same value
    // and also pays for destroying the tree it gets back.
    const auto json = ValueTreeJsonConverter::toJson (makeGraphTree ((int) state.range (0)));

    for (auto _ : state)
        benchmark::DoNotOptimize (ValueTreeJsonConverter::fromJson (json));

    setCounters (state, juce::JSON::toString (json));
}

/** The preset save path: tree -> JSON form -> text. */
void BM_ToJsonText (benchmark::State& state)
{
    const auto tree = makeGraphTree ((int) state.range (0));

    // Both steps are timed, so the gap to BM_ToJson at 64 nodes is roughly the cost of writing the
    // text.
    for (auto _ : state)
        benchmark::DoNotOptimize (juce::JSON::toString (ValueTreeJsonConverter::toJson (tree)));

    setCounters (state, juce::JSON::toString (ValueTreeJsonConverter::toJson (tree)));
}

/** The preset load path: text -> depth check and parse -> tree. */
void BM_FromJsonText (benchmark::State& state)
{
    const auto text = juce::JSON::toString (ValueTreeJsonConverter::toJson (makeGraphTree ((int) state.range (0))));

    for (auto _ : state)
    {
        // A fresh value on each pass puts the freeing of the parsed objects inside the measured
        // time.
        juce::var parsed;
        lumora::json::parseUntrusted (text, parsed);
        benchmark::DoNotOptimize (ValueTreeJsonConverter::fromJson (parsed));
    }

    setCounters (state, text);
}

/** The depth pre-scan alone, to show its share of a parse. */
void BM_NestingDepthScan (benchmark::State& state)
{
    // The text is the same as in BM_FromJsonText for an equal node count, so the two times can be
    // set against each other.
    const auto text = juce::JSON::toString (ValueTreeJsonConverter::toJson (makeGraphTree ((int) state.range (0))));

    for (auto _ : state)
        benchmark::DoNotOptimize (lumora::json::measureNestingDepth (text));

    setCounters (state, text);
}
} // namespace

// Each size is four times the one before, so a conversion that scales linearly keeps its bytes per
// second roughly level across the three.
BENCHMARK (BM_ToJson)->Arg (16)->Arg (64)->Arg (256)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_FromJson)->Arg (16)->Arg (64)->Arg (256)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ToJsonText)->Arg (64)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_FromJsonText)->Arg (64)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_NestingDepthScan)->Arg (64)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
