#pragma once

#include "lumora_core/Models/LumoraNodes/ChannelConverterParameters.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/dsp/SparseMatrix.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace LumoraNodes
{
class LumoraChannelConverterNode;
}

/** The processing core of the channel converter node: turns a block of N input
    channels into M output channels (both 1 to 64) through a sparse gain matrix.

    The matrix is the ITU up- or down-mix for the counts (at construction and
    after a state load without a usable saved matrix), the matrix of the graph's
    node (taken over on every connection) or the matrix saved in the state
    ("MatrixData"). It reaches the audio thread through a MatrixConverter, so a
    new matrix never makes the processing thread wait.

    As a channel-transform core it converts the upstream block into a separate
    output block of its own width (processChannelTransform); without an upstream
    input it converts its block in place (processBuffer). The scratch buffers are
    allocated for 64 channels of the largest prepared block, so a channel-count
    change picked up at the start of a block re-prepares them without
    allocating. Neither processing path allocates or locks after preparation,
    and the transform path writes every sample of its output: channels and
    frames that the matrix does not produce are zeroed.

    Threads: construction, parameter changes, connection and state run on the
    message thread; prepareProcessing inside the core's prepare scope (or at the
    start of one of its own blocks); processing on the audio or render thread. */
class LumoraChannelConverterProcessingCore : public LumoraProcessingCore
{
public:
    static constexpr int minimumChannels = (int) LumoraNodes::ChannelConverterParameters::inputCount.minimum;
    static constexpr int maximumChannels = (int) LumoraNodes::ChannelConverterParameters::inputCount.maximum;

    /** Gains that differ by no more than this still count as the ITU gain. */
    static constexpr float ituGainTolerance = 0.0001f;

    explicit LumoraChannelConverterProcessingCore (uint32_t nodeId);
    ~LumoraChannelConverterProcessingCore() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    bool prepareProcessing (double sampleRate, int blockSize) override;
    using LumoraProcessingCore::prepareProcessing;

    void processBuffer (const lumora::graph::AudioView& block) override;

    bool isChannelTransformCore() const override;
    void processChannelTransform (const lumora::graph::ConstAudioView& input,
                                  const lumora::graph::AudioView& output) override;

    /** "inputChannels" / "outputChannels": truncated and limited to 1..64. */
    void setParameterImpl (const juce::String& parameterId, float value) override;

    /** The two counts as whole numbers; 0 for any other id. */
    float getParameter (const juce::String& parameterId) const override;

    int getNumInputChannels() const override;
    int getNumOutputChannels() const override;

    /** The core's own flag, or else the connected node's persisted bypass state. */
    bool isBypassed() const override;

    juce::String getCoreType() const override;
    bool isRoutingCore() const override;

    /** Takes the node's channel counts and its matrix; other node types are ignored. */
    void onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node) override;
    void disconnectFromUnifiedNode() override;

    /** Appends "MatrixData" when the installed matrix has cells. */
    void saveAdditionalState (juce::ValueTree& state) const override;

    /** Installs the saved matrix, or the ITU matrix for the loaded counts when there
        is none, it names a channel outside them, or it equals the ITU matrix within
        ituGainTolerance. */
    void loadAdditionalState (const juce::ValueTree& state) override;

    //==============================================================================
    /** Prepares again with the recorded rate and block size when the counts differ
        from the prepared ones. Allocation-free for a block size already prepared. */
    void rePrepareIfChannelCountChanged();

    /** The in-place matrix path. */
    void processWithSharedDSP (const lumora::graph::AudioView& block);

    /** Publishes a matrix to the processing thread (message thread). */
    void setMatrix (const LumoraDSP::SparseMatrix& matrix);

    /** A copy of the installed matrix (empty when none is installed). */
    LumoraDSP::SparseMatrix copyActiveMatrix() const;

    int getPreparedInputChannels() const noexcept  { return preparedInputChannels.load (std::memory_order_acquire); }
    int getPreparedOutputChannels() const noexcept { return preparedOutputChannels.load (std::memory_order_acquire); }
    int getPreparedScratchBlockSize() const noexcept { return preparedScratchBlockSize; }

    /** The scratch buffers, for inspection (their storage must not move after
        preparation). */
    const juce::AudioBuffer<float>& getInputScratch() const noexcept  { return inputScratch; }
    const juce::AudioBuffer<float>& getOutputScratch() const noexcept { return outputScratch; }

    const std::shared_ptr<LumoraNodes::LumoraChannelConverterNode>& getConnectedNode() const noexcept { return connectedNode; }

private:
    int readCount (const std::atomic<float>* value) const noexcept;
    int currentInputCount() const noexcept  { return readCount (inputChannelsValue); }
    int currentOutputCount() const noexcept { return readCount (outputChannelsValue); }

    /** Converts frames samples of inCount channels into the output scratch. */
    void convertIntoScratch (const lumora::graph::ConstAudioView& input, int inCount, int frames) noexcept;

    LumoraDSP::MatrixConverter matrixConverter;

    /** The message-thread copy of what matrixConverter holds, for saving. */
    LumoraDSP::SparseMatrix installedMatrix;

    std::shared_ptr<LumoraNodes::LumoraChannelConverterNode> connectedNode;
    std::atomic<LumoraNodes::LumoraChannelConverterNode*> connectedNodePtr { nullptr };

    juce::AudioBuffer<float> inputScratch;
    juce::AudioBuffer<float> outputScratch;
    int scratchCapacity = 0;

    std::atomic<int32_t> preparedInputChannels { 0 };
    std::atomic<int32_t> preparedOutputChannels { 0 };
    int32_t preparedScratchBlockSize = 0;

    const std::atomic<float>* inputChannelsValue = nullptr;
    const std::atomic<float>* outputChannelsValue = nullptr;
};
