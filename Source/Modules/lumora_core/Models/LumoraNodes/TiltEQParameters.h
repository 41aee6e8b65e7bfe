#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

/** The parameters of the tilt EQ node and its processing core. Node and core
    store the values alike, each with the entry's step (whole hertz for the
    pivot, a tenth of a decibel for the gain); the core saves the output gain
    under its own id, "gain". */
namespace LumoraNodes::TiltEQParameters
{
namespace EP = EffectParameters;

inline constexpr const char* tilt = "tilt";
inline constexpr const char* pivot = "pivot";
inline constexpr const char* outputGain = "outputGain";
/** The core's id of the output gain. */
inline constexpr const char* coreGain = "gain";

inline constexpr EP::Spec table[] = {
    { tilt, "Tilt Amount", -24.0f, 24.0f, 0.0f, 1.0f, 0.0f, "", SmoothedParameterManager::Tilt },
    { pivot, "Pivot Frequency", 100.0f, 8000.0f, 1.0f, 0.3f, 1000.0f, "", SmoothedParameterManager::Frequency },
    { outputGain, "Output Gain", -20.0f, 20.0f, 0.1f, 1.0f, 0.0f, "", SmoothedParameterManager::Level },
};

inline constexpr const EP::Spec& tiltAmount = EP::entry (table, tilt);
inline constexpr const EP::Spec& pivotFrequency = EP::entry (table, pivot);
inline constexpr const EP::Spec& gain = EP::entry (table, outputGain);

/** The core's entries: the node's, the output gain stored as "gain". */
inline constexpr EP::Spec coreTable[] = { tiltAmount, pivotFrequency, EP::storedAs (gain, coreGain) };

/** The layout of the node: every entry with its step, no "mix" (the base adds it). */
inline constexpr EP::CoreParameters nodeLayout { table, false };
/** The core stores no "mix": the delegating core reads the node's. */
inline constexpr EP::CoreParameters core { coreTable, false };
} // namespace LumoraNodes::TiltEQParameters
