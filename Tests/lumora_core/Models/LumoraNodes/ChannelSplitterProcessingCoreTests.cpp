/*
 * Exercises a core that copies each input channel of a block into its own one-channel pin buffer
 * and passes the block itself through unchanged. The usual path is to prepare a core, run
 * processBuffer on a view of a block, then read the pins through readPin, which looks at
 * hasFanOutData before touching a pin. Preparation has to come before the first block, and a state
 * load or a changed channel count makes the fan-out data invalid until the next block. The later
 * tests attach a node, which exchanges the channel count with the core and holds the peak levels,
 * and the last one drives the core through a graph node.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "Support/ProcessingCoreTestHelpers.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

using Core = LumoraChannelSplitterProcessingCore;
using LumoraNodes::LumoraChannelSplitterNode;

namespace
{
juce::AudioBuffer<float> noise (int channels, int frames, int seed = 1)
{
    return lumora::test::randomBlock (channels, frames, 1.0f, seed);
}

juce::AudioBuffer<float> filled (int channels, int frames, float value)
{
    return lumora::test::filledBlock (channels, frames, value);
}

// The view works on the buffer's own samples, so the buffer must outlive it and whatever the core
// writes shows up in the test's block.
lumora::graph::AudioView viewOf (juce::AudioBuffer<float>& buffer) { return lumora::graph::AudioView (buffer); }

// Compares bit patterns, which is stricter than ==: 0.0f and -0.0f count as different, while NaNs
// with the same bits count as equal.
bool sameSamples (const float* a, const float* b, int frames)
{
    return std::memcmp (a, b, sizeof (float) * (size_t) frames) == 0;
}

/** What a fan-out wrapper node does after the core's block: its pin's buffer
    while the core has fan-out data (the smaller channel count and length, from
    sample 0), silence otherwise. */
juce::AudioBuffer<float> readPin (const Core& core, int pin, int frames)
{
    juce::AudioBuffer<float> out (1, frames);
    // JUCE leaves the samples of a new buffer uninitialised. The clear supplies both the silence
    // without fan-out data and the tail behind a shorter source.
    out.clear();

    if (core.hasFanOutData())
    {
        const auto& source = core.getFanOutChannel (pin);
        // With 65 frames asked for and a 64-sample pin, 64 are copied and the last one stays zero.
        // An inactive pin has one sample, so one zero is copied.
        const auto length = std::min (frames, source.getNumSamples());

        if (source.getNumChannels() > 0 && length > 0)
            out.copyFrom (0, 0, source, 0, 0, length);
    }

    return out;
}

// Sets the count before preparing, so the pin buffers are laid out for it. No node is attached and
// no block has run on return, so hasFanOutData is still false.
std::unique_ptr<Core> preparedCore (int channels, int blockSize)
{
    auto core = std::make_unique<Core> (3);
    core->setParameterImpl ("numChannels", (float) channels);
    core->prepareProcessing (48000.0, blockSize);
    return core;
}
} // namespace

//==============================================================================
TEST (ChannelSplitterProcessingCoreTests, FreshCoreSplitsTwoChannelsWithoutBuffers)
{
    // The constructor argument is not the channel count: a fresh core splits into 2 although 3 is
    // passed here.
    Core core (3);

    EXPECT_EQ (core.getCoreType(), "ChannelSplitter");
    EXPECT_TRUE (core.isRoutingCore());
    EXPECT_TRUE (core.supportsMultiOutputFanOut());
    EXPECT_FALSE (core.isChannelTransformCore());
    EXPECT_EQ (core.getLatencySamples(), 0);
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), 2);
    EXPECT_EQ (core.getParameter ("numChannels"), 2.0f);
    // getNumOutputChannels is the wanted count and is known from the start; capacity and active
    // outputs describe prepared storage and stay 0 until prepareProcessing.
    EXPECT_EQ (core.getBufferCapacity(), 0);
    EXPECT_EQ (core.getActiveOutputCount(), 0);
    EXPECT_FALSE (core.hasFanOutData());

    // No mix stage: the state holds the channel count and bypass only.
    const auto state = core.saveState();
    EXPECT_EQ (state.getType().toString(), "ChannelSplitterCore");
    EXPECT_FALSE (state.hasProperty ("mix"));
    EXPECT_EQ ((double) state.getProperty ("numChannels"), 2.0);
    // Asking for a parameter the core does not have gives 0 instead of failing.
    EXPECT_EQ (core.getParameter ("mix"), 0.0f);
}

