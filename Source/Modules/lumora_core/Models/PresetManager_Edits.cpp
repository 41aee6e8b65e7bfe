/*
 * Changes presets in three places that have to agree: the `presets` list in memory, the preset
 * files on disk and the catalogue file that stores the list. A graph save runs in stages: build
 * the record and tree, write the preset file, stage a new catalogue from a copy of the list, write
 * it, and only then publish the new entry to `presets`. Renames, deletions and metadata edits
 * first find an entry by name or by path, refuse the built-in or read-only ones where that
 * applies, and then change the entry and save or schedule the catalogue. Duplicating and importing
 * copy a file under a free name, adjust its metadata and add an entry. Entry pointers and
 * references point into `presets`, so they are used or copied before the list grows or shrinks.
 */
#include "lumora_core/Models/PresetManager.h"

#include "lumora_core/Models/PresetCatalogStore.h"
#include "lumora_core/Models/PresetSerializer.h"
#include "lumora_core/render/AtomicPresetWriter.h"
#include "lumora_core/utils/ILumoraAppServices.h"
#include "lumora_core/utils/JsonWriter.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/PathContainment.h"
#include "lumora_core/utils/SystemInfo.h"

#include <algorithm>
#include <iostream>

namespace
{
constexpr const char* traceSwitch = "LUMORA_PRESET_TRACE";
// The logging category of this source, not a preset category. Methods that take a preset category
// call it `newCategory` or `oldCategory`, so that this name is not hidden where they write log or
// trace lines.
const juce::String category { "PresetManager" };
const juce::String factoryRefusal { "Cannot save into the factory presets folder. Choose another location." };
// Appended directly to emptyPathMessage, hence the leading space. It goes into the result for the
// user but not into the log line.
const juce::String refreshHint { " Please run 'Refresh Presets' to rebuild catalog." };

using lumora::logging::Severity;

void logLine (Severity severity, const juce::String& message)
{
    lumora::logging::write (severity, category, message);
}

// Stored paths may be in a portable form, so code that compares or opens an entry's file goes
// through here instead of using the `filePath` text as it stands.
juce::File resolvedFile (const PresetInfo& info)
{
    return lumora::paths::detail::fileFromPossiblyPortablePath (info.filePath);
}

juce::String emptyPathMessage (const juce::String& name)
{
    return "Catalog entry for preset '" + name + "' has empty file path. Catalog may be corrupted.";
}

juce::String sizeRefusal()
{
    return "Preset file exceeds maximum allowed size (" + juce::String (PresetSerializer::maxPresetFileSize / (1024 * 1024))
           + " MB)";
}

/** Parses a preset file through the bounded reader; void when it is missing,
    too large or not JSON. */
juce::var parsePresetFile (const juce::File& file)
{
    // The size is tested before the file is loaded, so an oversized file is never read into
    // memory. Callers see the same void value for each failure and must test for an object before
    // using it.
    if (! file.existsAsFile() || file.getSize() > PresetSerializer::maxPresetFileSize)
        return {};
    return lumora::json::parseUntrusted (file.loadFileAsString());
}
} // namespace

//==============================================================================
// Saving

juce::Result PresetManager::refuseFactoryDirWrite (const juce::File& target) const
{
    // With no factory folder configured there is nothing to protect and the write is allowed.
    // Saving, renaming, duplicating and importing ask this before they write or move a file to the
    // target.
    const auto factory = getFactoryPresetDirectory();
    if (factory.getFullPathName().isNotEmpty() && LumoraUtils::isPathContainedFailClosed (target, factory))
        return juce::Result::fail (factoryRefusal);
    return juce::Result::ok();
}

// Builds the record that a save stores. It starts from a copy of `baseInfo` when there is one, so
// fields such as the creation time survive a re-save, and from user defaults otherwise. The name,
// path, format and last use are then overwritten in both cases.
PresetInfo PresetManager::buildPresetInfoForSave (const juce::String& name, const juce::String& description,
                                                  const juce::File& target, const PresetInfo* baseInfo) const
{
    const auto now = juce::Time::getCurrentTime();
    PresetInfo info;

    if (baseInfo != nullptr)
    {
        info = *baseInfo;
        // An empty description means "keep the base's", so a caller cannot clear a description by
        // passing an empty text here.
        if (description.isNotEmpty())
            info.description = description;

        // A base record from another file (a preset of the same name in another
        // folder) lends its descriptive fields, not its protection or its folder.
        const auto baseFile = resolvedFile (*baseInfo);
        // The paths are compared as text without regard to case first. The device and inode test
        // then recognises one file reached through two spellings of its path, which would
        // otherwise lose its read-only flag and source folder.
        const bool sameFile = baseFile.getFullPathName().equalsIgnoreCase (target.getFullPathName())
                              || isSameExistingFile (baseFile, target);
        if (! sameFile)
        {
            info.isReadOnly = false;
            info.sourceDir = target.getParentDirectory().getFullPathName();
        }
    }
    else
    {
        info.description = description;
        info.creation = now;
        info.author = lumora::systeminfo::getUserFullName();
        info.category = "User";
    }

    // These assignments come after the copy of the base, because its name and path may belong to
    // another file. Saving a base named "Pad" as "Pad 2" keeps its category and author but must
    // not keep its path.
    info.name = name;
    info.filePath = target.getFullPathName();
    info.formatVersion = "3.0";
    info.isJsonFormat = true;
    info.lastUsed = now;
    return info;
}

