/*
 * Tests out-of-process plug-in scanning layer by layer: the message frames, the child's crash
 * handling, the coordinator that launches the child and waits for its answers, the scanning thread
 * on top, and, where its path is built in, the program itself acting as the child. Most tests that
 * launch a scanner come in pairs, in which an outer test runs this binary again in a temporary
 * folder and a ChildEntry test does the work there. Crashes, kills and marker files thus stay out
 * of the main run. Coordinator replies are XML, either a plugins element or an error element with
 * a message. Listener events arrive through the message queue, so tests pump messages before they
 * check them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "lumora_ui_common/Plugins/LumoraPluginScanner.h"
#include "lumora_ui_common/Plugins/PluginScannerSubprocess.h"
#include "lumora_ui_common/Plugins/ScannerProtocol.h"
#include "lumora_ui_common/Plugins/Superprocess.h"

#include "Support/CrashingChildProcess.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"

#include "ScanFixtures.h"

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

using lumora::test::ScanFixtureFolder;

namespace
{
// Gives a fixed text for a result or for unreadable XML, so that a comparison with an expected
// error message fails with something legible instead of an empty string.
juce::String replyMessage (const Superprocess::Reply& reply)
{
    auto xml = juce::parseXML (reply.xml);
    return xml != nullptr && xml->hasTagName ("error") ? xml->getStringAttribute ("message") : juce::String ("<not an error>");
}

/** Counts the frames the child sends, then handles them as usual. */
struct CountingSuperprocess : Superprocess
{
    // The count goes up before the base class handles the frame, because handling it can wake the
    // thread waiting in runScanRequest, which may read the counter at once.
    void handleMessageFromWorker (const juce::MemoryBlock& message) override
    {
        ++replies;
        Superprocess::handleMessageFromWorker (message);
    }
    // Atomic because frames arrive on the connection's thread while the test reads the counter on
    // its own.
    std::atomic<int> replies { 0 };
};

/** A format that records what the scanner asks of it and finds nothing. */
struct RecordingFormat : juce::AudioPluginFormat
{
    explicit RecordingFormat (juce::String formatName) : name (std::move (formatName)) {}
    juce::String getName() const override { return name; }
    // Called on the scanning thread while the test may be reading, hence the lock. The results
    // array is left empty, so a scan through this format adds no types.
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String& target) override
    {
        const juce::ScopedLock sl (lock);
        scanned.add (target);
    }
    // Accepts every file, so this format never filters a target out, and the counter shows whether
    // the file check was made at all.
    bool fileMightContainThisPluginType (const juce::String&) override { ++mightContainCalls; return true; }
    juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
    // Together with doesPluginStillExist below, this makes a plug-in already in the list look up
    // to date, so a scanner that consulted the list would have reason to skip it.
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return true; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }
    void createPluginInstance (const juce::PluginDescription&, double, int, PluginCreationCallback callback) override
    {
        callback (nullptr, "no instances");
    }

    juce::StringArray getScanned() const
    {
        const juce::ScopedLock sl (lock);
        return scanned;
    }

    const juce::String name;
    // Needs no mutable, since entering and leaving a juce::CriticalSection are const operations
    // and getScanned can lock it as it is.
    juce::CriticalSection lock;
    juce::StringArray scanned;
    std::atomic<int> mightContainCalls { 0 };
};

struct RecordingListener : LumoraPluginScanner::Listener
{
    void scanStarted() override { events.add ("started"); }
    void scanCompleted() override { events.add ("completed"); }
    void scanCancelled() override { events.add ("cancelled"); }
    // Drops the name that comes with the progress, so an event is just "progress " and the value
    // and can be compared whole.
    void scanProgress (float value, const juce::String&) override { events.add ("progress " + juce::String (value)); }
    void pluginFound (const juce::PluginDescription& d) override { found.add (d.name); }
    void pluginScanFailed (const juce::String& file, const juce::String& error, bool) override
    {
        failures.add (file + " | " + error);
    }
    juce::StringArray events, found, failures;
};

// Accepts either ending, so a wait stops as soon as the scan is over. A wrong outcome then shows
// in the comparison that follows and not as a timeout.
bool ended (const juce::StringArray& events)
{
    return events.contains ("completed") || events.contains ("cancelled");
}

/** Runs a child entry point of this file alone, in its own sandbox, with core dumps off. */
void expectChildPasses (const juce::String& testName, const lumora::test::EnvList& env = {})
{
    lumora::test::switchCoreDumpsOff();
    lumora::test::TempFolder folder;
    LUMORA_EXPECT_CHILD_PASSES (testName, folder.get(), env);
}
} // namespace

// ---------------------------------------------------------------------------
// Frames

