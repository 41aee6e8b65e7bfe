/*
 * Follows a playback speed between a session, a node and the listeners, and checks who hears of
 * it, how often and with what value. A speed set on the bridge is expected at the session, the
 * node parameter and the listeners, after one clean-up into the range 0.25 to 4. A speed reported
 * by the node goes to the session and the listeners but is not written back to the node. A change
 * of the shared value arrives through the message loop, so those tests pump messages before they
 * look. Session and node are made before the bridge, which holds on to both.
 */
#include <gtest/gtest.h>

#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_engine_bridge/Models/AudioSession.h"
#include "lumora_engine_bridge/Models/InputSpeedBridge.h"

#include <limits>
#include <thread>

// The speed bridge between the input node and the preview session, on a session
// and a node double that record every call, and once over the real pair. The
// test thread is the message thread.
namespace
{
/** Keeps the shared value in step as the real session does. */
struct SpeedSession : lumora::IPlaybackSpeedSession
{
    // Sets the shared value directly instead of through setPlaybackSpeed, so `calls` starts empty
    // and a test can compare it with an exact list.
    explicit SpeedSession (double start = 1.0) { shared = start; }

    // Stores the speed as it came, without clamping, so that `calls` shows what the bridge passed
    // on and not what a session made of it.
    bool setPlaybackSpeed (double speed) override
    {
        calls.push_back (speed);
        shared = speed;
        return true;
    }

    juce::Value& getSharedSpeedValue() override { return shared; }
    bool hasPlaybackSpeedTarget() const override { return true; }

    juce::Value shared;
    std::vector<double> calls;
};

/** Reports its speed to a new callback at once, as the input node does. */
struct SpeedNode : lumora::IInputSpeedNode
{
    explicit SpeedNode (float start = 1.0f) : parameter (start) {}

    float getPlaybackSpeedParameterValue() const override { return parameter; }

    // Does not run the callback. A write by the bridge therefore cannot come back as a report from
    // the node, and `writes` holds the bridge's writes alone.
    void setPlaybackSpeedParameterValue (float speed) override
    {
        parameter = speed;
        writes.push_back (speed);
    }

    // Counts a removal, which is an empty function, like an installation. The call at the end
    // means that a bridge receives its first report while it is still being constructed.
    void setPlaybackSpeedChangedCallback (std::function<void (double)> fn) override
    {
        callback = std::move (fn);
        ++callbackInstalls;

        if (callback)
            callback (parameter);
    }

    // Plays the part of a speed change inside the node. It leaves `parameter` as it is, so a later
    // entry in `writes` could only come from the bridge.
    void report (double speed) const { if (callback) callback (speed); }

    // Tests may assign this directly, which changes the speed without a callback and without an
    // entry in `writes`.
    float parameter;
    std::vector<float> writes;
    std::function<void (double)> callback;
    int callbackInstalls = 0;
};

// Runs `onCall` after recording and still inside the bridge's notification, which lets a test call
// back into the bridge at that moment.
struct SpeedRecorder : Lumora::InputSpeedBridgeListener
{
    void onSpeedChanged (double speed) override
    {
        speeds.push_back (speed);
        if (onCall)
            onCall();
    }

    std::vector<double> speeds;
    std::function<void()> onCall;
};

// Keeps JUCE's message manager alive for the length of a test; shared value changes and speeds
// posted from other threads are delivered through its loop.
struct SpeedBridgeFixture : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juce;
};

constexpr double inf = std::numeric_limits<double>::infinity();
} // namespace

