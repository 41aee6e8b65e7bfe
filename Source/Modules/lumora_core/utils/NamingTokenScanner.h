#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/** Finds naming tokens in the UTF-8 bytes of a template, left to right and
    without overlaps, the way a regular-expression iterator walks these forms:

    - PaddedBrace: "${name{digits}}"
    - Brace:       "${name}"
    - Bare:        "$name" with an optional "{digits}" suffix (the name is
                   letters and digits only)
    - AnyToken:    either brace form with an optional padding, or the bare form

    A name starts with an ASCII letter; in the brace forms it continues with
    ASCII letters, digits and underscores. The scan is a plain loop, so a
    template of any length costs linear time and constant stack. */
namespace LumoraUtils::naming
{
enum class TokenForm
{
    PaddedBrace,
    Brace,
    Bare,
    AnyToken
};

struct TokenMatch
{
    size_t offset = 0;    // of the "$"
    size_t length = 0;    // the whole token, braces and padding included
    std::string name;
    std::string padding;  // the digits, empty when there is none
    bool hasPadding = false;
};

std::vector<TokenMatch> scanTokens (std::string_view text, TokenForm form);
} // namespace LumoraUtils::naming
