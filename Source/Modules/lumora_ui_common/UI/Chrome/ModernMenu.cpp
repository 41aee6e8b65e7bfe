#include "lumora_ui_common/UI/Chrome/ModernMenu.h"

#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

namespace
{
bool readOr (const std::function<bool()>& query, bool whenEmpty)
{
    return query ? query() : whenEmpty;
}
} // namespace

juce::StringArray ModernMenu::MenuModel::getMenuBarNames()
{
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
        menu.addItem (quickRenderId, "Quick Render\tCmd+E", quickRender, false);
        menu.addItem (quickRenderAsId, "Quick Render As...\tCmd+Shift+E", quickRender, false);
        menu.addSeparator();
        menu.addItem (presetManagerId, "Preset Manager...", true, false);
        menu.addSeparator();
        menu.addItem (quitId, "Quit", true, false);
    }
    else if (menuName == "Edit")
    {
        menu.addItem (undoId, "Undo\tCmd+Z", readOr (owner.canUndo, true), false);
        menu.addItem (redoId, "Redo\tCmd+Shift+Z", readOr (owner.canRedo, true), false);
        menu.addSeparator();
        menu.addItem (cutId, "Cut\tCmd+X", true, false);
        menu.addItem (copyId, "Copy\tCmd+C", true, false);
        menu.addItem (pasteId, "Paste\tCmd+V", true, false);
        menu.addItem (deleteId, "Delete\tDelete", true, false);
    }
    else if (menuName == "Process")
    {
        menu.addItem (openBatchProcessorId, "Open Batch Processor\tAlt+S", true, false);
        menu.addItem (processCurrentFileId, "Process Current File\tCmd+Shift+B", true, false);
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

    if (callback != nullptr && *callback)
        (*callback)();
}

ModernMenu::ModernMenu()
{
    bar.setModel (&model);
    addAndMakeVisible (bar);
}

ModernMenu::~ModernMenu()
{
    // The bar must stop listening before the model goes.
    bar.setModel (nullptr);
}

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
