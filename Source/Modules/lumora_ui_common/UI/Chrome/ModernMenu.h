#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The main window's menu bar, drawn inside the window (Linux has no global
    menu bar): "File", "Edit", "Process", "Settings" and "Help".

    The menu knows nothing of the rest of the program. Every item calls one of
    the public callbacks below, which the main component fills; an empty
    callback makes its item do nothing. The menus are built anew each time one
    opens, so canUndo, canRedo and canQuickRender are read at that moment.
    Items with a shortcut show it beside the text in JUCE's key text for the
    platform (Cmd+Z is "ctrl + Z" on Linux) rather than as a tab in the text,
    which the popup would draw as part of the name; the menu binds no key
    itself. Message thread only. */
class ModernMenu : public juce::Component
{
public:
    /** Item ids, as dispatched by menuItemSelected. */
    enum ItemId
    {
        importAudioFilesId = 1005,
        presetManagerId = 1007,
        quitId = 1008,
        undoId = 2001,
        redoId = 2002,
        cutId = 2003,
        copyId = 2004,
        pasteId = 2005,
        deleteId = 2006,
        openBatchProcessorId = 3004,
        processCurrentFileId = 3005,
        quickRenderId = 3006,
        quickRenderAsId = 3007,
        sendToReaperId = 3008, // dispatched, but no menu shows an item with it
        audioSettingsId = 4001,
        pluginSettingsId = 4002,
        preferencesId = 4003,
        rescanPluginsId = 4004,
        checkForUpdatesId = 6002,
        reportBugId = 6003,
        aboutId = 6004
    };

    std::function<void()> onImportAudioFiles;
    std::function<void()> onPresetManager;
    std::function<void()> onQuit;
    std::function<void()> onUndo;
    std::function<void()> onRedo;
    std::function<bool()> canUndo;   // empty: Undo enabled
    std::function<bool()> canRedo;   // empty: Redo enabled
    std::function<void()> onCut;
    std::function<void()> onCopy;
    std::function<void()> onPaste;
    std::function<void()> onDelete;
    std::function<void()> onOpenBatchProcessor;
    std::function<void()> onProcessCurrentFile;
    std::function<void()> onQuickRender;
    std::function<void()> onQuickRenderAs;
    std::function<void()> onSendToReaper;
    std::function<bool()> canQuickRender; // empty: both quick-render items disabled
    std::function<void()> onAudioSettings;
    std::function<void()> onPluginSettings;
    std::function<void()> onPreferences;
    std::function<void()> onRescanPlugins;
    std::function<void()> onCheckForUpdates;
    std::function<void()> onReportBug;
    std::function<void()> onAbout;

    /** The model behind the bar; it reads the callbacks through its owner. */
    class MenuModel : public juce::MenuBarModel
    {
    public:
        explicit MenuModel (ModernMenu& ownerToUse) : owner (ownerToUse) {}

        /** "File", "Edit", "Process", "Settings", "Help". */
        juce::StringArray getMenuBarNames() override;

        /** The menu of that name (the index is not used); any other name gives an empty menu. */
        juce::PopupMenu getMenuForIndex (int topLevelMenuIndex, const juce::String& menuName) override;

        /** Calls the item's callback once when it is set; unknown ids do nothing. */
        void menuItemSelected (int menuItemID, int topLevelMenuIndex) override;

    private:
        ModernMenu& owner;
    };

    ModernMenu();
    ~ModernMenu() override;

    MenuModel& getModel() noexcept { return model; }
    juce::MenuBarComponent& getMenuBar() noexcept { return bar; }

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    juce::MenuBarComponent bar;
    MenuModel model { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModernMenu)
};
