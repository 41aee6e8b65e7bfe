#include "BatchEntry.h"
#include "LumoraApplication.h"

#include "lumora_core/utils/AudioFileDiscovery.h"
#include "lumora_core/utils/CommandLineHelp.h"
#include "lumora_core/utils/CommandLineParser.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/OverrideKeyRegistry.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_ui_common/Plugins/ScannerChildEntry.h"

#include <clocale>
#include <iostream>

namespace
{
juce::JUCEApplicationBase* createLumoraApplication()
{
    return new LumoraApplication();
}

/** The text of the first help request among the arguments ("--help-json",
    "--list-override-keys", "--help" or "-h"); false when there is none. */
bool findHelpText (const juce::StringArray& args, juce::String& text)
{
    for (const auto& arg : args)
    {
        if (arg == "--help-json")
            text = LumoraUtils::CommandLineHelp::getHelpAsJson();
        else if (arg == "--list-override-keys")
            text = LumoraUtils::OverrideKeyRegistry::getFormattedKeyList();
        else if (arg == "--help" || arg == "-h")
            text = LumoraUtils::CommandLineHelp::getHelpText (
                LumoraUtils::CommandLineParser::argsSelectBatchProcess (args)
                    ? LumoraUtils::CommandLineHelp::Context::BatchOnly
                    : LumoraUtils::CommandLineHelp::Context::Full);
        else
            continue;
        return true;
    }
    return false;
}

} // namespace

int main (int argc, char** argv)
{
    // First of all: the thread that runs main() is the process main thread.
    lumora::message_loop::detail::recordProcessMainThreadId();

    // Letters of every script are classified and case-mapped (file names,
    // search). Only LC_CTYPE: numbers keep their "." decimal point.
    std::setlocale (LC_CTYPE, "C.UTF-8");
    lumora::setAppIdentity ("Lumora", "Lumora");

    // Before any graph exists: the graphs of every mode make their engine nodes
    // through the makers the bridge installs.
    lumora::bridge::installNodeMakers();
    lumora::bridge::installEngineServices();

    // An argument that is not UTF-8 (a file name in another encoding) is
    // taken in the escaped form discovery lists such names under, so that it
    // is reported by its bytes instead of being garbled by the decoding.
    // Each argument stays one token as it came (never joined and split again,
    // so a quote inside a file name cannot smuggle in an option); only an
    // argument of blanks alone, which names nothing, is dropped.
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
    {
        auto token = AudioFileDiscovery::escapeUndecodableName (argv[i]);
        if (token.isNotEmpty() && token.trim().isEmpty())
            continue;
        args.add (std::move (token));
    }

    // A scanner child of this program's own plug-in scan goes straight to the
    // application object, which connects it: it inherits LUMORA_HEADLESS, so the
    // headless branch below would end it at once.
    if (lumora::plugins::hasScannerChildArgument (args))
    {
        juce::JUCEApplicationBase::createInstance = &createLumoraApplication;
        return juce::JUCEApplicationBase::main (argc, (const char**) argv);
    }

    // Help texts are printed and end the run; the batch run checks its own
    // command line.

    if (juce::String help; findHelpText (args, help))
    {
        std::cout << (help + "\n").toStdString() << std::flush;
        return 0;
    }

    const bool batchRequested = LumoraUtils::CommandLineParser::argsSelectBatchProcess (args);

    // A batch run has no user interface: it takes its own path here. A crash
    // there leaves a record as well, in the headless run's sandboxed data
    // folder. Every other start goes to the application object, which refuses
    // a start without a display with a reason and exit code 2.
    if (batchRequested)
    {
        std::cout << "[BatchProcess] Using standalone headless path (no JUCE Application)" << std::endl;
        CrashHandler::initializeForHeadlessProcess();
        // A crash of an earlier run is told once, by the first start after it.
        if (const auto previousCrash = CrashHandler::claimPreviousCrashForHeadlessStart(); previousCrash.isNotEmpty())
            std::cerr << previousCrash.toStdString() << std::endl;
        // The batch's engine start-up sweeps the render scratch folders.
        const int exitCode = runStandaloneBatchProcessing (args);
        CrashHandler::completeShutdown();
        return exitCode;
    }

    juce::JUCEApplicationBase::createInstance = &createLumoraApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
