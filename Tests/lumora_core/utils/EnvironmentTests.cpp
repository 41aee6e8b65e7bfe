/*
 * Checks how environment variables, the display and the file system decide whether the program
 * runs headless, where it keeps its files and which names it uses. Most tests first arrange
 * variables or scratch folders, then call the function and compare its answer with a table row or
 * with the state on disk. Variables, working directory, app identity and remembered folders belong
 * to the whole process, so changes are held in scoped objects and the order of set-up and call
 * matters. Checks that need a real display or root rights are skipped or left out where these are
 * lacking.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/LumoraEnvironment.h"

#include <juce_events/juce_events.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using lumora::environment::isTruthyEnvFlag;
using lumora::test::ScopedEnv;
using lumora::test::ScopedWorkingDirectory;
using lumora::test::TempFolder;

namespace
{
// Uses lstat, so a link reports its own mode and not that of its target.
mode_t permissionsOf (const juce::File& file)
{
    struct stat info {};
    // No masked mode can equal this value, so a missing path fails the comparisons with 0700
    // instead of passing by chance.
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return (mode_t) -1;
    // The mask keeps the set-id and sticky bits too, so equality with 0700 also shows that those
    // are clear.
    return info.st_mode & 07777;
}

// A path that cannot be examined counts as no link; the mode is looked at only after lstat
// succeeded.
bool isLink (const juce::File& file)
{
    struct stat info {};
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISLNK (info.st_mode);
}

// Rebuilds the expected folder name from the effective user id: Probe becomes Probe-1000 for user
// 1000. The cast to a 64-bit type keeps large unsigned ids from turning negative.
juce::String preferredPrivateName (const juce::String& baseName)
{
    return baseName + "-" + juce::String ((juce::int64) ::geteuid());
}

/** Restores the identity that main() set, whatever a test did to it. */
struct ScopedIdentity
{
    // Both names are given in full, because a null folder name or an empty display name would
    // leave the test's value in place.
    ~ScopedIdentity() { lumora::setAppIdentity ("Lumora", "Lumora"); }
};
} // namespace

TEST (EnvironmentSwitches, TruthyValuesAndNot)
{
    struct Case { const char* value; bool on; };
    // Only 1, true and yes count, in any of the letter cases listed and with surrounding blanks
    // ignored. Other common spellings such as on, and numbers such as 2 or 1.0, mean off. A null
    // value stands for an unset variable.
    const Case cases[] = {
        { nullptr, false }, { "", false }, { "   ", false }, { "0", false },
        { "1", true }, { " 1 ", true }, { "true", true }, { "TRUE", true }, { "True", true },
        { "yes", true }, { "YES", true },
        { "on", false }, { "y", false }, { "2", false }, { "enabled", false }, { "1.0", false },
    };

    for (const auto& c : cases)
    {
        ScopedEnv env ("LUMORA_TEST_SWITCH", c.value);
        EXPECT_EQ (isTruthyEnvFlag ("LUMORA_TEST_SWITCH"), c.on) << (c.value ? c.value : "<unset>");
    }

    // A null name is a valid argument and reads as off.
    EXPECT_FALSE (isTruthyEnvFlag (nullptr));
}

TEST (EnvironmentSwitches, ReadAnewOnEveryCall)
{
    ScopedEnv env ("LUMORA_TEST_SWITCH", "1");
    EXPECT_TRUE (isTruthyEnvFlag ("LUMORA_TEST_SWITCH"));
    ::setenv ("LUMORA_TEST_SWITCH", "0", 1);
    // An answer remembered from the first call would still be true here.
    EXPECT_FALSE (isTruthyEnvFlag ("LUMORA_TEST_SWITCH"));
}

TEST (DisplaySession, FalseWithoutDisplayVariable)
{
    ScopedEnv display ("DISPLAY", nullptr);
    EXPECT_FALSE (lumora::environment::detail::hasDisplaySession());
}

TEST (DisplaySession, FalseForDisplayThatDoesNotExist)
{
    // Display :987 would listen on this socket. If it exists, the display may be real and the
    // expectation below would not hold.
    if (juce::File ("/tmp/.X11-unix/X987").exists())
        GTEST_SKIP() << "an X server is running on :987";

    ScopedEnv display ("DISPLAY", ":987");
    EXPECT_FALSE (lumora::environment::detail::hasDisplaySession());
}

