#pragma once

#include "lumora_core/utils/ILumoraAppServices.h"

#include "lumora_app_shell/Services/ILumoraApplicationState.h"

namespace lumora::app
{
/** The application services of the core context. Bound to the application
    object in the graphical application; without one (the headless batch run)
    it falls back to JUCE's running application instance when that is a
    Lumora application, and otherwise answers empty and headless. */
class LumoraAppServicesImpl : public lumora::ILumoraAppServices
{
public:
    explicit LumoraAppServicesImpl (ILumoraApplicationState* applicationToUse = nullptr) noexcept
        : application (applicationToUse)
    {
    }

    juce::File getPresetDirectory() const override;
    juce::Array<juce::File> getPresetDirectories() const override;
    juce::File getPrimaryPresetDirectory() const override;
    juce::File getFactoryPresetDirectory() const override;
    bool isShuttingDown() const override;
    juce::String getPresetToLoad() const override;
    juce::StringArray getAudioFilesToLoad() const override;
    bool isUnifiedGraphEnabled() const override;
    bool isHeadlessMode() const override;

    /** The factory preset folder for a program whose application file and
        executable are these: inside the bundle for a ".app", else beside the
        executable. */
    static juce::File factoryPresetDirectoryFor (const juce::File& applicationFile,
                                                 const juce::File& executableFile);

private:
    ILumoraApplicationState* findApplication() const noexcept;

    ILumoraApplicationState* application = nullptr;
};
} // namespace lumora::app
