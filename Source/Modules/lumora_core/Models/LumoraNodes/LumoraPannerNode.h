#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/OrderedListenerList.h"
#include "lumora_core/Models/LumoraNodes/PannerParameters.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>

namespace LumoraNodes
{
/** Output speaker layouts of the panner; the values are stored in presets. */
enum class SpeakerLayout : int
{
    Stereo = 0,
    LCR = 1,
    Quad = 2,
    Surround51 = 3,
    Surround71 = 4,
    Atmos714 = 5
};

/** Channel order within a layout; the values are stored in presets. */
enum class LayoutVariant : int
{
    Smpte = 0,
    Film = 1,
    CoreAudioAAC = 2,
    LfeLast = 3
};

/** Panning laws; the values are stored in presets. */
enum class PanningLaw : int
{
    Linear = 0,
    EqualPower = 1,
    Minus4p5dB = 2,
    ZeroDb = 3
};

/** Object mode sums the input to one point source; channel mode moves the input
    channels as a whole. */
enum class PanningMode : int
{
    Object = 0,
    Channel = 1
};

/** The speaker an output channel feeds. */
enum class ChannelRole : int
{
    None = 0,
    Left,
    Right,
    Centre,
    Lfe,
    SurroundLeft,
    SurroundRight,
    RearLeft,
    RearRight,
    TopFrontLeft,
    TopFrontRight,
    TopRearLeft,
    TopRearRight
};

constexpr int maxPannerChannels = 12;

/** The roles of the output channels of one layout in one channel order. */
struct LayoutChannelMap
{
    SpeakerLayout layout = SpeakerLayout::Stereo;
    LayoutVariant variant = LayoutVariant::Smpte;
    int numChannels = 0;
    std::array<ChannelRole, maxPannerChannels> roles {};

    /** The first channel with the role, or -1. */
    int indexOf (ChannelRole role) const noexcept;
    bool contains (ChannelRole role) const noexcept { return indexOf (role) >= 0; }
};

/** Channels of a layout: 2, 3, 4, 6, 8 or 12. */
int getChannelCountForLayout (SpeakerLayout layout) noexcept;

/** The table entry of the pair; the layout's Smpte entry for an unknown variant,
    and the Stereo entry (with a failed assertion) for an unknown layout. */
const LayoutChannelMap& getLayoutMap (SpeakerLayout layout, LayoutVariant variant) noexcept;

/** The gains (a, b) of the first and second speaker of a pair for a position p in 0..1. */
std::pair<float, float> applyPanningLaw (PanningLaw law, float p) noexcept;

/** Object mode: the gain of each output channel for a point source. */
void calculateSpeakerGainsWithMap (float x, float y, float height, SpeakerLayout layout, PanningLaw law,
                                   int numOutputs, std::array<float, maxPannerChannels>& gains, float lfeSend,
                                   const LayoutChannelMap& map, float centerPercent) noexcept;

/** Channel mode with one or two inputs: the gains of the left and the right input
    on each output channel. */
void calculateChannelPanningGainsWithMap (float x, float y, int numInputs, int numOutputs, PanningLaw law,
                                          std::array<float, maxPannerChannels>& leftGains,
                                          std::array<float, maxPannerChannels>& rightGains, float lfeSend,
                                          const LayoutChannelMap& map) noexcept;

using PannerMatrix = std::array<std::array<float, maxPannerChannels>, maxPannerChannels>;

/** What the channel-mode matrix needs besides the position. */
struct ChannelMatrixContext
{
    PanningLaw law = PanningLaw::EqualPower;
    bool outputIsAtmos = false;
    const LayoutChannelMap* outputMap = nullptr;
    int numOutputs = 0;
    const LayoutChannelMap* inputMap = nullptr;
    int numInputs = 0;
    int lfeOutput = -1;
    int numPannedInputs = 0;
};

/** Channel mode with three or more inputs: matrix[input][output]. */
void buildChannelMatrix (PannerMatrix& matrix, float x, float height, float lfeSend, const ChannelMatrixContext& context) noexcept;

//==============================================================================
/** The panner node (type "Panner"): places its input in a speaker layout of 2 to
    12 channels from a position on a square pad (pan X left to right, pan Y front
    to back) and a height. Object mode treats the input as one point source;
    channel mode keeps the input channels distinct and moves the whole image.

    Continuous parameters glide over 20 ms; gains are computed at the start and
    the end of each 256-sample sub-block and interpolated only while a value glides.

    Threads: construction, state, the setters, listeners and the dispatcher on the
    message thread; processAudioBuffer and process on the audio thread without
    locks, and without allocation once prepared (for up to 12 channels and blocks
    up to max(2 × block size, 8192) samples). */
class LumoraPannerNode : public LumoraAudioNode
{
public:
    class PanPositionListener
    {
    public:
        virtual ~PanPositionListener() = default;
        virtual void panPositionChanged (juce::Point<float> position, float height) = 0;
    };

