/*
 * Turns a process launched with the scanner flag into a plug-in scanning child and takes it down
 * again. startScannerChild opens the log, then creates the worker and connects it to the parent;
 * the caller must then run the message loop, which ends when the worker loses its connection, and
 * call endScannerChild. The worker and logger are globals that live between those two calls.
 */
#include "lumora_ui_common/Plugins/ScannerChildEntry.h"

#include "lumora_ui_common/Plugins/PluginScannerSubprocess.h"
#include "lumora_ui_common/Plugins/Superprocess.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <memory>

namespace lumora::plugins
{
namespace
{
constexpr const char* kFlag = "--plugin-scanner-subprocess";

std::unique_ptr<PluginScannerSubprocess> g_worker;
std::unique_ptr<juce::FileLogger> g_logger;
bool g_workerCreated = false;

[[noreturn]] void failStart (const juce::String& message)
{
    juce::Logger::writeToLog (message);
    // At once: the half-made worker and JUCE's singletons must not be torn
    // down by static destruction in an order nobody planned.
    std::_Exit (1);
}
} // namespace

bool hasScannerChildArgument (const juce::StringArray& args)
{
    for (const auto& arg : args)
        if (arg.startsWithIgnoreCase (kFlag))
            return true;
    return false;
}

bool startScannerChild (const juce::StringArray& params, const juce::String& commandLine)
{
    bool requested = false;
    // Only the beginning is compared, so an argument may carry more text after the flag.
    for (const auto& param : params)
        if (param.startsWith (kFlag))
            requested = true;

    if (! requested)
        return false;

    const auto logs = Superprocess::getLogsFolder();
    logs.createDirectory();
    // The logger is installed before the checks below, so that failStart has a file to write its
    // reason to.
    g_logger = std::make_unique<juce::FileLogger> (logs.getNonexistentChildFile ("plugin_scanner_subprocess", ".log", false),
                                                   "Plug-in scanner child");
    juce::Logger::setCurrentLogger (g_logger.get());

    if (g_workerCreated)
        failStart ("CRITICAL ERROR: Recursive subprocess spawn detected! Exiting immediately.");

    // Never set back, not even by endScannerChild: a process gets one worker in its lifetime.
    g_workerCreated = true;
    g_worker = std::make_unique<PluginScannerSubprocess>();

    if (! g_worker->initialiseFromCommandLine (commandLine, Superprocess::kCommandLineId,
                                               PluginScannerSubprocess::kPingTimeoutMs))
    {
        failStart ("ERROR: Plugin scanner subprocess failed to connect; exe="
                   + juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName()
                   + "; uniqueId=" + Superprocess::kCommandLineId + "; commandLine='" + commandLine
                   + "'; likely pipe-name extraction or parent IPC setup failed");
    }

    return true;
}

bool endScannerChild()
{
    if (g_worker == nullptr)
        return false;

    // The worker goes first, as it may still log while it closes. The logger is then detached
    // before deletion, because JUCE keeps only a plain pointer to it.
    g_worker.reset();
    juce::Logger::setCurrentLogger (nullptr);
    g_logger.reset();
    return true;
}

int runScannerChildMain (const juce::StringArray& args)
{
    // Declared first and so destroyed last: the message loop and the worker need JUCE up until
    // they are gone.
    const juce::ScopedJuceInitialiser_GUI juce;

    // Reached only when the flag is absent; a failed connection has already ended the process.
    if (! startScannerChild (args, args.joinIntoString (" ")))
        return 1;

    juce::MessageManager::getInstance()->runDispatchLoop();
    endScannerChild();
    return 0;
}
} // namespace lumora::plugins
