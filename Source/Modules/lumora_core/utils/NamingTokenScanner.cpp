/*
 * Walks a template from one dollar sign to the next and tries to match the requested token form at
 * each. A match is stored and the scan resumes just behind it; a miss moves on by one byte. The
 * matchers only look at the text and fill in a TokenMatch, so nothing is replaced here and callers
 * work from the returned offsets and lengths.
 */
#include "lumora_core/utils/NamingTokenScanner.h"

namespace LumoraUtils::naming
{
namespace
{
bool isAsciiLetter (char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit (char c) { return c >= '0' && c <= '9'; }
bool isBraceNameChar (char c) { return isAsciiLetter (c) || isAsciiDigit (c) || c == '_'; }
// Without the underscore, "$take_1" yields the name "take" and leaves "_1" as plain text.
bool isBareNameChar (char c) { return isAsciiLetter (c) || isAsciiDigit (c); }

/** "{digits}" at pos: the index after the "}", or 0 when there is none. */
size_t matchPadding (std::string_view text, size_t pos, std::string& digits)
{
    // Zero can stand for "no match" because a real match ends at least three bytes after pos.
    if (pos >= text.size() || text[pos] != '{')
        return 0;
    size_t p = pos + 1;
    while (p < text.size() && isAsciiDigit (text[p]))
        ++p;
    if (p == pos + 1 || p >= text.size() || text[p] != '}')
        return 0;
    digits.assign (text.substr (pos + 1, p - pos - 1));
    return p + 1;
}

/** A brace token at pos ("${" name, optional padding, "}"). */
bool matchBrace (std::string_view text, size_t pos, bool paddingAllowed, bool paddingRequired, TokenMatch& match)
{
    if (pos + 2 >= text.size() || text[pos] != '$' || text[pos + 1] != '{' || ! isAsciiLetter (text[pos + 2]))
        return false;

    size_t p = pos + 3;
    while (p < text.size() && isBraceNameChar (text[p]))
        ++p;
    const auto name = text.substr (pos + 2, p - pos - 2);

    if (paddingAllowed)
    {
        std::string digits;
        // The padding must be followed by the outer closing brace: in "${index{3}}" the name ends
        // at 7, matchPadding returns 10, text[10] is the brace, and the length is 11.
        if (const auto after = matchPadding (text, p, digits); after != 0 && after < text.size() && text[after] == '}')
        {
            match = { pos, after + 1 - pos, std::string (name), digits, true };
            return true;
        }
    }

    if (paddingRequired || p >= text.size() || text[p] != '}')
        return false;

    match = { pos, p + 1 - pos, std::string (name), {}, false };
    return true;
}

bool matchBare (std::string_view text, size_t pos, TokenMatch& match)
{
    if (pos + 1 >= text.size() || text[pos] != '$' || ! isAsciiLetter (text[pos + 1]))
        return false;

    size_t p = pos + 2;
    while (p < text.size() && isBareNameChar (text[p]))
        ++p;

    match = { pos, p - pos, std::string (text.substr (pos + 1, p - pos - 1)), {}, false };

    std::string digits;
    // A suffix that isn't digits in braces doesn't spoil the match: "$index{3}" has length 9,
    // while "$index{x}" matches "$index" with length 6.
    if (const auto after = matchPadding (text, p, digits); after != 0)
    {
        match.length = after - pos;
        match.padding = digits;
        match.hasPadding = true;
    }
    return true;
}

bool matchAt (std::string_view text, size_t pos, TokenForm form, TokenMatch& match)
{
    switch (form)
    {
        case TokenForm::PaddedBrace: return matchBrace (text, pos, true, true, match);
        case TokenForm::Brace:       return matchBrace (text, pos, false, false, match);
        case TokenForm::Bare:        return matchBare (text, pos, match);
        // At most one of the two can match, since the byte after the dollar sign is either a brace
        // or a letter.
        case TokenForm::AnyToken:    return matchBrace (text, pos, true, false, match) || matchBare (text, pos, match);
    }
    return false;
}
} // namespace

std::vector<TokenMatch> scanTokens (std::string_view text, TokenForm form)
{
    std::vector<TokenMatch> matches;
    size_t pos = 0;
    while (pos < text.size())
    {
        const auto dollar = text.find ('$', pos);
        if (dollar == std::string_view::npos)
            break;

        TokenMatch match;
        if (matchAt (text, dollar, form, match))
        {
            matches.push_back (std::move (match));
            // The length is read from the stored element because match has been moved from. It is
            // at least 2, so the scan always advances.
            pos = dollar + matches.back().length;
        }
        else
        {
            // Only the dollar sign is skipped, so "$${name}" still finds the token that starts at
            // offset 1.
            pos = dollar + 1;
        }
    }
    return matches;
}
} // namespace LumoraUtils::naming
