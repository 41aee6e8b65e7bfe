#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

/** The parameters of the limiter node and its processing core. Attack and knee
    are percentages of the lookahead and of the knee's widest setting. */
namespace LumoraNodes::LimiterParameters
{
inline constexpr const char* ceiling = "ceiling";
inline constexpr const char* release = "release";
inline constexpr const char* attack = "attack";
inline constexpr const char* knee = "knee";
inline constexpr const char* autoGain = "autoGain";
inline constexpr const char* truePeak = "truePeak";

using EffectParameters::Kind;
using EffectParameters::unsmoothed;

inline constexpr EffectParameters::Spec table[] = {
    { ceiling, "Ceiling", -30.0f, 0.0f, 0.01f, 1.0f, -0.3f, "dB", SmoothedParameterManager::Ceiling },
    { release, "Release", 1.0f, 1000.0f, 0.01f, 1.0f, 50.0f, "ms" },
    { attack, "Attack", 0.0f, 100.0f, 0.01f, 1.0f, 20.0f, "%" },
    { knee, "Knee", 0.0f, 100.0f, 0.01f, 1.0f, 50.0f, "%" },
    { autoGain, "Auto Gain", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, "", unsmoothed, Kind::Boolean },
    { truePeak, "True Peak", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, "", unsmoothed, Kind::Boolean },
};

inline constexpr const EffectParameters::Spec& ceilingSpec = EffectParameters::entry (table, ceiling);

inline constexpr EffectParameters::CoreParameters core { table, true };
} // namespace LumoraNodes::LimiterParameters
