/*
 * Checks the two ends of an audio graph: a source node that plays from a buffer it is given, and a
 * sink node that passes its input on and also writes it to a destination buffer. Both work at a
 * position that the caller sets before each block, and neither moves it. The sink depends on its
 * upstream node having processed the same block and otherwise gives silence. The tests run the
 * nodes by hand first, then together in a player, and last under an allocation counter.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/FixedOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioSinkNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioSourceNode.h"
#include "lumora_engine/graph/NodePlayer.h"

#include <memory>

using LumoraNodes::LumoraAudioSinkNode;
using LumoraNodes::LumoraAudioSourceNode;

namespace
{
/** Channel c, sample i holds (c + 1) * 1000 + i: every sample tells where it came from. */
juce::AudioBuffer<float> numberedBuffer (int channels, int frames)
{
    // The numbering stays unique while a buffer has at most 1000 frames per channel. Whole numbers
    // of this size are exact in a float, so tests can compare for equality.
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, (float) ((ch + 1) * 1000 + i));

    return buffer;
}

// Destinations are mostly filled with -1, a value the sources do not produce, so samples that were
// never written can be told from written silence.
juce::AudioBuffer<float> filledBuffer (int channels, int frames, float value)
{
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, frames);

    return buffer;
}

/** Prepares a node the way a player does and runs one block on its own buffer. */
void initialise (lumora::graph::Node& node, int blockSize)
{
    lumora::graph::NodeGraph graph;
    node.initialise ({ 48000.0, blockSize, graph });
}

// The reset has to come first: it clears the processed state of the previous block, which a
// downstream node asks for.
void runBlock (lumora::graph::Node& node, int numSamples)
{
    node.prepareForNextBlock();
    node.process (numSamples, { 0, numSamples });
}

/** An upstream node with a fixed output that says whether it has processed. */
using FixedNode = lumora::test::FixedOutputNode;

struct SinkFixture
{
    // The sink is connected before it is initialised, so its input is known when it is prepared.
    explicit SinkFixture (juce::AudioBuffer<float> upstreamContent, int blockSize = 64)
        : upstream (std::make_shared<FixedNode> (std::move (upstreamContent)))
    {
        sink.setInputNode (upstream);
        initialise (*upstream, blockSize);
        initialise (sink, blockSize);
    }

    // The upstream node has to run first. In the other order the sink would find an unprocessed
    // input and give silence.
    void runWithUpstream (int numSamples)
    {
        runBlock (*upstream, numSamples);
        runBlock (sink, numSamples);
    }

    std::shared_ptr<FixedNode> upstream;
    LumoraAudioSinkNode sink { 9 };
};
} // namespace

//==============================================================================
TEST (AudioSourceNodeTests, ReadPositionZeroReproducesTheBuffer)
{
    auto buffer = numberedBuffer (2, 64);
    LumoraAudioSourceNode source (4);
    EXPECT_FALSE (source.isReadyToProcess()) << "not before preparation";
    initialise (source, 64);
    EXPECT_TRUE (source.isReadyToProcess());

    // The source is given a pointer, so the buffer has to outlive its use by the node.
    source.setSourceBuffer (&buffer, 0);
    runBlock (source, 64);

    const auto out = source.getProcessedOutput().audio;
    ASSERT_EQ (out.getNumChannels(), 2u);
    ASSERT_EQ (out.getNumSamples(), 64u);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (out.getSample (ch, i), buffer.getSample (ch, i)) << ch << ", " << i;

    const auto props = source.getNodeProperties();
    EXPECT_EQ (props.nodeID, 4u);
    EXPECT_EQ (props.numberOfChannels, 2);
    EXPECT_FALSE (props.hasMidi);
    EXPECT_TRUE (source.getDirectInputNodes().empty());
}

