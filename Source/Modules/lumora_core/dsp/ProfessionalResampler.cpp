#include "lumora_core/dsp/ProfessionalResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Room carried between calls beyond the announced block size: the input one more
// output needs is never more than the ratio rounded up plus one sample.
constexpr int extraCarriedSamples = 16;
constexpr int zeroBlockLength = 256;
const float zeroBlock[zeroBlockLength] = {};

bool usesInterpolator (ProfessionalResampler::Quality quality) noexcept
{
    return quality == ProfessionalResampler::Draft || quality == ProfessionalResampler::Good
        || quality == ProfessionalResampler::Best;
}

/** The interpolator's own latency in input samples. */
double baseLatencyFor (ProfessionalResampler::Quality quality) noexcept
{
    switch (quality)
    {
        case ProfessionalResampler::Draft: return (double) juce::LagrangeInterpolator::getBaseLatency();
        case ProfessionalResampler::Good:
        case ProfessionalResampler::Best:  return (double) juce::WindowedSincInterpolator::getBaseLatency();
        default:                           return 0.0; // the stateless linear fallback does not delay
    }
}
} // namespace

//==============================================================================
void ProfessionalResampler::InterpolatorChannel::prepare (Quality quality, int blockSize, double speedRatio)
{
    if (quality == Draft)
    {
        lagrange = std::make_unique<juce::LagrangeInterpolator>();
        sinc.reset();
    }
    else if (quality == Good || quality == Best)
    {
        sinc = std::make_unique<juce::WindowedSincInterpolator>();
        lagrange.reset();
    }

    position = 1.0; // a new interpolator's sub-sample position

    const double ratioRoom = std::isfinite (speedRatio) ? std::ceil (std::min (speedRatio, 1.0e6)) : 0.0;
    pending.assign ((size_t) std::max (1, blockSize) + (size_t) ratioRoom + (size_t) extraCarriedSamples, 0.0f);
    pendingCount = 0;
    flushRemaining = 0;
    flushing = false;
}

int ProfessionalResampler::InterpolatorChannel::outputsSupportedBy (int numInputs, int maxOutputs, double speedRatio,
                                                                    int& inputsUsed, double& endPosition) const noexcept
{
    // The same steps as the interpolator: before each output it takes input
    // samples while its position is at least 1, then advances by the ratio.
    double pos = position;
    int used = 0;
    int count = 0;

    while (count < maxOutputs)
    {
        double next = pos;
        int needed = 0;

        while (next >= 1.0)
        {
            next -= 1.0;
            ++needed;
        }

        if (used + needed > numInputs)
            break;

        used += needed;
        ++count;
        pos = next + speedRatio;
    }

    inputsUsed = used;
    endPosition = pos;
    return count;
}

int ProfessionalResampler::InterpolatorChannel::produce (const float* input, int numInputs, float* output, int maxOutputs,
                                                         double speedRatio) noexcept
{
    int expectedUsed = 0;
    double endPosition = position;
    const int count = outputsSupportedBy (numInputs, maxOutputs, speedRatio, expectedUsed, endPosition);

    if (count <= 0)
        return 0;

    const int used = sinc != nullptr ? sinc->process (speedRatio, input, output, count)
                                     : lagrange->process (speedRatio, input, output, count);
    jassert (used == expectedUsed);
    juce::ignoreUnused (used);

    position = endPosition;
    lastInputsUsed = expectedUsed;
    return count;
}

int ProfessionalResampler::InterpolatorChannel::runInterpolator (const float* input, int numInputSamples, float* output,
                                                                 int maxOutputSamples, double speedRatio)
{
    const int capacity = (int) pending.size();
    int produced = 0;
    int offset = 0;

    // First the input carried from the last call, topped up with the new input so
    // that the interpolator reads one contiguous run.
    while (pendingCount > 0)
    {
        const int take = std::min (numInputSamples - offset, capacity - pendingCount);

        if (take > 0)
            std::memcpy (pending.data() + pendingCount, input + offset, sizeof (float) * (size_t) take);

        const int total = pendingCount + take;
        const int count = produce (pending.data(), total, output + produced, maxOutputSamples - produced, speedRatio);
        const int used = count > 0 ? lastInputsUsed : 0;
        produced += count;

        const int left = total - used;

        if (left <= take)
        {
            // Every carried sample is used; the rest of the copy is still in the input.
            offset += take - left;
            pendingCount = 0;
            break;
        }

        std::memmove (pending.data(), pending.data() + used, sizeof (float) * (size_t) left);
        pendingCount = left;
        offset += take;

        if (offset >= numInputSamples || produced >= maxOutputSamples || (count == 0 && take == 0))
            return produced;
    }

    const int count = produce (input + offset, numInputSamples - offset, output + produced,
                               maxOutputSamples - produced, speedRatio);
    produced += count;
    offset += count > 0 ? lastInputsUsed : 0;

    // Carry what the next output still needs more input for. Beyond the carried
    // room (only when the output was too small for the block) input is lost.
    const int rest = std::min (numInputSamples - offset, capacity);

    if (rest > 0)
        std::memcpy (pending.data(), input + offset, sizeof (float) * (size_t) rest);

    pendingCount = std::max (0, rest);
    return produced;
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
    if (maxOutputSamples <= 0)
        return 0;

    numInputSamples = std::max (0, numInputSamples);

    if (isPassThroughRatio (speedRatio))
    {
        const int count = std::min (maxOutputSamples, numInputSamples);

        if (count > 0)
            std::memcpy (output, input, sizeof (float) * (size_t) count);

        return count;
    }

    if (! hasInterpolator())
        return processLinear (input, numInputSamples, output, maxOutputSamples, speedRatio);

    return runInterpolator (input, numInputSamples, output, maxOutputSamples, speedRatio);
}

int ProfessionalResampler::InterpolatorChannel::flush (float* output, int maxOutputSamples, double speedRatio)
{
    if (maxOutputSamples <= 0 || isPassThroughRatio (speedRatio) || ! hasInterpolator())
        return 0;

    if (! flushing)
    {
        flushing = true;
        flushRemaining = (int) std::ceil (sinc != nullptr ? (double) juce::WindowedSincInterpolator::getBaseLatency()
                                                          : (double) juce::LagrangeInterpolator::getBaseLatency());
    }

    int produced = 0;

    while (produced < maxOutputSamples)
    {
        const int chunk = std::min (flushRemaining, zeroBlockLength);
        flushRemaining -= chunk;

        const int count = runInterpolator (zeroBlock, chunk, output + produced, maxOutputSamples - produced, speedRatio);
        produced += count;

        if (chunk == 0 && count == 0)
        {
            pendingCount = 0; // too little left for one more output: the stream is over
            break;
        }
    }

    return produced;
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
        channel->prepare (quality, blockSize, speedRatio);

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
    if (speedRatio <= 0.0 || isPassThroughRatio (speedRatio) || ! usesInterpolator (quality))
        return 0;

    return (int) (baseLatencyFor (quality) / speedRatio);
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
