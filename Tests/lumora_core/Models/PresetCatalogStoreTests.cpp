/*
 * Exercises the XML list of presets that is kept apart from the preset files: where it lives, when
 * it is written, and what happens when it or a scanned file cannot be used. A typical test lays
 * out files in a PresetFolders tree, starts a PresetManager on it and inspects the listing or the
 * catalogue file. A manager loads the catalogue or scans the folder when constructed and writes
 * the list when destroyed, so files must be in place first, and blocks around managers force the
 * final write before the next check. Rewrites are recognised by a changed inode number.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/PresetManagerTestSupport.h"
#include "Support/SerializerTestFakes.h"
#include "Support/UntrustedFileInputs.h"
#include "lumora_core/Models/PresetCatalogStore.h"
#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/ValueTreeXml.h"

#include <sys/stat.h>

using lumora::test::PresetFolders;
using lumora::test::ScopedEnv;
using lumora::test::presetRecord;
using lumora::test::writePresetFile;

namespace
{
// Tells whether a file was replaced between two calls: a write that puts a new file in place
// changes the number, while an overwrite in place would go unnoticed. Gives 0 when stat fails, for
// example because the file does not exist.
ino_t inodeOf (const juce::File& file)
{
    struct stat info {};
    return ::stat (file.getFullPathName().toRawUTF8(), &info) == 0 ? info.st_ino : 0;
}

juce::String nested (int depth)
{
    return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth);
}

/** A preset file's JSON with the given metadata members added. */
juce::String presetJson (const juce::String& name, const juce::String& extraMetadata = {}, const juce::String& extraRoot = {})
{
    // The extra arguments are pasted in as they are, so each must start with its own comma, and
    // name must need no JSON escaping. The root object adds one level to whatever depth extraRoot
    // brings.
    return "{\"metadata\": {\"name\": \"" + name + "\"" + extraMetadata + "}, \"graph\": {}" + extraRoot + "}";
}

std::vector<juce::String> names (PresetManager& manager)
{
    std::vector<juce::String> result;
    for (const auto& info : manager.getAllPresets())
        result.push_back (info.name);
    return result;
}
} // namespace

TEST (PresetCatalogStoreTest, TheCatalogueLivesInTheCachesFolder)
{
    const lumora::test::TempFolder temp;
    const ScopedEnv cache ("XDG_CACHE_HOME", temp.get().getFullPathName().toRawUTF8());

    // An active workspace sandbox takes precedence over XDG_CACHE_HOME, so the expected root
    // depends on how the test is run.
    const auto expectedRoot = lumora::paths::shouldUseWorkspaceSandbox()
                                  ? lumora::paths::getWorkspaceSandboxRoot().getChildFile ("Caches")
                                  : temp.get();
    EXPECT_EQ (PresetCatalogStore::getCatalogFileLocation(),
               expectedRoot.getChildFile ("Lumora").getChildFile ("preset_index").getChildFile ("preset_catalog.xml"));
}

