/*
 * Checks what LumoraAppServicesImpl reports about files to load, headless mode, shutdown and
 * preset folders. Its application state comes from the object passed to the constructor or,
 * without one, from JUCE's running application, which is looked up when a question is asked.
 * JUCE's instance pointer, its createInstance function and the shutdown flag belong to the whole
 * process, so tests that touch them put them back. The test that stores settings runs in a child
 * process started by the last test.
 */
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Support/SandboxedChildProcess.h"
#include "Support/LumoraTestSupport.h"

#include "lumora_app_shell/Services/LumoraAppServicesImpl.h"
#include "lumora_core/utils/AppShutdownFlag.h"
#include "lumora_core/utils/Settings.h"
#include "lumora_core/utils/SettingsStoreImpl.h"

using lumora::app::LumoraAppServicesImpl;

namespace
{
// Reachable only through the pointer given to the services, since it is not a JUCE application.
// Its fields can be changed after binding to see whether the services notice.
struct FakeState : lumora::app::ILumoraApplicationState
{
    juce::String getPresetToLoad() const override { return preset; }
    juce::StringArray getAudioFilesToLoad() const override { return files; }
    const juce::String getApplicationName() override { return name; }

    juce::String preset;
    juce::StringArray files;
    juce::String name = "Lumora";
};

/** A JUCE application object that is not run; while it exists it is JUCE's
    running instance. */
template <typename Base>
struct TestApplication : Base
{
    const juce::String getApplicationName() override { return "Lumora"; }
    const juce::String getApplicationVersion() override { return "0"; }
    void initialise (const juce::String&) override {}
    void shutdown() override {}
};

// Both bases have a virtual getApplicationName(), so the single override here answers for JUCE and
// for the Lumora interface alike.
struct LumoraTestApplication : TestApplication<juce::JUCEApplication>, lumora::app::ILumoraApplicationState
{
    const juce::String getApplicationName() override { return "Lumora"; }
    juce::String getPresetToLoad() const override { return "/presets/start.lumorafx"; }
    juce::StringArray getAudioFilesToLoad() const override { return { "/audio/a.wav", "/audio/b.wav" }; }
};

/** JUCE asserts that an application object belongs to a standalone app. */
struct StandaloneAppScope
{
    StandaloneAppScope() : previous (juce::JUCEApplicationBase::createInstance)
    {
        // JUCE takes a non-null createInstance as the sign of a standalone app. The function is
        // there to be non-null; its null result is not used by these tests.
        juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    }
    // Without this, later tests in the process would still look like a standalone app.
    ~StandaloneAppScope() { juce::JUCEApplicationBase::createInstance = previous; }
    juce::JUCEApplicationBase::CreateInstanceFunction previous;
};
} // namespace

TEST (AppServices, WithoutAnApplicationEverythingIsEmptyAndHeadless)
{
    // A live application object left by another test would answer for the unbound services below,
    // so stop here if there is one.
    ASSERT_EQ (juce::JUCEApplicationBase::getInstance(), nullptr);

    const LumoraAppServicesImpl services;
    EXPECT_TRUE (services.getPresetToLoad().isEmpty());
    EXPECT_TRUE (services.getAudioFilesToLoad().isEmpty());
    EXPECT_TRUE (services.isHeadlessMode());
    EXPECT_TRUE (services.isUnifiedGraphEnabled());
}

TEST (AppServices, BoundApplicationAnswersWithCopies)
{
    FakeState state;
    state.preset = "/p/x.lumorafx";
    state.files = { "/a/1.wav", "/a/2.flac" };
    const LumoraAppServicesImpl services (&state);

    EXPECT_EQ (services.getPresetToLoad(), "/p/x.lumorafx");
    EXPECT_EQ (services.getAudioFilesToLoad(), juce::StringArray ({ "/a/1.wav", "/a/2.flac" }));

    // Emptying the returned array must leave the two files in the state untouched.
    auto copy = services.getAudioFilesToLoad();
    copy.clear();
    EXPECT_EQ (state.files.size(), 2);

    // The match is case sensitive: "Lumora Headless" and "Headless" switch headless mode on,
    // "lumora headless" does not.
    const std::pair<const char*, bool> names[] = {
        { "Lumora", false }, { "Lumora Headless", true }, { "Headless", true }, { "lumora headless", false },
    };
    for (const auto& [name, headless] : names)
    {
        // The services were bound before this change, so a name remembered at construction would
        // fail from the second row on.
        state.name = name;
        EXPECT_EQ (services.isHeadlessMode(), headless) << name;
    }
}

