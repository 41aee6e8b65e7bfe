#pragma once

#include <atomic>

/** The processed-view lifecycle as the graph sees it: the bracket around a
    preset load.

    This holds only what a graph tells its controller: whether a preset load is
    in progress and the intent of the last load signal. The processed view's own
    states and the graph changes it holds back during a load live with the
    processed view; nothing is held back here, so completing a load applies
    nothing further.

    Threads: the flag and the intent are atomics and may be read anywhere; the
    handlers are called by the thread that loads the preset. */
class RenderLifecycleController
{
public:
    /** Who loads the preset: a plain preset load, or undo or redo. */
    enum class PresetLoadIntent : int
    {
        Load = 0,
        UndoRedo = 1
    };

    /** Why the graph changed outside the canvas; node parameter and bypass edits
        made through undoable actions pass NodeEdit. */
    enum class GraphChangeIntent : int
    {
        NodeEdit = 3
    };

    RenderLifecycleController() = default;

    /** Stores the intent and raises the preset-load-in-progress flag. */
    void handlePresetLoadStarted (PresetLoadIntent intent) noexcept;
    /** Stores the intent and lowers the preset-load-in-progress flag. */
    void handlePresetLoadCompleted (PresetLoadIntent intent) noexcept;

    /** Records the intent of a graph change made outside the canvas. */
    void handleGraphChangedExternal (GraphChangeIntent intent) noexcept;

    GraphChangeIntent getLastGraphChangeIntent() const noexcept { return lastGraphChangeIntent.load (std::memory_order_acquire); }
    int getGraphChangeCount() const noexcept { return graphChangeCount.load (std::memory_order_acquire); }

    bool isPresetLoadInProgress() const noexcept { return presetLoadInProgress.load (std::memory_order_acquire); }
    PresetLoadIntent getLastPresetLoadIntent() const noexcept { return lastPresetLoadIntent.load (std::memory_order_acquire); }

private:
    std::atomic<bool> presetLoadInProgress { false };
    std::atomic<PresetLoadIntent> lastPresetLoadIntent { PresetLoadIntent::Load };
    std::atomic<GraphChangeIntent> lastGraphChangeIntent { GraphChangeIntent::NodeEdit };
    std::atomic<int> graphChangeCount { 0 };

    RenderLifecycleController (const RenderLifecycleController&) = delete;
    RenderLifecycleController& operator= (const RenderLifecycleController&) = delete;
};
