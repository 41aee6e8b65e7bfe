#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

/** The parameters of the delay node and its processing core. The node glides
    its delay and width with its own ramps, so no entry is smoothed by the
    manager. */
namespace LumoraNodes::DelayParameters
{
inline constexpr const char* delayTime = "delayTime";
inline constexpr const char* feedback = "feedback";
inline constexpr const char* highPass = "highPass";
inline constexpr const char* lowPass = "lowPass";
inline constexpr const char* highPassQ = "highPassQ";
inline constexpr const char* lowPassQ = "lowPassQ";
inline constexpr const char* stereoWidth = "stereoWidth";

inline constexpr EffectParameters::Spec table[] = {
    { delayTime, "Delay Time", 0.001f, 2.0f, 0.001f, 1.0f, 0.3f, "s" },
    { feedback, "Feedback", 0.0f, 0.95f, 0.01f, 1.0f, 0.5f, "" },
    { highPass, "High Pass", 20.0f, 1000.0f, 0.1f, 1.0f, 20.0f, "Hz" },
    { lowPass, "Low Pass", 1000.0f, 20000.0f, 0.1f, 1.0f, 10000.0f, "Hz" },
    { highPassQ, "High Pass Q", 0.5f, 5.0f, 0.01f, 1.0f, 0.707f, "" },
    { lowPassQ, "Low Pass Q", 0.5f, 5.0f, 0.01f, 1.0f, 0.707f, "" },
    { stereoWidth, "Stereo Width", 0.0f, 2.0f, 0.01f, 1.0f, 1.0f, "" },
};

inline constexpr const EffectParameters::Spec& delay = EffectParameters::entry (table, delayTime);
inline constexpr const EffectParameters::Spec& feedbackAmount = EffectParameters::entry (table, feedback);

/** The core stores the table and the dry/wet "mix". */
inline constexpr EffectParameters::CoreParameters core { table, true };
} // namespace LumoraNodes::DelayParameters
