/*
 * These tests cover the graph node that wraps a processing core: how it resolves channels from its
 * inputs, prepares the core, and copies input audio into the block before the core runs. Small
 * test cores and constant sources stand around the node, and a block helper supplies the audio and
 * MIDI storage. The later tests cover when the core must be skipped, during preparation and after
 * the node's generation has been retired. The last two require that processing neither allocates
 * memory nor waits for the core's lock.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "Support/ProcessingCoreTestHelpers.h"

#include <stdexcept>
#include <thread>

using lumora::test::ConstantNode;
using lumora::test::TestCore;

namespace
{
struct Block
{
    Block (int channels, int frames, float fill) : storage (channels, frames)
    {
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (storage.getWritePointer (ch), fill, frames);
    }

    lumora::graph::Node::ProcessContext context()
    {
        // The context refers to this object's audio and MIDI and does not own them, so the Block
        // has to outlive it. Tests read the results from storage and midi after processing.
        return { storage.getNumSamples(), { 0, storage.getNumSamples() }, { lumora::graph::AudioView (storage), midi } };
    }

    juce::AudioBuffer<float> storage;
    lumora::graph::MidiMessageArray midi;
};
} // namespace

TEST (LumoraGraphNodeTests, RefusesANullCore)
{
    try
    {
        // The constructor has to throw before any member uses the core. Reaching FAIL means that a
        // node without a core was created.
        LumoraGraphNode node (nullptr, 1);
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ (e.what(), "LumoraGraphNode cannot be constructed with null core");
    }
}

TEST (LumoraGraphNodeTests, ChannelCeilingFollowsTheCoreType)
{
    // Matching depends on the exact name in places: "Delay" allows 16 channels while "delay" gets
    // 8, the same as "Gain". "ConvolutionReverb" has its own limit of 8 and must not fall under
    // the 16 of "Reverb".
    const std::pair<const char*, int> cases[] = {
        { "Delay", 16 }, { "Reverb", 16 }, { "ConvolutionReverb", 8 }, { "ChannelConverter", 64 },
        { "Output", 64 }, { "surroundPanner", 32 }, { "AMBISONICDecoder", 32 }, { "Gain", 8 }, { "delay", 8 },
    };

    for (const auto& [type, ceiling] : cases)
    {
        LumoraGraphNode node (std::make_shared<TestCore> (type), 1);
        EXPECT_EQ (node.getMaxChannels(), ceiling) << type;
    }
}

TEST (LumoraGraphNodeTests, ResolvesChannelsFromTheWidestInputUnderTheCeiling)
{
    struct Case { int inputChannels; int expected; };

    // Six input channels pass unchanged, while ten are cut to 8, the ceiling for the "Gain" type.
    for (auto c : { Case { 6, 6 }, Case { 10, 8 } })
    {
        auto core = std::make_shared<TestCore> ("Gain", 2, -1);
        LumoraGraphNode node (core, 3);
        ConstantNode input (c.inputChannels, 16, 0.5f);

        // The null entry must be skipped, both when the widest input is sought and in the list of
        // direct inputs, which ends up with one node.
        node.setInputNodes ({ nullptr, &input });
        EXPECT_EQ (node.getResolvedInputChannels(), c.expected);
        EXPECT_EQ (node.getResolvedOutputChannels(), c.expected);
        EXPECT_EQ (node.getNodeProperties().numberOfChannels, c.expected);
        EXPECT_EQ (node.getDirectInputNodes().size(), 1u);
    }
}

TEST (LumoraGraphNodeTests, NodesWithoutInputsReportTwoChannels)
{
    LumoraGraphNode effect (std::make_shared<TestCore> ("Gain", 2, 2), 1);
    effect.setInputNodes ({});
    EXPECT_EQ (effect.getNodeProperties().numberOfChannels, 2);

    // This core has no inputs, so the resolved input count is 0, yet the node still reports two
    // channels. Nodes further down would otherwise see a source without any audio width.
    LumoraGraphNode source (std::make_shared<TestCore> ("Gain", 0, 0), 2);
    source.setInputNodes ({});
    EXPECT_EQ (source.getResolvedInputChannels(), 0);
    EXPECT_EQ (source.getNodeProperties().numberOfChannels, 2);
}

TEST (LumoraGraphNodeTests, ExtraInputsAreAddedOnce)
{
    LumoraGraphNode node (std::make_shared<TestCore> ("Gain"), 1);
    ConstantNode direct (2, 4, 0.0f), extra (2, 4, 0.0f);
    node.setInputNodes ({ &direct });

    // A node that is already a direct input is not added again, nor is an extra one added twice,
    // and null is ignored. Four calls therefore add one entry, placed after the direct input.
    node.addExtraResolvedInputNode (&direct);
    node.addExtraResolvedInputNode (&extra);
    node.addExtraResolvedInputNode (&extra);
    node.addExtraResolvedInputNode (nullptr);

    const auto inputs = node.getDirectInputNodes();
    ASSERT_EQ (inputs.size(), 2u);
    EXPECT_EQ (inputs[0], &direct);
    EXPECT_EQ (inputs[1], &extra);
}

TEST (LumoraGraphNodeTests, MonoInputFillsChannelOneAndSilencesTheRest)
{
    auto core = std::make_shared<TestCore> ("Gain");
    float seenBeforeCore = -1.0f;
    // Channel index 1 is recorded at the moment the core runs. This proves that it was silenced
    // before the core, and not cleaned up afterwards.
    core->onProcess = [&] (const lumora::graph::AudioView& block) { seenBeforeCore = block.getSample (1, 0); };

    LumoraGraphNode node (core, 1);
    ConstantNode input (1, 32, 0.5f);
    node.setInputNodes ({ &input });

    // The block starts filled with 9.0, so a channel that the node forgets to write is easy to
    // see. Index 0 must end up with the input's 0.5 and index 1 with silence.
    Block block (2, 32, 9.0f);
    auto context = block.context();
    node.process (context);

    EXPECT_FLOAT_EQ (block.storage.getSample (0, 31), 0.5f);
    EXPECT_FLOAT_EQ (block.storage.getMagnitude (1, 0, 32), 0.0f);
    EXPECT_FLOAT_EQ (seenBeforeCore, 0.0f);
    EXPECT_EQ (core->processCalls.load(), 1);
}

TEST (LumoraGraphNodeTests, ShorterInputLeavesNoStaleFrames)
{
    for (bool transform : { false, true })
    {
        auto core = std::make_shared<TestCore> ("Gain");
        core->transform = transform;
        LumoraGraphNode node (core, 1);
        // The input supplies 16 frames for a block of 32. Frames 16 to 31 must be zero and not the
        // 9.0 left in the block, with the core's transform flag off as well as on.
        ConstantNode input (2, 16, 0.25f);
        node.setInputNodes ({ &input });

        Block block (2, 32, 9.0f);
        auto context = block.context();
        node.process (context);

        EXPECT_FLOAT_EQ (block.storage.getSample (0, 15), 0.25f) << transform;
        EXPECT_FLOAT_EQ (block.storage.getMagnitude (0, 16, 16), 0.0f) << transform;
        EXPECT_FLOAT_EQ (block.storage.getMagnitude (1, 16, 16), 0.0f) << transform;
    }
}

TEST (LumoraGraphNodeTests, BlockDuringPreparationSkipsTheCore)
{
    auto core = std::make_shared<TestCore> ("Gain");
    LumoraGraphNode node (core, 1);
    ConstantNode input (2, 8, 0.5f);
    node.setInputNodes ({ &input });

    Block block (2, 8, 0.0f);
    auto context = block.context();
    {
        // The scope stays open while the node processes, which stands for a block arriving in the
        // middle of a preparation. The node must leave the core alone and pass its input, 0.5,
        // through.
        auto scope = core->enterPrepareScope();
        node.process (context);
    }

    EXPECT_EQ (core->processCalls.load(), 0);
    EXPECT_FLOAT_EQ (block.storage.getSample (0, 0), 0.5f);
}

TEST (LumoraGraphNodeTests, PrepareToPlayPreparesTheCore)
{
    auto core = std::make_shared<TestCore> ("Gain");
    LumoraGraphNode node (core, 1);
    lumora::graph::NodeGraph graph;
    node.prepareToPlay ({ 48000.0, 256, graph });
    EXPECT_TRUE (core->isPrepared());
    EXPECT_EQ (core->getPreparedBlockSize(), 256);
    // The prepare scope must be closed again when preparation returns; if it stayed open, later
    // blocks would go on skipping the core.
    EXPECT_FALSE (core->isPreparing());
}

TEST (LumoraGraphNodeTests, RetiredGenerationIsInert)
{
    auto core = std::make_shared<TestCore> ("Gain");
    LumoraGraphNode node (core, 1);
    ConstantNode input (2, 8, 0.5f);
    node.setInputNodes ({ &input });

    auto counter = std::make_shared<std::atomic<int32_t>> (0);
    auto destroyingFlag = std::make_shared<std::atomic<bool>> (false);
    // The generation is applied before the node is retired, and the node must first report that it
    // is ready. That makes the later refusal a result of markDestroying alone.
    lumora::graph::applyGenerationIdToNode (&node, 42, counter, destroyingFlag);
    EXPECT_EQ (node.getGenerationId(), 42u);
    EXPECT_TRUE (node.isReadyToProcess());

    node.markDestroying();

    // The block holds stale audio and a note-on, so the checks can tell clearing from leaving
    // alone. A retired node has to output silence and no MIDI, since old notes could otherwise
    // sound further down the graph.
    Block block (2, 8, 9.0f);
    block.midi.addMidiMessage (juce::MidiMessage::noteOn (1, 60, 1.0f), 0.0);
    auto context = block.context();
    node.process (context);

    EXPECT_FLOAT_EQ (block.storage.getMagnitude (0, 8), 0.0f);
    EXPECT_TRUE (block.midi.isEmpty());
    EXPECT_FALSE (node.isReadyToProcess());
    EXPECT_TRUE (node.getDirectInputNodes().empty());
    EXPECT_EQ (core->processCalls.load(), 0);
    // The shared counter must stand at zero after the refused block, so the early exit may not
    // leave a count behind.
    EXPECT_EQ (counter->load(), 0);
}

TEST (LumoraGraphNodeTests, ProcessAllocatesNothing)
{
    auto core = std::make_shared<TestCore> ("Gain");
    LumoraGraphNode node (core, 1);
    ConstantNode input (2, 64, 0.5f);
    node.setInputNodes ({ &input });
    auto counter = std::make_shared<std::atomic<int32_t>> (0);
    // A counter is attached so that the measured call also includes the work done for a node with
    // a generation.
    lumora::graph::applyGenerationIdToNode (&node, 1, counter, {});

    Block block (2, 64, 0.0f);
    auto context = block.context();

    // Counting starts after the node, inputs, block and context exist, so their allocations are
    // left out and process alone is measured.
    lumora::test::ScopedAllocationCounter allocations;
    node.process (context);
    EXPECT_EQ (allocations.getCount(), 0u);
    EXPECT_EQ (core->processCalls.load(), 1);
}

TEST (LumoraGraphNodeTests, ProcessTakesNoLockOfTheCore)
{
    auto core = std::make_shared<TestCore> ("Gain");
    LumoraGraphNode node (core, 1);
    ConstantNode input (2, 64, 0.5f);
    node.setInputNodes ({ &input });

    // Another thread holds the core's prepare mutex (without a prepare scope):
    // processing must neither wait for it nor be refused.
    std::atomic<bool> locked { false }, release { false };
    std::thread holder ([&]
    {
        // The lock must be held by a second thread because the mutex is recursive: the test thread
        // could lock it again itself and would notice nothing.
        const std::lock_guard<std::recursive_mutex> lock (core->prepareMutexForTest());
        locked = true;
        while (! release)
            std::this_thread::yield();
    });

    // Processing may start only once the lock is really held; otherwise the test could pass
    // without any contention.
    while (! locked)
        std::this_thread::yield();

    Block block (2, 64, 0.0f);
    auto context = block.context();
    // The lock is released only after this call returns, so a node that waited for it would hang
    // here instead of failing a check.
    node.process (context);
    // A check that does not end the test is needed here. Returning early would skip the release
    // and the join, and destroying a joinable std::thread terminates the program.
    EXPECT_EQ (core->processCalls.load(), 1);

    release = true;
    holder.join();
}
