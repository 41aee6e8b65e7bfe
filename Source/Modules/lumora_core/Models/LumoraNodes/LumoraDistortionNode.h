#pragma once

#include "lumora_core/Models/LumoraNodes/DistortionParameters.h"
#include "lumora_core/Models/LumoraNodes/InputProvider.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"
#include "lumora_core/Models/LumoraNodes/SpectrumDataProvider.h"
#include "lumora_core/dsp/DistortionMode.h"
#include "lumora_core/dsp/DistortionPresets.h"
#include "lumora_core/dsp/OversamplingManager.h"
#include "lumora_core/dsp/RMSMeter.h"
#include "lumora_core/dsp/RealTimeSafetyValidator.h"
#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

namespace LumoraDSP::DistortionAlgorithms
{
/** Output makeup per mode, Soft Clip to Sine. */
inline constexpr float K_MODE_MAKEUP[6] = { 0.760852f, 0.727277f, 0.620941f, 0.760852f, 1.0f, 0.646621f };

/** The makeup of a mode, limited to 0.1..1; 1 outside 0..5. */
float makeupFor (int mode) noexcept;
} // namespace LumoraDSP::DistortionAlgorithms

namespace LumoraNodes
{
/** The waveshaping effect (type "Distortion"): six modes (soft clip with tube
    colouring, hard clip, foldback, bitcrusher, rectifier, sine), drive, pre and
    post gain, a low-pass tone, DC blocking, oversampling by a chosen or automatic
    factor, and the base's dry/wet "mix".

    The block chain: input copy, smoothing, oversampler request, sanitising,
    subsonic high-pass, pre-gain, the shaper (oversampled where the mode and the
    block allow it, otherwise at the base rate delayed by the reported latency, so
    that the wet signal keeps time with the dry path whichever way a block goes),
    post-gain, tone, DC blocking, a ±1 safety clip and the meters.

    Threads: setters and state on the message thread; the chain on the audio or
    render thread, where it tries signalChainLock once and passes the block
    through unprocessed when it is busy. Preparation and channel changes wait for
    that lock around their resets. Oversampler rebuilds asked for by the chain run
    on the message thread (dropped when no message loop runs). */
class LumoraDistortionNode : public LumoraAudioNode,
                             public InputProvider,
                             public SpectrumDataProvider,
                             public IDistortionPresetTarget
{
public:
    static constexpr int maxChannels = 36;
    static constexpr int workCapacity = 8192;
    static constexpr int oversamplerChannels = 8;
    static constexpr int fadeLength = 32;
    static constexpr float MIN_TONE = DistortionParameters::toneCutoff.minimum;
    static constexpr float MAX_TONE = DistortionParameters::toneCutoff.maximum;

    struct ModeDescriptor
    {
        DistortionMode mode;
        const char* name;
        LumoraDSP::OversamplingQuality autoOversampling;
        bool hasTubeControls;
        bool hasBitcrusherControls;
        bool forcesDCBlocking;
    };

    static const ModeDescriptor kModeDescriptors[6];

    struct UIParameterSnapshot
    {
        float drive = 3.0f;
        int mode = 0;
        float preGain = 0.0f;
        float postGain = 0.0f;
        float tone = 2000.0f;
        bool valid = false;
    };

    struct AdaaState
    {
        float previousInput = 0.0f;
        float previousAntiderivative = 0.0f;
        bool hasPrevious = false;
    };

    struct BitcrusherState
    {
        float held = 0.0f;
        double phase = 1.0;
    };

    /** What the chain hands the shaper for one block. */
    struct ProcessingParams
    {
        int baseLength = 0;
        int lastIndex = 0;
        const float* driveValues = nullptr;
        const float* asymmetryValues = nullptr;
        const float* harmonicsValues = nullptr;
        bool fadeActive = false;
        float fadeProgress = 0.0f;
        float bitDepth = 8.0f;
        double holdRate = 48000.0;
        int fadeFromMode = 0;
        float fadeFromMakeup = 1.0f;
        int fadeToMode = 0;
        float fadeToMakeup = 1.0f;
        int mode = 0;
        float makeup = 1.0f;
        float peakDifference = 0.0f;
        /** Base-rate index of the block's first sample among the per-sample values
            (non-zero for the later chunks of a long block). */
        int parameterOffset = 0;
        /** Quantisation step of the bitcrusher (0: none) and its inverse; set by applyDistortion. */
        float quantStep = 0.0f;
        float inverseQuantStep = 0.0f;
    };

    class OversamplerRebuildInvoker : public juce::AsyncUpdater
    {
    public:
        explicit OversamplerRebuildInvoker (LumoraDistortionNode& ownerToUse) : owner (ownerToUse) {}
        ~OversamplerRebuildInvoker() override { cancelPendingUpdate(); }
        void handleAsyncUpdate() override;

    private:
        LumoraDistortionNode& owner;
    };

    LumoraDistortionNode (unsigned int nodeId, DistortionMode mode = DistortionMode::SoftClip, float drive = 3.0f);
    ~LumoraDistortionNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createDistortionParameterLayout();
    static juce::StringArray getModeNames();
    static juce::String getDistortionModeName (int mode);
    static juce::String getOversamplingQualityName (int quality);

    //==============================================================================
    void setDistortionMode (DistortionMode mode) override;
    DistortionMode getDistortionMode() const;
    void setDrive (float drive) override;
    float getDrive() const;
    void setPreGain (float dB) override;
    float getPreGain() const;
    void setPostGain (float dB) override;
    float getPostGain() const;
    void setTone (float hz) override;
    float getTone() const;
    void setTubeAsymmetry (float amount) override;
    float getTubeAsymmetry() const;
    void setTubeHarmonics (float amount) override;
    float getTubeHarmonics() const;
    void setBitDepth (float bits) override;
    float getBitDepth() const;
    void setSampleRateReduction (float amount) override;
    float getSampleRateReduction() const;
    void setOversamplingQuality (LumoraDSP::OversamplingQuality quality) override;
    LumoraDSP::OversamplingQuality getOversamplingQuality() const;
    void setDCBlockingEnabled (bool enabled) override;
    bool isDCBlockingEnabled() const;
    void setMix (float mix) override;
    void setToneMusical (float travel);
    float getToneMusical() const;

    /** The quality the oversampler is to run at: "Auto" resolved through the mode. */
    LumoraDSP::OversamplingQuality getEffectiveOversamplingQuality() const;

    void cacheParameterPointers();
    void updateUIParameterSnapshot() const;
    UIParameterSnapshot getUIParameterSnapshot() const;
    double getCurrentSampleRate() const noexcept { return preparedSampleRate; }
    LumoraDSP::DistortionPresetManager& getPresetManager() noexcept { return *presetManager; }

    //==============================================================================
    juce::ValueTree saveState() const override { return LumoraAudioNode::saveState(); }
    /** Refuses invalid trees and trees not of type "LumoraNode"; a "PARAM" tone
        from 0 to 1 is a control position and loads as 100 × 160^v Hz. */
    bool loadState (const juce::ValueTree& tree) override;
    void process (lumora::graph::Node::ProcessContext& context) override;
    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    void onBypassChanged (bool isNowBypassed) override;
    void onBypassedProcess() override;
    /** The oversampler's latency while it oversamples by 2 or more, else 0. */
    int getLatencySamples() const override;
    /** "Distortion (ID: <id>)". */
    juce::String getDescription() const override;
    bool prepareProcessing (double rate, int blockSize) override;
    void updateChannelConfiguration (int numInputChannels, int numOutputChannels) override;

    bool setInputNodeId (NodeID id) noexcept { inputNodeId.store (id, std::memory_order_release); return true; }
    NodeID getInputNodeId() const override { return inputNodeId.load (std::memory_order_acquire); }

    //==============================================================================
    /** The unified graph's entry: the wet signal in place. */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;
    /** The same over a block of channel pointers (up to 36 channels without a
        juce::AudioBuffer, which allocates its pointer table from 32 channels). */
    void processBlock (juce::dsp::AudioBlock<float> block) noexcept;

    /** The shaper over one block, at the base rate or oversampled. */
    void applyDistortion (ProcessingParams& params, juce::dsp::AudioBlock<float> block) noexcept;

    /** Clears the shaper's channel memories and the mode crossfade. */
    void resetShaperState() noexcept;

    void requestOversamplerRebuild (double rate, int blockSize, int channels, int quality, bool linearPhase) noexcept;
    void performOversamplerRebuild();

    //==============================================================================
    LumoraDSP::OversamplingManager* getOversampler() const noexcept { return oversampler.get(); }
    const LumoraDSP::RealTimeErrorReporter& getErrorReporter() const noexcept { return errorReporter; }
    const LumoraDSP::RealTimeSafetyValidator& getSafetyValidator() const noexcept { return safetyValidator; }
    const SmoothedParameterManager& getSmoothedParameters() const noexcept { return smoothedParams; }
    SmoothedParameterManager& getSmoothedParameters() noexcept { return smoothedParams; }
    juce::dsp::Gain<float>& getPreGainStage() noexcept { return preGain; }
    juce::dsp::Gain<float>& getPostGainStage() noexcept { return postGain; }
    float getToneFilterCutoff() const noexcept { return toneFilter.getCutoffFrequency(); }
    int getDriveKey() const noexcept { return driveKey; }
    int getToneKey() const noexcept { return toneKey; }
    int getTubeAsymmetryKey() const noexcept { return tubeAsymmetryKey; }
    int getTubeHarmonicsKey() const noexcept { return tubeHarmonicsKey; }
    bool isRebuildRequested() const noexcept { return pendingOversampling.rebuildRequested.load (std::memory_order_acquire); }
    int getPreparedOversamplingChannels() const noexcept { return preparedOversampling.channels; }

    float getInputPeak() const noexcept { return inputPeak.load (std::memory_order_acquire); }
    float getOutputPeak() const noexcept { return outputPeak.load (std::memory_order_acquire); }
    float getShaperPeakDifference() const noexcept { return shaperPeakDifference.load (std::memory_order_acquire); }
    float getInputRms() const noexcept { return inputRms.load (std::memory_order_acquire); }
    float getOutputRms() const noexcept { return outputRms.load (std::memory_order_acquire); }
    float getCrestFactorDb() const noexcept { return crestFactorDb.load (std::memory_order_acquire); }

private:
    enum ParamIndex
    {
        pDrive, pMode, pBitDepth, pRateReduction, pOversampling, pPreGain, pPostGain, pTone, pTubeAsymmetry,
        pTubeHarmonics, pDcBlocking, pMix, numParams
    };

    struct FilterPreparation
    {
        std::atomic<bool> pending { false };
        double sampleRate = 48000.0;
        int blockSize = 512;
        int channels = maxChannels;
        std::atomic<int> preparedChannels { maxChannels };
    };

    struct PendingOversampling
    {
        std::atomic<bool> rebuildRequested { false };
        double sampleRate = 44100.0;
        int blockSize = 512;
        int channels = 2;
        int quality = 0;
        bool linearPhase = false;
    };

    struct PreparedOversampling
    {
        int quality = -1;
        int channels = 2;
        int linearPhase = -1;
    };

    float readParameter (const juce::String& id) const;
    void writeParameter (const juce::String& id, float value);
    float raw (ParamIndex index, float fallback) const noexcept;
    bool wantsLinearPhase() const noexcept;
    int effectiveQualityFor (float qualityValue, float modeValue) const noexcept;
    void raiseHighWater (int channels) noexcept;
    void postFilterPreparation (FilterPreparation& request, double rate, int blockSize, int channels) noexcept;
    void runFilterPreparation (juce::dsp::StateVariableTPTFilter<float>& filter, FilterPreparation& request, bool isSubsonic) noexcept;
    void designDcCoefficients (double rate);
    void takeOverDcCoefficients() noexcept;
    void setToneCutoff (float hz) noexcept;
    void applyGainTarget (juce::dsp::Gain<float>& stage, float& last, float dB) noexcept;
    bool tryLockChain() noexcept;
    void unlockChain() noexcept;
    void lockChainWaiting() noexcept;
    /** The chain over one block, as a sequence of the steps below; the caller
        holds signalChainLock. */
    void runLockedSignalChain (juce::dsp::AudioBlock<float> block, const LumoraDSP::OversamplingManager::ScopedStateView* view) noexcept;

    /** How much of a block inputCopyBuffer holds. */
    struct InputCopyExtent
    {
        int channels = 0;
        int samples = 0;
    };

    double sampleRateOrDefault() const noexcept { return preparedSampleRate > 0.0 ? preparedSampleRate : 48000.0; }
    InputCopyExtent copyInputForMeters (juce::dsp::AudioBlock<const float> block) noexcept;
    void publishShapingTargets() noexcept;
    /** The mode rounded and clamped to 0..5; the rounded value goes to the UI snapshot. */
    int takeBlockMode() noexcept;
    void followOversamplingParameters (const ModeDescriptor& descriptor) noexcept;
    bool permitsOversampling (int numChannels, const ModeDescriptor& descriptor) noexcept;
    /** Non-finite samples to 0 and the denormal guard added; returns the input peak. */
    float sanitiseInput (juce::dsp::AudioBlock<float> block) noexcept;
    void requestFilterChannels (FilterPreparation& request, int numChannels, int numSamples) noexcept;
    void runSubsonicFilter (juce::dsp::AudioBlock<float> block) noexcept;
    void runGainStage (juce::dsp::Gain<float>& stage, float& last, float dB, juce::dsp::AudioBlock<float> block) noexcept;
    /** Mode crossfade bookkeeping; true when the fade is active for this block. */
    bool advanceModeFade (int mode) noexcept;
    ProcessingParams gatherShapingParameters (int mode, bool fadeThisBlock, int numSamples) noexcept;
    void expandSmoothedValues (int key, std::vector<float>& values, int filled, bool isDrive) noexcept;
    void finishModeFade (bool fadeThisBlock, int mode, int numSamples) noexcept;
    void runToneFilter (juce::dsp::AudioBlock<float> block) noexcept;
    void runDcBlocker (juce::dsp::AudioBlock<float> block, const ModeDescriptor& descriptor, int lastIndex) noexcept;
    /** The ±1 safety clip; returns the output peak. */
    float clipToFullScale (juce::dsp::AudioBlock<float> block) noexcept;
    void publishMeters (juce::dsp::AudioBlock<float> block, float peakIn, float peakOut, float peakDifference) noexcept;
    void storeSpectrumFrame (juce::dsp::AudioBlock<float> block, InputCopyExtent copied) noexcept;
    void shapeBlock (ProcessingParams& params, juce::dsp::AudioBlock<float> block,
                     const LumoraDSP::OversamplingManager::ScopedStateView* view, bool permitted, int mode) noexcept;
    void delayAtBaseRate (juce::dsp::AudioBlock<float> block, LumoraDSP::OversamplingManager::ProcessingState* state) noexcept;
    float shapeOne (int mode, int channel, float x, float d, float t, float bias, float biasTanh, float softDrive, float normaliser,
                    float blend, float sineOrder, const ProcessingParams& params) noexcept;

    std::atomic<NodeID> inputNodeId { 0 };
    std::array<std::atomic<float>*, numParams> parameterPointers {};
    SmoothedParameterManager smoothedParams;
    int driveKey = 0, toneKey = 0, tubeAsymmetryKey = 0, tubeHarmonicsKey = 0;
    SmoothedParameterManager::Handle toneHandle;

    float lastToneHz = -1.0f;
    float lastPreGainDb = -1000000.0f;
    float lastPostGainDb = -1000000.0f;
    float uiModeValue = 0.0f;
    float snapshotPreGainDb = 0.0f;
    float snapshotPostGainDb = 0.0f;
    juce::dsp::Gain<float> preGain, postGain;

    struct AtomicSnapshot
    {
        std::atomic<float> drive { 3.0f };
        std::atomic<int> mode { 0 };
        std::atomic<float> preGain { 0.0f };
        std::atomic<float> postGain { 0.0f };
        std::atomic<float> tone { 2000.0f };
        std::atomic<bool> valid { false };
    };
    mutable AtomicSnapshot uiSnapshot;

    juce::dsp::StateVariableTPTFilter<float> toneFilter, subsonicFilter;
    FilterPreparation tonePreparation, subsonicPreparation;
    double toneFilterRate = 48000.0;

    std::array<juce::dsp::IIR::Filter<float>, maxChannels> dcStageA, dcStageB;
    juce::dsp::IIR::Coefficients<float>::Ptr dcCoefficientsA, dcCoefficientsB;
    std::array<float, 12> pendingDcCoefficients {};
    bool pendingDcValid = false;
    std::atomic<bool> dcCoefficientsPending { false };
    juce::SpinLock dcCoefficientLock;
    bool dcStageBActive = false;

    juce::AudioBuffer<float> inputCopyBuffer;
    std::vector<float> driveValues, asymmetryValues, harmonicsValues;

    LumoraDSP::RMSMeter<maxChannels, 512> inputRmsMeter, outputRmsMeter;
    std::atomic<float> inputPeak { 0.0f }, outputPeak { 0.0f }, shaperPeakDifference { 0.0f }, inputRms { 0.0f },
        outputRms { 0.0f }, crestFactorDb { 0.0f };

    std::atomic<int> signalChainLock { 0 };

    std::array<AdaaState, maxChannels> hardClipState {}, foldbackState {};
    std::array<BitcrusherState, maxChannels> bitcrusherState {};
    int previousMode = -1;
    int fadeFromMode = -1;
    int fadeToMode = -1;
    float fadeProgress = 0.0f;
    bool fadeActive = false;

    /** Delays base-rate blocks by the reported latency while no oversampler state is at hand. */
    DryDelayCompensator baseRateDelay;

    LumoraDSP::RealTimeErrorReporter errorReporter;
    LumoraDSP::RealTimeSafetyValidator safetyValidator { errorReporter };

    std::unique_ptr<LumoraDSP::OversamplingManager> oversampler;
    PendingOversampling pendingOversampling;
    PreparedOversampling preparedOversampling;
    std::atomic<bool> shuttingDown { false };
    OversamplerRebuildInvoker rebuildInvoker { *this };

    std::unique_ptr<LumoraDSP::DistortionPresetManager> presetManager;

    JUCE_DECLARE_NON_COPYABLE (LumoraDistortionNode)
};
} // namespace LumoraNodes
