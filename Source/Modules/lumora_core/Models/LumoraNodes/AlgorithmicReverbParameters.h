#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

#include <iterator>

/** The parameters of the algorithmic reverb node and its processing core.

    The node saves its controls in snake_case ids and display units (percent,
    milliseconds); the core saves camelCase ids in normalised units (fractions,
    seconds), each with a step, and converts into the node's units when it sets
    the node. Each core entry is derived from the node's through one unit pair
    (the node's value is the core's times its factor), so a range exists once. */
namespace LumoraNodes::AlgorithmicReverbParameters
{
namespace EP = EffectParameters;

inline constexpr const char* decayTime = "decay_time";
inline constexpr const char* damping = "damping";
inline constexpr const char* diffusion = "diffusion";
inline constexpr const char* width = "width";
inline constexpr const char* preDelay = "pre_delay";
inline constexpr const char* modulation = "modulation";
inline constexpr const char* bassDecay = "bass_decay";
inline constexpr const char* algorithm = "algorithm";

/** The core's ids of the node's controls. */
namespace CoreIds
{
inline constexpr const char* decayTime = "decayTime";
inline constexpr const char* preDelay = "preDelay";
inline constexpr const char* bassDecay = "bassDecay";
} // namespace CoreIds

/** In slot order of the node: the seven continuous controls, then the algorithm. */
inline constexpr EP::Spec table[] = {
    { decayTime, "Decay Time", 0.1f, 20.0f, 0.01f, 0.29509869f, 2.0f, "" },
    { damping, "Damping", 0.0f, 100.0f, 0.0f, 1.0f, 50.0f, "" },
    { diffusion, "Diffusion", 0.0f, 100.0f, 0.0f, 1.0f, 70.0f, "" },
    { width, "Width", 0.0f, 100.0f, 0.0f, 1.0f, 80.0f, "" },
    { preDelay, "Pre-Delay", 0.0f, 200.0f, 0.1f, 0.43067655f, 20.0f, "" },
    { modulation, "Modulation", 0.0f, 100.0f, 0.0f, 1.0f, 30.0f, "" },
    { bassDecay, "Bass Decay", 0.25f, 2.5f, 0.01f, 0.63092977f, 1.0f, "" },
    { algorithm, "Algorithm", 0.0f, 3.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Choice, "Hall|Room|Plate|Chamber" },
};

inline constexpr const EP::Spec& decay = EP::entry (table, decayTime);
inline constexpr const EP::Spec& dampingAmount = EP::entry (table, damping);
inline constexpr const EP::Spec& diffusionAmount = EP::entry (table, diffusion);
inline constexpr const EP::Spec& stereoWidth = EP::entry (table, width);
inline constexpr const EP::Spec& delayBeforeTail = EP::entry (table, preDelay);
inline constexpr const EP::Spec& modulationDepth = EP::entry (table, modulation);
inline constexpr const EP::Spec& bassRatio = EP::entry (table, bassDecay);
inline constexpr const EP::Spec& algorithmChoice = EP::entry (table, algorithm);

/** The node's layout: every entry with its step ("mix" is the base's). */
inline constexpr EP::CoreParameters nodeLayout { table, false };

/** A core entry and the node's entry it stands for: node value = core value x factor. */
struct UnitPair
{
    const EP::Spec* node;
    float factor;
    EP::Spec core;
};

/** The node's entry in the core's units: a linear float of the given step, its
    range and default divided by the factor. */
constexpr UnitPair inCoreUnits (const EP::Spec& node, const char* id, float factor, float step) noexcept
{
    return { &node, factor, { id, node.name, node.minimum / factor, node.maximum / factor, step, 1.0f, node.defaultValue / factor, "" } };
}

/** The factors between the node's units and the core's. */
inline constexpr float percent = 100.0f;
inline constexpr float milliseconds = 1000.0f;

/** In the core's layout order ("mix" follows). */
inline constexpr UnitPair unitPairs[] = {
    inCoreUnits (algorithmChoice, algorithm, 1.0f, 1.0f),
    inCoreUnits (decay, CoreIds::decayTime, 1.0f, 0.01f),
    inCoreUnits (dampingAmount, damping, percent, 0.01f),
    inCoreUnits (diffusionAmount, diffusion, percent, 0.01f),
    inCoreUnits (stereoWidth, width, percent, 0.01f),
    inCoreUnits (delayBeforeTail, CoreIds::preDelay, milliseconds, 0.001f),
    inCoreUnits (modulationDepth, modulation, percent, 0.01f),
    inCoreUnits (bassRatio, CoreIds::bassDecay, 1.0f, 0.01f),
};

/** The core's entries: those of unitPairs, in its order. */
inline constexpr EP::Spec coreTable[] = { unitPairs[0].core, unitPairs[1].core, unitPairs[2].core, unitPairs[3].core,
                                          unitPairs[4].core, unitPairs[5].core, unitPairs[6].core, unitPairs[7].core };

static_assert (std::size (coreTable) == std::size (unitPairs));

/** The core's dry/wet default: half wet (the node's own "mix" starts fully wet). */
inline constexpr float coreMixDefault = 0.5f;

/** The core stores its entries and "mix". */
inline constexpr EP::CoreParameters core { coreTable, true };
} // namespace LumoraNodes::AlgorithmicReverbParameters
