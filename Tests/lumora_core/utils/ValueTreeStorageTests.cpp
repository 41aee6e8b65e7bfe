/*
 * Tests how juce::var values and whole ValueTrees become text that XML can hold, and how they are
 * read back. Sanitising writes arrays, objects and binary blocks as strings that begin with a kind
 * prefix, and decoding picks its reader from that prefix. JSON that can't be parsed comes back as
 * the unchanged string, while bad binary text gives an empty block. Inner containers become
 * prefixed strings inside the outer JSON, so decoding walks the parsed result again, down to a
 * level limit. For a tree the order is sanitise, write XML, read XML, decode, and both tree calls
 * change the tree they are given.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/ValueTreeStorage.h"

using namespace LumoraSerialization;

namespace
{
// One-line JSON lets a whole nested value be compared with a literal. The spacing is part of the
// match: there is a blank after each comma, as in [1, "a"].
juce::String compactJson (const juce::var& value)
{
    return juce::JSON::toString (value, true);
}

juce::MemoryBlock bytes (std::initializer_list<int> values)
{
    juce::MemoryBlock block;

    for (auto v : values)
    {
        // The cast keeps the low eight bits, so 255 is stored as the byte 0xFF even where char is
        // signed.
        const auto byte = (char) v;
        block.append (&byte, 1);
    }

    return block;
}

juce::var arrayOf (std::initializer_list<juce::var> values)
{
    return juce::var (juce::Array<juce::var> (values));
}

// A void size or data leaves that property out altogether, which is how the tests build an
// envelope with a missing field. Passing {} gives such a void var.
juce::var makeEnvelope (const juce::var& type, const juce::var& encoding, const juce::var& size, const juce::var& data)
{
    auto* object = new juce::DynamicObject();
    // The var takes a reference to the new object before it is filled, so the object is owned from
    // here on and freed with the last var that refers to it.
    juce::var result (object);
    object->setProperty ("__type", type);
    object->setProperty ("encoding", encoding);

    if (! size.isVoid())
        object->setProperty ("size", size);

    if (! data.isVoid())
        object->setProperty ("data", data);

    return result;
}

// Counts property changes in the tree it listens to. A listener on a root also hears changes in
// its descendants, so one counter covers the whole tree.
struct PropertyChangeCounter : juce::ValueTree::Listener
{
    int changes = 0;
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override { ++changes; }
};
} // namespace

//==============================================================================
TEST (ValueTreeStorage, EncodeArrayAndObject)
{
    EXPECT_EQ (encodeArrayVarForStorage (juce::Array<juce::var>()).toString(), "__lumora_json_array__:[]");
    // Values that are not arrays pass through with their type intact, so callers need not check
    // the kind first.
    EXPECT_TRUE (encodeArrayVarForStorage (5).isInt());
    EXPECT_EQ ((int) encodeArrayVarForStorage (5), 5);
    EXPECT_EQ (encodeArrayVarForStorage ("text").toString(), "text");

    const auto encodedArray = encodeArrayVarForStorage (arrayOf ({ 1, "a" })).toString();
    ASSERT_TRUE (encodedArray.startsWith ("__lumora_json_array__:"));
    EXPECT_EQ (compactJson (juce::JSON::parse (encodedArray.fromFirstOccurrenceOf (":", false, false))), "[1, \"a\"]");

    auto* object = new juce::DynamicObject();
    juce::var objectVar (object);
    const auto emptyObject = encodeObjectVarForStorage (objectVar).toString();
    ASSERT_TRUE (emptyObject.startsWith ("__lumora_json_object__:"));
    // 23 is the length of the object prefix including its colon, so the substring starts at the
    // JSON itself. The pointer is asserted before the next line dereferences it.
    ASSERT_NE (juce::JSON::parse (emptyObject.substring (23)).getDynamicObject(), nullptr);
    EXPECT_EQ (juce::JSON::parse (emptyObject.substring (23)).getDynamicObject()->getProperties().size(), 0);
    // objectVar refers to the same object, so the next encoding sees the new property without the
    // var being rebuilt.
    object->setProperty ("k", 2);
    const auto encodedObject = encodeObjectVarForStorage (objectVar).toString();
    ASSERT_TRUE (encodedObject.startsWith ("__lumora_json_object__:"));
    EXPECT_EQ ((int) juce::JSON::parse (encodedObject.fromFirstOccurrenceOf (":", false, false))["k"], 2);

    // Arrays count as objects for the object encoding.
    EXPECT_TRUE (encodeObjectVarForStorage (arrayOf ({ 1 })).toString().startsWith ("__lumora_json_object__:"));
    EXPECT_TRUE (encodeObjectVarForStorage (1.5).isDouble());
}

TEST (ValueTreeStorage, SanitizeKinds)
{
    EXPECT_EQ (sanitizeVarForXml (juce::var()).toString(), "");
    // Void and undefined become a real empty string, not another void, so the difference between
    // "no value" and "empty text" is lost in storage.
    EXPECT_TRUE (sanitizeVarForXml (juce::var()).isString());
    EXPECT_TRUE (sanitizeVarForXml (juce::var::undefined()).isString());
    EXPECT_TRUE (sanitizeVarForXml (7).isInt());
    // The cast binds before the shift, so the shift is done in 64 bits; 1 << 40 would not fit an
    // int.
    EXPECT_TRUE (sanitizeVarForXml ((juce::int64) 1 << 40).isInt64());
    EXPECT_TRUE (sanitizeVarForXml (true).isBool());
    EXPECT_TRUE (sanitizeVarForXml (0.25).isDouble());
    // A string that already carries a prefix is passed on untouched, even with broken JSON behind
    // it. Sanitising neither checks it nor adds a second prefix.
    EXPECT_EQ (sanitizeVarForXml ("__lumora_json_array__:[1").toString(), "__lumora_json_array__:[1");

    // A function has no stored form, so it is replaced by an empty string.
    const juce::var method { juce::var::NativeFunction ([] (const juce::var::NativeFunctionArgs&) { return juce::var(); }) };
    EXPECT_EQ (sanitizeVarForXml (method).toString(), "");

    // JUCE's base64 text is the byte count, a dot and then the characters. An empty block is
    // therefore "0." and not an empty string.
    EXPECT_EQ (sanitizeVarForXml (juce::MemoryBlock()).toString(), "__lumora_binary__:0.");
    EXPECT_EQ (sanitizeVarForXml (bytes ({ 1, 2, 3 })).toString(),
               "__lumora_binary__:" + bytes ({ 1, 2, 3 }).toBase64Encoding());
}

TEST (ValueTreeStorage, NestedArraysEncodeInnerContainersAsPrefixedStrings)
{
    const auto original = arrayOf ({ 1, arrayOf ({ 2, 3 }) });
    const auto sanitised = sanitizeVarForXml (original);

    ASSERT_TRUE (sanitised.isString());
    const auto text = sanitised.toString();
    ASSERT_TRUE (text.startsWith ("__lumora_json_array__:"));

    // 22 is the length of the array prefix with its colon. Parsing the text by hand shows the
    // stored form before any nested decoding has touched it.
    const auto outer = juce::JSON::parse (text.substring (22));
    ASSERT_TRUE (outer.isArray());
    EXPECT_EQ ((int) outer[0], 1);
    ASSERT_TRUE (outer[1].isString());
    EXPECT_TRUE (outer[1].toString().startsWith ("__lumora_json_array__:"));

    // Decoding the outer array alone would leave a string at index 1. The result [1, [2, 3]] shows
    // that the inner string was decoded too, with its numbers still ints.
    const auto decoded = decodeValueFromXml (sanitised);
    EXPECT_EQ (compactJson (decoded), "[1, [2, 3]]");
    EXPECT_TRUE (decoded[1][0].isInt());
}

TEST (ValueTreeStorage, ObjectWithBinaryAndArrayWithVoidSurvive)
{
    // The block includes 0 and 255, so a reader that stopped at a zero byte or mishandled the high
    // bit would fail the comparison below.
    const auto block = bytes ({ 0, 255, 16, 32, 7 });

    auto* object = new juce::DynamicObject();
    juce::var original (object);
    object->setProperty ("a", block);
    object->setProperty ("list", arrayOf ({ juce::var(), 4 }));

    const auto sanitised = sanitizeVarForXml (original);
    ASSERT_TRUE (sanitised.toString().startsWith ("__lumora_json_object__:"));

    const auto decoded = decodeValueFromXml (sanitised);
    ASSERT_NE (decoded.getDynamicObject(), nullptr);
    ASSERT_TRUE (decoded["a"].isBinaryData());
    EXPECT_EQ (*decoded["a"].getBinaryData(), block);

    ASSERT_TRUE (decoded["list"].isArray());
    // The void element keeps its place in the list but returns as an empty string, so the 4 is
    // still found at index 1.
    EXPECT_TRUE (decoded["list"][0].isString());
    EXPECT_EQ (decoded["list"][0].toString(), "");
    EXPECT_EQ ((int) decoded["list"][1], 4);
}

// Prefixes match without regard to case, but the whole prefix must be there: one missing
// underscore makes it plain text. A known prefix with unreadable JSON gives back the complete
// stored string, prefix included, so nothing is lost.
TEST (ValueTreeStorage, DecodeByPrefix)
{
    struct Case
    {
        const char* stored;
        const char* expectedJson; // nullptr: the string comes back unchanged
    };

    const Case cases[] = {
        { "__LUMORA_JSON_ARRAY__:[1]", "[1]" },
        { "__lumora_json_array__:[1,", nullptr },
        { "__lumora_json_object__:{\"k\": [1]}", "{\"k\": [1]}" },
        { "__Lumora_Json_Object__:{\"k\": ", nullptr },
        { "__lumora_custom_json__:{\"x\": 1}", "{\"x\": 1}" },
        { "__lumora_custom_json__:{broken", nullptr },
        { "plain text", nullptr },
        { "_lumora_json_array__:[1]", nullptr },
    };

    for (const auto& c : cases)
    {
        const juce::var stored { c.stored };
        const auto decoded = decodeValueFromXml (stored);

        if (c.expectedJson == nullptr)
        {
            EXPECT_TRUE (decoded.isString()) << c.stored;
            // Compared with the stored text to show that the prefix was not stripped when parsing
            // failed.
            EXPECT_EQ (decoded.toString(), stored.toString());
        }
        else
        {
            EXPECT_EQ (compactJson (decoded), c.expectedJson) << c.stored;
        }
    }

    // A non-string passes through.
    EXPECT_TRUE (decodeValueFromXml (3).isInt());
}

TEST (ValueTreeStorage, CustomJsonIsNotDecodedFurtherButObjectJsonIs)
{
    // This text holds no quotes, so it can be placed inside a JSON string below without escaping.
    const juce::String inner = "__lumora_json_array__:[1]";
    const auto custom = decodeValueFromXml ("__lumora_custom_json__:{\"x\": \"" + inner + "\"}");
    // Behind the custom prefix the parse result is returned as it is. A string inside it that
    // looks encoded is treated as data and stays a string.
    EXPECT_TRUE (custom["x"].isString());
    EXPECT_EQ (custom["x"].toString(), inner);

    const auto object = decodeValueFromXml ("__lumora_json_object__:{\"x\": \"" + inner + "\"}");
    EXPECT_TRUE (object["x"].isArray());

    // The in-place walk decodes custom JSON strings it meets inside a value.
    juce::var walked = arrayOf ({ "__lumora_custom_json__:{\"y\": 2}", "__lumora_binary__:0." });
    // The walk replaces elements within the var it is given; the second argument is the level it
    // starts from.
    decodeNestedEncodedValuesInPlace (walked, 0);
    EXPECT_EQ ((int) walked[0]["y"], 2);
    EXPECT_TRUE (walked[1].isBinaryData());
}

TEST (ValueTreeStorage, SanitisedNestedArraysCostTwoLevelsEach)
{
    // Every array nested by sanitising is an element string, then the array parsed
    // from it. (The text roughly doubles per level through escaping, so keep it short.)
    juce::var chain = juce::Array<juce::var>();

    // Builds [7, [6, ... [1, []]]], eight arrays deep. At two levels for each nested array this
    // stays well below the limit of 64 that the next test checks.
    for (int i = 1; i < 8; ++i)
        chain = arrayOf ({ i, chain });

    const auto decoded = decodeValueFromXml (sanitizeVarForXml (chain));
    EXPECT_EQ (compactJson (decoded), compactJson (chain));
}

TEST (ValueTreeStorage, NestedDecodingStopsAtLevelSixtyFour)
{
    // A prefixed string `levels` arrays below the start of the walk.
    auto nested = [] (int levels)
    {
        // Two encoded layers: decoding the outer string gives an array whose one element is again
        // an encoded string. This allows a test to see whether the walk stopped between the two.
        juce::var value { "__lumora_json_array__:[\"__lumora_json_array__:[1]\"]" };

        for (int i = 0; i < levels; ++i)
            value = arrayOf ({ value });

        return value;
    };

    // Follows index 0 down through the wrapping arrays, undoing what nested added. The var is
    // passed by value, so the caller's variable still refers to the outermost array.
    auto innermost = [] (juce::var value, int levels)
    {
        for (int i = 0; i < levels; ++i)
            value = value[0];

        return value;
    };

    // At level 62 the string is decoded (63) and so is the string inside it (64 would stop).
    auto value = nested (62);
    decodeNestedEncodedValuesInPlace (value, 0);
    ASSERT_TRUE (innermost (value, 62).isArray());
    ASSERT_TRUE (innermost (value, 62)[0].isString());

    // One array fewer: the outer string sits at level 61, its parsed array at 62 and the inner
    // string at 63, which is still below 64, so both layers are decoded.
    value = nested (61);
    decodeNestedEncodedValuesInPlace (value, 0);
    EXPECT_EQ (compactJson (innermost (value, 61)), "[[1]]");

    // Here the outer string itself sits at level 64 and is left as text.
    value = nested (64);
    decodeNestedEncodedValuesInPlace (value, 0);
    EXPECT_TRUE (innermost (value, 64).isString());

    // 63 is the deepest level at which a string is still decoded, so this and the case above pin
    // the limit from both sides.
    value = nested (63);
    decodeNestedEncodedValuesInPlace (value, 0);
    EXPECT_TRUE (innermost (value, 63).isArray());
}

TEST (ValueTreeStorage, DeeplyNestedPayloadStaysAStringInsteadOfCrashing)
{
    // A parser that recurses once per bracket would use up the stack on this text, so it must be
    // refused before or during parsing.
    const auto deep = juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000);

    for (auto* prefix : { kJsonArrayPrefix, kJsonObjectPrefix, kCustomJsonPrefix })
    {
        const juce::var stored { juce::String (prefix) + deep };
        const auto decoded = decodeValueFromXml (stored);
        EXPECT_TRUE (decoded.isString()) << prefix;
        // The lengths are enough to show that nothing was cut off, and a failure then prints two
        // numbers instead of 200,000 brackets.
        EXPECT_EQ (decoded.toString().length(), stored.toString().length());
    }

    // The same text nested inside an otherwise valid value.
    const auto decoded = decodeValueFromXml ("__lumora_json_array__:[\"__lumora_json_array__:" + deep + "\"]");
    // Failure is confined to the value that is too deep: the outer array is still decoded and just
    // its element stays a string.
    ASSERT_TRUE (decoded.isArray());
    EXPECT_TRUE (decoded[0].isString());
}

TEST (ValueTreeStorage, BinaryStorage)
{
    // The prefix alone decides that this is binary, so an empty payload gives an empty block. Text
    // without the prefix comes back as a string.
    const auto emptyFromPrefix = decodeBinaryVarFromStorage ("__lumora_binary__:");
    ASSERT_TRUE (emptyFromPrefix.isBinaryData());
    EXPECT_EQ (emptyFromPrefix.getBinaryData()->getSize(), 0u);

    const auto block = bytes ({ 9, 8, 7, 6, 5, 4, 3 });
    const auto decoded = decodeValueFromXml (sanitizeVarForXml (block));
    ASSERT_TRUE (decoded.isBinaryData());
    EXPECT_EQ (*decoded.getBinaryData(), block);

    // Case is ignored in the prefix alone; the base64 characters after it are case-sensitive and
    // must be kept as written.
    const auto upperCase = decodeBinaryVarFromStorage ("__LUMORA_BINARY__:" + block.toBase64Encoding());
    ASSERT_TRUE (upperCase.isBinaryData());
    EXPECT_EQ (*upperCase.getBinaryData(), block);

    EXPECT_TRUE (decodeBinaryVarFromStorage ("no prefix").isString());
    EXPECT_TRUE (decodeBinaryVarFromStorage (12).isInt());
}

TEST (ValueTreeStorage, HostileBinaryCountsGiveAnEmptyBlock)
{
    // JUCE's reader allocates whatever count the text declares; these must neither
    // allocate it nor crash.
    for (const auto* payload : { "-1.ABCD", "4000000000.A", "99999999999999999999.AB", "5.AB", "x.AB", "nodot" })
    {
        // "5.AB" shows the count check: two characters carry 12 bits, enough for one whole byte
        // and not for the five declared. The others have a negative, huge or unreadable count, or
        // no dot.
        const auto decoded = decodeBinaryVarFromStorage (juce::String ("__lumora_binary__:") + payload);
        ASSERT_TRUE (decoded.isBinaryData()) << payload;
        EXPECT_EQ (decoded.getBinaryData()->getSize(), 0u) << payload;

        juce::MemoryBlock block;
        EXPECT_FALSE (readMemoryBlockText (payload, block)) << payload;
        EXPECT_EQ (block.getSize(), 0u);

        // Starts as true so that the false checked below must have been written by the decoder.
        bool ok = true;
        BinarySerializationHelpers::decodeBinaryEnvelope (makeEnvelope ("binary", "base64", {}, payload), ok);
        EXPECT_FALSE (ok) << payload;
    }

    juce::MemoryBlock block;
    // The fixed seed gives the same bytes on each run. 257 is not a multiple of three, so the last
    // group of base64 characters is only partly filled.
    juce::Random random (1234);
    juce::MemoryBlock source (257);
    random.fillBitsRandomly (source.getData(), source.getSize());
    EXPECT_TRUE (readMemoryBlockText (source.toBase64Encoding(), block));
    EXPECT_EQ (block, source);
    // block still holds 257 bytes from the read above, so a size of 0 shows that a successful read
    // replaces the old content.
    EXPECT_TRUE (readMemoryBlockText ("0.", block));
    EXPECT_EQ (block.getSize(), 0u);
}

TEST (ValueTreeStorage, BinaryEnvelope)
{
    const auto block = bytes ({ 1, 2, 3 });
    const auto envelope = BinarySerializationHelpers::createBinaryEnvelope (block);

    auto* object = envelope.getDynamicObject();
    ASSERT_NE (object, nullptr);
    // This refers to storage inside the envelope's object, so it is valid while envelope keeps
    // that object alive. The order of the four names is checked as well as their presence.
    const auto& properties = object->getProperties();
    ASSERT_EQ (properties.size(), 4);
    EXPECT_EQ (properties.getName (0).toString(), "__type");
    EXPECT_EQ (properties.getName (1).toString(), "encoding");
    EXPECT_EQ (properties.getName (2).toString(), "size");
    EXPECT_EQ (properties.getName (3).toString(), "data");
    EXPECT_EQ (envelope["__type"].toString(), "binary");
    EXPECT_EQ (envelope["encoding"].toString(), "base64");
    EXPECT_TRUE (envelope["size"].isInt64());
    EXPECT_EQ ((juce::int64) envelope["size"], 3);
    EXPECT_EQ (envelope["data"].toString(), block.toBase64Encoding());
    // An empty block is written as empty data, unlike the "0." of the prefixed form.
    EXPECT_EQ (BinarySerializationHelpers::createBinaryEnvelope ({})["data"].toString(), "");

    bool ok = false;
    EXPECT_EQ (BinarySerializationHelpers::decodeBinaryEnvelope (envelope, ok), block);
    EXPECT_TRUE (ok);

    struct Case
    {
        juce::var envelope;
        bool isEnvelope;
        bool ok;
        size_t size;
    };

    const auto data3 = block.toBase64Encoding();
    // Empty data gives an empty block whatever size says, hence 5 with "" succeeds. Otherwise a
    // size of zero or more must match: 4 against three bytes fails. A negative or absent size is
    // not compared. Type and encoding ignore case, but a missing data field, another encoding or a
    // type that is not text means it is no envelope at all.
    const Case cases[] = {
        { makeEnvelope ("binary", "base64", 5, ""), true, true, 0 },
        { makeEnvelope ("binary", "base64", 4, data3), true, false, 0 },
        { makeEnvelope ("binary", "base64", -1, data3), true, true, 3 },
        { makeEnvelope ("binary", "base64", {}, data3), true, true, 3 },
        { makeEnvelope ("BINARY", "Base64", 3, data3), true, true, 3 },
        { makeEnvelope ("binary", "base64", 3, {}), false, false, 0 },
        { makeEnvelope ("binary", "hex", 3, data3), false, false, 0 },
        { makeEnvelope (1, "base64", 3, data3), false, false, 0 },
        { juce::var ("binary"), false, false, 0 },
    };

    for (size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        EXPECT_EQ (BinarySerializationHelpers::isBinaryEnvelope (c.envelope), c.isEnvelope) << i;

        // Set to the opposite of the expected result, so a decoder that forgot to write the flag
        // would fail in both directions.
        ok = ! c.ok;
        const auto result = BinarySerializationHelpers::decodeBinaryEnvelope (c.envelope, ok);
        EXPECT_EQ (ok, c.ok) << i;
        EXPECT_EQ (result.getSize(), c.size) << i;
    }
}

//==============================================================================
TEST (ValueTreeStorage, TreeRoundTripThroughXml)
{
    const auto block = bytes ({ 42, 0, 42 });

    auto* object = new juce::DynamicObject();
    juce::var objectVar (object);
    object->setProperty ("name", "value");
    object->setProperty ("n", 3);

    juce::ValueTree root ("Root");
    root.setProperty ("array", arrayOf ({ 1, "two", arrayOf ({ 3 }) }), nullptr);
    root.setProperty ("object", objectVar, nullptr);
    root.setProperty ("blob", block, nullptr);
    root.setProperty ("plain", "text", nullptr);
    root.setProperty ("number", 1.5, nullptr);

    juce::ValueTree child ("Child");
    child.setProperty ("inner", arrayOf ({ true }), nullptr);
    root.appendChild (child, nullptr);

    // Sanitising overwrites properties in place, so it works on a copy and leaves root with its
    // real arrays, object and block.
    auto copy = root.createCopy();
    sanitizeValueTreeForXml (copy);

    // An array var also answers true to isObject, so this catches containers of both kinds that
    // were left unencoded.
    for (int i = 0; i < copy.getNumProperties(); ++i)
        EXPECT_FALSE (copy.getProperty (copy.getPropertyName (i)).isObject()) << copy.getPropertyName (i).toString();

    const auto xml = copy.createXml();
    ASSERT_NE (xml, nullptr);
    // After reading, encoded values are still prefixed text. decodeValueTreeFromXml must run
    // before they can be used as arrays, objects or blocks.
    auto restored = juce::ValueTree::fromXml (*xml);
    decodeValueTreeFromXml (restored);

    EXPECT_EQ (compactJson (restored["array"]), "[1, \"two\", [3]]");
    EXPECT_EQ (restored["object"]["name"].toString(), "value");
    EXPECT_EQ ((int) restored["object"]["n"], 3);
    ASSERT_TRUE (restored["blob"].isBinaryData());
    EXPECT_EQ (*restored["blob"].getBinaryData(), block);
    EXPECT_EQ (restored["plain"].toString(), "text");
    // The child's property shows that both sanitising and decoding go down into child nodes.
    EXPECT_EQ (compactJson (restored.getChild (0)["inner"]), "[true]");
}

TEST (ValueTreeStorage, EncodeArrayPropertiesTouchesOnlyArrays)
{
    juce::ValueTree root ("Root");
    root.setProperty ("array", arrayOf ({ 1 }), nullptr);
    root.setProperty ("blob", bytes ({ 1 }), nullptr);
    root.setProperty ("count", 2, nullptr);

    juce::ValueTree child ("Child");
    child.setProperty ("list", arrayOf ({ "x" }), nullptr);
    root.appendChild (child, nullptr);

    // Unlike sanitizeValueTreeForXml this leaves binary properties as they are, but it does
    // descend into children.
    encodeArrayPropertiesForXml (root);

    EXPECT_TRUE (root["array"].toString().startsWith ("__lumora_json_array__:"));
    EXPECT_TRUE (root["blob"].isBinaryData());
    EXPECT_TRUE (root["count"].isInt());
    EXPECT_TRUE (root.getChild (0)["list"].toString().startsWith ("__lumora_json_array__:"));
}

TEST (ValueTreeStorage, DecodeTreeNotifiesOnlyForChangedValues)
{
    juce::ValueTree root ("Root");
    root.setProperty ("a", "plain", nullptr);
    root.setProperty ("b", 5, nullptr);
    root.setProperty ("c", "__lumora_json_array__:[broken", nullptr);
    juce::ValueTree child ("Child");
    child.setProperty ("d", 1.5, nullptr);
    // root and child now share the same node, so later changes made through child are heard by a
    // listener on root.
    root.appendChild (child, nullptr);

    PropertyChangeCounter counter;
    root.addListener (&counter);

    decodeValueTreeFromXml (root);
    // Plain text, numbers and the broken array all decode to the value they already had, so no
    // change is reported.
    EXPECT_EQ (counter.changes, 0);
    EXPECT_EQ (root["c"].toString(), "__lumora_json_array__:[broken");

    child.setProperty ("e", "__lumora_json_array__:[1]", nullptr);
    // Setting "e" was itself a change and has been counted, so the counter starts again before
    // decoding.
    counter.changes = 0;
    decodeValueTreeFromXml (root);
    EXPECT_EQ (counter.changes, 1);
    EXPECT_TRUE (child["e"].isArray());

    // counter is destroyed before root, as it was declared later, so it is taken off the listener
    // list first.
    root.removeListener (&counter);
}
