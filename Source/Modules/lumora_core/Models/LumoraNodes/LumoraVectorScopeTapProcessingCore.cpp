#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"

#include <cmath>

LumoraVectorScopeTapProcessingCore::LumoraVectorScopeTapProcessingCore (uint32_t id)
    : LumoraTapProcessingCore (id, {})
{
}

LumoraVectorScopeTapProcessingCore::~LumoraVectorScopeTapProcessingCore()
{
    beginDestruction();
}

void LumoraVectorScopeTapProcessingCore::applyPublishRate (float value)
{
    const auto clamped = lumora::taps::clampParameter (value, 10.0f, 120.0f);
    publishRateHz.store (clamped);

    if (isPrepared())
        publishIntervalSamples.store (lumora::taps::intervalSamples (preparedSampleRate, clamped), std::memory_order_relaxed);
}

void LumoraVectorScopeTapProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    if (parameterId == "decayRate")
        decayRate.store (lumora::taps::clampParameter (value, 0.0f, 0.999f));
    else if (parameterId == "averagingFactor")
        averagingFactor.store (lumora::taps::clampParameter (value, 0.0f, 0.99f));
    else if (parameterId == "publishRateHz")
        applyPublishRate (value);
    else
        LumoraTapProcessingCore::setParameterImpl (parameterId, value);
}

float LumoraVectorScopeTapProcessingCore::getParameter (const juce::String& parameterId) const
{
    if (parameterId == "decayRate")
        return decayRate.load();
    if (parameterId == "averagingFactor")
        return averagingFactor.load();
    if (parameterId == "publishRateHz")
        return publishRateHz.load();
    return 0.0f;
}

juce::ValueTree LumoraVectorScopeTapProcessingCore::saveState() const
{
    auto tree = saveParameterState();
    tree.setProperty ("decayRate", decayRate.load(), nullptr);
    tree.setProperty ("averagingFactor", averagingFactor.load(), nullptr);
    tree.setProperty ("publishRateHz", publishRateHz.load(), nullptr);
    tree.setProperty ("bypassed", isBypassed(), nullptr);
    return tree;
}

bool LumoraVectorScopeTapProcessingCore::loadState (const juce::ValueTree& state)
{
    if (! state.hasType ("VectorScopeTapCore"))
        return false;

    loadParameterState (state);

    for (const char* key : { "decayRate", "averagingFactor", "publishRateHz" })
        if (state.hasProperty (key))
            setParameterImpl (key, (float) (double) state.getProperty (key));

    if (state.hasProperty ("bypassed"))
        setBypassed ((bool) state.getProperty ("bypassed"));

    return true;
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
    publishIntervalSamples.store (lumora::taps::intervalSamples (sampleRate, publishRateHz.load()), std::memory_order_relaxed);
    samplesSincePublish = 0;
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
        const auto* right = channels >= 2 ? block.getChannelPointer (1) : left;

        for (int i = 0; i < n; ++i)
        {
            const auto l = left[i];
            const auto r = right[i];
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

            pointWritePos = (pointWritePos + 1) % numPoints;
        }

        pairCount += n;
        rmsSampleCount += n;
    }

    samplesSincePublish += n;

    if (samplesSincePublish < publishIntervalSamples.load (std::memory_order_relaxed))
        return;

    auto record = makeRecord (channels);
    auto& v = record.values;
    const auto decay = decayRate.load();

    for (size_t i = 0; i < pointBuffer.size(); ++i)
    {
        v[i] = pointBuffer[i];
        pointBuffer[i] *= decay;
    }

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

        width = levels[2] > 1.0e-12f ? juce::jlimit (0.0f, 4.0f, 2.0f * levels[3] / levels[2]) : 1.0f;
    }

    v[96] = width;
    v[97] = correlation;
    v[98] = levels[0];
    v[99] = levels[1];
    v[100] = levels[2];
    v[101] = levels[3];
    v[103] = (float) channels;
    v[104] = (float) preparedSampleRate;
    v[105] = (float) preparedBlockSize;
    v[106] = decay;

    pushAnalysisData (record);
    clearIntervalSums();
    samplesSincePublish = 0;
}
