/*
 * Checks when a plugin instance handed to the deleter is destroyed and when it is deliberately
 * kept alive in a counted quarantine. Handed-over instances wait in a queue, and a timer tick or a
 * direct releaseOneQueuedPlugin call takes the newest one. Tests that rely on ticks must pump the
 * message loop, while the others release directly. The deleter is a singleton and the deferral
 * depth is global, so the fixture resets both around each test; the quarantine count is not reset,
 * so tests compare it with a value read at their start.
 */
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"
#include "Support/TestPluginInstance.h"
#include "lumora_core/Models/AsyncPluginDeleter.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <thread>

using lumora::AsyncPluginDeleter;
using lumora::test::DestructionLog;
using lumora::test::TestPluginInstance;

namespace
{
/** Each test starts and ends without a deleter (a shut-down one is final) and
    with no destruction held back. */
class AsyncPluginDeleterTest : public ::testing::Test
{
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset()
    {
        // The depth must be zero before the deleter goes, because a deleter destroyed during a
        // deferral quarantines its queue instead of destroying it.
        lumora::detail::asyncPluginDestructionDeferralDepth().store (0);
        // Does nothing when no deleter exists, since deleting null has no effect. getInstance
        // would create one just to delete it.
        delete AsyncPluginDeleter::getInstanceWithoutCreating();
    }

    // Creates the deleter on first use, so a reference taken earlier must not be used once the
    // deleter has been deleted.
    static AsyncPluginDeleter& deleter() { return *AsyncPluginDeleter::getInstance(); }

    // The setup is a copy, so writing the name leaves the caller's setup unchanged and usable for
    // a second instance.
    std::unique_ptr<juce::AudioPluginInstance> make (const juce::String& name, TestPluginInstance::Setup setup = {})
    {
        setup.name = name;
        return TestPluginInstance::make (setup, &log);
    }

    // Instances keep a pointer to this log. TearDown empties the queue before the fixture's
    // members are destroyed, so late destructions can still be recorded.
    DestructionLog log;
};

// An upper limit for waits and not an expected duration: pumping stops as soon as its condition
// holds.
constexpr int kHangGuardMs = 5000;
} // namespace

TEST_F (AsyncPluginDeleterTest, AnInstanceGoesOnTheFirstTickAndTheNextTickStopsTheTimer)
{
    const auto handedOver = juce::Time::getMillisecondCounterHiRes();
    deleter().deletePlugin (make ("A"));
    // Handing over only queues the instance and starts the timer; nothing is destroyed inside the
    // call.
    EXPECT_EQ (log.destroyed, 0);
    EXPECT_TRUE (deleter().isTimerRunning());

    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return log.destroyed == 1; }, kHangGuardMs));
    // The first tick comes one period (100 ms) after the hand-over; a little slack for timer rounding.
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - handedOver, 90.0);
    EXPECT_TRUE (log.allOnMessageThread);

    // The tick that destroys the last instance leaves the timer running, and the next one finds
    // the queue empty and stops it, so more pumping is needed.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ! deleter().isTimerRunning(); }, kHangGuardMs));
    EXPECT_EQ (deleter().getNumPendingPlugins(), 0);
}

TEST_F (AsyncPluginDeleterTest, ThreeInstancesGoNewestFirstOnePerTick)
{
    deleter().deletePlugin (make ("A"));
    deleter().deletePlugin (make ("B"));
    deleter().deletePlugin (make ("C"));

    for (int expected = 1; expected <= 3; ++expected)
    {
        // Waiting for "at least" lets a tick that destroyed two instances end the wait and fail
        // the exact count below, instead of running into the time limit. After the first tick, 1
        // is destroyed and 2 are pending.
        ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return log.destroyed >= expected; }, kHangGuardMs));
        EXPECT_EQ (log.destroyed, expected);
        EXPECT_EQ (deleter().getNumPendingPlugins(), 3 - expected);
    }
    EXPECT_EQ (log.order, juce::StringArray ({ "C", "B", "A" }));
}

