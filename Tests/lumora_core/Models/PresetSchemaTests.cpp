/*
 * Checks the rules of the preset schema by building small trees in memory, breaking one property
 * or section at a time and comparing the exact error text that validateSchema returns. An empty
 * string means the tree passed. Most cases start from validPreset, change it through a child
 * handle and validate the whole tree again, so a message carries the prefixes of the sections it
 * came through. A newer minor or major format version is not an error: it passes and adds one line
 * to an optional warning list. No test here touches a file or a live graph.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/PresetSchemaIdentifiers.h"

namespace schema = LumoraPresetSchema;

namespace
{
// Sets only the ID and type. validPreset passes with such nodes, so the schema does not require a
// name or position on a node.
juce::ValueTree node (int id, const juce::String& type)
{
    juce::ValueTree tree (schema::NODE);
    tree.setProperty (schema::NODE_ID, id, nullptr);
    tree.setProperty (schema::NODE_TYPE, type, nullptr);
    return tree;
}

juce::ValueTree connection (const juce::var& source, const juce::var& sourceChannel, const juce::var& dest, const juce::var& destChannel)
{
    juce::ValueTree tree (schema::CONNECTION);
    tree.setProperty (schema::CONN_SOURCE_NODE, source, nullptr);
    tree.setProperty (schema::CONN_SOURCE_CHANNEL, sourceChannel, nullptr);
    tree.setProperty (schema::CONN_DEST_NODE, dest, nullptr);
    tree.setProperty (schema::CONN_DEST_CHANNEL, destChannel, nullptr);
    return tree;
}

/** A valid preset of two nodes and one connection. */
juce::ValueTree validPreset()
{
    // The empty tree already holds the graph section with its nodes and connections lists. A
    // juce::ValueTree is a handle to shared data, so appending through graph changes preset
    // itself.
    auto preset = schema::createEmptyPresetTree ("Name", "Author");
    auto graph = preset.getChildWithName (schema::GRAPH);
    graph.getChildWithName (schema::NODES).appendChild (node (1, "Input"), nullptr);
    graph.getChildWithName (schema::NODES).appendChild (node (2, "Output"), nullptr);
    graph.getChildWithName (schema::CONNECTIONS).appendChild (connection (1, 0, 2, 0), nullptr);
    return preset;
}
} // namespace

TEST (PresetSchemaTest, EmptyPresetPassesWithANameAndFailsWithout)
{
    const auto preset = schema::createEmptyPresetTree ("Warm", "me");
    EXPECT_TRUE (preset.hasType ("LUMORA_PRESET_V4"));
    EXPECT_EQ (preset["formatVersion"].toString(), "4.0");
    EXPECT_EQ (preset["schemaHash"].toString(), "LUMORA_PRESET_SCHEMA_V4_2025");
    // These lookups go by index, so the order of the sections counts: metadata first, graph
    // second.
    EXPECT_EQ (preset.getChild (0).getType().toString(), "metadata");
    EXPECT_EQ (preset.getChild (1).getType().toString(), "graph");
    EXPECT_EQ (preset.getChild (1)["graphVersion"].toString(), "4.0");
    EXPECT_EQ (schema::validateSchema (preset), "");

    EXPECT_EQ (schema::validateSchema (schema::createEmptyPresetTree ({}, "me")),
               "Metadata validation failed: Preset name cannot be empty");
}