TEST (ScannerProtocol, FramesRoundTripWithTheirUtf8ByteLength)
{
    // The length field counts UTF-8 bytes, not characters. The accented text has 19 characters,
    // five of which take two bytes each, which makes 24.
    struct Case { ScannerProtocol::MessageType type; juce::String text; int lengthField; };
    // The accented literals are split because a hex escape takes in every hex digit after it:
    // "\xaf" followed directly by c would be read as one longer escape.
    const Case cases[] = {
        { ScannerProtocol::ScanRequest, "hello world", 11 },
        { ScannerProtocol::ScanResult, {}, 0 },
        { ScannerProtocol::ScanError, juce::CharPointer_UTF8 ("Error: \xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 t\xc3\xab" "st"), 24 },
        { ScannerProtocol::ScanResult, juce::String::repeatedString ("x", 10000), 10000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text.substring (0, 20));
        const auto frame = ScannerProtocol::createMessage (c.type, c.text);
        // Eight bytes of header come first, four for the type and four for the payload length. The
        // payload follows without a terminator, so "hello world" makes a frame of 19 bytes.
        ASSERT_EQ (frame.getSize(), (size_t) (8 + c.lengthField));
        // The odd starting value shows that the field was really copied. The copy goes through
        // memcpy because the bytes of a block cannot simply be read as an integer object.
        juce::int32 length = -7;
        std::memcpy (&length, static_cast<const char*> (frame.getData()) + 4, 4);
        EXPECT_EQ (length, c.lengthField);

        ScannerProtocol::MessageType type {};
        // Starts non-empty so that the case with an empty payload proves that parsing clears the
        // text.
        juce::String text = "unchanged";
        ASSERT_TRUE (ScannerProtocol::parseMessage (frame, type, text));
        EXPECT_EQ (type, c.type);
        EXPECT_EQ (text, c.text);

        // Bytes beyond the payload are ignored.
        auto longer = frame;
        longer.append ("zz", 2);
        ASSERT_TRUE (ScannerProtocol::parseMessage (longer, type, text));
        EXPECT_EQ (text, c.text);
    }
    // Confirms that the length of 24 above differs from the character count, so that case would
    // catch a frame built from the number of characters.
    EXPECT_EQ (juce::String (juce::CharPointer_UTF8 ("Error: \xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 t\xc3\xab" "st")).length(), 19);
}

// A refused frame may still have changed the type, since it is stored as soon as the header has
// been read. The text is written only when the whole frame is accepted.
TEST (ScannerProtocol, DamagedFramesAreRefused)
{
    ScannerProtocol::MessageType type = ScannerProtocol::ScanRequest;
    juce::String text = "kept";

    // Four bytes are less than the eight-byte header, so nothing is read from the block and both
    // outputs keep their values.
    const juce::int32 four = 3;
    EXPECT_FALSE (ScannerProtocol::parseMessage (juce::MemoryBlock (&four, 4), type, text));
    EXPECT_EQ (type, ScannerProtocol::ScanRequest);
    EXPECT_EQ (text, "kept");

    // A complete header with type 2 and length -1. The type is taken over as ScanResult before the
    // negative length causes the refusal.
    const juce::int32 negative[] = { 2, -1 };
    EXPECT_FALSE (ScannerProtocol::parseMessage (juce::MemoryBlock (negative, sizeof (negative)), type, text));
    EXPECT_EQ (type, ScannerProtocol::ScanResult);

    auto frame = ScannerProtocol::createMessage (ScannerProtocol::ScanError, "truncated text");
    // "truncated text" has 14 bytes and its frame 22. Cutting five leaves 17, so the header still
    // promises 14 payload bytes where only 9 remain.
    frame.setSize (frame.getSize() - 5);
    type = ScannerProtocol::ScanRequest;
    EXPECT_FALSE (ScannerProtocol::parseMessage (frame, type, text));
    EXPECT_EQ (type, ScannerProtocol::ScanError);
    EXPECT_EQ (text, "kept");
}

// ---------------------------------------------------------------------------
// The crash line of the child

TEST (PluginScannerSubprocessCrash, ChildEntry_RaisesTheSignalOfItsEnvironment)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // Its constructor installs the crash handlers, so it must still be alive when the signal is
    // raised.
    PluginScannerSubprocess worker;
    // The parent test sets this variable. It has to be there, because getenv returns null for an
    // unset name and atoi cannot take that.
    std::raise (std::atoi (std::getenv ("LUMORA_TEST_RAISE_SIGNAL")));
    // Reached only if the handler returns and lets the process carry on.
    FAIL() << "still alive";
}

