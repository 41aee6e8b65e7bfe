#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/CoreParameterTable.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <cmath>

namespace
{
using Node = LumoraNodes::LumoraAlgorithmicReverbNode;
using CoreParameter = LumoraNodes::CoreParameterTable::FloatSpec;

constexpr CoreParameter coreParameters[] {
    { "algorithm", "Algorithm", 0.0f, 3.0f, 1.0f, 0.0f },
    { "decayTime", "Decay Time", 0.1f, 20.0f, 0.01f, 2.0f },
    { "damping", "Damping", 0.0f, 1.0f, 0.01f, 0.5f },
    { "diffusion", "Diffusion", 0.0f, 1.0f, 0.01f, 0.7f },
    { "width", "Width", 0.0f, 1.0f, 0.01f, 0.8f },
    { "preDelay", "Pre-Delay", 0.0f, 0.2f, 0.001f, 0.02f },
    { "modulation", "Modulation", 0.0f, 1.0f, 0.01f, 0.3f },
    { "bassDecay", "Bass Decay", 0.25f, 2.5f, 0.01f, 1.0f },
    { "mix", "Mix", 0.0f, 1.0f, 0.01f, 0.5f },
};

float limitForCore (const CoreParameter& parameter, float value) noexcept
{
    if (juce::String (parameter.id) == "algorithm")
        value = std::round (value);

    return juce::jlimit (parameter.minimum, parameter.maximum, value);
}

void handToNode (Node& node, const juce::String& id, float value)
{
    if (id == "algorithm")          node.setAlgorithm (static_cast<Node::Algorithm> ((int) value));
    else if (id == "decayTime")     node.setDecayTime (value);
    else if (id == "damping")       node.setDamping (value * 100.0f);
    else if (id == "diffusion")     node.setDiffusion (value * 100.0f);
    else if (id == "width")         node.setWidth (value * 100.0f);
    else if (id == "preDelay")      node.setPreDelay (value * 1000.0f);
    else if (id == "modulation")    node.setModulation (value * 100.0f);
    else if (id == "bassDecay")     node.setBassDecay (value);
    else if (id == "mix")           node.setDryWet (value);
}
} // namespace

LumoraAlgorithmicReverbProcessingCore::LumoraAlgorithmicReverbProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<Node> (nodeIdToUse, createLayout())
{
}

LumoraAlgorithmicReverbProcessingCore::~LumoraAlgorithmicReverbProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraAlgorithmicReverbProcessingCore::createLayout()
{
    return LumoraNodes::CoreParameterTable::makeLayout (coreParameters);
}

std::vector<LumoraProcessingCore::SourceParameterMapping> LumoraAlgorithmicReverbProcessingCore::createSourceMappings()
{
    return {
        { "decay_time", "decayTime", 1.0f, 0.0f, true },
        { "damping", "damping", 0.01f, 0.0f, true },
        { "diffusion", "diffusion", 0.01f, 0.0f, true },
        { "width", "width", 0.01f, 0.0f, true },
        { "pre_delay", "preDelay", 0.001f, 0.0f, true },
        { "modulation", "modulation", 0.01f, 0.0f, true },
        { "bass_decay", "bassDecay", 1.0f, 0.0f, true },
        { "algorithm", "algorithm", 1.0f, 0.0f, true },
        { "mix", "mix", 1.0f, 0.0f, true },
    };
}

//==============================================================================
int LumoraAlgorithmicReverbProcessingCore::nodeChannelsFor (int resolved) const noexcept
{
    return juce::jmin (maximumNodeChannels, juce::jmax (resolved, 2));
}

bool LumoraAlgorithmicReverbProcessingCore::prepareProcessing (double sampleRate, int blockSize, int numChannels)
{
    resolvedInputChannelCount.store (juce::jmin (maximumNodeChannels, juce::jmax (numChannels, 1)));
    LumoraDelegatingProcessingCore<Node>::prepareProcessing (sampleRate, blockSize);
    return true;
}

void LumoraAlgorithmicReverbProcessingCore::configureNodeBeforePrepare (Node* node)
{
    if (node == nullptr)
        return;

    const int channels = nodeChannelsFor (resolvedInputChannelCount.load (std::memory_order_acquire));
    node->updateChannelConfiguration (channels, channels);
    node->tailGateEnabled.store (false);
}

void LumoraAlgorithmicReverbProcessingCore::processBuffer (const BufferView& block)
{
    // Cleaned first: no NaN or infinity of the input reaches any state or leaves the core.
    LumoraDSP::Samples::zeroNonFinite (block);

    ScopedProcessAdmission admission (*this);

    if (! admission.isAdmitted())
        return;

    auto* node = activeNode.load (std::memory_order_acquire);

    if (! isPrepared() || node == nullptr)
        return;

    const int numChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();

    if (numFrames == 0)
        return;

    const int resolved = resolvedInputChannelCount.load (std::memory_order_acquire);

    if (isBypassed())
    {
        const int expandFrom = resolved < 1 ? 1 : juce::jmin (maximumNodeChannels, resolved);

        if (expandFrom < 2 && expandFrom < numChannels)
            for (int ch = expandFrom; ch < numChannels; ++ch)
                juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch),
                                                   block.getChannelPointer ((size_t) (ch % expandFrom)), numFrames);

        return;
    }

    syncFromSourceParameters();
    processWithNode (block, juce::jmin (numChannels, nodeChannelsFor (resolved)), node);
}

//==============================================================================
void LumoraAlgorithmicReverbProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    const auto* parameter = LumoraNodes::CoreParameterTable::find (coreParameters, parameterId);

    if (parameter == nullptr)
    {
        LumoraProcessingCore::setParameterImpl (parameterId, value);
        return;
    }

    const float limited = limitForCore (*parameter, value);

    if (getParameterAdapter() != nullptr)
        LumoraProcessingCore::setParameterImpl (parameterId, limited);

    if (auto* node = getActiveNode())
        handToNode (*node, parameterId, limited);
}

float LumoraAlgorithmicReverbProcessingCore::getParameter (const juce::String& parameterId) const
{
    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return 0.0f;

    const float value = adapter->getParameterValue (parameterId);
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

void LumoraAlgorithmicReverbProcessingCore::replayParametersToNode()
{
    for (const auto& parameter : coreParameters)
    {
        const float stored = getParameter (parameter.id);
        setParameterImpl (parameter.id, stored);
    }
}

bool LumoraAlgorithmicReverbProcessingCore::onNodeConnected (const std::shared_ptr<Node>& node)
{
    if (node == nullptr)
        return false;

    auto* adapter = node->getParameterAdapter();
    wireMappedSourceParameters (adapter != nullptr ? &adapter->valueTreeState : nullptr, createSourceMappings());
    syncFromSourceParameters();

    // Off from the connection on, not only from the core's next preparation.
    node->tailGateEnabled.store (false);

    if (isPrepared() && preparedSampleRate > 0.0)
    {
        const int channels = nodeChannelsFor (resolvedInputChannelCount.load (std::memory_order_acquire));
        node->updateChannelConfiguration (channels, channels);
        node->performCommonPreparation (preparedSampleRate, preparedBlockSize);
        return true;
    }

    return false;
}
