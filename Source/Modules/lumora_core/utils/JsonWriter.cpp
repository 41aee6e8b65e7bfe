/*
 * Turns a juce::var tree into JSON text. appendValue walks the tree depth first and appends to one
 * std::string, with strings and member names going through appendQuoted and doubles through
 * doubleText. Its indent argument carries both the layout and the depth, so the two public writers
 * differ only in the value they start it with. The text becomes a juce::String once the walk is
 * over.
 */
#include "lumora_core/utils/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace lumora::json
{
namespace
{
constexpr int maxDecimalPlaces = 15;

void appendQuoted (std::string& out, const juce::String& text)
{
    out += '"';

    for (const char* p = text.toRawUTF8(); *p != 0; ++p)
    {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without this cast and
        // pass the c < 0x20 test below as a control character.
        const auto c = (unsigned char) *p;

        switch (c)
        {
            case '"':  out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;

            default:
                if (c < 0x20)
                {
                    // The escape takes six characters and a NUL, so eight bytes are enough.
                    char escaped[8];
                    std::snprintf (escaped, sizeof (escaped), "\\u%04x", (unsigned int) c);
                    out += escaped;
                }
                else
                {
                    out += (char) c; // UTF-8 sequences pass through unchanged
                }
                break;
        }
    }

    out += '"';
}

std::string doubleText (double value)
{
    if (! std::isfinite (value))
        return "null";

    char buffer[64];

    // Whole values below 1e15 keep a decimal, so 44100 gives "44100.0" and readers can still tell
    // it from an int. Larger ones take the shortest form below.
    if (value == std::trunc (value) && std::abs (value) < 1.0e15)
    {
        std::snprintf (buffer, sizeof (buffer), "%.1f", value);
        return buffer;
    }

    // Shortest text that reads back as the same double.
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value);
    std::string text (buffer, result.ptr);

    const auto point = text.find ('.');
    const bool hasExponent = text.find_first_of ("eE") != std::string::npos;

    // 0.1 + 0.2 gives "0.30000000000000004", which has 17 decimals; it is rounded to
    // "0.300000000000000" and trimmed to "0.3". Text with an exponent is left alone, since its
    // length after the point says nothing about decimal places.
    if (point != std::string::npos && ! hasExponent
        && (int) (text.size() - point - 1) > maxDecimalPlaces)
    {
        std::snprintf (buffer, sizeof (buffer), "%.*f", maxDecimalPlaces, value);
        text = buffer;

        // The limit of point + 2 keeps one digit after the point, so a value that rounds to zero
        // ends as "0.0".
        while (text.size() > point + 2 && text.back() == '0')
            text.pop_back();
    }

    return text;
}

constexpr int multiLineIndentSize = 2;

/** indent < 0 writes one line; otherwise the current nesting level's indent in
    spaces, members and elements each on a line of their own. */
void appendValue (std::string& out, const juce::var& value, int indent)
{
    if (value.isString())
    {
        appendQuoted (out, value.toString());
    }
    else if (value.isBool())
    {
        out += (bool) value ? "true" : "false";
    }
    else if (value.isInt())
    {
        out += std::to_string ((int) value);
    }
    else if (value.isInt64())
    {
        out += std::to_string ((juce::int64) value);
    }
    else if (value.isDouble())
    {
        out += doubleText ((double) value);
    }
    else if (const auto* array = value.getArray())
    {
        out += '[';
        // Passing -1 down keeps everything nested on the same line. Otherwise inner is the
        // elements' indent, while the closing bracket returns to indent.
        const int inner = indent < 0 ? -1 : indent + multiLineIndentSize;
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += indent < 0 ? ", " : ",";
            if (indent >= 0)
                out.append ("\n").append ((size_t) inner, ' ');
            appendValue (out, array->getReference (i), inner);
        }
        if (indent >= 0 && ! array->isEmpty())
            out.append ("\n").append ((size_t) indent, ' ');
        out += ']';
    }
    else if (auto* object = value.getDynamicObject())
    {
        out += '{';
        const int inner = indent < 0 ? -1 : indent + multiLineIndentSize;
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (! first)
                out += indent < 0 ? ", " : ",";
            first = false;

            if (indent >= 0)
                out.append ("\n").append ((size_t) inner, ' ');
            appendQuoted (out, property.name.toString());
            out += ": ";
            appendValue (out, property.value, inner);
        }
        // first is still true when the object had no members, which keeps "{}" on one line.
        if (indent >= 0 && ! first)
            out.append ("\n").append ((size_t) indent, ' ');
        out += '}';
    }
    else
    {
        // void, undefined, methods, binary data and foreign objects
        out += "null";
    }
}
} // namespace

juce::String toSingleLineString (const juce::var& value)
{
    std::string out;
    appendValue (out, value, -1);
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

juce::String toMultiLineString (const juce::var& value)
{
    std::string out;
    appendValue (out, value, 0);
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

juce::String formatDouble (double value)
{
    // The text holds only ASCII characters, so it needs no UTF-8 decoding.
    return doubleText (value);
}

juce::String quoteString (const juce::String& text)
{
    std::string out;
    appendQuoted (out, text);
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}
} // namespace lumora::json
