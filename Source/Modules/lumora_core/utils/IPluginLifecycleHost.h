#pragma once

#include <juce_core/juce_core.h>

namespace lumora
{
/** The installed plug-ins as the core sees them. */
class IPluginLifecycleHost
{
public:
    struct PluginInfo
    {
        juce::String fileOrIdentifier;
        juce::String name;
        juce::String formatName; // such as "VST3"
        bool isInstrument = false; // always false
        bool isBlocked = false;    // always false
    };

    virtual ~IPluginLifecycleHost() = default;

    virtual juce::Array<PluginInfo> listAvailablePlugins() const = 0;
    virtual bool isPluginScanInProgress() const = 0;
};
} // namespace lumora
