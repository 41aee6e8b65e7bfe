/*
 * Keeps the in-memory list of presets, answers queries on it, and loads preset files into a node
 * graph with rollback on failure. PresetCatalogStore holds a reference to the same list, fills it
 * during construction and saves it later, while PresetSerializer reads the files into the graph. A
 * load by name finds the entry, stamps its last use, resolves its path and goes on to the file
 * load, which takes a snapshot before changing the graph. The built-in Default preset stands
 * outside the list and is built in code. Pointers returned to entries point into the list's
 * vector, so they are valid only until the list changes.
 */
#include "lumora_core/Models/PresetManager.h"

#include "lumora_core/Models/PresetSchemaIdentifiers.h"
#include "lumora_core/Models/MessageThreadWatchdogCounter.h"
#include "lumora_core/Models/PresetCatalogStore.h"
#include "lumora_core/Models/PresetSerializer.h"
#include "lumora_core/utils/ILumoraAppServices.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageThreadInvoker.h"
#include "lumora_core/utils/ValueTreeJson.h"

#include <sys/stat.h>

#include <algorithm>
#include <cwctype>
#include <set>

namespace
{
constexpr const char* traceSwitch = "LUMORA_PRESET_TRACE";
const juce::String category { "PresetManager" };

// The built-in preset has no file and is never put in the list here, so each function that should
// offer it adds or tests for it separately.
PresetInfo makeDefaultPresetInfo()
{
    PresetInfo info;
    info.name = "Default";
    info.description = "Default empty node graph (Input -> Output). Cannot be modified or deleted.";
    info.category = "System";
    info.author = "System";
    info.filePath = {};
    // Time 0 replaces the member default, which would be the moment the program started.
    info.lastUsed = juce::Time (0);
    info.creation = juce::Time (0);
    info.formatVersion = "3.0";
    info.isJsonFormat = true;
    return info;
}

// Without a context or its services the assertion is logged and work goes on in a private fallback
// folder, so callers still get a usable location.
juce::File ctxPresetDirectory (lumora::LumoraCoreContext* context)
{
    if (context != nullptr && context->appServices != nullptr)
        return context->appServices->getPresetDirectory();

    lumora_logCurrentAssertion (__FILE__, __LINE__);
    // Per-user and private: the shared temporary folder would let other users
    // plant or read presets.
    return lumora::paths::detail::getPrivateTempFolder ("LumoraPresets_unconfigured_context")
        .getChildFile ("LumoraPresets_unconfigured_context");
}

// Stored paths may be in portable form, so every comparison and file access on an entry goes
// through here instead of using filePath directly.
juce::File resolvedFile (const PresetInfo& info)
{
    return lumora::paths::detail::fileFromPossiblyPortablePath (info.filePath);
}

} // namespace

// One shared constant record. resolvePreset hands out a pointer to it with const cast away, so
// nothing may write through that pointer.
const PresetInfo PresetManager::defaultPresetInfo = makeDefaultPresetInfo();

//==============================================================================
PresetManager::PresetManager (lumora::LumoraCoreContext* context)
    : coreContext (context)
{
    // The store keeps references to this manager and its list, and initialise() fills the list, so
    // the presets are there when the constructor returns.
    catalogStore = std::make_unique<PresetCatalogStore> (*this, presets);
    catalogStore->initialise();
}

PresetManager::PresetManager (const juce::File& directory, lumora::LumoraCoreContext* context)
    : coreContext (context), presetDirectory (directory)
{
    // The given folder is already set when initialise() asks for the preset folders. It replaces
    // the folders of the application services, but the factory folder still comes from them. An
    // empty file here counts as no folder given.
    catalogStore = std::make_unique<PresetCatalogStore> (*this, presets);
    catalogStore->initialise();
}

// The order matters: stop notifications first, then let the store go, then clear the weak
// references.
PresetManager::~PresetManager()
{
    using Helper = lumora::threading::WeakRefDispatchHelper;

    // A notification posted to another thread may be running there now: new
    // ones are refused and the running one is waited for before the object goes.
    quiesceState->isBeingDestroyed.store (true, std::memory_order_seq_cst);

    // The wait is skipped on the dispatch target thread, where it would hold up the very thread a
    // pending notification needs. Elsewhere it is limited to 2000 ms, so shutdown does not hang on
    // a stuck listener.
    if (! Helper::isCurrentThreadAsyncDispatchTarget())
        Helper::cvWaitUntilZero (quiesceState, std::chrono::milliseconds (2000));

    // The store writes the catalogue one last time as it goes, and for that it needs the preset
    // list and this manager still alive.
    catalogStore.reset();
    masterReference.clear();
}

