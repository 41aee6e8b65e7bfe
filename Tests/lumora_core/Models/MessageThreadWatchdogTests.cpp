#include <gtest/gtest.h>

#include "lumora_core/Models/MessageThreadWatchdogCounter.h"
#include "lumora_core/utils/CrashHandler.h"
#include <fcntl.h> // the child runner opens its log with these flags

#include "Support/CrashingChildProcess.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/SandboxedChildProcess.h"

#include "lumora_core/utils/BuildInfo.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using LumoraMTStack::detail::StallMeter;

namespace
{
using Clock = std::chrono::steady_clock;

/** The moment the meters below start at. */
const auto t0 = Clock::time_point {} + 100s;

StallMeter meterStartedAtT0 (int abortSeconds, std::uint64_t heartbeat)
{
    StallMeter meter (abortSeconds);
    meter.start (heartbeat, t0);
    return meter;
}

/** The number of times `needle` occurs in `text`. */
int occurrences (const juce::String& text, const juce::String& needle)
{
    int count = 0;
    for (int at = text.indexOf (needle); at >= 0; at = text.indexOf (at + needle.length(), needle))
        ++count;
    return count;
}

// The children below watch their own message thread with a 2 s abort
// threshold, a watcher that wakes every 100 ms and a heartbeat every 50 ms.
constexpr int childAbortSeconds = 2;
constexpr auto childWake = 100ms;

/** Gives the watchdog's heartbeat a few beats on this (the message) thread. */
void beatFor (std::chrono::milliseconds duration)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil ((int) duration.count());
}

juce::File childCrashFolder()
{
    return juce::File::getCurrentWorkingDirectory().getChildFile ("CrashDumps");
}
} // namespace

//==============================================================================
TEST (StallMeter, LogsTheStackOnceASecondIntoAStallAndAbortsAtTheThresholdInWholeSeconds)
{
    auto meter = meterStartedAtT0 (60, 5);

    struct Wake
    {
        std::chrono::milliseconds at;
        std::uint64_t heartbeat;
        bool logStack;
        bool abort;
    };
    // The heartbeat moves until 2 s, then stands still.
    const Wake wakes[] = {
        { 1000ms, 7, false, false },  { 2000ms, 9, false, false },  { 2900ms, 9, false, false },
        { 3000ms, 9, true, false },   { 4000ms, 9, false, false },  { 61900ms, 9, false, false },
        { 62000ms, 9, false, true },  { 63000ms, 9, false, true },
    };
    for (const auto& w : wakes)
    {
        const auto decision = meter.onWake (w.heartbeat, false, 0, t0 + w.at);
        EXPECT_EQ (decision.logStack, w.logStack) << "at " << w.at.count() << " ms";
        EXPECT_EQ (decision.abort, w.abort) << "at " << w.at.count() << " ms";
    }
    EXPECT_EQ (meter.onWake (9, false, 0, t0 + 3500ms).stallMs, 1500);
}

TEST (StallMeter, AStallThatEndsAndComesBackIsLoggedAgain)
{
    auto meter = meterStartedAtT0 (60, 1);
    EXPECT_TRUE (meter.onWake (1, false, 0, t0 + 1s).logStack);
    EXPECT_FALSE (meter.onWake (2, false, 0, t0 + 2s).logStack);
    EXPECT_FALSE (meter.onWake (2, false, 0, t0 + 2500ms).logStack);
    EXPECT_TRUE (meter.onWake (2, false, 0, t0 + 3s).logStack);
}

TEST (StallMeter, NothingIsMeasuredInTheStartUpGraceAndTheStallStartsWhenItEnds)
{
    auto meter = meterStartedAtT0 (2, 0);
    for (auto at : { 1s, 5s, 100s })
    {
        const auto decision = meter.onWake (0, true, 0, t0 + at);
        EXPECT_FALSE (decision.logStack || decision.abort) << "at " << at.count() << " s";
    }
    EXPECT_FALSE (meter.onWake (0, false, 0, t0 + 100500ms).logStack);
    EXPECT_TRUE (meter.onWake (0, false, 0, t0 + 101s).logStack);
    EXPECT_TRUE (meter.onWake (0, false, 0, t0 + 102s).abort);
}

TEST (StallMeter, SuppressionKeepsTheAbortBackUntilItIsReleased)
{
    auto meter = meterStartedAtT0 (2, 0);
    const auto first = meter.onWake (0, false, 1, t0 + 1s);
    EXPECT_TRUE (first.logStack);
    for (auto at : { 2s, 3s, 30s })
    {
        const auto decision = meter.onWake (0, false, 1, t0 + at);
        EXPECT_FALSE (decision.logStack || decision.abort) << "at " << at.count() << " s";
    }
    EXPECT_TRUE (meter.onWake (0, false, 0, t0 + 31s).abort);
}

