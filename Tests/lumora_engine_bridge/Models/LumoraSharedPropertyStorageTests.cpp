/*
 * Checks the settings storage against a real Settings.xml in a temporary folder: how soon a change
 * reaches the file, what a read-only storage leaves alone, and how storages of one folder share
 * their data. Each test that touches the disk makes its scratch folder before the storage, so the
 * storage is destroyed first and the folder is still there for its last save.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_engine_bridge/Models/LumoraSharedPropertyStorage.h"

namespace
{
using lumora::engine::SettingID;

struct ScratchFolder
{
    // createTempFile only picks an unused name, so the directory has to be made here.
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }

    juce::File folder = juce::File::createTempFile ("lumora_storage");
};

juce::String settingsText (const juce::File& folder)
{
    // Reads the disk afresh on each call; a file that is not there yet gives an empty string, so a
    // check for missing text holds before the first save.
    return folder.getChildFile ("Settings.xml").loadFileAsString();
}
} // namespace

TEST (LumoraSharedPropertyStorage, LockNameHashesUnicodeCodePoints)
{
    struct Case
    {
        juce::String path;
        const char* expected;
    };

    // The expected values follow from adding each code point to 31 times the value so far and
    // printing eight hex digits: abc gives (97 * 31 + 98) * 31 + 99 = 96354, or 17862 in hex. The
    // two UTF-8 bytes of the second path count as the one code point e9.
    const Case cases[] = {
        { "abc", "lumora_settings_00017862" },
        { juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")), "lumora_settings_000000e9" },
        { "", "lumora_settings_00000000" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LumoraSharedPropertyStorage::computeLockName (c.path), juce::String (c.expected)) << c.path;
}

TEST (LumoraSharedPropertyStorage, SetValueReachesTheFileByTheDelayedSave)
{
    ScratchFolder scratch;
    LumoraSharedPropertyStorage storage ("LumoraTest", true, scratch.folder);
    storage.setProperty (SettingID::tempDirectory, "/delayed");

    // No messages have been pumped since the change, so the file does not hold the value yet; the
    // pump below allows the save five seconds.
    EXPECT_FALSE (settingsText (scratch.folder).contains ("/delayed"));
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return settingsText (scratch.folder).contains ("/delayed"); }, 5000));
}

TEST (LumoraSharedPropertyStorage, FlushWritesAtOnce)
{
    ScratchFolder scratch;
    LumoraSharedPropertyStorage storage ("LumoraTest", true, scratch.folder);
    storage.setProperty (SettingID::audioFileCacheSize, 77);
    storage.flushSettingsToDisk();

    EXPECT_TRUE (settingsText (scratch.folder).contains ("audioFileCacheSize"));
    EXPECT_NE (storage.getProcessLock(), nullptr);
}

TEST (LumoraSharedPropertyStorage, ReadOnlyStorageReadsButChangesAndWritesNothing)
{
    ScratchFolder scratch;
    scratch.folder.getChildFile ("Settings.xml")
        .replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES><VALUE name=\"tempDirectory\" val=\"/kept\"/></PROPERTIES>\n");
    const auto before = settingsText (scratch.folder);

    {
        LumoraSharedPropertyStorage storage ("LumoraTest", false, scratch.folder);
        EXPECT_EQ (storage.getProperty (SettingID::tempDirectory).toString(), "/kept");

        juce::XmlElement xml ("X");
        storage.setProperty (SettingID::tempDirectory, "/changed");
        storage.setXmlProperty (SettingID::knownPluginList, xml);
        storage.removeProperty (SettingID::tempDirectory);
        storage.setPropertyItem (SettingID::lastLoadSaveDirectory, "a", "/b");
        storage.setXmlPropertyItem (SettingID::lastLoadSaveDirectory, "c", xml);
        storage.removePropertyItem (SettingID::lastLoadSaveDirectory, "a");
        storage.flushSettingsToDisk();

        EXPECT_EQ (storage.getProperty (SettingID::tempDirectory).toString(), "/kept");
        EXPECT_FALSE (storage.getPropertiesFile().containsKey ("knownPluginList"));
        EXPECT_FALSE (storage.getPropertiesFile().containsKey (lumora::engine::PropertyStorage::itemKey (SettingID::lastLoadSaveDirectory, "c")));
    }

    // Compared after the storage's scope has closed, so a write from its destructor would show
    // too.
    EXPECT_EQ (settingsText (scratch.folder), before);
}

TEST (LumoraSharedPropertyStorage, StoragesOfOneFolderShareOneFileUntilTheLastGoes)
{
    ScratchFolder scratch;
    const auto nested = scratch.folder.getChildFile ("missing").getChildFile ("prefs");

    {
        LumoraSharedPropertyStorage a ("LumoraTest", true, nested);
        LumoraSharedPropertyStorage b ("LumoraTest", true, nested);
        EXPECT_TRUE (nested.isDirectory());
        EXPECT_EQ (&a.getPropertiesFile(), &b.getPropertiesFile());
        EXPECT_EQ (a.getProcessLock(), b.getProcessLock());

        a.setProperty (SettingID::resamplingQuality, "sinc");
        EXPECT_EQ (b.getProperty (SettingID::resamplingQuality).toString(), "sinc");
    }

    // Nothing was flushed: the value is on disk because the last storage to go saves the shared
    // file.
    EXPECT_TRUE (settingsText (nested).contains ("sinc"));

    LumoraSharedPropertyStorage again ("LumoraTest", true, nested);
    EXPECT_EQ (again.getProperty (SettingID::resamplingQuality).toString(), "sinc");
}