TEST (AudioSourceNodeTests, ReadPositionsNearOrPastTheEndGiveSilenceAfterTheBuffer)
{
    // Read position 27 in 64 samples: block samples 0..36 carry buffer samples
    // 27..63, the rest is silent. A negative position reads from 0.
    struct Case { int readPosition; int effectivePosition; };
    auto buffer = numberedBuffer (2, 64);

    // Covers a position inside the buffer, its last sample, the first one past it, one far beyond
    // and a negative one.
    for (const auto c : { Case { 27, 27 }, Case { 63, 63 }, Case { 64, 64 }, Case { 500, 500 }, Case { -10, 0 } })
    {
        LumoraAudioSourceNode source (1);
        initialise (source, 64);
        source.setSourceBuffer (&buffer, c.readPosition);
        runBlock (source, 64);

        const auto out = source.getProcessedOutput().audio;
        // Position 27 leaves 37 samples. Position 500 would give -436 and is raised to 0, so the
        // whole block is expected to be silent.
        const auto available = std::max (0, 64 - c.effectivePosition);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (out.getSample (ch, i), i < available ? buffer.getSample (ch, c.effectivePosition + i) : 0.0f)
                    << "read position " << c.readPosition << ", channel " << ch << ", sample " << i;

        EXPECT_EQ (source.getReadPosition(), c.readPosition) << "the node does not move its position";
    }
}

TEST (AudioSourceNodeTests, MissingOrClearedBufferAndMissingChannelsAreSilent)
{
    auto mono = filledBuffer (1, 32, 0.5f);
    LumoraAudioSourceNode source (1);
    initialise (source, 32);

    runBlock (source, 32);
    EXPECT_EQ (source.getProcessedOutput().audio.findMinAndMax().getEnd(), 0.0f) << "nothing attached";

    source.setSourceBuffer (&mono, 0);
    runBlock (source, 32);
    auto out = source.getProcessedOutput().audio;
    EXPECT_EQ (out.getSample (0, 31), 0.5f);
    // A mono buffer is not spread to the second channel, which stays silent.
    EXPECT_EQ (out.getSubsetChannelBlock (1, 1).findMinAndMax(), juce::Range<float> (0.0f, 0.0f)) << "the buffer has no second channel";

    source.clearSourceBuffer();
    EXPECT_FALSE (source.isActive());
    // Clearing the buffer also resets the position, so a buffer attached later does not inherit
    // it.
    EXPECT_EQ (source.getReadPosition(), 0);
    runBlock (source, 32);
    EXPECT_EQ (source.getProcessedOutput().audio.findMinAndMax(), juce::Range<float> (0.0f, 0.0f));
}

//==============================================================================
TEST (AudioSinkNodeTests, WritesTheUpstreamAudioIntoItsOutputAndTheDestination)
{
    SinkFixture f (numberedBuffer (2, 64));
    auto destination = filledBuffer (2, 64, -1.0f);
    f.sink.setDestinationBuffer (&destination, 0);

    // The sink's readiness follows its input: it changes as soon as the upstream node has
    // processed, without any call to the sink.
    EXPECT_FALSE (f.sink.isReadyToProcess()) << "the upstream node has not processed";
    runBlock (*f.upstream, 64);
    EXPECT_TRUE (f.sink.isReadyToProcess());
    runBlock (f.sink, 64);

    const auto out = f.sink.getProcessedOutput().audio;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
        {
            ASSERT_EQ (out.getSample (ch, i), f.upstream->storage.getSample (ch, i)) << ch << ", " << i;
            ASSERT_EQ (destination.getSample (ch, i), f.upstream->storage.getSample (ch, i)) << ch << ", " << i;
        }

    ASSERT_EQ (f.sink.getDirectInputNodes().size(), 1u);
    EXPECT_EQ (f.sink.getDirectInputNodes().front(), f.upstream.get());
    // The sink was built with id 9 but reports 0 in its node properties.
    EXPECT_EQ (f.sink.getNodeProperties().nodeID, 0u);
}

