/*
 * Exercises PresetSerializer from building a preset tree, through writing and reading its JSON
 * file, to applying it to a graph, along with backups and the quick validity test. Fakes for the
 * graph source, the graph target and the view-state observer give scripted answers and count
 * calls, while the round trip uses live graphs. Saves in the helpers go through writeTree, which
 * holds the serializer's mutex. The tests run on the message thread, so a load started from a
 * worker can apply its graph only while the test pumps messages. Backups lie in the shared caches
 * folder, outside the temporary folders, so tests that make them delete them.
 */
#include <gtest/gtest.h>

#include "Support/DispatchTestHelpers.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/PresetSchemaIdentifiers.h"
#include "lumora_core/Models/PresetSerializer.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/ValueTreeJson.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex
// compiler when building with sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <thread>

using lumora::test::EmptyGraph;
using lumora::test::TempFolder;
using SerializerRollback = lumora::LoadResult::SerializerRollback;

namespace
{
/** A graph state source answering from a fixed state tree and tables. */
class FakeSource final : public lumora::IPresetGraphStateSource
{
public:
    // Records the requested format through a mutable member, since the interface method is const.
    juce::ValueTree savePresetGraphState (lumora::PresetGraphStateFormat format) const override
    {
        askedFormat = format;
        return state;
    }

    // An unknown ID yields an empty string, which makes the writer fall back to the node's type or
    // its ID.
    juce::String getPresetNodeDisplayName (NodeID id) const override
    {
        const auto found = names.find (id);
        return found != names.end() ? found->second : juce::String();
    }

    // On a miss, position is left as the caller set it and only the return value tells of it.
    bool getPresetNodePosition (NodeID id, juce::Point<double>& position) const override
    {
        const auto found = positions.find (id);
        if (found == positions.end())
            return false;
        position = found->second;
        return true;
    }

    // The key joins node ID and parameter, so node 2 with parameter "b" looks up "2:b". A pair not
    // in the table has code 0.
    int getPresetMacroTargetSafetyCode (NodeID id, const juce::String& param) const override
    {
        const auto found = codes.find (juce::String (id) + ":" + param);
        return found != codes.end() ? found->second : 0;
    }

    juce::ValueTree state { "graph" };
    std::map<NodeID, juce::String> names;
    std::map<NodeID, juce::Point<double>> positions;
    std::map<juce::String, int> codes;
    // Starts as Xml so that a later Json shows the writer really asked for that format.
    mutable lumora::PresetGraphStateFormat askedFormat = lumora::PresetGraphStateFormat::Xml;
};

/** A graph target whose load and roll-back answer as told. */
class FakeTarget final : public lumora::IPresetGraphStateTarget
{
public:
    bool loadPresetGraphState (const juce::ValueTree&) override { return true; }

    // Counts the call even when it is told to fail. The stored tree is a handle to the same data,
    // not a deep copy.
    bool loadPresetGraphFromValueTree (const juce::ValueTree& graph, lumora::LoadResult*) override
    {
        ++loads;
        loaded = graph;
        return loadSucceeds;
    }

    juce::var createPresetGraphSnapshot() const override { return snapshot; }

    bool rollbackToPresetGraphSnapshot (const juce::var&) override
    {
        ++rollbacks;
        return rollbackSucceeds;
    }

    bool loadSucceeds = true;
    bool rollbackSucceeds = true;
    // An object counts as a usable snapshot. A test that sets this to a void var gets no roll-back
    // call at all.
    juce::var snapshot { new juce::DynamicObject() };
    // Atomic, so a count made on one thread can be read on another without a data race.
    std::atomic<int> loads { 0 };
    int rollbacks = 0;
    juce::ValueTree loaded;
};

/** The canvas stand-in: writes a zoom into the view state when asked to. */
class RecordingObserver final : public lumora::IPresetStateObserver
{
public:
    void flushPendingStateBeforeSnapshot() override { ++flushes; }

    // The tree arrives by reference, so the appended child lands in the view state being saved.
    // With writesZoom off the section stays empty.
    void onPresetWillSave (juce::ValueTree& viewState) override
    {
        ++saves;
        if (writesZoom)
            viewState.appendChild (juce::ValueTree { "EditorState", { { "zoom", 1.5 } } }, nullptr);
    }

    // The hook runs before the state is recorded, which lets a test hold the message thread in the
    // middle of an apply step. The deep copy keeps restored independent of later changes to the
    // loaded tree.
    void onPresetDidLoad (const juce::ValueTree& viewState) override
    {
        if (duringLoad)
            duringLoad();
        restored = viewState.createCopy();
    }

