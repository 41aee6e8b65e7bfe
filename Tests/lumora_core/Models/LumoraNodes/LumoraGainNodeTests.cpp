/*
 * Checks a gain node on two routes: processAudioBuffer, which scales a buffer in place, and
 * process, which reads a connected source node or, with none, works on the block it is given. Many
 * results are compared exactly with juce::Decibels, and the 20 ms glide after a gain change is
 * checked by counting samples. PreparedSource supplies an input whose samples can be computed from
 * channel and index, and PreparedGainNode a node already resting at its gain. The source has to
 * process its block before the gain node reads it.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/LevelNodeTestSignals.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"

#include <cmath>
#include <cstring>
#include <limits>

using LumoraNodes::LumoraGainNode;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroParamClass;
using LumoraNodes::MacroSafety;
using lumora::test::bitEqual;
using lumora::test::fillLevelTestSignal;
using lumora::test::levelSourceSample;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;


/** An upstream graph node whose output is the test signal. */
class SignalSource : public lumora::graph::Node
{
public:
    explicit SignalSource (int channels) : numChannels (channels) {}

    lumora::graph::NodeProperties getNodeProperties() override { return { true, false, numChannels, 0, 99 }; }

    // The value depends only on channel and sample index, so blocks repeat and a test can compute
    // the input with levelSourceSample. This override hides the base class's other process
    // overloads; the using-declaration below brings them back, because PreparedSource calls the
    // one that takes a sample count and a range.
    void process (ProcessContext& context) override
    {
        auto& audio = context.buffers.audio;

        for (size_t ch = 0; ch < audio.getNumChannels(); ++ch)
            for (size_t s = 0; s < audio.getNumSamples(); ++s)
                audio.setSample ((int) ch, (int) s, levelSourceSample ((int) ch, (int) s));
    }

    using lumora::graph::Node::process;

    int numChannels;
};

struct PreparedSource
{
    explicit PreparedSource (int channels) : source (channels)
    {
        lumora::graph::PlaybackInitialisationInfo info { testRate, testBlock, graph };
        source.initialise (info);
    }

    // The order matters: prepareForNextBlock opens a block in which the source counts as not yet
    // processed, and process then fills it.
    void processBlock()
    {
        source.prepareForNextBlock();
        source.process (testBlock, { 0, testBlock });
    }

    // Handed to the source on initialisation, and declared first so that it is destroyed after the
    // source.
    lumora::graph::NodeGraph graph;
    SignalSource source;
};

/** A node prepared at 48 kHz and placed on a gain without a glide. */
struct PreparedGainNode
{
    // The gain is set before preparation because preparing lands on the current value. Set
    // afterwards, it would make the first 960 samples a glide from 0 dB, and exact comparisons
    // from the first sample on would fail.
    explicit PreparedGainNode (float gainDb, unsigned int id = 3) : node (id, 0.0f)
    {
        node.setGainDb (gainDb);
        node.performCommonPreparation (testRate, testBlock);
    }

    LumoraGainNode node;
};

/** Runs the node's process on a block of the given width, pre-filled with fill. */
juce::AudioBuffer<float> runProcess (LumoraGainNode& node, int channels, float fill)
{
    juce::AudioBuffer<float> out (channels, testBlock);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (out.getWritePointer (ch), fill, testBlock);

    lumora::graph::MidiMessageArray midi;
    // AudioView refers to the samples of out without copying them, so the node writes straight
    // into the buffer that is returned.
    lumora::graph::Node::ProcessContext context { testBlock, { 0, testBlock }, { lumora::graph::AudioView (out), midi } };
    node.process (context);
    return out;
}
} // namespace

