#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

/** The preview transport's logical state. The engine's transport only knows
    whether it plays and whether it is stopping; these add the steps between. */
enum class TransportState : std::int32_t
{
    Stopped = 0,
    Preparing = 1,
    Playing = 2,
    Pausing = 3,
    Paused = 4,
    Stopping = 5,
    Error = 6
};

/** One attempted transition, accepted or refused. The time stamp is the
    high-resolution millisecond counter in seconds, taken when the record is made. */
struct TransportStateChangeInfo
{
    TransportStateChangeInfo (TransportState previous, TransportState next,
                              juce::String reasonText = {}, bool successful = true)
        : previousState (previous), newState (next), reason (std::move (reasonText)),
          wasSuccessful (successful), timestamp (juce::Time::getMillisecondCounterHiRes() * 0.001)
    {
    }

    TransportState previousState;
    TransportState newState;
    juce::String reason;
    bool wasSuccessful;
    double timestamp;
};

/** Told of every attempted transition, on the message thread. */
class StateChangeListener
{
public:
    virtual ~StateChangeListener() = default;
    virtual void transportStateChanged (const TransportStateChangeInfo& info) = 0;
};

/** Keeps the transport's state and refuses transitions outside its table:

        Stopped   -> Preparing, Playing, Error
        Preparing -> Stopped, Playing, Stopping, Error
        Playing   -> Pausing, Stopping, Error
        Pausing   -> Paused, Stopping, Error
        Paused    -> Playing, Stopping, Error
        Stopping  -> Stopped, Error
        Error     -> Stopped

    Every attempt except a request for the current state is handed to onStateChange;
    a refused one with "Invalid transition: " before the caller's reason. Transitions
    are made on one thread (the message thread); the state may be read anywhere. */
class TransportStateMachine
{
public:
    using StateChangeFunction = std::function<void (const TransportStateChangeInfo&)>;

    explicit TransportStateMachine (StateChangeFunction onStateChange);

    TransportStateMachine (const TransportStateMachine&) = delete;
    TransportStateMachine& operator= (const TransportStateMachine&) = delete;

    /** True when the machine is in newState afterwards (also when it already was). */
    bool transitionToState (TransportState newState, const juce::String& reason);

    TransportState getCurrentState() const noexcept { return currentState.load (std::memory_order_acquire); }

    /** Sets the state without a report (a new Edit starts Stopped). */
    void resetState (TransportState state) noexcept { currentState.store (state, std::memory_order_release); }

    /** Whether the table accepts from -> to (values outside the enumeration never are). */
    static bool isTransitionAllowed (TransportState from, TransportState to) noexcept;

    /** Null is ignored; a listener already registered is not added again. */
    void addListener (StateChangeListener* listener);
    void removeListener (StateChangeListener* listener);
    std::vector<StateChangeListener*> getListenersSnapshot() const;

    /** Calls each non-null listener of the snapshot that is still registered, in
        the snapshot's order, under the (recursive) listener lock. */
    void forEachListenerStillRegistered (const std::vector<StateChangeListener*>& snapshot,
                                         const TransportStateChangeInfo& info) const;

private:
    StateChangeFunction onStateChange;
    std::atomic<TransportState> currentState { TransportState::Stopped };
    juce::CriticalSection listenersMutex;
    std::vector<StateChangeListener*> listeners;
};
