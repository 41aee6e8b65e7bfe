#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

/** Watches the message thread of the application from a thread of its own.

    A timer on the message thread beats a heartbeat counter; a watcher thread
    wakes once per wake interval and looks whether the counter has moved. When
    it has stood still for a second the watcher logs the message thread's call
    stack once ("hang-release"); when it has stood still for abortAfterSeconds
    whole seconds and no long operation holds the break suppression, the
    watcher logs the stack again ("hang-pre-abort"), forces the log to disk,
    tells "[FATAL] Message thread unresponsive -- aborting for crash report"
    on standard error and aborts, so that the crash handler records the hang.

    The abort threshold is a minute on purpose: a slow machine, a debugger or
    an instrumented build can keep a healthy message thread from its timer for
    seconds, and only a thread that is stuck for good is worth ending the
    program for. Nothing is measured during the start-up grace (from
    startMonitoring until endStartupGrace), when the first window, the plug-in
    list and the preferences are being loaded on the message thread.

    The watcher shares its state with the watchdog through a shared pointer,
    so a watcher that stopMonitoring had to leave behind (it was inside a
    capture) never reads freed memory. */
class GlobalMessageThreadWatchdog : public juce::Timer
{
public:
    /** A minute's stall aborts; the watcher wakes every second and the heartbeat beats every 500 ms. */
    GlobalMessageThreadWatchdog();

    /** The same with the abort threshold (whole seconds, at least 1) and the
        wake interval given; the heartbeat beats twice per wake interval. */
    GlobalMessageThreadWatchdog (int abortAfterSeconds, std::chrono::milliseconds wakeInterval);

    ~GlobalMessageThreadWatchdog() override;

    /** Message thread: zeroes the heartbeat, enters the start-up grace, starts
        the heartbeat timer and the watcher. Does nothing while watching. */
    void startMonitoring();

    /** Ends the start-up grace; the stall is measured from the next wake on. Any thread. */
    void endStartupGrace() noexcept;

    /** Stops the timer and the watcher: waits at most 3 s for the watcher to
        end and leaves it detached when it has not (it ends at its next look
        at the stop flag). Safe when never started; the destructor calls it. */
    void stopMonitoring();

    /** The heartbeat (message thread). */
    void timerCallback() override;

    int getAbortAfterSeconds() const noexcept;

    /** The process-wide break-suppression counter: while it is above zero an
        unresponsive message thread is logged but never aborted. Work that may
        keep the message thread busy for long (building a render clone,
        loading a preset) raises it for its duration. */
    static std::atomic<int>& getBreaksSuppressed() noexcept
    {
        static std::atomic<int> breaksSuppressed { 0 };
        return breaksSuppressed;
    }

    /** Raises the counter for the life of the object. */
    class ScopedSuppression
    {
    public:
        ScopedSuppression() noexcept { getBreaksSuppressed().fetch_add (1, std::memory_order_relaxed); }
        ~ScopedSuppression() { getBreaksSuppressed().fetch_sub (1, std::memory_order_relaxed); }

        ScopedSuppression (const ScopedSuppression&) = delete;
        ScopedSuppression& operator= (const ScopedSuppression&) = delete;
    };

    struct SharedState;

private:
    std::shared_ptr<SharedState> state;
    std::thread watcherThread;

    JUCE_DECLARE_NON_COPYABLE (GlobalMessageThreadWatchdog)
};

/** The capture of the message thread's call stack that the watchdog logs,
    read from another thread while the message thread runs (or hangs). */
namespace LumoraMTStack
{
/** Remembers the calling thread (its handle, kernel thread id and stack
    bounds) as the message thread, once; later calls do nothing. The
    watchdog's heartbeat calls it, so the thread remembered is the message
    thread. */
void rememberMessageThread();

/** The remembered thread's kernel thread id, 0 while none is remembered. */
std::uint32_t getMachPort() noexcept;

/** Logs the remembered thread's stack as one message: a header
    "[MT STACK] <tag> hang=<ms>ms frames=<n> arch=<arch>" and one line
    "[MT STACK] #<i, two wide> <frame>" per frame. The thread is asked for its
    registers with a reserved real-time signal and answers from its handler;
    its frame-pointer chain is then walked here within its stack's bounds.
    Each failure is told in one line instead: no thread remembered yet, the
    signal could not be sent ("kr=" and the error), or no answer within
    100 ms. To the current JUCE logger, or standard error when none is set. */
void captureAndLog (const char* tag, std::int64_t hangMs);

/** Forces the active log file to disk; every failure is ignored. */
void syncLogToDisk();

namespace detail
{
/** The most frames one capture holds. */
inline constexpr int maxFrames = 64;

/** The code addresses of a stack: the program counter when it is not 0, then
    the return addresses of the frame-pointer chain from `framePointer`. A
    record is followed only while it is 8-aligned, lies at or above
    `stackLow` with its 16 bytes at or below `stackHigh`, and each next record
    lies strictly above the current one; a zero return address or link ends
    the walk. Reads no memory outside [stackLow, stackHigh). Returns the
    number of addresses written (at most `capacity`). */
int walkFrameChain (std::uintptr_t programCounter, std::uintptr_t framePointer, std::uintptr_t stackLow,
                    std::uintptr_t stackHigh, std::uintptr_t* addresses, int capacity) noexcept;

/** One symbol line with its mangled C++ name (from "_Z" to the first tab,
    space, '+' or ')') demangled; unchanged when it holds none or the name
    does not demangle. */
juce::String demangleSymbolLine (const juce::String& line);

/** "[MT STACK] <tag> hang=<ms>ms frames=<n> arch=<arch>" (a null tag counts as empty). */
juce::String headerLine (const char* tag, std::int64_t hangMs, int frameCount);

/** "[MT STACK] #" and the index right-aligned in two characters, a space and the frame's text. */
juce::String frameLine (int index, const juce::String& frameText);

/** The watcher's decision at one wake: log the stack once a stall has
    reached a second ("hang-release"), and abort (after logging it again as
    "hang-pre-abort") once it has reached the abort threshold in whole
    seconds with no suppression held. Both may fall on one wake. */
struct WakeDecision
{
    bool logStack = false;
    bool abort = false;
    std::int64_t stallMs = 0;
};

/** The watcher's measurement, one wake at a time, with the clock given, so
    that the rule is tested without waiting. */
class StallMeter
{
public:
    explicit StallMeter (int abortSeconds) noexcept : abortAfterSeconds (abortSeconds) {}

    void start (std::uint64_t heartbeat, std::chrono::steady_clock::time_point now) noexcept;

    /** One wake: the heartbeat read, whether the start-up grace holds, the
        break-suppression count and the time. In grace, or when the heartbeat
        has moved, the stall starts afresh. */
    WakeDecision onWake (std::uint64_t heartbeat, bool inGrace, int breaksSuppressed,
                         std::chrono::steady_clock::time_point now) noexcept;

private:
    int abortAfterSeconds;
    std::uint64_t lastSeen = 0;
    std::chrono::steady_clock::time_point lastChange {};
    bool stackLogged = false;
};
} // namespace detail
} // namespace LumoraMTStack
