/*
 * Checks a node that leaves audio as it is and keeps two counts, input channels and output pins,
 * next to a set of peak meters. The pin count arrives by direct call, through the numOutputs
 * parameter or from a saved state, and the parameter has to agree with it afterwards. The input
 * count comes from updateChannelConfiguration, a saved state or the width of a processed block.
 * With a callback set, a change to either count posts a notice that runs on the message thread, so
 * tests have to pump messages before they count calls. The last test drives the node through its
 * processing core.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

using LumoraNodes::LumoraChannelSplitterNode;

namespace
{
float numOutputsParameter (const LumoraChannelSplitterNode& node)
{
    return node.getParameterAdapter()->getParameterValue ("numOutputs");
}

/** Sets the stored value of one parameter inside a saved node state; false when
    the state holds no such parameter. */
bool overwriteSavedParameter (juce::ValueTree tree, const juce::String& id, float value)
{
    // Both the id and a value property must sit on the same tree node; one that has just the id is
    // passed over and its children are searched.
    if (tree.getProperty ("id").toString() == id && tree.hasProperty ("value"))
    {
        // A ValueTree is a handle to shared data, so this changes the caller's state although the
        // tree was passed by value.
        tree.setProperty ("value", value, nullptr);
        return true;
    }

    // Depth first, and the search ends at the first match, so a second entry with the same id
    // would keep its value.
    for (auto child : tree)
        if (overwriteSavedParameter (child, id, value))
            return true;

    return false;
}

// Test audio in which a channel holds the constant value plus its own index, for example 0.5, 1.5,
// 2.5 and 3.5 for four channels from 0.5. Swapped channels therefore show up as differing samples.
struct Block
{
    Block (int channels, int frames, float value) : buffer (channels, frames)
    {
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value + (float) ch, frames);
    }

    // The context views this buffer instead of copying it, so the Block has to outlive the
    // context, and whatever the node writes can be read back from the buffer.
    lumora::graph::Node::ProcessContext context()
    {
        return { buffer.getNumSamples(), { 0, buffer.getNumSamples() }, { lumora::graph::AudioView (buffer), midi } };
    }

    juce::AudioBuffer<float> buffer;
    lumora::graph::MidiMessageArray midi;
};

// Has to run before process in tests that expect audio to pass, because an unprepared node clears
// its block and takes no width from it. The graph is empty and lives for this call alone.
void prepare (LumoraChannelSplitterNode& node, int blockSize)
{
    lumora::graph::NodeGraph graph;
    node.prepareToPlay ({ 48000.0, blockSize, graph });
}
} // namespace

//==============================================================================
TEST (ChannelSplitterNodeTests, NewNodeHasTwoPinsNoInputAndDescribesItself)
{
    LumoraChannelSplitterNode node (5);

    EXPECT_EQ (node.getDescription(), "Channel Splitter: 0 ch input -> 2 output pins");
    EXPECT_EQ (node.getDisplayName(), "Channel Splitter");
    EXPECT_EQ (node.getNumOutputPins(), 2);
    EXPECT_EQ (node.getNumOutputChannels(), 2);
    EXPECT_EQ (node.getNumInputChannels(), 0);
    EXPECT_EQ (numOutputsParameter (node), 2.0f);
    EXPECT_FALSE (node.hasMix());
    EXPECT_EQ (node.getParameterAdapter()->valueTreeState.getParameter ("mix"), nullptr);
    EXPECT_EQ (node.getLatencySamples(), 0);
    EXPECT_FALSE (node.isBypassable());
    EXPECT_EQ (node.getInputNodeId(), 0u);

    const auto props = node.getNodeProperties();
    EXPECT_TRUE (props.hasAudio);
    EXPECT_FALSE (props.hasMidi);
    EXPECT_EQ (props.numberOfChannels, 2);
    EXPECT_EQ (props.latencyNumSamples, 0);
    EXPECT_EQ (props.nodeID, 5u);

    node.updateChannelConfiguration (2, 99);
    node.applyNumOutputPins (4);
    EXPECT_EQ (node.getDescription(), "Channel Splitter: 2 ch input -> 4 output pins");
    EXPECT_EQ (node.getNodeProperties().numberOfChannels, 4);
}

