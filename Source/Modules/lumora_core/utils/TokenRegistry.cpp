/*
 * Holds the built-in naming tokens in one table that the constructor fills and later queries only
 * read. The definitions sit in a vector in registration order, and a hash map gives each name its
 * position there. A second map leads from alias names to registered names. Lookups try the
 * registered names first and the aliases second, while the listing methods walk the vector and so
 * never report an alias.
 */
#include "lumora_core/utils/TokenRegistry.h"

#include "lumora_core/utils/LumoraCoreContext.h"

#include <unordered_set>

const TokenRegistry& TokenRegistry::shared()
{
    // A function-local static is constructed once even when several threads arrive together, and
    // being const it needs no lock afterwards.
    static const TokenRegistry instance;
    return instance;
}

const TokenRegistry& TokenRegistry::forContext (const lumora::LumoraCoreContext* context)
{
    // The reference points at the context's own registry here, so a caller must not keep it longer
    // than that registry lives.
    if (context != nullptr && context->tokenRegistry != nullptr)
        return *context->tokenRegistry;
    return shared();
}

TokenRegistry::TokenRegistry()
{
    // Room for more than the 38 tokens below, so the vector does not reallocate while it is being
    // filled.
    tokens.reserve (50);

    using C = TokenCategory;
    registerToken ("year", "4-digit year (e.g., 2025)", C::DateTime, false, false);
    registerToken ("yearshort", "2-digit year (e.g., 25)", C::DateTime, false, false);
    registerToken ("month", "2-digit month (01-12)", C::DateTime, false, false);
    registerToken ("monthname", "Full month name (e.g., January)", C::DateTime, false, false);
    registerToken ("day", "2-digit day (01-31)", C::DateTime, false, false);
    registerToken ("hour", "2-digit hour (00-23)", C::DateTime, false, false);
    registerToken ("minute", "2-digit minute (00-59)", C::DateTime, false, false);
    registerToken ("second", "2-digit second (00-59)", C::DateTime, false, false);
    registerToken ("date", "Date in YYYY-MM-DD format", C::DateTime, false, false);
    registerToken ("time", "Time in HH-MM-SS format", C::DateTime, false, false);
    registerToken ("timestamp", "Full timestamp YYYYMMDD-HHMMSS", C::DateTime, false, false);

    registerToken ("filename", "Original filename without extension", C::FileContext, false, false);
    registerToken ("outputnode", "Name of the output node", C::FileContext, false, false);
    // The only token with the counter flag set.
    registerToken ("counter", "Auto-incrementing counter", C::FileContext, false, true);

    registerToken ("user", "Current system user", C::System, false, false);
    registerToken ("computer", "Computer name", C::System, false, false);

    registerToken ("source", "Source file directory", C::Path, false, false);
    registerToken ("documents", "User documents folder", C::Path, false, false);
    registerToken ("music", "User music folder", C::Path, false, false);
    registerToken ("desktop", "User desktop folder", C::Path, false, false);
    registerToken ("home", "User home directory", C::Path, false, false);
    registerToken ("temp", "System temp directory", C::Path, false, false);
    registerToken ("appdata", "Application data directory", C::Path, false, false);
    registerToken ("working", "Current working directory", C::Path, false, false);

    // Category and flag are independent: getTokensByCategory reads the category,
    // getCliUserTokenNames reads the flag. A new user-metadata token needs both to show up in both
    // lists.
    registerToken ("project", "Project name", C::UserMetadata, true, false);
    registerToken ("author", "Author name", C::UserMetadata, true, false);
    registerToken ("client", "Client name", C::UserMetadata, true, false);
    registerToken ("engineer", "Engineer name", C::UserMetadata, true, false);
    registerToken ("studio", "Studio name", C::UserMetadata, true, false);
    registerToken ("show", "Show/series name", C::UserMetadata, true, false);

    registerToken ("sample_rate", "Output sample rate in Hz", C::RenderProperty, false, false);
    registerToken ("bit_depth", "Output bit depth", C::RenderProperty, false, false);
    registerToken ("duration", "Output duration MM-SS (includes tail)", C::RenderProperty, false, false);
    registerToken ("channels", "Output channel label (mono/stereo/Nch)", C::RenderProperty, false, false);
    registerToken ("channel_count", "Output channel count as integer (1, 2, 6)", C::RenderProperty, false, false);
    registerToken ("source_file_modified", "Source file last modified date (YYYY-MM-DD)", C::RenderProperty, false, false);
    registerToken ("source_file_created", "Source file creation date (YYYY-MM-DD)", C::RenderProperty, false, false);
    registerToken ("source_parent_folder", "Name of the source file's parent folder", C::RenderProperty, false, false);

    // An alias target must be spelled exactly like a registered name. It is looked up once among
    // those names, so an alias of another alias would not resolve.
    aliases.try_emplace ("file_modified", "source_file_modified");
    aliases.try_emplace ("file_created", "source_file_created");
    aliases.try_emplace ("parent_folder", "source_parent_folder");
    // Has no target: the name counts as known and reserved, yet findToken returns null for it.
    aliases.try_emplace ("file_size", juce::String());
}

void TokenRegistry::registerToken (juce::String name, juce::String description, TokenCategory category,
                                   bool isUserMetadata, bool isCounter)
{
    // The index is taken before the push, when size() is the position the new element will get,
    // and before name is moved from. Registering a name twice would point the index at the later
    // entry but leave both in the listings.
    nameIndex[name] = tokens.size();
    tokens.push_back ({ std::move (name), std::move (description), category, isUserMetadata, isCounter });
}

const TokenDefinition* TokenRegistry::findToken (const juce::String& name) const
{
    // The returned pointer refers into the tokens vector, so it is valid only as long as this
    // registry.
    if (auto it = nameIndex.find (name); it != nameIndex.end())
        return &tokens[it->second];

    // "file_modified" leads to "source_file_modified" and so to tokens[35]. The definition carries
    // the registered name, not the alias that was asked for.
    if (auto alias = aliases.find (name); alias != aliases.end() && alias->second.isNotEmpty())
        if (auto target = nameIndex.find (alias->second); target != nameIndex.end())
            return &tokens[target->second];

    return nullptr;
}

std::vector<TokenDefinition> TokenRegistry::getTokensByCategory (TokenCategory category) const
{
    std::vector<TokenDefinition> result;
    for (const auto& definition : tokens)
        if (definition.category == category)
            result.push_back (definition);
    return result;
}

bool TokenRegistry::isKnownToken (const juce::String& name) const
{
    // True does not promise a definition, because an alias without a target counts too.
    return nameIndex.count (name) > 0 || aliases.count (name) > 0;
}

bool TokenRegistry::isReservedName (const juce::String& name) const
{
    if (isKnownToken (name))
        return true;

    // None of these words is a token, so findToken gives null for them; they are only barred as
    // new names. The set is built on the first call that gets past the check above.
    static const std::unordered_set<juce::String, StringHash> reservedWords {
        "name", "basename", "extension", "ext", "filepath", "directory", "dir", "parent",
        "username", "hostname", "count", "index", "num", "number", "input", "output",
        "dest", "destination", "datetime"
    };
    return reservedWords.count (name) > 0;
}

juce::StringArray TokenRegistry::getCliUserTokenNames() const
{
    juce::StringArray names;
    for (const auto& definition : tokens)
        if (definition.isUserMetadata)
            names.add (definition.name);
    return names;
}
