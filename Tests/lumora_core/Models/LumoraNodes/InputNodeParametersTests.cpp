/*
 * Checks how the input node keeps its automatable parameters and its active values in step. Values
 * go in through the parameter adapter, the node's setters or a render snapshot. The tests then
 * read the active value, the parameter written back and the number of callbacks. Several of them
 * call prepareToPlay first, because it runs the refresh that publishes stored parameters. The last
 * test drives whole blocks through the node to count its reports about an empty source.
 */
#include <gtest/gtest.h>

#include "Support/FakeEQMatcher.h"
#include "Support/FixedOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/RenderPipelineFinalizer.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using LumoraNodes::LumoraInputNode;
using Curve = LumoraInputNode::FadeCurve;
namespace tg = lumora::graph;

namespace
{
// The graph lives only for this call, while the tests go on using the node afterwards.
void prepare (LumoraInputNode& node, int blockSize)
{
    tg::NodeGraph graph;
    node.prepareToPlay ({ 48000.0, blockSize, graph });
}

float parameter (const LumoraInputNode& node, const char* id)
{
    return node.getParameterAdapter()->getParameterValue (id);
}

void setParameter (LumoraInputNode& node, const char* id, float value)
{
    node.getParameterAdapter()->setParameterValue (id, value);
}
} // namespace

TEST (InputNodeParameters, FirstRefreshPublishesTheParameterDefaults)
{
    LumoraInputNode node (1);
    // The active target starts at -23 and takes the parameter's default of -14 only with the
    // refresh inside prepare().
    EXPECT_FLOAT_EQ (node.getActiveNormalizationTarget(), -23.0f) << "before the first refresh";

    prepare (node, 64);
    EXPECT_DOUBLE_EQ (node.getActivePlaybackSpeed(), 1.0);
    EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), 0.0);
    EXPECT_EQ (node.getActiveFadeOutCurve(), 0);
    EXPECT_EQ (node.getActiveNormalizationType(), 0);
    EXPECT_NEAR (node.getActiveNormalizationTarget(), -14.0f, 1.0e-4f);
}

TEST (InputNodeParameters, RefreshRoundsTheNormalisationTypeHalvesToEvenAndWritesItBack)
{
    struct Case { float stored; int published; };
    // A half goes to the even neighbour: 2.5 becomes 2, where rounding away from zero would give
    // 3, and 1.5 also becomes 2. The rounded number then replaces the stored one, so parameter and
    // active value agree.
    const Case cases[] { { 2.5f, 2 }, { 1.5f, 2 }, { 2.0f, 2 }, { 0.4f, 0 } };

    for (const auto& c : cases)
    {
        LumoraInputNode node (1);
        setParameter (node, "normalizationType", c.stored);
        prepare (node, 64);
        EXPECT_EQ (node.getActiveNormalizationType(), c.published) << c.stored;
        EXPECT_FLOAT_EQ (parameter (node, "normalizationType"), (float) c.published) << c.stored;
    }
}

TEST (InputNodeParameters, NormalisationSetterClampsAndWritesBothParameters)
{
    LumoraInputNode node (1);
    LumoraInputNode::NormalizationSettings settings;
    // Both settings lie out of range: type 7 is clamped to 3, and the target of 6 to 0. The
    // parameters must receive the clamped values, not the requested ones.
    settings.normalizationType = (LumoraNodes::NormalizationType) 7;
    settings.targetLoudness = 6.0f;
    node.applyNormalizationSettingsInternal (settings);

    EXPECT_EQ (node.getActiveNormalizationType(), 3);
    EXPECT_FLOAT_EQ (node.getActiveNormalizationTarget(), 0.0f);
    EXPECT_FLOAT_EQ (parameter (node, "normalizationType"), 3.0f);
    EXPECT_FLOAT_EQ (parameter (node, "normalizationTarget"), 0.0f);
    EXPECT_TRUE (node.isNormalizationGainDirty());
    EXPECT_TRUE (node.needsLoudnessData());
    EXPECT_TRUE (node.getOfflineRenderCapabilities().needsSourceLoudness);
}

TEST (InputNodeParameters, FadeParametersReachTheActiveFadesAndTheNodesOwnWritesDoNotEcho)
{
    LumoraInputNode node (1);
    // Counts publications. Each step below compares the total, so an extra echo shows up as well
    // as a missing call.
    int calls = 0;
    node.setFadeChangedCallback ([&calls] (double, Curve, bool) { ++calls; });

    setParameter (node, "fadeInTime", 250.0f);
    EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), 250.0);
    EXPECT_EQ (calls, 1);

    setParameter (node, "fadeOutCurve", 3.0f);
    EXPECT_EQ (node.getActiveFadeOutCurve(), 3);
    EXPECT_EQ (calls, 2);

    setParameter (node, "fadeInTime", 250.0004f);
    EXPECT_EQ (calls, 2) << "a change within 0.001 ms publishes nothing";

    // This writes two parameters, time and curve, yet adds one call. If the listener answered the
    // node's own writes, the count would pass 3.
    node.setFadeIn (100.0, Curve::Cosine);
    EXPECT_EQ (calls, 3) << "the setter's own parameter writes do not come back through the listener";
    EXPECT_FLOAT_EQ (parameter (node, "fadeInTime"), 100.0f);
    EXPECT_FLOAT_EQ (parameter (node, "fadeInCurve"), 4.0f);

    // The parameters already match the active fade, so the flush has nothing to announce.
    node.flushPendingParameterChangesForRender();
    EXPECT_EQ (calls, 3);
    EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), 100.0);

    setParameter (node, "fadeInTime", 40.0f);
    EXPECT_EQ (calls, 4) << "the listener reacts again after the flush";
}