TEST (ChannelSplitterNodeTests, PinCountsAreLimitedToOneToEightAndTheParameterFollows)
{
    struct Case { int requested; int expected; };
    LumoraChannelSplitterNode node (1);

    // One node takes the requests in turn. The 9 arrives while the count is 1 and the -5 while it
    // is 8, so a request that was ignored instead of limited would fail here.
    for (const auto c : { Case { 4, 4 }, Case { 8, 8 }, Case { 1, 1 }, Case { 0, 1 }, Case { 9, 8 }, Case { -5, 1 }, Case { 3, 3 } })
    {
        node.applyNumOutputPins (c.requested);
        EXPECT_EQ (node.getNumOutputPins(), c.expected) << c.requested;
        EXPECT_EQ (node.getNumOutputChannels(), c.expected) << c.requested;
        EXPECT_EQ (numOutputsParameter (node), (float) c.expected) << c.requested;
    }
}

TEST (ChannelSplitterNodeTests, ParameterChangesSetThePinCount)
{
    LumoraChannelSplitterNode node (1);

    // Undo, automation and the parameter restore reach the node through the parameter.
    node.getParameterAdapter()->setParameterValue ("numOutputs", 6.0f);
    EXPECT_EQ (node.getNumOutputPins(), 6);

    // Limiting applies on the parameter route as well: 100 ends at 8, just as a direct request for
    // 9 does.
    node.getParameterAdapter()->setParameterValue ("numOutputs", 100.0f);
    EXPECT_EQ (node.getNumOutputPins(), 8);

    // NaN has no fixed outcome here; what must hold is that the count stays within 1 to 8 and that
    // node and parameter still agree.
    node.getParameterAdapter()->setParameterValue ("numOutputs", std::numeric_limits<float>::quiet_NaN());
    EXPECT_GE (node.getNumOutputPins(), 1);
    EXPECT_LE (node.getNumOutputPins(), 8);
    EXPECT_EQ ((float) node.getNumOutputPins(), numOutputsParameter (node));
}

TEST (ChannelSplitterNodeTests, InputCountChangesLeaveThePinsAloneAndChangeTheHash)
{
    LumoraChannelSplitterNode node (1);
    node.applyNumOutputPins (3);

    // The second argument asks for 7 outputs, yet the pins stay at the 3 applied above.
    node.updateChannelConfiguration (2, 7);
    const auto stereoHash = node.computeParameterHash();
    EXPECT_EQ (node.getNumInputChannels(), 2);

    node.updateChannelConfiguration (6, 7);
    EXPECT_EQ (node.getNumInputChannels(), 6);
    EXPECT_EQ (node.getNumOutputPins(), 3);
    EXPECT_EQ (node.getRequestedOutputChannels(), 3) << "the node's pin count stands in for the outputs argument";
    EXPECT_NE (node.computeParameterHash(), stereoHash);

    // Going back to two inputs brings the old hash back, so the hash depends on the present counts
    // and not on how they were reached.
    node.updateChannelConfiguration (2, 0);
    EXPECT_EQ (node.computeParameterHash(), stereoHash);

    // Inputs are limited to 0 to 8 where pins are limited to 1 to 8: no input is a valid state, no
    // pin is not.
    node.updateChannelConfiguration (12, 0);
    EXPECT_EQ (node.getNumInputChannels(), 8);
    node.updateChannelConfiguration (-3, 0);
    EXPECT_EQ (node.getNumInputChannels(), 0);
}

TEST (ChannelSplitterNodeTests, PinCountIsAStructuralParameter)
{
    LumoraChannelSplitterNode node (1);
    // The two classes differ in safety alone; neither can be bound. An id the node does not know
    // gets the render-only one.
    const LumoraNodes::MacroParamClass blocked { LumoraNodes::MacroBindability::NotBindable, LumoraNodes::MacroSafety::Blocked };
    const LumoraNodes::MacroParamClass other { LumoraNodes::MacroBindability::NotBindable, LumoraNodes::MacroSafety::RenderOnly };

    EXPECT_EQ (node.classifyParameter ("numOutputs"), blocked);
    EXPECT_EQ (node.classifyParameter ("somethingElse"), other);
}

