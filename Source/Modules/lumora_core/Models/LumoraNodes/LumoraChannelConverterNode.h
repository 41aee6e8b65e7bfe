#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/dsp/SparseMatrix.h"

#include <atomic>

namespace LumoraNodes
{
/** The channel converter node (type "ChannelConverter"): converts N input
    channels into M output channels through a sparse gain matrix.

    This is the part of the node its processing core relies on: the two channel
    counts (parameters "inputChannels" and "outputChannels", 1 to 64, default 2),
    the node's own matrix converter holding either the user's matrix or the ITU
    matrix for the counts, and the message-thread copy of that matrix that the
    core takes over when it is connected.

    Threads: everything here runs on the message thread, except the matrix
    converter's process(), which the audio thread may call at any time. */
class LumoraChannelConverterNode : public LumoraAudioNode
{
public:
    static constexpr int minimumChannels = 1;
    static constexpr int maximumChannels = 64;
    static constexpr int defaultChannels = 2;

    explicit LumoraChannelConverterNode (unsigned int nodeId);
    ~LumoraChannelConverterNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createChannelConverterParameterLayout();

    /** The "inputChannels" / "outputChannels" value truncated and limited to 1..64,
        or the stored count while the parameter is not bound. */
    int getInputChannels() const;
    int getOutputChannels() const;

    /** Limit the count to 1..64; an unchanged count does nothing. Otherwise the
        count is stored and written to its parameter, and the ITU matrix for the
        new counts is installed unless a user matrix is in force. */
    void setInputChannels (int numChannels);
    void setOutputChannels (int numChannels);

    /** Installs the user's own matrix (an empty one silences the node). */
    void setUserMatrix (const LumoraDSP::SparseMatrix& matrix);

    /** Drops the user's matrix and installs the ITU matrix for the counts. */
    void clearUserMatrix();

    bool hasUserMatrix() const noexcept { return userMatrixActive; }

    /** A copy of the matrix that the node's converter has installed. */
    LumoraDSP::SparseMatrix copyInstalledMatrix() const;

    LumoraDSP::MatrixConverter& getMatrixConverter() noexcept { return matrixConverter; }

    int getNumInputChannels() const override  { return getInputChannels(); }
    int getNumOutputChannels() const override { return getOutputChannels(); }

private:
    int readCount (const std::atomic<float>* value, int storedCount) const;
    void installMatrix (const LumoraDSP::SparseMatrix& matrix);
    void installItuMatrix();

    LumoraDSP::MatrixConverter matrixConverter;
    LumoraDSP::SparseMatrix installedMatrix;
    bool userMatrixActive = false;
    int storedInputChannels = defaultChannels;
    int storedOutputChannels = defaultChannels;
    const std::atomic<float>* inputChannelsValue = nullptr;
    const std::atomic<float>* outputChannelsValue = nullptr;
};
} // namespace LumoraNodes
