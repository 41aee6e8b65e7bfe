#pragma once

#include "lumora_core/Models/PresetInfo.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <map>
#include <vector>

class PresetManager;

/** Keeps the preset manager's list of known presets and its catalogue file
    ("preset_catalog.xml" under the program's caches folder): reads it at
    start-up, scans the preset folders when it cannot be trusted, writes it
    whole and crash-safely, at once or 500 ms after the last of a burst of
    changes, and one last time when the store goes away. Runs on the thread
    that uses the manager; the deferred save runs on the message thread. */
class PresetCatalogStore : private juce::Timer
{
public:
    /** Which catalogued fields overlayCatalogAuthoritativeFields carries over. */
    enum class CatalogOverlayFields : int
    {
        allUserFields = 0, // favourite always; category, author, description, tags outside the factory folder
        favoriteOnly = 1
    };

    /** Limits of the folder scan. */
    static constexpr juce::int64 maxScannedFileSize = 52428800;
    static constexpr int maxScannedNestingDepth = 256;
    static constexpr int maxScannedStructuralTokens = 5000000;
    static constexpr size_t maxScannedTags = 64;
    static constexpr int maxScannedTagLength = 128;
    static constexpr int scanWarningIntervalMs = 60000;
    static constexpr int deferredSaveDelayMs = 500;

    PresetCatalogStore (PresetManager& presetManager, std::vector<PresetInfo>& presets);
    ~PresetCatalogStore() override;

    PresetCatalogStore (const PresetCatalogStore&) = delete;
    PresetCatalogStore& operator= (const PresetCatalogStore&) = delete;

    /** Start-up: the catalogue file, or a scan when it is missing or unreadable;
        the factory folder read again; legacy in-folder catalogues merged and
        removed; stale backups swept. */
    void initialise();

    /** Rebuilds the list from the preset folders, keeps the catalogue's own
        fields, writes the catalogue and tells the listeners asynchronously. */
    void refreshPresets();

    /** Appends an entry for every acceptable "*.lumorafx" file directly inside
        the folders; never removes entries. */
    void scanPresetDirectories (const juce::Array<juce::File>& directories);

    /** The factory folder, with a rate-limited warning when it is set but not a folder. */
    juce::File getFactoryPresetDirectoryForScan() const;

    void overlayCatalogAuthoritativeFields (const std::map<juce::String, PresetInfo>& catalogued,
                                            CatalogOverlayFields fields);

    /** Removes read-only entries left from an earlier location of the factory folder. */
    void pruneRelocatedFactoryOrphans (const juce::File& factoryDirectory);

    /** Writes the list to the catalogue file now. */
    juce::Result saveCatalog();
    /** Asks for a save 500 ms from now; a later request pushes it back. */
    void scheduleCatalogSave();
    bool isCatalogSavePending() const noexcept { return catalogSavePending.load(); }

    const juce::File& getCatalogFile() const noexcept { return catalogFile; }

    static juce::ValueTree createCatalogTreeFromPresets (const std::vector<PresetInfo>& presets);
    /** Replaces the file whole by one rename(2) of a fully written sibling.
        Succeeds without writing while LUMORA_DISABLE_PRESET_CATALOG has any
        non-blank value. */
    static juce::Result writeCatalogTreeToFile (const juce::File& file, juce::ValueTree tree);

    /** Appends the entries of a catalogue tree, skipping one named "Default". */
    void loadFromCatalogTree (const juce::ValueTree& tree);
    juce::Result loadCatalogFile();

    /** Where every store of the process keeps its catalogue. */
    static juce::File getCatalogFileLocation();

    /** The one-pass bracket and token check of the scan (quoted text skipped). */
    static bool passesStructuralCheck (const juce::String& text);

    /** A preset file's time value: milliseconds (integer or truncated
        fraction) or non-empty ISO 8601 text; false, `out` unchanged, otherwise. */
    static bool readTimeValue (const juce::var& value, juce::Time& out);
    /** The format's text key ("creationDate", "lastModified") when present,
        else the key the preset writer writes ("creationTime", "lastUsedTime"),
        else time 0. */
    static juce::Time metadataTime (const juce::var& metadata, const char* formatKey, const char* writerKey);

    /** Replaces getCatalogFileLocation() for the life of the object (tests). */
    class ScopedCatalogLocation
    {
    public:
        explicit ScopedCatalogLocation (const juce::File& catalogFile);
        ~ScopedCatalogLocation();
        ScopedCatalogLocation (const ScopedCatalogLocation&) = delete;
        ScopedCatalogLocation& operator= (const ScopedCatalogLocation&) = delete;

    private:
        juce::File previous;
    };

private:
    void timerCallback() override;
    juce::Result writeList();

    PresetManager& presetManager;
    std::vector<PresetInfo>& presets;
    juce::File catalogFile;
    std::atomic<bool> catalogSavePending { false };
};