TEST (ChannelSplitterProcessingCoreTests, ChannelCountIsTruncatedAndLimited)
{
    struct Case { float value; int stored; };
    // Fractions are cut off, not rounded, and the result is held to 1..8: 3.9 gives 3, 0 and -4
    // give 1, 20 gives 8.
    const std::vector<Case> cases { { 0.0f, 1 }, { 20.0f, 8 }, { 3.9f, 3 }, { -4.0f, 1 }, { 8.0f, 8 } };

    for (const auto& c : cases)
    {
        // A new core for each case, so a value left by the case before cannot make a check pass.
        Core core (3);
        core.setParameterImpl ("numChannels", c.value);
        EXPECT_EQ (core.getParameter ("numChannels"), (float) c.stored) << c.value;
        EXPECT_EQ (core.getNumOutputChannels(), c.stored) << c.value;
    }
}

TEST (ChannelSplitterProcessingCoreTests, EveryPinCarriesItsInputChannelSampleForSample)
{
    // Mono, stereo, quad, 5.1, 7.1.
    for (const int channels : { 1, 2, 4, 6, 8 })
    {
        Core core (3);
        // Here the count comes in the way the graph delivers it, not through the "numChannels"
        // parameter.
        core.setResolvedInputChannelCount (channels);
        core.prepareProcessing (48000.0, 256);

        const auto source = noise (channels, 256, channels);
        // The copy has its own samples, so source stays the reference even if the core were to
        // write into block.
        auto block = source;

        // The second round takes the first round's output as its input. It still has to match
        // source, which holds only while splitting leaves the block alone.
        for (int round = 0; round < 2; ++round)
        {
            core.processBuffer (viewOf (block));
            ASSERT_TRUE (core.hasFanOutData()) << channels;

            for (int k = 0; k < channels; ++k)
            {
                const auto pin = readPin (core, k, 256);
                EXPECT_TRUE (sameSamples (pin.getReadPointer (0), source.getReadPointer (k), 256)) << channels << " pin " << k;
            }

            for (int ch = 0; ch < channels; ++ch)
                EXPECT_TRUE (sameSamples (block.getReadPointer (ch), source.getReadPointer (ch), 256)) << "block changed, channel " << ch;
        }
    }
}

TEST (ChannelSplitterProcessingCoreTests, PinsWithoutAnInputChannelAreSilentAndNotStale)
{
    auto core = preparedCore (4, 64);
    // Puts 0.5 into all four pins first, so that pins 2 and 3 have something stale to show when
    // the stereo block follows.
    auto quad = filled (4, 64, 0.5f);
    core->processBuffer (viewOf (quad));
    ASSERT_EQ (readPin (*core, 3, 64).getMagnitude (0, 64), 0.5f);

    auto stereo = noise (2, 64);
    core->processBuffer (viewOf (stereo));

    EXPECT_TRUE (sameSamples (readPin (*core, 0, 64).getReadPointer (0), stereo.getReadPointer (0), 64));
    EXPECT_TRUE (sameSamples (readPin (*core, 1, 64).getReadPointer (0), stereo.getReadPointer (1), 64));
    EXPECT_EQ (readPin (*core, 2, 64).getMagnitude (0, 64), 0.0f);
    EXPECT_EQ (readPin (*core, 3, 64).getMagnitude (0, 64), 0.0f);

    // A shorter block leaves nothing of the longer one in the pin buffer.
    auto shortBlock = filled (4, 16, 0.25f);
    core->processBuffer (viewOf (shortBlock));
    // Reads the pin buffer itself, because readPin would hide leftovers behind the requested
    // length. Samples 16 to 63 must have been zeroed although the block had just 16.
    EXPECT_EQ (core->getFanOutChannel (0).getMagnitude (0, 16, 48), 0.0f);
    EXPECT_EQ (core->getFanOutChannel (0).getSample (0, 15), 0.25f);
}

