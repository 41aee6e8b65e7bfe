/*
 * Records a fatal signal in a small text file and lets a later start find it. Start-up opens an
 * empty marker named after the process id and then installs the handlers; a fault is formatted
 * into a static buffer, written to the descriptor already open, and the signal then ends the
 * process. A clean shutdown deletes the marker, so a later start takes a leftover with content for
 * a crash and claims it by renaming. The handler reads state through atomics, static buffers and
 * thread-local values; the folder setting has a mutex that the handler does not take.
 */
#include "lumora_core/utils/CrashHandler.h"

#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine/engine/ThreadStartHook.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{
// One list drives both installing the handlers and resetting them at shutdown, so a signal added
// here is covered on both sides.
constexpr int handledSignals[] = { SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS };

// A register or frame line is begun only while the text so far leaves room
// for the longest such line.
constexpr size_t lastLineStart = CrashHandler::markerCapacity - 31;
// 32768 bytes. A fault this close below the stack's lowest address is taken for an overflow; the
// margin is there because a large frame can touch memory well past the edge.
constexpr std::uintptr_t stackOverflowWindow = 0x8000;
constexpr size_t alternateStackSize = 131072;

std::atomic<bool> initialised { false };
// Set by the first thread to enter the handler, before anything is written; markerFinished follows
// when the writing is over. A second thread learns from the one that it must wait and from the
// other when it may stop.
std::atomic<bool> markerWritten { false };
std::atomic<bool> markerFinished { false };
// Opened ahead of time so that the handler needs no path and no file creation. It is -1 before
// start-up, after shutdown and when opening failed, and the handler then writes nothing.
std::atomic<int> markerFd { -1 };
std::atomic<std::int64_t> startTimeSeconds { 0 };

// A thread that faults while another writes the record waits for it at most
// this long (in steps of a millisecond), so that a writer that never finishes
// cannot keep the process from dying.
constexpr int maxWaitForRecordMs = 5000;

char moduleNameBuffer[256] = {};
std::atomic<std::uint64_t> moduleBaseAddress { 0 };
std::atomic<bool> moduleInfoReady { false };

// The lowest address of the calling thread's stack, recorded when the thread
// was prepared (0: not prepared). Initial-exec TLS of the executable: reading
// it inside the signal handler never allocates.
__attribute__ ((tls_model ("initial-exec"))) thread_local std::uintptr_t threadStackLow = 0;

/** The alternate signal stack of one thread: mapped when the thread is
    prepared, with a guard page below it, and unmapped when the thread ends. */
struct ThreadSignalStack
{
    void* mapping = nullptr;
    size_t mappingSize = 0;

    ~ThreadSignalStack()
    {
        if (mapping == nullptr)
            return;

        // The stack is switched off only while it is still the one registered for this thread; a
        // stack that other code has put in its place stays active. Unmapping a registered stack
        // would leave the next signal running on memory that is gone.
        stack_t current {};
        if (::sigaltstack (nullptr, &current) == 0 && current.ss_sp == stackStart())
        {
            stack_t disabled {};
            disabled.ss_flags = SS_DISABLE;
            ::sigaltstack (&disabled, nullptr);
        }

        ::munmap (mapping, mappingSize);
    }

    void* stackStart() const noexcept
    {
        // The guard page lies at the low end, the usable stack above it. With pages of 4096 bytes
        // the mapping is 135168 bytes long and the stack starts 4096 bytes in.
        return static_cast<char*> (mapping) + (mappingSize - alternateStackSize);
    }
};

// Static, so that the record takes no room on the signal stack. There is one buffer for the
// process, which works because markerWritten lets a single thread through to fill it.
char markerBuffer[CrashHandler::markerCapacity];

std::mutex folderLock;
juce::File folderOverride;

