// The preset schema: acceptance checks of preset trees, the empty preset, and
// the pruning of a macro set against a preset's graph.

#include "lumora_core/Models/PresetSchemaIdentifiers.h"

#include "lumora_core/utils/ValueTreeKeys.h"

#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

namespace LumoraPresetSchema
{
namespace
{
// Judges preset trees against the schema, builds empty ones, and prunes macro sets. validateSchema
// leads: it tests root name, version and hash, then hands the sections to validateMetadata and
// validateGraph, and the latter passes nodes to validateNode and connections to
// validateConnection. Errors travel back as text: an empty text means acceptance, and an outer
// check puts its own prefix before the inner message. createEmptyPresetTree builds on
// createEmptyGraphTree and writes the same version and hash constants that validateSchema compares
// with. validateMacros stands apart: it changes the set it is given and reports what it dropped
// instead of refusing.
constexpr int kMaxNameLength = 255;
constexpr int kMaxDescriptionLength = 2048;
// Ids run from 1 to 99999 inclusive. Zero lies outside, so text without digits, which converts to
// 0, is refused as an id.
constexpr juce::int64 kMinId = 1;
constexpr juce::int64 kMaxId = 99999;
// Longer digit runs than this are refused instead of overflowing.
constexpr int kMaxNumberDigits = 9;

// The isNotEmpty test matters: containsOnly is true for an empty text, which would otherwise count
// as a number. Signs, spaces and points fail as well, so "-4" is refused.
bool isAllDigits (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789");
}

/** Major and minor of a version text ("4" is 4.0, "4.1.7" is 4.1). */
bool parseVersion (const juce::String& text, int& major, int& minor)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return false;

    juce::StringArray pieces;
    int start = 0;
    // Splits at the points and keeps empty pieces: "4.1.7" gives "4", "1", "7", while "4." gives
    // "4" and "", which the digit test below refuses.
    for (;;)
    {
        const int dot = trimmed.indexOfChar (start, '.');
        pieces.add (trimmed.substring (start, dot < 0 ? trimmed.length() : dot));
        if (dot < 0)
            break;
        start = dot + 1;
    }

    // Pieces after the second are not used but must still be numbers, so "4.1.x" is refused. Nine
    // digits reach at most 999999999, which fits an int. On failure major and minor keep the
    // caller's values.
    for (const auto& piece : pieces)
        if (! isAllDigits (piece) || piece.length() > kMaxNumberDigits)
            return false;

    major = pieces[0].getIntValue();
    minor = pieces.size() > 1 ? pieces[1].getIntValue() : 0;
    return true;
}

// juce::var converts text too: "12" gives 12, text without digits gives 0. A missing property also
// reads as 0, so callers test hasProperty first where the difference matters.
juce::int64 asInteger (const juce::var& value)
{
    return static_cast<juce::int64> (value);
}

bool isValidId (juce::int64 id)
{
    return id >= kMinId && id <= kMaxId;
}

juce::String validateConnection (const juce::ValueTree& connection)
{
    if (! connection.hasType (CONNECTION))
        return "Invalid connection type";
    // Presence of all four properties is settled before any value is read. A missing channel would
    // otherwise read as 0, which is a valid channel, and slip through.
    if (! connection.hasProperty (CONN_SOURCE_NODE))
        return "Missing source node ID";
    if (! connection.hasProperty (CONN_SOURCE_CHANNEL))
        return "Missing source channel";
    if (! connection.hasProperty (CONN_DEST_NODE))
        return "Missing destination node ID";
    if (! connection.hasProperty (CONN_DEST_CHANNEL))
        return "Missing destination channel";

    if (const auto source = asInteger (connection[CONN_SOURCE_NODE]); ! isValidId (source))
        return "Invalid source node ID: " + juce::String (source);
    if (const auto dest = asInteger (connection[CONN_DEST_NODE]); ! isValidId (dest))
        return "Invalid destination node ID: " + juce::String (dest);
    // Channel 0 is the lowest valid one. There is no upper limit here, as the check sees only the
    // connection and not the nodes it joins.
    if (const auto channel = asInteger (connection[CONN_SOURCE_CHANNEL]); channel < 0)
        return "Invalid source channel: " + juce::String (channel);
    if (const auto channel = asInteger (connection[CONN_DEST_CHANNEL]); channel < 0)
        return "Invalid destination channel: " + juce::String (channel);

    return {};
}

juce::int64 currentTimeMs()
{
    return juce::Time::currentTimeMillis();
}
} // namespace

