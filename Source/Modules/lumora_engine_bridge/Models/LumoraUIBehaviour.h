#pragma once

#include "lumora_engine/engine/UIBehaviour.h"

namespace juce
{
class Component;
}

/** The engine's user-interface hooks in runs with a window. Alerts and info
    messages are the engine layer's own (asynchronous, attached to nothing);
    a task that asks for a progress bar simply runs on the calling thread
    until it no longer asks to run again: no window, no thread, no message
    loop pumping, and its progress is never read. Headless starts give the
    engine no object of this class. Owned by the engine it is handed to. */
class LumoraUIBehaviour : public lumora::engine::UIBehaviour
{
public:
    LumoraUIBehaviour();
    ~LumoraUIBehaviour() override;

    void showWarningAlert (const juce::String& title, const juce::String& message) override;
    void showInfoMessage (const juce::String& message) override;
    void runTaskWithProgressBar (lumora::engine::ThreadPoolJobWithProgress& job) override;

    /** The application's main window, set by start-up once it exists (not
        owned). None of the hooks reads it yet. */
    void setMainWindow (juce::Component* window) noexcept { mainWindow = window; }
    juce::Component* getMainWindow() const noexcept       { return mainWindow; }

private:
    juce::Component* mainWindow = nullptr;
};
