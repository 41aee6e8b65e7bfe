#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

#include <cstddef>

/** The parameters of the band splitter, stored by its processing core (the
    node reads and writes the core's): the band count and one frequency per
    crossover position, "crossover0" the lowest. */
namespace LumoraNodes::BandSplitterParameters
{
namespace EP = EffectParameters;

inline constexpr const char* numBands = "numBands";

/** The crossover ids in position order. */
inline constexpr const char* crossoverIds[] = { "crossover0", "crossover1", "crossover2", "crossover3",
                                                "crossover4", "crossover5", "crossover6" };

/** Puts about 630 Hz at the middle of a crossover control's travel. */
inline constexpr float crossoverSkew = 0.229f;

/** A crossover position: 20 Hz to 20 kHz, its own default. */
constexpr EP::Spec crossover (std::size_t position, const char* name, float defaultValue) noexcept
{
    return { crossoverIds[position], name, 20.0f, 20000.0f, 0.0f, crossoverSkew, defaultValue, "Hz" };
}

inline constexpr EP::Spec table[] = {
    { numBands, "Number of Bands", 2.0f, 8.0f, 1.0f, 1.0f, 3.0f, "", EP::unsmoothed, EP::Kind::Integer },
    crossover (0, "Crossover 1 Frequency", 100.0f),
    crossover (1, "Crossover 2 Frequency", 350.0f),
    crossover (2, "Crossover 3 Frequency", 1000.0f),
    crossover (3, "Crossover 4 Frequency", 3000.0f),
    crossover (4, "Crossover 5 Frequency", 6000.0f),
    crossover (5, "Crossover 6 Frequency", 10000.0f),
    crossover (6, "Crossover 7 Frequency", 14000.0f),
};

inline constexpr const EP::Spec& bandCount = EP::entry (table, numBands);

/** The entry of a crossover position (0 = the lowest). */
constexpr const EP::Spec& crossoverAt (std::size_t position) noexcept
{
    return table[1 + position];
}

inline constexpr EP::CoreParameters core { table, false };
} // namespace LumoraNodes::BandSplitterParameters
