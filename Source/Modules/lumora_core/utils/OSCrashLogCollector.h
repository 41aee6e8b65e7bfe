#pragma once

#include "lumora_core/utils/CrashHandler.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/** Turns a previous crash into report text: the crash record's frames
    symbolicated against the running image, and the system's own JSON crash
    report of the dead process when one was written near the crash time.
    Every operation is class-level; nothing is kept between calls. */
class OSCrashLogCollector
{
public:
    struct CrashLogData
    {
        juce::String summary;   // one line naming the crash
        juce::String fullTrace; // the complete report text
        juce::File reportFile;  // the system report that was used
        bool found = false;     // the marker or a system report gave anything
    };

    /** Runs collectSync() on a thread of its own ("CrashLogCollector") and
        hands the result to the message thread. The object owns itself from
        its start until its completion has run there. */
    class CollectionThread : public juce::Thread
    {
    public:
        using Callback = std::function<void (CrashLogData)>;

        /** crashTime: when the crash happened; reportsFolder: where the
            system's crash reports are looked for. */
        CollectionThread (juce::Time crashTime, Callback onComplete,
                          juce::File reportsFolder = OSCrashLogCollector::getSystemReportsFolder());
        ~CollectionThread() override;

        /** Gives the thread its own shared pointer; call before startThread(). */
        void setSelf (std::shared_ptr<CollectionThread> self);

        /** Creates a collection thread owned by itself and starts it. */
        static void launch (juce::Time crashTime, Callback onComplete,
                            juce::File reportsFolder = OSCrashLogCollector::getSystemReportsFolder());

        void run() override;

    private:
        juce::Time crashTime;
        Callback callback;
        juce::File reportsFolder;
        std::shared_ptr<CollectionThread> selfReference;
    };

    /** Reads the crash marker and searches the system reports folder (four
        searches, one second apart, when nothing is found at once). Blocks;
        run it off the message thread. */
    static CrashLogData collectSync (juce::Time crashTime);
    static CrashLogData collectSync (juce::Time crashTime, const juce::File& reportsFolder);

    /** The program's reports in the folder ("<display name>*.ips", not
        recursing) modified from 30 s before to 60 s after the crash time,
        oldest first. */
    static juce::Array<juce::File> findMatchingReports (const juce::File& folder, juce::Time crashTime);

    /** "<exception type> (<signal>) in <first symbol of the crashed thread>",
        or the parts of it the report has; empty when none. */
    static juce::String parseIpsSummary (const juce::String& reportText);

    /** The crash record as report text with symbol names looked up in the
        running image. */
    static juce::String symbolicateFrames (const CrashHandler::CrashInfo& info);

    /** The folder where the system keeps crash reports. */
    static juce::File getSystemReportsFolder();

private:
    OSCrashLogCollector() = delete;
};
