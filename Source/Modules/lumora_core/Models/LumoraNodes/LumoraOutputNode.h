#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

#include <atomic>
#include <mutex>

namespace LumoraNodes
{
/** An Output node of the graph: the end of an audio path, carrying the render
    settings of the files rendered through it.

    This is the part the graph model relies on: the atomic channel count (raised
    by render priming to cover the highest connected channel) and a copy of the
    render settings taken under the node's settings lock. */
class LumoraOutputNode : public LumoraAudioNode
{
public:
    /** The per-output render settings. Their fields are the output node's own;
        the graph model only copies them and writes them into a tree. */
    struct RenderSettings
    {
        juce::NamedValueSet values;

        /** The settings as a tree of type "RenderSettings", one property each. */
        juce::ValueTree toValueTree() const
        {
            juce::ValueTree tree ("RenderSettings");

            for (const auto& value : values)
                tree.setProperty (value.name, value.value, nullptr);

            return tree;
        }
    };

    explicit LumoraOutputNode (unsigned int nodeIdToUse, int initialChannelCount = 2)
        : LumoraAudioNode (nodeIdToUse, "Output", {}, false),
          outputChannelCount (initialChannelCount)
    {
    }

    bool isOutputNode() const override { return true; }
    bool isSinkNode() const override { return true; }

    int getNumInputChannels() const override { return outputChannelCount.load (std::memory_order_acquire); }
    int getNumOutputChannels() const override { return getNumInputChannels(); }

    void setOutputChannelCount (int numChannels) noexcept { outputChannelCount.store (juce::jmax (0, numChannels), std::memory_order_release); }

    /** Audio, no MIDI, the node's channel count, no latency. */
    lumora::graph::NodeProperties getNodeProperties() override
    {
        lumora::graph::NodeProperties properties;
        properties.hasAudio = true;
        properties.hasMidi = false;
        properties.numberOfChannels = getNumInputChannels();
        properties.latencyNumSamples = 0;
        properties.nodeID = (size_t) getNodeId();
        return properties;
    }

    /** A copy of the current settings, taken under the settings lock. */
    RenderSettings getRenderSettings() const
    {
        const std::lock_guard<std::mutex> guard (renderSettingsMutex);
        return renderSettings;
    }

    void setRenderSettings (const RenderSettings& newSettings)
    {
        const std::lock_guard<std::mutex> guard (renderSettingsMutex);
        renderSettings = newSettings;
    }

private:
    std::atomic<int> outputChannelCount;
    mutable std::mutex renderSettingsMutex;
    RenderSettings renderSettings;

    JUCE_DECLARE_NON_COPYABLE (LumoraOutputNode)
};
} // namespace LumoraNodes
