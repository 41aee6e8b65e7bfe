#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/** A thread-safe list of callbacks keyed by 64-bit ids (counting up from 1 per
    list, never reused).

    call() takes a snapshot of the list under the lock and runs the callbacks
    without holding it, on the calling thread, in order of addition. Callbacks
    may add and remove callbacks, their own included; a callback added during a
    pass is first called in the next pass.

    remove() is a barrier: once it returns, the removed callback is not started
    again by any pass, and no pass on another thread is still inside it. So an
    owner may remove its callback in its destructor and then safely go away.
    A callback removed during a pass that has not reached it yet is skipped.
    A callback that removes itself is not waited for (its own call is on the
    stack of the removing thread); it finishes normally and is never called
    again. Because remove() waits for calls on other threads, do not call it
    while holding a lock that the callback itself may take.

    An exception thrown by a callback ends that pass and reaches the caller of
    call(); the remaining callbacks of the pass are not called.
*/
template <typename... Args>
class TypedCallbackList
{
public:
    using Callback = std::function<void (Args...)>;

    TypedCallbackList() = default;

    TypedCallbackList (const TypedCallbackList&) = delete;
    TypedCallbackList& operator= (const TypedCallbackList&) = delete;

    /** Appends a callback and returns its id. An empty callback is refused with
        a failed assertion and gets 0, which names no callback: stored, it would
        end every later pass with std::bad_function_call. */
    std::uint64_t add (Callback callback)
    {
        if (callback == nullptr)
        {
            jassertfalse;
            return 0;
        }

        auto entry = std::make_shared<Entry>();
        entry->callback = std::move (callback);

        const juce::ScopedLock sl (lock);
        entry->id = nextId++;
        entries.push_back (entry);
        return entry->id;
    }

    /** Removes the callback with this id and waits until no other thread is
        still calling it. An id that matches no entry changes nothing. */
    void remove (std::uint64_t id)
    {
        std::vector<std::shared_ptr<Entry>> removed;

        {
            const juce::ScopedLock sl (lock);
            auto keep = std::stable_partition (entries.begin(), entries.end(),
                                               [id] (const auto& e) { return e->id != id; });
            removed.assign (keep, entries.end());
            entries.erase (keep, entries.end());
        }

        if (removed.empty())
            return;

        const auto self = std::this_thread::get_id();
        std::unique_lock<std::mutex> ul (callStateMutex);

        for (auto& e : removed)
            e->removed = true;

        callFinished.wait (ul, [&removed, self]
        {
            return std::all_of (removed.begin(), removed.end(), [self] (const auto& e)
            {
                return std::all_of (e->activeCallers.begin(), e->activeCallers.end(),
                                    [self] (std::thread::id caller) { return caller == self; });
            });
        });

        // The removed callbacks are destroyed here, outside every lock, unless a
        // pass still holds its snapshot of them.
    }

    /** Calls every callback with the given arguments. */
    void call (Args... args) const
    {
        std::vector<std::shared_ptr<Entry>> snapshot;

        {
            const juce::ScopedLock sl (lock);
            snapshot = entries;
        }

        const auto self = std::this_thread::get_id();

        for (const auto& entry : snapshot)
        {
            {
                const std::lock_guard<std::mutex> guard (callStateMutex);
                if (entry->removed)
                    continue;

                entry->activeCallers.push_back (self);
            }

            const ActiveCall active { *this, *entry, self };
            entry->callback (args...);
        }
    }

private:
    struct Entry
    {
        std::uint64_t id = 0;
        Callback callback;

        // Guarded by callStateMutex.
        bool removed = false;
        std::vector<std::thread::id> activeCallers;
    };

    /** Marks the end of one call of an entry, also when the callback throws. */
    struct ActiveCall
    {
        const TypedCallbackList& list;
        Entry& entry;
        std::thread::id caller;

        ~ActiveCall()
        {
            bool someoneWaits = false;

            {
                const std::lock_guard<std::mutex> guard (list.callStateMutex);
                auto& callers = entry.activeCallers;
                callers.erase (std::find (callers.begin(), callers.end(), caller));
                someoneWaits = entry.removed;
            }

            if (someoneWaits)
                list.callFinished.notify_all();
        }
    };

    std::vector<std::shared_ptr<Entry>> entries;
    juce::CriticalSection lock;
    std::uint64_t nextId = 1;

    mutable std::mutex callStateMutex;
    mutable std::condition_variable callFinished;
};
