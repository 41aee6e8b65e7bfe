/*
 * Converts a ValueTree to a JSON object and back. Each tree becomes an object with a type marker,
 * its properties as keys, and its children grouped under their type names. Writing walks the tree
 * with an explicit stack of frames, while reading measures the whole document first and then
 * recurses within that limit. Keys that cannot serve as property names are stored encoded, with a
 * rename map in a reserved property that writing uses to restore them. Parameter lists have a
 * compact form of their own in both directions.
 */
#include "lumora_core/utils/ValueTreeJson.h"

#include "lumora_core/utils/ValueTreeStorage.h"

#include <array>
#include <map>
#include <utility>
#include <vector>

namespace LumoraSerialization
{
namespace
{
/** Prefix of the rename map's JSON text inside "$$origKeys$$" (the custom-JSON storage prefix). */
constexpr const char* kOrigKeysJsonPrefix = kCustomJsonPrefix;

// This accessor and the four after it build their identifier on first use and keep it, so
// comparing names in the loops below costs no look-up in JUCE's string pool.
const juce::Identifier& typeMarkerId()
{
    static const juce::Identifier id (kTypeMarker);
    return id;
}

const juce::Identifier& origKeysId()
{
    static const juce::Identifier id (kOrigKeysProperty);
    return id;
}

const juce::Identifier& paramIdPropertyId()
{
    static const juce::Identifier id (ParameterSerializationHelpers::PARAM_ID_PROPERTY);
    return id;
}

const juce::Identifier& paramValuePropertyId()
{
    static const juce::Identifier id (ParameterSerializationHelpers::PARAM_VALUE_PROPERTY);
    return id;
}

const juce::Identifier& canonicalParamTypeId()
{
    static const juce::Identifier id (ParameterSerializationHelpers::CANONICAL_PARAM_TYPE);
    return id;
}

/** An identifier for any key text; JUCE identifiers are not made from empty text. */
juce::Identifier identifierFor (const juce::String& key)
{
    return key.isEmpty() ? juce::Identifier() : juce::Identifier (key);
}

// JSON has no binary type, so binary values travel as an envelope that fromJsonInternal recognises
// and decodes. Other values pass through unchanged.
juce::var envelopeIfBinary (const juce::var& value)
{
    if (! value.isBinaryData())
        return value;

    if (auto* block = value.getBinaryData())
        return BinarySerializationHelpers::createBinaryEnvelope (*block);

    // A binary value without a block still becomes an envelope, an empty one, so that it stays
    // binary in the JSON.
    return BinarySerializationHelpers::createBinaryEnvelope ({});
}

// The type marker alone separates a tree from a plain object; its value is not looked at here. An
// object whose marker is empty text passes this test but is refused in fromJsonInternal.
bool isTreeObject (const juce::var& value)
{
    auto* object = value.getDynamicObject();
    return object != nullptr && object->hasProperty (typeMarkerId());
}

bool isPlainPropertyKey (const juce::String& key)
{
    // Called for every key of every loaded object: one table look-up per
    // character instead of a search of the character list.
    static const auto allowed = []
    {
        // Indexed by character code, with 128 entries: the allowed list must stay pure ASCII, or
        // the fill loop would write past the table.
        std::array<bool, 128> table {};
        for (const char* c = kIdentifierCharacters; *c != 0; ++c)
            table[(unsigned char) *c] = true;
        return table;
    }();

    if (key.isEmpty())
        return false;

    for (auto p = key.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // The range test has to come first, since it keeps the index inside the table. Any
        // non-ASCII character therefore makes the key need encoding.
        if (c >= 128 || ! allowed[(size_t) c])
            return false;
    }

    return true;
}

/** "__k_" followed by the key's UTF-8 bytes as lower-case hexadecimal pairs. */
juce::String encodePropertyKey (const juce::String& key)
{
    return hexEncodedWithPrefix (kEncodedKeyPrefix, key);
}

//==============================================================================
// toJson

struct Frame
{
    juce::ValueTree tree;
    // Levels below the root, which is 0; compared with maxDepth before any work is done on the
    // frame.
    int depth = 0;
    // Set once the type and properties are written, so that returning to this frame after a child
    // does not write them again.
    bool started = false;
    juce::DynamicObject::Ptr object;
    // Finished children wait here until the last one is done, because only then is it known
    // whether a type needs a single object or an array.
    std::map<juce::String, std::vector<juce::var>> childrenByType;
    // Where to resume in the tree's children after a nested child has been finished.
    int nextChild = 0;
};

/** Creates the frame's object with its type and properties. */
void beginTreeObject (Frame& frame)
{
    const auto& tree = frame.tree;

    frame.object = new juce::DynamicObject();
    frame.object->setProperty (typeMarkerId(), tree.getType().toString());

    // Rebuilds what fromJsonInternal stored: a key "é" was saved as property "__k_c3a9", and the
    // map holds "__k_c3a9" -> "é", so the property is written under "é" again.
    std::map<juce::String, juce::String> originalKeys; // encoded name -> original key
    juce::var userOrigKeys;
    bool hasUserOrigKeys = false;

    if (tree.hasProperty (origKeysId()))
    {
        const auto decoded = decodeValueFromXml (tree.getProperty (origKeysId()));

        if (auto* map = decoded.getDynamicObject())
        {
            for (const auto& entry : map->getProperties())
            {
                // This entry is no renamed key: it carries a value that the tree held under the
                // rename map's own name before the map took its place.
                if (entry.name == juce::StringRef (kUserOrigKeysMarker))
                {
                    userOrigKeys = entry.value;
                    hasUserOrigKeys = true;
                }
                else
                {
                    originalKeys[entry.name.toString()] = entry.value.toString();
                }
            }
        }
    }

    // If the property did not decode to an object with entries, it is ordinary data and the loop
    // below writes it like any other.
    const bool origKeysIsRenameMap = ! originalKeys.empty() || hasUserOrigKeys;

    for (int i = 0; i < tree.getNumProperties(); ++i)
    {
        const auto name = tree.getPropertyName (i);

        if (origKeysIsRenameMap && name == origKeysId())
            continue;

        auto value = envelopeIfBinary (decodeValueFromXml (tree.getProperty (name)));

        if (! originalKeys.empty())
        {
            const auto found = originalKeys.find (name.toString());

            if (found != originalKeys.end())
            {
                frame.object->setProperty (identifierFor (found->second), std::move (value));
                continue;
            }
        }

        frame.object->setProperty (name, std::move (value));
    }

    // Puts the displaced value back under the reserved name, which the loop above skipped.
    if (hasUserOrigKeys)
        frame.object->setProperty (origKeysId(), userOrigKeys);

    frame.started = true;
    frame.nextChild = 0;
}

/** The compact form of a parameter list: one {"value": v} per accepted parameter,
    keyed by its id, then "$$type$$". */
juce::var makeParameterListObject (const juce::ValueTree& list)
{
    auto* object = new juce::DynamicObject();
    juce::var result (object);

    for (int i = 0; i < list.getNumChildren(); ++i)
    {
        const auto child = list.getChild (i);
        juce::String id;

        // Two shapes are accepted: a parameter-typed child that names its id in a property, or a
        // childless node that has a value and whose own type is the id. Other children are left
        // out of the compact form.
        if (ParameterSerializationHelpers::isParamType (child.getType()))
            id = child.getProperty (paramIdPropertyId()).toString();
        else if (child.hasProperty (paramValuePropertyId()) && child.getNumChildren() == 0)
            id = child.getType().toString();
        else
            continue;

        auto* entry = new juce::DynamicObject();
        juce::var entryVar (entry);
        entry->setProperty (paramValuePropertyId(), envelopeIfBinary (child.getProperty (paramValuePropertyId())));

        // Two parameters with the same id share one key, and the later one's value stays.
        object->setProperty (identifierFor (id), entryVar);
    }

    // Written last, so that a parameter whose id equals the marker text cannot replace the list's
    // type.
    object->setProperty (typeMarkerId(), list.getType().toString());
    return result;
}

/** Sets one key per child type, in the map's order. */
void finishTreeObject (Frame& frame)
{
    // Children A1, B1, A2 become "A": [A1, A2] and "B": B1. Order within a type is kept, but the
    // order between different types is not recorded.
    for (auto& [typeName, forms] : frame.childrenByType)
    {
        if (forms.size() == 1)
        {
            frame.object->setProperty (juce::Identifier (typeName), std::move (forms.front()));
        }
        else
        {
            juce::Array<juce::var> array;
            array.ensureStorageAllocated ((int) forms.size());

            for (auto& form : forms)
                array.add (std::move (form));

            frame.object->setProperty (juce::Identifier (typeName), juce::var (std::move (array)));
        }
    }
}

//==============================================================================
// fromJson

void measureDepth (const juce::var& value, int depth, int maxDepth, bool& exceeded)
{
    // Walks the JSON depth first and sets exceeded as soon as a limit is broken; the flag then
    // stops all outer loops. It never goes more than one level past maxDepth, which bounds its own
    // recursion as well.
    if (exceeded)
        return;

    if (depth > maxDepth)
    {
        exceeded = true;
        return;
    }

    // An array counts as a level of its own. A child inside an array under the root is at depth 2
    // here but at depth 1 in fromJsonInternal, so this count is never the smaller one.
    if (auto* array = value.getArray())
    {
        for (const auto& element : *array)
        {
            measureDepth (element, depth + 1, maxDepth, exceeded);

            if (exceeded)
                return;
        }
    }
    else if (auto* object = value.getDynamicObject())
    {
        // A tree object with too many keys is refused through the same flag; plain objects have no
        // such limit. The size comparison comes first because it is the cheaper test.
        if (object->getProperties().size() > kMaxTreeObjectKeys && isTreeObject (value))
        {
            exceeded = true;
            return;
        }

        for (const auto& entry : object->getProperties())
        {
            measureDepth (entry.value, depth + 1, maxDepth, exceeded);

            if (exceeded)
                return;
        }
    }
}

// Declared ahead because readParameterList and fromJsonInternal call each other.
juce::ValueTree fromJsonInternal (const juce::var& json, int depth, int maxDepth);

/** The identifier of a tree type. A document repeats a few type names over and
    over ("connection", "LumoraNode", ...), and making an identifier from text looks
    it up in JUCE's shared string pool under its lock, so the last few are kept per
    thread. */
juce::Identifier typeIdentifierFor (const juce::String& typeName)
{
    struct Entry
    {
        juce::String name;
        juce::Identifier id;
    };

    constexpr std::size_t slots = 8;
    thread_local std::array<Entry, slots> recent;
    thread_local std::size_t nextSlot = 0;

    // A slot not yet filled has an invalid identifier and is passed over.
    for (const auto& entry : recent)
        if (entry.id.isValid() && entry.name == typeName)
            return entry.id;

    juce::Identifier id (typeName);
    recent[nextSlot] = { typeName, id };
    // Slots are replaced in turn: after slot 7 comes (7 + 1) % 8 = 0, so a ninth different name
    // overwrites the first. A hit does not change the order.
    nextSlot = (nextSlot + 1) % slots;
    return id;
}

// An element that is no tree comes back as an invalid one and is dropped here, while its siblings
// still load.
void appendIfValid (juce::ValueTree& parent, juce::ValueTree child)
{
    if (child.isValid())
        parent.appendChild (child, nullptr);
}

juce::ValueTree readParameterList (juce::ValueTree tree, juce::DynamicObject& object, int depth, int maxDepth)
{
    for (const auto& entry : object.getProperties())
    {
        if (entry.name == typeMarkerId())
            continue;

        // A key that is itself a parameter type holds full tree objects instead of one compact
        // entry. toJson writes this shape when the root is a parameter list, since only nested
        // lists get the compact form.
        if (ParameterSerializationHelpers::isParamType (entry.name))
        {
            if (auto* array = entry.value.getArray())
            {
                for (const auto& element : *array)
                    appendIfValid (tree, fromJsonInternal (element, depth + 1, maxDepth));
            }
            else if (entry.value.getDynamicObject() != nullptr)
            {
                appendIfValid (tree, fromJsonInternal (entry.value, depth + 1, maxDepth));
            }

            continue;
        }

        // The key is stored as a property value, not as a property name, so it needs no encoding
        // whatever characters it contains.
        juce::ValueTree parameter (canonicalParamTypeId());
        parameter.setProperty (paramIdPropertyId(), entry.name.toString(), nullptr);

        auto* valueObject = entry.value.getDynamicObject();
        // Both "gain": {"value": 0.5} and the bare "gain": 0.5 give a parameter "gain" with value
        // 0.5.
        const bool wrapped = valueObject != nullptr && valueObject->hasProperty (paramValuePropertyId());
        parameter.setProperty (paramValuePropertyId(),
                               wrapped ? valueObject->getProperty (paramValuePropertyId()) : entry.value,
                               nullptr);

        tree.appendChild (parameter, nullptr);
    }

    return tree;
}

juce::ValueTree fromJsonInternal (const juce::var& json, int depth, int maxDepth)
{
    if (depth > maxDepth || ! isTreeObject (json))
        return {};

    auto* object = json.getDynamicObject();
    const auto typeName = object->getProperty (typeMarkerId()).toString();

    if (typeName.isEmpty())
        return {};

    juce::ValueTree tree (typeIdentifierFor (typeName));

    // In a parameter list the keys are ids rather than properties, so none of the rules below
    // apply to it.
    if (ParameterSerializationHelpers::isParametersType (tree.getType()))
        return readParameterList (tree, *object, depth, maxDepth);

    std::vector<std::pair<juce::String, juce::String>> encodedKeys; // encoded name, original key

    for (const auto& entry : object->getProperties())
    {
        if (entry.name == typeMarkerId())
            continue;

        const auto key = entry.name.toString();
        juce::Identifier propertyName = entry.name;

        if (! isPlainPropertyKey (key))
        {
            const auto encoded = encodePropertyKey (key);
            propertyName = juce::Identifier (encoded);
            encodedKeys.emplace_back (encoded, key);
        }

        const auto& value = entry.value;

        // Tested before the other object cases. An envelope that fails to decode leaves the
        // property out altogether.
        if (BinarySerializationHelpers::isBinaryEnvelope (value))
        {
            bool ok = false;
            auto block = BinarySerializationHelpers::decodeBinaryEnvelope (value, ok);

            if (ok)
                tree.setProperty (propertyName, juce::var (std::move (block)), nullptr);

            continue;
        }

        // Has to come before the tree and array tests: custom data that happens to contain a type
        // marker must stay one value and not turn into children. The original key is compared, not
        // its encoded form.
        if (key == kCustomDataKey && (value.isObject() || value.isArray()))
        {
            tree.setProperty (propertyName, juce::String (kCustomJsonPrefix) + juce::JSON::toString (value), nullptr);
            continue;
        }

        if (isTreeObject (value))
        {
            appendIfValid (tree, fromJsonInternal (value, depth + 1, maxDepth));
            continue;
        }

        if (auto* array = value.getArray())
        {
            // The first element decides for the whole array. [tree, 5] appends the tree and drops
            // the 5, while [5, tree] is stored whole as a property, as is an empty array.
            if (! array->isEmpty() && isTreeObject (array->getReference (0)))
            {
                for (const auto& element : *array)
                    appendIfValid (tree, fromJsonInternal (element, depth + 1, maxDepth));
            }
            else
            {
                tree.setProperty (propertyName, encodeArrayVarForStorage (value), nullptr);
            }

            continue;
        }

        tree.setProperty (propertyName, value, nullptr);
    }

    if (! encodedKeys.empty())
    {
        auto* renameMap = new juce::DynamicObject();
        juce::var renameMapVar (renameMap);

        for (const auto& [encoded, original] : encodedKeys)
            renameMap->setProperty (juce::Identifier (encoded), original);

        // The map is about to take over this property, so a value already there is moved into it
        // under a marker key, from which beginTreeObject restores it. This must happen before the
        // setProperty below.
        if (tree.hasProperty (origKeysId()))
            renameMap->setProperty (kUserOrigKeysMarker, tree.getProperty (origKeysId()));

        tree.setProperty (origKeysId(), juce::String (kOrigKeysJsonPrefix) + juce::JSON::toString (renameMapVar), nullptr);
    }

    return tree;
}
} // namespace

//==============================================================================
juce::var ValueTreeJsonConverter::toJson (const juce::ValueTree& tree, int maxDepth)
{
    if (! tree.isValid())
        return {};

    // Nested trees use this vector instead of the call stack, so tree depth does not consume call
    // stack during the walk.
    std::vector<Frame> stack;
    stack.emplace_back();
    stack.back().tree = tree;

    for (;;)
    {
        auto* top = &stack.back();

        // Checked before the frame's properties are converted. One branch that is too deep voids
        // the whole result, so a caller gets either the full tree or a void value.
        if (top->depth > maxDepth)
            return {}; // nothing partial

        if (! top->started)
            beginTreeObject (*top);

        bool descended = false;

        while (top->nextChild < top->tree.getNumChildren())
        {
            // The index advances before a frame is pushed, because top is no longer valid after
            // that; the outer loop fetches it afresh.
            auto child = top->tree.getChild (top->nextChild++);

            if (ParameterSerializationHelpers::isParametersType (child.getType()))
            {
                // Converted on the spot without a frame, so a parameter list is not counted
                // against maxDepth.
                top->childrenByType[child.getType().toString()].push_back (makeParameterListObject (child));
                continue;
            }

            Frame frame;
            frame.tree = std::move (child);
            frame.depth = top->depth + 1;
            stack.push_back (std::move (frame)); // invalidates top
            descended = true;
            break;
        }

        if (descended)
            continue;

        finishTreeObject (*top);

        // The var takes its own reference to the object, and the type name is copied, before
        // pop_back destroys the frame that holds both.
        juce::var finished (top->object.get());
        const auto typeName = top->tree.getType().toString();
        stack.pop_back();

        if (stack.empty())
            return finished;

        stack.back().childrenByType[typeName].push_back (std::move (finished));
    }
}

juce::ValueTree ValueTreeJsonConverter::fromJson (const juce::var& json, int maxDepth)
{
    if (! isTreeObject (json))
        return {};

    bool exceeded = false;
    // Measuring first makes a refusal complete: fromJsonInternal on its own would drop only the
    // branches that are too deep and return the rest as if it were everything.
    measureDepth (json, 0, maxDepth, exceeded);

    if (exceeded)
        return {};

    return fromJsonInternal (json, 0, maxDepth);
}
} // namespace LumoraSerialization
