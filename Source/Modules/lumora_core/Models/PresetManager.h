#pragma once

#include "lumora_core/Models/ILumoraGraphInterfaces.h"
#include "lumora_core/Models/LoadResult.h"
#include "lumora_core/Models/MacroRecords.h"
#include "lumora_core/Models/PresetInfo.h"
#include "lumora_core/utils/TypedCallbackList.h"
#include "lumora_core/utils/WeakRefDispatchHelper.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

class PresetCatalogStore;

namespace lumora
{
struct LumoraCoreContext;
}

/** Which preset a metadata edit is for: a catalogue entry found by its file
    (getPresetByPath) or by its name (resolvePreset). The two ways refuse
    differently: by name, the built-in "Default" preset is refused and a missing
    entry is reported by its name; by file, a missing entry is reported by its
    path. Made only through the two factories, so a text is never taken for a
    file or the other way round. */
class PresetReference
{
public:
    static PresetReference named (const juce::String& presetName) { return PresetReference (presetName, {}, false); }
    static PresetReference atPath (const juce::File& presetFile) { return PresetReference ({}, presetFile, true); }

    /** The editors' rule: the file when it has a path, otherwise the name. */
    static PresetReference fileOrName (const juce::File& presetFile, const juce::String& presetName)
    {
        return presetFile.getFullPathName().isNotEmpty() ? atPath (presetFile) : named (presetName);
    }

    bool isByPath() const noexcept { return byPath; }
    const juce::String& getName() const noexcept { return name; }
    const juce::File& getFile() const noexcept { return file; }

private:
    PresetReference (juce::String n, juce::File f, bool path) : name (std::move (n)), file (std::move (f)), byPath (path) {}

    juce::String name;
    juce::File file;
    bool byPath = false;
};

/** Told of changes to the preset list. */
class PresetManagerListener
{
public:
    virtual ~PresetManagerListener() = default;
    virtual void presetsListChanged() = 0;
    virtual void presetAdded (const juce::String& name) { juce::ignoreUnused (name); }
    virtual void presetDeleted (const juce::String& name) { juce::ignoreUnused (name); }
};

/** The one object through which the program works with presets: the list of
    known presets (kept by its catalogue store), the preset folders, look-ups,
    loading into a graph, saving, renaming, deleting, metadata edits,
    duplication and import. The built-in "Default" preset is a static record
    in front of the catalogue's entries. Used from one thread at a time (the
    message thread in the application). */
class PresetManager
{
public:
    static const PresetInfo defaultPresetInfo;

    explicit PresetManager (lumora::LumoraCoreContext* context);
    PresetManager (const juce::File& presetDirectory, lumora::LumoraCoreContext* context);
    ~PresetManager();

    PresetManager (const PresetManager&) = delete;
    PresetManager& operator= (const PresetManager&) = delete;
    PresetManager (PresetManager&&) = delete;
    PresetManager& operator= (PresetManager&&) = delete;

    //==========================================================================
    // Folders, names and queries
    juce::File getPresetDirectory() const;
    juce::Array<juce::File> getPresetDirectories() const;
    juce::File getPresetFile (const juce::String& presetName) const;
    static juce::String sanitizePresetFileName (const juce::String& presetName);

    /** The entry a name means: "Default" is the static record; of several
        entries the one in the primary folder wins, else the first. */
    PresetInfo* resolvePreset (const juce::String& presetName);
    juce::Result checkMutable (const PresetInfo& info, const char* operation) const;
    /** resolvePreset that stamps the entry's last use (not for "Default"). */
    PresetInfo* loadPreset (const juce::String& presetName);
    bool presetExists (const juce::String& presetName) const;
    bool presetExistsInDir (const juce::String& presetName, const juce::File& directory) const;

    std::vector<PresetInfo> getAllPresets();
    std::vector<PresetInfo> getPresetsByCategory (const juce::String& category);
    const juce::StringArray& getCategories() const;
    std::vector<juce::String> getTags();
    void addPresetEntry (const PresetInfo& info);

    std::vector<PresetInfo> getRecentPresets (int count);
    std::vector<PresetInfo> searchPresets (const juce::String& query);

    //==========================================================================
    // Notifications
    void addListener (PresetManagerListener* listener);
    void removeListener (PresetManagerListener* listener);
    /** Calls the change callbacks, except in a headless process or without a message manager. */
    void sendChangeMessage();
    void notifyPresetsListChangedAsync();
    TypedCallbackList<>& getChangeCallbacks() noexcept { return changeCallbacks; }

