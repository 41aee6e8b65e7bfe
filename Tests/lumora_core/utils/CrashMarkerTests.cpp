/*
 * Checks the crash marker, a text record of "key:value" lines, from both ends without crashing the
 * process. Marker texts go through parseCrashMarkerText or, from disk, parseCrashMarker, and come
 * back as a CrashInfo whose fields are compared one by one; descriptions are tested on records
 * filled in by hand. The writer's tests fill a MarkerFields, let formatMarker print it into a
 * fixed buffer, and in two cases hand the result back to the parser, so that writer and reader are
 * held to the same format. Tests that write marker files do so inside a temporary folder.
 */
#include <gtest/gtest.h>

#include "Support/CrashTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

using Info = CrashHandler::CrashInfo;
using lumora::test::RecordingLogger;

namespace
{
// What the parser has to return for input it does not accept as a marker at all: no field may keep
// anything picked up from the text. The checks are non-fatal, so one call reports each field that
// differs.
void expectDefaultRecord (const Info& info)
{
    EXPECT_FALSE (info.valid);
    EXPECT_EQ (info.signalNumber, 0);
    EXPECT_EQ (info.exceptionCode, 0u);
    EXPECT_EQ (info.pid, 0);
    EXPECT_EQ (info.crashTime, 0);
    EXPECT_TRUE (info.moduleName.isEmpty());
    EXPECT_EQ (info.moduleBase, 0u);
    EXPECT_EQ (info.frameCount, 0);
    EXPECT_TRUE (info.frames.empty());
    EXPECT_TRUE (info.version.isEmpty());
    EXPECT_EQ (info.faultAddress, 0u);
    EXPECT_FALSE (info.hasFaultAddress);
    EXPECT_EQ (info.signalCode, 0);
    EXPECT_EQ (info.crashAddress, 0u);
    EXPECT_TRUE (info.accessType.isEmpty());
    EXPECT_TRUE (info.architecture.isEmpty());
    EXPECT_EQ (info.threadId, 0u);
    EXPECT_TRUE (info.threadName.isEmpty());
    EXPECT_EQ (info.uptimeSeconds, 0);
    EXPECT_EQ (info.registers.size(), 0);
}

// Numbers come in two notations: signal, pid, time, sigcode, uptime and framecount are decimal,
// while addresses, thread and register values are hexadecimal without a prefix. The last frame is
// in lower case on purpose, since both cases have to be read. framecount agrees with the two frame
// lines, so parsing this text meets no truncated trace.
const char* const fullX86Marker =
    "LUMORA_CRASH\n"
    "signal:11\n"
    "pid:4242\n"
    "time:1709900000\n"
    "version:1.3.2\n"
    "arch:x86_64\n"
    "sigcode:1\n"
    "faultaddr:0000000000000010\n"
    "crashaddr:000055D0DEADBEEF\n"
    "thread:1A2B\n"
    "threadname:Render Worker\n"
    "uptime:93\n"
    "module:Lumora\n"
    "modulebase:000055D0D0000000\n"
    "reg_rax:0000000000000001\n"
    "reg_rip:000055D0DEADBEEF\n"
    "framecount:2\n"
    "frame:000055D0DEADBEEF\n"
    "frame:000055d0d0001234\n";
} // namespace

TEST (CrashMarkerParsing, MinimalMarkerIsValidAndNamed)
{
    // A record needs no thread, module, register or frame lines to count as valid; the first line,
    // a signal and a plausible time are enough. The description is put together from two lines:
    // signal 11 gives the name, sigcode 1 the text in brackets.
    const auto info = CrashHandler::parseCrashMarkerText ("LUMORA_CRASH\nsignal:11\npid:42\ntime:1709900000\nsigcode:1\n");

    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.signalNumber, 11);
    EXPECT_EQ (info.pid, 42);
    EXPECT_EQ (info.crashTime, 1709900000);
    EXPECT_EQ (info.signalCode, 1);
    EXPECT_EQ (info.getDescription(), "SIGSEGV (address not mapped)");
}

