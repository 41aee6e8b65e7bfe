#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

/** The parameter of the channel splitter node and its processing core: the
    number of mono outputs, a float in whole steps that the node saves as
    "numOutputs" and the core as "numChannels". */
namespace LumoraNodes::ChannelSplitterParameters
{
namespace EP = EffectParameters;

inline constexpr const char* numOutputs = "numOutputs";
/** The core's id of the output count. */
inline constexpr const char* numChannels = "numChannels";

inline constexpr EP::Spec table[] = {
    { numOutputs, "Output Pins", 1.0f, 8.0f, 1.0f, 1.0f, 2.0f, "" },
};

inline constexpr const EP::Spec& outputCount = EP::entry (table, numOutputs);

inline constexpr EP::Spec coreTable[] = { EP::storedAs (outputCount, numChannels, "Num Channels") };

/** Both sides keep the step of the entry. */
inline constexpr EP::CoreParameters nodeLayout { table, false };
inline constexpr EP::CoreParameters core { coreTable, false };
} // namespace LumoraNodes::ChannelSplitterParameters
