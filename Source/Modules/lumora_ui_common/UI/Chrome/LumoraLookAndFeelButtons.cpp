// Fonts, buttons, toggles and the progress bar of the look and feel.
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

#include "lumora_ui_common/UI/Chrome/FontManager.h"

namespace
{
// Set on a button, this makes its own colour ids count for background and text, and takes a radio
// tab back to the framed button style.
const char* const kUseColourIds = "lumoraUseColourIds";
// Set on a toggle, this draws a tick instead of a cross and leaves the label's letter case alone.
const char* const kAffirmativeTick = "lumoraAffirmativeTick";

// Fixed greys of buttons drawn without their own colour ids.
// The idle grey is the named near-black; references, so no copy is made before it exists.
const juce::Colour& kButtonBase = LumoraLookAndFeel::darkBlue;
const juce::Colour kButtonHover { 0xff2e2e2e };
const juce::Colour kButtonDown { 0xff141414 };
const juce::Colour kToggleHover { 0xff373737 };
const juce::Colour kToggleDown { 0xff171717 };
const juce::Colour kButtonText { 0xff888888 };

/** At or below this alpha a button counts as transparent: only hover and press tints show. */
constexpr juce::uint8 kTransparentAlpha = 9;
} // namespace

// Swaps in the pixel typeface for two names: JUCE's sans-serif placeholder, which a plain
// juce::Font carries, and the pixel family itself. Other names, and these two when no pixel font
// is loaded, go to the base class. Bold falls back to the regular cut before that.
juce::Typeface::Ptr LumoraLookAndFeel::getTypefaceForFont (const juce::Font& font)
{
    const auto name = font.getTypefaceName();
    auto& fonts = FontManager::getInstance();
    if (name == juce::Font::getDefaultSansSerifFontName() || name == fonts.getPixelTypefaceName())
    {
        if (font.isBold())
            if (auto bold = fonts.getBoldPixelTypeface())
                return bold;
        if (auto regular = fonts.getPixelTypeface())
            return regular;
    }
    return juce::LookAndFeel::getTypefaceForFont (font);
}

juce::Font LumoraLookAndFeel::getTextButtonFont (juce::TextButton&, int buttonHeight)
{
    // 80 % of the height, capped at 16: a height of 15 gives 12, and 20 or more gives 16.
    // drawButtonText() sets its own font, so a change here does not alter the text it draws.
    return juce::Font (buttonHeight > 1 ? juce::jmin (0.8f * (float) buttonHeight, 16.0f) : 14.0f);
}

juce::Font LumoraLookAndFeel::getAlertWindowTitleFont()
{
    // No typeface is named, so the font reaches the pixel typeface through getTypefaceForFont().
    return juce::Font (16.0f);
}

juce::Font LumoraLookAndFeel::getAlertWindowMessageFont()
{
    return juce::Font (14.0f);
}

