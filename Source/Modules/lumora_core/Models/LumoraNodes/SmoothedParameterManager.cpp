/*
 * Lets parameter values glide from old to new: writers leave a target and an optional jump flag in
 * atomics, and the processing thread moves them into a plain linear smoother when it reads. Both
 * sides meet in applyPending, which single reads, skips, resolves and the whole-table take-over
 * run before they use a smoother. Key and id forms look up a handle and pass it on. Registering an
 * entry and preparing a rate rewrite the smoothers directly, so neither may overlap with
 * processing.
 */
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <cmath>

namespace
{
// One less than the number of type codes: Default is 17, the first code past the table, and so
// gets the fallback length.
constexpr int numTypedRamps = 17;

// Glide lengths in seconds of the types 0 to 16, in the order of their codes.
constexpr double rampSecondsByType[numTypedRamps] = {
    0.015, // Gain
    0.02,  // Level
    0.012, // Threshold
    0.035, // Ratio
    0.025, // Attack
    0.03,  // Release
    0.03,  // Frequency
    0.018, // Tilt
    0.04,  // Glide40ms
    0.02,  // Amount
    0.02,  // Pan
    0.02,  // Height
    0.075, // Glide75ms
    0.15,  // Glide150ms
    0.045, // Glide45ms
    0.03,  // Glide30ms
    0.012, // Ceiling
};

constexpr double defaultRampSeconds = 0.025;
} // namespace

// The id's text is not stored; entries are matched by this hash alone, which lets the key, id and
// handle forms reach the same slot.
int SmoothedParameterManager::keyFor (const juce::String& parameterId) noexcept
{
    return parameterId.hashCode();
}

double SmoothedParameterManager::getRampSeconds (ParameterType type) noexcept
{
    const auto code = static_cast<int32_t> (type);

    // The code is signed, so a negative value made by a cast is turned away here too, before it
    // can index the table.
    if (code >= 0 && code < numTypedRamps)
        return rampSecondsByType[code];

    return defaultRampSeconds;
}

// For example, Gain at 44100 Hz gives 0.015 × 44100 = 661.5, so its glide takes 661 steps.
void SmoothedParameterManager::resetToRate (SmoothedParameter& parameter) const noexcept
{
    // Steps to target become floor (rate × seconds); the value lands on its target.
    parameter.smoother.reset (sampleRate, getRampSeconds (parameter.type));
}

SmoothedParameterManager::Handle SmoothedParameterManager::handleFor (int key) const noexcept
{
    // The acquire pairs with the release store that ends a registration, so the key and contents
    // of every counted slot are visible to this thread.
    const int count = numParameters.load (std::memory_order_acquire);

    for (int slot = 0; slot < count; ++slot)
        if (keys[(size_t) slot] == (int32_t) key)
            return Handle (slot);

    return {};
}

SmoothedParameterManager::Handle SmoothedParameterManager::registerParameter (const juce::String& parameterId,
                                                                              ParameterType type, float initialValue)
{
    const int key = keyFor (parameterId);
    auto handle = handleFor (key);
    const bool created = ! handle.isValid();

    if (created)
    {
        const int count = numParameters.load (std::memory_order_relaxed);

        // Checked before anything is written, so a full table keeps its entries and its count
        // unchanged.
        if (count >= maxParameters)
        {
            jassertfalse; // more entries than the table holds
            return {};
        }

        handle = Handle (count);
        keys[(size_t) count] = (int32_t) key;
    }

    auto& parameter = parameters[(size_t) handle.index];
    // The type comes before the reset, which reads it to find the glide length. The reset lands on
    // the smoother's old target, so the initial value is set after it.
    parameter.type = type;
    resetToRate (parameter);
    parameter.smoother.setCurrentAndTargetValue (initialValue);
    parameter.targetValue.store (initialValue, std::memory_order_release);

    // Only a complete slot is counted, so a publisher that finds the key finds
    // the whole entry.
    if (created)
        numParameters.store (handle.index + 1, std::memory_order_release);

    return handle;
}

void SmoothedParameterManager::prepare (double newSampleRate)
{
    // The new rate must be stored first, because resetToRate reads it. A target published but not
    // yet taken over is not applied here; the next read glides to it unless a jump is pending or
    // snapAllToTargets runs first.
    sampleRate = newSampleRate;
    const int count = numParameters.load (std::memory_order_acquire);

    for (int slot = 0; slot < count; ++slot)
        resetToRate (parameters[(size_t) slot]);
}

SmoothedParameterManager::SmoothedParameter* SmoothedParameterManager::find (Handle handle) noexcept
{
    return handle.isValid() ? &parameters[(size_t) handle.index] : nullptr;
}

const SmoothedParameterManager::SmoothedParameter* SmoothedParameterManager::find (Handle handle) const noexcept
{
    return handle.isValid() ? &parameters[(size_t) handle.index] : nullptr;
}

void SmoothedParameterManager::setParameterValue (const juce::String& parameterId, float value, bool forceImmediate)
{
    auto handle = handleFor (parameterId);

    // Creating an entry writes its smoother, so an id's first use belongs where registration is
    // allowed. If the table is full the handle stays invalid and the call below does nothing.
    if (! handle.isValid())
        handle = registerParameter (parameterId, ParameterType::Default, value);

    setParameterValue (handle, value, forceImmediate);
}

