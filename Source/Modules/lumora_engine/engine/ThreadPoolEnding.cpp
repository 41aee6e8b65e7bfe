#include "lumora_engine/engine/ThreadPoolEnding.h"

#include <thread>

namespace lumora::engine
{
namespace
{
/** Ends the pool thread that runs it. */
class EndPoolThreadJob final : public juce::ThreadPoolJob
{
public:
    EndPoolThreadJob() : juce::ThreadPoolJob ("End pool thread") {}

    JobStatus runJob() override
    {
        if (auto* thread = juce::Thread::getCurrentThread())
            thread->signalThreadShouldExit();
        return jobHasFinished;
    }
};
} // namespace

void endPoolThreadsTogether (juce::ThreadPool& pool)
{
    for (int i = 0; i < pool.getNumThreads(); ++i)
        pool.addJob (new EndPoolThreadJob(), true);

    const auto giveUp = juce::Time::getMillisecondCounter() + 200;
    while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < giveUp)
        std::this_thread::yield();
}
} // namespace lumora::engine