TEST (CrashMarkerParsing, EveryFieldOfAFullMarker)
{
    const auto info = CrashHandler::parseCrashMarkerText (fullX86Marker);

    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.signalNumber, 11);
    EXPECT_EQ (info.pid, 4242);
    EXPECT_EQ (info.crashTime, 1709900000);
    EXPECT_EQ (info.version, "1.3.2");
    EXPECT_EQ (info.architecture, "x86_64");
    EXPECT_EQ (info.signalCode, 1);
    EXPECT_TRUE (info.hasFaultAddress);
    // Read as hexadecimal although the text has no 0x: the digits 10 stand for sixteen. The thread
    // id below works the same way, 1A2B being 6699.
    EXPECT_EQ (info.faultAddress, 0x10u);
    EXPECT_EQ (info.crashAddress, 0x55D0DEADBEEFull);
    EXPECT_EQ (info.threadId, 0x1A2Bu);
    EXPECT_EQ (info.threadName, "Render Worker");
    EXPECT_EQ (info.uptimeSeconds, 93);
    EXPECT_EQ (info.moduleName, "Lumora");
    EXPECT_EQ (info.moduleBase, 0x55D0D0000000ull);
    ASSERT_EQ (info.registers.size(), 2);
    // The key is what follows "reg_", kept in the order of the lines. Lookup ignores case, so
    // "RIP" finds "rip", and the value stays the text from the marker instead of becoming a
    // number.
    EXPECT_EQ (info.registers.getAllKeys()[0], "rax");
    EXPECT_EQ (info.registers["RIP"], "000055D0DEADBEEF");
    EXPECT_EQ (info.frameCount, 2);
    ASSERT_EQ (info.frames.size(), 2u);
    EXPECT_EQ (info.frames[0], 0x55D0DEADBEEFull);
    EXPECT_EQ (info.frames[1], 0x55D0D0001234ull);
}

TEST (CrashMarkerParsing, ValidityCases)
{
    struct Case
    {
        const char* text;
        bool valid;
        // Checked for invalid records too, because it shows how far the parser got: zero when the
        // text was refused or the time was out of range, the real time when something else was
        // missing.
        juce::int64 crashTime;
    };

    // The time has to lie from 1577836800, the first second of 2020 in UTC, to 4102444800, the
    // first second of 2100, both included; one second outside either end leaves crashTime at zero
    // and the record invalid. An exception code can replace the signal, but a code of zero counts
    // as none. The magic has to open the text in this exact case, though more may follow it on its
    // line. An indented "signal:6" is not recognised as a key, so that record has a time but no
    // signal.
    const Case cases[] = {
        { "", false, 0 },
        { "garbage data", false, 0 },
        { "LUMORA_CRASH\npid:42\ntime:1709900000\n", false, 1709900000 },                 // neither signal nor exception
        { "LUMORA_CRASH\nsignal:11\npid:42\ntime:1\n", false, 0 },                          // before 2020
        { "LUMORA_CRASH\nsignal:11\ntime:1577836799\n", false, 0 },
        { "LUMORA_CRASH\nsignal:11\ntime:1577836800\n", true, 1577836800 },
        { "LUMORA_CRASH\nsignal:11\ntime:4102444800\n", true, 4102444800 },
        { "LUMORA_CRASH\nsignal:11\ntime:4102444801\n", false, 0 },
        { "LUMORA_CRASH\nexception:C0000005\npid:7\ntime:1709900000\n", true, 1709900000 },
        { "LUMORA_CRASH\nexception:00000000\npid:7\ntime:1709900000\n", false, 1709900000 },
        { "LUMORA_CRASH v2\nsignal:6\ntime:1709900000\n", true, 1709900000 }, // the magic need not stand alone
        { "XLUMORA_CRASH\nsignal:6\ntime:1709900000\n", false, 0 },
        { "lumora_crash\nsignal:6\ntime:1709900000\n", false, 0 },
        { "LUMORA_CRASH\n  signal:6\ntime:1709900000\n", false, 1709900000 },               // keys start at column 0
        { "LUMORA_CRASH\nsignal:6\ntime:1709900000\nfutureField:some_value\n", true, 1709900000 },
    };

    for (const auto& c : cases)
    {
        const auto info = CrashHandler::parseCrashMarkerText (c.text);
        EXPECT_EQ (info.valid, c.valid) << c.text;
        EXPECT_EQ (info.crashTime, c.crashTime) << c.text;
    }
}

