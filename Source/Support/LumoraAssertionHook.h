#pragma once

// Included ahead of every translation unit (JUCE's module sources too) so that
// every failed jassert reports through the program's assertion hook and then
// carries on.
#ifdef __cplusplus
/** Counts the failure and, when a JUCE logger is installed, hands it
    "JUCE Assertion failure in <file name>:<line>". Returns normally. */
void lumora_logCurrentAssertion (const char* filePath, int lineNumber);
 #define JUCE_LOG_CURRENT_ASSERTION ::lumora_logCurrentAssertion (__FILE__, __LINE__);
#endif
