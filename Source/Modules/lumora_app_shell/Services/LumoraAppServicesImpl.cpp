/*
 * Answers the core's questions about presets, start-up files and run mode. Folder answers come
 * from Settings or from the program's own location, the shutdown answer from a process-wide flag,
 * and the start-up answers from the application object that findApplication looks up anew on each
 * call.
 */
#include "lumora_app_shell/Services/LumoraAppServicesImpl.h"

#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/Settings.h"

#include <juce_events/juce_events.h>

namespace lumora::app
{
ILumoraApplicationState* LumoraAppServicesImpl::findApplication() const noexcept
{
    // The object given at construction wins over JUCE's running instance; the cast gives null when
    // there is no instance or it lacks this interface.
    if (application != nullptr)
        return application;

    return dynamic_cast<ILumoraApplicationState*> (juce::JUCEApplicationBase::getInstance());
}

juce::File LumoraAppServicesImpl::getPresetDirectory() const
{
    return Settings::getInstance().getPresetDirectory();
}

juce::Array<juce::File> LumoraAppServicesImpl::getPresetDirectories() const
{
    return Settings::getInstance().getPresetDirectories();
}

juce::File LumoraAppServicesImpl::getPrimaryPresetDirectory() const
{
    const auto folders = getPresetDirectories();
    // The first folder of the list counts as primary; an empty list falls back to the single
    // preset folder.
    return folders.isEmpty() ? getPresetDirectory() : folders.getFirst();
}

juce::File LumoraAppServicesImpl::factoryPresetDirectoryFor (const juce::File& applicationFile,
                                                             const juce::File& executableFile)
{
    // "/Applications/Lumora.app" gives
    // "/Applications/Lumora.app/Contents/Resources/FactoryPresets"; an executable
    // "/opt/lumora/Lumora" gives "/opt/lumora/FactoryPresets".
    if (applicationFile.hasFileExtension ("app"))
        return applicationFile.getChildFile ("Contents/Resources/FactoryPresets");

    return executableFile.getParentDirectory().getChildFile ("FactoryPresets");
}

juce::File LumoraAppServicesImpl::getFactoryPresetDirectory() const
{
    return factoryPresetDirectoryFor (juce::File::getSpecialLocation (juce::File::currentApplicationFile),
                                      juce::File::getSpecialLocation (juce::File::currentExecutableFile));
}

bool LumoraAppServicesImpl::isShuttingDown() const
{
    // Pairs with the release stores in the application's quit and shutdown paths.
    return lumora::g_appShuttingDown.load (std::memory_order_acquire);
}

juce::String LumoraAppServicesImpl::getPresetToLoad() const
{
    if (auto* app = findApplication())
        return app->getPresetToLoad();
    return {};
}

juce::StringArray LumoraAppServicesImpl::getAudioFilesToLoad() const
{
    if (auto* app = findApplication())
        return app->getAudioFilesToLoad();
    return {};
}

bool LumoraAppServicesImpl::isUnifiedGraphEnabled() const
{
    Settings::getInstance();
    return true;
}

bool LumoraAppServicesImpl::isHeadlessMode() const
{
    // Decided by the name, case-sensitively: "Lumora" is not headless. With no application object
    // the answer is true.
    if (auto* app = findApplication())
        return app->getApplicationName().contains ("Headless");
    return true;
}
} // namespace lumora::app
