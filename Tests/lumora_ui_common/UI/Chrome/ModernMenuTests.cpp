/*
 * Checks the menu bar through its model: the items each menu lists, which of them are enabled, the
 * shortcut texts beside them, and which callback an id sets off. Most tests build menus with
 * getMenuForIndex and call menuItemSelected directly, so no window is needed. Item ids tie the two
 * together, since the same number labels an item and picks its callback. The last test puts the
 * bar in a real window, opens two menus through the message loop and takes snapshots.
 */
#include <gtest/gtest.h>

#include "Support/ScreenSnapshot.h"
#include "Support/ComponentSnapshot.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"
#include "lumora_ui_common/UI/Chrome/ModernMenu.h"

#include <map>

namespace
{
struct Item
{
    juce::String text; // "-" for a separator
    int id = 0;
    bool enabled = false;
    juce::String shortcut;
};

// Copies what the tests compare out of the menu, so the result stays valid after a temporary menu
// from getMenuForIndex is gone. Separators get id 0, which callers skip to reach the real items.
// Submenus would not be entered, as the iterator is not asked to recurse.
std::vector<Item> itemsOf (const juce::PopupMenu& menu)
{
    std::vector<Item> items;
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (item.isSeparator)
            items.push_back ({ "-", 0, false, {} });
        else
            items.push_back ({ item.text, item.itemID, item.isEnabled, item.shortcutKeyDescription });
    }
    return items;
}

const juce::StringArray menuNames { "File", "Edit", "Process", "Settings", "Help" };

/** Every item id the five menus show. */
std::vector<int> allShownIds (ModernMenu& menu)
{
    // Index 0 is passed with each name because the model looks menus up by name;
    // BarNamesAndTheHelpMenu checks that.
    std::vector<int> ids;
    for (const auto& name : menuNames)
        for (const auto& item : itemsOf (menu.getModel().getMenuForIndex (0, name)))
            if (item.id != 0)
                ids.push_back (item.id);
    return ids;
}

/** Fills every callback with one that counts its calls under its item id. */
void countEveryCallback (ModernMenu& menu, std::map<int, int>& calls)
{
    const std::pair<std::function<void()>*, int> slots[] = {
        { &menu.onImportAudioFiles, 1005 }, { &menu.onPresetManager, 1007 }, { &menu.onQuit, 1008 },
        { &menu.onUndo, 2001 }, { &menu.onRedo, 2002 }, { &menu.onCut, 2003 }, { &menu.onCopy, 2004 },
        { &menu.onPaste, 2005 }, { &menu.onDelete, 2006 }, { &menu.onOpenBatchProcessor, 3004 },
        { &menu.onProcessCurrentFile, 3005 }, { &menu.onQuickRender, 3006 }, { &menu.onQuickRenderAs, 3007 },
        { &menu.onSendToReaper, 3008 }, { &menu.onAudioSettings, 4001 }, { &menu.onPluginSettings, 4002 },
        { &menu.onPreferences, 4003 }, { &menu.onRescanPlugins, 4004 }, { &menu.onCheckForUpdates, 6002 },
        { &menu.onReportBug, 6003 }, { &menu.onAbout, 6004 },
    };
    // The id is copied into each lambda, because slots is a local array that is gone when the
    // callbacks run. The map is held by reference and must still exist at any call.
    for (const auto& [slot, id] : slots)
        *slot = [&calls, id = id] { ++calls[id]; };
}
} // namespace

TEST (ModernMenu, BarNamesAndTheHelpMenu)
{
    ModernMenu menu;
    EXPECT_EQ (menu.getModel().getMenuBarNames(), menuNames);

    const auto help = itemsOf (menu.getModel().getMenuForIndex (4, "Help"));
    ASSERT_EQ (help.size(), 5u);
    const juce::StringArray expected { "Check for Updates...", "-", "Report a Bug...", "-", "About Lumora" };
    for (size_t i = 0; i < help.size(); ++i)
        EXPECT_EQ (help[i].text, expected[(int) i]) << i;

    // Names must match exactly: another case, an unknown name, an empty one or a trailing space
    // gives an empty menu.
    for (const auto& name : { "file", "Window", "", "Help " })
        EXPECT_EQ (menu.getModel().getMenuForIndex (0, name).getNumItems(), 0) << "\"" << name << "\"";
    EXPECT_EQ (itemsOf (menu.getModel().getMenuForIndex (0, "Help")).size(), 5u) << "the index is not used";
}

