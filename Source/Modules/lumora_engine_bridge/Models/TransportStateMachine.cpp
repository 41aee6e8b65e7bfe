/*
 * Holds one atomic transport state, checks each requested change against a fixed table and reports
 * the outcome through a callback. The listener list stands apart from this: a transition does not
 * touch it, and listeners are reached when a caller passes a snapshot of the list back in for
 * delivery. A transition loads and stores the state in separate steps, so two threads making
 * transitions at once could overwrite each other.
 */
#include "lumora_engine_bridge/Models/TransportStateMachine.h"

#include <algorithm>

TransportStateMachine::TransportStateMachine (StateChangeFunction callback)
    : onStateChange (std::move (callback))
{
}

bool TransportStateMachine::isTransitionAllowed (TransportState from, TransportState to) noexcept
{
    using S = TransportState;

    // No row lists its own state, because transitionToState answers a repeated request before it
    // asks here; asked directly, Playing to Playing is false. Error leads only to Stopped, so
    // getting from Error to Playing takes two transitions.
    switch (from)
    {
        case S::Stopped:   return to == S::Preparing || to == S::Playing || to == S::Error;
        case S::Preparing: return to == S::Stopped || to == S::Playing || to == S::Stopping || to == S::Error;
        case S::Playing:   return to == S::Pausing || to == S::Stopping || to == S::Error;
        case S::Pausing:   return to == S::Paused || to == S::Stopping || to == S::Error;
        case S::Paused:    return to == S::Playing || to == S::Stopping || to == S::Error;
        case S::Stopping:  return to == S::Stopped || to == S::Error;
        case S::Error:     return to == S::Stopped;
    }

    return false; // a value outside the enumeration
}

bool TransportStateMachine::transitionToState (TransportState newState, const juce::String& reason)
{
    const auto current = currentState.load (std::memory_order_acquire);

    if (current == newState)
        return true;

    if (! isTransitionAllowed (current, newState))
    {
        // The record carries the requested state as newState although the machine stays in
        // current, so a receiver has to check wasSuccessful before relying on it.
        if (onStateChange)
            onStateChange (TransportStateChangeInfo (current, newState, "Invalid transition: " + reason, false));

        return false;
    }

    // The state is stored before the report, so a listener reads the new state.
    currentState.store (newState, std::memory_order_release);

    if (onStateChange)
        onStateChange (TransportStateChangeInfo (current, newState, reason, true));

    return true;
}

void TransportStateMachine::addListener (StateChangeListener* listener)
{
    if (listener == nullptr)
        return;

    const juce::ScopedLock sl (listenersMutex);

    if (std::find (listeners.begin(), listeners.end(), listener) == listeners.end())
        listeners.push_back (listener);
}

void TransportStateMachine::removeListener (StateChangeListener* listener)
{
    const juce::ScopedLock sl (listenersMutex);
    listeners.erase (std::remove (listeners.begin(), listeners.end(), listener), listeners.end());
}

std::vector<StateChangeListener*> TransportStateMachine::getListenersSnapshot() const
{
    const juce::ScopedLock sl (listenersMutex);
    return listeners;
}

void TransportStateMachine::forEachListenerStillRegistered (const std::vector<StateChangeListener*>& snapshot,
                                                            const TransportStateChangeInfo& info) const
{
    // Held while the listeners run: it is recursive, so a listener may register
    // or remove listeners from inside its call.
    const juce::ScopedLock sl (listenersMutex);

    // Walking the snapshot keeps the loop valid when a listener changes the member list. The
    // search before each call skips a listener that an earlier one removed, and one added
    // meanwhile waits for a later snapshot. Since the lock is held, removeListener on another
    // thread returns only after these calls end.
    for (auto* l : snapshot)
        if (l != nullptr && std::find (listeners.begin(), listeners.end(), l) != listeners.end())
            l->transportStateChanged (info);
}
