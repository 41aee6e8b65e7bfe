#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The worker side of out-of-process plug-in scanning, living in the scanner
    child. Each scan request is answered on the connection's own thread with
    one ScanResult or one ScanError frame, with a fresh format object per
    request.

    While the object exists, SIGSEGV, SIGABRT, SIGFPE, SIGILL and SIGBUS write
    "LUMORA_SUBPROCESS_CRASH: signal=<n>" and a line feed to standard error and
    end the process by the same signal (on a static alternate stack, with only
    write, sigaction, raise and _Exit). The destructor restores the five
    default actions. */
class PluginScannerSubprocess : public juce::ChildProcessWorker
{
public:
    /** How long the child waits for the parent's pings. A request is scanned on
        the connection thread, which reads no pings meanwhile, so this lies
        above the parent's reply time-out; a parent that dies is still noticed
        at once, as its pipe closes. */
    static constexpr int kPingTimeoutMs = 60000;

    PluginScannerSubprocess();
    ~PluginScannerSubprocess() override;

    void handleMessageFromCoordinator (const juce::MemoryBlock& message) override;
    void handleConnectionMade() override {}
    /** Stops the message loop, so that the child shuts down in order. */
    void handleConnectionLost() override;

    void sendErrorMessage (const juce::String& text);

    /** The signal handler itself (public for the tests of its output). */
    static void crashSignalHandler (int signalNumber);
};
