#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

/** The parameters of the normalisation node and its processing core. The node
    keeps each entry's step (measurements in thousandths, loudness in tenths)
    and starts from the settings it is built with; the core starts from the
    table's defaults, stores the source loudness in hundredths and shows the
    target without a unit. */
namespace LumoraNodes::NormalizationParameters
{
namespace EP = EffectParameters;

inline constexpr const char* type = "normalizationType";
inline constexpr const char* target = "targetLoudness";
inline constexpr const char* peak = "sourcePeak";
inline constexpr const char* rms = "sourceRMS";
inline constexpr const char* lufs = "sourceLUFS";

/** The target reads as one decimal and its unit ("-14.0 dB"). */
inline constexpr EP::Spec table[] = {
    { type, "Normalization Type", 0.0f, 3.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Integer },
    { target, "Target Loudness", -60.0f, 0.0f, 0.1f, 1.0f, -14.0f, "dB", EP::unsmoothed, EP::Kind::Continuous, nullptr, true, 1 },
    { peak, "Source Peak", 0.0f, 1.0f, 0.001f, 1.0f, 0.0f, "" },
    { rms, "Source RMS", 0.0f, 1.0f, 0.001f, 1.0f, 0.0f, "" },
    { lufs, "Source LUFS", -100.0f, 10.0f, 0.1f, 1.0f, -70.0f, "" },
};

inline constexpr const EP::Spec& typeSpec = EP::entry (table, type);
inline constexpr const EP::Spec& targetSpec = EP::entry (table, target);
inline constexpr const EP::Spec& peakSpec = EP::entry (table, peak);
inline constexpr const EP::Spec& lufsSpec = EP::entry (table, lufs);

/** The entry as the core stores it: on its own step, its value text without a unit. */
constexpr EP::Spec inCore (EP::Spec spec, float step) noexcept
{
    spec.step = step;
    spec.unit = "";
    return spec;
}

inline constexpr EP::Spec coreTable[] = { table[0], inCore (table[1], table[1].step), table[2], table[3],
                                          inCore (table[4], 0.01f) };

/** The node's layout: every entry on its step (the base adds no "mix"). */
inline constexpr EP::CoreParameters nodeLayout { table, false };
inline constexpr EP::CoreParameters core { coreTable, false };
} // namespace LumoraNodes::NormalizationParameters
