#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

/** The parameters of the gain node and its processing core. */
namespace LumoraNodes::GainParameters
{
inline constexpr const char* gainDb = "gainDb";

inline constexpr EffectParameters::Spec table[] = {
    { gainDb, "Gain", -60.0f, 12.0f, 0.01f, 1.0f, 0.0f, "dB", SmoothedParameterManager::Level },
};

inline constexpr const EffectParameters::Spec& gain = EffectParameters::entry (table, gainDb);

/** The gain core stores only the table: the gain node has no mix control. */
inline constexpr EffectParameters::CoreParameters core { table, false };
} // namespace LumoraNodes::GainParameters