TEST (ChannelSplitterNodeTests, InputNodeIdIsStoredAndCleared)
{
    LumoraChannelSplitterNode node (1);
    EXPECT_TRUE (node.setInputNodeId (42));
    EXPECT_EQ (node.getInputNodeId(), 42u);

    // Reads the id through the base reference as well, so code that knows the node just as an
    // InputProvider gets the same answer.
    const LumoraNodes::InputProvider& provider = node;
    EXPECT_EQ (provider.getInputNodeId(), 42u);

    node.clearInput();
    // Zero means that no input is connected, the same value a new node reports.
    EXPECT_EQ (node.getInputNodeId(), 0u);
}

//==============================================================================
TEST (ChannelSplitterNodeTests, SavedCountsLoadIntoAFreshNodeAndThePinCountWinsOverTheParameter)
{
    LumoraChannelSplitterNode source (1);
    source.applyNumOutputPins (7);
    source.updateChannelConfiguration (6, 0);
    auto state = source.saveState();

    EXPECT_EQ ((int) state.getProperty ("numOutputPins"), 7);
    EXPECT_EQ ((int) state.getProperty ("numInputChannels"), 6);

    // The parameter part disagrees with the saved pin count.
    ASSERT_TRUE (overwriteSavedParameter (state, "numOutputs", 3.0f));

    LumoraChannelSplitterNode restored (1);
    ASSERT_TRUE (restored.loadState (state));
    // The pin count property wins: had the parameter part decided, this would be 3. The parameter
    // is then brought into line, which is why it reads 7 below.
    EXPECT_EQ (restored.getNumOutputPins(), 7);
    EXPECT_EQ (restored.getNumInputChannels(), 6);
    EXPECT_EQ (numOutputsParameter (restored), 7.0f);
    EXPECT_EQ (restored.getRequestedOutputChannels(), 7);

    // Counts outside their ranges are limited; missing ones change nothing.
    auto wide = state.createCopy();
    wide.setProperty ("numOutputPins", 40, nullptr);
    wide.setProperty ("numInputChannels", 30, nullptr);
    ASSERT_TRUE (restored.loadState (wide));
    EXPECT_EQ (restored.getNumOutputPins(), 8);
    EXPECT_EQ (restored.getNumInputChannels(), 8);

    // A deep copy is needed, since plain assignment would share the tree and strip the properties
    // from state too.
    auto bare = state.createCopy();
    bare.removeProperty ("numOutputPins", nullptr);
    bare.removeProperty ("numInputChannels", nullptr);
    ASSERT_TRUE (overwriteSavedParameter (bare, "numOutputs", 8.0f));
    ASSERT_TRUE (restored.loadState (bare));
    // The 8 is left over from the previous load; a missing property must neither reset the count
    // to 0 nor bring back the 6 of the first state.
    EXPECT_EQ (restored.getNumInputChannels(), 8);
}

//==============================================================================
TEST (ChannelSplitterNodeTests, ThreePinChangesBeforeTheMessageThreadRunsGiveOneNotice)
{
    LumoraChannelSplitterNode node (1);
    int calls = 0;
    node.onOutputsChanged = [&calls] { ++calls; };

    // The first change marks a notice as pending and the next two join it, so the callback runs
    // once and finds the latest count, 7, rather than 3 or 5.
    node.applyNumOutputPins (3);
    node.applyNumOutputPins (5);
    node.applyNumOutputPins (7);
    EXPECT_EQ (calls, 0) << "the notice arrives on the message thread";
    EXPECT_TRUE (node.isOutputsChangePending());

    // Without pumping, the posted notice would not be delivered and the count would stay at zero.
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (calls, 1);
    EXPECT_FALSE (node.isOutputsChangePending());
    EXPECT_EQ (node.getNumOutputPins(), 7);

    // An unchanged count posts nothing; a later change posts again.
    node.applyNumOutputPins (7);
    EXPECT_FALSE (node.isOutputsChangePending());
    node.applyNumOutputPins (2);
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (calls, 2);
}

