#pragma once

#include <functional>

// Waiting on the JUCE message thread while serving its messages.
//
// juce::MessageManager::runDispatchLoopUntil naps 1 ms whenever the queue is
// empty, so a worker that needs the message thread (a MessageManagerLock, a
// posted call) waits up to that nap for every request; a render that makes a
// few dozen such requests loses tens of milliseconds to it, and workers queue
// behind each other. The wait here sleeps in the message queue's own poll
// instead, so a posted message is served as soon as it arrives.

namespace lumora::message_loop
{
/** On the JUCE message thread: dispatches messages as they arrive until done()
    returns true or maxMs have passed, whichever comes first; between messages
    it sleeps until the next one (a timer of its own bounds the sleep by maxMs).
    On any other thread, or without a message manager, it only waits: up to
    maxMs, in short steps, for done(). Returns done()'s last answer. */
bool dispatchMessagesUntil (int maxMs, const std::function<bool()>& done);

/** On the JUCE message thread: dispatches the messages already queued (and
    any their callbacks queue in turn) until the queue is empty or maxMs have
    passed; it never waits for a message to come. Elsewhere, or without a
    message manager, it does nothing. Returns the number dispatched. */
int dispatchPendingMessages (int maxMs);

/** Posts an empty message, so that a dispatchMessagesUntil on the message
    thread tests its condition again at once. Safe from any thread; does nothing
    without a message manager. */
void wakeMessageDispatchWait();
} // namespace lumora::message_loop
