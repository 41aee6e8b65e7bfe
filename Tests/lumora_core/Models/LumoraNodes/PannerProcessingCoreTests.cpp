/*
 * Exercises a panner core together with the graph node behind it: how values are normalised, which
 * saved states load, what the audio becomes and whether processing allocates. Four of the five
 * tests join core and node through one fixture, then compare what the core reports with what the
 * node holds. The audio tests set parameters first, prepare next and then process a block in
 * place, checking it against separately computed gains or for silence. The last test connects no
 * node and uses the one the core supplies itself.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerProcessingCore.h"

#include <cmath>
#include <memory>

using namespace LumoraNodes;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

// The result replaces the contents of the buffer, so input values needed afterwards have to be
// known or copied beforehand.
void process (LumoraProcessingCore& core, juce::AudioBuffer<float>& buffer)
{
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
}

/** Every channel of the block holds 1 + channel / 10, so a stray input channel shows. */
juce::AudioBuffer<float> filledBlock (int channels, int samples = testBlock)
{
    juce::AudioBuffer<float> buffer (channels, samples);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f + 0.1f * (float) ch, samples);

    return buffer;
}

/** A core connected to a graph node of its own id and prepared for stereo input. */
struct ConnectedCore
{
    ConnectedCore() : node (std::make_shared<LumoraPannerNode> (6)), core (6)
    {
        core.onConnectedToUnifiedNode (node);
    }

    // The ASSERT macros return from the function they stand in, so this needs a void method and
    // cannot sit in the constructor. It also lets a test set parameters before preparation.
    void prepare() { ASSERT_TRUE (core.prepareProcessing (testRate, testBlock, 2)); }

    float nodeValue (const char* id) const { return node->getParameterAdapter()->getParameterValue (id); }

    std::shared_ptr<LumoraPannerNode> node;
    LumoraPannerProcessingCore core;
};
} // namespace

TEST (PannerProcessingCoreTests, SetParameterNormalisesValuesAndHandsThemToTheNode)
{
    ConnectedCore fixture;
    EXPECT_EQ (fixture.core.getCoreType(), "Panner");
    EXPECT_EQ (fixture.core.getNumInputChannels(), -1);
    EXPECT_EQ (fixture.core.getNumOutputChannels(), -1);
    EXPECT_EQ (fixture.core.getMaxProcessingChannels(), 12);

    struct Case
    {
        const char* id;
        float value;
        float stored;
    };

    // Choice values lose their fraction and stay within the list: 7.9 becomes 5, and 0.99 becomes
    // 0 instead of rounding up. Negative values stop at 0, while a continuous value such as spread
    // keeps its fraction.
    const Case cases[] = { { "outputLayout", 7.9f, 5.0f }, { "panningLaw", 2.7f, 2.0f },   { "panningMode", 0.99f, 0.0f },
                           { "panningMode", 1.5f, 1.0f },  { "panX", -0.2f, 0.0f },        { "layoutVariant", -1.0f, 0.0f },
                           { "layoutVariant", 3.9f, 3.0f }, { "outputLayout", 3.2f, 3.0f }, { "spread", 0.25f, 0.25f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " " << c.value);
        fixture.core.setParameterImpl (c.id, c.value);
        EXPECT_EQ (fixture.core.getParameter (c.id), c.stored);
        EXPECT_NEAR (fixture.nodeValue (c.id), c.stored, 1.0e-6f) << "the node receives the normalised value";
    }

    // The order of the cases matters here: the last outputLayout row stores 3, which is the
    // six-channel layout.
    EXPECT_EQ (fixture.node->getNumOutputChannels(), 6) << "the node follows the layout it was given";
}

TEST (PannerProcessingCoreTests, LoadsTheOlderStateTypeAndRefusesOthers)
{
    ConnectedCore fixture;

    // The tree carries one property and an unknown child, so neither missing parameters nor extra
    // children may stop the load.
    juce::ValueTree older ("2DPannerCore");
    older.setProperty ("panX", 0.25, nullptr);
    older.appendChild (juce::ValueTree ("Extra"), nullptr);

    ASSERT_TRUE (fixture.core.loadState (older));
    EXPECT_EQ (fixture.core.getParameter ("panX"), 0.25f);
    EXPECT_EQ (fixture.nodeValue ("panX"), 0.25f) << "the load replays the position into the node";

    // The refused trees hold 0.9, so a load that returned false but had already applied the value
    // would show in the node.
    for (const char* type : { "Panner", "GainCore", "2DPanner" })
    {
        juce::ValueTree refused (type);
        refused.setProperty ("panX", 0.9, nullptr);
        EXPECT_FALSE (fixture.core.loadState (refused)) << type;
        EXPECT_EQ (fixture.nodeValue ("panX"), 0.25f) << type;
    }

    // This core has no node connected, and the round trip also proves that saveState writes a type
    // that loadState accepts.
    LumoraPannerProcessingCore copy (6);
    ASSERT_TRUE (copy.loadState (fixture.core.saveState()));
    EXPECT_EQ (copy.getParameter ("panX"), 0.25f);
}

