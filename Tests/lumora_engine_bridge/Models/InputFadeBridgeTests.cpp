/*
 * Ties an input node to the wave clip of a preview session and follows fade changes in both
 * directions. Where a test needs a clip, it loads one through the session, makes it the bridge's
 * target and then changes a fade on the bridge, the node or the clip. Times are milliseconds on
 * the bridge and the node but seconds on the clip. Changes made outside the bridge may arrive as
 * posted messages, so the queue is pumped before their effect is checked.
 */
#include <gtest/gtest.h>

#include "Support/EngineTestSupport.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_engine/edit/Clip.h"
#include "lumora_engine_bridge/Models/AudioSession.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "lumora_engine_bridge/Models/InputFadeBridge.h"

#include <atomic>
#include <limits>
#include <thread>

// The fade bridge between a real input node and the preview session's wave
// clip, on an engine without audio hardware. The test thread is the message thread.
namespace
{
namespace te = lumora::engine;
using Curve = LumoraNodes::LumoraInputNode::FadeCurve;

// Both directions go into one list, so its size also shows a report for the wrong end.
struct FadeRecorder : Lumora::InputFadeBridgeListener
{
    struct Call { bool isFadeIn; double ms; Curve curve; };
    void onFadeInChanged (double ms, Curve curve) override { calls.push_back ({ true, ms, curve }); }
    void onFadeOutChanged (double ms, Curve curve) override { calls.push_back ({ false, ms, curve }); }
    std::vector<Call> calls;
};

struct FadeBridgeFixture : ::testing::Test
{
    // Members are built in this order and destroyed in reverse: JUCE's message system has to come
    // first, and the session needs the engine and the adapter.
    juce::ScopedJuceInitialiser_GUI juce;
    lumora::test::EngineWithEdit setup;
    TracktionDeviceAdapter adapter { *setup.engine, nullptr };
    AudioSession session { *setup.engine, adapter, false, false };
    LumoraNodes::LumoraInputNode node { 1 };
    FadeRecorder recorder;

    /** A mono 8 kHz WAV of the given length. */
    juce::File wav (const juce::String& name, double seconds) const
    {
        auto file = setup.folder.getChildFile (name);
        EXPECT_TRUE (lumora::test::writeTestWav (file, 8000.0, 1, (int) std::llround (seconds * 8000.0), 16));
        return file;
    }

    // Loading replaces the session's clip, so a pointer from an earlier call must not be used
    // after a later one. The caller doesn't own it.
    te::WaveAudioClip* load (const juce::String& name, double seconds)
    {
        EXPECT_TRUE (session.loadFileForPlayback (wav (name, seconds)));
        return session.getCurrentWaveClip();
    }
};
} // namespace

TEST_F (FadeBridgeFixture, SettersRefuseBadTimesCutLongOnesAndWorkWithoutAClip)
{
    Lumora::InputFadeBridge bridge (session, node);
    bridge.addListener (&recorder);

    // A refused value must leave no trace: the bridge, the node and the listener stay as they
    // were.
    for (const double bad : { -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        EXPECT_FALSE (bridge.setFadeIn (bad, Curve::Linear)) << bad;
        EXPECT_DOUBLE_EQ (bridge.getFadeInTime(), 0.0);
        EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), 0.0);
    }
    EXPECT_TRUE (recorder.calls.empty());

    // Accepted, not refused, although it is cut to the 10000 ms limit.
    EXPECT_TRUE (bridge.setFadeIn (20000.0, Curve::SCurve));
    EXPECT_DOUBLE_EQ (bridge.getFadeInTime(), 10000.0);
    EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), 10000.0);

    // Forgets the reports so far, so that the count below covers one call.
    recorder.calls.clear();
    EXPECT_TRUE (bridge.setFadeIn (250.0, Curve::Cosine));
    EXPECT_DOUBLE_EQ (bridge.getFadeInTime(), 250.0);
    EXPECT_EQ (bridge.getFadeInCurve(), Curve::Cosine);
    EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), 250.0);
    EXPECT_EQ (node.getActiveFadeInCurve(), (int) Curve::Cosine);
    ASSERT_EQ (recorder.calls.size(), 1u);
    EXPECT_TRUE (recorder.calls[0].isFadeIn);
    EXPECT_DOUBLE_EQ (recorder.calls[0].ms, 250.0);
    EXPECT_EQ (recorder.calls[0].curve, Curve::Cosine);
}