// Finite values are limited to -60 to 12 dB, so 50 becomes 12. Non-finite ones become 0 dB:
// positive infinity does not end up at the upper limit.
TEST (LumoraGainNodeTests, ConstructionLimitsTheInitialGain)
{
    struct Case
    {
        float initialDb;
        float expectedDb;
    };

    const Case cases[] = {
        { 50.0f, 12.0f }, { -100.0f, -60.0f }, { -6.0f, -6.0f }, { 0.0f, 0.0f },
        { std::numeric_limits<float>::quiet_NaN(), 0.0f }, { std::numeric_limits<float>::infinity(), 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "initial " << c.initialDb);
        LumoraGainNode node (1, c.initialDb);
        const int key = node.getGainDbKey();

        EXPECT_FLOAT_EQ (node.getGainDb(), c.expectedDb);
        // Current and target value agree from the start, so a new node has no glide waiting.
        EXPECT_FLOAT_EQ (node.getSmoothedParameters().getCurrentValue (key), c.expectedDb);
        EXPECT_FLOAT_EQ (node.getSmoothedParameters().getTargetValue (key), c.expectedDb);
        EXPECT_EQ (node.getSmoothedParameters().getParameterType (key), SmoothedParameterManager::Level);
        EXPECT_FLOAT_EQ (node.getLinearGain(), juce::Decibels::decibelsToGain (c.expectedDb));
        EXPECT_EQ (node.getLatencySamples(), 0);
        EXPECT_FALSE (node.hasMix());
        EXPECT_EQ (node.getNodeTypeName(), "Gain");
    }

    // The key can be derived from the parameter name alone, so code that knows the name reaches
    // the same entry without asking the node.
    EXPECT_EQ (SmoothedParameterManager::keyFor ("gainDb"), LumoraGainNode (1, 0.0f).getGainDbKey());
}

// The result is read from the parameter as well as from the node, so the limit must already apply
// to the stored value and not just to what getGainDb returns.
TEST (LumoraGainNodeTests, SetGainDbLimitsTheParameter)
{
    LumoraGainNode node (1, 0.0f);
    auto* adapter = node.getParameterAdapter();

    const std::pair<float, float> cases[] = { { 20.0f, 12.0f }, { -80.0f, -60.0f }, { -6.0f, -6.0f }, { 3.5f, 3.5f } };

    for (const auto& [set, expected] : cases)
    {
        node.setGainDb (set);
        EXPECT_FLOAT_EQ (adapter->getParameterValue ("gainDb"), expected) << "set " << set;
        EXPECT_FLOAT_EQ (node.getGainDb(), expected) << "set " << set;
    }
}

// The glide is linear in decibels: 20 ms at 48 kHz is 960 samples, so one step is -6 / 960 =
// -0.00625 dB. The left input is 1, which makes the left output the gain itself. The glide ends at
// index 447 of the second block, so it also has to carry on across a block boundary.
TEST (LumoraGainNodeTests, ChangeFromZeroToMinusSixGlidesOverExactly960Samples)
{
    LumoraGainNode node (3, 0.0f);
    ASSERT_TRUE (node.prepareProcessing (testRate, testBlock));
    node.setGainDb (-6.0f);
    EXPECT_FALSE (node.getSmoothedParameters().isSmoothing (node.getGainDbKey())) << "the glide starts at the next block";

    const float target = juce::Decibels::decibelsToGain (-6.0f);
    EXPECT_EQ (target, std::pow (10.0f, -6.0f * 0.05f));

    const auto run = lumora::test::runConstantStereoBlocks (node, 3, testBlock, 1.0f, -0.5f);
    const auto& left = run.left;
    const auto& right = run.right;

    EXPECT_EQ (left[0], juce::Decibels::decibelsToGain (-6.0f / 960.0f)) << "the first sample takes the first step";

    // The strict comparison demands a new gain for each sample; a gain held over several samples
    // would fail.
    for (size_t i = 1; i < 959; ++i)
    {
        ASSERT_LT (left[i], left[i - 1]) << "sample " << i;
        ASSERT_GT (left[i], target) << "sample " << i;
    }

    EXPECT_EQ (left[959], target) << "the 960th sample carries the full gain";

    for (size_t i = 959; i < left.size(); ++i)
    {
        ASSERT_EQ (left[i], target) << "sample " << i;
        ASSERT_EQ (right[i], -0.5f * target) << "sample " << i;
    }

    EXPECT_FALSE (node.getSmoothedParameters().isSmoothing (node.getGainDbKey()));
}