TEST (ChannelSplitterProcessingCoreTests, PinsOutsideTheActiveOutputsGetOneSilentSample)
{
    auto core = preparedCore (2, 64);
    auto block = filled (2, 64, 1.0f);
    core->processBuffer (viewOf (block));

    // Pins 2 and 7 lie within the limit of 8 but are inactive in a two-way split; 8, 100 and -1
    // lie outside it. The lookup answers both kinds with a readable buffer, so the caller gets
    // silence without checking the index.
    for (const int pin : { 2, 7, 8, 100, -1 })
    {
        const auto& buffer = core->getFanOutChannel (pin);
        EXPECT_EQ (buffer.getNumChannels(), 1) << pin;
        EXPECT_EQ (buffer.getNumSamples(), 1) << pin;
        EXPECT_EQ (buffer.getSample (0, 0), 0.0f) << pin;
    }
}

TEST (ChannelSplitterProcessingCoreTests, FanOutDataFollowsTheBlocks)
{
    Core core (3);
    auto block = filled (2, 32, 0.3f);

    core.processBuffer (viewOf (block));
    EXPECT_FALSE (core.hasFanOutData()) << "unprepared block";
    EXPECT_EQ (block.getMagnitude (0, 32), 0.0f) << "unprepared block is zeroed";

    core.prepareProcessing (48000.0, 32);
    EXPECT_FALSE (core.hasFanOutData()) << "before the first block";

    // Filled again because the unprepared pass above has zeroed the block.
    block = filled (2, 32, 0.3f);
    core.processBuffer (viewOf (block));
    EXPECT_TRUE (core.hasFanOutData());
    EXPECT_EQ (block.getSample (1, 31), 0.3f);
    EXPECT_EQ (readPin (core, 1, 32).getSample (0, 0), 0.3f);

    auto state = core.saveState();
    // Differs from the current count of 2, so the load has to change the layout and not just
    // repeat it.
    state.setProperty ("numChannels", 5.0, nullptr);
    ASSERT_TRUE (core.loadState (state));
    EXPECT_FALSE (core.hasFanOutData()) << "after a state load";
    EXPECT_EQ (core.getNumOutputChannels(), 5);
    EXPECT_EQ (readPin (core, 0, 32).getMagnitude (0, 32), 0.0f) << "wrappers output silence";

    // A tree of another type is refused, which the caller sees from the return value.
    EXPECT_FALSE (core.loadState (juce::ValueTree ("GainCore")));
}

TEST (ChannelSplitterProcessingCoreTests, ChannelCountChangeReprepareOutputsAtOnce)
{
    auto core = preparedCore (2, 128);
    // The block may have more channels than the core has pins: six go in, two are split.
    auto block = filled (6, 128, 0.1f);
    core->processBuffer (viewOf (block));
    ASSERT_TRUE (core->hasFanOutData());
    EXPECT_EQ (core->getActiveOutputCount(), 2);

    // Setting the parameter on a prepared core lays the pins out again at once with the block size
    // it already knows, 128. The new pins hold no block yet, so the fan-out data is invalid until
    // the next processBuffer.
    core->setParameterImpl ("numChannels", 6.0f);
    EXPECT_EQ (core->getActiveOutputCount(), 6);
    EXPECT_EQ (core->getBufferCapacity(), 128);
    EXPECT_FALSE (core->hasFanOutData());

    core->processBuffer (viewOf (block));
    EXPECT_TRUE (core->hasFanOutData());
    EXPECT_EQ (readPin (*core, 5, 128).getSample (0, 127), 0.1f);

    // An unchanged count keeps the fan-out data.
    core->setParameterImpl ("numChannels", 6.0f);
    EXPECT_TRUE (core->hasFanOutData());

    // The graph's resolved count outside 1..8 is ignored.
    core->setResolvedInputChannelCount (0);
    // Unlike the parameter, which is pulled into range, a bad resolved count changes nothing: 0
    // does not become 1 and 9 does not become 8.
    core->setResolvedInputChannelCount (9);
    EXPECT_EQ (core->getNumOutputChannels(), 6);
}

