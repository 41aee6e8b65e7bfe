#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/** Sends bug and crash reports as one JSON document by HTTPS POST to the
    report endpoint, and keeps the folder of crash dump texts until they are
    sent or dismissed.

    Every text that leaves the machine is scrubbed first (home path, full user
    name, network and volume paths, secrets such as api keys and bearer
    tokens). A new report within five minutes of the last successful one is
    refused. All operations are static. */
class BugReportSubmitter
{
public:
    enum class ReportType
    {
        Bug = 0,
        Crash = 1
    };

    struct Report
    {
        ReportType type = ReportType::Bug;
        juce::String userDescription;
        juce::String crashDumpContents;  // sent with crash reports only
        juce::String osReportContents;   // the system's crash report text
        juce::File crashDumpFile;        // moved to "Sent" after a successful crash report
        juce::File dumpAttachmentFile;   // attached whole (scrubbed), when it is text
        double displayScale = 0.0;       // 0 when unknown
        juce::String audioDeviceInfo;
    };

    struct Result
    {
        bool success = false;
        juce::String errorMessage;
    };

    using Completion = std::function<void (Result)>;
    using Poster = std::function<Result (const juce::String& url, const juce::String& json)>;

    /** Submits on a thread of its own; the completion runs on the message
        thread. A rate-limit refusal calls the completion at once, here. */
    static void submitAsync (const Report& report, Completion onComplete);

    /** As above, uploading through the poster when one is given. */
    static void submitAsync (const Report& report, Completion onComplete, Poster poster);

    /** The whole submission on the calling thread. */
    static Result submitSync (const Report& report, const Poster& poster = {});

    /** The JSON document sent for the report. */
    static juce::String buildPayload (const Report& report);

    /** POSTs the JSON text; success only for status 200. Redirects are
        followed (at most 5) only to the same host, and never from https to
        anything else. */
    static Result performHttpPost (const juce::String& url, const juce::String& json);

    //==============================================================================
    /** The report endpoint (an https URL ending in "/reports"). The program
        sets it from its settings; empty means reports cannot be sent. */
    static void setReportEndpoint (const juce::String& url);
    static juce::String getReportEndpoint();

    /** Milliseconds since 1970 of the last successful submission, 0 before any. */
    static juce::int64 getLastSubmissionTime();
    static void recordSubmission();

    /** Forgets the last successful submission (tests and tools only). */
    static void resetRateLimitForTesting();

    //==============================================================================
    /** Whose traces the scrubber removes. */
    struct ScrubIdentity
    {
        juce::String homePath;
        juce::String fullName;

        /** The current user's home folder and full name. */
        static ScrubIdentity current();
    };

    static juce::String scrubHomePath (const juce::String& text);
    static juce::String scrubUsername (const juce::String& text);

    /** Home path, user name, network paths, drive-letter paths, volume paths
        and secrets; applied to every text that is sent. */
    static juce::String scrubLogContent (const juce::String& text);
    static juce::String scrubLogContent (const juce::String& text, const ScrubIdentity& identity);

    //==============================================================================
    /** "CrashDumps" of the data folder (not created). */
    static juce::File getCrashDumpsDirectory();

    /** Its subfolder "Sent", created when missing. */
    static juce::File getSentDirectory();

    static bool hasUnsentCrashDumps();
    static juce::File getNewestCrashDump();
    static void markCrashDumpAsSent (const juce::File& file);
    static void markAllCrashDumpsAsSent();

    //==============================================================================
    /** The thread ("BugReportSubmission") that runs one submission; it owns
        itself until its result has been delivered on the message thread. */
    class SubmissionThread;

private:
    BugReportSubmitter() = delete;
};
