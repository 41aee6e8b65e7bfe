/*
 * Checks the plug-in picker, its drop-down list and the dialog around it, against plug-in managers
 * filled by hand. A Known supplies the list, the selector turns it into numbered entries, and a
 * Dialog runs the selector and records what the completion hands back. The list is filled by a
 * delayed step after construction, by refreshPluginList or by the end of a scan. The dialog closes
 * asynchronously, so a test that opens one has to pump messages until the window is gone and the
 * completion has run, while the Dialog object still exists.
 */
#include <gtest/gtest.h>

#include "Support/ComponentSnapshot.h"
#include "Support/LumoraTestSupport.h"
#include "Support/ScreenSnapshot.h"
#include "lumora_ui_common/Plugins/PluginManager.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"
#include "lumora_ui_common/UI/Chrome/PluginSelector.h"

#include <optional>

using lumora::test::TempFolder;

namespace
{

// Without a file, a named plug-in gets an identifier made from its name, so "Plate" becomes
// /plugins/Plate.vst3. If the name is empty too, the identifier stays empty. The uid goes into
// both id fields and differs within each list, which keeps JUCE from merging two entries as one
// plug-in.
juce::PluginDescription plugin (const juce::String& name, const juce::String& category, int uid,
                                const juce::String& maker = "Acme", const juce::String& file = {})
{
    juce::PluginDescription d;
    d.name = name;
    d.category = category;
    d.manufacturerName = maker;
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = file.isNotEmpty() || name.isEmpty() ? file : "/plugins/" + name + ".vst3";
    d.uniqueId = uid;
    d.deprecatedUid = uid;
    return d;
}

/** A manager of its own, with the given plug-ins known. */
struct Known
{
    // Must stay ahead of manager, whose initialiser takes its data folder from temp.
    TempFolder temp;
    std::unique_ptr<PluginManager> manager = PluginManager::createForDataFolder (temp.child ("data"));

    explicit Known (std::initializer_list<juce::PluginDescription> plugins)
    {
        for (const auto& p : plugins)
            manager->getKnownPluginList().addType (p);
    }
};

juce::StringArray itemTexts (PluginSelector& selector)
{
    juce::StringArray texts;
    auto& box = selector.getDropDown();
    for (int i = 0; i < box.getNumItems(); ++i)
        texts.add (box.getItemText (i) + " #" + juce::String (box.getItemId (i)));
    return texts;
}

juce::TextButton* buttonIn (juce::Component& content, const juce::String& text)
{
    for (auto* c : content.getChildren())
        if (auto* b = dynamic_cast<juce::TextButton*> (c); b != nullptr && b->getButtonText() == text)
            return b;
    return nullptr;
}

/** Runs the dialog; the completion's result lands in `result`, `calls` counts completions. */
struct Dialog
{
    PluginSelector& selector;
    // Result is itself optional: the outer level tells whether the completion ran, the inner one
    // whether a plug-in was chosen.
    std::optional<PluginSelector::Result> result;
    int calls = 0;
    // Turns null by itself when the window is deleted, which is how waitUntilClosed sees the end.
    juce::Component::SafePointer<juce::DialogWindow> window;

    explicit Dialog (PluginSelector& s) : selector (s)
    {
        // The completion writes through this, so a Dialog must stay where it is until
        // waitUntilClosed has returned.
        window = selector.runAsDialog ("Change Plugin", true, [this] (PluginSelector::Result r) {
            result = std::move (r);
            ++calls;
        });
    }

    juce::Component& content() { return *window->getContentComponent(); }

    // Waits for both events, so it does not matter whether the window goes or the completion runs
    // first.
    bool waitUntilClosed() { return lumora::test::pumpMessagesUntil ([this] { return window == nullptr && calls > 0; }); }
};
} // namespace

