/*
 * Maps type strings to factory functions and builds plug-ins from state trees. Registration fills
 * a list that the queries and createPlugin() search under one mutex. createPluginState() makes a
 * tree whose type property createPlugin() later looks up.
 */
#include "lumora_engine/plugins/PluginManager.h"

namespace lumora::engine
{
PluginManager::PluginManager (Engine& e)
    : engine (e)
{
}

PluginManager::~PluginManager() = default;

void PluginManager::initialise()
{
    juce::ignoreUnused (engine);
}

bool PluginManager::registerBuiltInType (const juce::String& typeName, CreateFunction create)
{
    if (typeName.isEmpty() || create == nullptr)
        return false;

    const std::lock_guard<std::mutex> sl (typesLock);

    // Refusing duplicates keeps names unique, so every lookup has at most one match.
    for (const auto& t : builtInTypes)
        if (t.name == typeName)
            return false;

    builtInTypes.push_back ({ typeName, std::move (create) });
    return true;
}

bool PluginManager::isBuiltInType (const juce::String& typeName) const
{
    const std::lock_guard<std::mutex> sl (typesLock);

    for (const auto& t : builtInTypes)
        if (t.name == typeName)
            return true;

    return false;
}

juce::StringArray PluginManager::getBuiltInTypes() const
{
    const std::lock_guard<std::mutex> sl (typesLock);
    juce::StringArray names;

    for (const auto& t : builtInTypes)
        names.add (t.name);

    return names;
}

Plugin::Ptr PluginManager::createPlugin (const PluginCreationInfo& info) const
{
    // A state without the property yields an empty name, which registration refuses, so the result
    // is null.
    const auto typeName = info.state.getProperty (Plugin::typeProperty).toString();
    CreateFunction create;

    {
        // The factory is copied under the lock and called after its release: the mutex is not
        // recursive, so a plug-in constructor that queried the registry would otherwise deadlock.
        const std::lock_guard<std::mutex> sl (typesLock);

        for (const auto& t : builtInTypes)
            if (t.name == typeName)
                create = t.create;
    }

    if (create == nullptr)
        return {};

    return create (info);
}

juce::ValueTree PluginManager::createPluginState (const juce::String& typeName, const juce::PluginDescription& description)
{
    juce::ValueTree state ("PLUGIN");
    state.setProperty (Plugin::typeProperty, typeName, nullptr);

    // With an unnamed description the tree carries the type alone.
    if (description.name.isNotEmpty())
    {
        state.setProperty ("name", description.name, nullptr);
        // Stored as hexadecimal text: an id of 255 becomes "ff".
        state.setProperty ("uid", juce::String::toHexString (description.uniqueId), nullptr);
        state.setProperty ("fileOrIdentifier", description.fileOrIdentifier, nullptr);
        state.setProperty ("manufacturer", description.manufacturerName, nullptr);
    }

    return state;
}
} // namespace lumora::engine