TEST (AudioSinkNodeTests, WritePositionsLimitTheWrittenSpan)
{
    // Write position 40 in 64 samples: samples 40..63 get the block's first 24
    // samples, 0..39 stay as they were. A negative position writes from 0.
    struct Case { int writePosition; int effectivePosition; };

    for (const auto c : { Case { 40, 40 }, Case { 0, 0 }, Case { 64, 64 }, Case { 100, 100 }, Case { -7, 0 } })
    {
        SinkFixture f (numberedBuffer (2, 64));
        auto destination = filledBuffer (2, 64, -1.0f);
        f.sink.setDestinationBuffer (&destination, c.writePosition);
        f.runWithUpstream (64);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
            {
                // With write position 40, destination sample 50 has to hold block sample 10, and
                // sample 39 still holds the marker.
                const auto expected = i < c.effectivePosition ? -1.0f : f.upstream->storage.getSample (ch, i - c.effectivePosition);
                ASSERT_EQ (destination.getSample (ch, i), expected)
                    << "write position " << c.writePosition << ", channel " << ch << ", sample " << i;
            }

        EXPECT_EQ (f.sink.getWritePosition(), c.writePosition) << "the node does not move its position";
    }
}

// When the input is not ready, the sink writes silence over the span instead of leaving old audio
// in the destination.
TEST (AudioSinkNodeTests, AnUnprocessedUpstreamGivesSilenceAndZeroesTheDestinationSpan)
{
    SinkFixture f (filledBuffer (2, 64, 0.7f));
    // Longer than the block on both sides: 64 samples from position 16 cover 16 to 79, so a span
    // that is one sample off at either end is noticed.
    auto destination = filledBuffer (2, 96, -1.0f);
    f.sink.setDestinationBuffer (&destination, 16);

    runBlock (f.sink, 64); // the upstream node has not processed this block

    EXPECT_EQ (f.sink.getProcessedOutput().audio.findMinAndMax(), juce::Range<float> (0.0f, 0.0f));
    EXPECT_EQ (f.sink.getNumUnprocessedInputs(), 1u);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 96; ++i)
            ASSERT_EQ (destination.getSample (ch, i), (i >= 16 && i < 80) ? 0.0f : -1.0f) << ch << ", " << i;
}

// An absent input is not an unprocessed one: the sink is ready at once and counts nothing as
// missing.
TEST (AudioSinkNodeTests, WithoutAnInputTheSinkIsReadyAndSilent)
{
    LumoraAudioSinkNode sink (1);
    EXPECT_TRUE (sink.isReadyToProcess());
    EXPECT_TRUE (sink.getDirectInputNodes().empty());
    initialise (sink, 32);
    runBlock (sink, 32);
    EXPECT_EQ (sink.getProcessedOutput().audio.findMinAndMax(), juce::Range<float> (0.0f, 0.0f));
    EXPECT_EQ (sink.getNumUnprocessedInputs(), 0u);
}

TEST (AudioSinkNodeTests, ClearedDestinationStaysUntouchedAndUncoveredOutputIsSilent)
{
    // The upstream node delivers one channel of 32 samples into a 64-sample stereo block.
    SinkFixture f (filledBuffer (1, 32, 0.4f), 64);
    auto destination = filledBuffer (2, 64, -1.0f);
    f.sink.setDestinationBuffer (&destination, 0);
    f.runWithUpstream (64);

    const auto out = f.sink.getProcessedOutput().audio;
    EXPECT_EQ (out.getSample (0, 31), 0.4f);
    EXPECT_EQ (out.getSubBlock (32).getSubsetChannelBlock (0, 1).findMinAndMax(), juce::Range<float> (0.0f, 0.0f));
    EXPECT_EQ (out.getSubsetChannelBlock (1, 1).findMinAndMax(), juce::Range<float> (0.0f, 0.0f));
    EXPECT_EQ (destination.getSample (0, 31), 0.4f);
    // The sink's own output is silent where the input delivers nothing, but the destination keeps
    // its old samples there. Only an unprocessed input zeroes the destination.
    EXPECT_EQ (destination.getSample (0, 32), -1.0f);
    EXPECT_EQ (destination.getSample (1, 0), -1.0f) << "the upstream node has one channel";

    f.sink.clearDestinationBuffer();
    EXPECT_FALSE (f.sink.isRecording());
    // Copying the buffer copies its samples, so later writes to the destination cannot change this
    // reference.
    const auto before = destination;
    // Louder upstream audio makes sure that a write into the detached destination would change its
    // samples.
    f.upstream->storage.applyGain (2.0f);
    f.runWithUpstream (64);
    // Resets the upstream node without running it, so the path that would zero the destination is
    // tried too.
    f.upstream->prepareForNextBlock();
    runBlock (f.sink, 64); // unprocessed upstream as well

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ (destination.getSample (ch, i), before.getSample (ch, i)) << ch << ", " << i;
}

