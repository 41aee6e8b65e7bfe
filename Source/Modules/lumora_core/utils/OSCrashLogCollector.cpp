/*
 * Builds a readable crash report from two sources: the crash marker left by the crashed run and
 * the .ips file that macOS writes. collectSync() reads the marker first, turns its frames into
 * symbol names, then looks for a matching system report, retrying for a few seconds. When both
 * exist the marker supplies the summary and the system report is appended; otherwise the one that
 * was found supplies everything. CollectionThread runs this blocking work in the background and
 * passes the result to the message thread, keeping itself alive through a shared pointer to itself
 * until then.
 */
#include "lumora_core/utils/OSCrashLogCollector.h"
#include "lumora_core/utils/CrashHandler.h"

#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/FileModificationTime.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/SelfOwnedThreadCompletion.h"

#include <dlfcn.h>

namespace
{
constexpr juce::int64 matchWindowBeforeMs = 30000;
constexpr juce::int64 matchWindowAfterMs = 60000;
constexpr int extraSearches = 3;
constexpr int searchIntervalMs = 1000;
// An address this far or further above the recorded module base is treated as belonging to another
// library.
constexpr juce::uint64 moduleSpan = 0x10000000; // 256 MiB

// Fills the buffer from its end, lowest digit first: 0x1f stores "f", then "1" before it. Sixteen
// digits hold any 64-bit value, and the do-while makes zero print as "0".
juce::String hexLower (juce::uint64 value)
{
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[17];
    int pos = 16;
    buffer[pos] = '\0';
    do
    {
        buffer[--pos] = digits[value & 0xfu];
        value >>= 4;
    } while (value != 0);
    return juce::String (buffer + pos);
}

juce::String hexLower16 (juce::uint64 value)
{
    return hexLower (value).paddedLeft ('0', 16);
}

// Accepts null, which dladdr may leave as the file name, and gives an empty string for it.
juce::String lastPathComponent (const char* path)
{
    const auto text = juce::String::fromUTF8 (path != nullptr ? path : "");
    const int slash = text.lastIndexOfChar ('/');
    return slash >= 0 ? text.substring (slash + 1) : text;
}

// Looks up a function of this very class, so the result is the load address of the image that
// holds this code, even when that is a library inside another program. Zero means the lookup
// failed.
juce::uint64 ownImageBase()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<void*> (&OSCrashLogCollector::symbolicateFrames), &info) == 0)
        return 0;
    return (juce::uint64) (std::uintptr_t) info.dli_fbase;
}

juce::String describeFrame (const CrashHandler::CrashInfo& info, juce::uint64 frame, juce::uint64 ownBase)
{
    // The first comparison guards the unsigned subtraction in the second, which would wrap for a
    // frame below the base.
    const bool outsideModule = frame < info.moduleBase || frame - info.moduleBase >= moduleSpan;

    // Such a frame can't be moved to the running image, so it is looked up at its recorded address
    // and printed as plain hex when no symbol is found.
    if (info.moduleBase == 0 || outsideModule || ownBase == 0)
    {
        Dl_info symbol {};
        if (::dladdr (reinterpret_cast<void*> ((std::uintptr_t) frame), &symbol) != 0 && symbol.dli_sname != nullptr)
            return lastPathComponent (symbol.dli_fname) + "!" + juce::String::fromUTF8 (symbol.dli_sname);

        return "0x" + hexLower16 (frame);
    }

    // The image may load at a different address in each run, so the offset is what carries over.
    // With a recorded base of 0x100000000, frame 0x100004000 has offset 0x4000; an image now at
    // 0x104000000 is asked about 0x104004000.
    const auto offset = frame - info.moduleBase;
    const auto address = ownBase + offset;

    Dl_info symbol {};
    if (::dladdr (reinterpret_cast<void*> ((std::uintptr_t) address), &symbol) != 0 && symbol.dli_sname != nullptr)
    {
        auto text = lastPathComponent (symbol.dli_fname) + "!" + juce::String::fromUTF8 (symbol.dli_sname);
        // dladdr reports the symbol that starts at or before the address, so the distance from its
        // start shows how far into the function the frame lies.
        const auto start = (juce::uint64) (std::uintptr_t) symbol.dli_saddr;
        if (address != start)
            text << "+0x" << hexLower (address - start);
        return text;
    }

    return info.moduleName + "+0x" + hexLower (offset);
}
} // namespace

//==============================================================================
OSCrashLogCollector::CollectionThread::CollectionThread (juce::Time time, Callback onComplete, juce::File folder)
    : juce::Thread ("CrashLogCollector"),
      crashTime (time),
      callback (std::move (onComplete)),
      reportsFolder (std::move (folder))
{
}

OSCrashLogCollector::CollectionThread::~CollectionThread()
{
    // Waits without a time limit for run() to finish, so the last reference must not be dropped on
    // this thread itself. run() hands its own reference to the message-thread completion for that
    // reason.
    stopThread (-1);
}

