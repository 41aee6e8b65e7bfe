#pragma once

namespace dsp
{
/** How two channels (left, right) are folded into one. */
enum class MonoDownmixMode : int
{
    EqualPower = 0, ///< 0.70710677 each, scaled to 0.5 each by the conversion matrix
    Average = 1,    ///< 0.5 each
    LeftOnly = 2,   ///< left alone
    RightOnly = 3,  ///< right alone
    FullSum = 4     ///< 1.0 each, scaled to 0.5 each by the conversion matrix
};
} // namespace dsp
