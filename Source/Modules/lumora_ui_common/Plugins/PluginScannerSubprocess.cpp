/*
 * Loads plug-in files on request in a separate process and reports what they contain, so that a
 * bad plug-in can end only this process. handleMessageFromCoordinator unpacks a request, picks a
 * format, scans the file and sends back one frame with XML or an error text. C++ exceptions become
 * error frames and the worker goes on; the fatal signals go to crashSignalHandler, which leaves
 * one line on standard error and lets the process die. The handlers are installed by the
 * constructor, so the object must exist before the first scan.
 */
#include "lumora_ui_common/Plugins/PluginScannerSubprocess.h"

#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_ui_common/Plugins/ScannerProtocol.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <unistd.h>

namespace
{
constexpr int kCrashSignals[] = { SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS };

alignas (16) char g_alternateStack[131072];

// Used inside the signal handler, hence the bare system call: buffered output could allocate or
// wait for a lock that the interrupted code holds.
void writeAll (const char* data, size_t length) noexcept
{
    // One write each; a short write on standard error is not retried (a
    // dying process has nothing better to do with it).
    [[maybe_unused]] const auto written = ::write (2, data, length);
}

void setDefaultAction (int signalNumber) noexcept
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset (&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction (signalNumber, &action, nullptr);
}

// The name must match exactly, letter case included. Null means an unknown format, which the
// caller reports as an error.
std::unique_ptr<juce::AudioPluginFormat> makeFormat (const juce::String& name)
{
    if (name == "VST3")
        return std::make_unique<juce::VST3PluginFormat>();
    // "AudioUnit" is a format of the other platform: no such format object here.
    return nullptr;
}
} // namespace

// May interrupt the program anywhere, even inside the allocator, so it builds its text by hand in
// local storage and calls only functions that are allowed in a signal handler.
void PluginScannerSubprocess::crashSignalHandler (int signalNumber)
{
    static constexpr char prefix[] = "LUMORA_SUBPROCESS_CRASH: signal=";
    writeAll (prefix, sizeof (prefix) - 1);

    unsigned int magnitude = (unsigned int) signalNumber;
    if (signalNumber < 0)
    {
        writeAll ("-", 1);
        // Negating as unsigned is defined for every int, including the smallest one: -5 becomes 5.
        magnitude = 0u - (unsigned int) signalNumber;
    }

    char digits[16];
    int count = 0;
    // Digits are filled in from the end of the buffer. For 11 the two ones land at indexes 15 and
    // 14, count is 2 and the write starts at index 14. The loop body runs at least once, so 0
    // prints as "0".
    do
    {
        digits[sizeof (digits) - 1 - (size_t) count] = (char) ('0' + magnitude % 10u);
        magnitude /= 10u;
        ++count;
    } while (magnitude != 0u && count < (int) sizeof (digits));
    writeAll (digits + sizeof (digits) - (size_t) count, (size_t) count);
    writeAll ("\n", 1);

    // Must come before the raise, which would otherwise enter this handler again. If the raise
    // should return, the exit status still tells the signal: 11 gives 139.
    setDefaultAction (signalNumber);
    ::raise (signalNumber);
    ::_Exit (128 + signalNumber);
}

PluginScannerSubprocess::PluginScannerSubprocess()
{
    stack_t stack {};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof (g_alternateStack);
    stack.ss_flags = 0;
    ::sigaltstack (&stack, nullptr);

    for (const int signalNumber : kCrashSignals)
    {
        struct sigaction action {};
        action.sa_handler = &PluginScannerSubprocess::crashSignalHandler;
        sigemptyset (&action.sa_mask);
        // SA_NODEFER: the re-raise inside the handler, after the default action is
        // back, then ends the process by the signal instead of waiting blocked.
        action.sa_flags = SA_ONSTACK | SA_NODEFER;
        ::sigaction (signalNumber, &action, nullptr);
    }
}

// The actions found by the constructor are not saved, so handlers installed before it do not come
// back.
PluginScannerSubprocess::~PluginScannerSubprocess()
{
    for (const int signalNumber : kCrashSignals)
        setDefaultAction (signalNumber);
}

void PluginScannerSubprocess::handleConnectionLost()
{
    // A message manager is not created merely to be stopped. Once the loop returns, its caller can
    // destroy the worker.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
        mm->stopDispatchLoop();
}

void PluginScannerSubprocess::sendErrorMessage (const juce::String& text)
{
    sendMessageToCoordinator (ScannerProtocol::createMessage (ScannerProtocol::ScanError, text));
}

void PluginScannerSubprocess::handleMessageFromCoordinator (const juce::MemoryBlock& message)
{
    ScannerProtocol::MessageType type {};
    juce::String payload;

    // A damaged frame or one of another type is dropped without an answer.
    if (! ScannerProtocol::parseMessage (message, type, payload) || type != ScannerProtocol::ScanRequest)
        return;

    // The request is outside input.
    const auto request = lumora::json::parseUntrusted (payload);
    auto* object = request.getDynamicObject();
    if (object == nullptr || ! request.isObject())
        return;

    const auto file = object->getProperty ("file").toString();
    const auto formatName = object->getProperty ("format").toString();

    // A missing property reads as an empty string, so this covers absent and blank values alike.
    if (file.isEmpty() || formatName.isEmpty())
    {
        sendErrorMessage ("Invalid scan request");
        return;
    }

    auto format = makeFormat (formatName);
    if (format == nullptr)
    {
        sendErrorMessage ("Unknown plugin format: " + formatName);
        return;
    }

    if (lumora::logging::isTraceEnabled ("LUMORA_PLUGIN_SCAN_TRACE"))
        lumora::logging::write (lumora::logging::Severity::Trace, "PluginScannerSubprocess", "About to scan " + file);

    // Plug-in code runs in here. What it throws must not leave the connection thread, where it
    // would end the process without an answer.
    try
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, file);

        // An empty result is sent as an error, so a ScanResult holds at least one description.
        if (found.isEmpty())
        {
            sendErrorMessage ("No plugins found in file");
        }
        else
        {
            juce::XmlElement plugins ("plugins");
            // release hands each element to the parent, which deletes it; the descriptions stay
            // owned by the array.
            for (const auto* description : found)
                plugins.addChildElement (description->createXml().release());
            sendMessageToCoordinator (ScannerProtocol::createMessage (ScannerProtocol::ScanResult, plugins.toString()));
        }
    }
    catch (const std::exception& e)
    {
        sendErrorMessage ("Exception during scan: " + juce::String (e.what()));
    }
    catch (...)
    {
        sendErrorMessage ("Unknown exception during scan");
    }
}
