#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
const juce::String inputChannelsId ("inputChannels");
const juce::String outputChannelsId ("outputChannels");
} // namespace

LumoraChannelConverterNode::LumoraChannelConverterNode (unsigned int nodeId)
    : LumoraAudioNode (nodeId, "ChannelConverter", createChannelConverterParameterLayout(), false)
{
    inputChannelsValue = parameterAdapter->valueTreeState.getRawParameterValue (inputChannelsId);
    outputChannelsValue = parameterAdapter->valueTreeState.getRawParameterValue (outputChannelsId);
    installItuMatrix();
}

LumoraChannelConverterNode::~LumoraChannelConverterNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraChannelConverterNode::createChannelConverterParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID (inputChannelsId, 1), "Input Channels",
                                                           minimumChannels, maximumChannels, defaultChannels));
    layout.add (std::make_unique<juce::AudioParameterInt> (juce::ParameterID (outputChannelsId, 1), "Output Channels",
                                                           minimumChannels, maximumChannels, defaultChannels));
    return layout;
}

int LumoraChannelConverterNode::readCount (const std::atomic<float>* value, int storedCount) const
{
    if (value == nullptr)
        return storedCount;

    const auto raw = value->load();

    if (! std::isfinite (raw))
        return minimumChannels;

    return juce::jlimit (minimumChannels, maximumChannels, (int) std::trunc (juce::jlimit (-1.0f, 1000.0f, raw)));
}

int LumoraChannelConverterNode::getInputChannels() const  { return readCount (inputChannelsValue, storedInputChannels); }
int LumoraChannelConverterNode::getOutputChannels() const { return readCount (outputChannelsValue, storedOutputChannels); }

void LumoraChannelConverterNode::setInputChannels (int numChannels)
{
    const auto count = juce::jlimit (minimumChannels, maximumChannels, numChannels);

    if (count == getInputChannels())
        return;

    storedInputChannels = count;
    parameterAdapter->setParameterValue (inputChannelsId, (float) count);

    if (! userMatrixActive)
        installItuMatrix();
}

void LumoraChannelConverterNode::setOutputChannels (int numChannels)
{
    const auto count = juce::jlimit (minimumChannels, maximumChannels, numChannels);

    if (count == getOutputChannels())
        return;

    storedOutputChannels = count;
    parameterAdapter->setParameterValue (outputChannelsId, (float) count);

    if (! userMatrixActive)
        installItuMatrix();
}

void LumoraChannelConverterNode::setUserMatrix (const LumoraDSP::SparseMatrix& matrix)
{
    userMatrixActive = true;
    installMatrix (matrix);
}

void LumoraChannelConverterNode::clearUserMatrix()
{
    userMatrixActive = false;
    installItuMatrix();
}

LumoraDSP::SparseMatrix LumoraChannelConverterNode::copyInstalledMatrix() const
{
    return installedMatrix;
}

void LumoraChannelConverterNode::installMatrix (const LumoraDSP::SparseMatrix& matrix)
{
    installedMatrix = matrix;
    matrixConverter.setMatrix (installedMatrix);
}

void LumoraChannelConverterNode::installItuMatrix()
{
    installMatrix (LumoraDSP::SparseMatrix::createFromITUConversion (getInputChannels(), getOutputChannels(),
                                                                    dsp::MonoDownmixMode::EqualPower));
}
} // namespace LumoraNodes
