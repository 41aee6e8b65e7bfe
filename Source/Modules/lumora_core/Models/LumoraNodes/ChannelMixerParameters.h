#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

#include <cstddef>

/** The parameters of the channel mixer node: one linear gain per input pin,
    continuous from silence to four times (+12 dB), unity by default. A 0.01
    grid would turn -6 dB into 0.50 and every quiet gain below -46 dB into
    silence, and the decibel state would not round-trip. */
namespace LumoraNodes::ChannelMixerParameters
{
namespace EP = EffectParameters;

/** The gain ids in pin order. */
inline constexpr const char* gainIds[] = { "gain_0", "gain_1", "gain_2",  "gain_3",  "gain_4",  "gain_5",  "gain_6",  "gain_7",
                                           "gain_8", "gain_9", "gain_10", "gain_11", "gain_12", "gain_13", "gain_14", "gain_15" };

/** The gain of a pin (0 = the first), shown as "Gain 1" and up. */
constexpr EP::Spec pinGain (std::size_t pin, const char* name) noexcept
{
    return { gainIds[pin], name, 0.0f, 4.0f, 0.0f, 1.0f, 1.0f, "" };
}

inline constexpr EP::Spec table[] = {
    pinGain (0, "Gain 1"),   pinGain (1, "Gain 2"),   pinGain (2, "Gain 3"),   pinGain (3, "Gain 4"),
    pinGain (4, "Gain 5"),   pinGain (5, "Gain 6"),   pinGain (6, "Gain 7"),   pinGain (7, "Gain 8"),
    pinGain (8, "Gain 9"),   pinGain (9, "Gain 10"),  pinGain (10, "Gain 11"), pinGain (11, "Gain 12"),
    pinGain (12, "Gain 13"), pinGain (13, "Gain 14"), pinGain (14, "Gain 15"), pinGain (15, "Gain 16"),
};

inline constexpr std::size_t numPins = std::size (table);
} // namespace LumoraNodes::ChannelMixerParameters
