#include "lumora_core/Models/LumoraNodes/LumoraPhaseCorrelationTapProcessingCore.h"

#include <cmath>

namespace
{
float finiteOrZero (float x) noexcept { return std::isfinite (x) ? x : 0.0f; }
} // namespace

LumoraPhaseCorrelationTapProcessingCore::LumoraPhaseCorrelationTapProcessingCore (uint32_t id)
    : LumoraTapProcessingCore (id, {})
{
}

LumoraPhaseCorrelationTapProcessingCore::~LumoraPhaseCorrelationTapProcessingCore()
{
    beginDestruction();
}

void LumoraPhaseCorrelationTapProcessingCore::applySmoothing (float value)
{
    smoothingFactor.store (lumora::taps::clampParameter (value, 0.0f, 0.999f));
}

void LumoraPhaseCorrelationTapProcessingCore::applyPublishRate (float value)
{
    const auto clamped = lumora::taps::clampParameter (value, 1.0f, 120.0f);
    publishRateHz.store (clamped);

    if (isPrepared())
        publishIntervalSamples.store (lumora::taps::intervalSamples (preparedSampleRate, clamped), std::memory_order_relaxed);
}

void LumoraPhaseCorrelationTapProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    if (parameterId == "smoothingFactor")
        applySmoothing (value);
    else if (parameterId == "publishRateHz")
        applyPublishRate (value);
    else
        LumoraTapProcessingCore::setParameterImpl (parameterId, value);
}

float LumoraPhaseCorrelationTapProcessingCore::getParameter (const juce::String& parameterId) const
{
    if (parameterId == "smoothingFactor")
        return smoothingFactor.load();
    if (parameterId == "publishRateHz")
        return publishRateHz.load();
    return 0.0f;
}

juce::ValueTree LumoraPhaseCorrelationTapProcessingCore::saveState() const
{
    auto tree = saveParameterState();
    tree.setProperty ("smoothingFactor", smoothingFactor.load(), nullptr);
    tree.setProperty ("publishRateHz", publishRateHz.load(), nullptr);
    tree.setProperty ("bypassed", isBypassed(), nullptr);
    return tree;
}

bool LumoraPhaseCorrelationTapProcessingCore::loadState (const juce::ValueTree& state)
{
    if (! state.hasType ("PhaseCorrelationTapCore"))
        return false;

    loadParameterState (state);

    if (state.hasProperty ("smoothingFactor"))
        applySmoothing ((float) (double) state.getProperty ("smoothingFactor"));
    if (state.hasProperty ("publishRateHz"))
        applyPublishRate ((float) (double) state.getProperty ("publishRateHz"));
    if (state.hasProperty ("bypassed"))
        setBypassed ((bool) state.getProperty ("bypassed"));

    return true;
}

void LumoraPhaseCorrelationTapProcessingCore::clearBlockSums() noexcept
{
    sumLR = sumLL = sumRR = sumL = sumR = 0.0f;
    pairCount = 0;
}

void LumoraPhaseCorrelationTapProcessingCore::prepareAnalysis (double sampleRate, int)
{
    publishIntervalSamples.store (lumora::taps::intervalSamples (sampleRate, publishRateHz.load()), std::memory_order_relaxed);
    samplesSincePublish = 0;
    historyWritePos = 0;
    clearBlockSums();
    smoothedCorrelation = 0.0f;
    peakCorrelation = 0.0f;
    minCorrelation = 0.0f;
}

void LumoraPhaseCorrelationTapProcessingCore::performAnalysisReset()
{
    smoothedCorrelation = 0.0f;
    correlationHistory.fill (0.0f);
}

