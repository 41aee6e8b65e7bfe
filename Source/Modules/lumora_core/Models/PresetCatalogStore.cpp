/*
 * Keeps the in-memory preset list in step with an XML catalogue and with the preset files found in
 * the monitored and factory folders. initialise() comes first, since it settles the catalogue
 * path; it then loads the catalogue or rebuilds the list by scanning. Scans append entries built
 * from file metadata, and overlays then put back what the catalogue knows better, such as
 * favourites. Writes pass through one function that replaces the file by renaming, whether they
 * are immediate, deferred by a timer or made by the destructor.
 */
#include "lumora_core/Models/PresetCatalogStore.h"

#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/Models/PresetSerializer.h"
#include "lumora_core/utils/AtomicFileReplace.h"
#include "lumora_core/utils/ILumoraAppServices.h"
#include "lumora_core/utils/LumoraCoreContext.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/LumoraXml.h"
#include "lumora_core/utils/PathContainment.h"
#include "lumora_core/utils/ValueTreeStorage.h"
#include "lumora_core/utils/ValueTreeXml.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

namespace
{
constexpr const char* traceSwitch = "LUMORA_PRESET_TRACE";
const juce::String category { "PresetCatalogStore" };
const juce::String catalogFileName { "preset_catalog.xml" };

// An empty File means no override. The function-local static is built on first use, so it does not
// depend on the initialisation order of other globals.
juce::File& catalogLocationOverride()
{
    static juce::File location;
    return location;
}

void logLine (lumora::logging::Severity severity, const juce::String& message)
{
    lumora::logging::write (severity, category, message);
}

// Takes a callable rather than a string, so the message is built only when tracing is switched on.
template <typename MakeText>
void traceLine (MakeText&& makeText)
{
    if (lumora::logging::isTraceEnabled (traceSwitch))
        lumora::logging::trace (traceSwitch, category, makeText());
}

// Callers join the kind of problem and the path in `key`, so two files with the same problem have
// different keys.
void warnLimited (const juce::String& key, const juce::String& message)
{
    lumora::logging::warningRateLimited (category, key, message, PresetCatalogStore::scanWarningIntervalMs);
}

// Stored paths may be in a portable form, so entries are compared and snapshots keyed by this full
// path, never by the raw filePath. A map keyed in another way would not match in the overlay.
juce::String resolvedPath (const PresetInfo& info)
{
    return lumora::paths::detail::fileFromPossiblyPortablePath (info.filePath).getFullPathName();
}

// Compares paths only and does not need the folder to exist, so entries of an unavailable factory
// folder are still recognised. The folder itself counts as inside. Empty paths are turned away
// before a File is built from them.
bool isInFactoryFolder (const juce::String& path, const juce::File& factory)
{
    if (path.isEmpty() || factory.getFullPathName().isEmpty())
        return false;

    const juce::File file (path);
    return path.equalsIgnoreCase (factory.getFullPathName()) || file.isAChildOf (factory);
}

juce::File factoryFolderOf (const PresetManager& manager)
{
    return manager.getFactoryPresetDirectory();
}

/** The catalogue tree of a catalogue file, read with the bounded XML and
    value-tree readers (a "base64:" attribute whose byte count is nonsense stays
    text instead of being allocated); invalid with the reason in `error` when the
    file cannot be read as XML. */
juce::ValueTree readCatalogTree (const juce::File& file, juce::String& error)
{
    lumora::untrusted::ReadOptions options;
    options.subject = "Preset catalogue"; // the callers name the file
    auto tree = LumoraSerialization::valueTreeFromUntrustedXml (file.loadFileAsString(), options, &error);
    // The general reason is filled in only when the reader gave none, so callers can append
    // `error` to their message whenever the tree is invalid.
    if (tree.isValid())
        LumoraSerialization::decodeValueTreeFromXml (tree);
    else if (error.isEmpty())
        error = "not an XML document (" + file.getFullPathName() + ")";
    return tree;
}
} // namespace

