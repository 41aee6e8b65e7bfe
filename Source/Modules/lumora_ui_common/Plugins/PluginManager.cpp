#include "lumora_ui_common/Plugins/PluginManager.h"

PluginManager* PluginManager::getInstance()
{
    static PluginManager instance;
    return &instance;
}

PluginManager::~PluginManager() = default;

juce::PluginDescription PluginManager::getPluginDescriptionByID (const juce::String& identifier,
                                                                 const juce::String& /*name*/) const
{
    if (identifier.isEmpty())
        return {};

    // getTypes() copies the list under the list's own lock.
    for (const auto& type : knownPluginList.getTypes())
        if (type.createIdentifierString() == identifier)
            return type;

    return {};
}
