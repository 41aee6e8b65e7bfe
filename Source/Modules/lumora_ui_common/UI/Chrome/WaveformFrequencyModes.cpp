#include "lumora_ui_common/UI/Chrome/WaveformFrequencyModes.h"

namespace
{
juce::String normalised (const juce::String& text)
{
    return text.toLowerCase().removeCharacters (" -_");
}
} // namespace

namespace LumoraUI
{
const juce::StringArray& waveformFrequencyModeDisplayTexts()
{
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
} // namespace LumoraUI