TEST (PresetSchemaTest, RootVersionAndHashRules)
{
    // Each row gives the root type, the two root properties, the expected error and whether a
    // warning is due. The 4.1 and 5 rows pass with an arbitrary hash and a warning, while 3.0 and
    // 4.0 need the known hash. Padding around the hash is ignored, and a hash of blanks counts as
    // missing.
    const struct
    {
        const char* root;
        juce::var version;
        juce::var hash; // void: no property
        const char* error;
        bool warns;
    } cases[] = {
        { "LUMORA_PRESET_V4", "4.0", "LUMORA_PRESET_SCHEMA_V4_2025", "", false },
        { "LUMORA_PRESET_V5", "4.0", "LUMORA_PRESET_SCHEMA_V4_2025", "", false },
        { "LUMORA_PRESET_V4", "4.1", "anything", "", true },
        { "LUMORA_PRESET_V4", "5", "x", "", true },
        { "LUMORA_PRESET_V4", "3.0", "LUMORA_PRESET_SCHEMA_V4_2025", "", false },
        { "LUMORA_PRESET_V4", "3.0", "OTHER", "Invalid schema hash - preset may be corrupted", false },
        { "LUMORA_PRESET_V4", "4.0", "  LUMORA_PRESET_SCHEMA_V4_2025  ", "", false },
        { "LUMORA_PRESET_V4", "4.0", "   ", "Missing schema hash", false },
        { "LUMORA_PRESET_V4", "4.0", juce::var(), "Missing schema hash", false },
        { "LUMORA_PRESET_V4", "4.", "x", "Unsupported format version: 4.", false },
        { "LUMORA_PRESET_V4", "v4", "x", "Unsupported format version: v4", false },
        { "LUMORA_PRESET_V4", juce::var(), "x", "Missing format version", false },
        { "LUMORA_PRESET_V3", "4.0", "LUMORA_PRESET_SCHEMA_V4_2025", "Invalid root element - expected LUMORA_PRESET_V4", false },
    };

    for (const auto& c : cases)
    {
        auto preset = validPreset();
        // The type of a ValueTree is fixed when it is built, so testing another root name takes a
        // new tree that receives the properties and children of the valid one.
        juce::ValueTree renamed (c.root);
        renamed.copyPropertiesAndChildrenFrom (preset, nullptr);
        // Both properties are removed first and set again only when the row has a value. A void
        // entry therefore tests an absent property, not a property holding a void value.
        renamed.removeProperty (schema::FORMAT_VERSION, nullptr);
        renamed.removeProperty (schema::SCHEMA_HASH, nullptr);
        if (! c.version.isVoid())
            renamed.setProperty (schema::FORMAT_VERSION, c.version, nullptr);
        if (! c.hash.isVoid())
            renamed.setProperty (schema::SCHEMA_HASH, c.hash, nullptr);

        juce::StringArray warnings;
        EXPECT_EQ (schema::validateSchema (renamed, &warnings), c.error) << c.root << " " << c.version.toString();
        EXPECT_EQ (warnings.size(), c.warns ? 1 : 0) << c.version.toString();
        EXPECT_EQ (schema::validateSchema (renamed, nullptr), c.error); // silently without a list
    }

    // The table only counts warnings; this pins the wording, which must name both the preset's
    // version and the one a re-save would write.
    auto newer = validPreset();
    newer.setProperty (schema::FORMAT_VERSION, "4.1", nullptr);
    newer.setProperty (schema::SCHEMA_HASH, "whatever", nullptr);
    juce::StringArray warnings;
    EXPECT_EQ (schema::validateSchema (newer, &warnings), "");
    ASSERT_EQ (warnings.size(), 1);
    EXPECT_EQ (warnings[0], "This preset uses a newer schema (version 4.1); loading best-effort. "
                            "Re-saving on this build will downgrade it to 4.0.");
}

TEST (PresetSchemaTest, RootTypeNumbers)
{
    // The number after the prefix is compared as a number: V12 passes, although as text "12" sorts
    // before "4".
    for (const auto* accepted : { "LUMORA_PRESET_V4", "LUMORA_PRESET_V5", "LUMORA_PRESET_V12" })
        EXPECT_TRUE (schema::hasValidRoot (juce::ValueTree (accepted))) << accepted;

    // Refused in turn: no digits, a number below 4, trailing text, a sign, the wrong case, and a
    // number far beyond the range of a 32-bit int.
    for (const auto* refused : { "LUMORA_PRESET_V", "LUMORA_PRESET_V3", "LUMORA_PRESET_V4a", "LUMORA_PRESET_V-4",
                                 "lumora_preset_v4", "LUMORA_PRESET_V99999999999999" })
        EXPECT_FALSE (schema::hasValidRoot (juce::ValueTree (refused))) << refused;
}

TEST (PresetSchemaTest, MetadataRules)
{
    // Each call builds a fresh valid preset, so changes do not add up between the checks. The
    // metadata handle shares its data with preset, which is how the change reaches the validated
    // tree.
    const auto check = [] (const std::function<void (juce::ValueTree&)>& change)
    {
        auto preset = validPreset();
        auto metadata = preset.getChildWithName (schema::METADATA);
        change (metadata);
        return schema::validateSchema (preset);
    };

    EXPECT_EQ (check ([] (auto& m) { m.setProperty ("name", juce::String::repeatedString ("a", 255), nullptr); }), "");
    EXPECT_EQ (check ([] (auto& m) { m.setProperty ("name", juce::String::repeatedString ("a", 256), nullptr); }),
               "Metadata validation failed: Preset name too long (max 255 characters)");
    // Characters, not bytes: 255 two-byte letters pass.
    EXPECT_EQ (check ([] (auto& m) { m.setProperty ("name", juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 255), nullptr); }), "");
    // Only a zero-length name is empty; blanks are not trimmed here, unlike in the schema hash and
    // the graph version.
    EXPECT_EQ (check ([] (auto& m) { m.setProperty ("name", "   ", nullptr); }), "");
    EXPECT_EQ (check ([] (auto& m) { m.removeProperty ("name", nullptr); }), "Metadata validation failed: Missing preset name");
    EXPECT_EQ (check ([] (auto& m) { m.setProperty ("description", juce::String::repeatedString ("d", 2049), nullptr); }),
               "Metadata validation failed: Preset description too long (max 2048 characters)");
    EXPECT_EQ (check ([] (auto& m) { m.setProperty ("rating", 6, nullptr); }), "Metadata validation failed: Invalid rating value (must be 0-5)");
    EXPECT_EQ (check ([] (auto& m) { m.setProperty ("rating", -1, nullptr); }), "Metadata validation failed: Invalid rating value (must be 0-5)");
    // A rating stored as text passes when it reads as a number within 0 to 5.
    EXPECT_EQ (check ([] (auto& m) { m.setProperty ("rating", "3", nullptr); }), "");
    // validPreset has no tags, so the appended child sits at index 0, the index the message
    // reports.
    EXPECT_EQ (check ([] (auto& m) { m.getChildWithName ("tags").appendChild (juce::ValueTree ("label"), nullptr); }),
               "Metadata validation failed: Invalid tag structure at index 0");
    EXPECT_EQ (check ([] (auto& m) { m.getChildWithName ("tags").appendChild (juce::ValueTree ("tag"), nullptr); }),
               "Metadata validation failed: Missing tag value at index 0");

    // The metadata section as a whole may be absent, yet once present it must hold a name.
    auto noMetadata = validPreset();
    noMetadata.removeChild (noMetadata.getChildWithName (schema::METADATA), nullptr);
    EXPECT_EQ (schema::validateSchema (noMetadata), "");
}