#if defined(__x86_64__)
constexpr const char* registerNames[] = {
    "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8",  "r9",  "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rsp", "rbp", "eflags",
};
// Must keep the order of registerNames, since both are read with the same index. The assertion
// below compares the lengths, not the order.
constexpr int registerIndices[] = {
    REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10,
    REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_RSP, REG_RBP, REG_EFL,
};
constexpr int numMachineRegisters = (int) (sizeof (registerNames) / sizeof (registerNames[0]));
static_assert (sizeof (registerIndices) / sizeof (registerIndices[0]) == numMachineRegisters);
#else
// Without register access the null table and the count of zero make formatMarker leave out the
// register lines, and the program counter stays 0, which leaves out the crash address too.
constexpr const char* const* registerNames = nullptr;
constexpr int numMachineRegisters = 0;
#endif

//==============================================================================
// Hand-written formatting: no allocation, no locale, no library formatting.
struct MarkerText
{
    char* data;
    size_t size = 0;

    // Drops characters once the buffer is full, so the size cannot pass the capacity and callers
    // need no check of their own. The text is not null-terminated; its length is the size.
    void put (char c) noexcept
    {
        if (size < CrashHandler::markerCapacity)
            data[size++] = c;
    }

    void put (const char* text) noexcept
    {
        if (text != nullptr)
            while (*text != '\0')
                put (*text++);
    }

    void putDecimal (std::int64_t value) noexcept
    {
        // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
        // magnitude does not fit the signed type.
        auto magnitude = value < 0 ? (std::uint64_t) 0 - (std::uint64_t) value : (std::uint64_t) value;
        if (value < 0)
            put ('-');

        // The digits come out lowest first and are then put in reverse: 305 is stored as 5, 0, 3.
        // The largest magnitude, 2 to the power of 63, has 19 digits, so 20 places suffice.
        char digits[20];
        int count = 0;
        do
        {
            digits[count++] = (char) ('0' + (int) (magnitude % 10));
            magnitude /= 10;
        } while (magnitude != 0);

        while (count > 0)
            put (digits[--count]);
    }

    static char hexDigit (unsigned nibble) noexcept { return "0123456789ABCDEF"[nibble & 0xfu]; }

    void putHex16 (std::uint64_t value) noexcept
    {
        for (int shift = 60; shift >= 0; shift -= 4)
            put (hexDigit ((unsigned) (value >> shift)));
    }

    // Skips leading zeros: 0x1A2B gives "1A2B". The last nibble is written in any case, so that
    // zero gives "0" and not an empty value.
    void putHexMinimal (std::uint64_t value) noexcept
    {
        bool started = false;
        for (int shift = 60; shift >= 0; shift -= 4)
        {
            const auto nibble = (unsigned) (value >> shift) & 0xfu;
            if (nibble != 0 || started || shift == 0)
            {
                put (hexDigit (nibble));
                started = true;
            }
        }
    }

    void decimalLine (const char* key, std::int64_t value) noexcept { put (key); putDecimal (value); put ('\n'); }
    void hex16Line (const char* key, std::uint64_t value) noexcept  { put (key); putHex16 (value); put ('\n'); }
    void textLine (const char* key, const char* value) noexcept     { put (key); put (value); put ('\n'); }
};

std::int64_t wallClockSeconds() noexcept
{
    timespec now {};
    ::clock_gettime (CLOCK_REALTIME, &now);
    return (std::int64_t) now.tv_sec;
}

// Compares the faulting address with the stack bounds recorded for the current thread, so it has
// to run on the thread that faulted. A thread that was not prepared has a lower bound of 0 and is
// reported as no overflow.
bool isStackOverflow (int signal, const siginfo_t* info) noexcept
{
    if ((signal != SIGSEGV && signal != SIGBUS) || info == nullptr)
        return false;

    const auto low = threadStackLow;
    if (low == 0)
        return false;

    const auto fault = (std::uintptr_t) info->si_addr;
    // Stops at 0 for a stack that lies very low, where the subtraction would wrap round to a huge
    // address and the window would match nothing.
    const auto windowStart = low > stackOverflowWindow ? low - stackOverflowWindow : 0;
    return fault >= windowStart && fault <= low;
}

