/*
 * Describes the compressor's parameters once, as a compile-time table of limits, curves, defaults,
 * units and smoothing. The id constants name the rows, entry() picks single rows out by those ids,
 * and the whole table goes into the description of the core's layout. Everything is constant, so
 * there is no state to share and no order of calls to keep.
 */
#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

/** The parameters of the compressor node and its processing core. The core
    stores them continuous, like the node, and "mix" with step 0.01. */
namespace LumoraNodes::CompressorParameters
{
inline constexpr const char* threshold = "threshold";
inline constexpr const char* ratio = "ratio";
inline constexpr const char* attack = "attack";
inline constexpr const char* release = "release";
inline constexpr const char* makeupGain = "makeupGain";
inline constexpr const char* kneeWidth = "kneeWidth";
inline constexpr const char* channelLink = "channelLink";
inline constexpr const char* detectionMode = "detectionMode";
inline constexpr const char* autoMakeup = "autoMakeup";

using EffectParameters::Kind;
using EffectParameters::unsmoothed;
using Smoothing = SmoothedParameterManager;

// The columns are id, name, minimum, maximum, step, skew, default and unit, then the smoothing
// type and the kind where a row needs them. A step of 0 leaves the value continuous. A skew below
// 1 gives the low values more of the control's travel: with 0.25 the ratio at half travel is 1 +
// 99 * 0.5^4, about 7.2.
inline constexpr EffectParameters::Spec table[] = {
    { threshold, "Threshold", -60.0f, 0.0f, 0.0f, 1.0f, -20.0f, "dB", Smoothing::Threshold },
    { ratio, "Ratio", 1.0f, 100.0f, 0.0f, 0.25f, 4.0f, "", Smoothing::Ratio },
    { attack, "Attack", 0.01f, 100.0f, 0.0f, 0.25f, 1.0f, "ms", Smoothing::Attack },
    { release, "Release", 1.0f, 5000.0f, 0.0f, 0.25f, 100.0f, "ms", Smoothing::Release },
    { makeupGain, "Makeup Gain", -24.0f, 24.0f, 0.0f, 1.0f, 0.0f, "dB", Smoothing::Gain },
    // The knee glides like a threshold: both are levels in decibels.
    { kneeWidth, "Knee Width", 0.0f, 30.0f, 0.0f, 0.5f, 0.0f, "dB", Smoothing::Threshold },
    { channelLink, "Channel Link", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, "", unsmoothed, Kind::Switch },
    { detectionMode, "Detection Mode", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", unsmoothed, Kind::Whole },
    { autoMakeup, "Auto Makeup", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", unsmoothed, Kind::Switch },
};

inline constexpr const EffectParameters::Spec& thresholdSpec = EffectParameters::entry (table, threshold);
inline constexpr const EffectParameters::Spec& ratioSpec = EffectParameters::entry (table, ratio);
inline constexpr const EffectParameters::Spec& attackSpec = EffectParameters::entry (table, attack);
inline constexpr const EffectParameters::Spec& releaseSpec = EffectParameters::entry (table, release);
inline constexpr const EffectParameters::Spec& makeupGainSpec = EffectParameters::entry (table, makeupGain);
inline constexpr const EffectParameters::Spec& kneeWidthSpec = EffectParameters::entry (table, kneeWidth);

// The flag adds the base's "mix" to the rows, which is why the table itself has none.
inline constexpr EffectParameters::CoreParameters core { table, true };
} // namespace LumoraNodes::CompressorParameters
