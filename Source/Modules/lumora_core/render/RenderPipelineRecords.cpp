/*
 * Supplies small calculations around a render: a logged failure result, a clamped 64-bit addition,
 * a block size, an output length and a readable list of sample rates. The functions share no state
 * and do not call one another. Both sizing functions divide by source samples consumed per output
 * sample, so a ratio below 1 makes their results larger.
 */
#include "lumora_core/render/RenderPipelineBuilder.h"

#include "lumora_core/utils/LumoraLogging.h"

#include <cmath>
#include <limits>

namespace lumora
{
namespace detail
{
RenderPipelineResult fail (const juce::String& message)
{
    RenderPipelineResult result;
    result.errorMessage = message;
    logging::write (logging::Severity::Error, "RenderPipelineBuilder", message);
    return result;
}

std::int64_t saturatingAdd (std::int64_t a, std::int64_t b) noexcept
{
    constexpr auto maxValue = std::numeric_limits<std::int64_t>::max();
    constexpr auto minValue = std::numeric_limits<std::int64_t>::min();
    // Comparing against the limit minus b keeps the test itself from overflowing: a = max - 1 with
    // b = 5 is caught here and gives max.
    if (b > 0 && a > maxValue - b)
        return maxValue;
    if (b < 0 && a < minValue - b)
        return minValue;
    return a + b;
}
} // namespace detail

int RenderPipelineBuilder::computePrepareBlockSize (double sourceRate, double speedRatio, double outputRate) noexcept
{
    if (! (sourceRate > 0.0) || ! (outputRate > 0.0) || ! (speedRatio > 0.0))
        return renderBlockSize;

    const auto ratio = sourceRate * speedRatio / outputRate;
    if (ratio >= 1.0)
        return renderBlockSize;

    // 44100 Hz to 88200 Hz at speed 1 gives a ratio of 0.5, so twice renderBlockSize plus 2. The
    // cap is compared as a double, before the narrowing to int.
    const auto wanted = std::ceil (static_cast<double> (renderBlockSize) / ratio) + 2.0;
    return wanted >= static_cast<double> (maxPrepareBlockSize) ? maxPrepareBlockSize : static_cast<int> (wanted);
}
} // namespace lumora

namespace HeadlessBatchInternal
{
std::int64_t calculateOutputSampleCount (const InsertModeRenderConfig& config)
{
    std::int64_t tail = 0;
    if (config.tailEnabled && config.tailSeconds > 0.0)
        tail = static_cast<std::int64_t> (std::trunc (config.sourceSampleRate * config.tailSeconds));

    const auto totalSource = config.sourceLengthSamples + tail;

    if (! (config.outputSampleRate > 0.0))
        return totalSource;

    const auto ratio = config.varispeed * config.sourceSampleRate / config.outputSampleRate;
    if (! (ratio > 0.0) || std::abs (ratio - 1.0) <= resampleRatioThreshold)
        return totalSource;

    // Rounds up so a partial last sample is kept: 101 source samples at ratio 2 give 51.
    return static_cast<std::int64_t> (std::ceil (static_cast<double> (totalSource) / ratio));
}
} // namespace HeadlessBatchInternal

namespace LumoraUtils
{
juce::String describeSupportedSampleRates (juce::AudioFormat& format)
{
    const auto rates = format.getPossibleSampleRates();
    if (rates.isEmpty())
        return "(any)";

    juce::StringArray parts;
    for (const auto rate : rates)
        parts.add (juce::String (rate));
    return parts.joinIntoString (", ");
}
} // namespace LumoraUtils