    bool writesZoom = true;
    int flushes = 0;
    int saves = 0;
    juce::ValueTree restored;
    std::function<void()> duringLoad;
};

juce::ValueTree stateNode (const juce::NamedValueSet& properties)
{
    juce::ValueTree node ("node");
    for (const auto& property : properties)
        node.setProperty (property.name, property.value, nullptr);
    return node;
}

/** A graph state of Input 1 -> Gain 2 -> Output 3. */
juce::ValueTree smallState()
{
    // The IDs 1, 2 and 3 are fixed here, and other tests rely on them as well as on the Gain node
    // being child 1 of the list.
    juce::ValueTree state ("graph");
    juce::ValueTree nodes ("nodes");
    nodes.appendChild (stateNode ({ { "id", 1 }, { "type", "Input" }, { "name", "In" }, { "x", 0.0 }, { "y", 0.0 } }), nullptr);
    nodes.appendChild (stateNode ({ { "id", 2 }, { "type", "Gain" }, { "name", "Trim" }, { "x", 40.0 }, { "y", 60.0 } }), nullptr);
    nodes.appendChild (stateNode ({ { "id", 3 }, { "type", "Output" }, { "name", "Out" }, { "x", 300.0 }, { "y", 0.0 } }), nullptr);
    juce::ValueTree connections ("connections");
    // Yields the two links 1 to 2 and 2 to 3, both on channel 0.
    for (const auto& [from, to] : { std::pair { 1, 2 }, std::pair { 2, 3 } })
        connections.appendChild (juce::ValueTree { "connection", { { "sourceNodeId", from }, { "sourceChannel", 0 },
                                                                   { "destNodeId", to }, { "destChannel", 0 }, { "sourcePin", 0 } } },
                                 nullptr);
    state.appendChild (nodes, nullptr);
    state.appendChild (connections, nullptr);
    state.setProperty ("activeOutputNode", 3, nullptr);
    return state;
}

PresetInfo namedInfo (const juce::String& name)
{
    PresetInfo info;
    info.name = name;
    info.author = "Tester";
    info.tags = { "warm", "vocal" };
    return info;
}

lumora::macro::MacroSet oneMacro (NodeID node, const juce::String& param)
{
    lumora::macro::MacroSet set;
    lumora::macro::Macro macro;
    macro.id = "drive";
    macro.label = "Drive";
    // The fifth value, -12, is dstMin, which the round trip reads back along with the curve.
    macro.targets.push_back ({ node, param, 0.0f, 1.0f, -12.0f, 0.0f, lumora::macro::MacroCurve::Exponential, false });
    set.macros.push_back (macro);
    return set;
}

juce::Result writeTree (const juce::File& target, const juce::ValueTree& tree, bool backup = false,
                        const std::function<bool()>* cancel = nullptr)
{
    // The lock is held for the whole save, as savePresetTreeToFileImpl is called directly here. A
    // test must not hold this mutex itself when it calls writeTree, because a std::mutex cannot be
    // locked twice by one thread.
    const std::lock_guard<std::mutex> lock (g_presetSerializerMutex);
    return PresetSerializer::savePresetTreeToFileImpl (target, tree, backup, cancel, lumora::AtomicWriteAnchor {});
}

/** Writes a valid preset file made from the small state. */
juce::File writeSmallPreset (const juce::File& target, const juce::String& name = "Small")
{
    FakeSource source;
    source.state = smallState();
    const auto tree = PresetSerializer::buildCompletePresetTree (&source, namedInfo (name), nullptr, nullptr, nullptr);
    // An ASSERT macro returns without a value, so it cannot be used in a function that returns a
    // file. A failed save is recorded and the calling test goes on.
    EXPECT_TRUE (writeTree (target, tree).wasOk());
    return target;
}

juce::ValueTree readTree (const juce::File& file)
{
    return LumoraSerialization::ValueTreeJsonConverter::fromJson (lumora::json::parseUntrusted (file.loadFileAsString()));
}

/** The graph's nodes as "type:name" and its connections as "type>type". */
juce::String describeByType (const LumoraNodeGraph& graph)
{
    // Node IDs may differ between two graphs, so links are described by type, and sorting removes
    // any dependence on the order of enumeration. This is unambiguous only while each type occurs
    // once: with two Gain nodes, "Input>Gain" could mean either.
    std::map<NodeID, juce::String> types;
    juce::StringArray parts;
    // The type table must be filled before the links are read, because operator[] would insert an
    // empty type for an ID it does not know.
    for (const auto& info : graph.getAllNodeInfo())
    {
        types[info.id] = info.type;
        parts.add (info.type + ":" + info.name);
    }
    parts.sort (false);

    juce::StringArray links;
    for (const auto& c : graph.getAllConnections())
        links.add (types[c.sourceNodeId] + ">" + types[c.destNodeId]);
    links.sort (false);

    return parts.joinIntoString (" ") + " | " + links.joinIntoString (" ");
}

void makeFileOfSize (const juce::File& file, std::uintmax_t bytes)
{
    file.create();
    // Growing a file this way fills it with zero bytes, so a 50 MB file needs no buffer in memory.
    std::filesystem::resize_file (file.getFullPathName().toStdString(), bytes);
}

nlink_t linkCountOf (const juce::File& file)
{
    // Zero-initialised, so a failed stat gives a count of 0 and cannot match the expected 2.
    struct stat info {};
    ::stat (file.getFullPathName().toRawUTF8(), &info);
    return info.st_nlink;
}

/** The lower-case hex of the 64-bit path hash: h = h * 101 + code point. */
juce::String expectedHashFolder (const juce::String& path)
{
    // Unsigned arithmetic wraps modulo 2^64, which is part of the hash. For "/p" the steps are 47,
    // then 47 * 101 + 112 = 4859, which is 12fb in hex.
    std::uint64_t hash = 0;
    for (auto p = path.getCharPointer(); ! p.isEmpty();)
        hash = hash * 101 + (std::uint64_t) p.getAndAdvance();

    juce::String hex;
    // Takes the lowest four bits first and puts each digit in front. The loop runs at least once,
    // so a hash of 0 gives "0" and not an empty name.
    do
    {
        hex = juce::String::charToString ("0123456789abcdef"[hash & 15]) + hex;
        hash >>= 4;
    } while (hash != 0);
    return hex;
}

juce::Array<juce::File> filesIn (const juce::File& folder)
{
    // Looks at one level only, but includes folders and hidden files, so a temporary file left
    // behind would show up as well.
    return folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*");
}
} // namespace

//==============================================================================
// Round trip through a live graph