TEST (AppServices, FindsTheRunningLumoraApplication)
{
    // Declared first so that it is in place before either application object is constructed and is
    // undone after both have gone.
    const StandaloneAppScope standalone;
    // Built while no application exists; the answers below therefore show that the lookup happens
    // at each question and not in the constructor.
    const LumoraAppServicesImpl services;

    {
        // JUCE allows one application object at a time, hence a separate scope for each.
        LumoraTestApplication app;
        ASSERT_EQ (juce::JUCEApplicationBase::getInstance(), &app);
        EXPECT_EQ (services.getPresetToLoad(), "/presets/start.lumorafx");
        EXPECT_EQ (services.getAudioFilesToLoad().size(), 2);
        EXPECT_FALSE (services.isHeadlessMode());
    }

    {
        // A running application that is not a Lumora application counts as none.
        TestApplication<juce::JUCEApplication> other;
        ASSERT_EQ (juce::JUCEApplicationBase::getInstance(), &other);
        EXPECT_TRUE (services.getPresetToLoad().isEmpty());
        EXPECT_TRUE (services.isHeadlessMode());
    }

    // Destroying the application clears JUCE's instance pointer, which the first test relies on.
    EXPECT_EQ (juce::JUCEApplicationBase::getInstance(), nullptr);
}

TEST (AppServices, ShuttingDownFollowsTheProcessFlag)
{
    const LumoraAppServicesImpl services;
    EXPECT_FALSE (services.isShuttingDown());

    // The flag is shared by the process. The check after it is an EXPECT, so a failure still
    // reaches the line that sets the flag back to false.
    lumora::g_appShuttingDown.store (true, std::memory_order_release);
    EXPECT_TRUE (services.isShuttingDown());
    lumora::g_appShuttingDown.store (false, std::memory_order_release);
}

TEST (AppServices, FactoryPresetFolder)
{
    // In an app bundle the presets lie in Contents/Resources, not beside the executable in
    // Contents/MacOS.
    EXPECT_EQ (LumoraAppServicesImpl::factoryPresetDirectoryFor (juce::File ("/Applications/Lumora.app"),
                                                                 juce::File ("/Applications/Lumora.app/Contents/MacOS/Lumora"))
                   .getFullPathName(),
               "/Applications/Lumora.app/Contents/Resources/FactoryPresets");

    // For a bare executable both arguments are the same file, and the folder is its sibling.
    EXPECT_EQ (LumoraAppServicesImpl::factoryPresetDirectoryFor (juce::File ("/opt/lumora/bin/Lumora"),
                                                                 juce::File ("/opt/lumora/bin/Lumora"))
                   .getFullPathName(),
               "/opt/lumora/bin/FactoryPresets");

    // This test program is a bare executable.
    const auto exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    EXPECT_EQ (LumoraAppServicesImpl().getFactoryPresetDirectory(), exe.getParentDirectory().getChildFile ("FactoryPresets"));
}

// Changes stored settings, so the parent test below starts it by name in a child with a temporary
// folder.
TEST (AppServices, ChildEntry_PresetFolders)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();

    const LumoraAppServicesImpl services;
    lumora::app::SettingsStoreImpl store;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    const auto single = cwd.getChildFile ("Mine");

    // Nothing stored: the default folder everywhere.
    EXPECT_EQ (services.getPrimaryPresetDirectory(), store.getPresetDirectory());
    EXPECT_EQ (services.getPresetDirectories(), store.getPresetDirectories());

    // With both settings stored, the first entry of the list wins: the primary folder is "One",
    // not "Mine".
    store.setPresetDirectory (single);
    store.setPresetDirectories ({ cwd.getChildFile ("One"), cwd.getChildFile ("Two") });
    EXPECT_EQ (services.getPrimaryPresetDirectory(), cwd.getChildFile ("One"));
    EXPECT_EQ (services.getPresetDirectories().size(), 2);

    // An empty stored list: the single preset folder of the settings.
    store.setPresetDirectories ({});
    // The fallback applies to the primary folder alone; the list itself stays empty and does not
    // gain "Mine".
    EXPECT_TRUE (services.getPresetDirectories().isEmpty());
    EXPECT_EQ (services.getPrimaryPresetDirectory(), single);
    EXPECT_EQ (services.getPresetDirectory(), single);
}

TEST (AppServices, PrimaryPresetFolderFallsBackToTheSingleFolder)
{
    lumora::test::UniqueTempFolder temp;
    // This text must match the suite and test name of the child entry, so rename both together.
    LUMORA_EXPECT_CHILD_PASSES ("AppServices.ChildEntry_PresetFolders", temp.get());
}