TEST (PluginScannerSubprocessCrash, WritesOneLineAndDiesOfTheSignal)
{
    lumora::test::switchCoreDumpsOff();
    for (const int signalNumber : { SIGSEGV, SIGBUS })
    {
        lumora::test::TempFolder folder;
        const auto value = juce::String (signalNumber);
        // This child is meant to die, so it is run to its end and its death inspected, in place of
        // the usual check that a child test passed.
        const auto death = lumora::test::runChildEntryToItsEnd (
            "PluginScannerSubprocessCrash.ChildEntry_RaisesTheSignalOfItsEnvironment", folder.get(),
            { { "LUMORA_TEST_RAISE_SIGNAL", value.toRawUTF8() } });
        ASSERT_TRUE (death.started);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer takes the re-raised signal over and ends the process
        // itself, with the shell's code for that signal (128 + signal).
        const bool diedOfTheSignal = death.signalled ? death.signal == signalNumber : death.exitCode == 128 + signalNumber;
#else
        // The handler must end the process through the signal itself and not through an ordinary
        // exit, so that whoever waits for it can see which signal it was.
        const bool diedOfTheSignal = death.signalled && death.signal == signalNumber;
#endif
        EXPECT_TRUE (diedOfTheSignal) << death.describe();
        // The line break in front matters: the crash line has to start on a line of its own even
        // if the output stopped in the middle of one.
        EXPECT_TRUE (death.output.contains ("\nLUMORA_SUBPROCESS_CRASH: signal=" + value + "\n")) << death.describe();
        // The same first and last position means the text appears once, so the handler did not run
        // a second time for the raised signal.
        EXPECT_EQ (death.output.indexOf ("LUMORA_SUBPROCESS_CRASH"), death.output.lastIndexOf ("LUMORA_SUBPROCESS_CRASH"));
    }
    // The number of SIGBUS differs between systems. It is 7 on common Linux platforms, and the
    // crash line carries the bare number.
    EXPECT_EQ (SIGBUS, 7);
}

TEST (PluginScannerSubprocessCrash, DestructorRestoresTheDefaultActions)
{
    const int signals[] = { SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS };
    // The destructor sets the default actions and does not bring back earlier handlers, so the
    // test saves what was installed before and restores it itself.
    struct sigaction previous[5] {};
    for (int i = 0; i < 5; ++i)
        sigaction (signals[i], nullptr, &previous[i]);

    {
        PluginScannerSubprocess worker;
        for (const int s : signals)
        {
            struct sigaction now {};
            sigaction (s, nullptr, &now);
            EXPECT_EQ (now.sa_handler, &PluginScannerSubprocess::crashSignalHandler) << s;
            // SA_ONSTACK lets the handler run on an alternate signal stack, which is needed when
            // the crash is an overflow of the normal one.
            EXPECT_NE (now.sa_flags & SA_ONSTACK, 0) << s;
        }
    }

    for (int i = 0; i < 5; ++i)
    {
        struct sigaction now {};
        sigaction (signals[i], nullptr, &now);
        EXPECT_EQ (now.sa_handler, SIG_DFL) << signals[i];
        // Without this, later tests in the same process would run without the handlers that were
        // there before, such as those of a sanitizer.
        sigaction (signals[i], &previous[i], nullptr);
    }
}

// ---------------------------------------------------------------------------
// The child's answers to a real coordinator

