#pragma once

#include "lumora_engine/engine/EngineBehaviour.h"

/** The program's engine behaviour: it keeps every engine away from audio
    hardware while lumora::environment::shouldDisableHardwareDeviceManagers()
    says so (batch runs, runs without a display), and lets it open devices
    otherwise. Each answer asks the policy afresh; the engine asks the hardware
    question once, before it builds its device manager, so a device manager
    keeps the mode it was built with. Any thread. */
class LumoraEngineBehaviour : public lumora::engine::EngineBehaviour
{
public:
    ~LumoraEngineBehaviour() override;

    /** False while hardware is disabled; then, under the engine trace, writes
        the headless line naming this question. */
    bool autoInitialiseDeviceManager() override;

    /** As autoInitialiseDeviceManager(), with its own name in the line. */
    bool shouldOpenAudioInputByDefault() override;

    /** False while hardware is disabled; writes nothing. */
    bool allowDeviceManagerHardwareAccess() const override;

    /** Writes TRACE "Headless mode detected; skipping auto device init (<name>)"
        in "LumoraEngineBehaviour" when LUMORA_TRACKTION_ENGINE_TRACE (or the
        general trace switches) is on. */
    static void logHeadlessDecision (const char* name);
};