bool hasValidRoot (const juce::ValueTree& presetTree)
{
    static const juce::String prefix ("LUMORA_PRESET_V");
    // An invalid tree has an empty type name and fails the prefix test, so validateSchema needs no
    // validity test of its own.
    const auto type = presetTree.getType().toString();

    if (! type.startsWith (prefix))
        return false;

    // "LUMORA_PRESET_V4" leaves "4" and passes, "LUMORA_PRESET_V3" fails the comparison below, and
    // the bare prefix leaves an empty text that isAllDigits refuses.
    const auto number = type.substring (prefix.length());
    if (! isAllDigits (number) || number.length() > kMaxNumberDigits)
        return false;

    return number.getIntValue() > 3;
}

juce::String validateSchema (const juce::ValueTree& presetTree, juce::StringArray* warnings)
{
    if (! hasValidRoot (presetTree))
        return "Invalid root element - expected " + ROOT_ELEMENT.toString();

    if (! presetTree.hasProperty (FORMAT_VERSION))
        return "Missing format version";

    const auto versionText = presetTree[FORMAT_VERSION].toString();
    int major = 0, minor = 0;
    if (! parseVersion (versionText, major, minor))
        return "Unsupported format version: " + versionText;

    int currentMajor = 0, currentMinor = 0;
    parseVersion (CURRENT_FORMAT_VERSION, currentMajor, currentMinor);
    // The minor number counts only between equal majors. Against a current 4.0, versions 4.1 and
    // 5.0 are newer, while 3.9 is not, although its 9 is above 0.
    const bool isNewer = major != currentMajor ? major > currentMajor : minor > currentMinor;

    const auto hash = presetTree[SCHEMA_HASH].toString().trim();
    if (! presetTree.hasProperty (SCHEMA_HASH) || hash.isEmpty())
        return "Missing schema hash";

    // Equal and older versions must carry exactly this build's hash. A newer schema has a hash
    // this build cannot know, so there only its presence is required, and the caller learns of it
    // through the warning.
    if (! isNewer)
    {
        if (hash != SCHEMA_V4_HASH)
            return "Invalid schema hash - preset may be corrupted";
    }
    else if (warnings != nullptr)
    {
        warnings->add ("This preset uses a newer schema (version " + versionText
                       + "); loading best-effort. Re-saving on this build will downgrade it to "
                       + CURRENT_FORMAT_VERSION + ".");
    }

    // Metadata is optional: a tree without the section passes, but one that is present must be
    // valid. The graph below is mandatory.
    if (const auto metadata = presetTree.getChildWithName (METADATA); metadata.isValid())
        if (const auto error = validateMetadata (metadata); error.isNotEmpty())
            return "Metadata validation failed: " + error;

    const auto graph = presetTree.getChildWithName (GRAPH);
    if (! graph.isValid())
        return "Missing graph section";

    if (const auto error = validateGraph (graph); error.isNotEmpty())
        return "Graph validation failed: " + error;

    return {};
}

juce::String validateMetadata (const juce::ValueTree& metadata)
{
    if (! metadata.hasType (METADATA))
        return "Invalid metadata root type";
    if (! metadata.hasProperty (PRESET_NAME))
        return "Missing preset name";

    const auto name = metadata[PRESET_NAME].toString();
    if (name.isEmpty())
        return "Preset name cannot be empty";
    if (name.length() > kMaxNameLength)
        return "Preset name too long (max " + juce::String (kMaxNameLength) + " characters)";

    if (metadata.hasProperty (PRESET_DESCRIPTION) && metadata[PRESET_DESCRIPTION].toString().length() > kMaxDescriptionLength)
        return "Preset description too long (max " + juce::String (kMaxDescriptionLength) + " characters)";

    if (const auto tags = metadata.getChildWithName (TAGS); tags.isValid())
    {
        // A tag must have the value property, but an empty value is accepted. The loader drops
        // such tags when it fills its record.
        for (int i = 0; i < tags.getNumChildren(); ++i)
        {
            const auto tag = tags.getChild (i);
            if (! tag.hasType (TAG))
                return "Invalid tag structure at index " + juce::String (i);
            if (! tag.hasProperty (TAG_VALUE))
                return "Missing tag value at index " + juce::String (i);
        }
    }

    if (metadata.hasProperty (RATING))
    {
        const auto& rating = metadata[RATING];
        // Text, numbers and booleans are converted, so "4" counts as 4. Other kinds of value, such
        // as an array, count as 0 and therefore pass the range test.
        const juce::int64 value = rating.isString() || rating.isInt() || rating.isInt64() || rating.isDouble() || rating.isBool()
                                      ? asInteger (rating)
                                      : 0;
        if (value < 0 || value > 5)
            return "Invalid rating value (must be 0-5)";
    }

    return {};
}