// Runs ahead of a crash because querying the thread attributes may allocate, which a signal
// handler must not do. On failure the bound stays 0 and overflows of this thread are not
// recognised.
void recordStackBoundsOfThisThread() noexcept
{
    pthread_attr_t attributes;
    if (::pthread_getattr_np (::pthread_self(), &attributes) != 0)
        return;

    void* stackAddress = nullptr;
    size_t stackSize = 0;
    if (::pthread_attr_getstack (&attributes, &stackAddress, &stackSize) == 0 && stackAddress != nullptr)
        threadStackLow = (std::uintptr_t) stackAddress;

    ::pthread_attr_destroy (&attributes);
}

void recordModuleInformation()
{
    Dl_info info {};
    // The address of a function of this program leads the loader to the module that contains it,
    // giving its path and its load address. Subtracting the load address from a frame gives an
    // offset that holds across runs with different load addresses.
    if (::dladdr (reinterpret_cast<void*> (&CrashHandler::initialize), &info) == 0 || info.dli_fname == nullptr)
        return;

    const char* path = info.dli_fname;
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/')
            name = p + 1;

    // The file name is cut at 254 characters, so that it and its terminator fit the 256 bytes of
    // the buffer.
    size_t length = 0;
    while (name[length] != '\0' && length < 254)
        ++length;

    std::memcpy (moduleNameBuffer, name, length);
    moduleNameBuffer[length] = '\0';
    moduleBaseAddress.store ((std::uint64_t) (std::uintptr_t) info.dli_fbase, std::memory_order_relaxed);
    // Published last with release order: a handler that sees the flag through its acquire load
    // also sees the complete name and base address.
    moduleInfoReady.store (true, std::memory_order_release);
}

void installAlternateStackForThisThread() noexcept
{
    // Belongs to the thread: its destructor frees the mapping when the thread ends, and a mapping
    // already present makes a repeated call do nothing. If mapping fails, the thread goes on
    // without an alternate stack and its signals are handled on the normal one.
    thread_local ThreadSignalStack stack;
    if (stack.mapping != nullptr)
        return;

    const auto pageSize = (size_t) ::sysconf (_SC_PAGESIZE);
    const auto mappingSize = alternateStackSize + pageSize;
    void* mapping = ::mmap (nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return;

    // The lowest page stays inaccessible: a handler that overflows the
    // alternate stack faults instead of writing over other memory.
    ::mprotect (mapping, pageSize, PROT_NONE);

    stack.mapping = mapping;
    stack.mappingSize = mappingSize;

    stack_t alternate {};
    alternate.ss_sp = stack.stackStart();
    alternate.ss_size = alternateStackSize;
    alternate.ss_flags = 0;
    ::sigaltstack (&alternate, nullptr);
}

void restoreDefaultAction (int signal) noexcept
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset (&action.sa_mask);
    ::sigaction (signal, &action, nullptr);
}

void waitForTheRecord() noexcept
{
    for (int waited = 0; waited < maxWaitForRecordMs && ! markerFinished.load (std::memory_order_acquire); ++waited)
    {
        timespec step { 0, 1000000 };
        ::nanosleep (&step, nullptr);
    }
}

/** The frames of the interrupted code, innermost first: the captured trace
    without the handler's own frame and the signal trampoline. */
int framesFromTheFault (void* const* raw, int numRaw, std::uint64_t programCounter, std::uint64_t* frames) noexcept
{
    int first = -1;
    for (int i = 0; i < numRaw && programCounter != 0; ++i)
    {
        if ((std::uint64_t) (std::uintptr_t) raw[i] == programCounter)
        {
            first = i;
            break;
        }
    }

    int count = 0;
    if (first < 0)
    {
        // The unwinder did not pass through the signal frame: the interrupted
        // program counter comes first, then what was captured beyond the
        // handler's own frame.
        if (programCounter != 0)
            frames[count++] = programCounter;
        // Entry 0 is the handler's own side of the trace and is dropped. If the program counter is
        // P and the trace is H, A, B, the result is P, A, B; with an unknown program counter it is
        // A, B.
        first = numRaw > 0 ? 1 : 0;
    }

    for (int i = first; i < numRaw && count < CrashHandler::maxFrames; ++i)
        frames[count++] = (std::uint64_t) (std::uintptr_t) raw[i];

    if (count == 0 && programCounter != 0)
        frames[count++] = programCounter;

    return count;
}

