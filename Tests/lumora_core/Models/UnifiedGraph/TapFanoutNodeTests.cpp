#include <gtest/gtest.h>

#include "Support/FixedOutputNode.h"
#include "Support/LoggingTestHelpers.h"
#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/TapFanoutNode.h"
#include "lumora_engine/graph/NodePlayer.h"

#include <thread>

using lumora::graph::TapFanoutEntry;
using lumora::graph::TapFanoutNode;
using lumora::test::FixedOutputNode;

namespace
{
/** A tap core that keeps a copy of every block it analyses. */
class RecordingTapCore final : public LumoraTapProcessingCore
{
public:
    RecordingTapCore() : LumoraTapProcessingCore (77, juce::AudioProcessorValueTreeState::ParameterLayout()) {}

    juce::String getCoreType() const override { return "RecordingTap"; }

    void analyzeBuffer (const lumora::graph::ConstAudioView& block) override
    {
        juce::AudioBuffer<float> copy ((int) block.getNumChannels(), (int) block.getNumSamples());

        for (int ch = 0; ch < copy.getNumChannels(); ++ch)
            copy.copyFrom (ch, 0, block.getChannelPointer ((size_t) ch), copy.getNumSamples());

        blocks.push_back (std::move (copy));
    }

    std::vector<juce::AudioBuffer<float>> blocks;
};

/** A node whose every channel holds one value per channel: channel c is base + c. */
std::unique_ptr<FixedOutputNode> constantNode (int channels, int frames, float base)
{
    juce::AudioBuffer<float> content (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (content.getWritePointer (ch), base + (float) ch, frames);

    return std::make_unique<FixedOutputNode> (std::move (content));
}

/** Hands the node a prepared state and processes one block of `frames` on its own buffer. */
struct SingleNodeRun
{
    SingleNodeRun (lumora::graph::Node& nodeToRun, int blockSize) : node (nodeToRun)
    {
        node.initialise ({ 48000.0, blockSize, graph });
    }

    lumora::graph::Node::AudioAndMidiBuffer run (std::initializer_list<lumora::graph::Node*> sources, int frames)
    {
        for (auto* source : sources)
        {
            source->prepareForNextBlock();
            source->process (frames, { 0, frames });
        }

        node.prepareForNextBlock();
        node.process (frames, { 0, frames });
        return node.getProcessedOutput();
    }

    lumora::graph::NodeGraph graph;
    lumora::graph::Node& node;
};

TapFanoutEntry slotEntry (std::shared_ptr<LumoraTapProcessingCore> core,
                          std::initializer_list<std::tuple<int, lumora::graph::Node*, int>> slots)
{
    TapFanoutEntry entry;
    entry.core = std::move (core);
    entry.slotRouted = true;

    for (const auto& [index, node, channel] : slots)
    {
        entry.slots[(size_t) index] = { node, channel, true, false };
        entry.slotWidth = std::max (entry.slotWidth, index + 1);
    }

    return entry;
}
} // namespace

// Slot 0 takes source A's channel 1, slot 1 source B's channel 0: the tap sees
// exactly those, never the chain's output, and the chain passes through.
TEST (TapFanoutNode, SlotRoutedTapSeesItsSourcesAndTheChainPassesThrough)
{
    auto chain = constantNode (2, 64, 10.0f);
    auto a = constantNode (2, 64, 1.0f);   // channels 1, 2
    auto b = constantNode (1, 64, 5.0f);   // channel 5
    auto core = std::make_shared<RecordingTapCore>();

    std::vector<TapFanoutEntry> entries;
    entries.push_back (slotEntry (core, { { 0, a.get(), 1 }, { 1, b.get(), 0 } }));
    entries.push_back (slotEntry (std::make_shared<RecordingTapCore>(), { { 0, a.get(), 0 } })); // shares source A

    auto* chainNode = chain.get();
    TapFanoutNode fanout (std::move (chain), std::move (entries), 42);

    EXPECT_EQ (fanout.getDirectInputNodes(), (std::vector<lumora::graph::Node*> { chainNode, a.get(), b.get() }));
    EXPECT_EQ (fanout.getNodeProperties().nodeID, 42u);

    SingleNodeRun runner (fanout, 64);
    const auto out = runner.run ({ chainNode, a.get(), b.get() }, 64);

    ASSERT_EQ (core->blocks.size(), 1u);
    ASSERT_EQ (core->blocks[0].getNumChannels(), 2);
    EXPECT_EQ (core->blocks[0].getSample (0, 17), 2.0f);
    EXPECT_EQ (core->blocks[0].getSample (1, 63), 5.0f);
    EXPECT_EQ (core->getTapInputChannelCount(), 2);
    EXPECT_EQ (out.audio.getSample (0, 3), 10.0f);
    EXPECT_EQ (out.audio.getSample (1, 3), 11.0f);
}

// Gaps and unprocessed sources feed silence; a tap without a source is fed
// silence on the chain's width and publishes only that width.
TEST (TapFanoutNode, GapsAndUnprocessedSourcesFeedSilence)
{
    auto chain = constantNode (2, 32, 3.0f);
    auto a = constantNode (2, 32, 1.0f);
    auto idle = constantNode (1, 32, 9.0f); // never processed in the block
    auto gapped = std::make_shared<RecordingTapCore>();
    auto unsourced = std::make_shared<RecordingTapCore>();

    std::vector<TapFanoutEntry> entries;
    entries.push_back (slotEntry (gapped, { { 0, a.get(), 0 }, { 2, idle.get(), 0 } }));
    TapFanoutEntry silentEntry;
    silentEntry.core = unsourced;
    entries.push_back (silentEntry);

    auto* chainNode = chain.get();
    TapFanoutNode fanout (std::move (chain), std::move (entries), 1);
    SingleNodeRun runner (fanout, 32);
    runner.run ({ chainNode, a.get() }, 32);

    ASSERT_EQ (gapped->blocks.size(), 1u);
    ASSERT_EQ (gapped->blocks[0].getNumChannels(), 3);
    EXPECT_EQ (gapped->getTapInputChannelCount(), 3);
    EXPECT_EQ (gapped->blocks[0].getSample (0, 0), 1.0f);
    EXPECT_EQ (gapped->blocks[0].getMagnitude (1, 0, 32), 0.0f);
    EXPECT_EQ (gapped->blocks[0].getMagnitude (2, 0, 32), 0.0f);

    // The core of a tap without a source analyses nothing (it is inactive once
    // the routing has marked it so) but learns the width.
    EXPECT_EQ (unsourced->getTapInputChannelCount(), 2);
}

// A block twice the prepared size reaches the core as two views of that size.
TEST (TapFanoutNode, LongBlocksReachTheCoresInPreparedChunks)
{
    auto chain = constantNode (1, 128, 0.5f);
    auto a = constantNode (1, 128, 2.0f);
    auto core = std::make_shared<RecordingTapCore>();
    std::vector<TapFanoutEntry> entries;
    entries.push_back (slotEntry (core, { { 0, a.get(), 0 } }));

    auto* chainNode = chain.get();
    TapFanoutNode fanout (std::move (chain), std::move (entries), 1);
    lumora::graph::NodeGraph graph;
    fanout.prepareToPlay ({ 48000.0, 64, graph });

    static_cast<lumora::graph::Node&> (*a).process (128, { 0, 128 });
    static_cast<lumora::graph::Node&> (*chainNode).process (128, { 0, 128 });
    juce::AudioBuffer<float> dest (1, 128);
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { 128, { 0, 128 }, { lumora::graph::AudioView (dest), midi } };
    fanout.process (context);

    ASSERT_EQ (core->blocks.size(), 2u);
    EXPECT_EQ (core->blocks[0].getNumSamples(), 64);
    EXPECT_EQ (core->blocks[1].getNumSamples(), 64);
    EXPECT_EQ (core->blocks[1].getSample (0, 63), 2.0f);
    EXPECT_EQ (dest.getSample (0, 127), 0.5f);
}

// A chain shorter than the block leaves silence after its end, not what the
// destination held before.
TEST (TapFanoutNode, FramesPastAShorterChainAreSilent)
{
    auto chain = constantNode (2, 16, 4.0f);
    auto* chainNode = chain.get();
    TapFanoutNode fanout (std::move (chain), {}, 1);
    static_cast<lumora::graph::Node&> (*chainNode).process (16, { 0, 16 });

    juce::AudioBuffer<float> dest (3, 32);
    for (int ch = 0; ch < 3; ++ch)
        juce::FloatVectorOperations::fill (dest.getWritePointer (ch), 7.0f, 32);

    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { 32, { 0, 32 }, { lumora::graph::AudioView (dest), midi } };
    fanout.process (context);

    EXPECT_EQ (dest.getSample (0, 15), 4.0f);
    EXPECT_EQ (dest.getSample (1, 15), 5.0f);
    EXPECT_EQ (dest.getMagnitude (0, 16, 16), 0.0f);
    EXPECT_EQ (dest.getMagnitude (1, 16, 16), 0.0f);
    EXPECT_EQ (dest.getMagnitude (2, 0, 32), 0.0f);
}

// Without an input, or once the generation it follows is being destroyed,
// the node outputs silence and feeds no tap; its properties do not change.
TEST (TapFanoutNode, NoInputOrADestroyedGenerationGivesSilenceAndFeedsNothing)
{
    for (const bool withInput : { false, true })
    {
        auto chain = constantNode (2, 16, 4.0f);
        auto a = constantNode (1, 16, 1.0f);
        auto* chainNode = chain.get();
        auto core = std::make_shared<RecordingTapCore>();
        std::vector<TapFanoutEntry> entries;
        entries.push_back (slotEntry (core, { { 0, a.get(), 0 } }));

        TapFanoutNode fanout (withInput ? std::move (chain) : nullptr, std::move (entries), 9);
        std::atomic<int32_t> readers { 0 };
        std::atomic<bool> retired { false };
        fanout.generationReaderCount.store (&readers);
        fanout.generationRetiredFlag.store (&retired);

        if (withInput)
            retired.store (true);

        const auto before = fanout.getNodeProperties();
        SingleNodeRun runner (fanout, 16);
        const auto out = runner.run ({ chainNode, a.get() }, 16);

        EXPECT_EQ (out.audio.getNumChannels() > 0 ? out.audio.getSample (0, 0) : 0.0f, 0.0f) << withInput;
        EXPECT_TRUE (core->blocks.empty()) << withInput;
        EXPECT_EQ (readers.load(), 0);
        EXPECT_EQ (fanout.getNodeProperties().numberOfChannels, before.numberOfChannels);
        EXPECT_EQ (fanout.getDirectInputNodes().size(), withInput ? 2u : 1u);
    }
}

namespace
{
/** A chain node whose process() parks until it is released. */
class ParkingNode final : public lumora::graph::Node
{
public:
    lumora::graph::NodeProperties getNodeProperties() override { return { true, false, 1, 0, 0 }; }
    void process (ProcessContext&) override {}

