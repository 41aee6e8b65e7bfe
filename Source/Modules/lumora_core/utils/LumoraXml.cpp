#include "lumora_core/utils/LumoraXml.h"

namespace lumora::xml
{
namespace
{
bool startsWith (juce::String::CharPointerType p, const char* literal) noexcept
{
    for (; *literal != 0; ++literal, ++p)
        if (*p != (juce::juce_wchar) (unsigned char) *literal)
            return false;

    return true;
}

/** Moves past the first occurrence of `terminator`, or to the end of the text. */
void skipPast (juce::String::CharPointerType& p, const char* terminator) noexcept
{
    while (! p.isEmpty())
    {
        if (startsWith (p, terminator))
        {
            for (auto* t = terminator; *t != 0; ++t)
                ++p;

            return;
        }

        ++p;
    }
}
} // namespace

int measureElementDepth (const juce::String& text, int stopAbove) noexcept
{
    int depth = 0;
    int deepest = 0;
    auto p = text.getCharPointer();

    while (! p.isEmpty())
    {
        if (*p != '<')
        {
            ++p;
            continue;
        }

        if (startsWith (p, "<!--"))          { skipPast (p, "-->"); continue; }
        if (startsWith (p, "<![CDATA["))     { skipPast (p, "]]>"); continue; }
        if (startsWith (p, "<?"))            { skipPast (p, "?>"); continue; }
        if (startsWith (p, "<!"))            { skipPast (p, ">"); continue; }

        ++p; // past '<'
        const bool endTag = *p == '/';

        // Walk to the end of the tag, past quoted attribute values.
        juce::juce_wchar previous = 0;
        juce::juce_wchar quote = 0;

        while (! p.isEmpty())
        {
            const auto c = *p;

            if (quote != 0)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
            {
                quote = c;
            }
            else if (c == '>')
            {
                break;
            }

            if (! juce::CharacterFunctions::isWhitespace (c))
                previous = c;

            ++p;
        }

        const bool selfClosing = previous == '/';

        if (! p.isEmpty())
            ++p; // past '>'

        if (endTag)
        {
            depth = juce::jmax (0, depth - 1);
        }
        else if (! selfClosing)
        {
            deepest = juce::jmax (deepest, ++depth);

            if (deepest > stopAbove)
                return deepest;
        }
        else
        {
            deepest = juce::jmax (deepest, depth + 1);

            if (deepest > stopAbove)
                return deepest;
        }
    }

    return deepest;
}

std::unique_ptr<juce::XmlElement> parseUntrusted (const juce::String& text, int maxDepth)
{
    if (measureElementDepth (text, maxDepth) > maxDepth)
        return {};

    return juce::parseXML (text);
}
} // namespace lumora::xml
