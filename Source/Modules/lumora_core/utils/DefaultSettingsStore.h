#pragma once

#include "lumora_core/utils/ISettingsStore.h"

namespace lumora
{
/** The built-in defaults: reads give the fixed defaults, writes are dropped,
    nothing is stored. Stateless, so any thread (audio and render threads
    included) may use it. */
class DefaultSettingsStore : public ISettingsStore
{
public:
    /** The one shared instance, for components that were given no store. */
    static DefaultSettingsStore& shared();

    // There is no property set behind this store, so callers must check for null before using the
    // result.
    juce::PropertySet* getUserSettings() const override { return nullptr; }
    // Stays false for the object's whole life, although the getters below work from the start; it
    // does not tell whether they may be called.
    bool isInitialized() const override { return false; }
    // Reports false because nothing was written, so a caller that treats false as a failed save
    // will see one here.
    bool saveSettings() override { return false; }

    juce::String getDefaultFilenameTemplate() const override { return SettingsDefaults::kDefaultFilenameTemplate; }
    juce::String getDefaultPathTemplate() const override { return SettingsDefaults::kDefaultPathTemplate; }

    bool getSuppressLargeFileWarnings() const override { return SettingsDefaults::kSuppressLargeFileWarnings; }
    // Like the other setters here, it accepts the value and forgets it: the getter gives the same
    // default before and after the call, and the caller gets no sign of this.
    void setSuppressLargeFileWarnings (bool) override {}

    juce::String getQuickRenderSuffix() const override { return SettingsDefaults::kQuickRenderSuffix; }

    bool getSuppressOverwriteWarning() const override { return SettingsDefaults::kSuppressOverwriteWarning; }
    void setSuppressOverwriteWarning (bool) override {}

    bool getQuickRenderOverwrite() const override { return SettingsDefaults::kQuickRenderOverwrite; }

    bool getNodePaletteVisible() const override { return SettingsDefaults::kNodePaletteVisible; }
    void setNodePaletteVisible (bool) override {}

    CrashReportMode getCrashReportMode() const override { return SettingsDefaults::kCrashReportMode; }
    void setCrashReportMode (CrashReportMode) override {}

    int getWaveformColorMode() const override { return SettingsDefaults::kWaveformColorMode; }
    void setWaveformColorMode (int) override {}

    // A default-constructed File has an empty path and names no folder, so callers must check it
    // before building child paths or scanning it.
    juce::File getPresetDirectory() const override { return {}; }
    void setPresetDirectory (const juce::File&) override {}
    // Empty, in line with getPresetDirectory(): a loop over the preset folders simply does
    // nothing.
    juce::Array<juce::File> getPresetDirectories() const override { return {}; }
    void setPresetDirectories (const juce::Array<juce::File>&) override {}
    // False means the list did not change, whatever folder is passed; the same holds for removal.
    bool addPresetDirectory (const juce::File&) override { return false; }
    bool removePresetDirectory (const juce::File&) override { return false; }

    // One thread, written here as a literal and not taken from SettingsDefaults, so a change to
    // the constants there does not reach it. After setBatchThreadCount (8) it still returns 1.
    int getBatchThreadCount() const override { return 1; }
    void setBatchThreadCount (int) override {}

    // The two template setters drop their text, so the getters above keep returning the
    // SettingsDefaults templates.
    void setDefaultFilenameTemplate (const juce::String&) override {}
    void setDefaultPathTemplate (const juce::String&) override {}

    int getConflictResolution() const override { return SettingsDefaults::kConflictResolution; }
    void setConflictResolution (int) override {}

    int getCacheMaxSizeMB() const override { return SettingsDefaults::kCacheMaxSizeMB; }
    void setCacheMaxSizeMB (int) override {}

    bool getAutoOpenOutputFolder() const override { return SettingsDefaults::kAutoOpenOutputFolder; }
    void setAutoOpenOutputFolder (bool) override {}

    void setQuickRenderOverwrite (bool) override {}
    void setQuickRenderSuffix (const juce::String&) override {}

    int getGuiFileWarningThresholdPercent() const override { return SettingsDefaults::kGuiFileWarningThresholdPercent; }
    void setGuiFileWarningThresholdPercent (int) override {}
};
} // namespace lumora