TEST (PresetSchemaTest, GraphNodeAndConnectionRules)
{
    const auto check = [] (const std::function<void (juce::ValueTree&)>& change)
    {
        auto preset = validPreset();
        auto graph = preset.getChildWithName (schema::GRAPH);
        change (graph);
        return schema::validateSchema (preset);
    };
    // Returning the child by value is enough: the copy is a handle to the same node, so
    // setProperty on it alters the preset under test.
    const auto firstConnection = [] (juce::ValueTree& g) { return g.getChildWithName (schema::CONNECTIONS).getChild (0); };
    const auto firstNode = [] (juce::ValueTree& g) { return g.getChildWithName (schema::NODES).getChild (0); };

    // The message nests from outside in: the graph prefix, the connection's index, then the
    // detail. The IDs 0 and 100000 are both out of range.
    EXPECT_EQ (check ([&] (auto& g) { firstConnection (g).setProperty (schema::CONN_SOURCE_NODE, 0, nullptr); }),
               "Graph validation failed: Connection validation failed at index 0: Invalid source node ID: 0");
    EXPECT_EQ (check ([&] (auto& g) { firstConnection (g).setProperty (schema::CONN_DEST_NODE, 100000, nullptr); }),
               "Graph validation failed: Connection validation failed at index 0: Invalid destination node ID: 100000");
    EXPECT_EQ (check ([&] (auto& g) { firstConnection (g).setProperty (schema::CONN_SOURCE_CHANNEL, -2, nullptr); }),
               "Graph validation failed: Connection validation failed at index 0: Invalid source channel: -2");
    EXPECT_EQ (check ([&] (auto& g) { firstConnection (g).removeProperty (schema::CONN_DEST_CHANNEL, nullptr); }),
               "Graph validation failed: Connection validation failed at index 0: Missing destination channel");
    // The connection still names source node 1 after this change, but the expected message is
    // about the node itself.
    EXPECT_EQ (check ([&] (auto& g) { firstNode (g).setProperty (schema::NODE_ID, 100000, nullptr); }),
               "Graph validation failed: Node validation failed at index 0: Invalid node ID: 100000");
    EXPECT_EQ (check ([&] (auto& g) { firstNode (g).setProperty (schema::NODE_TYPE, "", nullptr); }),
               "Graph validation failed: Node validation failed at index 0: Node type cannot be empty");
    EXPECT_EQ (check ([] (auto& g) { g.setProperty (schema::GRAPH_VERSION, "  ", nullptr); }),
               "Graph validation failed: Invalid graph version");
    // A missing list is an error, while an empty one is fine, as the last check of this test
    // shows.
    EXPECT_EQ (check ([] (auto& g) { g.removeChild (g.getChildWithName (schema::CONNECTIONS), nullptr); }),
               "Graph validation failed: Missing connections section");

    // Parameter entries: "PARAM" and "parameter" with id and value pass; any other type fails.
    for (const auto* type : { "PARAM", "parameter", "param" })
    {
        // The entry goes into a parameters child of the first node, so an error gains both the
        // graph and the node prefix. Type names are case-sensitive, hence "param" fails where
        // "PARAM" passes.
        const auto error = check ([&] (auto& g)
        {
            juce::ValueTree parameters (schema::PARAMETERS);
            juce::ValueTree entry (type);
            entry.setProperty ("id", "gain", nullptr);
            entry.setProperty ("value", 0.5, nullptr);
            parameters.appendChild (entry, nullptr);
            firstNode (g).appendChild (parameters, nullptr);
        });
        EXPECT_EQ (error, juce::String (type) == "param"
                              ? "Graph validation failed: Node validation failed at index 0: Invalid parameter type at index 0"
                              : "") << type;
    }

    // Unlike metadata, the graph section is mandatory.
    auto noGraph = validPreset();
    noGraph.removeChild (noGraph.getChildWithName (schema::GRAPH), nullptr);
    EXPECT_EQ (schema::validateSchema (noGraph), "Missing graph section");

    EXPECT_EQ (schema::validateSchema (schema::createEmptyPresetTree ("empty graph", {})), "");
}
