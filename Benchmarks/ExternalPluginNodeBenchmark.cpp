// Cost of the external plug-in node around a hosted VST3: the inverter fixture
// (Tests/Fixtures/Plugins, latency 64) at 48 kHz stereo in 512-sample blocks
// with mix 0.5, through the node's process, against the same instance's
// processBlock called directly on the same buffer in the same run. The
// "x_real_time" counter is seconds of audio per second of processing; compare
// the two benchmarks' times for the node's overhead.
//
// The graph's processing core runs the same node: its processBuffer (gains,
// delayed dry copy, mix, hand-over) against the node's processAudioBuffer
// alone on the same block, the core's own reference.

#include "lumora_core/Models/LumoraNodes/ExternalPluginProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExternalPluginNode.h"

#include "MessageThreadBenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

/** A copy of the fixture as "InverterL64.vst3" in a folder of its own. */
struct InverterCopy
{
    InverterCopy()
    {
       #ifdef LUMORA_TEST_FIXTURE_VST3
        folder.createDirectory();
        const auto bundle = folder.getChildFile ("InverterL64.vst3");
        juce::File (LUMORA_TEST_FIXTURE_VST3).copyDirectoryTo (bundle);
        const auto objects = bundle.getChildFile ("Contents/x86_64-linux");
        for (const auto& so : objects.findChildFiles (juce::File::findFiles, false, "*.so"))
            so.moveFileTo (objects.getChildFile ("InverterL64.so"));

        juce::OwnedArray<juce::PluginDescription> types;
        juce::VST3PluginFormat format;
        format.findAllTypesForFile (types, bundle.getFullPathName());
        if (! types.isEmpty())
            description = *types[0];
       #endif
    }

    ~InverterCopy() { folder.deleteRecursively(); }

    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("lumora_plugin_benchmark_" + juce::String::toHexString (juce::Random().nextInt64()));
    juce::PluginDescription description;
};

std::unique_ptr<LumoraNodes::LumoraExternalPluginNode> makeNode (const InverterCopy& copy)
{
    auto node = std::make_unique<LumoraNodes::LumoraExternalPluginNode> (1u, juce::PluginDescription());

    if (copy.description.name.isEmpty() || ! node->loadPlugin (copy.description))
        return {};

    node->getRawExternalPluginParameterValue ("mix")->store (0.5f);
    node->prepareForPlaybackWithSettings (sampleRate, blockSize);
    return node;
}

juce::AudioBuffer<float> makeNoise()
{
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::Random random (3);
    for (int ch = 0; ch < 2; ++ch)
        for (int n = 0; n < blockSize; ++n)
            buffer.setSample (ch, n, random.nextFloat() * 2.0f - 1.0f);
    return buffer;
}

/** Loads the inverter, then times body (node, block) over the state's loop. */
template <typename Body>
void runWithLoadedInverter (benchmark::State& state, Body&& body)
{
    InverterCopy copy;
    auto node = makeNode (copy);

    if (node == nullptr)
    {
        state.SkipWithError ("the inverter fixture could not be loaded");
        return;
    }

    auto buffer = makeNoise();
    body (*node, buffer);
    state.counters["x_real_time"] = benchmark::Counter ((double) state.iterations() * blockSize / sampleRate, benchmark::Counter::kIsRate);
}

void BM_ExternalPluginNodeProcess (benchmark::State& state)
{
    runWithLoadedInverter (state, [&] (LumoraNodes::LumoraExternalPluginNode& node, juce::AudioBuffer<float>& buffer)
    {
        lumora::graph::MidiMessageArray midi;
        lumora::graph::Node::ProcessContext context { blockSize, { 0, blockSize }, { lumora::graph::AudioView (buffer), midi } };

        for (auto _ : state)
        {
            node.process (context);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }
    });
}

void BM_ExternalPluginDirectProcessBlock (benchmark::State& state)
{
    runWithLoadedInverter (state, [&] (LumoraNodes::LumoraExternalPluginNode& node, juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;
        node.withPluginInstance ([&] (juce::AudioPluginInstance* instance)
        {
            for (auto _ : state)
            {
                instance->processBlock (buffer, midi);
                benchmark::DoNotOptimize (buffer.getReadPointer (0));
            }
        });
    });
}

void BM_ExternalPluginCoreProcessBuffer (benchmark::State& state)
{
    runWithLoadedInverter (state, [&] (LumoraNodes::LumoraExternalPluginNode& node, juce::AudioBuffer<float>& buffer)
    {
        ExternalPluginProcessingCore core (1u);
        core.setUnifiedNode (&node);
        core.prepareProcessing (sampleRate, blockSize);
        const lumora::graph::AudioView view (buffer);

        for (auto _ : state)
        {
            core.processBuffer (view);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }

        core.setUnifiedNode (nullptr);
    });
}

void BM_ExternalPluginNodeProcessAudioBuffer (benchmark::State& state)
{
    runWithLoadedInverter (state, [&] (LumoraNodes::LumoraExternalPluginNode& node, juce::AudioBuffer<float>& buffer)
    {
        juce::MidiBuffer midi;

        for (auto _ : state)
        {
            node.processAudioBuffer (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }
    });
}

BENCHMARK (BM_ExternalPluginNodeProcess)->Unit (benchmark::kMicrosecond)->Repetitions (3)->ReportAggregatesOnly (true);
BENCHMARK (BM_ExternalPluginDirectProcessBlock)->Unit (benchmark::kMicrosecond)->Repetitions (3)->ReportAggregatesOnly (true);
BENCHMARK (BM_ExternalPluginCoreProcessBuffer)->Unit (benchmark::kMicrosecond)->Repetitions (3)->ReportAggregatesOnly (true);
BENCHMARK (BM_ExternalPluginNodeProcessAudioBuffer)->Unit (benchmark::kMicrosecond)->Repetitions (3)->ReportAggregatesOnly (true);
} // namespace

int main (int argc, char** argv)
{
    return runBenchmarksOnMessageThread (argc, argv);
}
