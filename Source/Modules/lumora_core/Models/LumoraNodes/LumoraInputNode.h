#pragma once

#include "lumora_core/Models/IInputSpeedNode.h"
#include "lumora_core/Models/LoudnessConsumer.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"
#include "lumora_core/Models/LumoraNodes/SpectrumDataProvider.h"
#include "lumora_core/dsp/EQMatcher.h"
#include "lumora_core/utils/FileIdentity.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct InputNodeProcessing;

namespace LumoraNodes
{
/** The graph's Input node: it stands for the audio file being previewed or
    rendered, and everything downstream receives the file's audio through it.

    Each block is copied from the internal input node (the node that delivers the
    file's audio), then faded in and out at its place in the file, scaled by the
    input-normalisation gain and EQ-matched to a reference recording, in that
    order. The audio thread reads parameters through raw-value handles resolved
    when the node is prepared and through published atomics; it takes no lock
    but a try-lock for the speed poll.

    Re-preparation (prepareToPlay, reinitialiseChannelDependentState) raises a
    preparing flag and waits for a running block to leave before it touches the
    EQ matcher or the gain smoothers; a block that starts while the flag is
    raised skips its gain and EQ stages. Blocks are counted in the generation's
    reader counter unless the generation is being destroyed. */
class LumoraInputNode : public LumoraAudioNode,
                        public ::LoudnessConsumer,
                        public SpectrumDataProvider,
                        public lumora::IInputSpeedNode,
                        public lumora::graph::GenerationGuardedNode
{
public:
    using PlaybackSpeedChangedCallback = std::function<void (double newSpeed)>;

    enum class FadeCurve : std::int32_t
    {
        Linear = 0,
        Logarithmic = 1,
        Exponential = 2,
        SCurve = 3,
        Cosine = 4,
        EqualPower = 5,
        Parabolic = 6,
        SquareRoot = 7
    };

    struct NormalizationSettings
    {
        NormalizationType normalizationType = NormalizationType::None;
        float targetLoudness = -14.0f;
        float sourcePeak = 0.0f;
        float sourceRMS = 0.0f;
        float sourceLUFS = -70.0f;
    };

    using FadeChangedCallback = std::function<void (double lengthMs, FadeCurve curve, bool isFadeIn)>;

    explicit LumoraInputNode (unsigned int nodeIdToUse);

    /** With a matcher of the caller's choosing (a matcher with its own analysis,
        or a test double). */
    LumoraInputNode (unsigned int nodeIdToUse, std::unique_ptr<LumoraAudio::EQMatcher> matcher);

    ~LumoraInputNode() override;

    //==============================================================================
    // State
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& tree) override;

    //==============================================================================
    // Processing-graph node
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override { return true; }
    std::vector<lumora::graph::Node*> getDirectInputNodes() override;