//==============================================================================
TEST (MessageThreadStackWalk, FollowsTheChainWithinTheStackAndStopsAtEveryBrokenLink)
{
    // A fake stack of 64 words; a record is (link, return address).
    alignas (16) std::uintptr_t stack[64] {};
    const auto low = (std::uintptr_t) &stack[0];
    const auto high = (std::uintptr_t) &stack[64];
    const auto at = [&] (int word) { return (std::uintptr_t) &stack[word]; };
    const auto record = [&] (int word, std::uintptr_t link, std::uintptr_t returnAddress)
    {
        stack[word] = link;
        stack[word + 1] = returnAddress;
    };

    struct Case
    {
        const char* what;
        std::function<void()> build; // the chain starts at word 10
        std::vector<std::uintptr_t> expected;
    };
    const Case cases[] = {
        { "a chain of three ending in a zero link",
          [&] { record (10, at (20), 0x1001); record (20, at (30), 0x1002); record (30, 0, 0x1003); },
          { 0xAAAA, 0x1001, 0x1002, 0x1003 } },
        { "a zero return address ends the walk",
          [&] { record (10, at (20), 0x1001); record (20, at (30), 0); },
          { 0xAAAA, 0x1001 } },
        { "a link downwards ends it",
          [&] { record (10, at (2), 0x1001); record (2, 0, 0x1002); },
          { 0xAAAA, 0x1001 } },
        { "a misaligned link ends it",
          [&] { record (10, at (20) + 4, 0x1001); },
          { 0xAAAA, 0x1001 } },
        { "a link past the stack's top ends it",
          [&] { record (10, high, 0x1001); },
          { 0xAAAA, 0x1001 } },
        { "a record whose 16 bytes cross the top is not read",
          [&] { record (10, at (63), 0x1001); },
          { 0xAAAA, 0x1001 } },
    };

    for (const auto& c : cases)
    {
        std::fill (std::begin (stack), std::end (stack), 0);
        c.build();
        std::uintptr_t addresses[LumoraMTStack::detail::maxFrames] {};
        const int n = LumoraMTStack::detail::walkFrameChain (0xAAAA, at (10), low, high, addresses,
                                                             LumoraMTStack::detail::maxFrames);
        EXPECT_EQ (std::vector<std::uintptr_t> (addresses, addresses + n), c.expected) << c.what;
    }

    // A frame pointer outside the stack, or misaligned, gives the program counter alone.
    std::uintptr_t addresses[4] {};
    EXPECT_EQ (LumoraMTStack::detail::walkFrameChain (0xAAAA, low - 64, low, high, addresses, 4), 1);
    EXPECT_EQ (LumoraMTStack::detail::walkFrameChain (0xAAAA, at (2) + 1, low, high, addresses, 4), 1);
    EXPECT_EQ (LumoraMTStack::detail::walkFrameChain (0, 0, low, high, addresses, 4), 0);
}

TEST (MessageThreadStackWalk, HoldsAtMostTheCapacity)
{
    alignas (16) std::uintptr_t stack[64] {};
    for (int word = 0; word + 2 < 64; word += 2)
    {
        stack[word] = (std::uintptr_t) &stack[word + 2];
        stack[word + 1] = 0x2000 + (std::uintptr_t) word;
    }
    std::uintptr_t addresses[8] {};
    EXPECT_EQ (LumoraMTStack::detail::walkFrameChain (0xAAAA, (std::uintptr_t) &stack[0], (std::uintptr_t) &stack[0],
                                                      (std::uintptr_t) &stack[64], addresses, 8),
               8);
    EXPECT_EQ (addresses[7], 0x2000u + 12u);
}

