#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

/** The parameters of the distortion node and its processing core. Unlike the
    other effects, node and core store the values alike: both layouts take each
    entry's step (only the tone has one: whole hertz), and the core adds the
    base's continuous "mix". */
namespace LumoraNodes::DistortionParameters
{
namespace EP = EffectParameters;

inline constexpr const char* drive = "drive";
inline constexpr const char* mode = "mode";
inline constexpr const char* bitDepth = "bitDepth";
inline constexpr const char* sampleRateReduction = "sampleRateReduction";
inline constexpr const char* oversamplingQuality = "oversamplingQuality";
inline constexpr const char* preGain = "preGain";
inline constexpr const char* postGain = "postGain";
inline constexpr const char* tone = "tone";
inline constexpr const char* tubeAsymmetry = "tubeAsymmetry";
inline constexpr const char* tubeHarmonics = "tubeHarmonics";
inline constexpr const char* dcBlockingEnabled = "dcBlockingEnabled";

/** Puts 1265 Hz at the middle of the tone control's travel. */
inline constexpr float toneSkew = 0.26520803570747375f;

/** The units are the value texts' suffixes as saved ("3.00  dB": two decimals, a space, the suffix). */
inline constexpr EP::Spec table[] = {
    { drive, "Drive", 0.1f, 10.0f, 0.0f, 1.0f, 3.0f, "", SmoothedParameterManager::Gain },
    { mode, "Mode", 0.0f, 5.0f, 0.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Choice,
      "Soft Clip|Hard Clip|Foldback|Bitcrusher|Rectifier|Sine" },
    { bitDepth, "Bit Depth", 4.0f, 24.0f, 0.0f, 1.0f, 8.0f, "" },
    { sampleRateReduction, "Sample Rate Reduction", 0.0f, 1.0f, 0.0f, 1.0f, 0.3f, "" },
    { oversamplingQuality, "Oversampling Quality", 0.0f, 4.0f, 0.0f, 1.0f, 4.0f, "", EP::unsmoothed, EP::Kind::Choice,
      "None|2x|4x|8x|Auto" },
    { preGain, "Pre Gain", -24.0f, 24.0f, 0.0f, 1.0f, 0.0f, " dB" },
    { postGain, "Post Gain", -24.0f, 24.0f, 0.0f, 1.0f, 0.0f, " dB" },
    { tone, "Tone", 100.0f, 16000.0f, 1.0f, toneSkew, 2000.0f, " Hz", SmoothedParameterManager::Frequency },
    { tubeAsymmetry, "Tube Asymmetry", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "%", SmoothedParameterManager::Default },
    { tubeHarmonics, "Tube Harmonics", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "%", SmoothedParameterManager::Default },
    { dcBlockingEnabled, "DC Blocking", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, "", EP::unsmoothed, EP::Kind::Boolean },
};

inline constexpr const EP::Spec& driveAmount = EP::entry (table, drive);
inline constexpr const EP::Spec& gain = EP::entry (table, preGain);
inline constexpr const EP::Spec& toneCutoff = EP::entry (table, tone);
inline constexpr const EP::Spec& bits = EP::entry (table, bitDepth);
inline constexpr const EP::Spec& asymmetry = EP::entry (table, tubeAsymmetry);
inline constexpr const EP::Spec& harmonics = EP::entry (table, tubeHarmonics);

/** The layout both sides start from: every entry with its own step. */
inline constexpr EP::CoreParameters layout { table, false };
} // namespace LumoraNodes::DistortionParameters