TEST (ChannelSplitterProcessingCoreTests, BlocksTheBuffersCannotHoldAreNotSplit)
{
    auto core = preparedCore (2, 64);
    // One sample more than the prepared 64. The block is not split in part: it passes through as
    // it was, whereas an unprepared core zeroes it.
    auto longBlock = filled (2, 65, 0.7f);
    core->processBuffer (viewOf (longBlock));

    EXPECT_FALSE (core->hasFanOutData());
    EXPECT_EQ (longBlock.getSample (0, 64), 0.7f);
    EXPECT_EQ (readPin (*core, 0, 65).getMagnitude (0, 65), 0.0f);
}

TEST (ChannelSplitterProcessingCoreTests, BypassedCoreStillSplits)
{
    auto core = preparedCore (2, 32);
    core->setBypassed (true);
    auto block = noise (2, 32);
    core->processBuffer (viewOf (block));

    EXPECT_TRUE (core->hasFanOutData());
    // The block can serve as its own reference here because splitting does not alter it.
    EXPECT_TRUE (sameSamples (readPin (*core, 1, 32).getReadPointer (0), block.getReadPointer (1), 32));
}

//==============================================================================
TEST (ChannelSplitterProcessingCoreTests, ConnectionTakesTheNodeInputCount)
{
    auto node = std::make_shared<LumoraChannelSplitterNode> (3);
    // The node holds its input count to 8, so 12 is stored as 8 and the core takes over that
    // limited value on connection.
    node->updateChannelConfiguration (12, 0);
    EXPECT_EQ (node->getNumInputChannels(), 8);

    Core core (3);
    core.onConnectedToUnifiedNode (node);
    EXPECT_EQ (core.getConnectedNode(), node);
    EXPECT_EQ (core.getNumOutputChannels(), 8);
    EXPECT_EQ (core.getParameter ("numChannels"), 8.0f);

    // The graph's resolved count reaches the node's configuration, and the
    // node's pin count ("numOutputs") follows the split count.
    EXPECT_EQ (node->getNumOutputPins(), 8);
    // Moves the node away from 8 first, so the 3 read below must come from the core's call and not
    // from an earlier state.
    node->setNumOutputChannels (4);
    core.setResolvedInputChannelCount (3);
    EXPECT_EQ (node->getNumInputChannels(), 3);
    EXPECT_EQ (node->getNumOutputChannels(), 3);
    EXPECT_EQ (node->getParameterAdapter()->getParameterValue ("numOutputs"), 3.0f);
    EXPECT_EQ (core.getNumOutputChannels(), 3);

    // The node's name for the count reaches the core as well.
    core.setParameterImpl ("numOutputs", 5.0f);
    EXPECT_EQ (core.getNumOutputChannels(), 5);
    EXPECT_EQ (core.getParameter ("numChannels"), 5.0f);
    EXPECT_EQ (node->getNumOutputPins(), 5);

    // A node of another type, or none, is ignored.
    auto other = std::make_shared<LumoraNodes::LumoraAudioNode> (9u, "Gain", juce::AudioProcessorValueTreeState::ParameterLayout(), false);
    // Both calls must leave the existing connection in place; dropping it takes an explicit
    // disconnectFromUnifiedNode.
    core.onConnectedToUnifiedNode (other);
    core.onConnectedToUnifiedNode (nullptr);
    EXPECT_EQ (core.getConnectedNode(), node);

    core.disconnectFromUnifiedNode();
    EXPECT_EQ (core.getConnectedNode(), nullptr);
}