TEST (ScanCoordinator, ChildEntry_ChildAnswers)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const ScanFixtureFolder fixtures;
    const auto gain = fixtures.copyFixture ("Gain").getFullPathName();

    CountingSuperprocess coordinator;

    // Format names are compared with their case: "vst3" is unknown here, while "VST3" finds the
    // plug-in further down. The last argument is the time to wait in milliseconds.
    EXPECT_EQ (replyMessage (coordinator.runScanRequest (gain, "vst3", 20000)), "Unknown plugin format: vst3");
    // The empty file is refused before the format is looked at.
    const auto invalid = coordinator.runScanRequest ({}, "NoSuchFormat", 20000);
    EXPECT_EQ (replyMessage (invalid), "Invalid scan request");
    // A request the child itself turned down is held against the target. A failed launch is not,
    // as the test with five crashes shows.
    EXPECT_TRUE (invalid.causedByTarget);
    EXPECT_EQ (replyMessage (coordinator.runScanRequest (gain, "AudioUnit", 20000)), "Unknown plugin format: AudioUnit");

    const auto result = coordinator.runScanRequest (gain, "VST3", 20000);
    auto xml = juce::parseXML (result.xml);
    ASSERT_NE (xml, nullptr) << result.xml;
    EXPECT_TRUE (xml->hasTagName ("plugins")) << result.xml;
    ASSERT_EQ (xml->getNumChildElements(), 1);
    EXPECT_TRUE (xml->getChildElement (0)->hasTagName ("PLUGIN"));
    EXPECT_EQ (xml->getChildElement (0)->getStringAttribute ("name"), "Lumora Test Gain");
    EXPECT_EQ (xml->getChildElement (0)->getStringAttribute ("format"), "VST3");
    // After a successful scan the child stays up for the next request, unlike after the failing
    // scans in the loop below.
    EXPECT_TRUE (coordinator.isWorkerLaunched());

    // A result frame and a payload that is no object get no reply: the next
    // request's reply is the only frame that arrives after them.
    const int before = coordinator.replies.load();
    ASSERT_TRUE (coordinator.sendMessageToWorker (ScannerProtocol::createMessage (ScannerProtocol::ScanResult, "<plugins/>")));
    ASSERT_TRUE (coordinator.sendMessageToWorker (ScannerProtocol::createMessage (ScannerProtocol::ScanRequest, "[]")));
    EXPECT_TRUE (juce::parseXML (coordinator.runScanRequest (gain, "VST3", 20000).xml)->hasTagName ("plugins"));
    // Frames are handled in the order they were sent, so an answer to either of the two earlier
    // ones would have been counted by now.
    EXPECT_EQ (coordinator.replies.load(), before + 1);

    // A worker error has cleared the request before the waiter woke (the
    // cycle itself leaves the target alone), and our own kills are no crashes.
    for (int i = 0; i < 10; ++i)
    {
        const auto empty = fixtures.emptyBundle ("Empty").getFullPathName();
        const auto reply = coordinator.runScanRequest (empty, "VST3", 20000);
        EXPECT_EQ (replyMessage (reply), "No plugins found in file");
        // The two strings are the file and the format of the request in flight, and both are empty
        // when there is none.
        EXPECT_EQ (coordinator.getCurrentTarget(), juce::StringArray ({ "", "" }));
        // An error reply makes the coordinator drop its worker, so each round of the loop has to
        // launch a new one.
        EXPECT_FALSE (coordinator.isWorkerLaunched());
    }
    // Ten rounds are twice the five crashes that end launching for a session. If the coordinator's
    // own kills counted as crashes, the later rounds would get a launch error instead.
    EXPECT_EQ (coordinator.getCrashCount(), 0);
    EXPECT_FALSE (Superprocess::getCrashMarkerFile().exists());
}

TEST (ScanCoordinator, ChildAnswers)
{
    expectChildPasses ("ScanCoordinator.ChildEntry_ChildAnswers");
}

TEST (ScanCoordinator, ChildEntry_CrashWhileScanning)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const ScanFixtureFolder fixtures;
    const auto crash = fixtures.copyFixture ("Crash").getFullPathName();
    const auto gain = fixtures.copyFixture ("Gain").getFullPathName();

    Superprocess coordinator;

    // A loss with nothing in flight leaves no marker.
    coordinator.handleConnectionLost();
    EXPECT_FALSE (Superprocess::getCrashMarkerFile().exists());
    // Clears whatever the call above left in the counters, so that the crash count checked below
    // comes from the real crash alone.
    coordinator.resetCounters();

    const auto reply = coordinator.runScanRequest (crash, "VST3", 20000);
    EXPECT_EQ (replyMessage (reply), "Scanner subprocess crashed while scanning: " + crash + " (logs: "
                                         + Superprocess::getLogsFolder().getFullPathName() + ")");
    EXPECT_TRUE (reply.causedByTarget);

    const auto marker = Superprocess::getCrashMarkerFile().loadFileAsString();
    // The marker holds one key=value pair per line with CRLF endings. The timestamp comes last
    // with nothing after it, so what follows this prefix has to be digits only.
    const auto prefix = "plugin=" + crash + "\r\nformat=VST3\r\nreason=crash\r\ntimestampMs=";
    ASSERT_TRUE (marker.startsWith (prefix)) << marker;
    const auto stamp = marker.substring (prefix.length());
    EXPECT_TRUE (stamp.isNotEmpty() && stamp.containsOnly ("0123456789")) << marker;
    EXPECT_EQ (coordinator.getCrashCount(), 1);

    // One crash does not end the session: the next request launches a new child and gets an
    // ordinary result.
    const auto next = coordinator.runScanRequest (gain, "VST3", 20000);
    EXPECT_TRUE (juce::parseXML (next.xml)->hasTagName ("plugins")) << next.xml;
}

TEST (ScanCoordinator, CrashWhileScanning)
{
    expectChildPasses ("ScanCoordinator.ChildEntry_CrashWhileScanning");
}

