#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <cstdint>

namespace lumora
{
/** What the graph and the node's processing core ask of a node that hosts one
    external plug-in. */
class IExternalPluginProcessingNode
{
public:
    virtual ~IExternalPluginProcessingNode() = default;

    /** The effective bypass: a queued change counts. */
    virtual bool isBypassed() const = 0;

    /** True when the node can process now (no instance, or a prepared one). */
    virtual bool isReadyToProcess() = 0;

    /** Prepares the hosted instance; a rate not above 0 or a block below 1 does nothing. */
    virtual void prepareForPlaybackWithSettings (double sampleRate, int blockSize) = 0;

    virtual int getLatencySamples() const = 0;

    /** Id of the node feeding the plug-in's side-chain input, 0 when none. */
    virtual std::uint32_t getSidechainNodeId() const = 0;

    virtual int getNumInputChannels() const = 0;
    virtual int getNumOutputChannels() const = 0;

    /** The live value of one of the node's own parameters, null for an unknown id. */
    virtual std::atomic<float>* getRawExternalPluginParameterValue (const juce::String& parameterId) = 0;

    /** Runs the hosted instance on the buffer in place; false when it did not run. */
    virtual bool processAudioBuffer (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) = 0;

    virtual juce::ValueTree saveState() const = 0;
    virtual bool loadState (const juce::ValueTree& tree) = 0;

    /** Stops and releases the hosted plug-in instance; message thread only. */
    virtual void stopPluginOnMessageThread() = 0;

    /** Marks the node as being removed, waits (bounded) while it is inside its
        processing call, then begins releasing the hosted plug-in. */
    virtual void prepareForRemoval() = 0;

    /** Destroys the plug-in's editor window when there is one. */
    virtual void hideEditor() = 0;

    /** True while the plug-in's editor window exists and is visible. */
    virtual bool isEditorVisible() const = 0;

    /** True when a hosted plug-in is installed and not prepared. */
    virtual bool isPreparationFailed() const = 0;

    virtual juce::String getPluginName() const = 0;

    /** The node's "PluginState" tree, holding among others "pluginIdentifier"
        (the plug-in's identifier string) and "pluginName". */
    virtual juce::ValueTree getPluginState() const = 0;
};
} // namespace lumora
