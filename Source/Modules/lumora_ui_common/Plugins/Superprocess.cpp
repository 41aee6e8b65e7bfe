/*
 * Runs plug-in scans in a child process and waits for the answer, so that a crashing plug-in ends
 * the child and not this program. runScanRequest admits one request at a time, launches a child if
 * none is there, sends the frame and sleeps on responseEvent until a reply, a lost connection,
 * interrupt or the time-out ends the wait. responseLock guards the target and reply fields;
 * workerLock keeps launch, send and kill apart. A child that delivered a result is kept for the
 * next request, one that failed is killed, and two counters stop further launches after repeated
 * trouble.
 */
#include "lumora_ui_common/Plugins/Superprocess.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_ui_common/Plugins/ScannerProtocol.h"

#include <cstdio>
#include <iostream>

namespace
{
/** Reports scanner launch trouble to the log and, in runs with a console, to
    standard error as well. */
void emitMarkerToLogAndStdout (const juce::String& text)
{
    if (auto* logger = juce::Logger::getCurrentLogger())
        logger->writeToLog (text);
    else
        std::cerr << text.toStdString() << std::endl;

    if (lumora::environment::isConsoleEchoRequested())
        std::cerr << text.toStdString() << std::endl;
}

/** This process's parameters, as the kernel holds them (a test binary has no
    application object to ask). */
juce::StringArray readOwnArguments()
{
    juce::MemoryBlock raw;
    juce::File ("/proc/self/cmdline").loadFileAsData (raw);
    juce::StringArray args;
    const auto* data = static_cast<const char*> (raw.getData());
    size_t start = 0;
    // Each argument ends with a zero byte: "app", zero, "--x", zero yields "app" and "--x", and
    // the first is then removed.
    for (size_t i = 0; i < raw.getSize(); ++i)
    {
        if (data[i] == '\0')
        {
            args.add (juce::String::fromUTF8 (data + start, (int) (i - start)));
            start = i + 1;
        }
    }
    args.remove (0); // the executable
    return args;
}

juce::String scanRequestJson (const juce::String& file, const juce::String& format)
{
    // The object is reference-counted; the var made from it below takes it over and frees it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("file", file);
    object->setProperty ("format", format);
    return juce::JSON::toString (juce::var (object));
}

juce::String markerText (const juce::String& file, const juce::String& format)
{
    return "plugin=" + file + "\r\nformat=" + format + "\r\nreason=crash\r\ntimestampMs="
         + juce::String (juce::Time::currentTimeMillis());
}
} // namespace

Superprocess::Superprocess() : Superprocess (readOwnArguments()) {}

Superprocess::Superprocess (juce::StringArray arguments) : ownArguments (std::move (arguments)) {}

Superprocess::~Superprocess()
{
    scanInProgress.store (false);
    killOwnWorker();
    responseEvent.signal();
}

juce::File Superprocess::getLogsFolder()
{
    return lumora::paths::getAppDataFolder().getChildFile ("logs");
}

juce::File Superprocess::getCrashMarkerFile()
{
    return getLogsFolder().getChildFile ("last_scan_info.txt");
}

// The message goes in unescaped, so pass only literals without XML special characters. Text with
// paths or plug-in output belongs in errorDocument, which escapes it.
juce::String Superprocess::fixedErrorDocument (const juce::String& message)
{
    return "<?xml version=\"1.0\"?><error message=\"" + message + "\"/>";
}

juce::String Superprocess::errorDocument (const juce::String& message)
{
    juce::XmlElement error ("error");
    error.setAttribute ("message", message);
    return error.toString();
}

// Allows launches again after either limit has been reached.
void Superprocess::resetCounters() noexcept
{
    launchAttempts.store (0);
    crashCount.store (0);
}

// Both are empty once a reply has come. After a crash or a time-out they go on naming that request
// until the next one replaces them.
juce::StringArray Superprocess::getCurrentTarget() const
{
    const juce::ScopedLock sl (responseLock);
    return { currentFile, currentFormat };
}