//==============================================================================
juce::File PresetManager::getPresetDirectory() const
{
    if (presetDirectory.getFullPathName().isNotEmpty())
        return presetDirectory;
    return ctxPresetDirectory (coreContext);
}

// The order of the result carries meaning: resolvePreset treats the first folder as the primary
// one and prefers entries from it.
juce::Array<juce::File> PresetManager::getPresetDirectories() const
{
    if (presetDirectory.getFullPathName().isNotEmpty())
        return { presetDirectory };
    if (coreContext != nullptr && coreContext->appServices != nullptr)
        return coreContext->appServices->getPresetDirectories();
    return { ctxPresetDirectory (coreContext) };
}

// Ignores a folder passed to the constructor. Without services the result is an empty file,
// meaning there is no factory folder.
juce::File PresetManager::getFactoryPresetDirectory() const
{
    if (coreContext != nullptr && coreContext->appServices != nullptr)
        return coreContext->appServices->getFactoryPresetDirectory();
    return {};
}

// The name is made fit for a file first: "Warm/Pad" gives "Warm_Pad.lumorafx". Since several
// characters turn into "_", "Warm Pad" leads to the same file.
juce::File PresetManager::getPresetFile (const juce::String& presetName) const
{
    return getPresetDirectory().getChildFile (sanitizePresetFileName (presetName) + ".lumorafx");
}

juce::String PresetManager::sanitizePresetFileName (const juce::String& presetName)
{
    juce::String result;
    result.preallocateBytes ((size_t) presetName.getNumBytesAsUTF8());

    for (auto p = presetName.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        // iswalnum follows the C locale of the process, so whether an accented letter is kept or
        // becomes "_" depends on that setting. Path separators are always replaced, which keeps
        // the result a single file name.
        const bool keep = std::iswalnum ((wint_t) c) != 0 || c == '-' || c == '.' || c == '_';
        result += keep ? juce::String::charToString (c) : juce::String ("_");
    }

    // "Bass.." becomes "Bass", and a name made only of dots becomes empty, so "." and ".." cannot
    // come out as names.
    while (result.endsWithChar ('.'))
        result = result.dropLastCharacters (1);

    // Reached for an empty name or one of dots alone. Blanks do not get this far, since the loop
    // has turned them into "_".
    if (result.trim().isEmpty())
        result = "preset";

    // The limit counts characters, not bytes. With the nine characters of the extension,
    // getPresetFile yields at most 209.
    if (result.length() > 200)
        result = result.substring (0, 200);

    return result;
}

// Several folders may hold presets of one name. An entry from the primary folder wins wherever it
// stands in the list; without one, the first match is returned. With "Bass" at index 0 from
// another folder and at index 3 from the primary one, index 3 is chosen.
PresetInfo* PresetManager::resolvePreset (const juce::String& presetName)
{
    // Tested before the list, so the built-in preset hides any entry that has its name.
    if (presetName == defaultPresetInfo.name)
        return const_cast<PresetInfo*> (&defaultPresetInfo);

    const auto directories = getPresetDirectories();
    const auto primary = directories.isEmpty() ? juce::String() : directories.getFirst().getFullPathName();

    PresetInfo* first = nullptr;
    for (auto& entry : presets)
    {
        if (entry.name != presetName)
            continue;

        if (first == nullptr)
            first = &entry;

        // An empty primary path must not be compared, or it would match an entry whose own folder
        // is unknown.
        if (primary.isNotEmpty() && entry.getSourceDirectory().getFullPathName().equalsIgnoreCase (primary))
            return &entry;
    }

    return first;
}

// Turns the read-only flag into a message for the user. Only "save" and "delete" have their own
// texts; a null or any other word gets the general "modify" one.
juce::Result PresetManager::checkMutable (const PresetInfo& info, const char* operation) const
{
    if (! info.isReadOnly)
        return juce::Result::ok();

    const juce::String word (operation != nullptr ? operation : "modify");

    if (word == "save")
        return juce::Result::fail ("Cannot save or overwrite a read-only preset.");
    if (word == "delete")
        return juce::Result::fail ("Cannot delete a read-only preset.");
    return juce::Result::fail ("Cannot modify a read-only preset.");
}

