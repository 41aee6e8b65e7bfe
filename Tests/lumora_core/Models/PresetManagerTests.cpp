/*
 * Runs PresetManager against real preset folders and checks its results, the files and catalogue
 * it leaves behind, and the notices it sends. Preset files are usually written first and the
 * manager built afterwards, so that it starts with them in its list. Recording fakes stand in for
 * the graph, the state source and the listeners, and count or log what reaches them. Many refusals
 * are compared with the full error text, so rewording a message in the manager breaks tests here.
 * Asynchronous notices reach a listener only once the test pumps the message queue.
 */
#include <gtest/gtest.h>

#include "Support/DisplayConnectionHold.h"
#include "Support/LumoraTestSupport.h"
#include "Support/PresetManagerTestSupport.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/PresetManager.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/SystemInfo.h"

#include <thread>

using lumora::test::FixedAppServices;
using lumora::test::PresetFolders;
using lumora::test::PresetStateSource;
using lumora::test::RecordingLoadContext;
using lumora::test::RecordingPresetListener;
using lumora::test::ScopedEnv;
using lumora::test::presetRecord;
using lumora::test::writePresetFile;

namespace
{
juce::var metadataOf (const juce::File& file)
{
    // The fallback is a void var, so a file without metadata gives a value whose later property
    // lookups fall back to their own defaults instead of failing here.
    return lumora::json::parseUntrusted (file.loadFileAsString()).getProperty ("metadata", {});
}

/** A manager over `folders`' primary folder with the presets written there first. */
std::unique_ptr<PresetManager> managerWith (const PresetFolders& folders, const std::vector<PresetInfo>& records)
{
    // The files must exist before the manager is built below. Names go through the manager's own
    // file name rule, so "Mix!" is written as "Mix_.lumorafx". EXPECT is used because the ASSERT
    // macros return without a value and cannot compile in a function that returns one.
    for (const auto& record : records)
        EXPECT_TRUE (writePresetFile (folders.primary().getChildFile (PresetManager::sanitizePresetFileName (record.name) + ".lumorafx"),
                                      record)
                         .wasOk());
    return std::make_unique<PresetManager> (folders.primary(), nullptr);
}

/** Two folders through application services: primary first. */
struct TwoFolderManager
{
    // The context keeps a pointer to this object's own services member, so a copied or moved setup
    // would point back at the original. Build it in place and let it outlive the manager that uses
    // the context.
    explicit TwoFolderManager (const PresetFolders& folders)
    {
        // The order matters: when both folders hold a preset of the same name, the name resolves
        // to the primary folder's one.
        services.folders = { folders.primary(), folders.secondary() };
        services.factory = folders.factory();
        context.appServices = &services;
    }

    FixedAppServices services;
    lumora::LumoraCoreContext context;
};
} // namespace

//==============================================================================
TEST (PresetManagerTest, TheDefaultPresetLoadsByItsExactNameWithoutAFile)
{
    const PresetFolders folders;
    PresetManager manager (folders.primary(), nullptr);
    RecordingLoadContext graph;

    // The folder is empty at this point, so the two nodes and the connection come from the
    // built-in preset and not from a file.
    ASSERT_TRUE (manager.loadCompletePresetIntoGraph ("Default", &graph, nullptr, nullptr).wasOk());
    ASSERT_EQ (graph.nodes.size(), 2u);
    EXPECT_EQ (graph.nodes[0].type, "Input");
    EXPECT_EQ (graph.nodes[0].position, (juce::Point<double> { 1300.0, 1500.0 }));
    EXPECT_EQ (graph.nodes[1].type, "Output");
    EXPECT_EQ (graph.nodes[1].position, (juce::Point<double> { 1700.0, 1500.0 }));
    EXPECT_EQ (graph.connections, 1);
    EXPECT_EQ (graph.activeOutput, 2);
    // The built-in entry is static and shared by all managers, so loading it must not stamp a time
    // of use on it.
    EXPECT_EQ (PresetManager::defaultPresetInfo.lastUsed.toMilliseconds(), 0);

    // A second context keeps the counts apart: its empty node list shows that a failed lookup
    // leaves the graph alone. The lookup is case-sensitive, so "default" is not the built-in
    // preset.
    RecordingLoadContext other;
    EXPECT_EQ (manager.loadCompletePresetIntoGraph ("default", &other, nullptr, nullptr).getErrorMessage(),
               "Preset not found: default");
    EXPECT_TRUE (other.nodes.empty());
}

TEST (PresetManagerTest, TheDefaultPresetAndTheSystemCategoryAreRefused)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("Mine") });
    PresetStateSource source;

    struct Case
    {
        const char* label;
        juce::Result result;
        const char* message;
    };
    // The calls run from top to bottom while this list is being built, so all seven have finished
    // before the loop below looks at the first result.
    const std::vector<Case> cases {
        { "delete", manager->deletePreset ("Default"), "Cannot delete the Default preset." },
        { "rename to", manager->renamePreset ("Mine", "Default"), "Cannot rename a preset to 'Default'." },
        { "rename from", manager->renamePreset ("Default", "Other"), "Cannot rename the Default preset." },
        { "category", manager->setPresetCategory ("Mine", "System"), "Cannot assign presets to the 'System' category." },
        { "save over", manager->saveExistingPreset ("Default", &source, nullptr, nullptr), "Cannot save or overwrite the Default preset." },
        { "duplicate", manager->duplicatePreset ("Default"), "Cannot duplicate the Default preset." },
        { "edit", manager->setPresetAuthor ("Default", "Me"), "Cannot modify the Default preset." },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.result.getErrorMessage(), c.message) << c.label;

    // "Mine" took part in a refused rename and a refused category change. It must still have its
    // old name and the category its record came with.
    EXPECT_TRUE (manager->presetExists ("Mine"));
    EXPECT_EQ (manager->resolvePreset ("Mine")->category, "Mastering");
}

