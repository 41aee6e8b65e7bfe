#include "LumoraApplication.h"

#include "lumora_core/utils/LumoraEnvironment.h"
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

    // Without a display there is nothing to show yet: the headless modes
    // (batch render, information options) choose their path here.
    if (lumora::environment::isHeadlessProcess())
        return 0;

    juce::JUCEApplicationBase::createInstance = &createLumoraApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