TEST (PresetSerializerTest, RoundTripOfALiveGraphWithTagsViewStateAndAMacro)
{
    TempFolder folder;
    const auto file = folder.child ("Round.lumorafx");

    EmptyGraph saved;
    lumora::IPresetUndoableGraph& editor = *saved;
    const auto input = editor.addPresetNode ("Input", "Input", { 0.0, 0.0 });
    const auto output = editor.addPresetNode ("Output", "Output", { 300.0, 0.0 });
    const auto gain = editor.addPresetNode ("Gain", "Trim", { 40.0, 60.0 });
    ASSERT_TRUE (editor.connectPresetNodes (input, 0, gain, 0));
    ASSERT_TRUE (editor.connectPresetNodes (gain, 0, output, 0));
    ASSERT_TRUE (editor.setPresetActiveOutputNode (output));

    RecordingObserver observer;
    const auto macros = oneMacro (gain, "gainDb");
    // The observer and the macro set are optional inputs; given here, they add a viewState and a
    // macros section to the tree. The observer is asked to flush once before the snapshot is
    // taken.
    const auto tree = PresetSerializer::buildCompletePresetTree (&editor, namedInfo ("Round"), &observer, &macros, nullptr);
    EXPECT_EQ (observer.flushes, 1);
    ASSERT_TRUE (writeTree (file, tree).wasOk());

    const auto text = file.loadFileAsString();
    // Lines end in a bare line feed, and the text spans more than one line.
    EXPECT_FALSE (text.containsChar ('\r'));
    EXPECT_TRUE (text.containsChar ('\n'));

    const auto json = lumora::json::parseUntrusted (text);
    // The root's type name is stored under this key, and reading needs it to turn the JSON back
    // into a tree.
    EXPECT_EQ (json["$$type$$"].toString(), "LUMORA_PRESET_V4");
    EXPECT_EQ (json["formatVersion"].toString(), "4.0");
    EXPECT_EQ (json["schemaHash"].toString(), "LUMORA_PRESET_SCHEMA_V4_2025");
    // The metadata has its own format version, 3.0, separate from the 4.0 at the root. Changing
    // one must not change the other.
    EXPECT_EQ (json["metadata"]["formatVersion"].toString(), "3.0");
    EXPECT_EQ ((int) json["metadata"]["macroCount"], 1);
    EXPECT_TRUE (PresetSerializer::isValidPresetFile (file));

    EmptyGraph loaded;
    RecordingObserver canvas;
    PresetInfo info;
    lumora::LoadResult result;
    const auto outcome = PresetSerializer::loadCompletePreset (file, &*loaded, info, &canvas, &result);
    ASSERT_TRUE (outcome.wasOk()) << outcome.getErrorMessage();

    EXPECT_EQ (describeByType (*loaded), describeByType (*saved));
    // Comparing the two graphs alone would also pass if both were empty, so the expected text is
    // spelled out too.
    EXPECT_EQ (describeByType (*loaded), "Gain:Trim Input:Input Output:Output | Gain>Output Input>Gain");
    EXPECT_EQ (info.name, "Round");
    EXPECT_EQ (info.author, "Tester");
    EXPECT_EQ (info.tags, (std::vector<juce::String> { "warm", "vocal" }));
    EXPECT_EQ (info.filePath, file.getFullPathName());
    EXPECT_EQ (info.macroCount, 1);
    EXPECT_TRUE (info.isJsonFormat);
    EXPECT_TRUE (result.viewStateFound);
    EXPECT_DOUBLE_EQ ((double) canvas.restored.getChildWithName ("EditorState")["zoom"], 1.5);
    // A successful load has nothing to undo, so the roll-back state stays at its starting value.
    EXPECT_EQ (result.serializerRollback, SerializerRollback::NotAttempted);

    EmptyGraph again;
    lumora::macro::MacroSet readMacros;
    PresetInfo scratch;
    // The full macro set comes back through the last argument, whereas the load above put only the
    // count into the record. The file is passed along with the parsed tree.
    ASSERT_TRUE (PresetSerializer::loadFromStandardizedTree (readTree (file), &*again, scratch, nullptr, &file, nullptr, &readMacros).wasOk());
    ASSERT_EQ (readMacros.macros.size(), 1u);
    EXPECT_EQ (readMacros.macros[0].id, "drive");
    EXPECT_EQ (readMacros.macros[0].targets[0].paramId, "gainDb");
    // -12 is exact in both float and double, so the trip through JSON can be compared for
    // equality.
    EXPECT_EQ (readMacros.macros[0].targets[0].dstMin, -12.0f);
    EXPECT_EQ (readMacros.macros[0].targets[0].curve, lumora::macro::MacroCurve::Exponential);
}

//==============================================================================
// Writer

TEST (PresetSerializerTest, NodesWithoutNameOrPositionAreFilledFromTheSource)
{
    FakeSource source;
    // The five nodes cover an empty type and no name, an empty name, half a position, complete
    // data, and no ID at all.
    juce::ValueTree nodes ("nodes");
    nodes.appendChild (stateNode ({ { "id", 7 }, { "type", "" } }), nullptr);
    nodes.appendChild (stateNode ({ { "id", 8 }, { "type", "Gain" }, { "name", "" } }), nullptr);
    nodes.appendChild (stateNode ({ { "id", 9 }, { "type", "Gain" }, { "x", 5.0 } }), nullptr);
    nodes.appendChild (stateNode ({ { "id", 10 }, { "type", "Gain" }, { "name", "Keep" }, { "x", 1.0 }, { "y", 2.0 } }), nullptr);
    nodes.appendChild (stateNode ({ { "x", 3.0 } }), nullptr);
    source.state.appendChild (nodes, nullptr);
    // The entries for node 10 differ from its own values on purpose: a name or position already in
    // the state must win over the source.
    source.names = { { 9, "Trim" }, { 10, "Other" } };
    source.positions = { { 9, { 70.0, 80.0 } }, { 10, { 90.0, 90.0 } } };

    const auto tree = PresetSerializer::createStandardizedPresetTree (&source, namedInfo ("N"), nullptr, nullptr, nullptr);
    EXPECT_EQ (source.askedFormat, lumora::PresetGraphStateFormat::Json);
    const auto written = tree.getChildWithName ("graph").getChildWithName ("nodes");
    ASSERT_EQ (written.getNumChildren(), 5);

    const struct
    {
        const char* name;
        // The name is the node's own, else the source's display name, else the type, else "Node"
        // and the ID. Each coordinate is filled separately: node 9 keeps its x of 5 and takes only
        // y, 80, from the source. The node without an ID is treated as ID 0, and coordinates
        // nobody knows become 0.
        double x, y;
    } expected[] = { { "Node 7", 0.0, 0.0 }, { "Gain", 0.0, 0.0 }, { "Trim", 5.0, 80.0 }, { "Keep", 1.0, 2.0 }, { "Node 0", 3.0, 0.0 } };

    for (int i = 0; i < 5; ++i)
    {
        const auto n = written.getChild (i);
        EXPECT_EQ (n["name"].toString(), expected[i].name) << i;
        EXPECT_DOUBLE_EQ ((double) n["x"], expected[i].x) << i;
        EXPECT_DOUBLE_EQ ((double) n["y"], expected[i].y) << i;
    }

    const auto graph = tree.getChildWithName ("graph");
    // The state had neither a version nor connections, so the writer adds both. A missing active
    // output stays missing and is not invented.
    EXPECT_EQ (graph["graphVersion"].toString(), "4.0");
    EXPECT_TRUE (graph.getChildWithName ("connections").isValid());
    EXPECT_FALSE (graph.hasProperty ("activeOutputNode"));

    // A version already in the state is carried over, not replaced by the default 4.0.
    source.state.setProperty ("graphVersion", "7.3", nullptr);
    source.state.setProperty ("activeOutputNode", 10, nullptr);
    const auto versioned = PresetSerializer::createStandardizedPresetTree (&source, namedInfo ("N"), nullptr, nullptr, nullptr)
                               .getChildWithName ("graph");
    EXPECT_EQ (versioned["graphVersion"].toString(), "7.3");
    EXPECT_EQ ((int) versioned["activeOutputNode"], 10);
}