//==============================================================================
TEST (PresetManagerTest, ANewPresetInThePrimaryFolderIsWrittenCataloguedAndAnnouncedOnce)
{
    const lumora::test::DisplayConnectionHold display;
    if (lumora::environment::isHeadlessProcess())
        GTEST_SKIP() << "change callbacks run only with a display";

    const PresetFolders folders;
    PresetManager manager (folders.primary(), nullptr);
    RecordingPresetListener listener;
    manager.addListener (&listener);
    int callbacks = 0;
    const auto id = manager.getChangeCallbacks().add ([&callbacks] { ++callbacks; });
    // Taken after the manager was built, so a later difference comes from the save and not from
    // the catalogue's first write.
    const auto catalogBefore = folders.catalog().loadFileAsString();
    // A lower bound for both time stamps. The checks below use "greater or equal" because the save
    // can finish within the same millisecond.
    const auto before = juce::Time::currentTimeMillis();

    PresetStateSource source;
    const auto target = manager.getPresetFile ("Fresh Take");
    ASSERT_TRUE (manager.saveCompletePresetToFile (target, "Fresh Take", "desc", &source, nullptr, nullptr, nullptr).wasOk());

    EXPECT_TRUE (target.existsAsFile());
    const auto all = manager.getAllPresets();
    // The list counts the built-in Default preset, so one saved preset makes two entries, and the
    // new one is at the end.
    ASSERT_EQ (all.size(), 2u);
    const auto& entry = all.back();
    EXPECT_EQ (entry.name, "Fresh Take");
    EXPECT_EQ (entry.author, lumora::systeminfo::getUserFullName());
    EXPECT_EQ (entry.category, "User");
    EXPECT_GE (entry.creation.toMilliseconds(), before);
    EXPECT_GE (entry.lastUsed.toMilliseconds(), before);
    EXPECT_NE (folders.catalog().loadFileAsString(), catalogBefore);
    EXPECT_TRUE (folders.catalog().loadFileAsString().contains ("Fresh Take"));
    // A save through this path announces the changed list once and sends no separate "added"
    // notice, unlike an import.
    EXPECT_EQ (listener.calls, (std::vector<juce::String> { "listChanged" }));
    EXPECT_EQ (callbacks, 1);

    // The callback and the listener refer to locals declared after the manager, which are
    // destroyed before it. Both are taken out here so that the manager never holds a dangling
    // reference.
    manager.getChangeCallbacks().remove (id);
    manager.removeListener (&listener);
}

TEST (PresetManagerTest, SavesIntoTheFactoryFolderAndSchemaFailuresAreRefused)
{
    const PresetFolders folders;
    TwoFolderManager setup (folders);
    // The folder really exists, so the missing file checked below shows a refusal and not a save
    // that had nowhere to go.
    folders.factory().createDirectory();
    PresetManager manager (&setup.context);
    PresetStateSource source;

    EXPECT_EQ (manager.saveCompletePresetToFile (folders.factory().getChildFile ("X.lumorafx"), "X", {}, &source, nullptr, nullptr, nullptr)
                   .getErrorMessage(),
               "Cannot save into the factory presets folder. Choose another location.");
    EXPECT_FALSE (folders.factory().getChildFile ("X.lumorafx").exists());

    // From here on the source yields a state that the serializer rejects, which makes the next
    // save fail after the folder check has passed.
    source.emptyType = true;
    // Nothing is asserted until the capture has been collected again. A failed ASSERT in between
    // would leave the test with standard output still captured.
    testing::internal::CaptureStdout();
    const auto result = manager.saveCompletePresetToFile (manager.getPresetFile ("Broken"), "Broken", {}, &source, nullptr, nullptr, nullptr);
    const auto printed = juce::String (testing::internal::GetCapturedStdout());

    ASSERT_TRUE (result.failed());
    EXPECT_TRUE (printed.startsWith ("PresetManager::saveCompletePresetToFile - Failed to serialize preset 'Broken': "
                                     + result.getErrorMessage()))
        << printed;
    // The one entry is the built-in Default, so neither failed save left anything in the list.
    EXPECT_EQ (manager.getAllPresets().size(), 1u);
}

TEST (PresetManagerTest, ANewPresetNamedLikeAReadOnlyPresetOfAnotherFolderStaysWritable)
{
    const PresetFolders folders;
    TwoFolderManager setup (folders);
    // The second argument makes the record read-only. It is written to the secondary folder, while
    // the save below goes to the primary folder under the same name.
    auto factoryLike = presetRecord ("Shared", true);
    factoryLike.tags = { "lend" };
    ASSERT_TRUE (writePresetFile (folders.secondary().getChildFile ("Shared.lumorafx"), factoryLike).wasOk());
    PresetManager manager (&setup.context);

    PresetStateSource source;
    const auto target = folders.primary().getChildFile ("Shared.lumorafx");
    ASSERT_TRUE (manager.saveCompletePresetToFile (target, "Shared", {}, &source, nullptr, nullptr, nullptr).wasOk());

    // Looked up by path because two entries are now called "Shared" and a name could not tell them
    // apart.
    auto* saved = manager.getPresetByPath (target);
    ASSERT_NE (saved, nullptr);
    // The save borrows tags from the preset of the same name, but must not borrow its read-only
    // flag or its folder. With the flag copied, the user could not edit the new preset, and the
    // author change below would be refused.
    EXPECT_FALSE (saved->isReadOnly);
    EXPECT_EQ (saved->sourceDir, folders.primary().getFullPathName());
    EXPECT_EQ (saved->tags, factoryLike.tags); // the descriptive fields are still lent
    EXPECT_TRUE (manager.setPresetAuthorAtPath (target, "Me").wasOk());
}

