/*
 * Builds each menu by name when the bar asks for it, and turns the id of a chosen item back into a
 * call on the owner. The two halves share nothing but the ItemId values: getMenuForIndex puts an
 * id on an item, and menuItemSelected maps that id to one of the owner's callbacks. A new item
 * therefore needs its id in both places, or choosing it does nothing. Whether an item is enabled
 * is settled while its menu is built and is not checked again on selection.
 */
#include "lumora_ui_common/UI/Chrome/ModernMenu.h"

#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

namespace
{
// Calling an empty std::function throws, so the query is tested first and whenEmpty stands in for
// an unset one.
bool readOr (const std::function<bool()>& query, bool whenEmpty)
{
    return query ? query() : whenEmpty;
}

/** An item whose shortcut is shown in JUCE's own key text for this platform
    ("ctrl + Z" here), right-aligned by the look and feel. The menu binds no key:
    the keys themselves are served by the main window's command table. */
void addItemWithShortcut (juce::PopupMenu& menu, int id, const juce::String& text, const juce::KeyPress& key, bool enabled)
{
    juce::PopupMenu::Item item (text);
    item.itemID = id;
    item.isEnabled = enabled;
    item.shortcutKeyDescription = key.getTextDescription();
    menu.addItem (std::move (item));
}

// commandModifier is Ctrl on Linux and Windows and Cmd on macOS. Extra modifiers are or-ed in, so
// command ('z', shiftModifier) reads as Ctrl+Shift+Z on Linux.
juce::KeyPress command (char letter, int extraModifiers = 0)
{
    return juce::KeyPress (letter, juce::ModifierKeys::commandModifier | extraModifiers, 0);
}
} // namespace

juce::StringArray ModernMenu::MenuModel::getMenuBarNames()
{
    // These texts are also the keys getMenuForIndex compares against, so a name changed here alone
    // would open an empty menu. Their order can change freely, because the index is ignored there.
    return { "File", "Edit", "Process", "Settings", "Help" };
}

juce::PopupMenu ModernMenu::MenuModel::getMenuForIndex (int, const juce::String& menuName)
{
    juce::PopupMenu menu;

    if (menuName == "File")
    {
        // One reading serves both items, so they can never disagree.
        const bool quickRender = readOr (owner.canQuickRender, false);
        menu.addItem (importAudioFilesId, "Import Audio Files...", true, false);
        menu.addSeparator();
        addItemWithShortcut (menu, quickRenderId, "Quick Render", command ('e'), quickRender);
        addItemWithShortcut (menu, quickRenderAsId, "Quick Render As...", command ('e', juce::ModifierKeys::shiftModifier), quickRender);
        menu.addSeparator();
        menu.addItem (presetManagerId, "Preset Manager...", true, false);
        menu.addSeparator();
        menu.addItem (quitId, "Quit", true, false);
    }
    else if (menuName == "Edit")
    {
        // With no query set, Undo and Redo stay enabled, while the quick-render items above fall
        // back to disabled.
        addItemWithShortcut (menu, undoId, "Undo", command ('z'), readOr (owner.canUndo, true));
        addItemWithShortcut (menu, redoId, "Redo", command ('z', juce::ModifierKeys::shiftModifier), readOr (owner.canRedo, true));
        menu.addSeparator();
        addItemWithShortcut (menu, cutId, "Cut", command ('x'), true);
        addItemWithShortcut (menu, copyId, "Copy", command ('c'), true);
        addItemWithShortcut (menu, pasteId, "Paste", command ('v'), true);
        addItemWithShortcut (menu, deleteId, "Delete", juce::KeyPress (juce::KeyPress::deleteKey), true);
    }
    else if (menuName == "Process")
    {
        // Alt+S has no command modifier, so the key is built directly rather than through
        // command().
        addItemWithShortcut (menu, openBatchProcessorId, "Open Batch Processor", juce::KeyPress ('s', juce::ModifierKeys::altModifier, 0), true);
        addItemWithShortcut (menu, processCurrentFileId, "Process Current File", command ('b', juce::ModifierKeys::shiftModifier), true);
    }
    else if (menuName == "Settings")
    {
        menu.addItem (audioSettingsId, "Audio Settings...", true, false);
        menu.addItem (pluginSettingsId, "Plugin Settings...", true, false);
        menu.addItem (preferencesId, "Preferences...", true, false);
        menu.addSeparator();
        menu.addItem (rescanPluginsId, "Rescan Plugins", true, false);
    }
    else if (menuName == "Help")
    {
        menu.addItem (checkForUpdatesId, "Check for Updates...", true, false);
        menu.addSeparator();
        menu.addItem (reportBugId, "Report a Bug...", true, false);
        menu.addSeparator();
        menu.addItem (aboutId, "About Lumora", true, false);
    }

    return menu;
}

void ModernMenu::MenuModel::menuItemSelected (int menuItemID, int)
{
    // Points at the owner's own std::function, so nothing is copied and the check before the call
    // is written once for all ids. For example, id 3007 selects onQuickRenderAs.
    const std::function<void()>* callback = nullptr;

    switch (menuItemID)
    {
        case importAudioFilesId:    callback = &owner.onImportAudioFiles; break;
        case presetManagerId:       callback = &owner.onPresetManager; break;
        case quitId:                callback = &owner.onQuit; break;
        case undoId:                callback = &owner.onUndo; break;
        case redoId:                callback = &owner.onRedo; break;
        case cutId:                 callback = &owner.onCut; break;
        case copyId:                callback = &owner.onCopy; break;
        case pasteId:               callback = &owner.onPaste; break;
        case deleteId:              callback = &owner.onDelete; break;
        case openBatchProcessorId:  callback = &owner.onOpenBatchProcessor; break;
        case processCurrentFileId:  callback = &owner.onProcessCurrentFile; break;
        case quickRenderId:         callback = &owner.onQuickRender; break;
        case quickRenderAsId:       callback = &owner.onQuickRenderAs; break;
        case sendToReaperId:        callback = &owner.onSendToReaper; break;
        case audioSettingsId:       callback = &owner.onAudioSettings; break;
        case pluginSettingsId:      callback = &owner.onPluginSettings; break;
        case preferencesId:         callback = &owner.onPreferences; break;
        case rescanPluginsId:       callback = &owner.onRescanPlugins; break;
        case checkForUpdatesId:     callback = &owner.onCheckForUpdates; break;
        case reportBugId:           callback = &owner.onReportBug; break;
        case aboutId:               callback = &owner.onAbout; break;
        default:                    break;
    }

    // Null means the id matched no case; an empty function means the owner never set that
    // callback, and calling it would throw.
    if (callback != nullptr && *callback)
        (*callback)();
}

ModernMenu::ModernMenu()
{
    bar.setModel (&model);
    addAndMakeVisible (bar);
}

// The model is declared after the bar, and members are destroyed in reverse order, so without this
// the bar would briefly outlive the model it points to.
ModernMenu::~ModernMenu()
{
    // The bar must stop listening before the model goes.
    bar.setModel (nullptr);
}

// A parent paints before its children and the bar fills the whole area, so these colours show only
// where the bar's own drawing leaves them uncovered.
void ModernMenu::paint (juce::Graphics& g)
{
    g.fillAll (LumoraLookAndFeel::backgroundDark);
    g.setColour (LumoraLookAndFeel::darkBlue);
    g.fillRect (0, getHeight() - 1, getWidth(), 1);
}

void ModernMenu::resized()
{
    bar.setBounds (getLocalBounds());
}
