#include "lumora_core/utils/LumoraJson.h"

#include <cstdint>

namespace lumora::json
{
namespace
{
enum ByteClass : unsigned char
{
    other = 0,    // begins (or continues) a value
    separator,    // whitespace, ',' and ':'
    closer,       // ']' and '}'
    opener,       // '[' and '{'
    quote,        // '"' and '\''
    terminator    // the terminating zero
};

struct ByteClasses
{
    ByteClass table[256] {};

    constexpr ByteClasses()
    {
        for (auto c : { ' ', '\t', '\n', '\r', '\v', '\f', ',', ':' })
            table[(unsigned char) c] = separator;

        table[(unsigned char) ']'] = closer;
        table[(unsigned char) '}'] = closer;
        table[(unsigned char) '['] = opener;
        table[(unsigned char) '{'] = opener;
        table[(unsigned char) '"'] = quote;
        table[(unsigned char) '\''] = quote;
        table[0] = terminator;
    }
};

constexpr ByteClasses byteClasses;

/** Skips a string literal whose opening quote has been read; returns the position
    after its closing quote, or of the terminating zero. */
const unsigned char* skipStringLiteral (const unsigned char* p, unsigned char quoteChar) noexcept
{
    for (;;)
    {
        const auto c = *p;

        if (c == quoteChar)
            return p + 1;

        if (c == 0)
            return p;

        if (c == '\\')
        {
            if (p[1] == 0)
                return p + 1;

            p += 2; // the escaped character can neither end the string nor open anything
            continue;
        }

        ++p;
    }
}
} // namespace

int measureNestingDepth (const juce::String& text, int stopAbove) noexcept
{
    // Works on the UTF-8 bytes: every character that matters here is ASCII, and
    // the bytes of a multi-byte UTF-8 sequence never are. JUCE's reader stops at
    // the terminating zero, and so does this scan.
    auto* p = reinterpret_cast<const unsigned char*> (text.toRawUTF8());

    std::int64_t open = 0;     // containers open at the current position
    std::int64_t deepest = -1; // deepest value level seen so far

    for (;;)
    {
        const auto c = *p++;
        const auto kind = byteClasses.table[c];

        if (kind == separator)
            continue;

        if (kind == terminator)
            break;

        if (kind == closer)
        {
            if (open > 0)
                --open;

            continue;
        }

        // Anything else begins a value (or an object key, which sits at its value's level).
        if (open > deepest)
        {
            deepest = open;

            if (deepest > stopAbove)
                break;
        }

        if (kind == opener)
            ++open;
        else if (kind == quote)
            p = skipStringLiteral (p, c);
    }

    return (int) juce::jmin<std::int64_t> (deepest, std::numeric_limits<int>::max());
}

bool exceedsNestingDepth (const juce::String& text, int maxDepth) noexcept
{
    return measureNestingDepth (text, maxDepth) > maxDepth;
}

bool parseUntrusted (const juce::String& text, juce::var& out, juce::String* error, int maxDepth)
{
    out = juce::var();

    if (exceedsNestingDepth (text, maxDepth))
    {
        if (error != nullptr)
            *error = "JSON text nests deeper than " + juce::String (maxDepth) + " levels";

        return false;
    }

    juce::var parsed;
    const auto result = juce::JSON::parse (text, parsed);

    if (result.failed())
    {
        if (error != nullptr)
            *error = result.getErrorMessage();

        return false;
    }

    out = std::move (parsed);

    if (error != nullptr)
        error->clear();

    return true;
}

juce::var parseUntrusted (const juce::String& text)
{
    juce::var parsed;
    parseUntrusted (text, parsed);
    return parsed;
}
} // namespace lumora::json
