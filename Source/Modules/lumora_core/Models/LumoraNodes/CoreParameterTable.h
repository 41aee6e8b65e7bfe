#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstddef>

/** Lookups over the constant parameter tables of the processing cores that run
    a node's DSP through the delegating core. A table is an array of entries
    with at least `id`, `minimum` and `maximum`. Being replaced by the effect
    tables of EffectParameterTable.h, which also generate the node's side. */
namespace LumoraNodes::CoreParameterTable
{
/** The limits of a parameter whose layout is made elsewhere. */
struct Range
{
    const char* id;
    float minimum, maximum;
};

/** A float parameter of a core's layout: linear range with a step, no unit. */
struct FloatSpec
{
    const char* id;
    const char* name;
    float minimum;
    float maximum;
    float step;
    float defaultValue;
};

/** The entry of the id, or nullptr when the table has none. */
template <typename Entry, std::size_t N>
const Entry* find (const Entry (&table)[N], const juce::String& id) noexcept
{
    for (const auto& entry : table)
        if (id == entry.id)
            return &entry;

    return nullptr;
}

/** The value limited to the range of the id's entry; a NaN, or the value of an
    id the table does not have, comes back unchanged. */
template <typename Entry, std::size_t N>
float limit (const Entry (&table)[N], const juce::String& id, float value) noexcept
{
    if (const auto* entry = find (table, id))
        return juce::jlimit (entry->minimum, entry->maximum, value);

    return value;
}

/** The stored value of an id of the table; 0 for any other id or without an adapter. */
template <typename Entry, std::size_t N>
float read (const Entry (&table)[N], const LumoraParameterAdapter* adapter, const juce::String& id)
{
    if (find (table, id) == nullptr || adapter == nullptr)
        return 0.0f;

    return adapter->getParameterValue (id);
}

/** Hands every finite stored value to set (id, value), in table order. */
template <typename Entry, std::size_t N, typename Set>
void replayFinite (const Entry (&table)[N], const LumoraParameterAdapter* adapter, Set&& set)
{
    for (const auto& entry : table)
    {
        const float value = adapter != nullptr ? adapter->getParameterValue (entry.id) : 0.0f;

        if (std::isfinite (value))
            set (juce::String (entry.id), value);
    }
}

/** Writes the value into the parameters of the connected node, when there is one. */
using EffectParameters::mirrorIntoNode;

/** A layout of one float parameter a spec, in table order. */
template <std::size_t N>
juce::AudioProcessorValueTreeState::ParameterLayout makeLayout (const FloatSpec (&table)[N])
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& spec : table)
        layout.add (LumoraParameterAdapter::createFloatParameter (
            spec.id, spec.name, juce::NormalisableRange<float> (spec.minimum, spec.maximum, spec.step), spec.defaultValue, {}));

    return layout;
}
} // namespace LumoraNodes::CoreParameterTable
