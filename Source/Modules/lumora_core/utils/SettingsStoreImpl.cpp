/*
 * Answers each preference request from the process-wide Settings object, along two routes. Some
 * methods forward to the Settings method of the same purpose, which brings its own clamps,
 * conversions and saving; the others read or write a key directly in the shared property set, with
 * the defaults from SettingsDefaults as fallback. The direct route runs through the small helpers
 * below, which open the store before they touch it. The void setters drop the result of the save,
 * so a caller that has to know whether the settings reached the disk asks saveSettings().
 */
#include "lumora_core/utils/SettingsStoreImpl.h"

#include "lumora_core/utils/Settings.h"

namespace lumora::app
{
namespace
{
// Opens the store on first use, because the property set exists only after that. The set stays
// owned by Settings, so callers must not delete it, and it may be null, which each helper below
// tests for.
juce::PropertySet* storedSettings()
{
    auto& settings = Settings::getInstance();
    settings.ensureInitialized();
    return settings.getUserSettings();
}

// A missing key and a missing store give the same answer, the fallback, so a getter built on this
// has no failure to report.
juce::String readText (const char* key, const char* fallback)
{
    if (auto* props = storedSettings())
        return props->getValue (key, fallback);
    return fallback;
}

// JUCE writes a bool as 1 or 0 and reads any non-zero number as true.
bool readBool (const char* key, bool fallback)
{
    if (auto* props = storedSettings())
        return props->getBoolValue (key, fallback);
    return fallback;
}

// Returns the number as stored, without a clamp. The fallback stands in for a missing key, not for
// text that is no number: JUCE parses that as 0.
int readInt (const char* key, int fallback)
{
    if (auto* props = storedSettings())
        return props->getIntValue (key, fallback);
    return fallback;
}

// A template, so that strings, bools and ints share one path into the property set's conversion to
// text. Without a property set nothing is stored or saved.
template <typename Value>
void storeAndSave (const char* key, const Value& value)
{
    if (auto* props = storedSettings())
    {
        props->setValue (key, value);
        // Saving goes through Settings because the base class PropertySet can hold values but has
        // no way to write a file.
        Settings::getInstance().saveSettings();
    }
}
} // namespace

using namespace lumora::SettingsDefaults;

juce::PropertySet* SettingsStoreImpl::getUserSettings() const { return Settings::getInstance().getUserSettings(); }
// Only looks: asking before the first access gives false and leaves the store closed.
bool SettingsStoreImpl::isInitialized() const                 { return Settings::getInstance().hasPropertiesObject(); }
bool SettingsStoreImpl::saveSettings()                        { return Settings::getInstance().saveSettings(); }

juce::String SettingsStoreImpl::getDefaultFilenameTemplate() const { return readText (kDefaultFilenameTemplateKey, kDefaultFilenameTemplate); }
juce::String SettingsStoreImpl::getDefaultPathTemplate() const     { return readText (kDefaultPathTemplateKey, kDefaultPathTemplate); }
void SettingsStoreImpl::setDefaultFilenameTemplate (const juce::String& t) { storeAndSave (kDefaultFilenameTemplateKey, t); }
void SettingsStoreImpl::setDefaultPathTemplate (const juce::String& t)     { storeAndSave (kDefaultPathTemplateKey, t); }

bool SettingsStoreImpl::getSuppressLargeFileWarnings() const       { return readBool (kSuppressLargeFileWarningsKey, kSuppressLargeFileWarnings); }
void SettingsStoreImpl::setSuppressLargeFileWarnings (bool b)      { storeAndSave (kSuppressLargeFileWarningsKey, b); }

juce::String SettingsStoreImpl::getQuickRenderSuffix() const       { return Settings::getInstance().getQuickRenderSuffix(); }
void SettingsStoreImpl::setQuickRenderSuffix (const juce::String& s) { Settings::getInstance().setQuickRenderSuffix (s); }

bool SettingsStoreImpl::getSuppressOverwriteWarning() const        { return readBool (kSuppressOverwriteWarningKey, kSuppressOverwriteWarning); }
void SettingsStoreImpl::setSuppressOverwriteWarning (bool b)       { Settings::getInstance().setSuppressOverwriteWarning (b); }

// Read here by key but written through Settings, so both sides must keep using the same key
// constant.
bool SettingsStoreImpl::getQuickRenderOverwrite() const            { return readBool (kQuickRenderOverwriteKey, kQuickRenderOverwrite); }
void SettingsStoreImpl::setQuickRenderOverwrite (bool b)           { Settings::getInstance().setQuickRenderOverwrite (b); }

bool SettingsStoreImpl::getNodePaletteVisible() const              { return readBool (kNodePaletteVisibleKey, kNodePaletteVisible); }
void SettingsStoreImpl::setNodePaletteVisible (bool b)             { storeAndSave (kNodePaletteVisibleKey, b); }

CrashReportMode SettingsStoreImpl::getCrashReportMode() const      { return Settings::getInstance().getCrashReportMode(); }
void SettingsStoreImpl::setCrashReportMode (CrashReportMode mode)  { Settings::getInstance().setCrashReportMode (mode); }

int SettingsStoreImpl::getWaveformColorMode() const                { return readInt (kWaveformColorModeKey, kWaveformColorMode); }
void SettingsStoreImpl::setWaveformColorMode (int mode)            { Settings::getInstance().setWaveformColorMode (mode); }

juce::File SettingsStoreImpl::getPresetDirectory() const                       { return Settings::getInstance().getPresetDirectory(); }
void SettingsStoreImpl::setPresetDirectory (const juce::File& f)               { Settings::getInstance().setPresetDirectory (f); }
juce::Array<juce::File> SettingsStoreImpl::getPresetDirectories() const        { return Settings::getInstance().getPresetDirectories(); }
void SettingsStoreImpl::setPresetDirectories (const juce::Array<juce::File>& f) { Settings::getInstance().setPresetDirectories (f); }
bool SettingsStoreImpl::addPresetDirectory (const juce::File& f)               { return Settings::getInstance().addPresetDirectory (f); }
bool SettingsStoreImpl::removePresetDirectory (const juce::File& f)            { return Settings::getInstance().removePresetDirectory (f); }

// Left to Settings because the default depends on the machine: with 8 logical processors it is 7,
// with 2 it is 1.
int SettingsStoreImpl::getBatchThreadCount() const                 { return Settings::getInstance().getBatchThreadCount(); }
void SettingsStoreImpl::setBatchThreadCount (int threads)          { Settings::getInstance().setBatchThreadCount (threads); }

// Setter and getter treat odd numbers differently: setting 5 stores 1 and reads back as 1, while a
// 5 already in the file reads as 0.
int SettingsStoreImpl::getConflictResolution() const
{
    // Only an exact 1 means "overwrite"; anything else stored reads as "skip".
    return readInt (kConflictResolutionKey, kConflictResolution) == 1 ? 1 : 0;
}

void SettingsStoreImpl::setConflictResolution (int resolution)     { Settings::getInstance().setConflictResolution (resolution); }

// Gives 1024 when nothing is stored. The limits apply on writing, so a request for 50 is stored,
// and later read, as 100.
int SettingsStoreImpl::getCacheMaxSizeMB() const                   { return readInt (kCacheMaxSizeMBKey, kCacheMaxSizeMB); }
void SettingsStoreImpl::setCacheMaxSizeMB (int megabytes)          { Settings::getInstance().setCacheMaxSizeMB (megabytes); }

bool SettingsStoreImpl::getAutoOpenOutputFolder() const            { return readBool (kAutoOpenOutputFolderKey, kAutoOpenOutputFolder); }
void SettingsStoreImpl::setAutoOpenOutputFolder (bool b)           { Settings::getInstance().setAutoOpenOutputFolder (b); }

int SettingsStoreImpl::getGuiFileWarningThresholdPercent() const
{
    return readInt (kGuiFileWarningThresholdPercentKey, kGuiFileWarningThresholdPercent);
}

// The clamp is done here because Settings has no setter for this key: 5 is stored as 10, 40 as 25,
// and 15 stays as it is.
void SettingsStoreImpl::setGuiFileWarningThresholdPercent (int percent)
{
    storeAndSave (kGuiFileWarningThresholdPercentKey,
                  juce::jlimit (kGuiFileWarningThresholdPercentMin, kGuiFileWarningThresholdPercentMax, percent));
}
} // namespace lumora::app