// Goes through speeds that are not finite or lie outside the range, and then one change too small
// to count.
TEST_F (SpeedBridgeFixture, SetSpeedSanitisesOnceAndAppliesEverywhere)
{
    struct Case { const char* name; double start; double requested; double applied; };
    // The NaN row starts at 2.0 because NaN is expected to become 1.0: from a start of 1.0 that
    // would be no change, and nothing would be called. The other rows end at a limit, 0.25 or 4.0,
    // which differs from their start of 1.0.
    const Case cases[] = {
        { "NaN", 2.0, std::numeric_limits<double>::quiet_NaN(), 1.0 },
        { "+inf", 1.0, inf, 4.0 },
        { "-inf", 1.0, -inf, 0.25 },
        { "0.1", 1.0, 0.1, 0.25 },
        { "-2", 1.0, -2.0, 0.25 },
        { "10", 1.0, 10.0, 4.0 },
    };

    for (const auto& c : cases)
    {
        SpeedSession session (c.start);
        SpeedNode node (1.0f);
        Lumora::InputSpeedBridge bridge (session, node);
        SpeedRecorder listener;
        bridge.addListener (&listener);
        // The bridge has to start from the session's speed, or the row would not test the change
        // it describes.
        ASSERT_DOUBLE_EQ (bridge.getCurrentSpeed(), c.start) << c.name;

        EXPECT_TRUE (bridge.setSpeed (c.requested)) << c.name;
        // The list has exactly one entry. A second call, for instance an echo of the shared value
        // that the session has just written, would fail here.
        EXPECT_EQ (session.calls, std::vector<double> { c.applied }) << c.name;
        EXPECT_EQ (node.writes, std::vector<float> { (float) c.applied }) << c.name;
        EXPECT_DOUBLE_EQ ((double) session.shared.getValue(), c.applied) << c.name;
        EXPECT_EQ (listener.speeds, std::vector<double> { c.applied }) << c.name;
        EXPECT_DOUBLE_EQ (bridge.getCurrentSpeed(), c.applied) << c.name;
    }

    // Within the dead band nothing is called, yet the call is not refused.
    SpeedSession session;
    SpeedNode node;
    Lumora::InputSpeedBridge bridge (session, node);
    SpeedRecorder listener;
    bridge.addListener (&listener);
    // 1.00005 is 0.00005 away from the current 1.0. The result is still true, so a caller cannot
    // read it as "something changed".
    EXPECT_TRUE (bridge.setSpeed (1.00005));
    EXPECT_TRUE (session.calls.empty());
    EXPECT_TRUE (node.writes.empty());
    EXPECT_TRUE (listener.speeds.empty());
}

// The inner call arrives while 2.0 is still being handed out. It has to return false and leave no
// trace, otherwise the holders could end up with different speeds.
TEST_F (SpeedBridgeFixture, SetSpeedFromAListenerDuringSetSpeedIsRefused)
{
    SpeedSession session;
    SpeedNode node;
    Lumora::InputSpeedBridge bridge (session, node);
    SpeedRecorder listener;
    // Starts as true so that the test also fails if the listener is not called at all.
    bool nestedResult = true;
    listener.onCall = [&] { nestedResult = bridge.setSpeed (3.0); };
    bridge.addListener (&listener);

    EXPECT_TRUE (bridge.setSpeed (2.0));
    EXPECT_FALSE (nestedResult);
    EXPECT_EQ (session.calls, std::vector<double> { 2.0 });
    EXPECT_EQ (node.writes, std::vector<float> { 2.0f });
    EXPECT_DOUBLE_EQ (bridge.getCurrentSpeed(), 2.0);
}

// Writing the speed back to the node that reported it could start a loop, so `writes` must stay
// empty while the session, the shared value and the listener get 2.5.
TEST_F (SpeedBridgeFixture, ANodeSpeedReachesSessionValueAndListenersButNeverTheParameter)
{
    SpeedSession session;
    SpeedNode node;
    Lumora::InputSpeedBridge bridge (session, node);
    SpeedRecorder listener;
    bridge.addListener (&listener);

    node.report (2.5);

    EXPECT_EQ (session.calls, std::vector<double> { 2.5 });
    EXPECT_DOUBLE_EQ ((double) session.shared.getValue(), 2.5);
    EXPECT_EQ (listener.speeds, std::vector<double> { 2.5 });
    EXPECT_TRUE (node.writes.empty());
}

// A negative parameter is read as normal speed, 1.0, and not clamped: -1 gives 1.0, while 0 gives
// the lower limit 0.25. The row with an equal speed shows that the dead band of setSpeed does not
// apply here.
TEST_F (SpeedBridgeFixture, SyncFromNodePushesEvenAnUnchangedSpeedAndReadsANegativeParameterAsNormal)
{
    struct Case { const char* name; float parameter; double applied; };
    const Case cases[] = {
        { "negative", -1.0f, 1.0 },
        { "zero", 0.0f, 0.25 },
        { "equal to the current speed", 1.0f, 1.0 },
        { "above the range", 9.0f, 4.0 },
    };

    for (const auto& c : cases)
    {
        SpeedSession session;
        SpeedNode node;
        Lumora::InputSpeedBridge bridge (session, node);
        SpeedRecorder listener;
        bridge.addListener (&listener);
        // Assigned without a callback, so syncFromNode is the one way for the bridge to learn of
        // it.
        node.parameter = c.parameter;

        bridge.syncFromNode();

        EXPECT_EQ (session.calls, std::vector<double> { c.applied }) << c.name;
        EXPECT_EQ (listener.speeds, std::vector<double> { c.applied }) << c.name;
        EXPECT_DOUBLE_EQ (bridge.getCurrentSpeed(), c.applied) << c.name;
        EXPECT_TRUE (node.writes.empty()) << c.name;
    }
}