TEST (InputNodeParameters, PlaybackSpeedIsClampedAndAnnouncedToANewListener)
{
    LumoraInputNode node (1);
    std::vector<double> heard;
    // Registering calls the new listener at once with the current speed, so it need not ask for
    // the starting value.
    node.setPlaybackSpeedChangedCallback ([&heard] (double speed) { heard.push_back (speed); });
    ASSERT_EQ (heard.size(), 1u);
    EXPECT_DOUBLE_EQ (heard[0], 1.0);

    node.setPlaybackSpeed (10.0);
    EXPECT_DOUBLE_EQ (node.getActivePlaybackSpeed(), 4.0);
    EXPECT_FLOAT_EQ (node.getPlaybackSpeedParameterValue(), 4.0f);
    EXPECT_DOUBLE_EQ (heard.back(), 4.0);

    // The lower limit is 0.25, as the upper one is 4.0 above.
    node.setPlaybackSpeed (0.1);
    EXPECT_DOUBLE_EQ (node.getActivePlaybackSpeed(), 0.25);

    // NaN compares false with everything and could slip through a plain range check. The setter
    // must ignore it, keeping the speed and calling nobody.
    const auto before = heard.size();
    node.setPlaybackSpeed (std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ (node.getActivePlaybackSpeed(), 0.25);
    EXPECT_EQ (heard.size(), before);

    // A null callback removes the listener; the later change of speed then has to work without
    // one.
    node.setPlaybackSpeedChangedCallback (nullptr);
    node.setPlaybackSpeed (2.0);
    EXPECT_EQ (heard.size(), before);
}

TEST (InputNodeParameters, HashFollowsTheEqSwitchAndTheMatcherThresholds)
{
    auto owned = std::make_unique<lumora::test::FakeEQMatcher>();
    // The node takes ownership of the matcher in its constructor, so the raw pointer is taken
    // before the move.
    auto* matcher = owned.get();
    LumoraInputNode node (1, std::move (owned));

    const auto initial = node.computeParameterHash();
    // Two calls without a change between them must agree, otherwise the inequalities below would
    // prove nothing.
    EXPECT_EQ (node.computeParameterHash(), initial);

    matcher->setNoiseFloor (-59.0f);
    const auto movedFloor = node.computeParameterHash();
    EXPECT_NE (movedFloor, initial);

    LumoraNodes::OfflineRenderPreparationContext context;
    LumoraNodes::RenderStartParameterSnapshot snapshot;
    // The switch comes in through a render snapshot here. The hash is compared with the one after
    // the noise floor moved, so the difference is due to this preparation.
    snapshot.values["eqMatchEnabled"] = 1.0f;
    context.parameterSnapshot = &snapshot;
    node.prepareForOfflineRender (context);
    ASSERT_TRUE (node.isEQMatchingEnabled());
    EXPECT_NE (node.computeParameterHash(), movedFloor);
}

TEST (InputNodeParameters, EmptySourceBlocksAreSilentAndReportedEightTimes)
{
    LumoraInputNode node (1);
    // The source has two channels but no frames, so there is nothing to copy into the block.
    lumora::test::FixedOutputNode source (juce::AudioBuffer<float> (2, 0));
    node.setInternalInputNode (&source);
    prepare (node, 64);

    for (int block = 0; block < 10; ++block)
    {
        juce::AudioBuffer<float> out (2, 64);
        // Filled with ones so that silence can come only from the node writing zeros.
        juce::FloatVectorOperations::fill (out.getWritePointer (0), 1.0f, 64);
        tg::MidiMessageArray midi;
        tg::Node::ProcessContext context { 64, { block * 64, (block + 1) * 64 }, { tg::AudioView (out), midi } };
        node.process (context);
        ASSERT_EQ (out.findMinMax (0, 0, 64), juce::Range<float> (0.0f, 0.0f));
    }

    // Ten empty blocks give eight reports under true, so reporting stops at a limit while the
    // silence goes on. No frames were copied, so the position stays at 0.
    EXPECT_EQ (node.getZeroCopyReportCount (true), 8u);
    EXPECT_EQ (node.getZeroCopyReportCount (false), 0u);
    EXPECT_EQ (node.filePosition.load(), 0);
}
