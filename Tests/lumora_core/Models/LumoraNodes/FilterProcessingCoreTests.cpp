/*
 * Exercises the filter core, which stores parameter values, limits them and forwards them to a
 * filter node that does the audio work. The node is either handed over through
 * onConnectedToUnifiedNode or made by the core itself during prepareProcessing. Values set before
 * a node exists are kept and reach it at preparation, and loading a state also updates a node that
 * is already connected. Several tests cover the cutoff's second name, "frequency", in parameter
 * changes and in saved states.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraFilterProcessingCore.h"

#include <limits>
#include <memory>

using LumoraNodes::LumoraFilterNode;
using FilterType = LumoraNodes::LumoraFilterNode::FilterType;

namespace
{
/** A core connected to a graph node of its own id. */
struct ConnectedCore
{
    // The node is declared before the core, so it is built first and can be connected in the
    // constructor body. Both use id 4.
    ConnectedCore() : node (std::make_shared<LumoraFilterNode> (4u, 1000.0f)), core (4u)
    {
        core.onConnectedToUnifiedNode (node);
    }

    float nodeValue (const juce::String& id) const { return node->getParameterAdapter()->getParameterValue (id); }

    std::shared_ptr<LumoraFilterNode> node;
    LumoraFilterProcessingCore core;
};

juce::String filterTypeText (const LumoraFilterNode& node)
{
    return node.getParameterAdapter()->valueTreeState.getParameter ("filterType")->getCurrentValueAsText();
}
} // namespace

TEST (FilterProcessingCoreTest, IdentityLayoutAndChannelCounts)
{
    LumoraFilterProcessingCore core (9u);
    EXPECT_EQ (core.getCoreType(), "Filter");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_EQ (core.getLatencySamples(), 0);
    EXPECT_FLOAT_EQ (core.getParameter ("cutoff"), 1000.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("resonance"), 0.707f);
    EXPECT_FLOAT_EQ (core.getParameter ("filterType"), 0.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("mix"), 1.0f);
    EXPECT_EQ (core.saveState().getType().toString(), "FilterCore");
}

TEST (FilterProcessingCoreTest, ParameterChangesReachTheNodeLimited)
{
    // Limits shown by the cases: cutoff 20 to 20000, resonance 0.3 to 20, mix at most 1. An
    // infinite cutoff ends at the upper limit like a merely large one. The filter type loses its
    // fraction, so 1.9 becomes 1 instead of rounding to 2, and -0.5 becomes 0.
    const struct { const char* id; float value; const char* nodeId; float expected; } cases[] = {
        { "cutoff", 5.0f, "cutoff", 20.0f },
        { "cutoff", 30000.0f, "cutoff", 20000.0f },
        { "frequency", 440.0f, "cutoff", 440.0f },
        { "cutoff", std::numeric_limits<float>::infinity(), "cutoff", 20000.0f },
        { "resonance", 0.1f, "resonance", 0.3f },
        { "resonance", 50.0f, "resonance", 20.0f },
        { "mix", 1.5f, "mix", 1.0f },
        { "filterType", 1.9f, "filterType", 1.0f },
        { "filterType", 2.0f, "filterType", 2.0f },
        { "filterType", -0.5f, "filterType", 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " = " << c.value);
        // A fresh pair per case keeps a value left by an earlier case from hiding a change that
        // never arrived.
        ConnectedCore fixture;
        fixture.core.setParameterImpl (c.id, c.value);
        EXPECT_FLOAT_EQ (fixture.nodeValue (c.nodeId), c.expected);
    }

    ConnectedCore fixture;
    // The stored number, the enum and the displayed text must agree: 1.9 becomes 1, which is
    // HighPass and reads "High Pass".
    fixture.core.setParameterImpl ("filterType", 1.9f);
    EXPECT_EQ (fixture.node->getFilterType(), FilterType::HighPass);
    EXPECT_EQ (filterTypeText (*fixture.node), "High Pass");
}

TEST (FilterProcessingCoreTest, CutoffSetUnderItsOlderNameIsKeptBySaveAndReplay)
{
    ConnectedCore fixture;
    // The value must be stored under "cutoff" whichever name set it. Were it kept under
    // "frequency", the replay below could push an outdated cutoff into the node.
    fixture.core.setParameterImpl ("frequency", 440.0f);

    EXPECT_FLOAT_EQ (fixture.core.getParameter ("cutoff"), 440.0f);
    EXPECT_FLOAT_EQ ((float) (double) fixture.core.saveState().getProperty ("cutoff"), 440.0f);

    fixture.core.replayParametersToNode();
    EXPECT_FLOAT_EQ (fixture.node->getCutoffFrequency(), 440.0f);
}