TEST_F (AsyncPluginDeleterTest, AnInstanceHandedOverOnAWorkerIsDestroyedOnTheMessageThread)
{
    auto instance = make ("Worker");
    // The deleter is fetched here so that it is created on the test's thread and not on the
    // worker.
    auto& target = deleter();
    std::thread worker ([&] { target.deletePlugin (std::move (instance)); });
    // Joined before pumping, so the hand-over is complete and the worker no longer uses the
    // captured locals.
    worker.join();

    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return log.destroyed == 1; }, kHangGuardMs));
    EXPECT_TRUE (log.allOnMessageThread);
}

TEST_F (AsyncPluginDeleterTest, NothingGoesWhileADeferralIsHeldAndTheNextTickAfterItDestroys)
{
    // The count covers the whole process and other tests add to it, so only the difference is
    // meaningful.
    const int quarantinedBefore = lumora::getNumQuarantinedPlugins();
    {
        const lumora::ScopedDestructionDeferral hold;
        deleter().deletePlugin (make ("Held"));
        lumora::test::pumpMessagesFor (350); // three ticks or more
        EXPECT_EQ (log.destroyed, 0);
        EXPECT_EQ (deleter().getNumPendingPlugins(), 1);
        EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore);
        // The timer keeps running during the deferral, so the instance goes on a later tick
        // without a new hand-over.
        EXPECT_TRUE (deleter().isTimerRunning());
    }
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return log.destroyed == 1; }, kHangGuardMs));
    EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore);
}

TEST_F (AsyncPluginDeleterTest, EndingAGuardAtDepthZeroLeavesTheDepthAtZero)
{
    auto& depth = lumora::detail::asyncPluginDestructionDeferralDepth();
    {
        const lumora::ScopedDestructionDeferral outer;
        {
            const lumora::ScopedDestructionDeferral inner;
            EXPECT_EQ (depth.load(), 2);
        }
        EXPECT_EQ (depth.load(), 1);
        // Zeroes the depth while the outer guard is still alive. Its destructor then meets 0, and
        // a plain decrement would leave -1.
        depth.store (0);
    }
    EXPECT_EQ (depth.load(), 0);
}

TEST_F (AsyncPluginDeleterTest, ADestructorThatCallsBackGetsFalseAndNothingElseGoesInsideIt)
{
    deleter().deletePlugin (make ("Older"));
    auto reentrant = TestPluginInstance::make (TestPluginInstance::named ("Reentrant"), &log);
    // Both start values differ from the expected ones, so a callback that never ran would fail the
    // checks.
    bool reentryAnswer = true;
    int destroyedInside = -1;
    // Runs while the instance is being destroyed and asks for another release from inside the
    // first one. "Older" is still queued, so the false answer comes from the nesting and not from
    // an empty queue.
    reentrant->onDestroy = [&] {
        reentryAnswer = deleter().releaseOneQueuedPlugin (false);
        destroyedInside = log.destroyed;
    };
    deleter().deletePlugin (std::move (reentrant));

    EXPECT_TRUE (deleter().releaseOneQueuedPlugin (false));
    EXPECT_FALSE (reentryAnswer);
    // The callback runs before the log counts its own instance, so 0 means that "Older" was not
    // destroyed inside it either.
    EXPECT_EQ (destroyedInside, 0);
    EXPECT_EQ (log.order, juce::StringArray ({ "Reentrant" }));
    EXPECT_EQ (deleter().getNumPendingPlugins(), 1);
}

