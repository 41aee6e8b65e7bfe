#pragma once

#include "lumora_engine/graph/Node.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

/** The head of the unified processing graph: the source of the audio the graph
    processes. The builder creates it with createDynamicEditSource and then gives
    it the node that really produces the source audio (a node built from the
    edit's content, or in insert mode a buffer source that a render's block loop
    feeds) as its child with setEditSourceNode.

    It passes its child's output on, adapted to the channel count of the context
    it renders into (a mono child fills channels 0 and 1), and outputs silence
    when it has no child or the child produced nothing. A few trace lines per
    process make a silent source diagnosable; they are never formatted on an audio
    device thread.

    The child is not synchronised: it is set before the graph is prepared and
    never replaced while the graph is processed. */
class DynamicEditSource : public lumora::graph::Node
{
public:
    DynamicEditSource (int numChannels, size_t nodeID);
    ~DynamicEditSource() override;

    /** Replaces the child. Outside headless mode only a thread that may touch
        graphs (lumora::message_loop::isCurrentThreadAllowed) is accepted; on any
        other thread the call changes nothing and the given node is discarded.
        Replacing the child of a prepared source is reported as a failed assertion
        and carried out anyway. The previous child is destroyed at once, on the
        calling thread. */
    void setEditSourceNode (std::unique_ptr<lumora::graph::Node> newChild);

    lumora::graph::Node* getEditSourceNode() const noexcept { return child.get(); }

    std::vector<lumora::graph::Node*> getDirectInputNodes() override;
    lumora::graph::NodeProperties getNodeProperties() override;
    bool isReadyToProcess() override;
    void prepareToPlay (const lumora::graph::PlaybackInitialisationInfo&) override;
    void process (ProcessContext&) override;

    double getSampleRate() const noexcept { return sampleRate; }
    int getBlockSize() const noexcept     { return blockSize; }
    bool isPrepared() const noexcept      { return prepared; }

    /** Process-wide trace counters, shared by every instance and never reset;
        they only limit the trace lines. */
    static std::uint64_t getNoChildCount() noexcept;
    static int getDiagnosticBlockCount() noexcept;
    static int getInvalidLogCount() noexcept;

private:
    void copyChildOutput (const lumora::graph::AudioView& source, const lumora::graph::AudioView& dest);

    int numChannels;
    size_t nodeID;
    double sampleRate = 48000.0;
    int blockSize = 512;
    bool prepared = false;
    std::unique_ptr<lumora::graph::Node> child;

    // The block copy of the child's output, sized in prepareToPlay so that
    // process never allocates.
    juce::AudioBuffer<float> blockCopy;
};

/** A new source without a child: a channel count below 1 becomes 2; sample rate
    48000 and block size 512 until prepared. */
std::unique_ptr<DynamicEditSource> createDynamicEditSource (int numChannels, size_t nodeID);