//==============================================================================
bool PresetCatalogStore::readTimeValue (const juce::var& value, juce::Time& out)
{
    // Numbers count milliseconds since the epoch, so 1000 is one second into 1970. A non-empty
    // string returns true even if it is not a valid ISO 8601 date; false means `out` was left
    // untouched.
    if (value.isInt() || value.isInt64())
        out = juce::Time ((juce::int64) value);
    else if (value.isDouble())
        out = juce::Time ((juce::int64) (double) value);
    else if (value.isString() && value.toString().isNotEmpty())
        out = juce::Time::fromISO8601 (value.toString());
    else
        return false;

    return true;
}

// The presence of formatKey decides, not its content: if the key exists, writerKey is not
// consulted even when the first text cannot be parsed as a date.
juce::Time PresetCatalogStore::metadataTime (const juce::var& metadata, const char* formatKey, const char* writerKey)
{
    if (metadata.hasProperty (formatKey))
        return juce::Time::fromISO8601 (metadata.getProperty (formatKey, {}).toString());

    // Starts at the epoch, which is what the caller gets when writerKey is absent or holds an
    // unusable type.
    juce::Time time (0);
    readTimeValue (metadata.getProperty (writerKey, {}), time);
    return time;
}

//==============================================================================
PresetCatalogStore::ScopedCatalogLocation::ScopedCatalogLocation (const juce::File& catalogFile)
    : previous (catalogLocationOverride())
{
    // The initialiser has already saved the old location, so scopes can nest, provided they end in
    // the reverse order of their creation.
    catalogLocationOverride() = catalogFile;
}

PresetCatalogStore::ScopedCatalogLocation::~ScopedCatalogLocation()
{
    catalogLocationOverride() = previous;
}

// Consulted when called. initialise() stores the result in catalogFile, so an override must be in
// place before that and does not move the file of a store already initialised.
juce::File PresetCatalogStore::getCatalogFileLocation()
{
    if (catalogLocationOverride() != juce::File())
        return catalogLocationOverride();

    return lumora::paths::getUserCachesDirectory()
        .getChildFile (lumora::getAppDataFolderName())
        .getChildFile ("preset_index")
        .getChildFile (catalogFileName);
}

//==============================================================================
PresetCatalogStore::PresetCatalogStore (PresetManager& manager, std::vector<PresetInfo>& list)
    : presetManager (manager), presets (list)
{
}

// The timer stops first so that no deferred save can start during teardown. The list is then
// written whether or not a save was pending; an unchanged catalogue is detected and left alone.
PresetCatalogStore::~PresetCatalogStore()
{
    stopTimer();
    catalogSavePending.store (false);
    juce::ignoreUnused (writeList());
}

juce::Result PresetCatalogStore::writeList()
{
    return writeCatalogTreeToFile (catalogFile, createCatalogTreeFromPresets (presets));
}

// Leaves a scheduled save armed. If the list has not changed by the time it fires, the comparison
// with the existing file ends it without a write.
juce::Result PresetCatalogStore::saveCatalog()
{
    return writeList();
}

// Each call restarts the countdown, so a burst of changes ends in one write, deferredSaveDelayMs
// after the last of them.
void PresetCatalogStore::scheduleCatalogSave()
{
    catalogSavePending.store (true, std::memory_order_release);
    startTimer (deferredSaveDelayMs);
}

void PresetCatalogStore::timerCallback()
{
    // A juce::Timer repeats until stopped; this makes each scheduled save a single shot.
    stopTimer();

    if (! catalogSavePending.load (std::memory_order_acquire))
        return;

    // Cleared before writing, so a request that arrives during the write sets the flag again and
    // is not lost. A failed save is logged and not retried until something schedules another.
    catalogSavePending.store (false, std::memory_order_release);
    const auto result = writeList();

    if (result.failed())
        logLine (lumora::logging::Severity::Error, "Deferred catalog save failed: " + result.getErrorMessage());
}