TEST (FilterProcessingCoreTest, ValueThatIsNotANumberChangesNothing)
{
    ConnectedCore fixture;
    fixture.core.setParameterImpl ("cutoff", 2500.0f);
    fixture.core.setParameterImpl ("resonance", 3.0f);

    // NaN compares false with every number, so limiting by comparison cannot be relied on to catch
    // it. The change is dropped and the earlier 2500 and 3 remain in use.
    fixture.core.setParameterImpl ("cutoff", std::numeric_limits<float>::quiet_NaN());
    fixture.core.setParameterImpl ("resonance", std::numeric_limits<float>::quiet_NaN());

    EXPECT_FLOAT_EQ (fixture.core.getParameter ("cutoff"), 2500.0f);
    EXPECT_FLOAT_EQ (fixture.node->getCutoffFrequency(), 2500.0f);
    EXPECT_FLOAT_EQ (fixture.node->getResonance(), 3.0f);
}

TEST (FilterProcessingCoreTest, ChangesBeforeANodeExistReachThePrivateNodeAtPreparation)
{
    LumoraFilterProcessingCore core (6u);
    core.setParameterImpl ("cutoff", 3000.0f);
    core.setParameterImpl ("filterType", 2.0f);
    core.setParameterImpl ("resonance", 5.0f);
    // Until preparation there is no node, so the three values above can only live in the core.
    EXPECT_EQ (core.getActiveNode(), nullptr);

    ASSERT_TRUE (core.prepareProcessing (48000.0, 256));
    auto* node = core.getActiveNode();
    ASSERT_NE (node, nullptr);
    // The private node takes the core's own id, 6, and starts with the stored values instead of
    // its defaults.
    EXPECT_EQ (node->getNodeId(), 6u);
    EXPECT_FLOAT_EQ (node->getCutoffFrequency(), 3000.0f);
    EXPECT_FLOAT_EQ (node->getResonance(), 5.0f);
    EXPECT_EQ (node->getFilterType(), FilterType::BandPass);
}

TEST (FilterProcessingCoreTest, OlderStatesCarryTheCutoffAsFrequency)
{
    const struct { bool withCutoff; float expected; } cases[] = { { false, 800.0f }, { true, 1200.0f } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.withCutoff ? "frequency and cutoff" : "frequency only");
        ConnectedCore source;
        auto state = source.core.saveState();
        // Builds a state of the older form by swapping "cutoff" for "frequency". The value is
        // text, "800", so loading also has to convert it to a number.
        state.removeProperty ("cutoff", nullptr);
        state.setProperty ("frequency", "800", nullptr);

        // When both names are present "cutoff" wins: 1200 is expected, not 800.
        if (c.withCutoff)
            state.setProperty ("cutoff", 1200.0, nullptr);

        ConnectedCore target;
        ASSERT_TRUE (target.core.loadState (state));
        EXPECT_FLOAT_EQ (target.core.getParameter ("cutoff"), c.expected);
        EXPECT_FLOAT_EQ (target.node->getCutoffFrequency(), c.expected) << "the running node follows the load";
    }
}

TEST (FilterProcessingCoreTest, CoreScrubsNonFiniteInputAndFiltersThroughTheNode)
{
    LumoraFilterProcessingCore core (2u);
    core.setParameterImpl ("cutoff", 200.0f);
    ASSERT_TRUE (core.prepareProcessing (48000.0, 256));

    juce::AudioBuffer<float> buffer (2, 256);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            buffer.setSample (ch, i, (i % 2 == 0) ? 0.5f : -0.5f); // Nyquist: a low pass removes it

    // A single bad sample goes into channel 0. The whole block is checked afterwards because a NaN
    // that entered the filter could carry on into later samples.
    buffer.setSample (0, 10, std::numeric_limits<float>::quiet_NaN());

    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));

    // Measures channel 1, which had no NaN, over samples 128 to 255. The first half is left out so
    // that the filter's start-up response can die away. The input swings by 0.5, so staying below
    // 0.01 shows that the 200 Hz low pass really ran.
    EXPECT_LT (buffer.getMagnitude (1, 128, 128), 0.01f);
}