// Decides whether a write to the target would land in the factory folder, in two passes: first on
// the paths as written, then with symbolic links resolved. The resolved parent folder is returned
// as `anchorDirectory` along with the verdict.
PresetManager::GuardedWrite PresetManager::prepareGuardedWrite (const juce::File& target) const
{
    GuardedWrite guarded;
    // Only the parent is resolved, and the file name is added back later. The result is recorded
    // before the first return, so the caller also gets it when there is no factory folder.
    guarded.anchorDirectory = LumoraUtils::canonicalizeWithSymlinkResolution (target.getParentDirectory());

    const auto factory = getFactoryPresetDirectory();
    if (factory.getFullPathName().isEmpty())
        return guarded;

    // The plain comparison catches the direct case without resolving the factory path. The folder
    // itself is refused as well as what lies below it.
    if (target.getFullPathName().equalsIgnoreCase (factory.getFullPathName()) || target.isAChildOf (factory))
    {
        guarded.result = juce::Result::fail (factoryRefusal);
        return guarded;
    }

    const auto canonicalFactory = LumoraUtils::canonicalizeWithSymlinkResolution (factory);
    // If either path cannot be resolved, the question of containment has no answer, and the write
    // is refused rather than let through.
    if (canonicalFactory.isEmpty() || guarded.anchorDirectory.isEmpty())
    {
        guarded.result = juce::Result::fail (factoryRefusal);
        return guarded;
    }

    // Catches a folder that is a link into the factory folder. If "/music/mine" links to
    // "/app/factory", the target "/music/mine/Pad.lumorafx" passes the text test above, but its
    // anchor is "/app/factory", so it is refused here.
    if (LumoraUtils::isCanonicalChildOf (guarded.anchorDirectory + "/" + target.getFileName(), canonicalFactory))
        guarded.result = juce::Result::fail (factoryRefusal);

    return guarded;
}

// First stage of a save: checks the request and builds the record and the tree without writing the
// preset file or changing `presets`. It may create the target's folder. On failure the second
// value is an empty PreparedPresetSave that must not be used.
std::pair<juce::Result, PresetManager::PreparedPresetSave> PresetManager::prepareCompletePresetSave (
    const juce::File& target, const juce::String& name, const juce::String& description,
    lumora::IPresetGraphStateSource* source, lumora::IPresetStateObserver* observer, const PresetInfo* baseInfo,
    const lumora::macro::MacroSet* macros)
{
    auto fail = [] (const juce::String& message) { return std::make_pair (juce::Result::fail (message), PreparedPresetSave {}); };

    if (source == nullptr)
        return fail ("Preset graph is required for saving presets");
    if (name.isEmpty())
        return fail ("Preset name cannot be empty");

    // Looks at what is already catalogued at the target, whatever base the caller passes, so
    // saving another preset over a read-only one is refused too.
    if (const auto* existing = getPresetByPath (target))
        if (const auto check = checkMutable (*existing, "save"); check.failed())
            return { check, {} };

    // Stays empty when there is no factory folder; otherwise it records the resolved folder in the
    // prepared data for a later stage to use.
    PreparedPresetSave prepared;
    if (const auto factory = getFactoryPresetDirectory(); factory.getFullPathName().isNotEmpty())
        prepared.canonicalFactoryDirectory = LumoraUtils::canonicalizeWithSymlinkResolution (factory);

    if (const auto refusal = refuseFactoryDirWrite (target); refusal.failed())
        return { refusal, {} };

    // Runs after the factory refusal, so a refused save does not leave a new folder behind inside
    // the factory folder.
    const auto folder = target.getParentDirectory();
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
        return fail ("Failed to create directory: " + folder.getFullPathName());

    const PresetInfo* base = baseInfo;
    // Without an explicit base, the first entry of the same name serves, from whichever folder it
    // comes. buildPresetInfoForSave then drops the protection if that entry belongs to another
    // file. `base` may point into `presets`, so the list must not change before the record is
    // built.
    if (base == nullptr)
    {
        const auto found = std::find_if (presets.begin(), presets.end(), [&] (const PresetInfo& e) { return e.name == name; });
        if (found != presets.end())
            base = &*found;
    }

    prepared.info = buildPresetInfoForSave (name, description, target, base);
    // The base may carry counts from an earlier save. Without this reset, a preset saved with no
    // macros would still show the old macro count and safety code.
    prepared.info.macroCount = 0;
    prepared.info.worstSafety = 0;

    if (macros != nullptr)
    {
        prepared.info.macroCount = (int) macros->macros.size();
        int worst = 0;
        // Takes the highest code over the targets of the macros. Codes 1, 5 and 2 give 5, which
        // the clamp below stores as 3. With no targets, or only negative codes, the result stays
        // 0.
        for (const auto& macro : macros->macros)
            for (const auto& macroTarget : macro.targets)
                worst = std::max (worst, source->getPresetMacroTargetSafetyCode (macroTarget.nodeId, macroTarget.paramId));
        prepared.info.worstSafety = std::clamp (worst, 0, 3);
    }

    // The record has to be complete before this call, since the tree is built from it. The graph
    // state is handed back through the last argument and kept with the tree.
    prepared.presetTree = PresetSerializer::buildCompletePresetTree (source, prepared.info, observer, macros,
                                                                     &prepared.graphState);
    return { juce::Result::ok(), std::move (prepared) };
}

// Works out the catalogue as it will look after the save, on a copy of the list. The live list
// stays as it was until publishPreparedPresetSaveFinalization, so a failed catalogue write does
// not show an entry that was not stored.
PresetManager::PreparedPresetFinalization PresetManager::stagePreparedPresetSaveFinalization (
    const juce::File& target, const juce::String& name, const PreparedPresetSave& prepared)
{
    PreparedPresetFinalization staged;

    const auto parent = target.getParentDirectory().getFullPathName();
    const auto folders = getPresetDirectories();
    // The file must lie directly in one of the preset folders; a match on a folder further up does
    // not count. A save to, say, the desktop returns here with an ok result and `hasCatalogUpdate`
    // false, which turns the write and publish stages into no-ops.
    const bool catalogued = std::any_of (folders.begin(), folders.end(),
                                         [&] (const juce::File& f) { return f.getFullPathName().equalsIgnoreCase (parent); });
    if (! catalogued)
        return staged;

    auto copy = presets;
    // Matching goes by file and not by name, because presets in different folders may share a
    // name. Saving over a catalogued file replaces its record; otherwise a new one is appended.
    const auto found = std::find_if (copy.begin(), copy.end(), [&] (const PresetInfo& e)
                                     { return resolvedFile (e).getFullPathName().equalsIgnoreCase (target.getFullPathName()); });
    if (found != copy.end())
        *found = prepared.info;
    else
        copy.push_back (prepared.info);

    auto& save = staged.catalogSave;
    save.hasCatalogUpdate = true;
    save.catalogFile = catalogStore->getCatalogFile();
    save.catalogTree = PresetCatalogStore::createCatalogTreeFromPresets (copy);
    save.presetName = name;
    save.info = prepared.info;
    return staged;
}