//==============================================================================
TEST (PresetManagerTest, AReentrantLoadIsRefusedAndTheFirstLoadFinishes)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("Loadable") });
    const auto file = manager->getPresetFile ("Loadable");

    RecordingLoadContext graph;
    RecordingLoadContext second;
    juce::Result nested = juce::Result::ok();
    // Starts a second load from inside the first, on the same thread. The manager has to notice
    // this through its own state, because waiting for the first load to end would never return.
    graph.duringLoad = [&] { nested = manager->loadCompletePresetFromFile (file, &second, nullptr, nullptr, nullptr); };

    PresetInfo loaded;
    ASSERT_TRUE (manager->loadCompletePresetFromFile (file, &graph, nullptr, &loaded, nullptr).wasOk());
    EXPECT_EQ (nested.getErrorMessage(), "Another preset load is already in progress; ignoring re-entrant request.");
    // The refusal comes before the second graph is touched, while the first load still loads its
    // graph once and sends one topology message.
    EXPECT_EQ (second.graphLoads, 0);
    EXPECT_EQ (graph.graphLoads, 1);
    EXPECT_EQ (graph.topologyMessages, 1);
    EXPECT_EQ (loaded.name, "Loadable");
    EXPECT_EQ (loaded.filePath, file.getFullPathName());
    // The in-progress mark must be gone once the outer load returns, or later loads would be
    // refused as well.
    EXPECT_FALSE (manager->isPresetLoadInProgress());
}

TEST (PresetManagerTest, AFailedLoadRollsBackFromTheManagersSnapshotUnlessTheReaderRestored)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("Good") });
    const auto malformed = folders.primary().getChildFile ("Bad.lumorafx");
    // Written after the manager was built, so it has no catalogue entry. The load below goes by
    // file and reaches the reader all the same.
    malformed.replaceWithText ("{ not json");

    struct Case
    {
        const char* label;
        juce::File file;
        bool graphLoadSucceeds;
        lumora::LoadResult::SerializerRollback expectedReport;
    };
    // The report tells the manager who has to undo a failed load. With NotAttempted the manager
    // restores its own snapshot; with Restored the reader has already done so and the manager must
    // not do it again. Both cases therefore end with one rollback.
    const std::vector<Case> cases {
        { "the reader failed before touching the graph", malformed, true, lumora::LoadResult::SerializerRollback::NotAttempted },
        { "the graph refused and the reader restored it", manager->getPresetFile ("Good"), false,
          lumora::LoadResult::SerializerRollback::Restored },
    };

    for (const auto& c : cases)
    {
        // A fresh graph for each case keeps the counters at zero to begin with.
        RecordingLoadContext graph;
        graph.graphLoadSucceeds = c.graphLoadSucceeds;
        lumora::LoadResult report;
        const auto result = manager->loadCompletePresetFromFile (c.file, &graph, nullptr, nullptr, &report);

        EXPECT_TRUE (result.failed()) << c.label;
        EXPECT_EQ (report.serializerRollback, c.expectedReport) << c.label;
        EXPECT_EQ (graph.rollbacks, 1) << c.label << ": rolled back exactly once";
        EXPECT_EQ (graph.topologyMessages, 0) << c.label;
    }
}

//==============================================================================
TEST (PresetManagerTest, RenamesKeepTheFileForTheSameFileNameAndRefuseANameTakenInTheFolder)
{
    const PresetFolders folders;
    TwoFolderManager setup (folders);
    // "Mix!" and "Mix?" both become the file name "Mix_", so renaming one to the other leaves no
    // file to move.
    ASSERT_TRUE (writePresetFile (folders.primary().getChildFile ("Mix_.lumorafx"), presetRecord ("Mix!")).wasOk());
    ASSERT_TRUE (writePresetFile (folders.primary().getChildFile ("Taken.lumorafx"), presetRecord ("Taken")).wasOk());
    ASSERT_TRUE (writePresetFile (folders.secondary().getChildFile ("Elsewhere.lumorafx"), presetRecord ("Elsewhere")).wasOk());
    PresetManager manager (&setup.context);
    const auto mixFile = folders.primary().getChildFile ("Mix_.lumorafx");
    const auto mixContent = mixFile.loadFileAsString();

    ASSERT_TRUE (manager.renamePreset ("Mix!", "Mix?").wasOk());
    EXPECT_TRUE (mixFile.existsAsFile());
    // Such a rename changes the catalogue entry alone. The file is not rewritten and still carries
    // the old name in its metadata.
    EXPECT_EQ (mixFile.loadFileAsString(), mixContent);
    EXPECT_EQ (manager.getPresetByPath (mixFile)->name, "Mix?");

    EXPECT_EQ (manager.renamePreset ("Mix?", "Taken").getErrorMessage(), "A preset with the name 'Taken' already exists.");

    // "Elsewhere" is taken in the secondary folder only. A name has to be free within the preset's
    // own folder, so this rename goes through while "Taken" was refused.
    ASSERT_TRUE (manager.renamePreset ("Mix?", "Elsewhere").wasOk());
    const auto moved = folders.primary().getChildFile ("Elsewhere.lumorafx");
    EXPECT_FALSE (mixFile.exists());
    EXPECT_TRUE (moved.existsAsFile());
    // The file was moved but not rewritten, so after two renames it still says "Mix!". The current
    // name lives in the catalogue, and code that reads the name from the file sees the old one.
    EXPECT_EQ (metadataOf (moved).getProperty ("name", {}).toString(), "Mix!");
    EXPECT_TRUE (folders.secondary().getChildFile ("Elsewhere.lumorafx").existsAsFile());
}

