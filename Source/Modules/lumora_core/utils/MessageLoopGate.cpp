#include "lumora_core/utils/MessageLoopGate.h"

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraLogging.h"

namespace lumora::message_loop
{
namespace detail
{
std::atomic<std::thread::id> g_processMainThreadId {};
thread_local bool t_allowOffThreadGraphBuild = false;

bool recordProcessMainThreadId() noexcept
{
    std::thread::id expected {};
    return g_processMainThreadId.compare_exchange_strong (expected, std::this_thread::get_id(), std::memory_order_acq_rel);
}

bool isProcessMainThread() noexcept
{
    const auto mainId = g_processMainThreadId.load (std::memory_order_acquire);
    return mainId != std::thread::id {} && mainId == std::this_thread::get_id();
}
} // namespace detail

bool isJuceMessageThread() noexcept
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

//==============================================================================
namespace
{
/*  The message thread tells a waiting juce::MessageManager::Lock that it has
    the lock by marking it gained and then signalling its event. The waiting
    thread can see the mark before the signal, do its work, and destroy the
    lock (a juce::MessageManagerLock on its stack) while the message thread is
    still inside that signal: a use after free. So every thread keeps one lock
    for its whole life and takes it again each time; the message thread is
    long out of the signal before the thread ends. */
struct ThreadMessageLock final : juce::Thread::Listener
{
    juce::MessageManager::Lock lock;

    // An exit request to the waiting juce::Thread ends the wait, as
    // juce::MessageManagerLock does.
    void exitSignalSent() override { lock.abort(); }
};

ThreadMessageLock& threadMessageLock()
{
    thread_local ThreadMessageLock perThread;
    return perThread;
}
} // namespace

ScopedMessageThreadLock::ScopedMessageThreadLock (Interruptibility mode)
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr || mm->isThisTheMessageThread())
        return;

    if (detail::isProcessMainThread())
    {
        // The main thread is about to become the message thread (start-up has
        // not got there yet). Give it the time to do so rather than queueing a
        // lock request that only the message thread could answer. The dispatch
        // loop is not run from here: it belongs to whichever thread is the
        // message thread now, and running it on two threads at once corrupts
        // the queue.
        const auto start = juce::Time::getMillisecondCounter();

        while (! mm->isThisTheMessageThread() && juce::Time::getMillisecondCounter() - start < 2000)
            juce::Thread::sleep (10);

        if (mm->isThisTheMessageThread())
            return;
    }

    if (mm->currentThreadHasLockedMessageManager())
    {
        heldFurtherOut = true;
        return;
    }

    auto& perThread = threadMessageLock();
    auto* exitSignalThread = mode == Interruptibility::Interruptible ? juce::Thread::getCurrentThread() : nullptr;

    if (exitSignalThread != nullptr)
        exitSignalThread->addListener (&perThread);

    // A failed try can be a spurious abort: the loop keeps trying until the
    // lock is gained or the thread is asked to exit.
    while (exitSignalThread == nullptr || ! exitSignalThread->threadShouldExit())
    {
        if (perThread.lock.tryEnter())
        {
            held = true;
            break;
        }
    }

    if (exitSignalThread != nullptr)
    {
        exitSignalThread->removeListener (&perThread);

        if (held && exitSignalThread->threadShouldExit())
        {
            perThread.lock.exit();
            held = false;
        }
    }
}

ScopedMessageThreadLock::~ScopedMessageThreadLock()
{
    if (held)
        threadMessageLock().lock.exit();
}

bool ScopedMessageThreadLock::lockWasGained() const noexcept
{
    return held || heldFurtherOut;
}

//==============================================================================
bool isCurrentThreadAllowed()
{
    if (detail::t_allowOffThreadGraphBuild)
        return true;

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm != nullptr && mm->isThisTheMessageThread())
        return true;

    const auto headless = threading::HeadlessMessageThread::getActive();

    if (! headless.isWorkerRunning())
        return mm == nullptr;

    return headless.isCallerWorker();
}
} // namespace lumora::message_loop