juce::String validateGraph (const juce::ValueTree& graph)
{
    if (! graph.hasType (GRAPH))
        return "Invalid graph root type";
    if (! graph.hasProperty (GRAPH_VERSION))
        return "Missing graph version";
    if (graph[GRAPH_VERSION].toString().trim().isEmpty())
        return "Invalid graph version";

    // The nodes and connections containers must both exist, though either may be empty.
    const auto nodes = graph.getChildWithName (NODES);
    if (! nodes.isValid())
        return "Missing nodes section";

    // Stops at the first bad node. The index is the child's position, not its id: a third node
    // with id 0 gives "Node validation failed at index 2: Invalid node ID: 0".
    for (int i = 0; i < nodes.getNumChildren(); ++i)
        if (const auto error = validateNode (nodes.getChild (i)); error.isNotEmpty())
            return "Node validation failed at index " + juce::String (i) + ": " + error;

    const auto connections = graph.getChildWithName (CONNECTIONS);
    if (! connections.isValid())
        return "Missing connections section";

    for (int k = 0; k < connections.getNumChildren(); ++k)
        if (const auto error = validateConnection (connections.getChild (k)); error.isNotEmpty())
            return "Connection validation failed at index " + juce::String (k) + ": " + error;

    return {};
}

juce::String validateNode (const juce::ValueTree& node)
{
    if (! node.hasType (NODE))
        return "Invalid node type";
    if (! node.hasProperty (NODE_ID))
        return "Missing node ID";
    if (const auto id = asInteger (node[NODE_ID]); ! isValidId (id))
        return "Invalid node ID: " + juce::String (id);
    if (! node.hasProperty (NODE_TYPE))
        return "Missing node type";
    if (node[NODE_TYPE].toString().isEmpty())
        return "Node type cannot be empty";

    // A node without a parameters section is valid. Where there is one, its children need a known
    // parameter type, an id and a value; the value itself is not judged.
    if (const auto parameters = node.getChildWithName (PARAMETERS); parameters.isValid())
    {
        for (int j = 0; j < parameters.getNumChildren(); ++j)
        {
            const auto parameter = parameters.getChild (j);
            if (! ParameterSerializationHelpers::isParamType (parameter.getType()))
                return "Invalid parameter type at index " + juce::String (j);
            if (! parameter.hasProperty (PARAM_ID))
                return "Missing parameter ID at index " + juce::String (j);
            if (! parameter.hasProperty (PARAM_VALUE))
                return "Missing parameter value at index " + juce::String (j);
        }
    }

    return {};
}

juce::ValueTree createEmptyGraphTree()
{
    juce::ValueTree graph (GRAPH);
    graph.setProperty (GRAPH_VERSION, CURRENT_FORMAT_VERSION, nullptr);
    // Both containers are added although empty, because validateGraph refuses a graph that lacks
    // either one.
    graph.appendChild (juce::ValueTree (NODES), nullptr);
    graph.appendChild (juce::ValueTree (CONNECTIONS), nullptr);
    return graph;
}

juce::ValueTree createEmptyPresetTree (const juce::String& name, const juce::String& author)
{
    juce::ValueTree root (ROOT_ELEMENT);
    // One reading serves both root stamps, so a new preset has equal created and modified times.
    // The metadata takes its own reading and may be slightly later.
    const auto rootTime = currentTimeMs();
    root.setProperty (FORMAT_VERSION, CURRENT_FORMAT_VERSION, nullptr);
    root.setProperty (SCHEMA_HASH, SCHEMA_V4_HASH, nullptr);
    root.setProperty (CREATED_TIMESTAMP, rootTime, nullptr);
    root.setProperty (MODIFIED_TIMESTAMP, rootTime, nullptr);

    juce::ValueTree metadata (METADATA);
    const auto metadataTime = currentTimeMs();
    // The name is stored as given. An empty one still yields a tree, but validateSchema then
    // refuses it.
    metadata.setProperty (PRESET_NAME, name, nullptr);
    metadata.setProperty (PRESET_DESCRIPTION, juce::String(), nullptr);
    metadata.setProperty (PRESET_CATEGORY, juce::String(), nullptr);
    metadata.setProperty (PRESET_AUTHOR, author, nullptr);
    metadata.setProperty (RATING, 0, nullptr);
    metadata.setProperty (IS_READ_ONLY, false, nullptr);
    metadata.setProperty (CREATION_TIME, metadataTime, nullptr);
    metadata.setProperty (LAST_USED_TIME, metadataTime, nullptr);
    metadata.appendChild (juce::ValueTree (TAGS), nullptr);

    root.appendChild (metadata, nullptr);
    root.appendChild (createEmptyGraphTree(), nullptr);
    return root;
}

