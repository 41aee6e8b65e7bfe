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

    try
    {
        auto* exitSignalThread = mode == Interruptibility::Interruptible ? juce::Thread::getCurrentThread() : nullptr;
        lock = std::make_unique<juce::MessageManagerLock> (exitSignalThread);
    }
    catch (...)
    {
        lock.reset();
        lumora_logCurrentAssertion (__FILE__, __LINE__);
    }
}

ScopedMessageThreadLock::~ScopedMessageThreadLock() = default;

bool ScopedMessageThreadLock::lockWasGained() const noexcept
{
    return lock != nullptr && lock->lockWasGained();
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
