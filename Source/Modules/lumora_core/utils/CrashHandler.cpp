#include "lumora_core/utils/CrashHandler.h"

#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace
{
constexpr int handledSignals[] = { SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS };

// A register or frame line is begun only while the text so far leaves room
// for the longest such line.
constexpr size_t lastLineStart = CrashHandler::markerCapacity - 31;
constexpr std::uintptr_t stackOverflowWindow = 0x8000;
constexpr size_t alternateStackSize = 131072;

std::atomic<bool> initialised { false };
std::atomic<bool> markerWritten { false };
std::atomic<int> markerFd { -1 };
std::atomic<std::int64_t> startTimeSeconds { 0 };

char moduleNameBuffer[256] = {};
std::atomic<std::uint64_t> moduleBaseAddress { 0 };
std::atomic<bool> moduleInfoReady { false };

// Stack bounds of the thread that called initialize(), the one thread that
// has the alternate signal stack and so can still run the handler after
// overflowing its own stack.
std::atomic<std::uintptr_t> guardedStackLow { 0 };
std::atomic<pid_t> guardedStackThread { 0 };

alignas (16) char alternateStack[alternateStackSize];
char markerBuffer[CrashHandler::markerCapacity];

std::mutex folderLock;
juce::File folderOverride;

#if defined(__x86_64__)
constexpr const char* registerNames[] = {
    "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8",  "r9",  "r10",
    "r11", "r12", "r13", "r14", "r15", "rip", "rsp", "rbp", "eflags",
};
constexpr int registerIndices[] = {
    REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10,
    REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_RSP, REG_RBP, REG_EFL,
};
constexpr int numMachineRegisters = (int) (sizeof (registerNames) / sizeof (registerNames[0]));
static_assert (sizeof (registerIndices) / sizeof (registerIndices[0]) == numMachineRegisters);
#else
constexpr const char* const* registerNames = nullptr;
constexpr int numMachineRegisters = 0;
#endif

//==============================================================================
// Hand-written formatting: no allocation, no locale, no library formatting.
struct MarkerText
{
    char* data;
    size_t size = 0;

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
        auto magnitude = value < 0 ? (std::uint64_t) 0 - (std::uint64_t) value : (std::uint64_t) value;
        if (value < 0)
            put ('-');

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

bool isStackOverflow (int signal, const siginfo_t* info) noexcept
{
    if ((signal != SIGSEGV && signal != SIGBUS) || info == nullptr)
        return false;

    const auto low = guardedStackLow.load (std::memory_order_acquire);
    if (low == 0 || guardedStackThread.load (std::memory_order_acquire) != ::gettid())
        return false;

    const auto fault = (std::uintptr_t) info->si_addr;
    const auto windowStart = low > stackOverflowWindow ? low - stackOverflowWindow : 0;
    return fault >= windowStart && fault <= low;
}

void recordStackBoundsOfThisThread()
{
    pthread_attr_t attributes;
    if (::pthread_getattr_np (::pthread_self(), &attributes) != 0)
        return;

    void* stackAddress = nullptr;
    size_t stackSize = 0;
    if (::pthread_attr_getstack (&attributes, &stackAddress, &stackSize) == 0 && stackAddress != nullptr)
    {
        guardedStackThread.store (::gettid(), std::memory_order_release);
        guardedStackLow.store ((std::uintptr_t) stackAddress, std::memory_order_release);
    }

    ::pthread_attr_destroy (&attributes);
}

void recordModuleInformation()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<void*> (&CrashHandler::initialize), &info) == 0 || info.dli_fname == nullptr)
        return;

    const char* path = info.dli_fname;
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/')
            name = p + 1;

    size_t length = 0;
    while (name[length] != '\0' && length < 254)
        ++length;

    std::memcpy (moduleNameBuffer, name, length);
    moduleNameBuffer[length] = '\0';
    moduleBaseAddress.store ((std::uint64_t) (std::uintptr_t) info.dli_fbase, std::memory_order_relaxed);
    moduleInfoReady.store (true, std::memory_order_release);
}