TEST (PresetSerializerTest, ViewStateMacrosAndMetadataSections)
{
    auto info = namedInfo ("Sections");
    // An empty version in the record is written as the default 3.0.
    info.formatVersion = {};
    // The writer keeps empty and repeated tags as they are. The empty ones are dropped on reading,
    // as a later test checks.
    info.tags = { "a", "", "a" };

    RecordingObserver silent;
    silent.writesZoom = false;
    const lumora::macro::MacroSet emptySet;

    const auto tree = PresetSerializer::buildCompletePresetTree (nullptr, info, &silent, &emptySet, nullptr);
    // The section exists because an observer was given, even though it wrote nothing.
    const auto viewState = tree.getChildWithName ("viewState");
    ASSERT_TRUE (viewState.isValid());
    EXPECT_EQ (viewState.getNumChildren() + viewState.getNumProperties(), 0);
    // An empty macro set is treated like no set: neither a macros section nor a macroCount is
    // written.
    EXPECT_FALSE (tree.getChildWithName ("macros").isValid());

    const auto metadata = tree.getChildWithName ("metadata");
    EXPECT_EQ (metadata["formatVersion"].toString(), "3.0");
    EXPECT_FALSE (metadata.hasProperty ("macroCount"));
    const auto tags = metadata.getChildWithName ("tags");
    ASSERT_EQ (tags.getNumChildren(), 3);
    EXPECT_EQ (tags.getChild (1)["value"].toString(), "");
    EXPECT_EQ (tags.getChild (2)["value"].toString(), "a");

    // Without a source: the empty graph.
    const auto graph = tree.getChildWithName ("graph");
    EXPECT_EQ (graph["graphVersion"].toString(), "4.0");
    EXPECT_EQ (graph.getChildWithName ("nodes").getNumChildren(), 0);

    // Without an observer the section is left out altogether, which a reader can tell apart from
    // an empty one.
    const auto noObserver = PresetSerializer::buildCompletePresetTree (nullptr, info, nullptr, nullptr, nullptr);
    EXPECT_FALSE (noObserver.getChildWithName ("viewState").isValid());
}

TEST (PresetSerializerTest, WorstSafetyIsTheHighestTargetCodeClamped)
{
    FakeSource source;
    source.state = smallState();

    const struct
    {
        // Keys have the form "node:param". The first row holds 1, 2 and 0, so the worst is 2; 7 is
        // clamped to 3 and -4 to 0.
        std::map<juce::String, int> codes;
        int expected;
    } cases[] = { { { { "1:a", 1 }, { "2:b", 2 }, { "3:c", 0 } }, 2 }, { { { "2:b", 7 } }, 3 }, { { { "1:a", -4 } }, 0 } };

    for (const auto& c : cases)
    {
        source.codes = c.codes;
        lumora::macro::MacroSet set = oneMacro (1, "a");
        // The codes must be gathered over every target of both macros. The first macro points at
        // 1:a and 2:b, the second only at 3:c.
        set.macros[0].targets.push_back ({ 2, "b" });
        auto second = set.macros[0];
        second.id = "other";
        // The second macro starts as a copy, so its targets are replaced, or it would repeat those
        // of the first.
        second.targets = { { 3, "c" } };
        set.macros.push_back (second);

        const auto tree = PresetSerializer::buildCompletePresetTree (&source, namedInfo ("S"), nullptr, &set, nullptr);
        const auto metadata = tree.getChildWithName ("metadata");
        // The default of 0 makes the last row hold whether the property is written as 0 or left
        // out.
        EXPECT_EQ ((int) metadata.getProperty ("worstSafety", 0), c.expected);
        EXPECT_EQ ((int) metadata["macroCount"], 2);
        EXPECT_TRUE (tree.getChildWithName ("macros").isValid());
    }
}

TEST (PresetSerializerTest, RefusedSavesLeaveNoFileAndCancellationLeavesNoBackup)
{
    TempFolder folder;
    const auto target = folder.child ("Cancel.lumorafx");

    const auto unnamed = PresetSerializer::buildCompletePresetTree (nullptr, namedInfo (""), nullptr, nullptr, nullptr);
    EXPECT_EQ (writeTree (target, unnamed).getErrorMessage(),
               "Schema validation failed: Metadata validation failed: Preset name cannot be empty");
    EXPECT_FALSE (target.exists());

    writeSmallPreset (target);
    const auto original = target.loadFileAsString();
    const auto backups = PresetSerializer::getBackupFolderFor (target);
    // Removes whatever is stored under this path's hash, so the checks below see only what the
    // cancelled saves leave.
    backups.deleteRecursively();

    const std::function<bool()> always = [] { return true; };
    const auto tree = PresetSerializer::buildCompletePresetTree (nullptr, namedInfo ("Other"), nullptr, nullptr, nullptr);
    // Cancelled at the first poll, the save stops before the backup folder is even created.
    EXPECT_EQ (writeTree (target, tree, true, &always).getErrorMessage(), "Preset save cancelled");
    EXPECT_FALSE (backups.exists());

    int calls = 0;
    // Answers false the first time and true from the second poll on, so the save gets past its
    // first check before it is stopped. By then the folder may exist, but no backup may be left in
    // it and the target must be unchanged.
    const std::function<bool()> afterValidation = [&calls] { return ++calls >= 2; };
    EXPECT_EQ (writeTree (target, tree, true, &afterValidation).getErrorMessage(), "Preset save cancelled");
    EXPECT_TRUE (backups.findChildFiles (juce::File::findFiles, false, "*").isEmpty());
    EXPECT_EQ (target.loadFileAsString(), original);

    // A null graph is refused with an error result instead of being written as an empty preset.
    EXPECT_EQ (PresetSerializer::saveCompletePreset (target, nullptr, namedInfo ("X"), nullptr, true).getErrorMessage(), "Invalid node graph");
    backups.deleteRecursively();
}

