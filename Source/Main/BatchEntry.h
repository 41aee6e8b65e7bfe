#pragma once

#include <juce_core/juce_core.h>

/** Runs a command-line batch in this process and answers the exit code. The
    calling thread becomes the message thread for the run. */
int runHeadlessBatch (const juce::StringArray& args);