TEST (CrashMarkerParsing, EmptyAndForeignTextGiveTheDefaultRecord)
{
    expectDefaultRecord (CrashHandler::parseCrashMarkerText (""));
    expectDefaultRecord (CrashHandler::parseCrashMarkerText ("garbage data"));
    // The overload that takes a file has to cope with paths that cannot be read: an empty path, a
    // missing file and a folder give the same default record as foreign text, with no error for
    // the caller to handle.
    expectDefaultRecord (CrashHandler::parseCrashMarker (juce::File()));

    lumora::test::TempFolder temp;
    expectDefaultRecord (CrashHandler::parseCrashMarker (temp.child ("missing")));
    expectDefaultRecord (CrashHandler::parseCrashMarker (temp.get())); // a folder
}

TEST (CrashMarkerParsing, LineEndingsDoNotMatter)
{
    // The parser sees the same record with two other line endings. With "\r\n" a carriage return
    // left on a value would show in the thread and module names; with a lone "\r" a reader that
    // splits at "\n" alone would take the whole marker for one line.
    const juce::String lf (fullX86Marker);
    const auto crlf = CrashHandler::parseCrashMarkerText (lf.replace ("\n", "\r\n"));
    const auto cr = CrashHandler::parseCrashMarkerText (lf.replace ("\n", "\r"));

    for (const auto* info : { &crlf, &cr })
    {
        EXPECT_TRUE (info->valid);
        EXPECT_EQ (info->signalNumber, 11);
        EXPECT_EQ (info->threadName, "Render Worker");
        EXPECT_EQ (info->moduleName, "Lumora");
        EXPECT_EQ (info->registers["rip"], "000055D0DEADBEEF");
        ASSERT_EQ (info->frames.size(), 2u);
        EXPECT_EQ (info->frames[1], 0x55D0D0001234ull);
    }
}

TEST (CrashMarkerParsing, NumberConversions)
{
    // Decimal values skip leading blanks, take an optional sign and stop at the first character
    // that is no digit: "  11abc " gives 11 and "+99" gives 99. Hexadecimal values instead pass
    // over characters that are no hex digits, so the x, dash and underscores drop out: "0x12-34"
    // is read as 01234, that is 0x1234.
    const auto info = CrashHandler::parseCrashMarkerText ("LUMORA_CRASH\n"
                                                          "signal:  11abc \n"
                                                          "sigcode:-6\n"
                                                          "pid:+99\n"
                                                          "uptime:x12\n"
                                                          "time:1709900000\n"
                                                          "exception:0xc0000005\n"
                                                          "thread:0x12-34\n"
                                                          "modulebase:0x0000_7FFF_0000_1000\n");
    EXPECT_EQ (info.signalNumber, 11);
    EXPECT_EQ (info.signalCode, -6);
    EXPECT_EQ (info.pid, 99);
    EXPECT_EQ (info.uptimeSeconds, 0); // no leading digits
    EXPECT_EQ (info.exceptionCode, 0xC0000005u);
    EXPECT_EQ (info.threadId, 0x1234u);
    EXPECT_EQ (info.moduleBase, 0x7FFF00001000ull);
}

TEST (CrashMarkerParsing, LaterLinesOverwriteButFramesAndRegistersAccumulate)
{
    // A repeated key replaces the earlier value, as signal 6 gives way to 11, whereas each frame
    // line adds an entry. Frames are hexadecimal here too, so "frame:10" is 16. The count may
    // follow the frames it announces.
    const auto info = CrashHandler::parseCrashMarkerText ("LUMORA_CRASH\nsignal:6\nsignal:11\ntime:1709900000\n"
                                                          "module:First\nmodule:Second\n"
                                                          "frame:10\nframe:20\nframecount:2\n"
                                                          "reg_rax:1\nreg_RAX:2\nreg_rbx:3\n");
    EXPECT_EQ (info.signalNumber, 11);
    EXPECT_EQ (info.moduleName, "Second");
    ASSERT_EQ (info.frames.size(), 2u);
    EXPECT_EQ (info.frames[0], 0x10u);
    // Three register lines leave two entries, because rax and RAX are the same key. The second
    // value replaces the first in its old place, which is why rbx is found at index 1.
    ASSERT_EQ (info.registers.size(), 2);
    EXPECT_EQ (info.registers["rax"], "2");
    EXPECT_EQ (info.registers.getAllKeys()[1], "rbx");
}

