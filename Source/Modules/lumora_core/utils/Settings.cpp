/*
 * Stores the user's preferences in an XML properties file and keeps a bounded log in memory, to
 * which the settings code reports. The first access runs the set-up once: it picks a location, has
 * the stored file checked and if need be rewritten, lets JUCE open it and only then publishes the
 * pointer that later calls read. Setters limit or normalise their value where needed, store it and
 * save at once. Changes still pending at exit are written by an object that JUCE deletes during
 * shutdown, because by the time the settings object itself is destroyed it is too late to write.
 */
#include "lumora_core/utils/Settings.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraXml.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace
{
constexpr const char* kSettingsCategory = "Settings";
constexpr const char* kProductName = "Lumora";

constexpr const char* DIRECTORIES_SECTION = "Directories";
constexpr const char* PRESET_DIR_KEY = "PresetDirectory";
constexpr const char* PRESET_DIRS_KEY = "PresetDirectories";

juce::String presetDirKey()  { return juce::String (DIRECTORIES_SECTION) + "." + PRESET_DIR_KEY; }
// Gives "Directories.PresetDirectories". The same text names the root element of the stored list,
// so it has to remain a valid XML name, and changing it would leave lists already stored unread.
juce::String presetDirsKey() { return juce::String (DIRECTORIES_SECTION) + "." + PRESET_DIRS_KEY; }

// Needs no Settings object, so it can also be called while the settings are still being set up.
void logSettings (Debug::Level level, const juce::String& message)
{
    Debug::logMessage (message, level, kSettingsCategory);
}

/** Points the options at the given folder, so that the settings file lies
    directly inside it. On Linux the library puts the file below the home
    folder ("~/<folder name>/<name><suffix>"); an absolute folder name replaces
    that base, and the macOS library sub-folder plays no part. */
void overrideOptionsFolderWithAbsolutePath (juce::PropertiesFile::Options& options, const juce::File& folder)
{
    options.folderName = folder.getFullPathName();
    options.osxLibrarySubFolder = {};
}

/** Whether a settings file can be written there; probes the parent folder with
    a temporary file that never remains. */
bool canPersistSettingsFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty())
        return false;

    // An existing file is judged by its own access rights, without a probe; a folder that happens
    // to bear the file's name cannot be used.
    if (file.exists())
        return ! file.isDirectory() && file.hasWriteAccess();

    const auto parent = file.getParentDirectory();
    if (parent.getFullPathName().isEmpty())
        return false;

    // A missing parent is created here and stays, even if a later test fails.
    if (! parent.exists() && ! parent.createDirectory().wasOk())
        return false;

    if (! parent.hasWriteAccess())
        return false;

    // The name is only free at the moment of asking. Should something else take it before the open
    // below, O_EXCL makes that open fail, and the location counts as not writable.
    const auto probe = parent.getNonexistentChildFile (".lumora_settings_probe", "", false);

    // Exclusive create without following links: we only ever delete a probe we made.
    const int fd = ::open (probe.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;

    ::close (fd);
    ::unlink (probe.getFullPathName().toRawUTF8());
    return true;
}

/** The folder to use for a folder kind such as "Presets": the given one, or a
    writable fallback below the sandbox root (see Settings). */
juce::File ensureWritableDirectory (const juce::File& folder, const juce::String& childName, bool keepAsGiven)
{
    auto dir = folder;

    if (dir.getFullPathName().isEmpty())
        dir = lumora::paths::getAppDataFolder().getChildFile (childName);

    // The result is not looked at here: a failed creation shows up in the directory test below.
    if (! dir.exists())
        dir.createDirectory();

    // With keepAsGiven the folder is returned even if it is missing or read-only, so a folder the
    // user chose is not swapped for another. Only an empty path has been replaced by then.
    if (keepAsGiven || (dir.isDirectory() && dir.hasWriteAccess()))
        return dir;

    const auto fallback = lumora::paths::getWorkspaceSandboxRoot().getChildFile (childName);

    if (! fallback.isDirectory() && ! fallback.createDirectory().wasOk())
    {
        logSettings (Debug::Level::Error, "Failed to create fallback settings directory: " + fallback.getFullPathName());
        // When the fallback fails too, the first folder is returned after all. Callers therefore
        // always get a path, but not always one that can be written.
        return dir;
    }

    if (fallback.hasWriteAccess())
        return fallback;

    logSettings (Debug::Level::Error, "Fallback settings directory is not writable: " + fallback.getFullPathName());
    return dir;
}