// Only finds the entry and marks it as used; no preset file is read here. The result points into
// the list, so do not keep it across addPresetEntry or a refresh.
PresetInfo* PresetManager::loadPreset (const juce::String& presetName)
{
    using lumora::logging::Severity;

    if (presetName.isEmpty())
    {
        lumora::logging::write (Severity::Warn, category, "Cannot load preset with empty name");
        return nullptr;
    }

    auto* info = resolvePreset (presetName);
    if (info == nullptr)
    {
        lumora::logging::write (Severity::Warn, category, "Preset not found: " + presetName);
        return nullptr;
    }

    // The Default record is a shared constant and is not in the catalogue, so it must be neither
    // stamped nor saved. For other presets the save is deferred, so loading many in a row does not
    // write the catalogue each time.
    if (presetName != defaultPresetInfo.name)
    {
        info->lastUsed = juce::Time::getCurrentTime();
        catalogStore->scheduleCatalogSave();
    }

    if (lumora::logging::isTraceEnabled (traceSwitch))
        lumora::logging::trace (traceSwitch, category, "Found preset info for: " + presetName);

    return info;
}

// True needs both an entry in the list and a file on disk. The built-in Default is not looked up
// separately.
bool PresetManager::presetExists (const juce::String& presetName) const
{
    const auto found = std::find_if (presets.begin(), presets.end(),
                                     [&] (const PresetInfo& entry) { return entry.name == presetName; });
    if (found == presets.end())
        return false;

    auto file = resolvedFile (*found);
    // An entry without a path is checked at the place its name would lead to. The warning key
    // contains the preset name, so one faulty entry does not silence the warning for another.
    if (file.getFullPathName().isEmpty())
    {
        lumora::logging::warningRateLimited (category, "preset-empty-path:" + presetName,
                                             "Preset '" + presetName + "' has empty file path in catalog", 60000);
        file = getPresetFile (presetName);
    }

    return file.existsAsFile();
}

// Answers from the list alone, without looking at the disk. An entry with no path counts as lying
// in the primary folder, and folder names are compared without regard to case.
bool PresetManager::presetExistsInDir (const juce::String& presetName, const juce::File& directory) const
{
    const auto wanted = directory.getFullPathName();

    return std::any_of (presets.begin(), presets.end(),
                        [&] (const PresetInfo& entry)
                        {
                            if (entry.name != presetName)
                                return false;
                            const auto file = resolvedFile (entry);
                            const auto folder = file.getFullPathName().isEmpty() ? getPresetDirectory()
                                                                                 : file.getParentDirectory();
                            return folder.getFullPathName().equalsIgnoreCase (wanted);
                        });
}

// Returns copies with Default first, so changing the result leaves the list untouched.
std::vector<PresetInfo> PresetManager::getAllPresets()
{
    std::vector<PresetInfo> all;
    all.reserve (presets.size() + 1);
    all.push_back (defaultPresetInfo);
    all.insert (all.end(), presets.begin(), presets.end());
    return all;
}

// The match is exact, including case. Asking for "System" puts the built-in preset ahead of the
// listed ones.
std::vector<PresetInfo> PresetManager::getPresetsByCategory (const juce::String& wanted)
{
    std::vector<PresetInfo> result;
    if (wanted == defaultPresetInfo.category)
        result.push_back (defaultPresetInfo);

    for (const auto& entry : presets)
        if (entry.category == wanted)
            result.push_back (entry);

    return result;
}

// The result is a reference to the cache, whose contents are replaced at the next rebuild, so copy
// it if it must outlast a change to the list. Code that changes entries or their categories has to
// clear categoriesCacheValid, as addPresetEntry does.
const juce::StringArray& PresetManager::getCategories() const
{
    if (categoriesCacheValid)
        return cachedCategories;

    // The set removes duplicates and sorts in one go. Default's category is put in first, so it is
    // offered even when the list is empty.
    std::set<juce::String> names;
    if (defaultPresetInfo.category.isNotEmpty())
        names.insert (defaultPresetInfo.category);
    for (const auto& entry : presets)
        if (entry.category.isNotEmpty())
            names.insert (entry.category);

    cachedCategories.clearQuick();
    for (const auto& name : names)
        cachedCategories.add (name);

    categoriesCacheValid = true;
    return cachedCategories;
}

// Sorted and without duplicates or empty texts, but built anew on each call, unlike the
// categories.
std::vector<juce::String> PresetManager::getTags()
{
    std::set<juce::String> tags;
    for (const auto& entry : presets)
        for (const auto& tag : entry.tags)
            if (tag.isNotEmpty())
                tags.insert (tag);

    return { tags.begin(), tags.end() };
}