TEST (PannerProcessingCoreTests, AStereoInputWidensIntoTheLayoutsChannels)
{
    ConnectedCore fixture;
    fixture.core.setParameterImpl ("outputLayout", 3.0f);
    fixture.core.setParameterImpl ("panX", 0.3f);
    fixture.core.setParameterImpl ("panY", 0.2f);
    fixture.prepare();

    auto block = filledBlock (6);
    process (fixture.core, block);
    EXPECT_EQ (fixture.node->getBlockInputChannels(), 2) << "two of the six channels carry input";

    // Channels 3 to 6 of the block start silent: only the stereo pair is summed.
    const float mono = (1.0f + 1.1f) * 0.5f;
    // The expected level of a channel is the mean of the pair, 1.05, times its speaker gain for
    // the same position. Sample 0 is compared too, which works because the position was set before
    // preparation and no ramp from the default is left.
    std::array<float, maxPannerChannels> gains {};
    const auto& map = getLayoutMap (SpeakerLayout::Surround51, LayoutVariant::Smpte);
    calculateSpeakerGainsWithMap (0.3f, 0.2f, 0.0f, SpeakerLayout::Surround51, PanningLaw::EqualPower, 6, gains, 0.0f, map, 0.5f);

    for (int ch = 0; ch < 6; ++ch)
        for (int s : { 0, 200, testBlock - 1 })
            EXPECT_NEAR (block.getSample (ch, s), mono * gains[(size_t) ch], 1.0e-6f) << "channel " << ch << " sample " << s;
}

TEST (PannerProcessingCoreTests, ChannelsBeyondTwelveComeOutSilent)
{
    ConnectedCore fixture;
    fixture.core.setParameterImpl ("outputLayout", 5.0f);
    fixture.prepare();

    // The sixteen channels start at levels from 1.0 to 2.5, none of them zero, so silence in the
    // last four must have been written by the core.
    auto block = filledBlock (16);
    process (fixture.core, block);

    for (int ch = 12; ch < 16; ++ch)
        for (int s = 0; s < testBlock; ++s)
            ASSERT_EQ (block.getSample (ch, s), 0.0f) << "channel " << ch << " sample " << s;

    float bedEnergy = 0.0f;
    for (int ch = 0; ch < 12; ++ch)
        bedEnergy += block.getSample (ch, 10) * block.getSample (ch, 10);

    EXPECT_GT (bedEnergy, 0.5f) << "the first twelve channels hold the panned signal";

    // A block without frames is left alone.
    juce::AudioBuffer<float> empty (2, 0);
    process (fixture.core, empty);
    EXPECT_EQ (empty.getNumSamples(), 0);
}

TEST (PannerProcessingCoreTests, APreparedCoreProcessesWithoutAllocating)
{
    for (float layout : { 0.0f, 3.0f, 5.0f })
    {
        SCOPED_TRACE (layout);
        LumoraPannerProcessingCore core (2);
        core.setParameterImpl ("outputLayout", layout);
        ASSERT_TRUE (core.prepareProcessing (testRate, testBlock, 2));

        auto block = filledBlock (12);
        process (core, block); // the first block asks for the layout's rebuild

        auto* node = core.getActiveNode();
        ASSERT_NE (node, nullptr);
        // Storing into the raw value moves the position without the parameter setter, so the
        // counter sees the work of the block processing and not that of a setter.
        auto* panX = node->getParameterAdapter()->valueTreeState.getRawParameterValue ("panX");
        const lumora::test::ScopedAllocationCounter counter;

        for (int i = 0; i < 8; ++i)
        {
            // Jumping between the two ends makes each block need different gains from the one
            // before.
            panX->store (i % 2 == 0 ? 0.0f : 1.0f);
            process (core, block);
        }

        EXPECT_EQ (counter.getCount(), 0u);
        // The pan buffer must hold twelve channels for each of the three layouts, although the
        // core was prepared for two inputs.
        EXPECT_GE (core.getPanBuffer().getNumChannels(), 12);
        EXPECT_GE (core.getPanBuffer().getNumSamples(), testBlock);
    }
}