// Paths that differ only in case count as one folder: with "/data/Presets" in the list,
// "/data/presets" is taken as present.
bool containsIgnoringCase (const juce::Array<juce::File>& folders, const juce::File& folder)
{
    for (const auto& f : folders)
        if (f.getFullPathName().equalsIgnoreCase (folder.getFullPathName()))
            return true;
    return false;
}

// Sends the path through the same conversion that stored paths get on reading, so that the two can
// be compared as text.
juce::File normalisedFolder (const juce::File& folder)
{
    return lumora::paths::detail::fileFromPossiblyPortablePath (folder.getFullPathName());
}

/** The stored list, or nothing when no list is stored or it does not parse.
    The settings file can be edited by anyone, so the text is read as untrusted
    XML: a value nested deeper than the reader's limit counts as unparsable. */
std::optional<juce::Array<juce::File>> readPresetDirs (const juce::PropertySet& props)
{
    const auto text = props.getValue (presetDirsKey());
    // No text means that no list was ever stored. A stored list without entries is different: it
    // parses and comes back as an empty array, and getPresetDirectories() then returns that
    // instead of a default.
    if (text.isEmpty())
        return std::nullopt;

    lumora::untrusted::ReadOptions options;
    options.subject = "Stored preset folder list";
    juce::String error;

    const auto xml = lumora::xml::parseUntrusted (text, options, &error);
    if (xml == nullptr)
    {
        logSettings (Debug::Level::Warn, "Stored preset folder list is damaged (" + error + "); it is ignored.");
        return std::nullopt;
    }

    juce::Array<juce::File> folders;
    for (auto* child : xml->getChildIterator())
    {
        // The child's tag name is not tested; a child counts if it has a path. Of duplicates the
        // first stays, so the order of the list, whose first entry is the current folder, is kept.
        const auto path = child->getStringAttribute ("path");
        if (path.isEmpty())
            continue;

        const auto folder = lumora::paths::detail::fileFromPossiblyPortablePath (path);
        if (! containsIgnoringCase (folders, folder))
            folders.add (folder);
    }
    return folders;
}

// Writes one child per folder, in array order, as readPresetDirs() expects. An empty array still
// stores a root element and so reads back as an empty list. This changes only the property set;
// the callers save afterwards.
void writePresetDirs (juce::PropertySet& props, const juce::Array<juce::File>& folders)
{
    juce::XmlElement list (PRESET_DIRS_KEY);
    for (const auto& folder : folders)
        list.createNewChildElement ("dir")->setAttribute ("path", folder.getFullPathName());

    props.setValue (presetDirsKey(), list.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
}
} // namespace

namespace
{
// 16 MiB, or 16777216 bytes. The limit is applied to the file size before loading and handed to
// the XML reader as well.
constexpr std::size_t kMaxSettingsFileBytes = (std::size_t) 16 * 1024 * 1024;

/** Whether JUCE's reader takes the value for XML: it starts with '<' after blanks. */
bool valueLooksLikeXml (const juce::String& value)
{
    return value.trimStart().startsWithChar ('<');
}
} // namespace

