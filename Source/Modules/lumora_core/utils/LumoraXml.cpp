#include "lumora_core/utils/LumoraXml.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

namespace
{
using untrusted::ReadOptions;

bool isXmlSpace (unsigned char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

/** The characters JUCE's reader takes into tag and attribute names: ASCII
    letters and digits, '_', '-', ':', '.', and every non-ASCII character. */
bool isNameByte (unsigned char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || c == '_' || c == '-' || c == ':' || c == '.' || c >= 0x80;
}

/** Whether the `length` bytes at `text` are `lowerCaseLiteral`, ignoring ASCII case. */
bool equalsIgnoringAsciiCase (const char* text, const char* lowerCaseLiteral, std::size_t length) noexcept
{
    for (std::size_t i = 0; i < length; ++i)
    {
        auto c = (unsigned char) text[i];

        if (c >= 'A' && c <= 'Z')
            c = (unsigned char) (c - 'A' + 'a');

        if (c != (unsigned char) lowerCaseLiteral[i])
            return false;
    }

    return true;
}

int hexDigit (unsigned char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/** Reads XML text into the tree juce::parseXML builds (the outer element, its
    attributes, child elements, and one text element per run of text between
    markup that holds more than whitespace, CDATA sections as text elements of
    their own, comments and processing instructions left out, CR LF read as LF
    in text), but iteratively, within the bytes of the text and within limits.

    Only the five predefined entities and character references to characters
    from U+0001 to U+10FFFF outside the surrogates are expanded; a document
    type declaration, an unknown entity and an end tag that does not match its
    start tag are errors. Text after the outer element is ignored, as by JUCE. */
class XmlReader
{
public:
    XmlReader (const char* utf8, std::size_t length, int depthLimit)
        : begin (utf8), p (utf8), end (utf8 + length), maxDepth (depthLimit)
    {
    }

    std::unique_ptr<juce::XmlElement> read()
    {
        if (p == end)
        {
            fail ("not enough input");
            return nullptr;
        }

        if (end - p >= 3 && (unsigned char) p[0] == 0xef && (unsigned char) p[1] == 0xbb && (unsigned char) p[2] == 0xbf)
            p += 3;

        if (! skipProlog())
            return nullptr;

        if (startsWith ("<!DOCTYPE") || startsWith ("<!doctype"))
        {
            fail ("document type declarations are not accepted");
            return nullptr;
        }

        if (p == end || *p != '<')
        {
            fail ("no element found");
            return nullptr;
        }

        if (! readStartTag())
            return nullptr;

        while (! stack.empty())
            if (! readContent())
                return nullptr;

        return std::move (result);
    }

    juce::String error;
    bool tooDeep = false;

private:
    struct Frame
    {
        std::unique_ptr<juce::XmlElement> element;
        std::vector<std::unique_ptr<juce::XmlElement>> children;
        std::string_view name;
    };

    bool fail (const juce::String& message, const char* at = nullptr)
    {
        error = untrusted::describePosition (begin, at != nullptr ? at : p) + ": " + message;
        return false;
    }

    bool startsWith (std::string_view literal) const noexcept
    {
        return (std::size_t) (end - p) >= literal.size() && std::memcmp (p, literal.data(), literal.size()) == 0;
    }

    /** Position just past the next `terminator` from `from`, or null. */
    const char* findPast (const char* from, std::string_view terminator) const noexcept
    {
        std::string_view rest (from, (std::size_t) (end - from));
        const auto at = rest.find (terminator);
        return at == std::string_view::npos ? nullptr : from + at + terminator.size();
    }

    /** Moves past a comment or processing instruction at the read position, whose content
        the reader does not keep; `skipped` tells whether there was one. False, with the
        error set, when it is never closed. */
    bool skipCommentOrInstruction (const char* unterminatedInstruction, bool& skipped)
    {
        skipped = false;
        const bool comment = startsWith ("<!--");

        if (! comment && ! startsWith ("<?"))
            return true;

        const auto* after = comment ? findPast (p + 4, "-->") : findPast (p + 2, "?>");

        if (after == nullptr)
            return fail (comment ? "unterminated comment" : unterminatedInstruction);

        p = after;
        skipped = true;
        return true;
    }

    void skipSpace() noexcept
    {
        while (p != end && isXmlSpace ((unsigned char) *p))
            ++p;
    }

    /** Skips blanks, comments and processing instructions (the XML declaration among them). */
    bool skipProlog()
    {
        for (;;)
        {
            skipSpace();

            bool skipped = false;

            if (! skipCommentOrInstruction ("malformed header", skipped))
                return false;

            if (skipped)
                continue;

            return true;
        }
    }

    std::string_view readName() noexcept
    {
        const auto* start = p;

        while (p != end && isNameByte ((unsigned char) *p))
            ++p;

        return { start, (std::size_t) (p - start) };
    }

    /** Reads a start tag at '<': a self-closing element is added to its parent
        at once, any other one opens a level. */
    bool readStartTag()
    {
        const auto* tagStart = p++;
        skipSpace(); // JUCE's reader allows a gap after '<'

        const auto name = readName();

        if (name.empty())
            return fail ("tag name missing", tagStart);

        if ((int) stack.size() + 1 > maxDepth)
        {
            tooDeep = true;
            return false;
        }

        auto element = std::make_unique<juce::XmlElement> (juce::String::fromUTF8 (name.data(), (int) name.size()));
        std::int64_t attributes = 0;
        attributeNames.clear();

        for (;;)
        {
            skipSpace();

            if (p == end)
                return fail ("unexpected end of input in tag <" + element->getTagName() + ">", tagStart);

            if (*p == '/' && end - p >= 2 && p[1] == '>')
            {
                p += 2;
                attach (std::move (element));
                return true;
            }

            if (*p == '>')
            {
                ++p;
                Frame frame;
                frame.element = std::move (element);
                frame.name = name;
                stack.push_back (std::move (frame));
                return true;
            }

            if (! isNameByte ((unsigned char) *p))
                return fail ("illegal character found in " + element->getTagName() + ": '" + juce::String::charToString ((juce::juce_wchar) (unsigned char) *p) + "'");

            const auto* attributeStart = p;
            const auto attributeName = readName();
            skipSpace();

            if (p == end || *p != '=')
                return fail ("expected '=' after attribute '" + juce::String::fromUTF8 (attributeName.data(), (int) attributeName.size()) + "'", attributeStart);

            ++p;
            skipSpace();

            if (p == end || (*p != '"' && *p != '\''))
                return fail ("expected a quoted value for attribute '" + juce::String::fromUTF8 (attributeName.data(), (int) attributeName.size()) + "'", attributeStart);

            if (! readQuoted())
                return false;

            const auto* id = names.find (attributeName);

            if (id == nullptr)
                return fail ("too many different attribute names", attributeStart);

            // Looking an attribute up and setting it compare its name with each one already there.
            comparisons += 2 * attributes++;

            if (comparisons > untrusted::kMaxNameComparisons)
                return fail ("too many attributes", attributeStart);

            if (std::find (attributeNames.begin(), attributeNames.end(), id) != attributeNames.end())
                return fail ("duplicate attribute '" + id->toString() + "'", attributeStart);

            attributeNames.push_back (id);

            element->setAttribute (*id, juce::String::fromUTF8 (scratch.data(), (int) scratch.size()));
        }
    }

    /** Reads an attribute value at its opening quote into `scratch`. */
    bool readQuoted()
    {
        const auto quote = *p++;
        scratch.clear();

        for (;;)
        {
            const auto* run = p;

            while (p != end && *p != quote && *p != '&')
                ++p;

            scratch.append (run, (std::size_t) (p - run));

            if (p == end)
                return fail ("unmatched quotes");

            if (*p == quote)
            {
                ++p;
                return true;
            }

            bool blank = true;

            if (! readEntity (scratch, blank))
                return false;
        }
    }

    /** Expands the entity or character reference at '&' into `out`; `blank`
        is cleared when it stands for something other than whitespace. */
    bool readEntity (std::string& out, bool& blank)
    {
        const auto* start = p++;

        struct Predefined
        {
            const char* name;
            std::size_t length;
            char value;
        };

        static constexpr Predefined predefined[] = {
            { "amp;", 4, '&' }, { "quot;", 5, '"' }, { "apos;", 5, '\'' }, { "lt;", 3, '<' }, { "gt;", 3, '>' },
        };

        for (const auto& entity : predefined)
        {
            if ((std::size_t) (end - p) >= entity.length && equalsIgnoringAsciiCase (p, entity.name, entity.length))
            {
                p += entity.length;
                out.push_back (entity.value);
                blank = false;
                return true;
            }
        }

        if (p == end || *p != '#')
            return fail ("unknown entity", start);

        ++p;
        const bool hex = p != end && (*p == 'x' || *p == 'X');

        if (hex)
            ++p;

        std::uint64_t code = 0;
        int digits = 0;

        for (; p != end && *p != ';'; ++p)
        {
            const auto digit = hex ? hexDigit ((unsigned char) *p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);

            if (digit < 0 || ++digits > 10)
                return fail ("illegal character reference", start);

            code = code * (hex ? 16u : 10u) + (std::uint64_t) digit;
        }

        if (p == end || digits == 0)
            return fail ("illegal character reference", start);

        ++p; // past ';'

        if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return fail ("illegal character reference", start);

        untrusted::appendUtf8 (out, (juce::uint32) code);

        if (! (code < 0x80 && isXmlSpace ((unsigned char) code)))
            blank = false;

        return true;
    }

    /** Reads the content of the innermost open element up to and including its
        next child start tag or its own end tag. */
    bool readContent()
    {
        auto& top = stack.back();

        for (;;)
        {
            const auto* run = p;

            while (p != end && *p != '<' && *p != '&' && *p != '\r')
            {
                if (! isXmlSpace ((unsigned char) *p))
                    textUsed = true;

                ++p;
            }

            text.append (run, (std::size_t) (p - run));

            if (p == end)
                return fail ("unmatched tags");

            if (*p == '\r')
            {
                ++p;

                if (p == end || *p != '\n')
                    text.push_back ('\n');

                continue;
            }

            if (*p == '&')
            {
                bool blank = true;

                if (! readEntity (text, blank))
                    return false;

                textUsed = textUsed || ! blank;
                continue;
            }

            // Markup.
            bool skipped = false;

            if (! skipCommentOrInstruction ("unterminated processing instruction", skipped))
                return false;

            if (skipped)
                continue;

            if (startsWith ("<![CDATA["))
            {
                flushText (top);
                const auto* content = p + 9;
                const auto* after = findPast (content, "]]>");

                if (after == nullptr)
                    return fail ("unterminated CDATA section");

                top.children.emplace_back (juce::XmlElement::createTextElement (
                    juce::String::fromUTF8 (content, (int) (after - 3 - content))));
                p = after;
                continue;
            }

            if (startsWith ("</"))
            {
                flushText (top);
                const auto* tagStart = p;
                p += 2;
                const auto name = readName();
                skipSpace();

                if (p == end || *p != '>')
                    return fail ("malformed end tag", tagStart);

                ++p;

                if (name != top.name)
                    return fail ("end tag </" + juce::String::fromUTF8 (name.data(), (int) name.size())
                                            + "> does not match <" + top.element->getTagName() + ">", tagStart);

                closeTop();
                return true;
            }

            if (startsWith ("<!"))
                return fail ("markup declarations are not accepted");

            flushText (top);
            return readStartTag();
        }
    }

    void flushText (Frame& top)
    {
        if (textUsed)
            top.children.emplace_back (juce::XmlElement::createTextElement (juce::String::fromUTF8 (text.data(), (int) text.size())));

        text.clear();
        textUsed = false;
    }

    /** Gives the innermost element its children (in order, each prepended in
        constant time) and hands it to its parent. */
    void closeTop()
    {
        auto frame = std::move (stack.back());
        stack.pop_back();

        for (auto it = frame.children.rbegin(); it != frame.children.rend(); ++it)
            frame.element->prependChildElement (it->release());

        attach (std::move (frame.element));
    }

    void attach (std::unique_ptr<juce::XmlElement> element)
    {
        if (stack.empty())
            result = std::move (element);
        else
            stack.back().children.push_back (std::move (element));
    }

    const char* begin;
    const char* p;
    const char* end;
    int maxDepth;
    std::vector<Frame> stack;
    std::unique_ptr<juce::XmlElement> result;
    std::string scratch, text;
    std::vector<const juce::Identifier*> attributeNames; // of the tag being read
    bool textUsed = false;
    untrusted::NameTable names;
    std::int64_t comparisons = 0;
};
} // namespace

std::unique_ptr<juce::XmlElement> parseUntrusted (const juce::String& text, const ReadOptions& options, juce::String* error)
{
    const auto depth = untrusted::effectiveDepth (options.maxDepth, kMaxElementDepth);
    const auto length = text.getNumBytesAsUTF8();

    if (error != nullptr)
        error->clear();

    if (length > options.maxBytes)
    {
        if (error != nullptr)
            *error = untrusted::tooLargeMessage (options);

        return {};
    }

    XmlReader reader (text.toRawUTF8(), length, depth);
    auto parsed = reader.read();

    if (parsed == nullptr && error != nullptr)
        *error = reader.tooDeep ? untrusted::tooDeepMessage (options, depth)
                                : reader.error + untrusted::sourceSuffix (options);

    return parsed;
}

std::unique_ptr<juce::XmlElement> parseUntrusted (const juce::String& text, int maxDepth)
{
    ReadOptions options;
    options.maxDepth = maxDepth;
    return parseUntrusted (text, options, nullptr);
}
} // namespace lumora::xml
