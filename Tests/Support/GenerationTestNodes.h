#pragma once

// Small guarded nodes and generations for the generation manager tests.

#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "lumora_engine/graph/AudioViews.h"
#include "lumora_engine/graph/Node.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <memory>

namespace lumora::test
{
/** Counts, process-wide, nodes destroyed while a reader was inside them. */
inline std::atomic<int>& guardedNodesDestroyedWhileRead()
{
    static std::atomic<int> count { 0 };
    return count;
}

/** A processing-graph node that runs the generation reader protocol: while it
    has entered it marks itself as read, and its destructor counts a fault when
    it is destroyed while marked. */
class GuardedTestNode : public lumora::graph::Node,
                        public lumora::graph::GenerationGuardedNode
{
public:
    ~GuardedTestNode() override
    {
        if (readersInside.load (std::memory_order_acquire) != 0)
            guardedNodesDestroyedWhileRead().fetch_add (1);
    }

    lumora::graph::NodeProperties getNodeProperties() override
    {
        lumora::graph::NodeProperties p;
        p.hasAudio = true;
        p.numberOfChannels = 1;
        return p;
    }

    /** One reader section; true when it entered. `whileInside` runs inside it. */
    template <typename Fn>
    bool runReaderSection (Fn&& whileInside)
    {
        const ReaderScope scope (*this);

        if (! scope.hasEntered())
        {
            silentSections.fetch_add (1, std::memory_order_relaxed);
            return false;
        }

        readersInside.fetch_add (1, std::memory_order_acq_rel);
        whileInside();
        readersInside.fetch_sub (1, std::memory_order_acq_rel);
        return true;
    }

    bool runReaderSection() { return runReaderSection ([] {}); }

    /** Writes 1 into every sample when it entered, silence otherwise. */
    void process (ProcessContext& context) override
    {
        const bool entered = runReaderSection();
        context.buffers.audio.fill (entered ? 1.0f : 0.0f);
    }

    std::atomic<int> readersInside { 0 };
    std::atomic<int> silentSections { 0 };
};

/** A generation that counts its own destruction. */
class CountedGeneration : public GraphGenerationManager::Generation
{
public:
    CountedGeneration (GraphGenerationManager* ownerManager, std::atomic<int>& destroyedCounter)
        : Generation (ownerManager), destroyed (destroyedCounter) {}

    ~CountedGeneration() override { destroyed.fetch_add (1, std::memory_order_acq_rel); }

    /** Adds n guarded nodes stamped with this generation; returns the first. */
    GuardedTestNode* addGuardedNodes (int n)
    {
        GuardedTestNode* first = nullptr;

        for (int i = 0; i < n; ++i)
        {
            auto node = std::make_unique<GuardedTestNode>();
            lumora::graph::applyGenerationIdToNode (node.get(), id, readerCount, destroyingFlag);

            if (first == nullptr)
                first = node.get();

            graphNodes.push_back (std::move (node));
        }

        return first;
    }

private:
    std::atomic<int>& destroyed;
};

/** Runs one block of the node into a one-channel buffer and returns its first sample. */
inline float processOneBlock (lumora::graph::Node& node, int numSamples = 16)
{
    juce::AudioBuffer<float> buffer (1, numSamples);
    buffer.clear();
    buffer.setSample (0, 0, -5.0f);
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { numSamples, { 0, numSamples }, { lumora::graph::makeView (buffer, numSamples), midi } };
    node.process (context);
    return buffer.getSample (0, 0);
}
} // namespace lumora::test
