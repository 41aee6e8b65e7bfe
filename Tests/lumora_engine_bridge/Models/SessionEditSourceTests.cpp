#include <gtest/gtest.h>

#include "lumora_engine/edit/Clip.h"
#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine/playback/EditPlaybackContext.h"
#include "lumora_engine_bridge/Models/TransportContextManager.h"
#include "lumora_engine_bridge/Models/UnifiedGraphSourceNodes.h"
#include "lumora_engine_bridge/Models/VirtualSessionSupport.h"

// The graph's edit source over the preview session's clips, the context
// manager's short-lived look at the transport and the play position's
// continuity callback, on the virtual device outside insert mode.
namespace
{
using namespace lumora::test;
namespace te = lumora::engine;

struct SessionEditSource : public ::testing::Test
{
    te::WaveAudioClip* insertClip() const
    {
        return te::insertWaveClip (*s.edit().getAudioTracks().front(), "take", s.file, { { 0.0, 2.0 }, 0.0 });
    }

    juce::ScopedJuceInitialiser_GUI juce;
    VirtualSession s;
};
} // namespace

// The Edit gaining length under a ready context hands the builder an edit node
// made from the clip;
// the graph built over it plays the file block by block at the transport's
// position, and the continuity callback gives the context the audible time of
// every block.
TEST_F (SessionEditSource, AnInputToOutputGraphPlaysTheLoadedClipAndTheContextFollowsItsPosition)
{
    s.connectInputToOutput();
    s.session->setLumoraNodeGraph (s.graph.get());
    auto* builder = s.builder();
    ASSERT_NE (builder, nullptr);
    ASSERT_FALSE (builder->isInsertMode());
    s.session->ensurePlaybackContextAllocated();
    ASSERT_TRUE (s.session->isPlaybackContextReady());
    EXPECT_FALSE (builder->hasPendingEditNode());

    ASSERT_NE (insertClip(), nullptr);
    auto* context = s.transport().getCurrentPlaybackContext();
    ASSERT_NE (context, nullptr);
    ASSERT_TRUE (builder->hasPendingEditNode());

    auto handle = builder->buildUnifiedGraph (std::nullopt, nullptr, true);
    ASSERT_NE (handle.root, nullptr);
    EXPECT_FALSE (builder->hasPendingEditNode());

    lumora::graph::SimpleNodePlayer player (std::move (handle.root), sessionRate, sessionBlock);
    ASSERT_TRUE (player.isValid()) << player.getErrorMessage();
    const int latency = std::max (0, s.graph->getLatencySamples());

    constexpr int blocks = 60;
    juce::AudioBuffer<float> output (2, blocks * sessionBlock);
    output.clear();
    juce::AudioBuffer<float> block (2, sessionBlock);
    lumora::graph::MidiMessageArray midi;

    s.transport().play (false);
    ASSERT_TRUE (s.transport().isPlaying());

    for (int b = 0; b < blocks; ++b)
    {
        const double position = s.transport().getPosition();
        const auto start = (std::int64_t) std::llround (position * sessionRate);
        ASSERT_EQ (start, (std::int64_t) b * sessionBlock);

        builder->updateUnifiedPosition (position, true, sessionRate, { start, start + sessionBlock });
        EXPECT_NEAR (context->getAudibleTime().seconds, (double) start / sessionRate, 1.0e-9) << "block " << b;

        block.clear();
        midi.clear();
        player.process ({ sessionBlock, { start, start + sessionBlock }, { lumora::graph::AudioView (block), midi } });

        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, b * sessionBlock, block, ch, 0, sessionBlock);

        s.step (1);
    }

    const int compared = blocks * sessionBlock - latency;
    EXPECT_LT (s.maxDifference (output, latency, 0, compared), 1.0e-6f);
    EXPECT_GT (output.getMagnitude (0, latency, compared), 0.4f); // not silence matching silence
    EXPECT_GT (output.getMagnitude (1, latency, compared), 0.2f);
}

// Nothing to play gives no edit node, whatever the readiness: no clip, or a
// context that does not exist.
TEST_F (SessionEditSource, AnEditWithoutPlayableContentOrContextGivesNoEditNode)
{
    s.session->setLumoraNodeGraph (s.graph.get());
    auto* builder = s.builder();
    ASSERT_NE (builder, nullptr);
    ASSERT_NE (insertClip(), nullptr);

    s.transport().freePlaybackContext();
    EXPECT_EQ (builder->createEditSourceFromCurrentContent(), nullptr);

    s.session->ensurePlaybackContextAllocated();
    auto node = builder->createEditSourceFromCurrentContent();
    ASSERT_NE (node, nullptr);
    EXPECT_NE (dynamic_cast<lumora::engine_bridge::EditContentSourceNode*> (node.get()), nullptr);

    te::deleteRegion (*s.edit().getAudioTracks().front(), { 0.0, 1000.0 });
    EXPECT_EQ (builder->createEditSourceFromCurrentContent(), nullptr);
}

// Within 50 ms of a look that found the context, a second request trusts it
// without looking again (the context freed meanwhile stays freed); a request
// after that looks again, finds none and allocates one.
TEST_F (SessionEditSource, TwoContextRequestsWithinFiftyMillisecondsLookAtTheTransportOnce)
{
    TransportContextManager manager;
    std::int64_t nowMs = 1000;
    manager.setClockForTesting ([&nowMs] { return nowMs; });
    manager.configure (nullptr, s.session.get());
    ASSERT_EQ (manager.getBoundTransport(), &s.transport());

    s.transport().ensureContextAllocated();
    ASSERT_NE (s.transport().getCurrentPlaybackContext(), nullptr);

    EXPECT_TRUE (manager.ensureContextAllocated ("first look", false));
    EXPECT_EQ (manager.getAllocationCount(), 0);

    s.transport().freePlaybackContext();
    nowMs += 49;
    EXPECT_TRUE (manager.ensureContextAllocated ("within the cache", false));
    EXPECT_EQ (manager.getAllocationCount(), 0);
    EXPECT_EQ (s.transport().getCurrentPlaybackContext(), nullptr);

    nowMs += 1;
    EXPECT_TRUE (manager.ensureContextAllocated ("after the cache", false));
    EXPECT_EQ (manager.getAllocationCount(), 1);
    ASSERT_NE (s.transport().getCurrentPlaybackContext(), nullptr);
    EXPECT_TRUE (s.transport().getCurrentPlaybackContext()->isPlaybackGraphCreated());
}