TEST (PresetCatalogStoreTest, AWrittenListReadsBackWholeAndADefaultEntryIsSkipped)
{
    const PresetFolders folders;

    PresetInfo first = presetRecord ("Mix & Master!");
    first.tags = { "warm", "vocal" };
    // The odd milliseconds would show any rounding to whole seconds.
    first.creation = juce::Time (1700000000123);
    first.lastUsed = juce::Time (1700000999456);
    first.isFavorite = true;
    first.isReadOnly = true;
    first.curated = true;
    first.verifiedBy = "QA";
    first.macroCount = 3;
    first.worstSafety = 2;
    first.filePath = "/somewhere/Mix.lumorafx";
    PresetInfo reserved = presetRecord ("Default");
    PresetInfo lowerCase = presetRecord ("default");

    const auto file = folders.catalog();
    ASSERT_TRUE (PresetCatalogStore::writeCatalogTreeToFile (
                     file, PresetCatalogStore::createCatalogTreeFromPresets ({ first, reserved, lowerCase }))
                     .wasOk());

    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PRESET_CATALOG");
    EXPECT_EQ (xml->getStringAttribute ("version"), "1.1");
    EXPECT_EQ (xml->getNumChildElements(), 1);
    EXPECT_NE (xml->getChildByName ("PRESETS"), nullptr);

    // Reading appends what the file holds, without the Default entry.
    PresetManager manager (folders.primary(), nullptr);
    const auto all = manager.getAllPresets();
    // The built-in Default at index 0 plus two entries from the file. The reserved name is matched
    // with its exact case, so "default" stays.
    ASSERT_EQ (all.size(), 3u);
    EXPECT_EQ (all[1].name, "Mix & Master!");
    EXPECT_EQ (all[2].name, "default");
    const auto& back = all[1];
    EXPECT_EQ (back.tags, first.tags);
    EXPECT_EQ (back.creation.toMilliseconds(), 1700000000123);
    EXPECT_EQ (back.lastUsed.toMilliseconds(), 1700000999456);
    EXPECT_TRUE (back.isFavorite);
    EXPECT_TRUE (back.isReadOnly);
    EXPECT_TRUE (back.curated);
    EXPECT_EQ (back.verifiedBy, "QA");
    EXPECT_EQ (back.macroCount, 3);
    EXPECT_EQ (back.worstSafety, 2);
}

TEST (PresetCatalogStoreTest, AnyValueOfTheDisableSwitchKeepsTheDiskUntouched)
{
    const PresetFolders folders;
    const ScopedEnv disabled ("LUMORA_DISABLE_PRESET_CATALOG", "0");

    // The skipped write still reports success, so wasOk() is no proof that a file exists.
    EXPECT_TRUE (PresetCatalogStore::writeCatalogTreeToFile (folders.catalog(),
                                                             PresetCatalogStore::createCatalogTreeFromPresets ({}))
                     .wasOk());
    EXPECT_FALSE (folders.catalog().exists());

    {
        PresetManager manager (folders.primary(), nullptr);
        ASSERT_TRUE (manager.savePreset ("Meta", "d", "c", "a", {}).wasOk());
    }
    EXPECT_FALSE (folders.catalog().exists());
}

TEST (PresetCatalogStoreTest, ABurstOfDeferredSavesWritesOnceAfterTheLastAndDestructionWritesAgain)
{
    const PresetFolders folders;
    auto manager = std::make_unique<PresetManager> (folders.primary(), nullptr);
    auto& store = manager->getCatalogStore();
    ASSERT_TRUE (manager->savePreset ("Meta", "d", "c", "a", {}).wasOk());
    ASSERT_TRUE (store.saveCatalog().wasOk());
    const auto initial = inodeOf (folders.catalog());
    ASSERT_NE (initial, 0u);
    double lastRequest = 0.0;

    for (int i = 0; i < 10; ++i)
    {
        // Taken just before the request, so the time measured later can only be longer than the
        // real delay, not shorter.
        const auto requested = juce::Time::getMillisecondCounterHiRes();
        lastRequest = requested;
        // Requests come about 100 ms apart for about 1000 ms, twice the 500 ms delay; a delay that
        // did not restart with each one would run out in mid-burst. The last pass, i = 9, sets
        // true, so the list ends up different from the one first saved and there is something to
        // write.
        ASSERT_TRUE (manager->setPresetFavorite ("Meta", i % 2 == 1).wasOk()); // asks for a deferred save
        ASSERT_TRUE (store.isCatalogSavePending());
        lumora::test::pumpMessagesFor (100);

        // A write is due 500 ms after the latest request; a test thread that
        // stalled for that long cannot tell a burst from separate requests.
        if (juce::Time::getMillisecondCounterHiRes() - requested >= 450.0)
            GTEST_SKIP() << "the test thread stalled past the save delay inside the burst";

        ASSERT_EQ (inodeOf (folders.catalog()), initial) << "written early, after request " << i + 1;
    }

    // Messages are pumped in short steps so that the deferred save can run and is noticed soon;
    // the 5000 ms limit ends the wait if it does not come.
    while (inodeOf (folders.catalog()) == initial && juce::Time::getMillisecondCounterHiRes() - lastRequest < 5000)
        lumora::test::pumpMessagesFor (10);

    const auto written = inodeOf (folders.catalog());
    ASSERT_NE (written, initial);
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - lastRequest, 390.0);
    EXPECT_FALSE (store.isCatalogSavePending());

    // Longer than the 500 ms delay, so a save still queued would show up.
    lumora::test::pumpMessagesFor (700);
    EXPECT_EQ (inodeOf (folders.catalog()), written) << "a second deferred write";

    // A list that did not change is not written again; a changed one is.
    ASSERT_TRUE (store.saveCatalog().wasOk());
    EXPECT_EQ (inodeOf (folders.catalog()), written);
    ASSERT_TRUE (manager->setPresetFavorite ("Meta", false).wasOk());
    manager.reset();
    const auto last = inodeOf (folders.catalog());
    EXPECT_NE (last, written);

    {
        PresetManager unchanged (folders.primary(), nullptr); // reads the list at start, writes it at the end
    }
    // Reading the list and writing it back must give the same content, otherwise this start and
    // stop would replace the file.
    EXPECT_EQ (inodeOf (folders.catalog()), last);
}

