/*
 * Supplies the colours, the header and well painting, and the control factories that give editors
 * and popups one look. Accents come from a default NodeStyle, by type name or directly by
 * category. The factories create a control, style it and hand ownership to the caller, while the
 * stylers change a control the caller already owns; createKnob runs applyRotarySliderStyle on its
 * new slider. The painters leave the font and colour of the Graphics context changed, apart from
 * drawSpacedText, which puts the font back.
 */
#include "lumora_ui_common/UI/Style/EditorStyle.h"

#include "lumora_ui_common/UI/Chrome/FontManager.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

const juce::Colour EditorStyle::Colors::accent { 0xff6fcbff };
const juce::Colour EditorStyle::Colors::border { 0xff333333 };
const juce::Colour EditorStyle::Colors::groupLabel { 0xff555555 };
const juce::Colour EditorStyle::Colors::popupSecondaryText { 0xff666666 };
const juce::Colour EditorStyle::Colors::gainReduction { 0xffff6b35 };
const juce::Colour EditorStyle::Colors::retroGreen { 0xff32cd32 };
const juce::Colour EditorStyle::Colors::gridMajor { 0x40ffffff };
const juce::Colour EditorStyle::Colors::gridMinor { 0x20ffffff };
const juce::Colour EditorStyle::Colors::comboBoxButtonBg { 0xff111111 };
const juce::Colour EditorStyle::Colors::comboBoxButtonDownBg { 0xff2a2a2a };
const juce::Colour EditorStyle::Colors::comboBoxArrow { 0xff555555 };

namespace
{
juce::Font pixelFont (float height)
{
    return FontManager::getInstance().getPixelFont (height);
}
} // namespace

const NodeStyle& EditorStyle::getSharedNodeStyle()
{
    static const NodeStyle style;
    return style;
}

juce::Colour EditorStyle::getAccentColourForNodeType (const juce::String& nodeType)
{
    // getColorScheme answers the fallback scheme for a category missing from the map.
    return getSharedNodeStyle().getColorScheme (nodeType).accent;
}

juce::Colour EditorStyle::getAccentColourForNodeCategory (NodeStyle::NodeCategory category)
{
    const auto& style = getSharedNodeStyle();
    // getColorScheme takes a type name, so the category look-up with its fallback is repeated
    // here. The style is const, which rules out operator[], as that would insert a missing key.
    const auto found = style.categorySchemes.find (category);
    return found != style.categorySchemes.end() ? found->second.accent : style.fallbackScheme.accent;
}

const std::array<juce::Colour, 5>& EditorStyle::getAccentLoadingDotsPalette()
{
    // Built on first use, when Colors::accent already has its value. darker divides each channel
    // by one plus the amount, so the accent's red of 111 goes 82, 96, 111, 96, 82 across the five
    // dots.
    static const std::array<juce::Colour, 5> palette { Colors::accent.darker (0.35f), Colors::accent.darker (0.15f),
                                                       Colors::accent, Colors::accent.darker (0.15f),
                                                       Colors::accent.darker (0.35f) };
    return palette;
}

void EditorStyle::drawSpacedText (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area,
                                  float letterSpacing, juce::Justification justification)
{
    if (text.isEmpty())
        return;

    const auto original = g.getCurrentFont();
    const auto height = original.getHeight();
    // JUCE takes kerning as a fraction of the font height, hence the division: 4 pixels at height
    // 16 give 0.25. A zero height would divide by zero, so such text is drawn without spacing.
    const bool spaced = letterSpacing != 0.0f && height > 0.0f;
    if (spaced)
        g.setFont (original.withExtraKerningFactor (letterSpacing / height));
    g.drawText (text, area.toNearestIntEdges(), justification, true);
    if (spaced)
        g.setFont (original);
}

