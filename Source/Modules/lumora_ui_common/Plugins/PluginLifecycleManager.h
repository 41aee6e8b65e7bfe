#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <memory>

class PluginManager;

/** A registry of plug-in records keyed by id (ids start at 1), each of which may
    own its plug-in's editor window, and of callbacks registered with it. The
    main component keeps one; on destruction it closes the editor windows of the
    records it still holds, in ascending id order. Destroyed on the message thread. */
class PluginLifecycleManager : public juce::ChangeListener
{
public:
    struct PluginInfo
    {
        juce::uint32 id = 0;
        juce::String name, manufacturer, formatName, identifier, category, version, state, lastError;
        bool isLoaded = false;
        bool editorShowing = false;
        std::unique_ptr<juce::Component> editorWindow;
    };

    using Callback = std::function<void (juce::uint32 pluginId)>;

    /** `manager` is the plug-in manager the records come from; kept, not owned. */
    explicit PluginLifecycleManager (PluginManager* manager);
    ~PluginLifecycleManager() override;

    /** Registered with no broadcaster; does nothing. */
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Takes the record over and gives it the next id, which it returns. */
    juce::uint32 addPlugin (std::unique_ptr<PluginInfo> info);
    int getNumPlugins() const;
    PluginManager* getPluginManager() const noexcept { return pluginManager; }

private:
    struct CallbackEntry
    {
        juce::String key;
        Callback callback;
    };

    juce::Array<CallbackEntry> registeredCallbacks;
    juce::CriticalSection callbacksLock;
    juce::uint32 nextPluginId = 1;
    PluginManager* pluginManager;
    std::map<juce::uint32, std::unique_ptr<PluginInfo>> plugins;
    juce::CriticalSection pluginsLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginLifecycleManager)
};
