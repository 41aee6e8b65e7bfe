/*
 * Lets preset tests save, list and load presets without a real graph or the user's own folders. On
 * the save side, a fixed two-node state and a record are turned into a tree by PresetSerializer
 * and written to a file. On the load side, a context object takes the graph calls, numbers the
 * nodes it is given and keeps counts that a test reads afterwards. Folders, flags and recordings
 * are plain public members without locks, so a test sets them before the call under test and reads
 * them once that call is done. PresetFolders has to outlive the work on its paths, because its
 * temporary folder is deleted with it.
 */
#pragma once

// Fixtures of the preset manager tests: a preset folder and a catalogue of the
// test's own, preset files written by the real writer, a recording graph and
// application services with a factory folder.

#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/PresetCatalogStore.h"
#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/Models/PresetSerializer.h"
#include "lumora_core/utils/ILumoraAppServices.h"
#include "lumora_core/utils/LumoraCoreContext.h"

#include <functional>
#include <vector>

namespace lumora::test
{
/** A graph state source of Input 1 -> Output 2; `emptyType` breaks the schema. */
class PresetStateSource final : public lumora::IPresetGraphStateSource
{
public:
    juce::ValueTree savePresetGraphState (lumora::PresetGraphStateFormat) const override
    {
        juce::ValueTree state ("graph");
        juce::ValueTree nodes ("nodes");
        nodes.appendChild (juce::ValueTree { "node", { { "id", 1 }, { "type", "Input" }, { "name", "In" }, { "x", 0.0 }, { "y", 0.0 } } },
                           nullptr);
        // With emptyType set, only this node's type becomes an empty string; its id, name and
        // position stay, so the type is the single difference between the two variants.
        nodes.appendChild (juce::ValueTree { "node", { { "id", 2 }, { "type", emptyType ? "" : "Output" }, { "name", "Out" },
                                                       { "x", 300.0 }, { "y", 0.0 } } },
                           nullptr);
        state.appendChild (nodes, nullptr);
        // The connections child is present but has no entries, so the state lists both nodes and
        // no link.
        state.appendChild (juce::ValueTree { "connections" }, nullptr);
        // Has to match the id of the second node above.
        state.setProperty ("activeOutputNode", 2, nullptr);
        return state;
    }
    juce::String getPresetNodeDisplayName (NodeID) const override { return {}; }
    bool getPresetNodePosition (NodeID, juce::Point<double>&) const override { return false; }

    bool emptyType = false;
};

/** Writes a preset file with the real writer (creationTime/lastUsedTime keys). */
inline juce::Result writePresetFile (const juce::File& file, const PresetInfo& info)
{
    PresetStateSource source;
    const auto tree = PresetSerializer::createStandardizedPresetTree (&source, info, nullptr, nullptr, nullptr);
    // Taken only after the tree is built, and held until the Impl function returns. A std::mutex
    // is not recursive, so a caller must not already hold this one.
    const std::lock_guard<std::mutex> lock (g_presetSerializerMutex);
    return PresetSerializer::savePresetTreeToFileImpl (file, tree, false, nullptr, lumora::AtomicWriteAnchor {});
}

inline PresetInfo presetRecord (const juce::String& name, bool readOnly = false)
{
    PresetInfo info;
    info.name = name;
    info.author = "Tester";
    info.category = "Mastering";
    info.isReadOnly = readOnly;
    return info;
}

/** Application services with fixed folders. */
class FixedAppServices final : public lumora::ILumoraAppServices
{
public:
    // The first entry of folders counts as the primary one: with { A, B } this and
    // getPrimaryPresetDirectory give A, and with an empty array both give an invalid File.
    juce::File getPresetDirectory() const override { return folders.isEmpty() ? juce::File() : folders.getFirst(); }
    juce::Array<juce::File> getPresetDirectories() const override { return folders; }
    juce::File getPrimaryPresetDirectory() const override { return getPresetDirectory(); }
    juce::File getFactoryPresetDirectory() const override { return factory; }
    bool isShuttingDown() const override { return shuttingDown; }
    juce::String getPresetToLoad() const override { return {}; }
    juce::StringArray getAudioFilesToLoad() const override { return {}; }
    bool isUnifiedGraphEnabled() const override { return true; }
    bool isHeadlessMode() const override { return true; }

