/*
 * Keeps one first-in, first-out list of tasks behind a mutex. postPendingTask appends a task
 * together with a shared handle, and processPendingTasks runs the tasks on whichever thread calls
 * it, reporting through the handle's atomic flags.
 */
#include "lumora_core/utils/PendingTaskQueue.h"

#include <deque>
#include <mutex>

namespace lumora::environment::pending_task
{
namespace
{
struct Queue
{
    std::mutex mutex;
    std::deque<detail::QueuedTask> tasks;
};

Queue& queue()
{
    static Queue q;
    return q;
}
} // namespace

std::shared_ptr<Handle> postPendingTask (std::function<void()> task)
{
    auto handle = std::make_shared<Handle>();
    auto& q = queue();
    const std::lock_guard lock (q.mutex);
    q.tasks.push_back ({ std::move (task), handle });
    return handle;
}

bool processPendingTasks()
{
    auto& q = queue();
    bool tookAny = false;

    for (;;)
    {
        detail::QueuedTask next;
        {
            // Held only to take the task out: tasks run without it and may post more.
            const std::lock_guard lock (q.mutex);
            // The only way out of the loop, so a task that keeps posting another keeps the drain
            // going.
            if (q.tasks.empty())
                return tookAny;
            next = std::move (q.tasks.front());
            q.tasks.pop_front();
        }
        tookAny = true;

        if (next.handle != nullptr)
            next.handle->started.store (true, std::memory_order_release);

        // The flag is read once, just before the call; cancelling later does not stop a running
        // task.
        if (next.task && (next.handle == nullptr || ! next.handle->cancelled.load (std::memory_order_acquire)))
        {
            try
            {
                next.task();
            }
            catch (...)
            {
                // One failing task must not keep the others from running.
            }
        }

        // Set after an exception too, so completed does not mean succeeded.
        if (next.handle != nullptr)
            next.handle->completed.store (true, std::memory_order_release);
    }
}
} // namespace lumora::environment::pending_task
