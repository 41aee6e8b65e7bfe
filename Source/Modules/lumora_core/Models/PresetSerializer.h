#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/Models/ILumoraGraphInterfaces.h"
#include "lumora_core/Models/LoadResult.h"
#include "lumora_core/Models/MacroRecords.h"
#include "lumora_core/Models/PresetInfo.h"
#include "lumora_core/render/AtomicPresetWriter.h"

#include <functional>
#include <mutex>
#include <vector>

/** Serialises every preset file write of the process with the preset reader's
    parse-and-check stage. Never held while a graph is touched by a load. */
extern std::mutex g_presetSerializerMutex;

/** Writes and reads preset files (".lumorafx": the JSON form of one preset
    tree), keeps a backup of a file it replaces, and tests files quickly for
    validity. Keeps no state: every operation is static. */
class PresetSerializer
{
public:
    PresetSerializer() = delete;

    /** Largest preset file accepted (50 MiB); the bound is inclusive. */
    static constexpr juce::int64 maxPresetFileSize = 52428800;
    /** How long a load off the message thread waits for its apply step. */
    static constexpr int messageThreadWaitMs = 60000;

    //==========================================================================
    // Writing

    /** Builds the tree from the graph and the observer (no macros) and writes
        it, all under the serializer mutex. */
    static juce::Result saveCompletePreset (const juce::File& target, lumora::IPresetGraphStateSource* source,
                                            const PresetInfo& info, lumora::IPresetStateObserver* observer,
                                            bool createBackup);

    /** The save road's tree: the badge fields worked out from the macro set and
        the graph's safety codes, then createStandardizedPresetTree. */
    static juce::ValueTree buildCompletePresetTree (lumora::IPresetGraphStateSource* source, const PresetInfo& info,
                                                    lumora::IPresetStateObserver* observer,
                                                    const lumora::macro::MacroSet* macros,
                                                    juce::ValueTree* capturedGraphState);

    /** The preset tree of the record as given (its badge fields unchanged), the
        graph's state, the observer's view state and the macros. Any argument
        but the record may be null. */
    static juce::ValueTree createStandardizedPresetTree (lumora::IPresetGraphStateSource* source, const PresetInfo& info,
                                                         lumora::IPresetStateObserver* observer,
                                                         const lumora::macro::MacroSet* macros,
                                                         juce::ValueTree* capturedGraphState);

    /** Checks the tree, backs up the target when asked, and writes the tree
        atomically. The caller holds the serializer mutex. A failed write leaves
        the target as it was and deletes the backup. */
    static juce::Result savePresetTreeToFileImpl (const juce::File& target, const juce::ValueTree& presetTree,
                                                  bool createBackup, const std::function<bool()>* shouldCancel,
                                                  const lumora::AtomicWriteAnchor& anchor);

    /** The tags of a file's JSON metadata "tags" member, in any of the forms
        found in the wild (array, {"tag": ...} object, bare text). */
    static std::vector<juce::String> parseScannedTags (const juce::var& tagsMember);

    //==========================================================================
    // Reading

    /** Checks, parses and schema-checks the file on the calling thread, then
        applies it (loadFromStandardizedTree) where the graph may be touched,
        waiting up to messageThreadWaitMs for the message thread. */
    static juce::Result loadCompletePreset (const juce::File& file, lumora::IPresetGraphStateTarget* target,
                                            PresetInfo& info, lumora::IPresetStateObserver* observer,
                                            lumora::LoadResult* result);

    /** Applies a preset tree: metadata into the record, the graph section into
        the graph (rolled back to a snapshot when it fails), the macros into the
        set and the view state to the observer. Runs where
        lumora::message_loop::isCurrentThreadAllowed() is true. */
    static juce::Result loadFromStandardizedTree (const juce::ValueTree& presetTree, lumora::IPresetGraphStateTarget* target,
                                                  PresetInfo& info, lumora::IPresetStateObserver* observer,
                                                  const juce::File* sourceFile, lumora::LoadResult* result,
                                                  lumora::macro::MacroSet* macros);

    /** The structural checks of the graph section before it is loaded. */
    static juce::Result validateGraphForLoad (const juce::ValueTree& presetTree);

    /** Hands a "viewState" tree to the observer (not null). */
    static juce::Result restoreViewState (const juce::ValueTree& viewState, lumora::IPresetStateObserver* observer);

    //==========================================================================
    // Backups and the quick validity test

    /** Copies an existing preset file into its backup folder under the program's
        caches folder; the backup, or an empty file when none was made. */
    static juce::File createAtomicBackup (const juce::File& presetFile);

    /** Deletes backups older than seven days: those of the presets in the given
        folders, then every backup folder; empty backup folders go too. The int
        is not used. */
    static void cleanupStaleBackups (const juce::Array<juce::File>& presetFolders, int unused);

    /** A file of at most maxPresetFileSize bytes holding a preset tree with a
        valid root and the root version "4.0". */
    static bool isValidPresetFile (const juce::File& file);

    /** The folder that holds every preset's backup folder (not created). */
    static juce::File getBackupRoot();

    /** The backup folder of one preset file (not created). */
    static juce::File getBackupFolderFor (const juce::File& presetFile);

    //==========================================================================
    /** loadCompletePreset with the message-thread wait given in milliseconds. */
    static juce::Result loadCompletePresetWithWait (const juce::File& file, lumora::IPresetGraphStateTarget* target,
                                                    PresetInfo& info, lumora::IPresetStateObserver* observer,
                                                    lumora::LoadResult* result, int waitMs);
};
