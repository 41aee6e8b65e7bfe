/*
 * Keeps one message and draws it on a single line over a filled strip with a line along its top;
 * setting a message only stores it and asks for a repaint.
 */
#include "lumora_ui_common/UI/Chrome/StatusBarComponent.h"

#include "lumora_ui_common/UI/Chrome/FontManager.h"

namespace
{
// The bar's colours, kept together until the program's look and feel provides them.
struct StatusBarColours
{
    static juce::Colour background() { return juce::Colour (0xff1e1f22); }
    static juce::Colour topEdge() { return juce::Colour (0xff3a3c40); }
    static juce::Colour text() { return juce::Colour (0xffd8d8d8); }
};
constexpr int kTextInset = 8;
} // namespace

StatusBarComponent::StatusBarComponent()
{
    // Opaque means JUCE draws nothing behind the strip, so paint() must fill every pixel with a
    // solid colour.
    setOpaque (true);
}

void StatusBarComponent::setStatusMessage (const juce::String& message)
{
    statusMessage = message;
    repaint();
}

void StatusBarComponent::paint (juce::Graphics& g)
{
    g.fillAll (StatusBarColours::background());
    g.setColour (StatusBarColours::topEdge());
    g.drawHorizontalLine (0, 0.0f, (float) getWidth());
    g.setColour (StatusBarColours::text());
    // A height of 16 gives 11.2 px text; from 20 upwards it stays at 14.
    const auto height = juce::jmin (14.0f, (float) getHeight() * 0.7f);
    const auto typeface = FontManager::getInstance().getPixelTypeface();
    g.setFont (typeface != nullptr ? juce::Font (typeface).withHeight (height) : juce::Font (height));
    g.drawFittedText (statusMessage, getLocalBounds().reduced (kTextInset, 0), juce::Justification::centredLeft, 1);
}
