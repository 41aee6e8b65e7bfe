/*
 * Exercises the normalization core together with the graph node whose gain it applies. Tests write
 * parameters to the core, which limits and stores them and mirrors them into a connected node, and
 * then read both sides back. Preparation comes before audio, and it also gives an unconnected core
 * a private node. Ramp blocks are processed in place and compared with copies taken beforehand,
 * and the last test counts allocations while the gain is moving.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationProcessingCore.h"

#include <cstring>
#include <memory>

using LumoraNodes::LumoraNormalizationNode;
using LumoraNodes::NormalizationSettings;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

// The state test pairs these ids by index with its own array of values, so the two lists must keep
// the same order.
const char* const allIds[] = { "normalizationType", "targetLoudness", "sourcePeak", "sourceRMS", "sourceLUFS" };

// Channel 0 falls from 0.2 to about 0.047 and channel 1 from 0.4 to about 0.247. No sample is zero
// and the channels differ, so a skipped sample or a swapped channel changes the result.
juce::AudioBuffer<float> rampBlock (int channels)
{
    juce::AudioBuffer<float> buffer (channels, testBlock);

    for (int ch = 0; ch < channels; ++ch)
        for (int s = 0; s < testBlock; ++s)
            buffer.setSample (ch, s, 0.2f * (float) (ch + 1) - 0.0003f * (float) s);

    return buffer;
}

void process (LumoraProcessingCore& core, juce::AudioBuffer<float>& buffer)
{
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
}

float nodeValue (LumoraNormalizationNode& node, const char* id)
{
    return node.getParameterAdapter()->getParameterValue (id);
}

/** A core connected to a graph node of its own id. */
struct ConnectedCore
{
    ConnectedCore() : node (std::make_shared<LumoraNormalizationNode> (6, NormalizationSettings {})), core (6)
    {
        core.onConnectedToUnifiedNode (node);
    }

    // Declared before the core, so the node is built first and the core is destroyed while this
    // pointer still holds the node.
    std::shared_ptr<LumoraNormalizationNode> node;
    LumoraNormalizationProcessingCore core;
};
} // namespace

TEST (NormalizationProcessingCoreTests, ALayoutOfFiveParametersWithTheCoresOwnDefaults)
{
    LumoraNormalizationProcessingCore core (3);

    EXPECT_EQ (core.getCoreType(), "Normalization");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_EQ (core.getLatencySamples(), 0);
    EXPECT_EQ (core.getActiveNode(), nullptr);

    EXPECT_EQ (core.getParameter ("normalizationType"), 0.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("targetLoudness"), -14.0f);
    EXPECT_EQ (core.getParameter ("sourcePeak"), 0.0f);
    EXPECT_EQ (core.getParameter ("sourceRMS"), 0.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("sourceLUFS"), -70.0f);

    auto* lufs = dynamic_cast<juce::RangedAudioParameter*> (core.getParameterAdapter()->valueTreeState.getParameter ("sourceLUFS"));
    ASSERT_NE (lufs, nullptr);
    EXPECT_FLOAT_EQ (lufs->getNormalisableRange().interval, 0.01f);
}

TEST (NormalizationProcessingCoreTests, SetParameterLimitsStoresAndMirrorsIntoTheNode)
{
    struct Case
    {
        const char* id;
        float set;
        float stored;
    };

    // The type is rounded to a whole number within 0 to 3, so 1.5 becomes 2, 0.49 becomes 0 and
    // 3.6 ends at 3. The other values are cut to the ends of their ranges: -60 to 0 for the
    // target, -100 to 10 for LUFS, 0 to 1 for peak and RMS.
    const Case cases[] = {
        { "normalizationType", 1.5f, 2.0f },  { "normalizationType", 3.6f, 3.0f }, { "normalizationType", -2.0f, 0.0f },
        { "normalizationType", 0.49f, 0.0f }, { "targetLoudness", 3.0f, 0.0f },   { "targetLoudness", -80.0f, -60.0f },
        { "targetLoudness", -23.0f, -23.0f }, { "sourceLUFS", -120.0f, -100.0f }, { "sourceLUFS", 12.0f, 10.0f },
        { "sourceLUFS", -18.0f, -18.0f },     { "sourcePeak", 1.5f, 1.0f },       { "sourcePeak", -0.5f, 0.0f },
        { "sourceRMS", 0.25f, 0.25f },        { "sourceRMS", 4.0f, 1.0f },
    };

    ConnectedCore fixture;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " set to " << c.set);
        fixture.core.setParameterImpl (c.id, c.set);
        EXPECT_NEAR (fixture.core.getParameter (c.id), c.stored, 1.0e-5f);
        EXPECT_NEAR (nodeValue (*fixture.node, c.id), c.stored, 1.0e-5f);
    }

    // An unknown id reaches neither side.
    fixture.core.setParameterImpl ("gainDb", 3.0f);
    EXPECT_EQ (fixture.core.getParameter ("gainDb"), LumoraNodes::LumoraParameterAdapter::unknownParameterValue);
    EXPECT_EQ (fixture.node->getParameterAdapter()->getParameterValue ("gainDb"),
               LumoraNodes::LumoraParameterAdapter::unknownParameterValue);
}