//==============================================================================
juce::ValueTree PresetCatalogStore::createCatalogTreeFromPresets (const std::vector<PresetInfo>& list)
{
    // Builds PRESET_CATALOG with a single PRESETS child that holds one node per entry. The loading
    // code looks these names up literally, so they must change on both sides together; it does not
    // check the version.
    juce::ValueTree root ("PRESET_CATALOG");
    root.setProperty ("version", "1.1", nullptr);

    juce::ValueTree presetsTree ("PRESETS");
    for (const auto& info : list)
        presetsTree.appendChild (info.toValueTree(), nullptr);

    root.appendChild (presetsTree, nullptr);
    return root;
}

// Success means that no error occurred, not that a file was written: a disabled catalogue and an
// unchanged one both return ok.
juce::Result PresetCatalogStore::writeCatalogTreeToFile (const juce::File& file, juce::ValueTree tree)
{
    using lumora::logging::Severity;

    // Any value that is not blank disables writing, so "0" does so too.
    if (const char* disabled = std::getenv ("LUMORA_DISABLE_PRESET_CATALOG");
        disabled != nullptr && juce::String::fromUTF8 (disabled).trim().isNotEmpty())
        return juce::Result::ok();

    const auto folder = file.getParentDirectory();

    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
    {
        const auto message = "Failed to create catalog directory: " + folder.getFullPathName();
        logLine (Severity::Error, message);
        return juce::Result::fail (message);
    }

    if (! folder.hasWriteAccess())
    {
        logLine (Severity::Error, "Catalog directory not writable: " + folder.getFullPathName());
        return juce::Result::fail ("Catalog directory is not writable: " + folder.getFullPathName());
    }

    if (! tree.isValid())
    {
        logLine (Severity::Error, "Failed to create XML for catalog");
        return juce::Result::fail ("Failed to create XML for catalog.");
    }

    // ValueTree handles share their data, so the clean-up works on a deep copy and the caller's
    // tree keeps its original values.
    auto sanitized = tree.createCopy();
    LumoraSerialization::sanitizeValueTreeForXml (sanitized);
    const auto xml = sanitized.createXml();

    if (xml == nullptr)
    {
        logLine (Severity::Error, "Failed to create XML for catalog");
        return juce::Result::fail ("Failed to create XML for catalog.");
    }

    // A catalogue that already holds exactly this text is left as it is: every
    // start and end of the program writes the list, which mostly has not changed.
    const auto text = xml->toString();
    // Comparing sizes first means a catalogue of a different length is never read. The size is
    // checked again after loading, because the file may have changed in between and memcmp must
    // stay within both buffers.
    if (file.existsAsFile() && file.getSize() == (juce::int64) text.getNumBytesAsUTF8())
    {
        juce::MemoryBlock current;
        if (file.loadFileAsData (current) && current.getSize() == text.getNumBytesAsUTF8()
            && std::memcmp (current.getData(), text.toRawUTF8(), current.getSize()) == 0)
            return juce::Result::ok();
    }

    // A fresh sibling, created exclusively, fully written and flushed, then
    // renamed over the catalogue: the old file stays whole until the rename.
    const juce::TemporaryFile temporary (file);
    const auto& staging = temporary.getFile();
    const int fd = lumora::atomicfile::createExclusive (staging);

    auto writeFailed = [&]
    {
        logLine (Severity::Error, "Failed to write catalog to temporary file: " + staging.getFullPathName());
        return juce::Result::fail ("Failed to write catalog to temporary file.");
    };

    if (fd < 0)
        return writeFailed();

    // The flag is shared because it must outlive the stream: the inner block destroys the stream
    // before the result is read. The descriptor is still needed after that, either by abandon() or
    // by commitReplacement().
    auto failedFlag = std::make_shared<std::atomic<bool>> (false);
    {
        lumora::atomicfile::DescriptorOutputStream stream (fd, failedFlag);
        stream.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
        stream.flush();
    }

    if (failedFlag->load())
    {
        lumora::atomicfile::abandon (fd, staging);
        return writeFailed();
    }

    // Reached only when no write error was flagged, so a partly written staging file does not
    // replace the catalogue.
    if (! lumora::atomicfile::commitReplacement (fd, staging, file))
    {
        logLine (Severity::Error, "Failed to overwrite catalog file with temporary file: " + file.getFullPathName());
        return juce::Result::fail ("Failed to overwrite catalog file: " + file.getFullPathName());
    }

    return juce::Result::ok();
}