    using LumoraAudioNode::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    void flushPendingParameterChangesForRender() override;
    std::uint64_t computeParameterHash() const override;
    int getNumInputChannels() const override { return 0; }
    int getNumOutputChannels() const override { return outputChannelCount; }
    int getLatencySamples() const override;
    juce::String getDescription() const override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info) override;
    OfflineRenderCapabilities getOfflineRenderCapabilities() const override;
    void updateChannelConfiguration (int inputChannels, int outputChannels) override;
    OfflineRenderPreparationResult prepareForOfflineRender (const OfflineRenderPreparationContext& context) override;

    //==============================================================================
    // Speed
    float getPlaybackSpeedParameterValue() const override;
    void setPlaybackSpeedParameterValue (float speed) override;
    void setPlaybackSpeedChangedCallback (PlaybackSpeedChangedCallback callback) override;

    /** Hands a speed change straight to the installed callback (nothing when none). */
    void notifyPlaybackSpeedChanged (double newSpeed);

    /** Clamps to 0.25..4, publishes and writes the parameter, then notifies. */
    void setPlaybackSpeed (double speed);
    void schedulePlaybackSpeedCallback (double speed, bool forceAsync);

    //==============================================================================
    // Loudness
    void setSourceLoudness (float peak, float rms, float lufs) override;
    bool needsLoudnessData() const override;
    bool hasValidSourceLoudnessForRender() const override;
    std::uint64_t getRenderGenerationToken() const override { return renderGenerationToken.load (std::memory_order_acquire); }

    /** Recomputes normalizationGain from the published type, target and source levels. */
    void calculateNormalizationGain() const;
    float getNormalizationGain() const noexcept { return normalizationGain.load (std::memory_order_acquire); }

    void applyNormalizationSettingsInternal (const NormalizationSettings& settings);
    void refreshParameterCachesFromAPVTS();

    //==============================================================================
    // Channels
    void reinitialiseChannelDependentState (int channels);
    void scheduleTopologyNotification();

    /** Set by the preview session, the render pipeline and the batch run, which
        then call updateChannelConfiguration with the same count. */
    int forcedChannelCount = -1;
    int outputChannelCount = 2;

    //==============================================================================
    // Source
    void setInternalInputNode (lumora::graph::Node* node);
    void setInternalInputNode (std::shared_ptr<lumora::graph::Node> node);
    lumora::graph::Node* getInternalInputNode() const noexcept { return internalInputNode.load (std::memory_order_acquire); }

    /** Frees the memory of both work buffers; graph teardown calls it under the
        graph lock. The second buffer is emptied when either counter is positive
        or it still holds memory, and both counters end at 0. */
    void releaseWorkBuffers();
    const juce::AudioBuffer<float>& getWorkBuffer() const noexcept { return workBuffer; }
    const juce::AudioBuffer<float>& getScratchBuffer() const noexcept { return scratchBuffer; }
    std::int32_t getScratchValidChannels() const noexcept { return scratchValidChannels.load(); }
    std::int32_t getScratchValidSamples() const noexcept { return scratchValidSamples.load(); }

    /** Sizes the multichannel work buffer for the block size. */
    bool prepareProcessing (double sampleRate, int blockSize) override;

    //==============================================================================
    // Fades
    static float calculateFadeGain (float position, FadeCurve curve);
    void applyFades (juce::AudioBuffer<float>& buffer, std::int64_t filePositionOfFirstSample, int numSamples, double sampleRate);
    void setFadeIn (double lengthMs, FadeCurve curve);
    void setFadeOut (double lengthMs, FadeCurve curve);
    void applyFadeOut (double lengthMs, FadeCurve curve, bool writeParameters);
    void setFadeChangedCallback (FadeChangedCallback callback) { fadeChangedCallback = std::move (callback); }
    bool hasFadeChangedCallback() const noexcept { return static_cast<bool> (fadeChangedCallback); }

    //==============================================================================
    // EQ matching
    bool loadEQMatchReference (const juce::File& file);
    void clearEQMatchReference();
    void setFileFrequencyData (const std::vector<float>& spectrum, double sampleRate);

    /** Turns EQ matching on (the enabled flag and "eqMatchEnabled", host
        notified) when the matcher is ready and holds a reference; for whoever
        hands the matcher a new input spectrum. True when it was turned on. */
    bool enableEQMatchingWhenReady();
    bool analyzeInputFileForEQMatching (const juce::File& file, LumoraAudio::EQMatchUpdatePolicy policy, std::atomic<bool>* cancelFlag);
    bool analyzeBufferForEQMatching (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                     const juce::AudioChannelSet& layout, LumoraAudio::EQMatchUpdatePolicy policy);
    LumoraAudio::EQMatcher& getEQMatcher() noexcept { return *eqMatcher; }
    bool isEQMatchingEnabled() const noexcept { return m_eqMatchingEnabled.load (std::memory_order_acquire); }
    float getEQMatchStrengthValue() const noexcept { return eqMatchStrengthValue.load (std::memory_order_acquire); }

    //==============================================================================
    // Published state, read by the offline input and the preview
    int getActiveNormalizationType() const noexcept { return activeNormalizationType.load (std::memory_order_acquire); }
    float getActiveNormalizationTarget() const noexcept { return activeNormalizationTarget.load (std::memory_order_acquire); }
    bool isNormalizationGainDirty() const noexcept { return normalizationGainDirty.load (std::memory_order_acquire); }
    NormalizationSettings getNormalizationSettings() const;
    double getActiveFadeInMs() const noexcept { return activeFadeInMs.load (std::memory_order_acquire); }
    double getActiveFadeOutMs() const noexcept { return activeFadeOutMs.load (std::memory_order_acquire); }
    int getActiveFadeInCurve() const noexcept { return activeFadeInCurve.load (std::memory_order_acquire); }
    int getActiveFadeOutCurve() const noexcept { return activeFadeOutCurve.load (std::memory_order_acquire); }
    double getActivePlaybackSpeed() const noexcept { return activePlaybackSpeed.load (std::memory_order_acquire); }
    juce::AudioChannelSet getEQAnalysisLayout() const { return eqAnalysisLayout; }
    int getPreparedChannelCount() const noexcept { return preparedChannelCount; }
    int getNumGainSmoothers() const noexcept { return (int) gainSmoothers.size(); }

    /** Zero-copy events reported so far, of the source-empty or the
        destination-full kind (at most 8 each over the node's life). */
    std::uint32_t getZeroCopyReportCount (bool sourceEmpty) const noexcept
    {
        return (sourceEmpty ? sourceZeroFrameReports : destinationZeroFrameReports).load (std::memory_order_acquire);
    }

    /** Marks one block of work on the node's gain and EQ state (its own process,
        or the offline input running the node's stages on a render thread).
        While it lives a re-preparation waits for it; when a re-preparation was
        already open as it began, the block must skip the gain and EQ stages. */
    class BlockScope
    {
    public:
        explicit BlockScope (LumoraInputNode& n) noexcept : node (n)
        {
            node.blocksInUse.fetch_add (1, std::memory_order_seq_cst);
            gainAndEqAllowed = ! node.channelStatePreparing.load (std::memory_order_seq_cst);
        }

        ~BlockScope() { node.blocksInUse.fetch_sub (1, std::memory_order_seq_cst); }

        bool mayRunGainAndEq() const noexcept { return gainAndEqAllowed; }

        BlockScope (const BlockScope&) = delete;
        BlockScope& operator= (const BlockScope&) = delete;

    private:
        LumoraInputNode& node;
        bool gainAndEqAllowed = false;
    };

    /** True while a re-preparation of the channel-dependent state is open. */
    bool isPreparingChannelState() const noexcept { return channelStatePreparing.load (std::memory_order_seq_cst); }

    std::atomic<std::int64_t> sourceLengthSamples { 0 };
    std::atomic<double> sourceDurationSeconds { 0.0 };
    std::atomic<std::int64_t> filePosition { 0 };
    std::atomic<double> clipStartSeconds { 0.0 };
    std::atomic<double> clipOffsetSeconds { 0.0 };
    std::atomic<std::int64_t> blockStartPosition { 0 };

    static constexpr int maxChannels = 32;
    static constexpr int maxZeroCopyReportsPerKind = 8;