TEST (MessageThreadStackText, HeaderFrameLinesAndDemangling)
{
    EXPECT_EQ (LumoraMTStack::detail::headerLine ("hang-release", 1534, 12),
               juce::String ("[MT STACK] hang-release hang=1534ms frames=12 arch=") + lumora::build::architecture);
    EXPECT_TRUE (LumoraMTStack::detail::headerLine (nullptr, 5, 0).startsWith ("[MT STACK]  hang=5ms frames=0 arch="));

    EXPECT_EQ (LumoraMTStack::detail::frameLine (3, "x"), "[MT STACK] # 3 x");
    EXPECT_EQ (LumoraMTStack::detail::frameLine (12, "y"), "[MT STACK] #12 y");

    struct Case
    {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        { "Lumora(_ZN6lumora3runEv+0x1c) [0x55d0]", "Lumora(lumora::run()+0x1c) [0x55d0]" },
        { "Lumora(_Z4stepi) [0x10]", "Lumora(step(int)) [0x10]" },
        { "libc.so.6(+0x29d90) [0x7f00]", "libc.so.6(+0x29d90) [0x7f00]" },
        { "Lumora(_Znot_a_name+0x4) [0x20]", "Lumora(_Znot_a_name+0x4) [0x20]" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LumoraMTStack::detail::demangleSymbolLine (c.line), juce::String (c.expected)) << c.line;
}

TEST (GlobalMessageThreadWatchdog, StopsAtOnceWhenNeverStartedAndKeepsItsThreshold)
{
    GlobalMessageThreadWatchdog defaults;
    EXPECT_EQ (defaults.getAbortAfterSeconds(), 60);
    defaults.stopMonitoring();
    defaults.stopMonitoring();

    GlobalMessageThreadWatchdog configured (childAbortSeconds, childWake);
    EXPECT_EQ (configured.getAbortAfterSeconds(), childAbortSeconds);
}

TEST (GlobalMessageThreadWatchdog, StartedAndStoppedOnAHealthyThreadItEndsItsWatcher)
{
    GlobalMessageThreadWatchdog watchdog (childAbortSeconds, childWake);
    watchdog.startMonitoring();
    beatFor (150ms);
    watchdog.stopMonitoring(); // the watcher wakes on the stop request: no wait for its interval
    EXPECT_FALSE (watchdog.isTimerRunning());
}

namespace
{
/** A logger that holds the first message's writer until released. */
class HoldingLogger : public juce::Logger
{
public:
    void logMessage (const juce::String&) override
    {
        if (entered.exchange (true))
            return;
        enteredEvent.signal();
        release.wait (10000);
        returned.store (true);
    }

    std::atomic<bool> entered { false };
    std::atomic<bool> returned { false };
    juce::WaitableEvent enteredEvent;
    juce::WaitableEvent release;
};
} // namespace

// A watcher held inside a capture (its log write does not return) is left
// behind after 3 s; it owns the state it reads, so it ends safely after the
// watchdog is gone.
TEST (GlobalMessageThreadWatchdog, AWatcherStuckInACaptureIsLeftBehindAndOutlivesTheWatchdogSafely)
{
    HoldingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);
    {
        GlobalMessageThreadWatchdog watchdog (30, childWake); // the stall here is logged, never aborted
        watchdog.startMonitoring();
        watchdog.endStartupGrace();
        beatFor (300ms);
        // The message thread stops beating until the watcher has begun to log its stack.
        ASSERT_TRUE (logger.enteredEvent.wait (20000));
        watchdog.stopMonitoring();
        EXPECT_FALSE (logger.returned.load()) << "stopMonitoring waited for a watcher that could not end";
    }
    logger.release.signal();
    for (int i = 0; i < 2000 && ! logger.returned.load(); ++i) // hang guard: 20 s
        std::this_thread::sleep_for (10ms);
    EXPECT_TRUE (logger.returned.load());
    std::this_thread::sleep_for (childWake); // the watcher's last look at its (shared) state
}

//==============================================================================
// Children: each blocks its message thread under a watchdog of its own.

namespace
{
/** How a child blocks its message thread under a watchdog of its own. */
struct Hang
{
    bool endGrace = true;
    bool beatFirst = true; // the heartbeat runs (and the thread is remembered) before the block
    bool suppressed = false;
    std::chrono::milliseconds block {};
    int abortSeconds = childAbortSeconds;
};

void hangUnderAWatchdog (const Hang& hang)
{
    GlobalMessageThreadWatchdog watchdog (hang.abortSeconds, childWake);
    watchdog.startMonitoring();
    if (hang.endGrace)
        watchdog.endStartupGrace();
    if (hang.beatFirst)
        beatFor (300ms);
    {
        std::unique_ptr<GlobalMessageThreadWatchdog::ScopedSuppression> longOperation;
        if (hang.suppressed)
            longOperation = std::make_unique<GlobalMessageThreadWatchdog::ScopedSuppression>();
        std::this_thread::sleep_for (hang.block);
    }
    watchdog.stopMonitoring();
}
} // namespace

TEST (GlobalMessageThreadWatchdog, ChildEntry_HangsUntilAborted)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    CrashHandler::setCrashDumpsDirectory (childCrashFolder());
    CrashHandler::initialize();
    hangUnderAWatchdog ({ true, true, false, 20s }); // the watchdog ends the process long before the block ends
}

TEST (GlobalMessageThreadWatchdog, ChildEntry_HangsInTheGrace)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    hangUnderAWatchdog ({ false, true, false, 2500ms });
}

TEST (GlobalMessageThreadWatchdog, ChildEntry_HangsUnderSuppression)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    hangUnderAWatchdog ({ true, true, true, 3s });
}

