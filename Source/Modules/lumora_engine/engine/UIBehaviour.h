#pragma once

#include <juce_core/juce_core.h>

namespace lumora::engine
{
class ThreadPoolJobWithProgress;

/** Hooks through which the engine could show something to the user. The engine
    layer never calls them itself. The defaults show nothing unless a message
    manager and a display exist; without them they write the text to the log. */
class UIBehaviour
{
public:
    UIBehaviour();
    virtual ~UIBehaviour();

    /** An asynchronous alert with the warning icon, the title, the message and one button. */
    virtual void showWarningAlert (const juce::String& title, const juce::String& message);

    /** A bubble message that closes itself after 2000 ms. */
    virtual void showInfoMessage (const juce::String& message);

    /** Runs the job on the calling thread until it no longer asks to run again. */
    virtual void runTaskWithProgressBar (ThreadPoolJobWithProgress& job);

    /** True when a message manager and a display exist, so that windows may be shown. */
    static bool canShowWindows();
};
} // namespace lumora::engine
