#pragma once

#include <juce_core/juce_core.h>

/** Runs a command-line batch in this process and answers the exit code. The
    calling thread becomes the message thread for the run. */
int runHeadlessBatch (const juce::StringArray& args);

/** Logs one error detail of a batch run so that its line always begins with a
    severity word, which the critical file logger keeps: the detail trimmed, or
    "<empty error message>" when nothing is left, behind "ERROR: " unless it
    already begins (ignoring case) with ERROR, WARNING, WARN, CRITICAL, FATAL,
    FAILED or FAILURE. Goes to the current JUCE logger, or to standard error
    when none is installed. */
void logPersistedErrorDetail (const juce::String& detail);