TEST (PresetManagerTest, ADeleteAnnouncesInOrderAndHeadlessRunsNoChangeCallback)
{
    const lumora::test::DisplayConnectionHold display;

    struct Case
    {
        const char* headless;
        bool expectCallback;
    };
    // The first case runs without the variable set and expects the callback; the second sets it to
    // "1" and expects none. The first is passed over on a machine that counts as headless anyway.
    for (const auto& c : { Case { nullptr, true }, Case { "1", false } })
    {
        const ScopedEnv headless ("LUMORA_HEADLESS", c.headless);
        if (c.expectCallback && lumora::environment::isHeadlessProcess())
            continue; // no display to run change callbacks with

        const PresetFolders folders;
        auto manager = managerWith (folders, { presetRecord ("Doomed"), presetRecord ("Kept") });
        RecordingPresetListener listener;
        manager->addListener (&listener);
        manager->addListener (&listener); // registered once
        // Writes into the same log as the listener, so that one comparison checks the order across
        // both kinds of notice.
        const auto id = manager->getChangeCallbacks().add ([&listener] { listener.calls.push_back ("callback"); });

        ASSERT_TRUE (manager->deletePreset ("Doomed").wasOk());

        // With a display the log must read "listChanged", "deleted:Doomed", "callback"; headless
        // it stops after the second. The listener was added twice, so a doubled entry would show
        // that the second registration counted.
        std::vector<juce::String> expected { "listChanged", "deleted:Doomed" };
        if (c.expectCallback)
            expected.push_back ("callback");
        EXPECT_EQ (listener.calls, expected) << (c.headless != nullptr ? "headless" : "with display");
        EXPECT_FALSE (folders.primary().getChildFile ("Doomed.lumorafx").exists());
        EXPECT_FALSE (folders.catalog().loadFileAsString().contains ("Doomed"));

        manager->getChangeCallbacks().remove (id);
        manager->removeListener (&listener);
    }
}

TEST (PresetManagerTest, DeletingByNameRemovesThePresetTheNameResolvesTo)
{
    const PresetFolders folders;
    const auto primaryFile = folders.primary().getChildFile ("Twin.lumorafx");
    const auto secondaryFile = folders.secondary().getChildFile ("Twin.lumorafx");
    ASSERT_TRUE (writePresetFile (secondaryFile, presetRecord ("Twin")).wasOk());
    ASSERT_TRUE (writePresetFile (primaryFile, presetRecord ("Twin")).wasOk());

    // A catalogue that lists the secondary folder's entry first.
    {
        // Building this manager is all that is needed: it leaves a catalogue with the secondary
        // folder's entry first. The block ends its life before the manager under test reads that
        // catalogue.
        FixedAppServices reversed;
        reversed.folders = { folders.secondary(), folders.primary() };
        lumora::LumoraCoreContext context;
        context.appServices = &reversed;
        PresetManager seed (&context);
    }

    TwoFolderManager setup (folders);
    PresetManager manager (&setup.context);
    const auto all = manager.getAllPresets();
    // Three entries: the built-in Default at index 0, then the two presets called "Twin".
    ASSERT_EQ (all.size(), 3u);
    // These two checks make sure the setup is the hard case. The list has the secondary file
    // first, yet the name resolves to the primary one, so a delete that took the first match in
    // the list would remove the wrong file.
    ASSERT_EQ (all[1].filePath, secondaryFile.getFullPathName());
    ASSERT_EQ (manager.resolvePreset ("Twin")->filePath, primaryFile.getFullPathName());

    ASSERT_TRUE (manager.deletePreset ("Twin").wasOk());
    EXPECT_FALSE (primaryFile.exists());
    EXPECT_TRUE (secondaryFile.existsAsFile());
    // With the primary file gone the same name now resolves to the secondary preset, which the
    // delete must have left in both the folder and the list.
    ASSERT_NE (manager.resolvePreset ("Twin"), nullptr);
    EXPECT_EQ (manager.resolvePreset ("Twin")->filePath, secondaryFile.getFullPathName());
}

TEST (PresetManagerTest, APresetWhoseFileIsGoneDeletesSuccessfully)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("Ghost") });
    RecordingPresetListener listener;
    manager->addListener (&listener);
    // The file is removed without telling the manager, so its entry outlives the file.
    ASSERT_TRUE (manager->getPresetFile ("Ghost").deleteFile());

    ASSERT_TRUE (manager->deletePreset ("Ghost").wasOk());
    EXPECT_EQ (manager->resolvePreset ("Ghost"), nullptr);
    // The notices are the same as for an ordinary delete, so listeners need no special case for a
    // file that had already gone.
    EXPECT_EQ (listener.calls, (std::vector<juce::String> { "listChanged", "deleted:Ghost" }));
    manager->removeListener (&listener);
}

