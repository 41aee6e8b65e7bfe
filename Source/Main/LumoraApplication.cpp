#include "LumoraApplication.h"

#include "lumora_core/Models/DeferredCleanupManager.h"
#include "lumora_core/Models/MessageThreadWatchdogCounter.h"
#include "lumora_core/spectrum/SpectrumCacheManager.h"
#include "lumora_core/utils/BuildInfo.h"
#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/CrashHandler.h"
#include "lumora_core/utils/ProcessingLogger.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/Settings.h"
#include "lumora_engine_bridge/Models/LumoraInitialization.h"
#include "lumora_engine_bridge/Models/LumoraUIBehaviour.h"
#include "lumora_ui_common/Plugins/PluginManager.h"
#include "lumora_ui_common/Plugins/ScannerChildEntry.h"

#include <cstdio>

class LumoraApplication::MainWindow : public juce::DocumentWindow
{
public:
    explicit MainWindow (const juce::String& name)
        : juce::DocumentWindow (name, juce::Colour (0xff1e1f24), juce::DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        setResizable (true, true);
        centreWithSize (1280, 800);
        setVisible (true);
    }

    void closeButtonPressed() override
    {
        juce::JUCEApplication::getInstance()->systemRequestedQuit();
    }
};

LumoraApplication::LumoraApplication() = default;
LumoraApplication::~LumoraApplication() = default;

void LumoraApplication::initialise (const juce::String& commandLine)
{
    // A scanner child first: it must neither claim another run's crash record
    // nor leave one of its own (its worker reports its crashes itself).
    if (lumora::plugins::startScannerChild (getCommandLineParameterArray(), commandLine))
        return;

    // Take over what a crashed earlier run left, so that no other start
    // reports it too, then arm this run's own marker.
    previousSessionCrashed = CrashHandler::claimPendingCrashMarker() && CrashHandler::hasPendingCrashMarker();
    if (previousSessionCrashed)
        previousCrash = CrashHandler::parseCrashMarker();
    CrashHandler::initialize();

    const auto args = juce::StringArray::fromTokens (commandLine, true);
    LumoraDebug::debugLevel.store (args.contains ("--verbose") ? 3 : 2);

    installGuiLogger();
    if (previousSessionCrashed)
        juce::Logger::writeToLog ("Previous run crashed (" + previousCrash.getDescription() + "); report kept at "
                                  + CrashHandler::getClaimedCrashMarkerPath().getFullPathName());
    Settings::getInstance();

    // The window keeps only the engine: it opens its own device adapter later,
    // and its plug-in manager reads the plug-in cache itself.
    lumora::InitializationOptions startup;
    startup.applicationName = getApplicationName();
    startup.pluginManagerProvider = []() -> lumora::IKnownPluginList* { return PluginManager::getInstance(); };
    engine = std::move (lumora::initializeInfrastructure (startup).engine);

    // Without a display the window cannot be placed (JUCE finds no monitor and
    // crashes): the start is refused with a reason instead.
    if (! lumora::environment::detail::hasDisplaySession())
    {
        juce::Logger::writeToLog ("ERROR: No display available for the main window");
        std::fputs ("ERROR: No display available for the main window\n", stderr);
        setApplicationReturnValue (2);
        quit();
        return;
    }

    mainWindow = std::make_unique<MainWindow> (lumora::getAppDisplayName());
    if (auto* ui = dynamic_cast<LumoraUIBehaviour*> (&engine->getUIBehaviour()))
        ui->setMainWindow (mainWindow.get());

    // From here on a message thread stuck for a minute is recorded as a
    // crash. Start-up is not measured: its grace ends with the first pass of
    // the message loop.
    watchdog = std::make_unique<GlobalMessageThreadWatchdog>();
    watchdog->startMonitoring();
    juce::MessageManager::callAsync ([]
    {
        if (auto* app = dynamic_cast<LumoraApplication*> (juce::JUCEApplicationBase::getInstance()); app != nullptr && app->watchdog != nullptr)
            app->watchdog->endStartupGrace();
    });
}

void LumoraApplication::installGuiLogger()
{
    auto folder = lumora::paths::getAppDataFolder();
    auto logFile = folder.getChildFile ("Lumora.log");

    if (! folder.createDirectory().wasOk())
    {
        std::fprintf (stderr, "[LUMORA] WARN: could not create log dir at %s\n", folder.getFullPathName().toRawUTF8());
        logFile = lumora::paths::getFallbackLogFile();
    }

    guiLogger = std::make_unique<lumora::logging::CriticalFileLogger> (logFile, "Lumora GUI Log", 1048576);
    juce::Logger::setCurrentLogger (guiLogger.get());

    for (const auto& line : lumora::build::sessionHeaderLines (logFile))
        guiLogger->logMessage (line);
}

void LumoraApplication::systemRequestedQuit()
{
    lumora::g_appShuttingDown.store (true, std::memory_order_release);
    quit();
}

void LumoraApplication::shutdown()
{
    if (lumora::plugins::endScannerChild())
        return;

    lumora::g_appShuttingDown.store (true, std::memory_order_release);
    // The teardown below may block the message thread for long (plug-ins,
    // the engine); it is not watched.
    watchdog.reset();
    if (engine != nullptr)
        if (auto* ui = dynamic_cast<LumoraUIBehaviour*> (&engine->getUIBehaviour()))
            ui->setMainWindow (nullptr);
    mainWindow.reset();

    // Clean-ups still waiting for their readers are forced now, before the
    // services they may touch go away.
    DeferredCleanupManager::shutdownInstance();
    // Spectrum analyses still running read files and post to the message
    // thread: they end before the engine and the message manager go.
    SpectrumCacheManager::destroyInstance();
    engine.reset();

    // The manager is never destroyed, so a save held back by its one-second
    // window is written here or not at all.
    PluginManager::getInstance()->cancelPluginScan();
    PluginManager::getInstance()->flushPendingPluginListSave();

    ProcessingLogger::closeSession();
    Settings::getInstance().saveSettings();

    juce::Logger::setCurrentLogger (nullptr);
    guiLogger.reset();

    CrashHandler::completeShutdown();
}
