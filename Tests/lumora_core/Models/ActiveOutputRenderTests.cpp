/*
 * Stores settings on a graph's Output nodes and checks what comes back through the graph's flat
 * record, the processing core, the preview tail and the change listener. Most of the checks start
 * from a fixture that adds one Output node and selects it, because the active-output calls act on
 * that selection. A processing core takes part only once a generation containing it has been
 * published, so that step precedes any check on a core. The closing tests end the resize worker
 * threads of Output nodes while the nodes are still alive.
 */
#include <gtest/gtest.h>

#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <memory>

using lumora::test::EmptyGraph;
using LumoraNodes::RenderSettings;

namespace
{
/** A headless graph with one Output node, selected for rendering. */
struct OutputGraph
{
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. A failure here is recorded, but the test body still runs.
    OutputGraph()
    {
        outputId = graph->addNode ("Output", "Output", { 100.0, 100.0 });
        EXPECT_NE (outputId, 0u);
        EXPECT_TRUE (graph->selectOutputForRender (outputId));
    }

    // outputId must name a living LumoraOutputNode: the cast gives null for any other node, and
    // the result is dereferenced at once.
    LumoraNodes::LumoraOutputNode& output() const
    {
        return *dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph->getUnifiedNode (outputId));
    }

    /** Publishes a generation in which the Output node runs on this core. */
    void publishOutputCore (const std::shared_ptr<OutputProcessingCore>& core)
    {
        // The core is entered under the node's id before the swap, since the graph looks cores up
        // by that id afterwards.
        auto generation = std::make_shared<GraphGenerationManager::Generation>();
        generation->coresByNodeId[outputId] = core;
        // A failing ASSERT leaves only this helper, not the calling test.
        ASSERT_TRUE (graph->publishCandidateAndSwap (generation));
        // Compares shared pointers, so the graph must hand back this very core and not an equal
        // one.
        ASSERT_EQ (graph->getProcessingCore (outputId), core);
    }

    EmptyGraph graph;
    // Zero means no node: addNode results are checked against it, and the flat record reports it
    // when nothing is selected.
    NodeID outputId = 0;
};
} // namespace

// Clearing the selection leaves the Output node in the graph, so the neutral record depends on the
// selection and not on whether an Output node exists.
TEST (ActiveOutputRenderTest, WithoutAnActiveOutputTheSettingsAreTheDefaults)
{
    OutputGraph fixture;
    ASSERT_TRUE (fixture.graph->clearActiveOutputSelection());

    const auto settings = fixture.graph->getActiveOutputSettings();
    EXPECT_EQ (settings.nodeId, 0u);
    EXPECT_TRUE (settings.displayName.isEmpty());
    EXPECT_EQ (settings.outputChannels, 0);
    EXPECT_TRUE (settings.fileExtension.isEmpty());
    EXPECT_TRUE (settings.renderSettings == RenderSettings());
    // No core has been published here, so there is nothing to suppress and the handle is empty.
    // With a published core the same call succeeds even without a selection.
    EXPECT_TRUE (fixture.graph->acquireDitheringSuppressor().isEmpty());
}