// Draws one of two styles. Radio tabs are filled with the given colour and get an accent line when
// selected; other buttons, and tabs that carry the colour property, get a black frame and a
// shadow.
void LumoraLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                              bool highlighted, bool down)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    // One less than the size, because the area starts at 0.5: a 100 px wide button is filled from
    // 0.5 to 99.5. The lower limit keeps tiny buttons from a negative width.
    const auto w = (float) juce::jmax (button.getWidth() - 1, 0);
    const auto h = (float) juce::jmax (button.getHeight() - 1, 0);
    const bool useColourIds = hasDrawingFlag (button, kUseColourIds);
    auto* textButton = dynamic_cast<juce::TextButton*> (&button);
    // A radio group alone is not enough; the button must also toggle on click to be drawn as a
    // tab.
    const bool radioTab = textButton != nullptr && textButton->getRadioGroupId() != 0 && textButton->getClickingTogglesState();
    const bool toggled = textButton != nullptr && textButton->getToggleState();
    const juce::Rectangle<float> area (0.5f, 0.5f, w, h);

    if (! radioTab || useColourIds)
    {
        // The given colour's alpha is tested even where its hue is ignored below: alpha 9 leaves
        // only the tints, while alpha 10 brings the full opaque base grey.
        if (backgroundColour.getAlpha() <= kTransparentAlpha)
        {
            if (down || highlighted)
            {
                // White at 20 of 255 when pressed, about 8 %, and at 10 of 255 when hovered, about
                // 4 %.
                g.setColour (juce::Colours::white.withAlpha ((juce::uint8) (down ? 0x14 : 0x0a)));
                g.fillRect (area);
            }
            return;
        }
        const auto base = useColourIds ? backgroundColour : kButtonBase;
        const auto fill = down ? base.darker (0.3f) : highlighted ? base.brighter (0.1f) : base;
        g.setColour (juce::Colours::black);
        // The shadow must be painted before the body, which covers it except where it sticks out 2
        // px to the right and below.
        g.fillRect (juce::Rectangle<float> (2.5f, 2.5f, w, h));
        g.setColour (fill);
        g.fillRect (area);
        g.setColour (juce::Colours::black);
        g.drawRect (area, 2.0f);
        return;
    }

    // The selected state wins over press and hover, so a selected tab gives no feedback to the
    // mouse.
    const auto fill = toggled ? backgroundColour.brighter (0.2f)
                              : down ? backgroundColour.darker (0.1f)
                                     : highlighted ? backgroundColour.brighter (0.1f) : backgroundColour;
    g.setColour (fill);
    g.fillRect (area);
    g.setColour (toggled ? accentBlue : darkBlue);
    g.drawRect (area, 2.0f);
    if (toggled)
    {
        g.setColour (accentBlue);
        // The line sits on the lower edge: at a size of 100 x 30 it spans 4.5 to 95.5 across and
        // 26.5 to 29.5 down, ending level with the body.
        g.fillRect (juce::Rectangle<float> (4.5f, h - 2.5f, w - 8.0f, 3.0f));
    }
}

// The hover flag is unnamed because hovering changes only the background, not the text.
void LumoraLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool down)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    auto colour = hasDrawingFlag (button, kUseColourIds)
                      ? button.findColour (button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId)
                      : kButtonText;
    if (down)
        colour = colour.darker (0.2f);

    auto font = getFont (15.0f);
    // Kerning is a proportion of the font height, so 1/15 at height 15 adds one pixel after each
    // character.
    font.setExtraKerningFactor (1.0f / font.getHeight());
    g.setColour (colour);
    g.setFont (font);
    g.drawText (button.getButtonText().toUpperCase(),
                juce::Rectangle<int> (4, 2, juce::jmax (button.getWidth() - 8, 0), juce::jmax (button.getHeight() - 4, 0)),
                juce::Justification::centred, true);
}

void LumoraLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    const int h = button.getHeight();
    const int w = button.getWidth();
    // The box side is the height minus 4, so at 4 px or less nothing would be left of it; the
    // label is skipped as well.
    if (h < 5)
        return;

    // The box stops growing at a height of 22. At height 30, box is 22, s is 18 and y is 6, so the
    // square covers 4 to 22 across and 6 to 24 down.
    const int box = juce::jmin (h, 22);
    const int s = box - 4;
    const int y = (h - s) / 2;
    const bool toggled = button.getToggleState();
    const bool affirmative = hasDrawingFlag (button, kAffirmativeTick);

    g.setColour (black);
    g.fillRect (6, y + 2, s, s);
    juce::Colour fill;
    if (toggled)
    {
        fill = button.findColour (juce::ToggleButton::tickColourId);
        // Only a value of exactly zero counts as unset; a transparent colour with other bits set
        // is used as it is.
        if (fill.getARGB() == 0)
            fill = accentBlue;
    }
    else
    {
        fill = down ? kToggleDown : highlighted ? kToggleHover : kButtonBase;
    }
    g.setColour (fill);
    g.fillRect (4, y, s, s);
    g.setColour (black);
    g.drawRect (4, y, s, s, 2);

    // Below 14 px there is no room for a mark, so the fill colour alone shows the state.
    if (toggled && h >= 14)
    {
        // Insets the mark 4 px inside the square. At height 30, m is 10, so it runs from 8 to 18
        // across and 10 to 20 down. The tick goes through (8, 15.5), (11.8, 20) and (18, 10); the
        // cross joins the corners.
        const auto m = (float) (box - 12);
        const auto top = (float) (y + 4);
        const auto right = (float) (box - 4);
        juce::Path tick;
        if (affirmative)
        {
            tick.startNewSubPath (8.0f, top + 0.55f * m);
            tick.lineTo (8.0f + 0.38f * m, top + m);
            tick.lineTo (right, top);
        }
        else
        {
            tick.startNewSubPath (8.0f, top);
            tick.lineTo (right, top + m);
            tick.startNewSubPath (right, top);
            tick.lineTo (8.0f, top + m);
        }
        g.strokePath (tick, juce::PathStrokeType (2.0f, juce::PathStrokeType::beveled, juce::PathStrokeType::butt));
    }

    // The label starts 10 px after box and takes the rest: a 100 x 30 toggle leaves 68 px from x =
    // 32. It is drawn without an ellipsis when too long.
    const int labelWidth = w - box - 10;
    if (labelWidth < 1)
        return;
    g.setColour (toggled ? getPalette().text : getPalette().textMuted);
    g.setFont (getFont (juce::jmin (0.7f * (float) h, 14.0f)));
    g.drawText (affirmative ? button.getButtonText() : button.getButtonText().toUpperCase(),
                juce::Rectangle<int> (box + 10, 0, labelWidth, h), juce::Justification::centredLeft, false);
}