TEST (ChannelSplitterProcessingCoreTests, PeaksAreMeteredAndDecayPerSilentBlock)
{
    auto node = std::make_shared<LumoraChannelSplitterNode> (3);
    auto core = preparedCore (4, 64);
    core->setUnifiedNode (node);
    // Stated again after the node is attached, so the split count is 4 whatever the attachment did
    // to it.
    core->setParameterImpl ("numChannels", 4.0f);
    core->prepareProcessing (48000.0, 64);

    const float peaks[] { 0.7f, 0.0f, 0.4f, 0.95f };
    auto block = filled (4, 64, 0.0f);

    // One spike per channel, each at another position. Channel 2 gets a negative one, so its level
    // of 0.4 can only come from the absolute value.
    for (int ch = 0; ch < 4; ++ch)
        block.setSample (ch, 10 + ch, ch == 2 ? -peaks[ch] : peaks[ch]);

    core->processBuffer (viewOf (block));

    for (int ch = 0; ch < 4; ++ch)
        EXPECT_FLOAT_EQ (node->getChannelPeakLevel (ch), peaks[ch]) << ch;

    auto silence = filled (4, 64, 0.0f);

    // The level falls by a factor of 0.95 per block, whatever the block's length: 0.7 goes to
    // 0.665, 0.63175 and about 0.60016. The tolerance covers the rounding difference between
    // repeated multiplication and pow.
    for (int b = 1; b <= 3; ++b)
    {
        core->processBuffer (viewOf (silence));

        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR (node->getChannelPeakLevel (ch), peaks[ch] * std::pow (0.95f, (float) b), 1.0e-6f) << ch << " after " << b;
    }

    // Channel numbers outside 0..7 read as 0.
    EXPECT_EQ (node->getChannelPeakLevel (8), 0.0f);
    EXPECT_EQ (node->getChannelPeakLevel (-1), 0.0f);
}

TEST (ChannelSplitterProcessingCoreTests, NonFiniteSamplesNeverMakeALevelNonFinite)
{
    auto node = std::make_shared<LumoraChannelSplitterNode> (3);
    auto core = preparedCore (2, 32);
    core->setUnifiedNode (node);
    core->setParameterImpl ("numChannels", 2.0f);

    auto block = filled (2, 32, 0.2f);
    block.setSample (0, 4, std::numeric_limits<float>::quiet_NaN());
    block.setSample (1, 7, std::numeric_limits<float>::infinity());
    block.setSample (1, 8, -std::numeric_limits<float>::infinity());

    // Repeated because a level carries over from block to block: a NaN that got in once would stay
    // NaN through each multiplication by 0.95.
    for (int i = 0; i < 3; ++i)
    {
        core->processBuffer (viewOf (block));

        // Checks all eight levels, including the six without a pin in this split.
        for (int ch = 0; ch < 8; ++ch)
            EXPECT_TRUE (std::isfinite (node->getChannelPeakLevel (ch))) << ch;
    }
}

TEST (ChannelSplitterProcessingCoreTests, InactiveOutputsDecay)
{
    auto node = std::make_shared<LumoraChannelSplitterNode> (3);
    node->updatePeakLevel (5, 0.8f);
    // A peak below the held level does not replace it but lets it decay one step: 0.8 becomes
    // 0.76, not 0.1.
    node->updatePeakLevel (5, 0.1f);
    EXPECT_FLOAT_EQ (node->getChannelPeakLevel (5), 0.8f * 0.95f);

    auto core = preparedCore (2, 16);
    core->setUnifiedNode (node);
    core->setParameterImpl ("numChannels", 2.0f);
    auto block = filled (2, 16, 0.0f);
    core->processBuffer (viewOf (block));

    // Output 5 has no pin in a two-way split, yet one block takes its level down another step,
    // from 0.76 to 0.722. Without that, a meter would freeze when the count is reduced.
    EXPECT_FLOAT_EQ (node->getChannelPeakLevel (5), 0.8f * 0.95f * 0.95f);
}

