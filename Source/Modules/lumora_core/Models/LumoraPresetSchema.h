/*
 * Supplies the strings that preset code uses as element types and property keys, so that writing
 * and reading agree on them. The constants are inline, so every source file that includes them
 * shares one object for each. Several constants carry the same text and therefore compare equal;
 * the element a property sits on tells them apart. The macros section shows the pattern: one
 * function sets properties under these keys, and its counterpart looks them up with a fallback for
 * absent ones.
 */
#pragma once

#include <juce_core/juce_core.h>

/** The identifiers of the preset file format, one set for the whole program:
    the element types it shares with the graph's value-tree form, the keys of
    every section and the macros section's types and keys. The schema checks
    live in PresetSchemaIdentifiers.h. */
namespace LumoraPresetSchema
{
// Held as text, so a plain string comparison treats "4.0" and "4" as different.
inline const juce::String CURRENT_FORMAT_VERSION { "4.0" };
// A fixed string, not computed from the identifiers below: adding or renaming a key leaves it
// unchanged.
inline const juce::String SCHEMA_V4_HASH { "LUMORA_PRESET_SCHEMA_V4_2025" };

// Root
inline const juce::Identifier ROOT_ELEMENT { "LUMORA_PRESET_V4" };
inline const juce::Identifier FORMAT_VERSION { "formatVersion" };
inline const juce::Identifier SCHEMA_HASH { "schemaHash" };
inline const juce::Identifier CREATED_TIMESTAMP { "createdTimestamp" };
inline const juce::Identifier MODIFIED_TIMESTAMP { "modifiedTimestamp" };

// Metadata
inline const juce::Identifier METADATA { "metadata" };
// Has the same text as NODE_NAME, which is harmless while the two sit on different elements.
inline const juce::Identifier PRESET_NAME { "name" };
inline const juce::Identifier PRESET_DESCRIPTION { "description" };
inline const juce::Identifier PRESET_CATEGORY { "category" };
inline const juce::Identifier PRESET_AUTHOR { "author" };
inline const juce::Identifier TAGS { "tags" };
inline const juce::Identifier TAG { "tag" };
inline const juce::Identifier TAG_VALUE { "value" };
inline const juce::Identifier RATING { "rating" };
inline const juce::Identifier CREATION_TIME { "creationTime" };
inline const juce::Identifier LAST_USED_TIME { "lastUsedTime" };
inline const juce::Identifier IS_READ_ONLY { "isReadOnly" };

// Graph
inline const juce::Identifier GRAPH { "graph" };
inline const juce::Identifier GRAPH_VERSION { "graphVersion" };
inline const juce::Identifier NODES { "nodes" };
inline const juce::Identifier NODE { "node" };
inline const juce::Identifier CONNECTIONS { "connections" };
inline const juce::Identifier CONNECTION { "connection" };
// Equal to PARAM_ID and MACRO_ID, so code must check the element's type to know whose id it holds.
inline const juce::Identifier NODE_ID { "id" };
inline const juce::Identifier NODE_TYPE { "type" };
inline const juce::Identifier NODE_NAME { "name" };
inline const juce::Identifier NODE_X { "x" };
inline const juce::Identifier NODE_Y { "y" };
inline const juce::Identifier PARAMETERS { "parameters" };
inline const juce::Identifier PARAM_ID { "id" };
inline const juce::Identifier PARAM_VALUE { "value" };
inline const juce::Identifier CONN_SOURCE_NODE { "sourceNodeId" };
inline const juce::Identifier CONN_SOURCE_CHANNEL { "sourceChannel" };
inline const juce::Identifier CONN_DEST_NODE { "destNodeId" };
inline const juce::Identifier CONN_DEST_CHANNEL { "destChannel" };

// View state
inline const juce::Identifier VIEW_STATE { "viewState" };

// Macros
inline const juce::Identifier MACROS { "macros" };
// Nested in two levels: "macros" holds "macro" children, and each of those holds its "macroTarget"
// children.
inline const juce::Identifier MACRO { "macro" };
inline const juce::Identifier MACRO_TARGET { "macroTarget" };
// Sits on the "macros" element itself and is separate from the file's formatVersion.
inline const juce::Identifier MACRO_SET_SCHEMA_VERSION { "schemaVersion" };
inline const juce::Identifier MACRO_ID { "id" };
inline const juce::Identifier MACRO_LABEL { "label" };
inline const juce::Identifier MACRO_UNIT { "unit" };
inline const juce::Identifier MACRO_MIN { "min" };
inline const juce::Identifier MACRO_MAX { "max" };
inline const juce::Identifier MACRO_DEFAULT { "default" };
inline const juce::Identifier MACRO_VARIABLE { "variable" };
inline const juce::Identifier MACRO_VARIATION_AMOUNT { "variationAmount" };
// Spelled differently from NODE_ID: this property refers to a node from within a macro target.
inline const juce::Identifier TARGET_NODE_ID { "nodeId" };
inline const juce::Identifier TARGET_PARAM_ID { "paramId" };
inline const juce::Identifier TARGET_SRC_MIN { "srcMin" };
inline const juce::Identifier TARGET_SRC_MAX { "srcMax" };
inline const juce::Identifier TARGET_DST_MIN { "dstMin" };
inline const juce::Identifier TARGET_DST_MAX { "dstMax" };
// Stored as a curve name rather than an enum number, so reordering the enum does not change the
// meaning of saved files.
inline const juce::Identifier TARGET_CURVE { "curve" };
inline const juce::Identifier TARGET_INVERT { "invert" };
} // namespace LumoraPresetSchema