juce::Result PresetManager::writePreparedCatalogSave (const PreparedCatalogSave& catalogSave)
{
    // No catalogue update is a success: the preset was saved outside the catalogued folders.
    if (! catalogSave.hasCatalogUpdate)
        return juce::Result::ok();
    return PresetCatalogStore::writeCatalogTreeToFile (catalogSave.catalogFile, catalogSave.catalogTree);
}

// Last stage, to be called after the catalogue was written. It repeats the search by path on the
// live list and does not rely on a position from the staged copy, since the list may have changed
// in between.
void PresetManager::publishPreparedPresetSaveFinalization (const PreparedCatalogSave& catalogSave)
{
    if (! catalogSave.hasCatalogUpdate)
        return;

    const auto path = resolvedFile (catalogSave.info).getFullPathName();
    const auto found = std::find_if (presets.begin(), presets.end(), [&] (const PresetInfo& e)
                                     { return resolvedFile (e).getFullPathName().equalsIgnoreCase (path); });
    if (found != presets.end())
        *found = catalogSave.info;
    else
        presets.push_back (catalogSave.info);

    // The saved record may bring in a category that the cached list does not hold yet.
    categoriesCacheValid = false;
    // Passes no per-preset callback, unlike deleting and importing, whether the entry was replaced
    // or appended.
    notifyListChangedWith (nullptr, {});
}

// Runs the stages in order: prepare, write the file, stage, write the catalogue, publish. The file
// goes before the catalogue, so the catalogue does not gain an entry for a file that could not be
// written. If the catalogue write fails, the preset file is already on disk and the list in memory
// is unchanged.
juce::Result PresetManager::saveCompletePresetToFile (const juce::File& target, const juce::String& name,
                                                      const juce::String& description,
                                                      lumora::IPresetGraphStateSource* source,
                                                      lumora::IPresetStateObserver* observer, const PresetInfo* baseInfo,
                                                      const lumora::macro::MacroSet* macros)
{
    auto [prepareResult, prepared] = prepareCompletePresetSave (target, name, description, source, observer, baseInfo, macros);
    if (prepareResult.failed())
        return prepareResult;

    juce::Result written = juce::Result::ok();
    {
        // The mutex is declared outside this class and held for the file write alone. It is
        // released before the catalogue stages, which do not need it.
        const std::lock_guard<std::mutex> lock (g_presetSerializerMutex);
        written = PresetSerializer::savePresetTreeToFileImpl (target, prepared.presetTree, true, nullptr, {});
    }

    if (written.failed())
    {
        std::cout << "PresetManager::saveCompletePresetToFile - Failed to serialize preset '" << name.toStdString()
                  << "': " << written.getErrorMessage().toStdString() << std::endl;
        return written;
    }

    const auto staged = stagePreparedPresetSaveFinalization (target, name, prepared);
    if (staged.result.failed())
        return staged.result;

    if (const auto catalogResult = writePreparedCatalogSave (staged.catalogSave); catalogResult.failed())
        return catalogResult;

    publishPreparedPresetSaveFinalization (staged.catalogSave);
    return juce::Result::ok();
}

// Saves the graph over the file of the entry that the name resolves to. The entry's own path is
// used and not one derived from the name, since the two can differ.
juce::Result PresetManager::saveExistingPreset (const juce::String& presetName, lumora::IPresetGraphStateSource* source,
                                                lumora::IPresetStateObserver* observer,
                                                const lumora::macro::MacroSet* macros)
{
    if (presetName.isEmpty())
        return juce::Result::fail ("Preset name cannot be empty");

    auto* entry = resolvePreset (presetName);
    if (entry == nullptr)
        return juce::Result::fail ("Preset '" + presetName + "' not found");
    // resolvePreset returns the static record for "Default", so a non-null entry is not enough to
    // go on.
    if (entry->name == defaultPresetInfo.name)
        return juce::Result::fail ("Cannot save or overwrite the Default preset.");
    if (const auto check = checkMutable (*entry, "save"); check.failed())
        return check;

    const auto file = resolvedFile (*entry);
    if (file.getFullPathName().isEmpty())
    {
        logLine (Severity::Error, emptyPathMessage (presetName));
        return juce::Result::fail (emptyPathMessage (presetName) + refreshHint);
    }

    const auto base = *entry; // the list may change during the save
    return saveCompletePresetToFile (file, presetName, base.description, source, observer, &base, macros);
}

// The counterpart of saveExistingPreset for a known file, for when several folders hold presets of
// the same name. The name and description come from the entry, not from the file name.
juce::Result PresetManager::saveExistingPresetAtPath (const juce::File& presetFile, lumora::IPresetGraphStateSource* source,
                                                      lumora::IPresetStateObserver* observer,
                                                      const lumora::macro::MacroSet* macros)
{
    if (presetFile.getFullPathName().isEmpty())
        return juce::Result::fail ("Preset source file cannot be empty");

    auto* entry = getPresetByPath (presetFile);
    if (entry == nullptr)
        return juce::Result::fail ("Preset not found at path: " + presetFile.getFullPathName());
    if (entry->name == defaultPresetInfo.name)
        return juce::Result::fail ("Cannot save or overwrite the Default preset.");
    if (const auto check = checkMutable (*entry, "save"); check.failed())
        return check;

    // When the entry's path resolves to nothing, the file that the caller gave stands in for it,
    // where saving by name has to fail.
    auto target = resolvedFile (*entry);
    if (target.getFullPathName().isEmpty())
        target = presetFile;

    const auto base = *entry;
    return saveCompletePresetToFile (target, base.name, base.description, source, observer, &base, macros);
}

