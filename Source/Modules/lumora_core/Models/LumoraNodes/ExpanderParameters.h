/*
 * Defines the expander's parameters as one compile-time table. Each id constant opens its row and
 * then serves as the key that picks the same row out again as a named spec, so an id is spelled
 * once. The core bundle refers to the whole table, so a new parameter starts with a row here.
 */
#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

/** The parameters of the expander node and its processing core. */
namespace LumoraNodes::ExpanderParameters
{
inline constexpr const char* threshold = "threshold";
inline constexpr const char* ratio = "ratio";
inline constexpr const char* attack = "attack";
inline constexpr const char* release = "release";
inline constexpr const char* range = "range";

using Smoothing = SmoothedParameterManager;

inline constexpr EffectParameters::Spec table[] = {
    { threshold, "Threshold", -60.0f, 0.0f, 0.01f, 1.0f, -20.0f, "dB", Smoothing::Threshold },
    { ratio, "Ratio", 1.0f, 20.0f, 0.0f, 0.5f, 2.0f, "", Smoothing::Ratio },
    { attack, "Attack", 0.01f, 100.0f, 0.0f, 0.25f, 5.0f, "ms", Smoothing::Attack },
    { release, "Release", 1.0f, 5000.0f, 0.0f, 0.25f, 50.0f, "ms", Smoothing::Release },
    // The range glides like a threshold: both are levels in decibels.
    { range, "Range", -80.0f, 0.0f, 0.1f, 1.0f, -80.0f, "dB", Smoothing::Threshold },
};

// The lookups run at compile time, so using a spec costs no search while running. They need the
// table above them, and an id passed here has to be one that a row uses.
inline constexpr const EffectParameters::Spec& thresholdSpec = EffectParameters::entry (table, threshold);
inline constexpr const EffectParameters::Spec& ratioSpec = EffectParameters::entry (table, ratio);
inline constexpr const EffectParameters::Spec& attackSpec = EffectParameters::entry (table, attack);
inline constexpr const EffectParameters::Spec& releaseSpec = EffectParameters::entry (table, release);
inline constexpr const EffectParameters::Spec& rangeSpec = EffectParameters::entry (table, range);

inline constexpr EffectParameters::CoreParameters core { table, true };
} // namespace LumoraNodes::ExpanderParameters