// Appends without looking for a duplicate, saving or telling listeners; those are left to the
// caller. Growth of the vector can move all entries, which makes earlier entry pointers invalid.
void PresetManager::addPresetEntry (const PresetInfo& info)
{
    presets.push_back (info);
    categoriesCacheValid = false;
}

std::vector<PresetInfo> PresetManager::getRecentPresets (int count)
{
    std::vector<PresetInfo> recent;
    for (const auto& entry : presets)
        if (entry.name != defaultPresetInfo.name)
            recent.push_back (entry);

    // Newest first. The sort is not stable, so entries with the same time may come in either
    // order.
    std::sort (recent.begin(), recent.end(),
               [] (const PresetInfo& a, const PresetInfo& b) { return a.lastUsed.toMilliseconds() > b.lastUsed.toMilliseconds(); });

    // A negative count asks for nothing.
    const auto wanted = (size_t) std::max (0, count);
    // Only ever shortens: with 3 entries and a count of 5, a plain resize would add two blank
    // records.
    if (wanted < recent.size())
        recent.resize (wanted);

    return recent;
}

// Looks for the query as one piece of text, ignoring case, so "warm bass" does not find a preset
// that has the two words apart. An empty query finds nothing instead of everything.
std::vector<PresetInfo> PresetManager::searchPresets (const juce::String& query)
{
    std::vector<PresetInfo> result;
    if (query.isEmpty())
        return result;

    const auto needle = query.toLowerCase();
    auto contains = [&needle] (const juce::String& text) { return text.toLowerCase().contains (needle); };

    // The loop runs over a temporary copy, which is why matches can be moved out without emptying
    // the real list. Default takes part too: "node" finds it through its description.
    for (auto& record : getAllPresets())
    {
        const bool matches = contains (record.name) || contains (record.description) || contains (record.category)
                             || contains (record.author)
                             || std::any_of (record.tags.begin(), record.tags.end(), contains);
        if (matches)
            result.push_back (std::move (record));
    }

    return result;
}

//==============================================================================
void PresetManager::addListener (PresetManagerListener* listener)
{
    listeners.add (listener);
}

void PresetManager::removeListener (PresetManagerListener* listener)
{
    listeners.remove (listener);
}

// Does nothing in a headless process or when no message manager exists; the lookup used here does
// not create one as a side effect.
void PresetManager::sendChangeMessage()
{
    if (lumora::environment::isHeadlessProcess())
        return;
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    changeCallbacks.call();
}

// Shutdown is tested when the notification is posted, not when it is delivered. A manager
// destroyed in between is covered by the weak reference and the quiesce state, which the
// destructor sets.
void PresetManager::notifyPresetsListChangedAsync()
{
    if (coreContext != nullptr && coreContext->appServices != nullptr && coreContext->appServices->isShuttingDown())
        return;

    // The callback uses the manager pointer it is handed and captures nothing; a captured this
    // could outlive the object.
    lumora::threading::WeakRefDispatchHelper::postWeakRefAsync (this, quiesceState, [] (PresetManager* manager)
    {
        manager->listeners.call ([] (PresetManagerListener& l) { l.presetsListChanged(); });
    });
}

// Calls the listeners directly, on the calling thread. A null extra leaves just the general
// notification and the change message.
void PresetManager::notifyListChangedWith (void (PresetManagerListener::*extra) (const juce::String&),
                                           const juce::String& name)
{
    listeners.call ([] (PresetManagerListener& l) { l.presetsListChanged(); });
    // A second pass, so all listeners have heard of the changed list before the first is told the
    // name.
    if (extra != nullptr)
        listeners.call ([extra, &name] (PresetManagerListener& l) { (l.*extra) (name); });
    sendChangeMessage();
}

//==============================================================================
// Loading into a graph