// Has to run before JUCE opens the file. Returns true if there is no such file, if it already has
// the expected form or if it was rewritten in that form, and false if it was set aside. The
// start-up code goes on in both cases, since without a file the defaults apply.
bool Settings::makeStoredFileSafeToOpen (const juce::File& file)
{
    if (! file.existsAsFile())
        return true;

    const auto path = file.getFullPathName();

    lumora::untrusted::ReadOptions options;
    options.subject = "Settings file";
    options.sourceName = path;
    options.maxBytes = kMaxSettingsFileBytes;

    // Always returns false, so that each failing check can leave the function with it in one
    // statement.
    const auto setAside = [&] (const juce::String& reason)
    {
        const auto aside = file.getSiblingFile (file.getFileName() + ".damaged");
        // Only the latest damaged file is kept: "Lumora.settings" becomes
        // "Lumora.settings.damaged", and an earlier copy of that name is deleted first.
        aside.deleteFile();
        const bool kept = file.moveFileTo (aside);

        if (! kept)
            file.deleteFile();

        logSettings (Debug::Level::Warn, "Settings file is damaged (" + reason + "); using the defaults. "
                                             + (kept ? "The file was kept as '" + aside.getFullPathName() + "'."
                                                     : juce::String ("The file was removed.")));
        return false;
    };

    // Asked before loading, so that an oversized file is never read into memory.
    if (file.getSize() > (juce::int64) kMaxSettingsFileBytes)
        return setAside (lumora::untrusted::tooLargeMessage (options));

    const auto text = file.loadFileAsString();
    juce::String error;
    const auto xml = lumora::xml::parseUntrusted (text, options, &error);

    if (xml == nullptr)
        return setAside (error);

    if (! xml->hasTagName ("PROPERTIES"))
        return setAside ("its outer element is <" + xml->getTagName() + ">, not <PROPERTIES> (" + path + ")");

    // The form JUCE's properties file writes: one VALUE per key, holding either
    // a child element (a value that is XML) or the text in "val".
    juce::XmlElement canonical ("PROPERTIES");

    // Only VALUE elements are carried over. Whatever else the root holds is missing from the new
    // document, which then differs from the file's text and leads to a rewrite.
    for (auto* stored : xml->getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = stored->getStringAttribute ("name");

        if (name.isEmpty())
            continue; // JUCE's reader skips these too

        auto* first = stored->getFirstChildElement();
        auto* value = canonical.createNewChildElement ("VALUE");
        value->setAttribute ("name", name);

        // The value is already an element and was parsed under the reader's limits with the rest
        // of the file. It is copied because the parsed document keeps its own elements, while the
        // new one takes ownership of what it is given. Further children of the same VALUE are left
        // out.
        if (first != nullptr && ! first->isTextElement())
        {
            value->addChildElement (new juce::XmlElement (*first));
            continue;
        }

        const auto valueText = first != nullptr ? first->getText() : stored->getStringAttribute ("val");

        if (! valueLooksLikeXml (valueText))
        {
            value->setAttribute ("val", valueText);
            continue;
        }

        // XML that was stored as text has so far been read only as a string. It is parsed here
        // under the same limits and stored as an element, so that JUCE does not meet it as
        // unchecked text.
        auto inner = lumora::xml::parseUntrusted (valueText, options, &error);

        if (inner == nullptr)
        {
            // The element is already attached to the new document, so it must be taken out and
            // deleted. The key is then absent, and its getter falls back to the default.
            canonical.removeChildElement (value, true);
            logSettings (Debug::Level::Warn, "Settings value '" + name + "' is damaged (" + error + "); it is dropped.");
            continue;
        }

        value->addChildElement (inner.release());
    }

    // An exact comparison of text: a file that differs only in white space is rewritten as well,
    // and a matching one is not touched.
    if (canonical.toString() == text)
        return true;

    // A file that cannot be rewritten must not stay in place, because JUCE would then open the
    // unchanged text.
    if (! canonical.writeTo (file))
        return setAside ("it is not in the form the program writes and cannot be rewritten (" + path + ")");

    logSettings (Debug::Level::Warn, "Settings file '" + path + "' was not in the form the program writes; it was rewritten.");
    return true;
}

namespace
{
/** Writes changes that are still pending when JUCE shuts down (the application
    object's exit, or the end of a JUCE initialiser's scope), while everything a
    save needs is still alive. */
struct PendingSettingsFlush final : juce::DeletedAtShutdown
{
    ~PendingSettingsFlush() override
    {
        if (auto* user = Settings::getInstance().getUserSettingsIfOpen())
            user->saveIfNeeded();
    }
};
} // namespace

//==============================================================================
Settings& Settings::getInstance()
{
    // Built on first use, which C++ guarantees to happen once even if several threads arrive
    // together.
    static Settings instance;
    return instance;
}

Settings::~Settings()
{
    // This runs during static destruction, after JUCE's own statics (its string
    // pool among them) may already be gone, so letting the library write the
    // file here would touch freed memory. Pending changes were written when
    // JUCE shut down (see PendingSettingsFlush); the properties object is left
    // for the process exit to reclaim.
    (void) owner.release();
}

int Settings::getLogicalProcessorCount() noexcept
{
    // Never less than 1, so the count can serve as the upper bound of a range that starts at 1.
    return juce::jmax (1, juce::SystemStats::getNumCpus());
}