TEST (PresetSerializerTest, AFailedWriteLeavesTheTargetInPlaceAndDeletesTheBackup)
{
    TempFolder folder;
    const auto target = writeSmallPreset (folder.child ("Deep.lumorafx"));
    const auto original = target.loadFileAsString();
    // A second name for the file: it stays the same file only while nobody
    // deletes and re-creates the target.
    const auto link = folder.child ("Deep-link.lumorafx");
    // A hard link gives the same file a second name. Deleting and re-creating the target would
    // drop its count to 1, even if the text came out identical.
    ASSERT_EQ (::link (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (linkCountOf (target), 2u);

    // A node state nested deeper than the JSON form allows: the schema accepts
    // it, the conversion to JSON does not.
    FakeSource source;
    source.state = smallState();
    // Assigning to chain moves the handle on to the newest child, so each round nests one level
    // deeper below the Gain node, 140 levels in the end.
    auto chain = source.state.getChildWithName ("nodes").getChild (1);
    for (int i = 0; i < 140; ++i)
    {
        juce::ValueTree child ("customData");
        chain.appendChild (child, nullptr);
        chain = child;
    }

    const auto tree = PresetSerializer::buildCompletePresetTree (&source, namedInfo ("Deep"), nullptr, nullptr, nullptr);
    // The save is asked for a backup, so this also covers the clean-up after a failure: the error
    // is reported and no backup file stays.
    EXPECT_EQ (writeTree (target, tree, true).getErrorMessage(), "Preset serialization failed due to excessive ValueTree depth");

    EXPECT_EQ (target.loadFileAsString(), original);
    EXPECT_EQ (linkCountOf (target), 2u); // never replaced by a copy of the backup
    EXPECT_TRUE (PresetSerializer::getBackupFolderFor (target).findChildFiles (juce::File::findFiles, false, "*").isEmpty());
    PresetSerializer::getBackupFolderFor (target).deleteRecursively();
}

TEST (PresetSerializerTest, ScannedTagsInEveryForm)
{
    // The warning is rate-limited by text, so a fresh UUID makes sure these tags have not been
    // seen earlier in the same process.
    const auto bare = "bare-" + juce::Uuid().toString();
    const auto inner = "inner-" + juce::Uuid().toString();

    const struct
    {
        juce::String json;
        std::vector<juce::String> expected;
        // The number of log lines expected about a tag given as a bare string. Strings inside an
        // array do not count as bare.
        int warnings;
    } cases[] = {
        { R"({"t":["a",{"value":"b"},3,null,""]})", { "a", "b", "3" }, 0 },
        { R"({"t":")" + bare + R"("})", { bare }, 1 },
        { R"({"t":")" + bare + R"("})", { bare }, 0 }, // the same text within a minute: rate-limited
        { R"({"t":{"tag":")" + inner + R"("}})", { inner }, 1 },
        { R"({"t":{"tag":{"value":"c"}}})", { "c" }, 0 },
        { R"({"t":{"tag":["d",{"value":"e"}]}})", { "d", "e" }, 0 },
        { R"({"t":{"other":1}})", {}, 0 },
        { R"({"t":5})", {}, 0 },
    };

    // The order of the rows matters: the third repeats the text of the second and expects silence
    // only because it was logged just before. In the first row, 3 becomes "3" while null and the
    // empty string are dropped.
    for (const auto& c : cases)
    {
        // A new logger for each row keeps the lines of earlier rows out of the count.
        lumora::test::CapturingLogger logger;
        lumora::test::ScopedCurrentLogger scope (&logger);
        const auto tags = PresetSerializer::parseScannedTags (lumora::json::parseUntrusted (c.json)["t"]);
        EXPECT_EQ (tags, c.expected) << c.json;

        int warnings = 0;
        for (const auto& line : logger.getLines())
            warnings += line.contains ("bare string tag value") ? 1 : 0;
        EXPECT_EQ (warnings, c.warnings) << c.json;
    }
}

//==============================================================================
// Reader

TEST (PresetSerializerTest, ReaderRefusesBadFilesBeforeTouchingTheGraph)
{
    TempFolder folder;
    FakeTarget target;
    PresetInfo info;
    info.filePath = "unchanged";

    const auto refusal = [&] (const juce::File& file)
    {
        lumora::LoadResult result;
        // Preset to Failed so that the check below proves the load resets the field even when it
        // is refused early.
        result.serializerRollback = SerializerRollback::Failed;
        const auto message = PresetSerializer::loadCompletePreset (file, &target, info, nullptr, &result).getErrorMessage();
        EXPECT_EQ (result.serializerRollback, SerializerRollback::NotAttempted);
        return message;
    };

    const auto oversized = folder.child ("big.lumorafx");
    // The limit is 50 * 1024 * 1024 = 52428800 bytes, and this file is one byte larger.
    makeFileOfSize (oversized, 52428801);
    EXPECT_EQ (refusal (oversized), "Preset file exceeds maximum allowed size (50 MB)");
    EXPECT_FALSE (PresetSerializer::isValidPresetFile (oversized));

    const auto limit = folder.child ("limit.lumorafx");
    // A file of exactly the limit is let through to the parser, which then fails on its zero
    // bytes. The different message shows which check answered.
    makeFileOfSize (limit, 52428800);
    EXPECT_EQ (refusal (limit), "Failed to parse JSON preset file"); // passes the size check
    limit.deleteFile();
    oversized.deleteFile();

    const auto empty = folder.child ("empty.lumorafx");
    empty.create();
    EXPECT_EQ (refusal (empty), "Failed to parse JSON preset file");

    const auto array = folder.child ("array.lumorafx");
    // This is well-formed JSON, but a preset must be an object at the top level, so it is reported
    // as a parse failure.
    array.replaceWithText ("[1, 2]");
    EXPECT_EQ (refusal (array), "Failed to parse JSON preset file");
    EXPECT_FALSE (PresetSerializer::isValidPresetFile (array));

    const auto unmarked = folder.child ("unmarked.lumorafx");
    // Both sections are there, but without the "$$type$$" key the object cannot be turned into a
    // tree.
    unmarked.replaceWithText (R"({"metadata":{"name":"x"},"graph":{"nodes":[],"connections":[]}})");
    EXPECT_EQ (refusal (unmarked), "Failed to convert JSON to ValueTree");

    // A folder exists on disk but is not a file, and it gets the same message as a missing one.
    EXPECT_EQ (refusal (folder.get()), "Preset file does not exist: " + folder.get().getFullPathName());
    EXPECT_FALSE (PresetSerializer::isValidPresetFile (folder.get()));

    auto broken = PresetSerializer::buildCompletePresetTree (nullptr, namedInfo ("B"), nullptr, nullptr, nullptr);
    broken.getChildWithName ("graph").getChildWithName ("nodes").appendChild (stateNode ({ { "id", 4 }, { "type", "" } }), nullptr);
    const auto schemaFile = folder.child ("schema.lumorafx");
    // Written straight as JSON, since writeTree would refuse this tree at its own schema check.
    schemaFile.replaceWithText (juce::JSON::toString (LumoraSerialization::ValueTreeJsonConverter::toJson (broken)));
    EXPECT_EQ (refusal (schemaFile),
               "Schema validation failed: Graph validation failed: Node validation failed at index 0: Node type cannot be empty");

    // Holds for the refusals above taken together: they share one target and one record, and
    // neither was touched.
    EXPECT_EQ (target.loads.load(), 0);
    EXPECT_EQ (info.filePath, "unchanged");
    // The null graph is reported before the file is looked at, as this file would fail to parse.
    EXPECT_EQ (PresetSerializer::loadCompletePreset (empty, nullptr, info, nullptr, nullptr).getErrorMessage(), "Invalid node graph");
}

TEST (PresetSerializerTest, RefusedGraphSectionsRollBackToTheSnapshot)
{
    TempFolder folder;
    const auto file = writeSmallPreset (folder.child ("Roll.lumorafx"), "Roll");

    const struct
    {
        bool rollbackSucceeds;
        // False stands for a target that returns no usable snapshot.
        bool snapshotUsable;
        const char* message;
        // Without a snapshot the message is the same as after a successful roll-back, so only this
        // field tells a caller whether the old graph was restored.
        SerializerRollback outcome;
    } cases[] = {
        { true, true, "Failed to load graph data", SerializerRollback::Restored },
        { false, true, "Failed to load graph data (rollback failed)", SerializerRollback::Failed },
        { true, false, "Failed to load graph data", SerializerRollback::NotAttempted },
    };

    for (const auto& c : cases)
    {
        FakeTarget target;
        target.loadSucceeds = false;
        target.rollbackSucceeds = c.rollbackSucceeds;
        if (! c.snapshotUsable)
            target.snapshot = juce::var();

        PresetInfo info;
        lumora::LoadResult result;
        EXPECT_EQ (PresetSerializer::loadCompletePreset (file, &target, info, nullptr, &result).getErrorMessage(), c.message);
        EXPECT_EQ (result.serializerRollback, c.outcome);
        // The roll-back runs once and is not retried, even when it fails.
        EXPECT_EQ (target.rollbacks, c.snapshotUsable ? 1 : 0);
        EXPECT_EQ (info.name, "Roll");         // the record keeps the file's metadata
        EXPECT_TRUE (info.filePath.isEmpty()); // but only a success sets the path
    }
}

TEST (PresetSerializerTest, AppliedTreesFillDefaultsNotesAndStructureChecks)
{
    TempFolder folder;
    const auto file = folder.child ("Bare Name.lumorafx");
    // The tree is passed in directly, so the file can stay empty: only its name is used, as the
    // fallback for the preset's name.
    file.create();

    auto tree = LumoraPresetSchema::createEmptyPresetTree ("x", {});
    tree.removeChild (tree.getChildWithName ("metadata"), nullptr);
    tree.setProperty ("formatVersion", "4.1", nullptr);
    tree.appendChild (juce::ValueTree ("viewState"), nullptr);

    FakeTarget target;
    PresetInfo info;
    // Stale and empty values show that the record is overwritten with defaults and not merely
    // filled where blank.
    info.name = "stale";
    info.presetType = "";
    lumora::LoadResult result;
    // Taken before the load, so the default dates can be checked against it without knowing the
    // exact time.
    const auto before = juce::Time::currentTimeMillis();
    ASSERT_TRUE (PresetSerializer::loadFromStandardizedTree (tree, &target, info, nullptr, &file, &result, nullptr).wasOk());

    // The name comes from the file without its extension, because the tree has no metadata
    // section.
    EXPECT_EQ (info.name, "Bare Name");
    EXPECT_EQ (info.formatVersion, "3.0");
    EXPECT_EQ (info.presetType, "node");
    EXPECT_GE (info.creation.toMilliseconds(), before);
    EXPECT_GE (info.lastUsed.toMilliseconds(), before);
    EXPECT_TRUE (result.viewStateFound); // found, though no observer was given
    // The schema's warning reaches the caller as a note, and the load still succeeds.
    ASSERT_EQ (result.notes.size(), 1);
    EXPECT_TRUE (result.notes[0].startsWith ("This preset uses a newer schema (version 4.1)"));

    // Metadata clamps and tags.
    auto withMetadata = LumoraPresetSchema::createEmptyPresetTree ("M", {});
    auto metadata = withMetadata.getChildWithName ("metadata");
    // Out-of-range numbers are clamped on reading and do not fail the load: -4 becomes 0 and 7
    // becomes 3.
    metadata.setProperty ("macroCount", -4, nullptr);
    metadata.setProperty ("worstSafety", 7, nullptr);
    for (const auto* text : { "one", "", "three" })
        metadata.getChildWithName ("tags").appendChild (juce::ValueTree { "tag", { { "value", text } } }, nullptr);
    PresetInfo read;
    ASSERT_TRUE (PresetSerializer::loadFromStandardizedTree (withMetadata, &target, read, nullptr, nullptr, nullptr, nullptr).wasOk());
    EXPECT_EQ (read.macroCount, 0);
    EXPECT_EQ (read.worstSafety, 3);
    EXPECT_EQ (read.tags, (std::vector<juce::String> { "one", "three" }));

    // The structural checks come before the schema check.
    const auto loadsBefore = target.loads.load();
    auto emptyType = LumoraPresetSchema::createEmptyPresetTree ("S", {});
    auto nodes = emptyType.getChildWithName ("graph").getChildWithName ("nodes");
    nodes.appendChild (stateNode ({ { "id", 1 }, { "type", "Gain" } }), nullptr);
    nodes.appendChild (stateNode ({ { "id", 2 }, { "type", "" } }), nullptr);
    // The number in the message is the zero-based position in the list, not the ID: the bad node
    // has ID 2 but is reported as node 1. The wording also differs from the schema's, which shows
    // that the structural check answered first.
    EXPECT_EQ (PresetSerializer::loadFromStandardizedTree (emptyType, &target, read, nullptr, nullptr, nullptr, nullptr).getErrorMessage(),
               "Node type cannot be empty for node 1");
    auto noDest = LumoraPresetSchema::createEmptyPresetTree ("S", {});
    noDest.getChildWithName ("graph").getChildWithName ("connections").appendChild (
        juce::ValueTree { "connection", { { "sourceNodeId", 1 }, { "sourceChannel", 0 }, { "destChannel", 0 } } }, nullptr);
    EXPECT_EQ (PresetSerializer::loadFromStandardizedTree (noDest, &target, read, nullptr, nullptr, nullptr, nullptr).getErrorMessage(),
               "Missing destination node ID for connection 0");
    // Both refusals came before the graph was handed to the target.
    EXPECT_EQ (target.loads.load(), loadsBefore);

    // The tree's type is checked even though no observer is there to receive it.
    EXPECT_EQ (PresetSerializer::restoreViewState (juce::ValueTree ("other"), nullptr).getErrorMessage(), "Invalid view state tree");
}

//==============================================================================
// The message-thread hand-off

TEST (PresetSerializerTest, ALoadWhoseApplyStepNeverStartsTimesOutAndNeverRunsLater)
{
    TempFolder folder;
    const auto file = writeSmallPreset (folder.child ("Late.lumorafx"), "Late");

    FakeTarget target;
    PresetInfo info;
    lumora::LoadResult result;
    juce::Result outcome = juce::Result::ok();

    // The message thread (this one) is blocked in join() for the whole wait.
    std::thread worker ([&] { outcome = PresetSerializer::loadCompletePresetWithWait (file, &target, info, nullptr, &result, 200); });
    worker.join();

    EXPECT_EQ (outcome.getErrorMessage(), "Timed out waiting for the message thread to load preset graph state");
    // Now the posted step is delivered, while target and info are still alive. It must notice that
    // its caller gave up and do nothing, so the graph is not loaded and the name stays empty.
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (target.loads.load(), 0);
    EXPECT_TRUE (info.name.isEmpty());
}

TEST (PresetSerializerTest, AnApplyStepThatHasStartedIsWaitedForBeyondTheWait)
{
    TempFolder folder;
    auto tree = PresetSerializer::buildCompletePresetTree (nullptr, namedInfo ("Slow"), nullptr, nullptr, nullptr);
    // Added by hand, since no observer was given to the builder. Without this section the canvas
    // would have nothing to restore, and the hook that slows the step would not run.
    tree.appendChild (juce::ValueTree ("viewState"), nullptr);
    const auto file = folder.child ("Slow.lumorafx");
    ASSERT_TRUE (writeTree (file, tree).wasOk());

    constexpr int waitMs = 1000;
    FakeTarget target;
    RecordingObserver canvas;
    lumora::test::dispatch::Stopwatch clock;
    // The step outlives the caller's wait by holding the message thread.
    canvas.duringLoad = [&clock] { lumora::test::dispatch::waitUntil ([&clock] { return clock.elapsedMs() > waitMs + 500; }, 10000); };

    PresetInfo info;
    lumora::LoadResult result;
    // The load waits on a worker while this thread pumps messages, so the step does start, unlike
    // in the test before. Once it has started, the caller must wait for its end, because it writes
    // to the target and the record that the caller owns.
    const auto outcome = lumora::test::dispatch::runOnWorkerWhilePumping ([&]
    {
        return PresetSerializer::loadCompletePresetWithWait (file, &target, info, &canvas, &result, waitMs);
    });

    ASSERT_TRUE (outcome.wasOk()) << outcome.getErrorMessage();
    EXPECT_GT (clock.elapsedMs(), waitMs + 500);
    EXPECT_EQ (info.name, "Slow");
    EXPECT_EQ (info.filePath, file.getFullPathName());
    EXPECT_TRUE (result.viewStateFound);
    // One load only: outlasting the wait must not lead to a second attempt.
    EXPECT_EQ (target.loads.load(), 1);
}

TEST (PresetSerializerTest, ALoadTimesOutAfterSixtySecondsOfABlockedMessageThread)
{
    TempFolder folder;
    const auto file = writeSmallPreset (folder.child ("Blocked.lumorafx"), "Blocked");

    FakeTarget target;
    PresetInfo info;
    juce::Result outcome = juce::Result::ok();
    lumora::test::dispatch::Stopwatch clock;
    // Uses the public call with its built-in wait, so this test really takes a minute to run.
    std::thread worker ([&] { outcome = PresetSerializer::loadCompletePreset (file, &target, info, nullptr, nullptr); });
    worker.join();

    EXPECT_EQ (outcome.getErrorMessage(), "Timed out waiting for the message thread to load preset graph state");
    // Only a lower bound is checked, since a busy machine may take longer.
    EXPECT_GE (clock.elapsedMs(), 60000.0);
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (target.loads.load(), 0);
}

//==============================================================================
// Backups and the quick validity test

TEST (PresetSerializerTest, BackupsLiveInTheCachesFolderUnderThePathHash)
{
    EXPECT_EQ (PresetSerializer::getBackupRoot(), lumora::paths::getAppCachesFolder().getChildFile ("PresetBackups"));
    // The folder depends on the path text alone, so the preset need not exist for this check.
    EXPECT_EQ (PresetSerializer::getBackupFolderFor (juce::File ("/p/x.lumorafx")),
               PresetSerializer::getBackupRoot().getChildFile (expectedHashFolder ("/p/x.lumorafx")));

    TempFolder one, two;
    // With no file to copy, the result is an empty File and no folder is created for the path.
    EXPECT_EQ (PresetSerializer::createAtomicBackup (one.child ("missing.lumorafx")), juce::File());
    EXPECT_FALSE (PresetSerializer::getBackupFolderFor (one.child ("missing.lumorafx")).exists());

    // Both presets share one file name, so only the hash of the full path keeps their backups
    // apart. The extra dot checks that just the last extension is cut off, leaving "x.y".
    const auto first = writeSmallPreset (one.child ("x.y.lumorafx"));
    const auto second = writeSmallPreset (two.child ("x.y.lumorafx"));
    const auto firstBackup = PresetSerializer::createAtomicBackup (first);
    const auto secondBackup = PresetSerializer::createAtomicBackup (second);

    ASSERT_TRUE (firstBackup.existsAsFile());
    EXPECT_NE (firstBackup.getParentDirectory(), secondBackup.getParentDirectory());
    EXPECT_EQ (firstBackup.getParentDirectory().getFileName(), expectedHashFolder (first.getFullPathName()));
    // The stem is followed by "_backup_", eight digits, an underscore and six digits, and the
    // preset's extension comes last.
    EXPECT_TRUE (std::regex_match (firstBackup.getFileName().toStdString(), std::regex (R"(x\.y_backup_\d{8}_\d{6}\.lumorafx)")))
        << firstBackup.getFileName();
    EXPECT_EQ (firstBackup.loadFileAsString(), first.loadFileAsString());

    // A save with a backup leaves nothing beside the preset.
    const auto tree = PresetSerializer::buildCompletePresetTree (nullptr, namedInfo ("New"), nullptr, nullptr, nullptr);
    ASSERT_TRUE (writeTree (first, tree, true).wasOk());
    // Checks that neither the backup nor a temporary file remains in the preset's own folder.
    EXPECT_EQ (filesIn (one.get()), juce::Array<juce::File> { first });

    // The folder of each backup lies outside the temporary folders and would otherwise stay in the
    // user's caches.
    firstBackup.getParentDirectory().deleteRecursively();
    secondBackup.getParentDirectory().deleteRecursively();
}

TEST (PresetSerializerTest, CleanupDeletesOldBackupsAndEmptyFoldersOnly)
{
    TempFolder presets;
    const auto preset = writeSmallPreset (presets.child ("Kept.lumorafx"));
    const auto now = juce::Time::getCurrentTime();
    // The two ages lie on either side of the limit: eight days is old enough to delete, one day is
    // not.
    const auto eightDaysAgo = now - juce::RelativeTime::days (8);
    const auto oneDayAgo = now - juce::RelativeTime::days (1);

    const auto makeFile = [] (const juce::File& file, juce::Time modified)
    {
        file.create();
        // Set after create, which stamps the file with the current time.
        file.setLastModificationTime (modified);
        return file;
    };

    const auto root = PresetSerializer::getBackupRoot();
    // The backup root is the real one, shared with other runs, so the folder names need a unique
    // part.
    const auto unique = juce::Uuid().toString();
    const auto mixed = PresetSerializer::getBackupFolderFor (preset);
    const auto oldOnly = root.getChildFile ("orphan" + unique);
    const auto hiddenOnly = root.getChildFile ("hidden" + unique);
    const auto noteOnly = root.getChildFile ("note" + unique);
    for (const auto& f : { mixed, oldOnly, hiddenOnly, noteOnly })
        ASSERT_TRUE (f.createDirectory());

    // These names carry no date, so the age must be taken from the modification time.
    const auto old = makeFile (mixed.getChildFile ("Kept_backup_old.lumorafx"), eightDaysAgo);
    const auto recent = makeFile (mixed.getChildFile ("Kept_backup_new.lumorafx"), oneDayAgo);
    makeFile (oldOnly.getChildFile ("Gone_backup_old.lumorafx"), eightDaysAgo);
    const auto hidden = makeFile (hiddenOnly.getChildFile (".keep"), eightDaysAgo);
    const auto note = makeFile (noteOnly.getChildFile ("note.txt"), eightDaysAgo);

    PresetSerializer::cleanupStaleBackups ({ presets.get() }, 0);

    EXPECT_FALSE (old.exists());
    EXPECT_TRUE (recent.existsAsFile());
    // The folder goes once its last backup is deleted, even though it belongs to no preset in the
    // scanned folder.
    EXPECT_FALSE (oldOnly.exists());
    // A hidden file is as old as the deleted backups, but it is not one of them, so both it and
    // its folder stay. The same holds for the text file.
    EXPECT_TRUE (hidden.existsAsFile());
    EXPECT_TRUE (note.existsAsFile());
    EXPECT_EQ (filesIn (presets.get()), juce::Array<juce::File> { preset }); // nothing created among the presets

    // The fourth folder is missing from this list because the clean-up has already removed it.
    for (const auto& f : { mixed, hiddenOnly, noteOnly })
        f.deleteRecursively();
}

TEST (PresetSerializerTest, QuickValidityTestAcceptsOnlyRootVersionFourPointZero)
{
    TempFolder folder;
    const auto written = writeSmallPreset (folder.child ("Ok.lumorafx"));
    EXPECT_TRUE (PresetSerializer::isValidPresetFile (written));

    const auto variant = [&] (const juce::String& name, const std::function<void (juce::DynamicObject&)>& change)
    {
        // Parsed anew for each variant, so changes do not add up. The dynamic object is shared
        // with json, so editing it through the pointer changes what is written below.
        auto json = lumora::json::parseUntrusted (written.loadFileAsString());
        change (*json.getDynamicObject());
        const auto file = folder.child (name);
        file.replaceWithText (juce::JSON::toString (json));
        return PresetSerializer::isValidPresetFile (file);
    };

    EXPECT_FALSE (variant ("v3.lumorafx", [] (auto& o) { o.setProperty ("$$type$$", "LUMORA_PRESET_V3"); }));
    EXPECT_FALSE (variant ("untyped.lumorafx", [] (auto& o) { o.removeProperty ("$$type$$"); }));
    // "4.00" is refused although it equals 4.0 as a number, so the version has to match as text.
    EXPECT_FALSE (variant ("400.lumorafx", [] (auto& o) { o.setProperty ("formatVersion", "4.00"); }));
    // This test is stricter than a full load, which accepts version 4.1 with a note.
    EXPECT_FALSE (variant ("41.lumorafx", [] (auto& o) { o.setProperty ("formatVersion", "4.1"); }));
    // The root may be newer than V4 as long as the format version is still 4.0.
    EXPECT_TRUE (variant ("v5.lumorafx", [] (auto& o) { o.setProperty ("$$type$$", "LUMORA_PRESET_V5"); }));
}
