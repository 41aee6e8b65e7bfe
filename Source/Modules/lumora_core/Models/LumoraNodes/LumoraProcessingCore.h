#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_engine/graph/AudioViews.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace LumoraNodes
{
class DummyProcessor;
class LumoraNode;
class LumoraParameterAdapter;
} // namespace LumoraNodes

namespace lumora::graph
{
class Node;
}

/** The base of every processing object that runs inside the unified processing graph.

    A core keeps its own copy of its node's parameters (an adapter over a dummy
    processor), copies the node's current raw values into that copy at the start
    of a block through pre-resolved pointers (the source wiring), holds an atomic
    bypass flag, and keeps audio-thread calls out while it is prepared, rewired or
    destroyed: those wait for the calls already inside to leave, however long
    that takes, so nothing is resized or swapped under a running call. A wait
    beyond 500 ms is reported through the assertion sink once.

    Every caller on the audio thread enters through ScopedProcessAdmission and
    does its work only when the admission was granted. */
class LumoraProcessingCore
{
public:
    /** A request for mapped wiring: own = source * scale + offset, optionally clamped. */
    struct SourceParameterMapping
    {
        juce::String sourceParameterId;
        juce::String targetParameterId;
        float scale = 1.0f;
        float offset = 0.0f;
        bool clampToTargetRange = false;
    };

    /** Keeps audio-thread calls out of a core while it lives: holds the core's
        prepare mutex and one count of its prepare depth. Only the outermost
        scope waits for the calls inside, until the last of them has left. Never
        enter it from inside an admitted call of the same core. */
    class [[nodiscard]] PrepareScope
    {
    public:
        explicit PrepareScope (LumoraProcessingCore& coreToGuard);
        ~PrepareScope();

        PrepareScope (const PrepareScope&) = delete;
        PrepareScope& operator= (const PrepareScope&) = delete;

    private:
        LumoraProcessingCore& core;
    };

    /** The admission rule for audio-thread calls: granted unless the core is being
        prepared, rewired or destroyed. Never waits, never locks. */
    class ScopedProcessAdmission
    {
    public:
        explicit ScopedProcessAdmission (LumoraProcessingCore& coreToEnter) noexcept;
        ~ScopedProcessAdmission() noexcept;

        bool isAdmitted() const noexcept { return admitted; }

        ScopedProcessAdmission (const ScopedProcessAdmission&) = delete;
        ScopedProcessAdmission& operator= (const ScopedProcessAdmission&) = delete;

    private:
        LumoraProcessingCore& core;
        bool counted = false;
        bool admitted = false;
    };

    LumoraProcessingCore (uint32_t nodeId, juce::AudioProcessorValueTreeState::ParameterLayout layout);
    virtual ~LumoraProcessingCore();

    LumoraProcessingCore (const LumoraProcessingCore&) = delete;
    LumoraProcessingCore& operator= (const LumoraProcessingCore&) = delete;

    //==============================================================================
    virtual bool prepareProcessing (double sampleRate, int blockSize) = 0;

    /** Calls the two-argument form; the channel count is not used by the base. */
    virtual bool prepareProcessing (double sampleRate, int blockSize, int numChannels);

    /** Processes the block in place (audio thread). */
    virtual void processBuffer (const lumora::graph::AudioView& block) = 0;

    virtual void setInputConnections (const std::vector<uint32_t>& nodeIds);
    virtual void setResolvedInputChannelCount (int numChannels);

    virtual bool isChannelTransformCore() const;

    /** Copies the channels and frames input and output share, then clears every
        further output frame and channel, so nothing stale is left in the output. */
    virtual void processChannelTransform (const lumora::graph::ConstAudioView& input,
                                          const lumora::graph::AudioView& output);

    virtual void setParameterImpl (const juce::String& parameterId, float value);
    virtual float getParameter (const juce::String& parameterId) const;
    virtual void beginParameterChangeGesture (const juce::String& parameterId);
    virtual void endParameterChangeGesture (const juce::String& parameterId);

    virtual int getNumInputChannels() const = 0;

    /** -1 means "as many as the input". */
    virtual int getNumOutputChannels() const = 0;

    virtual int getLatencySamples() const;
    virtual uint32_t getSidechainNodeId() const;

    virtual bool isBypassed() const;
    virtual void setBypassed (bool shouldBeBypassed);

    /** The core state tree: type getCoreType() + "Core", "nodeId", one property per
        parameter, additional state, "bypassed". */
    virtual juce::ValueTree saveState() const;

    /** Refuses (false, nothing changed) a tree of another type. */
    virtual bool loadState (const juce::ValueTree& state);