// Paints from back to front, so the order of the passes matters: an outline drawn after the face
// would cover its edges. The title is centred over the full 50 pixels, accent line included.
void EditorStyle::paintStandardHeader (juce::Graphics& g, int width, const juce::String& title, juce::Colour accent,
                                       float fontHeight)
{
    const auto h = (float) standardHeaderHeight;
    const auto w = (float) width;
    g.setColour (juce::Colours::black);
    g.fillRect (0, 0, width, standardHeaderHeight);
    g.setColour (accent);
    g.fillRect (0, standardHeaderHeight - 3, width, 3);

    g.setFont (pixelFont (fontHeight));
    constexpr float spacing = 4.0f;
    // Glow below and to the right, a one-pixel black outline, then the face.
    g.setColour (juce::Colour (0x73fe8ac9));
    drawSpacedText (g, title, { 4.0f, 4.0f, w, h }, spacing, juce::Justification::centred);
    g.setColour (juce::Colours::black);
    // The title is stamped at the eight neighbouring offsets; the diagonals close the corners of
    // the outline.
    static constexpr int offsets[8][2] = { { -1, 0 }, { 1, 0 }, { 0, -1 }, { 0, 1 }, { -1, -1 }, { 1, -1 }, { -1, 1 }, { 1, 1 } };
    for (const auto& d : offsets)
        drawSpacedText (g, title, { (float) d[0], (float) d[1], w, h }, spacing, juce::Justification::centred);
    g.setColour (accent.brighter (0.3f));
    drawSpacedText (g, title, { 0.0f, 0.0f, w, h }, spacing, juce::Justification::centred);
}

// The shadow reaches 3 pixels beyond the right and bottom edges of the area, so the caller has to
// leave that margin or it is clipped. The frame is drawn inwards and takes 3 pixels from each side
// of the well.
void EditorStyle::paintRetroDisplayArea (juce::Graphics& g, juce::Rectangle<int> area, const juce::String& caption,
                                         juce::Colour accent)
{
    g.setColour (juce::Colours::black);
    g.fillRect (area.translated (3, 3));
    g.setColour (juce::Colour (0xff0a0a0a));
    g.fillRect (area);
    g.setColour (juce::Colours::black);
    g.drawRect (area, 3);

    if (caption.isEmpty())
        return;
    // The cast selects withAlpha's byte overload, as the float one expects 0 to 1; 0x66 is 40 %
    // opacity.
    g.setColour (accent.withAlpha ((juce::uint8) 0x66));
    g.setFont (pixelFont (9.0f));
    // The clamps keep a tiny area from giving negative sizes: a well of 100 x 30 has a caption box
    // of 88 x 12, one of 10 x 6 a box of 0 x 0.
    const juce::Rectangle<int> captionArea (area.getX() + 6, area.getY() + 4, juce::jmax (area.getWidth() - 12, 0),
                                            juce::jmin (juce::jmax (area.getHeight() - 8, 0), 12));
    g.drawText (caption.toUpperCase(), captionArea, juce::Justification::topLeft, true);
}

std::unique_ptr<juce::Slider> EditorStyle::createKnob (const juce::String& name, float minimum, float maximum,
                                                       float defaultValue, bool setDefaultSize)
{
    auto knob = std::make_unique<juce::Slider> (name);
    applyRotarySliderStyle (*knob);
    knob->setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    // The range comes before the value, because setValue clamps to the range in force. An interval
    // of 0 leaves the steps continuous.
    knob->setRange (minimum, maximum, 0.0);
    // Listeners are told later from the message loop, so one added right after this function
    // returns still hears of the default. No message is sent if the slider already stands at that
    // value.
    knob->setValue (defaultValue, juce::sendNotificationAsync);
    knob->setDoubleClickReturnValue (true, defaultValue);
    if (setDefaultSize)
        knob->setSize (50, 50);
    return knob;
}

std::unique_ptr<juce::TextButton> EditorStyle::createBypassButton()
{
    auto button = std::make_unique<juce::TextButton> ("BYPASS");
    button->setButtonText ("BYPASS");
    button->setClickingTogglesState (true);
    button->setColour (juce::TextButton::buttonOnColourId, Colors::accent.withAlpha ((juce::uint8) 0x4c));
    return button;
}

std::unique_ptr<juce::Label> EditorStyle::createParamLabel (const juce::String& text)
{
    auto label = std::make_unique<juce::Label> (text + "Label", text);
    label->setJustificationType (juce::Justification::centred);
    label->setColour (juce::Label::textColourId, LumoraLookAndFeel::textDimmed);
    label->setFont (pixelFont (10.0f));
    return label;
}

