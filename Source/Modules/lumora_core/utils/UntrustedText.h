#pragma once

#include <juce_core/juce_core.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

// Limits and error texts shared by the readers of outside text (JSON and XML).
//
// Every reader works on the UTF-8 bytes of the text, bounded by their length,
// keeps its open containers on an explicit stack instead of recursing, and
// refuses text that is larger or deeper than its limits with an error that
// names the subject ("Preset" unless the caller says otherwise) and, when the
// caller has one, the file.

namespace lumora::untrusted
{
/** Largest text accepted by default. */
inline constexpr std::size_t kDefaultMaxBytes = (std::size_t) 64 * 1024 * 1024;

/** No depth limit may exceed this: JUCE's var and XmlElement trees are taken
    apart recursively, one call chain per level, so deeper trees are never built. */
inline constexpr int kHardDepthCeiling = 1000;

/** At most this many different attribute names per XML text: JUCE keeps every
    name in a global pool that grows by a sorted insert, so an unbounded number
    of names in document order makes loading quadratic. */
inline constexpr int kMaxDistinctNames = 10000;

/** Adding an attribute to an XML element compares it with every attribute
    already there; this bounds the sum of those comparisons per text. */
inline constexpr std::int64_t kMaxNameComparisons = 32LL * 1024 * 1024;

/** At most this many different keys per JSON text. The JSON reader creates its
    names in ascending pool order, so their number no longer costs quadratic
    time; the limit bounds how far one text from outside grows JUCE's global
    name pool, which holds the names as long as the tree lives and which every
    new name of the program afterwards pays to insert into. Any 1 MiB of JSON
    holds fewer (about 131 000 at most, with three-character keys). */
inline constexpr int kMaxDistinctJsonKeys = 1 << 18;

struct ReadOptions
{
    int maxDepth = 0;                         ///< 0 means the reader's own default
    std::size_t maxBytes = kDefaultMaxBytes;
    juce::String subject { "Preset" };        ///< what the text is, first word of the limit errors
    juce::String sourceName;                  ///< the file the text came from, when there is one
};

/** " (<source>)" or nothing. */
inline juce::String sourceSuffix (const ReadOptions& options)
{
    return options.sourceName.isNotEmpty() ? " (" + options.sourceName + ")" : juce::String();
}

inline juce::String tooDeepMessage (const ReadOptions& options, int limit)
{
    return options.subject + " is nested too deeply (more than " + juce::String (limit) + " levels)" + sourceSuffix (options);
}

inline juce::String tooLargeMessage (const ReadOptions& options)
{
    const auto megabytes = (double) options.maxBytes / (1024.0 * 1024.0);
    const auto shown = megabytes == std::floor (megabytes) ? juce::String ((juce::int64) megabytes) : juce::String (megabytes, 2);
    return options.subject + " is larger than " + shown + " MB" + sourceSuffix (options);
}

/** The depth limit to apply: the caller's, else the default, never above the ceiling. */
inline int effectiveDepth (int requested, int fallback) noexcept
{
    const auto depth = requested > 0 ? requested : fallback;
    return depth < kHardDepthCeiling ? depth : kHardDepthCeiling;
}

/** Line and column (both from 1, counted in characters) of a byte offset. */
inline juce::String describePosition (const char* begin, const char* at)
{
    int line = 1, column = 1;

    for (auto* p = begin; p < at; ++p)
    {
        const auto c = (unsigned char) *p;

        if (c == '\n')
        {
            ++line;
            column = 1;
        }
        else if ((c & 0xc0) != 0x80)
        {
            ++column;
        }
    }

    return juce::String (line) + ":" + juce::String (column);
}

/** Appends a code point as UTF-8. */
template <typename Buffer>
void appendUtf8 (Buffer& out, juce::uint32 cp)
{
    if (cp < 0x80)
    {
        out.push_back ((char) cp);
    }
    else if (cp < 0x800)
    {
        out.push_back ((char) (0xc0 | (cp >> 6)));
        out.push_back ((char) (0x80 | (cp & 0x3f)));
    }
    else if (cp < 0x10000)
    {
        out.push_back ((char) (0xe0 | (cp >> 12)));
        out.push_back ((char) (0x80 | ((cp >> 6) & 0x3f)));
        out.push_back ((char) (0x80 | (cp & 0x3f)));
    }
    else
    {
        out.push_back ((char) (0xf0 | (cp >> 18)));
        out.push_back ((char) (0x80 | ((cp >> 12) & 0x3f)));
        out.push_back ((char) (0x80 | ((cp >> 6) & 0x3f)));
        out.push_back ((char) (0x80 | (cp & 0x3f)));
    }
}

/** Coordinates and sizes from outside beyond this magnitude are no layout, only damage. */
inline constexpr double kMaxCanvasCoordinate = 1.0e6;

/** The number a value from outside stands for, when it is a finite one: an int,
    int64, bool or finite double, or text that is one decimal number and nothing
    else (read with std::from_chars: JUCE's text-to-number reader overflows its
    exponent on text such as "1e5555555555"). Anything else gives nothing. */
inline std::optional<double> finiteNumber (const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isBool())
        return (double) value;

    if (value.isDouble())
    {
        const auto d = (double) value;
        return std::isfinite (d) ? std::optional<double> (d) : std::nullopt;
    }

    if (! value.isString())
        return std::nullopt;

    const auto text = value.toString().trim();
    const auto* begin = text.toRawUTF8();
    const auto* end = begin + text.getNumBytesAsUTF8();

    if (begin != end && *begin == '+')
        ++begin;

    double d = 0.0;
    const auto result = std::from_chars (begin, end, d, std::chars_format::general);

    if (begin == end || result.ec != std::errc() || result.ptr != end || ! std::isfinite (d))
        return std::nullopt;

    return d;
}

/** finiteNumber, when it lies in [low, high]. */
inline std::optional<double> numberWithin (const juce::var& value, double low, double high)
{
    const auto d = finiteNumber (value);
    return d.has_value() && *d >= low && *d <= high ? d : std::nullopt;
}

/** The int a value from outside stands for (a fraction cut toward zero, as JUCE
    converts), when it is a finite number within the range of int. */
inline std::optional<int> intWithinRange (const juce::var& value)
{
    if (value.isInt())
        return (int) value;

    const auto d = numberWithin (value, (double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max());
    return d.has_value() ? std::optional<int> ((int) *d) : std::nullopt;
}

/** The names met in one text, each turned into a juce::Identifier once. Bounded
    by kMaxDistinctNames; a lookup never touches JUCE's global pool again. */
class NameTable
{
public:
    /** The identifier of the name, or null once the text holds too many names. */
    const juce::Identifier* find (std::string_view name)
    {
        if (auto it = names.find (name); it != names.end())
            return &it->second;

        if ((int) names.size() >= kMaxDistinctNames)
            return nullptr;

        auto [it, added] = names.emplace (std::string (name), juce::Identifier (juce::String::fromUTF8 (name.data(), (int) name.size())));
        juce::ignoreUnused (added);
        return &it->second;
    }

private:
    struct Hash
    {
        using is_transparent = void;
        std::size_t operator() (std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    std::unordered_map<std::string, juce::Identifier, Hash, std::equal_to<>> names;
};
} // namespace lumora::untrusted
