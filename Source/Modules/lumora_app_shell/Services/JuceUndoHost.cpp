/*
 * Turns undo requests into calls on one juce::UndoManager, and pairs of callbacks into actions it
 * can replay. A caller names a step with beginTransaction and adds to it through recordAction or
 * perform. The manager runs an action as it is added, and undo or redo then replays the whole
 * transaction.
 */
#include "lumora_app_shell/Services/JuceUndoHost.h"

namespace lumora::app
{
namespace
{
/** One unit: perform runs the do callback, undo the undo callback. */
class CallbackAction final : public juce::UndoableAction
{
public:
    CallbackAction (std::function<void()> doFn, std::function<void()> undoFn)
        : doCallback (std::move (doFn)), undoCallback (std::move (undoFn))
    {
    }

    bool perform() override
    {
        if (doCallback)
            doCallback();
        // True even for an empty callback: on false the manager would not keep the action.
        return true;
    }

    bool undo() override
    {
        if (undoCallback)
            undoCallback();
        // On false the manager would clear its whole history.
        return true;
    }

    int getSizeInUnits() override { return 1; }

private:
    std::function<void()> doCallback, undoCallback;
};
} // namespace

JuceUndoHost::JuceUndoHost() = default;

void JuceUndoHost::beginTransaction (const juce::String& transactionName)
{
    undoManager.beginNewTransaction (transactionName);
}

void JuceUndoHost::recordAction (const juce::String& actionName,
                                 std::function<void()> doCallback,
                                 std::function<void()> undoCallback)
{
    // The manager drops (without running) actions performed from inside an
    // undo or redo; the do callback must still run exactly once.
    if (undoManager.isPerformingUndoRedo())
    {
        if (doCallback)
            doCallback();
        return;
    }

    // The manager owns the action from here and performs it at once, which is the do callback's
    // first run; a redo runs it again.
    undoManager.perform (new CallbackAction (std::move (doCallback), std::move (undoCallback)), actionName);
}

// Takes ownership of the action. There is no fallback as in recordAction: during an undo or redo
// the action is deleted without running and the result is false.
bool JuceUndoHost::perform (juce::UndoableAction* action, const juce::String& actionName)
{
    return undoManager.perform (action, actionName);
}

bool JuceUndoHost::undo()                       { return undoManager.undo(); }
bool JuceUndoHost::redo()                       { return undoManager.redo(); }
bool JuceUndoHost::undoCurrentTransactionOnly() { return undoManager.undoCurrentTransactionOnly(); }
bool JuceUndoHost::canUndo() const              { return undoManager.canUndo(); }
bool JuceUndoHost::canRedo() const              { return undoManager.canRedo(); }
void JuceUndoHost::clearUndoHistory()           { undoManager.clearUndoHistory(); }
} // namespace lumora::app