juce::Result PresetManager::loadCompletePresetIntoGraph (const juce::String& presetName,
                                                         lumora::IPresetGraphLoadContext* graph,
                                                         lumora::IPresetStateObserver* observer,
                                                         lumora::LoadResult* loadResult)
{
    using lumora::logging::Severity;

    // The arguments are checked before loadPreset, so a refused request does not alter a last-used
    // time.
    if (graph == nullptr)
        return juce::Result::fail ("Invalid node graph pointer");
    if (presetName.isEmpty())
        return juce::Result::fail ("Preset name cannot be empty");

    // Lives until the function returns, so the suppression covers the whole load, including a
    // rollback.
    const GlobalMessageThreadWatchdog::ScopedSuppression watchdogSuppression;

    auto* info = loadPreset (presetName);
    if (info == nullptr)
        return juce::Result::fail ("Preset not found: " + presetName);

    // Must come before the path test, because Default has no path and would be reported as a
    // damaged entry.
    if (presetName == defaultPresetInfo.name)
        return loadDefaultPresetIntoGraph (graph);

    if (info->filePath.isEmpty())
    {
        lumora::logging::write (Severity::Error, category, "Catalog entry for preset '" + presetName + "' has empty file path");
        return juce::Result::fail ("Preset '" + presetName + "' is missing a file path in the catalog.");
    }

    const auto file = resolvedFile (*info);
    if (! file.existsAsFile())
    {
        lumora::logging::write (Severity::Error, category,
                                "Preset file not found for '" + presetName + "': " + file.getFullPathName());
        return juce::Result::fail ("Preset file not found: " + file.getFullPathName());
    }

    if (lumora::logging::isTraceEnabled (traceSwitch))
        lumora::logging::trace (traceSwitch, category, "Loading preset from " + file.getFullPathName());

    // The null argument means the metadata read from the file is not handed back, so the catalogue
    // entry stays as it was.
    return loadCompletePresetFromFile (file, graph, observer, nullptr, loadResult);
}

namespace
{
/** Rolls the graph back to the manager's snapshot unless the reader restored it. */
juce::Result rollBackAfterFailedLoad (lumora::IPresetGraphStateTarget& graph, const juce::var& snapshot,
                                      const lumora::LoadResult& report, const juce::String& readerMessage)
{
    // The reader has already put the graph back, so applying the snapshot a second time is left
    // out.
    if (report.serializerRollback == lumora::LoadResult::SerializerRollback::Restored)
        return juce::Result::fail (readerMessage);

    // The reader's message comes first in every outcome, since it names the cause; a failed
    // rollback is only added to it. Catching everything here turns an exception during the
    // rollback into an ordinary failed result.
    try
    {
        return juce::Result::fail (graph.rollbackToPresetGraphSnapshot (snapshot) ? readerMessage
                                                                                  : readerMessage + " (rollback failed)");
    }
    catch (...)
    {
        return juce::Result::fail (readerMessage + " (rollback threw exception)");
    }
}
} // namespace

