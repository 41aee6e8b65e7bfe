// The assertion hook lives in the JUCE library target so that JUCE's own
// assertions resolve it whatever the link order of a program.
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstring>

namespace lumora::logging::detail
{
std::atomic<int> g_failedAssertionCount { 0 };
} // namespace lumora::logging::detail

void lumora_logCurrentAssertion (const char* filePath, int lineNumber)
{
    lumora::logging::detail::g_failedAssertionCount.fetch_add (1, std::memory_order_relaxed);

    if (juce::Logger::getCurrentLogger() == nullptr)
        return;

    const char* fileName = filePath != nullptr ? filePath : "";
    if (const char* lastSeparator = std::strrchr (fileName, '/'))
        fileName = lastSeparator + 1;

    // writeToLog() hands the text to the current logger's logMessage() unchanged.
    juce::Logger::writeToLog ("JUCE Assertion failure in " + juce::String::fromUTF8 (fileName) + ":" + juce::String (lineNumber));
}