//==============================================================================
// Renaming

juce::Result PresetManager::ensureFileWritable (const juce::File& file)
{
    // Has a side effect: a missing folder is created, because the check is meant to be followed by
    // a write into it.
    const auto folder = file.getParentDirectory();
    if ((folder.getFullPathName().isEmpty() || ! folder.isDirectory()) && ! folder.createDirectory().wasOk())
        return juce::Result::fail ("Cannot create directory: " + folder.getFullPathName());

    // A file that does not exist yet has no permissions of its own, so the folder's write access
    // decides. For an existing file, its own access decides.
    if (file.getFullPathName().isEmpty() || ! file.exists())
        return folder.hasWriteAccess() ? juce::Result::ok()
                                       : juce::Result::fail ("No write access to directory: " + folder.getFullPathName());

    return file.hasWriteAccess() ? juce::Result::ok() : juce::Result::fail ("No write access to file: " + file.getFullPathName());
}

// Checks the names and the entry, then leaves the move to renameResolvedPreset. The old name is
// resolved as in other look-ups, so with several presets of one name the one in the primary folder
// is renamed.
juce::Result PresetManager::renamePreset (const juce::String& oldName, const juce::String& newName)
{
    if (oldName == defaultPresetInfo.name)
    {
        logLine (Severity::Warn, "Attempted to rename Default preset");
        return juce::Result::fail ("Cannot rename the Default preset.");
    }
    if (newName == defaultPresetInfo.name)
    {
        logLine (Severity::Warn, "Attempted to rename a preset to Default");
        return juce::Result::fail ("Cannot rename a preset to 'Default'.");
    }
    if (oldName.isEmpty() || newName.isEmpty())
        return juce::Result::fail ("Preset names cannot be empty.");

    auto* entry = resolvePreset (oldName);
    // The static record is not an element of `presets` and must not reach the code that changes an
    // entry.
    if (entry == nullptr || entry == &defaultPresetInfo)
        return juce::Result::fail ("Preset '" + oldName + "' not found.");

    if (const auto check = checkMutable (*entry, "modify"); check.failed())
    {
        logLine (Severity::Warn, "Attempted to rename read-only preset");
        return check;
    }

    // Comes after the read-only check, so renaming a read-only preset to its own name is refused
    // and not reported as done.
    if (newName == oldName)
        return juce::Result::ok();

    const auto file = resolvedFile (*entry);
    if (file.getFullPathName().isEmpty())
    {
        logLine (Severity::Error, emptyPathMessage (oldName));
        return juce::Result::fail (emptyPathMessage (oldName) + refreshHint);
    }

    return renameResolvedPreset (*entry, file, newName).first;
}

// Returns the file under which the preset is found afterwards, so that a caller who tracks presets
// by path can follow the move. On failure the file is empty.
std::pair<juce::Result, juce::File> PresetManager::renamePresetAtPath (const juce::File& presetFile, const juce::String& newName)
{
    auto fail = [] (const juce::Result& r) { return std::make_pair (r, juce::File()); };

    if (newName == defaultPresetInfo.name)
    {
        logLine (Severity::Warn, "Attempted to rename a preset to Default");
        return fail (juce::Result::fail ("Cannot rename a preset to 'Default'."));
    }
    if (newName.isEmpty())
        return fail (juce::Result::fail ("Preset names cannot be empty."));
    if (presetFile.getFullPathName().isEmpty())
        return fail (juce::Result::fail ("Preset source file cannot be empty."));

    auto* entry = getPresetByPath (presetFile);
    if (entry == nullptr)
        return fail (juce::Result::fail ("Preset at '" + presetFile.getFullPathName() + "' not found."));

    if (entry->name == defaultPresetInfo.name)
    {
        logLine (Severity::Warn, "Attempted to rename Default preset");
        return fail (juce::Result::fail ("Cannot rename the Default preset."));
    }

    if (const auto check = checkMutable (*entry, "modify"); check.failed())
    {
        logLine (Severity::Warn, "Attempted to rename read-only preset");
        return fail (check);
    }

    // Nothing moves, so the caller gets back the path that it passed in.
    if (entry->name == newName)
        return { juce::Result::ok(), presetFile };

    return renameResolvedPreset (*entry, resolvedFile (*entry), newName);
}