// The order is: take the load flag, begin the lifecycle, take the snapshot, stop processed
// playback, close plugin editors, silence notifications, read the file. Each step that needs
// undoing belongs to a scope object, so the early returns need no clean-up of their own.
juce::Result PresetManager::loadCompletePresetFromFile (const juce::File& presetFile, lumora::IPresetGraphLoadContext* graph,
                                                        lumora::IPresetStateObserver* observer, PresetInfo* loadedInfo,
                                                        lumora::LoadResult* loadResult)
{
    if (graph == nullptr)
        return juce::Result::fail ("Invalid node graph pointer");
    if (! presetFile.existsAsFile())
        return juce::Result::fail ("Preset file does not exist: " + presetFile.getFullPathName());

    bool expected = false;
    // Test and set happen as one atomic step, so of two calls arriving together only one goes on.
    // A refused call returns before EndOfLoad exists and therefore cannot clear the flag of the
    // running load.
    if (! presetLoadInProgress.compare_exchange_strong (expected, true, std::memory_order_acq_rel))
    {
        juce::Logger::writeToLog ("PresetManager::loadCompletePresetFromFile - DROPPED re-entrant call for '"
                                  + presetFile.getFileNameWithoutExtension()
                                  + "' (a load is already in flight). Re-entry guard.");
        return juce::Result::fail ("Another preset load is already in progress; ignoring re-entrant request.");
    }

    // Lifts the suppression on a failed load or an exception. The success path lifts it earlier
    // and clears active.
    struct NotificationScope
    {
        lumora::IPresetGraphLoadContext* graph = nullptr;
        bool active = false;
        ~NotificationScope()
        {
            if (graph != nullptr && active)
                graph->setPresetChangeNotificationsSuppressed (false);
        }
    };

    // Runs last, whichever way the load ends.
    struct EndOfLoad
    {
        PresetManager& manager;
        lumora::IPresetGraphLoadContext* graph;
        bool lifecycleStarted = false;
        juce::var snapshot;
        ~EndOfLoad()
        {
            // Members are destroyed only after this body, so the snapshot is released by hand.
            // That way it is gone before the end of the load is announced and before the flag lets
            // another load in.
            snapshot = juce::var();
            if (lifecycleStarted)
                graph->endPresetLoadLifecycleNotification();
            manager.presetLoadInProgress.store (false, std::memory_order_release);
        }
    };

    // Created right after the flag is taken, so every later exit gives it back. Being declared
    // before the notification scope, it is destroyed after it: notifications are on again before
    // the lifecycle ends.
    EndOfLoad end { *this, graph, false, {} };
    // The end notification is sent only when this call returned true, which keeps the two paired.
    end.lifecycleStarted = graph->beginPresetLoadLifecycleNotification();

    try
    {
        end.snapshot = graph->createPresetGraphSnapshot();
    }
    catch (const std::exception& e)
    {
        return juce::Result::fail ("Failed to create state snapshot: " + juce::String (e.what()));
    }

    // Without a snapshot object a failed load could not be undone, so the load stops before
    // playback, editors or nodes are touched.
    if (end.snapshot.getDynamicObject() == nullptr)
        return juce::Result::fail ("Invalid state snapshot - cannot safely load preset without rollback capability");

    // Processed playback is switched off before the graph is replaced and is not switched on again
    // here, whatever the outcome.
    if (graph->isPresetProcessedPlaybackActive())
        graph->setPresetProcessedPlaybackMode (false);

    // No rollback is needed on this path, since the reader has not run yet.
    if (! graph->closePresetPluginEditorsForGraphReload())
        return juce::Result::fail ("Could not close plugin editor windows before loading preset");

    // Starts inactive and is armed after the suppressing call, so the suppression is lifted only
    // if it was really put in place.
    NotificationScope scope { graph, false };
    graph->setPresetChangeNotificationsSuppressed (true);
    scope.active = true;

    // The caller's loadedInfo is written only on success, so the file is read into a scratch
    // record. The report goes straight to the caller's object, if there is one, and is filled for
    // failed loads too; the rollback step depends on it.
    PresetInfo scratchInfo;
    lumora::LoadResult scratchReport;
    auto& report = loadResult != nullptr ? *loadResult : scratchReport;

    const auto result = PresetSerializer::loadCompletePreset (presetFile, graph, scratchInfo, observer, &report);

    if (result.wasOk())
    {
        if (loadedInfo != nullptr)
            *loadedInfo = scratchInfo;
        // The suppression has to end before the topology message, or that message could be
        // swallowed. Clearing active stops the scope from lifting it a second time.
        graph->setPresetChangeNotificationsSuppressed (false);
        scope.active = false;
        graph->sendPresetTopologyChanged();
        return juce::Result::ok();
    }

    // The rollback runs while notifications are still suppressed, because the scope is destroyed
    // only after the result has been formed.
    return rollBackAfterFailedLoad (*graph, end.snapshot, report, result.getErrorMessage());
}

// Builds an input node wired straight to an output node. No snapshot is taken, so a failure leaves
// an empty graph and not the previous one.
juce::Result PresetManager::loadDefaultPresetIntoGraph (lumora::IPresetGraphBuildTarget* graph)
{
    if (graph == nullptr)
        return juce::Result::fail ("Invalid node graph pointer");

    if (graph->isPresetProcessedPlaybackActive())
        graph->setPresetProcessedPlaybackMode (false);

    // The batch closes on every return, after failWith has cleared the graph, so building and
    // clearing both fall within it.
    struct Batch
    {
        lumora::IPresetGraphBuildTarget& g;
        explicit Batch (lumora::IPresetGraphBuildTarget& target) : g (target) { g.beginPresetBatchOperation(); }
        ~Batch() { g.endPresetBatchOperation(); }
    } batch (*graph);

    graph->clearPresetGraph();
    // Both nodes share the height 1500, with the output 400 units to the right of the input.
    const auto input = graph->addPresetNode ("Input", "Input", { 1300.0, 1500.0 });
    const auto output = graph->addPresetNode ("Output", "Output", { 1700.0, 1500.0 });

    // Removes whatever was built, so a half-connected graph is not left behind.
    auto failWith = [graph] (const char* message)
    {
        graph->clearPresetGraph();
        return juce::Result::fail (message);
    };

    // An id of 0 means the node was not created. Both are tested before connecting, which needs
    // two valid ids.
    if (input == 0 || output == 0)
        return failWith ("Failed to create nodes for Default preset");
    if (! graph->connectPresetNodes (input, 0, output, 0))
        return failWith ("Failed to connect Default preset nodes");
    if (! graph->setPresetActiveOutputNode (output))
        return failWith ("Failed to activate Default preset output node");

    return juce::Result::ok();
}

