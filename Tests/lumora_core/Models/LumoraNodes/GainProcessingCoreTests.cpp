/*
 * Exercises the gain core, which limits a gain in decibels, stores it and passes it to a gain node
 * that processes the audio. As preparation or connection supplies the node, a bare core has none.
 * A gain stored before preparation applies from the first sample, while a later change glides over
 * several blocks. State loading, bypass and the absence of allocations while processing are
 * covered too.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainProcessingCore.h"

#include <memory>

using LumoraNodes::LumoraGainNode;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

juce::AudioBuffer<float> constantBlock (int channels, float value)
{
    // The buffer's contents are uninitialised after construction, so each channel is filled
    // completely.
    juce::AudioBuffer<float> buffer (channels, testBlock);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, testBlock);

    return buffer;
}

void process (LumoraProcessingCore& core, juce::AudioBuffer<float>& buffer)
{
    // The view refers to the caller's buffer, so the result replaces the input in place.
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
}

/** A core connected to a graph node of its own id. */
struct ConnectedCore
{
    ConnectedCore() : node (std::make_shared<LumoraGainNode> (4, 0.0f)), core (4, 0.0f)
    {
        core.onConnectedToUnifiedNode (node);
    }

    std::shared_ptr<LumoraGainNode> node;
    LumoraGainProcessingCore core;
};
} // namespace

TEST (GainProcessingCoreTests, ConstructionStoresOnlyInitialGainsAwayFromZero)
{
    struct Case
    {
        float initialDb;
        float storedDb;
    };

    // The stored range is -60 to 12 dB: -80 becomes -60 and 20 becomes 12. An initial gain of
    // 0.0005 is close enough to zero to be treated as zero, so the core keeps exactly 0.
    const Case cases[] = { { 0.0005f, 0.0f }, { -80.0f, -60.0f }, { 20.0f, 12.0f }, { -6.0f, -6.0f }, { 0.0f, 0.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "initial " << c.initialDb);
        LumoraGainProcessingCore core (9, c.initialDb);
        EXPECT_EQ (core.getParameter ("gainDb"), c.storedDb);
        EXPECT_EQ (core.getActiveNode(), nullptr) << "no node exists before preparation or connection";
    }

    LumoraGainProcessingCore core (9, 0.0f);
    EXPECT_EQ (core.getCoreType(), "Gain");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_EQ (core.getLatencySamples(), 0);
}

TEST (GainProcessingCoreTests, SetParameterLimitsTheGainAndHandsItToTheNode)
{
    ConnectedCore fixture;
    auto& core = fixture.core;

    core.setParameterImpl ("gainDb", 20.0f);
    EXPECT_EQ (core.getParameter ("gainDb"), 12.0f);
    EXPECT_EQ (fixture.node->getGainDb(), 12.0f);

    core.setParameterImpl ("gainDb", -80.0f);
    EXPECT_EQ (core.getParameter ("gainDb"), -60.0f);
    EXPECT_EQ (fixture.node->getGainDb(), -60.0f);

    // An unknown id must neither be stored nor disturb the gain: it reads back as 0 and the node
    // stays at -60.
    core.setParameterImpl ("other", 3.0f);
    EXPECT_EQ (core.getParameter ("other"), 0.0f);
    EXPECT_EQ (core.getParameter ("mix"), 0.0f);
    EXPECT_EQ (fixture.node->getGainDb(), -60.0f);
}

TEST (GainProcessingCoreTests, LoadsTheOlderStateTypeAndDescribesItsGain)
{
    ConnectedCore fixture;
    auto& core = fixture.core;
    EXPECT_EQ (core.getDescription(), "Gain processor with 0.0 dB gain");

    juce::ValueTree older ("LumoraGainCore");
    older.setProperty ("gainDb", -6.0, nullptr);
    // An unexpected child must not make the load fail.
    older.appendChild (juce::ValueTree ("Extra"), nullptr);

    ASSERT_TRUE (core.loadState (older));
    EXPECT_EQ (core.getParameter ("gainDb"), -6.0f);
    EXPECT_EQ (fixture.node->getGainDb(), -6.0f) << "the load replays the gain into the node";
    EXPECT_EQ (core.getDescription(), "Gain processor with -6.0 dB gain");

    juce::ValueTree current ("GainCore");
    current.setProperty ("gainDb", 3.5, nullptr);
    ASSERT_TRUE (core.loadState (current));
    EXPECT_EQ (fixture.node->getGainDb(), 3.5f);
    EXPECT_EQ (core.getDescription(), "Gain processor with 3.5 dB gain");

    // The type has to match exactly: "Gain" and "LumoraGain" resemble the accepted names but are
    // refused. A refused load leaves both the core and the node at 3.5, never half changed.
    for (const char* type : { "PannerCore", "Gain", "LumoraGain" })
    {
        juce::ValueTree refused (type);
        refused.setProperty ("gainDb", -20.0, nullptr);
        EXPECT_FALSE (core.loadState (refused)) << type;
        EXPECT_EQ (fixture.node->getGainDb(), 3.5f) << type;
        EXPECT_EQ (core.getParameter ("gainDb"), 3.5f) << type;
    }

    // The saved state is of the current type and loads into a fresh core.
    LumoraGainProcessingCore copy (4, 0.0f);
    ASSERT_TRUE (copy.loadState (core.saveState()));
    EXPECT_EQ (copy.getParameter ("gainDb"), 3.5f);
}

