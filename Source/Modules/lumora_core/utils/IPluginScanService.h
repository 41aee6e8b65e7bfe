#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace lumora
{
/** Plug-in scanning and the known-plug-in cache as the user interface sees
    them; implemented by the plug-in manager. Listeners are added, removed and
    (except where an operation says otherwise) called on the message thread. */
class IPluginScanService
{
public:
    /** Receives scan events; every operation has an empty default body.
        `pluginName` is the plug-in file path or identifier that failed and
        `progress` runs from 0 to 1. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void pluginScanStarted() {}
        virtual void pluginScanCompleted() {}
        virtual void pluginScanProgress (float /*progress*/) {}
        virtual void pluginScanCancelled() {}
        virtual void pluginScanFailed (const juce::String& /*pluginName*/, const juce::String& /*reason*/) {}
        virtual void pluginListChanged() {}
    };

    virtual ~IPluginScanService() = default;

    virtual void addListener (Listener* listener) = 0;
    virtual void removeListener (Listener* listener) = 0;
    virtual bool startPluginScan (const juce::FileSearchPath& paths) = 0;
    virtual bool isScanInProgress() const = 0;
    virtual float getScanProgress() const = 0;
    virtual juce::FileSearchPath getDefaultPluginPath() const = 0;
    virtual juce::FileSearchPath getCustomPluginPaths() const = 0;
    virtual void savePluginListToFile (const juce::File& file) const = 0;
    virtual void loadPluginListFromFile (const juce::File& file) = 0;
    virtual int getKnownPluginCount() const = 0;
    virtual void clearKnownPlugins() = 0;
};
} // namespace lumora
