/*
 * Wraps JUCE's interpolators in the ClipResampler interface and chooses one by quality. An
 * interpolator keeps history between process() calls, so each channel needs its own object, and
 * reset() belongs before input that does not continue the last block.
 */
#include "lumora_engine/engine/ClipResampler.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace lumora::engine
{
ClipResampler::~ClipResampler() = default;

namespace
{
template <typename Interpolator>
class JuceClipResampler : public ClipResampler
{
public:
    void reset() override
    {
        interpolator.reset();
    }

    int process (double speedRatio, const float* input, float* output, int numOutputFrames) override
    {
        return interpolator.process (speedRatio, input, output, numOutputFrames);
    }

    float getLatencyInputFrames() const override
    {
        return Interpolator::getBaseLatency();
    }

private:
    Interpolator interpolator;
};
} // namespace

std::unique_ptr<ClipResampler> createDefaultClipResampler (ResamplingQuality quality)
{
    if (quality == ResamplingQuality::lagrange)
        return std::make_unique<JuceClipResampler<juce::LagrangeInterpolator>>();

    // Every quality other than lagrange ends here.
    return std::make_unique<JuceClipResampler<juce::WindowedSincInterpolator>>();
}
} // namespace lumora::engine
