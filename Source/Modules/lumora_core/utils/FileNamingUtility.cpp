/*
 * Expands tokens in file-name and folder templates, checks such templates, and keeps path and user
 * token values in the settings store. Substitution runs through replaceTokens: it scans the text,
 * resolves a value, cleans it, then splices the values in; previews, path templates and file names
 * share this route. Token sets are JSON objects read afresh from the settings for each lookup
 * under m_tokenLock, while m_counterLock covers the counter. Separate helpers run find-and-replace
 * and pick an unused name for a file.
 */
#include "lumora_core/utils/FileNamingUtility.h"

#include "lumora_core/utils/LumoraJson.h"

#include "lumora_core/utils/FileNameSanitizing.h"
#include "lumora_core/utils/ISettingsStore.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/NamingTokenScanner.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

const juce::String FileNamingUtility::USER_TOKENS_SECTION ("FileNaming.UserTokens");
const juce::String FileNamingUtility::PATH_TOKENS_SECTION ("FileNaming.PathTokens");

namespace
{
using LumoraUtils::naming::scanTokens;
using LumoraUtils::naming::TokenForm;
using LumoraUtils::naming::TokenMatch;

/** The machine's folder for a built-in path token; empty for other names. */
juce::File builtInFolder (const juce::String& name)
{
    if (name == "documents") return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
    if (name == "music")     return juce::File::getSpecialLocation (juce::File::userMusicDirectory);
    if (name == "desktop")   return juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    if (name == "home")      return juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    if (name == "temp")      return juce::File::getSpecialLocation (juce::File::tempDirectory);
    if (name == "appdata")   return lumora::paths::getUserAppDataDirectory();
    if (name == "working")   return juce::File::getCurrentWorkingDirectory();
    // "source" also ends here although it is a built-in name: its value depends on the file being
    // processed and comes from the context.
    return {};
}

/** An absolute path (a relative one taken from the working directory) with
    its "." and ".." segments resolved; a climb never goes above the root. */
juce::String absolutePathWithoutClimbs (const juce::String& value)
{
    juce::String path = value;
    if (path.startsWithChar ('~'))
        path = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName() + path.substring (1);
    else if (! path.startsWithChar ('/'))
        path = juce::File::getCurrentWorkingDirectory().getFullPathName() + "/" + path;

    juce::StringArray kept;
    juce::StringArray segments;
    segments.addTokens (path, "/", {});
    for (const auto& segment : segments)
    {
        if (segment.isEmpty() || segment == ".")
            continue;
        if (segment == "..")
        {
            // A climb removes the segment before it, so "/a/b/../c" gives "/a/c". With nothing
            // left to remove it is ignored, so "/../x" gives "/x".
            if (! kept.isEmpty())
                kept.remove (kept.size() - 1);
            continue;
        }
        kept.add (segment);
    }
    return "/" + kept.joinIntoString ("/");
}

const char* const kBuiltInPathTokenNames[] = { "documents", "music", "desktop", "home", "temp", "appdata", "working", "source" };

/** Local time now; false when the conversion fails. */
bool localNow (std::tm& out, std::time_t& seconds)
{
    // Set before the conversion, so the caller has a usable count of seconds even when the result
    // is false.
    seconds = (std::time_t) (juce::Time::currentTimeMillis() / 1000);
    return localtime_r (&seconds, &out) != nullptr;
}

struct LocalParts
{
    // These values stand when the local-time conversion fails; a date is then written as
    // "1900-01-00".
    int year = 1900, month = 1, day = 0, hour = 0, minute = 0, second = 0;
};

LocalParts readClock()
{
    LocalParts parts;
    std::tm tm {};
    std::time_t seconds = 0;
    if (localNow (tm, seconds))
    {
        parts.year = tm.tm_year + 1900;
        parts.month = tm.tm_mon + 1;
        parts.day = tm.tm_mday;
        parts.hour = tm.tm_hour;
        parts.minute = tm.tm_min;
    }
    // Taken from the raw count and not from tm, so this field is filled even when the conversion
    // failed.
    parts.second = (int) (seconds % 60);
    return parts;
}

/** Decimal padding text clamped to 0..10. */
juce::String clampPadding (const std::string& digits)
{
    // Leading zeros are skipped and the length is tested before std::stoi runs, because stoi
    // throws on a number too long for an int. "007" gives "7", "000" gives "0", "12" and "123"
    // both give "10".
    size_t first = digits.find_first_not_of ('0');
    if (first == std::string::npos)
        return "0";
    const auto significant = digits.substr (first);
    if (significant.size() > 2)
        return "10";
    return juce::String (std::min (10, std::stoi (significant)));
}

std::string bytesOf (const juce::String& s)
{
    return s.toStdString();
}

// A piece of text to swap out. offset and length count bytes of the UTF-8 text, not characters, so
// they fit the std::string that was scanned and must not be used to index a juce::String.
struct Replacement
{
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    juce::String value;
};

juce::String applyReplacements (const std::string& text, std::vector<Replacement> replacements)
{
    if (replacements.empty())
        return juce::String::fromUTF8 (text.data(), (int) text.size());

    // The brace pass lists padded matches first and plain ones after them, so offsets arrive out
    // of order; the copying below needs them ascending.
    std::stable_sort (replacements.begin(), replacements.end(),
                      [] (const Replacement& a, const Replacement& b) { return a.offset < b.offset; });

    std::string out;
    out.reserve (text.size() + 8 * replacements.size());
    std::uint64_t cursor = 0;
    for (const auto& r : replacements)
    {
        if (r.offset > text.size())
            continue;
        if (cursor < r.offset)
            out.append (text, (size_t) cursor, (size_t) (r.offset - cursor));
        out += r.value.toStdString();
        // cursor marks the first byte of the source not yet dealt with. For "a${x}b" with offset
        // 1, length 4 and value "Z", "a" is copied, "Z" is added, the cursor moves to 5 and the
        // tail "b" follows. Taking the maximum keeps it from moving back.
        cursor = std::max (cursor, r.offset + r.length);
    }
    if (cursor < text.size())
        out.append (text, (size_t) cursor, std::string::npos);
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

bool isPathLikeName (const juce::String& name, bool braceSyntax)
{
    // The bare form accepts the exact name "source" alone, while the brace form goes by the ending
    // and ignores case: "outputFolder" counts as a path in braces but not when written bare.
    if (! braceSyntax)
        return name == "source";
    const auto lower = name.toLowerCase();
    return lower == "source" || lower.endsWith ("path") || lower.endsWith ("directory") || lower.endsWith ("folder");
}

juce::String suggestionFor (const TokenRegistry& registry, const juce::String& unknownName)
{
    // Finds names that differ from a registered one in letter case alone. With "year" in the
    // registry, "Year" gives the hint "$year"; a misspelt name gets none.
    const auto lower = unknownName.toLowerCase();
    for (const auto& definition : registry.getAllTokens())
        if (definition.name.toLowerCase() == lower)
            return " -- did you mean $" + definition.name + "?";
    return {};
}

/** The three scans of validation, in order: padded brace, brace, bare. */
std::vector<TokenMatch> validationScans (const std::string& bytes)
{
    // Matches are grouped by form, not by position, so messages built from them name a brace token
    // before a bare one that stands earlier in the template.
    std::vector<TokenMatch> all;
    for (auto form : { TokenForm::PaddedBrace, TokenForm::Brace, TokenForm::Bare })
        for (auto& match : scanTokens (bytes, form))
            all.push_back (std::move (match));
    return all;
}

bool isAllowedTemplateCharacter (juce::juce_wchar c)
{
    // Letters here are ASCII ones, so an accented letter written directly in a template is
    // refused, although a token's value may contain it.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c)
    {
        case '-': case '_': case '.': case '/': case '\\': case ':': case '$':
        case '(': case ')': case '{': case '}': case ' ':
            return true;
        default:
            return false;
    }
}

juce::String textOf (const std::string& bytes, size_t from, size_t count)
{
    return juce::String::fromUTF8 (bytes.data() + from, (int) count);
}
} // namespace

FileNamingUtility::FileNamingUtility (lumora::ISettingsStore* settingsStore, const TokenRegistry* tokenRegistry)
    : m_settingsStore (settingsStore), m_tokenRegistry (tokenRegistry)
{
    jassert (m_settingsStore != nullptr && m_tokenRegistry != nullptr);

    // getPathTokens keeps blank values, so a name stored blank counts as present and is not
    // overwritten with the machine's folder. Each missing name is written and saved separately.
    const auto stored = getPathTokens();
    for (const char* name : kBuiltInPathTokenNames)
        if (stored.count (name) == 0)
            setPathToken (name, juce::String (name) == "source" ? juce::String() : builtInFolder (name).getFullPathName());

    // Blank user values are left out of this map, so a set holding nothing but blank names looks
    // empty and the command-line names are written again, still blank.
    if (getUserDefinedTokens().empty())
        for (const auto& name : m_tokenRegistry->getCliUserTokenNames())
            setUserDefinedToken (name, {});
}

//==============================================================================
juce::var FileNamingUtility::readSetObject (const juce::String& key) const
{
    // Takes no lock itself; readSet and modifySet hold m_tokenLock around the call. Without user
    // settings the text stays "{}" and the set reads as empty.
    juce::String text ("{}");
    if (auto* settings = m_settingsStore->getUserSettings())
        text = settings->getValue (key, "{}");

    // The settings file is outside text: read through the reader made for it.
    return lumora::json::parseUntrusted (text);
}

FileNamingUtility::TokenMap FileNamingUtility::readSet (const juce::String& key, bool keepEmptyValues) const
{
    const juce::ScopedReadLock lock (m_tokenLock);
    TokenMap tokens;
    const auto parsed = readSetObject (key);
    if (auto* object = parsed.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
        {
            const auto value = property.value.toString();
            // For user tokens a blank value is the same as no token; for path tokens the blank
            // entry has to stay visible, since the constructor tests for the name.
            if (keepEmptyValues || value.isNotEmpty())
                tokens[property.name.toString()] = value;
        }
    }
    return tokens;
}

void FileNamingUtility::writeSetObject (const juce::String& key, const juce::var& object)
{
    if (auto* settings = m_settingsStore->getUserSettings())
    {
        settings->setValue (key, juce::JSON::toString (object));
        m_settingsStore->saveSettings();
    }
}

void FileNamingUtility::modifySet (const juce::String& key, const juce::String& name, const juce::String* value)
{
    // The write lock spans reading, changing and storing. With a gap between them, two threads
    // could start from the same object and the later save would lose the other's change.
    const juce::ScopedWriteLock lock (m_tokenLock);
    auto parsed = readSetObject (key);
    // Stored text that does not parse to an object is replaced by a new one, so the write below
    // leaves just this one change in the set.
    if (parsed.getDynamicObject() == nullptr)
        parsed = juce::var (new juce::DynamicObject());

    auto* object = parsed.getDynamicObject();
    // A null pointer means remove the name; a pointer to an empty string stores the name with a
    // blank value.
    if (value != nullptr)
        object->setProperty (name, *value);
    else
        object->removeProperty (name);

    writeSetObject (key, parsed);
}

FileNamingUtility::TokenMap FileNamingUtility::getUserDefinedTokens() const
{
    return readSet (USER_TOKENS_SECTION, false);
}

FileNamingUtility::TokenMap FileNamingUtility::getPathTokens() const
{
    return readSet (PATH_TOKENS_SECTION, true);
}

void FileNamingUtility::setUserDefinedToken (const juce::String& name, const juce::String& value)
{
    juce::String reason;
    // A value that passes is stored exactly as typed, outer spaces included. One that fails is
    // cleaned, not refused: "Mix (final)" is stored as "Mix final", and the caller gets no
    // message.
    const auto prepared = LumoraUtils::isTokenValueSafe (value, reason) ? value : LumoraUtils::sanitizeTokenValue (value);
    modifySet (USER_TOKENS_SECTION, name, &prepared);
}

void FileNamingUtility::setPathToken (const juce::String& name, const juce::String& value)
{
    auto prepared = value;
    // A value without ".." is kept as given, even when it is relative. With "..", it is made
    // absolute first, so a relative value becomes fixed to the working directory of this moment.
    if (prepared.contains (".."))
        prepared = absolutePathWithoutClimbs (prepared);

    static const juce::String shellCharacters ("`$;|&<>(){}[]!");
    if (prepared.containsAnyOf (shellCharacters))
        prepared = prepared.removeCharacters (shellCharacters);

    modifySet (PATH_TOKENS_SECTION, name, &prepared);
}

void FileNamingUtility::removeUserDefinedToken (const juce::String& name)
{
    modifySet (USER_TOKENS_SECTION, name, nullptr);
}

void FileNamingUtility::removePathToken (const juce::String& name)
{
    modifySet (PATH_TOKENS_SECTION, name, nullptr);
}

void FileNamingUtility::clearUserDefinedTokens()
{
    const juce::ScopedWriteLock lock (m_tokenLock);
    if (auto* settings = m_settingsStore->getUserSettings())
    {
        settings->setValue (USER_TOKENS_SECTION, "{}");
        m_settingsStore->saveSettings();
    }
}

void FileNamingUtility::restoreTokens (const TokenMap& pathTokens, const TokenMap& userTokens)
{
    // One lock covers both writes, so a reader of either set waits until the two have been
    // replaced. Names absent from the given maps disappear, and values are stored as given,
    // without the changes the setters make.
    const juce::ScopedWriteLock lock (m_tokenLock);
    auto writeMap = [this] (const juce::String& key, const TokenMap& tokens) {
        juce::var object (new juce::DynamicObject());
        for (const auto& [name, value] : tokens)
            object.getDynamicObject()->setProperty (name, value);
        writeSetObject (key, object);
    };
    writeMap (PATH_TOKENS_SECTION, pathTokens);
    writeMap (USER_TOKENS_SECTION, userTokens);
}

FileNamingUtility::TokenMap FileNamingUtility::getBuiltInTokens() const
{
    TokenMap tokens;
    // Render-property tokens are not listed here; their values come from a finished render and not
    // from the clock, the file or the machine.
    for (const auto& definition : m_tokenRegistry->getAllTokens())
        if (definition.category == TokenCategory::DateTime || definition.category == TokenCategory::FileContext
            || definition.category == TokenCategory::System)
            tokens[definition.name] = definition.description;
    return tokens;
}

FileNamingUtility::TokenMap FileNamingUtility::getAvailableTokens() const
{
    auto tokens = getBuiltInTokens();
    for (const auto& [name, value] : getPathTokens())
        tokens[name] = "Path: " + value;
    for (const auto& [name, value] : getUserDefinedTokens())
        tokens[name] = "User: " + value;
    return tokens;
}

std::map<juce::String, juce::String> FileNamingUtility::getAvailableTokensSorted() const
{
    std::map<juce::String, juce::String> sorted;
    for (const auto& [name, value] : getAvailableTokens())
        sorted[name] = value;
    return sorted;
}

juce::String FileNamingUtility::getPreferenceValue (const juce::String& key, const juce::String& fallback) const
{
    if (auto* settings = m_settingsStore->getUserSettings())
        return settings->getValue (key, fallback);
    return fallback;
}

void FileNamingUtility::setPreferenceValue (const juce::String& key, const juce::String& value)
{
    if (auto* settings = m_settingsStore->getUserSettings())
    {
        settings->setValue (key, value);
        m_settingsStore->saveSettings();
    }
}

//==============================================================================
juce::String FileNamingUtility::replaceTokens (const juce::String& templateText, const juce::File& sourceFile,
                                               const juce::String& outputNodeName, const FileNamingContext* context,
                                               TokenUsage usage)
{
    jassert (context != nullptr);
    // Without a context the template comes back with its tokens still in it.
    if (templateText.isEmpty() || context == nullptr)
        return templateText.isEmpty() ? juce::String() : templateText;

    std::string working = bytesOf (templateText);

    if (templateText.contains ("${"))
    {
        std::vector<Replacement> list;
        list.reserve (8);

        // Padded tokens go first because the plain brace scan below needs their ranges. The whole
        // brace pass is finished before the bare scan, which then works on the new text with new
        // offsets.
        for (const auto& match : scanTokens (working, TokenForm::PaddedBrace))
        {
            const auto value = resolveAndSanitizeToken (juce::String::fromUTF8 (match.name.c_str()), clampPadding (match.padding),
                                                        sourceFile, outputNodeName, context, usage, true);
            // A token without a value is not listed, so its text stays in the result exactly as
            // written.
            if (value.isNotEmpty())
                list.push_back ({ match.offset, match.length, value });
        }

        for (const auto& match : scanTokens (working, TokenForm::Brace))
        {
            // Skips a match that starts within a range already listed, otherwise the same text
            // would be replaced twice. The range is half-open: with offset 4 and length 6,
            // positions 4 to 9 are inside and 10 is not.
            const bool inside = std::any_of (list.begin(), list.end(), [&] (const Replacement& r) {
                return r.offset <= match.offset && match.offset < r.offset + r.length;
            });
            if (inside)
                continue;

            const auto value = resolveAndSanitizeToken (juce::String::fromUTF8 (match.name.c_str()), {},
                                                        sourceFile, outputNodeName, context, usage, true);
            if (value.isNotEmpty())
                list.push_back ({ match.offset, match.length, value });
        }

        if (! list.empty())
            working = bytesOf (applyReplacements (working, std::move (list)));
    }

    std::vector<Replacement> bare;
    for (const auto& match : scanTokens (working, TokenForm::Bare))
    {
        // No padding and a padding of "0" have the same effect, since resolveCounter adds zeros
        // from a width of 1 upwards.
        const auto padding = match.hasPadding ? clampPadding (match.padding) : juce::String();
        const auto value = resolveAndSanitizeToken (juce::String::fromUTF8 (match.name.c_str()), padding,
                                                    sourceFile, outputNodeName, context, usage, false);
        if (value.isNotEmpty())
            bare.push_back ({ match.offset, match.length, value });
    }
    return applyReplacements (working, std::move (bare));
}

juce::String FileNamingUtility::resolveAndSanitizeToken (const juce::String& name, const juce::String& padding,
                                                         const juce::File& sourceFile, const juce::String& outputNodeName,
                                                         const FileNamingContext* context, TokenUsage usage, bool braceSyntax)
{
    // Remembers which source supplied the value, because path cleaning below depends on it.
    // Sources are tried in the order context, built-in, path, user, and a blank value counts as
    // not found, so the next one gets its turn.
    enum class Kind { Context, BuiltIn, Path, User };
    Kind kind = Kind::Context;
    juce::String value;

    if (context != nullptr)
        if (auto it = context->contextTokens.find (name); it != context->contextTokens.end())
            value = it->second;

    if (value.isEmpty())
    {
        kind = Kind::BuiltIn;
        value = resolveBuiltInToken (name, sourceFile, outputNodeName, context, padding);
    }
    if (value.isEmpty())
    {
        kind = Kind::Path;
        value = resolvePathToken (name);
    }
    if (value.isEmpty())
    {
        kind = Kind::User;
        value = resolveUserDefinedToken (name);
    }
    // An empty return tells replaceTokens to leave the token's text in place.
    if (value.isEmpty())
        return {};

    const bool preserveSpaces = context == nullptr || context->preserveSpaces;
    juce::String sanitized;
    // In a file name even a folder value loses its separators, so a token cannot add a directory
    // level: "/music/a" becomes "musica". In a path template, stored paths and path-like context
    // values keep theirs, while other values are cleaned as a single component.
    if (usage == TokenUsage::Filename)
        sanitized = LumoraUtils::sanitizeFilenameComponent (value, preserveSpaces);
    else if (kind == Kind::Path || (kind == Kind::Context && isPathLikeName (name, braceSyntax)))
        sanitized = value;
    else
        sanitized = LumoraUtils::sanitizeComponent (value, preserveSpaces);

    return sanitized.isEmpty() ? juce::String ("unnamed") : sanitized;
}

juce::String FileNamingUtility::resolveBuiltInToken (const juce::String& name, const juce::File& sourceFile,
                                                     const juce::String& outputNodeName, const FileNamingContext* context,
                                                     const juce::String& padding)
{
    static const char* const monthNames[] = { "January", "February", "March", "April", "May", "June", "July",
                                              "August", "September", "October", "November", "December" };

    // Names are compared exactly, so "Year" does not match and falls through to the path and user
    // tokens.
    if (name == "year")      return juce::String (readClock().year);
    if (name == "yearshort") return juce::String (readClock().year).substring (2);
    if (name == "month")     return juce::String::formatted ("%02d", readClock().month);
    // The limit keeps the index within the twelve names whatever the clock returns.
    if (name == "monthname") return monthNames[juce::jlimit (1, 12, readClock().month) - 1];
    if (name == "day")       return juce::String::formatted ("%02d", readClock().day);
    if (name == "hour")      return juce::String::formatted ("%02d", readClock().hour);
    if (name == "minute")    return juce::String::formatted ("%02d", readClock().minute);
    if (name == "second")    return juce::String::formatted ("%02d", readClock().second);
    if (name == "date")      return getCurrentDate();
    if (name == "time")      return getCurrentTime();
    if (name == "timestamp") return getCurrentTimestamp();
    if (name == "filename")  return sourceFile.getFileNameWithoutExtension();
    if (name == "outputnode") return outputNodeName.isNotEmpty() ? outputNodeName : juce::String ("output");
    if (name == "counter")   return resolveCounter (context, padding);
    if (name == "user")      return juce::SystemStats::getLogonName();
    if (name == "computer")  return juce::SystemStats::getComputerName();
    return {};
}

juce::String FileNamingUtility::resolveCounter (const FileNamingContext* context, const juce::String& padding)
{
    // Held from choosing the counter to using it, so setSharedCounter and clearSharedCounter
    // cannot swap the pointer in between.
    const juce::ScopedLock lock (m_counterLock);
    auto& counter = m_sharedCounter != nullptr ? *m_sharedCounter : m_counter;

    // fetch_add returns the value before the increase: a counter at 7 yields 7 and is left at 8. A
    // preview yields 7 and leaves it at 7.
    const std::int32_t value = (context != nullptr && context->isPreview) ? counter.load() : counter.fetch_add (1);

    auto text = juce::String (value);
    const int width = padding.isNotEmpty() ? padding.getIntValue() : 0;
    // The width is a minimum: with 3, the value 7 becomes "007" and 1234 stays "1234".
    if (width >= 1 && text.length() < width)
        text = juce::String::repeatedString ("0", width - text.length()) + text;

    // Later lookups with the same context find this text first, so one file uses one number even
    // if its template names the counter twice. The padding of the first use applies to the later
    // ones too.
    if (context != nullptr)
        context->contextTokens["counter"] = text;
    return text;
}

juce::String FileNamingUtility::resolvePathToken (const juce::String& name) const
{
    const auto stored = getPathTokens();
    // A stored value wins over the machine's folder; a blank one falls back to it.
    if (auto it = stored.find (name); it != stored.end() && it->second.isNotEmpty())
        return it->second;
    return builtInFolder (name).getFullPathName();
}

juce::String FileNamingUtility::resolveUserDefinedToken (const juce::String& name) const
{
    const auto stored = getUserDefinedTokens();
    if (auto it = stored.find (name); it != stored.end())
        return it->second;
    return {};
}

juce::String FileNamingUtility::getCurrentDate() const
{
    const auto t = readClock();
    return juce::String::formatted ("%04d-%02d-%02d", t.year, t.month, t.day);
}

juce::String FileNamingUtility::getCurrentTime() const
{
    const auto t = readClock();
    // Dashes stand between the parts because the cleaning of file names removes colons.
    return juce::String::formatted ("%02d-%02d-%02d", t.hour, t.minute, t.second);
}

juce::String FileNamingUtility::getCurrentTimestamp() const
{
    // One clock reading supplies the six fields, so they belong to the same moment even when the
    // call falls on a minute or day boundary.
    const auto t = readClock();
    return juce::String::formatted ("%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

juce::String FileNamingUtility::processTemplate (const juce::String& templateText, const juce::File& sourceFile,
                                                 const juce::String& outputNodeName)
{
    if (templateText.isEmpty())
        return {};
    // The context is new for each call, so a counter value cached for one file does not reach the
    // next and the counter moves on.
    FileNamingContext context (sourceFile, outputNodeName);
    return replaceTokens (templateText, sourceFile, outputNodeName, &context, TokenUsage::Filename);
}

void FileNamingUtility::resetCounter (std::int32_t value)
{
    const juce::ScopedLock lock (m_counterLock);
    // Sets this object's own counter; while a shared one is attached, resolveCounter goes on
    // numbering from that one.
    m_counter.store (value);
}

void FileNamingUtility::setSharedCounter (std::atomic<std::int32_t>* counter)
{
    const juce::ScopedLock lock (m_counterLock);
    // The pointer is kept without ownership, so the counter must stay alive until
    // clearSharedCounter or another call here replaces it.
    m_sharedCounter = counter;
}

void FileNamingUtility::clearSharedCounter()
{
    const juce::ScopedLock lock (m_counterLock);
    m_sharedCounter = nullptr;
}

std::int32_t FileNamingUtility::getCounterValue() const
{
    const juce::ScopedLock lock (m_counterLock);
    return m_counter.load();
}

bool FileNamingUtility::isWindowsReservedName (const juce::String& name)
{
    return LumoraUtils::isWindowsReservedName (name);
}

//==============================================================================
SafeRegexResult FileNamingUtility::applyFindReplace (const juce::String& text, const juce::String& find,
                                                     const juce::String& replace, bool useRegex)
{
    if (find.isEmpty())
    {
        SafeRegexResult result;
        result.output = text;
        return result;
    }

    if (! useRegex)
        return SafeRegex::literalReplaceAll (text, find, replace);

    // One compiled pattern is kept, which spares recompiling when the same pattern runs over many
    // names. The pattern and its text are used here without a lock, so calls on one object must
    // not overlap.
    if (m_cachedRegex.has_value() && m_cachedPattern == find)
        return m_cachedRegex->replaceAll (text, replace);

    juce::String error;
    auto compiled = SafeRegex::compile (find, error);
    // On a pattern that does not compile, the text comes back unchanged with the error set, and
    // the pattern cached earlier stays in use.
    if (! compiled.has_value())
    {
        SafeRegexResult result;
        result.output = text;
        result.error = error;
        return result;
    }

    m_cachedRegex = std::move (compiled);
    m_cachedPattern = find;
    return m_cachedRegex->replaceAll (text, replace);
}

juce::String FileNamingUtility::applyRegexPattern (const juce::String& text, const juce::String& pattern,
                                                   const juce::String& replacement)
{
    // The error is dropped here; with a pattern that does not compile, the caller receives the
    // input text.
    return applyFindReplace (text, pattern, replacement, true).output;
}

juce::File FileNamingUtility::processPathTemplate (const juce::String& pathTemplate, const FileNamingContext& context)
{
    juce::String refusal;
    return processPathTemplate (pathTemplate, context, refusal);
}

juce::File FileNamingUtility::processPathTemplate (const juce::String& pathTemplate, const FileNamingContext& context,
                                                   juce::String& refusal)
{
    // A non-empty refusal afterwards means the template was turned down and the source folder
    // returned instead. An empty template also gives the source folder, but with no refusal.
    refusal.clear();
    const auto fallback = context.sourceFile.getParentDirectory();
    if (pathTemplate.isEmpty())
        return fallback;

    auto text = replaceTokens (pathTemplate, context.sourceFile, context.outputNodeName, &context, TokenUsage::Path);

    auto startsWithDrive = [] (const juce::String& s) {
        return s.length() >= 3 && juce::CharacterFunctions::isLetter (s[0]) && s[1] == ':';
    };

    // The drive prefix is cut off and the rest continues as a relative path: "C:\Music\a" becomes
    // "Music/a" below the source folder. This runs before backslashes are converted, so both
    // separators are accepted.
    if (startsWithDrive (text) && (text[2] == '\\' || text[2] == '/'))
        text = text.substring (3);

    text = text.replaceCharacter ('\\', '/');
    if (text.isEmpty())
    {
        refusal = "path template resolves to an empty path";
        return fallback;
    }

    // Run on the substituted text, so it also sees segments brought in by token values. The call
    // serves as a test for "." and ".." alone; its cleaned name is not used, and the text goes on
    // unchanged.
    if (const auto checked = LumoraUtils::sanitizeResolvedFilenameTemplate (text, true); checked.rejected)
    {
        refusal = checked.error.replace ("filename template", "path template");
        return fallback;
    }

    // For "C:../x" the split above yields the segment "C:..", which is not equal to "..". Looking
    // at the part after the colon finds the climb.
    if (startsWithDrive (text) && text[2] != '/')
    {
        const auto rest = text.substring (2);
        const auto segment = rest.upToFirstOccurrenceOf ("/", false, false);
        if (segment == "." || segment == "..")
        {
            refusal = "path template contains path-traversal segment '" + segment + "'";
            return fallback;
        }
    }

    if (text.startsWithChar ('~') || text.startsWithChar ('/'))
        return juce::File (text);

    // With no source file there is no folder to start from, so the working directory takes its
    // place.
    if (fallback.getFullPathName().isEmpty())
        return juce::File::getCurrentWorkingDirectory().getChildFile (text);
    return fallback.getChildFile (text);
}

juce::File FileNamingUtility::resolveConflict (const juce::File& target, const juce::Array<juce::File>* claimed)
{
    auto isTaken = [claimed] (const juce::File& f) {
        if (f.existsAsFile())
            return true;
        // Paths in claimed count as taken even when no such file is on disk, which lets a caller
        // reserve names before writing them.
        if (claimed != nullptr)
            for (const auto& c : *claimed)
                if (c.getFullPathName() == f.getFullPathName())
                    return true;
        return false;
    };

    if (! isTaken (target))
        return target;

    const auto stem = target.getFileNameWithoutExtension();
    const auto extension = target.getFileExtension();
    const auto folder = target.getParentDirectory();

    for (int n = 1; n <= 999; ++n)
    {
        // For "take.wav" the candidates run "take_01.wav", "take_02.wav" and on; two digits are a
        // minimum, so "take_99.wav" is followed by "take_100.wav".
        const auto candidate = folder.getChildFile (stem + "_" + juce::String (n).paddedLeft ('0', 2) + extension);
        if (! isTaken (candidate))
            return candidate;
    }
    // With all 999 numbered names taken the result is an empty File, which a caller must test for
    // before writing.
    return {};
}

juce::String FileNamingUtility::previewTemplate (const juce::String& templateText, const juce::File& sampleFile,
                                                 const juce::String& outputNodeName)
{
    FileNamingContext context (sampleFile, outputNodeName);
    // Must be set before the substitution, or showing a preview would use up a counter value.
    context.isPreview = true;
    if (templateText.isEmpty())
        return {};
    return replaceTokens (templateText, context.sourceFile, context.outputNodeName, &context, TokenUsage::Filename);
}

//==============================================================================
juce::String FileNamingUtility::validateTemplateSyntax (const juce::String& templateText, TokenUsage usage)
{
    if (templateText.isEmpty())
        return {};

    juce::String invalid;
    for (auto p = templateText.getCharPointer(); ! p.isEmpty();)
        if (const auto c = p.getAndAdvance(); ! isAllowedTemplateCharacter (c))
            invalid += c;

    if (invalid.isNotEmpty())
        return "Invalid characters in template: " + invalid + "\nAllowed characters: letters, numbers, spaces, -_./\\:$(){}";

    // Path templates may contain separators, so the checks below do not apply; processPathTemplate
    // looks for climbs once the tokens have been replaced.
    if (usage == TokenUsage::Path)
        return {};

    const auto bytes = bytesOf (templateText);
    std::vector<juce::String> pieces;
    size_t cursor = 0;
    // Collects the literal text between tokens, so a token's own characters are not judged. The
    // character check above has left plain ASCII, so cutting at byte offsets cannot split a
    // character.
    for (const auto& match : scanTokens (bytes, TokenForm::AnyToken))
    {
        if (match.offset > cursor)
            pieces.push_back (textOf (bytes, cursor, match.offset - cursor));
        cursor = match.offset + match.length;
    }
    if (cursor < bytes.size())
        pieces.push_back (textOf (bytes, cursor, bytes.size() - cursor));

    for (const auto& piece : pieces)
    {
        // In "$year/$month" the literal piece is "/", which is refused here.
        if (piece.containsChar ('/') || piece.containsChar ('\\'))
            return "Filename templates must not contain path separators (/ or \\) in literal text. Use a path template for directory structures.";
        if (piece.contains (".."))
            return "Filename templates must not contain path traversal (..) in literal text.";
    }
    return {};
}

juce::String FileNamingUtility::validateTemplate (const juce::String& templateText, TokenUsage usage) const
{
    if (auto syntax = validateTemplateSyntax (templateText, usage); syntax.isNotEmpty())
        return syntax;
    if (templateText.isEmpty())
        return {};

    juce::StringArray unknown;
    juce::StringArray paddingMessages;
    // Unknown names are listed once, but a padding message is added for each use. Padding messages
    // are returned only if no name is unknown.
    for (const auto& match : validationScans (bytesOf (templateText)))
    {
        const auto name = juce::String::fromUTF8 (match.name.c_str());
        if (! m_tokenRegistry->isKnownToken (name))
            unknown.addIfNotAlreadyThere (name);
        if (match.hasPadding && name != "counter")
            paddingMessages.add ("Padding syntax {N} only works with $counter token, not $" + name);
    }

    if (! unknown.isEmpty())
    {
        juce::StringArray written;
        for (const auto& name : unknown)
            written.add ("$" + name);

        juce::String suggestion;
        // Stops at the first unknown name that has a suggestion, so the message carries one hint
        // at most.
        for (const auto& name : unknown)
            if (suggestion = suggestionFor (*m_tokenRegistry, name); suggestion.isNotEmpty())
                break;

        return "Unknown tokens: " + written.joinIntoString (", ") + suggestion;
    }

    return paddingMessages.joinIntoString ("\n");
}

TemplateValidationResult FileNamingUtility::validateTemplateWithContext (const juce::String& templateText,
                                                                         const FileNamingContext& context, TokenUsage usage)
{
    TemplateValidationResult result;
    if (templateText.isEmpty())
        return result;

    if (auto syntax = validateTemplateSyntax (templateText, usage); syntax.isNotEmpty())
    {
        result.addError (syntax);
        return result;
    }

    // contextTokens can be changed through a constant context, and resolving the counter writes to
    // it. The copy keeps that write away from the caller, and the preview flag keeps the counter
    // from advancing.
    FileNamingContext copy = context;
    copy.isPreview = true;

    const auto available = getAvailableTokens();
    const auto pathTokens = getPathTokens();
    const auto userTokens = getUserDefinedTokens();

    juce::StringArray seen;
    for (const auto& match : validationScans (bytesOf (templateText)))
    {
        const auto name = juce::String::fromUTF8 (match.name.c_str());
        // A name is reported once, whether written bare or in braces; names that differ in letter
        // case count as different.
        if (seen.contains (name))
            continue;
        seen.add (name);

        TokenInfo info;
        info.name = name;
        bool found = true;

        if (auto it = copy.contextTokens.find (name); it != copy.contextTokens.end())
        {
            info.value = it->second;
            info.source = "Context";
        }
        else if (pathTokens.count (name) > 0)
        {
            info.value = resolvePathToken (name);
            info.source = "Path preferences";
        }
        else if (userTokens.count (name) > 0)
        {
            info.value = resolveUserDefinedToken (name);
            info.source = "User preferences";
        }
        else if (available.count (name) > 0)
        {
            info.value = resolveBuiltInToken (name, copy.sourceFile, copy.outputNodeName, &copy, {});
            info.source = "Built-in";
        }
        else
        {
            found = false;
        }

        // Being found is not enough: a token with a blank value counts as unresolved.
        info.resolved = found && info.value.isNotEmpty();

        // An error needs both conditions. A context token with a value passes even if the registry
        // does not know it, and a registered token without a value goes to unresolvedTokens
        // further down with no error.
        if (! info.resolved && ! m_tokenRegistry->isKnownToken (name))
        {
            result.addError ("Unknown token: $" + name + suggestionFor (*m_tokenRegistry, name));
            result.foundTokens.add ({ name, {}, {}, false });
            continue;
        }

        // Render properties count as resolved even when blank, since their values may be added to
        // the context later, by populateMetadataTokens.
        if (const auto* definition = m_tokenRegistry->findToken (name);
            definition != nullptr && definition->category == TokenCategory::RenderProperty)
        {
            result.foundTokens.add ({ name, "Output render settings", info.value, true });
            continue;
        }

        result.foundTokens.add (info);
        if (! info.resolved)
            result.unresolvedTokens.add (info);
    }
    return result;
}