TEST (GlobalMessageThreadWatchdog, ChildEntry_HangsBeforeTheFirstHeartbeat)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // No message loop ran: no thread remembered. The stall passes the second at
    // which the stack is logged, far from the abort.
    hangUnderAWatchdog ({ true, false, false, 2500ms, 30 });
}

TEST (GlobalMessageThreadWatchdog, AMessageThreadBlockedPastTheThresholdIsLoggedThenAbortedWithACrashRecord)
{
    lumora::test::TempFolder temp;
    const auto death = lumora::test::runChildEntryToItsEnd ("GlobalMessageThreadWatchdog.ChildEntry_HangsUntilAborted", temp.get());
    ASSERT_TRUE (death.started);
    ASSERT_TRUE (death.signalled && death.signal == SIGABRT) << death.describe();

    const auto& out = death.output;
    EXPECT_EQ (occurrences (out, "[MT STACK] hang-release hang="), 1) << out;
    EXPECT_EQ (occurrences (out, "[MT STACK] hang-pre-abort hang="), 1) << out;
    EXPECT_EQ (occurrences (out, "\n[FATAL] Message thread unresponsive -- aborting for crash report\n"), 1) << out;
    EXPECT_LT (out.indexOf ("hang-release"), out.indexOf ("hang-pre-abort"));
    EXPECT_LT (out.indexOf ("hang-pre-abort"), out.indexOf ("[FATAL]"));

    // The header counts the frame lines that follow it; the first is the thread's program counter.
    const auto release = out.fromFirstOccurrenceOf ("[MT STACK] hang-release hang=", true, false)
                             .upToFirstOccurrenceOf ("[MT STACK] hang-pre-abort", false, false);
    const auto header = release.upToFirstOccurrenceOf ("\n", false, false);
    EXPECT_TRUE (header.endsWith (juce::String (" arch=") + lumora::build::architecture)) << header;
    const int frames = header.fromFirstOccurrenceOf ("frames=", false, false).getIntValue();
    EXPECT_GE (frames, 1) << header;
    EXPECT_TRUE (release.contains ("\n[MT STACK] # 0 ")) << release;
    EXPECT_TRUE (release.contains ("\n[MT STACK] #" + juce::String (frames - 1).paddedLeft (' ', 2) + " ")) << release;
    EXPECT_FALSE (release.contains ("\n[MT STACK] #" + juce::String (frames).paddedLeft (' ', 2) + " ")) << release;

    const auto record = temp.child ("CrashDumps").getChildFile (".crash_pending." + juce::String ((int) death.pid));
    const auto info = CrashHandler::parseCrashMarker (record);
    EXPECT_TRUE (info.valid) << record.loadFileAsString();
    EXPECT_EQ (info.signalNumber, SIGABRT);
}

// Children that block their message thread and end by themselves: what each logged.
TEST (GlobalMessageThreadWatchdog, StallsThatDoNotAbortAreLoggedAsTheyShould)
{
    struct Case
    {
        const char* entry;
        int releaseHeaders;  // "[MT STACK] hang-release" blocks
        int skippedCaptures; // "capture skipped" lines
    };
    const Case cases[] = {
        { "GlobalMessageThreadWatchdog.ChildEntry_HangsInTheGrace", 0, 0 },          // grace: nothing at all
        { "GlobalMessageThreadWatchdog.ChildEntry_HangsUnderSuppression", 1, 0 },    // logged once, never aborted
        { "GlobalMessageThreadWatchdog.ChildEntry_HangsBeforeTheFirstHeartbeat", 0, 1 }, // no thread to capture
    };
    for (const auto& c : cases)
    {
        lumora::test::TempFolder temp;
        const auto run = lumora::test::runChildEntryToItsEnd (c.entry, temp.get());
        ASSERT_TRUE (run.started) << c.entry;
        EXPECT_FALSE (run.signalled) << c.entry << ": " << run.describe();
        EXPECT_EQ (run.exitCode, 0) << c.entry << ": " << run.describe();
        EXPECT_EQ (occurrences (run.output, "[MT STACK] hang-release hang="), c.releaseHeaders) << c.entry << ":\n" << run.output;
        EXPECT_EQ (occurrences (run.output, "[MT STACK] capture skipped: MT mach port not yet stashed"), c.skippedCaptures)
            << c.entry << ":\n" << run.output;
        if (c.releaseHeaders + c.skippedCaptures == 0)
        {
            EXPECT_FALSE (run.output.contains ("[MT STACK]")) << c.entry << ":\n" << run.output;
        }
        EXPECT_FALSE (run.output.contains ("hang-pre-abort")) << c.entry << ":\n" << run.output;
        EXPECT_FALSE (run.output.contains ("[FATAL]")) << c.entry << ":\n" << run.output;
    }
}
