#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <vector>

/** The fatal-signal handler, the crash marker it leaves behind and the reader
    of that marker.

    Every process keeps a marker of its own, "CrashDumps/.crash_pending.<pid>"
    in the program's data folder, so that instances and batch runs never touch
    each other's record. After initialize() this process's marker exists and
    is empty. A fatal signal fills it with a short text record (one "key:value"
    line per field) and the process then dies by the signal's default action;
    completeShutdown() on a clean exit deletes it.

    At the next start claimPendingCrashMarker() takes over one marker that a
    crashed process left (one that begins with "LUMORA_CRASH") by renaming it
    to this process's "CrashDumps/.crash_claimed.<pid>". A rename succeeds for
    one caller only, so two starts never both report the same crash.
    hasPendingCrashMarker() and parseCrashMarker() then read that claimed
    record. */
class CrashHandler
{
public:
    /** What is known about a previous crash, read from the crash marker. */
    struct CrashInfo
    {
        juce::int32 signalNumber = 0;
        juce::uint32 exceptionCode = 0;
        juce::int32 pid = 0;
        juce::int64 crashTime = 0; // seconds since 1970
        bool valid = false;
        juce::String moduleName;
        juce::uint64 moduleBase = 0;
        juce::int32 frameCount = 0; // the count the writer declared
        std::vector<juce::uint64> frames;
        juce::String version;
        juce::uint64 faultAddress = 0;
        bool hasFaultAddress = false;
        juce::int32 signalCode = 0;
        juce::uint64 crashAddress = 0;
        juce::String accessType;
        juce::String architecture;
        juce::uint32 threadId = 0;
        juce::String threadName;
        juce::int32 uptimeSeconds = 0;
        juce::StringPairArray registers { true }; // in marker order, names without case

        /** One line naming the crash, e.g. "SIGSEGV (address not mapped)". */
        juce::String getDescription() const;

        static juce::String getExceptionCodeName (juce::uint32 code);
        static juce::String getSignalName (int signal);
        static juce::String getSignalCodeDescription (int signal, int code);
    };

    //==============================================================================
    /** Creates "CrashDumps", opens and empties this process's marker, records
        the start time and this image's name and load address, prepares the
        calling thread (prepareThreadForCrashes()) and installs the handler for
        SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGBUS on the alternate signal
        stack. Acts once until completeShutdown(); failures are silent. */
    static void initialize();

    /** The start of a process without a user interface: switches the process
        to headless ("LUMORA_HEADLESS" and "LUMORA_HEADLESS_REQUESTED" set to
        "1", so that the marker's folder follows the workspace sandbox rule of
        headless runs), then initialize(). It claims no marker itself; a
        command-line batch start does so with claimPreviousCrashForHeadlessStart(). */
    static void initializeForHeadlessProcess();

    /** The start of a command-line batch: claimPendingCrashMarkerInto() a file
        of its own in the crash-dump folder that no later start claims again
        ("crashed_run_<time>.txt"), which also removes the empty markers of
        processes that are gone. Returns the line that tells the user
        ("Previous run crashed (<what>); report kept at <path>"), or nothing
        when there was no complete record of a crashed process. */
    static juce::String claimPreviousCrashForHeadlessStart();

    /** Gives the calling thread an alternate signal stack of its own (released
        when the thread ends) and records its stack bounds, so that the handler
        still runs, and recognises the overflow, when this thread overflows
        its stack. Every thread the program starts calls it when it starts;
        calling it again on the same thread does nothing. */
    static void prepareThreadForCrashes() noexcept;

    /** The fatal-signal handler. The first crashing thread writes the marker;
        a thread that faults meanwhile waits until the record is complete.
        Each then restores the signal's default action and raises the signal
        again. Async-signal-safe. */
    static void handleCrashWithInfo (int signal, siginfo_t* info, void* machineContext);

    /** Clean exit: restores the default signal actions, closes and deletes this
        process's marker and the record it claimed. */
    static void completeShutdown();

    /** Takes over the newest marker that a crashed process left in the folder
        by renaming it to getClaimedCrashMarkerPath(); true when one was
        claimed. Only records of processes that no longer run are taken. On the
        way it removes empty markers and claimed records of such processes. */
    static bool claimPendingCrashMarker();

    /** The same into a destination of the caller's choice. */
    static bool claimPendingCrashMarkerInto (const juce::File& destination);

    /** True when this process has claimed a record whose text begins with "LUMORA_CRASH". */
    static bool hasPendingCrashMarker();

    /** This process's own marker, the one the handler writes (not created). */
    static juce::File getCrashMarkerPath();

    /** The marker of the process with the given id (not created). */
    static juce::File getCrashMarkerPathForProcess (int processId);

    /** Where claimPendingCrashMarker() puts the record it claims (not created). */
    static juce::File getClaimedCrashMarkerPath();

    /** Reads the record this process claimed; never fails. */
    static CrashInfo parseCrashMarker();

    /** Reads a marker from the given file, at most maxMarkerFileBytes of it;
        never fails. */
    static CrashInfo parseCrashMarker (const juce::File& markerFile);

    /** Reads a marker from its text in one pass; never fails. */
    static CrashInfo parseCrashMarkerText (const juce::String& text);

    /** The most of a marker file that the reader loads; the handler never
        writes more than markerCapacity. */
    static constexpr int maxMarkerFileBytes = 4096;

    //==============================================================================
    /** The folder "CrashDumps" of the program's data folder (not created), or
        the folder set with setCrashDumpsDirectory(). */
    static juce::File getCrashDumpsDirectory();

    /** Puts the crash-dump folder (and so the marker) somewhere else; an
        invalid file restores the normal place. Used by tests and tools that
        must not touch the user's data folder. */
    static void setCrashDumpsDirectory (const juce::File& folder);

    /** The descriptor the handler writes to, -1 when not open. */
    static int getMarkerFD() noexcept;

    /** The executable image's file name recorded at start-up (256 bytes). */
    static char* getModuleNameBuffer() noexcept;

    /** Set by the first crashing thread; only that thread writes the marker. */
    static std::atomic<bool>& getMarkerWrittenGuard() noexcept;

    //==============================================================================
    /** Everything the marker text is made of, gathered by the handler. The
        formatter is separate so that the record can be checked without a crash. */
    struct MarkerFields
    {
        int signal = 0;
        int pid = 0;
        std::int64_t time = 0;
        const char* version = "";
        const char* architecture = "";

        bool hasSignalInfo = false;
        int signalCode = 0;
        std::uint64_t faultAddress = 0;

        bool hasMachineContext = false;
        std::uint64_t programCounter = 0;
        const char* const* registerNames = nullptr;
        const std::uint64_t* registerValues = nullptr;
        int numRegisters = 0;

        std::uint32_t threadId = 0;
        const char* threadName = nullptr;

        std::int64_t startTime = 0;

        bool hasModuleInfo = false;
        const char* moduleName = "";
        std::uint64_t moduleBase = 0;

        const std::uint64_t* frames = nullptr;
        int numFrames = 0;
    };

    static constexpr size_t markerCapacity = 3072;
    static constexpr int maxFrames = 62;

    /** Formats the marker record into the buffer without allocating; returns
        the number of bytes used (at most markerCapacity). */
    static size_t formatMarker (const MarkerFields& fields, char (&buffer)[markerCapacity]) noexcept;

private:
    CrashHandler() = delete;

    static void writeMarkerRecord (int fd, int signal, siginfo_t* info, void* machineContext) noexcept;
};
