#include "lumora_core/dsp/EQMatcher.h"

#include "lumora_core/utils/SafeAudioIngestor.h"
#include "lumora_core/utils/ValueTreeStorage.h"

#include <cmath>
#include <cstring>

namespace LumoraAudio
{
namespace
{
// Reference text: channel count and frame count (32-bit each), then the
// samples channel after channel, as JUCE's memory-block text.
constexpr int referenceHeaderBytes = 8;
constexpr int maxReferenceChannels = 8;
constexpr int maxReferenceFrames = 192000 * 60;

lumora::IngestLimits referenceLimits() noexcept
{
    return { maxReferenceFrames, maxReferenceChannels, 512 * 1024 * 1024, 8000.0, 192000.0 };
}
} // namespace

void EQMatcher::prepare (double sampleRate, int, int, const juce::AudioChannelSet&)
{
    preparedSampleRate.store (sampleRate, std::memory_order_release);
    m_isInitialized.store (sampleRate > 0.0, std::memory_order_release);
    updateReadyFlag();
}

void EQMatcher::process (juce::dsp::AudioBlock<float>&)
{
}

bool EQMatcher::loadReference (const juce::File& file)
{
    const lumora::SafeAudioIngestor ingestor;
    auto result = ingestor.loadWhole (file, referenceLimits(), nullptr);

    if (! result.ok)
        return false;

    setReferenceDetails (file.getFileName(), result.value.sampleRate, std::move (result.value.buffer));
    return true;
}

void EQMatcher::clearReference()
{
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        referenceAudio.setSize (0, 0);
        referenceFileName.clear();
        referenceSampleRate = 0.0;
    }

    m_hasReference.store (false, std::memory_order_release);
    m_hasActiveIRCached.store (false, std::memory_order_release);
    updateReadyFlag();
}

juce::String EQMatcher::getReferenceAudioAsBase64() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);

    if (referenceAudio.getNumChannels() < 1 || referenceAudio.getNumSamples() < 1)
        return {};

    const std::int32_t header[2] { referenceAudio.getNumChannels(), referenceAudio.getNumSamples() };
    juce::MemoryBlock block;
    block.append (header, sizeof (header));

    for (int ch = 0; ch < referenceAudio.getNumChannels(); ++ch)
        block.append (referenceAudio.getReadPointer (ch), sizeof (float) * (size_t) referenceAudio.getNumSamples());

    return block.toBase64Encoding();
}

bool EQMatcher::loadReferenceFromBase64 (const juce::String& data, const juce::String& fileName, double sampleRate)
{
    juce::MemoryBlock block;

    if (data.isEmpty() || ! LumoraSerialization::readMemoryBlockText (data, block) || block.getSize() < (size_t) referenceHeaderBytes)
        return false;

    std::int32_t header[2] {};
    std::memcpy (header, block.getData(), sizeof (header));
    const auto channels = header[0];
    const auto frames = header[1];

    if (channels < 1 || channels > maxReferenceChannels || frames < 1 || frames > maxReferenceFrames
        || block.getSize() != (size_t) referenceHeaderBytes + sizeof (float) * (size_t) channels * (size_t) frames)
        return false;

    juce::AudioBuffer<float> audio (channels, frames);
    const auto* samples = static_cast<const char*> (block.getData()) + referenceHeaderBytes;

    for (int ch = 0; ch < channels; ++ch)
        std::memcpy (audio.getWritePointer (ch), samples + sizeof (float) * (size_t) ch * (size_t) frames, sizeof (float) * (size_t) frames);

    setReferenceDetails (fileName, sampleRate, std::move (audio));
    return true;
}

void EQMatcher::setStrength (float newStrength)
{
    if (std::isfinite (newStrength))
        strength.store (juce::jlimit (0.0f, 1.0f, newStrength), std::memory_order_release);
}

void EQMatcher::setNoiseFloor (float decibels)
{
    if (std::isfinite (decibels))
        noiseFloorDb.store (decibels, std::memory_order_release);
}