// The rows run one after another on the same node, so a value left over from the previous row
// would show up as a mismatch.
TEST (ActiveOutputRenderTest, TheFlatRecordFollowsTheOutputsFormatRateAndQuality)
{
    struct Case
    {
        const char* name;
        RenderSettings::FileFormat format;
        float quality;
        bool fixedBitrate;
        const char* extension;
        bool lossy;
        // The scale depends on the row: quality times 100 for a lossy format, the bitrate in kbps
        // for MP3 with a fixed bitrate, and 0 for a lossless one. Quality is limited to 0..1
        // first, so 1.7 gives 100 and -0.2 gives 0.
        int encoderQuality;
    };
    const Case cases[] = {
        { "default wav", RenderSettings::WAV, 0.5f, false, "wav", false, 0 },
        { "ogg at 0.5", RenderSettings::OggVorbis, 0.5f, false, "ogg", true, 50 },
        { "mp3 at 256 kbps", RenderSettings::MP3, 0.5f, true, "mp3", true, 256 },
        { "quality above 1", RenderSettings::OggVorbis, 1.7f, false, "ogg", true, 100 },
        { "negative quality", RenderSettings::MP3, -0.2f, false, "mp3", true, 0 },
        { "flac ignores quality", RenderSettings::FLAC, 0.9f, false, "flac", false, 0 },
    };

    OutputGraph fixture;
    for (const auto& c : cases)
    {
        RenderSettings settings;
        settings.fileFormat = c.format;
        settings.quality = c.quality;
        settings.hasMp3Bitrate = c.fixedBitrate;
        // Set in every row so that hasMp3Bitrate alone decides: the MP3 row without the flag
        // expects 0 from its quality, not 256.
        settings.mp3Bitrate = 256;
        settings.sampleRate = RenderSettings::SampleRate48000;
        settings.bitDepth = RenderSettings::BitDepth24;
        ASSERT_TRUE (fixture.graph->setOutputRenderSettings (fixture.outputId, settings));

        const auto flat = fixture.graph->getActiveOutputSettings();
        EXPECT_EQ (flat.nodeId, fixture.outputId) << c.name;
        EXPECT_EQ (flat.fileExtension, c.extension) << c.name;
        EXPECT_EQ (flat.isLossy, c.lossy) << c.name;
        EXPECT_EQ (flat.encoderQuality, c.encoderQuality) << c.name;
        EXPECT_DOUBLE_EQ (flat.sampleRate, 48000.0) << c.name;
        EXPECT_EQ (flat.bitDepth, 24) << c.name;
        // No channel count was set on this graph, so 2 is what a selected Output reports by
        // default.
        EXPECT_EQ (flat.outputChannels, 2) << c.name;
    }
}

TEST (ActiveOutputRenderTest, ChannelCountAndSourceWordLengthReachTheActiveOutput)
{
    OutputGraph fixture;

    fixture.graph->setActiveOutputChannelCount (6);
    EXPECT_EQ (fixture.graph->getActiveOutputSettings().outputChannels, 6);
    // A count of 0 is ignored and the earlier 6 stays, unlike a source bit depth of 0, which is
    // replaced by a fallback.
    fixture.graph->setActiveOutputChannelCount (0);
    EXPECT_EQ (fixture.graph->getActiveOutputSettings().outputChannels, 6);

    // Each pair is the depth given and the depth stored. Zero and negative values become 32, 40 is
    // cut to 32, and 16 and 24 pass unchanged. The 0 comes after 16, so its 32 must really have
    // been stored and cannot be a leftover.
    const std::pair<int, int> depths[] = { { 16, 16 }, { 0, 32 }, { -5, 32 }, { 32, 32 }, { 40, 32 }, { 24, 24 } };
    for (const auto& [given, stored] : depths)
    {
        fixture.graph->setActiveOutputSourceBitDepth (given);
        EXPECT_EQ (fixture.output().getSourceBitDepth(), stored) << given;
        EXPECT_EQ (fixture.output().getDitherBitDepth(), stored) << given; // "same" word length follows the source
    }
}

// Follows one core through three changes: the source word length, an explicit bit depth in the
// settings, and suppression for the lifetime of a handle.
TEST (ActiveOutputRenderTest, TheGraphsOutputCoreReceivesTheWordLengthAndTheSuppression)
{
    OutputGraph fixture;
    auto core = std::make_shared<OutputProcessingCore> (fixture.outputId);
    fixture.publishOutputCore (core);
    // Publishing must not fill the node's own slot. Otherwise the values could reach the core
    // through the node, and the graph's lookup would go untested.
    ASSERT_EQ (fixture.output().getAttachedProcessingCore(), nullptr);

    // The node's slot is empty: the word length goes to the core that dithers the render.
    fixture.graph->setActiveOutputSourceBitDepth (16);
    EXPECT_EQ (core->getDitherBitDepth(), 16);

    RenderSettings settings;
    settings.bitDepth = RenderSettings::BitDepth24;
    ASSERT_TRUE (fixture.graph->setOutputRenderSettings (fixture.outputId, settings));
    // The explicit 24 bits replace the 16 that followed the source, and they reach the published
    // core without another swap.
    EXPECT_EQ (core->getDitherBitDepth(), 24);

    {
        // Suppression lasts as long as the handle, so the inner block exists to end it before the
        // check that follows.
        auto handle = fixture.graph->acquireDitheringSuppressor();
        EXPECT_FALSE (handle.isEmpty());
        EXPECT_TRUE (core->isDitheringSuppressed());
    }
    EXPECT_FALSE (core->isDitheringSuppressed());

    // Without an active output the lowest Output node with a core is chosen.
    ASSERT_TRUE (fixture.graph->clearActiveOutputSelection());
    // Declared after the core and the fixture, this handle is destroyed before both and ends the
    // suppression while they still exist.
    auto handle = fixture.graph->acquireDitheringSuppressor();
    EXPECT_TRUE (core->isDitheringSuppressed());
}

