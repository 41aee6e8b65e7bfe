/*
 * Gives a node its own output buffers and runs it on them block by block. initialise() sizes and
 * resets the buffers; process() clears them, calls the virtual hooks and then publishes the result
 * through the processed flag, which has to be lowered again before the next block can run.
 */
#include "lumora_engine/graph/Node.h"

namespace lumora::graph
{
Node::Node() = default;
Node::~Node() = default;

Node::AudioAndMidiBuffer Node::getProcessedOutput()
{
    return { makeView (outputAudio, numSamplesProcessed), outputMidi };
}

std::vector<Node*> Node::getDirectInputNodes()   { return {}; }
std::vector<Node*> Node::getInternalNodes()      { return {}; }
bool Node::isReadyToProcess()                    { return true; }

size_t Node::getAllocatedBytes() const
{
    return (size_t) outputAudio.getNumChannels() * (size_t) outputAudio.getNumSamples() * sizeof (float);
}

void Node::prepareToPlay (const PlaybackInitialisationInfo&)   {}
void Node::prefetchBlock (juce::Range<int64_t>)                {}
void Node::preProcess (int, juce::Range<int64_t>)              {}

NodeProperties Node::getCachedNodeProperties()
{
    return hasCachedProperties ? cachedProperties : getNodeProperties();
}

void Node::cacheNodeProperties()
{
    cachedProperties = getNodeProperties();
    hasCachedProperties = true;
}

void Node::initialise (const PlaybackInitialisationInfo& info)
{
    prepareToPlay (info);

    // During a player's build this is the record taken before prepareToPlay(), so a channel count
    // changed in there is not seen.
    const auto props = getCachedNodeProperties();
    const int numChannels = std::max (1, props.numberOfChannels);
    const int numFrames = std::max (1, info.blockSize);

    outputAudio.setSize (numChannels, numFrames, false, true, true);
    outputAudio.clear();
    outputMidi.clear();
    numSamplesProcessed = 0;
    processed.store (false, std::memory_order_relaxed);
    unprocessedInputs.store (0, std::memory_order_relaxed);
}

void Node::process (int numSamples, juce::Range<int64_t> referenceSampleRange)
{
    if (processed.load (std::memory_order_acquire))
        return;

    // Longer requests are cut to the buffer: 600 frames on a 512-frame buffer run as 512.
    const int n = juce::jlimit (0, outputAudio.getNumSamples(), numSamples);
    auto view = makeView (outputAudio, n);
    clearView (view);
    outputMidi.clear();

    preProcess (n, referenceSampleRange);

    ProcessContext context { n, referenceSampleRange, { view, outputMidi } };
    process (context);

    numSamplesProcessed = n;
    // Stored last and with release order: a thread that sees true through hasProcessed() also sees
    // the finished audio, MIDI and frame count.
    processed.store (true, std::memory_order_release);
}
} // namespace lumora::graph