void LumoraPhaseCorrelationTapProcessingCore::calculateCorrelation()
{
    if (pairCount < 1 || ! (sumLL > 0.0f) || ! (sumRR > 0.0f))
        return;

    if (! std::isfinite (sumLR) || ! std::isfinite (sumL) || ! std::isfinite (sumLL)
        || ! std::isfinite (sumRR) || ! std::isfinite (sumR))
    {
        clearBlockSums();
        peakCorrelation = -1.0f;
        minCorrelation = 1.0f;
        return;
    }

    const auto count = (float) pairCount;
    const auto numerator = count * sumLR - sumR * sumL;
    const auto denominator = std::sqrt (std::max (count * sumLL - sumL * sumL, 0.0f)
                                        * std::max (count * sumRR - sumR * sumR, 0.0f));

    float r = 0.0f;

    if (std::isfinite (numerator) && std::isfinite (denominator) && denominator > 1.0e-12f)
    {
        const auto quotient = numerator / denominator;

        if (std::isfinite (quotient))
            r = juce::jlimit (-1.0f, 1.0f, quotient);
    }

    const auto a = smoothingFactor.load();
    smoothedCorrelation = finiteOrZero (smoothedCorrelation * a + r * (1.0f - a));
    peakCorrelation = std::max (peakCorrelation, r);
    minCorrelation = std::min (minCorrelation, r);

    correlationHistory[(size_t) historyWritePos] = r;
    historyWritePos = (historyWritePos + 1) % 16;
}

void LumoraPhaseCorrelationTapProcessingCore::analyzeBuffer (const lumora::graph::ConstAudioView& block)
{
    syncFromSourceParameters();

    const auto n = (int) block.getNumSamples();
    const auto channels = (int) block.getNumChannels();

    if (channels >= 2 && n > 0)
    {
        const auto* left = block.getChannelPointer (0);
        const auto* right = block.getChannelPointer (1);
        float squareL = 0.0f, squareR = 0.0f, squareM = 0.0f, squareS = 0.0f;

        for (int i = 0; i < n; ++i)
        {
            const auto l = finiteOrZero (left[i]);
            const auto r = finiteOrZero (right[i]);
            const auto lr = l * r;
            const auto ll = l * l;
            const auto rr = r * r;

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

        leftRms = finiteOrZero (std::sqrt (squareL / (float) n));
        rightRms = finiteOrZero (std::sqrt (squareR / (float) n));
        midRms = finiteOrZero (std::sqrt (squareM / (float) n));
        sideRms = finiteOrZero (std::sqrt (squareS / (float) n));
    }
    else if (channels == 1 && n > 0)
    {
        const auto* mono = block.getChannelPointer (0);
        float squares = 0.0f;

        for (int i = 0; i < n; ++i)
        {
            const auto x = finiteOrZero (mono[i]);
            const auto xx = x * x;

            if (std::isfinite (xx))
            {
                sumLR += xx;
                sumLL += xx;
                sumRR += xx;
                sumL += x;
                sumR += x;
                ++pairCount;
            }

            squares += xx;
        }

        const auto r = finiteOrZero (std::sqrt (squares / (float) n));
        leftRms = rightRms = midRms = r;
        sideRms = 0.0f;
    }

    if (channels >= 1 && pairCount >= 1)
    {
        calculateCorrelation();
        clearBlockSums();
    }

    samplesSincePublish += n;

    if (samplesSincePublish >= publishIntervalSamples.load (std::memory_order_relaxed))
    {
        float sum = 0.0f;
        for (auto h : correlationHistory)
            sum += h;

        const auto mean = sum * 0.0625f;
        float deviations = 0.0f;
        for (auto h : correlationHistory)
            deviations += (h - mean) * (h - mean);

        const auto variance = deviations * 0.0625f;

        auto record = makeRecord (channels);
        auto& v = record.values;
        v[0] = smoothedCorrelation;
        v[1] = leftRms;
        v[2] = rightRms;
        v[3] = midRms;
        v[4] = sideRms;
        v[5] = (leftRms + rightRms) > 1.0e-12f ? (rightRms - leftRms) / (leftRms + rightRms) : 0.0f;
        v[6] = midRms > 1.0e-12f ? juce::jlimit (0.0f, 4.0f, 2.0f * sideRms / midRms) : 1.0f;
        v[7] = (smoothedCorrelation + 1.0f) * 0.5f;
        v[8] = 1.0f - std::min (std::sqrt (variance), 1.0f);
        v[12] = mean;
        v[13] = peakCorrelation;
        v[14] = minCorrelation;
        v[15] = variance;

        for (size_t i = 0; i < correlationHistory.size(); ++i)
            v[16 + i] = correlationHistory[i];

        v[33] = smoothingFactor.load();
        v[34] = (float) channels;
        v[35] = (float) preparedSampleRate;
        v[36] = (float) preparedBlockSize;
        v[37] = (float) preparedBlockSize;

        pushAnalysisData (record);
        samplesSincePublish = 0;
    }
}