//==============================================================================
constexpr const char* pendingPrefix = ".crash_pending";
constexpr const char* claimedPrefix = ".crash_claimed.";

/** The process id in a name "<prefix><digits>", or -1. */
int processIdInName (const juce::String& name, const juce::String& prefix)
{
    if (! name.startsWith (prefix))
        return -1;

    const auto digits = name.substring (prefix.length());
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789") || digits.length() > 9)
        return -1;
    return digits.getIntValue();
}

/** Only a process that certainly does not exist (ESRCH) counts as gone: its
    files may then be removed or taken over. */
bool processIsRunning (int processId)
{
    // Signal 0 delivers nothing and only checks that the process exists; a refusal for lack of
    // permission still means that it does. Ids of 0 and below are ruled out first because they
    // address groups of processes.
    return processId > 0 && (::kill ((pid_t) processId, 0) == 0 || errno != ESRCH);
}

bool beginsWithMagic (const juce::File& file)
{
    juce::FileInputStream stream (file);
    if (! stream.openedOk())
        return false;

    // Exactly the 12 characters of the word, without a terminator. They must match the first line
    // that formatMarker writes; a shorter file, such as the empty marker of a run without a crash,
    // fails the length test.
    char head[12] = {};
    return stream.read (head, (int) sizeof (head)) == (int) sizeof (head)
        && std::memcmp (head, "LUMORA_CRASH", sizeof (head)) == 0;
}
} // namespace

//==============================================================================
size_t CrashHandler::formatMarker (const MarkerFields& f, char (&buffer)[markerCapacity]) noexcept
{
    MarkerText text { buffer };

    text.put ("LUMORA_CRASH\n");
    text.decimalLine ("signal:", f.signal);
    text.decimalLine ("pid:", f.pid);
    text.decimalLine ("time:", f.time);
    text.textLine ("version:", f.version);
    text.textLine ("arch:", f.architecture);

    if (f.hasSignalInfo)
    {
        text.decimalLine ("sigcode:", f.signalCode);
        text.hex16Line ("faultaddr:", f.faultAddress);
    }

    if (f.hasMachineContext && f.programCounter != 0)
        text.hex16Line ("crashaddr:", f.programCounter);

    // The thread id is hexadecimal without leading zeros, unlike the decimal process id: thread
    // 4660 is written as "1234".
    text.put ("thread:");
    text.putHexMinimal (f.threadId);
    text.put ('\n');

    if (f.threadName != nullptr && f.threadName[0] != '\0')
        text.textLine ("threadname:", f.threadName);

    // The difference of two wall-clock times in seconds: a start at 1000 and a crash at 1042 give
    // 42. It is left out when no start time was recorded.
    if (f.startTime > 0)
        text.decimalLine ("uptime:", f.time - f.startTime);

    if (f.hasModuleInfo)
    {
        text.textLine ("module:", f.moduleName);
        text.hex16Line ("modulebase:", f.moduleBase);
    }

    if (f.hasMachineContext && f.registerNames != nullptr && f.registerValues != nullptr)
    {
        // The longest register line, "reg_eflags:" with 16 digits and a newline, takes 28
        // characters, so a line begun with 31 places left is written whole.
        for (int i = 0; i < f.numRegisters && text.size <= lastLineStart; ++i)
        {
            text.put ("reg_");
            text.put (f.registerNames[i]);
            text.put (':');
            text.putHex16 (f.registerValues[i]);
            text.put ('\n');
        }
    }

    // The number of frames captured; fewer frame lines may follow when the buffer runs out of
    // room.
    text.decimalLine ("framecount:", f.numFrames);

    for (int i = 0; i < f.numFrames && f.frames != nullptr && text.size <= lastLineStart; ++i)
        text.hex16Line ("frame:", f.frames[i]);

    return text.size;
}

