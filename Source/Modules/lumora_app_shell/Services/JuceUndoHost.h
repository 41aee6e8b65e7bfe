#pragma once

#include "lumora_core/utils/IUndoHost.h"

namespace lumora::app
{
/** The main window's undo host, over its own juce::UndoManager keeping at most
    500000 units and at least 50 transactions. Message thread only. */
class JuceUndoHost final : public lumora::IUndoHost
{
public:
    static constexpr int maxUnits = 500000;
    static constexpr int minTransactions = 50;

    JuceUndoHost();

    void beginTransaction (const juce::String& transactionName) override;
    void recordAction (const juce::String& actionName,
                       std::function<void()> doCallback,
                       std::function<void()> undoCallback) override;
    bool perform (juce::UndoableAction* action, const juce::String& actionName) override;
    bool undo() override;
    bool redo() override;
    bool undoCurrentTransactionOnly() override;
    bool canUndo() const override;
    bool canRedo() const override;
    void clearUndoHistory() override;

    juce::UndoManager& getUndoManager() noexcept { return undoManager; }

private:
    juce::UndoManager undoManager { maxUnits, minTransactions };

    JUCE_DECLARE_NON_COPYABLE (JuceUndoHost)
};
} // namespace lumora::app
