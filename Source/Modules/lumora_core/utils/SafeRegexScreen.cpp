// The complexity screen that a user's pattern passes before it is compiled.
// It knows only as much of the grammar as its tests need: escapes, character
// classes, groups and quantifiers.

#include "lumora_core/utils/SafeRegex.h"

#include <string>

namespace
{
using Text = std::u32string;

// Signed on purpose: the scans run down to -1 and use -1 for "not found", which an unsigned size
// would turn into a huge index.
int length (const Text& p) { return (int) p.size(); }

bool isAsciiDigit (char32_t c) { return c >= '0' && c <= '9'; }

/** The character at i is escaped when the run of backslashes directly before
    it has odd length; index 0 never is. */
bool isEscaped (const Text& p, int i)
{
    // In "a\\(" with two backslashes the run before "(" is 2, so the pair is one literal backslash
    // and "(" opens a group; with a single backslash the run is 1 and "(" is a literal.
    int run = 0;
    for (int k = i - 1; k >= 0 && p[(size_t) k] == '\\'; --k)
        ++run;
    return (run % 2) == 1;
}

/** The index of the "}" ending the bounded quantifier "{n}", "{n,}" or
    "{n,m}" that starts at index i, or -1. */
int findBoundedQuantifierEnd (const Text& p, int i)
{
    // The caller has already seen the "{" at i; it is not tested again here. For "{2,}" at index
    // 0, k stops at the comma (2), steps to 3, finds "}" and returns 3. "{,5}" gives -1, because
    // at least one digit must come first.
    int k = i + 1;
    const int start = k;
    while (k < length (p) && isAsciiDigit (p[(size_t) k]))
        ++k;
    if (k == start)
        return -1;
    if (k < length (p) && p[(size_t) k] == ',')
    {
        ++k;
        while (k < length (p) && isAsciiDigit (p[(size_t) k]))
            ++k;
    }
    return (k < length (p) && p[(size_t) k] == '}') ? k : -1;
}

// An index outside the pattern is simply no quantifier, so callers may ask about the position
// after a group without a range test. Character classes are unknown here; callers pass only
// positions outside them.
bool isQuantifierAt (const Text& p, int i)
{
    if (i < 0 || i >= length (p) || isEscaped (p, i))
        return false;

    const auto c = p[(size_t) i];
    if (c == '*' || c == '+')
        return true;
    if (c == '{')
        return findBoundedQuantifierEnd (p, i) != -1;
    if (c != '?')
        return false;
    // Besides giving the answer, this keeps the look at the previous character below from reading
    // index -1.
    if (i == 0)
        return true;

    const int prev = i - 1;
    const auto before = p[(size_t) prev];
    if (before == '(' && ! isEscaped (p, prev))
        return false; // "(?:", "(?=" and the like
    // In "\*?" the star is a literal, so the "?" really repeats it and is not a lazy modifier.
    if (isEscaped (p, prev))
        return true;
    if (before == '*' || before == '+' || before == '?')
        return false; // lazy modifier
    if (before == '}')
    {
        // Searches back for the "{" that belongs to this "}". In "a{2,3}?" prev is 5, k stops at
        // 1, and the forward parse from 1 ends at 5 again, so the "?" is only a modifier. In "x}?"
        // there is no such "{", and the "?" counts as a quantifier.
        int k = prev - 1;
        while (k >= 0 && (isAsciiDigit (p[(size_t) k]) || p[(size_t) k] == ','))
            --k;
        if (k >= 0 && p[(size_t) k] == '{' && ! isEscaped (p, k) && findBoundedQuantifierEnd (p, k) == prev)
            return false; // lazy modifier of a bounded quantifier
        return true;
    }
    return true;
}

/** Walks a pattern, passing over escaped characters and class contents;
    `visit` sees every other character except the "[" that opens a class. */
template <typename Visit>
void walkOutsideClasses (const Text& p, int from, int to, Visit&& visit)
{
    // The walk assumes that `from` lies outside a class. Escapes are judged on the whole pattern,
    // so starting in the middle does not lose a backslash before `from`. The backslash that starts
    // an escape is itself visited, which the backreference count relies on.
    bool inClass = false;
    for (int i = from; i < to; ++i)
    {
        if (isEscaped (p, i))
            continue;
        const auto c = p[(size_t) i];
        if (inClass)
        {
            if (c == ']')
                inClass = false;
            continue;
        }
        if (c == '[')
        {
            inClass = true;
            continue;
        }
        if (! visit (i, c))
            return;
    }
}

/** The ")" that closes the "(" at i, or -1. */
int findClosingParenthesis (const Text& p, int i)
{
    // The "(" at i is the first character visited and raises the depth to 1, so the ")" met at
    // depth 1 is its partner. In "(a(b))" from index 0, the ")" at 4 only lowers the depth from 2
    // to 1 and the one at 5 is returned.
    int depth = 0;
    int match = -1;
    walkOutsideClasses (p, i, length (p), [&] (int k, char32_t c) {
        if (c == '(')
            ++depth;
        else if (c == ')')
        {
            if (depth == 1)
            {
                match = k;
                return false;
            }
            --depth;
        }
        return true;
    });
    return match;
}

juce::String passBackReferencesAndNestedQuantifiers (const Text& p)
{
    int backReferences = 0;
    juce::String message;

    walkOutsideClasses (p, 0, length (p), [&] (int i, char32_t c) {
        if (c == '\\')
        {
            // Only a backslash that is not itself escaped gets here, so a digit after it belongs
            // to the escape. "\12" counts once, and "\0" counts too.
            if (i + 1 < length (p) && isAsciiDigit (p[(size_t) i + 1]))
            {
                // Tested before counting, so five are accepted and the sixth stops the walk.
                if (backReferences >= 5)
                {
                    message = "Pattern contains too many backreferences (max 5)";
                    return false;
                }
                ++backReferences;
            }
            return true;
        }

        if (c == '(')
        {
            const int k = findClosingParenthesis (p, i);
            if (k < 0 || k == length (p) - 1)
                return true;

            // In "(a+)+" k is 3, a quantifier stands at 4 and another at 2 inside, so the pattern
            // is refused. Every quantifier counts, so "(a+)?" is refused too. In "(?:ab)+" the
            // inner "?" follows "(" and does not count.
            if (isQuantifierAt (p, k + 1) && i + 1 < k)
            {
                bool nested = false;
                // Covers inner groups as well, so "((a+))+" is caught from its outer group,
                // although no quantifier directly follows the inner one.
                walkOutsideClasses (p, i + 1, k, [&] (int j, char32_t) {
                    nested = isQuantifierAt (p, j);
                    return ! nested;
                });
                if (nested)
                {
                    message = "Pattern contains nested quantifiers that could cause catastrophic backtracking";
                    return false;
                }
            }
        }
        return true;
    });
    return message;
}

juce::String passAlternations (const Text& p)
{
    int alternations = 0;
    juce::String message;
    walkOutsideClasses (p, 0, length (p), [&] (int, char32_t c) {
        if (c != '|')
            return true;
        // The count runs over the whole pattern, groups included; the 21st "|" is refused.
        if (alternations >= 20)
        {
            message = "Pattern contains too many alternations (max 20)";
            return false;
        }
        ++alternations;
        return true;
    });
    return message;
}

juce::String passRepeatedWildcards (const Text& p)
{
    int depth = 0;
    juce::String message;
    const int n = length (p);

    walkOutsideClasses (p, 0, n, [&] (int j, char32_t c) {
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;

        // Only wildcards outside groups start a search. The last condition asks for at least two
        // characters after ".*", the least that a second wildcard needs.
        if (depth == 0 && c == '.' && j + 1 < n && (p[(size_t) j + 1] == '*' || p[(size_t) j + 1] == '+') && j + 3 < n)
        {
            // Ending at n - 1 keeps the look at m + 1 inside the pattern. For "a.*b.*c" the search
            // starts at 3 and finds the second wildcard at 4.
            walkOutsideClasses (p, j + 2, n - 1, [&] (int m, char32_t d) {
                if (d == '(')
                    return false; // a group ends the search without a verdict
                if (d == '.' && (p[(size_t) m + 1] == '*' || p[(size_t) m + 1] == '+'))
                {
                    message = "Pattern contains multiple unbounded wildcards (.*/.+) which may cause excessive backtracking";
                    return false;
                }
                return true;
            });
            // Returning false in the inner walk ends only that walk, so the message doubles as the
            // signal to stop the outer one.
            if (message.isNotEmpty())
                return false;
        }
        return true;
    });
    return message;
}

// Every kind of group counts, "(?:" included: "((((a))))" reaches 4 and is refused, three levels
// pass. The test for depth above 0 keeps a stray ")" from pushing the depth below zero and hiding
// later groups.
juce::String passNestingDepth (const Text& p)
{
    int depth = 0;
    int maximum = 0;
    walkOutsideClasses (p, 0, length (p), [&] (int, char32_t c) {
        if (c == '(')
            maximum = std::max (maximum, ++depth);
        else if (c == ')' && depth > 0)
            --depth;
        return true;
    });

    if (maximum > 3)
        return "Pattern rejected: nesting depth " + juce::String (maximum) + " exceeds maximum of 3";
    return {};
}
} // namespace

juce::String SafeRegex::screenPatternComplexity (const juce::String& pattern)
{
    if (pattern.isEmpty())
        return {};

    // A flat array of code points lets the passes index characters directly, forwards and
    // backwards, where a UTF-8 string would have to be scanned for each position.
    Text p;
    p.reserve ((size_t) pattern.length());
    for (auto c = pattern.getCharPointer(); ! c.isEmpty();)
        p.push_back ((char32_t) c.getAndAdvance());

    // The first pass with a message decides, so a pattern that breaks several limits reports only
    // one. An empty result means that all four accepted it.
    for (auto pass : { passBackReferencesAndNestedQuantifiers, passAlternations, passRepeatedWildcards, passNestingDepth })
        if (auto message = pass (p); message.isNotEmpty())
            return message;
    return {};
}