// Tries the sandbox or the per-user folder first, then the sandbox root. The options are returned
// even if neither can be written; the program then runs with settings that cannot be saved, and
// the log says so.
juce::PropertiesFile::Options Settings::createStorageOptions (const juce::String& applicationName)
{
    const auto name = applicationName.isEmpty() ? juce::String (kProductName) : applicationName;

    juce::PropertiesFile::Options options;
    options.applicationName = name;
    options.folderName = name;
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    // Keys are compared with their case, so a key must be spelled the same way when read and when
    // written.
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // Applies to changes made straight on the property set: JUCE writes them about three seconds
    // later. The setters in this class save without waiting.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;

    if (lumora::paths::shouldUseWorkspaceSandbox())
    {
        const auto folder = lumora::paths::getWorkspaceSandboxRoot().getChildFile ("settings");
        folder.createDirectory();
        overrideOptionsFolderWithAbsolutePath (options, folder);
    }
    else
    {
        // The program's folder below the per-user application-data root.
        const auto folder = lumora::paths::getUserAppDataDirectory().getChildFile (name);
        folder.createDirectory();
        overrideOptionsFolderWithAbsolutePath (options, folder);
    }

    const auto preferred = options.getDefaultFile();
    // The probe also creates missing parent folders, so a location that passes is ready for use.
    if (canPersistSettingsFile (preferred))
        return options;

    auto root = lumora::paths::getWorkspaceSandboxRoot();
    if (! root.exists())
        root.createDirectory();

    // The fallback lies directly in the sandbox root, not in the "settings" folder used above. In
    // sandbox mode it is therefore still a second, different place.
    overrideOptionsFolderWithAbsolutePath (options, root);
    const auto fallback = options.getDefaultFile();

    // This probe decides only which message is logged; the fallback options are returned in both
    // cases.
    if (canPersistSettingsFile (fallback))
        logSettings (Debug::Level::Warn, "Settings path '" + preferred.getFullPathName()
                                             + "' is not writable; using fallback '" + fallback.getFullPathName() + "'.");
    else
        logSettings (Debug::Level::Error, "Unable to create writable settings storage at '" + preferred.getFullPathName()
                                              + "' or fallback '" + fallback.getFullPathName() + "'.");

    return options;
}

void Settings::initialize()
{
    {
        // The inner block ends before the final log call, so the lock is not held while logging.
        const std::lock_guard<std::mutex> guard (initLock);

        // A second direct call stops here; otherwise it would replace the object that other
        // threads may be using and register another flush at shutdown.
        if (properties.load (std::memory_order_acquire) != nullptr)
            return;

        auto created = std::make_unique<juce::ApplicationProperties>();
        const auto options = createStorageOptions ({});

        // JUCE's reader must only ever see a file that the program's reader has checked.
        makeStoredFileSafeToOpen (options.getDefaultFile());
        // Has to come before getUserSettings(), which opens the file that these options name.
        created->setStorageParameters (options);

        // Open the files now, while we hold the lock, so that later calls from
        // any thread only read them.
        if (auto* user = created->getUserSettings())
        {
            // The library opens a "common to all users" file beside the user
            // file and makes it the user file's fallback. On Linux, with an
            // absolute folder, both name the same file, so a removed key would
            // still read back through the fallback's stale copy. Nothing here
            // uses common settings: detach it.
            user->setFallbackPropertySet (nullptr);
        }

        owner = std::move (created);
        // Stored last, with release order: a thread that loads a non-null pointer with acquire
        // order also sees the opened files and the detached fallback.
        properties.store (owner.get(), std::memory_order_release);
        new PendingSettingsFlush(); // owned by JUCE's shutdown list
    }

    logSettings (Debug::Level::Info, "Settings system initialized");
}

void Settings::ensureInitialized()
{
    // Other threads wait here until initialize() returns, and if it throws, the next call tries
    // again. Nothing that initialize() calls may come back through this method, since it would
    // wait for itself.
    std::call_once (initOnce, [this] { initialize(); });
}

// Does not start the set-up itself and returns null until it is done, which is why the public
// methods call ensureInitialized() first.
juce::PropertiesFile* Settings::userFile() const noexcept
{
    if (auto* props = properties.load (std::memory_order_acquire))
        return props->getUserSettings();
    return nullptr;
}

