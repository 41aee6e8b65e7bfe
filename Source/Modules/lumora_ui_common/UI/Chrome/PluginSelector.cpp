#include "lumora_ui_common/UI/Chrome/PluginSelector.h"

#include "lumora_ui_common/Plugins/PluginManager.h"

namespace
{
const char* const uncategorized = "Uncategorized";

/** The dialog's content: the picker (not owned) above "Create" and "Cancel". */
class ContentComponent : public juce::Component
{
public:
    ContentComponent (PluginSelector& selectorToShow, std::shared_ptr<PluginSelector::Result> resultCell)
        : selector (&selectorToShow), result (std::move (resultCell))
    {
        addAndMakeVisible (selectorToShow);
        createButton.onClick = [this] { create(); };
        cancelButton.onClick = [this] { finish (0); };
        addAndMakeVisible (createButton);
        addAndMakeVisible (cancelButton);
        setSize (PluginSelector::dialogWidth, PluginSelector::dialogHeight);
    }

    ~ContentComponent() override
    {
        // The picker belongs to the caller; hand it back unparented.
        if (auto* s = selector.getComponent())
            removeChildComponent (s);
    }

    void resized() override
    {
        const int w = getWidth(), h = getHeight();
        if (auto* s = selector.getComponent())
            s->setBounds (0, 0, w, h - 40);
        createButton.setBounds (10, h - 35, juce::jmax (0, w / 2 - 20), 30);
        cancelButton.setBounds (w / 2 + 10, h - 35, juce::jmax (0, w - w / 2 - 20), 30);
    }

private:
    void create()
    {
        // A copy taken now: a scan ending while the dialog is open rebuilds the
        // picker's list, so nothing may point into it afterwards.
        if (auto* s = selector.getComponent())
        {
            const int index = s->getDropDown().getSelectedItemIndex();
            const auto& listed = s->getListedPlugins();
            if (index >= 0 && index < listed.size())
                *result = listed.getReference (index);
        }
        finish (1);
    }

    void finish (int code)
    {
        if (auto* window = findParentComponentOfClass<juce::DialogWindow>())
            window->exitModalState (code);
    }

    juce::Component::SafePointer<PluginSelector> selector;
    juce::TextButton createButton { "Create" };
    juce::TextButton cancelButton { "Cancel" };
    std::shared_ptr<PluginSelector::Result> result;
};
} // namespace

PluginSelector::PluginSelector (PluginManager& manager) : pluginManager (manager)
{
    dropDown.setTextWhenNothingSelected ("Select a plugin...");
    dropDown.setTextWhenNoChoicesAvailable ("No plugins available");
    dropDown.onChange = [this] { selectionChanged(); };
    addAndMakeVisible (dropDown);

    caption.setFont (juce::Font (14.0f, juce::Font::plain));
    caption.setJustificationType (juce::Justification::centredLeft);
    // The dialog is light grey; the look and feel's label colour is meant for dark panels.
    caption.setColour (juce::Label::textColourId, juce::Colour (0xff1a1a1a));
    addAndMakeVisible (caption);

    pluginManager.addListener (this);

    // The list fills half a second later, when start-up work has settled. The
    // picker owns the timer, so a picker destroyed before then (or a process
    // that ends first) leaves no pending call behind.
    startTimer (firstRefreshDelayMs);
}

void PluginSelector::timerCallback()
{
    stopTimer();
    if (! pluginManager.isScanInProgress())
        refreshPluginList();
}

PluginSelector::~PluginSelector()
{
    pluginManager.removeListener (this);
    masterReference.clear();
}

juce::String PluginSelector::itemTextFor (const juce::PluginDescription& d)
{
    auto text = d.name;
    if (d.manufacturerName.isNotEmpty())
        text << " (" << d.manufacturerName << ")";
    return text + " [" + d.pluginFormatName + "]";
}

juce::String PluginSelector::scanProgressText (float progress)
{
    return "Scanning for plugins... " + juce::String ((int) (progress * 100.0f)) + "%";
}

void PluginSelector::refreshPluginList()
{
    if (pluginManager.isScanInProgress())
        return;

    const auto known = pluginManager.getKnownPluginList().getTypes();

    juce::StringArray categories;
    for (const auto& d : known)
        if (d.category.isNotEmpty())
            categories.addIfNotAlreadyThere (d.category);
    categories.addIfNotAlreadyThere (uncategorized);
    categories.sort (true);

    juce::Array<juce::PluginDescription> fresh;
    for (const auto& category : categories)
        for (const auto& d : known)
            if (d.category == category || (category == uncategorized && d.category.isEmpty()))
                if (d.name.isNotEmpty() || d.fileOrIdentifier.isNotEmpty())
                    fresh.add (d);

    listedPlugins.swapWith (fresh);

    dropDown.clear (juce::sendNotificationAsync);
    for (int i = 0; i < listedPlugins.size(); ++i)
        dropDown.addItem (itemTextFor (listedPlugins.getReference (i)), i + 1);
}

void PluginSelector::addSelectionCallback (std::function<void (const juce::PluginDescription&)> callback)
{
    selectionCallbacks.push_back (std::move (callback));
}

void PluginSelector::selectionChanged()
{
    const int index = dropDown.getSelectedItemIndex();
    if (index < 0 || index >= listedPlugins.size())
        return;
    const auto chosen = listedPlugins.getReference (index); // a callback may rebuild the list
    for (const auto& callback : selectionCallbacks)
        if (callback)
            callback (chosen);
}

void PluginSelector::pluginScanStarted()
{
    dropDown.setTextWhenNoChoicesAvailable ("Scanning for plugins...");
}

void PluginSelector::pluginScanProgress (float progress)
{
    dropDown.setTextWhenNoChoicesAvailable (scanProgressText (progress));
}

void PluginSelector::pluginScanCompleted()
{
    refreshPluginList();
}

void PluginSelector::pluginScanCancelled()
{
    dropDown.setTextWhenNoChoicesAvailable ("No plugins available");
    refreshPluginList();
}

void PluginSelector::resized()
{
    const int captionWidth = juce::jmin (getWidth(), 100);
    caption.setBounds (0, 0, captionWidth, getHeight());
    dropDown.setBounds (captionWidth, 0, getWidth() - captionWidth, getHeight());
}

juce::DialogWindow* PluginSelector::runAsDialog (const juce::String& title, bool, Completion onResult)
{
    auto result = std::make_shared<Result>();

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = title;
    options.dialogBackgroundColour = juce::Colours::lightgrey;
    options.content.setOwned (new ContentComponent (*this, result));
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.componentToCentreAround = nullptr;

    auto* window = options.launchAsync();
    // The window is sized with a drawn frame before it switches to the native
    // title bar, which would leave the content larger than its layout; size
    // the window to the content again.
    window->setContentComponentSize (dialogWidth, dialogHeight);
    window->centreWithSize (window->getWidth(), window->getHeight());

    // Runs once, however the dialog ends (buttons, close button, Escape).
    juce::ModalComponentManager::getInstance()->attachCallback (
        window, juce::ModalCallbackFunction::create ([result, onResult = std::move (onResult)] (int) {
            if (onResult)
                onResult (*result);
        }));
    return window;
}
