#pragma once

#include "lumora_core/Models/LumoraNodes/NormalizationParameters.h"

#include <juce_core/juce_core.h>

namespace LumoraNodes::NormalizationParameterIds
{
/** The parameter ids of the normalization node, shared by the node and its
    processing core (the table's ids as strings). */
inline const juce::String typeId (NormalizationParameters::type);
inline const juce::String targetId (NormalizationParameters::target);
inline const juce::String peakId (NormalizationParameters::peak);
inline const juce::String rmsId (NormalizationParameters::rms);
inline const juce::String lufsId (NormalizationParameters::lufs);

inline const juce::String* const parameterIds[] = { &typeId, &targetId, &peakId, &rmsId, &lufsId };
} // namespace LumoraNodes::NormalizationParameterIds
