#pragma once

#include "lumora_engine/plugins/Plugin.h"

namespace lumora::engine
{
class Track;

/** Every plug-in instance of an Edit, keyed by its state tree. Message thread. */
class PluginCache
{
public:
    explicit PluginCache (Edit&);
    ~PluginCache();

    /** Creates a plug-in of a registered type with a fresh state; null for an
        unknown type. The new plug-in is not on any track until inserted. */
    Plugin::Ptr createNewPlugin (const juce::String& typeName, const juce::PluginDescription&);

    /** The instance whose state is this tree, or null. */
    Plugin::Ptr getPluginFor (const juce::ValueTree& state) const;

    /** The instance for this tree, created from it when there is none. */
    Plugin::Ptr getOrCreatePluginFor (const juce::ValueTree& state);

    const Plugin::Array& getPlugins() const noexcept   { return plugins; }

    /** Drops instances that are on no track any more. */
    void purgeUnusedPlugins();

    void clear();

private:
    Edit& edit;
    Plugin::Array plugins;
};

/** The plug-ins of one track, in processing order; their states are the
    track state's "PLUGIN" children. Message thread. */
class PluginList
{
public:
    explicit PluginList (Track&);
    ~PluginList();

    int size() const noexcept                           { return plugins.size(); }
    Plugin* operator[] (int index) const noexcept       { return plugins[index].get(); }
    Plugin* const* begin() const noexcept               { return plugins.begin(); }
    Plugin* const* end() const noexcept                 { return plugins.end(); }
    const Plugin::Array& getPlugins() const noexcept    { return plugins; }

    int indexOf (const Plugin*) const noexcept;
    bool contains (const Plugin* p) const noexcept      { return indexOf (p) >= 0; }

    /** Inserts the plug-in whose state this is (creating it when the Edit has no
        instance for it) at index, or at the end for -1. Returns it, or null when
        no plug-in can be made from the state. */
    Plugin::Ptr insertPlugin (const juce::ValueTree& pluginState, int index);
    Plugin::Ptr insertPlugin (Plugin::Ptr plugin, int index);

    void removePlugin (Plugin*);

    /** Builds the list from the track state's children (used when loading). */
    void initialiseFromState();

    Track& track;

private:
    Plugin::Array plugins;
};
} // namespace lumora::engine
