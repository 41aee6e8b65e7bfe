#include "LumoraApplication.h"

#include "lumora_core/render/RenderInfrastructure.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <clocale>

namespace
{
juce::JUCEApplicationBase* createLumoraApplication()
{
    return new LumoraApplication();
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

    // Without a display, or when asked for a batch run, there is no user
    // interface: the headless modes choose their path here. A crash there
    // leaves a record as well, in the headless run's sandboxed data folder.
    bool batchRequested = false;
    for (int i = 1; i < argc; ++i)
        batchRequested = batchRequested || juce::String (argv[i]) == "--batch-process";

    if (batchRequested || lumora::environment::isHeadlessProcess())
    {
        CrashHandler::initializeForHeadlessProcess();
        lumora::initializeInfrastructure();
        CrashHandler::completeShutdown();
        return 0;
    }

    juce::JUCEApplicationBase::createInstance = &createLumoraApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