    juce::Array<juce::File> folders;
    juce::File factory;
    bool shuttingDown = false;
};

/** Records the listener calls in order. */
class RecordingPresetListener final : public PresetManagerListener
{
public:
    // Each call becomes one string, so a test can compare order and content at once: adding "Warm"
    // is stored as "added:Warm".
    void presetsListChanged() override { calls.push_back ("listChanged"); }
    void presetAdded (const juce::String& name) override { calls.push_back ("added:" + name); }
    void presetDeleted (const juce::String& name) override { calls.push_back ("deleted:" + name); }
    std::vector<juce::String> calls;
};

/** A preset load context that records what a load does to it. */
class RecordingLoadContext final : public lumora::IPresetGraphLoadContext
{
public:
    bool loadPresetGraphState (const juce::ValueTree&) override { return true; }
    bool loadPresetGraphFromValueTree (const juce::ValueTree&, lumora::LoadResult*) override
    {
        // Counted before the result is chosen, so a load made to fail through graphLoadSucceeds is
        // counted too. The LoadResult is left untouched.
        ++graphLoads;
        return graphLoadSucceeds;
    }
    juce::var createPresetGraphSnapshot() const override { return juce::var (new juce::DynamicObject()); }
    bool rollbackToPresetGraphSnapshot (const juce::var&) override
    {
        // Only counts: nodes, connections and activeOutput keep what the load put there, as the
        // snapshot is an empty object.
        ++rollbacks;
        return true;
    }
    bool isPresetProcessedPlaybackActive() const override { return false; }
    void setPresetProcessedPlaybackMode (bool) override {}
    void beginPresetBatchOperation() override {}
    void endPresetBatchOperation() override {}
    void clearPresetGraph() override
    {
        // Resets the recorded graph but not the call counters, so those add up over several loads.
        // Ids start at 1 again after this.
        nodes.clear();
        connections = 0;
        activeOutput = 0;
    }
    NodeID addPresetNode (const juce::String& type, const juce::String& name, juce::Point<double> position) override
    {
        nodes.push_back ({ type, name, position });
        // The id is the size after the insertion, so the first node gets 1 and the second 2, the
        // same ids PresetStateSource writes for Input and Output.
        return (NodeID) nodes.size();
    }
    bool connectPresetNodes (NodeID from, int fromChannel, NodeID to, int toChannel) override
    {
        // Counts only the link from channel 0 of node 1 to channel 0 of node 2. A link from 1:1 to
        // 2:1 also returns true but leaves the count alone.
        if (from == 1 && fromChannel == 0 && to == 2 && toChannel == 0)
            ++connections;
        return true;
    }
    bool setPresetActiveOutputNode (NodeID id) override
    {
        activeOutput = id;
        return true;
    }
    void setPresetChangeNotificationsSuppressed (bool) override {}
    void sendPresetTopologyChanged() override { ++topologyMessages; }
    bool beginPresetLoadLifecycleNotification() override { return true; }
    void endPresetLoadLifecycleNotification() override {}
    bool closePresetPluginEditorsForGraphReload() override
    {
        // Runs the test's hook synchronously inside the load, at the moment the load asks for the
        // editors to be closed; an empty hook is skipped.
        if (duringLoad)
            duringLoad();
        return true;
    }

    // The member order matters, as addPresetNode fills it by position with type, name and
    // position.
    struct AddedNode
    {
        juce::String type, name;
        juce::Point<double> position;
    };
    std::vector<AddedNode> nodes;
    int connections = 0;
    NodeID activeOutput = 0;
    int graphLoads = 0;
    int rollbacks = 0;
    int topologyMessages = 0;
    bool graphLoadSucceeds = true;
    std::function<void()> duringLoad;
};

/** A preset folder and a catalogue file of the test's own. */
class PresetFolders
{
public:
    // The same path as catalog() returns; change both together, or tests would look at a different
    // file from the one set here. The cache and factory folders are not created here.
    PresetFolders() : location (temp.child ("cache").getChildFile ("preset_catalog.xml"))
    {
        primary().createDirectory();
        secondary().createDirectory();
    }

    juce::File primary() const { return temp.child ("presets"); }
    juce::File secondary() const { return temp.child ("more presets"); }
    juce::File factory() const { return temp.child ("FactoryPresets"); }
    juce::File catalog() const { return temp.child ("cache").getChildFile ("preset_catalog.xml"); }
    juce::File child (const juce::String& name) const { return temp.child (name); }

private:
    // Declaration order matters: the variable is removed first, then temp exists before location
    // takes a path from it. Destruction runs the other way, so location goes while the folder
    // still exists.
    ScopedEnv noDisable { "LUMORA_DISABLE_PRESET_CATALOG", nullptr };
    TempFolder temp;
    PresetCatalogStore::ScopedCatalogLocation location;
};
} // namespace lumora::test