void installAlternateStack()
{
    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = alternateStackSize;
    stack.ss_flags = 0;
    ::sigaltstack (&stack, nullptr);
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

    text.put ("thread:");
    text.putHexMinimal (f.threadId);
    text.put ('\n');

    if (f.threadName != nullptr && f.threadName[0] != '\0')
        text.textLine ("threadname:", f.threadName);

    if (f.startTime > 0)
        text.decimalLine ("uptime:", f.time - f.startTime);

    if (f.hasModuleInfo)
    {
        text.textLine ("module:", f.moduleName);
        text.hex16Line ("modulebase:", f.moduleBase);
    }

    if (f.hasMachineContext && f.registerNames != nullptr && f.registerValues != nullptr)
    {
        for (int i = 0; i < f.numRegisters && text.size <= lastLineStart; ++i)
        {
            text.put ("reg_");
            text.put (f.registerNames[i]);
            text.put (':');
            text.putHex16 (f.registerValues[i]);
            text.put ('\n');
        }
    }

    text.decimalLine ("framecount:", f.numFrames);

    for (int i = 0; i < f.numFrames && f.frames != nullptr && text.size <= lastLineStart; ++i)
        text.hex16Line ("frame:", f.frames[i]);

    return text.size;
}

void CrashHandler::handleCrashWithInfo (int signal, siginfo_t* info, void* machineContext)
{
    const int savedErrno = errno;

    if (! markerWritten.exchange (true) && markerFd.load() >= 0)
    {
        const int fd = markerFd.load();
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

        void* rawFrames[maxFrames];
        std::uint64_t frames[maxFrames];
        int numFrames = 0;

        if (! isStackOverflow (signal, info))
        {
            numFrames = ::backtrace (rawFrames, maxFrames);
            for (int i = 0; i < numFrames; ++i)
                frames[i] = (std::uint64_t) (std::uintptr_t) rawFrames[i];

            if (numFrames <= 0 && fields.programCounter != 0)
            {
                frames[0] = fields.programCounter;
                numFrames = 1;
            }
        }

        fields.frames = frames;
        fields.numFrames = numFrames > 0 ? numFrames : 0;

        const auto length = formatMarker (fields, markerBuffer);
        [[maybe_unused]] const auto written = ::write (fd, markerBuffer, length);
        ::fsync (fd);
    }

    errno = savedErrno;
    // The handler was reset to the default action on entry, and the signal
    // stays blocked until we return: raising it again ends the process.
    ::raise (signal);
}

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
    recordStackBoundsOfThisThread();

    // The first backtrace() loads the unwinder, which allocates; do it now
    // rather than inside the handler.
    void* warmUp[4];
    ::backtrace (warmUp, 4);

    installAlternateStack();

    struct sigaction action {};
    action.sa_sigaction = &CrashHandler::handleCrashWithInfo;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigfillset (&action.sa_mask);

    for (const int signal : handledSignals)
        ::sigaction (signal, &action, nullptr);
}

void CrashHandler::completeShutdown()
{
    for (const int signal : handledSignals)
        ::signal (signal, SIG_DFL);

    markerWritten.store (false);

    const int fd = markerFd.exchange (-1);
    if (fd >= 0)
        ::close (fd);

    ::unlink (getCrashMarkerPath().getFullPathName().toRawUTF8());

    initialised.store (false);
}

bool CrashHandler::hasPendingCrashMarker()
{
    const auto marker = getCrashMarkerPath();
    if (! marker.existsAsFile())
        return false;

    juce::FileInputStream stream (marker);
    if (! stream.openedOk())
        return false;

    char head[12] = {};
    return stream.read (head, (int) sizeof (head)) == (int) sizeof (head)
        && std::memcmp (head, "LUMORA_CRASH", sizeof (head)) == 0;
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

void CrashHandler::setCrashDumpsDirectory (const juce::File& folder)
{
    const std::lock_guard<std::mutex> lock (folderLock);
    folderOverride = folder;
}

juce::File CrashHandler::getCrashMarkerPath()
{
    return getCrashDumpsDirectory().getChildFile (".crash_pending");
}

int CrashHandler::getMarkerFD() noexcept
{
    return markerFd.load();
}

char* CrashHandler::getModuleNameBuffer() noexcept
{
    return moduleNameBuffer;
}

std::atomic<bool>& CrashHandler::getMarkerWrittenGuard() noexcept
{
    return markerWritten;
}