juce::String validateMacros (lumora::macro::MacroSet& set, const juce::ValueTree& presetOrGraphTree,
                             const MacroParamInfoFn& parameterInfo, juce::StringArray* messages)
{
    using lumora::macro::MacroTargetKey;

    // If no graph is found, the node table stays empty, every target counts as pointing to a
    // missing node, and no macro survives.
    const auto graph = presetOrGraphTree.hasType (GRAPH) ? presetOrGraphTree : presetOrGraphTree.getChildWithName (GRAPH);

    std::map<std::uint32_t, juce::String> nodeTypes;
    if (const auto nodes = graph.getChildWithName (NODES); nodes.isValid())
    {
        for (const auto& node : nodes)
        {
            if (! node.hasType (NODE) || ! node.hasProperty (NODE_ID) || ! node.hasProperty (NODE_TYPE))
                continue;

            // Id 0 is also what a value without a number converts to, so it never enters the
            // table. If two nodes share an id, the later one's type replaces the earlier.
            const int id = static_cast<int> (node.getProperty (NODE_ID, 0));
            const auto type = node[NODE_TYPE].toString();
            if (id == 0 || type.isEmpty())
                continue;

            nodeTypes[static_cast<std::uint32_t> (id)] = type;
        }
    }

    juce::StringArray local;
    std::set<MacroTargetKey> claimed;
    // Holds the ids of kept macros only. A macro dropped for a bad range leaves its id free for a
    // later macro with the same one.
    std::unordered_set<std::string> keptIds;
    std::vector<lumora::macro::Macro> survivors;

    const auto allFinite = [] (std::initializer_list<float> values)
    {
        for (const auto v : values)
            if (! std::isfinite (v))
                return false;
        return true;
    };

    for (const auto& macro : set.macros)
    {
        if (macro.id.trim().isEmpty())
        {
            local.add ("Macro with empty id was dropped");
            continue;
        }

        if (keptIds.count (macro.id.toStdString()) != 0)
        {
            local.add ("Duplicate macro id '" + macro.id + "' was dropped");
            continue;
        }

        // Finiteness comes first because comparisons with NaN are false and would let a NaN
        // default through. The default may sit on either end: 0 to 1 with default 1 is kept, while
        // min equal to max is dropped.
        if (! allFinite ({ macro.min, macro.max, macro.defaultValue }) || ! (macro.min < macro.max)
            || macro.defaultValue < macro.min || macro.defaultValue > macro.max)
        {
            local.add ("Macro '" + macro.id + "' has invalid min/max/default and was dropped");
            continue;
        }

        // The copy keeps the macro's own fields and collects just the targets that pass, so the
        // order of the kept ones is preserved.
        auto copy = macro;
        copy.targets.clear();

        for (const auto& target : macro.targets)
        {
            const auto text = juce::String (target.nodeId) + ":" + target.paramId;

            // Equal source ends are refused since they span no range to map from. Reversed source
            // ends, or equal destination ends, are accepted.
            if (! allFinite ({ target.srcMin, target.srcMax, target.dstMin, target.dstMax }) || target.srcMin == target.srcMax)
            {
                local.add ("Macro target '" + text + "' has invalid range and was dropped");
                continue;
            }

            const auto node = nodeTypes.find (target.nodeId);
            if (node == nodeTypes.end())
            {
                local.add ("Macro target '" + text + "' references a missing node and was dropped");
                continue;
            }

            // An empty std::function throws when called, so it is tested first. Without parameter
            // information every target that gets this far is dropped as undeclared.
            const auto info = parameterInfo ? parameterInfo (node->second, target.paramId) : MacroParamInfo {};
            if (! parameterInfo || ! info.declared)
            {
                local.add ("Macro target '" + text + "' references an undeclared parameter and was dropped");
                continue;
            }
            if (! info.continuous)
            {
                local.add ("Macro target '" + text + "' is not continuous and was dropped");
                continue;
            }
            if (info.paramClass.bindability == LumoraNodes::MacroBindability::NotBindable)
            {
                local.add ("Macro target '" + text + "' is unclassified and was dropped");
                continue;
            }
            if (info.paramClass.safety == LumoraNodes::MacroSafety::Blocked)
            {
                local.add ("Macro target '" + text + "' is blocked and was dropped");
                continue;
            }

            // Claiming is the last test, so a target dropped for another reason does not block a
            // later valid one. The set spans all macros: the first to claim a node's parameter
            // keeps it. A macro that claims one has a target and survives, so no claim is held by
            // a dropped macro.
            const MacroTargetKey key { target.nodeId, target.paramId };
            if (! claimed.insert (key).second)
            {
                local.add ("Duplicate macro target '" + text + "' was dropped");
                continue;
            }

            copy.targets.push_back (target);
        }

        if (copy.targets.empty())
        {
            local.add ("Macro '" + macro.id + "' has no valid targets and was dropped");
            continue;
        }

        keptIds.insert (copy.id.toStdString());
        survivors.push_back (std::move (copy));
    }

    // Replaced only after the loop, which holds references into the old vector.
    set.macros = std::move (survivors);

    if (messages != nullptr)
        messages->addArray (local);

    return local.joinIntoString ("; ");
}
} // namespace LumoraPresetSchema
