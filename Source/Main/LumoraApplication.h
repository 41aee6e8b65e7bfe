/*
 * Holds the state of a graphical run: the GUI logger, the engine, the main window and the
 * message-thread watchdog, each owned here. initialise creates them in that order and shutdown
 * releases them in reverse, so the logger outlives whatever may still log during the teardown.
 * Through ILumoraApplicationState the same object answers the application services.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "lumora_app_shell/Services/ILumoraApplicationState.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/LumoraLogging.h"

namespace lumora::engine
{
class Engine;
}

class GlobalMessageThreadWatchdog;

/** The graphical application object. */
class LumoraApplication : public juce::JUCEApplication,
                          public lumora::app::ILumoraApplicationState
{
public:
    LumoraApplication();
    /* Defined in the .cpp, where the types that are only forward-declared here are complete, as
       unique_ptr needs for deleting them. */
    ~LumoraApplication() override;

    const juce::String getApplicationName() override { return "Lumora"; }
    const juce::String getApplicationVersion() override { return LUMORA_VERSION_STRING; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;
    void anotherInstanceStarted (const juce::String&) override {}

    juce::String getPresetToLoad() const override { return presetToLoad; }
    juce::StringArray getAudioFilesToLoad() const override { return audioFilesToLoad; }

private:
    class MainWindow;

    void installGuiLogger();

    /* Settled before this run arms its own crash marker; previousCrash is filled only when this is
       true. */
    bool previousSessionCrashed = false;
    CrashHandler::CrashInfo previousCrash;
    juce::String presetToLoad;
    juce::StringArray audioFilesToLoad;
    std::unique_ptr<lumora::logging::CriticalFileLogger> guiLogger;
    std::unique_ptr<lumora::engine::Engine> engine;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<GlobalMessageThreadWatchdog> watchdog;
};
