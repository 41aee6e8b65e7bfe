#include "utils/LumoraJson.h"

#include <cstdint>

namespace lumora::json
{
int measureNestingDepth (const juce::String& text, int stopAbove) noexcept
{
    // Works on the UTF-8 bytes: every character that matters here is ASCII, and
    // the bytes of a multi-byte UTF-8 sequence never are. JUCE's reader stops at
    // the terminating zero, and so does this scan.
    const char* p = text.toRawUTF8();

    std::int64_t open = 0;     // containers open at the current position
    std::int64_t deepest = -1; // deepest value level seen so far
    char quote = 0;            // the quote character of the string being skipped

    for (;; ++p)
    {
        const char c = *p;

        if (c == 0)
            break;

        if (quote != 0)
        {
            if (c == '\\')
            {
                if (p[1] == 0)
                    break;

                ++p; // the escaped character can neither end the string nor open anything
            }
            else if (c == quote)
            {
                quote = 0;
            }

            continue;
        }

        switch (c)
        {
            case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
            case ',': case ':':
                continue;

            case ']': case '}':
                if (open > 0)
                    --open;
                continue;

            default:
                break;
        }

        // Anything else begins a value (or an object key, which sits at its value's level).
        if (open > deepest)
        {
            deepest = open;

            if (deepest > stopAbove)
                break;
        }

        if (c == '[' || c == '{')
            ++open;
        else if (c == '"' || c == '\'')
            quote = c;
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
