/*
 * Checks how the graph turns a type string and a node ID into a node. Plain names are checked by
 * casting the result to the expected class, while strings that start with "Plugin:" reach a
 * recording engine factory, whose stored requests are parsed back and compared. Other tests cover
 * what creation does besides returning a node: the tap core entered in the registry, and the
 * sample rate taken over from a prepared graph. Every plugin test must install the factory before
 * it creates a node.
 */
#include <gtest/gtest.h>

#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraFilterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraTapVisualizationNode.h"
#include "lumora_core/Models/UnifiedGraph/PluginReference.h"

using lumora::test::EmptyGraph;

namespace
{
/** Records what the graph asks of the engine and answers with a plain audio node. */
class RecordingEngineFactory final : public lumora::IEngineNodeFactory
{
public:
    std::shared_ptr<LumoraNodes::LumoraNode> createExternalPluginNode (NodeID id, const lumora::PluginIdentifierDTO& dto,
                                                                        const lumora::IKnownPluginList*) override
    {
        // Stored before answering, so an empty list means that the type string was turned down
        // before it reached the engine.
        requests.push_back (dto);
        return std::make_shared<LumoraNodes::LumoraAudioNode> (id, "ExternalPlugin",
                                                               juce::AudioProcessorValueTreeState::ParameterLayout {}, true);
    }

    std::shared_ptr<LumoraNodes::LumoraNode> createPitchShiftNode (NodeID) override { return {}; }
    std::unique_ptr<lumora::IUnifiedGraphBuilder> createUnifiedGraphBuilder (LumoraNodeGraph&) override { return {}; }

    // Requests in call order, kept by value so that they can be read after the call has returned.
    std::vector<lumora::PluginIdentifierDTO> requests;
};

// Gives null for an empty pointer as well as for a node of another class, so one null check covers
// both. The result is borrowed and valid only while a shared pointer keeps the node alive.
template <typename T>
T* as (const std::shared_ptr<LumoraNodes::LumoraNode>& node)
{
    return dynamic_cast<T*> (node.get());
}

float parameter (const std::shared_ptr<LumoraNodes::LumoraNode>& node, const char* id)
{
    // A node that is not an audio node yields NaN, which equals nothing, so a comparison fails
    // instead of matching a default such as 0.
    auto* audio = as<LumoraNodes::LumoraAudioNode> (node);
    return audio != nullptr ? audio->getParameterAdapter()->getParameterValue (id) : std::numeric_limits<float>::quiet_NaN();
}

juce::PluginDescription readBack (const lumora::PluginIdentifierDTO& dto)
{
    juce::PluginDescription description;
    const auto xml = juce::parseXML (dto.descriptionXml);
    // EXPECT rather than ASSERT, because a fatal check cannot be used in a function that returns a
    // value. On failure the caller gets a default description and its own comparisons run on.
    EXPECT_NE (xml, nullptr);
    if (xml != nullptr)
    {
        EXPECT_TRUE (description.loadFromXml (*xml));
    }
    return description;
}
} // namespace

TEST (NodeFactoryTest, TypeNamesMakeTheirNodes)
{
    EmptyGraph graph;
    NodeID id = 100;

    auto filter = graph->createUnifiedNode ("Vintage Filter", ++id);
    ASSERT_NE (as<LumoraNodes::LumoraFilterNode> (filter), nullptr);
    EXPECT_FLOAT_EQ (parameter (filter, "cutoff"), 1000.0f);

    EXPECT_NE (as<LumoraNodes::LumoraParametricEQNode> (graph->createUnifiedNode ("Resonator Bank", ++id)), nullptr);
    EXPECT_NE (as<LumoraNodes::LumoraLimiterNode> (graph->createUnifiedNode ("Maximizer", ++id)), nullptr);
    EXPECT_NE (as<LumoraNodes::LumoraPannerNode> (graph->createUnifiedNode ("2D Panner", ++id)), nullptr);

    auto gate = graph->createUnifiedNode ("Noise Gate", ++id);
    // Fatal, because the next line dereferences the cast result.
    ASSERT_NE (as<LumoraNodes::LumoraGateNode> (gate), nullptr);
    EXPECT_FLOAT_EQ (as<LumoraNodes::LumoraGateNode> (gate)->getThreshold(), -40.0f);

    for (const char* none : { "EQ Match", "EQMatch", "AudioSource", "AudioSink", "NoSuchEffect" })
        EXPECT_EQ (graph->createUnifiedNode (none, ++id), nullptr) << none;
}

