// Speed of the readers of outside text against JUCE's own readers on a
// generated graph document of about 10 MB, once as JSON text (the value-tree
// JSON form of a preset) and once as XML text (the value tree's XML form).
// The counters show bytes per second of text read.

#include <benchmark/benchmark.h>

#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraXml.h"
#include "lumora_core/utils/ValueTreeJson.h"

#include <juce_data_structures/juce_data_structures.h>

namespace
{
constexpr std::size_t kDocumentBytes = (std::size_t) 10 * 1024 * 1024;

juce::ValueTree makeNode (int id, juce::Random& random)
{
    static const char* const nodeTypes[] = { "Gain", "Compressor", "ParametricEQ", "Limiter", "Delay", "Reverb" };
    const juce::String type = nodeTypes[id % 6];

    juce::ValueTree node ("NODE");
    node.setProperty ("id", id, nullptr);
    node.setProperty ("type", type, nullptr);
    node.setProperty ("name", type + " " + juce::String (id) + juce::String::fromUTF8 (" \xc3\xa4 <&> \"q\""), nullptr);
    node.setProperty ("x", random.nextDouble() * 2000.0, nullptr);
    node.setProperty ("y", random.nextDouble() * 1200.0, nullptr);
    node.setProperty ("width", 180, nullptr);
    node.setProperty ("height", 96, nullptr);
    node.setProperty ("zOrder", 100 + id, nullptr);
    node.setProperty ("stamp", (juce::int64) 1700000000000LL + id, nullptr);
    node.setProperty ("customData", "__lumora_custom_json__:{\"colour\": \"ff3366aa\", \"tags\": [\"a\", \"b\"]}", nullptr);

    juce::ValueTree parameters ("PARAMETERS");

    for (int p = 0; p < 12; ++p)
    {
        juce::ValueTree param ("PARAM");
        param.setProperty ("id", "param" + juce::String (p), nullptr);
        param.setProperty ("value", random.nextDouble(), nullptr);
        parameters.appendChild (param, nullptr);
    }

    node.appendChild (parameters, nullptr);
    return node;
}

juce::ValueTree makeGraph (int numNodes)
{
    juce::Random random (42);
    juce::ValueTree graph ("graph");
    graph.setProperty ("graphVersion", "2.0", nullptr);

    juce::ValueTree nodes ("NODES");
    for (int i = 0; i < numNodes; ++i)
        nodes.appendChild (makeNode (i + 1, random), nullptr);
    graph.appendChild (nodes, nullptr);

    juce::ValueTree connections ("CONNECTIONS");
    for (int i = 0; i < numNodes; ++i)
    {
        juce::ValueTree connection ("CONNECTION");
        connection.setProperty ("source", 1 + random.nextInt (numNodes), nullptr);
        connection.setProperty ("destination", 1 + random.nextInt (numNodes), nullptr);
        connections.appendChild (connection, nullptr);
    }
    graph.appendChild (connections, nullptr);
    return graph;
}

/** The smallest generated graph whose text, made by `write`, reaches the document size. */
template <typename Write>
juce::String documentOfTenMegabytes (Write write)
{
    const auto sample = write (makeGraph (256)).getNumBytesAsUTF8();
    auto nodes = (int) ((double) kDocumentBytes / (double) sample * 256.0);

    for (;; nodes += nodes / 50 + 1)
    {
        const auto text = write (makeGraph (nodes));

        if (text.getNumBytesAsUTF8() >= kDocumentBytes)
            return text;
    }
}

const juce::String& jsonDocument()
{
    static const auto text = documentOfTenMegabytes ([] (const juce::ValueTree& tree)
    {
        return juce::JSON::toString (LumoraSerialization::ValueTreeJsonConverter::toJson (tree));
    });
    return text;
}

const juce::String& xmlDocument()
{
    static const auto text = documentOfTenMegabytes ([] (const juce::ValueTree& tree) { return tree.toXmlString(); });
    return text;
}

void countBytes (benchmark::State& state, const juce::String& text)
{
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.getNumBytesAsUTF8());
    state.counters["MB"] = (double) text.getNumBytesAsUTF8() / (1024.0 * 1024.0);
}

