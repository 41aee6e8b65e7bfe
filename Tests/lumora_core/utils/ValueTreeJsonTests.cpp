/*
 * Checks how juce::ValueTree documents become JSON and come back. Writing puts the type under
 * "$$type$$", then the properties, then the children grouped by type in code point order. Arrays,
 * binary data and keys that are not valid property names travel in encoded forms, which the other
 * direction undoes. Parameter lists have a compact form of their own, and going past a limit on
 * depth or key count makes the whole result void or invalid. The helpers at the top parse text,
 * build nested input and list keys in order, so the tests can compare layout as well as values.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/ValueTreeJson.h"
#include "lumora_core/utils/ValueTreeStorage.h"

using LumoraSerialization::ValueTreeJsonConverter;

namespace
{
juce::var parse (const juce::String& text)
{
    juce::var result;
    juce::String error;
    const bool ok = lumora::json::parseUntrusted (text, result, &error);
    EXPECT_TRUE (ok) << error << "\n" << text;
    return result;
}

juce::ValueTree fromText (const juce::String& text)
{
    return ValueTreeJsonConverter::fromJson (parse (text));
}

/** For texts deeper than the parser's own limit, to reach the converter's check. */
juce::ValueTree fromDeepText (const juce::String& text)
{
    juce::var result;
    // The fourth argument raises the parser's depth limit to 1000, so a refusal can only come from
    // fromJson.
    EXPECT_TRUE (lumora::json::parseUntrusted (text, result, nullptr, 1000));
    return ValueTreeJsonConverter::fromJson (result);
}

juce::String compactJson (const juce::var& value)
{
    // true asks JUCE for everything on one line; the expected strings rely on its spacing, such as
    // "[1, 2]".
    return juce::JSON::toString (value, true);
}

juce::StringArray keysOf (const juce::var& object)
{
    // Anything that is not an object gives an empty list. Properties keep the order in which they
    // were set, so tests can compare the layout of the output and not just its content.
    juce::StringArray keys;

    if (auto* o = object.getDynamicObject())
        for (const auto& entry : o->getProperties())
            keys.add (entry.name.toString());

    return keys;
}

juce::StringArray propertyNamesOf (const juce::ValueTree& tree)
{
    juce::StringArray names;

    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.add (tree.getPropertyName (i).toString());

    return names;
}

juce::var arrayOf (std::initializer_list<juce::var> values)
{
    return juce::var (juce::Array<juce::var> (values));
}

/** A chain of single children: the root is level 0, the deepest tree lies at `deepestLevel`. */
juce::ValueTree treeChain (int deepestLevel)
{
    // A ValueTree is a handle to shared data: current moves down the chain while root keeps
    // pointing at the top. treeChain (2) builds three trees, with level set to 1 and 2 below the
    // root.
    juce::ValueTree root ("Level");
    auto current = root;

    for (int level = 1; level <= deepestLevel; ++level)
    {
        juce::ValueTree child ("Level");
        child.setProperty ("level", level, nullptr);
        current.appendChild (child, nullptr);
        current = child;
    }

    return root;
}

/** JSON text of tree objects nested through the key "C"; the deepest object lies at
    JSON level `deepestLevel` (held in arrays when `inArrays`, two levels per tree). */
juce::String jsonChain (int treeLevels, bool inArrays)
{
    juce::String text = "{\"$$type$$\": \"Leaf\"}";

    // Wraps from the inside out. Two rounds without arrays put the Leaf object at level 2; with
    // arrays it lies at level 4, as each array adds a level.
    for (int i = 0; i < treeLevels; ++i)
        text = inArrays ? "{\"$$type$$\": \"N\", \"C\": [" + text + "]}"
                        : "{\"$$type$$\": \"N\", \"C\": " + text + "}";

    return text;
}

int chainLength (juce::ValueTree tree)
{
    // Follows first children only, on a handle passed by value, so the caller's handle does not
    // move. A tree without children gives 0.
    int levels = 0;

    while (tree.getNumChildren() > 0)
    {
        tree = tree.getChild (0);
        ++levels;
    }

    return levels;
}
} // namespace

