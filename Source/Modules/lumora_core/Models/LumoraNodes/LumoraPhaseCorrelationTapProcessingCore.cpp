/*
 * Measures how alike the first two channels of a signal are and publishes the result at a limited
 * rate. Each block is reduced to running sums and RMS levels, and the sums then give one
 * correlation value between -1 and 1. That value feeds a smoothed reading, the extremes and a ring
 * of recent values, and the sums are cleared before the next block. When a publish is due,
 * statistics over the ring and the latest levels are written into one record and pushed.
 */
#include "lumora_core/Models/LumoraNodes/LumoraPhaseCorrelationTapProcessingCore.h"

#include <cmath>

namespace
{
// The smoothing limit stays below 1 because at 1 the smoothed correlation would ignore new blocks
// entirely.
constexpr LumoraTapProcessingCore::TapParameter parameters[] = {
    lumora::taps::number ("smoothingFactor", 0.0f, 0.999f, 0.965f),
    lumora::taps::publishRate (1.0f, 120.0f, 30.0f),
};

float finiteOrZero (float x) noexcept { return std::isfinite (x) ? x : 0.0f; }
} // namespace

LumoraPhaseCorrelationTapProcessingCore::LumoraPhaseCorrelationTapProcessingCore (uint32_t id)
    : LumoraTapProcessingCore (id, parameters)
{
}

void LumoraPhaseCorrelationTapProcessingCore::clearBlockSums() noexcept
{
    // The sums and the pair count belong together and have to be cleared together, since the
    // correlation formula multiplies one by the other.
    sumLR = sumLL = sumRR = sumL = sumR = 0.0f;
    pairCount = 0;
}

void LumoraPhaseCorrelationTapProcessingCore::prepareAnalysis (double sampleRate, int)
{
    restartPublishing (sampleRate);
    historyWritePos = 0;
    clearBlockSums();
    smoothedCorrelation = 0.0f;
    peakCorrelation = 0.0f;
    minCorrelation = 0.0f;
}

void LumoraPhaseCorrelationTapProcessingCore::performAnalysisReset()
{
    smoothedCorrelation = 0.0f;
    // The write position can stay where it is: with every entry at 0, mean and variance don't
    // depend on where the next value lands.
    correlationHistory.fill (0.0f);
}

void LumoraPhaseCorrelationTapProcessingCore::calculateCorrelation()
{
    // A silent channel has no defined correlation, so the previous readings and the ring are kept.
    // The negated comparison also catches NaN, which a plain "<= 0" would let through.
    if (pairCount < 1 || ! (sumLL > 0.0f) || ! (sumRR > 0.0f))
        return;

    if (! std::isfinite (sumLR) || ! std::isfinite (sumL) || ! std::isfinite (sumLL)
        || ! std::isfinite (sumRR) || ! std::isfinite (sumR))
    {
        clearBlockSums();
        // Each extreme starts from the opposite end of the range, so the next valid result
        // replaces both: 0.4 sets the peak and the minimum to 0.4.
        peakCorrelation = -1.0f;
        minCorrelation = 1.0f;
        return;
    }

    const auto count = (float) pairCount;
    // Pearson correlation in its sum form, which removes each channel's mean, so a constant offset
    // doesn't count as likeness. For both channels {1, -1} the count is 2 and sumLR is 2:
    // numerator 4, denominator sqrt (4 * 4) = 4, result 1.
    const auto numerator = count * sumLR - sumR * sumL;
    // Rounding can push a nearly constant channel's term slightly below 0, and limiting it keeps
    // NaN out of the square root. A constant channel gives 0 here, and r then stays 0.
    const auto denominator = std::sqrt (std::max (count * sumLL - sumL * sumL, 0.0f)
                                        * std::max (count * sumRR - sumR * sumR, 0.0f));

    float r = 0.0f;

    if (std::isfinite (numerator) && std::isfinite (denominator) && denominator > 1.0e-12f)
    {
        const auto quotient = numerator / denominator;

        if (std::isfinite (quotient))
            r = juce::jlimit (-1.0f, 1.0f, quotient);
    }

    const auto a = numberParameter (smoothingParameter);
    // With the default 0.965 a step from 0 to 1 moves the reading by 0.035 in the first block. The
    // weight applies per block, so the settling time depends on the block length.
    smoothedCorrelation = finiteOrZero (smoothedCorrelation * a + r * (1.0f - a));
    peakCorrelation = std::max (peakCorrelation, r);
    minCorrelation = std::min (minCorrelation, r);

    // The ring keeps the unsmoothed value, so the statistics show variation that the smoothed
    // reading hides.
    correlationHistory[(size_t) historyWritePos] = r;
    historyWritePos = (historyWritePos + 1) % historyLength;
}

