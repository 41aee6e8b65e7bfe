#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string_view>

/** Ids shared by every effect that has the control. The preset files store
    these texts: they never change. */
namespace LumoraNodes::ParameterIds
{
inline constexpr const char* mix = "mix";
inline constexpr const char* bypass = "bypass";
} // namespace LumoraNodes::ParameterIds

/** One description per effect parameter.

    Every effect declares its parameters once, as a constexpr array of Spec (the
    effect's table, e.g. GainParameters::table), and everything that needs a
    range is generated from it: the node's parameter layout (makeNodeLayout),
    the processing core's layout (makeCoreLayout), the clamps (Spec::limit,
    limit), the smoother registration (registerSmoothing) and the core's mapping
    into its node (replayValue, replayIntoNode, readStored, mirrorIntoNode).
    Editors and inline controls read the same table.

    Two layouts come out of one entry, because the node and the core store a
    value differently and saved presets depend on both:
    - the node's parameter is continuous (interval 0) with the entry's skew and
      unit, so its DSP sees any value within the range;
    - the core's parameter has the entry's step as its interval (a value is
      stored snapped to it, as preset files have it), the same skew and unit.
    An entry whose storedByCore is false is the node's alone. Bool entries keep
    the parameter version hints they were saved with: 0 in the node, 1 in the
    core; Integer entries (juce::AudioParameterInt, whose range is always whole
    steps) have 1 in both, like the float and choice parameters. A float entry with skew 1 goes through the adapter's minimum/maximum
    factory (which also writes the "gainDb" trace lines), any other through its
    range factory; both give a linear, non-symmetric range.

    Clamping follows juce::jlimit: a value below the minimum becomes the minimum,
    above the maximum the maximum, and a NaN comes back unchanged (the parameter
    states validate it). Ranges are closed, minimum < maximum.

    The tables, Spec::limit and entry are usable at compile time. The layout
    factories allocate the parameters (message thread, or a thread that builds
    a render). limit, find, limitOrDefault and replayValue allocate nothing and
    take no locks, so they may run on the audio thread with a juce::String id. */
namespace LumoraNodes::EffectParameters
{
/** How a stored value is read back into a node. */
enum class Kind
{
    Continuous, ///< a float within the range
    Switch,     ///< a float or bool that is off below 0.5 and on (1) from 0.5
    Whole,      ///< a float holding a whole number: the fraction is dropped
    Choice,     ///< an index into `choices`: a choice parameter in both layouts
    Boolean,    ///< a bool parameter in both layouts; read back like Switch
    Integer     ///< a count or index from minimum to maximum: an int parameter in both layouts; limited by limitWhole
};

/** How a parameter glides: the smoother type it registers with. */
using SmoothingType = ::SmoothedParameterManager::ParameterType;

/** The smoothing code of a parameter that the node does not glide. */
inline constexpr SmoothingType unsmoothed = static_cast<SmoothingType> (-1);

/** One parameter of an effect. */
struct Spec
{
    const char* id;        ///< as stored in presets
    const char* name;      ///< shown to the user
    float minimum;
    float maximum;
    float step;            ///< interval of the core's stored value; 0 = continuous
    float skew;            ///< skew factor of both layouts; 1 = linear
    float defaultValue;
    const char* unit;      ///< "dB", "ms", "%", "Hz", or "" for none
    SmoothingType smoothing = unsmoothed; ///< the smoother type, or unsmoothed
    Kind kind = Kind::Continuous;
    const char* choices = nullptr; ///< Choice only: the choice names separated by '|'
    bool storedByCore = true;      ///< false: only the node has the parameter (its core neither stores nor replays it)
    int unitDecimals = 2;          ///< decimals of a float's value text when it has a unit ("-6.00 dB")

    /** The value limited to the range (juce::jlimit's order: NaN passes). */
    constexpr float limit (float value) const noexcept
    {
        return value < minimum ? minimum : (maximum < value ? maximum : value);
    }

    /** A value given at construction: limited to the range, the default when it is not finite. */
    float limitOrDefault (float value) const noexcept { return limit (std::isfinite (value) ? value : defaultValue); }

    constexpr bool isSmoothed() const noexcept { return smoothing != unsmoothed; }
};

/** The entry under another id (and, when given, another shown name): the same
    description stored by another name, for a core that saves a node's
    parameter under an id of its own. */
constexpr Spec storedAs (Spec spec, const char* id, const char* name = nullptr) noexcept
{
    spec.id = id;

    if (name != nullptr)
        spec.name = name;

    return spec;
}

/** A setting that is a whole number (an Integer entry, or a Choice index):
    truncated toward zero, then limited to the range; NaN gives the minimum's
    whole part, so a bad value never reaches an index. */
float limitWhole (const Spec& spec, float value) noexcept;

/** A view of an effect's table (a constexpr array of Spec). */
class Table
{
public:
    template <std::size_t N>
    constexpr Table (const Spec (&specs)[N]) noexcept : first (specs), count (N) {}