void BM_JsonLumoraReader (benchmark::State& state)
{
    const auto& text = jsonDocument();

    for (auto _ : state)
    {
        juce::var parsed;
        if (! lumora::json::parseUntrusted (text, parsed))
            state.SkipWithError ("the document does not parse");
        benchmark::DoNotOptimize (parsed);
    }

    countBytes (state, text);
}

void BM_JsonJuceReader (benchmark::State& state)
{
    const auto& text = jsonDocument();

    for (auto _ : state)
    {
        juce::var parsed;
        if (juce::JSON::parse (text, parsed).failed())
            state.SkipWithError ("the document does not parse");
        benchmark::DoNotOptimize (parsed);
    }

    countBytes (state, text);
}

void BM_XmlLumoraReader (benchmark::State& state)
{
    const auto& text = xmlDocument();

    for (auto _ : state)
    {
        auto parsed = lumora::xml::parseUntrusted (text);
        if (parsed == nullptr)
            state.SkipWithError ("the document does not parse");
        benchmark::DoNotOptimize (parsed);
    }

    countBytes (state, text);
}

void BM_XmlJuceReader (benchmark::State& state)
{
    const auto& text = xmlDocument();

    for (auto _ : state)
    {
        auto parsed = juce::parseXML (text);
        if (parsed == nullptr)
            state.SkipWithError ("the document does not parse");
        benchmark::DoNotOptimize (parsed);
    }

    countBytes (state, text);
}
} // namespace

// An object with many different keys against an array of the same size: the
// reader's cost per key must not grow with the object. In document order the
// keys "k0", "k1", ... "k10" ... are in no order for JUCE's sorted name pool.
juce::String makeManyKeyObject (std::size_t bytes, const juce::String& keyPrefix = {})
{
    juce::MemoryOutputStream out;
    out << "{";
    for (int i = 0; out.getDataSize() < bytes; ++i)
        out << (i > 0 ? ", " : "") << "\"" << keyPrefix << "k" << juce::String (i) << "\": " << juce::String (i);
    out << "}";
    return out.toString();
}

juce::String makeSameSizeArray (std::size_t bytes)
{
    juce::MemoryOutputStream out;
    out << "[";
    for (int i = 0; out.getDataSize() < bytes; ++i)
        out << (i > 0 ? ", " : "") << "\"k" << juce::String (i) << "\"";
    out << "]";
    return out.toString();
}

void parseOrSkip (benchmark::State& state, const juce::String& text)
{
    juce::var result;
    juce::String error;

    if (! lumora::json::parseUntrusted (text, result, &error))
        state.SkipWithError (error.toRawUTF8());

    benchmark::DoNotOptimize (result);
}

// After the first iteration the pool holds the keys already, so this measures
// the lookups and the objects' filling.
void BM_JsonManyKeysObject (benchmark::State& state)
{
    const auto text = makeManyKeyObject ((std::size_t) state.range (0));

    for (auto _ : state)
        parseOrSkip (state, text);

    countBytes (state, text);
}

// Every iteration reads keys the pool has never held, as the first load of a
// file does. Each run's prefix sorts after the earlier runs' names (which the
// pool may still hold), so only the order of the keys inside the object counts.
void BM_JsonManyKeysObjectNewNames (benchmark::State& state)
{
    static int run = 0;
    juce::String text;

    for (auto _ : state)
    {
        state.PauseTiming();
        text = makeManyKeyObject ((std::size_t) state.range (0), "r" + juce::String (++run).paddedLeft ('0', 8) + ".");
        state.ResumeTiming();

        parseOrSkip (state, text);
    }

    countBytes (state, text);
}

void BM_JsonSameSizeArrayReference (benchmark::State& state)
{
    const auto text = makeSameSizeArray ((std::size_t) state.range (0));

    for (auto _ : state)
        parseOrSkip (state, text);

    countBytes (state, text);
}

BENCHMARK (BM_JsonLumoraReader)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_JsonJuceReader)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_XmlLumoraReader)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_XmlJuceReader)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_JsonManyKeysObject)->RangeMultiplier (2)->Range (64 << 10, 1 << 20)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_JsonManyKeysObjectNewNames)->RangeMultiplier (2)->Range (64 << 10, 1 << 20)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_JsonSameSizeArrayReference)->RangeMultiplier (2)->Range (64 << 10, 1 << 20)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
