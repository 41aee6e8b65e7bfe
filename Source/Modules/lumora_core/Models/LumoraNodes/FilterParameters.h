#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

/** The parameters of the filter node and its processing core. The node glides
    cutoff and resonance with its own ramps, so no entry is smoothed by the
    manager; the core stores every value unstepped, except the "mix". */
namespace LumoraNodes::FilterParameters
{
inline constexpr const char* cutoff = "cutoff";
inline constexpr const char* resonance = "resonance";
inline constexpr const char* filterType = "filterType";

inline constexpr EffectParameters::Spec table[] = {
    { cutoff, "Cutoff", 20.0f, 20000.0f, 0.0f, 0.25f, 1000.0f, "Hz" },
    { resonance, "Resonance", 0.3f, 20.0f, 0.0f, 1.0f, 0.707f, "Q" },
    { filterType, "Filter Type", 0.0f, 2.0f, 0.0f, 1.0f, 0.0f, "", EffectParameters::unsmoothed, EffectParameters::Kind::Choice,
      "Low Pass|High Pass|Band Pass" },
};

inline constexpr const EffectParameters::Spec& cutoffFrequency = EffectParameters::entry (table, cutoff);
inline constexpr const EffectParameters::Spec& q = EffectParameters::entry (table, resonance);

/** The core stores the table and the dry/wet "mix". */
inline constexpr EffectParameters::CoreParameters core { table, true };
} // namespace LumoraNodes::FilterParameters
