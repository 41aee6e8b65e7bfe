#include "lumora_core/utils/MessageThreadInvoker.h"

#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <juce_events/juce_events.h>

#include <atomic>

using lumora::threading::HeadlessMessageThread;

namespace
{
/** Shared by a blocking caller and the message it posted to the JUCE loop. */
struct InvokeState
{
    enum Phase : int
    {
        Pending = 0,
        Running = 1,
        Finished = 2,
        Abandoned = 3
    };

    juce::WaitableEvent done { true };  // signalled once the posted message is gone
    std::atomic<int> phase { Pending };
    bool result = false;                // written before phase becomes Finished

    bool finishedWithSuccess() const noexcept
    {
        return phase.load (std::memory_order_acquire) == Finished && result;
    }
};

/** Signals the state when the last copy of the posted message is destroyed,
    whether it ran or was discarded by a message queue that went away. */
struct SignalWhenGone
{
    explicit SignalWhenGone (std::shared_ptr<InvokeState> s) : state (std::move (s)) {}
    ~SignalWhenGone() { state->done.signal(); }

    SignalWhenGone (const SignalWhenGone&) = delete;
    SignalWhenGone& operator= (const SignalWhenGone&) = delete;

    std::shared_ptr<InvokeState> state;
};

bool runInline (const std::function<void()>& closure)
{
    try
    {
        closure();
        return true;
    }
    catch (...)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        return false;
    }
}

/** The operation as the failure texts name it. */
juce::String nameOf (const juce::String& description)
{
    return description.isNotEmpty() ? "\"" + description + "\"" : juce::String ("the call");
}

juce::Result noTarget (const juce::String& description)
{
    return juce::Result::fail ("No message thread to run " + nameOf (description));
}

juce::Result refused (const juce::String& description)
{
    return juce::Result::fail ("The message thread refused " + nameOf (description));
}

juce::Result threw (const juce::String& description)
{
    return juce::Result::fail (nameOf (description) + " threw an exception on the message thread");
}

juce::Result timedOut (int timeoutMs, const juce::String& description)
{
    return juce::Result::fail ("Timed out waiting for message thread after " + juce::String (timeoutMs) + " ms to run "
                               + nameOf (description));
}

/** The outcome of a call that ran: fn either ended or threw. */
juce::Result outcomeOfRun (bool ranToItsEnd, const juce::String& description)
{
    return ranToItsEnd ? juce::Result::ok() : threw (description);
}

juce::Result blockingThroughJuceLoop (std::function<void()> closure, int timeoutMs, const juce::String& description)
{
    auto state = std::make_shared<InvokeState>();
    auto signaller = std::make_shared<SignalWhenGone> (state);

    auto message = [state, signaller, fn = std::move (closure)]
    {
        int expected = InvokeState::Pending;
        if (! state->phase.compare_exchange_strong (expected, InvokeState::Running, std::memory_order_acq_rel))
            return; // the caller gave up before we got here

        // Caught here: an exception must not leave the waiting caller without
        // an answer, nor unwind through the message loop.
        state->result = runInline (fn);
        state->phase.store (InvokeState::Finished, std::memory_order_release);
    };

    signaller.reset(); // only the message holds it now

    if (! juce::MessageManager::callAsync (std::move (message)))
        return refused (description);

    // A message discarded unrun (its queue went away) signals too; it never ran.
    const auto outcome = [&state, &description]
    {
        if (state->phase.load (std::memory_order_acquire) != InvokeState::Finished)
            return refused (description);

        return outcomeOfRun (state->finishedWithSuccess(), description);
    };

    if (timeoutMs < 0)
        state->done.wait (-1);

    if (timeoutMs < 0 || state->done.wait (timeoutMs))
        return outcome();

    int expected = InvokeState::Pending;
    if (state->phase.compare_exchange_strong (expected, InvokeState::Abandoned, std::memory_order_acq_rel))
        return timedOut (timeoutMs, description); // not started: it will be skipped when delivered

    if (expected == InvokeState::Running)
        lumora::logging::warningRateLimited ("MessageThreadInvoker", "blockingOverrun",
                                "Blocking call" + (description.isNotEmpty() ? " \"" + description + "\"" : juce::String())
                                    + " still running on the message thread after its " + juce::String (timeoutMs)
                                    + " ms time limit; waiting for it to finish",
                                5000);

    state->done.wait (-1);
    return outcome();
}

/** Through the active headless worker. Its bool folds three failures together;
    whether fn started and how it ended is recorded here to tell them apart. */
juce::Result blockingThroughHeadlessWorker (const HeadlessMessageThread::ActiveHandle& headless, std::function<void()> closure,
                                            int timeoutMs, const juce::String& description)
{
    auto started = std::make_shared<std::atomic<bool>> (false);
    const auto begin = juce::Time::getMillisecondCounterHiRes();

    if (headless.invokeBlocking ([started, fn = std::move (closure)]
                                 {
                                     started->store (true, std::memory_order_release);
                                     return runInline (fn);
                                 }, timeoutMs))
        return juce::Result::ok();

    if (started->load (std::memory_order_acquire))
        return threw (description);

    // Not started: either the limit passed (the worker only waits without limit
    // below 1 ms), or the worker stopped and dropped it before then.
    const bool limitPassed = timeoutMs >= 1 && juce::Time::getMillisecondCounterHiRes() - begin >= (double) timeoutMs;
    return limitPassed ? timedOut (timeoutMs, description) : refused (description);
}
} // namespace

bool MessageThreadInvoker::dispatchAsync (std::function<void()> closure, bool alwaysQueue)
{
    if (! closure)
        return false;

    if (const auto headless = HeadlessMessageThread::getActive(); headless.isWorkerRunning() && ! isGuiMode())
        return alwaysQueue ? headless.invokeAsyncQueued (std::move (closure))
                           : headless.invokeAsync (std::move (closure));

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr)
        return false;

    if (! alwaysQueue && mm->isThisTheMessageThread())
    {
        closure();
        return true;
    }

    return juce::MessageManager::callAsync (std::move (closure));
}

juce::Result MessageThreadInvoker::dispatchBlocking (std::function<void()> closure, int timeoutMs, const juce::String& description)
{
    if (! closure)
        return juce::Result::fail ("No function was given for " + nameOf (description));

    const auto headless = HeadlessMessageThread::getActive();
    const bool headlessRuns = headless.isWorkerRunning();
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm == nullptr && ! headlessRuns)
        return noTarget (description);

    if (mm != nullptr && (! headlessRuns || isGuiMode() || mm->isThisTheMessageThread()))
    {
        // A thread holding the message-manager lock keeps the message thread
        // suspended, so waiting for it would never end: run inline.
        if (mm->currentThreadHasLockedMessageManager() || mm->isThisTheMessageThread()
            || HeadlessMessageThread::isCurrentThreadTheWorker())
            return outcomeOfRun (runInline (closure), description);

        return blockingThroughJuceLoop (std::move (closure), timeoutMs, description);
    }

    return blockingThroughHeadlessWorker (headless, std::move (closure), timeoutMs, description);
}
