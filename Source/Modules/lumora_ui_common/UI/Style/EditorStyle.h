#pragma once

#include "lumora_ui_common/UI/Style/NodeStyle.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

/** The shared retro look of node editors, parameter panels, picker popups and
    dialogs: named colours, the accent of a node type, drawing of the standard
    header and display wells, and factories and stylers of the common controls.
    Static functions on the message thread; the only state is the shared node
    style and the loading-dots palette, both built once. Text is drawn in the
    pixel font of the font manager. */
struct EditorStyle
{
    struct Colors
    {
        static const juce::Colour accent;              // equal to the palette accent
        static const juce::Colour border;              // zero lines and thin rules on dark displays
        static const juce::Colour groupLabel;          // dim captions, footers, axis labels
        static const juce::Colour popupSecondaryText;  // secondary rows and idle tabs of picker popups
        static const juce::Colour gainReduction;       // gain reduction and warnings (orange)
        static const juce::Colour retroGreen;          // positive text in retro displays
        static const juce::Colour gridMajor;
        static const juce::Colour gridMinor;
        static const juce::Colour comboBoxButtonBg;
        static const juce::Colour comboBoxButtonDownBg;
        static const juce::Colour comboBoxArrow;
    };

    /** Default metrics and default-theme colours, whatever theme the canvas uses. */
    static const NodeStyle& getSharedNodeStyle();
    static juce::Colour getAccentColourForNodeType (const juce::String& nodeType);
    static juce::Colour getAccentColourForNodeCategory (NodeStyle::NodeCategory category);
    /** Five colours symmetric about the accent: darker by 0.35, 0.15, the accent, 0.15, 0.35. */
    static const std::array<juce::Colour, 5>& getAccentLoadingDotsPalette();

    /** One line of text with extra pixels between letters, in the context's
        current font, ending in an ellipsis when it does not fit; the font is
        restored afterwards. An empty text draws nothing. */
    static void drawSpacedText (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area,
                                float letterSpacing, juce::Justification justification);

    static constexpr int standardHeaderHeight = 50;

    /** The 50 px black header with a 3 px accent line and an outlined, glowing title. */
    static void paintStandardHeader (juce::Graphics& g, int width, const juce::String& title, juce::Colour accent,
                                     float fontHeight);

    /** A well framed in black with a drop shadow and an optional upper-case caption. */
    static void paintRetroDisplayArea (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& caption,
                                       juce::Colour accent);

    /** A rotary knob without a text box; double-click returns to the default.
        With setDefaultSize it is 50 x 50, else its size is left to the caller. */
    static std::unique_ptr<juce::Slider> createKnob (const juce::String& name, float minimum, float maximum,
                                                     float defaultValue, bool setDefaultSize = true);
    /** A "BYPASS" button that toggles on each click. */
    static std::unique_ptr<juce::TextButton> createBypassButton();
    /** A caption named text + "Label". */
    static std::unique_ptr<juce::Label> createParamLabel (const juce::String& text);
    /** An empty live readout. */
    static std::unique_ptr<juce::Label> createValueLabel();

    static void applyRotarySliderStyle (juce::Slider& slider);
    static void styleKnobParamLabel (juce::Label& label, juce::Colour colour);
    static void styleGroupLabel (juce::Label& label);
    static void stylePopupFooterLabel (juce::Label& label);
    /** Sets the toggle state without a notification and the colours of an active or idle tab. */
    static void styleSegmentedTabButton (juce::Button& button, bool isActive);
    static void stylePopupTabButton (juce::Button& button);
    /** Scroll-bar colours set on the viewport and on both of its scroll bars. */
    static void stylePopupViewport (juce::Viewport& viewport);
};
