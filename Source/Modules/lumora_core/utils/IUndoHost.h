#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>

namespace lumora
{
/** The undo interface of a graph. Every host honours: recordAction runs the do
    callback exactly once before it returns; a recorded action counts as one
    unit; undoing it runs the undo callback, redoing it the do callback again;
    beginTransaction only names and opens the next step. Message thread only. */
class IUndoHost
{
public:
    virtual ~IUndoHost() = default;

    virtual void beginTransaction (const juce::String& transactionName) = 0;
    virtual void recordAction (const juce::String& actionName,
                               std::function<void()> doCallback,
                               std::function<void()> undoCallback) = 0;
    /** Takes ownership of the action; returns the action's own result. */
    virtual bool perform (juce::UndoableAction* action, const juce::String& actionName) = 0;
    virtual bool undo() = 0;
    virtual bool redo() = 0;
    virtual bool undoCurrentTransactionOnly() = 0;
    virtual bool canUndo() const = 0;
    virtual bool canRedo() const = 0;
    virtual void clearUndoHistory() = 0;
};

/** The history-free host of headless and render-only graphs: actions run and
    are forgotten. Stateless; any number of graphs may share one. */
class NullUndoHost final : public IUndoHost
{
public:
    constexpr NullUndoHost() noexcept = default;

    void beginTransaction (const juce::String&) override {}
    void recordAction (const juce::String& actionName,
                       std::function<void()> doCallback,
                       std::function<void()> undoCallback) override;
    bool perform (juce::UndoableAction* action, const juce::String& actionName) override;
    bool undo() override { return false; }
    bool redo() override { return false; }
    bool undoCurrentTransactionOnly() override { return false; }
    bool canUndo() const override { return false; }
    bool canRedo() const override { return false; }
    void clearUndoHistory() override {}
};

/** The one process-wide NullUndoHost, constant-initialised, usable at any time. */
NullUndoHost& sharedNullUndoHost() noexcept;
} // namespace lumora