    //==========================================================================
    // Loading into a graph
    juce::Result loadCompletePresetIntoGraph (const juce::String& presetName, lumora::IPresetGraphLoadContext* graph,
                                              lumora::IPresetStateObserver* observer, lumora::LoadResult* loadResult);
    juce::Result loadCompletePresetFromFile (const juce::File& presetFile, lumora::IPresetGraphLoadContext* graph,
                                             lumora::IPresetStateObserver* observer, PresetInfo* loadedInfo,
                                             lumora::LoadResult* loadResult);
    juce::Result loadDefaultPresetIntoGraph (lumora::IPresetGraphBuildTarget* graph);
    juce::Result loadPresetFromFile (const juce::File& presetFile, lumora::IPresetGraphLoadContext* graph);

    //==========================================================================
    // Saving
    struct PreparedPresetSave
    {
        PresetInfo info;
        juce::ValueTree presetTree;
        juce::String canonicalFactoryDirectory;
        juce::ValueTree graphState;
    };

    struct PreparedCatalogSave
    {
        bool hasCatalogUpdate = false;
        juce::File catalogFile;
        juce::ValueTree catalogTree;
        juce::String presetName;
        PresetInfo info;
    };

    struct PreparedPresetFinalization
    {
        juce::Result result = juce::Result::ok();
        PreparedCatalogSave catalogSave;
    };

    struct GuardedWrite
    {
        juce::Result result = juce::Result::ok();
        juce::String anchorDirectory;
    };

    juce::Result saveCompletePresetToFile (const juce::File& target, const juce::String& name,
                                           const juce::String& description, lumora::IPresetGraphStateSource* source,
                                           lumora::IPresetStateObserver* observer, const PresetInfo* baseInfo,
                                           const lumora::macro::MacroSet* macros);
    std::pair<juce::Result, PreparedPresetSave> prepareCompletePresetSave (
        const juce::File& target, const juce::String& name, const juce::String& description,
        lumora::IPresetGraphStateSource* source, lumora::IPresetStateObserver* observer, const PresetInfo* baseInfo,
        const lumora::macro::MacroSet* macros);
    PreparedPresetFinalization stagePreparedPresetSaveFinalization (const juce::File& target, const juce::String& name,
                                                                    const PreparedPresetSave& prepared);
    juce::Result writePreparedCatalogSave (const PreparedCatalogSave& catalogSave);
    void publishPreparedPresetSaveFinalization (const PreparedCatalogSave& catalogSave);
    juce::Result refuseFactoryDirWrite (const juce::File& target) const;
    PresetInfo buildPresetInfoForSave (const juce::String& name, const juce::String& description,
                                       const juce::File& target, const PresetInfo* baseInfo) const;
    GuardedWrite prepareGuardedWrite (const juce::File& target) const;
    juce::Result saveExistingPreset (const juce::String& presetName, lumora::IPresetGraphStateSource* source,
                                     lumora::IPresetStateObserver* observer, const lumora::macro::MacroSet* macros);
    juce::Result saveExistingPresetAtPath (const juce::File& presetFile, lumora::IPresetGraphStateSource* source,
                                           lumora::IPresetStateObserver* observer,
                                           const lumora::macro::MacroSet* macros);

    //==========================================================================
    // Renaming and deleting
    juce::Result renamePreset (const juce::String& oldName, const juce::String& newName);
    std::pair<juce::Result, juce::File> renamePresetAtPath (const juce::File& presetFile, const juce::String& newName);
    std::pair<juce::Result, juce::File> renameResolvedPreset (PresetInfo& entry, const juce::File& currentFile,
                                                              const juce::String& newName);
    static juce::Result ensureFileWritable (const juce::File& file);

    juce::Result deletePreset (const juce::String& presetName);
    juce::Result deletePresetByPath (const juce::File& presetFile);

    //==========================================================================
    // Metadata edits
    juce::Result savePreset (const juce::String& name, const juce::String& description, const juce::String& category,
                             const juce::String& author, const std::vector<juce::String>& tags);
    /** The five edits, for a preset given by name or by file. Favourite edits
        are allowed on read-only presets; the others are refused there. The
        "System" category is never assigned. Each schedules a catalogue save. */
    juce::Result setPresetFavorite (const PresetReference& preset, bool isFavorite);
    juce::Result setPresetAuthor (const PresetReference& preset, const juce::String& author);
    juce::Result setPresetDescription (const PresetReference& preset, const juce::String& description);
    juce::Result setPresetCategory (const PresetReference& preset, const juce::String& category);
    juce::Result setPresetTags (const PresetReference& preset, const std::vector<juce::String>& tags);

