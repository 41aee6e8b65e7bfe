#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/Models/LumoraNodes/IExternalPluginProcessingNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <atomic>

namespace LumoraNodes
{
/** A node that stands for one external plug-in, described by the plug-in's
    juce::PluginDescription. An empty description gives a node without a
    loadable plug-in.

    This form keeps the description and answers the graph's questions about the
    plug-in; loading and running the plug-in instance belongs to the hosting
    side, which builds on it. Until an instance is hosted the node has no
    editor, never fails preparation and removal has nothing to wait for. */
class LumoraExternalPluginNode : public LumoraAudioNode,
                                 public lumora::IExternalPluginProcessingNode
{
public:
    LumoraExternalPluginNode (unsigned int nodeIdToUse, const juce::PluginDescription& descriptionToUse)
        : LumoraAudioNode (nodeIdToUse, "ExternalPlugin", {}, false),
          description (descriptionToUse)
    {
        if (description.name.isNotEmpty())
            setDisplayName (description.name);
    }

    const juce::PluginDescription& getPluginDescription() const noexcept { return description; }

    /** True for plug-ins with known compatibility problems: the name contains an
        entry's name and the maker contains its maker, letter case ignored. Any thread. */
    static bool isPluginBlacklisted (const juce::PluginDescription& d)
    {
        struct Entry { const char* name; const char* maker; };
        static const Entry denied[] = { { "BitterSweet", "Flux" }, { "Bitter Sweet", "Flux" }, { "StereoTool", "Flux" },
                                        { "FreqAnalyst", "Flux" }, { "Alchemist", "Flux" } };
        for (const auto& e : denied)
            if (d.name.containsIgnoreCase (e.name)
                && (juce::String (e.maker).isEmpty() || d.manufacturerName.containsIgnoreCase (e.maker)))
                return true;
        return false;
    }

    /** True when the description names a plug-in (a non-empty name). */
    bool hasPluginDescription() const noexcept { return description.name.isNotEmpty(); }

    juce::ValueTree getPluginState() const override
    {
        juce::ValueTree state ("PluginState");
        state.setProperty ("pluginIdentifier", hasPluginDescription() ? description.createIdentifierString() : juce::String(), nullptr);
        state.setProperty ("pluginName", description.name, nullptr);
        return state;
    }

    std::uint32_t getSidechainNodeId() const override { return sidechainNodeId.load (std::memory_order_acquire); }
    void setSidechainNodeId (std::uint32_t id) noexcept { sidechainNodeId.store (id, std::memory_order_release); }

    void hideEditor() override {}
    bool isEditorVisible() const override { return false; }
    bool isPreparationFailed() const override { return false; }
    juce::String getPluginName() const override { return description.name; }
    void prepareForRemoval() override { beingRemoved.store (true, std::memory_order_release); }
    void stopPluginOnMessageThread() override {}

    bool isBeingRemoved() const noexcept { return beingRemoved.load (std::memory_order_acquire); }

private:
    const juce::PluginDescription description;
    std::atomic<std::uint32_t> sidechainNodeId { 0 };
    std::atomic<bool> beingRemoved { false };

    JUCE_DECLARE_NON_COPYABLE (LumoraExternalPluginNode)
};
} // namespace LumoraNodes