TEST (ChannelSplitterNodeTests, ChangesFromTheProcessingThreadAndTheMessageThreadFoldIntoOneNotice)
{
    LumoraChannelSplitterNode node (1);
    // Needed for the notice from the processing thread: an unprepared node would not take over the
    // block width, and no input change would happen there.
    prepare (node, 32);
    std::atomic<int> calls { 0 };
    node.onOutputsChanged = [&calls] { calls.fetch_add (1); };

    // The four-channel block moves the input count from 0 to 4 on this thread, which posts the
    // first notice.
    std::thread processing ([&node]
    {
        Block block (4, 32, 0.25f);
        auto context = block.context();
        node.process (context);
    });
    // Joining first puts both changes ahead of the message pump, so exactly one notice is expected
    // whatever the thread timing.
    processing.join();

    EXPECT_EQ (node.getNumInputChannels(), 4);
    node.applyNumOutputPins (4);
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (calls.load(), 1);
}

TEST (ChannelSplitterNodeTests, ANodeDestroyedWithANoticePendingNeverCallsBack)
{
    // The callback holds its own share of the counter, so a late call would still hit valid memory
    // and be counted.
    auto calls = std::make_shared<int> (0);

    {
        LumoraChannelSplitterNode node (1);
        node.onOutputsChanged = [calls] { ++*calls; };
        node.applyNumOutputPins (6);
        // Makes sure a notice is really outstanding when the node goes away; otherwise the zero
        // below would prove nothing.
        ASSERT_TRUE (node.isOutputsChangePending());
    }

    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (*calls, 0);
}

TEST (ChannelSplitterNodeTests, WithoutACallbackNothingIsPending)
{
    LumoraChannelSplitterNode node (1);
    // Both counts change here, from 2 to 5 pins and from 0 to 3 inputs, but with no callback no
    // notice is posted. Code that sets one later has to read the current counts itself.
    node.applyNumOutputPins (5);
    node.updateChannelConfiguration (3, 0);
    EXPECT_FALSE (node.isOutputsChangePending());
}