// The settings object keeps ownership of the result. A change made through it is not saved at
// once, as with the setters, unless the caller also calls saveSettings().
juce::PropertySet* Settings::getUserSettings()
{
    ensureInitialized();
    return userFile();
}

bool Settings::saveSettings()
{
    ensureInitialized();

    auto* props = properties.load (std::memory_order_acquire);
    if (props == nullptr)
    {
        logSettings (Debug::Level::Error, "Settings system not initialized");
        return false;
    }

    // Stays true if there is nothing to write, because saveIfNeeded() counts an unchanged file as
    // a success.
    bool ok = true;

    if (auto* user = props->getUserSettings())
        ok = user->saveIfNeeded();

    // The common file is tried only after the user file succeeded, so a failure there is not
    // covered up by a later success. Passing false asks for the common file itself, never the user
    // file in its place.
    if (ok)
        if (auto* common = props->getCommonSettings (false))
            ok = common->saveIfNeeded();

    logSettings (Debug::Level::Info, juce::String ("Settings ") + (ok ? "saved successfully" : "failed to save"));
    return ok;
}

//==============================================================================
juce::File Settings::defaultPresetDirectory()
{
    return ensureWritableDirectory (lumora::paths::getAppDataFolder().getChildFile ("Presets"), "Presets", false);
}

// The stored list wins over the single stored folder, which wins over the default. A stored but
// empty list is returned empty, so callers must not assume a first entry.
juce::Array<juce::File> Settings::getPresetDirectories()
{
    ensureInitialized();

    auto* props = userFile();
    if (props == nullptr)
        return { defaultPresetDirectory() };

    if (auto stored = readPresetDirs (*props))
        return *stored;

    const auto single = props->getValue (presetDirKey());
    if (single.isNotEmpty())
        return { lumora::paths::detail::fileFromPossiblyPortablePath (single) };

    return { defaultPresetDirectory() };
}

juce::File Settings::getPresetDirectory()
{
    ensureInitialized();

    auto* props = userFile();
    if (props == nullptr)
        return defaultPresetDirectory();

    const auto folders = getPresetDirectories();
    if (! folders.isEmpty())
        return folders.getFirst();

    // Reached only with a stored but empty list: without a list, the call above already returned
    // the single folder or the default. The folder is created if missing, but not replaced when it
    // is read-only.
    const auto single = props->getValue (presetDirKey());
    if (single.isNotEmpty())
        return ensureWritableDirectory (lumora::paths::detail::fileFromPossiblyPortablePath (single), "Presets", true);

    return defaultPresetDirectory();
}

// Writes the single key and, if a list is stored, also moves the folder to its front. With the
// list A, B, choosing C gives C, A, B, and choosing B gives B, A. Without a list, none is created.
// An empty path selects the default presets folder.
void Settings::setPresetDirectory (const juce::File& folder)
{
    ensureInitialized();

    auto* props = userFile();
    if (props == nullptr)
        return;

    const auto resolved = ensureWritableDirectory (folder, "Presets", true);
    props->setValue (presetDirKey(), resolved.getFullPathName());

    if (auto stored = readPresetDirs (*props))
    {
        juce::Array<juce::File> reordered { resolved };
        for (const auto& f : *stored)
            if (! f.getFullPathName().equalsIgnoreCase (resolved.getFullPathName()))
                reordered.add (f);

        setPresetDirectories (reordered);
    }

    // Needed when no list is stored; otherwise setPresetDirectories() has already saved both keys.
    saveSettings();
}

// Replaces the whole list and leaves the single key alone. Empty paths are dropped, and of folders
// that differ only in case the first is kept. An empty array is stored as an empty list.
void Settings::setPresetDirectories (const juce::Array<juce::File>& folders)
{
    ensureInitialized();

    auto* props = userFile();
    if (props == nullptr)
        return;

    juce::Array<juce::File> unique;
    for (const auto& f : folders)
    {
        const auto folder = normalisedFolder (f);
        if (folder.getFullPathName().isNotEmpty() && ! containsIgnoringCase (unique, folder))
            unique.add (folder);
    }

    writePresetDirs (*props, unique);
    saveSettings();
}