TEST (ActiveOutputRenderTest, TheLongestEnabledOutputTailIsThePreviewTail)
{
    OutputGraph fixture;
    const auto second = fixture.graph->addNode ("Output", "Output", { 300.0, 100.0 });
    ASSERT_NE (second, 0u);

    const auto setTail = [&] (NodeID id, bool enabled, double seconds)
    {
        // Starts from fresh settings, so each call also puts the node's other render settings back
        // to their defaults.
        RenderSettings settings;
        settings.enableTailRendering = enabled;
        settings.tailLengthSeconds = seconds;
        ASSERT_TRUE (fixture.graph->setOutputRenderSettings (id, settings));
    };

    setTail (fixture.outputId, true, 12.0);
    setTail (second, true, 0.0); // the graph's longest node tail, 0 here
    EXPECT_DOUBLE_EQ (fixture.graph->getEffectivePreviewTailLengthSeconds(), 12.0);

    setTail (fixture.outputId, true, 400.0); // clamped on storing
    // The stored 400 seconds became 300, which still exceeds the other node's 0 and so wins.
    EXPECT_DOUBLE_EQ (fixture.graph->getEffectivePreviewTailLengthSeconds(), 300.0);

    // Both nodes keep a length of 12 seconds but are disabled, so neither counts and the result
    // drops to 0.
    setTail (fixture.outputId, false, 12.0);
    setTail (second, false, 12.0);
    EXPECT_DOUBLE_EQ (fixture.graph->getEffectivePreviewTailLengthSeconds(), 0.0);
    EXPECT_DOUBLE_EQ (fixture.graph->getMaxUnifiedTailLengthSeconds(), 0.0);
}

TEST (ActiveOutputRenderTest, ChannelTraitsAndLoudnessQueriesAnswerNeutrally)
{
    OutputGraph fixture;

    // An unknown id yields a record with its flags unset, so callers need not check that the node
    // exists first.
    const auto none = fixture.graph->getNodeChannelTraits (999);
    EXPECT_FALSE (none.isAudioNode);
    EXPECT_FALSE (none.isOutputNode);

    const auto output = fixture.graph->getNodeChannelTraits (fixture.outputId);
    EXPECT_TRUE (output.isOutputNode);
    EXPECT_TRUE (output.isAudioNode);
    EXPECT_FALSE (output.isInputNode);

    const auto gainId = fixture.graph->addNode ("Gain", "Gain", { 200.0, 100.0 });
    ASSERT_NE (gainId, 0u);
    const auto gain = fixture.graph->getNodeChannelTraits (gainId);
    EXPECT_TRUE (gain.isAudioNode);
    // A plain processing node sets isAudioNode and none of the special roles.
    EXPECT_FALSE (gain.isOutputNode || gain.isPanner || gain.isSummingNode || gain.isChannelConverter
                  || gain.isBandSplitter || gain.isChannelSplitter || gain.isChannelMixer || gain.isInputNode);

    // A panner's output layout gives its channel count.
    const auto pannerId = fixture.graph->addNode ("Panner", "Panner", { 250.0, 100.0 });
    ASSERT_NE (pannerId, 0u);
    // The parameter value selects a layout and is not itself a channel count: 0 gives 2 channels,
    // 3 gives 6 and 5 gives 12.
    const std::pair<float, int> layouts[] = { { 0.0f, 2 }, { 3.0f, 6 }, { 5.0f, 12 } };
    for (const auto& [layout, channels] : layouts)
    {
        ASSERT_TRUE (fixture.graph->setNodeParameter (pannerId, "outputLayout", layout));
        const auto panner = fixture.graph->getNodeChannelTraits (pannerId);
        EXPECT_TRUE (panner.isPanner);
        EXPECT_EQ (panner.pannerStateVersion, 3);
        EXPECT_EQ (panner.pannerOutputChannels, channels) << layout;
    }

    // With nothing waiting for loudness, the "any" query is false and the "all" query is true, so
    // a caller that waits for valid loudness is not held up.
    EXPECT_FALSE (fixture.graph->anyLoudnessConsumerNeedsData());
    EXPECT_TRUE (fixture.graph->allLoudnessConsumersHaveValidSourceLoudness());
    EXPECT_FALSE (fixture.graph->selectOutputForRender (999));
}