void OSCrashLogCollector::CollectionThread::setSelf (std::shared_ptr<CollectionThread> self)
{
    selfReference = std::move (self);
}

void OSCrashLogCollector::CollectionThread::launch (juce::Time time, Callback onComplete, juce::File folder)
{
    auto thread = std::make_shared<CollectionThread> (time, std::move (onComplete), std::move (folder));
    // The self reference must be set before the start: the local pointer ends with this function,
    // and run() moves the stored one out.
    thread->setSelf (thread);
    thread->startThread (juce::Thread::Priority::normal);
}

void OSCrashLogCollector::CollectionThread::run()
{
    CrashHandler::prepareThreadForCrashes();
    auto data = collectSync (crashTime, reportsFolder);

    // Moving both members out breaks the ownership cycle, so the object can be destroyed once the
    // completion lets go of self.
    auto onComplete = std::move (callback);
    auto self = std::move (selfReference);

    lumora::detail::finishOnMessageThread (std::move (self),
                                           [onComplete = std::move (onComplete), data = std::move (data)]
                                           {
                                               if (onComplete)
                                                   onComplete (data);
                                           });
}

//==============================================================================
juce::File OSCrashLogCollector::getSystemReportsFolder()
{
    return lumora::paths::getSystemCrashReportsDirectory();
}

OSCrashLogCollector::CrashLogData OSCrashLogCollector::collectSync (juce::Time crashTime)
{
    return collectSync (crashTime, getSystemReportsFolder());
}

OSCrashLogCollector::CrashLogData OSCrashLogCollector::collectSync (juce::Time crashTime, const juce::File& reportsFolder)
{
    CrashLogData data;

    const auto record = CrashHandler::parseCrashMarker();
    if (record.valid)
    {
        data.fullTrace = symbolicateFrames (record);
        data.summary = record.getDescription();
        data.found = true;
    }

    // The system report is searched for even when the marker was valid, because it is added to the
    // trace.
    auto reports = findMatchingReports (reportsFolder, crashTime);
    for (int attempt = 0; attempt < extraSearches && reports.isEmpty(); ++attempt)
    {
        // The wait blocks the calling thread, up to three seconds in total, and a stop request
        // doesn't shorten it.
        juce::Thread::sleep (searchIntervalMs);
        reports = findMatchingReports (reportsFolder, crashTime);
    }

    if (reports.isEmpty())
        return data;

    // The list runs from oldest to newest, so the last entry is the most recent report in the
    // window.
    data.reportFile = reports.getLast();
    const auto reportText = data.reportFile.loadFileAsString();

    if (data.found)
    {
        data.fullTrace << "\n\n--- macOS Crash Report (.ips) ---\n" << reportText;
    }
    else
    {
        // Without a marker the report is the only source; found becomes true even if no summary
        // could be parsed from it.
        data.fullTrace = reportText;
        data.summary = parseIpsSummary (reportText);
        data.found = true;
    }

    return data;
}

juce::Array<juce::File> OSCrashLogCollector::findMatchingReports (const juce::File& folder, juce::Time crashTime)
{
    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        return {};

    // An empty name would turn the pattern into "*.ips" and pick up the reports of other programs.
    auto displayName = lumora::getAppDisplayName();
    if (displayName.isEmpty())
        displayName = "Lumora";

    // Keeps the time that was used for filtering, so sorting doesn't read it again from files that
    // may change meanwhile.
    struct Candidate
    {
        juce::File file;
        juce::int64 modified;
    };
    std::vector<Candidate> kept;

    const auto crashMs = crashTime.toMilliseconds();
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, displayName + "*.ips"))
    {
        const auto modified = lumora::files::getModificationTimeMs (file);
        // Both ends are included: for a crash at 100,000 ms, times from 70,000 to 160,000 ms pass.
        if (modified >= crashMs - matchWindowBeforeMs && modified <= crashMs + matchWindowAfterMs)
            kept.push_back ({ file, modified });
    }

    std::stable_sort (kept.begin(), kept.end(),
                      [] (const Candidate& a, const Candidate& b) { return a.modified < b.modified; });

    juce::Array<juce::File> result;
    for (const auto& candidate : kept)
        result.add (candidate.file);
    return result;
}

