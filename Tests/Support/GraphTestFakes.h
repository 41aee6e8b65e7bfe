#pragma once

// Test doubles shared by the graph model tests of this module.

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/utils/IKnownPluginList.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace lumora::test
{
/** A plain audio node with one "gain" parameter (dB, -60 to 12, default 0). */
class FakeAudioNode : public LumoraNodes::LumoraAudioNode
{
public:
    explicit FakeAudioNode (unsigned int nodeIdToUse, const juce::String& typeName = "Gain")
        : LumoraAudioNode (nodeIdToUse, typeName, createLayout(), false)
    {
    }

private:
    // Static because it is evaluated as a base class constructor argument, before this object's
    // own members exist.
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("gain", "Gain", -60.0f, 12.0f, 0.0f, "dB"));
        return layout;
    }
};

/** Stands in for a node that hosts an external plug-in (no plug-in hosting
    exists in tests): it records the graph's calls and answers as configured. */
class FakeExternalPluginNode : public LumoraNodes::LumoraAudioNode,
                               public lumora::IExternalPluginProcessingNode
{
public:
    // Passes an empty parameter layout to the base. The last argument sets the initial answer of
    // isPreparationFailed, which a test can change later through the field.
    FakeExternalPluginNode (unsigned int nodeIdToUse, const juce::String& pluginNameToUse, bool failedPreparation = false)
        : LumoraAudioNode (nodeIdToUse, "ExternalPlugin", {}, false),
          pluginName (pluginNameToUse),
          preparationFailed (failedPreparation)
    {
    }

    // Builds a fresh tree on each call, so changing a returned tree does not affect the next one.
    // A plug-in named "Delay" yields the identifier "Fake-Delay".
    juce::ValueTree getPluginState() const override
    {
        juce::ValueTree state ("PluginState");
        state.setProperty ("pluginIdentifier", "Fake-" + pluginName, nullptr);
        state.setProperty ("pluginName", pluginName, nullptr);
        return state;
    }

    std::uint32_t getSidechainNodeId() const override { return sidechainNodeId.load(); }
    // The qualified call picks the audio node's implementation; without the qualifier this
    // function would call itself forever. The other forwarding overrides below follow the same
    // pattern.
    bool isBypassed() const override { return LumoraAudioNode::isBypassed(); }
    bool isReadyToProcess() override { return LumoraAudioNode::isReadyToProcess(); }
    void prepareForPlaybackWithSettings (double, int) override {}
    int getLatencySamples() const override { return LumoraAudioNode::getLatencySamples(); }
    int getNumInputChannels() const override { return LumoraAudioNode::getNumInputChannels(); }
    int getNumOutputChannels() const override { return LumoraAudioNode::getNumOutputChannels(); }
    // Answers null for every parameter name, so a caller has to cope with a parameter that cannot
    // be found.
    std::atomic<float>* getRawExternalPluginParameterValue (const juce::String&) override { return nullptr; }
    // Reports that nothing was processed and leaves both buffers untouched.
    bool processAudioBuffer (juce::AudioBuffer<float>&, juce::MidiBuffer&) override { return false; }
    juce::ValueTree saveState() const override { return LumoraAudioNode::saveState(); }
    bool loadState (const juce::ValueTree& tree) override { return LumoraAudioNode::loadState (tree); }
    // Counts each request, even when the editor is already hidden.
    void hideEditor() override { ++hideEditorCalls; editorVisible.store (false); }
    bool isEditorVisible() const override { return editorVisible.load(); }
    bool isPreparationFailed() const override { return preparationFailed.load(); }
    juce::String getPluginName() const override { return pluginName; }
    // This and the stop call below only count; they change no other state, so the node can still
    // be queried afterwards.
    void prepareForRemoval() override { ++prepareForRemovalCalls; }
    void stopPluginOnMessageThread() override { ++stopCalls; }

    const juce::String pluginName;
    std::atomic<bool> preparationFailed;
    // No method here sets this to true, so a test that needs a visible editor stores it directly.
    std::atomic<bool> editorVisible { false };
    std::atomic<std::uint32_t> sidechainNodeId { 0 };
    std::atomic<int> hideEditorCalls { 0 };
    std::atomic<int> prepareForRemovalCalls { 0 };
    std::atomic<int> stopCalls { 0 };
};

/** A known-plug-in list over a fixed set of descriptions. */
class FakeKnownPluginList : public lumora::IKnownPluginList
{
public:
    juce::PluginDescription getPluginDescriptionByID (const juce::String& identifier, const juce::String&) const override
    {
        // Counted before the search, so hits and misses both add one.
        ++lookUps;

        // The first match wins when several descriptions share an identifier; the second argument
        // is ignored.
        for (const auto& description : descriptions)
            if (description.createIdentifierString() == identifier)
                return description;

        // A miss gives a default-constructed description, so callers recognise it by its empty
        // fields.
        return {};
    }

    std::vector<juce::PluginDescription> descriptions;
    mutable std::atomic<int> lookUps { 0 };
};

/** A description of a plug-in that exists nowhere. */
inline juce::PluginDescription makeFakePluginDescription (const juce::String& name, const juce::String& path, int uniqueId)
{
    juce::PluginDescription description;
    description.name = name;
    description.descriptiveName = name;
    description.pluginFormatName = "VST3";
    description.manufacturerName = "Test Audio";
    // JUCE builds the identifier string from the format, name, this path and the unique id, so
    // descriptions need to differ in at least one of them to be told apart by a look-up.
    description.fileOrIdentifier = path;
    description.uniqueId = uniqueId;
    // Both id fields carry the same number, so a comparison against either one agrees.
    description.deprecatedUid = uniqueId;
    description.isInstrument = false;
    description.numInputChannels = 2;
    description.numOutputChannels = 2;
    return description;
}

/** A clock the test moves by hand. */
struct ManualClock
{
    // Held through a shared pointer, so copies of the clock show and move the same time. It starts
    // at 1000000; after advance (250) every reader sees 1000250.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>> (1000000);

    std::function<std::int64_t()> function() const
    {
        // The lambda captures the shared pointer rather than this, so the returned function stays
        // valid after the clock is destroyed and still sees later advances.
        auto shared = now;
        return [shared] { return shared->load(); };
    }

    // Atomic, so time can be moved while other threads read it; a negative value moves it
    // backwards.
    void advance (std::int64_t ms) { now->fetch_add (ms); }
};
} // namespace lumora::test
