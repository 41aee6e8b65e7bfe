/*
 * Checks that LumoraTiltEQProcessingCore and the LumoraTiltEQNode behind it stay in agreement
 * about tilt, pivot and gain. Values travel from the core to the node through setParameterImpl and
 * replayParametersToNode, and from the node to the core when the two are connected. The gain is
 * "gain" in the core but "outputGain" in the node, so many checks look at both sides under their
 * own ids. Later tests load states with older keys and run noise through the core to see how the
 * mix is applied.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQProcessingCore.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using LumoraNodes::LumoraTiltEQNode;
using lumora::test::centredNoiseBlock;

namespace
{
/** A core connected to a graph node of its own id. */
struct ConnectedCore
{
    // The node is declared before the core, so it is built first and destroyed last; the core is
    // connected only once both exist.
    ConnectedCore() : node (std::make_shared<LumoraTiltEQNode> (5u)), core (5u)
    {
        core.onConnectedToUnifiedNode (node);
    }

    std::shared_ptr<LumoraTiltEQNode> node;
    LumoraTiltEQProcessingCore core;
};
} // namespace

// A fresh core without a node must already answer with its defaults: tilt 0, pivot 1000 and gain
// 0.
TEST (TiltEQProcessingCoreTest, IdentityAndLayout)
{
    LumoraTiltEQProcessingCore core (3u);
    EXPECT_EQ (core.getCoreType(), "TiltEQ");
    EXPECT_EQ (core.getNumInputChannels(), -1);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
    EXPECT_EQ (core.getLatencySamples(), 0);
    EXPECT_EQ (core.getParameter ("tilt"), 0.0f);
    EXPECT_EQ (core.getParameter ("pivot"), 1000.0f);
    EXPECT_EQ (core.getParameter ("gain"), 0.0f);
    EXPECT_EQ (core.saveState().getType().toString(), "TiltEQCore");
}

TEST (TiltEQProcessingCoreTest, ParameterChangesReachTheNodeLimitedAndUnderTheNodeIds)
{
    // Each row sends one id and value, then names what the node and the core must hold. The limits
    // are ±24 for tilt, 100 to 8000 for pivot and ±20 for gain, so a tilt of 30 arrives as 24 and
    // a gain of -25 as -20. Both names of a parameter end in the same stored value.
    const struct { const char* id; float value; const char* nodeId; float nodeValue; const char* ownId; float ownValue; } cases[] = {
        { "tilt", 30.0f, "tilt", 24.0f, "tilt", 24.0f },
        { "tiltAmount", 6.0f, "tilt", 6.0f, "tilt", 6.0f },
        { "pivot", 50.0f, "pivot", 100.0f, "pivot", 100.0f },
        { "pivotFrequency", 12000.0f, "pivot", 8000.0f, "pivot", 8000.0f },
        { "gain", -25.0f, "outputGain", -20.0f, "gain", -20.0f },
        { "outputGain", 6.0f, "outputGain", 6.0f, "gain", 6.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.id << " = " << c.value);
        // A new pair for each row keeps a value set by one row from satisfying the next.
        ConnectedCore fixture;
        fixture.core.setParameterImpl (c.id, c.value);
        EXPECT_FLOAT_EQ (fixture.node->getParameterValue (c.nodeId), c.nodeValue);
        EXPECT_FLOAT_EQ (fixture.core.getParameter (c.ownId), c.ownValue) << "stored under the core's own id";
    }
}

TEST (TiltEQProcessingCoreTest, GetParameterAnswersBothNamesAndNothingElse)
{
    LumoraTiltEQProcessingCore core (3u);
    core.setParameterImpl ("pivot", 2500.0f);
    core.setParameterImpl ("gain", -3.0f);
    core.setParameterImpl ("tilt", 4.0f);

    EXPECT_FLOAT_EQ (core.getParameter ("pivotFrequency"), 2500.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("outputGain"), -3.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("tiltAmount"), 4.0f);
    EXPECT_EQ (core.getParameter ("mix"), 0.0f);
    // Ids are case-sensitive: tilt holds 4 here, so the 0 shows that "Tilt" matched nothing. An
    // unknown id is answered with 0, which a caller cannot tell from a real setting of 0.
    EXPECT_EQ (core.getParameter ("Tilt"), 0.0f);
}

