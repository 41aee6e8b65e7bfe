/*
 * Creates plug-in instances on demand and keeps each track's ordered list in step with the PLUGIN
 * children of its state. The cache belongs to the Edit and holds a counted reference to the
 * instances it made, while a track's list holds further references to the ones it uses. Leaving a
 * list therefore does not end a plug-in; purging or clearing the cache deinitialises it and drops
 * the cache's reference.
 */
#include "lumora_engine/edit/PluginList.h"

#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/edit/Track.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/plugins/PluginManager.h"

namespace lumora::engine
{
PluginCache::PluginCache (Edit& e) : edit (e) {}

PluginCache::~PluginCache()
{
    clear();
}

void PluginCache::clear()
{
    for (auto* p : plugins)
        p->baseClassDeinitialise();

    plugins.clear();
}

Plugin::Ptr PluginCache::createNewPlugin (const juce::String& typeName, const juce::PluginDescription& description)
{
    auto state = PluginManager::createPluginState (typeName, description);
    auto plugin = edit.engine.getPluginManager().createPlugin ({ edit, state, true });

    if (plugin != nullptr)
        plugins.add (plugin);

    return plugin;
}

Plugin::Ptr PluginCache::getPluginFor (const juce::ValueTree& state) const
{
    for (auto* p : plugins)
        if (p->state == state)
            return p;

    return {};
}

// One state tree maps to one instance as long as it stays cached. A failed creation is not stored,
// so the next call tries again.
Plugin::Ptr PluginCache::getOrCreatePluginFor (const juce::ValueTree& state)
{
    if (auto existing = getPluginFor (state))
        return existing;

    auto plugin = edit.engine.getPluginManager().createPlugin ({ edit, state, false });

    if (plugin != nullptr)
        plugins.add (plugin);

    return plugin;
}

void PluginCache::purgeUnusedPlugins()
{
    // Counting down keeps the remaining indices valid after a removal.
    for (int i = plugins.size(); --i >= 0;)
    {
        auto* p = plugins.getObjectPointerUnchecked (i);

        // A count of 1 is the cache's own reference. The raw pointer above is used so that the
        // check does not raise the count itself.
        if (! p->state.getParent().isValid() && p->getReferenceCount() <= 1)
        {
            p->baseClassDeinitialise();
            plugins.remove (i);
        }
    }
}

//==============================================================================
PluginList::PluginList (Track& t) : track (t) {}

PluginList::~PluginList()
{
    plugins.clear();
}

int PluginList::indexOf (const Plugin* plugin) const noexcept
{
    for (int i = 0; i < plugins.size(); ++i)
        if (plugins.getObjectPointerUnchecked (i) == plugin)
            return i;

    return -1;
}

// States that yield no plug-in are skipped, so a list index need not equal the position among the
// PLUGIN children.
void PluginList::initialiseFromState()
{
    plugins.clear();

    for (auto child : track.state)
        if (child.hasType ("PLUGIN"))
            if (auto p = track.edit.getPluginCache().getOrCreatePluginFor (child))
                plugins.add (p);
}

Plugin::Ptr PluginList::insertPlugin (const juce::ValueTree& pluginState, int index)
{
    if (! pluginState.isValid())
        return {};

    auto plugin = track.edit.getPluginCache().getOrCreatePluginFor (pluginState);
    return insertPlugin (plugin, index);
}

Plugin::Ptr PluginList::insertPlugin (Plugin::Ptr plugin, int index)
{
    if (plugin == nullptr || contains (plugin.get()))
        return plugin;

    if (! juce::isPositiveAndBelow (index, plugins.size()))
        index = plugins.size();

    auto pluginState = plugin->state;

    // A tree node can have only one parent, so it is detached first; the neighbour's position is
    // looked up afterwards because this removal may shift it.
    if (auto parent = pluginState.getParent(); parent.isValid())
        parent.removeChild (pluginState, nullptr);

    // Place the state before the state of the plug-in now at that index.
    int stateIndex = -1;

    // Track states also hold other children. With two clips followed by plug-in A, inserting at 0
    // gives state index 2, just before A; with no neighbour, -1 appends.
    if (auto* next = plugins[index].get())
        stateIndex = track.state.indexOf (next->state);

    track.state.addChild (pluginState, stateIndex, nullptr);
    plugins.insert (index, plugin.get());
    track.edit.editStructureChanged();
    return plugin;
}

void PluginList::removePlugin (Plugin* plugin)
{
    const int index = indexOf (plugin);

    if (index < 0)
        return;

    // Holds the instance while its state and list entry go. It stays in the cache until purged.
    Plugin::Ptr keepAlive (plugin);
    track.state.removeChild (plugin->state, nullptr);
    plugins.remove (index);
    track.edit.editStructureChanged();
}
} // namespace lumora::engine
