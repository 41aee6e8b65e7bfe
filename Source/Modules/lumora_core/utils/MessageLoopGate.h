#pragma once

#include <juce_events/juce_events.h>

#include "lumora_engine/engine/EngineUtilities.h"

#include <atomic>
#include <memory>
#include <thread>

// Who may touch message-thread state, and a scoped lock of the JUCE message
// thread for code that runs elsewhere.

namespace lumora::message_loop
{
namespace detail
{
/** Id of the process entry thread; a default-constructed id until main()
    records itself (only the first record counts). */
extern std::atomic<std::thread::id> g_processMainThreadId;

/** Records the calling thread as the process main thread by a compare-and-swap
    from "no thread", so a later call never replaces the first one. main() does
    this as its very first step. Returns true when this call stored the id. */
bool recordProcessMainThreadId() noexcept;

/** True when g_processMainThreadId is set and names the calling thread. */
bool isProcessMainThread() noexcept;

/** Set (for a scope) by code that legitimately builds or renders graphs on a
    worker thread: isCurrentThreadAllowed() then accepts the thread. */
extern thread_local bool t_allowOffThreadGraphBuild;

/** Set (for a scope) by a thread that holds exclusive access to graph objects
    in place of the message thread, e.g. while it prepares or renders a graph
    clone: work that would otherwise be handed to the message thread may run
    synchronously on it. It is the engine layer's flag itself, so that the
    engine's own hand-overs see the same mark. */
using ::lumora::engine::detail::t_exclusiveAccessThread;

/** Saves a thread-local flag, sets it for the life of the object and puts the
    saved value back afterwards (also when an exception leaves the scope). */
class ScopedThreadFlag
{
public:
    ScopedThreadFlag (bool& flagOfThisThread, bool value) noexcept
        : flag (flagOfThisThread), previous (flagOfThisThread)
    {
        flag = value;
    }

    ~ScopedThreadFlag() { flag = previous; }

    ScopedThreadFlag (const ScopedThreadFlag&) = delete;
    ScopedThreadFlag& operator= (const ScopedThreadFlag&) = delete;

private:
    bool& flag;
    const bool previous;
};
} // namespace detail

/** Sets t_allowOffThreadGraphBuild on the calling thread for a scope. */
class ScopedAllowOffThreadGraphBuild
{
public:
    explicit ScopedAllowOffThreadGraphBuild (bool allow = true) noexcept
        : scope (detail::t_allowOffThreadGraphBuild, allow) {}

private:
    detail::ScopedThreadFlag scope;
};

/** Sets t_exclusiveAccessThread on the calling thread for a scope. */
class ScopedExclusiveAccessThread
{
public:
    explicit ScopedExclusiveAccessThread (bool exclusive = true) noexcept
        : scope (detail::t_exclusiveAccessThread, exclusive) {}

private:
    detail::ScopedThreadFlag scope;
};

/** How ScopedMessageThreadLock waits for the lock. */
enum class Interruptibility : int
{
    /** The wait gives up when the calling juce::Thread is asked to exit
        (a thread that is not a juce::Thread waits until it gets the lock). */
    Interruptible = 0,
    /** The wait goes on until the lock is gained. */
    NonInterruptible = 1
};

/** A scoped lock of the JUCE message thread for code on other threads.

    Holds nothing when no message manager exists or when constructed on the
    message thread (no lock is needed there; lockWasGained() is then false, so
    callers test for the message thread first). On the process main thread that
    is not (yet) the message thread it first waits, in 10 ms steps for at most
    2000 ms, for the main thread to become the message thread. Otherwise it takes
    the message-manager lock as juce::MessageManagerLock does, through a
    juce::MessageManager::Lock that belongs to the calling thread for the
    thread's whole life (see the source for why). A scope inside another one
    on the same thread takes nothing and reports the lock as gained. A lock
    that was not gained means the work must be skipped. */
class ScopedMessageThreadLock
{
public:
    explicit ScopedMessageThreadLock (Interruptibility mode = Interruptibility::Interruptible);
    ~ScopedMessageThreadLock();

    /** True only when this object holds a message-manager lock that was gained. */
    bool lockWasGained() const noexcept;

    ScopedMessageThreadLock (const ScopedMessageThreadLock&) = delete;
    ScopedMessageThreadLock& operator= (const ScopedMessageThreadLock&) = delete;

private:
    bool held = false;
    bool heldFurtherOut = false;
};

/** Whether the calling thread may touch message-thread state: a thread that
    carries t_allowOffThreadGraphBuild; the JUCE message thread; with no
    running headless message thread, any thread exactly when no message manager
    exists; otherwise only the active headless message thread's worker. */
bool isCurrentThreadAllowed();

/** True when a JUCE message manager exists and the caller is its message thread. */
bool isJuceMessageThread() noexcept;
} // namespace lumora::message_loop
