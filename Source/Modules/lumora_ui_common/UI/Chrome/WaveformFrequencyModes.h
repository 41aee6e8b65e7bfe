#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The vocabulary of the waveform display's frequency colour modes: the values
    are stored in the settings and must not change. */
struct WaveformDisplayComponent
{
    enum class FrequencyMode
    {
        Standard = 0,
        Rainbow,
        Dark,
        Heat,
        Neon,
        Vintage,
        GoHawks,
        GoHawksThrowback
    };
};

namespace LumoraUI
{
/** The display texts of the modes, in the order of their values. */
const juce::StringArray& waveformFrequencyModeDisplayTexts();

/** The mode whose display text matches, ignoring letter case, spaces, "-" and "_". */
std::optional<WaveformDisplayComponent::FrequencyMode> waveformFrequencyModeFromDisplayText (const juce::String& text);
} // namespace LumoraUI
