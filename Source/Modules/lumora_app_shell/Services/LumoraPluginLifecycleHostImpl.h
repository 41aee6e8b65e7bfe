#pragma once

#include "lumora_core/utils/IPluginLifecycleHost.h"

class PluginManager;

namespace lumora::app
{
/** The installed plug-ins, read from the process-wide plug-in manager. */
class LumoraPluginLifecycleHostImpl : public lumora::IPluginLifecycleHost
{
public:
    /** Over the process-wide manager. */
    LumoraPluginLifecycleHostImpl();
    /** Over a manager of the caller's, which must outlive this host. */
    explicit LumoraPluginLifecycleHostImpl (PluginManager& managerToUse) : manager (&managerToUse) {}

    /** One entry per known type, in list order; both flags false. */
    juce::Array<PluginInfo> listAvailablePlugins() const override;
    bool isPluginScanInProgress() const override;

private:
    PluginManager* manager;
};
} // namespace lumora::app
