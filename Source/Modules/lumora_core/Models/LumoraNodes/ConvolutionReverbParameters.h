#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

/** The parameters of the convolution reverb node and its processing core. The
    core stores the node's layout and the base's continuous "mix"; no entry is
    smoothed by the manager (the node applies changes through its worker). */
namespace LumoraNodes::ConvolutionReverbParameters
{
namespace EP = EffectParameters;

inline constexpr const char* reverbGain = "reverbGain";
inline constexpr const char* lowCutFreq = "lowCutFreq";
inline constexpr const char* highCutFreq = "highCutFreq";
inline constexpr const char* filterSlope = "filterSlope";
inline constexpr const char* pitchShift = "pitchShift";
inline constexpr const char* attack = "attack";
inline constexpr const char* hold = "hold";
inline constexpr const char* decay = "decay";
inline constexpr const char* release = "release";
inline constexpr const char* preDelay = "preDelay";
inline constexpr const char* reverse = "reverse";

/** The cut filters' skews: about 141 Hz and 4.47 kHz at the middle of the controls' travel. */
inline constexpr float lowCutSkew = 0.33192113f;
inline constexpr float highCutSkew = 0.40781304f;

inline constexpr EP::Spec table[] = {
    { reverbGain, "Gain", -24.0f, 12.0f, 0.0f, 1.0f, 0.0f, "dB" },
    { lowCutFreq, "Low Cut", 20.0f, 1000.0f, 0.0f, lowCutSkew, 20.0f, "Hz" },
    { highCutFreq, "High Cut", 1000.0f, 20000.0f, 0.0f, highCutSkew, 20000.0f, "Hz" },
    { filterSlope, "Filter Slope", 0.3f, 2.0f, 0.0f, 1.0f, 0.707f, "" },
    { pitchShift, "Pitch Shift", -12.0f, 12.0f, 0.0f, 1.0f, 0.0f, "st" },
    { attack, "Attack", 0.0f, 1000.0f, 0.0f, 1.0f, 0.0f, "ms" },
    { hold, "Hold", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, "" },
    { decay, "Decay", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, "" },
    { release, "Release", 0.0f, 1000.0f, 0.0f, 1.0f, 0.0f, "ms" },
    { preDelay, "Pre-Delay", 0.0f, 100.0f, 0.0f, 1.0f, 0.0f, "ms" },
    { reverse, "Reverse", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Boolean },
};

/** The layout both sides start from (the bool keeps the version hint 1 it has always had). */
inline constexpr EP::CoreParameters layout { table, false };
} // namespace LumoraNodes::ConvolutionReverbParameters