TEST_F (FadeBridgeFixture, NoTargetAnnouncesZeroLinearEveryTimeAndLeavesTheNodeAlone)
{
    Lumora::InputFadeBridge bridge (session, node);
    node.setFadeIn (300.0, Curve::Cosine);
    bridge.addListener (&recorder);

    // The second pass starts from an unchanged state and must still report: the announcement
    // doesn't depend on a difference.
    for (int pass = 0; pass < 2; ++pass)
    {
        recorder.calls.clear();
        bridge.setTargetClip (nullptr);
        ASSERT_EQ (recorder.calls.size(), 2u) << pass;
        EXPECT_TRUE (recorder.calls[0].isFadeIn);
        EXPECT_FALSE (recorder.calls[1].isFadeIn);

        for (const auto& c : recorder.calls)
        {
            EXPECT_DOUBLE_EQ (c.ms, 0.0);
            EXPECT_EQ (c.curve, Curve::Linear);
        }

        EXPECT_DOUBLE_EQ (bridge.getFadeInTime(), 0.0);
        EXPECT_EQ (bridge.getFadeInCurve(), Curve::Linear);
        // The bridge shows 0 while the node keeps its 300 ms, so having no target doesn't count as
        // a fade edit.
        EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), 300.0);
        EXPECT_EQ (node.getActiveFadeInCurve(), (int) Curve::Cosine);
    }
}

TEST_F (FadeBridgeFixture, TheClipKeepsTheExactCurveAndFadeTypesFromOtherCodeReachTheNode)
{
    auto* clip = load ("take.wav", 2.0);
    ASSERT_NE (clip, nullptr);
    Lumora::InputFadeBridge bridge (session, node);
    bridge.setTargetClip (clip);
    ASSERT_TRUE (bridge.isConnected());

    ASSERT_TRUE (bridge.setFadeIn (500.0, Curve::Cosine));
    EXPECT_EQ (clip->getFadeInType(), te::AudioClipBase::sCurve);
    // The clip's type says just sCurve for a cosine, so the exact curve is kept beside it as a
    // number in the clip's state. The literal 4 also pins the number stored for Cosine.
    EXPECT_EQ ((int) clip->state.getProperty ("lumoraFadeInCurve"), 4);
    EXPECT_EQ (bridge.getFadeInCurve(), Curve::Cosine);
    EXPECT_NEAR (clip->getFadeIn(), 0.5, 1e-9);

    clip->state.removeProperty ("lumoraFadeInCurve", nullptr);
    // With the exact curve gone, the type alone decides, and sCurve reads back as SCurve.
    EXPECT_EQ (bridge.getFadeInCurve(), Curve::SCurve);

    struct Case { te::AudioClipBase::FadeType type; Curve curve; };
    for (const auto& c : { Case { te::AudioClipBase::convex, Curve::Exponential },
                           Case { te::AudioClipBase::concave, Curve::Logarithmic },
                           Case { te::AudioClipBase::linear, Curve::Linear } })
    {
        // Setting the type directly on the clip is an edit that bypasses the bridge. The node is
        // checked once the queue has been delivered.
        clip->setFadeInType (c.type);
        ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
        EXPECT_EQ (node.getActiveFadeInCurve(), (int) c.curve) << (int) c.type;
        EXPECT_EQ (bridge.getFadeInCurve(), c.curve) << (int) c.type;
    }

    // A fade-out set on the node from outside reaches the clip and the listeners once.
    bridge.addListener (&recorder);
    node.setFadeOut (700.0, Curve::EqualPower);
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_NEAR (clip->getFadeOut(), 0.7, 1e-9);
    EXPECT_EQ (clip->getFadeOutType(), te::AudioClipBase::sCurve);
    ASSERT_EQ (recorder.calls.size(), 1u);
    EXPECT_FALSE (recorder.calls[0].isFadeIn);
    EXPECT_NEAR (recorder.calls[0].ms, 700.0, 1e-6);
}

TEST_F (FadeBridgeFixture, AFadeLongerThanTheClipIsTheLengthTheClipTook)
{
    auto* clip = load ("take.wav", 2.0);
    ASSERT_NE (clip, nullptr);
    Lumora::InputFadeBridge bridge (session, node);
    bridge.setTargetClip (clip);
    bridge.addListener (&recorder);

    ASSERT_TRUE (bridge.setFadeIn (3000.0, Curve::Linear));

    // The clip has the last word: 3000 ms asked of a 2 s clip ends as about 2000 ms. The bridge,
    // the node and the listener must give that value instead of the requested one.
    const double took = clip->getFadeIn() * 1000.0;
    EXPECT_LT (took, 3000.0);
    EXPECT_NEAR (took, clip->getPosition().getLength() * 1000.0, 1e-6);
    EXPECT_DOUBLE_EQ (bridge.getFadeInTime(), took);
    EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), took);
    ASSERT_EQ (recorder.calls.size(), 1u);
    EXPECT_DOUBLE_EQ (recorder.calls[0].ms, took);
}