    /** Delivers automation-driven position changes on the message thread. */
    class PanPositionDispatcher : public juce::AsyncUpdater
    {
    public:
        explicit PanPositionDispatcher (LumoraPannerNode& n) : node (n) {}
        void handleAsyncUpdate() override;

    private:
        LumoraPannerNode& node;
    };

    /** Indices of the parameter snapshot and the cached parameter pointers. */
    enum SnapshotIndex : int
    {
        PanXIndex = 0,
        PanYIndex,
        PanZIndex,
        LayoutVariantIndex,
        LfeSendIndex,
        PanningLawIndex,
        PanningModeIndex,
        SpreadIndex,
        CenterPercentIndex,
        NumSnapshotValues
    };

    static constexpr int stateVersionWritten = 3;
    static constexpr int subBlockLength = 256;

    explicit LumoraPannerNode (unsigned int nodeId);
    ~LumoraPannerNode() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createPannerParameterLayout();

    //==============================================================================
    juce::ValueTree saveState() const override;
    bool loadState (const juce::ValueTree& tree) override;
    lumora::graph::NodeProperties getNodeProperties() override;

    using LumoraAudioNode::process;
    void process (lumora::graph::Node::ProcessContext& context) override;

    void flushPendingParameterChangesForRender() override;
    void onParametersUpdatedForRender() override;
    MacroParamClass classifyParameter (const juce::String& parameterId) const override;
    int getNumOutputChannels() const override;
    int getLatencySamples() const override { return 0; }
    juce::String getDescription() const override;
    bool prepareProcessing (double sampleRate, int blockSize) override;

    //==============================================================================
    /** Pans the first getBlockInputChannels channels of the buffer into the output
        layout's channels of the same buffer (at most 12). */
    void processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept;

    /** How many leading channels of the next block carry input. */
    void setBlockInputChannels (int numChannels) noexcept { blockInputChannels.store (numChannels, std::memory_order_relaxed); }
    int getBlockInputChannels() const noexcept { return blockInputChannels.load (std::memory_order_relaxed); }

    /** The output channel count the audio side last worked with. */
    int getCurrentOutputChannels() const noexcept { return requestedOutputChannels.load (std::memory_order_relaxed); }

    //==============================================================================
    void setPanPosition (juce::Point<float> position, float height, bool notify);
    void dispatchPanPositionChanged();
    void setLfeSendAmount (float amount, bool notify);
    void setPanningLaw (PanningLaw law);
    void setPanningMode (PanningMode mode);
    void setLayoutVariant (LayoutVariant variant);
    bool layoutHasLfeForCurrentVariant() const;

    void addPanPositionListener (PanPositionListener* listener);
    void removePanPositionListener (PanPositionListener* listener);

    void refreshCachedParameterPointers();

    /** Posts the channel-count update and the rebuild request to the message thread. */
    void scheduleTopologyNotification();

