/*
 * Runs each action immediately and discards its undo half, leaving nothing to revert.
 */
#include "lumora_core/utils/IUndoHost.h"

#include <memory>

namespace lumora
{
void NullUndoHost::recordAction (const juce::String&, std::function<void()> doCallback, std::function<void()>)
{
    if (doCallback)
        doCallback();
}

bool NullUndoHost::perform (juce::UndoableAction* action, const juce::String&)
{
    if (action == nullptr)
        return false;

    // Owned before perform() runs, so the action is deleted even if that throws.
    std::unique_ptr<juce::UndoableAction> owned (action);
    return owned->perform();
}

NullUndoHost& sharedNullUndoHost() noexcept
{
    // constinit rejects, at compile time, an initialiser that would need run-time code.
    static constinit NullUndoHost instance;
    return instance;
}
} // namespace lumora
