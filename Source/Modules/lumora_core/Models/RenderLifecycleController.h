#pragma once

#include <atomic>

/** The processed-view lifecycle as the graph sees it: the bracket around a
    preset load.

    This holds only what a graph tells its controller: whether a preset load is
    in progress, the intent of the last load signal, and the intent and number
    of the graph changes reported from outside the canvas. The processed view's own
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

    /** Where a graph change reported from outside the canvas comes from. */
    enum class GraphChangeIntent : int
    {
        /** The user's own edit, such as the first perform of a bypass toggle. */
        User = 0,
        /** The graph's own change notification, relayed by the main component. */
        Direct = 1,
        /** The preset workflow, while the processed view is in use. */
        PresetWorkflow = 2,
        /** An undoable parameter, bypass or band-splitter edit being applied,
            undone or redone. */
        UndoRedo = 3
    };

    RenderLifecycleController() = default;

    /** Stores the intent and raises the preset-load-in-progress flag. */
    void handlePresetLoadStarted (PresetLoadIntent intent) noexcept;
    /** Stores the intent and lowers the preset-load-in-progress flag. */
    void handlePresetLoadCompleted (PresetLoadIntent intent) noexcept;

    /** The graph changed outside the canvas: records the intent and counts the
        change, so that a processed preview can tell it is out of date. */
    void handleGraphChangedExternal (GraphChangeIntent intent) noexcept;

    bool isPresetLoadInProgress() const noexcept { return presetLoadInProgress.load (std::memory_order_acquire); }
    PresetLoadIntent getLastPresetLoadIntent() const noexcept { return lastPresetLoadIntent.load (std::memory_order_acquire); }
    GraphChangeIntent getLastGraphChangeIntent() const noexcept { return lastGraphChangeIntent.load (std::memory_order_acquire); }
    /** How many graph changes were reported since construction. */
    unsigned int getGraphChangeCount() const noexcept { return graphChangeCount.load (std::memory_order_acquire); }

private:
    std::atomic<bool> presetLoadInProgress { false };
    std::atomic<PresetLoadIntent> lastPresetLoadIntent { PresetLoadIntent::Load };
    std::atomic<GraphChangeIntent> lastGraphChangeIntent { GraphChangeIntent::User };
    std::atomic<unsigned int> graphChangeCount { 0 };

    RenderLifecycleController (const RenderLifecycleController&) = delete;
    RenderLifecycleController& operator= (const RenderLifecycleController&) = delete;
};
