/*
 * Copies the plug-in manager's known types into the plain records of the host interface, and
 * passes on whether a scan is running.
 */
#include "lumora_app_shell/Services/LumoraPluginLifecycleHostImpl.h"

#include "lumora_ui_common/Plugins/PluginManager.h"

namespace lumora::app
{
// The manager is looked up once and its pointer kept; this host does not own it.
LumoraPluginLifecycleHostImpl::LumoraPluginLifecycleHostImpl() : manager (PluginManager::getInstance()) {}

juce::Array<IPluginLifecycleHost::PluginInfo> LumoraPluginLifecycleHostImpl::listAvailablePlugins() const
{
    juce::Array<PluginInfo> result;

    for (const auto& type : manager->getKnownPluginList().getTypes())
    {
        PluginInfo info;
        info.fileOrIdentifier = type.fileOrIdentifier;
        info.name = type.name;
        info.formatName = type.pluginFormatName;
        result.add (info);
    }

    return result;
}

bool LumoraPluginLifecycleHostImpl::isPluginScanInProgress() const
{
    return manager->isScanInProgress();
}
} // namespace lumora::app
