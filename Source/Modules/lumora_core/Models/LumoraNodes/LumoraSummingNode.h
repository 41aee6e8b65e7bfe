#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

namespace LumoraNodes
{
/** The summing node: adds its inputs. The graph model only recognises the
    node's kind (it chooses the input slot of each new connection, at most 16);
    the summing itself is the node type's own. */
class LumoraSummingNode : public LumoraAudioNode
{
public:
    static constexpr int maxInputs = 16;

    explicit LumoraSummingNode (unsigned int nodeId)
        : LumoraAudioNode (nodeId, "Summing", {}, false)
    {
    }

private:
    JUCE_DECLARE_NON_COPYABLE (LumoraSummingNode)
};
} // namespace LumoraNodes