//==============================================================================
TEST (ValueTreeJson, TreeObjectLayoutGroupsChildrenByType)
{
    juce::ValueTree root ("Root");
    root.setProperty ("a", 1, nullptr);
    root.setProperty ("b", "two", nullptr);

    // The children go in as B, A, B, so the grouping is visible: both B trees end up in one array
    // in their own order, while the single A becomes a plain object.
    juce::ValueTree b1 ("B"), a ("A"), b2 ("B");
    b1.setProperty ("n", 1, nullptr);
    a.setProperty ("n", 2, nullptr);
    b2.setProperty ("n", 3, nullptr);
    root.appendChild (b1, nullptr);
    root.appendChild (a, nullptr);
    root.appendChild (b2, nullptr);

    const auto json = ValueTreeJsonConverter::toJson (root);
    EXPECT_EQ (keysOf (json).joinIntoString (","), "$$type$$,a,b,A,B");
    EXPECT_EQ (json["$$type$$"].toString(), "Root");
    EXPECT_TRUE (json["a"].isInt());
    EXPECT_EQ (json["b"].toString(), "two");
    ASSERT_NE (json["A"].getDynamicObject(), nullptr);
    EXPECT_EQ ((int) json["A"]["n"], 2);
    ASSERT_TRUE (json["B"].isArray());
    ASSERT_EQ (json["B"].size(), 2);
    EXPECT_EQ ((int) json["B"][0]["n"], 1);
    EXPECT_EQ ((int) json["B"][1]["n"], 3);

    // The original mix of types is not restored: reading follows the keys, so A comes first and
    // the two B trees after it.
    const auto back = ValueTreeJsonConverter::fromJson (json);
    ASSERT_TRUE (back.isValid());
    ASSERT_EQ (back.getNumChildren(), 3);
    EXPECT_EQ (back.getChild (0).getType().toString(), "A");
    EXPECT_EQ ((int) back.getChild (1)["n"], 1);
    EXPECT_EQ ((int) back.getChild (2)["n"], 3);
    EXPECT_EQ (propertyNamesOf (back).joinIntoString (","), "a,b");
}

TEST (ValueTreeJson, ChildTypesAreOrderedByCodePoint)
{
    juce::ValueTree root ("Root");

    // By code point B is 66, Z is 90, the underscore 95, a 97 and b 98, so capitals come before
    // the underscore and small letters after it.
    for (auto* type : { "b", "B", "a", "_x", "Z" })
        root.appendChild (juce::ValueTree (type), nullptr);

    EXPECT_EQ (keysOf (ValueTreeJsonConverter::toJson (root)).joinIntoString (","), "$$type$$,B,Z,_x,a,b");
}

TEST (ValueTreeJson, RoundTripThroughTextKeepsKinds)
{
    juce::ValueTree root ("graph");
    root.setProperty ("int", 7, nullptr);
    root.setProperty ("double", 0.5, nullptr);
    root.setProperty ("bool", true, nullptr);
    // The hex escape ends at the first l, which is not a hex digit, so the bytes are c3 a9
    // followed by "llo".
    root.setProperty ("text", juce::String::fromUTF8 ("h\xc3\xa9llo \"quoted\""), nullptr);

    juce::ValueTree node ("node");
    node.setProperty ("id", 3, nullptr);
    juce::ValueTree state ("state");
    state.setProperty ("mode", "fast", nullptr);
    node.appendChild (state, nullptr);
    root.appendChild (node, nullptr);

    const auto text = juce::JSON::toString (ValueTreeJsonConverter::toJson (root));
    const auto back = fromText (text);

    EXPECT_TRUE (back.isEquivalentTo (root)) << text;
    // A juce::var holding 7 equals one holding 7.0, so the equivalence above does not prove that
    // the kinds survived.
    EXPECT_TRUE (back["int"].isInt());
    EXPECT_TRUE (back["double"].isDouble());
    EXPECT_TRUE (back["bool"].isBool());
}