TEST (CrashMarkerParsing, ThirtyThreeArm64RegistersInOrder)
{
    juce::StringArray names;
    // x0 to x28 are 29 names; with the four added below that makes the 33 expected after parsing.
    for (int i = 0; i <= 28; ++i)
        names.add ("x" + juce::String (i));
    names.addArray ({ "fp", "lr", "sp", "pc" });

    juce::String text ("LUMORA_CRASH\nsignal:11\ntime:1709900000\narch:arm64\n");
    // Each register gets a value of its own, counted up from 0x1000, so that a swapped or shifted
    // entry shows: x0 holds 0000000000001000 and pc, at index 32, holds 0000000000001020.
    for (int i = 0; i < names.size(); ++i)
        text << "reg_" << names[i] << ":" << juce::String::toHexString (0x1000 + i).toUpperCase().paddedLeft ('0', 16) << "\n";
    // Two malformed lines, one with an empty register name and one without a colon. Neither may
    // add an entry, or the count of 33 would not hold.
    text << "reg_:0000000000000001\n"   // no name
         << "reg_nocolon\n";

    const auto info = CrashHandler::parseCrashMarkerText (text);
    ASSERT_EQ (info.registers.size(), 33);
    for (int i = 0; i < names.size(); ++i)
    {
        EXPECT_EQ (info.registers.getAllKeys()[i], names[i]);
        EXPECT_EQ (info.registers.getAllValues()[i], juce::String::toHexString (0x1000 + i).toUpperCase().paddedLeft ('0', 16));
    }
}

TEST (CrashMarkerParsing, TruncatedStackTraceIsLoggedOnce)
{
    {
        // Each block has a logger of its own, so the lines counted in one case cannot come from
        // the other.
        RecordingLogger logger;
        const auto info = CrashHandler::parseCrashMarkerText ("LUMORA_CRASH\nsignal:11\ntime:1709900000\nframecount:5\n"
                                                              "frame:0000000000001000\nframe:0000000000002000\n");
        // The record keeps the announced number and the frames really read side by side. Their
        // difference, 5 against 2 here, is what tells a cut trace from a short one.
        EXPECT_EQ (info.frameCount, 5);
        EXPECT_EQ (info.frames.size(), 2u);
        EXPECT_EQ (logger.countContaining ("WARNING: CrashHandler: truncated stack trace - got 2 of 5 frames"), 1);
        // The warning has to be the only line logged, not one for each missing frame.
        EXPECT_EQ (logger.getLines().size(), 1);
    }
    {
        RecordingLogger logger;
        // A trace announced as empty and one whose count matches its frames are both complete, so
        // neither may be logged.
        CrashHandler::parseCrashMarkerText ("LUMORA_CRASH\nsignal:11\ntime:1709900000\nframecount:0\n");
        CrashHandler::parseCrashMarkerText ("LUMORA_CRASH\nsignal:11\ntime:1709900000\nframecount:1\nframe:1\n");
        EXPECT_EQ (logger.getLines().size(), 0);
    }
}

TEST (CrashDescription, Descriptions)
{
    struct Case
    {
        int signal;
        int code;
        juce::uint32 exception;
        const char* accessType;
        const char* expected;
    };

    // A non-zero exception code takes precedence over the signal, as the row with signal 11 and
    // 0xC0000005 shows. The access type is appended for an access violation and ignored for a
    // stack overflow. A signal code adds its text in brackets when it is known for that signal;
    // otherwise the name stands alone, as for SIGFPE with code 2. A number without a name is
    // printed, even a negative one, and only zero for both signal and exception gives "Unknown
    // crash".
    const Case cases[] = {
        { SIGSEGV, 1, 0, "", "SIGSEGV (address not mapped)" },
        { SIGSEGV, 2, 0, "", "SIGSEGV (invalid permissions)" },
        { SIGABRT, 0, 0, "", "SIGABRT" },
        { SIGFPE, 2, 0, "", "SIGFPE" },
        { SIGFPE, 1, 0, "", "SIGFPE (integer divide by zero)" },
        { SIGFPE, 3, 0, "", "SIGFPE (float divide by zero)" },
        { SIGFPE, 7, 0, "", "SIGFPE (invalid float operation)" },
        { SIGILL, 1, 0, "", "SIGILL (illegal opcode)" },
        { SIGILL, 5, 0, "", "SIGILL (privileged opcode)" },
        { SIGBUS, 1, 0, "", "SIGBUS (invalid address alignment)" },
        { SIGBUS, 2, 0, "", "SIGBUS (nonexistent physical address)" },
        { SIGBUS, 3, 0, "", "SIGBUS (object-specific hardware error)" },
        { SIGSEGV, -6, 0, "", "SIGSEGV" },
        { 31, 0, 0, "", "Signal 31" },
        { -3, 0, 0, "", "Signal -3" },
        { 0, 0, 0xC0000005u, "write", "EXCEPTION_ACCESS_VIOLATION (write)" },
        { 11, 1, 0xC0000005u, "", "EXCEPTION_ACCESS_VIOLATION" },
        { 0, 0, 0xC00000FDu, "write", "EXCEPTION_STACK_OVERFLOW" },
        { 0, 0, 0x2FFFFFFEu, "", "abort() / SIGABRT" },
        { 0, 0, 0, "", "Unknown crash" },
    };

    for (const auto& c : cases)
    {
        // A fresh record for each row, so no field carries over from the row before. The valid
        // flag is not set: the description depends on the fields filled in here.
        Info info;
        info.signalNumber = c.signal;
        info.signalCode = c.code;
        info.exceptionCode = c.exception;
        info.accessType = c.accessType;
        EXPECT_EQ (info.getDescription(), c.expected);
    }

    // Signal numbers differ between platforms: macOS gives SIGBUS the number 10. Here 10 must not
    // be taken for it and comes out as a plain number.
    EXPECT_EQ (SIGBUS, 7); // the Linux numbering the texts follow
    EXPECT_EQ (Info::getSignalName (10), "Signal 10");
}