void EQMatcher::setSilenceThreshold (float decibels)
{
    if (std::isfinite (decibels))
        silenceThresholdDb.store (decibels, std::memory_order_release);
}

void EQMatcher::setInputSpectrum (const std::vector<float>& values, double sampleRate, EQMatchUpdatePolicy)
{
    publishInputSpectrum (values, sampleRate);
}

void EQMatcher::setInputContourSpectrum (const std::vector<float>& values, double sampleRate, EQMatchUpdatePolicy)
{
    publishInputSpectrum (values, sampleRate);
}

bool EQMatcher::analyzeAndSetInputSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                            const juce::AudioChannelSet&, EQMatchUpdatePolicy policy)
{
    const int size = getFftSize();
    const int order = juce::roundToInt (std::log2 ((double) size));

    if (buffer.getNumChannels() < 1 || buffer.getNumSamples() < 1 || sampleRate <= 0.0 || (1 << order) != size)
        return false;

    juce::dsp::FFT fft (order);
    std::vector<float> work ((size_t) size * 2);
    std::vector<float> sum ((size_t) size / 2 + 1, 0.0f);
    int frames = 0;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        for (int start = 0; start < buffer.getNumSamples(); start += size)
        {
            std::fill (work.begin(), work.end(), 0.0f);
            const int count = juce::jmin (size, buffer.getNumSamples() - start);
            std::memcpy (work.data(), buffer.getReadPointer (ch, start), sizeof (float) * (size_t) count);
            fft.performFrequencyOnlyForwardTransform (work.data());

            for (size_t bin = 0; bin < sum.size(); ++bin)
                sum[bin] += work[bin];

            ++frames;
        }
    }

    for (auto& value : sum)
        value /= (float) frames;

    setInputSpectrum (sum, sampleRate, policy);
    return true;
}

bool EQMatcher::updateCorrectionCurveForOfflineRender (const std::function<bool()>&, juce::String& error)
{
    if (! m_hasReference.load (std::memory_order_acquire))
        error = "no reference loaded";
    else if (! m_hasInputSpectrum.load (std::memory_order_acquire))
        error = "no input spectrum";
    else if (! m_isInitialized.load (std::memory_order_acquire))
        error = "matcher not prepared";
    else
        error = "no correction available";

    return false;
}

bool EQMatcher::hasActiveIR() const
{
    m_hasActiveIRCached.store (false, std::memory_order_release);
    return false;
}

juce::String EQMatcher::getReferenceFileName() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    return referenceFileName;
}

double EQMatcher::getReferenceSampleRate() const
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    return referenceSampleRate;
}

std::vector<float> EQMatcher::getPublishedInputSpectrum (double* sampleRate) const
{
    const std::lock_guard<std::mutex> lock (stateMutex);
    const auto& slot = spectrumSlots[(size_t) publishedSlot.load (std::memory_order_acquire)];

    if (sampleRate != nullptr)
        *sampleRate = slot.sampleRate;

    return slot.values;
}

void EQMatcher::updateReadyFlag() noexcept
{
    readyToProcess.store (m_hasReference.load (std::memory_order_acquire)
                              && m_hasInputSpectrum.load (std::memory_order_acquire)
                              && m_isInitialized.load (std::memory_order_acquire),
                          std::memory_order_release);
}

void EQMatcher::publishInputSpectrum (const std::vector<float>& values, double sampleRate)
{
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        const int next = 1 - publishedSlot.load (std::memory_order_acquire);
        spectrumSlots[(size_t) next].values = values;
        spectrumSlots[(size_t) next].sampleRate = sampleRate;
        publishedSlot.store (next, std::memory_order_release);
    }

    m_hasInputSpectrum.store (! values.empty(), std::memory_order_release);
    updateReadyFlag();
}

void EQMatcher::setReferenceDetails (const juce::String& fileName, double sampleRate, juce::AudioBuffer<float> audio)
{
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        referenceFileName = fileName;
        referenceSampleRate = sampleRate;
        referenceAudio = std::move (audio);
    }

    m_hasReference.store (true, std::memory_order_release);
    updateReadyFlag();
}
} // namespace LumoraAudio