// At 5e-6 dB the linear gain is about 1 + 5.8e-7, inside the 1e-6 window, so the samples must stay
// as they are. At -0.01 dB it is about 0.99885, which has to alter the block.
TEST (LumoraGainNodeTests, UnityGainLeavesTheBlockBitExact)
{
    struct Case
    {
        float gainDb;
        bool untouched;
    };

    // 5e-6 dB is within 1e-6 of unity; -0.01 dB shows that the check can see a change.
    const Case cases[] = { { 0.0f, true }, { 5.0e-6f, true }, { -0.01f, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "gain " << c.gainDb << " dB");
        PreparedGainNode fixture (c.gainDb);

        juce::AudioBuffer<float> buffer (2, testBlock);
        juce::Random random (7);

        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < testBlock; ++s)
                buffer.setSample (ch, s, random.nextFloat() * 2.0f - 1.0f);

        // The smallest denormal would be lost if the block went through a step that flushes
        // denormals to zero.
        buffer.setSample (0, 3, std::numeric_limits<float>::denorm_min());
        juce::AudioBuffer<float> original (buffer);

        fixture.node.processAudioBuffer (buffer);
        EXPECT_EQ (bitEqual (buffer, original), c.untouched);
    }
}

TEST (LumoraGainNodeTests, NonFiniteParameterValuesAreProcessedAsZeroDecibels)
{
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        PreparedGainNode fixture (0.0f);
        // Storing through the raw parameter goes around the limits in setGainDb, so the bad value
        // reaches the audio path itself.
        auto* raw = fixture.node.getParameterAdapter()->valueTreeState.getRawParameterValue ("gainDb");
        raw->store (bad);

        juce::AudioBuffer<float> buffer (2, testBlock);
        fillLevelTestSignal (buffer);
        juce::AudioBuffer<float> original (buffer);

        fixture.node.processAudioBuffer (buffer);
        EXPECT_TRUE (bitEqual (buffer, original)) << bad;
        EXPECT_EQ (fixture.node.getSmoothedParameters().getCurrentValue (fixture.node.getGainDbKey()), 0.0f);
    }
}

TEST (LumoraGainNodeTests, PreparingAndFlushingLandOnTheCurrentGainWithoutAGlide)
{
    PreparedGainNode fixture (0.0f);
    auto& node = fixture.node;
    const int key = node.getGainDbKey();

    node.setGainDb (-12.0f);
    juce::AudioBuffer<float> buffer (1, 64);
    buffer.clear();
    // These 64 samples leave the 960-sample glide unfinished, which gives the flush something to
    // cut short.
    node.processAudioBuffer (buffer);
    ASSERT_TRUE (node.getSmoothedParameters().isSmoothing (key));

    node.flushPendingParameterChangesForRender();
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 1.0f, 64);
    node.processAudioBuffer (buffer);
    EXPECT_FALSE (node.getSmoothedParameters().isSmoothing (key));
    // With an input of 1 the first sample is the gain itself, about 0.251, so no part of the glide
    // is left.
    EXPECT_EQ (buffer.getSample (0, 0), juce::Decibels::decibelsToGain (-12.0f));

    // Preparing at another rate keeps the entry's type: 20 ms at 96 kHz.
    node.setGainDb (0.0f);
    node.performCommonPreparation (96000.0, testBlock);
    EXPECT_EQ (node.getSmoothedParameters().getCurrentValue (key), 0.0f);
    node.setGainDb (-6.0f);

    int steps = 0;

    // A glide starts when a block is processed, and isSmoothing is false until then, so the check
    // has to follow the call. The expected 1920 samples make 30 blocks of 64.
    while (true)
    {
        node.processAudioBuffer (buffer);
        ++steps;

        if (! node.getSmoothedParameters().isSmoothing (key))
            break;
    }

    EXPECT_EQ (steps * 64, 1920);
}

// The gain is rounded to one decimal, so 11.96 reads 12.0.
TEST (LumoraGainNodeTests, DescriptionShowsTheNodeIdAndTheGain)
{
    struct Case
    {
        unsigned int id;
        float gainDb;
        const char* expected;
    };

    const Case cases[] = {
        { 3, -6.0f, "Gain node 3 (-6.0 dB)" },
        { 3, 0.0f, "Gain node 3 (0.0 dB)" },
        { 12, -6.0f, "Gain node 12 (-6.0 dB)" },
        { 7, 11.96f, "Gain node 7 (12.0 dB)" },
    };

    for (const auto& c : cases)
    {
        LumoraGainNode node (c.id, 0.0f);
        node.setGainDb (c.gainDb);
        EXPECT_EQ (node.getDescription(), juce::String (c.expected));
    }
}