TEST (ValueTreeJson, InvalidKeysAreEncodedAndRestored)
{
    const auto tree = fromText (R"({"$$type$$":"T","my key":1})");
    ASSERT_TRUE (tree.isValid());
    EXPECT_EQ (tree.getType().toString(), "T");
    // The key becomes "__k_" plus two hex digits for each byte: m is 6d, y is 79 and the space 20.
    EXPECT_EQ ((int) tree["__k_6d79206b6579"], 1);

    const auto origKeys = tree["$$origKeys$$"].toString();
    ASSERT_TRUE (origKeys.startsWith ("__lumora_custom_json__:"));
    // 23 is the length of "__lumora_custom_json__:"; what follows maps each encoded name to the
    // original.
    EXPECT_EQ (compactJson (parse (origKeys.substring (23))), R"({"__k_6d79206b6579": "my key"})");

    const auto json = ValueTreeJsonConverter::toJson (tree);
    EXPECT_EQ (keysOf (json).joinIntoString (","), "$$type$$,my key");
    EXPECT_EQ ((int) json["my key"], 1);

    // Non-ASCII keys are encoded byte by byte.
    const auto accented = fromText (juce::String::fromUTF8 ("{\"$$type$$\":\"T\",\"\xc3\xa9\":2}"));
    EXPECT_EQ ((int) accented["__k_c3a9"], 2);
    EXPECT_EQ (keysOf (ValueTreeJsonConverter::toJson (accented))[1], juce::String::fromUTF8 ("\xc3\xa9"));
}

TEST (ValueTreeJson, EmptyKeyIsEncodedAsBarePrefix)
{
    // JUCE's reader refuses an empty key, but a var built in code can hold one.
    auto* object = new juce::DynamicObject();
    // The var counts a reference to the object and owns it from here on; the raw pointer stays
    // usable while json lives.
    juce::var json (object);
    object->setProperty ("$$type$$", "T");
    object->setProperty (juce::Identifier(), 9);

    const auto tree = ValueTreeJsonConverter::fromJson (json);
    ASSERT_TRUE (tree.isValid());
    EXPECT_EQ ((int) tree["__k_"], 9);

    const auto back = ValueTreeJsonConverter::toJson (tree);
    // With "|" as separator the empty key shows up as the trailing bar.
    EXPECT_EQ (keysOf (back).joinIntoString ("|"), "$$type$$|");
}

TEST (ValueTreeJson, InputOrigKeysValueIsKept)
{
    // Next to an encoded key the input's own "$$origKeys$$" rides inside the rename map.
    const auto withRename = fromText (R"({"$$type$$":"T","$$origKeys$$":"mine","bad key":1,"z":2})");
    const auto map = parse (withRename["$$origKeys$$"].toString().substring (23));
    EXPECT_EQ (keysOf (map).joinIntoString (","), "__k_626164206b6579,__user_origKeys__");
    EXPECT_EQ (map["__user_origKeys__"].toString(), "mine");

    const auto json = ValueTreeJsonConverter::toJson (withRename);
    // The restored value is written after the other keys, although it came second in the text.
    EXPECT_EQ (keysOf (json).joinIntoString (","), "$$type$$,bad key,z,$$origKeys$$");
    EXPECT_EQ (json["$$origKeys$$"].toString(), "mine");

    // Without an encoded key it is an ordinary property.
    const auto plain = fromText (R"({"$$type$$":"T","$$origKeys$$":"mine"})");
    EXPECT_EQ (plain["$$origKeys$$"].toString(), "mine");
    EXPECT_EQ (ValueTreeJsonConverter::toJson (plain)["$$origKeys$$"].toString(), "mine");

    // ... except that an object there is read back as a rename table.
    auto* table = new juce::DynamicObject();
    table->setProperty ("p", "renamed key");
    juce::ValueTree tree ("T");
    tree.setProperty ("p", 1, nullptr);
    tree.setProperty ("$$origKeys$$", juce::var (table), nullptr);
    // The table renames p and is used up by that: no "$$origKeys$$" key is written.
    EXPECT_EQ (keysOf (ValueTreeJsonConverter::toJson (tree)).joinIntoString (","), "$$type$$,renamed key");
}

