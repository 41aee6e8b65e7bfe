/*
 * Builds a fixed picture of common controls, with states that normally need a mouse or user input
 * set in code. The constructor adds the member controls as children and gives them their state,
 * paint fills the background, and resized places them at constant coordinates. The sheet does not
 * set its own size, so its owner has to do that before anything is laid out.
 */
#include "Support/LookAndFeelSheet.h"

namespace lumora::test
{
LookAndFeelSheet::LookAndFeelSheet()
{
    // Opaque is a promise to cover the whole area, which paint keeps by filling it; JUCE then need
    // not draw what lies behind.
    setOpaque (true);
    for (auto* c : std::initializer_list<juce::Component*> { &idleButton, &hoveredButton, &pressedButton, &longButton, &colourButton,
                                                             &toggleOn, &toggleOff, &toggleTick, &barZero, &barHalf, &barFull,
                                                             &editor, &errorEditor, &comboEnabled, &comboDisabled, &label,
                                                             &horizontal, &vertical, &rotary, &disabledSlider, &header, &group })
        addAndMakeVisible (c);

    // The hover and pressed looks are forced here, so no real pointer is needed.
    hoveredButton.setState (juce::Button::buttonOver);
    pressedButton.setState (juce::Button::buttonDown);
    // Custom properties like this one mean nothing to JUCE itself; they are there for a look and
    // feel that reads them. The colours below are set on this button alone.
    colourButton.getProperties().set ("lumoraUseColourIds", true);
    colourButton.setColour (juce::TextButton::buttonColourId, juce::Colour (0xff6fcbff));
    colourButton.setColour (juce::TextButton::textColourOffId, juce::Colour (0xff1a1a1a));
    toggleOn.setToggleState (true, juce::dontSendNotification);
    toggleTick.setToggleState (true, juce::dontSendNotification);
    toggleTick.getProperties().set ("lumoraAffirmativeTick", true);
    // Replaces the percentage that the other two bars show by default.
    barHalf.setTextToDisplay ("Rendering 5 of 10");
    editor.setText ("Kick_01.wav", false);
    errorEditor.setText ("{name}_{unknown}", false);
    errorEditor.getProperties().set ("lumoraErrorState", true);
    for (auto* combo : { &comboEnabled, &comboDisabled })
    {
        combo->addItem ("Wave 24-bit", 1);
        combo->addItem ("FLAC", 2);
        // Item IDs start at 1 because JUCE uses 0 for no selection.
        combo->setSelectedId (1, juce::dontSendNotification);
    }
    comboDisabled.setEnabled (false);
    for (auto* slider : { &horizontal, &disabledSlider })
    {
        slider->setSliderStyle (juce::Slider::LinearHorizontal);
        slider->setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        slider->setRange (0.0, 1.0);
        // In a range of 0 to 1 this puts both thumbs at 60 percent, so the enabled and disabled
        // looks can be compared at the same position.
        slider->setValue (0.6, juce::dontSendNotification);
    }
    disabledSlider.setEnabled (false);
    vertical.setRange (0.0, 1.0);
    vertical.setValue (0.3, juce::dontSendNotification);
    rotary.setRange (0.0, 1.0);
    rotary.setValue (0.7, juce::dontSendNotification);
    // Column IDs must not be 0. The widths 40, 220, 120 and 120 add up to 500, the width that
    // resized gives the header.
    header.addColumn ({}, 1, 40);
    header.addColumn ("File name", 2, 220);
    header.addColumn ("Length", 3, 120);
    header.addColumn ("Format", 4, 120);
    // Sorts by the "File name" column, forwards, so that its sort arrow is drawn.
    header.setSortColumnId (2, true);
}

void LookAndFeelSheet::paint (juce::Graphics& g)
{
    g.fillAll (findColour (juce::ResizableWindow::backgroundColourId));
}

void LookAndFeelSheet::resized()
{
    // Positions ignore the actual size. The furthest right edge is barFull at 40 + 640 + 300 = 980
    // and the lowest is the group at 530 + 220 = 750, so the 1280 x 800 sheet holds them all.
    const int left = 40;
    idleButton.setBounds (left, 40, 160, 32);
    hoveredButton.setBounds (left + 180, 40, 160, 32);
    pressedButton.setBounds (left + 360, 40, 160, 32);
    longButton.setBounds (left + 540, 40, 160, 32);
    colourButton.setBounds (left + 720, 40, 160, 32);
    toggleOn.setBounds (left, 100, 220, 24);
    toggleOff.setBounds (left + 240, 100, 220, 24);
    toggleTick.setBounds (left + 480, 100, 220, 24);
    barZero.setBounds (left, 150, 300, 22);
    barHalf.setBounds (left + 320, 150, 300, 22);
    barFull.setBounds (left + 640, 150, 300, 22);
    editor.setBounds (left, 200, 300, 28);
    errorEditor.setBounds (left + 320, 200, 300, 28);
    comboEnabled.setBounds (left, 250, 220, 28);
    comboDisabled.setBounds (left + 240, 250, 220, 28);
    label.setBounds (left + 480, 250, 220, 28);
    horizontal.setBounds (left, 310, 300, 30);
    disabledSlider.setBounds (left + 320, 310, 300, 30);
    vertical.setBounds (left + 640, 300, 40, 140);
    rotary.setBounds (left + 720, 300, 120, 120);
    header.setBounds (left, 470, 500, 28);
    group.setBounds (left, 530, 600, 220);
}
} // namespace lumora::test
