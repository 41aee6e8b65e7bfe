/*
 * Implements the shared test helpers: process setup, waiting on the message loop, and objects that
 * change process-wide state and put it back when destroyed. The pump functions run the loop in
 * short slices, so the calling test stays in control between them. Environment and working
 * directory belong to the whole process, so nested scopes must end in reverse order.
 */
#include "Support/LumoraTestSupport.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <atomic>
#include <cstdlib>
#include <memory>

namespace lumora::test
{
void initialiseTestProcess()
{
    // The same first steps as the application's main(): record the process
    // main thread (compare-and-swap from zero, so only the first call counts)
    // and set both identity names.
    lumora::message_loop::detail::recordProcessMainThreadId();
    lumora::setAppIdentity ("Lumora", "Lumora");
}

bool pumpMessagesUntil (const std::function<bool()>& predicate, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (! predicate())
    {
        // Asks once more at the deadline, since the condition may have come true after the loop's
        // last check.
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return predicate();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }
    return true;
}

bool pumpMessagesUntilPostedAreDelivered (int timeoutMs)
{
    // The flag is shared with the posted lambda, which may still run after a timeout has ended
    // this function.
    auto reached = std::make_shared<std::atomic<bool>> (false);

    if (! juce::MessageManager::callAsync ([reached] { reached->store (true); }))
        return false;

    return pumpMessagesUntil ([reached] { return reached->load(); }, timeoutMs);
}

// Runs for the full time even when no messages arrive, and may overshoot by about one 5 ms slice.
void pumpMessagesFor (int milliseconds)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + milliseconds;
    while (juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

ScopedEnv::ScopedEnv (const char* n, const char* valueOrNull) : name (n)
{
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv (n))
    {
        hadValue = true;
        previous = juce::String::fromUTF8 (old);
    }
    if (valueOrNull != nullptr)
        ::setenv (n, valueOrNull, 1);
    else
        ::unsetenv (n);
}

ScopedEnv::~ScopedEnv()
{
    // The flag tells a variable that was set but empty from one that was not set at all.
    if (hadValue)
        ::setenv (name.toRawUTF8(), previous.toRawUTF8(), 1);
    else
        ::unsetenv (name.toRawUTF8());
}

TempFolder::TempFolder()
{
    // mkdtemp: the name is claimed atomically, so parallel test processes never share a folder.
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile ("lumora_test_XXXXXX").getFullPathName().toStdString();
    // mkdtemp replaces the six X characters in place, so it needs a writable string. On failure
    // the folder stays empty.
    if (::mkdtemp (pattern.data()) != nullptr)
        folder = juce::File (juce::String (pattern));
}

TempFolder::~TempFolder()
{
    // An empty path means that no folder was created, so there is nothing to delete.
    if (folder.getFullPathName().isNotEmpty())
        folder.deleteRecursively();
}

ScopedWorkingDirectory::ScopedWorkingDirectory (const juce::File& dir)
    : previous (juce::File::getCurrentWorkingDirectory())
{
    dir.setAsCurrentWorkingDirectory();
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
    previous.setAsCurrentWorkingDirectory();
}
} // namespace lumora::test
