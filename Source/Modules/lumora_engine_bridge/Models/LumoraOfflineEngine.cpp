/*
 * Turns one environment policy into three yes-or-no answers for the engine. The permitted path
 * returns before any logging, so the shared trace helper is reached only when automatic
 * initialisation or default input is refused.
 */
#include "lumora_engine_bridge/Models/LumoraOfflineEngine.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"

LumoraEngineBehaviour::~LumoraEngineBehaviour() = default;

bool LumoraEngineBehaviour::autoInitialiseDeviceManager()
{
    if (! lumora::environment::shouldDisableHardwareDeviceManagers())
        return true;

    logHeadlessDecision ("autoInitialiseDeviceManager");
    return false;
}

bool LumoraEngineBehaviour::shouldOpenAudioInputByDefault()
{
    if (! lumora::environment::shouldDisableHardwareDeviceManagers())
        return true;

    logHeadlessDecision ("shouldOpenAudioInputByDefault");
    return false;
}

bool LumoraEngineBehaviour::allowDeviceManagerHardwareAccess() const
{
    // The policy is phrased as a prohibition and the answer as a permission, hence the negation.
    return ! lumora::environment::shouldDisableHardwareDeviceManagers();
}

// Static, so it needs no engine. A null name is written as empty parentheses.
void LumoraEngineBehaviour::logHeadlessDecision (const char* name)
{
    // The text is built only when the line is written.
    if (lumora::logging::isTraceEnabled ("LUMORA_TRACKTION_ENGINE_TRACE"))
        lumora::logging::write (lumora::logging::Severity::Trace, "LumoraEngineBehaviour",
                                juce::String ("Headless mode detected; skipping auto device init (")
                                    + (name != nullptr ? name : "") + ")");
}
