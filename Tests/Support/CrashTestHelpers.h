#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/CrashHandler.h"

#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>

/** Calls itself without end, 64 bytes a frame, until the stack runs out: a stack
    overflow on demand. Exported and never inlined, so its frames stay real. */
extern "C" int lumora_crash_test_recurse_forever (int depth);

namespace lumora::test
{
/** Collects every line written through the JUCE logger while it lives. */
class RecordingLogger : public juce::Logger
{
public:
    RecordingLogger() : previous (juce::Logger::getCurrentLogger())
    {
        juce::Logger::setCurrentLogger (this);
    }

    ~RecordingLogger() override
    {
        juce::Logger::setCurrentLogger (previous);
    }

    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lines.add (message);
    }

    juce::StringArray getLines() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lines;
    }

    int countContaining (const juce::String& text) const
    {
        int count = 0;
        for (const auto& line : getLines())
            if (line.contains (text))
                ++count;
        return count;
    }

private:
    juce::Logger* previous;
    mutable std::mutex mutex;
    juce::StringArray lines;
};

/** Sets a file's modification time to the millisecond (juce::File keeps
    whole seconds on Linux). */
inline bool setModificationTimeMs (const juce::File& file, juce::int64 millisecondsSince1970)
{
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t) (millisecondsSince1970 / 1000);
    times[1].tv_nsec = (long) ((millisecondsSince1970 % 1000) * 1000000);
    return ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0) == 0;
}

/** Points the crash-dump folder (and the crash marker in it) at a folder of
    the test's own for the life of the object. */
class ScopedCrashDumpsFolder
{
public:
    explicit ScopedCrashDumpsFolder (const juce::File& folder)
    {
        CrashHandler::setCrashDumpsDirectory (folder);
    }

    ~ScopedCrashDumpsFolder()
    {
        CrashHandler::setCrashDumpsDirectory ({});
    }
};
} // namespace lumora::test