TEST (TiltEQProcessingCoreTest, AliasValuesSurviveTheReplay)
{
    ConnectedCore fixture;
    fixture.core.setParameterImpl ("tiltAmount", 6.0f);
    fixture.core.setParameterImpl ("pivotFrequency", 3000.0f);
    fixture.core.setParameterImpl ("outputGain", -2.0f);

    // The replay sends the core's stored values to the node again. Had an alias been passed on
    // without being stored under the core's own id, the defaults 0, 1000 and 0 would now overwrite
    // 6, 3000 and -2.
    fixture.core.replayParametersToNode();

    EXPECT_FLOAT_EQ (fixture.node->getParameterValue ("tilt"), 6.0f);
    EXPECT_FLOAT_EQ (fixture.node->getParameterValue ("pivot"), 3000.0f);
    EXPECT_FLOAT_EQ (fixture.node->getParameterValue ("outputGain"), -2.0f);
    EXPECT_FLOAT_EQ ((float) (double) fixture.core.saveState().getProperty ("gain"), -2.0f);
}

TEST (TiltEQProcessingCoreTest, ConnectingANodeTakesItsSettingsIntoTheCore)
{
    auto node = std::make_shared<LumoraTiltEQNode> (5u);
    // All three values differ from the defaults and lie inside the limits, so finding them in the
    // core proves they came from the node unaltered.
    node->setParameterValue ("tilt", -8.0f);
    node->setParameterValue ("pivot", 640.0f);
    node->setParameterValue ("outputGain", 7.0f);

    LumoraTiltEQProcessingCore core (5u);
    core.onConnectedToUnifiedNode (node);

    EXPECT_FLOAT_EQ (core.getParameter ("gain"), 7.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("tilt"), -8.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("pivot"), 640.0f);

    // The replay runs the other way, from core to node. If connecting had not taken over the gain,
    // the core's default 0 would replace the node's 7 here.
    core.replayParametersToNode();
    EXPECT_FLOAT_EQ (node->getParameterValue ("outputGain"), 7.0f) << "the replay keeps the node's output gain";
}

TEST (TiltEQProcessingCoreTest, ValueThatIsNotANumberChangesNothing)
{
    ConnectedCore fixture;
    fixture.core.setParameterImpl ("tilt", 5.0f);
    // NaN fails every ordered comparison, so limiting alone cannot be relied on to stop it. The
    // earlier 5 must stay in both the core and the node, and the gain, never set, must stay at 0.
    fixture.core.setParameterImpl ("tilt", std::numeric_limits<float>::quiet_NaN());
    fixture.core.setParameterImpl ("outputGain", std::numeric_limits<float>::quiet_NaN());

    EXPECT_FLOAT_EQ (fixture.core.getParameter ("tilt"), 5.0f);
    EXPECT_FLOAT_EQ (fixture.node->getParameterValue ("tilt"), 5.0f);
    EXPECT_FLOAT_EQ (fixture.node->getParameterValue ("outputGain"), 0.0f);
}