//==============================================================================
TEST (PresetManagerTest, DuplicatesCountFromTwoAreWritableAndSkipStrayFiles)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("A", true) });
    // CR LF line ends in the source.
    const auto source = manager->getPresetFile ("A");
    source.replaceWithText (source.loadFileAsString().replace ("\n", "\r\n"));

    // Gives "A (Copy)". The source is read-only, which must neither block the duplicate nor carry
    // over to it.
    ASSERT_TRUE (manager->duplicatePreset ("A").wasOk());
    // A file nobody catalogued already sits where the next copy would go.
    const auto stray = manager->getPresetFile ("A (Copy 2)");
    // The second duplicate would be "A (Copy 2)", whose file name is now taken by a file with no
    // entry. The free name must be sought on disk as well as in the list, which leads to "A (Copy
    // 3)".
    stray.replaceWithText ("not a preset");
    ASSERT_TRUE (manager->duplicatePreset ("A").wasOk());

    for (const auto* name : { "A (Copy)", "A (Copy 3)" })
    {
        const auto* entry = manager->resolvePreset (name);
        ASSERT_NE (entry, nullptr) << name;
        EXPECT_FALSE (entry->isReadOnly) << name;
        const auto file = manager->getPresetFile (name);
        // The fallback is true, so a copy that lacks the key fails the check just like one that is
        // still marked read-only.
        EXPECT_EQ (metadataOf (file).getProperty ("isReadOnly", true), juce::var (false)) << name;
        EXPECT_EQ (metadataOf (file).getProperty ("name", {}).toString(), name);
        EXPECT_FALSE (file.loadFileAsString().containsChar ('\r')) << name;
    }
    EXPECT_EQ (stray.loadFileAsString(), "not a preset");
    EXPECT_EQ (manager->resolvePreset ("A (Copy 2)"), nullptr);
}

TEST (PresetManagerTest, ImportsTakeTheNextFreeNameAndRewriteTheCopysName)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("ConflictName") });
    RecordingPresetListener listener;
    manager->addListener (&listener);

    const auto outside = folders.child ("incoming.lumorafx");
    auto record = presetRecord ("ConflictName");
    // A fixed time in the past, so the check on the imported entry can tell a kept creation time
    // from one stamped during the import.
    record.creation = juce::Time (1500000000000);
    ASSERT_TRUE (writePresetFile (outside, record).wasOk());
    outside.replaceWithText (outside.loadFileAsString().replace ("\n", "\r\n"));

    // "ConflictName" is already in the list, so the copy becomes "ConflictName (1)". The new name
    // has to be written into the copy's metadata too, since the file arrived with the old one.
    ASSERT_TRUE (manager->importPreset (outside).wasOk());
    const auto copy = manager->getPresetFile ("ConflictName (1)");
    ASSERT_TRUE (copy.existsAsFile());
    EXPECT_EQ (metadataOf (copy).getProperty ("name", {}).toString(), "ConflictName (1)");
    EXPECT_FALSE (copy.loadFileAsString().containsChar ('\r'));
    EXPECT_GT (juce::StringArray::fromLines (copy.loadFileAsString()).size(), 3) << "written over several lines";
    const auto* entry = manager->resolvePreset ("ConflictName (1)");
    ASSERT_NE (entry, nullptr);
    EXPECT_EQ (entry->creation.toMilliseconds(), 1500000000000);
    // The list notice comes first, so a listener told about the added preset can already find it
    // in the list.
    EXPECT_EQ (listener.calls, (std::vector<juce::String> { "listChanged", "added:ConflictName (1)" }));
    EXPECT_TRUE (folders.catalog().loadFileAsString().contains ("ConflictName (1)"));

    // The same file once more: the plain name and "(1)" are both taken, so the count moves on to
    // "(2)".
    ASSERT_TRUE (manager->importPreset (outside).wasOk());
    EXPECT_NE (manager->resolvePreset ("ConflictName (2)"), nullptr);
    manager->removeListener (&listener);
}

TEST (PresetManagerTest, ImportsOfDefaultAndOfOversizeFilesAreRefused)
{
    const PresetFolders folders;
    PresetManager manager (folders.primary(), nullptr);

    // The file is called "named" and only its metadata says "Default", so the refusal goes by the
    // stored name and not by the file name.
    const auto named = folders.child ("named.lumorafx");
    ASSERT_TRUE (writePresetFile (named, presetRecord ("Default")).wasOk());
    EXPECT_EQ (manager.importPreset (named).getErrorMessage(),
               "Cannot import a preset named 'Default'. Please rename the file before importing.");

    const auto huge = folders.child ("huge.lumorafx");
    // Valid JSON of 30 characters followed by as many spaces as the limit allows bytes, so the
    // file is 30 bytes too large. Size is the one thing wrong with it.
    huge.replaceWithText ("{\"metadata\": {\"name\": \"Huge\"}}"
                          + juce::String::repeatedString (" ", (int) PresetSerializer::maxPresetFileSize));
    EXPECT_EQ (manager.importPreset (huge).getErrorMessage(), "Preset file exceeds maximum allowed size (50 MB)");
    EXPECT_EQ (manager.getAllPresets().size(), 1u);
    EXPECT_FALSE (manager.getPresetFile ("Huge").exists());
}