TEST (LumoraGainNodeTests, OnlyTheGainIsBindableAndRealTimeSafe)
{
    LumoraGainNode node (1, 0.0f);
    EXPECT_EQ (node.classifyParameter ("gainDb"), (MacroParamClass { MacroBindability::Bindable, MacroSafety::RtSafe }));
    EXPECT_EQ (node.classifyParameter ("mix"), (MacroParamClass { MacroBindability::NotBindable, MacroSafety::RenderOnly }));
    EXPECT_EQ (node.classifyParameter ("bypass"), (MacroParamClass { MacroBindability::NotBindable, MacroSafety::RenderOnly }));
}

// The gain applies to channels 0 to 15, while 16 to 19 must arrive unchanged. The output starts at
// zero, so a channel that was not copied from the source would stay silent and fail.
TEST (LumoraGainNodeTests, ProcessScalesSixteenChannelsOfItsInputAndPassesTheRest)
{
    PreparedSource input (20);
    PreparedGainNode fixture (-6.0f);
    fixture.node.setResolvedInputs ({ &input.source }, 1);
    input.processBlock();

    const auto out = runProcess (fixture.node, 20, 0.0f);
    const float gain = juce::Decibels::decibelsToGain (-6.0f);

    for (int ch = 0; ch < 20; ++ch)
    {
        for (int s = 0; s < testBlock; ++s)
        {
            const float expected = ch < 16 ? levelSourceSample (ch, s) * gain : levelSourceSample (ch, s);
            ASSERT_EQ (out.getSample (ch, s), expected) << "channel " << ch << " sample " << s;
        }
    }
}

TEST (LumoraGainNodeTests, ProcessSilencesAnUnprocessedInputAndPassesItWhenBypassed)
{
    PreparedSource input (2);
    PreparedGainNode fixture (-6.0f);
    auto& node = fixture.node;
    node.setResolvedInputs ({ &input.source }, 1);

    // The input has not processed this block.
    input.source.prepareForNextBlock();
    // The fill of 0.7 would show up if the node left the block alone, so the silence has to be
    // written.
    auto out = runProcess (node, 2, 0.7f);
    EXPECT_EQ (out.getMagnitude (0, testBlock), 0.0f);
    EXPECT_GE (node.getNumUnprocessedInputs(), 1u);

    input.processBlock();
    node.setBypass (true);
    // A bypassed node still has to copy its input over the 0.7 fill, but without the -6 dB gain.
    out = runProcess (node, 2, 0.7f);

    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < testBlock; ++s)
            ASSERT_EQ (out.getSample (ch, s), levelSourceSample (ch, s)) << "channel " << ch << " sample " << s;

    EXPECT_TRUE (node.isBypassed());
}

// With no source connected the block's own contents are the input, so 0.5 comes out at about
// 0.2506.
TEST (LumoraGainNodeTests, ProcessWithoutAnInputScalesTheBlockInPlace)
{
    PreparedGainNode fixture (-6.0f);
    const auto out = runProcess (fixture.node, 3, 0.5f);

    for (int ch = 0; ch < 3; ++ch)
        EXPECT_EQ (out.getSample (ch, 100), 0.5f * juce::Decibels::decibelsToGain (-6.0f)) << "channel " << ch;
}

TEST (LumoraGainNodeTests, TheAudioPathAllocatesNothing)
{
    PreparedSource input (20);
    PreparedGainNode fixture (0.0f);
    auto& node = fixture.node;
    node.setResolvedInputs ({ &input.source }, 1);

    juce::AudioBuffer<float> out (20, testBlock);
    juce::AudioBuffer<float> direct (2, testBlock);
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { testBlock, { 0, testBlock }, { lumora::graph::AudioView (out), midi } };
    // The source is processed once, before the counter exists, and its block then serves the
    // process calls below. The buffers and the context are built earlier for the same reason:
    // their allocations must stay out of the count.
    input.processBlock();

    lumora::test::ScopedAllocationCounter counter;

    // A glide, a steady gain, unity, a bypassed block and direct buffers.
    for (const float gainDb : { -6.0f, -6.0f, 0.0f, 0.0f, 3.0f })
    {
        node.getParameterAdapter()->valueTreeState.getRawParameterValue ("gainDb")->store (gainDb);
        node.process (context);
        node.processAudioBuffer (direct);
    }

    // This call falls within the count too, so switching the bypass must not allocate either.
    node.setBypass (true);
    node.process (context);

    EXPECT_EQ (counter.getCount(), 0u);
}