// Runs on the faulting thread. The exchange picks one writer among threads that crash together;
// the others wait for it. Both paths end by raising the signal again under the default action, so
// the process still dies of the original signal and its parent sees that.
void CrashHandler::handleCrashWithInfo (int signal, siginfo_t* info, void* machineContext)
{
    const int savedErrno = errno;

    if (markerWritten.exchange (true))
    {
        // Another thread is writing the record: dying now would cut it short.
        waitForTheRecord();
    }
    else
    {
        const int fd = markerFd.load();
        if (fd >= 0)
            writeMarkerRecord (fd, signal, info, machineContext);

        // Set even when there was no descriptor to write to, so that waiting threads are released
        // at once and do not sit out the full five seconds.
        markerFinished.store (true, std::memory_order_release);
    }

    errno = savedErrno;
    // The signal stays blocked until the handler returns; with the default
    // action restored, raising it again ends the process.
    restoreDefaultAction (signal);
    ::raise (signal);
}

// Gathers the facts about the crash in local variables, then formats and writes them in one go.
// The fields hold pointers to these locals and to static buffers, so they are valid only within
// this call.
void CrashHandler::writeMarkerRecord (int fd, int signal, siginfo_t* info, void* machineContext) noexcept
{
    const auto crashTime = wallClockSeconds();

    MarkerFields fields;
    fields.signal = signal;
    fields.pid = (int) ::getpid();
    fields.time = crashTime;
    fields.version = lumora::build::versionText;
    fields.architecture = lumora::build::architecture;

    if (info != nullptr)
    {
        fields.hasSignalInfo = true;
        fields.signalCode = info->si_code;
        fields.faultAddress = (std::uint64_t) (std::uintptr_t) info->si_addr;
    }

    // At least one element, because an array of length zero is not allowed where no registers are
    // known.
    std::uint64_t registerValues[numMachineRegisters > 0 ? numMachineRegisters : 1] = {};
    if (machineContext != nullptr)
    {
        fields.hasMachineContext = true;
       #if defined(__x86_64__)
        const auto* context = static_cast<const ucontext_t*> (machineContext);
        for (int i = 0; i < numMachineRegisters; ++i)
            registerValues[i] = (std::uint64_t) context->uc_mcontext.gregs[registerIndices[i]];
        fields.programCounter = (std::uint64_t) context->uc_mcontext.gregs[REG_RIP];
       #endif
        fields.registerNames = registerNames;
        fields.registerValues = registerValues;
        fields.numRegisters = numMachineRegisters;
    }

    fields.threadId = (std::uint32_t) ::gettid();

    char threadName[64] = {};
    ::prctl (PR_GET_NAME, threadName, 0, 0, 0);
    threadName[sizeof (threadName) - 1] = '\0';
    fields.threadName = threadName;

    fields.startTime = startTimeSeconds.load();

    if (moduleInfoReady.load (std::memory_order_acquire))
    {
        fields.hasModuleInfo = true;
        fields.moduleName = moduleNameBuffer;
        fields.moduleBase = moduleBaseAddress.load (std::memory_order_relaxed);
    }

    // Two more than kept: the handler's own frame and the signal trampoline
    // are dropped.
    void* rawFrames[maxFrames + 2];
    std::uint64_t frames[maxFrames];
    int numFrames = 0;

    // After a stack overflow no trace is taken: the record has a frame count of 0, and the crash
    // address and registers, where available, show the place.
    if (! isStackOverflow (signal, info))
        numFrames = framesFromTheFault (rawFrames, ::backtrace (rawFrames, maxFrames + 2), fields.programCounter, frames);

    fields.frames = frames;
    fields.numFrames = numFrames;

    const auto length = formatMarker (fields, markerBuffer);
    [[maybe_unused]] const auto written = ::write (fd, markerBuffer, length);
    ::fsync (fd);
}