// Each part is optional. Text that doesn't parse to an object gives an empty summary, and missing
// properties fall back to empty values.
juce::String OSCrashLogCollector::parseIpsSummary (const juce::String& reportText)
{
    // Files in the crash-report folder are outside input: parse them depth-checked.
    const auto root = lumora::json::parseUntrusted (reportText);
    if (! root.isObject())
        return {};

    juce::String summary;

    const auto exception = root.getProperty ("exception", {});
    if (exception.isObject())
    {
        const auto type = exception.getProperty ("type", {}).toString();
        const auto signal = exception.getProperty ("signal", {}).toString();

        summary << type;
        if (signal.isNotEmpty())
            summary << " (" << signal << ")";
    }

    const auto threads = root.getProperty ("threads", {});
    if (const auto* list = threads.getArray())
    {
        for (const auto& thread : *list)
        {
            // A thread without the "triggered" flag counts as not crashed. The loop stops at the
            // first flagged thread, whether or not it has a usable frame.
            if (! thread.isObject() || ! (bool) thread.getProperty ("triggered", false))
                continue;

            const auto frames = thread.getProperty ("frames", {});
            if (const auto* frameList = frames.getArray(); frameList != nullptr && ! frameList->isEmpty())
            {
                const auto& first = frameList->getReference (0);
                if (first.isObject())
                {
                    const auto symbol = first.getProperty ("symbol", {}).toString();
                    if (symbol.isNotEmpty())
                        summary << " in " << symbol;
                }
            }
            break;
        }
    }

    return summary;
}

juce::String OSCrashLogCollector::symbolicateFrames (const CrashHandler::CrashInfo& info)
{
    // With no frames but a known crash address, a copy with that address as its single frame is
    // formatted instead. The copy's list isn't empty, so this recurses only once.
    if (info.frames.empty() && info.crashAddress != 0)
    {
        auto withCrashAddress = info;
        withCrashAddress.frames = { info.crashAddress };
        withCrashAddress.frameCount = 1;
        return symbolicateFrames (withCrashAddress);
    }

    using Info = CrashHandler::CrashInfo;
    juce::String text;

    text << Info::getSignalName (info.signalNumber);
    if (info.signalCode != 0)
    {
        const auto codeText = Info::getSignalCodeDescription (info.signalNumber, info.signalCode);
        if (codeText.isNotEmpty())
            text << " (" << codeText << ")";
    }
    text << "\n";

    if (info.hasFaultAddress)
        text << "Fault address: 0x" << hexLower16 (info.faultAddress) << "\n";

    if (info.crashAddress != 0)
        text << "Crash PC: 0x" << hexLower16 (info.crashAddress) << "\n";

    if (info.threadId != 0)
    {
        text << "Thread: 0x" << hexLower (info.threadId);
        if (info.threadName.isNotEmpty())
            text << " (" << info.threadName << ")";
        text << "\n";
    }

    if (info.uptimeSeconds > 0)
        text << "Uptime: " << info.uptimeSeconds << " seconds\n";

    const auto& registerNames = info.registers.getAllKeys();
    const auto& registerValues = info.registers.getAllValues();
    if (! registerNames.isEmpty())
    {
        text << "\nRegisters (" << juce::String (lumora::build::architecture).toUpperCase() << "):\n";
        for (int i = 0; i < registerNames.size(); ++i)
        {
            // The register values are already text and are inserted as they stand after the "0x".
            text << "  " << registerNames[i] << "=0x" << registerValues[i];
            // Breaks the line after every third register and after the last one, so four registers
            // give a line of three and a line of one.
            if (i % 3 == 2 || i == registerNames.size() - 1)
                text << "\n";
        }
    }

    text << "\n";

    const juce::String runningVersion (lumora::build::versionText);
    const juce::String runningArchitecture (lumora::build::architecture);

    if (info.frames.empty())
    {
        text << "No stack trace available\n";
        return text;
    }

    // Symbols of another build would sit at other offsets, so only module offsets are printed,
    // which can be matched against the right binary later. A record with no version skips this
    // check.
    if (info.version.isNotEmpty() && info.version != runningVersion)
    {
        text << "WARNING: Crash occurred on version " << info.version << " but current binary is "
             << runningVersion << ". Symbols may be incorrect.\n\n";
        text << "Raw stack offsets (module: " << info.moduleName << ", base: 0x" << hexLower16 (info.moduleBase) << "):\n";
        for (const auto frame : info.frames)
            text << "  " << info.moduleName << "+0x" << hexLower (frame - info.moduleBase) << "\n";
        return text;
    }

    // Code for another architecture has a different layout, so frames stay raw addresses. This is
    // reached only when the versions agree or the record has none.
    if (info.architecture.isNotEmpty() && info.architecture != runningArchitecture)
    {
        text << "WARNING: Crash occurred on " << info.architecture << " but current binary is "
             << runningArchitecture << ". Cannot symbolicate.\n\n";
        for (const auto frame : info.frames)
            text << "  0x" << hexLower16 (frame) << "\n";
        return text;
    }

    const auto ownBase = ownImageBase();
    const auto n = (int) info.frames.size();

    text << "Stack trace:\n";
    for (int i = 0; i < n; ++i)
    {
        // Long traces keep the first 20 and last 5 frames. With n = 30, frames 0 to 19 are
        // printed, 5 are reported as omitted, and i jumps to 25, which this same pass prints. The
        // limit of 26 ensures that at least one frame is left out.
        if (n >= 26 && i == 20)
        {
            text << "  ... " << (n - 25) << " frames omitted ...\n";
            i = n - 5;
        }

        text << "  " << describeFrame (info, info.frames[(size_t) i], ownBase) << "\n";
    }

    return text;
}