// Appends to the list without clearing it, so a caller that wants only the file's content must
// empty the list first. A tree of the wrong shape adds nothing and reports nothing.
void PresetCatalogStore::loadFromCatalogTree (const juce::ValueTree& tree)
{
    if (! tree.isValid() || ! tree.hasType ("PRESET_CATALOG"))
        return;

    const auto presetsTree = tree.getChildWithName ("PRESETS");
    if (! presetsTree.isValid())
        return;

    for (const auto& child : presetsTree)
    {
        if (! child.hasType ("PRESET_INFO"))
            continue;

        // The default preset is defined in PresetManager, so a stored entry of that name is
        // dropped rather than listed.
        if (child.getProperty ("name").toString() == PresetManager::defaultPresetInfo.name)
        {
            traceLine ([] { return juce::String ("Skipping Default preset found in catalog file"); });
            continue;
        }

        presets.push_back (PresetInfo::fromValueTree (child));
    }
}

// Every failure returns before the list is touched, so a failed load leaves the entries as they
// were.
juce::Result PresetCatalogStore::loadCatalogFile()
{
    using lumora::logging::Severity;
    const auto path = catalogFile.getFullPathName();

    if (! catalogFile.existsAsFile())
    {
        logLine (Severity::Warn, "Catalog file not found on load: " + path);
        return juce::Result::fail ("Catalog file not found: " + path);
    }

    juce::String parseError;
    const auto tree = readCatalogTree (catalogFile, parseError);
    if (! tree.isValid())
    {
        const auto message = "Failed to parse catalog XML file: " + path + ": " + parseError;
        logLine (Severity::Error, message);
        return juce::Result::fail (message);
    }

    if (! tree.hasType ("PRESET_CATALOG"))
    {
        const auto message = "Invalid catalog structure in file: " + path;
        logLine (Severity::Error, message);
        return juce::Result::fail (message);
    }

    // A catalogue with the right root but no PRESETS child still counts as loaded, with no entries
    // added.
    loadFromCatalogTree (tree);
    traceLine ([this] { return "Catalog loaded successfully with " + juce::String ((int) presets.size()) + " preset(s)"; });
    return juce::Result::ok();
}

//==============================================================================
bool PresetCatalogStore::passesStructuralCheck (const juce::String& text)
{
    // Bounds the work a file can cause before it is parsed, by counting brackets, commas and
    // colons in one pass. {"a":[1,2]} has four tokens ({ : [ ,) and reaches depth 2. Validity is
    // not judged here; malformed text is left for the parser to refuse.
    int depth = 0;
    int tokens = 0;
    char quote = 0;
    bool escaped = false;

    for (const char* p = text.toRawUTF8(); *p != 0; ++p)
    {
        const char c = *p;

        // Punctuation inside a string is not structure and is not counted. Only the kind of quote
        // that opened the string closes it, and a backslash hides the next character, so \" does
        // not end it.
        if (quote != 0)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == quote)
                quote = 0;
            continue;
        }

        switch (c)
        {
            case '"':
            case '\'':
                quote = c;
                break;
            case '{':
            case '[':
                // Tested before counting, so exactly the maximum is allowed: with a limit of 256
                // levels, the 257th nested bracket is refused.
                if (depth >= maxScannedNestingDepth || tokens >= maxScannedStructuralTokens)
                    return false;
                ++depth;
                ++tokens;
                break;
            case ',':
            case ':':
                if (tokens >= maxScannedStructuralTokens)
                    return false;
                ++tokens;
                break;
            case '}':
            case ']':
                --depth;
                break;
            default:
                break;
        }
    }

    return true;
}

// Returns the folder even when it is missing, so callers must test isDirectory() themselves. An
// empty path comes back without a warning.
juce::File PresetCatalogStore::getFactoryPresetDirectoryForScan() const
{
    const auto factory = factoryFolderOf (presetManager);
    const auto path = factory.getFullPathName();

    if (path.isEmpty() || factory.isDirectory())
        return factory;

    warnLimited ("scan-missing-factory-dir:" + path, "Skipping unavailable factory preset directory during scan: " + path);
    return factory;
}