TEST (ScanCoordinator, ChildEntry_FiveCrashesStopLaunching)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const ScanFixtureFolder fixtures;
    const auto crash = fixtures.copyFixture ("Crash").getFullPathName();

    Superprocess coordinator;
    // Each round launches a child that crashes, and the count is kept across launches. The fifth
    // is still allowed and reports the crash like the others.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE (replyMessage (coordinator.runScanRequest (crash, "VST3", 20000)).startsWith ("Scanner subprocess crashed"));
    EXPECT_EQ (coordinator.getCrashCount(), 5);

    // The sixth request is refused without a child. The target is not blamed, because this time
    // the plug-in was not even tried.
    const auto refused = coordinator.runScanRequest (crash, "VST3", 20000);
    EXPECT_EQ (replyMessage (refused), "Failed to launch scanner subprocess");
    EXPECT_FALSE (refused.causedByTarget);
    EXPECT_FALSE (coordinator.isWorkerLaunched());
    // The counter neither adds up the five launches that worked nor counts the refused one.
    EXPECT_EQ (coordinator.getLaunchAttempts(), 0);
}

TEST (ScanCoordinator, FiveCrashesStopLaunching)
{
    lumora::test::switchCoreDumpsOff();
    lumora::test::TempFolder folder;
    // Run without expectChildPasses because the child's output is needed afterwards. With
    // LUMORA_HEADLESS set, the coordinator's error line is echoed there.
    const auto run = lumora::test::runSandboxedChild ("ScanCoordinator.ChildEntry_FiveCrashesStopLaunching", folder.get(),
                                                     { { "LUMORA_HEADLESS", "1" } });
    EXPECT_TRUE (run.passed ("ScanCoordinator.ChildEntry_FiveCrashesStopLaunching")) << run.output;
    EXPECT_TRUE (run.output.contains ("ERROR: Subprocess has crashed 5 times. Out-of-process scanning disabled for this session."))
        << run.output;
}

TEST (ScanCoordinator, ChildEntry_RefusesToLaunchFromInsideAChild)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    // Keeps log lines in memory so the test can look for one. JUCE does not take ownership of the
    // current logger, so it has to be unset again before this object goes out of scope.
    struct Capture : juce::Logger
    {
        void logMessage (const juce::String& m) override { lines.add (m); }
        juce::StringArray lines;
    } capture;
    juce::Logger::setCurrentLogger (&capture);

    // The argument list takes the place of the process's own command line. The flag in it tells
    // the coordinator that it is already inside a scanner child, where launching another could go
    // on without end.
    Superprocess coordinator (juce::StringArray { "--plugin-scanner-subprocess" });
    const auto reply = coordinator.runScanRequest ("/plugins/A.vst3", "VST3", 20000);
    juce::Logger::setCurrentLogger (nullptr);

    EXPECT_EQ (replyMessage (reply), "Failed to launch scanner subprocess");
    EXPECT_FALSE (coordinator.isWorkerLaunched());
    EXPECT_TRUE (capture.lines.contains ("CRITICAL ERROR: Attempted to spawn subprocess from within a subprocess!"));
}

TEST (ScanCoordinator, RefusesToLaunchFromInsideAChildAndEchoesForAnyHeadlessValue)
{
    lumora::test::TempFolder folder;
    // The value is "0" on purpose: the echo depends on the variable being set and not on what it
    // says.
    const auto run = lumora::test::runSandboxedChild ("ScanCoordinator.ChildEntry_RefusesToLaunchFromInsideAChild",
                                                     folder.get(), { { "LUMORA_HEADLESS", "0" } });
    EXPECT_TRUE (run.passed ("ScanCoordinator.ChildEntry_RefusesToLaunchFromInsideAChild")) << run.output;
    // The logger took the line; the echo put it on standard error as well.
    EXPECT_TRUE (run.output.contains ("CRITICAL ERROR: Attempted to spawn subprocess from within a subprocess!")) << run.output;
}

// ---------------------------------------------------------------------------
// The scanning thread

TEST (LumoraPluginScanner, ANewScannerIsIdleAndScansOutOfProcess)
{
    juce::KnownPluginList list;
    LumoraPluginScanner scanner (list);
    EXPECT_EQ (scanner.getProgress(), 0.0f);
    EXPECT_FALSE (scanner.isThreadRunning());
    EXPECT_TRUE (scanner.useSubprocess.load());
    EXPECT_NE (scanner.getSuperprocess(), nullptr);
    // The time limits used by the child tests below, 12 and 60 seconds of sleep, are chosen to lie
    // on either side of this value in milliseconds.
    EXPECT_EQ (scanner.replyTimeoutMs, 30000);
}

