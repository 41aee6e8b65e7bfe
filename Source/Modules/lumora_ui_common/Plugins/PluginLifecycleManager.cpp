/*
 * Keeps plug-in records in a map keyed by a growing id. Adding, counting and teardown share one
 * lock, and teardown closes open editors before dropping the records.
 */
#include "PluginLifecycleManager.h"

PluginLifecycleManager::PluginLifecycleManager (PluginManager* manager)
    : pluginManager (manager)
{
}

PluginLifecycleManager::~PluginLifecycleManager()
{
    const juce::ScopedLock sl (pluginsLock);
    for (auto& [id, info] : plugins)
    {
        if (info->editorWindow != nullptr)
        {
            info->editorWindow->exitModalState (0);
            info->editorWindow.reset();
            info->editorShowing = false;
        }
    }
    plugins.clear();
}

void PluginLifecycleManager::changeListenerCallback (juce::ChangeBroadcaster*)
{
}

juce::uint32 PluginLifecycleManager::addPlugin (std::unique_ptr<PluginInfo> info)
{
    const juce::ScopedLock sl (pluginsLock);
    // Taken under the lock, so concurrent callers get different ids. The info must not be null.
    const auto id = nextPluginId++;
    info->id = id;
    plugins[id] = std::move (info);
    return id;
}

int PluginLifecycleManager::getNumPlugins() const
{
    const juce::ScopedLock sl (pluginsLock);
    return (int) plugins.size();
}