TEST_F (SpeedBridgeFixture, OnlyTheSharedValueItselfDrivesTheBridge)
{
    SpeedSession session;
    SpeedNode node;
    Lumora::InputSpeedBridge bridge (session, node);

    // A value with a source of its own. It holds 3.0, which differs from the current 1.0, so a
    // bridge that listened to it would leave a call behind.
    juce::Value stranger (juce::var (3.0));
    bridge.valueChanged (stranger);
    EXPECT_TRUE (session.calls.empty());
    EXPECT_TRUE (node.writes.empty());

    // A view that writes the shared value itself: the bridge follows, once.
    session.shared = 3.0;
    // juce::Value tells its listeners asynchronously, so nothing has happened yet when the
    // assignment returns.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ! node.writes.empty(); }, 5000));
    EXPECT_EQ (node.writes, std::vector<float> { 3.0f });
    EXPECT_EQ (session.calls, std::vector<double> { 3.0 });
    // Handling the change makes the session write the shared value again. Delivering what is still
    // queued gives an echo the chance to show up before the calls are counted a second time.
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (session.calls.size(), 1u);
}

// Runs once with the bridge alive at delivery and once with it destroyed between posting and
// delivery. The queued change must then be dropped without touching the bridge.
TEST_F (SpeedBridgeFixture, ASpeedPostedFromAnotherThreadIsAppliedOnlyWhileTheBridgeLives)
{
    for (const bool destroyFirst : { false, true })
    {
        SpeedSession session;
        SpeedNode node;
        auto bridge = std::make_unique<Lumora::InputSpeedBridge> (session, node);
        // A copy of its own, because the bridge's destructor clears the callback in the node.
        const auto callback = node.callback;
        std::thread worker ([callback] { callback (2.0); });
        // Joined before the checks, so the speed is certainly posted and `calls` is not read while
        // another thread runs.
        worker.join();

        // Nothing runs on the worker: the change waits for the message thread.
        EXPECT_TRUE (session.calls.empty());

        if (destroyFirst)
            bridge.reset();

        ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
        EXPECT_EQ (session.calls, destroyFirst ? std::vector<double>() : std::vector<double> { 2.0 }) << destroyFirst;
    }
}

TEST_F (SpeedBridgeFixture, DestructionRemovesTheNodeCallback)
{
    SpeedSession session;
    SpeedNode node;
    {
        Lumora::InputSpeedBridge bridge (session, node);
        ASSERT_TRUE ((bool) node.callback);
    }
    EXPECT_FALSE ((bool) node.callback);
    // One installation by the constructor and one removal by the destructor.
    EXPECT_EQ (node.callbackInstalls, 2);

    // A node that went first is left alone.
    auto gone = std::make_unique<SpeedNode>();
    auto bridge = std::make_unique<Lumora::InputSpeedBridge> (session, *gone);
    // From here on the bridge must not reach for the node. The speed still gets to the session
    // once, and syncFromNode adds no second call.
    gone.reset();
    EXPECT_TRUE (bridge->setSpeed (2.0));
    bridge->syncFromNode();
    bridge.reset();
    EXPECT_EQ (session.calls, std::vector<double> { 2.0 });
}

TEST_F (SpeedBridgeFixture, AtConstructionANodeAwayFromNormalWinsElseTheSharedValueIsAdopted)
{
    {
        SpeedSession session (2.0);
        SpeedNode node (1.0f);
        Lumora::InputSpeedBridge bridge (session, node);
        EXPECT_DOUBLE_EQ (bridge.getCurrentSpeed(), 2.0);
        EXPECT_TRUE (session.calls.empty());
        EXPECT_FLOAT_EQ (node.parameter, 1.0f);
    }

    // The real pair: the node at 3 and the session at 1.
    lumora::test::EngineWithEdit setup;
    // Adapter and session refer to the engine in `setup`, so they are declared after it and
    // destroyed before it.
    TracktionDeviceAdapter adapter (*setup.engine, nullptr);
    AudioSession session (*setup.engine, adapter, false, false);
    LumoraNodes::LumoraInputNode node (1);
    node.setPlaybackSpeed (3.0);
    // Shows that the two sides differ before the bridge exists, so the 3.0 found below was brought
    // over by its constructor.
    ASSERT_DOUBLE_EQ ((double) session.getSharedSpeedValue().getValue(), 1.0);

    Lumora::InputSpeedBridge bridge (session, node);

    EXPECT_DOUBLE_EQ (session.getRequestedPlaybackSpeed(), 3.0);
    EXPECT_DOUBLE_EQ ((double) session.getSharedSpeedValue().getValue(), 3.0);
    EXPECT_DOUBLE_EQ (bridge.getCurrentSpeed(), 3.0);
}
