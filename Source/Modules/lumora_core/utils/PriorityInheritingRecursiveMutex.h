#pragma once

#include <juce_core/juce_core.h>

#include <pthread.h>

// A recursive mutex with priority inheritance: a pthread mutex of type
// PTHREAD_MUTEX_RECURSIVE with the protocol PTHREAD_PRIO_INHERIT. While a thread
// of low priority holds it and a thread of higher priority (an audio or render
// thread) waits for it, the holder runs at the waiter's priority, so a
// medium-priority thread cannot keep the waiter blocked indefinitely.
//
// It offers both lock interfaces in use in the program:
//   - JUCE's (enter, tryEnter, exit, ScopedLockType ...), so it can stand where a
//     juce::CriticalSection stands, including as the lock type of juce::Array;
//   - the standard Lockable one (lock, try_lock, unlock), for std::lock_guard,
//     std::unique_lock and std::scoped_lock.
// All operations are const, as with juce::CriticalSection, so a const object can
// lock its own members.
//
// When the system refuses priority inheritance the mutex is still created as a
// plain recursive mutex (isPriorityInheriting() tells which one it is).

namespace lumora::threading
{
class PriorityInheritingRecursiveMutex
{
public:
    PriorityInheritingRecursiveMutex() noexcept;
    ~PriorityInheritingRecursiveMutex() noexcept;

    /** Blocks until the calling thread holds the mutex; a thread that already holds
        it acquires it again at once (every enter needs its own exit). */
    void enter() const noexcept;

    /** Takes the mutex when it is free or already held by the calling thread;
        returns false at once otherwise. */
    bool tryEnter() const noexcept;

    /** Releases one hold of the calling thread. */
    void exit() const noexcept;

    void lock() const noexcept { enter(); }
    bool try_lock() const noexcept { return tryEnter(); }
    void unlock() const noexcept { exit(); }

    /** True when the mutex was created with the priority-inheritance protocol. */
    bool isPriorityInheriting() const noexcept { return priorityInheriting; }

    using ScopedLockType = juce::GenericScopedLock<PriorityInheritingRecursiveMutex>;
    using ScopedUnlockType = juce::GenericScopedUnlock<PriorityInheritingRecursiveMutex>;
    using ScopedTryLockType = juce::GenericScopedTryLock<PriorityInheritingRecursiveMutex>;

private:
    mutable pthread_mutex_t mutex;
    bool priorityInheriting = false;

    JUCE_DECLARE_NON_COPYABLE (PriorityInheritingRecursiveMutex)
};
} // namespace lumora::threading
