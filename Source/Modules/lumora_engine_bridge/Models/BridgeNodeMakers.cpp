#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"

#include "lumora_core/Models/NodeFactories.h"
#include "lumora_engine_bridge/Models/LumoraNodes/LumoraPitchShiftNode.h"

namespace lumora::bridge
{
void installNodeMakers()
{
    BridgeNodeFactory::getShared().setPitchShiftNodeMaker ([] (NodeID nodeId) -> std::shared_ptr<LumoraNodes::LumoraNode> {
        return std::make_shared<LumoraNodes::LumoraPitchShiftNode> ((unsigned int) nodeId);
    });
}
} // namespace lumora::bridge
