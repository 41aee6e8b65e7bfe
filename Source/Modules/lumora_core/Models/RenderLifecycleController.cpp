/*
 * Publishes preset-load state and outside graph changes through atomics, so readers on other
 * threads need no lock.
 */
#include "lumora_core/Models/RenderLifecycleController.h"

void RenderLifecycleController::handlePresetLoadStarted (PresetLoadIntent intent) noexcept
{
    lastPresetLoadIntent.store (intent, std::memory_order_release);
    // Raised after the intent is stored, so a thread that acquires true also sees this load's
    // intent or a later one.
    presetLoadInProgress.store (true, std::memory_order_release);
}

void RenderLifecycleController::handlePresetLoadCompleted (PresetLoadIntent intent) noexcept
{
    lastPresetLoadIntent.store (intent, std::memory_order_release);
    presetLoadInProgress.store (false, std::memory_order_release);
}

void RenderLifecycleController::handleGraphChangedExternal (GraphChangeIntent intent) noexcept
{
    lastGraphChangeIntent.store (intent, std::memory_order_release);
    graphChangeCount.fetch_add (1, std::memory_order_acq_rel);
}