// A simpler load than loadCompletePresetFromFile: the read is wrapped in a batch, with no load
// flag, lifecycle calls, editor closing or topology message. The snapshot and rollback rules are
// the same.
juce::Result PresetManager::loadPresetFromFile (const juce::File& presetFile, lumora::IPresetGraphLoadContext* graph)
{
    if (graph == nullptr)
        return juce::Result::fail ("Invalid node graph pointer");
    if (! presetFile.existsAsFile())
        return juce::Result::fail ("Preset file does not exist: " + presetFile.getFullPathName());

    // Taken before the batch opens, so it records the graph as it was before this load.
    juce::var snapshot;
    try
    {
        snapshot = graph->createPresetGraphSnapshot();
    }
    catch (const std::exception& e)
    {
        return juce::Result::fail ("Failed to create state snapshot: " + juce::String (e.what()));
    }

    if (snapshot.getDynamicObject() == nullptr)
        return juce::Result::fail ("Invalid state snapshot - cannot safely load preset without rollback capability");

    if (graph->isPresetProcessedPlaybackActive())
        graph->setPresetProcessedPlaybackMode (false);

    struct Batch
    {
        lumora::IPresetGraphLoadContext& g;
        explicit Batch (lumora::IPresetGraphLoadContext& target) : g (target) { g.beginPresetBatchOperation(); }
        ~Batch() { g.endPresetBatchOperation(); }
    } batch (*graph);

    // The metadata is read because the reader needs somewhere to put it, and is then dropped. The
    // report is kept for the rollback decision.
    PresetInfo scratchInfo;
    lumora::LoadResult report;
    const auto result = PresetSerializer::loadCompletePreset (presetFile, graph, scratchInfo, nullptr, &report);

    if (result.wasOk())
        return juce::Result::ok();

    // Evaluated while the batch is still open, so the failed load and its rollback end as one
    // batch.
    return rollBackAfterFailedLoad (*graph, snapshot, report, result.getErrorMessage());
}

//==============================================================================
// Reading files

PresetManager::DataReadResult PresetManager::loadJsonPresetInternal (const juce::File& file, PresetInfo& info,
                                                                     juce::StringArray* messages)
{
    // Checks go from cheap to costly: existence, size, syntax, conversion, schema, metadata. Until
    // the metadata is reached, info is left untouched; after that, a missing name leaves only
    // info.name changed.
    const auto path = file.getFullPathName();
    auto fail = [] (const juce::String& message) { return DataReadResult { juce::Result::fail (message), juce::var() }; };

    if (path.isEmpty() || ! file.existsAsFile())
        return fail ("Preset file does not exist: " + path);

    // Refused before a byte of it is read.
    if (file.getSize() > PresetSerializer::maxPresetFileSize)
        return fail ("Preset file exceeds maximum allowed size ("
                     + juce::String (PresetSerializer::maxPresetFileSize / (1024 * 1024)) + " MB)");

    // Parsed deeper than the tree conversion goes, so that a document nested
    // beyond the conversion's limit is reported by the conversion step.
    // A syntax error names its line and column, so that the user can find it.
    juce::var parsed;
    juce::String parseError;
    // The limit passed is 256 + 1 = 257 levels.
    if (! lumora::json::parseUntrusted (file.loadFileAsString(), parsed, &parseError,
                                        PresetCatalogStore::maxScannedNestingDepth + 1))
        return fail ("Preset file is not valid JSON: " + path + ": " + parseError);
    if (parsed.getDynamicObject() == nullptr || parsed.isArray())
        return fail ("Invalid preset format - root must be JSON object: " + path);

    // The tree serves only the schema check. What the caller gets back is the parsed JSON itself.
    const auto tree = LumoraSerialization::ValueTreeJsonConverter::fromJson (parsed);
    if (! tree.isValid())
        return fail ("Failed to convert preset JSON to ValueTree: " + path);

    // Messages are gathered locally and handed over only once the schema has passed; they are
    // added to what the caller's array already holds.
    juce::StringArray localMessages;
    if (const auto error = LumoraPresetSchema::validateSchema (tree, &localMessages); error.isNotEmpty())
        return fail ("Schema validation failed: " + error + " in file: " + path);

    if (messages != nullptr)
        messages->addArray (localMessages);

    const auto metadata = parsed.getProperty ("metadata", {});
    if (metadata.getDynamicObject() == nullptr)
        return fail ("Missing metadata section in preset: " + path);

    info.name = metadata.getProperty ("name", {}).toString();
    if (info.name.isEmpty())
        return fail ("Preset metadata missing 'name': " + path);

    info.description = metadata.getProperty ("description", {}).toString();
    info.category = metadata.getProperty ("category", {}).toString();
    info.author = metadata.getProperty ("author", {}).toString();
    // The favourite mark, the source folder and the badge fields are not read here and keep the
    // values info came with.
    info.isReadOnly = (bool) metadata.getProperty ("isReadOnly", false);
    info.formatVersion = metadata.getProperty ("formatVersion", "3.0").toString();
    info.isJsonFormat = true;
    info.filePath = path;
    // A missing or unreadable time leaves the field alone, so the time already in info survives;
    // in a new record that is the moment it was made.
    PresetCatalogStore::readTimeValue (metadata.getProperty ("creationTime", {}), info.creation);
    PresetCatalogStore::readTimeValue (metadata.getProperty ("lastUsedTime", {}), info.lastUsed);
    info.tags = PresetSerializer::parseScannedTags (metadata.getProperty ("tags", {}));

    return { juce::Result::ok(), parsed };
}

