#pragma once

#include "lumora_core/Models/LumoraNodes/OfflineRenderPreparation.h"

#include <vector>

namespace LumoraNodes
{
/** The outcome of the offline-render preparation of one render's graph, one
    node outcome per entry in the order the preparation produced them. */
struct OfflineRenderAggregateResult
{
    bool success = true;
    bool cancelled = false;
    bool mutatedRenderState = false;
    juce::String errorMessage;
    std::vector<OfflineRenderPreparationResult> nodeResults;
};
} // namespace LumoraNodes