    virtual juce::String getCoreType() const = 0;

    /** getCoreType() followed by " Core". */
    virtual juce::String getDescription() const;

    virtual bool isSourceCore() const;
    virtual bool isSinkCore() const;
    virtual bool isVisualizationCore() const;
    virtual bool isRoutingCore() const;
    virtual int getMinimumOutputChannels() const;
    virtual bool supportsMultiOutputFanOut() const;

    virtual void onConnectedToUnifiedNode (std::shared_ptr<LumoraNodes::LumoraNode> node);
    virtual void propagateResolvedInputsToUnifiedNode (const std::vector<lumora::graph::Node*>& inputs,
                                                       uint64_t generationId);
    virtual void disconnectFromUnifiedNode();

    virtual void saveAdditionalState (juce::ValueTree& state) const;
    virtual void loadAdditionalState (const juce::ValueTree& state);

    //==============================================================================
    /** The parameter part of the state tree (type, "nodeId", parameters, additional state). */
    juce::ValueTree saveParameterState() const;

    /** Applies the parameters a valid tree names through the validated setter, then
        loadAdditionalState. False for an invalid tree. */
    bool loadParameterState (const juce::ValueTree& state);

    /** Copies the wired source values into the core's own parameters. Lock- and
        allocation-free; does nothing while no wiring is active. */
    void syncFromSourceParameters() noexcept;

    /** Binds every own parameter whose id the source tree has (null source: inactive). */
    void wireSourceParameters (juce::AudioProcessorValueTreeState* source);

    /** Replaces the mapped bindings by those of the mappings whose ids resolve. */
    void wireMappedSourceParameters (juce::AudioProcessorValueTreeState* source,
                                     const std::vector<SourceParameterMapping>& mappings);

    PrepareScope enterPrepareScope();

    //==============================================================================
    uint32_t getNodeId() const noexcept                    { return nodeId; }
    bool isPrepared() const noexcept                       { return prepared.load (std::memory_order_acquire); }
    bool isPreparing() const noexcept                      { return preparing.load (std::memory_order_acquire); }
    int getActiveProcessCount() const noexcept             { return activeProcessCount.load (std::memory_order_acquire); }
    bool isSourceWiringActive() const noexcept             { return sourceWiringActive.load (std::memory_order_acquire); }
    double getPreparedSampleRate() const noexcept          { return preparedSampleRate; }
    int getPreparedBlockSize() const noexcept              { return preparedBlockSize; }
    const std::vector<uint32_t>& getInputConnections() const noexcept { return inputConnections; }

    LumoraNodes::LumoraParameterAdapter* getParameterAdapter() const noexcept { return parameterAdapter.get(); }
    LumoraNodes::DummyProcessor& getDummyProcessor() const noexcept           { return *dummyProcessor; }

protected:
    /** The destruction guard: stops new audio-thread calls for good and waits for
        the calls inside. Every concrete destructor runs it first. */
    void beginDestruction() noexcept;

    /** Records the values of a finished preparation and sets prepared. */
    void markPrepared (double sampleRate, int blockSize) noexcept;

    const uint32_t nodeId;
    std::atomic<bool> prepared { false };
    std::atomic<bool> bypassed { false };
    std::atomic<int32_t> activeProcessCount { 0 };
    std::atomic<bool> preparing { false };
    std::atomic<int32_t> prepareDepth { 0 };
    std::recursive_mutex prepareMutex;
    double preparedSampleRate = 0.0;
    int32_t preparedBlockSize = 0;
    std::vector<uint32_t> inputConnections;

private:
    struct DirectSourcePair
    {
        std::atomic<float>* source = nullptr;
        std::atomic<float>* own = nullptr;
        juce::RangedAudioParameter* ownParameter = nullptr;
    };

    struct MappedSourcePair
    {
        std::atomic<float>* source = nullptr;
        std::atomic<float>* own = nullptr;
        juce::RangedAudioParameter* ownParameter = nullptr;
        float scale = 1.0f;
        float offset = 0.0f;
        bool clampToTargetRange = false;
    };

    /** Raises the depth and, for the outermost entry, `preparing`, then waits. */
    void raisePreparingAndWait() noexcept;
    void releaseParameterAdapter();

    std::unique_ptr<LumoraNodes::DummyProcessor> dummyProcessor;
    std::unique_ptr<LumoraNodes::LumoraParameterAdapter> parameterAdapter;

    std::atomic<bool> sourceWiringActive { false };
    std::vector<DirectSourcePair> directSourcePairs;
    std::vector<MappedSourcePair> mappedSourcePairs;

    friend class PrepareScope;
    friend class ScopedProcessAdmission;
};
