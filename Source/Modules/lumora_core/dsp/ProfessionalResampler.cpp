#include "lumora_core/dsp/ProfessionalResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
/** The libsoxr recipe of a quality; -1 for a quality without a converter. */
long recipeFor (ProfessionalResampler::Quality quality) noexcept
{
    switch (quality)
    {
        case ProfessionalResampler::Draft: return SOXR_MQ;
        case ProfessionalResampler::Good:  return SOXR_HQ;
        case ProfessionalResampler::Best:  return SOXR_VHQ;
        default:                           return -1;
    }
}
} // namespace

//==============================================================================
void ProfessionalResampler::InterpolatorChannel::StreamDeleter::operator() (soxr* s) const noexcept
{
    soxr_delete (s);
}

ProfessionalResampler::InterpolatorChannel::InterpolatorChannel() = default;
ProfessionalResampler::InterpolatorChannel::~InterpolatorChannel() = default;

void ProfessionalResampler::InterpolatorChannel::prepare (Quality quality, double sourceRate, double targetRate)
{
    stream.reset();
    flushing = false;

    const long recipe = recipeFor (quality);

    if (recipe < 0 || isPassThroughRatio (sourceRate / targetRate))
        return;

    // Linear phase and the stopband from the lower Nyquist frequency on (the
    // recipe sets the passband's width and the stopband's depth); one thread, so
    // that the stream's work stays on the caller's thread.
    const soxr_quality_spec_t qualitySpec = soxr_quality_spec ((unsigned long) recipe, 0);
    const soxr_io_spec_t ioSpec = soxr_io_spec (SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t runtimeSpec = soxr_runtime_spec (1);
    soxr_error_t error = nullptr;
    soxr_t created = soxr_create (sourceRate, targetRate, 1, &error, &ioSpec, &qualitySpec, &runtimeSpec);

    if (error != nullptr)
    {
        // Rates libsoxr cannot convert between: the channel falls back to the
        // stateless linear interpolation rather than go silent.
        soxr_delete (created);
        return;
    }

    stream.reset (created);
}

int ProfessionalResampler::InterpolatorChannel::processLinear (const float* input, int numInputSamples, float* output,
                                                               int maxOutputSamples, double speedRatio) const noexcept
{
    if (numInputSamples < 1)
        return 0;

    const int count = (int) std::min ((double) maxOutputSamples, std::ceil ((double) numInputSamples / speedRatio));

    for (int i = 0; i < count; ++i)
    {
        const double pos = speedRatio * i;
        const int index = (int) pos;
        const float frac = (float) (pos - index);

        if (index < numInputSamples)
            output[i] = input[index] * (1.0f - frac) + input[std::min (index + 1, numInputSamples - 1)] * frac;
        else
            output[i] = 0.0f;
    }

    return count;
}

int ProfessionalResampler::InterpolatorChannel::process (const float* input, int numInputSamples, float* output,
                                                         int maxOutputSamples, double speedRatio)
{
    numInputSamples = std::max (0, numInputSamples);
    maxOutputSamples = std::max (0, maxOutputSamples);

    if (isPassThroughRatio (speedRatio))
    {
        const int count = std::min (maxOutputSamples, numInputSamples);

        if (count > 0)
            std::memcpy (output, input, sizeof (float) * (size_t) count);

        return count;
    }

    if (stream == nullptr)
        return maxOutputSamples > 0 ? processLinear (input, numInputSamples, output, maxOutputSamples, speedRatio) : 0;

    if (flushing)
        return 0;

    // libsoxr reads a null input as the end of the stream: an empty block
    // (which still gives out outputs held back for lack of room) never is.
    static const float noInput = 0.0f;
    float noOutput = 0.0f;

    if (numInputSamples == 0 || input == nullptr)
    {
        input = &noInput;
        numInputSamples = 0;
    }

    if (maxOutputSamples == 0 || output == nullptr)
    {
        output = &noOutput;
        maxOutputSamples = 0;
    }

    // No count of input taken is asked for: the converter then takes all of it,
    // and keeps what does not fit in the output for the next call.
    size_t written = 0;
    soxr_process (stream.get(), input, (size_t) numInputSamples, nullptr, output, (size_t) maxOutputSamples, &written);
    return (int) written;
}

int ProfessionalResampler::InterpolatorChannel::flush (float* output, int maxOutputSamples, double speedRatio)
{
    if (maxOutputSamples <= 0 || isPassThroughRatio (speedRatio) || stream == nullptr)
        return 0;

    flushing = true;
    size_t written = 0;
    soxr_process (stream.get(), nullptr, 0, nullptr, output, (size_t) maxOutputSamples, &written);
    return (int) written;
}

//==============================================================================
ProfessionalResampler::ProfessionalResampler (int channelCount, Quality q)
    : quality (q), numChannels (channelCount)
{
    for (int i = 0; i < channelCount; ++i)
        channels.push_back (std::make_unique<InterpolatorChannel>());
}

void ProfessionalResampler::prepare (double newSourceRate, double newTargetRate, int newBlockSize)
{
    const juce::ScopedLock sl (lock);

    sourceRate = newSourceRate;
    targetRate = newTargetRate;
    blockSize = newBlockSize;

    const bool ratesUsable = std::isfinite (sourceRate) && std::isfinite (targetRate) && sourceRate > 0.0 && targetRate > 0.0;

    if (! ratesUsable)
    {
        // Nothing sensible can be made of such rates: stay silent rather than
        // divide by zero or run an interpolator that never finishes a block.
        speedRatio = 0.0;
        prepared = false;
        return;
    }

    speedRatio = sourceRate / targetRate;

    for (auto& channel : channels)
        channel->prepare (quality, sourceRate, targetRate);

    prepared = true;
}

int ProfessionalResampler::getRequiredOutputSize (int numInputSamples) const noexcept
{
    if (speedRatio <= 0.0)
        return 64;

    return (int) (std::ceil ((double) numInputSamples / speedRatio) + 8.0) + 64;
}

int ProfessionalResampler::getLatencySamples() const noexcept
{
    // libsoxr starts each stream with its filters primed by half their length
    // of silence and drops the outputs that precede input time 0, so output k
    // sits at input time k × ratio; the linear fallback and the plain copy do
    // not delay either.
    return 0;
}

ProfessionalResampler::InterpolatorChannel* ProfessionalResampler::getChannel (int index) noexcept
{
    if (index < 0 || index >= (int) channels.size())
        return nullptr;

    return channels[(size_t) index].get();
}

int ProfessionalResampler::processChannel (int channel, const float* input, int numInputSamples, float* output,
                                           int maxOutputSamples)
{
    if (! prepared)
        return 0;

    auto* target = getChannel (channel);

    if (target == nullptr)
        return 0;

    return target->process (input, numInputSamples, output, maxOutputSamples, speedRatio);
}

int ProfessionalResampler::flushChannel (int channel, float* output, int maxOutputSamples)
{
    if (! prepared)
        return 0;

    auto* target = getChannel (channel);

    if (target == nullptr)
        return 0;

    return target->flush (output, maxOutputSamples, speedRatio);
}