void LumoraPhaseCorrelationTapProcessingCore::analyzeBuffer (const lumora::graph::ConstAudioView& block)
{
    syncFromSourceParameters();

    const auto n = (int) block.getNumSamples();
    const auto channels = (int) block.getNumChannels();

    // A mono block is measured as a stereo one with two equal channels.
    if (channels >= 1 && n > 0)
    {
        const auto* left = block.getChannelPointer (0);
        const auto* right = channels >= 2 ? block.getChannelPointer (1) : left;
        float squareL = 0.0f, squareR = 0.0f, squareM = 0.0f, squareS = 0.0f;

        for (int i = 0; i < n; ++i)
        {
            const auto l = finiteOrZero (left[i]);
            const auto r = finiteOrZero (right[i]);
            const auto lr = l * r;
            const auto ll = l * l;
            const auto rr = r * r;

            // Finite samples can still overflow when multiplied: 1e20 squared exceeds the float
            // range. Such a pair is left out of the sums and the count alike, which keeps the
            // formula consistent.
            if (std::isfinite (lr) && std::isfinite (ll) && std::isfinite (rr))
            {
                sumLR += lr;
                sumLL += ll;
                sumRR += rr;
                sumL += l;
                sumR += r;
                ++pairCount;
            }

            const auto m = (l + r) * 0.5f;
            const auto s = (l - r) * 0.5f;
            squareL += ll;
            squareR += rr;
            squareM += m * m;
            squareS += s * s;
        }

        // The levels are members, so an empty block leaves the previous ones in place for the next
        // record. A sum that overflowed is reported as 0.
        leftRms = finiteOrZero (std::sqrt (squareL / (float) n));
        rightRms = finiteOrZero (std::sqrt (squareR / (float) n));
        midRms = finiteOrZero (std::sqrt (squareM / (float) n));
        sideRms = finiteOrZero (std::sqrt (squareS / (float) n));
    }

    if (channels >= 1 && pairCount >= 1)
    {
        calculateCorrelation();
        clearBlockSums();
    }

    if (isPublishDue (n))
    {
        float sum = 0.0f;
        for (auto h : correlationHistory)
            sum += h;

        // Divides by the full ring length, so entries not yet filled since a reset count as 0 and
        // pull the mean towards 0.
        const auto mean = sum * (1.0f / (float) historyLength);
        float deviations = 0.0f;
        for (auto h : correlationHistory)
            deviations += (h - mean) * (h - mean);

        const auto variance = deviations * (1.0f / (float) historyLength);

        auto record = makeRecord (channels);
        auto& v = record.values;
        v[correlationSlot] = smoothedCorrelation;
        v[leftRmsSlot] = leftRms;
        v[leftRmsSlot + 1] = rightRms;
        v[leftRmsSlot + 2] = midRms;
        v[leftRmsSlot + 3] = sideRms;
        // Runs from -1 (left only) to 1 (right only): levels 0.2 and 0.6 give 0.4 / 0.8 = 0.5.
        // Near silence reads as centred.
        v[balanceSlot] = (leftRms + rightRms) > 1.0e-12f ? (rightRms - leftRms) / (leftRms + rightRms) : 0.0f;
        // Equal channels give 0, and a signal in one channel alone has equal mid and side levels
        // and gives 2. A mid level too small to divide by gives 1.
        v[widthSlot] = midRms > 1.0e-12f ? juce::jlimit (0.0f, 4.0f, 2.0f * sideRms / midRms) : 1.0f;
        v[unitCorrelationSlot] = (smoothedCorrelation + 1.0f) * 0.5f;
        // One minus the standard deviation: a steady ring gives 1, and one split evenly between -1
        // and 1 gives 0.
        v[stabilitySlot] = 1.0f - std::min (std::sqrt (variance), 1.0f);
        v[historyMeanSlot] = mean;
        v[peakCorrelationSlot] = peakCorrelation;
        v[minCorrelationSlot] = minCorrelation;
        v[historyVarianceSlot] = variance;

        // Copied in storage order, which is no longer order of age once the ring has wrapped.
        for (size_t i = 0; i < correlationHistory.size(); ++i)
            v[(size_t) historySlot + i] = correlationHistory[i];

        v[smoothingSlot] = numberParameter (smoothingParameter);
        v[channelCountSlot] = (float) channels;
        v[sampleRateSlot] = (float) preparedSampleRate;
        v[blockSizeSlot] = (float) preparedBlockSize;
        v[blockSizeSlot + 1] = (float) preparedBlockSize;

        pushAnalysisData (record);
    }
}