TEST (LumoraPluginScanner, RefusesInvalidTargetsAndItselfWithNothingQueued)
{
    juce::KnownPluginList list;
    LumoraPluginScanner scanner (list);
    // In-process scanning hands each accepted target to the format object, whose record then shows
    // what was let through. A child process would have no RecordingFormat to call.
    scanner.useSubprocess = false;
    RecordingListener listener;
    scanner.addListener (&listener);
    RecordingFormat format ("VST3");

    // The running program is refused as a target so that a scan cannot load it as a plug-in.
    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();
    // A juce::String ends at a zero byte; the code point 0 reaches it as an
    // over-long UTF-8 form, which decodes to 0.
    const juce::String targets[] = { {}, juce::String (juce::CharPointer_UTF8 ("/plugins/a\xc0\x80" "b.vst3")),
                                     "/" + juce::String::repeatedString ("a", 2048), executable };

    for (const auto& target : targets)
    {
        juce::OwnedArray<juce::PluginDescription> results;
        EXPECT_FALSE (scanner.findPluginTypesFor (format, results, target)) << target.substring (0, 40);
        EXPECT_TRUE (results.isEmpty());
    }
    EXPECT_TRUE (format.getScanned().isEmpty()) << format.getScanned().joinIntoString ("\n");
    // Callbacks are posted to the message thread, so the queue is emptied first. Empty lists
    // afterwards mean that nothing was posted, not that something is still waiting.
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_TRUE (listener.events.isEmpty() && listener.failures.isEmpty());

    // 2048 characters are allowed.
    juce::OwnedArray<juce::PluginDescription> results;
    // The slash and 2047 letters make exactly 2048 characters. The refused target above had 2048
    // letters and the slash, one more than the limit.
    scanner.findPluginTypesFor (format, results, "/" + juce::String::repeatedString ("a", 2047));
    EXPECT_EQ (format.getScanned().size(), 1);
    scanner.removeListener (&listener);
}

TEST (LumoraPluginScanner, IdentifiersAreScannedOncePerFormatWithoutFileChecks)
{
    juce::KnownPluginList list;
    // No such file exists, so a check of the disk would drop it. That it gets scanned shows it was
    // taken as an identifier and not as a path.
    const juce::String target = "vendor.plugin://missing/x.vst3";
    juce::PluginDescription known;
    known.name = "Known";
    known.pluginFormatName = "VST3";
    known.fileOrIdentifier = target;
    list.addType (known); // would count as up to date for both formats

    LumoraPluginScanner scanner (list);
    scanner.useSubprocess = false;
    RecordingListener listener;
    scanner.addListener (&listener);
    RecordingFormat first ("VST3"), second ("Other");
    ASSERT_TRUE (scanner.scanSinglePlugin (target, { &first, &second }));
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ended (listener.events); }, 20000));

    EXPECT_EQ (first.getScanned(), juce::StringArray (target));
    EXPECT_EQ (second.getScanned(), juce::StringArray (target));
    // Neither format was asked whether the file might be one of its own, since that question makes
    // no sense for an identifier.
    EXPECT_EQ (first.mightContainCalls.load() + second.mightContainCalls.load(), 0);
    // One target gives one progress event even though two formats scanned it. The final value of 1
    // appears in getProgress but in no event.
    EXPECT_EQ (listener.events, juce::StringArray ({ "started", "progress 0", "completed" }));
    EXPECT_EQ (scanner.getProgress(), 1.0f);
    scanner.removeListener (&listener);
}

TEST (LumoraPluginScanner, ChildEntry_EchoesTheInProcessPath)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    juce::KnownPluginList list;
    LumoraPluginScanner scanner (list);
    scanner.useSubprocess = false;
    RecordingFormat format ("VST3");
    juce::OwnedArray<juce::PluginDescription> results;
    // The result stays empty whatever happens. What counts is the line this call writes to the
    // output, which the parent test looks for.
    scanner.findPluginTypesFor (format, results, "/plugins/A.vst3");
    EXPECT_EQ (format.getScanned().size(), 1);
}

TEST (LumoraPluginScanner, EchoesTheInProcessPathWhenHeadless)
{
    lumora::test::TempFolder folder;
    const auto run = lumora::test::runSandboxedChild ("LumoraPluginScanner.ChildEntry_EchoesTheInProcessPath", folder.get(),
                                                     { { "LUMORA_HEADLESS", "1" } });
    EXPECT_TRUE (run.passed ("LumoraPluginScanner.ChildEntry_EchoesTheInProcessPath")) << run.output;
    EXPECT_TRUE (run.output.contains ("[PluginScanner] scan path: in-process\n")) << run.output;
    EXPECT_FALSE (run.output.contains ("scan path: subprocess")) << run.output;
}

