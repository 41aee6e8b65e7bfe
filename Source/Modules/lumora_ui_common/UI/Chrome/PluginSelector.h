#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "lumora_core/utils/IPluginScanService.h"

#include <functional>
#include <optional>

class PluginManager;

/** Picks one hosted plug-in from the plug-in manager's known list: a
    drop-down captioned "Plugin:", one item per plug-in, ordered by category
    (without regard to case; entries without one join "Uncategorized").

    The picker follows scans while it lives: the drop-down shows the scan's
    progress, and the list is rebuilt when a scan completes or is cancelled.
    A rebuild replaces the list whole, which is why runAsDialog hands back a
    copy of the chosen description and never a pointer into the list.
    Message thread only. */
class PluginSelector : public juce::Component,
                       public lumora::IPluginScanService::Listener,
                       private juce::Timer
{
public:
    using Result = std::optional<juce::PluginDescription>;
    using Completion = std::function<void (Result)>;

    static constexpr int dialogWidth = 500;
    static constexpr int dialogHeight = 300;
    static constexpr int firstRefreshDelayMs = 500;

    explicit PluginSelector (PluginManager& manager);
    ~PluginSelector() override;

    /** Rebuilds the list and the items from the known list; does nothing while a scan runs. */
    void refreshPluginList();

    /** The listed descriptions, in item order (item id = index + 1). */
    const juce::Array<juce::PluginDescription>& getListedPlugins() const noexcept { return listedPlugins; }

    juce::ComboBox& getDropDown() noexcept { return dropDown; }

    /** Called in order, with the entry, when the user picks an item. */
    void addSelectionCallback (std::function<void (const juce::PluginDescription&)> callback);

    /** Shows the picker in a dialog with "Create" and "Cancel" and returns at
        once. The completion runs once when the dialog is dismissed: with a copy
        of the chosen description after "Create", with nothing after "Cancel",
        the close button, Escape or "Create" without a selection. The picker
        must outlive the dialog; the dialog does not own it. The flag changes
        nothing: the dialog always has the native title bar, closes on Escape
        and is not resizable. Returns the dialog window. */
    juce::DialogWindow* runAsDialog (const juce::String& title, bool flag, Completion onResult);

    /** The text an item shows: "Name (Maker) [Format]", without the maker part when it is empty. */
    static juce::String itemTextFor (const juce::PluginDescription& description);

    /** The text the empty drop-down shows for a scan at this progress (0 to 1). */
    static juce::String scanProgressText (float progress);

    void pluginScanStarted() override;
    void pluginScanCompleted() override;
    void pluginScanProgress (float progress) override;
    void pluginScanCancelled() override;

    void paint (juce::Graphics&) override {}
    void resized() override;

private:
    void selectionChanged();
    void timerCallback() override;

    PluginManager& pluginManager;
    juce::ComboBox dropDown { "Plugin Selector" };
    juce::Label caption { "Selector Label", "Plugin:" };
    juce::Array<juce::PluginDescription> listedPlugins;
    std::vector<std::function<void (const juce::PluginDescription&)>> selectionCallbacks;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginSelector)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginSelector)
};
