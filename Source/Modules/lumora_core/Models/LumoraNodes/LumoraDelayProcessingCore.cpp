#include "lumora_core/Models/LumoraNodes/LumoraDelayProcessingCore.h"

#include <cmath>

namespace
{
struct ParameterSpec
{
    const char* id;
    const char* name;
    float minimum;
    float maximum;
    float step;
    float defaultValue;
};

/** The core's parameters, in layout (and replay) order. */
constexpr ParameterSpec parameterSpecs[] = {
    { "delayTime", "Delay Time", 0.001f, 2.0f, 0.001f, LumoraDelayProcessingCore::defaultDelaySeconds },
    { "feedback", "Feedback", 0.0f, 0.95f, 0.01f, 0.5f },
    { "highPass", "High Pass", 20.0f, 1000.0f, 0.1f, 20.0f },
    { "lowPass", "Low Pass", 1000.0f, 20000.0f, 0.1f, 10000.0f },
    { "highPassQ", "High Pass Q", 0.5f, 5.0f, 0.01f, 0.707f },
    { "lowPassQ", "Low Pass Q", 0.5f, 5.0f, 0.01f, 0.707f },
    { "mix", "Mix", 0.0f, 1.0f, 0.01f, 1.0f },
    { "stereoWidth", "Stereo Width", 0.0f, 2.0f, 0.01f, 1.0f },
};

const ParameterSpec* findSpec (const juce::String& id) noexcept
{
    for (const auto& spec : parameterSpecs)
        if (id == spec.id)
            return &spec;

    return nullptr;
}

constexpr float initialDelayTolerance = 0.001f;
} // namespace

LumoraDelayProcessingCore::LumoraDelayProcessingCore (unsigned int nodeIdToUse, float initialDelaySeconds)
    : LumoraDelegatingProcessingCore<LumoraNodes::LumoraDelayNode> (nodeIdToUse, createParameterLayout())
{
    if (std::isnan (initialDelaySeconds))
        return;

    const float clamped = juce::jlimit (LumoraNodes::LumoraDelayNode::minimumDelaySeconds,
                                        LumoraNodes::LumoraDelayNode::maximumDelaySeconds, initialDelaySeconds);

    if (std::abs (clamped - defaultDelaySeconds) > initialDelayTolerance)
        LumoraProcessingCore::setParameterImpl ("delayTime", clamped);
}

LumoraDelayProcessingCore::~LumoraDelayProcessingCore()
{
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraDelayProcessingCore::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& spec : parameterSpecs)
        layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter (
            spec.id, spec.name, juce::NormalisableRange<float> (spec.minimum, spec.maximum, spec.step),
            spec.defaultValue, {}));

    return layout;
}

void LumoraDelayProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    syncFromSourceParameters();
    LumoraDelegatingProcessingCore<LumoraNodes::LumoraDelayNode>::processBuffer (block);
}

void LumoraDelayProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // A NaN passes the limit unchanged; the parameter states reject it.
    if (const auto* spec = findSpec (parameterId))
        value = juce::jlimit (spec->minimum, spec->maximum, value);

    LumoraProcessingCore::setParameterImpl (parameterId, value);

    if (auto* node = getActiveNode())
        if (auto* adapter = node->getParameterAdapter())
            adapter->setParameterValue (parameterId, value);
}

float LumoraDelayProcessingCore::getParameter (const juce::String& parameterId) const
{
    if (findSpec (parameterId) == nullptr)
        return 0.0f;

    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return 0.0f;

    const float value = adapter->getParameterValue (parameterId);
    return value == LumoraNodes::LumoraParameterAdapter::unknownParameterValue ? 0.0f : value;
}

void LumoraDelayProcessingCore::replayParametersToNode()
{
    for (const auto& spec : parameterSpecs)
    {
        auto* adapter = getParameterAdapter();
        const float value = adapter != nullptr ? adapter->getParameterValue (spec.id) : 0.0f;

        if (std::isfinite (value) && value != LumoraNodes::LumoraParameterAdapter::unknownParameterValue)
            setParameterImpl (spec.id, value);
    }
}

void LumoraDelayProcessingCore::configureNodeBeforePrepare (LumoraNodes::LumoraDelayNode* node)
{
    if (node != nullptr)
        node->updateChannelConfiguration (getMaxProcessingChannels(), getMaxProcessingChannels());
}

std::shared_ptr<LumoraNodes::LumoraDelayNode> LumoraDelayProcessingCore::createInternalNode()
{
    return std::make_shared<LumoraNodes::LumoraDelayNode> ((unsigned int) getNodeId(), defaultDelaySeconds);
}
