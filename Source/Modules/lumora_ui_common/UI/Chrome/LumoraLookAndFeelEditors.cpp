// Text editors, popup menus, combo boxes and labels of the look and feel.
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

#include "lumora_engine_bridge/Models/FrequencyAnalyzer.h"
#include "lumora_ui_common/UI/Chrome/WaveformFrequencyModes.h"

namespace
{
const juce::Colour kErrorFrame { 0xffff4444 };
const juce::Colour kComboEnabled { 0xff0a0a0a };
const juce::Colour kComboDisabled { 0xff090909 };
// This is a reference and not a copy, so the colour is read when a combo box is drawn. A copy
// would be taken during static initialisation, whose order across translation units isn't fixed.
const juce::Colour& kComboButtonDown = LumoraLookAndFeel::gradientBlueStart;
const juce::Colour kComboButton { 0xff111111 };
const juce::Colour kComboArrow { 0xff555555 };

/** The font height of a text component of this height. */
float textHeightFor (int componentHeight)
{
    // A component 15 high gets a 12 point font. From a height of 20 upwards the cap of 16 applies,
    // and a height of 1 or less, as before layout, gets 14 so that the font doesn't collapse to
    // nothing.
    return componentHeight > 1 ? juce::jmin (0.8f * (float) componentHeight, 16.0f) : 14.0f;
}
} // namespace

// The editor's own background colour counts only when its "lumoraUseColourIds" flag is set.
// Without the flag the shared content colour is painted and a colour set on the editor has no
// effect.
void LumoraLookAndFeel::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.setColour (hasDrawingFlag (editor, "lumoraUseColourIds") ? editor.findColour (juce::TextEditor::backgroundColourId) : contentBackground);
    g.fillRect (0, 0, width, height);
}

// The frame is built up in layers, with later ones painted over earlier ones: the plain border,
// the regex strip, then either the error frame or the focus ring. Changing the order changes which
// state the user sees.
void LumoraLookAndFeel::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.setColour (hasDrawingFlag (editor, "lumoraUseColourIds") ? editor.findColour (juce::TextEditor::outlineColourId) : darkBlue);
    g.drawRect (0, 0, width, height, 2);

    // The strip lies on the same two bottom rows as the border, and its alpha of 0x66 (40%) lets
    // the border show through. In the error state the opaque error frame covers it.
    if (hasDrawingFlag (editor, "regexModeActive"))
    {
        g.setColour (accentBlue.withAlpha ((juce::uint8) 0x66));
        g.fillRect (0, height - 2, width, 2);
    }

    if (hasDrawingFlag (editor, "lumoraErrorState"))
    {
        g.setColour (kErrorFrame);
        g.drawRect (0, 0, width, height, 2);
        // Leaving here gives the error frame priority: a focused editor with an error doesn't get
        // its focus ring.
        return;
    }

    // The ring is opt-in. An editor without this property yields a void value and gets no ring
    // even when focused.
    const auto ring = editor.getProperties().getWithDefault ("lumoraFocusRingColour", juce::var());
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    // Keyboard focus may sit on a component nested inside the editor, so descendants count as well
    // as the editor itself. Nothing may have the focus at all, hence the null test before the
    // comparison.
    if (! ring.isVoid() && focused != nullptr && (focused == &editor || editor.isParentOf (focused)))
    {
        // An opaque ARGB value doesn't fit a signed 32-bit integer: 0xff112233 is 4279312947. It
        // is therefore read as 64 bits and then narrowed to the unsigned 32 bits that the colour
        // takes.
        g.setColour (juce::Colour ((juce::uint32) static_cast<juce::int64> (ring)));
        g.drawRect (0, 0, width, height, 2);
    }
}

void LumoraLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.setColour (panelBackground);
    g.fillRect (0, 0, width, height);
    g.setColour (darkBlue);
    // The frame is one pixel thick, the same as the border getPopupMenuBorderSize reserves. Change
    // the two together, or items will cover the frame or leave a gap beside it.
    g.drawRect (0, 0, width, height, 1);
}