TEST (CrashDescription, ExceptionCodeNames)
{
    EXPECT_EQ (Info::getExceptionCodeName (0xC000001Du), "EXCEPTION_ILLEGAL_INSTRUCTION");
    EXPECT_EQ (Info::getExceptionCodeName (0xC0000025u), "STATUS_NONCONTINUABLE_EXCEPTION");
    EXPECT_EQ (Info::getExceptionCodeName (0xC0000094u), "EXCEPTION_INT_DIVIDE_BY_ZERO");
    EXPECT_EQ (Info::getExceptionCodeName (0xC0000374u), "STATUS_HEAP_CORRUPTION");
    EXPECT_EQ (Info::getExceptionCodeName (0xC0000409u), "STATUS_STACK_BUFFER_OVERRUN");
    EXPECT_EQ (Info::getExceptionCodeName (0x2FFFFFFCu), "Invalid CRT parameter (_invalid_parameter)");
    EXPECT_EQ (Info::getExceptionCodeName (0x2FFFFFFDu), "Pure virtual function call (_purecall)");
    // Codes without a name are printed with eight upper-case hex digits, padded with zeros, as
    // 0x1F below shows.
    EXPECT_EQ (Info::getExceptionCodeName (0xDEAD0001u), "Exception 0xDEAD0001");
    EXPECT_EQ (Info::getExceptionCodeName (0x1Fu), "Exception 0x0000001F");
    // A code means something only together with its signal: 1 has a text for SIGSEGV, but for
    // SIGABRT the answer is an empty string.
    EXPECT_EQ (Info::getSignalCodeDescription (SIGABRT, 1), "");
}

TEST (CrashMarkerFile, PendingMarkerNeedsTheMagicWord)
{
    lumora::test::TempFolder temp;
    lumora::test::ScopedCrashDumpsFolder dumps (temp.child ("CrashDumps"));
    // Two names are in play: a crashing process writes ".crash_pending.<pid>", while a record
    // taken over by a later start lies in ".crash_claimed.<pid>" under the id of the process that
    // took it. hasPendingCrashMarker looks at the claimed file, so that is the one this test
    // changes step by step.
    const auto marker = CrashHandler::getClaimedCrashMarkerPath();
    const auto pid = juce::String ((int) ::getpid());

    EXPECT_EQ (marker.getFileName(), ".crash_claimed." + pid);
    EXPECT_EQ (CrashHandler::getCrashMarkerPath().getFileName(), ".crash_pending." + pid);
    EXPECT_EQ (CrashHandler::getCrashMarkerPathForProcess (42).getFileName(), ".crash_pending.42");
    EXPECT_EQ (marker.getParentDirectory(), temp.child ("CrashDumps"));
    EXPECT_FALSE (marker.exists()); // asking for the path creates nothing

    EXPECT_FALSE (CrashHandler::hasPendingCrashMarker());

    ASSERT_TRUE (marker.getParentDirectory().createDirectory());
    ASSERT_TRUE (marker.create());
    EXPECT_FALSE (CrashHandler::hasPendingCrashMarker()); // empty: no clean exit, but no crash either

    // One letter short of the magic word, so a file that holds only its beginning is not taken for
    // a crash.
    ASSERT_TRUE (marker.replaceWithText ("LUMORA_CRAS"));
    EXPECT_FALSE (CrashHandler::hasPendingCrashMarker());

    ASSERT_TRUE (marker.replaceWithText ("LUMORA_CRASH\nsignal:11\npid:42\ntime:1709900000\n"));
    EXPECT_TRUE (CrashHandler::hasPendingCrashMarker());
    // Without an argument the parser reads the claimed file of this process, the same one that
    // hasPendingCrashMarker looked at.
    EXPECT_EQ (CrashHandler::parseCrashMarker().pid, 42);

    // The file has to go first, since a folder cannot be created under a name that a file still
    // holds. The folder then shows that existing under the right name is not enough.
    ASSERT_TRUE (marker.deleteFile());
    ASSERT_TRUE (marker.createDirectory());
    EXPECT_FALSE (CrashHandler::hasPendingCrashMarker());
}