bool Settings::addPresetDirectory (const juce::File& folder)
{
    ensureInitialized();

    auto* props = userFile();
    const auto normalised = normalisedFolder (folder);
    if (props == nullptr || normalised.getFullPathName().isEmpty())
        return false;

    // If no list is stored yet, this yields the single folder or the default, which then becomes
    // the first entry. With only A stored, adding B writes the list A, B, and A stays the current
    // folder.
    auto current = getPresetDirectories();
    if (containsIgnoringCase (current, normalised))
        return false;

    current.add (normalised);
    writePresetDirs (*props, current);
    saveSettings();
    // True means that the list changed, not that the file was written; a failed save appears only
    // in the log.
    return true;
}

bool Settings::removePresetDirectory (const juce::File& folder)
{
    ensureInitialized();

    auto* props = userFile();
    const auto normalised = normalisedFolder (folder);
    if (props == nullptr || normalised.getFullPathName().isEmpty())
        return false;

    auto current = getPresetDirectories();
    bool removed = false;
    // Runs from the end, so that removing an entry does not shift those still to be looked at. It
    // does not stop at the first match, because a list read from the single key or the file is
    // compared entry by entry.
    for (int i = current.size(); --i >= 0;)
    {
        if (current.getReference (i).getFullPathName().equalsIgnoreCase (normalised.getFullPathName()))
        {
            current.remove (i);
            removed = true;
        }
    }

    if (! removed)
        return false;

    writePresetDirs (*props, current);
    saveSettings();
    return true;
}

//==============================================================================
bool Settings::storeIntAndSave (const char* key, int value)
{
    ensureInitialized();

    auto* props = userFile();
    if (props == nullptr)
        return false;

    props->setValue (key, value);
    return saveSettings();
}

bool Settings::storeBoolAndSave (const char* key, bool value)
{
    ensureInitialized();

    auto* props = userFile();
    if (props == nullptr)
        return false;

    props->setValue (key, value);
    return saveSettings();
}

int Settings::getBatchThreadCount()
{
    ensureInitialized();

    const int processors = getLogicalProcessorCount();
    const int fallback = lumora::SettingsDefaults::defaultBatchThreadCount (processors);

    auto* props = userFile();
    if (props == nullptr)
        return fallback;

    // Limited on reading too, because the file may come from another machine: a stored 16 reads as
    // 8 with eight processors. The stored number is not changed by this.
    return juce::jlimit (1, processors, props->getIntValue (lumora::SettingsDefaults::kBatchThreadCountKey, fallback));
}

// With eight processors, 0 is stored as 1 and 99 as 8.
bool Settings::setBatchThreadCount (int threads)
{
    return storeIntAndSave (lumora::SettingsDefaults::kBatchThreadCountKey,
                            juce::jlimit (1, getLogicalProcessorCount(), threads));
}

bool Settings::setWaveformColorMode (int mode)
{
    using namespace lumora::SettingsDefaults;
    // A mode outside the range is stored as the nearest bound, not refused.
    return storeIntAndSave (kWaveformColorModeKey, juce::jlimit (kWaveformColorModeMin, kWaveformColorModeMax, mode));
}

bool Settings::setConflictResolution (int resolution)
{
    // Only 0 and 1 are ever stored: 5 becomes 1 and -2 becomes 0.
    return storeIntAndSave (lumora::SettingsDefaults::kConflictResolutionKey, resolution > 0 ? 1 : 0);
}

bool Settings::setCacheMaxSizeMB (int megabytes)
{
    using namespace lumora::SettingsDefaults;
    return storeIntAndSave (kCacheMaxSizeMBKey, juce::jlimit (kCacheMaxSizeMBMin, kCacheMaxSizeMBMax, megabytes));
}

bool Settings::setAutoOpenOutputFolder (bool shouldOpen)
{
    return storeBoolAndSave (lumora::SettingsDefaults::kAutoOpenOutputFolderKey, shouldOpen);
}

bool Settings::setQuickRenderOverwrite (bool shouldOverwrite)
{
    return storeBoolAndSave (lumora::SettingsDefaults::kQuickRenderOverwriteKey, shouldOverwrite);
}

// The default applies only if the key or the file is missing. A suffix stored as empty is returned
// empty.
juce::String Settings::getQuickRenderSuffix()
{
    ensureInitialized();

    if (auto* props = userFile())
        return props->getValue (lumora::SettingsDefaults::kQuickRenderSuffixKey, lumora::SettingsDefaults::kQuickRenderSuffix);

    return lumora::SettingsDefaults::kQuickRenderSuffix;
}

