#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbProcessingCore.h"

#include <cmath>

namespace
{
using ReverbNode = LumoraNodes::LumoraConvolutionReverbNode;

float clampInto (float value, float lo, float hi)
{
    // A value that is not a number passes; the node's adapter rejects it.
    return std::isnan (value) ? value : juce::jlimit (lo, hi, value);
}

bool asSwitch (float value)
{
    return value >= 0.5f;
}
} // namespace

LumoraConvolutionReverbProcessingCore::LumoraConvolutionReverbProcessingCore (unsigned int nodeIdToUse)
    : LumoraDelegatingProcessingCore<ReverbNode> (nodeIdToUse, createLayout())
{
}

LumoraConvolutionReverbProcessingCore::~LumoraConvolutionReverbProcessingCore()
{
    beginDestruction();
    lastLoadedState = {};
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraConvolutionReverbProcessingCore::createLayout()
{
    auto layout = ReverbNode::createConvolutionReverbParameterLayout();
    layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("mix", "Mix", 0.0f, 1.0f, 1.0f, {}));
    return layout;
}

void LumoraConvolutionReverbProcessingCore::setParameterImpl (const juce::String& id, float value)
{
    LumoraProcessingCore::setParameterImpl (id, value);

    auto* node = getActiveNode();

    if (node == nullptr)
        return;

    if (id == "mix")                node->setMix (clampInto (value, 0.0f, 1.0f));
    else if (id == "reverbGain")    node->setGain (clampInto (value, -24.0f, 12.0f));
    else if (id == "lowCutFreq")    node->setLowCutFreq (clampInto (value, 20.0f, 1000.0f));
    else if (id == "highCutFreq")   node->setHighCutFreq (clampInto (value, 1000.0f, 20000.0f));
    else if (id == "filterSlope")   node->setFilterSlope (clampInto (value, 0.3f, 2.0f));
    else if (id == "bypass")        node->setBypass (asSwitch (value));
    else if (id == "pitchShift")    node->setPitchShift (clampInto (value, -12.0f, 12.0f));
    else if (id == "attack")        node->setAttack (clampInto (value, 0.0f, 1000.0f));
    else if (id == "hold")          node->setHold (clampInto (value, 0.0f, 1.0f));
    else if (id == "decay")         node->setDecay (clampInto (value, 0.0f, 1.0f));
    else if (id == "release")       node->setRelease (clampInto (value, 0.0f, 1000.0f));
    else if (id == "preDelay")      node->setPreDelay (clampInto (value, 0.0f, 100.0f));
    else if (id == "reverse")       node->setReversed (asSwitch (value));
}

juce::ValueTree LumoraConvolutionReverbProcessingCore::saveState() const
{
    auto tree = saveParameterState();
    tree.setProperty ("bypassed", isBypassed(), nullptr);

    if (auto* node = getActiveNode())
        tree.appendChild (node->saveState(), nullptr);

    return tree;
}

bool LumoraConvolutionReverbProcessingCore::loadState (const juce::ValueTree& state)
{
    if (! state.isValid() || ! state.hasType (juce::Identifier (getCoreType() + "Core")))
        return false;

    loadParameterState (state);
    replayParametersToNode();

    if (state.hasProperty ("bypassed"))
        setBypassed ((bool) state.getProperty ("bypassed"));

    lastLoadedState = state.createCopy();

    if (auto* node = getActiveNode())
        if (state.getNumChildren() > 0)
            node->loadState (state.getChild (0));

    return true;
}

bool LumoraConvolutionReverbProcessingCore::onNodeConnected (const std::shared_ptr<ReverbNode>& node)
{
    {
        auto scope = enterPrepareScope();
        wireSourceParameters (node != nullptr && node->getParameterAdapter() != nullptr
                                  ? &node->getParameterAdapter()->valueTreeState
                                  : nullptr);
    }

    if (node != nullptr && lastLoadedState.isValid() && lastLoadedState.getNumChildren() > 0)
        node->loadState (lastLoadedState.getChild (0));

    return false;
}

std::shared_ptr<ReverbNode> LumoraConvolutionReverbProcessingCore::createInternalNode()
{
    return std::make_shared<ReverbNode> ((unsigned int) getNodeId());
}
