#include "lumora_core/utils/MessageDispatchWait.h"

#include "lumora_core/utils/MessageLoopGate.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace juce
{
// The message queue's own dispatch step (defined by juce_events for every
// platform; juce::MessageManager's dispatch loops are built on it). With false
// it blocks until it has dispatched one message.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace lumora::message_loop
{
namespace
{
/** Wakes the blocking dispatch step when the wait's time may be up. */
class DeadlineTimer final : public juce::Timer
{
public:
    void timerCallback() override { stopTimer(); }
};
} // namespace

bool dispatchMessagesUntil (int maxMs, const std::function<bool()>& done)
{
    maxMs = std::max (1, maxMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (maxMs);

    if (done())
        return true;

    if (! isJuceMessageThread())
    {
        while (std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

            if (done())
                return true;
        }

        return done();
    }

    // Serve whatever is already queued first: the timer's message cannot come
    // before it.
    while (juce::dispatchNextMessageOnSystemQueue (true))
        if (done() || std::chrono::steady_clock::now() >= deadline)
            return done();

    // JUCE's timer thread may charge a new timer with time that passed before it
    // started, so a call can come early: the timer only wakes the blocking step
    // and is started again for whatever time is left.
    DeadlineTimer timer;

    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - std::chrono::steady_clock::now()).count();

        if (done() || left <= 0)
            break;

        if (! timer.isTimerRunning())
            timer.startTimer ((int) std::max<long long> (1, left));

        juce::dispatchNextMessageOnSystemQueue (false);
    }

    timer.stopTimer();
    return done();
}

int dispatchPendingMessages (int maxMs)
{
    if (! isJuceMessageThread())
        return 0;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, maxMs));
    int dispatched = 0;

    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
        ++dispatched;

        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }

    return dispatched;
}

void wakeMessageDispatchWait()
{
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        juce::MessageManager::callAsync ([] {});
}
} // namespace lumora::message_loop
