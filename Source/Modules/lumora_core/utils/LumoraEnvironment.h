#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <cstring>

// Environment switches, the application identity and the per-user folders.
//
// Linux mapping of the per-user roots:
//   application data  ${XDG_CONFIG_HOME:-~/.config}
//   caches            ${XDG_CACHE_HOME:-~/.cache}
//   logs              ${XDG_STATE_HOME:-~/.local/state}
//   system crash logs ${XDG_STATE_HOME:-~/.local/state}/DiagnosticReports
// With the workspace sandbox in use, data and caches move below the sandbox root
// ("Application Support" and "Caches"); logs are never redirected.

namespace lumora
{
namespace detail
{
// Both names live in fixed buffers so that a crash handler can read them
// without allocating. Defined in LumoraEnvironment.cpp.
extern char g_dataFolder[256];
extern char g_displayBuf[256];
} // namespace detail

/** Copies each non-empty name (at most 255 bytes) into its buffer. */
void setAppIdentity (const char* dataFolderName, const char* displayName) noexcept;

/** The data-folder name ("Lumora"): the program's folder below the data, cache and log roots. */
juce::String getAppDataFolderName();

/** The display name ("Lumora"): the name shown to the user. */
juce::String getAppDisplayName();

/** Raw zero-terminated identity buffers, for code that must not allocate. */
inline const char* getAppDataFolderNameRaw() noexcept { return detail::g_dataFolder; }
inline const char* getAppDisplayNameRaw() noexcept   { return detail::g_displayBuf; }

namespace environment
{
/** True when the named variable, trimmed, is "1", or "true"/"yes" in any letter case.
    Read anew on every call. */
inline bool isTruthyEnvFlag (const char* name)
{
    if (name == nullptr)
        return false;

    const char* raw = std::getenv (name);

    if (raw == nullptr)
        return false;

    // Compared in place: graph edits ask this on every call, so it allocates nothing.
    const auto isSpace = [] (char c) { return c == ' ' || (c >= 9 && c <= 13); };
    const char* begin = raw;
    const char* end = raw + std::strlen (raw);

    while (begin < end && isSpace (*begin))
        ++begin;

    while (end > begin && isSpace (end[-1]))
        --end;

    const auto matches = [begin, end] (const char* word)
    {
        const auto length = std::strlen (word);

        if ((std::size_t) (end - begin) != length)
            return false;

        for (std::size_t i = 0; i < length; ++i)
        {
            auto c = begin[i];
            if (c >= 'A' && c <= 'Z')
                c = (char) (c - 'A' + 'a');
            if (c != word[i])
                return false;
        }

        return true;
    };

    return matches ("1") || matches ("true") || matches ("yes");
}

/** True when "LUMORA_HEADLESS" is set to any non-empty text, "0" included: the
    rule by which the plug-in scan also echoes its console lines. It is wider
    than isTruthyEnvFlag on purpose: a run that names the switch at all has a
    console someone reads. */
inline bool wantsHeadlessConsoleEcho()
{
    const char* raw = std::getenv ("LUMORA_HEADLESS");
    return raw != nullptr && *raw != '\0';
}

namespace detail
{
/** Whether the process can reach a usable display: DISPLAY is set and an X
    connection opens onto a screen of non-zero size. Never touches juce::Desktop.
    A display found usable is remembered for that DISPLAY value, so repeated
    questions do not open a new X connection each time. */
bool hasDisplaySession();
} // namespace detail

/** The one rule for "this process runs without a user interface". */
inline bool isHeadlessProcess()
{
    return isTruthyEnvFlag ("LUMORA_HEADLESS")
        || isTruthyEnvFlag ("LUMORA_HEADLESS_REQUESTED")
        || ! detail::hasDisplaySession();
}
} // namespace environment

namespace paths
{
namespace detail
{
/** A path text from a setting, a variable or the command line as a file:
    "" -> no file; "~" or "~/x" -> below the home folder; "/x" -> absolute;
    anything else -> below the current working directory at the time of the call. */
juce::File fileFromPossiblyPortablePath (const juce::String& pathText);

/** A folder below `parent` that belongs to this user only: "<baseName>-<uid>",
    mode 0700, checked with lstat (a real folder, not a link, owned by us; a
    folder of ours with a wider mode is narrowed to 0700). When that name is
    taken by anything else, a fresh private folder with a random suffix is made
    instead and reused for the rest of the process while it stays private.
    Created on each call when missing. */
juce::File getPrivateFolderIn (const juce::File& parent, const juce::String& baseName);

/** getPrivateFolderIn() below the system temporary folder: the place for any
    fallback file that would otherwise sit under a predictable name in a
    folder shared by every user. */
juce::File getPrivateTempFolder (const juce::String& baseName);

/** True when `folder` is a real folder (not a link) owned by this user that
    nobody else can reach; narrows the mode of such a folder to 0700. */
bool isPrivateFolderOfOurs (const juce::File& folder);

/** The first sandbox candidate: workingDirectory/tmp/lumora_appdata. */
juce::File workspaceSandboxCandidate (const juce::File& workingDirectory);

/** The choice that getWorkspaceSandboxRoot() makes once per process: the
    working directory's tmp/lumora_appdata when it is a folder or can be
    created, otherwise the private "LumoraAppData" folder below
    `temporaryFolder` (see getPrivateFolderIn()). */
juce::File chooseWorkspaceSandboxRoot (const juce::File& workingDirectory, const juce::File& temporaryFolder);

/** An XDG base folder: the variable's value when it is an absolute path,
    otherwise the home folder's child given as fallback. */
juce::File xdgBaseFolder (const char* variable, const char* homeRelativeFallback);
} // namespace detail

bool shouldUseWorkspaceSandbox();

/** The sandbox root (computed once per process), created when missing. */
juce::File getWorkspaceSandboxRoot();

/** Root of application data (not yet the program's own folder), created when missing. */
juce::File getUserAppDataDirectory();

/** Root of caches, created when missing. */
juce::File getUserCachesDirectory();

/** Root of the per-user logs (the "Library/Logs" mapping); never sandboxed. Not created. */
juce::File getUserLogsDirectory();

/** The program's own data folder: the application-data root's child named by
    the data-folder name. Not created here. */
juce::File getAppDataFolder();

/** The program's own cache folder (caches root + data-folder name). Not created here. */
juce::File getAppCachesFolder();

/** The program's own log folder (logs root + data-folder name). Not created here. */
juce::File getAppLogsFolder();

/** The folder where the system would keep crash reports ("DiagnosticReports"). */
juce::File getSystemCrashReportsDirectory();
} // namespace paths
} // namespace lumora