TEST (NodeFactoryTest, ATapNodeHoldsTheRegistrysTapCoreAndAViewGoesToTheVisualFactory)
{
    EmptyGraph graph;

    auto tap = graph->createUnifiedNode ("Spectrum Analyzer Tap", 50);
    auto* tapNode = as<LumoraNodes::LumoraTapVisualizationNode> (tap);
    ASSERT_NE (tapNode, nullptr);
    EXPECT_EQ (tapNode->getNodeTypeName(), "SpectrumTap");
    ASSERT_NE (std::dynamic_pointer_cast<LumoraSpectrumTapProcessingCore> (tapNode->getTapCore()), nullptr);
    // Compares pointers: a second core of the same type would pass the cast above but fail here.
    EXPECT_EQ (graph->getNodeRegistry().getCore (50), tapNode->getTapCore()) << "one core for views and graph";

    // The spectrum view itself is not an audio type: no audio node is made for it
    // (the graph's visual factory decides) and no core is registered.
    auto view = graph->createUnifiedNode ("Spectrum Analyzer", 51);
    // The cast is null both for no node and for a node that is not audio, so either outcome
    // passes.
    EXPECT_EQ (as<LumoraNodes::LumoraAudioNode> (view), nullptr);
    EXPECT_EQ (graph->getNodeRegistry().getCore (51), nullptr);
}

TEST (NodeFactoryTest, DashPluginReferencesAskTheEngineForTheirPlugin)
{
    struct Case { const char* type; bool asks; const char* format; const char* name; int uniqueId; };
    // The first ID field is read as hex, so 1a2b gives 6699. Text that is not hex is hashed, an
    // empty field falls back to the next one (ff gives 255), and a reference without ID fields
    // makes no node and no request.
    const Case cases[] = {
        { "Plugin:VST3-Reverb-1a2b-ff", true, "VST3", "Reverb", 0x1a2b },
        { "Plugin:AudioUnit-Reverb-xyz", true, "AudioUnit", "Reverb", juce::String ("xyz").hashCode() },
        { "Plugin:VST3-Reverb--ff", true, "VST3", "Reverb", 0xff },
        { "Plugin:VST3-Reverb", false, "", "", 0 },
    };

    for (const auto& c : cases)
    {
        // A new engine for each row keeps the expected count at 0 or 1. Declared before the graph,
        // it is also destroyed after it.
        RecordingEngineFactory engine;
        EmptyGraph graph;
        graph->setEngineNodeFactory (engine);

        const auto node = graph->createUnifiedNode (c.type, 60);
        EXPECT_EQ (node != nullptr, c.asks) << c.type;
        // Fatal, because front() on an empty vector is undefined.
        ASSERT_EQ (engine.requests.size(), c.asks ? 1u : 0u) << c.type;

        if (! c.asks)
            continue;

        const auto& dto = engine.requests.front();
        EXPECT_EQ (dto.displayName, c.name) << c.type;
        const auto description = readBack (dto);
        EXPECT_EQ (description.pluginFormatName, c.format) << c.type;
        EXPECT_EQ (description.name, c.name) << c.type;
        EXPECT_EQ (description.uniqueId, c.uniqueId) << c.type;
        EXPECT_TRUE (dto.descriptionXml.startsWith ("<?xml")) << "written with the XML header";
    }
}

TEST (NodeFactoryTest, TheDescriptionXmlFormStaysAsItIs)
{
    RecordingEngineFactory engine;
    EmptyGraph graph;
    graph->setEngineNodeFactory (engine);

    juce::PluginDescription description;
    description.pluginFormatName = "VST3";
    // The dash matters: splitting this name as the short form is split would leave only "Echo".
    description.name = "Echo-Chamber";
    description.uniqueId = 77;
    const auto xml = description.createXml()->toString();

    ASSERT_NE (graph->createUnifiedNode ("Plugin:" + xml, 61), nullptr);
    ASSERT_EQ (engine.requests.size(), 1u);
    // Compares the text itself, so a description rewritten with the same meaning but other spacing
    // would fail.
    EXPECT_EQ (engine.requests.front().descriptionXml, xml);
    EXPECT_EQ (readBack (engine.requests.front()).name, "Echo-Chamber");
}

TEST (NodeFactoryTest, ANodeMadeWhileTheGraphIsPreparedIsPrepared)
{
    EmptyGraph graph;
    // Comes before the node is created. No later call prepares the node, so its rate can only come
    // from creation.
    graph->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (graph->isPreparedToPlay());

    auto gain = graph->createUnifiedNode ("Gain", 70);
    auto* audio = as<LumoraNodes::LumoraAudioNode> (gain);
    ASSERT_NE (audio, nullptr);
    EXPECT_DOUBLE_EQ (audio->getPreparedSampleRate(), 48000.0);
}