TEST (ValueTreeJson, CustomDataAndArrays)
{
    const auto tree = fromText (R"({"$$type$$":"T","customData":{"x":1},"other":{"x":1},
                                    "list":[1,2],"empty":[],"customNumber":5})");
    ASSERT_TRUE (tree.isValid());

    // The same object is stored in two ways: under customData as a prefixed string, under other as
    // an object. Arrays become prefixed strings, even empty ones, and a number stays a number,
    // under customData too.
    EXPECT_TRUE (tree["customData"].toString().startsWith ("__lumora_custom_json__:"));
    EXPECT_NE (tree["other"].getDynamicObject(), nullptr);
    EXPECT_TRUE (tree["list"].toString().startsWith ("__lumora_json_array__:"));
    EXPECT_EQ (tree["empty"].toString(), "__lumora_json_array__:[]");
    EXPECT_TRUE (tree["customNumber"].isInt());

    const auto customAsNumber = fromText (R"({"$$type$$":"T","customData":5})");
    EXPECT_TRUE (customAsNumber["customData"].isInt());
    EXPECT_EQ ((int) customAsNumber["customData"], 5);

    const auto json = ValueTreeJsonConverter::toJson (tree);
    EXPECT_EQ (compactJson (json["customData"]), R"({"x": 1})");
    EXPECT_EQ (compactJson (json["other"]), R"({"x": 1})");
    EXPECT_EQ (compactJson (json["list"]), "[1, 2]");
    ASSERT_TRUE (json["empty"].isArray());
    EXPECT_EQ (json["empty"].size(), 0);
}

TEST (ValueTreeJson, StoredPrefixesInAnyCaseAreWrittenDecoded)
{
    juce::ValueTree tree ("T");
    tree.setProperty ("o", "__LUMORA_JSON_OBJECT__:{\"k\": 1}", nullptr);
    tree.setProperty ("a", "__Lumora_Json_Array__:[true]", nullptr);
    tree.setProperty ("c", "__lumora_custom_json__:[\"x\"]", nullptr);
    // The text after this prefix is cut off and does not parse, so the string is written unchanged
    // rather than lost.
    tree.setProperty ("broken", "__lumora_json_array__:[1,", nullptr);

    const auto json = ValueTreeJsonConverter::toJson (tree);
    EXPECT_EQ ((int) json["o"]["k"], 1);
    EXPECT_EQ (compactJson (json["a"]), "[true]");
    EXPECT_EQ (compactJson (json["c"]), "[\"x\"]");
    EXPECT_EQ (json["broken"].toString(), "__lumora_json_array__:[1,");
}

TEST (ValueTreeJson, BinaryValues)
{
    juce::MemoryBlock block;
    // append copies one byte from the address of i, which on a little-endian machine is its low
    // byte, so the block holds 0 to 9.
    for (int i = 0; i < 10; ++i)
        block.append (&i, 1);

    juce::ValueTree tree ("T");
    tree.setProperty ("blob", block, nullptr);
    tree.setProperty ("stored", "__lumora_binary__:" + block.toBase64Encoding(), nullptr);

    const auto json = ValueTreeJsonConverter::toJson (tree);
    for (auto* key : { "blob", "stored" })
    {
        EXPECT_TRUE (BinarySerializationHelpers::isBinaryEnvelope (json[key])) << key;
        EXPECT_EQ ((juce::int64) json[key]["size"], 10) << key;
    }

    const auto back = fromText (juce::JSON::toString (json));
    ASSERT_TRUE (back["blob"].isBinaryData());
    EXPECT_EQ (*back["blob"].getBinaryData(), block);

    const auto data = block.toBase64Encoding();
    // Ten bytes with a declared size of 4 contradict each other and the property is dropped, while
    // a size of -1 is ignored and all ten bytes load. In the last entry the length sits inside the
    // data, in front of the dot as in JUCE's own base64 form, and being negative it makes the
    // property disappear.
    const auto read = fromText ("{\"$$type$$\":\"T\","
                                "\"wrongSize\":{\"__type\":\"binary\",\"encoding\":\"base64\",\"size\":4,\"data\":\"" + data + "\"},"
                                "\"negative\":{\"__type\":\"binary\",\"encoding\":\"base64\",\"size\":-1,\"data\":\"" + data + "\"},"
                                "\"empty\":{\"__type\":\"binary\",\"encoding\":\"base64\",\"size\":3,\"data\":\"\"},"
                                "\"hostile\":{\"__type\":\"binary\",\"encoding\":\"base64\",\"data\":\"-1.AAAA\"}}");
    ASSERT_TRUE (read.isValid());
    EXPECT_FALSE (read.hasProperty ("wrongSize"));
    EXPECT_FALSE (read.hasProperty ("hostile"));
    ASSERT_TRUE (read["negative"].isBinaryData());
    EXPECT_EQ (*read["negative"].getBinaryData(), block);
    ASSERT_TRUE (read["empty"].isBinaryData());
    EXPECT_EQ (read["empty"].getBinaryData()->getSize(), 0u);
}

