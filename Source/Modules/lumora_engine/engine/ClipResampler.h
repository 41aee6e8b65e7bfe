#pragma once

#include "lumora_engine/timestretch/ResamplingQuality.h"

#include <functional>
#include <memory>

namespace lumora::engine
{
/** One channel of variable-rate interpolation, used when a clip plays at a
    speed ratio without time stretching (pitch follows speed). */
class ClipResampler
{
public:
    virtual ~ClipResampler();

    virtual void reset() = 0;

    /** Produces numOutputFrames frames, reading speedRatio input frames per
        output frame; returns the input frames consumed. */
    virtual int process (double speedRatio, const float* input, float* output, int numOutputFrames) = 0;

    /** The delay in input frames. */
    virtual float getLatencyInputFrames() const = 0;
};

/** Makes one resampler per channel for a quality; the program may inject its own. */
using ResamplerFactory = std::function<std::unique_ptr<ClipResampler> (ResamplingQuality)>;

/** JUCE's interpolators: Lagrange for lagrange, windowed sinc for the sinc qualities. */
std::unique_ptr<ClipResampler> createDefaultClipResampler (ResamplingQuality);
} // namespace lumora::engine