TEST (ActiveOutputRenderTest, ARenderSettingsChangeIsAnnouncedToRenderListeners)
{
    if (lumora::environment::isHeadlessProcess())
        GTEST_SKIP() << "change messages flow only in a windowed run; run under xvfb-run";

    struct Listener final : lumora::IRenderGraphChangeListener
    {
        void onRenderGraphTopologyChanged() override {}
        void onRenderGraphParameterChanged (unsigned int nodeId, const juce::String& id) override
        {
            lastNode = nodeId;
            lastId = id;
            ++calls;
        }
        // Starts at 99 because the expected id is 0; a zero start would match even if the callback
        // never ran.
        unsigned int lastNode = 99;
        juce::String lastId;
        int calls = 0;
    };

    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    // The graph may already contain an Output node, so one is added only when none is found.
    auto outputId = graph.findOutputNodeId();
    if (outputId == 0)
        outputId = graph.addNode ("Output", "Output", { 100.0, 100.0 });
    ASSERT_NE (outputId, 0u);

    Listener listener;
    // Registered after the node is in place, so that adding the node cannot raise the call count.
    graph.addRenderGraphChangeListener (&listener);

    RenderSettings settings;
    settings.fileFormat = RenderSettings::AIFF;
    ASSERT_TRUE (graph.setOutputRenderSettings (outputId, settings));

    // No messages are pumped before this check, so the listener must have been called before
    // setOutputRenderSettings returned. One settings change gives one call.
    EXPECT_EQ (listener.calls, 1);
    // The announcement carries node id 0 and not outputId, so a listener has to recognise it by
    // the "renderSettings" id.
    EXPECT_EQ (listener.lastNode, 0u);
    EXPECT_EQ (listener.lastId, "renderSettings");
    // The graph was given a raw pointer, and the listener is destroyed before the graph, so it has
    // to be removed here.
    graph.removeRenderGraphChangeListener (&listener);
}

namespace
{
/** Waits (bounded) for the node's resize worker to end; true when it did. */
bool resizeWorkerEnds (const LumoraNodes::LumoraOutputNode& node)
{
    // At most 5000 waits of 2 ms, about ten seconds, so a stuck worker fails the test instead of
    // hanging it.
    for (int i = 0; i < 5000 && node.isResizeWorkerRunning(); ++i)
        juce::Thread::sleep (2);
    // Asked again because the loop also ends when its count runs out.
    return ! node.isResizeWorkerRunning();
}

TEST (OutputNodeWorkerShutdown, TheGraphAsksEveryOutputNodesWorkerToEndWithoutDestroyingTheNode)
{
    OutputGraph fixture;
    const auto second = fixture.graph->addNode ("Output", "Output", { 300.0, 100.0 });
    ASSERT_NE (second, 0u);
    auto& first = fixture.output();
    auto& other = *dynamic_cast<LumoraNodes::LumoraOutputNode*> (fixture.graph->getUnifiedNode (second));
    // Both workers must be running first; a thread that never started would pass the later checks
    // too.
    ASSERT_TRUE (first.isResizeWorkerRunning());
    ASSERT_TRUE (other.isResizeWorkerRunning());

    // This only asks the threads to end and does not wait for them, hence the polling below.
    fixture.graph->signalNodeWorkerThreadsToExit();

    // Both threads end by themselves while their nodes still live; the nodes'
    // destructors then have nothing left to wait for.
    EXPECT_TRUE (resizeWorkerEnds (first));
    EXPECT_TRUE (resizeWorkerEnds (other));
    EXPECT_NE (fixture.graph->getUnifiedNode (fixture.outputId), nullptr);
}

// The node is built without a graph, which shows that its worker starts with the node and can be
// ended through the node alone.
TEST (OutputNodeWorkerShutdown, ANodeEndsItsOwnWorkerOnRequestAndIsThenDestroyed)
{
    auto node = std::make_unique<LumoraNodes::LumoraOutputNode> (7u);
    EXPECT_TRUE (node->isResizeWorkerRunning());
    node->signalWorkerThreadsToExit();
    EXPECT_TRUE (resizeWorkerEnds (*node));
    node.reset(); // the destructor's stop finds the thread gone
}
} // namespace
