/*
 * Plugs the bridge's concrete classes into hooks that lower layers call, so a graph gets its
 * pitch-shift node or builder without naming the bridge's types. The two install functions set
 * process-wide hooks and need no engine, while the plug-in types are registered separately for
 * each engine, since each has its own plug-in manager.
 */
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"

#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/utils/Settings.h"
#include "lumora_engine/engine/Engine.h"
#include "lumora_engine/plugins/PluginManager.h"
#include "lumora_engine/engine/PropertyStorage.h"
#include "lumora_engine_bridge/Models/LumoraTracktionPlugin.h"
#include "lumora_engine_bridge/Models/LumoraNodes/LumoraPitchShiftNode.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"
#include "lumora_engine_bridge/Models/TransportContextManager.h"

namespace lumora::bridge
{
void installNodeMakers()
{
    BridgeNodeFactory::getShared().setPitchShiftNodeMaker ([] (NodeID nodeId) -> std::shared_ptr<LumoraNodes::LumoraNode> {
        return std::make_shared<LumoraNodes::LumoraPitchShiftNode> ((unsigned int) nodeId);
    });

    // The builder keeps to the graph it is made for, and the caller owns it.
    BridgeNodeFactory::getShared().setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph& graph) -> std::unique_ptr<IUnifiedGraphBuilder> {
        return std::make_unique<TracktionUnifiedGraphBuilder> (graph);
    });
    TransportContextManager::installAsGraphDefault();

    // Each call makes a new SafeNodePlayer, so this maker never hands one player to two callers.
    LumoraTracktionPlugin::setNodePlayerMaker ([] { return std::make_unique<SafeNodePlayer>(); });
}

void registerEnginePluginTypes (lumora::engine::Engine& engine)
{
    LumoraTracktionPlugin::registerBuiltInTypes (engine.getPluginManager());
}

void installEngineServices()
{
    lumora::engine::PropertyStorage::setStoredFileCheck ([] (const juce::File& file) {
        Settings::makeStoredFileSafeToOpen (file);
    });
}
} // namespace lumora::bridge