// Adds an entry for each acceptable file and never removes or updates one. A bad file or missing
// folder is skipped by itself and does not end the scan. The checks run from cheap to costly: size
// before reading, structure before parsing.
void PresetCatalogStore::scanPresetDirectories (const juce::Array<juce::File>& directories)
{
    juce::Array<juce::File> candidates;

    for (const auto& folder : directories)
    {
        const auto folderPath = folder.getFullPathName();

        if (! folder.isDirectory())
        {
            warnLimited ("scan-missing-monitored-dir:" + folderPath,
                         "Skipping unavailable monitored preset directory during scan: " + folderPath);
            continue;
        }

        traceLine ([&] { return "Scanning directory for presets: " + folderPath; });
        // Not recursive: presets in subfolders are found only if those folders are passed in as
        // well.
        candidates.addArray (folder.findChildFiles (juce::File::findFiles, false, "*.lumorafx"));
    }

    traceLine ([&] { return "Found " + juce::String (candidates.size()) + " potential preset file(s) across scan dirs"; });

    for (const auto& file : candidates)
    {
        const auto fileName = file.getFileName();
        const auto path = file.getFullPathName();

        if (fileName.equalsIgnoreCase ("Default.lumorafx"))
        {
            traceLine ([&] { return "Skipping reserved file during scan: " + fileName; });
            continue;
        }

        if (file.getSize() > maxScannedFileSize)
        {
            warnLimited ("scan-oversize:" + path, "Skipping oversize preset file during scan: " + fileName);
            continue;
        }

        const auto text = file.loadFileAsString();

        if (! passesStructuralCheck (text))
        {
            warnLimited ("scan-structure-bomb:" + path, "Skipping structurally-abusive preset file during scan: " + fileName);
            continue;
        }

        // The structural check allows 256 levels; the parser's own ceiling
        // is raised to match so that it refuses nothing the check passed.
        juce::var parsed;
        if (! lumora::json::parseUntrusted (text, parsed, nullptr, maxScannedNestingDepth + 1)
            || parsed.getDynamicObject() == nullptr)
        {
            warnLimited ("scan-invalid-json:" + path, "Skipping invalid preset file during scan: " + fileName);
            continue;
        }

        // Only an object will do; a file with metadata of another type, or with none, is skipped
        // before any field is read.
        const auto metadata = parsed.getProperty ("metadata", {});
        if (metadata.getDynamicObject() == nullptr)
        {
            warnLimited ("scan-missing-metadata:" + path, "Skipping preset file missing metadata during scan: " + fileName);
            continue;
        }

        const auto name = metadata.getProperty ("name", {}).toString();
        if (name.isEmpty())
        {
            warnLimited ("scan-missing-name:" + path, "Skipping preset file missing metadata.name during scan: " + fileName);
            continue;
        }

        // Also sees entries added earlier in this scan, so a file reached through overlapping
        // folders is listed once. Because a listed path is skipped rather than refreshed, callers
        // must remove the old entry first if they want the file read again.
        const bool listed = std::any_of (presets.begin(), presets.end(),
                                         [&] (const PresetInfo& entry) { return resolvedPath (entry).equalsIgnoreCase (path); });
        if (listed)
        {
            traceLine ([&] { return "Skipping duplicate preset during scan: path=" + path; });
            continue;
        }

        PresetInfo info;
        info.name = name;
        info.description = metadata.getProperty ("description", {}).toString();
        info.category = metadata.getProperty ("category", {}).toString();
        info.author = metadata.getProperty ("author", {}).toString();

        // The number of tags is limited before their length, so tags beyond the limit are not
        // trimmed for nothing. Longer text is cut, not rejected.
        auto tags = PresetSerializer::parseScannedTags (metadata.getProperty ("tags", {}));
        if (tags.size() > maxScannedTags)
            tags.resize (maxScannedTags);
        for (auto& tag : tags)
            if (tag.length() > maxScannedTagLength)
                tag = tag.substring (0, maxScannedTagLength);
        info.tags = std::move (tags);

        info.filePath = path;
        info.sourceDir = file.getParentDirectory().getFullPathName();
        info.presetType = {};
        info.creation = metadataTime (metadata, "creationDate", "creationTime");
        info.lastUsed = metadataTime (metadata, "lastModified", "lastUsedTime");
        info.isJsonFormat = true;
        info.formatVersion = metadata.getProperty ("formatVersion", "3.0").toString();
        info.isReadOnly = (bool) metadata.getProperty ("isReadOnly", false);
        // Favourites are not read from the preset file; the overlay restores them from the
        // catalogue afterwards.
        info.isFavorite = false;
        info.curated = (bool) metadata.getProperty ("curated", false);
        info.verifiedBy = metadata.getProperty ("verifiedBy", {}).toString();
        // Out-of-range numbers are pulled into range rather than refused: a macroCount of -3
        // becomes 0 and a worstSafety of 7 becomes 3.
        info.macroCount = std::max (0, (int) metadata.getProperty ("macroCount", 0));
        info.worstSafety = std::clamp ((int) metadata.getProperty ("worstSafety", 0), 0, 3);

        presets.push_back (std::move (info));
        traceLine ([&] { return "Added preset from scan: " + name; });
    }
}

