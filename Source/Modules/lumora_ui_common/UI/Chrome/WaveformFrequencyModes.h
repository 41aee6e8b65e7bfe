#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace lumora
{
class ISettingsStore;
}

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

/** The mode of a stored value; a value outside the settings' range reads as Standard. */
WaveformDisplayComponent::FrequencyMode waveformFrequencyModeFromValue (int value);

/** The mode the user chose, from the settings store; Standard without a store. */
WaveformDisplayComponent::FrequencyMode waveformFrequencyModeFromSettings (const lumora::ISettingsStore* store);

/** Mode selectors list the modes in value order with item ids from 1: the id is the value plus one. */
int waveformFrequencyModeSelectorId (WaveformDisplayComponent::FrequencyMode mode);

/** The mode of a selector item id; an id outside 1..8 reads as Standard. */
WaveformDisplayComponent::FrequencyMode waveformFrequencyModeFromSelectorId (int itemId);
} // namespace LumoraUI
