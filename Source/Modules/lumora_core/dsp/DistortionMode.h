#pragma once

namespace LumoraNodes
{
/** The waveshaping modes of the distortion node, in the order of its "mode"
    choices "Soft Clip", "Hard Clip", "Foldback", "Bitcrusher", "Rectifier", "Sine". */
enum class DistortionMode : int
{
    SoftClip = 0,
    HardClip = 1,
    Foldback = 2,
    Bitcrusher = 3,
    Rectifier = 4,
    Sine = 5
};
} // namespace LumoraNodes