TEST (ValueTreeJson, ParameterListCompactForm)
{
    juce::ValueTree node ("LumoraNode");
    juce::ValueTree params ("PARAMETERS");
    // Properties of the list itself do not reach the compact form; only the id and value of its
    // children do.
    params.setProperty ("ignored", 1, nullptr);

    for (auto [id, value] : { std::pair<const char*, juce::var> { "gain", 0.5 }, { "mix", 1 } })
    {
        juce::ValueTree param ("PARAM");
        param.setProperty ("id", id, nullptr);
        param.setProperty ("value", value, nullptr);
        params.appendChild (param, nullptr);
    }

    node.appendChild (params, nullptr);

    const auto json = ValueTreeJsonConverter::toJson (node);
    const auto list = json["PARAMETERS"];
    // Here the type marker comes last, unlike in ordinary tree objects.
    EXPECT_EQ (compactJson (list), R"({"gain": {"value": 0.5}, "mix": {"value": 1}, "$$type$$": "PARAMETERS"})");

    const auto back = ValueTreeJsonConverter::fromJson (json);
    const auto readList = back.getChildWithName ("PARAMETERS");
    ASSERT_TRUE (readList.isValid());
    ASSERT_EQ (readList.getNumChildren(), 2);

    for (int i = 0; i < 2; ++i)
    {
        const auto param = readList.getChild (i);
        EXPECT_EQ (param.getType().toString(), "PARAM");
        // The id comes from the key, and the type PARAM, which the JSON does not contain, is put
        // back by the reader.
        EXPECT_EQ (propertyNamesOf (param).joinIntoString (","), "id,value");
    }

    EXPECT_EQ (readList.getChild (0)["id"].toString(), "gain");
    EXPECT_DOUBLE_EQ ((double) readList.getChild (0)["value"], 0.5);
    EXPECT_EQ (readList.getChild (1)["id"].toString(), "mix");
    EXPECT_TRUE (readList.getChild (1)["value"].isInt());
}

TEST (ValueTreeJson, ParameterListAcceptanceRules)
{
    juce::ValueTree root ("Root");
    juce::ValueTree list ("parameters");

    juce::ValueTree legacy ("parameter");
    legacy.setProperty ("id", "old", nullptr);
    legacy.setProperty ("value", 2, nullptr);
    list.appendChild (legacy, nullptr);

    juce::ValueTree noValue ("PARAM");
    noValue.setProperty ("id", "none", nullptr);
    list.appendChild (noValue, nullptr);

    // Without an id the type name serves as the key. The two trees after this one are left out:
    // group has a child of its own, and noise has neither id nor value.
    juce::ValueTree byType ("threshold");
    byType.setProperty ("value", -6.0, nullptr);
    list.appendChild (byType, nullptr);

    juce::ValueTree withChildren ("group");
    withChildren.setProperty ("value", 1, nullptr);
    withChildren.appendChild (juce::ValueTree ("x"), nullptr);
    list.appendChild (withChildren, nullptr);

    list.appendChild (juce::ValueTree ("noise"), nullptr);

    juce::MemoryBlock block ("abc", 3);
    juce::ValueTree binary ("PARAM");
    binary.setProperty ("id", "blob", nullptr);
    binary.setProperty ("value", block, nullptr);
    list.appendChild (binary, nullptr);

    root.appendChild (list, nullptr);

    const auto json = ValueTreeJsonConverter::toJson (root)["parameters"];
    // Six children went in and four entries come out, in the order of the tree and not sorted. An
    // entry with an id but no value is kept.
    EXPECT_EQ (keysOf (json).joinIntoString (","), "old,none,threshold,blob,$$type$$");
    EXPECT_EQ ((int) json["old"]["value"], 2);
    EXPECT_TRUE (json["none"]["value"].isVoid());
    EXPECT_DOUBLE_EQ ((double) json["threshold"]["value"], -6.0);
    EXPECT_TRUE (BinarySerializationHelpers::isBinaryEnvelope (json["blob"]["value"]));

    // Read back: binary envelopes stay envelope objects inside parameter lists.
    const auto back = ValueTreeJsonConverter::fromJson (parse (juce::JSON::toString (ValueTreeJsonConverter::toJson (root))));
    const auto readList = back.getChildWithName ("parameters");
    ASSERT_EQ (readList.getNumChildren(), 4);
    EXPECT_EQ (readList.getChild (2)["id"].toString(), "threshold");
    EXPECT_TRUE (BinarySerializationHelpers::isBinaryEnvelope (readList.getChild (3)["value"]));

    // A root of a parameter-list type is an ordinary tree object.
    const auto rootJson = ValueTreeJsonConverter::toJson (list);
    // Nothing is left out in this form: the two PARAM trees share one key and all five types
    // appear, sorted.
    EXPECT_EQ (keysOf (rootJson).joinIntoString (","), "$$type$$,PARAM,group,noise,parameter,threshold");
}

