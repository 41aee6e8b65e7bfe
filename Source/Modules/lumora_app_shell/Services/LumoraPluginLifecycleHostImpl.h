#pragma once

#include "lumora_core/utils/IPluginLifecycleHost.h"

namespace lumora::app
{
/** The installed plug-ins, read from the process-wide plug-in manager. */
class LumoraPluginLifecycleHostImpl : public lumora::IPluginLifecycleHost
{
public:
    /** One entry per known type, in list order; both flags false. */
    juce::Array<PluginInfo> listAvailablePlugins() const override;
    bool isPluginScanInProgress() const override;
};
} // namespace lumora::app