TEST (LumoraPluginScanner, ChildEntry_FullScanOutOfProcess)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const ScanFixtureFolder fixtures;
    const auto crash = fixtures.copyFixture ("Crash").getFullPathName();
    fixtures.copyFixture ("Lumora"); // another maker's plug-in named like this program
    fixtures.copyFixture ("Chatty");
    fixtures.copyFixture ("Sleep");

    juce::KnownPluginList list;
    LumoraPluginScanner scanner (list);
    RecordingListener listener;
    scanner.addListener (&listener);
    juce::VST3PluginFormat vst3;

    // The folder holds four plug-ins, one of which crashes its scanner, so the scan has to carry
    // on with a new child for the rest.
    ASSERT_TRUE (scanner.startScan (juce::FileSearchPath (fixtures.get().getFullPathName()), { &vst3 }));
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ended (listener.events); }, 120000));

    EXPECT_EQ (listener.events[listener.events.size() - 1], "completed");
    EXPECT_EQ (scanner.getProgress(), 1.0f);
    // The crash is reported once, against the file that caused it, and does not stop the scan from
    // ending as "completed" with the other three found.
    ASSERT_EQ (listener.failures.size(), 1) << listener.failures.joinIntoString ("\n");
    EXPECT_TRUE (listener.failures[0].startsWith (crash + " | Scanner subprocess crashed while scanning: "));
    // Gain ("Lumora"), chatty and sleeping copies all scan.
    EXPECT_EQ (listener.found.size(), 3) << listener.found.joinIntoString (",");
    EXPECT_EQ (list.getNumTypes(), 3);
    EXPECT_EQ (list.getTypes()[0].name, "Lumora Test Gain");
    scanner.removeListener (&listener);
}

TEST (LumoraPluginScanner, FullScanOutOfProcess)
{
    // Twelve seconds of sleep stay below the 30-second reply limit, so the slow plug-in has to be
    // found and not reported as failed.
    expectChildPasses ("LumoraPluginScanner.ChildEntry_FullScanOutOfProcess", { { "LUMORA_TEST_FIXTURE_SLEEP_MS", "12000" } });
}

TEST (LumoraPluginScanner, ChildEntry_CancelDuringASlowPlugin)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const ScanFixtureFolder fixtures;
    const auto sleeper = fixtures.copyFixture ("Sleep").getFullPathName();

    juce::KnownPluginList list;
    LumoraPluginScanner scanner (list);
    RecordingListener listener;
    scanner.addListener (&listener);
    juce::VST3PluginFormat vst3;

    ASSERT_TRUE (scanner.scanSinglePlugin (sleeper, { &vst3 }));
    // The request is in flight once the coordinator has recorded the target.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return scanner.getSuperprocess()->getCurrentTarget()[0] == sleeper; }, 20000));

    // The bound of 5 seconds is far below the sleep of the plug-in, so cancelScan must break off
    // the pending request and cannot wait for its reply.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    scanner.cancelScan();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 5000.0);
    // No pumping comes in between: the scanning thread has ended by the time cancelScan returns.
    EXPECT_FALSE (scanner.isThreadRunning());

    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ended (listener.events); }, 10000));
    EXPECT_EQ (listener.events[listener.events.size() - 1], "cancelled");
    EXPECT_EQ (scanner.getProgress(), 0.0f);
    // The plug-in that was being scanned when the cancel came is not blamed for the missing reply.
    EXPECT_TRUE (listener.failures.isEmpty()) << listener.failures.joinIntoString ("\n");
    scanner.removeListener (&listener);
}

TEST (LumoraPluginScanner, CancelDuringASlowPlugin)
{
    // Sixty seconds outlast the reply limit and the waits in the child test, so the plug-in cannot
    // finish by itself and be mistaken for a quick cancel.
    expectChildPasses ("LumoraPluginScanner.ChildEntry_CancelDuringASlowPlugin", { { "LUMORA_TEST_FIXTURE_SLEEP_MS", "60000" } });
}

// ---------------------------------------------------------------------------
// The program itself as the scanner child

#ifdef LUMORA_APP_EXECUTABLE
#include "lumora_core/utils/CrashHandler.h"

