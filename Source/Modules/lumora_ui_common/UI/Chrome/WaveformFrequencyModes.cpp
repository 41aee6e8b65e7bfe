/*
 * Converts a waveform colour mode between its forms: display text, stored integer and selector
 * item id. Integers from the settings or a selector all pass through
 * waveformFrequencyModeFromValue, which holds the one range check.
 */
#include "lumora_ui_common/UI/Chrome/WaveformFrequencyModes.h"

#include "lumora_core/utils/ISettingsStore.h"
#include "lumora_core/utils/SettingsDefaults.h"

namespace
{
// Applied to both sides of a comparison, so "Vu Zedav - Throwback" and "vu_zedav_throwback" both
// become "vuzedavthrowback".
juce::String normalised (const juce::String& text)
{
    return text.toLowerCase().removeCharacters (" -_");
}
} // namespace

namespace LumoraUI
{
const juce::StringArray& waveformFrequencyModeDisplayTexts()
{
    // A text's index is cast straight to the enum, so the order here must follow the enum's
    // values.
    static const juce::StringArray texts { "Standard", "Rainbow", "Dark", "Heat", "Neon", "Vintage", "Vu Zedav", "Vu Zedav - Throwback" };
    return texts;
}

std::optional<WaveformDisplayComponent::FrequencyMode> waveformFrequencyModeFromDisplayText (const juce::String& text)
{
    const auto wanted = normalised (text);
    const auto& texts = waveformFrequencyModeDisplayTexts();
    for (int value = 0; value < texts.size(); ++value)
        if (normalised (texts[value]) == wanted)
            return static_cast<WaveformDisplayComponent::FrequencyMode> (value);
    // The modes' code names, which differ from their display texts.
    if (wanted == "gohawks")
        return WaveformDisplayComponent::FrequencyMode::GoHawks;
    if (wanted == "gohawksthrowback")
        return WaveformDisplayComponent::FrequencyMode::GoHawksThrowback;
    return std::nullopt;
}

WaveformDisplayComponent::FrequencyMode waveformFrequencyModeFromValue (int value)
{
    using namespace lumora::SettingsDefaults;
    // Casting an unchecked integer could yield a mode that does not exist, so anything outside the
    // limits becomes Standard.
    if (value < kWaveformColorModeMin || value > kWaveformColorModeMax)
        return WaveformDisplayComponent::FrequencyMode::Standard;
    return static_cast<WaveformDisplayComponent::FrequencyMode> (value);
}

WaveformDisplayComponent::FrequencyMode waveformFrequencyModeFromSettings (const lumora::ISettingsStore* store)
{
    if (store == nullptr)
        return waveformFrequencyModeFromValue (lumora::SettingsDefaults::kWaveformColorMode);
    return waveformFrequencyModeFromValue (store->getWaveformColorMode());
}

int waveformFrequencyModeSelectorId (WaveformDisplayComponent::FrequencyMode mode)
{
    // A JUCE combo box reserves id 0 for no selection, hence the shift by one: value 3 becomes id
    // 4.
    return static_cast<int> (mode) + 1;
}

WaveformDisplayComponent::FrequencyMode waveformFrequencyModeFromSelectorId (int itemId)
{
    // Compared before subtracting, so that the lowest int does not overflow.
    if (itemId < 1)
        return WaveformDisplayComponent::FrequencyMode::Standard;
    return waveformFrequencyModeFromValue (itemId - 1);
}
} // namespace LumoraUI
