#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbProcessingCore.h"

#include "lumora_core/dsp/NonFiniteSamples.h"

#include <cmath>

namespace
{
using Node = LumoraNodes::LumoraAlgorithmicReverbNode;
namespace EP = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::AlgorithmicReverbParameters;

/** The core's entry of the algorithm, whose stored value is rounded to a whole index. */
constexpr const EP::Spec& algorithmEntry = EP::entry (Parameters::coreTable, Parameters::algorithm);

float limitForCore (const EP::Spec& parameter, float value) noexcept
{
    if (&parameter == &algorithmEntry)
        value = std::round (value);

    return parameter.limit (value);
}

/** The factor from the core's units into the node's of a core id; 1 for "mix". */
float nodeFactorOf (const juce::String& id) noexcept
{
    for (const auto& pair : Parameters::unitPairs)
        if (id == pair.core.id)
            return pair.factor;

    return 1.0f;
}

void handToNode (Node& node, const juce::String& id, float value)
{
    const float inNodeUnits = value * nodeFactorOf (id);

    if (id == Parameters::algorithm)                 node.setAlgorithm (static_cast<Node::Algorithm> ((int) value));
    else if (id == Parameters::CoreIds::decayTime)   node.setDecayTime (inNodeUnits);
    else if (id == Parameters::damping)              node.setDamping (inNodeUnits);
    else if (id == Parameters::diffusion)            node.setDiffusion (inNodeUnits);
    else if (id == Parameters::width)                node.setWidth (inNodeUnits);
    else if (id == Parameters::CoreIds::preDelay)    node.setPreDelay (inNodeUnits);
    else if (id == Parameters::modulation)           node.setModulation (inNodeUnits);
    else if (id == Parameters::CoreIds::bassDecay)   node.setBassDecay (inNodeUnits);
    else if (id == EP::mix.id)                       node.setDryWet (value);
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
    return EP::makeCoreLayout (Parameters::core, { { EP::mix.id, Parameters::coreMixDefault } });
}

std::vector<LumoraProcessingCore::SourceParameterMapping> LumoraAlgorithmicReverbProcessingCore::createSourceMappings()
{
    // The node's values come back in the core's units: divided by each pair's factor.
    std::vector<SourceParameterMapping> mappings;

    for (const auto& pair : Parameters::unitPairs)
        mappings.push_back ({ pair.node->id, pair.core.id, 1.0f / pair.factor, 0.0f, true });

    mappings.push_back ({ EP::mix.id, EP::mix.id, 1.0f, 0.0f, true });
    return mappings;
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
    const auto* parameter = EP::find (Parameters::core, parameterId);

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
    Parameters::core.forEach ([this] (const EP::Spec& parameter)
    {
        const float stored = getParameter (parameter.id);
        setParameterImpl (parameter.id, stored);
    });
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
