#pragma once

// Small cores and nodes shared by the processing-core and graph-node tests.

#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_engine/graph/Node.h"
#include "Support/FixedOutputNode.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace lumora::test
{
/** A core of a given type with a "gain" parameter (0..4, default 1). */
class TestCore : public LumoraProcessingCore
{
public:
    explicit TestCore (juce::String type, int inputs = 2, int outputs = -1, uint32_t id = 7)
        : LumoraProcessingCore (id, makeTestLayout()), coreType (std::move (type)), numInputs (inputs), numOutputs (outputs)
    {
    }

    ~TestCore() override { beginDestruction(); }

    static juce::AudioProcessorValueTreeState::ParameterLayout makeTestLayout()
    {
        juce::AudioProcessorValueTreeState::ParameterLayout layout;
        layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("gain", "Gain", 0.0f, 4.0f, 1.0f, ""));
        return layout;
    }

    bool prepareProcessing (double sampleRate, int blockSize) override
    {
        ++prepareCalls;
        markPrepared (sampleRate, blockSize);
        return true;
    }

    void processBuffer (const lumora::graph::AudioView& block) override
    {
        ++processCalls;
        if (onProcess)
            onProcess (block);
    }

    int getNumInputChannels() const override { return numInputs; }
    int getNumOutputChannels() const override { return numOutputs; }
    juce::String getCoreType() const override { return coreType; }
    bool isChannelTransformCore() const override { return transform; }

    void loadAdditionalState (const juce::ValueTree&) override { ++additionalLoads; }

    std::recursive_mutex& prepareMutexForTest() noexcept { return prepareMutex; }

    juce::String coreType;
    int numInputs;
    int numOutputs;
    bool transform = false;
    int prepareCalls = 0;
    std::atomic<int> processCalls { 0 };
    int additionalLoads = 0;
    std::function<void (const lumora::graph::AudioView&)> onProcess;
};

/** A graph node with a fixed output: channel count, frame count and a constant value. */
class ConstantNode : public FixedOutputNode
{
public:
    ConstantNode (int channels, int frames, float value) : FixedOutputNode (juce::AudioBuffer<float> (channels, frames))
    {
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (storage.getWritePointer (ch), value + (float) ch, frames);
    }
};
/** For a call inside the core (on another thread): returns once a preparation
    scope or the destruction of the core has begun, which then has to wait for
    the call to leave. Gives up after ten seconds. */
inline bool waitUntilPreparing (const LumoraProcessingCore& core)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);

    while (! core.isPreparing())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;

        std::this_thread::yield();
    }

    return true;
}
} // namespace lumora::test
