#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/utils/SettingsDefaults.h"

#include <atomic>
#include <memory>
#include <mutex>

/** The process-wide owner of the user's persisted preferences: one properties
    file of key-value pairs stored as XML.

    On Linux the file is "<application data>/Lumora/Lumora.settings", i.e.
    ${XDG_CONFIG_HOME:-~/.config}/Lumora/Lumora.settings, or
    "<sandbox root>/settings/Lumora.settings" while the workspace sandbox is in
    use; when that place cannot be written, the sandbox root itself is used.

    The store opens lazily and exactly once: every accessor calls
    ensureInitialized() first. Setters clamp where noted, save at once and
    return whether the settings are on disk. Changes still pending when JUCE
    shuts down are written then. Any thread may call it. */
class Settings
{
public:
    static Settings& getInstance();

    /** Creates the properties object unless it exists already. */
    void initialize();

    /** Runs initialize() once per process. */
    void ensureInitialized();

    /** Whether the properties object exists (does not initialise it). */
    bool hasPropertiesObject() const noexcept { return properties.load (std::memory_order_acquire) != nullptr; }

    /** The storage options for the given application name ("Lumora" when empty),
        pointed at a folder that can be written when one can be found. */
    static juce::PropertiesFile::Options createStorageOptions (const juce::String& applicationName);

    /** Makes a stored properties file safe to hand to JUCE's own reader and
        writer, which loop for ever, overflow the stack or read out of bounds on
        some damaged files. The file is read with the program's reader of outside
        XML; one that does not read (or is too large, or holds no PROPERTIES
        element) is set aside as "<name>.damaged" so that the defaults apply, with
        a logged warning. A value whose text is XML that does not read is dropped
        (JUCE parses such values again on every save); a file that reads but is
        not in the form JUCE writes is rewritten in that form. Returns false
        when the file was set aside. */
    static bool makeStoredFileSafeToOpen (const juce::File& file);

    /** The user properties file, or null when there is no properties object. */
    juce::PropertySet* getUserSettings();

    /** The user properties file when the store is open already; never opens it. */
    juce::PropertiesFile* getUserSettingsIfOpen() const noexcept { return userFile(); }

    /** Saves pending changes; true when the settings are on disk. */
    bool saveSettings();

    // Preset folders.
    juce::File getPresetDirectory();
    juce::Array<juce::File> getPresetDirectories();
    void setPresetDirectory (const juce::File& folder);
    void setPresetDirectories (const juce::Array<juce::File>& folders);
    bool addPresetDirectory (const juce::File& folder);
    bool removePresetDirectory (const juce::File& folder);

    /** Stored value clamped to 1 .. logical processors; default see SettingsDefaults. */
    int getBatchThreadCount();
    /** Stores the count clamped to 1 .. logical processors. */
    bool setBatchThreadCount (int threads);

    /** Stores the mode clamped to 0 .. 7. */
    bool setWaveformColorMode (int mode);
    /** Stores 1 when the argument is greater than 0, else 0. */
    bool setConflictResolution (int resolution);
    /** Stores the size clamped to 100 .. 10240. */
    bool setCacheMaxSizeMB (int megabytes);
    bool setAutoOpenOutputFolder (bool shouldOpen);
    bool setQuickRenderOverwrite (bool shouldOverwrite);

    juce::String getQuickRenderSuffix();
    bool setQuickRenderSuffix (const juce::String& suffix);

    bool setSuppressOverwriteWarning (bool shouldSuppress);

    lumora::CrashReportMode getCrashReportMode();
    bool setCrashReportMode (lumora::CrashReportMode mode);

    /** The number of logical processors (at least 1). */
    static int getLogicalProcessorCount() noexcept;

private:
    Settings() = default;
    ~Settings();

    juce::PropertiesFile* userFile() const noexcept;
    juce::File defaultPresetDirectory();
    bool storeIntAndSave (const char* key, int value);
    bool storeBoolAndSave (const char* key, bool value);

    std::unique_ptr<juce::ApplicationProperties> owner;
    std::atomic<juce::ApplicationProperties*> properties { nullptr };
    std::mutex initLock;
    std::once_flag initOnce;

    JUCE_DECLARE_NON_COPYABLE (Settings)
};

/** A small in-memory log of what the settings store reports, shown by the log
    viewer. Warnings and errors are mirrored to the installed JUCE logger (or
    standard error); infos only when "LUMORA_INFO_LOGS" or "LUMORA_VERBOSE_LOGS"
    is on (read once per process). */
class Debug
{
public:
    enum class Level : int
    {
        Info = 0,
        Warn = 1,
        Error = 2
    };

    struct LogEntry
    {
        juce::String message;
        juce::String category;
        Level level = Level::Info;
        juce::int64 timestamp = 0; // milliseconds since the Unix epoch

        /** "<d Mon yyyy h:mm:ss> [LEVEL] [category] message" in local time;
            the category brackets are left out when the category is empty. */
        juce::String toString() const;
    };

    static constexpr int maxLogEntries = 1000;

    static Debug& getInstance();

    /** Records one entry (the oldest is dropped beyond maxLogEntries) and mirrors it. */
    static void logMessage (const juce::String& message, Level level = Level::Info,
                            const juce::String& category = {});

    static const char* levelName (Level level) noexcept;

    int getLogEntryCount() const;
    juce::Array<LogEntry> getLogEntries() const;
    void clearLogEntries();

private:
    Debug() = default;

    void record (LogEntry entry);

    juce::CriticalSection lock;
    juce::Array<LogEntry> entries;

    JUCE_DECLARE_NON_COPYABLE (Debug)
};