    // The same edits by name and by file.
    juce::Result setPresetFavorite (const juce::String& presetName, bool isFavorite)
        { return setPresetFavorite (PresetReference::named (presetName), isFavorite); }
    juce::Result setPresetAuthor (const juce::String& presetName, const juce::String& author)
        { return setPresetAuthor (PresetReference::named (presetName), author); }
    juce::Result setPresetDescription (const juce::String& presetName, const juce::String& description)
        { return setPresetDescription (PresetReference::named (presetName), description); }
    juce::Result setPresetCategory (const juce::String& presetName, const juce::String& category)
        { return setPresetCategory (PresetReference::named (presetName), category); }
    juce::Result setPresetTags (const juce::String& presetName, const std::vector<juce::String>& tags)
        { return setPresetTags (PresetReference::named (presetName), tags); }
    juce::Result setPresetFavoriteAtPath (const juce::File& presetFile, bool isFavorite)
        { return setPresetFavorite (PresetReference::atPath (presetFile), isFavorite); }
    juce::Result setPresetAuthorAtPath (const juce::File& presetFile, const juce::String& author)
        { return setPresetAuthor (PresetReference::atPath (presetFile), author); }
    juce::Result setPresetDescriptionAtPath (const juce::File& presetFile, const juce::String& description)
        { return setPresetDescription (PresetReference::atPath (presetFile), description); }
    juce::Result setPresetCategoryAtPath (const juce::File& presetFile, const juce::String& category)
        { return setPresetCategory (PresetReference::atPath (presetFile), category); }
    juce::Result setPresetTagsAtPath (const juce::File& presetFile, const std::vector<juce::String>& tags)
        { return setPresetTags (PresetReference::atPath (presetFile), tags); }
    juce::Result renameCategory (const juce::String& oldName, const juce::String& newName);
    juce::Result deleteCategory (const juce::String& category);

    //==========================================================================
    // Reading files
    using DataReadResult = std::pair<juce::Result, juce::var>;

    /** Reads, checks and schema-checks one preset file; uses no manager state,
        so callers without a manager (the command-line batch) read through it too. */
    static DataReadResult loadJsonPresetInternal (const juce::File& file, PresetInfo& info, juce::StringArray* messages);
    DataReadResult getPresetData (const juce::String& presetName, PresetInfo& info);
    DataReadResult getPresetDataAtPath (const juce::File& presetFile, PresetInfo& info);
    PresetInfo* getPresetByPath (const juce::File& file);
    /** Device and inode of both paths (the last component not followed). */
    static bool isSameExistingFile (const juce::File& a, const juce::File& b);

    //==========================================================================
    // Duplicating and importing
    juce::Result duplicatePreset (const juce::String& presetName);
    juce::Result importPreset (const juce::File& importFile);

    //==========================================================================
    PresetCatalogStore& getCatalogStore() noexcept { return *catalogStore; }
    lumora::LumoraCoreContext* getCoreContext() const noexcept { return coreContext; }
    juce::File getFactoryPresetDirectory() const;
    /** Marks the category list stale. */
    void invalidateCategoriesCache() noexcept { categoriesCacheValid = false; }
    bool isPresetLoadInProgress() const noexcept { return presetLoadInProgress.load(); }

private:
    /** The catalogue entry an edit is for, or null with the refusal in `refusal`. */
    PresetInfo* findEditTarget (const PresetReference& preset, juce::Result& refusal);
    static bool isDefaultPresetByName (const PresetReference& preset);
    template <typename Apply>
    juce::Result applyTo (const PresetReference& preset, bool checkReadOnly, Apply&& apply);
    bool isTakenForNewFile (const juce::String& candidate) const;
    void notifyListChangedWith (void (PresetManagerListener::*extra) (const juce::String&), const juce::String& name);

    TypedCallbackList<> changeCallbacks;
    lumora::LumoraCoreContext* coreContext = nullptr;
    juce::File presetDirectory;
    std::vector<PresetInfo> presets;
    juce::ListenerList<PresetManagerListener> listeners;
    mutable juce::StringArray cachedCategories;
    mutable bool categoriesCacheValid = false;
    std::unique_ptr<PresetCatalogStore> catalogStore;
    std::atomic<bool> presetLoadInProgress { false };
    // Posted list notifications run on the message thread or, headless, on the
    // headless message thread's worker: the destructor waits for them.
    std::shared_ptr<lumora::threading::WeakRefDispatchHelper::QuiesceState> quiesceState =
        std::make_shared<lumora::threading::WeakRefDispatchHelper::QuiesceState>();

    JUCE_DECLARE_WEAK_REFERENCEABLE (PresetManager)
};
