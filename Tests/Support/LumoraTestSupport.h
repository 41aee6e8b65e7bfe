#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>

namespace lumora::test
{
/** Done once in main() before any test: the same process set-up that the
    application's main() does (identity, main-thread id). */
void initialiseTestProcess();

/** Runs the JUCE message loop on the calling (message) thread until the
    predicate holds or the time runs out. Returns the predicate's last value. */
bool pumpMessagesUntil (const std::function<bool()>& predicate, int timeoutMs = 5000);

/** Runs the JUCE message loop for the given time. */
void pumpMessagesFor (int milliseconds);

/** Runs the JUCE message loop until every message posted before the call has
    been delivered (a marker posted now has run), for checks that something
    posted did not happen. False when the marker did not run in time. Messages
    that timers post later are not covered. */
bool pumpMessagesUntilPostedAreDelivered (int timeoutMs = 5000);

/** Sets an environment variable for the life of the object and restores the
    previous value (or its absence) afterwards. */
class ScopedEnv
{
public:
    ScopedEnv (const char* name, const char* valueOrNull);
    ~ScopedEnv();

    ScopedEnv (const ScopedEnv&) = delete;
    ScopedEnv& operator= (const ScopedEnv&) = delete;

private:
    juce::String name;
    bool hadValue = false;
    juce::String previous;
};

/** A fresh temporary folder, deleted with the object. */
class TempFolder
{
public:
    TempFolder();
    ~TempFolder();
    const juce::File& get() const noexcept { return folder; }
    juce::File child (const juce::String& name) const { return folder.getChildFile (name); }

private:
    juce::File folder;
};

/** Changes the working directory for the life of the object. */
class ScopedWorkingDirectory
{
public:
    explicit ScopedWorkingDirectory (const juce::File& dir);
    ~ScopedWorkingDirectory();

private:
    juce::File previous;
};
} // namespace lumora::test