//==============================================================================
TEST (AudioSourceSinkNodeTests, ASourceFeedingASinkThroughAPlayerMovesItsAudioIntoTheDestination)
{
    auto material = numberedBuffer (2, 256);
    auto destination = filledBuffer (2, 256, -1.0f);

    auto source = std::make_shared<LumoraAudioSourceNode> (1);
    auto sink = std::make_unique<LumoraAudioSinkNode> (2);
    // The player takes ownership of the sink, so this pointer is kept for setting the write
    // position. It is valid only while the player exists.
    auto* sinkPtr = sink.get();
    sink->setInputNode (source);
    source->setSourceBuffer (&material, 0);
    sink->setDestinationBuffer (&destination, 0);

    lumora::graph::SimpleNodePlayer player (std::move (sink), 48000.0, 64);
    ASSERT_TRUE (player.isValid());

    juce::AudioBuffer<float> out (2, 64);
    lumora::graph::MidiMessageArray midi;

    for (int block = 0; block < 4; ++block)
    {
        // The caller moves both positions by one block each time. Without this each block would
        // play the first 64 samples again and overwrite the same span.
        source->setReadPosition (block * 64);
        sinkPtr->setWritePosition (block * 64);
        out.clear();
        player.process ({ 64, { block * 64, block * 64 + 64 }, { lumora::graph::AudioView (out), midi } });

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_EQ (out.getSample (ch, i), material.getSample (ch, block * 64 + i)) << block << ", " << ch << ", " << i;
    }

    // Checked after all four blocks, so a block that damaged the span of an earlier one would be
    // found here.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (destination.getSample (ch, i), material.getSample (ch, i)) << ch << ", " << i;
}

TEST (AudioSourceSinkNodeTests, BlocksAllocateNothing)
{
    auto material = numberedBuffer (2, 512);
    auto destination = filledBuffer (2, 512, 0.0f);

    auto source = std::make_shared<LumoraAudioSourceNode> (1);
    LumoraAudioSinkNode sink (2);
    sink.setInputNode (source);
    initialise (*source, 64);
    initialise (sink, 64);
    source->setSourceBuffer (&material, 0);
    sink.setDestinationBuffer (&destination, 0);

    // Counting starts after construction, connection and preparation, which may allocate. From
    // here on only the blocks themselves are measured.
    lumora::test::ScopedAllocationCounter allocations;

    for (int block = 0; block < 8; ++block)
    {
        source->setReadPosition (block * 64);
        sink.setWritePosition (block * 64);
        source->prepareForNextBlock();
        runBlock (sink, 64); // upstream unprocessed: the silent path
        // The silent run above has just zeroed this block's span in the destination. The source
        // now processes, and the second sink run replaces the zeros with its audio.
        runBlock (*source, 64);
        runBlock (sink, 64);
    }

    EXPECT_EQ (allocations.getCount(), 0u);

    // Shows that both paths did their work while being counted: had the second run written
    // nothing, the zeros of the first would still be there.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ (destination.getSample (ch, i), material.getSample (ch, i)) << ch << ", " << i;
}