TEST (CrashMarkerFile, ReaderReadsOnlyTheBeginningOfAnOversizedFile)
{
    lumora::test::TempFolder temp;
    const auto file = temp.child ("marker");

    // A whole record, then filler lines up to past the cap; a line that the
    // cap cuts through and a line beyond it would change the record if read.
    juce::String text ("LUMORA_CRASH\r\nsignal:11\r\npid:42\r\ntime:1709900000\r\n");
    // One filler line is 8 bytes, so the loop ends between 8 bytes and 1 byte short of the cap.
    // Where the padding below is needed, it stops 5 bytes short: the line feed takes one byte and
    // "pid:" the last four, so the cap falls just before the digits 4343.
    while (text.length() < CrashHandler::maxMarkerFileBytes - 8)
        text << "filler\r\n";
    while (text.length() < CrashHandler::maxMarkerFileBytes - 5)
        text << "x";
    text << "\npid:4343\r\nsignal:6\r\nthreadname:late\r\n";
    // The null argument keeps the line endings as they are. By default JUCE would write the lone
    // line feed as two bytes and move the point where the cap cuts.
    ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
    // Guards the set-up: with a file that fits within the cap, the checks below would say nothing
    // about the limit.
    ASSERT_GT (file.getSize(), (juce::int64) CrashHandler::maxMarkerFileBytes);

    const auto info = CrashHandler::parseCrashMarker (file);
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.signalNumber, 11);
    EXPECT_EQ (info.pid, 42) << "the line the cap cut through was read";
    EXPECT_TRUE (info.threadName.isEmpty());

    // The same record within the cap is read whole.
    ASSERT_TRUE (file.replaceWithText ("LUMORA_CRASH\r\nsignal:11\rpid:4343\r\n\r\ntime:1709900000", false, false, nullptr));
    // This text mixes line endings, has an empty line and does not end in a line break. The time
    // is still read, so a last line without an ending is dropped only when the cap has cut the
    // file.
    const auto small = CrashHandler::parseCrashMarker (file);
    EXPECT_TRUE (small.valid);
    EXPECT_EQ (small.pid, 4343);
    EXPECT_EQ (small.crashTime, 1709900000);
}

TEST (CrashMarkerFile, DefaultFolderIsInTheDataFolder)
{
    // No folder is redirected here, so this is the path used by default. Just the names are
    // compared, and nothing is written to the real data folder.
    const auto marker = CrashHandler::getCrashMarkerPath();
    EXPECT_EQ (marker.getParentDirectory().getFileName(), "CrashDumps");
    EXPECT_EQ (marker.getParentDirectory().getParentDirectory().getFileName(), lumora::getAppDataFolderName());
}

//==============================================================================
TEST (CrashMarkerFormat, OptionalLinesFollowWhatTheHandlerReceived)
{
    const std::uint64_t frames[] = { 0x1000, 0xABCDEF };
    // Signal info, machine context, module, thread name and start time are left unset, and the
    // expected text has no line for them. The thread line is written even for id 0.
    CrashHandler::MarkerFields fields;
    fields.signal = SIGABRT;
    fields.pid = 77;
    fields.time = 1709900000;
    fields.version = "1.3.2";
    fields.architecture = "x86_64";
    fields.threadId = 0;
    // The fields hold a bare pointer and a count, so the array has to outlive the call to
    // formatMarker.
    fields.frames = frames;
    fields.numFrames = 2;

    char buffer[CrashHandler::markerCapacity];
    const auto length = CrashHandler::formatMarker (fields, buffer);
    const juce::String text (buffer, length);

    // Comparing the whole text also fixes the order of the lines and the 16-digit padding of
    // frames.
    EXPECT_EQ (text, "LUMORA_CRASH\nsignal:6\npid:77\ntime:1709900000\nversion:1.3.2\narch:x86_64\nthread:0\n"
                     "framecount:2\nframe:0000000000001000\nframe:0000000000ABCDEF\n");
}

