/*
 * Checks how node type names are translated between their compact and spaced spellings, how names
 * are sorted into visualizers, taps and annotations, and what the node factories hand back. The
 * name tests run literals through free functions. The factory tests work on process-wide shared
 * objects, so what one test installs would be visible to the next unless it is taken out again.
 * For external plug-ins, a preset's XML is matched against a list of known plug-ins, and the tests
 * compare the finished node with the list's entry.
 */
#include <gtest/gtest.h>

#include "Support/GraphTestFakes.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraExternalPluginNode.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/NodeTypeUtils.h"

#include <string_view>

namespace NTU = Lumora::Utils::NodeTypeUtils;

namespace
{
struct NamePair
{
    const char* from;
    const char* to;
};

TEST (NodeTypeUtilsTest, DisplayFormsOfInternalNames)
{
    // The lookup is no general word splitter: "RadioDistortion" stays in one piece, while
    // "2DPanner" becomes "Panner" rather than gaining a space. "SpectrumTap" and
    // "SpectrumAnalyzerTap" share a display form, so that form cannot tell which of them it came
    // from.
    const NamePair cases[] = {
        { "TiltEQ", "Tilt EQ" },
        { "2DPanner", "Panner" },
        { "LevelMeter", "Level Meter" },
        { "SpectrumTap", "Spectrum Analyzer Tap" },
        { "SpectrumAnalyzerTap", "Spectrum Analyzer Tap" },
        { "SimpleParametricEQ", "Simple Parametric EQ" },
        { "PhaseCorrelationTap", "Phase Correlation Tap" },
        { "ConvolutionReverb", "Convolution Reverb" },
        // Not in the table: unchanged, including other letter cases and spaces.
        { "Gain", "Gain" },
        { "RadioDistortion", "RadioDistortion" },
        { "tiltEQ", "tiltEQ" },
        { " TiltEQ", " TiltEQ" },
        { "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (NTU::getDisplayNodeType (c.from), juce::String (c.to)) << c.from;
}

TEST (NodeTypeUtilsTest, InternalNamesOfDisplayForms)
{
    // Normalising is not a plain inverse of the display table. It also merges variants:
    // "SimpleParametricEQ" is shown as "Simple Parametric EQ", and that comes back as
    // "ParametricEQ". "level meter" stays as it is because the lookup respects case.
    const NamePair cases[] = {
        { "Tilt EQ", "TiltEQ" },
        { "2DPanner", "Panner" },
        { "2D Panner", "Panner" },
        { "EQ Match", "EQMatch" },
        { "Pitch Shift", "PitchShift" },
        { "Spectrum Tap", "SpectrumTap" },
        { "Spectrum Analyzer Tap", "SpectrumTap" },
        { "Parametric EQ", "ParametricEQ" },
        { "SimpleParametricEQ", "ParametricEQ" },
        { "Simple Parametric EQ", "ParametricEQ" },
        { "Level Meter Tap", "LevelMeterTap" },
        { "Phase Correlation Tap", "PhaseCorrelationTap" },
        { "External Plugin", "ExternalPlugin" },
        { "Gain", "Gain" },
        { "level meter", "level meter" },
        { "Output", "Output" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (NTU::getNormalizedNodeType (c.from), juce::String (c.to)) << c.from;
}

TEST (NodeTypeUtilsTest, EveryDisplayFormNormalisesBackExceptTheSharedSpectrumForm)
{
    // Only names that survive the trip to the display form and back belong here.
    // "SimpleParametricEQ" would fail, as it returns as "ParametricEQ".
    const char* internals[] = { "TiltEQ", "LevelMeter", "VectorScope", "ParametricEQ", "BandSplitter", "ChannelMixer",
                                "SimpleFilter", "WaveformScope", "LevelMeterTap", "VintageFilter", "ResonatorBank",
                                "VectorScopeTap", "ExternalPlugin", "ChannelSplitter", "SpectrumAnalyzer",
                                "PhaseCorrelation", "WaveformScopeTap", "ChannelConverter", "AlgorithmicReverb",
                                "ConvolutionReverb", "PhaseCorrelationTap", "SpectrumTap" };

    for (const auto* name : internals)
        EXPECT_EQ (NTU::getNormalizedNodeType (NTU::getDisplayNodeType (name)), juce::String (name)) << name;

    // Both spectrum tap spellings share one display form, which normalises to "SpectrumTap".
    EXPECT_EQ (NTU::getNormalizedNodeType (NTU::getDisplayNodeType ("SpectrumAnalyzerTap")), juce::String ("SpectrumTap"));
}

TEST (NodeTypeUtilsTest, VisualizerAndTapNames)
{
    const char* viewsWithoutTap[] = { "LevelMeter", "Level Meter", "SpectrumAnalyzer", "Spectrum Analyzer", "WaveformScope",
                                      "Waveform Scope", "VectorScope", "Vector Scope", "PhaseCorrelation", "Phase Correlation" };
    const char* taps[] = { "LevelMeterTap", "Level Meter Tap", "SpectrumTap", "SpectrumAnalyzerTap", "Spectrum Analyzer Tap",
                           "WaveformScopeTap", "Waveform Scope Tap", "VectorScopeTap", "Vector Scope Tap",
                           "PhaseCorrelationTap", "Phase Correlation Tap" };

    for (const auto* name : viewsWithoutTap)
    {
        EXPECT_TRUE (NTU::isVisualizerNode (std::string_view (name))) << name;
        EXPECT_FALSE (NTU::isTapNode (juce::String (name))) << name;
    }

    for (const auto* name : taps)
    {
        EXPECT_TRUE (NTU::isVisualizerNode (std::string_view (name))) << name;
        EXPECT_TRUE (NTU::isTapNode (juce::String (name))) << name;
        EXPECT_TRUE (NTU::isTapNode (std::string_view (name))) << name;
    }

    // Classification looks at the spelling as given: "Spectrum Tap" is rejected here although
    // getNormalizedNodeType turns it into "SpectrumTap", which is a tap. A caller holding that
    // form has to normalise it first.
    const char* neither[] = { "levelmeter", "Spectrum", "Spectrum Tap", " LevelMeter", "LevelMeter ", "Level Meter Tap ",
                              "Gain", "" };

    for (const auto* name : neither)
    {
        EXPECT_FALSE (NTU::isVisualizerNode (juce::String (name))) << "'" << name << "'";
        EXPECT_FALSE (NTU::isTapNode (juce::String (name))) << "'" << name << "'";
    }
}

TEST (NodeTypeUtilsTest, EquivalentTypes)
{
    EXPECT_TRUE (NTU::areEquivalentNodeTypes ("Spectrum Analyzer", "SpectrumAnalyzer"));
    EXPECT_TRUE (NTU::areEquivalentNodeTypes ("Spectrum Analyzer Tap", "SpectrumTap"));
    EXPECT_TRUE (NTU::areEquivalentNodeTypes ("Level Meter", "LevelMeter"));
    EXPECT_TRUE (NTU::areEquivalentNodeTypes ("Gain", "Gain"));
    // A view and its tap stay different types although their names share a stem, and case still
    // matters.
    EXPECT_FALSE (NTU::areEquivalentNodeTypes ("Level Meter", "LevelMeterTap"));
    EXPECT_FALSE (NTU::areEquivalentNodeTypes ("Gain", "gain"));
}

TEST (NodeTypeUtilsTest, AnnotationTypeNames)
{
    const char* annotations[] = { "StickyNote", "Emoji", "ImageDisplay", "TransportClock", "DrawingCanvas", "Shape", "Gif",
                                  "GifPlayer", "Label", "Quote", "Arrow", "CommentBox", "Checklist", "GroupBox" };

    for (const auto* name : annotations)
        EXPECT_TRUE (lumora::isVisualNodeType (name)) << name;

    // The spaced "Sticky Note" fails here, unlike the spaced visualizer names. "LevelMeterTap"
    // fails as well: a visualizer is not a visual node type in this sense.
    for (const auto* name : { "Sticky Note", "stickynote", "STICKYNOTE", "Gain", "LevelMeterTap", "" })
        EXPECT_FALSE (lumora::isVisualNodeType (name)) << name;
}

//==============================================================================
TEST (NodeFactoriesTest, StubFactoryClassifiesAnnotationsButMakesNone)
{
    auto& stub = lumora::StubNodeFactory::getShared();
    EXPECT_EQ (&stub, &lumora::StubNodeFactory::getShared());

    for (const auto* name : { "StickyNote", "Gif", "GroupBox", "Gain" })
    {
        // Null even for "StickyNote", which the stub does classify as visual, so a true
        // classification is no promise that a node can be made.
        EXPECT_EQ (stub.createVisualNode (name, 10000), nullptr) << name;
        EXPECT_EQ (stub.isVisualNodeType (name), lumora::isVisualNodeType (name)) << name;
    }

    // The comparison in the loop would also hold if both functions answered false throughout; this
    // pins one true answer.
    EXPECT_TRUE (stub.isVisualNodeType ("StickyNote"));
}

TEST (NodeFactoriesTest, PitchShiftNodesComeFromTheInstalledMakerWithTheirId)
{
    auto& factory = lumora::BridgeNodeFactory::getShared();
    // The factory outlives this test, so a maker left from elsewhere is cleared first. An empty
    // maker gives a null node instead of a call through an empty function.
    factory.setPitchShiftNodeMaker ({});
    EXPECT_EQ (factory.createPitchShiftNode (123), nullptr) << "no maker installed";

    std::vector<NodeID> askedFor;
    // The maker holds a reference to askedFor, so it must not stay installed once this test
    // returns.
    factory.setPitchShiftNodeMaker ([&askedFor] (NodeID id) {
        askedFor.push_back (id);
        return std::make_shared<LumoraNodes::LumoraAudioNode> (id, "Pitch Shift",
                                                               juce::AudioProcessorValueTreeState::ParameterLayout {}, true);
    });

    const auto first = factory.createPitchShiftNode (123);
    const auto second = factory.createPitchShiftNode (124);
    // Uninstalled before the assertions, because a failing ASSERT_NE returns from the test at once
    // and would leave the shared factory with a maker that refers to a destroyed vector.
    factory.setPitchShiftNodeMaker ({});

    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_NE (first, second) << "every call makes a node of its own";
    EXPECT_EQ (first->getNodeId(), 123u);
    EXPECT_EQ (second->getNodeId(), 124u);
    EXPECT_EQ (askedFor, (std::vector<NodeID> { 123, 124 }));
    EXPECT_EQ (factory.createPitchShiftNode (125), nullptr) << "uninstalled again";
}

// GoogleTest builds a new fixture object for each test, so knownPlugins starts anew, while factory
// refers to the one shared object.
class ExternalPluginFactoryTest : public ::testing::Test
{
protected:
    static juce::String toXml (const juce::PluginDescription& description)
    {
        return description.createXml()->toString();
    }

    lumora::test::FakeKnownPluginList knownPlugins;
    lumora::BridgeNodeFactory& factory = lumora::BridgeNodeFactory::getShared();
};

TEST_F (ExternalPluginFactoryTest, KnownPluginIsBuiltFromTheListsOwnDescription)
{
    auto listed = lumora::test::makeFakePluginDescription ("Fake Comp", "/usr/lib/vst3/FakeComp.vst3", 4711);
    listed.version = "2.0";
    knownPlugins.descriptions.push_back (listed);

    // The preset carries the same identity but other details of its own.
    auto fromPreset = listed;
    // Neither field takes part in createIdentifierString(), which is made from the format, name,
    // file and unique id, so the two descriptions still match.
    fromPreset.version = "1.0";
    fromPreset.manufacturerName = "Someone Else";

    auto node = factory.createExternalPluginNode (300, { toXml (fromPreset), "My Comp" }, &knownPlugins);
    ASSERT_NE (node, nullptr);

    auto* plugin = dynamic_cast<LumoraNodes::LumoraExternalPluginNode*> (node.get());
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getNodeId(), 300u);
    EXPECT_EQ (plugin->getPluginDescription().fileOrIdentifier, listed.fileOrIdentifier);
    EXPECT_EQ (plugin->getPluginDescription().version, juce::String ("2.0"));
    EXPECT_EQ (plugin->getPluginDescription().manufacturerName, listed.manufacturerName);
    EXPECT_EQ (plugin->getPluginState()["pluginIdentifier"].toString(), listed.createIdentifierString());
    // The display name does come from the request, not from the listed name "Fake Comp".
    EXPECT_EQ (plugin->getDisplayName(), juce::String ("My Comp"));
}

TEST_F (ExternalPluginFactoryTest, NoNodeForAPluginTheListDoesNotKnowOrAPathFromThePreset)
{
    const auto listed = lumora::test::makeFakePluginDescription ("Fake Comp", "/usr/lib/vst3/FakeComp.vst3", 4711);
    knownPlugins.descriptions.push_back (listed);

    // Same name, but a path of the preset's choosing: another identity.
    auto elsewhere = listed;
    // The file path is hashed into the identifier string, so this changes the identity even though
    // the name and the id 4711 stay the same.
    elsewhere.fileOrIdentifier = "/tmp/evil/FakeComp.vst3";

    const auto unknown = lumora::test::makeFakePluginDescription ("Not Installed", "/usr/lib/vst3/Nope.vst3", 99);

    // The first two parse as descriptions but match no listed entry; the last three fail earlier,
    // as empty text, broken XML and a root element of the wrong name. The outcome is the same null
    // node.
    const lumora::PluginIdentifierDTO cases[] = {
        { toXml (elsewhere), "Comp" },
        { toXml (unknown), "Nope" },
        { "", "Empty" },
        { "<PLUGIN name=", "Broken" },
        { "<NOTAPLUGIN/>", "Wrong element" },
    };

    for (const auto& dto : cases)
        EXPECT_EQ (factory.createExternalPluginNode (301, dto, &knownPlugins), nullptr) << dto.displayName;

    // Without a list nothing is created, even for a listed plug-in.
    EXPECT_EQ (factory.createExternalPluginNode (302, { toXml (listed), "Comp" }, nullptr), nullptr);
}

TEST_F (ExternalPluginFactoryTest, AListAnsweringByNameGivesANodeOfTheListsOwnEntry)
{
    // A list that finds the plug-in by its name (moved or updated since the
    // preset was saved): the node takes the list's entry and its identifier.
    struct NameMatchingList : lumora::IKnownPluginList
    {
        // The identifier parameter is ignored, so the name alone decides. A default-constructed
        // description stands for "not found".
        juce::PluginDescription getPluginDescriptionByID (const juce::String&, const juce::String& name) const override
        {
            return name == "Fake Comp" ? lumora::test::makeFakePluginDescription ("Fake Comp", "/usr/lib/vst3/Moved/FakeComp.vst3", 4712)
                                       : juce::PluginDescription();
        }
    } byName;

    const auto requested = lumora::test::makeFakePluginDescription ("Fake Comp", "/usr/lib/vst3/FakeComp.vst3", 4711);
    const auto answered = byName.getPluginDescriptionByID ({}, "Fake Comp");
    auto node = factory.createExternalPluginNode (303, { toXml (requested), "Comp" }, &byName);
    ASSERT_NE (node, nullptr);

    auto* plugin = dynamic_cast<LumoraNodes::LumoraExternalPluginNode*> (node.get());
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getPluginDescription().fileOrIdentifier, answered.fileOrIdentifier);
    EXPECT_EQ (plugin->getPluginState()["pluginIdentifier"].toString(), answered.createIdentifierString());

    auto other = requested;
    other.name = "Other Comp";
    // An unknown name yields the empty description, which must not turn into a node.
    EXPECT_EQ (factory.createExternalPluginNode (304, { toXml (other), "Other" }, &byName), nullptr);
}

} // namespace