// The row is laid out from left to right with left and innerW as a cursor. Swatch, icon and tick
// each take a slot by moving left forward and shrinking innerW by the same amount, so the right
// edge stays put and the text gets what remains. A new element has to update both values.
void LumoraLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool,
                                           bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                                           const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                           const juce::Colour* textColour)
{
    const int x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    int innerW = juce::jmax (w - 4, 0);
    const int innerH = juce::jmax (h - 4, 0);
    int left = x + 2;
    const int top = y + 2;

    if (isSeparator)
    {
        // The line is inset five pixels more than the row's content on each side. A row 100 wide
        // gives a length of 86 starting at x + 7, and a row of 14 or less gives a length of zero.
        const int length = juce::jmax (w - 4, 10) - 10;
        g.setColour (darkBlue.withAlpha ((juce::uint8) 0x4c));
        g.fillRect (left + innerW / 2 - length / 2, top + innerH / 2, length, 1);
        return;
    }

    if (isHighlighted)
    {
        g.setColour (getPalette().accent.withAlpha ((juce::uint8) 0x33));
        g.fillRoundedRectangle (juce::Rectangle<int> (left, top, innerW, innerH).toFloat(), 2.0f);
    }

    // A row gets a colour swatch purely because its text is recognised as a frequency mode.
    // Rewording such a menu entry without the matching lookup loses the swatch.
    if (const auto mode = LumoraUI::waveformFrequencyModeFromDisplayText (text))
    {
        // In a row 100 wide and 24 high the slot is 50 and the swatch inside it 42 by 12. After
        // the gap of 8, the text starts at x + 60 with 38 pixels left.
        const int swatch = juce::jmin (innerW, 50);
        const auto gw = (float) juce::jmax (swatch - 8, 0);
        const auto gh = (float) (juce::jmax (h - 4, 8) - 8);
        const auto sx = (float) (x + 6), sy = (float) (y + 6);
        // A default-constructed gradient isn't ready for use: its points, its type and its colour
        // stops, including one at 0.0, have to be filled in first.
        juce::ColourGradient gradient;
        gradient.point1 = { sx, sy };
        gradient.point2 = { sx + gw, sy };
        gradient.isRadial = false;
        if (*mode == WaveformDisplayComponent::FrequencyMode::Standard)
        {
            gradient.addColour (0.0, juce::Colours::lightblue);
            gradient.addColour (1.0, juce::Colours::lightblue.darker (0.15f));
        }
        else
        {
            // The mode's colour curve is sampled at five places and blended linearly in between,
            // so the swatch approximates the curve.
            for (const auto position : { 0.0f, 0.25f, 0.5f, 0.75f, 1.0f })
                gradient.addColour (position, FrequencyAnalyzer::getColorForModePosition (static_cast<int> (*mode), position, 1.0f));
        }
        const juce::Rectangle<float> swatchArea (sx, sy, gw, gh);
        g.setGradientFill (gradient);
        g.fillRoundedRectangle (swatchArea, 3.0f);
        g.setColour (textLight.withAlpha ((juce::uint8) 0x4c));
        g.drawRoundedRectangle (swatchArea, 3.0f, 1.0f);
        // Limiting the gap to what is left after the slot keeps innerW from going negative in a
        // narrow row. The icon and tick slots do the same.
        const int gap = juce::jmin (innerW - swatch, 8);
        left += swatch + gap;
        innerW -= swatch + gap;
    }

    if (icon != nullptr)
    {
        const int slot = juce::jmin (innerW, 20);
        // The box is 20 high and centred on the row: with h = 24 it runs from y + 2 to y + 22.
        const juce::Rectangle<float> box ((float) left, (float) (y + innerH / 2 - 8), (float) slot, 20.0f);
        const auto bounds = icon->getDrawableBounds();
        // Empty bounds would make the scale below divide by zero, so such an icon is drawn without
        // a transform.
        if (bounds.isEmpty())
        {
            icon->draw (g, 1.0f);
        }
        else
        {
            // The cap of 1 means icons are shrunk but not enlarged. A 40 by 20 icon in a 20 by 20
            // box is scaled by 0.5 to 20 by 10 and then centred.
            const auto scale = juce::jmin (1.0f, juce::jmin (box.getWidth() / bounds.getWidth(), box.getHeight() / bounds.getHeight()));
            const auto placed = box.withSizeKeepingCentre (bounds.getWidth() * scale, bounds.getHeight() * scale);
            // The order matters: the drawable's own origin is moved to zero first, so that scaling
            // doesn't shift it, and only then is it moved to its place.
            icon->draw (g, 1.0f, juce::AffineTransform::translation (-bounds.getX(), -bounds.getY()).scaled (scale).translated (placed.getX(), placed.getY()));
        }
        const int gap = juce::jmin (innerW - slot, 5);
        left += slot + gap;
        innerW -= slot + gap;
    }

    if (isTicked)
    {
        const int slot = juce::jmin (innerW, 20);
        // The tick grows with the row. With a slot of 20 and h = 30 it is 6 wide and goes from y +
        // 15 down to y + 19 and up to y + 11.
        const auto tw = (float) juce::jmax (slot - 14, 0);
        const auto th = (float) juce::jmax (h - 18, 0);
        const auto lx = (float) left, fy = (float) y;
        juce::Path tick;
        tick.startNewSubPath (lx + 7.0f, fy + 9.0f + th / 2.0f);
        tick.lineTo (lx + 7.0f + tw / 2.0f, fy + 7.0f + th);
        tick.lineTo (lx + 7.0f + tw, fy + 11.0f);
        g.setColour (getPalette().positive);
        g.strokePath (tick, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
        const int gap = juce::jmin (innerW - slot, 5);
        left += slot + gap;
        innerW -= slot + gap;
    }

    const juce::Rectangle<int> textArea (left, top, innerW, innerH);
    // A colour passed in by the caller wins over the highlight colour.
    g.setColour (textColour != nullptr ? *textColour : isHighlighted ? textLight : textDimmed);
    g.setFont (getPopupMenuFont());
    g.drawText (text.toUpperCase(), textArea, juce::Justification::centredLeft, true);

    if (shortcutKeyText.isNotEmpty())
    {
        g.setColour (textDimmed);
        g.drawText (shortcutKeyText, textArea, juce::Justification::centredRight, true);
    }

    if (hasSubMenu)
    {
        // The arrow is measured back from the row's right edge, so the slots on the left don't
        // move it. In a full slot of 20 it starts 13 pixels before that edge and is 6 wide; a slot
        // of 14 or less flattens it to a vertical line.
        const int a = juce::jmin (innerW, 20);
        const auto ax = (float) (left + innerW - a + 7);
        const auto ay = (float) (y + 9);
        const auto ah = (float) juce::jmax (h - 18, 0);
        juce::Path arrow;
        arrow.startNewSubPath (ax, ay);
        arrow.lineTo (ax + (float) (juce::jmax (a, 14) - 14), ay + ah / 2.0f);
        arrow.lineTo (ax, ay + ah);
        g.setColour (textDimmed);
        g.strokePath (arrow, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
    }
}

void LumoraLookAndFeel::drawPopupMenuSectionHeader (juce::Graphics& g, const juce::Rectangle<int>& area, const juce::String& sectionName)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.setColour (accentBlue);
    g.setFont (getPopupMenuFont());
    g.drawText (sectionName.toUpperCase(), juce::Rectangle<int> (area.getX() + 8, area.getY(), juce::jmax (area.getWidth() - 16, 0), juce::jmax (area.getHeight(), 0)),
                juce::Justification::centredLeft, true);
    g.setColour (accentBlue.withAlpha ((juce::uint8) 0x4c));
    // The underline takes the last pixel row of the area and has the same inset of 8 as the title.
    g.fillRect (area.getX() + 8, area.getBottom() - 1, area.getWidth() - 16, 1);
}

juce::Font LumoraLookAndFeel::getPopupMenuFont()
{
    return juce::Font (14.0f);
}

juce::Font LumoraLookAndFeel::getMenuBarFont (juce::MenuBarComponent&, int, const juce::String&)
{
    return juce::Font (16.0f);
}

int LumoraLookAndFeel::getPopupMenuBorderSize()
{
    return 1;
}

// The button's x and y are ignored. It is taken to sit against the right edge, so only its width
// and height shape the drawing.
void LumoraLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int buttonW,
                                      int buttonH, juce::ComboBox& box)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.setColour (juce::Colours::black);
    g.fillRect (2, 2, width, height);
    g.setColour (box.isEnabled() ? kComboEnabled : kComboDisabled);
    g.fillRect (0, 0, width, height);
    g.setColour (juce::Colours::black);
    g.drawRect (0, 0, width, height, 2);

    g.setColour (isButtonDown ? kComboButtonDown : kComboButton);
    // The button is painted after the frame and is inset by two pixels so that the frame stays
    // visible around it.
    g.fillRect (width - buttonW + 2, 2, juce::jmax (buttonW - 4, 0), juce::jmax (height - 4, 0));

    // The arrow is sized by the button's shorter side. A 30 by 24 button gives s = 24, q = 6 and
    // half = 12: a base 12 wide, six pixels above the middle, with the tip six pixels below it.
    const int s = juce::jmin (buttonW, buttonH);
    const int cx = width - buttonW + buttonW / 2;
    const int q = s / 4;
    const int half = s / 2;
    juce::Path arrow;
    arrow.addTriangle ((float) (cx - q), (float) (height / 2 - q), (float) (cx - q + half), (float) (height / 2 - q),
                       (float) cx, (float) (height / 2 - q + half));
    g.setColour (kComboArrow);
    g.fillPath (arrow);
}

