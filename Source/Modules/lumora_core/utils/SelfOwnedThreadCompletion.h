#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <functional>
#include <memory>
#include <thread>

namespace lumora::detail
{
/** For a juce::Thread that owns itself through a shared pointer: called at
    the end of its run(), hands the completion and the last reference to the
    message thread. There the message waits up to waitMs for the thread to
    end, runs the completion and then releases the thread object.

    When no message loop exists or it is quitting, the message is dropped and
    the completion never runs; the thread object is then released by a short
    helper thread once its own thread has ended, so that the object never
    waits for itself in its destructor. */
template <typename ThreadType>
void finishOnMessageThread (std::shared_ptr<ThreadType> self, std::function<void()> completion, int waitMs = 5000)
{
    // The holder lets the reference be taken back when the message could not be posted.
    auto holder = std::make_shared<std::shared_ptr<ThreadType>> (std::move (self));

    const bool posted = juce::MessageManager::callAsync ([holder, completion = std::move (completion), waitMs]() mutable
    {
        auto owner = std::move (*holder);
        if (owner != nullptr)
            owner->waitForThreadToExit (waitMs);

        if (completion)
            completion();

        owner.reset();
    });

    if (posted || *holder == nullptr)
        return;

    // Kept on the heap so that a failure to start the helper leaves it alive
    // instead of releasing it here, on the thread it belongs to.
    auto* orphan = new std::shared_ptr<ThreadType> (std::move (*holder));
    try
    {
        std::thread ([orphan]
        {
            auto owner = std::move (*orphan);
            delete orphan;
            owner->waitForThreadToExit (-1);
            owner.reset();
        }).detach();
    }
    catch (...)
    {
        // No helper thread: the object stays alive for the rest of the process.
    }
}
} // namespace lumora::detail