// Works on instances alone, without the deleter, so it needs no fixture.
TEST (PluginQuarantineRule, MatchesTheUnsafeProductsOfVst3InstancesOnly)
{
    struct Case
    {
        const char* what;
        TestPluginInstance::Setup setup;
        bool quarantined;
    };
    using S = TestPluginInstance::Setup;
    const auto vst3 = juce::AudioProcessor::wrapperType_VST3;
    const auto none = juce::AudioProcessor::wrapperType_Undefined;
    // Maker and product texts match in any letter case, while the format name must be exactly
    // "VST3" unless the wrapper type already says so. The same maker therefore matches as "VST3"
    // but not as "vst3". The last row spreads "Tokyo" and "Dawn" over name and maker, which is not
    // a match.
    const Case cases[] = {
        { "maker, other letter case", S { "Equaliser", "VST3", "tOKYO dAWN Labs", "", "/p/E.vst3", none, 0 }, true },
        { "same maker as an Audio Unit", S { "Equaliser", "AudioUnit", "tOKYO dAWN Labs", "", "/p/E.component", none, 0 }, false },
        { "a VST3 wrapper type decides", S { "Equaliser", "AudioUnit", "Tokyo Dawn Labs", "", "/p/E", vst3, 0 }, true },
        { "format name is case-sensitive", S { "Equaliser", "vst3", "Tokyo Dawn Labs", "", "/p/E", none, 0 }, false },
        { "product in the name", S { "tdr nova GE", "VST3", "Someone", "", "/p/N.vst3", none, 0 }, true },
        { "product in the file", S { "X", "VST3", "Someone", "", "/p/TDR Limiter 6 GE.vst3", none, 0 }, true },
        { "product in the descriptive name", S { "X", "VST3", "Someone", "TDR Molotok", "/p/X.vst3", none, 0 }, true },
        { "an empty name falls back to the description", S { "", "VST3", "Someone", "", "/p/X.vst3", none, 0 }, false },
        { "another maker", S { "Tokyo", "VST3", "Dawn Audio", "", "/p/T.vst3", none, 0 }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (lumora::shouldQuarantinePluginDestructorAfterRelease (*TestPluginInstance::make (c.setup)), c.quarantined) << c.what;
}

TEST_F (AsyncPluginDeleterTest, AnUnsafeVst3InstanceIsNeverDestroyedAndAsAnAudioUnitItIs)
{
    const int quarantinedBefore = lumora::getNumQuarantinedPlugins();
    TestPluginInstance::Setup unsafe;
    unsafe.manufacturer = "TOKYO DAWN LABS";

    deleter().deletePlugin (make ("Unsafe", unsafe));
    // True means an instance was taken from the queue, not that it was destroyed: this one went to
    // quarantine.
    EXPECT_TRUE (deleter().releaseOneQueuedPlugin (false));
    EXPECT_EQ (log.destroyed, 0);
    EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore + 1);

    // Only the format changes and the maker stays, so the second instance shows that the maker
    // alone does not cause quarantine.
    unsafe.formatName = "AudioUnit";
    deleter().deletePlugin (make ("Unit", unsafe));
    EXPECT_TRUE (deleter().releaseOneQueuedPlugin (false));
    EXPECT_EQ (log.destroyed, 1);
    EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore + 1);
}

TEST_F (AsyncPluginDeleterTest, EmptyPointersChangeNothing)
{
    const int quarantinedBefore = lumora::getNumQuarantinedPlugins();
    deleter().deletePlugin (nullptr);
    lumora::quarantinePluginForLeak (nullptr);
    EXPECT_EQ (deleter().getNumPendingPlugins(), 0);
    // A null hand-over does not start the timer, so no tick runs for an empty queue.
    EXPECT_FALSE (deleter().isTimerRunning());
    EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore);
}

TEST_F (AsyncPluginDeleterTest, CleanUpQuarantinesTheQueueAndEveryLaterHandOver)
{
    const int quarantinedBefore = lumora::getNumQuarantinedPlugins();
    for (const auto* name : { "A", "B", "C" })
        deleter().deletePlugin (make (name));

    // Shuts the deleter down: the three queued instances move to quarantine undestroyed, and the
    // timer stops.
    lumora::cleanUpDanglingPlugins();
    EXPECT_EQ (log.destroyed, 0);
    EXPECT_EQ (deleter().getNumPendingPlugins(), 0);
    EXPECT_FALSE (deleter().isTimerRunning());
    EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore + 3);

    // After the shutdown a hand-over bypasses the queue and goes straight to quarantine, making it
    // 3 + 1 = 4.
    deleter().deletePlugin (make ("Late"));
    EXPECT_EQ (deleter().getNumPendingPlugins(), 0);
    EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore + 4);

    // The quarantined instances are out of the deleter's hands, so deleting it destroys none of
    // them.
    delete AsyncPluginDeleter::getInstanceWithoutCreating();
    EXPECT_EQ (log.destroyed, 0);
}