// The shared end of both renames. `entry` must be an element of `presets`, and its name must
// differ from `newName`. It is changed only after the file has moved, so each earlier return
// leaves the entry as it was.
std::pair<juce::Result, juce::File> PresetManager::renameResolvedPreset (PresetInfo& entry, const juce::File& currentFile,
                                                                         const juce::String& newName)
{
    auto fail = [] (const juce::String& message) { return std::make_pair (juce::Result::fail (message), juce::File()); };
    const auto oldName = entry.name;
    const auto folder = currentFile.getParentDirectory();

    // Names need to be unique within one folder only: "Pad" in another preset folder does not
    // stand in the way. The entry cannot match itself here, because both callers return early when
    // the new name equals the old one.
    const bool nameTaken = std::any_of (presets.begin(), presets.end(), [&] (const PresetInfo& other)
                                        {
                                            return other.name == newName
                                                   && resolvedFile (other).getParentDirectory().getFullPathName().equalsIgnoreCase (
                                                       folder.getFullPathName());
                                        });
    if (nameTaken)
        return fail ("A preset with the name '" + newName + "' already exists.");

    if (currentFile.getFullPathName().isEmpty())
    {
        logLine (Severity::Error, emptyPathMessage (oldName));
        return fail (emptyPathMessage (oldName) + refreshHint);
    }

    if ((folder.getFullPathName().isEmpty() || ! folder.isDirectory()) && ! folder.createDirectory().wasOk())
        return fail ("Cannot create directory for preset rename: " + folder.getFullPathName());

    const auto target = folder.getChildFile (sanitizePresetFileName (newName) + ".lumorafx");

    // An existing target is accepted when it is the very file being renamed. On a file system that
    // ignores case, renaming "pad" to "Pad" finds "Pad.lumorafx" already there, and it is the same
    // file. A different file is refused, because rename would replace it.
    if (target.existsAsFile() && ! isSameExistingFile (target, currentFile))
        return fail ("Cannot rename to '" + newName + "': the target file '" + target.getFileName()
                     + "' already belongs to another preset.");

    if (const auto writable = ensureFileWritable (target); writable.failed())
        return { writable, {} };
    if (const auto refusal = refuseFactoryDirWrite (target); refusal.failed())
        return { refusal, {} };

    const auto prefix = "Failed to rename preset '" + oldName + "' to '" + newName + "'. ";

    // Stops before the move, with the entry untouched, so the message can name the catalogued path
    // that has no file.
    if (! currentFile.existsAsFile())
    {
        logLine (Severity::Warn, "Preset file not found at catalog path during rename: " + currentFile.getFullPathName());
        return fail (prefix + "Original preset file not found at: " + currentFile.getFullPathName() + ". ");
    }

    // rename(2) only: the move either happens whole or not at all, and never
    // falls back to copying.
    const bool moved = target == currentFile
                       || std::rename (currentFile.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
    // A target equal to the current file counts as moved. Two names can reduce to one file name
    // once sanitised, and then only the entry's name has to change.
    if (! moved)
    {
        logLine (Severity::Error, "Failed to rename preset file: " + currentFile.getFullPathName() + " to " + target.getFullPathName());
        return fail (prefix + "Failed to rename preset file (" + currentFile.getFileName() + " to " + target.getFileName() + "). ");
    }

    // Name and path change together, as the path was derived from the new name. The catalogue save
    // is scheduled and not awaited, so the result speaks for the file move only.
    entry.name = newName;
    entry.filePath = target.getFullPathName();
    catalogStore->scheduleCatalogSave();
    return { juce::Result::ok(), target };
}

//==============================================================================
// Deleting

namespace
{
// `deleted` means that no file is left at the path, which includes a file that was gone
// beforehand. `error` is filled only when the deletion itself failed.
struct DeletionOutcome
{
    bool deleted = false;
    juce::String error;
};

// Treats a missing file as deleted, so an entry whose file was removed by other means can still be
// taken out of the catalogue. `missingWarning` is the start of the log line and tells the two
// callers apart.
DeletionOutcome deletePresetFile (const juce::File& file, const char* missingWarning)
{
    DeletionOutcome outcome;
    if (! file.existsAsFile())
    {
        logLine (Severity::Warn, juce::String (missingWarning) + file.getFullPathName());
        outcome.deleted = true;
    }
    else if (file.deleteFile())
    {
        outcome.deleted = true;
    }
    else
    {
        outcome.error = "Failed to delete preset file (" + file.getFileName() + "). ";
        logLine (Severity::Error, "Failed to delete preset file: " + file.getFullPathName());
    }
    return outcome;
}
} // namespace

// Deletes the file and the entry that a name resolves to, then saves the catalogue at once. The
// result returned follows the file deletion; a failed catalogue save is only logged.
juce::Result PresetManager::deletePreset (const juce::String& presetName)
{
    if (presetName == defaultPresetInfo.name)
    {
        logLine (Severity::Warn, "Attempted to delete Default preset");
        return juce::Result::fail ("Cannot delete the Default preset.");
    }

    // The entry the name means everywhere else: the primary folder's first.
    auto* entry = resolvePreset (presetName);
    if (entry == nullptr || entry == &defaultPresetInfo)
    {
        logLine (Severity::Warn, "Attempted to delete preset not found in catalog: " + presetName);
        return juce::Result::fail ("Preset '" + presetName + "' not found in catalog.");
    }

    if (const auto check = checkMutable (*entry, "delete"); check.failed())
    {
        logLine (Severity::Warn, "Attempted to delete read-only preset");
        return check;
    }

    const auto file = resolvedFile (*entry);
    if (file.getFullPathName().isEmpty())
    {
        logLine (Severity::Error, emptyPathMessage (presetName));
        return juce::Result::fail (emptyPathMessage (presetName) + refreshHint);
    }

    const auto outcome = deletePresetFile (file, "Preset file not found at catalog path during delete: ");
    // Copied before the erase, which leaves `entry` pointing at another element or past the end,
    // while the listeners still need the name.
    const auto name = entry->name;
    // The distance from the start of the vector gives the position: an entry at data() + 3 erases
    // begin() + 3. This is valid only for an element of `presets`, which is why the static record
    // was ruled out above.
    presets.erase (presets.begin() + (entry - presets.data()));
    categoriesCacheValid = false;

    if (const auto saved = catalogStore->saveCatalog(); saved.failed())
        logLine (Severity::Error, "Preset files deleted, but failed to save updated catalog: " + saved.getErrorMessage());

    if (! outcome.deleted)
        return juce::Result::fail ("Failed to delete preset '" + presetName + "'. " + outcome.error);

    notifyListChangedWith (&PresetManagerListener::presetDeleted, name);
    return juce::Result::ok();
}

// The counterpart of deletePreset for a known file. The search here yields an iterator that erase
// can take, and it picks the exact entry when several share a name.
juce::Result PresetManager::deletePresetByPath (const juce::File& presetFile)
{
    if (presetFile.getFullPathName().isEmpty())
        return juce::Result::fail ("Cannot delete preset with empty path.");

    const auto wanted = presetFile.getFullPathName();
    const auto found = std::find_if (presets.begin(), presets.end(), [&] (const PresetInfo& e)
                                     { return resolvedFile (e).getFullPathName().equalsIgnoreCase (wanted); });
    if (found == presets.end())
        return juce::Result::fail ("Preset not found in catalog: " + wanted);
    if (found->name == defaultPresetInfo.name)
        return juce::Result::fail ("Cannot delete the Default preset.");
    if (const auto check = checkMutable (*found, "delete"); check.failed())
        return check;

    const auto outcome = deletePresetFile (resolvedFile (*found), "Preset file not found at catalog path during path-delete: ");
    // Taken before the erase invalidates `found`; both the error text and the notification use it.
    const auto name = found->name;
    presets.erase (found);
    categoriesCacheValid = false;

    if (const auto saved = catalogStore->saveCatalog(); saved.failed())
        logLine (Severity::Error, "Preset files deleted, but failed to save updated catalog: " + saved.getErrorMessage());

    if (! outcome.deleted)
        return juce::Result::fail ("Failed to delete preset '" + name + "'. " + outcome.error);

    notifyListChangedWith (&PresetManagerListener::presetDeleted, name);
    return juce::Result::ok();
}

//==============================================================================
// Metadata edits

bool PresetManager::isDefaultPresetByName (const PresetReference& preset)
{
    // A reference by path carries an empty name, so only one made from a name can mean the
    // built-in record.
    return ! preset.isByPath() && preset.getName() == defaultPresetInfo.name;
}

// `refusal` is written only when null is returned, so callers test the pointer and then hand on
// the refusal. The pointer is meant for immediate use, before the list changes.
PresetInfo* PresetManager::findEditTarget (const PresetReference& preset, juce::Result& refusal)
{
    if (preset.isByPath())
    {
        auto* entry = getPresetByPath (preset.getFile());
        if (entry == nullptr)
            refusal = juce::Result::fail ("Preset not found at path: " + preset.getFile().getFullPathName());
        return entry;
    }

    // The built-in record is not a catalogue entry that an edit could store.
    if (isDefaultPresetByName (preset))
    {
        refusal = juce::Result::fail ("Cannot modify the Default preset.");
        return nullptr;
    }

    auto* entry = resolvePreset (preset.getName());
    if (entry == nullptr)
        refusal = juce::Result::fail ("Preset '" + preset.getName() + "' not found.");
    return entry;
}

// The frame around the five metadata edits: find the entry, check that it may be changed, run
// `apply` on it, schedule the catalogue save. An ok result means that the edit was made in memory;
// the save comes later and its outcome is not reported here.
template <typename Apply>
juce::Result PresetManager::applyTo (const PresetReference& preset, bool checkReadOnly, Apply&& apply)
{
    auto refusal = juce::Result::ok();
    auto* entry = findEditTarget (preset, refusal);
    if (entry == nullptr)
        return refusal;
    if (checkReadOnly)
        if (const auto check = checkMutable (*entry, "modify"); check.failed())
            return check;

    apply (*entry);
    catalogStore->scheduleCatalogSave();
    return juce::Result::ok();
}

juce::Result PresetManager::setPresetFavorite (const PresetReference& preset, bool isFavorite)
{
    // Passing false skips the read-only check, since marking a favourite leaves the preset's own
    // content alone.
    return applyTo (preset, false, [isFavorite] (PresetInfo& e) { e.isFavorite = isFavorite; });
}

juce::Result PresetManager::setPresetAuthor (const PresetReference& preset, const juce::String& author)
{
    return applyTo (preset, true, [&author] (PresetInfo& e) { e.author = author; });
}

juce::Result PresetManager::setPresetDescription (const PresetReference& preset, const juce::String& description)
{
    return applyTo (preset, true, [&description] (PresetInfo& e) { e.description = description; });
}

// Assigning "System" is refused before any look-up. For the preset named "Default" that test is
// skipped, so applyTo answers with the message about the Default preset instead.
juce::Result PresetManager::setPresetCategory (const PresetReference& preset, const juce::String& newCategory)
{
    // The Default preset's own refusal comes first when it is named.
    if (newCategory == defaultPresetInfo.category && ! isDefaultPresetByName (preset))
        return juce::Result::fail ("Cannot assign presets to the 'System' category.");

    return applyTo (preset, true, [this, &newCategory] (PresetInfo& e)
                    {
                        e.category = newCategory;
                        // Done inside the edit, so a refused change leaves the cached category
                        // list valid.
                        categoriesCacheValid = false;
                    });
}

juce::Result PresetManager::setPresetTags (const PresetReference& preset, const std::vector<juce::String>& tags)
{
    return applyTo (preset, true, [&tags] (PresetInfo& e)
                    {
                        // The caller may pass the entry's own tag list by reference, in which case
                        // there is nothing to copy.
                        if (&e.tags != &tags)
                            e.tags = tags;
                    });
}

// Removes a category by moving its presets to "Uncategorized"; no preset is deleted. Read-only
// presets keep their category and are only counted. With three presets in "Bass", one of them
// read-only, two move and the category lives on through the third. The result is ok even if
// nothing matched.
juce::Result PresetManager::deleteCategory (const juce::String& oldCategory)
{
    if (oldCategory.isEmpty() || oldCategory == defaultPresetInfo.category)
        return juce::Result::fail ("Cannot delete this category.");

    int skipped = 0;
    for (auto& entry : presets)
    {
        if (entry.category != oldCategory)
            continue;
        if (entry.isReadOnly)
            ++skipped;
        else
            entry.category = "Uncategorized";
    }

    if (skipped > 0)
        logLine (Severity::Warn, "Skipped " + juce::String (skipped) + " read-only preset(s) while deleting category '"
                                     + oldCategory + "'");

    // The cache is marked stale before the change message goes out, so a callback that asks for
    // the categories does not get the old list.
    categoriesCacheValid = false;
    catalogStore->scheduleCatalogSave();
    sendChangeMessage();
    return juce::Result::ok();
}

// Categories exist only as text on the entries, so renaming rewrites that text. Renaming "Bass" to
// an existing "Low" merges the two, and there is no way to tell them apart afterwards. The match
// is exact, including case.
juce::Result PresetManager::renameCategory (const juce::String& oldName, const juce::String& newName)
{
    if (oldName.isEmpty() || newName.isEmpty())
        return juce::Result::fail ("Category names cannot be empty.");
    // "System" is refused on both sides: it is the built-in preset's category, and the other edits
    // never assign it either.
    if (oldName == defaultPresetInfo.category || newName == defaultPresetInfo.category)
        return juce::Result::fail ("Cannot rename to or from 'System'.");

    int skipped = 0;
    for (auto& entry : presets)
    {
        if (entry.category != oldName)
            continue;
        if (entry.isReadOnly)
            ++skipped;
        else
            entry.category = newName;
    }

    if (skipped > 0)
        logLine (Severity::Warn, "Skipped " + juce::String (skipped) + " read-only preset(s) while renaming category '"
                                     + oldName + "'");

    categoriesCacheValid = false;
    catalogStore->scheduleCatalogSave();
    // Sent once after the loop and not per entry, so callbacks see the finished state.
    sendChangeMessage();
    return juce::Result::ok();
}

// Stores metadata in the catalogue only; the preset file is neither written nor read. An existing
// entry is updated in place and keeps its path and creation time, while an unknown name gets a new
// entry.
juce::Result PresetManager::savePreset (const juce::String& name, const juce::String& description,
                                        const juce::String& newCategory, const juce::String& author,
                                        const std::vector<juce::String>& tags)
{
    if (name == defaultPresetInfo.name)
    {
        logLine (Severity::Warn, "Attempted to save Default preset metadata");
        return juce::Result::fail ("Cannot save or overwrite the Default preset.");
    }
    if (name.isEmpty())
    {
        logLine (Severity::Warn, "Cannot save preset metadata with empty name");
        return juce::Result::fail ("Preset name cannot be empty.");
    }

    // Used only for a new entry. An existing one keeps its own path, which may be in another
    // folder.
    const auto file = getPresetFile (name);
    const auto now = juce::Time::getCurrentTime();
    auto* found = resolvePreset (name); // never the Default record: refused above
    const bool created = found == nullptr;

    if (! created)
    {
        if (const auto check = checkMutable (*found, "save"); check.failed())
        {
            logLine (Severity::Warn, "Attempted to save read-only preset metadata");
            return check;
        }
        // The switch is tested first so that the message text is not put together when tracing is
        // off.
        if (lumora::logging::isTraceEnabled (traceSwitch))
            lumora::logging::trace (traceSwitch, category, "Updating metadata for existing preset: " + name);

        found->description = description;
        found->category = newCategory;
        found->author = author;
        found->tags = tags;
        found->lastUsed = now;
        found->isJsonFormat = true;
    }
    else
    {
        if (lumora::logging::isTraceEnabled (traceSwitch))
            lumora::logging::trace (traceSwitch, category, "Creating new metadata entry for preset: " + name);

        PresetInfo info;
        info.name = name;
        info.description = description;
        info.category = newCategory;
        info.author = author;
        info.tags = tags;
        info.filePath = file.getFullPathName();
        info.creation = now;
        info.lastUsed = now;
        info.isJsonFormat = true;
        presets.push_back (std::move (info));
    }

    categoriesCacheValid = false;

    // Written at once and not scheduled, so that a write error can be returned to the caller. The
    // list in memory has already changed by then.
    const auto written = PresetCatalogStore::writeCatalogTreeToFile (catalogStore->getCatalogFile(),
                                                                    PresetCatalogStore::createCatalogTreeFromPresets (presets));
    if (written.failed())
    {
        logLine (Severity::Error, "Failed to save updated catalog after metadata change: " + written.getErrorMessage());
        return written;
    }

    // Only a new entry alters which presets the list holds, so an update of an existing one does
    // not call the listeners.
    if (created)
        listeners.call ([] (PresetManagerListener& l) { l.presetsListChanged(); });

    return juce::Result::ok();
}

//==============================================================================
// Duplicating and importing

bool PresetManager::isTakenForNewFile (const juce::String& candidate) const
{
    const auto target = getPresetFile (candidate);
    // A file already at the target counts as taken too: the catalogue may be
    // out of step with the folder, or another name may give the same file name.
    return presetExistsInDir (candidate, target.getParentDirectory()) || target.exists();
}

// Copies the file, rewrites the name and flags inside the copy, then adds an entry. The entry
// comes last, so a failure on the way does not leave the list pointing at an unfinished copy.
juce::Result PresetManager::duplicatePreset (const juce::String& presetName)
{
    if (presetName == defaultPresetInfo.name)
        return juce::Result::fail ("Cannot duplicate the Default preset.");

    const auto* found = resolvePreset (presetName);
    if (found == nullptr)
        return juce::Result::fail ("Preset '" + presetName + "' not found.");
    // Taken by value, because `found` points into the list that addPresetEntry extends below.
    const auto source = *found;

    auto newName = presetName + " (Copy)";
    // The count starts at 2, as the plain "(Copy)" is the first try. For "Pad" with "Pad (Copy)"
    // taken, the next candidate is "Pad (Copy 2)", then "Pad (Copy 3)", until neither an entry nor
    // a file is in the way.
    for (int n = 2; isTakenForNewFile (newName); ++n)
        newName = presetName + " (Copy " + juce::String (n) + ")";

    const auto sourceFile = resolvedFile (source);
    if (! sourceFile.existsAsFile())
        return juce::Result::fail ("Original preset file not found.");

    const auto target = getPresetFile (newName);
    if (const auto refusal = refuseFactoryDirWrite (target); refusal.failed())
        return refusal;

    if (const auto copied = lumora::copyLumorafxNormalized (sourceFile, target, {}, {}); copied.failed())
        return copied;

    auto json = parsePresetFile (target);
    // The pointer outlives the temporary value because `json` still holds the same
    // reference-counted object. Properties set through it therefore change `json` itself, which is
    // written back below.
    auto* metadata = json.getProperty ("metadata", {}).getDynamicObject();
    if (json.getDynamicObject() == nullptr || metadata == nullptr)
    {
        // Takes the copy away again, since it has no entry and would keep its name occupied for
        // the next attempt.
        target.deleteFile();
        return juce::Result::fail ("Copied preset file is missing JSON metadata.");
    }

    // The name is stored in the file as well as in the catalogue, so both have to change. Clearing
    // the read-only flag lets the user edit the copy of a protected preset.
    metadata->setProperty ("name", newName);
    metadata->setProperty ("lastModified", juce::Time::getCurrentTime().toISO8601 (true));
    metadata->setProperty ("isReadOnly", false);

    if (const auto rewritten = lumora::writeLumorafxAtomic (target, lumora::json::toSingleLineString (json), {}, {});
        rewritten.failed())
    {
        target.deleteFile();
        return juce::Result::fail ("Failed to update copied preset metadata: " + rewritten.getErrorMessage());
    }

    // Starts from the original's record, so description, category, author and tags carry over.
    // Only what belongs to the new file is replaced.
    auto entry = source;
    entry.name = newName;
    entry.filePath = target.getFullPathName();
    entry.creation = juce::Time::getCurrentTime();
    entry.isReadOnly = false;
    addPresetEntry (entry);
    catalogStore->scheduleCatalogSave();
    sendChangeMessage();
    return juce::Result::ok();
}

// Brings an outside file into the preset folder. The tests run from the general to the specific,
// so that each kind of bad file gets its own message, and no preset file is copied until they have
// passed.
juce::Result PresetManager::importPreset (const juce::File& importFile)
{
    // Has to come before parsing: parsePresetFile returns void for an oversized file, which would
    // then be reported as a JSON error.
    if (importFile.existsAsFile() && importFile.getSize() > PresetSerializer::maxPresetFileSize)
        return juce::Result::fail (sizeRefusal());

    // For a missing file this is void, and so is the metadata read from it. The name test below
    // then does not match, and the missing file is reported after it.
    const auto parsed = parsePresetFile (importFile);
    const auto metadataValue = parsed.getProperty ("metadata", {});

    if (parsed.getDynamicObject() != nullptr && metadataValue.getDynamicObject() != nullptr
        && metadataValue.getProperty ("name", {}).toString() == defaultPresetInfo.name)
    {
        logLine (Severity::Warn, "Attempted to import a preset named Default");
        return juce::Result::fail ("Cannot import a preset named 'Default'. Please rename the file before importing.");
    }

    if (! importFile.existsAsFile())
        return juce::Result::fail ("Import file does not exist: " + importFile.getFullPathName());

    if (! importFile.hasFileExtension (".lumorafx"))
        logLine (Severity::Warn, "Attempting to import file without .lumorafx extension: " + importFile.getFileName()
                                     + ". Import might fail if format is incorrect.");

    // A root array passes this test because it is valid JSON. It has no properties, so the next
    // test refuses it as lacking 'metadata'.
    if (parsed.getDynamicObject() == nullptr && ! parsed.isArray())
        return juce::Result::fail ("Failed to parse import file as JSON: " + importFile.getFileName());

    // Metadata given as an array gets past this line in the same way and is refused just below for
    // having no name.
    if (metadataValue.getDynamicObject() == nullptr && ! metadataValue.isArray())
        return juce::Result::fail ("Import file missing 'metadata' object: " + importFile.getFileName());

    const auto originalName = metadataValue.getProperty ("name", {}).toString();
    if (originalName.isEmpty())
        return juce::Result::fail ("Import file metadata missing 'name': " + importFile.getFileName());

    auto newName = originalName;
    // Here the count starts at 1, and the original name is tried first: if "Pad" is taken, "Pad
    // (1)" follows, then "Pad (2)".
    for (int n = 1; isTakenForNewFile (newName); ++n)
        newName = originalName + " (" + juce::String (n) + ")";

    const auto target = getPresetFile (newName);
    juce::ignoreUnused (target.getParentDirectory().createDirectory());
    if (const auto refusal = refuseFactoryDirWrite (target); refusal.failed())
        return refusal;

    if (const auto copied = lumora::copyLumorafxNormalized (importFile, target, {}, {}); copied.failed())
        return juce::Result::fail ("Failed to copy import file to presets directory: " + copied.getErrorMessage());

    // Only a name that had to change needs a rewrite. The copy at the target is parsed afresh, so
    // what is written back rests on the file as copied. A failure is logged and the import goes
    // on, with the catalogue entry carrying the new name.
    if (newName != originalName)
    {
        auto copy = parsePresetFile (target);
        if (auto* copyMetadata = copy.getProperty ("metadata", {}).getDynamicObject();
            copy.getDynamicObject() != nullptr && copyMetadata != nullptr)
        {
            copyMetadata->setProperty ("name", newName);
            const auto rewritten = lumora::writeLumorafxAtomic (target, lumora::json::toMultiLineString (copy), {}, {});

            if (rewritten.failed())
                logLine (Severity::Warn, "Failed to update name in imported file metadata after copying: "
                                             + rewritten.getErrorMessage());
            else if (lumora::logging::isTraceEnabled (traceSwitch))
                lumora::logging::trace (traceSwitch, category, "Updated name in imported file metadata to: " + newName);
        }
    }

    // Filled from the metadata of the imported file, except for the name and path, which are those
    // chosen here. Missing texts become empty.
    PresetInfo entry;
    entry.name = newName;
    entry.description = metadataValue.getProperty ("description", {}).toString();
    entry.category = metadataValue.getProperty ("category", {}).toString();
    entry.author = metadataValue.getProperty ("author", {}).toString();
    entry.tags = PresetSerializer::parseScannedTags (metadataValue.getProperty ("tags", {}));
    entry.creation = PresetCatalogStore::metadataTime (metadataValue, "creationDate", "creationTime");
    entry.lastUsed = PresetCatalogStore::metadataTime (metadataValue, "lastModified", "lastUsedTime");
    entry.filePath = target.getFullPathName();
    entry.formatVersion = metadataValue.getProperty ("formatVersion", "3.0").toString();
    entry.isJsonFormat = true;
    // The file's own flag is kept, so an imported preset can be read-only from the start, unlike a
    // duplicate.
    entry.isReadOnly = (bool) metadataValue.getProperty ("isReadOnly", false);

    presets.push_back (std::move (entry));
    categoriesCacheValid = false;
    juce::ignoreUnused (catalogStore->saveCatalog());

    // Listeners get the name under which the preset was stored, which may carry a number that the
    // imported file's name did not have.
    notifyListChangedWith (&PresetManagerListener::presetAdded, newName);
    return juce::Result::ok();
}