TEST (DisplaySession, TrueWithReachableDisplay)
{
    // The pointer is last used before DISPLAY is changed further down, since changing the
    // environment can invalidate what getenv returned.
    const char* display = std::getenv ("DISPLAY");
    if (display == nullptr || display[0] == '\0')
        GTEST_SKIP() << "no DISPLAY; run under xvfb-run to check a reachable display";

    EXPECT_TRUE (lumora::environment::detail::hasDisplaySession()) << "DISPLAY=" << display;
    EXPECT_TRUE (lumora::environment::detail::hasDisplaySession()); // remembered answer

    // Another value is checked on its own.
    if (! juce::File ("/tmp/.X11-unix/X987").exists())
    {
        // The positive answer remembered above belongs to the earlier DISPLAY value and must not
        // be reused for this one.
        ScopedEnv other ("DISPLAY", ":987");
        EXPECT_FALSE (lumora::environment::detail::hasDisplaySession());
    }
}

TEST (HeadlessRule, SwitchesOrNoDisplay)
{
    // Both switches are cleared for the whole test, so values inherited from the shell cannot
    // decide the result. Each inner block then adds a single reason to be headless.
    ScopedEnv headless ("LUMORA_HEADLESS", nullptr);
    ScopedEnv requested ("LUMORA_HEADLESS_REQUESTED", nullptr);

    {
        ScopedEnv display ("DISPLAY", nullptr);
        EXPECT_TRUE (lumora::environment::isHeadlessProcess());
    }

    {
        ScopedEnv on ("LUMORA_HEADLESS", "1");
        EXPECT_TRUE (lumora::environment::isHeadlessProcess());
    }

    {
        ScopedEnv on ("LUMORA_HEADLESS_REQUESTED", " yes ");
        EXPECT_TRUE (lumora::environment::isHeadlessProcess());
    }

    // Without a display the process is headless whatever the switches say, so the negative answer
    // can only be checked when one is reachable.
    if (lumora::environment::detail::hasDisplaySession())
    {
        EXPECT_FALSE (lumora::environment::isHeadlessProcess());
    }
}