//==============================================================================
TEST (PresetManagerTest, ReadingAPresetFileReturnsItsDocumentAndMetadata)
{
    const PresetFolders folders;
    PresetManager manager (folders.primary(), nullptr);

    auto record = presetRecord ("Readable");
    record.tags = { "air" };
    const auto file = folders.child ("readable.lumorafx");
    ASSERT_TRUE (writePresetFile (file, record).wasOk());

    PresetInfo info;
    const auto [result, document] = manager.loadJsonPresetInternal (file, info, nullptr);
    ASSERT_TRUE (result.wasOk()) << result.getErrorMessage();
    // A null object would mean that the graph is missing or is not a JSON object.
    EXPECT_NE (document.getProperty ("graph", {}).getDynamicObject(), nullptr);
    EXPECT_EQ (info.name, "Readable");
    EXPECT_EQ (info.tags, record.tags);
    EXPECT_EQ (info.filePath, file.getFullPathName());

    // The time keys as ISO 8601 text.
    const auto isoFile = folders.child ("iso.lumorafx");
    // Puts the ISO text in front of the number and hands the number to a spare key. A line such as
    // "creationTime": 5 becomes "creationTime": "2024-01-02T03:04:05Z", "unused": 5, which is
    // still valid JSON.
    isoFile.replaceWithText (file.loadFileAsString().replace ("\"creationTime\": ", "\"creationTime\": \"2024-01-02T03:04:05Z\", \"unused\": "));
    PresetInfo isoInfo;
    ASSERT_TRUE (manager.loadJsonPresetInternal (isoFile, isoInfo, nullptr).first.wasOk());
    EXPECT_EQ (isoInfo.creation, juce::Time::fromISO8601 ("2024-01-02T03:04:05Z"));

    const auto array = folders.child ("array.lumorafx");
    array.replaceWithText ("[1, 2]");
    // Shared by the failing reads that follow, so that one check after the loop shows that none of
    // those before it filled in a name.
    PresetInfo untouched;
    EXPECT_EQ (manager.loadJsonPresetInternal (array, untouched, nullptr).first.getErrorMessage(),
               "Invalid preset format - root must be JSON object: " + array.getFullPathName());

    // Without the tree markers, and nested beyond the tree conversion's limit.
    for (const auto& [fileName, text] : { std::pair<juce::String, juce::String> { "plain.lumorafx", "{\"metadata\": {\"name\": \"P\"}, \"graph\": {}}" },
                                          std::pair<juce::String, juce::String> { "deep.lumorafx", "{\"deep\": " + juce::String::repeatedString ("[", 200)
                                                                                                     + juce::String::repeatedString ("]", 200) + "}" } })
    {
        // Both texts have an object at the root, so they get past the check that stopped the array
        // and fail later, at the tree conversion.
        const auto other = folders.child (fileName);
        other.replaceWithText (text);
        EXPECT_EQ (manager.loadJsonPresetInternal (other, untouched, nullptr).first.getErrorMessage(),
                   "Failed to convert preset JSON to ValueTree: " + other.getFullPathName());
    }
    EXPECT_TRUE (untouched.name.isEmpty());

    const auto huge = folders.child ("huge.lumorafx");
    // A readable preset padded with spaces beyond the limit, so that its size is the sole reason
    // to refuse it.
    huge.replaceWithText (file.loadFileAsString() + juce::String::repeatedString (" ", (int) PresetSerializer::maxPresetFileSize));
    EXPECT_EQ (manager.loadJsonPresetInternal (huge, untouched, nullptr).first.getErrorMessage(),
               "Preset file exceeds maximum allowed size (50 MB)");
}

TEST (PresetManagerTest, APresetIsFoundByPathThroughALinkedFolder)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("Linked") });
    const auto link = folders.child ("link");
    ASSERT_TRUE (folders.primary().createSymbolicLink (link, true));

    // The entry was catalogued under the real folder. The lookup must see through the link in the
    // folder part of the path to match it.
    auto* found = manager->getPresetByPath (link.getChildFile ("Linked.lumorafx"));
    ASSERT_NE (found, nullptr);
    EXPECT_EQ (found->name, "Linked");

    const auto fileLink = folders.child ("file-link.lumorafx");
    ASSERT_TRUE (manager->getPresetFile ("Linked").createSymbolicLink (fileLink, true));
    // A link to the preset file itself is not followed: it lies in another folder under another
    // name and counts as a different file.
    EXPECT_EQ (manager->getPresetByPath (fileLink), nullptr);
}

TEST (PresetManagerTest, PresetFileNamesKeepLettersDigitsAndThreeMarks)
{
    // Other characters become one underscore each, so three spaces give "___" and not the "preset"
    // used for an empty name. Trailing dots are dropped, accented letters stay, and 300 letters
    // are cut to 200. Different names can therefore share a file name, which renames have to allow
    // for.
    const std::vector<std::pair<juce::String, juce::String>> cases {
        { "SimplePreset123", "SimplePreset123" },
        { "Preset With Spaces", "Preset_With_Spaces" },
        { "Preset/With:Special*Chars?", "Preset_With_Special_Chars_" },
        { "PresetName...", "PresetName" },
        { "", "preset" },
        { "   ", "___" },
        { "My_Preset-Name", "My_Preset-Name" },
        { juce::CharPointer_UTF8 ("Pr\xc3\xa9set N\xc3\xa0me"), juce::CharPointer_UTF8 ("Pr\xc3\xa9set_N\xc3\xa0me") },
        { juce::String::repeatedString ("a", 300), juce::String::repeatedString ("a", 200) },
    };

    for (const auto& [name, expected] : cases)
        EXPECT_EQ (PresetManager::sanitizePresetFileName (name), expected) << name;
}

