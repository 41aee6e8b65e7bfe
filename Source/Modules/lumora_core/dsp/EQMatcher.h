#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace LumoraAudio
{
/** Whether a spectrum change may leave a correction update to be done later. */
enum class EQMatchUpdatePolicy : int
{
    AsyncAllowed = 0,
    SynchronousNoAsync = 1
};

/** Matches the spectrum of a signal to that of a reference recording.

    This is the face the Input node drives: it keeps the reference, the input
    spectrum of the source, the matching strength and the analysis thresholds,
    and the flags that tell the node whether a correction can be applied. The
    base keeps the state and answers every query; it computes no correction of
    its own (process leaves the audio as it is and no impulse response ever
    becomes active), so an Input node over it passes its audio through. A
    matcher with its own analysis overrides the virtual operations.

    Threads: the message thread loads references and changes settings, the
    thread that prepares the node calls prepare, the audio thread calls process
    and reads the flags. The flags are atomics (release stores, acquire loads);
    the published input spectrum lives in two slots with an atomic index. */
class EQMatcher
{
public:
    static constexpr int defaultFftSize = 2048;

    EQMatcher() = default;
    virtual ~EQMatcher() = default;

    EQMatcher (const EQMatcher&) = delete;
    EQMatcher& operator= (const EQMatcher&) = delete;

    /** Prepares for a rate, block size and channel layout; marks the matcher
        initialised. */
    virtual void prepare (double sampleRate, int blockSize, int channels, const juce::AudioChannelSet& layout);

    /** Applies the current correction in place; nothing while not ready. */
    virtual void process (juce::dsp::AudioBlock<float>& block);

    /** Loads a reference recording; true on success. The base accepts any
        existing audio file that JUCE's basic formats can decode. */
    virtual bool loadReference (const juce::File& file);
    virtual void clearReference();

    /** The reference audio as text for state trees (empty without one). */
    virtual juce::String getReferenceAudioAsBase64() const;

    /** Restores a reference from getReferenceAudioAsBase64 text; false (and no
        reference) when it cannot be decoded. */
    virtual bool loadReferenceFromBase64 (const juce::String& data, const juce::String& fileName, double sampleRate);

    virtual void setStrength (float newStrength);
    virtual void setNoiseFloor (float decibels);
    virtual void setSilenceThreshold (float decibels);

    /** Stores the input spectrum; no values drop it. */
    virtual void setInputSpectrum (const std::vector<float>& values, double sampleRate, EQMatchUpdatePolicy policy);
    virtual void setInputContourSpectrum (const std::vector<float>& values, double sampleRate, EQMatchUpdatePolicy policy);

    /** Analyses the buffer and sets the result as the input spectrum; true on
        success. The base takes the mean magnitude per FFT bin over all channels. */
    virtual bool analyzeAndSetInputSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                             const juce::AudioChannelSet& layout, EQMatchUpdatePolicy policy);

    /** Computes and activates the correction synchronously; false with an error
        text when it cannot. The base computes none. */
    virtual bool updateCorrectionCurveForOfflineRender (const std::function<bool()>& shouldCancel, juce::String& error);

    /** True while a correction impulse response is active; refreshes the cache. */
    virtual bool hasActiveIR() const;

    /** Reference, input spectrum and initialisation all present (acquire). */
    bool isReadyToProcess() const noexcept { return readyToProcess.load (std::memory_order_acquire); }

    int getFftSize() const noexcept { return fftSize.load (std::memory_order_acquire); }
    float getNoiseFloor() const noexcept { return noiseFloorDb.load (std::memory_order_acquire); }
    float getSilenceThreshold() const noexcept { return silenceThresholdDb.load (std::memory_order_acquire); }
    float getStrength() const noexcept { return strength.load (std::memory_order_acquire); }
    double getPreparedSampleRate() const noexcept { return preparedSampleRate.load (std::memory_order_acquire); }

    juce::String getReferenceFileName() const;
    double getReferenceSampleRate() const;

    /** A copy of the published input spectrum and its sample rate. */
    std::vector<float> getPublishedInputSpectrum (double* sampleRate = nullptr) const;

    std::atomic<bool> m_hasReference { false };
    std::atomic<bool> m_hasInputSpectrum { false };
    std::atomic<bool> m_isInitialized { false };
    mutable std::atomic<bool> m_hasActiveIRCached { false };

protected:
    /** Recomputes the ready flag from the three flags it depends on. */
    void updateReadyFlag() noexcept;

    /** Publishes values into the free slot and flips the index. */
    void publishInputSpectrum (const std::vector<float>& values, double sampleRate);

    void setReferenceDetails (const juce::String& fileName, double sampleRate, juce::AudioBuffer<float> audio);

    std::atomic<bool> readyToProcess { false };
    std::atomic<int> fftSize { defaultFftSize };
    std::atomic<float> noiseFloorDb { -60.0f };
    std::atomic<float> silenceThresholdDb { -50.0f };
    std::atomic<float> strength { 1.0f };
    std::atomic<double> preparedSampleRate { 0.0 };

private:
    struct SpectrumSlot
    {
        std::vector<float> values;
        double sampleRate = 0.0;
    };

    mutable std::mutex stateMutex;
    std::array<SpectrumSlot, 2> spectrumSlots;
    std::atomic<int> publishedSlot { 0 };

    juce::String referenceFileName;
    double referenceSampleRate = 0.0;
    juce::AudioBuffer<float> referenceAudio;
};
} // namespace LumoraAudio