// The map must be keyed by resolved full path. Entries without a match keep what the scan gave
// them, and catalogued presets missing from the list are not added. favoriteOnly copies just the
// favourite flag; allUserFields also copies category, author, description and tags.
void PresetCatalogStore::overlayCatalogAuthoritativeFields (const std::map<juce::String, PresetInfo>& catalogued,
                                                            CatalogOverlayFields fields)
{
    if (catalogued.empty())
        return;

    const bool allFields = fields == CatalogOverlayFields::allUserFields;
    const auto factory = allFields ? factoryFolderOf (presetManager) : juce::File();

    for (auto& entry : presets)
    {
        const auto resolved = lumora::paths::detail::fileFromPossiblyPortablePath (entry.filePath);
        const auto found = catalogued.find (resolved.getFullPathName());

        if (found == catalogued.end())
            continue;

        entry.isFavorite = found->second.isFavorite;

        // Entries inside the factory folder keep the text read from their files even under
        // allUserFields; only their favourite flag is taken over.
        if (allFields && ! LumoraUtils::isPathContainedFailClosed (resolved, factory))
        {
            entry.category = found->second.category;
            entry.author = found->second.author;
            entry.description = found->second.description;
            entry.tags = found->second.tags;
        }
    }

    // Categories can change only in this mode, so a favourites overlay leaves the cache alone.
    if (allFields)
        presetManager.invalidateCategoriesCache();
}

// Removes leftovers of a factory folder that has moved. If "Warm" is listed in the old and the new
// folder, the old read-only entry goes. An entry stays if it is writable, if no factory preset
// shares its name, or if its source lies in a monitored folder, which protects a user's own
// read-only copy.
void PresetCatalogStore::pruneRelocatedFactoryOrphans (const juce::File& factoryDirectory)
{
    std::set<juce::String> factoryNames;
    for (const auto& entry : presets)
        if (isInFactoryFolder (resolvedPath (entry), factoryDirectory))
            factoryNames.insert (entry.name);

    const auto monitored = presetManager.getPresetDirectories();
    const auto before = presets.size();

    presets.erase (std::remove_if (presets.begin(), presets.end(),
                                   [&] (const PresetInfo& entry)
                                   {
                                       if (! entry.isReadOnly || isInFactoryFolder (resolvedPath (entry), factoryDirectory)
                                           || factoryNames.count (entry.name) == 0)
                                           return false;

                                       const auto source = entry.getSourceDirectory();
                                       for (const auto& folder : monitored)
                                           if (LumoraUtils::isPathContainedFailClosed (source, folder))
                                               return false;
                                       return true;
                                   }),
                   presets.end());

    if (presets.size() != before)
        presetManager.invalidateCategoriesCache();
}

