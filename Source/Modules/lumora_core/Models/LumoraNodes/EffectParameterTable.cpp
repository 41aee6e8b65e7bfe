/*
 * Builds JUCE parameters from Spec entries and converts values on their way to and from them. Both
 * layout builders take a default from chosenDefault and pass it to makeParameter; they differ in
 * the interval and the version hint they supply. Lookups by id scan the table through find, whose
 * core form also hides entries the core does not store. On replay, replayValue picks the
 * conversion by the entry's kind, sharing isOn and limitWhole with the construction path so both
 * treat a value alike.
 */
#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

namespace LumoraNodes::EffectParameters
{
namespace
{
float chosenDefault (const Spec& spec, std::initializer_list<DefaultOverride> defaults) noexcept
{
    // Ids are compared as text, not by pointer, and the first match wins if an id is given twice.
    // The value is not limited at this point.
    for (const auto& chosen : defaults)
        if (std::string_view (chosen.id) == spec.id)
            return chosen.value;

    return spec.defaultValue;
}

bool isOn (float value) noexcept
{
    // A NaN fails the comparison and so counts as off.
    return value >= 0.5f;
}

std::unique_ptr<juce::RangedAudioParameter> makeParameter (const Spec& spec, float interval, int versionHint, float defaultValue)
{
    switch (spec.kind)
    {
        case Kind::Boolean:
            return std::make_unique<juce::AudioParameterBool> (juce::ParameterID { spec.id, versionHint }, spec.name,
                                                               isOn (defaultValue));

        case Kind::Choice:
            // The names are split at each '|', so "A|B|C" gives the indices 0 to 2; the empty last
            // argument means no quote characters are recognised.
            return LumoraParameterAdapter::createChoiceParameter (spec.id, spec.name,
                                                                  juce::StringArray::fromTokens (spec.choices, "|", {}),
                                                                  (int) defaultValue);

        case Kind::Integer:
            // The default goes through limitWhole before the cast, so a NaN is never converted to
            // int. In a range of 1 to 8, a default of 9.7 is truncated to 9 and then limited to 8.
            return std::make_unique<juce::AudioParameterInt> (juce::ParameterID { spec.id, 1 }, spec.name, (int) spec.minimum,
                                                              (int) spec.maximum, (int) limitWhole (spec, defaultValue));

        // These three kinds are all float parameters and share the code after the switch; their
        // differences only matter in replayValue.
        case Kind::Continuous:
        case Kind::Switch:
        case Kind::Whole:
            break;
    }

    // A core entry whose step is 0 takes this path too, not just node parameters.
    if (interval == 0.0f && spec.skew == 1.0f)
        return LumoraParameterAdapter::createFloatParameter (spec.id, spec.name, spec.minimum, spec.maximum, defaultValue,
                                                             spec.unit, spec.unitDecimals);

    return LumoraParameterAdapter::createFloatParameter (
        spec.id, spec.name, juce::NormalisableRange<float> (spec.minimum, spec.maximum, interval, spec.skew), defaultValue,
        spec.unit, spec.unitDecimals);
}
} // namespace

float limitWhole (const Spec& spec, float value) noexcept
{
    // NaN needs its own branch because both trunc and Spec::limit would pass it on. Infinities
    // need none: they end up at the nearer bound.
    if (std::isnan (value))
        return std::trunc (spec.minimum);

    return spec.limit (std::trunc (value));
}

const Spec* find (Table table, const juce::String& id) noexcept
{
    for (const auto& spec : table)
        if (id == spec.id)
            return &spec;

    return nullptr;
}

const Spec* find (const CoreParameters& parameters, const juce::String& id) noexcept
{
    // An entry in the effect's table decides the result alone: if it is not stored by the core,
    // the search ends with nullptr and does not go on to the shared mix entry.
    if (const auto* spec = find (parameters.effect, id))
        return spec->storedByCore ? spec : nullptr;

    return parameters.hasMix && id == mix.id ? &mix : nullptr;
}

float limit (Table table, const juce::String& id, float value) noexcept
{
    const auto* spec = find (table, id);
    return spec != nullptr ? spec->limit (value) : value;
}

float limit (const CoreParameters& parameters, const juce::String& id, float value) noexcept
{
    const auto* spec = find (parameters, id);
    return spec != nullptr ? spec->limit (value) : value;
}

void addNodeParameter (juce::AudioProcessorValueTreeState::ParameterLayout& layout, const Spec& spec, float defaultValue)
{
    // The node's bools keep the version hint 0 they were saved with.
    layout.add (makeParameter (spec, 0.0f, 0, defaultValue));
}

juce::AudioProcessorValueTreeState::ParameterLayout makeNodeLayout (Table table, std::initializer_list<DefaultOverride> defaults)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& spec : table)
        addNodeParameter (layout, spec, chosenDefault (spec, defaults));

    return layout;
}

juce::AudioProcessorValueTreeState::ParameterLayout makeCoreLayout (const CoreParameters& parameters,
                                                                    std::initializer_list<DefaultOverride> defaults)
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    parameters.forEach ([&] (const Spec& spec)
    {
        layout.add (makeParameter (spec, spec.step, 1, chosenDefault (spec, defaults)));
    });

    return layout;
}

std::optional<float> replayValue (const Spec& spec, float stored) noexcept
{
    switch (spec.kind)
    {
        case Kind::Switch:
        case Kind::Boolean:
            return isOn (stored) ? 1.0f : 0.0f;

        case Kind::Whole:
            // Unlike an Integer, a Whole is not held to its range here: 9.7 becomes 9 even if the
            // maximum is 8.
            return std::isfinite (stored) ? std::trunc (stored) : 0.0f;

        case Kind::Integer:
            return limitWhole (spec, stored);

        case Kind::Continuous:
        case Kind::Choice:
            break;
    }

    // This has to precede limit, which would return a NaN unchanged and turn an infinity into a
    // bound. With an empty result, replayIntoNode skips the set call.
    if (! std::isfinite (stored))
        return std::nullopt;

    return spec.limit (stored);
}

float readStored (const CoreParameters& parameters, const LumoraParameterAdapter* adapter, const juce::String& id)
{
    // An id the core does not store never reaches the adapter, even if the adapter has a parameter
    // of that name.
    if (find (parameters, id) == nullptr || adapter == nullptr)
        return 0.0f;

    return adapter->getParameterValue (id);
}
} // namespace LumoraNodes::EffectParameters
