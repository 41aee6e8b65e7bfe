#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

/** The parameters of the pitch-shift node and its processing core. The core
    stores them in hundredths and its "mix" in thousandths. */
namespace LumoraNodes::PitchShiftParameters
{
namespace EP = EffectParameters;

inline constexpr const char* pitchShift = "pitchShift";
inline constexpr const char* fineTune = "fineTune";

inline constexpr EP::Spec table[] = {
    { pitchShift, "Pitch Shift", -24.0f, 24.0f, 0.01f, 1.0f, 0.0f, "st" },
    { fineTune, "Fine Tune", -100.0f, 100.0f, 0.01f, 1.0f, 0.0f, "cents" },
};

inline constexpr const EP::Spec& semitones = EP::entry (table, pitchShift);

/** The shared "mix", stored by the core on a finer step than other effects' cores. */
constexpr EP::Spec withStep (EP::Spec spec, float step) noexcept
{
    spec.step = step;
    return spec;
}

/** The core's entries: the table's, then the "mix" on its finer step. */
inline constexpr EP::Spec coreTable[] = { table[0], table[1], withStep (EP::mix, 0.001f) };

inline constexpr EP::CoreParameters core { coreTable, false };
} // namespace LumoraNodes::PitchShiftParameters
