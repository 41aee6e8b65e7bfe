#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <cmath>

namespace
{
constexpr int numTypedRamps = 17;

// Glide lengths in seconds of the type codes 0 to 16.
constexpr double rampSecondsByType[numTypedRamps] = {
    0.015, // Gain
    0.02,  // Level
    0.012, // Threshold
    0.035, // Ratio
    0.025, // Attack
    0.03,  // Release
    0.03,  // Frequency
    0.018, // Tilt
    0.04,
    0.02,  // Amount
    0.02,  // Pan
    0.02,  // Height
    0.075,
    0.15,
    0.045,
    0.03,
    0.012, // Ceiling
};

constexpr double defaultRampSeconds = 0.025;
} // namespace

int SmoothedParameterManager::keyFor (const juce::String& parameterId) noexcept
{
    return parameterId.hashCode();
}

double SmoothedParameterManager::getRampSeconds (int type) noexcept
{
    if (type >= 0 && type < numTypedRamps)
        return rampSecondsByType[type];

    return defaultRampSeconds;
}

void SmoothedParameterManager::resetToRate (SmoothedParameter& parameter) const noexcept
{
    // Steps to target become floor (rate × seconds); the value lands on its target.
    parameter.smoother.reset (sampleRate, getRampSeconds (parameter.type));
}

void SmoothedParameterManager::registerParameter (const juce::String& parameterId, int type, float initialValue)
{
    auto& parameter = parameters[(int32_t) keyFor (parameterId)];
    parameter.type = (int32_t) type;
    resetToRate (parameter);
    parameter.smoother.setCurrentAndTargetValue (initialValue);
    parameter.targetValue.store (initialValue, std::memory_order_release);
}

void SmoothedParameterManager::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;

    for (auto& entry : parameters)
        resetToRate (entry.second);
}

void SmoothedParameterManager::setParameterValue (const juce::String& parameterId, float value, bool forceImmediate)
{
    const int key = keyFor (parameterId);

    if (find (key) == nullptr)
        registerParameter (parameterId, Default, value);

    setParameterValue (key, value, forceImmediate);
}

void SmoothedParameterManager::setParameterValue (int key, float value, bool forceImmediate) noexcept
{
    auto* parameter = find (key);

    if (parameter == nullptr)
        return;

    parameter->targetValue.store (value, std::memory_order_release);

    if (forceImmediate)
        parameter->jumpPending.store (true, std::memory_order_release);
}

float SmoothedParameterManager::getTargetValue (int key) const noexcept
{
    const auto* parameter = find (key);
    return parameter != nullptr ? parameter->targetValue.load (std::memory_order_acquire) : 0.0f;
}

namespace
{
// Equal up to float rounding: both finite and within the smallest normal float,
// or within one epsilon of the larger magnitude; otherwise only exact equality.
bool nearlyEqual (float a, float b) noexcept
{
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;

    const float difference = std::abs (a - b);
    return difference <= std::numeric_limits<float>::min()
        || difference <= std::numeric_limits<float>::epsilon() * std::max (std::abs (a), std::abs (b));
}
} // namespace

void SmoothedParameterManager::applyPending (SmoothedParameter& parameter) noexcept
{
    // The jump request first: a jump is never taken over with a value older than
    // the one published with it.
    const bool jump = parameter.jumpPending.exchange (false, std::memory_order_acq_rel);
    const float published = parameter.targetValue.load (std::memory_order_acquire);

    if (jump)
    {
        parameter.smoother.setCurrentAndTargetValue (published);
        return;
    }

    // A NaN fails this comparison and is left alone.
    const float current = parameter.smoother.getTargetValue();

    if (! (std::abs (current - published) > retargetThreshold))
        return;

    // Targets that differ only by float rounding start no glide either.
    if (nearlyEqual (current, published))
        return;

    parameter.smoother.setTargetValue (published);
}

void SmoothedParameterManager::snapAllToTargets() noexcept
{
    for (auto& entry : parameters)
        entry.second.smoother.setCurrentAndTargetValue (entry.second.targetValue.load (std::memory_order_acquire));
}

void SmoothedParameterManager::applyPendingTargets() noexcept
{
    for (auto& entry : parameters)
        applyPending (entry.second);
}

float SmoothedParameterManager::getNextSmoothedValue (int key) noexcept
{
    auto* parameter = find (key);

    if (parameter == nullptr)
        return 0.0f;

    applyPending (*parameter);
    return parameter->smoother.getNextValue();
}

float SmoothedParameterManager::getNextSmoothedValue (const juce::String& parameterId) noexcept
{
    return getNextSmoothedValue (keyFor (parameterId));
}

SmoothedParameterManager::Smoother& SmoothedParameterManager::resolve (int key) noexcept
{
    auto* parameter = find (key);

    if (parameter == nullptr)
    {
        jassertfalse; // only registered keys may be resolved
        absentKeySmoother.setCurrentAndTargetValue (0.0f);
        return absentKeySmoother;
    }

    applyPending (*parameter);
    return parameter->smoother;
}

void SmoothedParameterManager::skip (int key, int numSamples) noexcept
{
    auto* parameter = find (key);

    if (parameter == nullptr)
        return;

    applyPending (*parameter);
    parameter->smoother.skip (numSamples);
}

bool SmoothedParameterManager::isSmoothing (int key) const noexcept
{
    const auto* parameter = find (key);
    return parameter != nullptr && parameter->smoother.isSmoothing();
}

float SmoothedParameterManager::getCurrentValue (int key) const noexcept
{
    const auto* parameter = find (key);
    return parameter != nullptr ? parameter->smoother.getCurrentValue() : 0.0f;
}

int SmoothedParameterManager::getParameterType (int key) const noexcept
{
    const auto* parameter = find (key);
    return parameter != nullptr ? (int) parameter->type : (int) Default;
}

SmoothedParameterManager::SmoothedParameter* SmoothedParameterManager::find (int key) noexcept
{
    const auto it = parameters.find ((int32_t) key);
    return it != parameters.end() ? &it->second : nullptr;
}

const SmoothedParameterManager::SmoothedParameter* SmoothedParameterManager::find (int key) const noexcept
{
    const auto it = parameters.find ((int32_t) key);
    return it != parameters.end() ? &it->second : nullptr;
}
