#pragma once

#include <juce_core/juce_core.h>

namespace lumora
{
/** What the core needs to know of the application: preset folders, what the
    command line asked to load, whether the process is shutting down. */
class ILumoraAppServices
{
public:
    virtual ~ILumoraAppServices() = default;

    virtual juce::File getPresetDirectory() const = 0;
    virtual juce::Array<juce::File> getPresetDirectories() const = 0;
    virtual juce::File getPrimaryPresetDirectory() const = 0;
    virtual juce::File getFactoryPresetDirectory() const = 0;
    virtual bool isShuttingDown() const = 0;
    virtual juce::String getPresetToLoad() const = 0;
    virtual juce::StringArray getAudioFilesToLoad() const = 0;
    virtual bool isUnifiedGraphEnabled() const = 0;
    virtual bool isHeadlessMode() const = 0;
};
} // namespace lumora