bool Settings::setQuickRenderSuffix (const juce::String& suffix)
{
    ensureInitialized();

    auto* props = userFile();
    if (props == nullptr)
        return false;

    props->setValue (lumora::SettingsDefaults::kQuickRenderSuffixKey, suffix);
    return saveSettings();
}

bool Settings::setSuppressOverwriteWarning (bool shouldSuppress)
{
    return storeBoolAndSave (lumora::SettingsDefaults::kSuppressOverwriteWarningKey, shouldSuppress);
}

// The mode is kept as text, so this conversion and the one in setCrashReportMode() have to know
// the same words.
lumora::CrashReportMode Settings::getCrashReportMode()
{
    ensureInitialized();

    if (auto* props = userFile())
        return lumora::SettingsDefaults::crashReportModeFromString (
            props->getValue (lumora::SettingsDefaults::kCrashReportModeKey, lumora::SettingsDefaults::kCrashReportModeDefaultString));

    return lumora::SettingsDefaults::kCrashReportMode;
}

bool Settings::setCrashReportMode (lumora::CrashReportMode mode)
{
    ensureInitialized();

    auto* props = userFile();
    if (props == nullptr)
        return false;

    props->setValue (lumora::SettingsDefaults::kCrashReportModeKey,
                     juce::String (lumora::SettingsDefaults::crashReportModeToString (mode)));
    return saveSettings();
}

//==============================================================================
Debug& Debug::getInstance()
{
    static Debug instance;
    return instance;
}

// Info leaves the switch and shares the last return with any value outside the enum, so the result
// is never null.
const char* Debug::levelName (Level level) noexcept
{
    switch (level)
    {
        case Level::Warn:  return "WARN";
        case Level::Error: return "ERROR";
        case Level::Info:  break;
    }
    return "INFO";
}

// After the local date and time, a warning from the settings code reads "[WARN] [Settings] " and
// then the message. Without a category its brackets are left out.
juce::String Debug::LogEntry::toString() const
{
    juce::String line;
    line << juce::Time (timestamp).toString (true, true, true, true)
         << " [" << levelName (level) << "] ";

    if (category.isNotEmpty())
        line << "[" << category << "] ";

    line << message;
    return line;
}

void Debug::logMessage (const juce::String& message, Level level, const juce::String& category)
{
    LogEntry entry;
    entry.message = message;
    entry.category = category;
    entry.level = level;
    // Taken before the lock, so it is the time of the call and not the time at which a waiting
    // thread got its turn.
    entry.timestamp = juce::Time::currentTimeMillis();

    getInstance().record (std::move (entry));
}

void Debug::record (LogEntry entry)
{
    // Held until the line is written, so that mirrored lines appear in the order of the entries
    // and the pieces sent to stderr by two threads do not mix.
    const juce::ScopedLock sl (lock);

    entries.add (entry);
    // Each call adds one entry, so removing the oldest one is enough to keep the limit.
    if (entries.size() > maxLogEntries)
        entries.remove (0);

    bool mirror = entry.level != Level::Info;
    if (! mirror)
    {
        // Read once, at the first Info entry; changing the variables later in the same run has no
        // effect. Warnings and errors are mirrored without asking.
        static const bool infoMirroring = lumora::environment::isTruthyEnvFlag ("LUMORA_INFO_LOGS")
                                       || lumora::environment::isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS");
        mirror = infoMirroring;
    }

    if (! mirror)
        return;

    const auto line = entry.toString();

    if (juce::Logger::getCurrentLogger() != nullptr)
    {
        juce::Logger::writeToLog (line);
    }
    else
    {
        std::fputs (line.toRawUTF8(), stderr);
        std::fputs ("\n", stderr);
        // Flushed line by line, so that the last messages are out even if the process ends
        // abruptly.
        std::fflush (stderr);
    }
}

int Debug::getLogEntryCount() const
{
    const juce::ScopedLock sl (lock);
    return entries.size();
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// logging.
juce::Array<Debug::LogEntry> Debug::getLogEntries() const
{
    const juce::ScopedLock sl (lock);
    return entries;
}

void Debug::clearLogEntries()
{
    const juce::ScopedLock sl (lock);
    entries.clear();
}
