#include "LumoraApplication.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"
#include "lumora_core/utils/MessageLoopGate.h"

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
    lumora::setAppIdentity ("Lumora", "Lumora");

    // Before any graph exists: the graphs of every mode make their engine nodes
    // through the makers the bridge installs.
    lumora::bridge::installNodeMakers();
    lumora::bridge::installEngineServices();

    // Without a display there is nothing to show yet: the headless modes
    // (batch render, information options) choose their path here.
    if (lumora::environment::isHeadlessProcess())
        return 0;

    juce::JUCEApplicationBase::createInstance = &createLumoraApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
