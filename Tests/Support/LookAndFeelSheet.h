/*
 * Declares a component whose controls are public members, so a test can reach and change one
 * directly. It also answers as a column highlight source with fixed counts, which makes the
 * drawing repeatable.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "lumora_ui_common/UI/Chrome/IColumnHighlightSource.h"

namespace lumora::test
{
/** A 1280 x 800 sheet of every standard control in several states, for
    looking at a look and feel and for timing its drawing. */
class LookAndFeelSheet : public juce::Component, public lumora::ui::IColumnHighlightSource
{
public:
    LookAndFeelSheet();
    void paint (juce::Graphics& g) override;
    void resized() override;

    // With 4 of 10 entries selected, the sheet stands for a partial selection, neither none nor
    // all.
    int getTotalEntries() const override { return 10; }
    int getSelectedEntryCount() const override { return 4; }

    juce::TextButton idleButton { "Process batch" }, hoveredButton { "Hovered" }, pressedButton { "Pressed" },
        longButton { "A button with far too long a text" }, colourButton { "Own colour" };
    juce::ToggleButton toggleOn { "Loop playback" }, toggleOff { "Normalise" }, toggleTick { "Affirmative tick" };
    // Each bar keeps a reference to its double, so these must be declared before the bars and
    // outlive them.
    double progressZero = 0.0, progressHalf = 0.5, progressFull = 1.0;
    juce::ProgressBar barZero { progressZero }, barHalf { progressHalf }, barFull { progressFull };
    juce::TextEditor editor, errorEditor;
    juce::ComboBox comboEnabled, comboDisabled;
    juce::Label label { {}, "Output level" };
    juce::Slider horizontal, vertical { juce::Slider::LinearVertical, juce::Slider::NoTextBox },
        rotary { juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox }, disabledSlider;
    juce::TableHeaderComponent header;
    juce::GroupComponent group { {}, "Render settings" };
};
} // namespace lumora::test
