/*
 * Supplies graph nodes with predictable output, so a test can work out the expected samples by
 * hand and see how the framework drove them. A node reports its inputs and properties, then reads
 * its inputs' finished output in process and writes into the context's buffers. RecordingNode also
 * appends its name to a NodeLog that several nodes can share, which turns separate calls into one
 * ordered history. The node types differ in ownership: one borrows its inputs, another owns its
 * single input.
 */
#pragma once

#include "lumora_engine/graph/Node.h"

#include <string>
#include <vector>

// Small nodes for the graph framework tests.
namespace lumora::test
{
namespace tg = lumora::graph;

/** Records what the framework does to a set of nodes. */
struct NodeLog
{
    // Names are appended in call order, so with a shared log an input processed first stands
    // before the node that reads it.
    std::vector<std::string> prepared;
    std::vector<std::string> processed;
};

/** Outputs a constant on every channel, or the sum of its inputs plus that constant. */
class RecordingNode : public tg::Node
{
public:
    // The log and the input nodes are borrowed, so they must outlive this node. The latency is
    // only reported in the properties; process does not delay anything.
    RecordingNode (std::string nodeName, NodeLog& logToUse, std::vector<tg::Node*> inputNodes, float valueToAdd, int channels = 2, int latency = 0)
        : name (std::move (nodeName)), log (logToUse), inputs (std::move (inputNodes)),
          value (valueToAdd), numChannels (channels), latencySamples (latency)
    {
    }

    std::vector<tg::Node*> getDirectInputNodes() override { return inputs; }

    tg::NodeProperties getNodeProperties() override
    {
        tg::NodeProperties p;
        p.hasAudio = true;
        p.numberOfChannels = numChannels;
        p.latencyNumSamples = latencySamples;
        p.nodeID = 7;
        return p;
    }

    void prepareToPlay (const tg::PlaybackInitialisationInfo& info) override
    {
        log.prepared.push_back (name);
        inputsWereProcessedWhenPrepared = true;
        preparedRate = info.sampleRate;
        preparedBlock = info.blockSize;
    }

    void process (ProcessContext& context) override
    {
        log.processed.push_back (name);
        ++processCount;

        for (auto* input : inputs)
        {
            // The flag is never reset, so one early read in any block stays visible to the test
            // afterwards.
            if (! input->hasProcessed())
                sawUnprocessedInput = true;

            tg::addOverlap (input->getProcessedOutput().audio, context.buffers.audio);
        }

        auto& audio = context.buffers.audio;

        // The constant is added on top of the summed inputs: with inputs at 0.25 and 0.5, a value
        // of 1 and a buffer that starts silent, every sample ends at 1.75.
        for (size_t ch = 0; ch < audio.getNumChannels(); ++ch)
            for (size_t i = 0; i < audio.getNumSamples(); ++i)
                audio.getChannelPointer (ch)[i] += value;

        lastRange = context.referenceSampleRange;
        lastNumSamples = context.numSamples;
    }

    std::string name;
    NodeLog& log;
    std::vector<tg::Node*> inputs;
    float value = 0.0f;
    int numChannels = 2;
    int latencySamples = 0;
    int processCount = 0;
    bool sawUnprocessedInput = false;
    bool inputsWereProcessedWhenPrepared = false;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    int lastNumSamples = 0;
    juce::Range<int64_t> lastRange;
};

/** Owns its input and copies its output, like a chain element. */
class OwningPassThroughNode : public tg::Node
{
public:
    // The input must not be null, because the properties and process both dereference it
    // unchecked.
    explicit OwningPassThroughNode (std::unique_ptr<tg::Node> in) : input (std::move (in)) {}

    std::vector<tg::Node*> getDirectInputNodes() override { return { input.get() }; }

    tg::NodeProperties getNodeProperties() override
    {
        auto p = input->getNodeProperties();
        // The other properties are taken over from the input, but its ID is not, so the wrapper
        // does not pass itself off as the node it wraps.
        p.nodeID = 0;
        return p;
    }

    void process (ProcessContext& context) override
    {
        tg::copyOverlap (input->getProcessedOutput().audio, context.buffers.audio);
    }

    std::unique_ptr<tg::Node> input;
};

/** Writes one sample value at a chosen frame of every channel, once. */
class ImpulseNode : public tg::Node
{
public:
    ImpulseNode (int channels, int latency, int64_t impulseAtReferenceSample)
        : numChannels (channels), latencySamples (latency), impulseAt (impulseAtReferenceSample) {}

    tg::NodeProperties getNodeProperties() override
    {
        tg::NodeProperties p;
        p.hasAudio = true;
        p.numberOfChannels = numChannels;
        p.latencyNumSamples = latencySamples;
        return p;
    }

    void process (ProcessContext& context) override
    {
        // The range excludes its end, so an impulse on the border of two adjoining blocks lands
        // only in the later one.
        if (context.referenceSampleRange.contains (impulseAt))
        {
            // Turns the timeline position into a buffer index: an impulse at 130 in the range 128
            // to 256 goes to frame 2.
            const auto frame = (size_t) (impulseAt - context.referenceSampleRange.getStart());

            for (size_t ch = 0; ch < context.buffers.audio.getNumChannels(); ++ch)
                context.buffers.audio.getChannelPointer (ch)[frame] = 1.0f;
        }
    }

    int numChannels;
    int latencySamples;
    int64_t impulseAt;
};

/** Outputs a fixed value on every channel. */
class ConstantNode : public tg::Node
{
public:
    ConstantNode (int channels, float v) : numChannels (channels), value (v) {}

    tg::NodeProperties getNodeProperties() override
    {
        tg::NodeProperties p;
        p.hasAudio = true;
        p.numberOfChannels = numChannels;
        return p;
    }

    void process (ProcessContext& context) override
    {
        // Overwrites the buffer, unlike RecordingNode, which adds to what is there.
        for (size_t ch = 0; ch < context.buffers.audio.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (context.buffers.audio.getChannelPointer (ch), value, (int) context.buffers.audio.getNumSamples());
    }

    int numChannels;
    float value;
};
} // namespace lumora::test