TEST (PresetManagerTest, RecentPresetsComeLastUsedFirstAndSearchIgnoresCase)
{
    const PresetFolders folders;
    std::vector<PresetInfo> records;
    for (int i = 0; i < 8; ++i)
        records.push_back (presetRecord ("P" + juce::String (i)));
    records.push_back (presetRecord ("TestPreset"));
    auto manager = managerWith (folders, records);

    for (int i = 0; i < 8; ++i)
    {
        const auto now = juce::Time::currentTimeMillis();
        // Times of use are compared in milliseconds. Two loads within the same one would tie, and
        // their order in the recent list would no longer be certain.
        while (juce::Time::currentTimeMillis() == now) {} // each load in its own millisecond
        ASSERT_NE (manager->loadPreset ("P" + juce::String (i)), nullptr);
    }
    // Loaded last, so it would head the recent list if it were counted. The checks below expect P7
    // down to P3 and no Default.
    ASSERT_NE (manager->loadPreset ("Default"), nullptr);

    const auto recent = manager->getRecentPresets (5);
    ASSERT_EQ (recent.size(), 5u);
    for (size_t i = 0; i < recent.size(); ++i)
        EXPECT_EQ (recent[i].name, "P" + juce::String (7 - (int) i));

    const auto found = manager->searchPresets ("TESTPRESET");
    ASSERT_EQ (found.size(), 1u);
    EXPECT_EQ (found.front().name, "TestPreset");
    // An empty search finds nothing; it does not mean "show everything".
    EXPECT_TRUE (manager->searchPresets ("").empty());
    EXPECT_EQ (manager->searchPresets ("Default").front().name, "Default");
}

TEST (PresetManagerTest, CategoriesFollowTheListAndAlwaysHoldSystem)
{
    const PresetFolders folders;
    PresetManager manager (folders.primary(), nullptr);
    EXPECT_EQ (manager.getCategories(), juce::StringArray ("System"));

    ASSERT_TRUE (manager.savePreset ("Meta", "d", "Mastering", "a", { "tag2", "tag1" }).wasOk());
    EXPECT_EQ (manager.getCategories(), juce::StringArray ("Mastering", "System"));
    // The tags were saved as "tag2", "tag1" and come back in sorted order.
    EXPECT_EQ (manager.getTags(), (std::vector<juce::String> { "tag1", "tag2" }));

    // Deleting a category keeps its presets and moves them to "Uncategorized". "System" stays in
    // the list because the built-in preset belongs to it.
    ASSERT_TRUE (manager.deleteCategory ("Mastering").wasOk());
    EXPECT_EQ (manager.getCategories(), juce::StringArray ("System", "Uncategorized"));
}

TEST (PresetManagerTest, ARefreshTellsListenersThroughTheMessageThreadExceptDuringShutdown)
{
    const PresetFolders folders;
    TwoFolderManager setup (folders);

    for (const bool shuttingDown : { false, true })
    {
        setup.services.shuttingDown = shuttingDown;
        PresetManager manager (&setup.context);
        RecordingPresetListener listener;
        manager.addListener (&listener);

        manager.getCatalogStore().refreshPresets();
        // The messages are pumped in the shutdown case as well, so an empty log there means that
        // no notice came, not that one was still waiting.
        ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());

        const std::vector<juce::String> expected = shuttingDown ? std::vector<juce::String> {}
                                                                : std::vector<juce::String> { "listChanged" };
        EXPECT_EQ (listener.calls, expected) << (shuttingDown ? "shutting down" : "running");
        manager.removeListener (&listener);
    }
}

TEST (PresetManagerTest, ANotificationPostedBeforeTheManagerWentAwayDoesNothing)
{
    const PresetFolders folders;
    // Declared outside the block so that it outlives the manager. The listener is still registered
    // when the manager goes away, so a late notice would show up in its log.
    RecordingPresetListener listener;
    {
        PresetManager manager (folders.primary(), nullptr);
        manager.addListener (&listener);
        // Posting from a worker thread leaves the notice in the queue, because this thread pumps
        // no messages until the manager is gone. The join makes sure the post itself has finished
        // before the manager is destroyed.
        std::thread worker ([&manager] { manager.notifyPresetsListChangedAsync(); });
        worker.join();
    }
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_TRUE (listener.calls.empty());
}

TEST (PresetManagerTest, AReadOnlyPresetTakesOnlyAFavouriteMark)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("Locked", true) });
    const auto file = manager->getPresetFile ("Locked");
    // Kept to show at the end that not even the permitted favourite changes were written into the
    // read-only file.
    const auto content = file.loadFileAsString();

    struct Case
    {
        const char* label;
        juce::Result result;
        bool succeeds;
    };
    // The calls run in this order while the list is built: the favourite mark is set by name, then
    // cleared by file, and the refused edits follow.
    const std::vector<Case> cases {
        { "favourite by name", manager->setPresetFavorite ("Locked", true), true },
        { "favourite by file", manager->setPresetFavoriteAtPath (file, false), true },
        { "author", manager->setPresetAuthor ("Locked", "Me"), false },
        { "description by file", manager->setPresetDescriptionAtPath (file, "d"), false },
        { "tags", manager->setPresetTags ("Locked", { "x" }), false },
        { "category", manager->setPresetCategory ("Locked", "Other"), false },
        { "rename", manager->renamePreset ("Locked", "Unlocked"), false },
        { "delete", manager->deletePreset ("Locked"), false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (c.result.wasOk(), c.succeeds) << c.label;
        if (! c.succeeds)
        {
            EXPECT_TRUE (c.result.getErrorMessage().contains ("read-only")) << c.label << ": " << c.result.getErrorMessage();
        }
    }

    const auto* entry = manager->resolvePreset ("Locked");
    ASSERT_NE (entry, nullptr);
    EXPECT_EQ (entry->author, "Tester");
    // False because the second call cleared the mark that the first had set, so both the name form
    // and the file form reached the same entry.
    EXPECT_FALSE (entry->isFavorite);
    EXPECT_EQ (file.loadFileAsString(), content);
}