TEST_F (FadeBridgeFixture, ANewClipCarriesTheNodesFadesAndGivesTheNodeItsTiming)
{
    Lumora::InputFadeBridge bridge (session, node);
    bridge.setTargetClip (load ("first.wav", 2.0));
    node.setFadeIn (400.0, Curve::Parabolic);
    node.setFadeOut (600.0, Curve::EqualPower);

    auto* clip = load ("second.wav", 3.0);
    ASSERT_NE (clip, nullptr);
    bridge.setTargetClip (clip);

    EXPECT_NEAR (clip->getFadeIn(), 0.4, 1e-9);
    EXPECT_EQ (clip->getFadeInType(), te::AudioClipBase::convex);
    EXPECT_NEAR (clip->getFadeOut(), 0.6, 1e-9);
    EXPECT_EQ (clip->getFadeOutType(), te::AudioClipBase::sCurve);
    EXPECT_EQ ((int) clip->state.getProperty ("lumoraFadeInCurve"), (int) Curve::Parabolic);
    EXPECT_EQ ((int) clip->state.getProperty ("lumoraFadeOutCurve"), (int) Curve::EqualPower);
    // Convex read back as Exponential when set from outside, so Parabolic can come from the stored
    // curve but not from the type.
    EXPECT_EQ (bridge.getFadeInCurve(), Curve::Parabolic);

    const auto position = clip->getPosition();
    EXPECT_DOUBLE_EQ (node.sourceDurationSeconds.load(), position.getLength());
    EXPECT_DOUBLE_EQ (node.clipStartSeconds.load(), position.getStart());
    EXPECT_DOUBLE_EQ (node.clipOffsetSeconds.load(), position.getOffset());
    // The length in samples uses the file's 8 kHz rate: 3 s give about 24000.
    EXPECT_EQ (node.sourceLengthSamples.load(), (std::int64_t) std::llround (position.getLength() * 8000.0));
    EXPECT_GT (node.sourceLengthSamples.load(), 0);
}

TEST_F (FadeBridgeFixture, AClipChangeQueuedBeforeALaterWriteIsDropped)
{
    // Without a later write the queued 1000 ms does arrive, which proves that the report was
    // really waiting. With one, it must lose to the 250 ms.
    for (const bool laterWrite : { false, true })
    {
        Lumora::InputFadeBridge bridge (session, node);
        auto* clip = load (laterWrite ? "a.wav" : "b.wav", 2.0);
        ASSERT_NE (clip, nullptr);
        bridge.setTargetClip (clip);
        // A ValueTree is a shared handle, so the state stays usable after its clip has gone.
        auto state = clip->state;

        // The clip goes: the bridge keeps its state, and its writes reach the
        // caches and the node only, so a stale report would be seen.
        load ("replacement.wav", 2.0);
        ASSERT_EQ (bridge.reacquireClipPointer(), nullptr);

        // The write skips the bridge, which is then told by hand from another thread, so its
        // report has to wait for the message thread. Joining the worker fixes the order: the
        // report is queued before the later write.
        state.setPropertyExcludingListener (&bridge, te::AudioClipBase::fadeInProperty, 1.0, nullptr);
        std::thread worker ([&] { bridge.valueTreePropertyChanged (state, te::AudioClipBase::fadeInProperty); });
        worker.join();

        if (laterWrite)
        {
            ASSERT_TRUE (bridge.setFadeIn (250.0, Curve::Linear));
        }

        ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
        EXPECT_DOUBLE_EQ (node.getActiveFadeInMs(), laterWrite ? 250.0 : 1000.0) << laterWrite;
    }
}

TEST_F (FadeBridgeFixture, DestroyedOnAWorkerItClearsTheNodeCallbackThroughTheMessageThread)
{
    auto bridge = std::make_unique<Lumora::InputFadeBridge> (session, node);
    bridge->setTargetClip (load ("take.wav", 2.0));
    ASSERT_TRUE (node.hasFadeChangedCallback());

    std::atomic<bool> done { false };
    // The destructor needs the message thread, which is this one. Joining before pumping would
    // leave the two waiting for each other.
    std::thread worker ([&] { bridge.reset(); done = true; });
    const bool finished = lumora::test::pumpMessagesUntil ([&] { return done.load(); }, 5000);
    worker.join();
    ASSERT_TRUE (finished);

    EXPECT_FALSE (node.hasFadeChangedCallback());
    // The node's new 900 ms must no longer reach the clip, whose fade has to stay at the value
    // noted here.
    const double clipFade = session.getCurrentWaveClip()->getFadeIn();
    node.setFadeIn (900.0, Curve::Linear);
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_DOUBLE_EQ (session.getCurrentWaveClip()->getFadeIn(), clipFade);
}