TEST (GainProcessingCoreTests, APreparedCoreAppliesItsStoredGainFromTheFirstSample)
{
    LumoraGainProcessingCore core (4, -6.0f);
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));

    auto* node = core.getActiveNode();
    ASSERT_NE (node, nullptr) << "preparation makes a private node";
    EXPECT_EQ (node->getNodeId(), 4u);
    EXPECT_EQ (node->getGainDb(), -6.0f);

    auto block = constantBlock (2, 1.0f);
    process (core, block);
    // Uses the same conversion from decibels as the expected factor. With an input of 1.0 the
    // output is the factor itself, so the samples can be compared exactly; a glide from 0 dB at
    // the start would fail at sample 0.
    const float gain = juce::Decibels::decibelsToGain (-6.0f);

    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < testBlock; ++s)
            ASSERT_EQ (block.getSample (ch, s), gain) << "channel " << ch << " sample " << s;
}

TEST (GainProcessingCoreTests, ChangesGlideThroughTheNodeAndBypassLeavesBlocksAlone)
{
    ConnectedCore fixture;
    auto& core = fixture.core;
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));

    // Changed after preparation, so the node moves from 0 dB towards -6 dB gradually, whereas a
    // gain stored beforehand applies at once.
    core.setParameterImpl ("gainDb", -6.0f);
    const float gain = juce::Decibels::decibelsToGain (-6.0f);
    auto first = constantBlock (2, 1.0f);
    auto second = constantBlock (2, 1.0f);
    process (core, first);
    process (core, second);

    EXPECT_LT (first.getSample (0, 0), 1.0f);
    EXPECT_GT (first.getSample (0, testBlock - 1), gain) << "still gliding after one block";
    // The glide lasts 960 samples, 20 ms at 48 kHz. The first block covers 512 of them, so the
    // 959th sample has index 958 - 512 = 446 in the second block and is still above the target;
    // index 447 is the 960th and reaches it.
    EXPECT_GT (second.getSample (0, 958 - testBlock), gain);
    EXPECT_EQ (second.getSample (0, 959 - testBlock), gain) << "the glide ends on the 960th sample";
    EXPECT_EQ (second.getSample (1, testBlock - 1), gain);

    // The gain is still -6 dB here, so an unchanged 0.25 can only come from the bypass.
    core.setBypassed (true);
    auto bypassed = constantBlock (2, 0.25f);
    process (core, bypassed);
    // This overload takes a start and a length and looks at the peak over both channels; the next
    // one names channel 1. The minimum below, together with the peak, shows that channel 0 is 0.25
    // throughout.
    EXPECT_EQ (bypassed.getMagnitude (0, testBlock), 0.25f);
    EXPECT_EQ (bypassed.getMagnitude (1, 0, testBlock), 0.25f);
    EXPECT_EQ (bypassed.findMinMax (0, 0, testBlock).getStart(), 0.25f);
}

TEST (GainProcessingCoreTests, ProcessingThroughTheCoreAllocatesNothing)
{
    ConnectedCore fixture;
    auto& core = fixture.core;
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));
    auto block = constantBlock (2, 0.5f);

    // Parameter writes notify listeners, so they happen outside the counted scope.
    for (const float gainDb : { -6.0f, 0.0f, 6.0f })
    {
        core.setParameterImpl ("gainDb", gainDb);

        lumora::test::ScopedAllocationCounter counter;

        // Four blocks are 2048 samples, longer than the 960-sample glide, so the count covers both
        // the moving and the settled gain.
        for (int i = 0; i < 4; ++i)
            process (core, block);

        EXPECT_EQ (counter.getCount(), 0u) << gainDb;
    }
}