TEST (CrashMarkerFormat, FullRecordRoundTripsThroughTheReader)
{
    const char* const names[] = { "rax", "rip" };
    const std::uint64_t values[] = { 0xFFFFFFFFFFFFFFFFull, 0x55D0DEADBEEFull };
    const std::uint64_t frames[] = { 0x55D0DEADBEEFull };

    CrashHandler::MarkerFields fields;
    fields.signal = SIGSEGV;
    fields.pid = 1234;
    fields.time = 1709900100;
    fields.version = "1.3.2";
    fields.architecture = "x86_64";
    // This flag, not the value, decides whether the fault address is written. That matters for
    // address 0 below: it has to appear in the marker and be read back as a known address.
    fields.hasSignalInfo = true;
    fields.signalCode = -6;
    fields.faultAddress = 0;
    fields.hasMachineContext = true;
    fields.programCounter = 0x55D0DEADBEEFull;
    fields.registerNames = names;
    fields.registerValues = values;
    fields.numRegisters = 2;
    fields.threadId = 0xBEEF;
    fields.threadName = "worker";
    // The marker holds no start time; the writer turns it into an uptime, 1709900100 - 1709900000
    // = 100 seconds.
    fields.startTime = 1709900000;
    fields.hasModuleInfo = true;
    fields.moduleName = "Lumora";
    fields.moduleBase = 0x55D0D0000000ull;
    fields.frames = frames;
    fields.numFrames = 1;

    char buffer[CrashHandler::markerCapacity];
    // formatMarker runs before the string is constructed, because it supplies the length argument;
    // the buffer is filled by the time its characters are copied.
    const juce::String text (buffer, CrashHandler::formatMarker (fields, buffer));

    EXPECT_TRUE (text.contains ("\nsigcode:-6\nfaultaddr:0000000000000000\ncrashaddr:000055D0DEADBEEF\nthread:BEEF\n"
                                "threadname:worker\nuptime:100\nmodule:Lumora\nmodulebase:000055D0D0000000\n"
                                "reg_rax:FFFFFFFFFFFFFFFF\nreg_rip:000055D0DEADBEEF\nframecount:1\n"));

    const auto info = CrashHandler::parseCrashMarkerText (text);
    EXPECT_TRUE (info.valid);
    EXPECT_EQ (info.signalCode, -6);
    EXPECT_TRUE (info.hasFaultAddress);
    EXPECT_EQ (info.crashAddress, 0x55D0DEADBEEFull);
    EXPECT_EQ (info.threadId, 0xBEEFu);
    EXPECT_EQ (info.uptimeSeconds, 100);
    EXPECT_EQ (info.registers["rax"], "FFFFFFFFFFFFFFFF");
    ASSERT_EQ (info.frames.size(), 1u);
    EXPECT_EQ (info.frames[0], 0x55D0DEADBEEFull);
}

TEST (CrashMarkerFormat, ZeroProgramCounterWritesNoCrashAddress)
{
    CrashHandler::MarkerFields fields;
    fields.signal = SIGSEGV;
    fields.time = 1709900000;
    fields.hasMachineContext = true;
    // Zero counts as an unknown program counter even though a machine context is present, so the
    // line is left out instead of naming address 0. framecount is still written without any
    // frames.
    fields.programCounter = 0;

    char buffer[CrashHandler::markerCapacity];
    const juce::String text (buffer, CrashHandler::formatMarker (fields, buffer));
    EXPECT_FALSE (text.contains ("crashaddr:"));
    EXPECT_TRUE (text.endsWith ("framecount:0\n"));
}

