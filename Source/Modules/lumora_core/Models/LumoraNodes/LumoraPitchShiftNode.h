#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"

namespace LumoraNodes
{
/** The pitch-shift node. The graph model only creates it by id (through the
    engine node factory); its parameters and processing belong to the node type
    itself and are added with it. */
class LumoraPitchShiftNode : public LumoraAudioNode
{
public:
    explicit LumoraPitchShiftNode (unsigned int nodeIdToUse)
        : LumoraAudioNode (nodeIdToUse, "PitchShift", {}, false)
    {
    }

private:
    JUCE_DECLARE_NON_COPYABLE (LumoraPitchShiftNode)
};
} // namespace LumoraNodes
