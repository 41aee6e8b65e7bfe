/*
 * Describes the gate's controls once, as a compile-time table, and derives everything else from
 * it. Each row ties a string key to a label, limits, a default and a unit, with optional
 * smoothing, kind and choice names. The named references and the core's parameter list below both
 * read that table, so a changed limit or default is edited in its row alone.
 */
#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

/** The parameters of the gate node and its processing core. The core stores
    the level and timing controls and "mix"; the detector, sidechain and
    look-ahead controls live in the node alone. */
namespace LumoraNodes::GateParameters
{
inline constexpr const char* threshold = "threshold";
inline constexpr const char* range = "range";
inline constexpr const char* attack = "attack";
inline constexpr const char* hold = "hold";
inline constexpr const char* release = "release";
inline constexpr const char* hysteresis = "hysteresis";
inline constexpr const char* stereoLink = "stereoLink";
// The constant and its text differ here and in the next key: lookups go by the text, so the
// constant can be renamed freely but the text cannot be changed as lightly.
inline constexpr const char* hpfEnabled = "detectorHpfEnabled";
inline constexpr const char* hpfFreq = "detectorHpfFreq";
inline constexpr const char* lookahead = "lookahead";
inline constexpr const char* sidechainEnabled = "sidechainEnabled";
inline constexpr const char* detectionMode = "detectionMode";
inline constexpr const char* keyListen = "keyListen";

using EffectParameters::Kind;
using EffectParameters::unsmoothed;
using Smoothing = SmoothedParameterManager;

// Names the false that ends a row, marking a control the core does not store. Rows that stop
// earlier take the default for that field.
inline constexpr bool nodeOnly = false;

// Threshold, range and hysteresis glide like thresholds: all are levels in decibels.
inline constexpr EffectParameters::Spec table[] = {
    { threshold, "Threshold", -80.0f, 0.0f, 0.01f, 1.0f, -40.0f, "dB", Smoothing::Threshold },
    { range, "Range", -80.0f, 0.0f, 0.01f, 1.0f, -80.0f, "dB", Smoothing::Threshold },
    { attack, "Attack", 0.01f, 100.0f, 0.0f, 0.25f, 0.5f, "ms" },
    { hold, "Hold", 0.0f, 500.0f, 0.01f, 1.0f, 50.0f, "ms" },
    { release, "Release", 1.0f, 5000.0f, 0.0f, 0.25f, 100.0f, "ms" },
    { hysteresis, "Hysteresis", 0.0f, 12.0f, 0.01f, 1.0f, 0.0f, "dB", Smoothing::Threshold },
    { stereoLink, "Stereo Link", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, "", unsmoothed, Kind::Switch, nullptr, nodeOnly },
    { hpfEnabled, "Detector HPF", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", unsmoothed, Kind::Switch, nullptr, nodeOnly },
    { hpfFreq, "HPF Freq", 20.0f, 500.0f, 0.0f, 0.5f, 80.0f, "Hz", unsmoothed, Kind::Continuous, nullptr, nodeOnly },
    { lookahead, "Look-Ahead", 0.0f, 5.0f, 0.0f, 1.0f, 0.0f, "ms", unsmoothed, Kind::Continuous, nullptr, nodeOnly },
    { sidechainEnabled, "Sidechain", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", unsmoothed, Kind::Switch, nullptr, nodeOnly },
    { detectionMode, "Detection Mode", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, "", unsmoothed, Kind::Choice, "Peak|RMS", nodeOnly },
    { keyListen, "Key Listen", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", unsmoothed, Kind::Switch, nullptr, nodeOnly },
};

// These are resolved at compile time and must follow the table. The switch and choice rows have no
// named reference here.
inline constexpr const EffectParameters::Spec& thresholdSpec = EffectParameters::entry (table, threshold);
inline constexpr const EffectParameters::Spec& rangeSpec = EffectParameters::entry (table, range);
inline constexpr const EffectParameters::Spec& attackSpec = EffectParameters::entry (table, attack);
inline constexpr const EffectParameters::Spec& holdSpec = EffectParameters::entry (table, hold);
inline constexpr const EffectParameters::Spec& releaseSpec = EffectParameters::entry (table, release);
inline constexpr const EffectParameters::Spec& hysteresisSpec = EffectParameters::entry (table, hysteresis);
inline constexpr const EffectParameters::Spec& hpfFreqSpec = EffectParameters::entry (table, hpfFreq);
inline constexpr const EffectParameters::Spec& lookaheadSpec = EffectParameters::entry (table, lookahead);

// The whole table is handed over, including the node's own rows, so the nodeOnly mark in a row is
// what tells them apart. The true adds "mix", which has no row above.
inline constexpr EffectParameters::CoreParameters core { table, true };
} // namespace LumoraNodes::GateParameters
