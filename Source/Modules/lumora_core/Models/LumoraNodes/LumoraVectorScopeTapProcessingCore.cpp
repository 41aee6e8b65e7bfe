/*
 * Collects left/right sample pairs in a ring and, alongside, running sums for levels, stereo width
 * and correlation. Each block is added first; only when a publish is due are the ring and the sums
 * turned into one record and pushed. The sums then start again, so they describe a single
 * interval, while the points stay in the ring and fade from record to record.
 */
#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"

#include <cmath>

namespace
{
// "averagingFactor" is kept and saved for the views; the analysis does not use it.
constexpr LumoraTapProcessingCore::TapParameter parameters[] = {
    lumora::taps::number ("decayRate", 0.0f, 0.999f, 0.95f),
    lumora::taps::number ("averagingFactor", 0.0f, 0.99f, 0.8f),
    lumora::taps::publishRate (10.0f, 120.0f, 60.0f),
};
} // namespace

LumoraVectorScopeTapProcessingCore::LumoraVectorScopeTapProcessingCore (uint32_t id)
    : LumoraTapProcessingCore (id, parameters)
{
}

void LumoraVectorScopeTapProcessingCore::clearIntervalSums() noexcept
{
    sumLR = sumLL = sumRR = 0.0f;
    pairCount = 0;
    squareSums.fill (0.0f);
    rmsSampleCount = 0;
}

void LumoraVectorScopeTapProcessingCore::prepareAnalysis (double sampleRate, int)
{
    restartPublishing (sampleRate);
    pointWritePos = 0;
    clearIntervalSums();
}

void LumoraVectorScopeTapProcessingCore::performAnalysisReset()
{
    pointBuffer.fill (0.0f);
    pointWritePos = 0;
    sumLR = sumLL = sumRR = 0.0f;
    pairCount = 0;
}

void LumoraVectorScopeTapProcessingCore::analyzeBuffer (const lumora::graph::ConstAudioView& block)
{
    syncFromSourceParameters();

    const auto n = (int) block.getNumSamples();
    const auto channels = (int) block.getNumChannels();

    if (channels >= 1)
    {
        const auto* left = block.getChannelPointer (0);
        // Mono feeds both sides from one channel, so the side signal is 0 and any non-silent
        // correlation comes out as 1.
        const auto* right = channels >= 2 ? block.getChannelPointer (1) : left;

        for (int i = 0; i < n; ++i)
        {
            const auto l = left[i];
            const auto r = right[i];
            // Pairs lie interleaved, left then right, so pair 3 occupies elements 6 and 7.
            const auto pos = (size_t) pointWritePos * 2;
            pointBuffer[pos] = l;
            pointBuffer[pos + 1] = r;

            sumLR += l * r;
            sumLL += l * l;
            sumRR += r * r;

            const auto m = (l + r) * 0.5f;
            const auto s = (l - r) * 0.5f;
            squareSums[0] += l * l;
            squareSums[1] += r * r;
            squareSums[2] += m * m;
            squareSums[3] += s * s;

            // Wrapping makes the next pair overwrite the oldest one.
            pointWritePos = (pointWritePos + 1) % numPoints;
        }

        pairCount += n;
        rmsSampleCount += n;
    }

    // Reached without channels too, so a record can go out with nothing summed; the defaults below
    // cover that.
    if (! isPublishDue (n))
        return;

    auto record = makeRecord (channels);
    auto& v = record.values;
    const auto decay = numberParameter (decayParameter);

    // Points are copied in storage order, not by age, and fade after copying: at a decay of 0.95
    // an untouched 1.0 is published as 1.0, 0.95, then 0.9025.
    for (size_t i = 0; i < pointBuffer.size(); ++i)
    {
        v[(size_t) pointsSlot + i] = pointBuffer[i];
        pointBuffer[i] *= decay;
    }

    // Stays 0 when either side is silent, which also avoids dividing by zero.
    float correlation = 0.0f;

    if (pairCount >= 1 && sumLL > 0.0f && sumRR > 0.0f)
    {
        const auto norm = std::sqrt (sumLL * sumRR);

        if (norm > 1.0e-12f)
            correlation = juce::jlimit (-1.0f, 1.0f, sumLR / norm);
    }

    float levels[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    float width = 1.0f;

    if (rmsSampleCount >= 1)
    {
        for (size_t k = 0; k < 4; ++k)
            levels[k] = std::sqrt (squareSums[k] / (float) rmsSampleCount);

        // Twice side over mid: equal channels give 0, and a signal on the left only has mid and
        // side alike, giving 2. A mid level near zero yields 1 instead of a division.
        width = levels[2] > 1.0e-12f ? juce::jlimit (0.0f, 4.0f, 2.0f * levels[3] / levels[2]) : 1.0f;
    }

    v[widthSlot] = width;
    v[correlationSlot] = correlation;

    for (int k = 0; k < 4; ++k)
        v[leftRmsSlot + k] = levels[k];

    v[channelCountSlot] = (float) channels;
    v[sampleRateSlot] = (float) preparedSampleRate;
    v[blockSizeSlot] = (float) preparedBlockSize;
    v[decaySlot] = decay;

    pushAnalysisData (record);
    clearIntervalSums();
}
