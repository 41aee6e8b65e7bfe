/*
 * Settles three things the rest of the program asks about: its names, whether it runs without a
 * user interface, and which folders it uses. The second answer feeds the third, because a headless
 * process, or one with a sandbox switch set, gets its data and caches below a sandbox root. The
 * name given to setAppIdentity() becomes the last part of the program's own folders, so it has to
 * be set before the first of them is requested. The identity buffers have no lock, while the
 * remembered display and the replacement folders each sit behind a mutex.
 */
#include "lumora_core/utils/LumoraEnvironment.h"

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace lumora
{
namespace detail
{
// Both buffers start with a usable terminated name, so reading them before setAppIdentity() still
// gives a valid string.
char g_dataFolder[256] = "Lumora";
char g_displayBuf[256] = "Lumora";

namespace
{
void copyName (char (&buffer)[256], const char* name) noexcept
{
    // A null or empty name keeps the current text, so a caller can change one of the two names
    // alone.
    if (name == nullptr || name[0] == '\0')
        return;

    // One byte is kept back for the terminator: a 300-byte name is cut to its first 255 bytes.
    const auto length = std::min<size_t> (std::strlen (name), sizeof (buffer) - 1);
    std::memmove (buffer, name, length); // the name may be the buffer itself
    buffer[length] = '\0';
}
} // namespace
} // namespace detail

void setAppIdentity (const char* dataFolderName, const char* displayName) noexcept
{
    detail::copyName (detail::g_dataFolder, dataFolderName);
    detail::copyName (detail::g_displayBuf, displayName);
}

juce::String getAppDataFolderName() { return juce::String::fromUTF8 (detail::g_dataFolder); }
juce::String getAppDisplayName()    { return juce::String::fromUTF8 (detail::g_displayBuf); }

namespace environment::detail
{
// Only success is remembered. A failed attempt is repeated on the next call, so a display that
// starts later is still found, but one that was usable is not checked again while DISPLAY keeps
// its value.
bool hasDisplaySession()
{
    const char* displayName = std::getenv ("DISPLAY");
    if (displayName == nullptr || displayName[0] == '\0')
        return false;

    // Xlib is not initialised for threads here: one connection attempt at a time.
    static std::mutex lock;
    static std::string lastUsableDisplay;
    const std::lock_guard<std::mutex> guard (lock);

    // The remembered name starts out empty and cannot match by accident, because an empty DISPLAY
    // has already returned above.
    if (lastUsableDisplay == displayName)
        return true;

    Display* display = XOpenDisplay (displayName);
    if (display == nullptr)
        return false;

    const int screen = DefaultScreen (display);
    // The sizes are read before the connection closes, since the Display pointer is invalid after
    // XCloseDisplay().
    const bool usable = DisplayWidth (display, screen) > 0 && DisplayHeight (display, screen) > 0;
    XCloseDisplay (display);

    if (usable)
        lastUsableDisplay = displayName;

    return usable;
}
} // namespace environment::detail

namespace environment
{
bool shouldDisableHardwareDeviceManagers()
{
    // The explicit request for hardware wins: a developer may run a headless
    // build against a real device on purpose.
    if (isTruthyEnvFlag ("LUMORA_ENABLE_HARDWARE_DEVICES"))
        return false;

    return isHeadlessProcess();
}
} // namespace environment

namespace paths
{
namespace detail
{
// The tilde stands for the current user's home only: "~/a" gives a below home, and "~bob" gives a
// child named bob there, not another user's home.
juce::File fileFromPossiblyPortablePath (const juce::String& pathText)
{
    if (pathText.isEmpty())
        return {};

    if (pathText.startsWithChar ('~'))
    {
        // "~", "~/" and "~/rest": drop the tilde and the one separator after it.
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        auto rest = pathText.substring (1);
        // The separator must go, because getChildFile() takes text with a leading slash as an
        // absolute path and would ignore the home folder.
        if (rest.startsWithChar ('/'))
            rest = rest.substring (1);
        return rest.isEmpty() ? home : home.getChildFile (rest);
    }

    if (pathText.startsWithChar ('/'))
        return juce::File (pathText);

    return juce::File::getCurrentWorkingDirectory().getChildFile (pathText);
}

bool isPrivateFolderOfOurs (const juce::File& folder)
{
    const auto path = folder.getFullPathName();
    if (path.isEmpty())
        return false;

    struct stat info {};
    // lstat describes a link itself instead of its target, so a link to a folder fails the S_ISDIR
    // test below.
    if (::lstat (path.toRawUTF8(), &info) != 0)
        return false;
    if (! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
        return false;
    // The mask picks the group and other bits: 0700 leaves 0 and passes, while 0750 leaves 050 and
    // goes on to be narrowed.
    if ((info.st_mode & 077) == 0)
        return true;

    // Narrow the mode through a descriptor of that very folder, never through a link.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;

    struct stat opened {};
    // The name could point to another folder by the time it is opened. Comparing device and inode
    // ensures that fchmod changes the same folder whose owner was checked.
    const bool same = ::fstat (fd, &opened) == 0 && opened.st_dev == info.st_dev && opened.st_ino == info.st_ino;
    const bool narrowed = same && ::fchmod (fd, 0700) == 0;
    ::close (fd);
    return narrowed;
}

namespace
{
bool makePrivateFolder (const juce::File& folder)
{
    // An existing name is no failure yet: a folder left by an earlier run is reused if it passes
    // the ownership check. mkdir makes one level only, so the parent must already exist.
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolderOfOurs (folder);
}

juce::File makeFreshPrivateFolder (const juce::File& parent, const juce::String& prefix)
{
    // mkdir fails on a name that is already there, so success means this call made the folder. The
    // limit ends the loop when the parent itself refuses new folders; the result is then an empty
    // file.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const auto candidate = parent.getChildFile (prefix + "-"
                                                    + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        if (::mkdir (candidate.getFullPathName().toRawUTF8(), 0700) == 0 && isPrivateFolderOfOurs (candidate))
            return candidate;
    }
    return {};
}
} // namespace

juce::File getPrivateFolderIn (const juce::File& parent, const juce::String& baseName)
{
    // With base name "LumoraAppData" and user id 1000 this gives "LumoraAppData-1000"; a
    // replacement adds another dash and a random hex number.
    const auto prefix = baseName + "-" + juce::String ((juce::int64) ::geteuid());
    const auto preferred = parent.getChildFile (prefix);

    // The predictable name is tried first on every call, so callers return to it as soon as it can
    // be used again, even if a replacement exists.
    if (makePrivateFolder (preferred))
        return preferred;

    // Something else holds the predictable name. Use a private folder of our
    // own instead, the same one for the rest of the process while it stays ours.
    static std::mutex lock;
    static std::map<juce::String, juce::File> replacements;
    const std::lock_guard<std::mutex> guard (lock);

    // Keyed by the full preferred path, so different parents or base names never share a
    // replacement. A first lookup inserts an empty file, which the next test treats as none.
    auto& replacement = replacements[preferred.getFullPathName()];
    if (replacement != juce::File() && isPrivateFolderOfOurs (replacement))
        return replacement;

    replacement = makeFreshPrivateFolder (parent, prefix);
    if (replacement != juce::File())
        return replacement;

    // Nothing private could be made: hand out a path below /dev/null, which no
    // one can create, rather than a folder that someone else controls.
    return juce::File ("/dev/null").getChildFile (prefix);
}

juce::File getPrivateTempFolder (const juce::String& baseName)
{
    return getPrivateFolderIn (juce::File::getSpecialLocation (juce::File::tempDirectory), baseName);
}

juce::File workspaceSandboxCandidate (const juce::File& workingDirectory)
{
    return workingDirectory.getChildFile ("tmp").getChildFile ("lumora_appdata");
}

juce::File chooseWorkspaceSandboxRoot (const juce::File& workingDirectory, const juce::File& temporaryFolder)
{
    const auto candidate = workspaceSandboxCandidate (workingDirectory);
    if (candidate.isDirectory())
        return candidate;
    // Something other than a folder under this name is left alone and leads to the fallback.
    // createDirectory() also makes a missing "tmp" above it.
    if (! candidate.exists() && candidate.createDirectory().wasOk())
        return candidate;

    return getPrivateFolderIn (temporaryFolder, "LumoraAppData");
}

juce::File xdgBaseFolder (const char* variable, const char* homeRelativeFallback)
{
    if (const char* value = std::getenv (variable))
    {
        const auto text = juce::String::fromUTF8 (value).trim();
        // A relative or blank value counts as unset: XDG_CONFIG_HOME=conf still gives ~/.config.
        if (juce::File::isAbsolutePath (text))
            return juce::File (text);
    }
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (homeRelativeFallback);
}
} // namespace detail

// The switches are read again on each call, so this answer can change during a run, unlike the
// choice of root below.
bool shouldUseWorkspaceSandbox()
{
    using environment::isTruthyEnvFlag;
    return isTruthyEnvFlag ("LUMORA_FORCE_WORKSPACE_SANDBOX")
        || isTruthyEnvFlag ("LUMORA_USE_WORKSPACE_SANDBOX")
        || environment::isHeadlessProcess();
}

juce::File getWorkspaceSandboxRoot()
{
    struct Root
    {
        juce::File folder;
        juce::File temporaryFolder; // set when the root is the private temporary fallback
    };

    // The choice is made once, so a later change of the working directory does not move the
    // sandbox.
    static const Root root = []
    {
        const auto workingDirectory = juce::File::getCurrentWorkingDirectory();
        const auto temporaryFolder = juce::File::getSpecialLocation (juce::File::tempDirectory);
        const auto chosen = detail::chooseWorkspaceSandboxRoot (workingDirectory, temporaryFolder);

        // An empty temporaryFolder marks the working-directory case, which needs no ownership
        // check on later calls.
        if (chosen == detail::workspaceSandboxCandidate (workingDirectory))
            return Root { chosen, {} };
        return Root { chosen, temporaryFolder };
    }();

    // The private fallback is checked (and made again privately) on every call.
    if (root.temporaryFolder != juce::File())
        return detail::getPrivateFolderIn (root.temporaryFolder, "LumoraAppData");

    // Puts the folder back if it was deleted during the run.
    if (! root.folder.exists())
        root.folder.createDirectory();

    return root.folder;
}

namespace
{
juce::File createdWhenMissing (const juce::File& folder)
{
    if (! folder.exists())
        folder.createDirectory();
    return folder;
}
} // namespace

juce::File getUserAppDataDirectory()
{
    if (shouldUseWorkspaceSandbox())
        return createdWhenMissing (getWorkspaceSandboxRoot().getChildFile ("Application Support"));
    return createdWhenMissing (detail::xdgBaseFolder ("XDG_CONFIG_HOME", ".config"));
}

juce::File getUserCachesDirectory()
{
    if (shouldUseWorkspaceSandbox())
        return createdWhenMissing (getWorkspaceSandboxRoot().getChildFile ("Caches"));
    return createdWhenMissing (detail::xdgBaseFolder ("XDG_CACHE_HOME", ".cache"));
}

juce::File getUserLogsDirectory()
{
    return detail::xdgBaseFolder ("XDG_STATE_HOME", ".local/state");
}

juce::File getAppDataFolder()   { return getUserAppDataDirectory().getChildFile (getAppDataFolderName()); }
juce::File getAppCachesFolder() { return getUserCachesDirectory().getChildFile (getAppDataFolderName()); }
juce::File getAppLogsFolder()   { return getUserLogsDirectory().getChildFile (getAppDataFolderName()); }

juce::File getSystemCrashReportsDirectory()
{
    return getUserLogsDirectory().getChildFile ("DiagnosticReports");
}
} // namespace paths

//==============================================================================
namespace environment
{
bool isInteractiveRun()
{
    // The message manager is only looked up, never created, so asking the question cannot turn a
    // process without one into an interactive one.
    return ! isHeadlessProcess() && juce::MessageManager::getInstanceWithoutCreating() != nullptr;
}

// LUMORA_HEADLESS=0 answers true here, although isHeadlessProcess() does not take that value as a
// request.
bool isConsoleEchoRequested() noexcept
{
    const char* value = std::getenv ("LUMORA_HEADLESS");
    return value != nullptr && value[0] != '\0';
}
} // namespace environment
} // namespace lumora