// Opens the marker and gathers all that the handler reads before installing the handlers, so that
// a crash right afterwards finds everything ready. Calls after the first do nothing until
// completeShutdown has run. If the marker cannot be opened, the handlers are installed all the
// same and write no record.
void CrashHandler::initialize()
{
    bool expected = false;
    if (! initialised.compare_exchange_strong (expected, true))
        return;

    const auto folder = getCrashDumpsDirectory();
    folder.createDirectory();

    const int fd = ::open (getCrashMarkerPath().getFullPathName().toRawUTF8(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    markerFd.store (fd);

    startTimeSeconds.store (wallClockSeconds());
    recordModuleInformation();

    // The first backtrace() loads the unwinder, which allocates; do it now
    // rather than inside the handler.
    void* warmUp[4];
    ::backtrace (warmUp, 4);

    prepareThreadForCrashes();
    // The hook lets other threads prepare themselves, which is necessary because both the stack
    // bounds and the alternate stack belong to the thread that sets them up.
    lumora::engine::setThreadStartHook (&CrashHandler::prepareThreadForCrashes);

    // No reset on entry: a second thread that faults while the first writes
    // must reach the handler too (and wait there), not die by the default
    // action with the record half written.
    struct sigaction action {};
    action.sa_sigaction = &CrashHandler::handleCrashWithInfo;
    // SA_ONSTACK moves the handler to the alternate stack; after an overflow there would be no
    // room on the normal one. SA_SIGINFO supplies the fault address and the registers.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset (&action.sa_mask);

    for (const int signal : handledSignals)
        ::sigaction (signal, &action, nullptr);
}

// Changes the environment of the process, which is not thread-safe against readers in other
// threads, so it belongs at the start of the program.
void CrashHandler::initializeForHeadlessProcess()
{
    ::setenv ("LUMORA_HEADLESS", "1", 1);
    ::setenv ("LUMORA_HEADLESS_REQUESTED", "1", 1);
    initialize();
}

// Must run on the thread it is meant for. Calling it again on the same thread is harmless: bounds
// and stack that are already there are kept.
void CrashHandler::prepareThreadForCrashes() noexcept
{
    if (threadStackLow == 0)
        recordStackBoundsOfThisThread();

    installAlternateStackForThisThread();
}

void CrashHandler::completeShutdown()
{
    // The handlers go first, so that a signal arriving during the rest of the shutdown takes the
    // default action and finds no half-dismantled state.
    for (const int signal : handledSignals)
        ::signal (signal, SIG_DFL);

    markerWritten.store (false);
    markerFinished.store (false);

    // The descriptor is taken out of the shared variable before it is closed, so that its number
    // cannot be picked up there after the system has reused it.
    const int fd = markerFd.exchange (-1);
    if (fd >= 0)
        ::close (fd);

    ::unlink (getCrashMarkerPath().getFullPathName().toRawUTF8());
    ::unlink (getClaimedCrashMarkerPath().getFullPathName().toRawUTF8());

    initialised.store (false);
}

bool CrashHandler::claimPendingCrashMarker()
{
    return claimPendingCrashMarkerInto (getClaimedCrashMarkerPath());
}

// Scans the folder, removes leftovers of dead processes that hold no new crash, and moves the
// newest crash record to the destination. One record is taken per call; older ones stay for later
// calls. Returns false when there is nothing to take.
bool CrashHandler::claimPendingCrashMarkerInto (const juce::File& destination)
{
    const auto folder = getCrashDumpsDirectory();
    if (! folder.isDirectory())
        return false;

    const int ownId = (int) ::getpid();

    struct Candidate
    {
        juce::File file;
        juce::int64 modified;
    };
    std::vector<Candidate> candidates;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, ".crash_*", juce::File::findFiles))
    {
        const auto file = entry.getFile();
        const auto name = file.getFileName();

        if (const int claimer = processIdInName (name, claimedPrefix); claimer > 0)
        {
            // A record claimed by a run that ended without a clean exit was
            // already reported once.
            if (claimer != ownId && ! processIsRunning (claimer))
                file.deleteFile();
            continue;
        }

        const bool legacyName = name == pendingPrefix;
        const int owner = processIdInName (name, juce::String (pendingPrefix) + ".");
        // Skips names without a valid process id and this process's own marker, which may already
        // be open for writing.
        if ((! legacyName && owner <= 0) || owner == ownId)
            continue;

        // A record of a process that still runs may be half written (it is
        // dying now) or another instance's: left alone.
        if (beginsWithMagic (file))
        {
            // The name without a process id has no owner to ask about, so its content alone
            // decides.
            if (legacyName || ! processIsRunning (owner))
                candidates.push_back ({ file, file.getLastModificationTime().toMilliseconds() });
        }
        else if (! legacyName && file.getSize() == 0 && ! processIsRunning (owner))
            file.deleteFile(); // a run that ended without a clean exit but did not crash
    }

    std::sort (candidates.begin(), candidates.end(),
               [] (const Candidate& a, const Candidate& b) { return a.modified > b.modified; });

    // Renaming is atomic: when another start takes a marker first, this one
    // goes on with the next.
    for (const auto& candidate : candidates)
        if (::rename (candidate.file.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) == 0)
            return true;

    return false;
}

