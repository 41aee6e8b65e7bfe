// The assertion hook lives in the JUCE library target so that JUCE's own
// assertions resolve it whatever the link order of a program.
#include <juce_core/juce_core.h>

#include <atomic>

namespace lumora::logging::detail
{
std::atomic<int> g_failedAssertionCount { 0 };
} // namespace lumora::logging::detail

void lumora_logCurrentAssertion (const char* filePath, int lineNumber)
{
    lumora::logging::detail::g_failedAssertionCount.fetch_add (1, std::memory_order_relaxed);

    if (juce::Logger::getCurrentLogger() == nullptr)
        return;

    const auto fileName = juce::File::createFileWithoutCheckingPath (
                              juce::String::fromUTF8 (filePath != nullptr ? filePath : ""))
                              .getFileName();
    juce::Logger::writeToLog ("JUCE Assertion failure in " + fileName + ":" + juce::String (lineNumber));
}
