/*
 * Detects a message thread that has stopped running its timer, logs where it is stuck and finally
 * aborts the process. The timer callback raises a shared counter, and the watcher thread feeds
 * that counter to a StallMeter at each wake and acts on the decision it returns. A capture sends
 * the remembered thread a signal, takes the program counter and frame pointer its handler
 * publishes, and walks the stack from the watcher's side. The first heartbeat must therefore have
 * run before a capture can succeed. Stopping sets a flag under the shared lock, then waits a
 * limited time for the watcher.
 */
#include "lumora_core/Models/MessageThreadWatchdogCounter.h"

#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__clang__) || defined(__GNUC__)
 #define LUMORA_NO_SANITIZE_STACK_READS __attribute__ ((no_sanitize ("address", "thread"))) __attribute__ ((noinline))
#else
 #define LUMORA_NO_SANITIZE_STACK_READS
#endif

namespace
{
constexpr auto stackLogAfter = std::chrono::seconds (1);

/** Every message of the capture goes out as one call. */
void emit (const juce::String& message)
{
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog (message);
    else
        std::cerr << message << std::endl;
}

//==============================================================================
// The remembered message thread, written once before it is published.
struct RememberedThread
{
    // The relaxed loads of the handle and the stack bounds are valid only after a non-zero
    // threadId has been read with acquire, as captureAndLog does through getMachPort.
    std::atomic<pthread_t> handle {};
    std::atomic<std::uintptr_t> stackLow { 0 };
    std::atomic<std::uintptr_t> stackHigh { 0 };
    std::atomic<std::uint32_t> threadId { 0 }; // published last (release)
};

RememberedThread& rememberedThread() noexcept
{
    static RememberedThread remembered;
    return remembered;
}

// The registers the message thread hands over from its signal handler. The
// request number tells an answer to this request from a late answer to an
// earlier one that timed out.
struct CaptureExchange
{
    std::atomic<std::uint64_t> request { 0 };
    std::atomic<std::uint64_t> answered { 0 };
    std::atomic<std::uintptr_t> programCounter { 0 };
    std::atomic<std::uintptr_t> framePointer { 0 };
    // A semaphore is used because sem_post may be called inside a signal handler, whereas locking
    // a mutex or notifying a condition variable may not.
    sem_t answer;