TEST (PresetManagerTest, AnEditByReferenceRefusesAsTheNamedAndTheFileFormsDo)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("Mine") });
    const auto file = manager->getPresetFile ("Mine");
    const auto missing = folders.primary().getChildFile ("Nowhere.lumorafx");

    struct Case
    {
        const char* label;
        juce::Result result;
        const char* message; // empty: succeeds
    };
    // A reference holds a name, a file, or both. With both, the file decides, so the unknown name
    // "Gone" does no harm in the last row; with an empty file the name is used instead.
    const std::vector<Case> cases {
        { "Default by name", manager->setPresetAuthor (PresetReference::named ("Default"), "Me"), "Cannot modify the Default preset." },
        { "Default into System", manager->setPresetCategory (PresetReference::named ("Default"), "System"),
          "Cannot modify the Default preset." }, // the Default refusal comes first
        { "System by file", manager->setPresetCategory (PresetReference::atPath (file), "System"),
          "Cannot assign presets to the 'System' category." },
        { "missing name", manager->setPresetTags (PresetReference::named ("Gone"), { "x" }), "Preset 'Gone' not found." },
        { "missing file", manager->setPresetFavorite (PresetReference::atPath (missing), true),
          "Preset not found at path: " },
        { "empty file falls back to the name", manager->setPresetDescription (PresetReference::fileOrName ({}, "Mine"), "d"), "" },
        { "file wins over the name", manager->setPresetAuthor (PresetReference::fileOrName (file, "Gone"), "Me"), "" },
    };

    for (const auto& c : cases)
    {
        if (juce::String (c.message).isEmpty())
        {
            EXPECT_TRUE (c.result.wasOk()) << c.label << ": " << c.result.getErrorMessage();
        }
        else
        {
            // Compared by its beginning because the message for a missing file goes on with the
            // path, which differs from run to run.
            EXPECT_TRUE (c.result.getErrorMessage().startsWith (c.message)) << c.label << ": " << c.result.getErrorMessage();
        }
    }

    const auto* entry = manager->resolvePreset ("Mine");
    ASSERT_NE (entry, nullptr);
    EXPECT_EQ (entry->description, "d");
    EXPECT_EQ (entry->author, "Me");
}

TEST (PresetManagerTest, ARenameOntoAnotherPresetsFileIsRefused)
{
    const PresetFolders folders;
    auto manager = managerWith (folders, { presetRecord ("Mix!"), presetRecord ("Report") });
    const auto mixFile = manager->getPresetFile ("Mix!");
    const auto mixContent = mixFile.loadFileAsString();

    // No preset is called "Mix?", so a check of names alone would let this through. Its file name
    // is "Mix_.lumorafx", though, which "Mix!" already uses, and going ahead would overwrite that
    // preset.
    EXPECT_EQ (manager->renamePreset ("Report", "Mix?").getErrorMessage(),
               "Cannot rename to 'Mix?': the target file 'Mix_.lumorafx' already belongs to another preset.");
    EXPECT_EQ (mixFile.loadFileAsString(), mixContent);
    EXPECT_TRUE (manager->getPresetFile ("Report").existsAsFile());
}

TEST (PresetManagerTest, WithoutFoldersOrServicesPresetsGoToAPrivateFolderOfTheUser)
{
    const PresetFolders folders;
    PresetManager manager (nullptr);

    const auto directory = manager.getPresetDirectory();
    EXPECT_EQ (directory.getFileName(), "LumoraPresets_unconfigured_context");
    EXPECT_TRUE (lumora::paths::detail::isPrivateFolderOfOurs (directory.getParentDirectory()));
    EXPECT_TRUE (directory.isAChildOf (juce::File::getSpecialLocation (juce::File::tempDirectory)));
    // The fallback folder is the only one searched, so the manager works with one folder even
    // without any configuration.
    EXPECT_EQ (manager.getPresetDirectories(), juce::Array<juce::File> { directory });
}

TEST (PresetManagerTest, DestroyingTheManagerWaitsForAListNotificationThatIsRunning)
{
    if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
        GTEST_SKIP() << "needs the test's message thread";

    // The notification runs here, on the message thread; the manager is
    // destroyed on another thread while the notification's listener runs.
    struct BlockingListener : PresetManagerListener
    {
        void presetsListChanged() override
        {
            // Later calls return at once, so that only the first notice blocks and signals.
            if (entered.exchange (true))
                return;
            started.signal();
            // Waits at most 300 ms for the manager to be gone. A destructor that waits for this
            // call cannot finish in that time, so the wait runs out and gives false; one that does
            // not wait signals early and gives true.
            destroyedWhileRunning = destroyed.wait (300);
        }

        std::atomic<bool> entered { false };
        juce::WaitableEvent started, destroyed;
        // Starts as true so that the final check also fails when the listener never got this far.
        bool destroyedWhileRunning = true;
    };

    const PresetFolders folders;
    auto manager = std::make_unique<PresetManager> (folders.primary(), nullptr);
    BlockingListener listener;
    manager->addListener (&listener);
    manager->notifyPresetsListChangedAsync();

    std::thread destroyer ([&]
    {
        // Destruction starts only once the listener is inside its call, which is the overlap under
        // test.
        listener.started.wait (10000);
        manager.reset();
        // Reached only after the destructor has returned, so this signal marks the moment the
        // manager is really gone.
        listener.destroyed.signal();
    });

    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.entered.load(); }, 10000));
    // The destroyer thread uses the manager and the listener, so it must have ended before they
    // are read below and before they go out of scope.
    destroyer.join();

    EXPECT_FALSE (listener.destroyedWhileRunning);
    EXPECT_EQ (manager, nullptr);
}
