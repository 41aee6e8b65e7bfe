#pragma once

#include <juce_core/juce_core.h>

namespace LumoraNodes::NormalizationParameterIds
{
/** The parameter ids of the normalization node, shared by the node and its
    processing core. */
inline const juce::String typeId ("normalizationType");
inline const juce::String targetId ("targetLoudness");
inline const juce::String peakId ("sourcePeak");
inline const juce::String rmsId ("sourceRMS");
inline const juce::String lufsId ("sourceLUFS");

inline const juce::String* const parameterIds[] = { &typeId, &targetId, &peakId, &rmsId, &lufsId };
} // namespace LumoraNodes::NormalizationParameterIds