    CaptureExchange() { ::sem_init (&answer, 0, 0); }
};

CaptureExchange& exchange() noexcept
{
    static CaptureExchange instance;
    return instance;
}

// A function rather than a constant, because the C library may determine SIGRTMIN at run time. The
// handler's installation and pthread_kill must both use this same number.
int captureSignal() noexcept
{
    // Above the real-time signals the C library keeps for itself.
    return SIGRTMIN + 5;
}

extern "C" void answerCaptureRequest (int, siginfo_t*, void* context)
{
    // The signal can land between a failed call and the interrupted code's reading of errno, so
    // the value is put back before returning.
    const int savedErrno = errno;
    auto& x = exchange();
    std::uintptr_t pc = 0, fp = 0;
    // On other architectures both values stay 0, and the capture then yields a header with no
    // frames.
    if (auto* uc = static_cast<ucontext_t*> (context))
    {
       #if defined(__x86_64__)
        pc = (std::uintptr_t) uc->uc_mcontext.gregs[REG_RIP];
        fp = (std::uintptr_t) uc->uc_mcontext.gregs[REG_RBP];
       #elif defined(__aarch64__)
        pc = (std::uintptr_t) uc->uc_mcontext.pc;
        fp = (std::uintptr_t) uc->uc_mcontext.regs[29];
       #endif
    }
    x.programCounter.store (pc, std::memory_order_relaxed);
    x.framePointer.store (fp, std::memory_order_relaxed);
    // Stored after the registers with release, so a waiter that reads its number here with acquire
    // also sees the registers. Posting before this store could wake the waiter while it still saw
    // an older number.
    x.answered.store (x.request.load (std::memory_order_acquire), std::memory_order_release);
    ::sem_post (&x.answer);
    errno = savedErrno;
}

void installCaptureHandler()
{
    struct sigaction action {};
    action.sa_sigaction = &answerCaptureRequest;
    sigemptyset (&action.sa_mask);
    // SA_SIGINFO selects the three-argument handler, which is how the register context arrives.
    // SA_RESTART lets many blocking calls on the message thread resume after a capture instead of
    // failing with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction (captureSignal(), &action, nullptr);
}

/** Waits at most `ms` for the answer to request `number`; earlier answers are consumed and passed over. */
bool waitForAnswer (std::uint64_t number, int ms)
{
    auto& x = exchange();
    // sem_timedwait takes an absolute CLOCK_REALTIME time whose nanoseconds must stay below one
    // second, hence the carry. For example, 10.95 s plus 100 ms makes 1050000000 ns, which becomes
    // 11 s and 50000000 ns.
    timespec deadline {};
    ::clock_gettime (CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += (long) ms * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;

    // The deadline is absolute, so passing over an old answer or being interrupted does not
    // lengthen the wait. If request 4 timed out and was answered later, its post is still counted
    // in the semaphore; request 5 consumes it, sees 4 in answered and waits on.
    for (;;)
    {
        if (::sem_timedwait (&x.answer, &deadline) == 0)
        {
            if (x.answered.load (std::memory_order_acquire) == number)
                return true;
            continue;
        }
        if (errno != EINTR)
            return false;
    }
}

/** The text of one frame: the system's symbol line demangled, or the bare address. */
juce::String frameText (std::uintptr_t address, char** symbols, int index)
{
    if (symbols != nullptr && symbols[index] != nullptr)
        return LumoraMTStack::detail::demangleSymbolLine (juce::String::fromUTF8 (symbols[index]));
    return "0x" + juce::String::toHexString ((juce::int64) address);
}
} // namespace

//==============================================================================
struct GlobalMessageThreadWatchdog::SharedState
{
    // Both settings are raised to a minimum, so an abort threshold of 0 becomes 1 second and a
    // wake interval of 0 becomes 1 ms, which keeps the watcher from spinning.
    SharedState (int abortSeconds, std::chrono::milliseconds wake)
        : abortAfterSeconds (juce::jmax (1, abortSeconds)), wakeInterval (juce::jmax (std::chrono::milliseconds (1), wake))
    {
    }

    const int abortAfterSeconds;
    const std::chrono::milliseconds wakeInterval;
    std::atomic<std::uint64_t> heartbeatCount { 0 };
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> startupGrace { true };