TEST (InteractiveRun, SwitchesDisplayAndMessageManager)
{
    // This binary runs with a JUCE message manager, so the switches and the
    // display decide; a row with a display is only checked where one exists.
    struct Case
    {
        // A null switch means the variable is unset. withDisplay false takes DISPLAY away for that
        // row.
        const char* headless;
        const char* requested;
        bool withDisplay;
        bool interactive;
    };

    const Case cases[] = {
        { nullptr, nullptr, false, false },
        { "1", nullptr, true, false },
        { nullptr, " yes ", true, false },
        { "0", nullptr, true, true },
        { nullptr, nullptr, true, true },
    };

    ASSERT_NE (juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    // Asked once before the loop, because rows remove DISPLAY while they run.
    const bool displayReachable = lumora::environment::detail::hasDisplaySession();

    for (const auto& c : cases)
    {
        if (c.withDisplay && ! displayReachable)
            continue;

        ScopedEnv headless ("LUMORA_HEADLESS", c.headless);
        ScopedEnv requested ("LUMORA_HEADLESS_REQUESTED", c.requested);
        // Held by pointer so that a variable set under a condition lasts to the end of the row. An
        // object declared inside the if would be gone before the checks.
        std::unique_ptr<ScopedEnv> noDisplay;
        if (! c.withDisplay)
            noDisplay = std::make_unique<ScopedEnv> ("DISPLAY", nullptr);

        EXPECT_EQ (lumora::environment::isInteractiveRun(), c.interactive)
            << (c.headless ? c.headless : "-") << " " << (c.requested ? c.requested : "-") << " " << c.withDisplay;
        // With a message manager present, as asserted above, the two answers are exact opposites.
        EXPECT_EQ (lumora::environment::isInteractiveRun(), ! lumora::environment::isHeadlessProcess());
    }
}

TEST (ConsoleEcho, AnyNonEmptyHeadlessValue)
{
    struct Case
    {
        const char* value;
        bool echo;
    };

    // The raw text counts here, not its truth: 0, no and a single blank all ask for the echo,
    // although 0 does not switch headless mode on. Only an unset or empty variable means no echo.
    const Case cases[] = { { nullptr, false }, { "", false }, { "0", true }, { "no", true }, { " ", true }, { "1", true } };

    for (const auto& c : cases)
    {
        ScopedEnv headless ("LUMORA_HEADLESS", c.value);
        EXPECT_EQ (lumora::environment::isConsoleEchoRequested(), c.echo) << (c.value ? c.value : "<unset>");
    }
}

TEST (WorkspaceSandbox, RuleOrder)
{
    // All four switches start unset, so each row shows the effect of one variable alone.
    ScopedEnv force ("LUMORA_FORCE_WORKSPACE_SANDBOX", nullptr);
    ScopedEnv use ("LUMORA_USE_WORKSPACE_SANDBOX", nullptr);
    ScopedEnv headless ("LUMORA_HEADLESS", nullptr);
    ScopedEnv requested ("LUMORA_HEADLESS_REQUESTED", nullptr);

    struct Case { const char* variable; const char* value; bool sandboxed; };
    const Case cases[] = {
        { "LUMORA_FORCE_WORKSPACE_SANDBOX", "TRUE", true },
        { "LUMORA_USE_WORKSPACE_SANDBOX", "1", true },
        { "LUMORA_HEADLESS", "yes", true },
        { "LUMORA_HEADLESS_REQUESTED", "yes", true },
        { "LUMORA_USE_WORKSPACE_SANDBOX", "on", false }, // not a truthy value
    };

    const bool haveDisplay = lumora::environment::detail::hasDisplaySession();
    for (const auto& c : cases)
    {
        ScopedEnv env (c.variable, c.value);
        // Without a display the sandbox is used regardless of the switches, so even the row with
        // the value on then expects true. With a display, the row's own flag decides.
        EXPECT_EQ (lumora::paths::shouldUseWorkspaceSandbox(), c.sandboxed || ! haveDisplay)
            << c.variable << "=" << c.value;
    }

    ScopedEnv display ("DISPLAY", nullptr);
    EXPECT_TRUE (lumora::paths::shouldUseWorkspaceSandbox()) << "no display session means sandbox";
}

TEST (WorkspaceSandbox, WorkingDirectoryCandidateIsCreated)
{
    TempFolder work, temp;
    const auto root = lumora::paths::detail::chooseWorkspaceSandboxRoot (work.get(), temp.get());

    EXPECT_EQ (root, work.get().getChildFile ("tmp").getChildFile ("lumora_appdata"));
    EXPECT_TRUE (root.isDirectory());
    // The fallback must not be created when the working directory serves, or stray folders would
    // pile up in the temporary folder.
    EXPECT_FALSE (temp.child (preferredPrivateName ("LumoraAppData")).exists());
}

TEST (WorkspaceSandbox, ExistingCandidateFolderIsKept)
{
    TempFolder work, temp;
    const auto candidate = work.get().getChildFile ("tmp/lumora_appdata");
    ASSERT_TRUE (candidate.createDirectory().wasOk());
    // A marker file: it would vanish if the existing folder were deleted and made again.
    ASSERT_TRUE (candidate.getChildFile ("keep.txt").replaceWithText ("x"));

    EXPECT_EQ (lumora::paths::detail::chooseWorkspaceSandboxRoot (work.get(), temp.get()), candidate);
    EXPECT_TRUE (candidate.getChildFile ("keep.txt").existsAsFile());
}

TEST (WorkspaceSandbox, PlainFileInTheWayFallsBackToPrivateTemporaryFolder)
{
    struct Case { const char* plainFile; };
    const Case cases[] = { { "tmp/lumora_appdata" }, { "tmp" } }; // the name itself, or its parent

    for (const auto& c : cases)
    {
        TempFolder work, temp;
        const auto blocker = work.get().getChildFile (c.plainFile);
        // For the first case this makes tmp, which must be a real folder so that only the last
        // name is blocked. For the second the parent is the scratch folder itself, which already
        // exists.
        ASSERT_TRUE (blocker.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (blocker.replaceWithText ("not a folder"));

        const auto root = lumora::paths::detail::chooseWorkspaceSandboxRoot (work.get(), temp.get());

        EXPECT_EQ (root, temp.child (preferredPrivateName ("LumoraAppData"))) << c.plainFile;
        EXPECT_TRUE (root.isDirectory()) << c.plainFile;
        // The fallback lies in a folder that may be shared with other users, so it must be open to
        // its owner alone.
        EXPECT_EQ (permissionsOf (root), (mode_t) 0700) << c.plainFile;
        EXPECT_TRUE (blocker.existsAsFile()) << "the plain file is left alone";
    }
}

TEST (WorkspaceSandbox, RootIsKeptAndFoldersBelowItAreCreated)
{
    ScopedEnv use ("LUMORA_USE_WORKSPACE_SANDBOX", "1");

    // Compared only with itself and its subfolders, not with a fixed path, since an earlier call
    // in the same process may already have settled the root.
    const auto root = lumora::paths::getWorkspaceSandboxRoot();
    EXPECT_TRUE (root.isDirectory());

    {
        // Computed once: a new working directory changes nothing.
        TempFolder elsewhere;
        // Declared after the folder and so destroyed before it: the directory change ends while
        // the folder object still exists.
        ScopedWorkingDirectory cwd (elsewhere.get());
        EXPECT_EQ (lumora::paths::getWorkspaceSandboxRoot(), root);
    }

    const auto appData = lumora::paths::getUserAppDataDirectory();
    EXPECT_EQ (appData, root.getChildFile ("Application Support"));
    EXPECT_TRUE (appData.isDirectory());

    const auto caches = lumora::paths::getUserCachesDirectory();
    EXPECT_EQ (caches, root.getChildFile ("Caches"));
    EXPECT_TRUE (caches.isDirectory());

    const auto dataFolder = lumora::paths::getAppDataFolder();
    // The last part of the path comes from the app identity, so this test relies on the other
    // tests restoring the name Lumora.
    EXPECT_EQ (dataFolder, appData.getChildFile (lumora::getAppDataFolderName()));
    EXPECT_EQ (dataFolder.getFileName(), "Lumora");
}

TEST (UserFolders, XdgMappingWithoutSandbox)
{
    ScopedEnv force ("LUMORA_FORCE_WORKSPACE_SANDBOX", nullptr);
    ScopedEnv use ("LUMORA_USE_WORKSPACE_SANDBOX", nullptr);
    ScopedEnv headless ("LUMORA_HEADLESS", nullptr);
    ScopedEnv requested ("LUMORA_HEADLESS_REQUESTED", nullptr);

    if (! lumora::environment::detail::hasDisplaySession())
        GTEST_SKIP() << "no display session: the sandbox is always in use; run under xvfb-run";

    TempFolder config, cache, state;
    // The folder c does not exist yet, nor does k below, so finding them later shows that the
    // getters create them. The text passed in belongs to a temporary string that ends with this
    // statement, so the pointer is good only during construction.
    ScopedEnv configHome ("XDG_CONFIG_HOME", (config.get().getFullPathName() + "/c").toRawUTF8());
    ScopedEnv cacheHome ("XDG_CACHE_HOME", (cache.get().getFullPathName() + "/k").toRawUTF8());
    ScopedEnv stateHome ("XDG_STATE_HOME", state.get().getFullPathName().toRawUTF8());

    EXPECT_EQ (lumora::paths::getUserAppDataDirectory(), config.child ("c"));
    EXPECT_TRUE (config.child ("c").isDirectory());
    EXPECT_EQ (lumora::paths::getAppDataFolder(), config.child ("c/Lumora"));
    EXPECT_FALSE (config.child ("c/Lumora").exists()) << "the program's own folder is not created here";

    EXPECT_EQ (lumora::paths::getUserCachesDirectory(), cache.child ("k"));
    EXPECT_TRUE (cache.child ("k").isDirectory());
    EXPECT_EQ (lumora::paths::getAppCachesFolder(), cache.child ("k/Lumora"));

    EXPECT_EQ (lumora::paths::getAppLogsFolder(), state.child ("Lumora"));
    // Crash reports go beside the program's log folder, not inside it.
    EXPECT_EQ (lumora::paths::getSystemCrashReportsDirectory(), state.child ("DiagnosticReports"));
}

TEST (UserFolders, LogsAreNeverSandboxed)
{
    TempFolder state;
    // The switch that moves app data and caches into the sandbox is on, yet the log folder still
    // follows XDG_STATE_HOME.
    ScopedEnv use ("LUMORA_USE_WORKSPACE_SANDBOX", "1");
    ScopedEnv stateHome ("XDG_STATE_HOME", state.get().getFullPathName().toRawUTF8());

    EXPECT_EQ (lumora::paths::getAppLogsFolder(), state.child ("Lumora"));
}

TEST (UserFolders, XdgVariableMustBeAbsolute)
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    using lumora::paths::detail::xdgBaseFolder;

    struct Case { const char* value; juce::File expected; };
    // An unset, empty or relative value falls back to .local/state below the home folder. Taking
    // relative/state literally would make the location depend on the working directory. An
    // absolute value is used as it stands.
    const Case cases[] = {
        { nullptr, home.getChildFile (".local/state") },
        { "", home.getChildFile (".local/state") },
        { "relative/state", home.getChildFile (".local/state") },
        { "/srv/state", juce::File ("/srv/state") },
    };

    for (const auto& c : cases)
    {
        ScopedEnv env ("XDG_STATE_HOME", c.value);
        EXPECT_EQ (xdgBaseFolder ("XDG_STATE_HOME", ".local/state"), c.expected) << (c.value ? c.value : "<unset>");
    }
}

TEST (PrivateTempFolder, CreatedWithOwnerOnlyMode)
{
    TempFolder parent;
    const auto folder = lumora::paths::detail::getPrivateFolderIn (parent.get(), "Probe");

    EXPECT_EQ (folder, parent.child (preferredPrivateName ("Probe")));
    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (permissionsOf (folder), (mode_t) 0700);

    // Made again, privately, when it disappears.
    ASSERT_TRUE (folder.deleteRecursively());
    // A path remembered from the first call is not enough: the folder has to be made again under
    // the same name and with the same mode.
    EXPECT_EQ (lumora::paths::detail::getPrivateFolderIn (parent.get(), "Probe"), folder);
    EXPECT_EQ (permissionsOf (folder), (mode_t) 0700);
}

TEST (PrivateTempFolder, OwnFolderWithWideModeIsNarrowed)
{
    TempFolder parent;
    const auto preferred = parent.child (preferredPrivateName ("Probe"));
    ASSERT_EQ (::mkdir (preferred.getFullPathName().toRawUTF8(), 0700), 0);
    // The mode given to mkdir is reduced by the umask, so the wide mode needs a separate chmod.
    ASSERT_EQ (::chmod (preferred.getFullPathName().toRawUTF8(), 0777), 0);

    // A folder of the same user is repaired and used; only foreign owners, links and plain files
    // lead to a different name.
    EXPECT_EQ (lumora::paths::detail::getPrivateFolderIn (parent.get(), "Probe"), preferred);
    EXPECT_EQ (permissionsOf (preferred), (mode_t) 0700);
}

// The name can be worked out from the user id, so anyone able to write to the parent could occupy
// it first. The function must then pick another name and not follow or reuse what it finds.
TEST (PrivateTempFolder, LinkOrFileAtThePredictableNameIsRefused)
{
    struct Case { const char* what; };
    const Case cases[] = { { "link to a folder" }, { "plain file" } };

    for (const auto& c : cases)
    {
        TempFolder parent, target;
        const auto preferred = parent.child (preferredPrivateName ("Probe"));
        const bool wantLink = juce::String (c.what).startsWith ("link");

        // Set to something other than 0700, so a chmod that went through the link would show up in
        // the last check.
        ASSERT_EQ (::chmod (target.get().getFullPathName().toRawUTF8(), 0755), 0);
        if (wantLink)
            ASSERT_EQ (::symlink (target.get().getFullPathName().toRawUTF8(), preferred.getFullPathName().toRawUTF8()), 0);
        else
            ASSERT_TRUE (preferred.replaceWithText ("planted"));

        const auto chosen = lumora::paths::detail::getPrivateFolderIn (parent.get(), "Probe");

        EXPECT_NE (chosen, preferred) << c.what;
        EXPECT_EQ (chosen.getParentDirectory(), parent.get()) << c.what;
        // The replacement extends the usual name with a dash and a further part, for example
        // Probe-1000- and more for user 1000.
        EXPECT_TRUE (chosen.getFileName().startsWith (preferredPrivateName ("Probe") + "-")) << c.what;
        EXPECT_FALSE (isLink (chosen)) << c.what;
        EXPECT_TRUE (chosen.isDirectory()) << c.what;
        EXPECT_EQ (permissionsOf (chosen), (mode_t) 0700) << c.what;

        // The same replacement for the rest of the process.
        EXPECT_EQ (lumora::paths::detail::getPrivateFolderIn (parent.get(), "Probe"), chosen) << c.what;

        if (wantLink)
        {
            EXPECT_TRUE (isLink (preferred));
            EXPECT_EQ (permissionsOf (target.get()), (mode_t) 0755) << "the link's target was not touched";
        }
    }
}

TEST (PrivateTempFolder, FolderOfAnotherOwnerIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another owner can only be arranged as root (chown)";

    TempFolder parent;
    const auto preferred = parent.child (preferredPrivateName ("Probe"));
    ASSERT_EQ (::mkdir (preferred.getFullPathName().toRawUTF8(), 0700), 0);
    ASSERT_EQ (::chmod (preferred.getFullPathName().toRawUTF8(), 0777), 0);
    // Even root may lack this right, for instance in a container, so failure skips the test
    // instead of failing it.
    if (::chown (preferred.getFullPathName().toRawUTF8(), 65534, 65534) != 0)
        GTEST_SKIP() << "chown to nobody is not possible here";

    const auto chosen = lumora::paths::detail::getPrivateFolderIn (parent.get(), "Probe");
    EXPECT_NE (chosen, preferred);
    EXPECT_TRUE (chosen.isDirectory());
    EXPECT_EQ (permissionsOf (chosen), (mode_t) 0700);
    // Root could narrow this folder without an error, so the unchanged mode shows that the owner
    // is checked before any repair.
    EXPECT_EQ (permissionsOf (preferred), (mode_t) 0777) << "the stranger's folder is left as it is";
}

TEST (PrivateTempFolder, SystemTemporaryFolderIsTheParent)
{
    TempFolder temp;
    // Must be set before the call, since the parent folder is taken from it. The result then
    // matches what getPrivateFolderIn gives for that parent.
    ScopedEnv tmpdir ("TMPDIR", temp.get().getFullPathName().toRawUTF8());

    const auto folder = lumora::paths::detail::getPrivateTempFolder ("Probe");
    EXPECT_EQ (folder, temp.child (preferredPrivateName ("Probe")));
    EXPECT_EQ (permissionsOf (folder), (mode_t) 0700);
}

TEST (PortablePath, Table)
{
    TempFolder work;
    ScopedWorkingDirectory cwd (work.get());
    // Read back from the system after the change, so both sides spell the path alike even if the
    // scratch folder is reached through a link.
    const auto here = juce::File::getCurrentWorkingDirectory();
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);

    struct Case { const char* text; juce::File expected; };
    // Empty text gives an empty File, not the working directory. A leading tilde means the home
    // folder, with or without a slash, so ~Music is Music inside it and not the home of a user
    // called Music. Other relative text is resolved against the working directory.
    const Case cases[] = {
        { "", juce::File() },
        { "~", home },
        { "~/", home },
        { "~/Music/x.wav", home.getChildFile ("Music").getChildFile ("x.wav") },
        { "/a/b", juce::File ("/a/b") },
        { "a/b", here.getChildFile ("a").getChildFile ("b") },
        { "presets/a", here.getChildFile ("presets/a") },
        { "~Music", home.getChildFile ("Music") }, // no character of the name is lost
    };

    for (const auto& c : cases)
        EXPECT_EQ (lumora::paths::detail::fileFromPossiblyPortablePath (c.text), c.expected) << "\"" << c.text << "\"";
}

