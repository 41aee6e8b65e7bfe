/*
 * Checks OSCrashLogCollector from its separate steps up to a whole collection. The first tests
 * cover picking report files by name and time and boiling a JSON report down to one line. The next
 * group turns hand-built crash records into text and compares it with exact lines, including
 * symbols looked up in the running test binary itself. The last group writes a crash marker,
 * report files or both into temporary folders and runs the full collection, synchronously and in
 * the background. A single fixed crash time ties records, markers and file times together.
 */
#include <gtest/gtest.h>

#include "Support/CrashTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/OSCrashLogCollector.h"

#include <csignal>
#include <dlfcn.h>
#include <thread>

using Collector = OSCrashLogCollector;
using Info = CrashHandler::CrashInfo;

namespace
{
// Seconds turned into milliseconds. The juce::int64 keeps the product, about 1.7 * 10^12, from
// overflowing an int. The same second appears in recordWithFrames and validMarker.
const juce::Time crashTime (juce::int64 (1709900000) * 1000);

// The modification time is set after the text, because writing the file would reset it. Report
// matching goes by this time, so the order matters.
juce::File writeReport (const juce::File& folder, const juce::String& name, const juce::String& text, juce::int64 modifiedMs)
{
    const auto file = folder.getChildFile (name);
    file.replaceWithText (text);
    lumora::test::setModificationTimeMs (file, modifiedMs);
    return file;
}

// Blank lines are kept as empty entries, so tests can address a line by its fixed index.
juce::StringArray linesOf (const juce::String& text)
{
    juce::StringArray lines;
    lines.addLines (text);
    return lines;
}

// Load address of the image that holds the collector's code, as dladdr reports it. Returns 0 when
// the lookup fails, which the caller rules out before computing an offset.
juce::uint64 ownBase()
{
    Dl_info info {};
    if (::dladdr (reinterpret_cast<void*> (&OSCrashLogCollector::symbolicateFrames), &info) == 0)
        return 0;
    return (juce::uint64) (std::uintptr_t) info.dli_fbase;
}

// Gives the tests a real function whose name is known. Its address can change with each load, so
// expectations are built from the live value and not from a constant.
juce::uint64 addressOfParseIpsSummary()
{
    return (juce::uint64) reinterpret_cast<std::uintptr_t> (&OSCrashLogCollector::parseIpsSummary);
}

// Frame i holds 0x10 + i, which makes each output line traceable to its index. Tests that replace
// the frames afterwards also set frameCount, as the two are separate fields.
Info recordWithFrames (int count)
{
    Info info;
    info.signalNumber = SIGSEGV;
    info.crashTime = 1709900000;
    info.valid = true;
    for (int i = 0; i < count; ++i)
        info.frames.push_back ((juce::uint64) (0x10 + i)); // nothing lives there: raw addresses
    info.frameCount = count;
    return info;
}

// The idle thread comes first on purpose: reading the first thread instead of the triggered one
// would yield "idle".
const char* const sampleReport = R"({"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"},)"
                                 R"("threads":[{"frames":[{"symbol":"idle"}]},{"triggered":true,"frames":[{"symbol":"crashHere"}]}]})";
} // namespace

//==============================================================================
TEST (OSCrashReports, MissingFolderGivesNoReports)
{
    lumora::test::TempFolder temp;
    EXPECT_TRUE (Collector::findMatchingReports (temp.child ("nope"), crashTime).isEmpty());
    EXPECT_TRUE (Collector::findMatchingReports (juce::File(), crashTime).isEmpty());
}