    //==============================================================================
    juce::Point<float> getPanPosition() const noexcept { return { panX, panY }; }
    float getPanHeight() const noexcept { return panHeight; }
    float getLfeSendAmount() const noexcept { return lfeSendAmount; }
    LayoutVariant getLayoutVariant() const noexcept { return layoutVariant; }
    PanningLaw getPanningLaw() const noexcept { return panningLaw; }
    PanningMode getPanningMode() const noexcept { return panningMode; }
    int getStateVersion() const noexcept { return stateVersion.load(); }
    float getSnapshotValue (int index) const noexcept { return paramSnapshot[(size_t) index].load (std::memory_order_relaxed); }
    const SmoothedParameterManager& getSmoothedParameters() const noexcept { return smoothedParams; }
    int getTopologyNotificationPosts() const noexcept { return topologyNotificationPosts.load(); }

    /** Called before the listeners when set. */
    std::function<void (juce::Point<float>, float)> panCallback;

private:
    struct SubBlockValues
    {
        float x, y, z, lfe, spread, centre;
    };

    int channelCountFromLayoutParameter() const noexcept;
    SpeakerLayout currentLayout() const noexcept;
    float readCached (int index) const noexcept;
    void storeSnapshot (int index, float value) noexcept { paramSnapshot[(size_t) index].store (value, std::memory_order_relaxed); }
    void snapSmoothedEntriesToSnapshot() noexcept;
    void publishSmoothedTargets() noexcept;
    void retargetSmoothedEntries() noexcept;
    bool advanceSubBlock (int length, bool useSpreadAndCentre, SubBlockValues& start, SubBlockValues& end) noexcept;

    void processObjectMode (juce::AudioBuffer<float>& buffer, int numSamples, int inCh, int numOut, SpeakerLayout layout,
                            PanningLaw law, const LayoutChannelMap& outMap, const LayoutChannelMap& inMap, bool hasLfe) noexcept;
    void processChannelModeStereo (juce::AudioBuffer<float>& buffer, int numSamples, int inCh, int numOut, SpeakerLayout layout,
                                   PanningLaw law, const LayoutChannelMap& outMap, bool hasLfe) noexcept;
    void processChannelModeMatrix (juce::AudioBuffer<float>& buffer, int numSamples, int inCh, int numOut, SpeakerLayout layout,
                                   PanningLaw law, const LayoutChannelMap& outMap, const LayoutChannelMap& inMap, bool hasLfe) noexcept;
    void runTopologyNotification();

    std::array<const std::atomic<float>*, NumSnapshotValues> cachedParams {};
    std::array<std::atomic<float>, NumSnapshotValues> paramSnapshot;
    std::unique_ptr<OrderedListenerList<PanPositionListener>> panPositionListeners;

    float panX = 0.5f, panY = 0.5f, panHeight = 0.0f;
    float lfeSendAmount = 0.0f;
    LayoutVariant layoutVariant = LayoutVariant::Smpte;
    PanningLaw panningLaw = PanningLaw::EqualPower;
    PanningMode panningMode = PanningMode::Object;

    std::atomic<bool> panPositionDirty { false };
    std::atomic<int> stateVersion { stateVersionWritten };
    std::atomic<int> blockInputChannels { 0 };
    std::atomic<int> topologyNotificationPosts { 0 };

    juce::AudioBuffer<float> inputScratch;
    juce::AudioBuffer<float> processBuffer;

    SmoothedParameterManager smoothedParams;
    int panXHash = 0, panYHash = 0, panZHash = 0, lfeSendHash = 0, spreadHash = 0, centerPercentHash = 0;
    SmoothedParameterManager::Handle panXHandle, panYHandle, panZHandle, lfeSendHandle, spreadHandle, centerPercentHandle;

    PanPositionDispatcher panPositionDispatcher { *this };
    std::atomic<bool> pendingPanRefresh { false };
    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> quiesceState;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LumoraPannerNode)
    JUCE_DECLARE_NON_COPYABLE (LumoraPannerNode)
};
} // namespace LumoraNodes
