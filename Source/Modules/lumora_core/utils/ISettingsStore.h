#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/SettingsDefaults.h"

namespace lumora
{
/** The one interface through which the program reads and writes the user's
    persisted preferences. Implementations: lumora::app::SettingsStoreImpl (the
    settings file) and lumora::DefaultSettingsStore (built-in defaults, writes
    dropped). */
class ISettingsStore
{
public:
    virtual ~ISettingsStore() = default;

    /** The raw property set for keys without an operation of their own; null
        means nothing is stored (use your own default, skip writing). */
    virtual juce::PropertySet* getUserSettings() const = 0;

    /** Whether a persistent store stands behind this object. */
    virtual bool isInitialized() const = 0;

    /** Writes pending changes; true when the settings are on disk. */
    virtual bool saveSettings() = 0;

    virtual juce::String getDefaultFilenameTemplate() const = 0;
    virtual juce::String getDefaultPathTemplate() const = 0;

    virtual bool getSuppressLargeFileWarnings() const = 0;
    virtual void setSuppressLargeFileWarnings (bool shouldSuppress) = 0;

    virtual juce::String getQuickRenderSuffix() const = 0;

    virtual bool getSuppressOverwriteWarning() const = 0;
    virtual void setSuppressOverwriteWarning (bool shouldSuppress) = 0;

    virtual bool getQuickRenderOverwrite() const = 0;

    virtual bool getNodePaletteVisible() const = 0;
    virtual void setNodePaletteVisible (bool shouldBeVisible) = 0;

    virtual CrashReportMode getCrashReportMode() const = 0;
    virtual void setCrashReportMode (CrashReportMode mode) = 0;

    virtual int getWaveformColorMode() const = 0;
    virtual void setWaveformColorMode (int mode) = 0;

    virtual juce::File getPresetDirectory() const = 0;
    virtual void setPresetDirectory (const juce::File& folder) = 0;
    virtual juce::Array<juce::File> getPresetDirectories() const = 0;
    virtual void setPresetDirectories (const juce::Array<juce::File>& folders) = 0;
    virtual bool addPresetDirectory (const juce::File& folder) = 0;
    virtual bool removePresetDirectory (const juce::File& folder) = 0;

    virtual int getBatchThreadCount() const = 0;
    virtual void setBatchThreadCount (int threads) = 0;

    virtual void setDefaultFilenameTemplate (const juce::String& newTemplate) = 0;
    virtual void setDefaultPathTemplate (const juce::String& newTemplate) = 0;

    virtual int getConflictResolution() const = 0;
    virtual void setConflictResolution (int resolution) = 0;

    virtual int getCacheMaxSizeMB() const = 0;
    virtual void setCacheMaxSizeMB (int megabytes) = 0;

    virtual bool getAutoOpenOutputFolder() const = 0;
    virtual void setAutoOpenOutputFolder (bool shouldOpen) = 0;

    virtual void setQuickRenderOverwrite (bool shouldOverwrite) = 0;
    virtual void setQuickRenderSuffix (const juce::String& suffix) = 0;

    virtual int getGuiFileWarningThresholdPercent() const = 0;
    virtual void setGuiFileWarningThresholdPercent (int percent) = 0;

    /** Fixed in this program: always 2; nothing stores it. */
    virtual int getClapSuggestionConfidenceLevel() const { return SettingsDefaults::kClapSuggestionConfidenceLevel; }
    virtual void setClapSuggestionConfidenceLevel (int) {}

    /** Fixed in this program: always 0.5; nothing stores it. */
    virtual double getMarkerDetectionSensitivity() const { return SettingsDefaults::kMarkerDetectionSensitivity; }
    virtual void setMarkerDetectionSensitivity (double) {}
};
} // namespace lumora