private:
    friend struct ::InputNodeProcessing;

    class FadeParameterListener;
    class EQMatchParameterListener;
    class CallbackTimer;
    class ChannelStatePrepareScope;

    struct ParameterCache
    {
        std::atomic<float>* raw = nullptr;
        juce::NormalisableRange<float> range;
        float normalised = 0.0f;
    };

    enum CacheIndex
    {
        speedCache = 0,
        fadeInTimeCache,
        fadeInCurveCache,
        fadeOutTimeCache,
        fadeOutCurveCache,
        normTypeCache,
        normTargetCache,
        eqEnabledCache,
        eqStrengthCache,
        numCaches
    };

    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();
    juce::AudioProcessorValueTreeState* parameterState() const noexcept;
    juce::RangedAudioParameter* findParameter (const juce::String& id) const;
    void setParameterHostNotifying (const juce::String& id, float plainValue);

    void flushFadeParameters();
    bool applyFadeIn (double lengthMs, FadeCurve curve, bool writeParameters);
    bool applyFadeStep (bool isFadeIn, double lengthMs, FadeCurve curve, bool writeParameters);
    void postFadeWriteBack (bool isFadeIn);
    void publishCurveTables();

    void resetGainSmoothers (double sampleRate);
    void prepareEQMatcherFor (double sampleRate, int blockSize, int channels);
    void reportZeroCopy (bool sourceEmpty, const lumora::graph::Node::ProcessContext& context,
                         int sourceFrames, int sourceChannels, double blockRate);
    void pollParameters();
    void pollPlaybackSpeed();
    void timerTick();
    bool renderTraceEnabled() const;

    //==============================================================================
    NormalizationSettings normalizationSettings;
    std::atomic<float> sourcePeak { 0.0f };
    std::atomic<float> sourceRMS { 0.0f };
    std::atomic<float> sourceLUFS { -70.0f };

    std::atomic<std::uint64_t> renderGenerationToken { 0 };
    std::atomic<bool> sourceLoudnessValid { false };
    mutable std::atomic<float> normalizationGain { 1.0f };
    std::atomic<bool> normalizationGainDirty { true };

    std::atomic<int> activeNormalizationType { 0 };
    std::atomic<float> activeNormalizationTarget { -23.0f };

    mutable std::recursive_mutex referenceIdentityMutex;
    std::unique_ptr<LumoraAudio::EQMatcher> eqMatcher;

    std::atomic<bool> m_eqMatchingEnabled { false };
    std::atomic<float> eqMatchStrengthValue { 1.0f };
    juce::AudioChannelSet eqAnalysisLayout;
    lumora::FileIdentity referenceIdentity;

    std::atomic<double> activeFadeInMs { 0.0 };
    std::atomic<double> activeFadeOutMs { 0.0 };
    std::atomic<int> activeFadeInCurve { 0 };
    std::atomic<int> activeFadeOutCurve { 0 };
    FadeChangedCallback fadeChangedCallback;

    std::unique_ptr<FadeParameterListener> fadeListener;
    std::atomic<bool> suppressFadeListener { false };
    std::unique_ptr<EQMatchParameterListener> eqMatchListener;

    double currentSampleRate = 44100.0;
    std::atomic<std::uint32_t> destinationZeroFrameReports { 0 };
    std::atomic<std::uint32_t> sourceZeroFrameReports { 0 };
    std::atomic<double> activePlaybackSpeed { 1.0 };
    std::atomic<double> pendingPlaybackSpeed { 1.0 };
    std::atomic<bool> speedCallbackPending { false };
    std::atomic<bool> speedCallbackDelivered { false };
    std::atomic<std::shared_ptr<PlaybackSpeedChangedCallback>> playbackSpeedCallback;
    std::mutex playbackSpeedMutex;
    juce::SpinLock internalInputNodeLock;
    std::vector<std::shared_ptr<lumora::graph::Node>> retiredInternalInputNodes;
    std::atomic<lumora::graph::Node*> internalInputNode { nullptr };
    std::shared_ptr<lumora::graph::Node> internalInputNodeOwner;
    std::array<float*, maxChannels> fadeChannelPointers {};
    std::array<float*, maxChannels> spectrumChannelPointers {};

    std::array<ParameterCache, numCaches> caches;

    std::vector<juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>> gainSmoothers;
    int preparedBlockSizeForChannels = 0;
    int preparedChannelCount = 0;
    std::atomic<const float*> fadeInCurveTable { nullptr };
    std::atomic<const float*> fadeOutCurveTable { nullptr };
    std::unique_ptr<CallbackTimer> callbackTimer;

    // Keeps re-preparation and block processing apart.
    std::recursive_mutex channelStateMutex;
    int channelStatePrepareDepth = 0;
    std::atomic<bool> channelStatePreparing { false };
    std::atomic<int> blocksInUse { 0 };

    juce::AudioBuffer<float> workBuffer;
    juce::AudioBuffer<float> scratchBuffer;
    std::atomic<std::int32_t> scratchValidChannels { 0 };
    std::atomic<std::int32_t> scratchValidSamples { 0 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (LumoraInputNode)
    JUCE_DECLARE_NON_COPYABLE (LumoraInputNode)
};
} // namespace LumoraNodes
