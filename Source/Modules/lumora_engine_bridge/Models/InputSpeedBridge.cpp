#include "lumora_engine_bridge/Models/InputSpeedBridge.h"

#include "lumora_core/utils/MessageThreadInvoker.h"

#include <cmath>

namespace Lumora
{
namespace
{
constexpr double minSpeed = 0.25;
constexpr double maxSpeed = 4.0;
constexpr double deadBand = 1.0e-4;

/** Sets a flag for one operation and clears it on every way out, an exception included. */
struct ScopedFlag
{
    explicit ScopedFlag (bool& f) noexcept : flag (f) { flag = true; }
    ~ScopedFlag() { flag = false; }
    ScopedFlag (const ScopedFlag&) = delete;
    ScopedFlag& operator= (const ScopedFlag&) = delete;
    bool& flag;
};
} // namespace

double InputSpeedBridge::sanitiseSpeed (double speed) noexcept
{
    if (std::isnan (speed))
        return 1.0;

    return juce::jlimit (minSpeed, maxSpeed, speed);
}

bool InputSpeedBridge::withinDeadBand (double a, double b) noexcept
{
    return std::abs (a - b) < deadBand;
}

InputSpeedBridge::InputSpeedBridge (lumora::IPlaybackSpeedSession& s, lumora::IInputSpeedNode& node)
    : session (s), inputNode (&node)
{
    sharedSpeedValue.referTo (session.getSharedSpeedValue());
    sharedSpeedValue.addListener (this);
    valueListenerAttached = true;

    // The node calls a new callback at once with its current speed, so a node
    // speed away from 1 reaches the session here. A speed reported on another
    // thread never touches the bridge there: it goes to the message thread with
    // the bridge held by weak reference, and is dropped when the bridge is gone.
    juce::WeakReference<InputSpeedBridge> weakThis (this);
    node.setPlaybackSpeedChangedCallback ([weakThis] (double speed)
    {
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            if (auto* bridge = weakThis.get())
                bridge->setSpeedFromNode (speed);

            return;
        }

        MessageThreadInvoker::invokeAsync ([weakThis, speed]
        {
            if (auto* bridge = weakThis.get())
                bridge->setSpeedFromNode (speed);
        });
    });

    currentSpeed = sanitiseSpeed ((double) sharedSpeedValue.getValue());
}

InputSpeedBridge::~InputSpeedBridge()
{
    // A notification pass still running (the bridge destroyed by a listener)
    // stops when the listener list goes with the bridge.
    if (valueListenerAttached)
    {
        sharedSpeedValue.removeListener (this);
        valueListenerAttached = false;
    }

    if (auto* node = inputNode.get())
        node->setPlaybackSpeedChangedCallback ({});

    masterReference.clear();
}

bool InputSpeedBridge::setSpeed (double speed)
{
    if (isSettingSpeed || isApplyingNodeSpeed)
        return false;

    const double s = sanitiseSpeed (speed);

    if (withinDeadBand (s, currentSpeed))
        return true;

    ScopedFlag flag (isSettingSpeed);
    currentSpeed = s;
    session.setPlaybackSpeed (s);

    if (auto* node = inputNode.get())
        node->setPlaybackSpeedParameterValue ((float) s);

    updateSharedValue (s);
    notifyListeners (s);
    return true;
}

void InputSpeedBridge::syncFromNode()
{
    if (isSyncingFromNode)
        return;

    ScopedFlag flag (isSyncingFromNode);
    auto* node = inputNode.get();

    if (node == nullptr)
        return;

    const auto p = (double) node->getPlaybackSpeedParameterValue();
    // A negative parameter is no speed at all: it means normal speed, not the slowest.
    const double s = (std::isnan (p) || p < 0.0) ? 1.0 : sanitiseSpeed (p);

    currentSpeed = s;
    session.setPlaybackSpeed (s);
    updateSharedValue (s);
    notifyListeners (s);
}

void InputSpeedBridge::addListener (InputSpeedBridgeListener* listener)
{
    if (listener == nullptr)
        return;

    listeners.add (listener);
    listenerEverAdded = true;
}

void InputSpeedBridge::removeListener (InputSpeedBridgeListener* listener)
{
    listeners.remove (listener);
}

void InputSpeedBridge::valueChanged (juce::Value& value)
{
    if (! value.refersToSameSourceAs (sharedSpeedValue) || isSettingSpeed || isApplyingNodeSpeed)
        return;

    const double s = sanitiseSpeed ((double) value.getValue());

    if (! withinDeadBand (s, currentSpeed))
        setSpeed (s);
}

void InputSpeedBridge::updateSharedValue (double speed)
{
    if (std::abs ((double) sharedSpeedValue.getValue() - speed) > deadBand)
        sharedSpeedValue.setValue (speed);
}

void InputSpeedBridge::notifyListeners (double speed)
{
    if (! listenerEverAdded)
        return;

    // GCC cannot see that a pass left behind by a destroyed list is never read.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wdangling-pointer")
    listeners.call ([speed] (InputSpeedBridgeListener& l) { l.onSpeedChanged (speed); });
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

void InputSpeedBridge::setSpeedFromNode (double speed)
{
    if (isSettingSpeed || isApplyingNodeSpeed || isSyncingFromNode)
        return;

    const double s = sanitiseSpeed (speed);

    if (withinDeadBand (s, currentSpeed))
        return;

    // The speed came from the node: its parameter is not written back.
    ScopedFlag flag (isApplyingNodeSpeed);
    currentSpeed = s;
    session.setPlaybackSpeed (s);
    updateSharedValue (s);
    notifyListeners (s);
}
} // namespace Lumora
