/*
 * Measures how deeply JSON text nests, and reads such text into juce::var values within depth and
 * size limits. parseUntrusted checks the byte length and runs a JsonReader over the UTF-8 bytes.
 * The reader keeps open containers on its own stack, so nesting uses heap memory instead of call
 * stack. Each finished value goes to the container on top, closing the last container delivers the
 * result, and ObjectBuilder::finish must run after that. The first error ends the read and the
 * caller gets void. The depth scan shares no state with the reader but counts levels in the same
 * way.
 */
#include "lumora_core/utils/LumoraJson.h"

#include "lumora_core/utils/JsonObjectBuilder.h"
#include "lumora_core/utils/UntrustedText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace lumora::json
{
namespace
{
// The depth scan acts on these classes alone. `other` has to stay 0, so that the zero-filled table
// gives it to each byte the constructor does not set, such as letters, digits and the bytes of
// multi-byte characters.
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

    // The blanks listed here are the ones isJsonSpace accepts. Change both together, or the scan
    // and the reader would disagree on where a value begins. The casts keep the index within 0 to
    // 255 where char is signed.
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

        // The zero itself is returned, not the byte after it, so that the caller's next read meets
        // the terminator and stops.
        if (c == 0)
            return p;

        if (c == '\\')
        {
            // With a backslash as the last byte, a step of two would jump over the terminator and
            // read past the text.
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

    // For [[1]] the first bracket is a value at level 0 and opens level 1, the second sits at
    // level 1 and opens level 2, and the digit there raises the result to 2. An empty [] gives 0.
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
            // Unmatched closers must not push the count below 0, or the values after them would be
            // placed too high.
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

namespace
{
using untrusted::ReadOptions;

bool isJsonSpace (unsigned char c) noexcept
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int hexValue (unsigned char c) noexcept
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/** Reads JSON text as juce::JSON::parse does (an object or array at the top,
    single- or double-quoted strings, trailing commas, text after the top value
    ignored), but iteratively, within the bytes of the text and within limits.
    Integers that fit 32 bits become int, those that fit 64 bits int64, larger
    ones double; a number beyond the range of double is an error. A unicode escape
    pair that encodes a surrogate pair becomes one character. Objects are filled
    through an ObjectBuilder, in time linear in their keys, once the whole text
    has been read. */
class JsonReader
{
public:
    JsonReader (const char* text, std::size_t length, int depthLimit)
        : begin (text), p (text), end (text + length), maxDepth (depthLimit), objects ((std::size_t) untrusted::kMaxDistinctJsonKeys)
    {
    }

    // Each turn of the loop deals with a comma, a closer or one member of the innermost container.
    // A nested container only pushes a frame, and the next turn goes on inside it. In [1,[2]] the
    // inner array joins the outer one when its own bracket closes.
    bool read (juce::var& out)
    {
        skipSpace();

        if (p == end)
            return true; // blank text: no value, as JUCE's reader

        if (*p != '{' && *p != '[')
            return fail ("Expected '{' or '['", p);

        openContainer (*p == '{');
        ++p;

        while (! stack.empty())
        {
            // readMember may push a frame and make the vector reallocate, so this reference must
            // not be used after that call.
            auto& top = stack.back();
            skipSpace();

            if (top.afterValue)
            {
                if (p != end && *p == ',')
                {
                    ++p;
                    // A closer is accepted again in this state, which is why [1,] passes, while [1
                    // 2] fails below for want of a comma.
                    top.afterValue = false;
                    continue;
                }

                if (p != end && *p == top.closer)
                {
                    ++p;
                    closeContainer (out);
                    continue;
                }

                return fail (top.object != nullptr ? "Expected ',' or '}'" : "Expected ',' or ']'", p);
            }

            if (p != end && *p == top.closer)
            {
                ++p;
                closeContainer (out);
                continue;
            }

            // The error points at the container left open, not at the end of the text. Past this
            // test p is inside the text, which readKey relies on for its first read.
            if (p == end)
                return fail (top.object != nullptr ? "Unexpected EOF in object declaration"
                                                   : "Unexpected EOF in array declaration", top.start);

            if (top.object != nullptr && ! readKey (top))
                return false;

            if (! readMember())
                return false;
        }

        objects.finish();
        return true;
    }

    juce::String error;
    bool tooDeep = false;

private:
    // One open container. `value` owns it, and exactly one of `object` and `array` points to its
    // contents, which also tells the kind. These pointers survive a move of the frame, because
    // juce::var keeps both kinds on the heap by reference count.
    struct Frame
    {
        juce::var value;
        juce::DynamicObject* object = nullptr;
        juce::Array<juce::var>* array = nullptr;
        // Set by readKey and used by addToTop; a whole nested container may be read in between.
        ObjectBuilder::Name* key = nullptr;
        const char* start = nullptr;
        char closer = ']';
        bool afterValue = false;
    };

    bool fail (const juce::String& message, const char* at)
    {
        error = untrusted::describePosition (begin, at) + ": error: " + message;
        return false;
    }

    void skipSpace() noexcept
    {
        while (p != end && isJsonSpace ((unsigned char) *p))
            ++p;
    }

    void openContainer (bool isObject)
    {
        Frame frame;
        frame.start = p + 1;

        if (isObject)
        {
            frame.object = new juce::DynamicObject();
            frame.value = juce::var (frame.object);
            frame.closer = '}';
            objects.open (*frame.object);
        }
        else
        {
            frame.value = juce::var (juce::Array<juce::var>());
            frame.array = frame.value.getArray();
        }

        stack.push_back (std::move (frame));
    }

    void closeContainer (juce::var& out)
    {
        // `add` names no object, so the builder has to leave this one before the parent receives
        // it as a value.
        if (stack.back().object != nullptr)
            objects.close();

        // Moved out before pop_back destroys the frame. With no parent left, this was the top
        // value and becomes the result.
        auto value = std::move (stack.back().value);
        stack.pop_back();

        if (stack.empty())
            out = std::move (value);
        else
            addToTop (std::move (value));
    }

    void addToTop (juce::var&& value)
    {
        auto& top = stack.back();

        if (top.object != nullptr)
            objects.add (*top.key, std::move (value));
        else
            top.array->add (std::move (value));

        top.afterValue = true;
    }

    bool readKey (Frame& top)
    {
        const auto* keyStart = p;

        if (*p != '"')
            return fail ("Expected a property name in double-quotes", keyStart);

        ++p;

        if (! readString ('"', scratch))
            return false;

        if (scratch.empty())
            return fail ("Invalid property name", keyStart + 1);

        // The next string overwrites scratch, perhaps deep inside this key's value, so the frame
        // keeps the builder's entry instead of the text.
        top.key = objects.name (scratch);

        if (top.key == nullptr)
            return fail ("Too many different property names", keyStart);

        skipSpace();

        if (p == end || *p != ':')
            return fail ("Expected ':'", p);

        ++p;
        // readMember does not skip blanks itself, so p has to rest on the value when it is called.
        skipSpace();
        return true;
    }

    /** Reads the value of an array element or object property. */
    bool readMember()
    {
        // The stack size is the level of the value about to be read. In [[1]] the digit is met
        // with two frames open, so a limit of 1 refuses it and a limit of 2 does not.
        if ((int) stack.size() > maxDepth)
        {
            tooDeep = true;
            return false;
        }

        // Happens when the text stops after a colon; for array elements read() has already tested
        // for the end.
        if (p == end)
            return fail ("Syntax error", p);

        const auto* valueStart = p;

        switch (*p)
        {
            case '{':
            case '[':
                openContainer (*p == '{');
                ++p;
                return true;

            case '"':
            case '\'':
            {
                const auto quote = *p++;

                if (! readString (quote, scratch))
                    return false;

                addToTop (juce::var (juce::String::fromUTF8 (scratch.data(), (int) scratch.size())));
                return true;
            }

            case 't': return readLiteral ("true", juce::var (true));
            case 'f': return readLiteral ("false", juce::var (false));
            case 'n': return readLiteral ("null", juce::var());

            case '-':
            {
                ++p;
                skipSpace(); // JUCE's reader allows blanks after the sign
                return readNumber (true, valueStart);
            }

            default:
                if (*p >= '0' && *p <= '9')
                    return readNumber (false, valueStart);

                return fail ("Syntax error", valueStart);
        }
    }

    bool readLiteral (const char* word, juce::var value)
    {
        const auto* start = p;

        // What follows the word is not examined here: in [truefalse] the error comes on the next
        // turn of read(), which wants a comma or a closer.
        for (auto* w = word; *w != 0; ++w, ++p)
            if (p == end || *p != *w)
                return fail ("Syntax error", start);

        addToTop (std::move (value));
        return true;
    }

    static bool endsNumber (unsigned char c) noexcept
    {
        return isJsonSpace (c) || c == ',' || c == '}' || c == ']';
    }

    bool readNumber (bool negative, const char* valueStart)
    {
        if (p == end || *p < '0' || *p > '9')
            return fail ("Syntax error", valueStart);

        const auto* digits = p;
        std::uint64_t magnitude = 0;
        bool overflow = false;

        for (; p != end && *p >= '0' && *p <= '9'; ++p)
        {
            const auto digit = (std::uint64_t) (*p - '0');

            // Tested before multiplying, because unsigned wrap-around would go unnoticed. The
            // maximum is 18446744073709551615, so a magnitude of 1844674407370955161 can still
            // take a 5 but not a 6. The flag is not reset, and once it is set the magnitude is no
            // longer used.
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                overflow = true;
            else
                magnitude = magnitude * 10 + digit;
        }

        const bool fractional = p != end && (*p == '.' || *p == 'e' || *p == 'E');

        if (fractional)
        {
            if (*p == '.')
            {
                ++p;

                // No digit is required after the point, so 1. is accepted, while an exponent needs
                // at least one digit.
                while (p != end && *p >= '0' && *p <= '9')
                    ++p;
            }

            if (p != end && (*p == 'e' || *p == 'E'))
            {
                ++p;

                if (p != end && (*p == '+' || *p == '-'))
                    ++p;

                if (p == end || *p < '0' || *p > '9')
                    return fail ("Syntax error in number", p);

                while (p != end && *p >= '0' && *p <= '9')
                    ++p;
            }
        }

        if (p != end && ! endsNumber ((unsigned char) *p))
            return fail ("Syntax error in number", p);

        constexpr auto int64Max = (std::uint64_t) std::numeric_limits<std::int64_t>::max();

        // The extra negative case is -9223372036854775808, whose magnitude is one above the int64
        // maximum. Larger integers go on to the conversion to double.
        if (! fractional && ! overflow && (magnitude <= int64Max || (negative && magnitude == int64Max + 1)))
        {
            // Negating as unsigned wraps without overflow: 5 gives 2^64 - 5, which converts to -5.
            // By the test below 2147483647 becomes an int, but 2147483648 and -2147483648 both
            // become int64.
            const auto value = negative ? (std::int64_t) (0 - magnitude) : (std::int64_t) magnitude;

            // JUCE's rule: an int when the magnitude fits in 31 bits, else an int64.
            if ((magnitude >> 31) != 0)
                addToTop (juce::var ((juce::int64) value));
            else
                addToTop (juce::var ((int) value));

            return true;
        }

        double value = 0.0;
        const auto result = std::from_chars (digits, p, value, std::chars_format::general);

        if (result.ec == std::errc::result_out_of_range)
        {
            // from_chars gives the same error code for too large and too small, so the digits
            // decide: 1e400 is refused and 1e-400 becomes 0.
            if (! isUnderflow (digits, p))
                return fail ("Number out of range", valueStart);

            value = 0.0;
        }
        else if (result.ec != std::errc() || result.ptr != p || ! std::isfinite (value))
        {
            return fail ("Syntax error in number", valueStart);
        }

        addToTop (juce::var (negative ? -value : value));
        return true;
    }

    /** Whether an out-of-range number is too small rather than too large: its
        first significant digit lies below the smallest double. */
    static bool isUnderflow (const char* digits, const char* numberEnd) noexcept
    {
        // 123.4 ends at 2, which is exact, and 0.001 at -2, which is one too high. That cannot
        // change the sign of the sum below, as a nonzero number outside the range of double is
        // some 300 powers of ten away from 1.
        std::int64_t position = 0; // decimal exponent of the first significant digit, roughly
        bool seenSignificant = false, afterPoint = false;
        const auto* q = digits;

        for (; q != numberEnd && *q != 'e' && *q != 'E'; ++q)
        {
            if (*q == '.')
            {
                afterPoint = true;
                continue;
            }

            if (! seenSignificant)
            {
                if (*q != '0')
                    seenSignificant = true;
                else if (afterPoint)
                    --position;
            }
            else if (! afterPoint)
            {
                ++position;
            }
        }

        // Nothing but zeros, so the value is zero whatever the exponent says.
        if (! seenSignificant)
            return true;

        std::int64_t exponent = 0;
        bool exponentNegative = false;

        if (q != numberEnd)
        {
            ++q;

            if (q != numberEnd && (*q == '+' || *q == '-'))
                exponentNegative = *q++ == '-';

            // Further digits are dropped once the exponent reaches 100000000, so it stays below
            // 1000000000 however long it is written.
            for (; q != numberEnd; ++q)
                if (exponent < 100000000)
                    exponent = exponent * 10 + (*q - '0');
        }

        return position + (exponentNegative ? -exponent : exponent) < 0;
    }

    /** Reads a string whose opening quote has been read, up to and past its
        closing quote, into `out` (UTF-8). */
    bool readString (char quote, std::string& out)
    {
        out.clear();

        for (;;)
        {
            // Plain characters are copied as one run with their bytes unchanged. No byte of a
            // multi-byte character can equal a quote or a backslash, so a run never ends inside
            // one.
            const auto* run = p;

            while (p != end && *p != quote && *p != '\\')
                ++p;

            out.append (run, (std::size_t) (p - run));

            if (p == end)
                return fail ("Unexpected EOF in string constant", p);

            if (*p == quote)
            {
                ++p;
                return true;
            }

            // A backslash escape.
            const auto* escapeStart = ++p;

            if (p == end)
                return fail ("Unexpected EOF in string constant", p);

            const auto c = *p++;

            switch (c)
            {
                case 'a': out.push_back ('\a'); break;
                case 'b': out.push_back ('\b'); break;
                case 'f': out.push_back ('\f'); break;
                case 'n': out.push_back ('\n'); break;
                case 'r': out.push_back ('\r'); break;
                case 't': out.push_back ('\t'); break;

                case 'u':
                {
                    juce::uint32 cp = 0;

                    if (! readHex4 (cp, escapeStart))
                        return false;

                    // A second escape needs six bytes: the backslash, the u and four digits. For
                    // d83d followed by de00 the sum is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
                    if (cp >= 0xd800 && cp <= 0xdbff && end - p >= 6 && p[0] == '\\' && p[1] == 'u')
                    {
                        const auto* lowStart = p + 1;
                        auto save = p;
                        p += 2;
                        juce::uint32 low = 0;

                        if (! readHex4 (low, lowStart))
                            return false;

                        if (low >= 0xdc00 && low <= 0xdfff)
                            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                        else
                            p = save; // the second escape stands on its own
                    }

                    // juce::String ends at its first zero, so an escaped character 0 could not be
                    // kept and is refused.
                    if (cp == 0)
                        return fail ("Unexpected EOF in string constant", p);

                    if (cp >= 0xd800 && cp <= 0xdfff)
                        cp = 0xfffd; // a lone surrogate is no character

                    untrusted::appendUtf8 (out, cp);
                    break;
                }

                default:
                    // Quotes, the backslash, '/' and any other character stand for themselves.
                    out.push_back (c);
                    break;
            }
        }
    }

    // Shifts the digits into cp, so the caller must pass it as 0; the digits 00e9 then give 0xe9.
    // On failure p may have moved, which is why the error uses escapeStart.
    bool readHex4 (juce::uint32& cp, const char* escapeStart)
    {
        for (int i = 0; i < 4; ++i)
        {
            const auto digit = p != end ? hexValue ((unsigned char) *p) : -1;

            if (digit < 0)
                return fail ("Syntax error in unicode escape sequence", escapeStart);

            cp = (cp << 4) | (juce::uint32) digit;
            ++p;
        }

        return true;
    }

    const char* begin;
    const char* p;
    const char* end;
    int maxDepth;
    std::vector<Frame> stack;
    std::string scratch;
    ObjectBuilder objects;
};
} // namespace

bool parseUntrusted (const juce::String& text, juce::var& out, juce::String* error, const ReadOptions& options)
{
    out = juce::var();

    const auto depth = untrusted::effectiveDepth (options.maxDepth, kMaxNestingDepth);
    const auto length = text.getNumBytesAsUTF8();

    auto failWith = [error] (const juce::String& message)
    {
        if (error != nullptr)
            *error = message;

        return false;
    };

    if (length > options.maxBytes)
        return failWith (untrusted::tooLargeMessage (options));

    // The reader writes here, so a failure half way cannot leave part of a result in `out`.
    juce::var parsed;

    {
        JsonReader reader (text.toRawUTF8(), length, depth);

        if (! reader.read (parsed))
            return failWith (reader.tooDeep ? untrusted::tooDeepMessage (options, depth)
                                            : reader.error + untrusted::sourceSuffix (options));
    }

    out = std::move (parsed);

    if (error != nullptr)
        error->clear();

    return true;
}

bool parseUntrusted (const juce::String& text, juce::var& out, juce::String* error, int maxDepth)
{
    ReadOptions options;
    options.maxDepth = maxDepth;
    return parseUntrusted (text, out, error, options);
}

juce::var parseUntrusted (const juce::String& text)
{
    // Blank text and refused text both come back as void; a caller that must tell them apart needs
    // an overload returning bool.
    juce::var parsed;
    parseUntrusted (text, parsed);
    return parsed;
}
} // namespace lumora::json
