#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraTapProcessingCore.h"

#include <memory>

namespace LumoraNodes
{
/** The graph node of an analysis tap. It has no parameters of its own; the tap's
    analysis lives in its tap core, which the registry keeps for the node's id
    so that the processing graph and the tap's views read one and the same core. */
class LumoraTapVisualizationNode : public LumoraAudioNode
{
public:
    LumoraTapVisualizationNode (unsigned int id, const juce::String& typeName)
        : LumoraAudioNode (id, typeName, juce::AudioProcessorValueTreeState::ParameterLayout {}, false)
    {
    }

    /** Takes the core over, releasing the one held before. */
    void setTapCore (std::shared_ptr<LumoraTapProcessingCore> core) { tapCore = std::move (core); }
    const std::shared_ptr<LumoraTapProcessingCore>& getTapCore() const noexcept { return tapCore; }

private:
    std::shared_ptr<LumoraTapProcessingCore> tapCore;
};
} // namespace LumoraNodes