// Keeps the record under a name that the scan for ".crash_*" does not match, so later starts
// neither report nor delete it. The name has a resolution of one second; asking for a nonexistent
// sibling keeps an earlier report from being replaced by the rename.
juce::String CrashHandler::claimPreviousCrashForHeadlessStart()
{
    const auto folder = getCrashDumpsDirectory();
    const auto destination = folder.getChildFile ("crashed_run_" + juce::Time::getCurrentTime().formatted ("%Y%m%d_%H%M%S")
                                                  + ".txt")
                                 .getNonexistentSibling();
    if (! claimPendingCrashMarkerInto (destination))
        return {};

    const auto info = parseCrashMarker (destination);
    return "Previous run crashed (" + info.getDescription() + "); report kept at " + destination.getFullPathName();
}

// Looks at the claimed record of this process alone, so claimPendingCrashMarker has to run first;
// unclaimed markers in the folder do not count.
bool CrashHandler::hasPendingCrashMarker()
{
    const auto marker = getClaimedCrashMarkerPath();
    return marker.existsAsFile() && beginsWithMagic (marker);
}

juce::File CrashHandler::getCrashDumpsDirectory()
{
    {
        const std::lock_guard<std::mutex> lock (folderLock);
        if (folderOverride != juce::File())
            return folderOverride;
    }

    return lumora::paths::getUserAppDataDirectory()
        .getChildFile (lumora::getAppDataFolderName())
        .getChildFile ("CrashDumps");
}

// The marker paths are worked out anew on each call, so the folder must stay the same from
// initialize to completeShutdown for the shutdown to find the files it removes. An empty File
// brings back the default folder.
void CrashHandler::setCrashDumpsDirectory (const juce::File& folder)
{
    const std::lock_guard<std::mutex> lock (folderLock);
    folderOverride = folder;
}

juce::File CrashHandler::getCrashMarkerPath()
{
    return getCrashMarkerPathForProcess ((int) ::getpid());
}

juce::File CrashHandler::getCrashMarkerPathForProcess (int processId)
{
    return getCrashDumpsDirectory().getChildFile (juce::String (pendingPrefix) + "." + juce::String (processId));
}

juce::File CrashHandler::getClaimedCrashMarkerPath()
{
    return getCrashDumpsDirectory().getChildFile (claimedPrefix + juce::String ((int) ::getpid()));
}

int CrashHandler::getMarkerFD() noexcept
{
    return markerFd.load();
}

char* CrashHandler::getModuleNameBuffer() noexcept
{
    return moduleNameBuffer;
}

// Gives access to the live flag, not a copy: while it is true, a thread entering the handler waits
// and writes no record.
std::atomic<bool>& CrashHandler::getMarkerWrittenGuard() noexcept
{
    return markerWritten;
}