TEST_F (AsyncPluginDeleterTest, DestroyingTheDeleterDestroysTheQueueNewestFirstOrQuarantinesItWhileHeld)
{
    for (const bool held : { false, true })
    {
        // Each pass needs its own log, or the first pass's three destructions would count in the
        // second.
        DestructionLog runLog;
        const int quarantinedBefore = lumora::getNumQuarantinedPlugins();
        {
            // A pointer makes the deferral optional while keeping it alive until the end of the
            // block, past the deleter's destruction.
            std::unique_ptr<lumora::ScopedDestructionDeferral> hold;
            if (held)
                hold = std::make_unique<lumora::ScopedDestructionDeferral>();
            for (const auto* name : { "A", "B", "C" })
                deleter().deletePlugin (TestPluginInstance::make (TestPluginInstance::named (name), &runLog));

            // No messages were pumped since the hand-overs, so all three instances are still
            // queued here.
            delete AsyncPluginDeleter::getInstanceWithoutCreating();
        }
        // The singleton pointer is cleared on destruction, which lets the next pass create a new
        // deleter.
        EXPECT_EQ (AsyncPluginDeleter::getInstanceWithoutCreating(), nullptr);
        if (held)
        {
            EXPECT_EQ (runLog.destroyed, 0);
            EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore + 3);
        }
        else
        {
            EXPECT_EQ (runLog.order, juce::StringArray ({ "C", "B", "A" }));
            EXPECT_EQ (lumora::getNumQuarantinedPlugins(), quarantinedBefore);
        }
    }
}

namespace
{
/** Destroys one instance through the deleter and reports the modal component seen inside its destructor. */
juce::Component* modalComponentDuringDestruction (bool& destroyed)
{
    // Stays null both when nothing is modal and when the destructor never ran, so the caller also
    // needs the destroyed flag.
    juce::Component* seen = nullptr;
    auto instance = TestPluginInstance::make ({});
    instance->onDestroy = [&] {
        seen = juce::Component::getCurrentlyModalComponent();
        destroyed = true;
        if (seen != nullptr)
        {
            // The blocker takes the modal state without being a desktop window, so nothing appears
            // on screen.
            EXPECT_FALSE (seen->isOnDesktop());
        }
    };
    AsyncPluginDeleter::getInstance()->deletePlugin (std::move (instance));
    // Released directly and not by a tick, because the callback refers to locals of this function
    // and must run before it returns.
    AsyncPluginDeleter::getInstance()->releaseOneQueuedPlugin (false);
    return seen;
}
} // namespace

TEST_F (AsyncPluginDeleterTest, WithADisplayTheDestructorRunsUnderAnInvisibleModalBlocker)
{
    if (! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    // Nothing may be modal beforehand, or the component seen in the destructor might not be the
    // deleter's blocker.
    ASSERT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
    bool destroyed = false;
    EXPECT_NE (modalComponentDuringDestruction (destroyed), nullptr);
    EXPECT_TRUE (destroyed);
    // The modal state has to end with the destruction, otherwise the rest of the interface would
    // stay blocked.
    EXPECT_EQ (juce::Component::getCurrentlyModalComponent(), nullptr);
}

TEST_F (AsyncPluginDeleterTest, ChildEntry_WithoutADisplayTheInstanceIsDeletedDirectly)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // Confirms that the child really runs without a display; with one, the blocker would be
    // expected instead of null.
    ASSERT_FALSE (lumora::environment::detail::hasDisplaySession());
    bool destroyed = false;
    EXPECT_EQ (modalComponentDuringDestruction (destroyed), nullptr);
    EXPECT_TRUE (destroyed);
}

TEST (AsyncPluginDeleterWithoutDisplay, DeletesTheInstanceDirectly)
{
    lumora::test::TempFolder folder;
    // The missing display is arranged in a child process, so this process keeps its own
    // environment. The child test is found by this string, which must change along with the test's
    // name.
    LUMORA_EXPECT_CHILD_PASSES ("AsyncPluginDeleterTest.ChildEntry_WithoutADisplayTheInstanceIsDeletedDirectly", folder.get(),
                                { { "DISPLAY", nullptr } });
}