void Superprocess::killOwnWorker()
{
    const juce::ScopedLock sl (workerLock);
    // Raised around the kill so that handleConnectionLost can tell this loss from a crash. The
    // lock keeps a launch or a send from running at the same time.
    ownKill.store (true);
    killWorkerProcess();
    ownKill.store (false);
    workerLaunched.store (false);
}

void Superprocess::interrupt()
{
    // Set before the event is signalled, so that the woken runScanRequest sees a cancel and does
    // not look for a reply.
    interrupted.store (true);
    scanInProgress.store (false);
    killOwnWorker();
    responseEvent.signal();
}

void Superprocess::killIdleWorker()
{
    // Between requests the child stays alive for reuse; this ends it, but never during a scan.
    if (! scanInProgress.load() && workerLaunched.load())
        killOwnWorker();
}

// Blocks the caller until there is an outcome. In the returned Reply the second value is true only
// for a request that was sent and then failed, the third only for a cancel; other refusals carry
// just an error document.
Superprocess::Reply Superprocess::runScanRequest (const juce::String& file, const juce::String& formatName,
                                                  int replyTimeoutMs)
{
    bool expected = false;
    // Claims the scan in one atomic step: of two threads calling together, one goes on and the
    // other is refused at once.
    if (! scanInProgress.compare_exchange_strong (expected, true))
        return { fixedErrorDocument ("Scan already in progress"), false, false };

    // A signal left from an earlier request would end the wait below at once. The reset comes
    // before the test of interrupted, so a cancel is either seen by that test or signals the event
    // afterwards.
    responseEvent.reset();

    const auto launchFailed = [this]
    {
        scanInProgress.store (false);
        return Reply { fixedErrorDocument ("Failed to launch scanner subprocess"), false, false };
    };

    if (interrupted.load())
    {
        scanInProgress.store (false);
        return { {}, false, true };
    }

    if (ownArguments.contains ("--plugin-scanner-subprocess"))
    {
        emitMarkerToLogAndStdout ("CRITICAL ERROR: Attempted to spawn subprocess from within a subprocess!");
        return launchFailed();
    }

    if (! workerLaunched.load())
    {
        // True from kCrashLimit crashes on: with a limit of 3, two crashes still allow a launch
        // and three do not.
        if (crashCount.load() > kCrashLimit - 1)
            return launchFailed();

        const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

        for (;;)
        {
            // The count outlives this call. Once used up, later requests fail here without a
            // launch until resetCounters or a lost connection clears it.
            if (launchAttempts.load() > kMaxLaunchAttempts - 1)
            {
                emitMarkerToLogAndStdout ("ERROR: All " + juce::String (kMaxLaunchAttempts)
                                          + " subprocess launch attempts failed." + " exe="
                                          + executable.getFullPathName() + " exists="
                                          + (executable.existsAsFile() ? "yes" : "no"));
                return launchFailed();
            }

            ++launchAttempts;

            // No streams: the child's output goes to the null device. A wanted
            // stream that nobody reads fills its pipe and blocks a chatty
            // plug-in's child until the time-out.
            const juce::ScopedLock sl (workerLock);
            // A launch first ends what is left of an earlier child: ours too.
            ownKill.store (true);
            const bool launched = launchWorkerProcess (executable, kCommandLineId, kConnectionTimeoutMs, 0);
            ownKill.store (false);
            if (launched)
            {
                // The attempts count launches that failed in a row. Our own
                // kills no longer pass through the lost-connection reset, so a
                // launch that worked clears them itself.
                launchAttempts.store (0);
                workerLaunched.store (true);
                break;
            }
        }
    }

    {
        // Must be done before the send: the reply or a crash can arrive on another thread before
        // the send returns, and clearing afterwards would wipe it.
        const juce::ScopedLock sl (responseLock);
        currentFile = file;
        currentFormat = formatName;
        responseOk = false;
        errorMessage.clear();
        resultXml.clear();
    }

    bool sent = false;
    {
        const juce::ScopedLock sl (workerLock);
        // Asked again under the lock, as another thread may have killed the child since the
        // launch.
        sent = workerLaunched.load()
            && sendMessageToWorker (ScannerProtocol::createMessage (ScannerProtocol::ScanRequest,
                                                                    scanRequestJson (file, formatName)));
    }

    if (! sent)
    {
        {
            // Nothing was sent, so getCurrentTarget must not name this file.
            const juce::ScopedLock sl (responseLock);
            currentFile.clear();
            currentFormat.clear();
        }
        scanInProgress.store (false);
        // A cancel that ended the child between its launch and the send: no failure.
        if (interrupted.load())
            return { {}, false, true };
        return { fixedErrorDocument ("Failed to send scan request"), false, false };
    }

    bool ok = false;
    juce::String error;
    juce::String result;

    if (responseEvent.wait (replyTimeoutMs))
    {
        const juce::ScopedLock sl (responseLock);
        ok = responseOk;
        error = errorMessage;
        result = resultXml;
    }
    else
    {
        // Whole seconds: 30500 ms reads as 30.
        error = "Scan timeout after " + juce::String (replyTimeoutMs / 1000) + " seconds";
    }

    scanInProgress.store (false);

    // Tested before the result, so a cancel wins even over a reply that has just arrived.
    if (interrupted.load())
        return { {}, false, true };

    if (ok)
        return { result, false, false };

    // Done after a reported error as well as a time-out, so the next request starts with a new
    // child and a late answer is not taken for its own.
    killOwnWorker();
    return { errorDocument (error), true, false };
}