TEST (ValueTreeJson, ParameterListReading)
{
    const auto tree = fromText (R"({"$$type$$":"Root","Parameters":{"$$type$$":"Parameters",
        "gain":{"value":0.25},
        "raw":3,
        "obj":{"other":1},
        "PARAM":[{"$$type$$":"PARAM","id":"a","value":1},{"noType":1},{"$$type$$":"PARAM","id":"b","value":2}],
        "parameter":{"$$type$$":"parameter","id":"c","value":3}}})");

    const auto list = tree.getChildWithName ("Parameters");
    ASSERT_TRUE (list.isValid());
    // gain, raw and obj give one entry each, the PARAM array two because the object without a type
    // is dropped, and parameter one: 1 + 1 + 1 + 2 + 1 = 6.
    ASSERT_EQ (list.getNumChildren(), 6);

    EXPECT_EQ (list.getChild (0)["id"].toString(), "gain");
    EXPECT_DOUBLE_EQ ((double) list.getChild (0)["value"], 0.25);
    EXPECT_EQ ((int) list.getChild (1)["value"], 3);
    // obj has no "value" key, so the whole object becomes the value; gain is unwrapped and raw is
    // taken directly.
    EXPECT_EQ ((int) list.getChild (2)["value"]["other"], 1);
    EXPECT_EQ (list.getChild (3)["id"].toString(), "a");
    EXPECT_EQ (list.getChild (4)["id"].toString(), "b");
    EXPECT_EQ (list.getChild (5).getType().toString(), "parameter");

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (list.getChild (i).getType().toString(), "PARAM");
}

TEST (ValueTreeJson, ToJsonDepthLimit)
{
    const auto atLimit = ValueTreeJsonConverter::toJson (treeChain (128));
    ASSERT_NE (atLimit.getDynamicObject(), nullptr);
    // fromJson counts JSON levels, where the "$$type$$" of the deepest object lies one further.
    EXPECT_FALSE (ValueTreeJsonConverter::fromJson (atLimit).isValid());
    // 127 is the longest chain that survives both directions: its deepest marker lies at level
    // 128.
    EXPECT_EQ (chainLength (ValueTreeJsonConverter::fromJson (ValueTreeJsonConverter::toJson (treeChain (127)))), 127);

    // One level too many makes the whole result void; nothing is cut off and returned in part.
    EXPECT_TRUE (ValueTreeJsonConverter::toJson (treeChain (129)).isVoid());
    EXPECT_TRUE (ValueTreeJsonConverter::toJson (treeChain (1000)).isVoid());
    EXPECT_TRUE (ValueTreeJsonConverter::toJson (juce::ValueTree()).isVoid());

    // The deepest object is there, not cut short.
    auto json = atLimit;
    int levels = 0;
    // Keys are case-sensitive: "Level" is the child and "level" the number stored in it. The walk
    // ends at the deepest object, where "Level" is missing.
    while (json["Level"].getDynamicObject() != nullptr)
    {
        json = json["Level"];
        ++levels;
    }
    EXPECT_EQ (levels, 128);
    EXPECT_EQ ((int) json["level"], 128);
}