namespace
{
/** A bare coordinator: records the child's replies and its loss. */
struct RecordingCoordinator : juce::ChildProcessCoordinator
{
    // Stops the worker while this object's lock and events still exist. Left to the base
    // destructor, a late frame could reach members that are already gone.
    ~RecordingCoordinator() override { killWorkerProcess(); }
    void handleMessageFromWorker (const juce::MemoryBlock& message) override
    {
        ScannerProtocol::MessageType type {};
        juce::String text;
        if (ScannerProtocol::parseMessage (message, type, text))
        {
            const juce::ScopedLock sl (lock);
            // Stores the number of the type in front of the text, so a result, whose type is 2,
            // starts with "2:".
            replies.add (juce::String ((int) type) + ":" + text);
        }
        // Signalled after the reply is stored, so a woken waiter finds it. An unreadable frame
        // signals too, which makes the test fail on the number of replies and not on a timeout.
        replied.signal();
    }
    void handleConnectionLost() override { lost.signal(); }

    bool request (const juce::String& file)
    {
        // The payload is a JSON object naming the file and the format. The object is
        // reference-counted and owned by the juce::var below, so it is not deleted here.
        auto* object = new juce::DynamicObject();
        object->setProperty ("file", file);
        object->setProperty ("format", "VST3");
        return sendMessageToWorker (ScannerProtocol::createMessage (ScannerProtocol::ScanRequest,
                                                                    juce::JSON::toString (juce::var (object))));
    }

    juce::CriticalSection lock;
    juce::StringArray replies;
    // These events reset themselves when a wait succeeds, so each wait uses up one signal.
    juce::WaitableEvent replied, lost;
};

// Gets the id of a process that is known to be over, by forking one that exits at once and waiting
// for it. The id is free again afterwards, so a crash record under it looks like one left by an
// earlier run.
int endedProcessId()
{
    const pid_t pid = ::fork();
    // _exit ends the copy without running exit handlers or flushing buffered output it shares with
    // the parent, either of which would otherwise happen twice.
    if (pid == 0)
        ::_exit (0);
    int status = 0;
    ::waitpid (pid, &status, 0);
    return (int) pid;
}
} // namespace

TEST (ScannerChildStart, ChildEntry_TheProgramConnectsAsAChildAndLeavesCrashRecordsAlone)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    const ScanFixtureFolder fixtures;
    const auto gain = fixtures.copyFixture ("Gain").getFullPathName();
    const auto crash = fixtures.copyFixture ("Crash").getFullPathName();

    // Another, ended process's crash record, there before the scan.
    const auto otherMarker = CrashHandler::getCrashMarkerPathForProcess (endedProcessId());
    // The folder has to be made first, as writing the marker needs its parent to exist.
    ASSERT_TRUE (otherMarker.getParentDirectory().createDirectory());
    ASSERT_TRUE (otherMarker.replaceWithText ("signal=11"));

    RecordingCoordinator coordinator;
    // Connected means the program neither ended at its headless branch nor started a batch.
    ASSERT_TRUE (coordinator.launchWorkerProcess (juce::File (LUMORA_APP_EXECUTABLE), Superprocess::kCommandLineId, 10000, 0));
    ASSERT_TRUE (coordinator.request (gain));
    ASSERT_TRUE (coordinator.replied.wait (30000));
    {
        // Replies are added on the connection's thread, so reading them takes the same lock.
        const juce::ScopedLock sl (coordinator.lock);
        ASSERT_EQ (coordinator.replies.size(), 1);
        EXPECT_TRUE (coordinator.replies[0].startsWith ("2:")) << coordinator.replies[0];
        EXPECT_TRUE (coordinator.replies[0].contains ("Lumora Test Gain"));
    }

    ASSERT_TRUE (coordinator.request (crash));
    // A crash sends no reply. The coordinator learns of it only because the connection breaks.
    ASSERT_TRUE (coordinator.lost.wait (30000));
    // Ends what may be left of the worker before the folder is read, so that it can add no file
    // afterwards.
    coordinator.killWorkerProcess();

    // Exactly one record may remain, the planted one with its text unchanged: the crashed child
    // added none of its own and did not remove that of another process. The names start with a
    // dot, and findFiles lists hidden files unless told otherwise.
    const auto records = otherMarker.getParentDirectory().findChildFiles (juce::File::findFiles, false, ".crash_pending*");
    ASSERT_EQ (records.size(), 1) << records.getFirst().getFullPathName();
    EXPECT_EQ (records.getFirst(), otherMarker);
    EXPECT_EQ (otherMarker.loadFileAsString(), "signal=11");
}

TEST (ScannerChildStart, TheProgramConnectsAsAChildAndLeavesCrashRecordsAlone)
{
    // With this variable the program would take its headless branch if it did not recognise the
    // scanner argument first, so a connection proves that it did.
    expectChildPasses ("ScannerChildStart.ChildEntry_TheProgramConnectsAsAChildAndLeavesCrashRecordsAlone",
                       { { "LUMORA_HEADLESS", "1" } });
}
#endif