TEST (TiltEQProcessingCoreTest, OlderStatesAreMigrated)
{
    // A row describes an older state as an edit of a current one: the keys to take out, the keys
    // to put in, and the value the core must then report for one id.
    struct Case
    {
        const char* name;
        std::vector<const char*> removed;
        std::vector<std::pair<const char*, juce::var>> added;
        const char* id;
        float expected;
    };

    // An older key counts only when the current key is absent: the two "present" rows keep 1 and 2
    // from the source core. Linear gains become decibels, so 2.0 gives 20 * log10 (2) = 6.02, and
    // results outside ±20 end on the limit. With both keys there, outputGainDb wins over
    // outputGainLinear.
    const Case cases[] = {
        { "tiltAmount", { "tilt" }, { { "tiltAmount", 3.0 } }, "tilt", 3.0f },
        { "tilt present", {}, { { "tiltAmount", 3.0 } }, "tilt", 1.0f },
        { "pivotFrequency", { "pivot" }, { { "pivotFrequency", 1500.0 } }, "pivot", 1500.0f },
        { "outputGainDb", { "gain" }, { { "outputGainDb", 6.0 } }, "gain", 6.0f },
        { "outputGainLinear 2", { "gain" }, { { "outputGainLinear", 2.0 } }, "gain", 20.0f * std::log10 (2.0f) },
        { "outputGainLinear 0", { "gain" }, { { "outputGainLinear", 0.0 } }, "gain", -20.0f },
        { "outputGain dB", { "gain" }, { { "outputGain", 12.0 } }, "gain", 12.0f },
        { "outputGain linear", { "gain" }, { { "outputGain", 100.0 } }, "gain", 20.0f },
        { "outputGain -30", { "gain" }, { { "outputGain", -30.0 } }, "gain", -20.0f },
        { "Db before linear", { "gain" }, { { "outputGainDb", -4.0 }, { "outputGainLinear", 2.0 } }, "gain", -4.0f },
        { "gain present", {}, { { "outputGainDb", 6.0 }, { "outputGainLinear", 2.0 }, { "outputGain", 9.0 } }, "gain", 2.0f },
        { "non-finite skipped", { "gain" }, { { "outputGainDb", std::numeric_limits<double>::quiet_NaN() } }, "gain", 0.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LumoraTiltEQProcessingCore source (5u);
        // These values differ from the defaults, so the "present" rows can tell a loaded value
        // from one that was never set.
        source.setParameterImpl ("tilt", 1.0f);
        source.setParameterImpl ("gain", 2.0f);
        auto state = source.saveState();

        for (auto* key : c.removed)
            state.removeProperty (key, nullptr);

        for (const auto& [key, value] : c.added)
            state.setProperty (key, value, nullptr);

        if (std::string (c.name) == "non-finite skipped")
            state.removeProperty ("gain", nullptr);

        ConnectedCore target;
        ASSERT_TRUE (target.core.loadState (state));

        // The gains are stored in steps of 0.1 dB.
        const float tolerance = juce::String (c.id) == "gain" ? 0.05f : 1.0e-4f;
        // Rounding to 0.1 dB moves a gain by at most 0.05: the 6.02 dB of a linear 2.0 is stored
        // as 6.0, which is 0.02 away.
        EXPECT_NEAR (target.core.getParameter (c.id), c.expected, tolerance);

        const juce::String nodeId = juce::String (c.id) == "gain" ? "outputGain" : c.id;
        EXPECT_NEAR (target.node->getParameterValue (nodeId), c.expected, tolerance) << "the node follows";
    }

    // The conversion has a floor of -100 dB. A negative factor has no logarithm, and 1e-9 would be
    // -180 dB, so both return the floor.
    EXPECT_FLOAT_EQ (LumoraTiltEQProcessingCore::linearToDecibels (-1.0f), -100.0f);
    EXPECT_FLOAT_EQ (LumoraTiltEQProcessingCore::linearToDecibels (1.0e-9f), -100.0f);
}

TEST (TiltEQProcessingCoreTest, CoreAppliesTheMixOnceAroundTheNode)
{
    constexpr int frames = 256;
    const auto input = centredNoiseBlock (2, frames, 12);

    auto run = [&input] (float mix)
    {
        // A new core for each run keeps the filter's memory of one run out of the other, so the
        // two outputs differ only by the mix.
        LumoraTiltEQProcessingCore core (8u);
        core.setParameterImpl ("tilt", 12.0f);
        // EXPECT is used because ASSERT returns without a value, which a lambda returning a buffer
        // cannot do. Preparing comes first because no node was connected here and the next line
        // needs the active one.
        EXPECT_TRUE (core.prepareProcessing (48000.0, frames));
        core.getActiveNode()->getParameterAdapter()->setParameterValue ("mix", mix);
        EXPECT_TRUE (core.prepareProcessing (48000.0, frames)); // the mix glide starts on the value

        // Processing overwrites the buffer in place, so each run works on a copy and the input
        // stays available as the dry signal.
        auto buffer = input;
        lumora::graph::AudioView view (buffer);
        core.processBuffer (view);
        return buffer;
    };

    const auto wet = run (1.0f);
    const auto half = run (0.5f);
    float largestChange = 0.0f;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
        {
            // At a mix of 0.5 each sample must be the mean of dry and wet. With dry 0.2 and wet
            // 0.6 that is 0.4; if both the core and the node applied the mix, the wet share would
            // fall to 0.25 and the result to 0.3.
            ASSERT_NEAR (half.getSample (ch, i), 0.5f * (input.getSample (ch, i) + wet.getSample (ch, i)), 1.0e-6f) << "sample " << i;
            largestChange = juce::jmax (largestChange, std::abs (wet.getSample (ch, i) - input.getSample (ch, i)));
        }

    // Without this check a node that changes nothing would pass, since dry, wet and their mean
    // would all be equal.
    EXPECT_GT (largestChange, 0.05f);
}