TEST (ModernMenu, WithEmptyCallbacksOnlyTheQuickRenderItemsAreDisabledAndNothingHappens)
{
    ModernMenu menu;
    int shown = 0;
    for (const auto& name : menuNames)
        for (const auto& item : itemsOf (menu.getModel().getMenuForIndex (0, name)))
            if (item.id != 0)
            {
                ++shown;
                const bool quickRender = item.id == 3006 || item.id == 3007;
                EXPECT_EQ (item.enabled, ! quickRender) << item.text;
            }
    // countEveryCallback knows 21 ids; 3008 has no item, which leaves 20.
    EXPECT_EQ (shown, 20);

    // Dispatch does not look at the enabled state, so this also reaches the disabled 3006 and
    // 3007. Calling an empty std::function throws std::bad_function_call, which would fail the
    // test here.
    for (const int id : allShownIds (menu))
        menu.getModel().menuItemSelected (id, 0);
    for (const int id : { 3008, 0, -1, 1006, 9999 })
        menu.getModel().menuItemSelected (id, 0);
    SUCCEED() << "choosing items with empty callbacks raised nothing";
}

TEST (ModernMenu, EachIdCallsItsOwnCallbackOnce)
{
    ModernMenu menu;
    std::map<int, int> calls;
    countEveryCallback (menu, calls);

    auto ids = allShownIds (menu);
    ids.push_back (3008); // no item shows it, but it is dispatched
    for (const int id : ids)
    {
        // Emptied for each id, so that a size of 1 proves no other callback ran. The size is
        // checked before calls[id], which would insert a missing key.
        calls.clear();
        // The second argument is the top-level index; 2 is wrong for many of these ids, so
        // dispatch has to rest on the id alone.
        menu.getModel().menuItemSelected (id, 2);
        EXPECT_EQ (calls.size(), 1u) << id;
        EXPECT_EQ (calls[id], 1) << id;
    }

    calls.clear();
    for (const int id : { 0, 1006, 3003, 6005 })
        menu.getModel().menuItemSelected (id, 0);
    EXPECT_TRUE (calls.empty()) << "unknown ids call nothing";
}

TEST (ModernMenu, EnabledStatesAreReadOncePerOpening)
{
    ModernMenu menu;
    // Each query should run once while its menu is built; a second call would raise a count to 2
    // and could give the two quick-render items different states.
    int quickReads = 0, undoReads = 0, redoReads = 0;
    menu.canQuickRender = [&] { ++quickReads; return true; };
    menu.canUndo = [&] { ++undoReads; return false; };
    menu.canRedo = [&] { ++redoReads; return false; };

    const auto file = itemsOf (menu.getModel().getMenuForIndex (0, "File"));
    EXPECT_EQ (quickReads, 1) << "one reading serves both quick-render items";
    for (const auto& item : file)
    {
        if (item.id != 0)
        {
            EXPECT_TRUE (item.enabled) << item.text;
        }
    }

    const auto edit = itemsOf (menu.getModel().getMenuForIndex (1, "Edit"));
    EXPECT_EQ (undoReads, 1);
    EXPECT_EQ (redoReads, 1);
    ASSERT_GE (edit.size(), 2u);
    EXPECT_EQ (edit[0].text, "Undo");
    EXPECT_FALSE (edit[0].enabled);
    EXPECT_EQ (edit[1].text, "Redo");
    EXPECT_FALSE (edit[1].enabled);
    EXPECT_TRUE (edit[3].enabled) << "Cut stays enabled";
}