void Superprocess::handleMessageFromWorker (const juce::MemoryBlock& message)
{
    ScannerProtocol::MessageType type {};
    juce::String text;

    // A frame that cannot be read wakes nobody; the request goes on waiting.
    if (! ScannerProtocol::parseMessage (message, type, text))
        return;

    if (type != ScannerProtocol::ScanResult && type != ScannerProtocol::ScanError)
        return;

    // The fields are filled in before the signal, and the waiter takes the same lock to read them,
    // so it gets the whole reply.
    const juce::ScopedLock sl (responseLock);
    responseOk = type == ScannerProtocol::ScanResult;
    (responseOk ? resultXml : errorMessage) = text;
    currentFile.clear();
    currentFormat.clear();
    responseEvent.signal();
}

void Superprocess::handleConnectionLost()
{
    // Done for every loss, our own kills included, so that the next request launches a child and
    // does not send to a dead one.
    workerLaunched.store (false);

    // Our own kill (after an error, a time-out, at the end of a scan, on a
    // cancel) is reported here too: it is no crash, so it neither counts nor
    // leaves a marker.
    if (ownKill.load())
        return;

    // Only a running scan has a caller to wake and a file to blame. The loss of an idle child
    // still counts as a crash below.
    if (scanInProgress.load())
    {
        const juce::ScopedLock sl (responseLock);
        responseOk = false;

        const auto logs = getLogsFolder();
        auto text = juce::String ("Scanner subprocess crashed");
        if (currentFile.isNotEmpty())
            text << " while scanning: " << currentFile;
        text << " (logs: " << logs.getFullPathName() << ")";

        logs.createDirectory();
        // Written before the signal, so the marker is on disk when the caller learns of the crash.
        // The null argument keeps the line ends as markerText made them.
        getCrashMarkerFile().replaceWithText (markerText (currentFile, currentFormat), false, false, nullptr);

        errorMessage = text;
        responseEvent.signal();
    }

    launchAttempts.store (0);

    // fetch_add returns the count before this crash. With a limit of 3 the third crash finds 2,
    // meets the test and reports 3.
    const int before = crashCount.fetch_add (1);
    if (before >= kCrashLimit - 1)
        emitMarkerToLogAndStdout ("ERROR: Subprocess has crashed " + juce::String (before + 1)
                                  + " times. Out-of-process scanning disabled for this session.");
}
