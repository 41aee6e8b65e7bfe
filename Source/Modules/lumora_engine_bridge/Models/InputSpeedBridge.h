#pragma once

#include "lumora_core/Models/IInputSpeedNode.h"
#include "lumora_core/Models/IPlaybackSpeedSession.h"
#include "lumora_core/Models/LumoraNodes/OrderedListenerList.h"

#include <juce_data_structures/juce_data_structures.h>

namespace Lumora
{
/** Told of every speed the bridge applies. */
class InputSpeedBridgeListener
{
public:
    virtual ~InputSpeedBridgeListener() = default;
    virtual void onSpeedChanged (double newSpeed) = 0;
};

/** Keeps the preview speed in step in its three places: the input node's
    "playbackSpeed" parameter, the session's applied speed and the session's
    shared speed value. A change from any side is sanitised once (NaN 1, +inf 4,
    -inf 0.25, else clamped to 0.25..4), applied to the other sides once and
    announced to the listeners, first added first.

    Echoes end in a dead band of 1e-4 around the last applied speed and in one
    scoped flag per entry point. A message-thread object that takes no lock; the
    node may report a speed from another thread, which is handed to the message
    thread holding the bridge by weak reference. */
class InputSpeedBridge : public juce::Value::Listener
{
public:
    /** The session outlives the bridge; the node may go first. A node speed
        other than 1 wins at once; else the bridge adopts the shared value. */
    InputSpeedBridge (lumora::IPlaybackSpeedSession& session, lumora::IInputSpeedNode& inputNode);
    ~InputSpeedBridge() override;

    /** Applies a speed chosen by the user. False when ignored because the bridge
        is already applying a change; true otherwise, also when nothing changed. */
    bool setSpeed (double speed);

    /** Pushes the node's parameter value to the session, the shared value and
        the listeners, even when it equals the current speed. A negative or NaN
        parameter gives 1. */
    void syncFromNode();

    void addListener (InputSpeedBridgeListener* listener);
    void removeListener (InputSpeedBridgeListener* listener);

    void valueChanged (juce::Value& value) override;

    /** The last speed the bridge applied. */
    double getCurrentSpeed() const noexcept { return currentSpeed; }

    /** NaN 1, +inf 4, -inf 0.25, every finite value clamped to 0.25..4. */
    static double sanitiseSpeed (double speed) noexcept;

    /** True when the two speeds differ by less than the dead band. */
    static bool withinDeadBand (double a, double b) noexcept;

private:
    void updateSharedValue (double speed);
    void notifyListeners (double speed);
    /** A speed reported by the node, on the message thread. */
    void setSpeedFromNode (double speed);

    lumora::IPlaybackSpeedSession& session;
    juce::Value sharedSpeedValue;
    bool valueListenerAttached = false;
    juce::WeakReference<lumora::IInputSpeedNode> inputNode;
    LumoraNodes::OrderedListenerList<InputSpeedBridgeListener> listeners;
    bool listenerEverAdded = false;
    double currentSpeed = 1.0;
    bool isSettingSpeed = false;
    bool isApplyingNodeSpeed = false;
    bool isSyncingFromNode = false;

    JUCE_DECLARE_WEAK_REFERENCEABLE (InputSpeedBridge)
    JUCE_DECLARE_NON_COPYABLE (InputSpeedBridge)
};
} // namespace Lumora