TEST (ModernMenu, ShortcutsAreShownInJuceKeyTexts)
{
    ModernMenu menu;
    const auto cmd = juce::ModifierKeys::commandModifier;
    const auto shift = juce::ModifierKeys::shiftModifier;
    const std::pair<int, juce::KeyPress> shortcuts[] = {
        { 3006, juce::KeyPress ('e', cmd, 0) },          { 3007, juce::KeyPress ('e', cmd | shift, 0) },
        { 2001, juce::KeyPress ('z', cmd, 0) },          { 2002, juce::KeyPress ('z', cmd | shift, 0) },
        { 2003, juce::KeyPress ('x', cmd, 0) },          { 2004, juce::KeyPress ('c', cmd, 0) },
        { 2005, juce::KeyPress ('v', cmd, 0) },          { 2006, juce::KeyPress (juce::KeyPress::deleteKey) },
        { 3004, juce::KeyPress ('s', juce::ModifierKeys::altModifier, 0) }, { 3005, juce::KeyPress ('b', cmd | shift, 0) },
    };
    // Separators share id 0 and overwrite one another here, which does not matter as no lookup
    // uses 0. A missing id would read as an empty Item, so its shortcut comparison fails.
    std::map<int, Item> byId;
    for (const auto& name : menuNames)
        for (const auto& item : itemsOf (menu.getModel().getMenuForIndex (0, name)))
            byId[item.id] = item;
    for (const auto& [id, key] : shortcuts)
    {
        EXPECT_EQ (byId[id].shortcut, key.getTextDescription()) << id;
        EXPECT_FALSE (byId[id].text.containsChar ('\t')) << id;
    }
    // The loop takes its expected texts from JUCE; this line pins the wording itself, with the
    // command modifier shown as ctrl.
    EXPECT_EQ (byId[2001].shortcut, "ctrl + Z");
    EXPECT_TRUE (byId[6004].shortcut.isEmpty());
}

TEST (ModernMenu, PaintsTheStripAndOpensTheHelpMenu)
{
    LumoraLookAndFeel lookAndFeel;
    ModernMenu menu;
    menu.setLookAndFeel (&lookAndFeel);
    lumora::test::SnapshotWindow window (menu, lookAndFeel, 480, 30);
    EXPECT_EQ (menu.getMenuBar().getBounds(), juce::Rectangle<int> (0, 0, 480, 30));

    // Popups are found by difference: the desktop windows are listed before the menu opens, and
    // what is new afterwards belongs to it.
    const auto before = lumora::test::currentDesktopWindows();
    menu.getMenuBar().showMenu (4);
    juce::Array<juce::Component*> popups;
    for (int i = 0; i < 300 && popups.isEmpty(); ++i) // a hang guard, not a timing
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        popups = lumora::test::desktopWindowsAddedSince (before);
    }
    ASSERT_EQ (popups.size(), 1) << "the Help menu opened in a window of its own";
    EXPECT_GE (popups[0]->getScreenY(), window.getScreenY() + 20) << "below the bar";

    juce::Array<juce::Component*> shot { &window };
    shot.addArray (popups);
    const auto image = lumora::test::writeScreenSnapshot (shot, "menu-help.png");
    // The strip alone is 30 high, so more than 60 means the popup is in the picture too.
    EXPECT_GT (image.getHeight(), 60);

    juce::PopupMenu::dismissAllActiveMenus();
    // The dismissed menu needs the message loop to go away; a leftover would otherwise be counted
    // in beforeEdit.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    const auto beforeEdit = lumora::test::currentDesktopWindows();
    menu.getMenuBar().showMenu (1);
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ! lumora::test::desktopWindowsAddedSince (beforeEdit).isEmpty(); }));
    juce::Array<juce::Component*> editShot { &window };
    editShot.addArray (lumora::test::desktopWindowsAddedSince (beforeEdit));
    lumora::test::writeScreenSnapshot (editShot, "menu-edit.png");
    juce::PopupMenu::dismissAllActiveMenus();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);

    // Without the bar's own drawing, the strip shows its fill and its bottom line.
    menu.getMenuBar().setVisible (false);
    const auto strip = lumora::test::writeComponentSnapshot (menu, "menu-strip.png");
    EXPECT_EQ (strip.getPixelAt (200, 10), LumoraLookAndFeel::backgroundDark);
    EXPECT_EQ (strip.getPixelAt (200, 29), LumoraLookAndFeel::darkBlue);
    menu.setLookAndFeel (nullptr);
}
