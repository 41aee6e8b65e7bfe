#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "lumora_core/Models/LumoraNodes/MacroParamClass.h"
#include "lumora_core/Models/LumoraPresetSchema.h"
#include "lumora_core/Models/MacroRecords.h"

#include <functional>

/** The checks a preset tree passes before it is loaded or written, and the
    trees an empty preset starts from. Every check returns the first error as a
    whole sentence, or an empty text when the tree is acceptable; none changes
    a tree or keeps state, and all may run on any thread. */
namespace LumoraPresetSchema
{
/** The whole preset tree. A newer format version passes with any non-empty
    hash and appends one warning to `warnings` when it is given. */
juce::String validateSchema (const juce::ValueTree& presetTree, juce::StringArray* warnings = nullptr);

/** "LUMORA_PRESET_V" followed by a decimal number above 3. */
bool hasValidRoot (const juce::ValueTree& presetTree);

juce::String validateMetadata (const juce::ValueTree& metadata);
juce::String validateGraph (const juce::ValueTree& graph);
juce::String validateNode (const juce::ValueTree& node);

/** A preset root with current version and hash, a metadata section for the
    name and author with an empty "tags" child, and an empty graph. */
juce::ValueTree createEmptyPresetTree (const juce::String& name, const juce::String& author);

/** A "graph" of version "4.0" with empty "nodes" and "connections". */
juce::ValueTree createEmptyGraphTree();

/** What a caller knows of one parameter of a node type. */
struct MacroParamInfo
{
    bool declared = false;
    bool continuous = false;
    LumoraNodes::MacroParamClass paramClass { LumoraNodes::MacroBindability::NotBindable, LumoraNodes::MacroSafety::RtSafe };
};

/** Answers for (node type name, parameter id). */
using MacroParamInfoFn = std::function<MacroParamInfo (const juce::String& nodeType, const juce::String& paramId)>;

/** Prunes the set in place against the graph (the given tree when it is a
    "graph", else its first "graph" child) and the parameter information:
    macros with a blank or already kept id, a bad range or no valid target go,
    and so do targets with a bad range, a missing node, an undeclared,
    non-continuous, unclassified or blocked parameter, or a parameter already
    driven. Appends each message to `messages` when given and returns them
    joined with "; " (empty when nothing was dropped). */
juce::String validateMacros (lumora::macro::MacroSet& set, const juce::ValueTree& presetOrGraphTree,
                             const MacroParamInfoFn& parameterInfo, juce::StringArray* messages = nullptr);
} // namespace LumoraPresetSchema
