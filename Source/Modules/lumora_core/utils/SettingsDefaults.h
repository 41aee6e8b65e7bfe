#pragma once

#include <juce_core/juce_core.h>

// Keys, defaults and clamps of the persisted user settings, shared by Settings,
// the production settings store and the built-in defaults store so that all
// three agree.

namespace lumora
{
/** The user's choice about sending crash reports; stored as its word. */
enum class CrashReportMode : int
{
    Ask = 0,
    Always = 1,
    Never = 2
};

namespace SettingsDefaults
{
// Output naming.
inline constexpr const char* kDefaultFilenameTemplateKey = "BatchProcessing.DefaultFilenameTemplate";
inline constexpr const char* kDefaultFilenameTemplate = "$filename";
inline constexpr const char* kDefaultPathTemplateKey = "BatchProcessing.DefaultPathTemplate";
inline constexpr const char* kDefaultPathTemplate = "";

// Quick render.
inline constexpr const char* kQuickRenderSuffixKey = "quickRenderSuffix";
inline constexpr const char* kQuickRenderSuffix = "_processed";
inline constexpr const char* kSuppressOverwriteWarningKey = "suppressQuickRenderOverwriteWarning";
inline constexpr bool kSuppressOverwriteWarning = false;
inline constexpr const char* kQuickRenderOverwriteKey = "quickRenderOverwrite";
inline constexpr bool kQuickRenderOverwrite = false;

// Large-file warnings of the file list.
inline constexpr const char* kSuppressLargeFileWarningsKey = "AudioProcessing.SuppressLargeFileWarnings";
inline constexpr bool kSuppressLargeFileWarnings = false;
inline constexpr const char* kGuiFileWarningThresholdPercentKey = "AudioProcessing.GuiFileWarningThresholdPercent";
inline constexpr int kGuiFileWarningThresholdPercent = 15;
inline constexpr int kGuiFileWarningThresholdPercentMin = 10;
inline constexpr int kGuiFileWarningThresholdPercentMax = 25;

// User interface.
inline constexpr const char* kNodePaletteVisibleKey = "UI.NodePaletteVisible";
inline constexpr bool kNodePaletteVisible = true;
inline constexpr const char* kWaveformColorModeKey = "Appearance.WaveformColorMode";
inline constexpr int kWaveformColorMode = 0;
inline constexpr int kWaveformColorModeMin = 0;
inline constexpr int kWaveformColorModeMax = 7;

// Crash reports.
inline constexpr const char* kCrashReportModeKey = "crashReportMode";
inline constexpr CrashReportMode kCrashReportMode = CrashReportMode::Ask;
inline constexpr const char* kCrashReportModeDefaultString = "ask";
inline constexpr const char* kCrashReportModeAlwaysString = "always";
inline constexpr const char* kCrashReportModeNeverString = "never";

// Batch processing.
inline constexpr const char* kBatchThreadCountKey = "BatchProcessing.ThreadCount";
inline constexpr const char* kConflictResolutionKey = "BatchProcessing.ConflictResolution";
inline constexpr int kConflictResolution = 0;
inline constexpr const char* kCacheMaxSizeMBKey = "BatchProcessing.CacheMaxSizeMB";
inline constexpr int kCacheMaxSizeMB = 1024;
inline constexpr int kCacheMaxSizeMBMin = 100;
inline constexpr int kCacheMaxSizeMBMax = 10240;
inline constexpr const char* kAutoOpenOutputFolderKey = "BatchProcessing.AutoOpenOutputFolder";
inline constexpr bool kAutoOpenOutputFolder = false;

// Plug-in scanning (read by the scanner through the raw property set).
inline constexpr const char* kAutoScanOnStartupKey = "autoScanOnStartup";
inline constexpr bool kAutoScanOnStartup = true;

// Fixed answers: nothing stores these.
inline constexpr int kClapSuggestionConfidenceLevel = 2;
inline constexpr double kMarkerDetectionSensitivity = 0.5;

/** The thread count used when none is stored: one less than the logical
    processors, but 1 when there are fewer than 3. */
constexpr int defaultBatchThreadCount (int logicalProcessors) noexcept
{
    return logicalProcessors < 3 ? 1 : logicalProcessors - 1;
}

/** The stored word of a crash-report mode. */
inline const char* crashReportModeToString (CrashReportMode mode) noexcept
{
    switch (mode)
    {
        case CrashReportMode::Never:  return kCrashReportModeNeverString;
        case CrashReportMode::Always: return kCrashReportModeAlwaysString;
        case CrashReportMode::Ask:    break;
    }
    return kCrashReportModeDefaultString;
}

/** Reads a stored word: exactly "always" or "never", anything else is Ask. */
inline CrashReportMode crashReportModeFromString (const juce::String& text) noexcept
{
    if (text == kCrashReportModeAlwaysString)
        return CrashReportMode::Always;
    if (text == kCrashReportModeNeverString)
        return CrashReportMode::Never;
    return CrashReportMode::Ask;
}
} // namespace SettingsDefaults
} // namespace lumora
