#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/FileNamingContext.h"
#include "lumora_core/utils/SafeRegex.h"
#include "lumora_core/utils/TokenRegistry.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

namespace lumora
{
class ISettingsStore;
}

/** One token of a template as validation saw it. */
struct TokenInfo
{
    juce::String name;   // without "$", braces or padding
    juce::String source; // "Context", "Path preferences", "User preferences", "Built-in", "Output render settings" or empty
    juce::String value;
    bool resolved = false;
};

/** What validating a template against a naming context found. */
struct TemplateValidationResult
{
    juce::StringArray errors; // valid when empty
    juce::StringArray warnings;
    juce::Array<TokenInfo> unresolvedTokens;
    juce::Array<TokenInfo> foundTokens;

    void addError (const juce::String& message) { errors.add (message); }
    bool isValid() const { return errors.isEmpty(); }
};

/** Turns naming templates into output names and folders: the stored user and
    path tokens, template substitution with the counter, find and replace,
    folder templates, conflict names and template validation.

    The token sets live only in the settings (read afresh on every use) under a
    read-write lock; the counter has its own recursive lock. */
class FileNamingUtility
{
public:
    struct StringHash
    {
        size_t operator() (const juce::String& s) const noexcept { return (size_t) s.hashCode64(); }
    };
    using TokenMap = std::unordered_map<juce::String, juce::String, StringHash>;

    enum class TokenUsage
    {
        Filename = 0, // every inserted value passes the file-name component sanitiser
        Path = 1      // path tokens and path-like context entries go in unsanitised
    };

    static const juce::String USER_TOKENS_SECTION;
    static const juce::String PATH_TOKENS_SECTION;

    FileNamingUtility (lumora::ISettingsStore* settingsStore, const TokenRegistry* tokenRegistry);

    // Stored tokens
    TokenMap getUserDefinedTokens() const;
    TokenMap getPathTokens() const;
    void setUserDefinedToken (const juce::String& name, const juce::String& value);
    void setPathToken (const juce::String& name, const juce::String& value);
    void removeUserDefinedToken (const juce::String& name);
    void removePathToken (const juce::String& name);
    void clearUserDefinedTokens();
    void restoreTokens (const TokenMap& pathTokens, const TokenMap& userTokens);

    TokenMap getBuiltInTokens() const;
    TokenMap getAvailableTokens() const;
    std::map<juce::String, juce::String> getAvailableTokensSorted() const;

    juce::String getPreferenceValue (const juce::String& key, const juce::String& fallback) const;
    void setPreferenceValue (const juce::String& key, const juce::String& value);

    // Substitution
    juce::String replaceTokens (const juce::String& templateText, const juce::File& sourceFile,
                                const juce::String& outputNodeName, const FileNamingContext* context,
                                TokenUsage usage);
    juce::String resolveAndSanitizeToken (const juce::String& name, const juce::String& padding,
                                          const juce::File& sourceFile, const juce::String& outputNodeName,
                                          const FileNamingContext* context, TokenUsage usage, bool braceSyntax);
    juce::String resolveBuiltInToken (const juce::String& name, const juce::File& sourceFile,
                                      const juce::String& outputNodeName, const FileNamingContext* context,
                                      const juce::String& padding);
    juce::String resolvePathToken (const juce::String& name) const;
    juce::String resolveUserDefinedToken (const juce::String& name) const;
    juce::String getCurrentDate() const;
    juce::String getCurrentTime() const;
    juce::String getCurrentTimestamp() const;
    juce::String processTemplate (const juce::String& templateText, const juce::File& sourceFile,
                                  const juce::String& outputNodeName);

    // Counter
    void resetCounter (std::int32_t value);
    void setSharedCounter (std::atomic<std::int32_t>* counter);
    void clearSharedCounter();
    std::int32_t getCounterValue() const;

    // Find and replace, folders, conflicts, preview
    SafeRegexResult applyFindReplace (const juce::String& text, const juce::String& find,
                                      const juce::String& replace, bool useRegex);
    juce::String applyRegexPattern (const juce::String& text, const juce::String& pattern,
                                    const juce::String& replacement);
    juce::File processPathTemplate (const juce::String& pathTemplate, const FileNamingContext& context);
    /** processPathTemplate that tells a refused template from an accepted one:
        for a template that resolves to no usable folder (empty, or with a "." or
        ".." segment) `refusal` gets the reason and the source's folder is returned
        as processPathTemplate returns it; `refusal` is cleared otherwise. */
    juce::File processPathTemplate (const juce::String& pathTemplate, const FileNamingContext& context,
                                    juce::String& refusal);

    /** The target when it is free, else the first free "_01" .. "_999"
        variant; the empty file when all of them are taken, so that no caller
        ever overwrites an existing file. */
    static juce::File resolveConflict (const juce::File& target, const juce::Array<juce::File>* claimed);

    juce::String previewTemplate (const juce::String& templateText, const juce::File& sampleFile,
                                  const juce::String& outputNodeName);

    // Validation
    static juce::String validateTemplateSyntax (const juce::String& templateText, TokenUsage usage);
    juce::String validateTemplate (const juce::String& templateText, TokenUsage usage) const;
    TemplateValidationResult validateTemplateWithContext (const juce::String& templateText,
                                                          const FileNamingContext& context, TokenUsage usage);

    static bool isWindowsReservedName (const juce::String& name);

private:
    TokenMap readSet (const juce::String& key, bool keepEmptyValues) const;
    juce::var readSetObject (const juce::String& key) const;
    void writeSetObject (const juce::String& key, const juce::var& object);
    void modifySet (const juce::String& key, const juce::String& name, const juce::String* value);

    juce::String resolveCounter (const FileNamingContext* context, const juce::String& padding);

    lumora::ISettingsStore* m_settingsStore;
    const TokenRegistry* m_tokenRegistry;
    std::atomic<std::int32_t> m_counter { 1 };
    std::atomic<std::int32_t>* m_sharedCounter = nullptr;
    mutable juce::ReadWriteLock m_tokenLock;
    juce::CriticalSection m_counterLock;
    std::optional<SafeRegex> m_cachedRegex;
    juce::String m_cachedPattern;
};
