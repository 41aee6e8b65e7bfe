/*
 * Checks the scan that measures how deeply JSON text is nested and the parser that applies limits
 * on depth, size and number of names before handing out a juce::var. A failed parse has to leave
 * the result void and explain itself in the error string. Where the parser should agree with
 * JUCE's reader, the same text goes through both or the expected text is in JUCE's form. Two
 * helpers, canonical and shape, turn whole trees into text, so that one comparison covers values,
 * kinds and the order of keys.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraJson.h"

using lumora::json::exceedsNestingDepth;
using lumora::json::kMaxNestingDepth;
using lumora::json::measureNestingDepth;
using lumora::json::parseUntrusted;

namespace
{
juce::String repeated (const char* text, int times)
{
    return juce::String::repeatedString (text, times);
}

/** `levels` arrays inside each other, the innermost holding `inner` (may be empty). */
juce::String nestedArrays (int levels, const juce::String& inner = {})
{
    // The deepest level depends on inner: three empty arrays "[[[]]]" reach level 2, while
    // "[[[1]]]" reaches level 3 because the number sits inside the last array.
    return repeated ("[", levels) + inner + repeated ("]", levels);
}
} // namespace

TEST (LumoraJsonDepth, MeasuresValueLevelsOutsideStrings)
{
    struct Case
    {
        const char* text;
        int depth;
    };

    // The result is the level of the deepest value, with the root at 0 and -1 for text without any
    // value. In {"a": [1, {"b": 2}]} the object is at 0, the array at 1, the inner object at 2 and
    // the number 2 at 3. An empty container adds no level beyond its own, which is why "[]" gives
    // 0 and "[1]" gives 1.
    const Case cases[] = {
        { "", -1 },
        { "  \n\t ", -1 },
        { "5", 0 },
        { "[]", 0 },
        { "[1]", 1 },
        { "{}", 0 },
        { R"({"a": 1})", 1 },
        { R"({"a": [1, {"b": 2}]})", 3 },
        { R"([[], [[]], 1])", 2 },
        // Brackets inside strings do not count, escapes included.
        { R"(["[[[[", "{{{{"])", 1 },
        { R"(["\"[[[", 1])", 1 },
        { R"(["\\", [1]])", 2 },
        { R"({"[[[": "]]]]]]"})", 1 },
        // JUCE's reader also takes single-quoted strings.
        { R"(['[[[', 1])", 1 },
        { R"(["it's [", [2]])", 2 },
        // Stray closing brackets never make the count negative.
        { "]]]][1]", 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (measureNestingDepth (juce::String::fromUTF8 (c.text)), c.depth) << c.text;
}

TEST (LumoraJsonDepth, MultiByteTextDoesNotConfuseTheScan)
{
    // One bracket stands between two multi-byte characters inside a string. The scan has to stay
    // in step with the characters to skip it and still find the closing quote. The levels are
    // object 0, array 1, object 2 and the number at 3.
    const auto text = juce::String::fromUTF8 ("{\"n\u00e4me\": [\"\u00fc[\u20ac\", {\"\U0001F600\": 1}]}");
    EXPECT_EQ (measureNestingDepth (text), 3);
}

TEST (LumoraJsonDepth, StopsEarlyAtTheLimit)
{
    const auto text = nestedArrays (100000);
    // With a limit of 10 the scan stops at the first level beyond it and returns 11, although the
    // real depth is 99999. The result is therefore exact only up to the limit and otherwise just
    // says "too deep".
    EXPECT_EQ (measureNestingDepth (text, 10), 11);
    EXPECT_TRUE (exceedsNestingDepth (text));
    EXPECT_FALSE (exceedsNestingDepth (nestedArrays (kMaxNestingDepth + 1)));
}

TEST (LumoraJsonParse, HundredThousandOpenBracketsAreRefusedWithoutCrashing)
{
    // Unclosed arrays, balanced arrays and unclosed objects must all be refused for their depth. A
    // reader that calls itself once per level could run out of stack before it ever noticed the
    // missing brackets.
    for (const auto& text : { repeated ("[", 100000), nestedArrays (100000), repeated ("{\"a\":", 100000) })
    {
        // Starting from 42 shows that a failed parse clears the result instead of leaving the old
        // value.
        juce::var out { 42 };
        juce::String error;

        EXPECT_FALSE (parseUntrusted (text, out, &error));
        EXPECT_TRUE (out.isVoid());
        EXPECT_TRUE (error.contains ("128")) << error;
        // The short form has no error channel, so a void value is its only sign of failure.
        EXPECT_TRUE (parseUntrusted (text).isVoid());
    }
}

TEST (LumoraJsonParse, BracketsInsideStringsAreNotNesting)
{
    // Ten thousand brackets are far more than the depth limit allows. The second string opens with
    // an escaped quote, so a scan that took it for the end of the string would count the brackets
    // behind it.
    const auto brackets = repeated ("[", 5000) + repeated ("{", 5000);
    const auto text = "[\"" + brackets + "\", \"\\\"" + brackets + "\"]";

    juce::var out;
    juce::String error;
    ASSERT_TRUE (parseUntrusted (text, out, &error)) << error;
    EXPECT_TRUE (error.isEmpty());

    ASSERT_TRUE (out.isArray());
    ASSERT_EQ (out.size(), 2);
    EXPECT_EQ (out[0].toString(), brackets);
    EXPECT_EQ (out[1].toString(), "\"" + brackets);
}

TEST (LumoraJsonParse, LimitIsOnTheDeepestValueLevel)
{
    struct Case
    {
        juce::String text;
        bool accepted;
    };

    // The root array is level 0, so 129 nested arrays put an empty one at level 128.
    const Case cases[] = {
        { nestedArrays (kMaxNestingDepth + 1), true },
        { nestedArrays (kMaxNestingDepth + 2), false },
        { nestedArrays (kMaxNestingDepth, "1"), true },
        { nestedArrays (kMaxNestingDepth + 1, "1"), false },
        { nestedArrays (kMaxNestingDepth + 1, "\"\""), false },
    };

    for (const auto& c : cases)
    {
        juce::var out;
        // Only the length is printed on failure, as the text is hundreds of brackets long.
        EXPECT_EQ (parseUntrusted (c.text, out), c.accepted) << c.text.length();
        EXPECT_EQ (out.isArray(), c.accepted);
    }
}

TEST (LumoraJsonParse, CustomLimit)
{
    juce::var out;
    // The number in "[[1]]" is at level 2, exactly the limit. One more array moves it to level 3.
    EXPECT_TRUE (parseUntrusted ("[[1]]", out, nullptr, 2));
    EXPECT_FALSE (parseUntrusted ("[[[1]]]", out, nullptr, 2));
}

TEST (LumoraJsonParse, BehavesLikeJuceReaderOtherwise)
{
    juce::var out;
    juce::String error;

    ASSERT_TRUE (parseUntrusted (R"({"a": [1, 2.5, "x", true, null], "b": {"c": -3}})", out, &error)) << error;
    EXPECT_EQ (juce::JSON::toString (out, true),
               juce::JSON::toString (juce::JSON::parse (R"({"a": [1, 2.5, "x", true, null], "b": {"c": -3}})"), true));
    EXPECT_TRUE (out["a"][0].isInt());
    EXPECT_TRUE (out["a"][1].isDouble());

    // Broken text and a bare value at the top fail with JUCE's message.
    for (const auto* bad : { "{\"a\": ", "[1, 2", "5", "\"text\"", "{a: 1}" })
    {
        // The value is set again in each round, so the void check cannot pass on the result of the
        // round before.
        out = 1;
        EXPECT_FALSE (parseUntrusted (bad, out, &error)) << bad;
        EXPECT_TRUE (out.isVoid());
        EXPECT_TRUE (error.isNotEmpty()) << bad;
    }
}

//==============================================================================
namespace
{
/** A value of every kind the savers write, `size` elements wide at the top. */
juce::var generatedValue (int size)
{
    juce::Array<juce::var> nodes;
    // The fixed seed makes every run produce the same numbers, so a failure can be repeated.
    juce::Random random (1234);

    for (int i = 0; i < size; ++i)
    {
        auto* node = new juce::DynamicObject();
        node->setProperty ("id", i);
        // Five thousand million does not fit an int, which forces the 64-bit kind through writer
        // and reader.
        node->setProperty ("big", (juce::int64) 5000000000LL + i);
        node->setProperty ("x", random.nextDouble() * 4000.0 - 2000.0);
        node->setProperty ("name", juce::String::fromUTF8 ("N\xc3\xa4me \"") + juce::String (i) + "\\\n\t/\x01"
                                       + juce::String::charToString ((juce::juce_wchar) 0x1f600));
        node->setProperty ("on", (i % 2) == 0);
        node->setProperty ("nothing", juce::var());

        juce::Array<juce::var> inner { 1, -2, 0.25, juce::var ("s"), juce::var (juce::Array<juce::var> { 3 }) };
        node->setProperty ("list", inner);
        // Wrapping the raw pointer in a juce::var hands it to reference counting, so nothing here
        // deletes the node.
        nodes.add (juce::var (node));
    }

    auto* root = new juce::DynamicObject();
    root->setProperty ("nodes", nodes);
    root->setProperty ("empty", juce::var (new juce::DynamicObject()));
    return juce::var (root);
}

/** JUCE's own text of a value, all on one line: equal texts mean equal values of equal kinds. */
juce::String canonical (const juce::var& value)
{
    // Up to 17 decimal places are asked for, so that small differences between doubles show up in
    // the text.
    return juce::JSON::toString (value, true, 17);
}
} // namespace

TEST (LumoraJsonParse, SaverOutputReadsBackToTheSameValue)
{
    const auto original = generatedValue (3000);

    for (const bool oneLine : { true, false })
    {
        const auto text = juce::JSON::toString (original, oneLine);
        juce::var out;
        juce::String error;

        ASSERT_TRUE (parseUntrusted (text, out, &error)) << error;
        EXPECT_EQ (canonical (out), canonical (original));

        const auto first = out["nodes"][0];
        EXPECT_TRUE (first["id"].isInt());
        EXPECT_TRUE (first["big"].isInt64());
        EXPECT_TRUE (first["x"].isDouble());
        EXPECT_TRUE (first["on"].isBool());
        EXPECT_TRUE (first["nothing"].isVoid());
        // A missing property also reads as void, so this separate check is needed to show that the
        // null was kept as a member.
        EXPECT_TRUE (first.hasProperty ("nothing"));
        EXPECT_EQ (first["name"].toString(), original["nodes"][0]["name"].toString()) << "non-BMP characters join up again";
    }
}

TEST (LumoraJsonParse, NumbersKeepJuceKindsAndNeverOverflow)
{
    struct Case
    {
        const char* text;
        const char* kind; // "int", "int64", "double" or "error"
        double value;
    };

    // An int reaches from -2147483647 to 2147483647, so -2147483648 already becomes int64. Whole
    // numbers outside the 64-bit range become doubles instead of wrapping. A result too small for
    // a double turns into 0, but one too large, such as 1e400, is an error. A zero stays 0
    // whatever its exponent. Leading zeros, a space after the minus and a bare "1." are accepted,
    // although standard JSON forbids them.
    const Case cases[] = {
        { "[0]", "int", 0.0 },
        { "[2147483647]", "int", 2147483647.0 },
        { "[-2147483647]", "int", -2147483647.0 },
        { "[2147483648]", "int64", 2147483648.0 },
        { "[-2147483648]", "int64", -2147483648.0 },
        { "[9223372036854775807]", "int64", 9223372036854775807.0 },
        { "[-9223372036854775808]", "int64", -9223372036854775808.0 },
        { "[007]", "int", 7.0 },
        { "[- 5]", "int", -5.0 },
        { "[9223372036854775808]", "double", 9223372036854775808.0 },
        { "[123456789012345678901234]", "double", 123456789012345678901234.0 },
        { "[-123456789012345678901234]", "double", -123456789012345678901234.0 },
        { "[0.5]", "double", 0.5 },
        { "[1.5e3]", "double", 1500.0 },
        { "[1E-2]", "double", 0.01 },
        { "[1.]", "double", 1.0 },
        { "[1e-5555555555]", "double", 0.0 },
        { "[0.000e99999999999]", "double", 0.0 },
        { "[1e5555555555]", "error", 0.0 },
        { "[-1e5555555555]", "error", 0.0 },
        { "[1e400]", "error", 0.0 },
        { "[1e]", "error", 0.0 },
        { "[1e+]", "error", 0.0 },
        { "[-]", "error", 0.0 },
        { "[-x]", "error", 0.0 },
        { "[12a]", "error", 0.0 },
        { "[1.5.5]", "error", 0.0 },
    };

    for (const auto& c : cases)
    {
        juce::var out;
        juce::String error;
        const bool ok = parseUntrusted (c.text, out, &error);
        const juce::String kind (c.kind);

        if (kind == "error")
        {
            EXPECT_FALSE (ok) << c.text;
            EXPECT_TRUE (error.isNotEmpty()) << c.text;
            continue;
        }

        ASSERT_TRUE (ok) << c.text << ": " << error;
        const auto& v = out[0];
        // Each kind is compared with a flag instead of merely tested for, so the two wrong kinds
        // are ruled out as well.
        EXPECT_EQ (v.isInt(), kind == "int") << c.text;
        EXPECT_EQ (v.isInt64(), kind == "int64") << c.text;
        EXPECT_EQ (v.isDouble(), kind == "double") << c.text;
        // Both sides are rounded to double in the same way. 9223372036854775807 has no exact
        // double and becomes 2^63 on either side, so the kind checks above are what separate it
        // from its successor.
        EXPECT_EQ ((double) v, c.value) << c.text;
    }

    juce::String error;
    juce::var out;
    EXPECT_FALSE (parseUntrusted ("[1e5555555555]", out, &error));
    EXPECT_TRUE (error.contains ("Number out of range")) << error;
    // The position is line and column counted from 1, and column 2 is where the number starts,
    // after the bracket.
    EXPECT_TRUE (error.startsWith ("1:2: error:")) << error;
}

TEST (LumoraJsonParse, StringsAndGrammarAsJuceReadsThem)
{
    struct Case
    {
        const char* text;
        const char* expected; // canonical text of the value, or null for an error
    };

    const Case cases[] = {
        { R"(["a\"b", 'c\'d', "\/\\\t"])", R"(["a\"b", "c'd", "/\\\t"])" },
        { R"(["\u00e4\u20AC"])", "[\"\\u00e4\\u20ac\"]" },
        { R"(["\ud83d\ude00"])", "[\"\\ud83d\\ude00\"]" },
        { R"(["\ud800x"])", "[\"\\ufffdx\"]" },
        { R"(["\q"])", R"(["q"])" },
        { R"([1, 2,])", "[1, 2]" },
        { R"({"a": 1,})", R"({"a": 1})" },
        { R"({"a": 1, "a": 2})", R"({"a": 2})" },
        { R"([1] trailing text)", "[1]" },
        { " \n ", "null" },
        { R"(["\u0000"])", nullptr },
        { R"(["\u12"])", nullptr },
        { R"(["open)", nullptr },
        { R"(["\)", nullptr },
        { R"({"": 1})", nullptr },
        { R"({'a': 1})", nullptr },
        { R"([,1])", nullptr },
        { R"([1 2])", nullptr },
        { R"({"a" 1})", nullptr },
        { R"([tru])", nullptr },
        { R"([nul)", nullptr },
        { "{", nullptr },
        { "5", nullptr },
    };

    for (const auto& c : cases)
    {
        juce::var out { 7 };
        juce::String error;
        const bool ok = parseUntrusted (juce::String::fromUTF8 (c.text), out, &error);

        if (c.expected == nullptr)
        {
            EXPECT_FALSE (ok) << c.text;
            EXPECT_TRUE (out.isVoid()) << c.text;
            EXPECT_TRUE (error.contains ("error")) << c.text << ": " << error;
            continue;
        }

        ASSERT_TRUE (ok) << c.text << ": " << error;
        EXPECT_EQ (juce::JSON::toString (out, true), juce::String (c.expected)) << c.text;
    }
}

TEST (LumoraJsonParse, SizeAndDepthLimitsNameTheSubjectAndTheFile)
{
    lumora::untrusted::ReadOptions options;
    options.maxBytes = 1024 * 1024;
    options.sourceName = "/presets/big.lumora";

    juce::var out;
    juce::String error;
    // The brackets and quotes add four bytes to the 1048576 of padding, so the text is just over
    // the limit of 1 MiB.
    const auto big = "[\"" + repeated ("x", 1024 * 1024) + "\"]";

    EXPECT_FALSE (parseUntrusted (big, out, &error, options));
    // "Preset" is the subject used when the options set none, and the source name follows in
    // parentheses.
    EXPECT_EQ (error, "Preset is larger than 1 MB (/presets/big.lumora)");

    options.maxBytes = lumora::untrusted::kDefaultMaxBytes;
    // The same text is read under the default size limit, so its size was the only obstacle.
    EXPECT_TRUE (parseUntrusted (big, out, &error, options)) << error;

    EXPECT_FALSE (parseUntrusted (nestedArrays (200), out, &error, options));
    EXPECT_EQ (error, "Preset is nested too deeply (more than 128 levels) (/presets/big.lumora)");

    // No caller can ask for trees deeper than JUCE can take apart without exhausting the stack.
    options.maxDepth = 1000000;
    // The request for a million levels is cut to the ceiling without an error. Ceiling + 1 arrays
    // put the innermost at the ceiling itself and are read, and one more array is refused.
    EXPECT_TRUE (parseUntrusted (nestedArrays (lumora::untrusted::kHardDepthCeiling + 1), out, &error, options)) << error;
    EXPECT_FALSE (parseUntrusted (nestedArrays (lumora::untrusted::kHardDepthCeiling + 2), out, &error, options));
    EXPECT_TRUE (error.contains ("nested too deeply")) << error;

    options.subject = "Crash report";
    options.sourceName = {};
    // The subject replaces "Preset" at the start of the message. The large maxDepth is still set,
    // so the ceiling is what refuses this text.
    EXPECT_FALSE (parseUntrusted (nestedArrays (100000), out, &error, options));
    EXPECT_TRUE (error.startsWith ("Crash report is nested too deeply")) << error;
}

//==============================================================================
namespace
{
/** The value with the kind of every scalar and the order of every object's keys:
    "{a=i:1;b=[s:x,d:0.5,];}". */
juce::String shape (const juce::var& value)
{
    if (auto* object = value.getDynamicObject())
    {
        juce::String text ("{");

        for (const auto& property : object->getProperties())
            text << property.name.toString() << "=" << shape (property.value) << ";";

        return text + "}";
    }

    if (auto* array = value.getArray())
    {
        juce::String text ("[");

        for (const auto& element : *array)
            text << shape (element) << ",";

        return text + "]";
    }

    // The prefix keeps apart values that print alike: the number 1 gives "i:1" and the string "1"
    // gives "s:1".
    if (value.isString()) return "s:" + value.toString();
    if (value.isInt()) return "i:" + value.toString();
    if (value.isInt64()) return "l:" + value.toString();
    if (value.isDouble()) return "d:" + value.toString();
    if (value.isBool()) return (bool) value ? "b:true" : "b:false";
    if (value.isVoid()) return "null";
    return "?";
}

/** One object of `count` different keys "k0" ... in document order, key i holding i. */
juce::String objectOfKeys (int count, int firstValue = 0)
{
    // Writing to a stream avoids copying an ever longer string for each of up to many thousand
    // keys. A count of 2 gives {"k0":0,"k1":1}.
    juce::MemoryOutputStream out;
    out << "{";

    for (int i = 0; i < count; ++i)
        out << (i > 0 ? "," : "") << "\"k" << juce::String (i) << "\":" << juce::String (firstValue + i);

    out << "}";
    return out.toString();
}
} // namespace

TEST (LumoraJsonParse, RepeatedKeysKeepTheirFirstPlaceAndTakeTheLastValue)
{
    struct Case
    {
        const char* text;
        const char* expected;   // null: refused
        bool juceReadsAlike;    // JUCE's reader gives the same (it does not join surrogate pairs)
    };

    // A repeated name keeps the place of its first appearance and takes the last value, even one
    // of another kind. With a, b, a the result is a = 3 followed by b = 2. In the nested case the
    // outer a ends at 6, the one inside o at 5 and the innermost at 4, although the objects
    // interrupt each other. Names are compared by code points without normalising: an a with a
    // combining mark differs from the single accented character, and upper case differs from
    // lower.
    const Case cases[] = {
        { R"({"a": 1, "b": 2, "a": 3})", "{a=i:3;b=i:2;}", true },
        { R"({"a": 1, "a": "1", "b": true, "a": 1})", "{a=i:1;b=b:true;}", true },
        { R"({"a": [1], "b": 0, "a": {"c": 2}})", "{a={c=i:2;};b=i:0;}", true },
        // The same name inside nested objects belongs to each object on its own.
        { R"({"a": 1, "o": {"a": 2, "o": {"a": 3, "a": 4}, "a": 5}, "a": 6})", "{a=i:6;o={a=i:5;o={a=i:4;};};}", true },
        { R"({"o": {"x": 1}, "x": 2, "o": {"x": 3}, "x": 4})", "{o={x=i:3;};x=i:4;}", true },
        { R"([{"x": 1}, {"x": 2, "x": 3}, {"y": 4, "x": 5}, {}])", "[{x=i:1;},{x=i:3;},{y=i:4;x=i:5;},{},]", true },
        // An escape and the character itself are one name; other spellings are other names.
        { "{\"\\u00e4\": 1, \"\xc3\xa4\": 2, \"a\\u0308\": 3, \"\\u00c4\": 4}",
          "{\xc3\xa4=i:2;a\xcc\x88=i:3;\xc3\x84=i:4;}", true },
        { "{\"\\ud83d\\ude00\": 1, \"\xf0\x9f\x98\x80\": 2}", "{\xf0\x9f\x98\x80=i:2;}", false },
        { "{\"\\\"\": 1, \"\\\\\": 2, \"\\\"\": 3}", "{\"=i:3;\\=i:2;}", true },
        // An empty name is refused, wherever it stands.
        { R"({"": 1})", nullptr, true },
        { R"({"a": {"b": 1, "": 2}})", nullptr, true },
    };

    for (const auto& c : cases)
    {
        const auto text = juce::String::fromUTF8 (c.text);
        juce::var out;
        juce::String error;
        const auto parsed = parseUntrusted (text, out, &error);

        juce::var juceValue;
        // JUCE's own reader gets the same text. It has to refuse the same cases, and to build the
        // same tree wherever the flag says so.
        const auto juceParsed = juce::JSON::parse (text, juceValue).wasOk();

        if (c.expected == nullptr)
        {
            EXPECT_FALSE (parsed) << c.text;
            EXPECT_TRUE (error.contains ("Invalid property name")) << c.text << ": " << error;
            EXPECT_FALSE (juceParsed) << c.text;
            continue;
        }

        ASSERT_TRUE (parsed) << c.text << ": " << error;
        EXPECT_EQ (shape (out), juce::String::fromUTF8 (c.expected)) << c.text;

        if (c.juceReadsAlike)
        {
            EXPECT_EQ (shape (out), shape (juceValue)) << c.text;
        }
    }
}

TEST (LumoraJsonParse, LargeObjectsKeepDocumentOrderAndRepeatedKeysInPlace)
{
    // 100 000 keys, then every seventh again with a new value, inside an array
    // beside a small object that shares the names.
    constexpr int count = 100000;
    juce::MemoryOutputStream text;
    // Dropping the last character removes the closing brace, so the repeated keys can be appended
    // to the same object.
    text << "[{\"k5\": \"small\", \"k1\": 0}, " << objectOfKeys (count).dropLastCharacters (1);

    // The repeats run backwards from k99999 in steps of 7 down to k4, each with its negated index
    // as value. They arrive in the opposite order to the first appearances, so a reader that moved
    // repeated keys would be found out.
    for (int i = count - 1; i >= 0; i -= 7)
        text << ",\"k" << juce::String (i) << "\":" << juce::String (-i);

    text << "}]";

    juce::var out;
    juce::String error;
    ASSERT_TRUE (parseUntrusted (text.toString(), out, &error)) << error;
    ASSERT_EQ (out.size(), 2);

    EXPECT_EQ (shape (out[0]), "{k5=s:small;k1=i:0;}");

    auto* object = out[1].getDynamicObject();
    ASSERT_NE (object, nullptr);
    const auto& properties = object->getProperties();
    // The 14286 repeated keys must not add members.
    ASSERT_EQ (properties.size(), count);

    int mismatches = 0;

    for (int i = 0; i < count; ++i)
    {
        // This picks the same indices as the loop above: for i = 4, 99995 is divisible by 7 and -4
        // is expected, while i = 5 leaves a remainder and keeps 5.
        const auto expected = (count - 1 - i) % 7 == 0 ? -i : i;

        if (properties.getName (i).toString() != "k" + juce::String (i) || ! properties.getValueAt (i).isInt()
            || (int) properties.getValueAt (i) != expected)
        {
            // At most five mismatches are reported one by one, and the count is checked once after
            // the loop, so a broken order does not flood the log.
            if (++mismatches <= 5)
                ADD_FAILURE() << "member " << i << ": " << properties.getName (i).toString() << " = "
                              << properties.getValueAt (i).toString();
        }
    }

    EXPECT_EQ (mismatches, 0);

    // The filled set answers lookups and changes as one JUCE filled itself.
    EXPECT_EQ ((int) object->getProperty ("k99999"), -99999);
    // k3 is already there, so setting it has to change the value at index 3 and leave the size
    // alone.
    object->setProperty ("k3", "three");
    EXPECT_EQ (properties.size(), count);
    EXPECT_EQ (properties.getValueAt (3).toString(), "three");
}

TEST (LumoraJsonParse, DifferentNamesAreCappedPerText)
{
    constexpr int cap = lumora::untrusted::kMaxDistinctJsonKeys;
    juce::var out;
    juce::String error;

    // As many as the cap, in one object: read.
    ASSERT_TRUE (parseUntrusted (objectOfKeys (cap), out, &error)) << error;
    EXPECT_EQ (out.getDynamicObject()->getProperties().size(), cap);

    // One more, spread over many small objects: refused at the first name past the cap.
    juce::MemoryOutputStream spread;
    spread << "[";

    // The loop includes i = cap, which makes cap + 1 different "n" names, and "same" is one more.
    // No object holds more than two names, so a count kept per object would never reach the cap.
    for (int i = 0; i <= cap; ++i)
        spread << "{\"n" << juce::String (i) << "\":0, \"same\":1},";

    spread << "]";

    EXPECT_FALSE (parseUntrusted (spread.toString(), out, &error));
    EXPECT_TRUE (error.contains ("Too many different property names")) << error;
    EXPECT_TRUE (out.isVoid());

    // Repeated names never count twice.
    juce::MemoryOutputStream repeatedNames;
    repeatedNames << "[";

    // Only 100 different names occur, but they occur more often than the cap allows for different
    // ones. Counting appearances instead of names would refuse this text.
    for (int i = 0; i < cap + 10; ++i)
        repeatedNames << "{\"k" << juce::String (i % 100) << "\":" << juce::String (i) << "},";

    repeatedNames << "]";
    ASSERT_TRUE (parseUntrusted (repeatedNames.toString(), out, &error)) << error;
    // The comma after the last object is accepted and adds no element.
    EXPECT_EQ (out.size(), cap + 10);
}