    constexpr const Spec* begin() const noexcept { return first; }
    constexpr const Spec* end() const noexcept { return first + count; }
    constexpr std::size_t size() const noexcept { return count; }

private:
    const Spec* first;
    std::size_t count;
};

/** The entry of the id; a compile error when used in a constant expression
    with an id the table lacks (a std::out_of_range at run time). */
constexpr const Spec& entry (Table table, std::string_view id)
{
    for (const auto& spec : table)
        if (std::string_view (spec.id) == id)
            return spec;

    throw std::out_of_range ("no such parameter id");
}

/** The shared dry/wet control of the effects that have one: the node's base
    adds it to the node layout; a core stores it with step 0.01. */
inline constexpr Spec mixTable[] = {
    { ParameterIds::mix, "Mix", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f, "" },
};

inline constexpr const Spec& mix = mixTable[0];

/** The parameters a processing core stores: its effect's table, followed by the
    shared "mix" entry when the effect has a dry/wet control. */
struct CoreParameters
{
    Table effect;
    bool hasMix = false;

    /** Calls fn (spec) for each entry the core stores, the effect's in table
        order, then "mix". */
    template <typename Fn>
    void forEach (Fn&& fn) const
    {
        for (const auto& spec : effect)
            if (spec.storedByCore)
                fn (spec);

        if (hasMix)
            fn (mix);
    }
};

/** The entry of the id, or nullptr (for a core, also for an entry it does not store). */
const Spec* find (Table table, const juce::String& id) noexcept;
const Spec* find (const CoreParameters& parameters, const juce::String& id) noexcept;

/** The value limited to the id's range; a NaN, or the value of an id without an
    entry, comes back unchanged. */
float limit (Table table, const juce::String& id, float value) noexcept;
float limit (const CoreParameters& parameters, const juce::String& id, float value) noexcept;

/** The default of a layout entry that the caller chooses at construction (an
    initial gain or threshold); it is limited to the range like any default. */
struct DefaultOverride
{
    const char* id;
    float value;
};

/** The node's parameters of the table, continuous, in table order. */
juce::AudioProcessorValueTreeState::ParameterLayout makeNodeLayout (Table table,
                                                                    std::initializer_list<DefaultOverride> defaults = {});

/** Adds one entry's node parameter to a layout (the base node adds "mix" so). */
void addNodeParameter (juce::AudioProcessorValueTreeState::ParameterLayout& layout, const Spec& spec, float defaultValue);

/** The core's parameters (each with its step), in CoreParameters::forEach order. */
juce::AudioProcessorValueTreeState::ParameterLayout makeCoreLayout (const CoreParameters& parameters,
                                                                    std::initializer_list<DefaultOverride> defaults = {});

/** Registers every smoothed entry of the table with the manager, in table order,
    as manager.registerParameter (id, smoothing code, initialValue (spec)). */
template <typename Manager, typename InitialValue>
void registerSmoothing (Manager& manager, Table table, InitialValue&& initialValue)
{
    for (const auto& spec : table)
        if (spec.isSmoothed())
            manager.registerParameter (juce::String (spec.id), spec.smoothing, initialValue (spec));
}

/** What a core hands its node for a stored value: a Switch or Boolean as 0 or 1
    (on from 0.5, NaN off), a Whole truncated (NaN and infinities as 0), an
    Integer through limitWhole, any other finite value limited to the range;
    nothing for a non-finite one. */
std::optional<float> replayValue (const Spec& spec, float stored) noexcept;

/** The stored value of an entry's id; 0 without an adapter or for an id without an entry. */
float readStored (const CoreParameters& parameters, const LumoraParameterAdapter* adapter, const juce::String& id);

/** Hands set (id, value) the replayValue of every entry's stored value (0
    without an adapter), in CoreParameters::forEach order. */
template <typename Set>
void replayIntoNode (const CoreParameters& parameters, const LumoraParameterAdapter* adapter, Set&& set)
{
    parameters.forEach ([&] (const Spec& spec)
    {
        const juce::String id (spec.id);
        const float stored = adapter != nullptr ? adapter->getParameterValue (id) : 0.0f;

        if (const auto value = replayValue (spec, stored))
            set (id, *value);
    });
}

/** Writes the value into the parameters of the connected node, when there is one
    (the node's parameter state limits and validates it). */
template <typename Node>
void mirrorIntoNode (Node* node, const juce::String& id, float value)
{
    if (node != nullptr)
        if (auto* adapter = node->getParameterAdapter())
            adapter->setParameterValue (id, value);
}
} // namespace LumoraNodes::EffectParameters