TEST (AppIdentity, NamesAndTheirLimits)
{
    ScopedIdentity restore;

    EXPECT_EQ (lumora::getAppDataFolderName(), "Lumora");
    EXPECT_EQ (lumora::getAppDisplayName(), "Lumora");
    EXPECT_STREQ (lumora::getAppDataFolderNameRaw(), "Lumora");

    const std::string longName (300, 'n');
    lumora::setAppIdentity (longName.c_str(), "Shown");
    // The raw name holds at most 255 characters, so 300 are cut to the first 255 and the
    // terminator still follows them.
    EXPECT_EQ (std::strlen (lumora::getAppDataFolderNameRaw()), 255u);
    EXPECT_EQ (lumora::getAppDataFolderName(), juce::String (longName.substr (0, 255)));
    EXPECT_EQ (lumora::getAppDisplayName(), "Shown");

    lumora::setAppIdentity (nullptr, "");
    // A null folder name and an empty display name both mean no change, which lets a caller set
    // one name without knowing the other.
    EXPECT_EQ (lumora::getAppDataFolderName().length(), 255);
    EXPECT_EQ (lumora::getAppDisplayName(), "Shown");

    lumora::setAppIdentity ("", "Other");
    EXPECT_EQ (lumora::getAppDisplayName(), "Other");
    EXPECT_STREQ (lumora::getAppDisplayNameRaw(), "Other");

    // Setting a name from its own buffer keeps it intact.
    lumora::setAppIdentity (lumora::getAppDisplayNameRaw(), nullptr);
    // The text came from the buffer holding the display name, so it had to survive being read
    // while the identity was updated. The folder name takes over Other from it.
    EXPECT_EQ (lumora::getAppDataFolderName(), "Other");
}
