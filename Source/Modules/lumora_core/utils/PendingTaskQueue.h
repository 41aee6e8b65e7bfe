#pragma once

#include <atomic>
#include <functional>
#include <memory>

/** One process-wide queue of small tasks that a thread waiting on the message
    thread runs while it waits (processPendingTasks), so that work posted for
    the message thread is not stuck behind the wait. */
namespace lumora::environment::pending_task
{
/** What a poster sees of its task. Setting cancelled before the task is taken
    makes the drain skip it; completed is set once it ran or was skipped. */
struct Handle
{
    std::atomic<bool> completed { false };
    std::atomic<bool> started { false };
    std::atomic<bool> cancelled { false };
};

namespace detail
{
struct QueuedTask
{
    std::function<void()> task;
    std::shared_ptr<Handle> handle; // may be null
};
} // namespace detail

/** Appends the task to the queue; the handle's flags all start false. */
std::shared_ptr<Handle> postPendingTask (std::function<void()> task);

/** Runs the queued tasks in order until the queue is found empty, tasks posted
    meanwhile included; an exception from a task is caught and the drain goes
    on. True when at least one task was taken (run or skipped as cancelled). */
bool processPendingTasks();
} // namespace lumora::environment::pending_task