TEST (PresetCatalogStoreTest, TheStructuralCheckCountsBracketsOutsideQuotedText)
{
    struct Case
    {
        const char* label;
        juce::String text;
        bool passes;
    };
    // The limit is 256 open levels. Each quoted case puts 300 brackets inside one outer array, so
    // its real depth is 1. In the last two, missing the backslash would end the string early and
    // count those 300 brackets, giving 301.
    const std::vector<Case> cases {
        { "256 levels", nested (256), true },
        { "257 levels", nested (257), false },
        { "257 brackets in double quotes", "[\"" + juce::String::repeatedString ("[", 300) + "\"]", true },
        { "257 brackets in single quotes with an escaped quote",
          "['\\'" + juce::String::repeatedString ("{", 300) + "']", true },
        { "an escaped double quote does not end the string",
          "[\"\\\"" + juce::String::repeatedString ("[", 300) + "\"]", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (PresetCatalogStore::passesStructuralCheck (c.text), c.passes) << c.label;
}

TEST (PresetCatalogStoreTest, TheScanSkipsAbusiveOversizeAndReservedFiles)
{
    const PresetFolders folders;
    const auto dir = folders.primary();

    // Valid JSON whose "graph" holds 257 nested arrays.
    dir.getChildFile ("Bomb.lumorafx").replaceWithText (presetJson ("Bomb", {}, ", \"deep\": " + nested (257)));
    // 255 arrays plus the root object make 256 levels, exactly the limit; Bomb has 257 plus the
    // root, 258.
    dir.getChildFile ("Deep.lumorafx").replaceWithText (presetJson ("Deep", {}, ", \"deep\": " + nested (255)));
    // The file name decides here, even in capitals: the name inside, "Reserved", is an ordinary
    // one.
    dir.getChildFile ("DEFAULT.lumorafx").replaceWithText (presetJson ("Reserved"));

    const auto atLimit = presetJson ("AtLimit");
    // Trailing spaces are valid JSON whitespace, and the text is plain ASCII, so one character is
    // one byte and the file lands exactly on the limit.
    const auto padded = atLimit + juce::String::repeatedString (" ", (int) PresetCatalogStore::maxScannedFileSize - atLimit.length());
    dir.getChildFile ("AtLimit.lumorafx").replaceWithText (padded);
    dir.getChildFile ("Oversize.lumorafx").replaceWithText (presetJson ("Oversize") + padded);
    ASSERT_EQ (dir.getChildFile ("AtLimit.lumorafx").getSize(), PresetCatalogStore::maxScannedFileSize);
    ASSERT_GT (dir.getChildFile ("Oversize.lumorafx").getSize(), PresetCatalogStore::maxScannedFileSize);

    const lumora::test::ScopedCapturingLogger log;
    PresetManager manager (dir, nullptr);

    const auto listed = names (manager);
    EXPECT_NE (std::find (listed.begin(), listed.end(), "Deep"), listed.end());
    EXPECT_NE (std::find (listed.begin(), listed.end(), "AtLimit"), listed.end());
    for (const char* skipped : { "Bomb", "Oversize", "Reserved" })
        EXPECT_EQ (std::find (listed.begin(), listed.end(), skipped), listed.end()) << skipped;

    // Absence from the list does not tell why a file was left out; the messages show that depth
    // and size were the reasons.
    EXPECT_TRUE (log.contains ("Skipping structurally-abusive preset file during scan: Bomb.lumorafx"));
    EXPECT_TRUE (log.contains ("Skipping oversize preset file during scan: Oversize.lumorafx"));
}

TEST (PresetCatalogStoreTest, ScannedTagsAreCappedInNumberAndLength)
{
    const PresetFolders folders;

    // Tags t0 to t69: the first 64 are kept, t0 to t63, and six are dropped.
    juce::StringArray tags;
    for (int i = 0; i < 70; ++i)
        tags.add ("\"t" + juce::String (i) + "\"");
    const auto longTag = juce::String::repeatedString ("x", 200);

    folders.primary().getChildFile ("Many.lumorafx").replaceWithText (presetJson ("Many", ", \"tags\": [" + tags.joinIntoString (",") + "]"));
    folders.primary().getChildFile ("Long.lumorafx").replaceWithText (presetJson ("Long", ", \"tags\": [\"" + longTag + "\"]"));

    PresetManager manager (folders.primary(), nullptr);
    const auto* many = manager.resolvePreset ("Many");
    const auto* longOne = manager.resolvePreset ("Long");
    ASSERT_NE (many, nullptr);
    ASSERT_NE (longOne, nullptr);

    ASSERT_EQ (many->tags.size(), 64u);
    EXPECT_EQ (many->tags.front(), "t0");
    EXPECT_EQ (many->tags.back(), "t63");
    ASSERT_EQ (longOne->tags.size(), 1u);
    EXPECT_EQ (longOne->tags.front(), longTag.substring (0, 128));
}

TEST (PresetCatalogStoreTest, ScannedTimesFallBackToTheKeysTheWriterWrites)
{
    const PresetFolders folders;

    auto written = presetRecord ("Written");
    written.creation = juce::Time (1600000000000);
    written.lastUsed = juce::Time (1650000000000);
    ASSERT_TRUE (writePresetFile (folders.primary().getChildFile ("Written.lumorafx"), written).wasOk());
    // Two keys compete for the creation time, a date in 2024 against 5 ms after the epoch.
    // lastUsedTime has no rival key, so its 7 is used.
    folders.primary().getChildFile ("Both.lumorafx").replaceWithText (
        presetJson ("Both", ", \"creationDate\": \"2024-01-02T03:04:05Z\", \"creationTime\": 5, \"lastUsedTime\": 7"));

    PresetManager manager (folders.primary(), nullptr);
    const auto* fromWriter = manager.resolvePreset ("Written");
    const auto* both = manager.resolvePreset ("Both");
    ASSERT_NE (fromWriter, nullptr);
    ASSERT_NE (both, nullptr);

    EXPECT_EQ (fromWriter->creation.toMilliseconds(), 1600000000000);
    EXPECT_EQ (fromWriter->lastUsed.toMilliseconds(), 1650000000000);
    EXPECT_EQ (both->creation, juce::Time::fromISO8601 ("2024-01-02T03:04:05Z")); // the format's key wins
    EXPECT_EQ (both->lastUsed.toMilliseconds(), 7);
}

TEST (PresetCatalogStoreTest, AStartFromAReadableCatalogueShowsNewFilesOnlyAfterARefresh)
{
    const PresetFolders folders;
    ASSERT_TRUE (writePresetFile (folders.primary().getChildFile ("First.lumorafx"), presetRecord ("First")).wasOk());
    {
        // No catalogue exists yet, so this manager scans the folder; leaving the block writes the
        // list that the second manager starts from.
        PresetManager first (folders.primary(), nullptr);
        ASSERT_EQ (names (first), (std::vector<juce::String> { "Default", "First" }));
    }

    // Arrives after the catalogue was written; a start that finds a readable catalogue takes its
    // list and does not scan for this file.
    ASSERT_TRUE (writePresetFile (folders.primary().getChildFile ("Later.lumorafx"), presetRecord ("Later")).wasOk());
    PresetManager manager (folders.primary(), nullptr);
    EXPECT_EQ (names (manager), (std::vector<juce::String> { "Default", "First" }));

    manager.getCatalogStore().refreshPresets();
    const auto refreshed = names (manager);
    EXPECT_NE (std::find (refreshed.begin(), refreshed.end(), "Later"), refreshed.end());
    EXPECT_EQ (refreshed.size(), 3u);
}

TEST (PresetCatalogStoreTest, ARefreshKeepsTheCataloguesOwnFieldsAndOnlyTheFavouriteOfFactoryPresets)
{
    const PresetFolders folders;
    // services and context are declared before the manager, which is given pointers to them, so
    // they outlive it and its write at destruction.
    lumora::test::FixedAppServices services;
    services.folders = { folders.primary() };
    services.factory = folders.factory();
    lumora::LumoraCoreContext context;
    context.appServices = &services;
    ASSERT_TRUE (folders.factory().createDirectory().wasOk());
    ASSERT_TRUE (writePresetFile (folders.primary().getChildFile ("User.lumorafx"), presetRecord ("User")).wasOk());
    ASSERT_TRUE (writePresetFile (folders.factory().getChildFile ("Factory.lumorafx"), presetRecord ("Factory", true)).wasOk());

    PresetManager manager (&context);
    for (const auto* name : { "User", "Factory" })
        ASSERT_TRUE (manager.setPresetFavorite (name, true).wasOk()) << name;
    ASSERT_TRUE (manager.setPresetCategory ("User", "Edited").wasOk());
    manager.resolvePreset ("Factory")->category = "Edited"; // as an older catalogue could hold it

    manager.getCatalogStore().refreshPresets();

    // Looked up again, since a refresh may rebuild the list and leave earlier pointers dangling.
    const auto* user = manager.resolvePreset ("User");
    const auto* factory = manager.resolvePreset ("Factory");
    ASSERT_NE (user, nullptr);
    ASSERT_NE (factory, nullptr);
    EXPECT_TRUE (user->isFavorite);
    // For a user preset the edit in the catalogue wins over the file; for the factory preset only
    // the favourite is carried over and the category returns to the file's "Mastering".
    EXPECT_EQ (user->category, "Edited");
    EXPECT_TRUE (factory->isFavorite);
    EXPECT_EQ (factory->category, "Mastering");
    EXPECT_TRUE (factory->isReadOnly);
    EXPECT_EQ (manager.getCategories(), juce::StringArray ("Edited", "Mastering", "System"));
}

TEST (PresetCatalogStoreTest, ALegacyInFolderCatalogueIsMergedOnceAndRemoved)
{
    const PresetFolders folders;
    const auto presetFile = folders.primary().getChildFile ("Old.lumorafx");
    ASSERT_TRUE (writePresetFile (presetFile, presetRecord ("Old")).wasOk());

    auto legacyEntry = presetRecord ("Old");
    // Name and path both point at the scanned file, so the merge must update that entry; the
    // favourite and the author set below make the merge visible.
    legacyEntry.filePath = presetFile.getFullPathName();
    legacyEntry.isFavorite = true;
    legacyEntry.author = "Legacy Author";
    const auto legacy = folders.primary().getChildFile ("preset_catalog.xml");
    ASSERT_TRUE (PresetCatalogStore::writeCatalogTreeToFile (legacy, PresetCatalogStore::createCatalogTreeFromPresets ({ legacyEntry }))
                     .wasOk());

    PresetManager manager (folders.primary(), nullptr);
    const auto* entry = manager.resolvePreset ("Old");
    ASSERT_NE (entry, nullptr);
    EXPECT_TRUE (entry->isFavorite);
    EXPECT_EQ (entry->author, "Legacy Author");
    EXPECT_FALSE (legacy.exists());
    // The manager is still alive here, so this file was written during the start, not by the write
    // at destruction.
    EXPECT_TRUE (folders.catalog().existsAsFile());
}

// Every input that once broke an XML or JSON reader, as the app-data catalogue
// and as an older catalogue inside a preset folder: the manager starts (a
// "base64:" attribute with a negative size once ended every start in
// std::bad_alloc), and an app-data catalogue that does not read as one is kept
// aside byte for byte and replaced by one rebuilt from the preset folder.
TEST (PresetCatalogStoreTest, ACatalogueThatDoesNotReadIsSetAsideAndRebuilt)
{
    const auto inputs = lumora::test::untrustedXmlAndJsonInputs();
    // Guards against an empty input set, with which the loop would pass without checking anything.
    ASSERT_GE (inputs.size(), 10u);
    for (const auto& input : inputs)
    {
        const auto text = juce::String::createStringFromData (input.bytes.getData(), (int) input.bytes.getSize());
        // Some inputs may parse as a catalogue, and then other results are due, so the expectation
        // is worked out for each input.
        const bool readsAsCatalogue = LumoraSerialization::valueTreeFromUntrustedXml (text).hasType ("PRESET_CATALOG");
        for (const bool legacy : { false, true })
        {
            const PresetFolders folders;
            ASSERT_TRUE (writePresetFile (folders.primary().getChildFile ("Kept.lumorafx"), presetRecord ("Kept")).wasOk());
            const auto target = legacy ? folders.primary().getChildFile ("preset_catalog.xml") : folders.catalog();
            ASSERT_TRUE (target.getParentDirectory().createDirectory().wasOk());
            ASSERT_TRUE (target.replaceWithData (input.bytes.getData(), input.bytes.getSize()));

            std::vector<juce::String> listed;
            {
                // Construction meets the input and destruction writes, so the files are inspected
                // only after this block.
                PresetManager manager (folders.primary(), nullptr);
                listed = names (manager);
            }
            const auto aside = folders.catalog().getSiblingFile ("preset_catalog.unreadable.xml");
            juce::String error;
            const auto written = LumoraSerialization::valueTreeFromUntrustedXml (folders.catalog().loadFileAsString(), {}, &error);
            EXPECT_TRUE (written.hasType ("PRESET_CATALOG")) << input.name << " " << error;

            // An app-data input that does read as a catalogue is left out, because its listing
            // depends on what the input holds.
            if (legacy || ! readsAsCatalogue)
            {
                EXPECT_EQ (listed, (std::vector<juce::String> { "Default", "Kept" })) << input.name << " " << legacy;
            }
            // Setting aside applies only to an unreadable app-data catalogue, so the other
            // combinations must leave no such file and skip the byte comparison.
            if (legacy || readsAsCatalogue)
            {
                EXPECT_FALSE (aside.exists()) << input.name;
                continue;
            }
            juce::MemoryBlock kept;
            ASSERT_TRUE (aside.loadFileAsData (kept)) << input.name;
            EXPECT_EQ (kept, input.bytes) << input.name;
        }
    }
}