    AudioAndMidiBuffer getProcessedOutput() override
    {
        entered.store (true);
        while (! release.load())
            std::this_thread::yield();
        return Node::getProcessedOutput();
    }

    std::atomic<bool> entered { false }, release { false };
};
} // namespace

// Destruction waits for a process() call that is still inside, past the first
// half second, and says so once.
TEST (TapFanoutNode, DestructionWaitsForAProcessCallStillInside)
{
    lumora::test::CapturingLogger logger;
    lumora::test::ScopedCurrentLogger installed (&logger);

    auto parking = std::make_unique<ParkingNode>();
    auto* park = parking.get();
    auto fanout = std::make_unique<TapFanoutNode> (std::move (parking), std::vector<TapFanoutEntry> {}, 1);
    lumora::graph::NodeGraph graph;
    park->initialise ({ 48000.0, 16, graph });
    fanout->prepareToPlay ({ 48000.0, 16, graph });

    juce::AudioBuffer<float> dest (1, 16);
    lumora::graph::MidiMessageArray midi;
    std::thread audio ([&] {
        lumora::graph::Node::ProcessContext context { 16, { 0, 16 }, { lumora::graph::AudioView (dest), midi } };
        fanout->process (context);
    });

    while (! park->entered.load())
        std::this_thread::yield();

    std::atomic<bool> destroyed { false };
    std::thread teardown ([&] {
        fanout.reset();
        destroyed.store (true);
    });

    // Release the call only once the destructor has logged that it keeps waiting.
    while (! logger.getLines().joinIntoString ("\n").contains ("still running"))
        std::this_thread::sleep_for (std::chrono::milliseconds (5));

    EXPECT_FALSE (destroyed.load());
    park->release.store (true);
    audio.join();
    teardown.join();
    EXPECT_TRUE (destroyed.load());
    EXPECT_EQ (logger.getLines().size(), 1);
}
