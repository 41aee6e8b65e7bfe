/*
 * Puts the ISettingsStore interface in front of the process-wide Settings, so that code holding
 * only the interface reaches the user's settings file. The class has no fields, so a value set
 * through one instance is seen through every other. Getters are const although the first one
 * called may open the store.
 */
#pragma once

#include "lumora_core/utils/ISettingsStore.h"

namespace lumora::app
{
/** The production settings store: stateless, forwards to the process-wide
    Settings and so to the user's settings file. Any number may exist; any
    thread may call them. */
class SettingsStoreImpl : public lumora::ISettingsStore
{
public:
    SettingsStoreImpl() = default;

    // The set belongs to Settings, not to this object, and may be null. Values changed through it
    // directly still need a saveSettings() call.
    juce::PropertySet* getUserSettings() const override;
    bool isInitialized() const override;
    // The one method here that tells whether the settings are on disk; the setters return nothing
    // about their own save.
    bool saveSettings() override;

    juce::String getDefaultFilenameTemplate() const override;
    juce::String getDefaultPathTemplate() const override;

    bool getSuppressLargeFileWarnings() const override;
    void setSuppressLargeFileWarnings (bool shouldSuppress) override;

    juce::String getQuickRenderSuffix() const override;

    bool getSuppressOverwriteWarning() const override;
    void setSuppressOverwriteWarning (bool shouldSuppress) override;

    bool getQuickRenderOverwrite() const override;

    bool getNodePaletteVisible() const override;
    void setNodePaletteVisible (bool shouldBeVisible) override;

    CrashReportMode getCrashReportMode() const override;
    void setCrashReportMode (CrashReportMode mode) override;

    int getWaveformColorMode() const override;
    void setWaveformColorMode (int mode) override;

    juce::File getPresetDirectory() const override;
    void setPresetDirectory (const juce::File& folder) override;
    juce::Array<juce::File> getPresetDirectories() const override;
    void setPresetDirectories (const juce::Array<juce::File>& folders) override;
    bool addPresetDirectory (const juce::File& folder) override;
    bool removePresetDirectory (const juce::File& folder) override;

    int getBatchThreadCount() const override;
    void setBatchThreadCount (int threads) override;

    void setDefaultFilenameTemplate (const juce::String& newTemplate) override;
    void setDefaultPathTemplate (const juce::String& newTemplate) override;

    // Gives 1 for overwrite and 0 for skip, whatever number is stored.
    int getConflictResolution() const override;
    void setConflictResolution (int resolution) override;

    int getCacheMaxSizeMB() const override;
    void setCacheMaxSizeMB (int megabytes) override;

    bool getAutoOpenOutputFolder() const override;
    void setAutoOpenOutputFolder (bool shouldOpen) override;

    void setQuickRenderOverwrite (bool shouldOverwrite) override;
    void setQuickRenderSuffix (const juce::String& suffix) override;

    int getGuiFileWarningThresholdPercent() const override;
    // Clamps to 10 .. 25 before storing.
    void setGuiFileWarningThresholdPercent (int percent) override;
};
} // namespace lumora::app