    // Lets stopMonitoring wake the watcher at once and wait for its end with a time limit.
    std::mutex lock;
    std::condition_variable changed;
    // Guarded by lock. True while no watcher has been started.
    bool watcherEnded = true;
};

namespace
{
// Body of the watcher thread. It takes the shared pointer by value, so the state lives at least
// until this function returns, even if the watchdog object has already gone.
void watch (std::shared_ptr<GlobalMessageThreadWatchdog::SharedState> state)
{
    CrashHandler::prepareThreadForCrashes();
    using Clock = std::chrono::steady_clock;
    LumoraMTStack::detail::StallMeter meter (state->abortAfterSeconds);
    meter.start (state->heartbeatCount.load (std::memory_order_acquire), Clock::now());

    // Returns true once a stop is requested and false after a full wake interval. The predicate
    // keeps a spurious wake-up from counting as a wake of the meter.
    const auto stopOrWait = [&state]
    {
        std::unique_lock<std::mutex> held (state->lock);
        return state->changed.wait_for (held, state->wakeInterval,
                                        [&state] { return state->stopRequested.load (std::memory_order_acquire); });
    };

    while (! state->stopRequested.load (std::memory_order_acquire) && ! stopOrWait())
    {
        const bool inGrace = state->startupGrace.load (std::memory_order_acquire);
        const auto heartbeat = state->heartbeatCount.load (std::memory_order_acquire);
        const auto decision = meter.onWake (heartbeat, inGrace,
                                            GlobalMessageThreadWatchdog::getBreaksSuppressed().load (std::memory_order_relaxed),
                                            Clock::now());
        if (decision.logStack)
            LumoraMTStack::captureAndLog ("hang-release", decision.stallMs);
        // A stop requested meanwhile (the program is shutting down) wins over the abort.
        if (decision.abort && ! state->stopRequested.load (std::memory_order_acquire))
        {
            LumoraMTStack::captureAndLog ("hang-pre-abort", decision.stallMs);
            LumoraMTStack::syncLogToDisk();
            std::fputs ("\n[FATAL] Message thread unresponsive -- aborting for crash report\n", stderr);
            std::fflush (stderr);
            std::abort();
        }
    }

    // The flag is set under the lock so that stopMonitoring cannot miss the notification between
    // testing it and going to sleep. The guard is released before the state parameter, so the
    // mutex still exists when it is unlocked.
    const std::lock_guard<std::mutex> held (state->lock);
    state->watcherEnded = true;
    state->changed.notify_all();
}
} // namespace

GlobalMessageThreadWatchdog::GlobalMessageThreadWatchdog()
    : GlobalMessageThreadWatchdog (60, std::chrono::milliseconds (1000))
{
}

GlobalMessageThreadWatchdog::GlobalMessageThreadWatchdog (int abortAfterSeconds, std::chrono::milliseconds wakeInterval)
    : state (std::make_shared<SharedState> (abortAfterSeconds, wakeInterval))
{
}

GlobalMessageThreadWatchdog::~GlobalMessageThreadWatchdog()
{
    stopMonitoring();
}

int GlobalMessageThreadWatchdog::getAbortAfterSeconds() const noexcept
{
    return state->abortAfterSeconds;
}

void GlobalMessageThreadWatchdog::startMonitoring()
{
    // The thread stays joinable until stopMonitoring joins or detaches it, so a second call leaves
    // the running watcher and its counter alone.
    if (watcherThread.joinable())
        return;

    state->heartbeatCount.store (0, std::memory_order_release);
    state->stopRequested.store (false, std::memory_order_release);
    state->startupGrace.store (true, std::memory_order_release);
    {
        // Must precede the thread's creation: set afterwards, it could overwrite the true of a
        // watcher that had already finished, and stopMonitoring would wait its whole time limit.
        const std::lock_guard<std::mutex> held (state->lock);
        state->watcherEnded = false;
    }
    // Two beats fit in one wake interval, so a healthy thread has normally moved the counter by
    // each wake. An interval of 1 ms halves to 0 and is raised to 1.
    startTimer (juce::jmax (1, (int) state->wakeInterval.count() / 2));
    watcherThread = std::thread (watch, state);
}

void GlobalMessageThreadWatchdog::endStartupGrace() noexcept
{
    state->startupGrace.store (false, std::memory_order_release);
}

void GlobalMessageThreadWatchdog::stopMonitoring()
{
    stopTimer();
    // The stop flag is set while the lock is held, so the watcher cannot test it, find it false
    // and then sleep through the notification.
    std::unique_lock<std::mutex> held (state->lock);
    state->stopRequested.store (true, std::memory_order_release);
    state->changed.notify_all();
    if (! watcherThread.joinable())
        return;

    // wait_for releases the lock while it sleeps, which the watcher needs in order to set
    // watcherEnded. Once that flag is seen only the thread's exit remains, so the join is short.
    const bool ended = state->changed.wait_for (held, std::chrono::seconds (3), [this] { return state->watcherEnded; });
    held.unlock();
    if (ended)
        watcherThread.join();
    else
        watcherThread.detach(); // inside a capture; it holds the state it reads and ends by itself
}

void GlobalMessageThreadWatchdog::timerCallback()
{
    // Remembering comes before the beat, and after the first call it costs one atomic load.
    LumoraMTStack::rememberMessageThread();
    state->heartbeatCount.fetch_add (1, std::memory_order_release);
}

//==============================================================================
namespace LumoraMTStack
{
void rememberMessageThread()
{
    static std::atomic<bool> remembered { false };
    if (remembered.load (std::memory_order_acquire))
        return;

    auto& thread = rememberedThread();
    const auto self = ::pthread_self();
    pthread_attr_t attributes;
    // If the bounds cannot be read they stay 0, walkFrameChain then rejects every frame pointer,
    // and a capture shows the program counter alone.
    if (::pthread_getattr_np (self, &attributes) == 0)
    {
        void* low = nullptr;
        size_t size = 0;
        if (::pthread_attr_getstack (&attributes, &low, &size) == 0)
        {
            thread.stackLow.store ((std::uintptr_t) low, std::memory_order_relaxed);
            thread.stackHigh.store ((std::uintptr_t) low + size, std::memory_order_relaxed);
        }
        ::pthread_attr_destroy (&attributes);
    }
    thread.handle.store (self, std::memory_order_relaxed);
    (void) exchange(); // made here, never first inside the signal handler
    // The handler has to be in place before threadId is published, because a real-time signal
    // without a handler ends the process by default.
    installCaptureHandler();
    thread.threadId.store ((std::uint32_t) ::syscall (SYS_gettid), std::memory_order_release);
    remembered.store (true, std::memory_order_release);
}

std::uint32_t getMachPort() noexcept
{
    return rememberedThread().threadId.load (std::memory_order_acquire);
}

void captureAndLog (const char* tag, std::int64_t hangMs)
{
    // One capture at a time: they share the one exchange with the handler.
    static std::mutex oneAtATime;
    const std::lock_guard<std::mutex> held (oneAtATime);

    if (getMachPort() == 0)
    {
        emit ("[MT STACK] capture skipped: MT mach port not yet stashed");
        return;
    }

    const auto& thread = rememberedThread();
    auto& x = exchange();
    // fetch_add returns the previous count, so the first request is number 1 and can never match
    // the initial 0 in answered.
    const auto number = x.request.fetch_add (1, std::memory_order_acq_rel) + 1;
    if (const int error = ::pthread_kill (thread.handle.load (std::memory_order_relaxed), captureSignal()); error != 0)
    {
        emit ("[MT STACK] thread_get_state failed: kr=" + juce::String (error));
        return;
    }
    if (! waitForAnswer (number, 100))
    {
        emit ("[MT STACK] pthread_from_mach_thread_np returned null");
        return;
    }

    std::uintptr_t addresses[detail::maxFrames] {};
    const int count = detail::walkFrameChain (x.programCounter.load (std::memory_order_relaxed),
                                              x.framePointer.load (std::memory_order_relaxed),
                                              thread.stackLow.load (std::memory_order_relaxed),
                                              thread.stackHigh.load (std::memory_order_relaxed), addresses,
                                              detail::maxFrames);

    // backtrace_symbols returns one allocated block that holds both the pointers and the strings,
    // so a single free releases it all. On failure it returns null, and frameText falls back to
    // bare addresses.
    char** symbols = count > 0 ? ::backtrace_symbols (reinterpret_cast<void* const*> (addresses), count) : nullptr;
    juce::StringArray lines;
    lines.add (detail::headerLine (tag, hangMs, count));
    for (int i = 0; i < count; ++i)
        lines.add (detail::frameLine (i, frameText (addresses[i], symbols, i)));
    std::free (symbols);

    emit (lines.joinIntoString ("\n"));
}

void syncLogToDisk()
{
    // fsync acts on the file rather than on one descriptor, so a freshly opened one also covers
    // what was written through another. Without O_CREAT, a log file that does not exist is not
    // created.
    const auto path = lumora::paths::getActiveLumoraLogFile().getFullPathName();
    const int fd = ::open (path.toRawUTF8(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void) ::fsync (fd);
    ::close (fd);
}

namespace detail
{
// Address and thread sanitizers would report these reads of another thread's live stack. Inlining
// is disabled so that the code stays in a function carrying the exemption.
LUMORA_NO_SANITIZE_STACK_READS
int walkFrameChain (std::uintptr_t programCounter, std::uintptr_t framePointer, std::uintptr_t stackLow,
                    std::uintptr_t stackHigh, std::uintptr_t* addresses, int capacity) noexcept
{
    int count = 0;
    if (capacity <= 0)
        return 0;
    if (programCounter != 0)
        addresses[count++] = programCounter;

    // Testing record <= stackHigh first keeps the unsigned subtraction from wrapping. With bounds
    // 0x1000 and 0x2000, a record at 0x1ff0 has exactly 16 bytes left and passes, while 0x1ff8 has
    // 8 and fails.
    const auto inBounds = [stackLow, stackHigh] (std::uintptr_t record)
    {
        return record != 0 && record % 8 == 0 && record >= stackLow && record <= stackHigh && stackHigh - record >= 16;
    };
    if (! inBounds (framePointer))
        return count;

    for (auto record = framePointer; count < capacity;)
    {
        // A frame record is two words: the caller's frame pointer, then the return address.
        const auto* words = reinterpret_cast<const volatile std::uintptr_t*> (record);
        const auto returnAddress = words[1];
        if (returnAddress == 0)
            break;
        addresses[count++] = returnAddress;
        const auto next = words[0];
        // Callers' records lie at higher addresses because the stack grows downwards. Requiring a
        // strictly rising address also guarantees that a damaged or circular chain ends.
        if (next <= record || ! inBounds (next))
            break;
        record = next;
    }
    return count;
}

juce::String demangleSymbolLine (const juce::String& line)
{
    const int start = line.indexOf ("_Z");
    if (start < 0)
        return line;

    // For "app(_ZN3foo3barEv+0x1c)" the name stops at the '+', and the result is
    // "app(foo::bar()+0x1c)"; the text on either side is kept.
    int end = start;
    while (end < line.length() && ! juce::String ("\t +)").containsChar (line[end]))
        ++end;

    const auto mangled = line.substring (start, end);
    int status = -1;
    char* demangled = abi::__cxa_demangle (mangled.toRawUTF8(), nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr)
    {
        std::free (demangled);
        return line;
    }
    const auto result = line.substring (0, start) + juce::String::fromUTF8 (demangled) + line.substring (end);
    // __cxa_demangle allocates its result with malloc, so the caller has to free it.
    std::free (demangled);
    return result;
}

juce::String headerLine (const char* tag, std::int64_t hangMs, int frameCount)
{
    return "[MT STACK] " + juce::String::fromUTF8 (tag != nullptr ? tag : "") + " hang=" + juce::String (hangMs)
         + "ms frames=" + juce::String (frameCount) + " arch=" + lumora::build::architecture;
}

juce::String frameLine (int index, const juce::String& frameText)
{
    return "[MT STACK] #" + juce::String (index).paddedLeft (' ', 2) + " " + frameText;
}

void StallMeter::start (std::uint64_t heartbeat, std::chrono::steady_clock::time_point now) noexcept
{
    lastSeen = heartbeat;
    lastChange = now;
    stackLogged = false;
}

WakeDecision StallMeter::onWake (std::uint64_t heartbeat, bool inGrace, int breaksSuppressed,
                                 std::chrono::steady_clock::time_point now) noexcept
{
    WakeDecision decision;
    if (inGrace || heartbeat != lastSeen)
    {
        // A moved heartbeat also re-arms the stack log, so each separate stall is logged once. The
        // decision returned is the default one: no log, no abort and a stall of 0 ms.
        lastSeen = heartbeat;
        lastChange = now;
        if (! inGrace)
            stackLogged = false;
        return decision;
    }

    const auto stall = now - lastChange;
    decision.stallMs = std::chrono::duration_cast<std::chrono::milliseconds> (stall).count();
    if (! stackLogged && stall >= stackLogAfter)
    {
        decision.logStack = true;
        stackLogged = true;
    }
    // The cast drops fractions, so with a threshold of 60 a stall of 59.9 s counts as 59 and does
    // not abort. Suppression leaves lastChange alone: if it ends after the threshold with the
    // heartbeat still unmoved, the next wake decides to abort.
    decision.abort = std::chrono::duration_cast<std::chrono::seconds> (stall).count() >= abortAfterSeconds
                  && breaksSuppressed == 0;
    return decision;
}
} // namespace detail
} // namespace LumoraMTStack