TEST (ValueTreeJson, FromJsonDepthLimit)
{
    // Each tree object costs one JSON level and its "$$type$$" value lies one below it.
    const auto deepestAccepted = fromText (jsonChain (127, false));
    ASSERT_TRUE (deepestAccepted.isValid());
    EXPECT_EQ (chainLength (deepestAccepted), 127);
    EXPECT_FALSE (fromDeepText (jsonChain (128, false)).isValid());

    // Children held in arrays cost two levels per tree.
    EXPECT_EQ (chainLength (fromText (jsonChain (63, true))), 63);
    // 63 trees in arrays put the Leaf at level 126 and its marker at 127; one more tree moves the
    // marker to 129, past the limit of 128.
    EXPECT_FALSE (fromDeepText (jsonChain (64, true)).isValid());

    // A plain value at level 129 is too deep as well.
    juce::String leaf = "1";
    for (int i = 0; i < 128; ++i)
        leaf = "[" + leaf + "]";
    EXPECT_FALSE (fromDeepText ("{\"$$type$$\":\"T\",\"v\":" + leaf + "}").isValid());
    // Removing one pair of brackets leaves 127 arrays, which puts the number at level 128, the
    // deepest one allowed.
    EXPECT_TRUE (fromText ("{\"$$type$$\":\"T\",\"v\":" + leaf.substring (1, leaf.length() - 1) + "}").isValid());

    // Too deep to parse at all: the text never reaches the converter.
    juce::var refused;
    EXPECT_FALSE (lumora::json::parseUntrusted (jsonChain (128, false), refused));
}

TEST (ValueTreeJson, TreeObjectsWithMoreKeysThanTheLimitAreRefusedOtherObjectsAreNot)
{
    using LumoraSerialization::kMaxTreeObjectKeys;

    const auto objectWithKeys = [] (int keys, bool typed)
    {
        // The first key is written here, so the loop adds keys - 1 more. With keys = 3 a typed
        // object holds the marker, k0 and k1.
        juce::String text = typed ? "{\"$$type$$\":\"T\"" : "{\"first\":0";
        for (int i = 0; i < keys - 1; ++i)
            text << ",\"k" << i << "\":" << i;
        return text + "}";
    };

    // The type marker counts as a key: the limit is on the object as written.
    const auto atLimit = fromText (objectWithKeys (kMaxTreeObjectKeys, true));
    ASSERT_TRUE (atLimit.isValid());
    // The marker becomes the tree's type, not a property, hence one less than the limit.
    EXPECT_EQ (atLimit.getNumProperties(), kMaxTreeObjectKeys - 1);
    EXPECT_FALSE (fromText (objectWithKeys (kMaxTreeObjectKeys + 1, true)).isValid());

    // A child tree over the limit makes the whole document invalid.
    EXPECT_FALSE (fromText ("{\"$$type$$\":\"Root\",\"kids\":[" + objectWithKeys (kMaxTreeObjectKeys + 1, true) + "]}").isValid());

    // Plain objects (custom data) become one string property whatever their size.
    const auto custom = fromText ("{\"$$type$$\":\"T\",\"customData\":" + objectWithKeys (kMaxTreeObjectKeys + 1, false) + "}");
    ASSERT_TRUE (custom.isValid());
    EXPECT_TRUE (custom.hasProperty ("customData"));
}

TEST (ValueTreeJson, InvalidInputs)
{
    EXPECT_FALSE (ValueTreeJsonConverter::fromJson (juce::var()).isValid());
    EXPECT_FALSE (ValueTreeJsonConverter::fromJson (5).isValid());
    EXPECT_FALSE (ValueTreeJsonConverter::fromJson (arrayOf ({ 1 })).isValid());
    EXPECT_FALSE (fromText (R"({"a":1})").isValid());
    EXPECT_FALSE (fromText (R"({"$$type$$":"","a":1})").isValid());

    // Children that cannot be converted are dropped.
    const auto tree = fromText (R"({"$$type$$":"T","bad":{"$$type$$":""},"list":[{"$$type$$":"A"},5,{"$$type$$":"A"}]})");
    ASSERT_TRUE (tree.isValid());
    // The list held two A objects and a bare 5; the 5 is skipped without affecting its neighbours.
    EXPECT_EQ (tree.getNumChildren(), 2);
    EXPECT_EQ (tree.getNumProperties(), 0);
}
