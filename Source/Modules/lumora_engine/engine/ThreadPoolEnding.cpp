#include "lumora_engine/engine/ThreadPoolEnding.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace lumora::engine
{
namespace
{
/** Ends the pool thread that runs it and names that thread in its slot. */
class EndPoolThreadJob final : public juce::ThreadPoolJob
{
public:
    explicit EndPoolThreadJob (std::shared_ptr<std::atomic<juce::Thread*>> slotToFill)
        : juce::ThreadPoolJob ("End pool thread"), slot (std::move (slotToFill))
    {
    }

    JobStatus runJob() override
    {
        if (auto* thread = juce::Thread::getCurrentThread())
        {
            thread->signalThreadShouldExit();
            slot->store (thread, std::memory_order_release);
        }
        return jobHasFinished;
    }

private:
    std::shared_ptr<std::atomic<juce::Thread*>> slot;
};
} // namespace

void endPoolThreadsTogether (juce::ThreadPool& pool)
{
    std::vector<std::shared_ptr<std::atomic<juce::Thread*>>> slots;
    for (int i = 0; i < pool.getNumThreads(); ++i)
    {
        slots.push_back (std::make_shared<std::atomic<juce::Thread*>> (nullptr));
        pool.addJob (new EndPoolThreadJob (slots.back()), true);
    }

    const auto giveUp = juce::Time::getMillisecondCounter() + 200;
    const auto waitUntil = [giveUp] (auto&& done)
    {
        while (! done() && juce::Time::getMillisecondCounter() < giveUp)
            std::this_thread::yield();
    };

    waitUntil ([&pool] { return pool.getNumJobs() == 0; });

    // A thread is still on its way out for a moment after its job; the pool's
    // stop would find it running and nap 2 ms. The pool owns the threads, so
    // the pointers stay valid here.
    for (const auto& slot : slots)
        if (auto* thread = slot->load (std::memory_order_acquire))
            waitUntil ([thread] { return ! thread->isThreadRunning(); });
}
} // namespace lumora::engine