TEST (PluginSelector, ListsByCategoryWithoutRegardToCase)
{
    // Cases for the sort and the text: lower-case "dynamics" must come before "Reverb", "Loose"
    // without a category goes next to "Uncategorized", and an empty maker drops the brackets. Of
    // the two nameless entries the one with a file is listed, which makes six out of seven.
    Known known { plugin ("Pro Reverb", "Reverb", 1), plugin ("Squash", "dynamics", 2), plugin ("Thing", "Uncategorized", 3),
                  plugin ("Loose", "", 4), plugin ("Plate", "Reverb", 5, ""), plugin ("", "", 6, "", ""),
                  plugin ("", "dynamics", 7, "", "/plugins/anonymous.vst3") };
    PluginSelector selector (*known.manager);
    EXPECT_EQ (selector.getDropDown().getNumItems(), 0) << "the constructor does not fill the list";
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return selector.getDropDown().getNumItems() > 0; })) << "filled half a second later";

    // Within a category the entries keep the known list's order (it holds them by name).
    EXPECT_EQ (itemTexts (selector).joinIntoString ("|"),
               " [VST3] #1|Squash (Acme) [VST3] #2|Plate [VST3] #3|Pro Reverb (Acme) [VST3] #4|Loose (Acme) [VST3] #5|Thing (Acme) [VST3] #6")
        << "the nameless entry with no identifier is never listed";
    EXPECT_EQ (selector.getListedPlugins().size(), 6);
    EXPECT_EQ (selector.getDropDown().getText(), "");
    EXPECT_EQ (selector.getDropDown().getTextWhenNothingSelected(), "Select a plugin...");

    // The selection step: every callback with the entry, in order; an index past the end does nothing.
    juce::StringArray seen;
    selector.addSelectionCallback ([&] (const juce::PluginDescription& d) { seen.add ("a " + d.name); });
    selector.addSelectionCallback ([&] (const juce::PluginDescription& d) { seen.add ("b " + d.name); });
    // Ids are index + 1, so 4 is the entry at index 3. The synchronous notification runs both
    // callbacks before the next line reads seen.
    selector.getDropDown().setSelectedId (4, juce::sendNotificationSync);
    EXPECT_EQ (seen.joinIntoString ("|"), "a Pro Reverb|b Pro Reverb");
    selector.getDropDown().setSelectedId (7, juce::sendNotificationSync);
    EXPECT_EQ (seen.size(), 2) << "no item with id n + 1";
}

TEST (PluginSelector, ScanNoticesChangeTheEmptyTextAndRebuild)
{
    Known known {};
    PluginSelector selector (*known.manager);
    auto& box = selector.getDropDown();
    EXPECT_EQ (box.getTextWhenNoChoicesAvailable(), "No plugins available");

    selector.pluginScanStarted();
    EXPECT_EQ (box.getTextWhenNoChoicesAvailable(), "Scanning for plugins...");
    // The percentage is cut, not rounded: 0.999 gives 99.9 and shows as 99%.
    for (const auto& [progress, text] : { std::pair { 0.42f, "Scanning for plugins... 42%" },
                                          std::pair { 0.999f, "Scanning for plugins... 99%" },
                                          std::pair { 1.0f, "Scanning for plugins... 100%" } })
    {
        selector.pluginScanProgress (progress);
        EXPECT_EQ (box.getTextWhenNoChoicesAvailable(), text) << progress;
    }

    selector.pluginScanCompleted();
    EXPECT_EQ (box.getNumItems(), 0);
    EXPECT_EQ (box.getTextWhenNoChoicesAvailable(), "Scanning for plugins... 100%") << "completed with none: the last progress";

    selector.pluginScanProgress (0.3f);
    selector.pluginScanCancelled();
    EXPECT_EQ (box.getTextWhenNoChoicesAvailable(), "No plugins available");

    // A completed scan rereads the known list at once; no messages are pumped before the check.
    known.manager->getKnownPluginList().addType (plugin ("Late", "", 9));
    selector.pluginScanCompleted();
    EXPECT_EQ (itemTexts (selector), juce::StringArray ({ "Late (Acme) [VST3] #1" }));
}

TEST (PluginSelector, DismissingWithoutAChoiceGivesNoResult)
{
    Known known { plugin ("Pro Reverb", "Reverb", 1) };
    PluginSelector selector (*known.manager);
    selector.refreshPluginList();

    // Each way must close the dialog and run the completion once with an empty inner result,
    // Create included when nothing is selected. Escape is sent through the juce::Component base,
    // where keyPressed is public, and virtual dispatch still reaches the window's own handler.
    const std::pair<const char*, std::function<void (Dialog&)>> ways[] = {
        { "Cancel", [] (Dialog& d) { lumora::test::clickComponent (*buttonIn (d.content(), "Cancel")); } },
        { "close button", [] (Dialog& d) { d.window->closeButtonPressed(); } },
        { "Escape", [] (Dialog& d) { static_cast<juce::Component&> (*d.window).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)); } },
        { "Create without a selection", [] (Dialog& d) { lumora::test::clickComponent (*buttonIn (d.content(), "Create")); } },
    };
    for (const auto& [name, dismiss] : ways)
    {
        SCOPED_TRACE (name);
        // The same selector goes into a new dialog on each turn, so the previous dialog must have
        // let go of it without deleting it.
        Dialog dialog (selector);
        ASSERT_NE (dialog.window.getComponent(), nullptr);
        EXPECT_EQ (dialog.window->getName(), "Change Plugin");
        dismiss (dialog);
        ASSERT_TRUE (dialog.waitUntilClosed());
        EXPECT_EQ (dialog.calls, 1);
        ASSERT_TRUE (dialog.result.has_value());
        EXPECT_FALSE (dialog.result->has_value());
        EXPECT_EQ (selector.getParentComponent(), nullptr) << "the picker survives its dialog";
    }
}

