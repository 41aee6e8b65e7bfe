#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

/** The parameters of the panner node, which its processing core stores with
    the same layout. Positions and amounts are fractions 0..1 that the node
    glides; the layout choices and the output layout are whole settings. */
namespace LumoraNodes::PannerParameters
{
namespace EP = EffectParameters;
using Smoothing = SmoothedParameterManager;

inline constexpr const char* panX = "panX";
inline constexpr const char* panY = "panY";
inline constexpr const char* panZ = "panZ";
inline constexpr const char* layoutVariant = "layoutVariant";
inline constexpr const char* lfeSend = "lfeSend";
inline constexpr const char* panningLaw = "panningLaw";
inline constexpr const char* panningMode = "panningMode";
inline constexpr const char* outputLayout = "outputLayout";
inline constexpr const char* spread = "spread";
inline constexpr const char* centerPercent = "centerPercent";

inline constexpr EP::Spec table[] = {
    { panX, "Pan X", 0.0f, 1.0f, 0.0f, 1.0f, 0.5f, "", Smoothing::Pan },
    { panY, "Pan Y", 0.0f, 1.0f, 0.0f, 1.0f, 0.5f, "", Smoothing::Pan },
    { panZ, "Pan Height", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", Smoothing::Height },
    { layoutVariant, "Channel Layout", 0.0f, 3.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Choice,
      "SMPTE (Default)|Film (AC-3)|CoreAudio AAC|LFE Last" },
    { lfeSend, "LFE Send", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", Smoothing::Amount },
    { panningLaw, "Panning Law", 0.0f, 3.0f, 1.0f, 1.0f, 1.0f, "", EP::unsmoothed, EP::Kind::Choice,
      "-6dB (Linear)|-3dB (Equal Power)|-4.5dB (SSL)|0dB" },
    { panningMode, "Panning Mode", 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Choice, "Object|Channel" },
    { outputLayout, "Output Layout", 0.0f, 5.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Integer },
    { spread, "Spread", 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, "", Smoothing::Amount },
    { centerPercent, "Center %", 0.0f, 1.0f, 0.0f, 1.0f, 0.5f, "", Smoothing::Amount },
};

/** The layout of node and core alike: no "mix" (the panner has none). */
inline constexpr EP::CoreParameters layout { table, false };
} // namespace LumoraNodes::PannerParameters
