#pragma once

#include "lumora_core/utils/WeakRefDispatchHelper.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace LumoraAudio
{
namespace detail
{
/** The settings of one analysis, copied from the matcher so that the analysis
    runs without its lock. */
struct AnalysisSnapshot
{
    int fftOrder = 11;
    int fftSize = 2048;
    float silenceThresholdDb = -65.0f;
    float noiseFloorDb = -60.0f;
};
} // namespace detail

/** Whether a spectrum change may leave a correction update to be done later. */
enum class EQMatchUpdatePolicy : int
{
    AsyncAllowed = 0,
    SynchronousNoAsync = 1
};

/** Matches the long-term spectrum of a signal to that of a reference recording.

    Two spectra (input and reference, linked over channels and level-normalised)
    become a correction curve: their ratio per bin, smoothed over a third of an
    octave, scaled by the strength, with a broadband compensation gain that keeps
    the level. The curve becomes a linear-phase impulse response of the FFT size
    (peak at N / 2, so the corrected signal is N / 2 samples late) that is loaded
    into the inactive one of two convolution slots; the audio thread switches to
    it at once or crossfades over N samples.

    Threads and locks, always taken in this order: the update mutex (preparation,
    correction updates, reference changes), the state mutex (spectra, settings,
    reference), the convolution spin lock (slots, crossfade, prepared spec).
    process() runs on the audio thread or a render thread: it only tries the spin
    lock once (skipping the correction for that block when busy), never takes the
    mutexes, never allocates and never logs. After a successful offline
    finalisation it waits for the lock instead, until the next prepare(), so that
    a render never has blocks without the filter's delay. Curve updates requested
    off the message thread are posted to it, holding the matcher by weak
    reference; the destructor waits for a running one (at most 5 s).

    The virtual operations are the ones a test double replaces. */
class EQMatcher
{
public:
    static constexpr int defaultFftSize = 2048;
    static constexpr int MAX_FFT_ORDER = 13;
    static constexpr int MAX_ANALYSIS_FFT_ORDER = 15;

    /** One set of convolution engines for every processed channel: one instance
        per group of 1 or 2 adjacent channels. */
    struct ConvolutionSlot
    {
        std::vector<std::unique_ptr<juce::dsp::Convolution>> instances;
        std::vector<int> channelStart;
        std::vector<int> channelCount;
    };

    struct Listener
    {
        virtual ~Listener() = default;
        virtual void onCorrectionCurveUpdated() = 0;
    };

    struct SpectrumAnalysisOptions
    {
        bool traceAnalysis = false;
        bool rawMagnitudes = false;
        bool excludeLfeChannels = true;
    };

    struct LinkedSpectrumAnalysisResult
    {
        std::vector<float> magnitudes;        // fftSize / 2 + 1 linear values, 1.0 = broadband level
        std::vector<float> flooredMagnitudes; // the same, at least the noise floor
        int channelCount = 0;
        int frameCount = 0;
        double sampleRate = 0.0;
        int fftSize = 0;
        float offsetDb = 0.0f;
    };

    EQMatcher();
    virtual ~EQMatcher();

    EQMatcher (const EQMatcher&) = delete;
    EQMatcher& operator= (const EQMatcher&) = delete;

    //==============================================================================
    // Preparation

    /** Chooses the FFT size for the rate (1024 up to 22050 Hz, 2048 for 32000 to
        48000, 4096 for 88200 and 96000, 8192 above; 1024 for NaN), the block size
        (at least 64) and the channel groups (LFE channels of a matching layout
        are never convolved). Rebuilds the convolution instances when groups, FFT
        order, rate or block size changed, and then recomputes the correction. */
    virtual void prepare (double sampleRate, int maximumBlockSize, int numChannels, const juce::AudioChannelSet& layout);

    /** Drops every impulse response and makes fresh convolution instances. */
    void reset();
    void invalidateAndRebuildConvolutions();

    /** True when every instance of the active slot holds the response last loaded. */
    virtual bool hasActiveIR() const;
    int getActiveIRSize() const;

    bool isReadyToProcess() const noexcept { return readyToProcess.load (std::memory_order_acquire); }
    bool hasActiveIRCached() const noexcept { return m_hasActiveIRCached.load (std::memory_order_acquire); }
    bool isInitialized() const noexcept { return m_isInitialized.load (std::memory_order_acquire); }

    /** FFT order for a rate by the matcher's rule: x = rate x 0.04267 x 0.9,
        10 up to 1024, 11 up to 2048, 12 up to 4096, else 13 (10 for NaN). */
    static int fftOrderForSampleRate (double sampleRate) noexcept;

    /** Analysis order for a buffer: the base order plus 2 when the buffer holds
        2^(base + 2) samples, plus 1 when it holds 2^(base + 1). */
    static int analysisFftOrderFor (double sampleRate, int numSamples) noexcept;

    //==============================================================================
    // Audio thread

    /** Applies the correction in place; leaves the block exactly as it came when
        it cannot (not ready, lock busy, block larger than prepared or with
        another channel count). Channels outside the groups pass unchanged. */
    virtual void process (juce::dsp::AudioBlock<float>& block);

    /** The linear-phase response of a curve (N_fft / 2 + 1 linear gains, or any
        count resampled onto them): zero-phase inverse FFT rotated by N / 2, DC
        gain equal to the curve's gain at 0 Hz. The rate is not used. */
    std::vector<float> generateLinearPhaseIR (const std::vector<float>& curve, double sampleRate = 0.0);

    /** Offline only; the caller holds the convolution lock. Drives every instance
        of slot until it reports expectedIRSize, for at most 5 s. */
    bool materializePendingIRInSlot (ConvolutionSlot& slot, int expectedIRSize,
                                     const std::function<bool()>& isCancelled, juce::String& errorMessage);

    //==============================================================================
    // Analysis

    /** The linked-channel spectrum of a whole recording (unfloored magnitudes), or
        empty when nothing could be analysed. The last argument is not used. */
    std::vector<float> analyzeSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                        const juce::AudioChannelSet& layout, bool traceAnalysis, bool unused = false);

    /** Analyses the buffer and sets the result as the input spectrum; false (and
        an empty input spectrum) when nothing could be analysed. */
    virtual bool analyzeAndSetInputSpectrum (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                             const juce::AudioChannelSet& layout, EQMatchUpdatePolicy policy);

    //==============================================================================
    // Correction

    /** Recomputes the correction from the published spectra; unforced it does
        nothing when the current spectra were already applied. */
    void updateCorrectionCurve (bool force);

    /** Computes and activates the correction on the calling thread, without
        crossfade; false with a sentence in error when it cannot. */
    virtual bool updateCorrectionCurveForOfflineRender (const std::function<bool()>& shouldCancel, juce::String& error);

    /** The same for a live matcher; hands the switch to the audio thread when a
        crossfade is possible. Never fails its caller. */
    void forceUpdateCorrectionCurve();

    void addListener (Listener* listener) { listeners.add (listener); }
    void removeListener (Listener* listener) { listeners.remove (listener); }

    //==============================================================================
    // Settings

    /** A spectrum analysed elsewhere: sanitised, level-normalised, then handed to
        setInputContourSpectrum. Empty drops the input spectrum. */
    virtual void setInputSpectrum (const std::vector<float>& values, double sampleRate,
                                   EQMatchUpdatePolicy policy = EQMatchUpdatePolicy::AsyncAllowed);

    /** An already level-normalised spectrum: stored, floored and published; with
        AsyncAllowed, a reference and a prepared matcher, posts one update. */
    virtual void setInputContourSpectrum (const std::vector<float>& values, double sampleRate, EQMatchUpdatePolicy policy);

    /** dB, kept in -100 .. -20; non-finite values are ignored. */
    virtual void setNoiseFloor (float decibels);
    /** dB, kept in -70 .. -30 (frames below it are not analysed); non-finite ignored. */
    virtual void setSilenceThreshold (float decibels);
    /** 0 .. 1 (the curve's dB values are scaled by it); non-finite ignored. */
    virtual void setStrength (float newStrength);

    float getNoiseFloor() const noexcept { return noiseFloorDb.load (std::memory_order_acquire); }
    float getSilenceThreshold() const noexcept { return silenceThresholdDb.load (std::memory_order_acquire); }
    float getStrength() const noexcept { return strength.load (std::memory_order_acquire); }
    int getFftSize() const noexcept { return fftSize.load (std::memory_order_acquire); }
    double getPreparedSampleRate() const noexcept { return preparedSampleRate.load (std::memory_order_acquire); }
    int getPreparedBlockSize() const;
    double getAnalysisSampleRate() const;

    /** Copies of the current published record, taken under the state mutex. */
    std::vector<float> getInputSpectrum() const;
    std::vector<float> getCorrectionCurve() const;
    std::vector<float> getReferenceSpectrum() const;
    std::vector<float> getPublishedInputSpectrum (double* sampleRate = nullptr) const;

    /** The output gain of the newest correction. */
    float getTargetGain() const noexcept { return m_targetGain.load (std::memory_order_acquire); }

    /** (first channel, channel count) of every convolved group. */
    std::vector<std::pair<int, int>> getChannelGroups() const;
    bool isCrossfadeActive() const;

    //==============================================================================
    // Reference

    /** Reads, checks and analyses an audio file; true when it became the
        reference. A failure leaves the previous reference as it was. */
    virtual bool loadReference (const juce::File& file);
    virtual void clearReference();
    bool hasReference() const noexcept { return m_hasReference.load (std::memory_order_acquire); }

    /** The reference audio as JUCE memory-block text for state trees (empty
        without one): a 16-byte little-endian header (int32 channel count,
        int32 samples per channel, float64 rate in Hz), then the samples as
        32-bit floats, each channel in turn. */
    virtual juce::String getReferenceAudioAsBase64() const;

    /** Restores a reference from getReferenceAudioAsBase64 text and analyses it.
        The header's rate is used when it is above 0 and at most 384000 Hz,
        else `sampleRate` under the same rule. False, with a rate-limited
        warning that names `fileName` and the cause, when the text does not
        decode, the header is short or out of range, the samples are short
        (extra bytes are ignored) or the analysis is empty; the matcher is then
        unchanged. The path of a restored reference is empty. */
    virtual bool loadReferenceFromBase64 (const juce::String& data, const juce::String& fileName, double sampleRate);

    juce::String getReferenceFileName() const;
    juce::String getReferencePath() const;
    double getReferenceSampleRate() const;
    int getReferenceNumSamples() const;

    /** The spin lock that process() tries; tests hold it to see a busy block pass. */
    juce::SpinLock& getConvolutionLockForTesting() noexcept { return m_convolutionLock; }

    std::atomic<bool> m_hasReference { false };
    std::atomic<bool> m_hasInputSpectrum { false };
    std::atomic<bool> m_isInitialized { false };
    mutable std::atomic<bool> m_hasActiveIRCached { false };
    std::atomic<int> m_pendingAsyncUpdates { 0 };

protected:
    /** Recomputes the ready flag from the three flags it depends on. */
    void updateReadyFlag() noexcept;

    std::atomic<bool> readyToProcess { false };
    std::atomic<int> fftSize { defaultFftSize };
    std::atomic<float> noiseFloorDb { -60.0f };
    std::atomic<float> silenceThresholdDb { -65.0f };
    std::atomic<float> strength { 1.0f };
    std::atomic<double> preparedSampleRate { 48000.0 };

private:
    struct PublishedSpectra
    {
        std::vector<float> referenceSpectrum;
        std::vector<float> inputSpectrum;
        std::vector<float> correctionCurve;
        double inputSampleRate = 48000.0;
    };

    struct ReferenceCandidate
    {
        juce::AudioBuffer<float> audio;
        double sampleRate = 0.0;
        juce::AudioChannelSet layout;
        juce::String name;
        juce::String path;
    };

    enum class PostKind
    {
        input,
        noiseFloor,
        silenceThreshold,
        strength
    };

    const PublishedSpectra& currentRecord() const noexcept;
    void publishSpectrumData (std::vector<float> referenceSpectrum, std::vector<float> inputSpectrum,
                              std::vector<float> correctionCurve, double inputSampleRate);
    double resolveInputRate (double sampleRate) const noexcept;
    void clearInputSpectrum();
    void postUpdate (PostKind kind);
    bool isStopping() const noexcept;

    /** The analysis settings for a buffer, copied under the state mutex; also
        records the rate as the last analysis rate. */
    detail::AnalysisSnapshot takeAnalysisSnapshot (double sampleRate, int numSamples);

    /** Analyses a candidate and, on success only, makes it the reference. */
    bool commitReference (ReferenceCandidate candidate, bool traceAnalysis, const char* emptySpectrumKey,
                          const juce::String& emptySpectrumMessage);

    void loadIRIntoInactiveSlot (const std::vector<float>& ir);
    void renewInactiveSlot();
    void createMissingInstances (ConvolutionSlot& slot);
    bool activatePendingIRIfReady (ConvolutionSlot*& slot, int& activeIndex) noexcept;
    void stopCrossfade() noexcept;
    void switchTo (int index) noexcept;
    bool activeSlotHoldsExpectedIR() const;

    static bool isSlotReady (const ConvolutionSlot& slot);
    static void convolveSlot (ConvolutionSlot& slot, juce::dsp::AudioBlock<float>& block) noexcept;

    // The engines of one matcher share one loader thread. Declared before the
    // slots so that it outlives every engine that posts to it.
    juce::dsp::ConvolutionMessageQueue m_convolutionQueue;

    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> m_quiesceState;
    std::atomic<int> m_inputUpdatePolicy { 0 };

    std::array<ConvolutionSlot, 2> m_slots;
    std::atomic<int> m_activeSlotIndex { 0 };
    std::array<bool, 2> m_slotNeedsRebuild { { false, false } };
    std::atomic<bool> m_newIRAvailable { false };
    std::vector<int> m_includedChannels;
    std::array<std::atomic<float>, 2> m_slotGain { { 1.0f, 1.0f } };
    bool m_crossfadeActive = false;
    int m_crossfadeRemaining = 0;
    int m_crossfadeLength = 0;
    std::atomic<bool> m_activateWithoutCrossfade { false };
    std::atomic<bool> m_waitForLockInProcess { false };

    std::vector<float> m_rawInputSpectrum;
    std::vector<float> m_rawReferenceSpectrum;
    std::array<PublishedSpectra, 2> m_publishedSpectra;
    std::atomic<int> m_publishedIndex { 0 };

    juce::String m_referenceName;
    juce::String m_referencePath;
    juce::AudioBuffer<float> m_referenceAudio;
    double m_referenceSampleRate = 48000.0;
    juce::AudioChannelSet m_referenceLayout;

    int m_fftOrder = 11;
    double m_analysisSampleRate = 48000.0;
    std::atomic<float> m_targetGain { 1.0f };
    float m_currentGain = 1.0f;

    std::atomic<bool> m_strengthUpdatePending { false };
    std::atomic<bool> m_noiseFloorUpdatePending { false };
    std::atomic<bool> m_silenceThresholdUpdatePending { false };

    juce::dsp::ProcessSpec m_preparedSpec { 0.0, 0, 0 };
    bool m_hasPreparedSpec = false;
    juce::AudioBuffer<float> m_crossfadeBuffer;

    juce::CriticalSection m_stateLock;
    mutable juce::SpinLock m_convolutionLock;
    juce::CriticalSection m_updateLock;

    std::atomic<bool> m_isShuttingDown { false };
    std::atomic<std::int64_t> m_expectedIRSize { 0 };
    std::atomic<int> m_spectrumGeneration { 0 };
    std::atomic<int> m_appliedGeneration { -1 };

    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_WEAK_REFERENCEABLE (EQMatcher)
};
} // namespace LumoraAudio
