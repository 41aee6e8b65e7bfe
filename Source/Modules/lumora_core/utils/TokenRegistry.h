#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace lumora
{
struct LumoraCoreContext;
}

/** The kinds of built-in naming token. */
enum class TokenCategory : std::int32_t
{
    DateTime = 0,
    FileContext = 1,
    System = 2,
    Path = 3,
    UserMetadata = 4,
    RenderProperty = 5
};

/** One built-in naming token. */
struct TokenDefinition
{
    juce::String name;        // without "$"
    juce::String description; // one line, never empty
    TokenCategory category = TokenCategory::DateTime;
    bool isUserMetadata = false;
    bool isCounter = false;
};

/** The one table of built-in naming tokens, their aliases and the reserved
    words. Read-only after construction, so every query may run on any thread.
    Names are compared exactly, letter case included. */
class TokenRegistry
{
public:
    /** The process-wide instance, built on first call. */
    static const TokenRegistry& shared();

    /** The registry that a core context carries, or the shared one when the
        context (or its registry) is null: what every code that builds a
        FileNamingUtility hands it. */
    static const TokenRegistry& forContext (const lumora::LumoraCoreContext* context);

    TokenRegistry();

    const std::vector<TokenDefinition>& getAllTokens() const { return tokens; }

    /** The definition of a registered name or of the token an alias stands
        for; null otherwise (also for an alias without a target). */
    const TokenDefinition* findToken (const juce::String& name) const;

    std::vector<TokenDefinition> getTokensByCategory (TokenCategory category) const;

    /** A registered name or an alias. */
    bool isKnownToken (const juce::String& name) const;

    /** A known token or one of the reserved words that no user or path token
        may take. */
    bool isReservedName (const juce::String& name) const;

    /** The user-metadata token names in registration order. */
    juce::StringArray getCliUserTokenNames() const;

private:
    void registerToken (juce::String name, juce::String description, TokenCategory category,
                        bool isUserMetadata, bool isCounter);

    struct StringHash
    {
        size_t operator() (const juce::String& s) const noexcept { return (size_t) s.hashCode64(); }
    };

    std::vector<TokenDefinition> tokens;
    std::unordered_map<juce::String, size_t, StringHash> nameIndex;
    std::unordered_map<juce::String, juce::String, StringHash> aliases;
};