TEST (NormalizationProcessingCoreTests, WithoutANodeSetsAreStoredAndThePrivateNodeTakesTheCoresValues)
{
    LumoraNormalizationProcessingCore core (8);
    core.setParameterImpl ("normalizationType", 3.0f);
    core.setParameterImpl ("targetLoudness", -20.0f);
    core.replayParametersToNode();
    EXPECT_EQ (core.getActiveNode(), nullptr) << "nothing to replay into";
    EXPECT_EQ (core.getParameter ("normalizationType"), 3.0f);

    // Preparation creates the private node with the core's id and fills it from the stored values,
    // so settings made earlier are not lost.
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));
    auto* node = core.getActiveNode();
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->getNodeId(), 8u);
    EXPECT_EQ (nodeValue (*node, "normalizationType"), 3.0f);
    EXPECT_FLOAT_EQ (nodeValue (*node, "targetLoudness"), -20.0f);
    EXPECT_FLOAT_EQ (nodeValue (*node, "sourceLUFS"), -70.0f) << "the core's default, not the node's -23";
    EXPECT_EQ (node->getNormalizationSettings().type, 3);
    EXPECT_FLOAT_EQ (node->getNormalizationSettings().sourceLUFS, -70.0f);

    // LUFS type from -70 is unity: a block passes unchanged.
    auto block = rampBlock (2);
    const juce::AudioBuffer<float> original (block);
    process (core, block);

    // Comparing the bytes allows no rounding at all: a gain slightly off 1 that altered one sample
    // would fail.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (block.getReadPointer (ch), original.getReadPointer (ch), sizeof (float) * testBlock), 0) << ch;
}

TEST (NormalizationProcessingCoreTests, TheNodesGainAppliesToBlocksThroughTheCore)
{
    struct Case
    {
        const char* name;
        float type, target, peak, rms;
        float expectedGain;
    };

    // The gain is the target as a linear level divided by the measured one. In the peak row -20 dB
    // is 0.1, and 0.1 / 0.5 gives 0.2. In the RMS row 0.1 / 0.1 gives 1, while using the peak by
    // mistake would give 0.2.
    const Case cases[] = {
        { "none", 0.0f, -6.0f, 0.5f, 0.1f, 1.0f },
        { "RMS at its target", 2.0f, -20.0f, 0.5f, 0.1f, 1.0f },
        { "peak -20 of 0.5", 1.0f, -20.0f, 0.5f, 0.1f, 0.2f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ConnectedCore fixture;
        auto& core = fixture.core;
        core.setParameterImpl ("normalizationType", c.type);
        core.setParameterImpl ("targetLoudness", c.target);
        core.setParameterImpl ("sourcePeak", c.peak);
        core.setParameterImpl ("sourceRMS", c.rms);
        // All parameters are in place before this call, so the full gain is expected from sample
        // 0, with no glide from unity.
        ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));
        EXPECT_EQ (core.getActiveNode(), fixture.node.get());

        auto block = rampBlock (2);
        const juce::AudioBuffer<float> original (block);
        process (core, block);

        EXPECT_NEAR (fixture.node->getTargetGain(), c.expectedGain, 1.0e-5f);

        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < testBlock; ++s)
                ASSERT_NEAR (block.getSample (ch, s), original.getSample (ch, s) * c.expectedGain, 1.0e-6f)
                    << "channel " << ch << " sample " << s;
    }
}

TEST (NormalizationProcessingCoreTests, AStateLoadRestoresEveryParameterAndReplaysIt)
{
    ConnectedCore source;
    // The node's "sourceLUFS" has a step of 0.1, the core's one of 0.01.
    const float values[] = { 3.0f, -23.0f, 0.7f, 0.3f, -16.3f };

    for (size_t i = 0; i < std::size (allIds); ++i)
        source.core.setParameterImpl (allIds[i], values[i]);

    const auto saved = source.core.saveState();

    ConnectedCore target;
    // Gives the target's node other source values first, so the checks on the node show that the
    // load overwrites them.
    target.node->setSourceLoudness (0.1f, 0.05f, -30.0f);
    ASSERT_TRUE (target.core.loadState (saved));

    for (size_t i = 0; i < std::size (allIds); ++i)
    {
        EXPECT_NEAR (target.core.getParameter (allIds[i]), values[i], 1.0e-4f) << allIds[i];
        EXPECT_NEAR (nodeValue (*target.node, allIds[i]), values[i], 1.0e-4f) << allIds[i] << " replayed into the node";
    }

    // The tree's type must name this core. A foreign one is refused as a whole, and the parameter
    // stays 3 although the tree carries a 1.
    juce::ValueTree other ("GainCore");
    other.setProperty ("normalizationType", 1.0, nullptr);
    EXPECT_FALSE (target.core.loadState (other));
    EXPECT_EQ (target.core.getParameter ("normalizationType"), 3.0f);
}

TEST (NormalizationProcessingCoreTests, ProcessingThroughTheCoreAllocatesNothing)
{
    ConnectedCore fixture;
    auto& core = fixture.core;
    core.setParameterImpl ("normalizationType", 1.0f);
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));
    auto block = rampBlock (2);

    // Parameter writes notify listeners, so they happen outside the counted scope;
    // the recompute and the glide they cause happen inside.
    for (const float peak : { 0.5f, 0.25f, 0.9f })
    {
        // With the default target of -14 dB, about 0.2, the three peaks ask for gains near 0.4,
        // 0.8 and 0.22, so each write moves the gain.
        core.setParameterImpl ("sourcePeak", peak);

        // Built anew in each pass after the parameter write, so the count covers the six blocks
        // alone.
        lumora::test::ScopedAllocationCounter counter;

        for (int i = 0; i < 6; ++i)
            process (core, block);

        EXPECT_EQ (counter.getCount(), 0u) << peak;
    }
}
