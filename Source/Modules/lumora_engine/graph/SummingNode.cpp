/*
 * Mixes the outputs of several nodes into one buffer, first delaying those that arrive early so
 * that all line up with the latest. The constructors gather owned and referenced nodes into one
 * input list, whose order the delay slots share by index. prepareToPlay sizes the delays and
 * scratch buffers from the inputs' cached properties, and process then works within those sizes.
 * The sum is formed either straight in the destination or in a double buffer that is converted at
 * the end.
 */
#include "lumora_engine/graph/SummingNode.h"

namespace lumora::graph
{
SummingNode::SummingNode (std::vector<Node*> referencedInputs)
    : SummingNode ({}, std::move (referencedInputs))
{
}

SummingNode::SummingNode (std::vector<std::unique_ptr<Node>> ownedInputs)
    : SummingNode (std::move (ownedInputs), {})
{
}

// The other two constructors delegate here. Null entries are dropped, so the other methods can use
// inputs without checking.
SummingNode::SummingNode (std::vector<std::unique_ptr<Node>> ownedInputs, std::vector<Node*> referencedInputs)
    : ownedNodes (std::move (ownedInputs))
{
    for (auto& n : ownedNodes)
        if (n != nullptr)
            inputs.push_back (n.get());

    // A referenced node already in the list is skipped, since a second entry would add its output
    // twice.
    for (auto* n : referencedInputs)
        if (n != nullptr && std::find (inputs.begin(), inputs.end(), n) == inputs.end())
            inputs.push_back (n);
}

SummingNode::~SummingNode() = default;

std::vector<Node*> SummingNode::getDirectInputNodes()
{
    return inputs;
}

NodeProperties SummingNode::getNodeProperties()
{
    NodeProperties props;
    size_t hash = 0x53756d;

    for (auto* input : inputs)
    {
        const auto p = input->getCachedNodeProperties();
        props.hasAudio = props.hasAudio || p.hasAudio;
        props.hasMidi = props.hasMidi || p.hasMidi;
        props.numberOfChannels = std::max (props.numberOfChannels, p.numberOfChannels);
        props.latencyNumSamples = std::max (props.latencyNumSamples, p.latencyNumSamples);
        // The multiplication makes the ID depend on input order: from a running hash h, IDs 1 then
        // 2 give 961h + 33, while 2 then 1 give 961h + 63.
        hash = hash * 31 + p.nodeID;
    }

    props.nodeID = hash;
    return props;
}

// A node without inputs is ready at once.
bool SummingNode::isReadyToProcess()
{
    for (auto* input : inputs)
        if (! input->hasProcessed())
            return false;

    return true;
}

void SummingNode::prepareToPlay (const PlaybackInitialisationInfo& info)
{
    const int blockSize = std::max (1, info.blockSize);
    int maxLatency = 0;
    int maxChannels = 1;

    for (auto* input : inputs)
    {
        const auto p = input->getCachedNodeProperties();
        maxLatency = std::max (maxLatency, p.latencyNumSamples);
        maxChannels = std::max (maxChannels, p.numberOfChannels);
    }

    // Clearing first discards delay lines from an earlier preparation; resizing then leaves one
    // null slot per input, and null means no delay.
    latencyProcessors.clear();
    latencyProcessors.resize (inputs.size());
    bool anyDelayed = false;

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        const auto p = inputs[i]->getCachedNodeProperties();
        // Inputs with latencies 0, 64 and 256 get delays of 256, 192 and 0, so the last keeps its
        // null slot. A negative latency counts as 0.
        const int delay = maxLatency - std::max (0, p.latencyNumSamples);

        if (delay > 0)
        {
            auto lp = std::make_unique<LatencyProcessor>();
            lp->setLatencyNumSamples (delay);
            lp->prepareToPlay (info.sampleRate, blockSize, std::max (1, p.numberOfChannels));
            latencyProcessors[i] = std::move (lp);
            anyDelayed = true;
        }
    }

    // Fixed here because process relies on doubleSum having been allocated; changing the precision
    // setting later has no effect until the next preparation. A single input needs no sum, so it
    // stays in float.
    preparedForDouble = useDoublePrecision && inputs.size() >= 2;

    if (anyDelayed)
        alignedScratch.setSize (maxChannels, blockSize, false, true, false);
    else
        alignedScratch.setSize (0, 0);

    if (preparedForDouble)
        doubleSum.setSize (maxChannels, blockSize, false, true, false);
    else
        doubleSum.setSize (0, 0);
}

void SummingNode::process (ProcessContext& context)
{
    auto& dest = context.buffers.audio;
    const int numFrames = std::min (context.numSamples, (int) dest.getNumSamples());
    const int destChannels = (int) dest.getNumChannels();
    // A block longer than the prepared double buffer is summed in float instead of overrunning it.
    const bool sumInDouble = preparedForDouble && numFrames <= doubleSum.getNumSamples();

    if (sumInDouble)
        for (int ch = 0; ch < std::min (destChannels, doubleSum.getNumChannels()); ++ch)
            juce::FloatVectorOperations::clear (doubleSum.getWritePointer (ch), numFrames);

    for (size_t i = 0; i < inputs.size(); ++i)
    {
        auto* input = inputs[i];

        if (! input->hasProcessed())
        {
            // The player orders inputs first, so this is a graph fault (an input
            // the graph does not declare, or one run elsewhere): count it.
            reportUnprocessedInput();
            continue;
        }

        auto output = input->getProcessedOutput();

        // Merged before the audio checks below, so an input with MIDI but no audio still
        // contributes. The all-notes-off flag counts even when there are no messages.
        if (! output.midi.isEmpty() || output.midi.isAllNotesOff)
            context.buffers.midi.mergeFrom (output.midi);

        ConstAudioView source = output.audio;
        const int frames = std::min (numFrames, (int) source.getNumSamples());

        if (frames <= 0 || source.getNumChannels() == 0)
            continue;

        source = subView (source, 0, (size_t) frames);

        // The size test covers a node that has not been prepared, whose slot list is empty; its
        // inputs are then added undelayed.
        if (auto* lp = latencyProcessors.size() > i ? latencyProcessors[i].get() : nullptr)
        {
            // Writing and reading the same number of frames keeps the delay constant from block to
            // block. The one scratch buffer serves all inputs because each is added to the sum
            // before the next overwrites it.
            lp->writeAudio (source);
            auto aligned = makeView (alignedScratch, lp->getNumChannels(), frames);
            lp->readAudioOverwriting (aligned);
            source = aligned;
        }

        const int channels = std::min (destChannels, (int) source.getNumChannels());

        if (sumInDouble)
        {
            const int frameCount = (int) source.getNumSamples();

            for (int ch = 0; ch < std::min (channels, doubleSum.getNumChannels()); ++ch)
            {
                auto* sum = doubleSum.getWritePointer (ch);
                const auto* src = source.getChannelPointer ((size_t) ch);

                for (int s = 0; s < frameCount; ++s)
                    sum[s] += (double) src[s];
            }
        }
        else
        {
            addOverlap (source, dest);
        }
    }

    // Rounding to float happens once per sample, after the last input is in. The result is
    // assigned, so it replaces what these channels of the destination held.
    if (sumInDouble && numFrames > 0)
    {
        for (int ch = 0; ch < std::min (destChannels, doubleSum.getNumChannels()); ++ch)
        {
            auto* out = dest.getChannelPointer ((size_t) ch);
            const auto* sum = doubleSum.getReadPointer (ch);

            for (int s = 0; s < numFrames; ++s)
                out[s] = (float) sum[s];
        }
    }
}
} // namespace lumora::graph
