#pragma once

#include "lumora_core/Models/NodeGraphTypes.h"

namespace LumoraNodes
{
/** A node that reads its input from one particular node of the graph. */
class InputProvider
{
public:
    virtual ~InputProvider() = default;

    /** Id of the node that feeds this node's input; 0 when none. */
    virtual NodeID getInputNodeId() const = 0;
};
} // namespace LumoraNodes