// Goes through loadPreset, so reading a preset's data by name also counts as a use: it updates
// lastUsed and schedules a catalogue save.
PresetManager::DataReadResult PresetManager::getPresetData (const juce::String& presetName, PresetInfo& info)
{
    if (presetName.isEmpty())
        return { juce::Result::fail ("Preset name cannot be empty"), {} };

    auto* entry = loadPreset (presetName);
    if (entry == nullptr)
        return { juce::Result::fail ("Preset not found: " + presetName), {} };

    const auto file = resolvedFile (*entry);
    if (! file.existsAsFile())
        return { juce::Result::fail ("Preset file not found: " + file.getFullPathName()), {} };

    return loadJsonPresetInternal (file, info, nullptr);
}

// Only files known to the list are read; an existing file without an entry is refused. Unlike the
// lookup by name, this leaves lastUsed unchanged.
PresetManager::DataReadResult PresetManager::getPresetDataAtPath (const juce::File& presetFile, PresetInfo& info)
{
    if (presetFile.getFullPathName().isEmpty())
        return { juce::Result::fail ("Preset source file cannot be empty"), {} };

    auto* entry = getPresetByPath (presetFile);
    if (entry == nullptr)
        return { juce::Result::fail ("Preset not found at path: " + presetFile.getFullPathName()), {} };

    auto file = resolvedFile (*entry);
    if (file.getFullPathName().isEmpty())
        file = presetFile;

    if (! file.existsAsFile())
        return { juce::Result::fail ("Preset file not found: " + file.getFullPathName()), {} };

    return loadJsonPresetInternal (file, info, nullptr);
}

// Two passes, so that an exact path anywhere in the list beats an earlier entry that merely leads
// to the same file. The second pass asks the file system about each entry, so it runs only when
// the text comparison finds nothing.
PresetInfo* PresetManager::getPresetByPath (const juce::File& file)
{
    const auto wanted = file.getFullPathName();
    if (wanted.isEmpty())
        return nullptr;

    for (auto& entry : presets)
        if (resolvedFile (entry).getFullPathName() == wanted)
            return &entry;

    // Finds the same file under another spelling, for example through a linked folder.
    for (auto& entry : presets)
        if (isSameExistingFile (resolvedFile (entry), file))
            return &entry;

    return nullptr;
}

// lstat does not follow a link in the last part of the path, so a symbolic link and its target
// count as different files, while links among the parent folders are resolved.
bool PresetManager::isSameExistingFile (const juce::File& a, const juce::File& b)
{
    struct stat first {};
    struct stat second {};

    if (a.getFullPathName().isEmpty() || b.getFullPathName().isEmpty())
        return false;
    // If either file cannot be examined the answer is false, so two missing files never count as
    // the same.
    if (::lstat (a.getFullPathName().toRawUTF8(), &first) != 0 || ::lstat (b.getFullPathName().toRawUTF8(), &second) != 0)
        return false;

    // An inode number is unique only within one file system, so the device has to match as well.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