//==============================================================================
void PresetCatalogStore::initialise()
{
    // The order matters from here on: legacy catalogues are read into memory, the index is loaded
    // or rebuilt, the legacy fields are laid over it, the result is written, and only then are the
    // legacy files deleted.
    juce::ignoreUnused (presetManager.getPresetDirectory().createDirectory());

    catalogFile = getCatalogFileLocation();
    juce::ignoreUnused (catalogFile.getParentDirectory().createDirectory());

    const auto monitored = presetManager.getPresetDirectories();

    // Catalogues that older versions kept inside the preset folders.
    std::map<juce::String, PresetInfo> legacy;
    for (const auto& folder : monitored)
    {
        const auto legacyFile = folder.getChildFile (catalogFileName);
        if (! legacyFile.existsAsFile())
            continue;

        juce::String parseError;
        const auto tree = readCatalogTree (legacyFile, parseError);
        if (! tree.isValid())
        {
            logLine (lumora::logging::Severity::Warn,
                     "Failed to parse legacy in-dir catalog: " + legacyFile.getFullPathName() + ": " + parseError);
            continue;
        }

        if (! tree.hasType ("PRESET_CATALOG"))
        {
            logLine (lumora::logging::Severity::Warn,
                     "Invalid legacy in-dir catalog structure: " + legacyFile.getFullPathName());
            continue;
        }

        for (const auto& child : tree.getChildWithName ("PRESETS"))
        {
            if (! child.hasType ("PRESET_INFO")
                || child.getProperty ("name").toString() == PresetManager::defaultPresetInfo.name)
                continue;

            auto info = PresetInfo::fromValueTree (child);
            // std::move is only a cast, so the key is still computed from an intact `info` before
            // the assignment empties it. If two legacy catalogues hold the same preset, the later
            // folder wins.
            legacy[resolvedPath (info)] = std::move (info);
        }
    }

    if (! catalogFile.existsAsFile())
    {
        traceLine ([] { return juce::String ("App-data catalog index not found, refreshing presets"); });
        refreshPresets();
    }
    else
    {
        // Loading appends, so entries from an earlier call would otherwise appear twice.
        presets.clear();

        if (const auto loaded = loadCatalogFile(); loaded.failed())
        {
            // Kept for inspection rather than overwritten: the rebuilt catalogue
            // takes its place, and the next start reads that one.
            const auto aside = catalogFile.getSiblingFile (catalogFile.getFileNameWithoutExtension() + ".unreadable.xml")
                                   .getNonexistentSibling();
            const bool kept = catalogFile.moveFileTo (aside);
            logLine (lumora::logging::Severity::Warn,
                     "WARNING: the preset catalogue could not be read (" + loaded.getErrorMessage() + "); "
                         + (kept ? "it was moved to " + aside.getFullPathName() : juce::String ("it could not be moved aside"))
                         + " and is rebuilt from the preset folders");
            // An empty list gives refreshPresets() no snapshots, so the rebuilt entries come from
            // the preset files alone; the legacy fields are still laid over them below.
            presets.clear();
            refreshPresets();
        }
        else
        {
            // After a good load only the factory folder is scanned again. User presets are taken
            // from the catalogue as they stand until refreshPresets() runs.
            const auto factory = getFactoryPresetDirectoryForScan();

            if (factory.isDirectory())
            {
                std::map<juce::String, PresetInfo> factorySnapshot;
                // A full copy, so that the list can be put back if the factory scan turns out to
                // be useless.
                const auto previous = presets;

                for (const auto& entry : presets)
                    if (isInFactoryFolder (resolvedPath (entry), factory))
                        factorySnapshot[resolvedPath (entry)] = entry;

                // The old factory entries must go before the scan, which skips paths already
                // listed and would otherwise keep their outdated metadata.
                presets.erase (std::remove_if (presets.begin(), presets.end(),
                                               [&] (const PresetInfo& entry)
                                               { return isInFactoryFolder (resolvedPath (entry), factory); }),
                               presets.end());

                scanPresetDirectories (juce::Array<juce::File> { factory });

                const bool scannedAny = std::any_of (presets.begin(), presets.end(),
                                                     [&] (const PresetInfo& entry)
                                                     { return isInFactoryFolder (resolvedPath (entry), factory); });

                // The folder is tested again because it may vanish during the scan. With 40
                // factory entries catalogued and none found, the previous list returns; with none
                // catalogued and none found, the empty result is accepted.
                if (factory.isDirectory() && (scannedAny || factorySnapshot.empty()))
                {
                    overlayCatalogAuthoritativeFields (factorySnapshot, CatalogOverlayFields::favoriteOnly);
                    pruneRelocatedFactoryOrphans (factory);
                    presetManager.invalidateCategoriesCache();
                }
                else
                {
                    presets = previous;
                }
            }
        }
    }

    // Applied last, so where a legacy catalogue and the index disagree about a preset, the legacy
    // values win.
    overlayCatalogAuthoritativeFields (legacy, CatalogOverlayFields::allUserFields);

    // The legacy files are deleted only once the new catalogue really exists. The result alone is
    // not enough, since a disabled catalogue reports success without writing anything.
    if (writeList().wasOk() && catalogFile.existsAsFile())
        for (const auto& folder : monitored)
            if (const auto legacyFile = folder.getChildFile (catalogFileName); legacyFile.existsAsFile())
                juce::ignoreUnused (legacyFile.deleteFile());

    PresetSerializer::cleanupStaleBackups (juce::Array<juce::File> { presetManager.getPresetDirectory() }, 0);
}