// Paints the backdrop only, from the fixed greys; the button's toggle state and colour ids play no
// part. The shadow again goes first, 2 px right of and below the body.
void LumoraLookAndFeel::drawDrawableButton (juce::Graphics& g, juce::DrawableButton& button, bool highlighted, bool down)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    const int w2 = juce::jmax (button.getWidth() - 2, 0);
    const int h2 = juce::jmax (button.getHeight() - 2, 0);
    g.setColour (black);
    g.fillRect (3, 3, w2, h2);
    g.setColour (down ? kButtonDown : highlighted ? kButtonHover : kButtonBase);
    g.fillRect (1, 1, w2, h2);
    g.setColour (black);
    g.drawRect (1, 1, w2, h2, 2);
}

void LumoraLookAndFeel::drawProgressBar (juce::Graphics& g, juce::ProgressBar&, int width, int height, double progress,
                                         const juce::String& textToShow)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.setColour (panelBackground);
    g.fillRect (0, 0, width, height);
    g.setColour (darkBlue);
    g.drawRect (0, 0, width, height, 2);

    const int inner = width - 4;
    // Progress outside 0 to 1, which JUCE uses for an unknown amount, and NaN leave the track
    // empty; the text is still drawn.
    if (inner >= 1 && progress >= 0.0 && progress <= 1.0)
    {
        // Rounds down: a bar 104 wide has 100 px inside the frame, so 0.257 fills 25 px and 0.005
        // fills none.
        const int filled = (int) (progress * inner);
        if (filled >= 1)
        {
            const int innerHeight = height - 4;
            g.setColour (accentBlue.darker (0.2f));
            g.fillRect (2, 2, filled, juce::jmax (innerHeight, 0));
            if (innerHeight >= 1)
            {
                // A 600 ms cycle: 6 px stripes every 12 px, 1 px further left every 50 ms.
                const int phase = (int) ((juce::Time::getMillisecondCounter() / 50) % 12);
                g.setColour (accentBlue);
                // Starting left of the frame lets a stripe slide out gradually. With phase 5 and
                // 25 px filled, stripes start at -3, 9, 21 and 33; clipped to 2 and 27 they cover
                // 2 to 3, 9 to 15 and 21 to 27, and the last one vanishes.
                for (int x0 = 2 - phase; x0 < inner + 2; x0 += 12)
                {
                    const int from = juce::jmax (x0, 2);
                    const int to = juce::jmin (x0 + 6, filled + 2);
                    if (to > from)
                        g.fillRect (from, 2, to - from, innerHeight);
                }
            }
        }
    }

    // Drawn last so that the fill and stripes do not cover it.
    if (textToShow.isNotEmpty())
    {
        g.setColour (textLight);
        g.setFont (getFont (juce::jmin (0.8f * (float) height, 14.0f)));
        g.drawText (textToShow.toUpperCase(), juce::Rectangle<int> (0, 0, width, height), juce::Justification::centred, false);
    }
}