//==============================================================================
TEST (ChannelSplitterProcessingCoreTests, ProcessingAllocatesNothingAfterPreparation)
{
    auto node = std::make_shared<LumoraChannelSplitterNode> (3);
    auto core = preparedCore (8, 512);
    core->setUnifiedNode (node);
    core->setParameterImpl ("numChannels", 8.0f);
    auto block = noise (8, 512);
    // Alternating eight and two channels also covers the path that silences pins without an input.
    auto stereo = noise (2, 512);

    // The counter sees operator new; the pin storage (malloc'd by JUCE) must stay
    // where preparation put it.
    std::vector<const float*> storage;

    // The addresses are taken after the last count change, since a new count may lay the pins out
    // again.
    for (int k = 0; k < 8; ++k)
        storage.push_back (core->getFanOutChannel (k).getReadPointer (0));

    // Starts after the vector has grown, whose own allocations would otherwise be counted.
    lumora::test::ScopedAllocationCounter allocations;

    for (int i = 0; i < 4; ++i)
    {
        core->processBuffer (viewOf (block));
        core->processBuffer (viewOf (stereo));
        (void) core->getFanOutChannel (i);
    }

    EXPECT_EQ (allocations.getCount(), 0u);
    EXPECT_TRUE (core->hasFanOutData());

    for (int k = 0; k < 8; ++k)
        EXPECT_EQ (core->getFanOutChannel (k).getReadPointer (0), storage[(size_t) k]) << k;
}

namespace
{
// Makes the base class's protected mutex reachable, so that a test can hold it while blocks are
// processed.
class ExposedSplitterCore : public Core
{
public:
    using Core::Core;
    std::recursive_mutex& mutexForTest() noexcept { return prepareMutex; }
};
} // namespace

TEST (ChannelSplitterProcessingCoreTests, ProcessingDoesNotWaitForLocksHeldElsewhere)
{
    ExposedSplitterCore core (3);
    core.prepareProcessing (48000.0, 256);
    auto block = noise (2, 256);

    std::unique_lock<std::recursive_mutex> held (core.mutexForTest());

    // Processing has to run on another thread: the mutex is recursive, so this thread could lock
    // it again without waiting and the test would prove nothing.
    auto done = std::async (std::launch::async, [&]
    {
        for (int i = 0; i < 8; ++i)
            core.processBuffer (viewOf (block));
    });

    // The time limit turns a blocked processBuffer into a failed check instead of a hanging run.
    const auto status = done.wait_for (std::chrono::seconds (10));
    // Must come before the end of the test. The future from std::async waits for its thread on
    // destruction, and it is destroyed before held, so a thread waiting for the mutex would hang
    // there. The status was taken earlier and is not affected.
    held.unlock();
    EXPECT_EQ (status, std::future_status::ready);
}

TEST (ChannelSplitterProcessingCoreTests, GraphNodeResolvesTheSplitCountFromItsInput)
{
    auto node = std::make_shared<LumoraChannelSplitterNode> (3);
    auto core = std::make_shared<Core> (3);
    core->setUnifiedNode (node);

    LumoraGraphNode graphNode (core, 3);
    lumora::test::ConstantNode input (8, 128, 0.5f); // channel c holds 0.5 + c
    graphNode.setInputNodes ({ &input });
    lumora::graph::NodeGraph graph;
    // Preparing the graph node passes the input's eight channels on to the core and from there to
    // the node, replacing the default split of 2.
    graphNode.prepareToPlay ({ 48000.0, 128, graph });

    EXPECT_EQ (core->getNumOutputChannels(), 8);
    EXPECT_EQ (core->getActiveOutputCount(), 8);
    EXPECT_EQ (node->getNumInputChannels(), 8);

    juce::AudioBuffer<float> block (8, 128);
    // Starts from silence, so matching samples below must have come from the input node.
    block.clear();
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { 128, { 0, 128 }, { lumora::graph::AudioView (block), midi } };
    graphNode.process (context);

    ASSERT_TRUE (core->hasFanOutData());

    for (int k = 0; k < 8; ++k)
    {
        const auto pin = readPin (*core, k, 128);
        EXPECT_TRUE (sameSamples (pin.getReadPointer (0), input.storage.getReadPointer (k), 128)) << k;
        EXPECT_TRUE (sameSamples (block.getReadPointer (k), input.storage.getReadPointer (k), 128)) << k;
        // Levels are not cut at full scale: channel 7 holds 7.5 and is metered as 7.5.
        EXPECT_FLOAT_EQ (node->getChannelPeakLevel (k), 0.5f + (float) k) << k;
    }
}