// The accepted window runs from 30 s before the crash to 60 s after it, both ends included. Files
// are created out of time order, so the expected order early, middle, late shows sorting by
// modification time, oldest first.
TEST (OSCrashReports, MatchWindowNameAndOrder)
{
    lumora::test::TempFolder temp;
    const auto folder = temp.get();
    const auto t = crashTime.toMilliseconds();

    const auto late = writeReport (folder, "Lumora_late.ips", "{}", t + 60000);
    const auto early = writeReport (folder, "Lumora_early.ips", "{}", t - 30000);
    const auto middle = writeReport (folder, "Lumora-2024-03-08.ips", "{}", t + 5);
    // This file and the next miss the window by a single millisecond, one at each end.
    writeReport (folder, "Lumora_tooEarly.ips", "{}", t - 30001);
    writeReport (folder, "Lumora_tooLate.ips", "{}", t + 60001);
    writeReport (folder, "Lumora_lastYear.ips", "{}", t - juce::int64 (365) * 24 * 3600 * 1000);
    // These two and the nested file carry the exact crash time, so only the prefix, the extension
    // or the folder depth can exclude them.
    writeReport (folder, "OtherApp_crash.ips", "{}", t);
    writeReport (folder, "Lumora_crash.txt", "{}", t);
    ASSERT_TRUE (folder.getChildFile ("sub").createDirectory());
    writeReport (folder.getChildFile ("sub"), "Lumora_nested.ips", "{}", t);

    const auto found = Collector::findMatchingReports (folder, crashTime);
    ASSERT_EQ (found.size(), 3);
    EXPECT_EQ (found[0], early);
    EXPECT_EQ (found[1], middle);
    EXPECT_EQ (found[2], late);
}