juce::Font LumoraLookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    return juce::Font (textHeightFor (box.getHeight()));
}

void LumoraLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The label starts 5 pixels in and leaves 25 on the right: in a box 120 wide it covers 5 to
    // 95.
    label.setBounds (5, 0, juce::jmax (box.getWidth() - 30, 0), juce::jmax (box.getHeight(), 0));
    // This sets the label's own font. drawLabel doesn't use it for painting, as it takes its font
    // from getLabelFont.
    const auto height = juce::jmin (0.7f * (float) box.getHeight(), 16.0f);
    const auto font = heldTypeface != nullptr ? getFont (height) : juce::Font (height, juce::Font::bold);
    if (label.getFont() != font)
        label.setFont (font);
    // The label's text stays as set (the box's value, or what the user typed):
    // drawLabel upper-cases a combo box's text as it draws it.
}

void LumoraLookAndFeel::drawLabel (juce::Graphics& g, juce::Label& label)
{
    // Only a combo box's label at rest is drawn here. Other labels keep their case, and during
    // editing the user sees the text as typed.
    if (dynamic_cast<juce::ComboBox*> (label.getParentComponent()) == nullptr || label.isBeingEdited())
    {
        juce::LookAndFeel_V2::drawLabel (g, label);
        return;
    }

    // The base drawing with the text upper-cased: the same fill, font, area and outline.
    g.fillAll (label.findColour (juce::Label::backgroundColourId));
    // Disabling halves the alpha of text and outline; the background fill above keeps its full
    // colour.
    const auto alpha = label.isEnabled() ? 1.0f : 0.5f;
    const auto font = getLabelFont (label);
    g.setColour (label.findColour (juce::Label::textColourId).withMultipliedAlpha (alpha));
    g.setFont (font);
    const auto textArea = getLabelBorderSize (label).subtractedFrom (label.getLocalBounds());
    // The number of lines is what fits in the height: an area 38 high with a 16 point font allows
    // two. At least one line is allowed even when the area is lower than the font.
    g.drawFittedText (label.getText().toUpperCase(), textArea, label.getJustificationType(),
                      juce::jmax (1, (int) ((float) textArea.getHeight() / font.getHeight())), label.getMinimumHorizontalScale());
    g.setColour (label.findColour (juce::Label::outlineColourId).withMultipliedAlpha (alpha));
    g.drawRect (label.getLocalBounds());
}

// The size follows from the label's height alone, so a font set on the label doesn't affect the
// result. The stock label drawing asks for its font here as well.
juce::Font LumoraLookAndFeel::getLabelFont (juce::Label& label)
{
    return juce::Font (textHeightFor (label.getHeight()));
}
