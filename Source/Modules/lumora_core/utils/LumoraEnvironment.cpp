#include "LumoraEnvironment.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace lumora
{
namespace detail
{
char g_dataFolder[256] = "Lumora";
char g_displayBuf[256] = "Lumora";

namespace
{
void copyName (char (&buffer)[256], const char* name) noexcept
{
    if (name == nullptr || name[0] == '\0')
        return;

    const auto length = std::min<size_t> (std::strlen (name), sizeof (buffer) - 1);
    std::memcpy (buffer, name, length);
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
bool hasDisplaySession()
{
    const char* displayName = std::getenv ("DISPLAY");
    if (displayName == nullptr || displayName[0] == '\0')
        return false;

    Display* display = XOpenDisplay (displayName);
    if (display == nullptr)
        return false;

    const int screen = DefaultScreen (display);
    const bool usable = DisplayWidth (display, screen) > 0 && DisplayHeight (display, screen) > 0;
    XCloseDisplay (display);
    return usable;
}
} // namespace environment::detail

namespace paths
{
namespace detail
{
juce::File fileFromPossiblyPortablePath (const juce::String& pathText)
{
    if (pathText.isEmpty())
        return {};

    if (pathText.startsWithChar ('~'))
    {
        const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
        const auto rest = pathText.substring (2);
        return rest.isEmpty() ? home : home.getChildFile (rest);
    }

    if (pathText.startsWithChar ('/'))
        return juce::File (pathText);

    return juce::File::getCurrentWorkingDirectory().getChildFile (pathText);
}

namespace
{
// A folder we may use privately: a real directory (not a link), owned by us,
// reachable by nobody else. Tightens the mode of our own folder when needed.
bool isPrivateFolderOfOurs (const juce::File& folder)
{
    struct stat info {};
    if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return false;
    if (! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 077) != 0 && ::chmod (folder.getFullPathName().toRawUTF8(), 0700) != 0)
        return false;
    return true;
}

bool makePrivateFolder (const juce::File& folder)
{
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolderOfOurs (folder);
}
} // namespace

juce::File getPrivateTempFolder (const juce::String& baseName)
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto preferred = temp.getChildFile (baseName + "-" + juce::String ((int) ::geteuid()));

    if (makePrivateFolder (preferred))
        return preferred;

    // Someone else holds the predictable name: use a fresh private folder.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const auto candidate = temp.getChildFile (baseName + "-" + juce::String ((int) ::geteuid()) + "-"
                                                  + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        if (::mkdir (candidate.getFullPathName().toRawUTF8(), 0700) == 0 && isPrivateFolderOfOurs (candidate))
            return candidate;
    }

    return preferred;
}

juce::File xdgBaseFolder (const char* variable, const char* homeRelativeFallback)
{
    if (const char* value = std::getenv (variable))
    {
        const auto text = juce::String::fromUTF8 (value).trim();
        if (juce::File::isAbsolutePath (text))
            return juce::File (text);
    }
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (homeRelativeFallback);
}
} // namespace detail

bool shouldUseWorkspaceSandbox()
{
    using environment::isTruthyEnvFlag;
    return isTruthyEnvFlag ("LUMORA_FORCE_WORKSPACE_SANDBOX")
        || isTruthyEnvFlag ("LUMORA_USE_WORKSPACE_SANDBOX")
        || isTruthyEnvFlag ("LUMORA_HEADLESS")
        || isTruthyEnvFlag ("LUMORA_HEADLESS_REQUESTED")
        || ! environment::detail::hasDisplaySession();
}

juce::File getWorkspaceSandboxRoot()
{
    static const juce::File root = []
    {
        const auto candidate = juce::File::getCurrentWorkingDirectory().getChildFile ("tmp").getChildFile ("lumora_appdata");
        if (candidate.isDirectory())
            return candidate;
        if (! candidate.exists() && candidate.createDirectory().wasOk())
            return candidate;

        return detail::getPrivateTempFolder ("LumoraAppData");
    }();

    if (! root.exists())
        root.createDirectory();

    return root;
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
} // namespace lumora