//==============================================================================
TEST (ChannelSplitterNodeTests, ProcessNotesTheBlockWidthAndLeavesTheAudioAlone)
{
    LumoraChannelSplitterNode node (1);
    prepare (node, 64);

    Block block (4, 64, 0.5f);
    // Copying the buffer copies its samples, so this stays unchanged whatever process does to the
    // block.
    const auto original = block.buffer;
    auto context = block.context();
    node.process (context);

    EXPECT_EQ (node.getNumInputChannels(), 4);
    EXPECT_EQ (node.getNumOutputPins(), 2);

    for (int ch = 0; ch < 4; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (block.buffer.getSample (ch, i), original.getSample (ch, i)) << ch << ", " << i;

    // Twelve channels exceed the limit, so the noted width stops at 8.
    Block wide (12, 64, 0.5f);
    auto wideContext = wide.context();
    node.process (wideContext);
    EXPECT_EQ (node.getNumInputChannels(), 8);
}

TEST (ChannelSplitterNodeTests, AnUnpreparedNodeClearsTheBlock)
{
    LumoraChannelSplitterNode node (1);
    Block block (2, 16, 0.5f);
    auto context = block.context();
    node.process (context);

    // Called without a channel, getMagnitude takes the highest level over both channels, so zero
    // means the whole block is silent.
    EXPECT_EQ (block.buffer.getMagnitude (0, 16), 0.0f);
    // The width of 2 is not taken over either, because the node was not prepared.
    EXPECT_EQ (node.getNumInputChannels(), 0);
}

//==============================================================================
TEST (ChannelSplitterNodeTests, MetersHoldTheLargerOfThePeakAndTheDecayedValue)
{
    LumoraChannelSplitterNode node (1);

    node.updatePeakLevel (0, 0.8f);
    EXPECT_FLOAT_EQ (node.getChannelPeakLevel (0), 0.8f);
    // A silent update lets the meter fall by the factor 0.95: 0.8 * 0.95 = 0.76, which is larger
    // than the new peak of 0 and so is kept.
    node.updatePeakLevel (0, 0.0f);
    EXPECT_FLOAT_EQ (node.getChannelPeakLevel (0), 0.76f);

    // A NaN or infinity that got into the meter would survive the decay and stick there. The 0.5
    // that follows must be shown exactly, which proves that the meter recovers.
    for (const auto bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        node.updatePeakLevel (2, bad);
        EXPECT_TRUE (std::isfinite (node.getChannelPeakLevel (2)));
        node.updatePeakLevel (2, 0.5f);
        EXPECT_FLOAT_EQ (node.getChannelPeakLevel (2), 0.5f);
    }

    // Pins outside 0 to 7 are ignored on writing and read as silence.
    node.updatePeakLevel (8, 0.9f);
    node.updatePeakLevel (-1, 0.9f);
    EXPECT_EQ (node.getChannelPeakLevel (8), 0.0f);
    EXPECT_EQ (node.getChannelPeakLevel (-1), 0.0f);
}

TEST (ChannelSplitterNodeTests, InactiveMetersDecayFromTheFirstInactivePin)
{
    struct Case { int firstInactive; int firstDecayed; };

    // A negative first pin counts as 0, so the whole set decays; 8 is past the last pin, so
    // nothing does. Decayed pins show 0.9 * 0.95 = 0.855.
    for (const auto c : { Case { 3, 3 }, Case { 8, 8 }, Case { -1, 0 }, Case { 0, 0 }, Case { 7, 7 } })
    {
        // A fresh node for each case keeps earlier decays from adding up.
        LumoraChannelSplitterNode node (1);

        for (int pin = 0; pin < 8; ++pin)
            node.updatePeakLevel (pin, 0.9f);

        node.decayInactivePeaks (c.firstInactive);

        for (int pin = 0; pin < 8; ++pin)
            EXPECT_FLOAT_EQ (node.getChannelPeakLevel (pin), pin < c.firstDecayed ? 0.9f : 0.855f)
                << "first inactive " << c.firstInactive << ", pin " << pin;
    }
}

TEST (ChannelSplitterNodeTests, AudioPathAllocatesNothing)
{
    LumoraChannelSplitterNode node (1);
    prepare (node, 64);
    // With a callback set, the warm-up call below posts its notice ahead of the counted stretch.
    // The blocks inside the loop keep the width at 4 and so post nothing.
    node.onOutputsChanged = [] {};
    Block block (4, 64, 0.5f);
    auto context = block.context();
    node.process (context); // the width is taken over before counting

    lumora::test::ScopedAllocationCounter allocations;

    for (int i = 0; i < 8; ++i)
    {
        node.process (context);

        for (int pin = 0; pin < 8; ++pin)
            node.updatePeakLevel (pin, 0.1f * (float) i);

        node.decayInactivePeaks (2);
        (void) node.getChannelPeakLevel (i);
    }

    EXPECT_EQ (allocations.getCount(), 0u);
    EXPECT_EQ (node.getNumInputChannels(), 4);
    // Delivers the notice from the warm-up call while the node still exists, so that none is left
    // queued for later tests.
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
}

//==============================================================================
TEST (ChannelSplitterNodeTests, PinCountFollowsTheCoreSplitCountAndMetersComeFromTheCore)
{
    auto node = std::make_shared<LumoraChannelSplitterNode> (3);
    LumoraChannelSplitterProcessingCore core (3);
    // The node is attached before the parameter is written, because the write has to reach it by
    // way of the core.
    core.setUnifiedNode (node);
    core.prepareProcessing (48000.0, 32);

    // One write travels the whole chain: the core's split count becomes 3, the node's pin count
    // follows, and the node's own parameter ends at the same number.
    core.setParameterImpl ("numOutputs", 3.0f);
    EXPECT_EQ (core.getParameter ("numChannels"), 3.0f);
    EXPECT_EQ (node->getNumOutputPins(), 3);
    EXPECT_EQ (numOutputsParameter (*node), 3.0f);

    juce::AudioBuffer<float> block (3, 32);
    block.clear();
    block.setSample (0, 5, 0.6f);
    // A negative sample shows that the meter uses the absolute value: -0.3 has to appear as 0.3.
    block.setSample (2, 9, -0.3f);
    core.processBuffer (lumora::graph::AudioView (block));

    // The meters start at zero, so the first block's peaks appear without any decay mixed in, and
    // the silent middle channel stays at 0.
    EXPECT_FLOAT_EQ (node->getChannelPeakLevel (0), 0.6f);
    EXPECT_FLOAT_EQ (node->getChannelPeakLevel (1), 0.0f);
    EXPECT_FLOAT_EQ (node->getChannelPeakLevel (2), 0.3f);
}
