#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

/** The parameters of the channel converter node and its processing core: the
    channel counts (stored by both) and the node's mono downmix choice. */
namespace LumoraNodes::ChannelConverterParameters
{
namespace EP = EffectParameters;

inline constexpr const char* inputChannels = "inputChannels";
inline constexpr const char* outputChannels = "outputChannels";
inline constexpr const char* monoDownmixMode = "monoDownmixMode";

inline constexpr bool nodeOnly = false;

inline constexpr EP::Spec table[] = {
    { inputChannels, "Input Channels", 1.0f, 64.0f, 1.0f, 1.0f, 2.0f, "", EP::unsmoothed, EP::Kind::Integer },
    { outputChannels, "Output Channels", 1.0f, 64.0f, 1.0f, 1.0f, 2.0f, "", EP::unsmoothed, EP::Kind::Integer },
    { monoDownmixMode, "Mono Downmix Mode", 0.0f, 4.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Choice,
      "Equal Power|Average|Left Only|Right Only|Full Sum", nodeOnly },
};

inline constexpr const EP::Spec& inputCount = EP::entry (table, inputChannels);
inline constexpr const EP::Spec& outputCount = EP::entry (table, outputChannels);

/** The core stores the counts only (the node's layout is the whole table). */
inline constexpr EP::CoreParameters core { table, false };
} // namespace LumoraNodes::ChannelConverterParameters