void SmoothedParameterManager::setParameterValue (Handle handle, float value, bool forceImmediate) noexcept
{
    auto* parameter = find (handle);

    if (parameter == nullptr)
        return;

    parameter->targetValue.store (value, std::memory_order_release);

    // The flag follows the value so that a reader who sees the flag also sees this value or a
    // newer one. Passing false does not cancel an earlier request: 0.5 with a jump, then 0.8
    // without, makes the next read land on 0.8.
    if (forceImmediate)
        parameter->jumpPending.store (true, std::memory_order_release);
}

void SmoothedParameterManager::setParameterValue (int key, float value, bool forceImmediate) noexcept
{
    setParameterValue (handleFor (key), value, forceImmediate);
}

float SmoothedParameterManager::getTargetValue (Handle handle) const noexcept
{
    const auto* parameter = find (handle);
    return parameter != nullptr ? parameter->targetValue.load (std::memory_order_acquire) : 0.0f;
}

float SmoothedParameterManager::getTargetValue (int key) const noexcept
{
    return getTargetValue (handleFor (key));
}

namespace
{
// Equal up to float rounding: both finite and within the smallest normal float,
// or within one epsilon of the larger magnitude; otherwise only exact equality.
bool nearlyEqual (float a, float b) noexcept
{
    // The difference of two equal infinities is NaN, so non-finite values are compared directly.
    if (! std::isfinite (a) || ! std::isfinite (b))
        return a == b;

    const float difference = std::abs (a - b);
    // The relative part matters for large values: near 1000 adjacent floats lie about 0.00006
    // apart, far above retargetThreshold, yet within the tolerance of about 0.00012, so one such
    // step starts no glide.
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

    // Starts a full-length glide from the current value, even in the middle of another one. The
    // checks above keep an unchanged target from restarting it on every read.
    parameter.smoother.setTargetValue (published);
}

void SmoothedParameterManager::snapAllToTargets() noexcept
{
    const int count = numParameters.load (std::memory_order_acquire);

    for (int slot = 0; slot < count; ++slot)
    {
        auto& parameter = parameters[(size_t) slot];
        parameter.smoother.setCurrentAndTargetValue (parameter.targetValue.load (std::memory_order_acquire));
    }
}

void SmoothedParameterManager::applyPendingTargets() noexcept
{
    const int count = numParameters.load (std::memory_order_acquire);

    for (int slot = 0; slot < count; ++slot)
        applyPending (parameters[(size_t) slot]);
}

float SmoothedParameterManager::getNextSmoothedValue (Handle handle) noexcept
{
    auto* parameter = find (handle);

    if (parameter == nullptr)
        return 0.0f;

    // Taken over before advancing, so the returned sample is already the first step towards a new
    // target.
    applyPending (*parameter);
    return parameter->smoother.getNextValue();
}

float SmoothedParameterManager::getNextSmoothedValue (int key) noexcept
{
    return getNextSmoothedValue (handleFor (key));
}

float SmoothedParameterManager::getNextSmoothedValue (const juce::String& parameterId) noexcept
{
    return getNextSmoothedValue (keyFor (parameterId));
}

SmoothedParameterManager::Smoother& SmoothedParameterManager::resolve (Handle handle) noexcept
{
    auto* parameter = find (handle);

    if (parameter == nullptr)
    {
        // Callers may have changed the shared smoother through an earlier reference, so it is set
        // back to 0 each time.
        absentEntrySmoother.setCurrentAndTargetValue (0.0f);
        return absentEntrySmoother;
    }

    applyPending (*parameter);
    return parameter->smoother;
}

SmoothedParameterManager::Smoother& SmoothedParameterManager::resolve (int key) noexcept
{
    const auto handle = handleFor (key);
    jassert (handle.isValid()); // only registered keys may be resolved
    return resolve (handle);
}

void SmoothedParameterManager::skip (Handle handle, int numSamples) noexcept
{
    auto* parameter = find (handle);

    if (parameter == nullptr)
        return;

    applyPending (*parameter);
    // Skipping at least the remaining steps lands on the target: with 661 steps left, a skip of
    // 512 leaves 149 and a second one finishes the glide.
    parameter->smoother.skip (numSamples);
}

void SmoothedParameterManager::skip (int key, int numSamples) noexcept
{
    skip (handleFor (key), numSamples);
}

bool SmoothedParameterManager::isSmoothing (Handle handle) const noexcept
{
    const auto* parameter = find (handle);
    // Looks at the smoother only, so a newly published target does not count until a read or
    // applyPendingTargets has taken it over.
    return parameter != nullptr && parameter->smoother.isSmoothing();
}

bool SmoothedParameterManager::isSmoothing (int key) const noexcept
{
    return isSmoothing (handleFor (key));
}

float SmoothedParameterManager::getCurrentValue (Handle handle) const noexcept
{
    const auto* parameter = find (handle);
    return parameter != nullptr ? parameter->smoother.getCurrentValue() : 0.0f;
}

float SmoothedParameterManager::getCurrentValue (int key) const noexcept
{
    return getCurrentValue (handleFor (key));
}

SmoothedParameterManager::ParameterType SmoothedParameterManager::getParameterType (Handle handle) const noexcept
{
    const auto* parameter = find (handle);
    // Default is also a type that entries can really have; hasParameter tells an absent key apart.
    return parameter != nullptr ? parameter->type : ParameterType::Default;
}

SmoothedParameterManager::ParameterType SmoothedParameterManager::getParameterType (int key) const noexcept
{
    return getParameterType (handleFor (key));
}
