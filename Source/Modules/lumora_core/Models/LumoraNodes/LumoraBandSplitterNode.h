#pragma once

#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"

#include <atomic>
#include <functional>
#include <memory>

namespace lumora
{
class IUndoableGraphEditTarget;
}

namespace LumoraNodes
{
/** The band splitter (display name "Band Splitter"): splits its input into 2 to
    8 frequency bands ("numBands", default 3) at up to seven crossovers
    ("crossover0".."crossover6"), each band an output pin that carries every
    input channel. With k input channels (1 to 8), band b leaves on output
    channels b*k to (b+1)*k - 1, band 0 the lowest.

    The crossover filtering belongs to the node's own band-splitter core, which
    follows the node's parameters (wired to them) and is handed every change at
    once. Edits of "numBands" and the crossovers made through setParameterValue
    inside a graph with an undo host become undoable actions.

    Threads: parameter writes, setNumBands, the undo action, channel
    configuration and state loading on the message thread; process on the audio
    thread, which enters the core only outside its prepare scope. */
class LumoraBandSplitterNode : public LumoraAudioNode,
                               public InputProvider
{
public:
    static constexpr int minInputChannels = 1;
    static constexpr int maxInputChannels = LumoraBandSplitterProcessingCore::maxChannels;
    static constexpr int minBands = LumoraBandSplitterProcessingCore::minBands;
    static constexpr int maxBands = LumoraBandSplitterProcessingCore::maxBands;

    /** One input until the graph configures the channels. */
    explicit LumoraBandSplitterNode (unsigned int nodeId, int initialInputChannels = 1);
    ~LumoraBandSplitterNode() override;

    //==============================================================================
    // Parameters

    /** Routed write: inside a graph with an undo target, a "numBands" or crossover
        value more than 0.001 away from the current one becomes one undoable
        action; otherwise the value is written and handled at once. */
    void setParameterValue (const juce::String& parameterId, float value);

    /** Reacts to a written parameter: "numBands" reconfigures the outputs; every
        id pushes the parameters into the core. */
    void handleParameterMutation (const juce::String& parameterId);

    /** Clamps to 2..8; no undo action. */
    void setNumBands (int count);

    /** "numBands" truncated, limited to 2..8 (3 without parameters). */
    int getNumBands() const;

    void syncParametersToCore();

    /** The crossover at a position in ascending order, as processed (limited
        below 0.45 x the core's rate and spaced by 1.26 for 3 or more bands); 0 for
        a position outside 0..numBands-2. */
    float getCrossoverFrequency (int sortedPosition) const;

    /** Index of the "crossover" parameter whose raw value sits at the position. */
    int getParamIndexForSortedCrossover (int sortedPosition) const;

    /** "Band n" for an output channel, empty outside the outputs. */
    juce::String getOutputPinName (int outputChannel) const;

    //==============================================================================
    // Node interface

    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& tree) override;
    lumora::graph::NodeProperties getNodeProperties() override;
    void process (lumora::graph::Node::ProcessContext& context) override;
    std::uint64_t computeParameterHash() const override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    int getNumInputChannels() const override { return numInputChannels.load (std::memory_order_acquire); }
    int getNumOutputChannels() const override { return getNumInputChannels() * getNumBands(); }
    juce::String getDescription() const override;
    bool prepareProcessing (double sampleRate, int blockSize) override;
    void updateChannelConfiguration (int numInputs, int numOutputs) override;
    void syncProcessingCoreBypass() override;

    /** Clears every filter state of the core and sets its coefficients afresh. */
    void reset();

    /** Sets the input count, limited to 1..8, without the notification. */
    void setNumInputChannels (int count) noexcept;

    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }
    void setInputNodeId (NodeID id) noexcept { inputNodeId.store (id, std::memory_order_release); }
    void clearInput() noexcept { setInputNodeId (0); }

    //==============================================================================
    /** Called on the message thread after the output channel count may have
        changed; requests made before delivery give one call. */
    std::function<void()> outputsChangedCallback;

    const std::shared_ptr<LumoraBandSplitterProcessingCore>& getProcessingCore() const noexcept { return processingCore; }

    /** The undoable edit of one band splitter parameter. */
    class BandSplitterParameterChangeAction : public juce::UndoableAction
    {
    public:
        BandSplitterParameterChangeAction (lumora::IUndoableGraphEditTarget& target, NodeID nodeId,
                                           const juce::String& parameterId, float oldValue, float newValue);

        bool perform() override;
        bool undo() override;
        int getSizeInUnits() override;
        juce::UndoableAction* createCoalescedAction (juce::UndoableAction* nextAction) override;

        NodeID getNodeId() const noexcept { return nodeId; }
        const juce::String& getParameterId() const noexcept { return parameterId; }
        float getOldValue() const noexcept { return oldValue; }
        float getNewValue() const noexcept { return newValue; }

    private:
        bool apply (float value);

        lumora::IUndoableGraphEditTarget& target;
        NodeID nodeId;
        juce::String parameterId;
        float oldValue;
        float newValue;
    };

private:
    class OutputsChangedDispatcher : public juce::AsyncUpdater
    {
    public:
        explicit OutputsChangedDispatcher (LumoraBandSplitterNode& ownerNode) : owner (&ownerNode) {}
        void handleAsyncUpdate() override;

    private:
        LumoraBandSplitterNode* owner;
    };

    void requestOutputsChangedNotification();
    float readParameter (const juce::String& id) const;
    void writeParameter (const juce::String& id, float value);

    std::atomic<int> numInputChannels;
    std::atomic<NodeID> inputNodeId { 0 };
    std::shared_ptr<LumoraBandSplitterProcessingCore> processingCore;
    OutputsChangedDispatcher outputsChangedDispatcher { *this };
    std::atomic<bool> outputsChangePending { false };
    bool applyingParameterChange = false;

    friend class BandSplitterParameterChangeAction;

    JUCE_DECLARE_NON_COPYABLE (LumoraBandSplitterNode)
};
} // namespace LumoraNodes
