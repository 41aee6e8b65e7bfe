/*
 * Checks what the bridge installs into the engine: a check on stored settings files and the two
 * graph plug-in types. The settings tests write a Settings.xml into a temporary folder and then
 * open a storage over it, so the file has to be in place before the storage exists. The
 * stored-file check is static state that outlives a test, so both settings tests reset it on the
 * way out.
 */
#include <gtest/gtest.h>

#include "Support/HangWatchdog.h"
#include "Support/TestPropertyStorage.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"

namespace
{
// Works through its destructor so that a failed ASSERT, which returns early, still leaves the next
// test without the check.
struct StoredFileCheckReset
{
    ~StoredFileCheckReset() { lumora::engine::PropertyStorage::setStoredFileCheck ({}); }
};
} // namespace

// The engine's own settings file is outside text too: once the bridge has
// installed its services, a damaged file is set aside and the defaults apply
// instead of JUCE's reader looping on it.
TEST (EngineServicesInstall, DamagedEngineSettingsFileGivesTheDefaults)
{
    StoredFileCheckReset reset;
    lumora::bridge::installEngineServices();

    juce::TemporaryFile folder;
    const auto prefs = folder.getFile();
    prefs.createDirectory();
    const auto settings = prefs.getChildFile ("Settings.xml");
    // The text holds a complete tempDirectory entry ahead of the damage. Reading back "default"
    // therefore shows that the whole file was dropped, not read up to the bad part.
    ASSERT_TRUE (settings.replaceWithText ("<PROPERTIES><VALUE name=\"tempDirectory\" val=\"/kept\"/><?x?>b<r>&#x"));

    {
        lumora::test::HangWatchdog watchdog ("opening a damaged engine settings file");
        lumora::test::FolderPropertyStorage storage (prefs);
        EXPECT_EQ (storage.getProperty (lumora::engine::SettingID::tempDirectory, "default").toString(), "default");
    }

    EXPECT_TRUE (prefs.getChildFile ("Settings.xml.damaged").existsAsFile());
    // TemporaryFile can't remove a directory that still has contents, so they go here.
    prefs.deleteRecursively();
}

TEST (EngineServicesInstall, SoundEngineSettingsFileIsReadAsStored)
{
    StoredFileCheckReset reset;
    lumora::bridge::installEngineServices();

    juce::TemporaryFile folder;
    const auto prefs = folder.getFile();
    prefs.createDirectory();
    ASSERT_TRUE (prefs.getChildFile ("Settings.xml")
                     .replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"tempDirectory\" val=\"/kept\"/>\n</PROPERTIES>\n"));

    lumora::test::FolderPropertyStorage storage (prefs);
    EXPECT_EQ (storage.getProperty (lumora::engine::SettingID::tempDirectory, "default").toString(), "/kept");
    EXPECT_FALSE (prefs.getChildFile ("Settings.xml.damaged").exists());
    prefs.deleteRecursively();
}

TEST (EngineServicesInstall, TheAudioSideRegistersBothGraphPluginTypesOnce)
{
    lumora::test::EngineWithEdit setup;
    auto& plugins = setup.engine->getPluginManager();
    // Without this, the first check below could pass on a type the engine already had.
    ASSERT_FALSE (plugins.isBuiltInType ("lumoraNodeGraph"));

    lumora::bridge::registerEnginePluginTypes (*setup.engine);
    EXPECT_TRUE (plugins.isBuiltInType ("lumoraNodeGraph"));
    EXPECT_TRUE (plugins.isBuiltInType ("unifiedGraph"));

    // The start-up registers again; the first registration stays the only one.
    const auto before = plugins.getBuiltInTypes().size();
    lumora::bridge::registerEnginePluginTypes (*setup.engine);
    EXPECT_EQ (plugins.getBuiltInTypes().size(), before);
}
