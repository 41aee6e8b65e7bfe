/*
 * Feeds the reverb node with parameter values and saved state. setParameterImpl routes each value
 * by its id, while saveState and loadState nest the node's own tree inside the core's. Loading and
 * connecting may come in either order, because loadState keeps a copy in lastLoadedState and
 * onNodeConnected replays that copy into a node that arrives later.
 */
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbProcessingCore.h"

#include <cmath>

namespace
{
using ReverbNode = LumoraNodes::LumoraConvolutionReverbNode;
namespace EP = LumoraNodes::EffectParameters;
namespace Parameters = LumoraNodes::ConvolutionReverbParameters;

bool asSwitch (float value)
{
    // Exactly 0.5 reads as on; a NaN compares false and so reads as off.
    return value >= 0.5f;
}
} // namespace

LumoraConvolutionReverbProcessingCore::LumoraConvolutionReverbProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<ReverbNode> (nodeIdToUse, createLayout())
{
}

LumoraConvolutionReverbProcessingCore::~LumoraConvolutionReverbProcessingCore()
{
    // Must come first, while this class's members and overrides are still intact.
    beginDestruction();
    lastLoadedState = {};
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraConvolutionReverbProcessingCore::createLayout()
{
    // The node's layout and, as the node's base has it, a continuous "mix".
    auto layout = ReverbNode::createConvolutionReverbParameterLayout();
    EP::addNodeParameter (layout, EP::mix, EP::mix.defaultValue);
    return layout;
}

void LumoraConvolutionReverbProcessingCore::setParameterImpl (const juce::String& id, float value)
{
    // Runs before the node check, so a value set while no node is active still reaches the base
    // class.
    LumoraProcessingCore::setParameterImpl (id, value);

    auto* node = getActiveNode();

    if (node == nullptr)
        return;

    // The node's setters limit each value to its table range (a NaN passes; the
    // node's adapter rejects it).
    if (id == LumoraNodes::ParameterIds::mix)       node->setMix (value);
    else if (id == Parameters::reverbGain)          node->setGain (value);
    else if (id == Parameters::lowCutFreq)          node->setLowCutFreq (value);
    else if (id == Parameters::highCutFreq)         node->setHighCutFreq (value);
    else if (id == Parameters::filterSlope)         node->setFilterSlope (value);
    else if (id == LumoraNodes::ParameterIds::bypass) node->setBypass (asSwitch (value));
    else if (id == Parameters::pitchShift)          node->setPitchShift (value);
    else if (id == Parameters::attack)              node->setAttack (value);
    else if (id == Parameters::hold)                node->setHold (value);
    else if (id == Parameters::decay)               node->setDecay (value);
    else if (id == Parameters::release)             node->setRelease (value);
    else if (id == Parameters::preDelay)            node->setPreDelay (value);
    else if (id == Parameters::reverse)             node->setReversed (asSwitch (value));
}

juce::ValueTree LumoraConvolutionReverbProcessingCore::saveState() const
{
    auto tree = saveParameterState();
    tree.setProperty ("bypassed", isBypassed(), nullptr);

    // Without an active node the tree gets no node child, which loadState allows for by counting
    // children.
    if (auto* node = getActiveNode())
        tree.appendChild (node->saveState(), nullptr);

    return tree;
}

bool LumoraConvolutionReverbProcessingCore::loadState (const juce::ValueTree& state)
{
    // The expected type is "ConvolutionReverbCore"; another type is refused before anything has
    // changed.
    if (! state.isValid() || ! state.hasType (juce::Identifier (getCoreType() + "Core")))
        return false;

    loadParameterState (state);
    replayParametersToNode();

    // A state without this property leaves the current bypass setting alone.
    if (state.hasProperty ("bypassed"))
        setBypassed ((bool) state.getProperty ("bypassed"));

    // A ValueTree is a shared reference, so without the deep copy later edits by the caller would
    // alter the stored state.
    lastLoadedState = state.createCopy();

    if (auto* node = getActiveNode())
        if (state.getNumChildren() > 0)
            node->loadState (state.getChild (0));

    return true;
}

bool LumoraConvolutionReverbProcessingCore::onNodeConnected (const std::shared_ptr<ReverbNode>& node)
{
    {
        // The inner braces end this scope before the node loads its state below.
        auto scope = enterPrepareScope();
        wireSourceParameters (node != nullptr && node->getParameterAdapter() != nullptr
                                  ? &node->getParameterAdapter()->valueTreeState
                                  : nullptr);
    }

    // Reads the same child 0 as loadState, and does nothing if no state was loaded before.
    if (node != nullptr && lastLoadedState.isValid() && lastLoadedState.getNumChildren() > 0)
        node->loadState (lastLoadedState.getChild (0));

    return false;
}

std::shared_ptr<ReverbNode> LumoraConvolutionReverbProcessingCore::createInternalNode()
{
    return std::make_shared<ReverbNode> ((unsigned int) getNodeId());
}