TEST (PluginSelector, CreateHandsBackACopyThatOutlivesARebuild)
{
    Known known { plugin ("Pro Reverb", "Reverb", 1), plugin ("Squash", "dynamics", 2) };
    PluginSelector selector (*known.manager);
    selector.refreshPluginList();

    Dialog dialog (selector);
    auto& content = dialog.content();
    EXPECT_EQ (content.getWidth(), 500);
    EXPECT_EQ (content.getHeight(), 300);
    // Each button fills half of the 500 width less 10 on both sides: 250 - 20 = 230, starting at
    // 10 and 260.
    EXPECT_EQ (buttonIn (content, "Create")->getBounds(), juce::Rectangle<int> (10, 265, 230, 30));
    EXPECT_EQ (buttonIn (content, "Cancel")->getBounds(), juce::Rectangle<int> (260, 265, 230, 30));
    EXPECT_EQ (selector.getBounds(), juce::Rectangle<int> (0, 0, 500, 260));

    // Sorted by category, Squash is 1 and Pro Reverb is 2, the reverse of the order given.
    selector.getDropDown().setSelectedId (2, juce::sendNotificationSync);
    ASSERT_EQ (selector.getDropDown().getText(), "Pro Reverb (Acme) [VST3]");
    lumora::test::clickComponent (*buttonIn (content, "Create"));
    // A scan ends before the result is delivered: the list is replaced whole.
    known.manager->getKnownPluginList().clear();
    known.manager->getKnownPluginList().addType (plugin ("Other", "", 3));
    selector.pluginScanCompleted();
    // Index 1 no longer exists in the rebuilt list, so a result kept as an index or a reference
    // could not pass the checks below.
    ASSERT_EQ (selector.getListedPlugins().size(), 1);

    ASSERT_TRUE (dialog.waitUntilClosed());
    ASSERT_TRUE (dialog.result.has_value() && dialog.result->has_value());
    EXPECT_EQ ((*dialog.result)->name, "Pro Reverb");
    EXPECT_EQ ((*dialog.result)->category, "Reverb");
    EXPECT_EQ ((*dialog.result)->fileOrIdentifier, "/plugins/Pro Reverb.vst3");
}

TEST (PluginSelector, SnapshotWithTheFixturePlugin)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, LUMORA_TEST_FIXTURE_VST3);
    ASSERT_EQ (types.size(), 1);

    Known known {};
    known.manager->getKnownPluginList().addType (*types[0]);
    LumoraLookAndFeel lookAndFeel;
    // The dialog makes its own window, which takes the default look. The inner scope ends dialog
    // and selector before the default is reset and lookAndFeel goes away.
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    {
        PluginSelector selector (*known.manager);
        selector.refreshPluginList();
        Dialog dialog (selector);
        ASSERT_EQ (selector.getDropDown().getNumItems(), 1);
        EXPECT_EQ (selector.getDropDown().getItemText (0), "Lumora Test Gain (Lumora Tests) [VST3]");
        // Selected without a notification, so Create has to read the choice from the box itself.
        selector.getDropDown().setSelectedId (1, juce::dontSendNotification);
        lumora::test::writeComponentSnapshot (*dialog.window, "plugin-picker.png");

        lumora::test::clickComponent (*buttonIn (dialog.content(), "Create"));
        ASSERT_TRUE (dialog.waitUntilClosed());
        ASSERT_TRUE (dialog.result.has_value() && dialog.result->has_value());
        EXPECT_EQ ((*dialog.result)->name, "Lumora Test Gain");
    }
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}