std::unique_ptr<juce::Label> EditorStyle::createValueLabel()
{
    auto label = std::make_unique<juce::Label>();
    label->setJustificationType (juce::Justification::centred);
    label->setColour (juce::Label::textColourId, LumoraLookAndFeel::textLight);
    label->setFont (pixelFont (12.0f).boldened());
    return label;
}

// Leaves range and value alone, so it also suits a slider already in use. Angles run clockwise
// from twelve o'clock: 7/6 pi is 210 degrees and 17/6 pi is 510, that is 150 plus a full turn,
// because the end must be greater than the start for the sweep to run over the top.
void EditorStyle::applyRotarySliderStyle (juce::Slider& slider)
{
    slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setColour (juce::Slider::rotarySliderFillColourId, Colors::accent);
    slider.setColour (juce::Slider::rotarySliderOutlineColourId, Colors::border);
    slider.setColour (juce::Slider::thumbColourId, juce::Colours::white);
    slider.setColour (juce::Slider::textBoxTextColourId, LumoraLookAndFeel::textLight);
    slider.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    slider.setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    // A 300-degree sweep from seven o'clock to five o'clock.
    slider.setRotaryParameters (juce::MathConstants<float>::pi * 7.0f / 6.0f,
                                juce::MathConstants<float>::pi * 17.0f / 6.0f, true);
}

void EditorStyle::styleKnobParamLabel (juce::Label& label, juce::Colour colour)
{
    // withAlpha replaces the alpha of the given colour, so the label is about 70 % opaque (0xb2)
    // even for a translucent argument.
    label.setColour (juce::Label::textColourId, colour.withAlpha ((juce::uint8) 0xb2));
    label.setFont (pixelFont (10.0f));
    label.setJustificationType (juce::Justification::centred);
}

void EditorStyle::styleGroupLabel (juce::Label& label)
{
    label.setColour (juce::Label::textColourId, Colors::groupLabel);
    label.setFont (pixelFont (9.0f));
    label.setJustificationType (juce::Justification::centred);
}

void EditorStyle::stylePopupFooterLabel (juce::Label& label)
{
    label.setColour (juce::Label::textColourId, Colors::groupLabel);
    label.setFont (pixelFont (8.0f));
    label.setJustificationType (juce::Justification::centred);
}

// Styles one button and knows nothing of its neighbours, so a change of selection needs a call for
// the old tab and one for the new.
void EditorStyle::styleSegmentedTabButton (juce::Button& button, bool isActive)
{
    // Without a notification, a listener that restyles the tabs is not called again from here.
    button.setToggleState (isActive, juce::dontSendNotification);
    button.setColour (juce::TextButton::buttonColourId, isActive ? Colors::accent : LumoraLookAndFeel::backgroundDark);
    button.setColour (juce::TextButton::buttonOnColourId, Colors::accent);
    button.setColour (juce::TextButton::textColourOffId, isActive ? LumoraLookAndFeel::textLight : LumoraLookAndFeel::textDimmed);
    button.setColour (juce::TextButton::textColourOnId, LumoraLookAndFeel::textLight);
    // The look and feel draws a button's own colours only when it is asked to.
    button.getProperties().set ("lumoraUseColourIds", true);
    button.repaint();
}

// The text colours are tied to the toggle state, so one call is enough and the caller then just
// switches that state; styleSegmentedTabButton has to be called again on a change.
void EditorStyle::stylePopupTabButton (juce::Button& button)
{
    button.setColour (juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    button.setColour (juce::TextButton::textColourOnId, Colors::accent);
    button.setColour (juce::TextButton::textColourOffId, Colors::popupSecondaryText);
}

void EditorStyle::stylePopupViewport (juce::Viewport& viewport)
{
    // The toolkit's scroll bars read their colours from themselves, not from
    // the viewport, so both carry them.
    for (juce::Component* c : { static_cast<juce::Component*> (&viewport), static_cast<juce::Component*> (&viewport.getVerticalScrollBar()),
                                static_cast<juce::Component*> (&viewport.getHorizontalScrollBar()) })
    {
        // Both bars exist even while hidden, so one that appears later already has these colours.
        c->setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xff444444));
        c->setColour (juce::ScrollBar::trackColourId, juce::Colour (0xff111111));
    }
}