TEST (CrashMarkerFormat, RecordStaysWithinItsBufferAndKeepsBegunLinesWhole)
{
    // The largest record this platform writes fits whole; a record with more
    // register lines than fit stops beginning them near the end of the buffer.
    std::vector<std::string> nameStore;
    for (int i = 0; i < 200; ++i)
        nameStore.push_back ("x" + std::to_string (i));

    // Pointers are collected only after nameStore is complete. While it grows, its strings may
    // move, and short ones keep their characters inside the object, so earlier pointers would
    // dangle.
    std::vector<const char*> names;
    for (const auto& name : nameStore)
        names.push_back (name.c_str());

    std::vector<std::uint64_t> values (names.size(), 0xFEDCBA9876543210ull);
    std::vector<std::uint64_t> frames (CrashHandler::maxFrames, 0x0123456789ABCDEFull);
    const std::string longModule (254, 'm');
    const std::string longThreadName (63, 't');

    struct Case
    {
        int numRegisters;
        bool fitsWhole;
    };

    // The 200 register lines alone need 5090 bytes: 10 of 24, 90 of 25 and 100 of 26, each with
    // its 16 digits and line feed.
    for (const auto& c : { Case { 18, true }, Case { 200, false } })
    {
        CrashHandler::MarkerFields fields;
        fields.signal = SIGSEGV;
        fields.pid = 2147483647;
        fields.time = 4102444800;
        fields.version = "1.3.2";
        fields.architecture = "x86_64";
        fields.hasSignalInfo = true;
        // The smallest int, written as a difference because 2147483648 does not fit an int. It has
        // no positive counterpart in that type, which makes it the hardest value for code that
        // prints a sign and then the digits.
        fields.signalCode = -2147483647 - 1;
        fields.faultAddress = ~0ull;
        fields.hasMachineContext = true;
        fields.programCounter = ~0ull;
        fields.registerNames = names.data();
        fields.registerValues = values.data();
        fields.numRegisters = c.numRegisters;
        fields.threadId = 0xFFFFFFFFu;
        fields.threadName = longThreadName.c_str();
        fields.startTime = 1;
        fields.hasModuleInfo = true;
        fields.moduleName = longModule.c_str();
        fields.moduleBase = ~0ull;
        fields.frames = frames.data();
        fields.numFrames = (int) frames.size();

        char buffer[CrashHandler::markerCapacity];
        const auto length = CrashHandler::formatMarker (fields, buffer);
        // Fatal, because the string below copies this many bytes and would otherwise read past the
        // buffer.
        ASSERT_LE (length, CrashHandler::markerCapacity) << c.numRegisters;

        const std::string text (buffer, length);
        int registerLines = 0, frameLines = 0;

        for (size_t start = 0; start < text.size();)
        {
            const auto end = text.find ('\n', start);
            const auto line = text.substr (start, end == std::string::npos ? std::string::npos : end - start);
            // Searching backwards from position 0 tests the beginning of the line and nothing
            // else. The colon in "frame:" keeps the framecount line out of the count.
            const bool isRegister = line.rfind ("reg_", 0) == 0;
            const bool isFrame = line.rfind ("frame:", 0) == 0;

            if (isRegister || isFrame)
            {
                // A register or frame line may begin only while at least 31 bytes are left. The
                // longest one here, "reg_x100:" with 16 digits and a line feed, takes 26, so a
                // line that was begun also ends inside the buffer.
                EXPECT_LE (start, CrashHandler::markerCapacity - 31) << line;
                ASSERT_NE (end, std::string::npos) << "begun line cut off: " << line;
                const auto colon = line.find (':');
                EXPECT_EQ (line.size() - colon - 1, 16u) << line;
                ++(isRegister ? registerLines : frameLines);
            }

            start = end == std::string::npos ? text.size() : end + 1;
        }

        if (c.fitsWhole)
        {
            EXPECT_EQ (registerLines, c.numRegisters);
            EXPECT_EQ (frameLines, CrashHandler::maxFrames);
            EXPECT_EQ (text.back(), '\n');

            // Reading the record back shows that the longest names were not shortened and that the
            // announced number of frames is really there.
            const auto info = CrashHandler::parseCrashMarkerText (juce::String (text));
            EXPECT_EQ (info.moduleName, juce::String (longModule));
            EXPECT_EQ (info.threadName, juce::String (longThreadName));
            EXPECT_EQ ((int) info.frames.size(), info.frameCount);
        }
        else
        {
            EXPECT_LT (registerLines, c.numRegisters);
            EXPECT_GT (registerLines, 0);
            // Once the register lines have used up the room, the frames find none either. The
            // length check below makes sure that the writer went on until fewer than 31 bytes were
            // left and did not give up earlier.
            EXPECT_EQ (frameLines, 0);
            EXPECT_GT (length, CrashHandler::markerCapacity - 31);
        }
    }
}