// Rebuilds the list from the folders while keeping what lives only in the list: entries are copied
// into two snapshots, the list is cleared and scanned anew, and the saved fields are laid back
// over matching paths.
void PresetCatalogStore::refreshPresets()
{
    const auto factory = factoryFolderOf (presetManager);

    std::map<juce::String, PresetInfo> factorySnapshot;
    std::map<juce::String, PresetInfo> userSnapshot;

    for (const auto& entry : presets)
    {
        const auto path = resolvedPath (entry);
        // An entry without a path cannot be matched to a scanned file, so it is left out of both
        // snapshots.
        if (path.isEmpty())
            continue;

        if (isInFactoryFolder (path, factory))
            factorySnapshot[path] = entry;
        else
            userSnapshot[path] = entry;
    }

    // Must come after the snapshots and before the scan; otherwise the saved fields would be gone,
    // or each listed file would be skipped as a duplicate.
    presets.clear();
    presetManager.invalidateCategoriesCache();

    auto folders = presetManager.getPresetDirectories();
    const auto scanFactory = getFactoryPresetDirectoryForScan();

    if (scanFactory.isDirectory())
    {
        // The factory folder may already be monitored; adding it twice would read each of its
        // files again only to drop them as duplicates.
        const bool alreadyMonitored = std::any_of (folders.begin(), folders.end(),
                                                   [&] (const juce::File& folder)
                                                   { return folder.getFullPathName().equalsIgnoreCase (scanFactory.getFullPathName()); });
        if (! alreadyMonitored)
            folders.add (scanFactory);
    }

    scanPresetDirectories (folders);

    // While the factory folder is unavailable, its known presets stay listed from the snapshot.
    // The folder is checked anew because it may have disappeared during the scan, and the search
    // for each path avoids doubling presets found before that.
    if (! getFactoryPresetDirectoryForScan().isDirectory() && ! factorySnapshot.empty())
        for (const auto& [path, entry] : factorySnapshot)
        {
            const bool listed = std::any_of (presets.begin(), presets.end(),
                                             [&p = path] (const PresetInfo& e) { return resolvedPath (e) == p; });
            if (! listed)
                presets.push_back (entry);
        }

    overlayCatalogAuthoritativeFields (userSnapshot, CatalogOverlayFields::allUserFields);
    // A factory file with a new description shows that description, while the favourite flag set
    // by the user survives.
    overlayCatalogAuthoritativeFields (factorySnapshot, CatalogOverlayFields::favoriteOnly);

    // A failed write is only logged: the rebuilt list remains in use and listeners are still
    // notified.
    if (const auto result = writeList(); result.failed())
        logLine (lumora::logging::Severity::Error, "Failed to save catalog after refresh: " + result.getErrorMessage());

    presetManager.notifyPresetsListChangedAsync();
    traceLine ([] { return juce::String ("Preset refresh complete"); });
}