TEST (OSCrashReports, SummaryOfASystemReport)
{
    struct Case
    {
        const char* json;
        const char* summary;
    };

    // The summary is the exception type, then the signal in brackets if not empty, then " in " and
    // the first symbol of the triggered thread. Missing parts are just left out, so a report with
    // no exception gives " in onlySymbol" with its leading space. Where two threads are triggered,
    // only the first counts: its symbol is empty, and "second" is not used instead.
    const Case cases[] = {
        { sampleReport, "EXC_BAD_ACCESS (SIGSEGV) in crashHere" },
        { R"({"exception":{"type":"EXC_CRASH"}})", "EXC_CRASH" },
        { R"({"exception":{"type":"EXC_CRASH","signal":""}})", "EXC_CRASH" },
        { R"({"exception":{"type":"EXC_BAD_ACCESS"},"threads":[{"triggered":true,"frames":[]}]})", "EXC_BAD_ACCESS" },
        { R"({"exception":{"type":"EXC_BAD_ACCESS"},"threads":[{"triggered":true,"frames":[{"imageOffset":4}]}]})", "EXC_BAD_ACCESS" },
        { R"({"exception":{"type":"X"},"threads":[{"frames":[{"symbol":"notMe"}]}]})", "X" },
        { R"({"exception":{"type":"X"},"threads":[{"triggered":true,"frames":[{"symbol":""}]},{"triggered":true,"frames":[{"symbol":"second"}]}]})", "X" },
        { R"({"threads":[{"triggered":true,"frames":[{"symbol":"onlySymbol"}]}]})", " in onlySymbol" },
        { R"({"exception":"not an object"})", "" },
        { "{}", "" },
        { "", "" },
        { "not json at all", "" },
        { "[1, 2, 3]", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (Collector::parseIpsSummary (c.json), c.summary) << c.json;

    // A hostile report nested far deeper than any real one is refused, not parsed to a crash.
    const auto deep = "{\"exception\":" + juce::String::repeatedString ("[", 100000) + "}";
    EXPECT_EQ (Collector::parseIpsSummary (deep), "");
}

//==============================================================================
TEST (OSCrashSymbolication, HeaderLinesAndRegisters)
{
    Info info = recordWithFrames (1);
    info.signalCode = SEGV_ACCERR;
    info.hasFaultAddress = true;
    info.faultAddress = 0xABC;
    info.crashAddress = 0x7fff00001234ull;
    info.threadId = 0x1A2B;
    info.threadName = "Render";
    info.uptimeSeconds = 42;
    // Register values are stored as finished hex text and come out unchanged, in upper case. The
    // numeric fields are formatted by the collector in lower case, so 0xABC becomes
    // 0x0000000000000abc.
    for (int i = 0; i < 33; ++i)
        info.registers.set ("x" + juce::String (i), juce::String::toHexString (i).toUpperCase().paddedLeft ('0', 16));

    // Fixed layout: five header lines, a blank and the register title fill indices 0 to 6. The 33
    // registers at three to a line take 11 lines, 7 to 17, and the trace title follows a blank at
    // 19. A header line added or dropped shifts every index after it.
    const auto lines = linesOf (Collector::symbolicateFrames (info));

    EXPECT_EQ (lines[0], "SIGSEGV (invalid permissions)");
    EXPECT_EQ (lines[1], "Fault address: 0x0000000000000abc");
    EXPECT_EQ (lines[2], "Crash PC: 0x00007fff00001234");
    EXPECT_EQ (lines[3], "Thread: 0x1a2b (Render)");
    EXPECT_EQ (lines[4], "Uptime: 42 seconds");
    EXPECT_EQ (lines[5], "");
    EXPECT_EQ (lines[6], "Registers (" + juce::String (lumora::build::architecture).toUpperCase() + "):");
    for (int row = 0; row < 11; ++row)
    {
        juce::String expected;
        // Row 3, for example, expects x9, x10 and x11, with x10 ending in 000A.
        for (int i = row * 3; i < row * 3 + 3; ++i)
            expected << "  x" << i << "=0x" << juce::String::toHexString (i).toUpperCase().paddedLeft ('0', 16);
        EXPECT_EQ (lines[7 + row], expected);
    }
    EXPECT_EQ (lines[18], "");
    EXPECT_EQ (lines[19], "Stack trace:");
    EXPECT_EQ (lines[20], "  0x0000000000000010");
}

// Four registers make one full line and one with a single entry, without padding. The value "1"
// also shows that short register text is not filled up with zeros.
TEST (OSCrashSymbolication, LastRegisterLineMayBeShort)
{
    Info info = recordWithFrames (0);
    info.registers.set ("rax", "1");
    info.registers.set ("rbx", "2");
    info.registers.set ("rcx", "3");
    info.registers.set ("rdx", "4");

    const auto text = Collector::symbolicateFrames (info);
    EXPECT_TRUE (text.contains ("\n  rax=0x1  rbx=0x2  rcx=0x3\n  rdx=0x4\n\nNo stack trace available\n"));
}

TEST (OSCrashSymbolication, LongTracesKeepTheFirstTwentyAndLastFive)
{
    struct Case
    {
        int frames;
        int omitted; // 0: no omission line
    };

    // 25 frames are the most that are listed in full; 26 already lose one. With 62, frames 0 to 19
    // and 57 to 61 stay and 37 are dropped.
    for (const auto c : { Case { 25, 0 }, Case { 26, 1 }, Case { 30, 5 }, Case { 62, 37 } })
    {
        const auto lines = linesOf (Collector::symbolicateFrames (recordWithFrames (c.frames)));
        // indexOf gives -1 when the title is missing, which turns into 0 here and fails the
        // assertion below.
        const int start = lines.indexOf ("Stack trace:") + 1;
        ASSERT_GT (start, 0);

        juce::StringArray frameLines;
        for (int i = start; i < lines.size(); ++i)
            if (lines[i].isNotEmpty())
                frameLines.add (lines[i]);

        // Frame indices expected in the output: for 30 frames these are 0 to 19 and 25 to 29.
        std::vector<int> listed;
        for (int i = 0; i < c.frames; ++i)
            if (c.omitted == 0 || i < 20 || i >= c.frames - 5)
                listed.push_back (i);

        ASSERT_EQ (frameLines.size(), (int) listed.size() + (c.omitted > 0 ? 1 : 0)) << c.frames;

        int line = 0;
        for (size_t k = 0; k < listed.size(); ++k)
        {
            // The omission line sits after the twentieth listed frame. The first frame behind it
            // is then frames - 5; for 30 frames that is index 25, printed as 0x10 + 25 = 0x29.
            if (c.omitted > 0 && k == 20)
            {
                EXPECT_EQ (frameLines[line++], "  ... " + juce::String (c.omitted) + " frames omitted ...");
            }
            EXPECT_EQ (frameLines[line++], "  0x" + juce::String::toHexString (0x10 + listed[k]).paddedLeft ('0', 16));
        }
    }
}

TEST (OSCrashSymbolication, NoFrames)
{
    Info info = recordWithFrames (0);
    EXPECT_TRUE (Collector::symbolicateFrames (info).endsWith ("\nNo stack trace available\n"));

    // With no frames recorded, a non-zero crash address serves as the only stack entry. The full
    // comparison also shows that unset fields produce no header lines.
    info.crashAddress = 0x20;
    const auto text = Collector::symbolicateFrames (info);
    EXPECT_EQ (text, "SIGSEGV\nCrash PC: 0x0000000000000020\n\nStack trace:\n  0x0000000000000020\n");
}

// Only works while the running build's version differs from 1.0.8, since the warning depends on
// that mismatch.
TEST (OSCrashSymbolication, OtherVersionGivesRawOffsets)
{
    Info info = recordWithFrames (0);
    info.version = "1.0.8";
    info.architecture = "some-other-cpu"; // the version warning still wins
    info.moduleName = "Lumora";
    info.moduleBase = 0x1000;
    // Offsets are address minus base: 0x1234 - 0x1000 gives 0x234. The second address lies below
    // the base, so the unsigned subtraction wraps around to 0xfffffffffffff800.
    info.frames = { 0x1234, 0x0800 };
    info.frameCount = 2;

    const auto text = Collector::symbolicateFrames (info);
    EXPECT_TRUE (text.contains ("\n\nWARNING: Crash occurred on version 1.0.8 but current binary is " + juce::String (lumora::build::versionText)
                                + ". Symbols may be incorrect.\n\n"
                                "Raw stack offsets (module: Lumora, base: 0x0000000000001000):\n"
                                "  Lumora+0x234\n"
                                "  Lumora+0xfffffffffffff800\n"))
        << text;
    EXPECT_FALSE (text.contains ("Stack trace:"));
}

TEST (OSCrashSymbolication, OtherArchitectureIsNotSymbolicated)
{
    Info info = recordWithFrames (0);
    // The version matches the running build, so the version warning, which would take precedence,
    // stays out of the way.
    info.version = lumora::build::versionText;
    // Yields an architecture unlike the current one on any machine: x86_64 on arm64, and arm64
    // everywhere else.
    info.architecture = juce::String (lumora::build::architecture) == "arm64" ? "x86_64" : "arm64";
    // A real function address, which could be resolved; the raw number in the output therefore
    // shows that no lookup took place.
    info.frames = { addressOfParseIpsSummary() };
    info.frameCount = 1;

    const auto text = Collector::symbolicateFrames (info);
    EXPECT_TRUE (text.contains ("WARNING: Crash occurred on " + info.architecture + " but current binary is "
                                + lumora::build::architecture + ". Cannot symbolicate.\n\n  0x"
                                + juce::String::toHexString ((juce::int64) addressOfParseIpsSummary()).paddedLeft ('0', 16) + "\n"))
        << text;
}

// A frame from the crashed run is resolved by its distance from the recorded base, applied to the
// base of the running image. The test builds frames at known distances from an invented base and
// expects the matching function names.
TEST (OSCrashSymbolication, FramesAreRebasedOntoTheRunningImage)
{
    const auto base = ownBase();
    ASSERT_NE (base, 0u);
    const auto function = addressOfParseIpsSummary();
    const auto offset = function - base;
    const auto executableName = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();

    Info info = recordWithFrames (0);
    info.moduleName = "Lumora";
    info.moduleBase = 0x500000000000ull; // where the image was loaded in the crashed run
    // The start of the function, which prints without an offset, then 4 bytes into it, then a
    // distance just under 256 MiB. The last still counts as inside the module but has no symbol
    // there, so it falls back to the recorded module name and offset.
    info.frames = { info.moduleBase + offset, info.moduleBase + offset + 4, info.moduleBase + 0x0FFFFFF0 };
    info.frameCount = 3;

    const auto lines = linesOf (Collector::symbolicateFrames (info));
    const int start = lines.indexOf ("Stack trace:") + 1;
    ASSERT_GT (start, 0);

    // Resolved frames carry the name of the running executable, not the module name from the
    // record.
    EXPECT_TRUE (lines[start].startsWith ("  " + executableName + "!")) << lines[start];
    EXPECT_TRUE (lines[start].contains ("parseIpsSummary")) << lines[start];
    EXPECT_FALSE (lines[start].contains ("+0x")) << lines[start];

    EXPECT_TRUE (lines[start + 1].contains ("parseIpsSummary")) << lines[start + 1];
    EXPECT_TRUE (lines[start + 1].endsWith ("+0x4")) << lines[start + 1];

    // Nothing of the running image lives at that offset.
    EXPECT_EQ (lines[start + 2], "  Lumora+0xffffff0");
}

TEST (OSCrashSymbolication, FramesOutsideTheRecordedModuleAreLookedUpDirectly)
{
    const auto function = addressOfParseIpsSummary();
    const auto executableName = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();

    Info info = recordWithFrames (0);
    info.moduleName = "Lumora";
    // At exactly this distance a frame no longer belongs to the module, so its address is looked
    // up as it stands. Moving it onto the running image's base would miss the function.
    info.moduleBase = function - 0x10000000; // the frame lies exactly 256 MiB above the base
    info.frames = { function, 0x10 };
    info.frameCount = 2;

    const auto lines = linesOf (Collector::symbolicateFrames (info));
    const int start = lines.indexOf ("Stack trace:") + 1;
    ASSERT_GT (start, 0);
    EXPECT_TRUE (lines[start].startsWith ("  " + executableName + "!")) << lines[start];
    EXPECT_TRUE (lines[start].contains ("parseIpsSummary")) << lines[start];
    EXPECT_FALSE (lines[start].contains ("+0x"));
    // This address lies below the base and matches nothing in the process, so it is printed bare,
    // with no module name.
    EXPECT_EQ (lines[start + 1], "  0x0000000000000010");
}

//==============================================================================
namespace
{
// Signal 11 with code 1 is what the tests below expect as "SIGSEGV (address not mapped)". The
// frame is written as 16 hex digits without a prefix.
const char* const validMarker = "LUMORA_CRASH\nsignal:11\npid:42\ntime:1709900000\nsigcode:1\nframecount:1\nframe:0000000000000010\n";

// Member order matters: both paths are derived from temp, and the folder override takes dumps, so
// each must be declared after what it uses. Destruction runs in reverse, which ends the override
// before the temporary folder goes.
struct CollectorFixture
{
    lumora::test::TempFolder temp;
    juce::File dumps = temp.child ("CrashDumps");
    juce::File reports = temp.child ("DiagnosticReports");
    lumora::test::ScopedCrashDumpsFolder folder { dumps };

    CollectorFixture()
    {
        dumps.createDirectory();
        reports.createDirectory();
    }

    void writeMarker (const char* text) { CrashHandler::getClaimedCrashMarkerPath().replaceWithText (text); }
};
} // namespace

// Both reports lie within the window and the later one is used. The marker supplies the summary
// even though the report has one too, and the trace joins the symbolicated record with the raw
// report text.
TEST (OSCrashCollection, MarkerAndReportAreCombined)
{
    CollectorFixture f;
    f.writeMarker (validMarker);
    const auto t = crashTime.toMilliseconds();
    writeReport (f.reports, "Lumora_older.ips", "older", t - 1000);
    const auto newer = writeReport (f.reports, "Lumora_newer.ips", sampleReport, t + 1000);

    const auto data = Collector::collectSync (crashTime, f.reports);
    // Parsed after the collection, so the comparison below also relies on the marker still being
    // there.
    const auto record = CrashHandler::parseCrashMarker();

    EXPECT_TRUE (data.found);
    EXPECT_EQ (data.summary, "SIGSEGV (address not mapped)");
    EXPECT_EQ (data.reportFile, newer);
    EXPECT_EQ (data.fullTrace, Collector::symbolicateFrames (record) + "\n\n--- macOS Crash Report (.ips) ---\n" + sampleReport);
}

// With no marker the summary comes from the report's JSON, and the trace is the file's text as it
// stands, without a separator heading.
TEST (OSCrashCollection, ReportAloneGivesItsSummary)
{
    CollectorFixture f;
    const auto report = writeReport (f.reports, "Lumora_x.ips", sampleReport, crashTime.toMilliseconds());

    const auto data = Collector::collectSync (crashTime, f.reports);
    EXPECT_TRUE (data.found);
    EXPECT_EQ (data.summary, "EXC_BAD_ACCESS (SIGSEGV) in crashHere");
    EXPECT_EQ (data.fullTrace, sampleReport);
    EXPECT_EQ (data.reportFile, report);
}

// Having a marker does not cut the search for a report short. The time is checked only from below,
// with 100 ms of slack, so a slow machine cannot fail it.
TEST (OSCrashCollection, MarkerAloneAfterFourSearches)
{
    CollectorFixture f;
    f.writeMarker (validMarker);

    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto data = Collector::collectSync (crashTime, f.reports);
    const auto waited = juce::Time::getMillisecondCounterHiRes() - started;

    EXPECT_TRUE (data.found);
    EXPECT_EQ (data.summary, "SIGSEGV (address not mapped)");
    EXPECT_EQ (data.fullTrace, Collector::symbolicateFrames (CrashHandler::parseCrashMarker()));
    EXPECT_EQ (data.reportFile, juce::File());
    EXPECT_GE (waited, 2900.0); // three waits of a second between the four searches
}

TEST (OSCrashCollection, NothingFound)
{
    CollectorFixture f;
    // The marker file exists but lacks its signal line, so this covers rejection of an incomplete
    // record, not just an absent one.
    f.writeMarker ("LUMORA_CRASH\npid:42\ntime:1709900000\n"); // not valid: no signal

    const auto data = Collector::collectSync (crashTime, f.reports);
    EXPECT_FALSE (data.found);
    EXPECT_TRUE (data.summary.isEmpty());
    EXPECT_TRUE (data.fullTrace.isEmpty());
}

TEST (OSCrashCollection, ReportWrittenDuringTheWaitIsFound)
{
    CollectorFixture f;
    const auto reports = f.reports;
    std::thread writer ([reports]
    {
        // Lands between the second search at about 1 s and the third at about 2 s. The report must
        // therefore be picked up by a later search, not by the first.
        juce::Thread::sleep (1300);
        writeReport (reports, "Lumora_slow.ips", R"({"exception":{"type":"EXC_CRASH"}})", crashTime.toMilliseconds());
    });

    const auto data = Collector::collectSync (crashTime, f.reports);
    // Joined before the checks, so the thread has finished with the folder before the fixture is
    // destroyed.
    writer.join();

    EXPECT_TRUE (data.found);
    EXPECT_EQ (data.summary, "EXC_CRASH");
}

TEST (OSCrashCollection, BackgroundCollectionCompletesOnTheMessageThread)
{
    CollectorFixture f;
    writeReport (f.reports, "Lumora_bg.ips", sampleReport, crashTime.toMilliseconds());

    bool called = false;
    bool onMessageThread = false;
    Collector::CrashLogData received;

    // launch returns before the result is there, and the callback is delivered through the message
    // loop, so the test has to pump messages for it to run. The callback and the pump share the
    // message thread, which is why a plain bool is enough to signal completion.
    Collector::CollectionThread::launch (crashTime, [&] (Collector::CrashLogData data)
    {
        called = true;
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        received = std::move (data);
    }, f.reports);

    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return called; }, 10000));
    EXPECT_TRUE (onMessageThread);
    EXPECT_TRUE (received.found);
    EXPECT_EQ (received.summary, "EXC_BAD_ACCESS (SIGSEGV) in crashHere");
}
