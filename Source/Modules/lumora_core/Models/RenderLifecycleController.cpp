#include "lumora_core/Models/RenderLifecycleController.h"

void RenderLifecycleController::handlePresetLoadStarted (PresetLoadIntent intent) noexcept
{
    lastPresetLoadIntent.store (intent, std::memory_order_release);
    presetLoadInProgress.store (true, std::memory_order_release);
}

void RenderLifecycleController::handlePresetLoadCompleted (PresetLoadIntent intent) noexcept
{
    lastPresetLoadIntent.store (intent, std::memory_order_release);
    presetLoadInProgress.store (false, std::memory_order_release);
}
