// Sliders, window frames, group outlines, table headers and the cable style of the look and feel.
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

#include "lumora_ui_common/UI/Chrome/IColumnHighlightSource.h"

namespace
{
// These names are references to the class's colours, so nothing is copied during static
// initialisation and the values are read at drawing time. They shouldn't be used to initialise
// other static objects.
const juce::Colour& kRotaryBodyStart = LumoraLookAndFeel::gradientBlueStart;
const juce::Colour& kRotaryBodyEnd = LumoraLookAndFeel::backgroundDark;
const juce::Colour& kHeaderFill = LumoraLookAndFeel::backgroundDark;
const juce::Colour& kHeaderText = LumoraLookAndFeel::textDimmed;
const juce::Colour& kHeaderChecked = LumoraLookAndFeel::accentBlue;

/** The slider's own colour for the id, else the drawing look and feel's, else the fallback. */
juce::Colour sliderColour (const juce::Slider& slider, const juce::LookAndFeel& lookAndFeel, int id, juce::Colour fallback)
{
    if (slider.isColourSpecified (id))
        return slider.findColour (id);
    // A look and feel asked for a colour id it doesn't hold asserts and returns black, so the id
    // is checked first and the fallback is used instead.
    if (lookAndFeel.isColourSpecified (id))
        return lookAndFeel.findColour (id);
    return fallback;
}

// Scales the alpha the colour already has and doesn't replace it: an alpha of 128 with a factor of
// 0.4 becomes 51. The factor has to stay between 0 and 1, because a larger result would wrap in
// the 8-bit cast.
juce::Colour withAlphaTimes (juce::Colour colour, float factor)
{
    return colour.withAlpha ((juce::uint8) juce::roundToInt ((float) colour.getAlpha() * factor));
}

/** Text with extra space between letters, left-aligned and vertically centred. */
void drawSpacedText (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, float spacing)
{
    // Font and colour both come from the graphics context, so the caller has to set them before
    // the call.
    const auto& font = g.getCurrentFont();
    auto x = (float) area.getX();
    // Centres the span from ascent to descent and not just the baseline. With a height of 20, an
    // ascent of 9 and a descent of 3 the baseline lies 13 below the top, leaving 4 free above and
    // below.
    const auto baseline = (float) area.getY() + ((float) area.getHeight() + font.getAscent() - font.getDescent()) / 2.0f;
    juce::GlyphArrangement glyphs;
    // The character pointer steps over whole characters, so text outside ASCII isn't split into
    // bytes. Each character is placed on its own, which is what makes room for the extra spacing.
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto character = juce::String::charToString (*p);
        const auto width = font.getStringWidthFloat (character);
        // The text ends before the first character that would cross the right edge, without an
        // ellipsis. The spacing after a character isn't counted in this test, so the last one may
        // end right at the edge.
        if (x + width > (float) area.getRight())
            break;
        glyphs.addLineOfText (font, character, x, baseline);
        x += width + spacing;
    }
    glyphs.draw (g);
}
} // namespace

// Both orientations paint in the same order: track, filled part, track outline, thumb. sliderPos
// is a pixel position in the same coordinates as x and y, not a proportion. A disabled slider
// shows just the empty track.
void LumoraLookAndFeel::drawLinearSlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float, float,
                                          juce::Slider::SliderStyle style, juce::Slider& slider)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    // Other slider styles draw nothing here, so a slider given one of them shows no track or
    // thumb.
    if (style != juce::Slider::LinearHorizontal && style != juce::Slider::LinearVertical)
        return;

    const auto background = sliderColour (slider, *this, juce::Slider::backgroundColourId, contentBackground);
    const auto fill = sliderColour (slider, *this, juce::Slider::trackColourId, accentBlue);
    const auto thumb = sliderColour (slider, *this, juce::Slider::thumbColourId, juce::Colours::white);
    const bool enabled = slider.isEnabled();

    // The black copy shifted by one pixel acts as a shadow and has to be painted before the box
    // that covers most of it.
    auto drawBox = [&g] (juce::Rectangle<float> box, juce::Colour colour) {
        g.setColour (juce::Colours::black);
        g.fillRect (box.translated (1.0f, 1.0f));
        g.setColour (colour);
        g.fillRect (box);
    };

    if (style == juce::Slider::LinearHorizontal)
    {
        // Centres the 8 pixel track across the slider: a height of 30 puts it 11 below y.
        const int ty = y + (height - 8) / 2;
        const juce::Rectangle<float> track ((float) x, (float) ty, (float) width, 8.0f);
        drawBox (track, background);
        // At the minimum the position equals x, and the test then skips a fill that would have no
        // width.
        if (enabled && sliderPos > (float) x)
        {
            g.setColour (fill);
            g.fillRect (juce::Rectangle<float> ((float) x, (float) ty, sliderPos - (float) x, 8.0f));
        }
        // The outline comes after the fill, as its two pixels on each side would otherwise be
        // painted over. Four of the track's eight pixels stay visible for the colour.
        g.setColour (juce::Colours::black);
        g.drawRect (track, 2.0f);
        if (enabled)
        {
            // The thumb is centred on the position, so at either end of the track half of its
            // width, 5 pixels, reaches past it.
            const juce::Rectangle<float> box (sliderPos - 5.0f, (float) y + (float) (height - 14) * 0.5f, 10.0f, 14.0f);
            drawBox (box, thumb);
            g.setColour (juce::Colours::black);
            g.drawRect (box, 2.0f);
        }
        return;
    }

    const int tx = x + (width - 8) / 2;
    const juce::Rectangle<float> track ((float) tx, (float) y, 8.0f, (float) height);
    drawBox (track, background);
    // Pixel rows count downwards, so the filled part runs from the thumb to the bottom. With y =
    // 0, a height of 100 and a position of 30 it is 70 high.
    if (enabled && sliderPos < (float) (y + height))
    {
        g.setColour (fill);
        g.fillRect (juce::Rectangle<float> ((float) tx, sliderPos, 8.0f, (float) (y + height) - sliderPos));
    }
    g.setColour (juce::Colours::black);
    g.drawRect (track, 2.0f);
    if (enabled)
    {
        const juce::Rectangle<float> box ((float) x + (float) (width - 14) * 0.5f, sliderPos - 5.0f, 14.0f, 10.0f);
        drawBox (box, thumb);
        g.setColour (juce::Colours::black);
        g.drawRect (box, 2.0f);
    }
}

// Paints from back to front: shadow, body, arcs, pointer and hub. Everything is derived from one
// centre and the radius r, so the knob scales as a whole, except for the line widths, the shadow
// offset and the hub, which are fixed in pixels.
void LumoraLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float proportion,
                                          float startAngle, float endAngle, juce::Slider& slider)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    const auto w = (float) juce::jmax (width - 8, 0);
    const auto h = (float) juce::jmax (height - 8, 0);
    const auto cx = (float) x + 4.0f + w / 2.0f;
    const auto cy = (float) y + 4.0f + h / 2.0f;
    // The smaller side decides, which keeps the knob round in an oblong area. An area of 68 by 68
    // loses 4 pixels on each side, leaving 60 and a radius of 24.
    const auto r = 0.4f * juce::jmin (w, h);
    const bool enabled = slider.isEnabled();
    const auto k = enabled ? 1.0f : 0.4f;
    // The background arc is faint even when enabled, so that the value arc stands out on it.
    // Disabling halves it, while the value arc and pointer drop to 0.4.
    const auto arcBackground = withAlphaTimes (sliderColour (slider, *this, juce::Slider::trackColourId, midBlue), enabled ? 0.4f : 0.2f);
    const auto arcValue = withAlphaTimes (sliderColour (slider, *this, juce::Slider::rotarySliderFillColourId, getPalette().accent), k);
    const auto pointer = withAlphaTimes (sliderColour (slider, *this, juce::Slider::thumbColourId, accentGreen), k);
    // 0x66 is 102, or 0.4 of 255, and so matches the factor k used for the disabled colours above.
    const auto dimmed = (juce::uint8) (enabled ? 0xff : 0x66);

    g.setColour (juce::Colours::black);
    g.fillEllipse (cx - r + 2.0f, cy - r + 2.0f, 2.0f * r, 2.0f * r);
    // The gradient runs diagonally from the top left to the bottom right corner of the square
    // around the knob.
    g.setGradientFill (juce::ColourGradient (kRotaryBodyStart.withAlpha (dimmed), cx - r, cy - r,
                                             kRotaryBodyEnd.withAlpha (dimmed), cx + r, cy + r, false));
    g.fillEllipse (cx - r, cy - r, 2.0f * r, 2.0f * r);
    g.setColour (juce::Colours::black.withAlpha (dimmed));
    g.drawEllipse (cx - r, cy - r, 2.0f * r, 2.0f * r, 3.0f);

    // Without a rising angle range there is no arc to draw; the body, pointer and hub are still
    // painted.
    if (startAngle < endAngle)
    {
        const auto a = 0.85f * r;
        const juce::PathStrokeType stroke (4.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
        juce::Path backgroundArc;
        backgroundArc.addCentredArc (cx, cy, a, a, 0.0f, startAngle, endAngle, true);
        g.setColour (arcBackground);
        g.strokePath (backgroundArc, stroke);
        juce::Path valueArc;
        // The value arc covers the same proportion of the range: from 0 to 4 radians, a proportion
        // of 0.25 ends it at 1. It is painted second, so it lies over the background arc.
        valueArc.addCentredArc (cx, cy, a, a, 0.0f, startAngle, startAngle + proportion * (endAngle - startAngle), true);
        g.setColour (arcValue);
        g.strokePath (valueArc, stroke);
    }

    // Slider angles start at the top, whereas cosine and sine start at the right, hence the
    // quarter turn taken off. An angle of 0 becomes minus half pi, which points straight up. The
    // proportion is limited so that the pointer stays within the range.
    const auto angle = startAngle + juce::jlimit (0.0f, 1.0f, proportion) * (endAngle - startAngle) - juce::MathConstants<float>::halfPi;
    g.setColour (pointer);
    // The pointer starts outside the hub and ends at 0.85 of the radius, the same radius as the
    // arcs, so it meets them at its tip.
    g.drawLine (cx + 0.32f * r * std::cos (angle), cy + 0.32f * r * std::sin (angle),
                cx + 0.85f * r * std::cos (angle), cy + 0.85f * r * std::sin (angle), 3.0f);

    g.setColour (juce::Colours::black.withAlpha (dimmed));
    g.fillEllipse (cx - 3.0f, cy - 3.0f, 6.0f, 6.0f);
}

juce::Font LumoraLookAndFeel::getSliderPopupFont (juce::Slider&)
{
    return juce::Font (16.0f);
}

// The border size passed in is ignored: the frame is two pixels thick however wide the resizable
// border is.
void LumoraLookAndFeel::drawResizableFrame (juce::Graphics& g, int w, int h, const juce::BorderSize<int>&)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.setColour (darkBlue);
    g.drawRect (0, 0, w, h, 2);
}

void LumoraLookAndFeel::drawDocumentWindowTitleBar (juce::DocumentWindow& window, juce::Graphics& g, int w, int h, int titleSpaceX,
                                                    int titleSpaceW, const juce::Image* icon, bool drawTitleTextOnLeft)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    g.setColour (darkBlue);
    g.fillRect (0, 0, w, h);

    // An invalid image has no width or height, and the scale below divides by both.
    if (icon != nullptr && icon->isValid())
    {
        // The lower limit of 28 keeps the icon box at 16 or more in a low title bar. A bar 32 high
        // gives a box of 20, placed 6 below the top.
        const int size = juce::jmax (h, 28);
        const int box = size - 12;
        g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
        // Taking the smaller ratio keeps the icon's proportions and fits it in the box. There is
        // no upper limit, so a small icon is enlarged.
        const auto scale = juce::jmin ((float) box / (float) icon->getWidth(), (float) box / (float) icon->getHeight());
        const auto iw = (float) icon->getWidth() * scale, ih = (float) icon->getHeight() * scale;
        const auto left = (float) titleSpaceX + ((float) box - iw) / 2.0f;
        const auto top = (float) juce::jmax ((h - box) / 2, 0) + ((float) box - ih) / 2.0f;
        g.drawImageTransformed (*icon, juce::AffineTransform::scale (scale).translated (left, top));
        // The title moves past the icon box plus a gap of 6: with a size of 32 that is 26 pixels.
        // The width shrinks by the same amount, which keeps the right end of the title space in
        // place.
        titleSpaceX += size - 6;
        titleSpaceW = juce::jmax (titleSpaceW - (size - 6), 0);
    }

    g.setColour (textLight);
    g.setFont (juce::Font (10.0f));
    g.drawText (window.getName().toUpperCase(), juce::Rectangle<int> (titleSpaceX, 0, titleSpaceW, h),
                drawTitleTextOnLeft ? juce::Justification::centredLeft : juce::Justification::centred, true);
}

// The top line is drawn in two pieces with a gap for the title. The title therefore has to be
// measured before the frame is painted.
void LumoraLookAndFeel::drawGroupComponentOutline (juce::Graphics& g, int width, int height, const juce::String& text,
                                                   const juce::Justification& position, juce::GroupComponent&)
{
    g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
    const auto title = text.toUpperCase();
    float gap = 10.0f;
    if (text.isNotEmpty())
    {
        g.setFont (heldTypeface != nullptr ? getFont (12.0f) : juce::Font (12.0f, juce::Font::bold));
        juce::GlyphArrangement glyphs;
        // The title is measured in upper case and in the font it is later drawn with, as the gap
        // would not fit otherwise. The huge width limit keeps it from being cut short.
        glyphs.addCurtailedLineOfText (g.getCurrentFont(), title, 0.0f, 0.0f, 1.0e10f, false);
        juce::Rectangle<float> bounds;
        for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        {
            const auto glyph = glyphs.getGlyph (i).getBounds();
            if (! glyph.isEmpty())
                bounds = bounds.isEmpty() ? glyph : bounds.getUnion (glyph);
        }
        // The extra 10 pixels leave about five on either side of the title once it is centred in
        // the gap.
        gap = bounds.getWidth() + 10.0f;
    }

    const auto w = (float) width;
    float gx = 10.0f;
    g.setColour (getPalette().outline);
    if (text.isNotEmpty())
    {
        // With a width of 200 and a title 50 wide the gap is 60. It starts at 70 when centred, at
        // 135 when right-aligned, leaving 5 pixels of line after it, and at 10 otherwise.
        if (position.testFlags (juce::Justification::horizontallyCentred))
            gx = (w - gap) / 2.0f;
        else if (position.testFlags (juce::Justification::right))
            gx = w - gap - 5.0f;
        g.fillRect (0, 0, (int) gx, 2);
        g.fillRect ((int) (gx + gap), 0, (int) (w - gx - gap), 2);
    }
    else
    {
        g.fillRect (0, 0, width, 2);
    }
    g.fillRect (0, height - 2, width, 2);
    g.fillRect (0, 0, 2, height);
    g.fillRect (width - 2, 0, 2, height);

    if (text.isNotEmpty())
    {
        g.setColour (getPalette().text);
        // The font set for measuring is still active here.
        g.drawText (title, juce::Rectangle<int> ((int) gx, 0, (int) gap, 12), juce::Justification::centred, false);
    }
}

void LumoraLookAndFeel::drawTableHeaderBackground (juce::Graphics& g, juce::TableHeaderComponent& header)
{
    g.setColour (kHeaderFill);
    g.fillAll();
    // In a header lower than two pixels the line shrinks to the header's height, so it doesn't
    // start above the top.
    const int b = juce::jmin (header.getHeight(), 2);
    g.setColour (juce::Colours::black);
    g.fillRect (0, header.getHeight() - b, header.getWidth(), b);
}

void LumoraLookAndFeel::drawTableHeaderColumn (juce::Graphics& g, juce::TableHeaderComponent& header, const juce::String& columnName,
                                               int columnId, int width, int height, bool isMouseOver, bool, int columnFlags)
{
    // Column id 1 is reserved for the selection box. It shows neither its name nor a sort arrow,
    // so a table that uses this header style can't give that id to an ordinary column.
    if (columnId == 1)
    {
        enum class State { empty, partial, checked } state = State::empty;
        // The counts come from an enclosing component that implements the interface. If there is
        // none, the box stays empty.
        if (auto* source = header.findParentComponentOfClass<lumora::ui::IColumnHighlightSource>())
        {
            const int total = source->getTotalEntries();
            const int selected = source->getSelectedEntryCount();
            // With 10 entries, 3 selected give the partial state and 10 the checked one. The test
            // for at least one entry matters for an empty table, where 0 of 0 would otherwise
            // count as checked.
            if (total >= 1 && selected >= 1)
                state = selected >= total ? State::checked : State::partial;
        }
        const auto bx = (float) width / 2.0f - 7.0f;
        const auto by = (float) height / 2.0f - 7.0f;
        const juce::Rectangle<float> box (bx, by, 14.0f, 14.0f);
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0x80));
        g.fillRect (box.translated (1.0f, 1.0f));
        g.setColour (state == State::checked ? kHeaderChecked : kHeaderFill);
        g.fillRect (box);
        // The hover tint covers the whole cell, including the box, and is painted before the
        // outline and the mark so that it doesn't dull them.
        if (isMouseOver)
        {
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x14));
            g.fillRect (0, 0, width, height);
        }
        g.setColour (juce::Colours::black);
        g.drawRect (box, 2.0f);
        if (state == State::checked)
        {
            juce::Path check;
            // The tick's points are fixed offsets for a box of 14, such as 2.8 for a fifth of its
            // side. A different box size needs new offsets here and for the dash below.
            check.startNewSubPath (bx + 2.8f, by + 7.7f);
            check.lineTo (bx + 5.6f, by + 10.5f);
            check.lineTo (bx + 11.2f, by + 4.2f);
            g.setColour (juce::Colours::white);
            g.strokePath (check, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
        }
        else if (state == State::partial)
        {
            g.setColour (kHeaderChecked);
            g.drawLine (bx + 3.0f, by + 7.0f, bx + 11.0f, by + 7.0f, 2.0f);
        }
        return;
    }

    // A column without a name gets no sort arrow either.
    if (columnName.isEmpty())
        return;

    g.setColour (kHeaderText);
    g.setFont (juce::Font (12.0f));
    drawSpacedText (g, columnName.toUpperCase(), juce::Rectangle<int> (4, 0, juce::jmax (width - 8, 0), juce::jmax (height, 0)), 2.0f);

    const bool forwards = (columnFlags & juce::TableHeaderComponent::sortedForwards) != 0;
    const bool backwards = (columnFlags & juce::TableHeaderComponent::sortedBackwards) != 0;
    if (forwards || backwards)
    {
        // The arrow is 6 by 6, ends 6 pixels before the right edge and is centred vertically. It
        // points up for a forward sort and down for a backward one.
        const auto ax = (float) (width - 12);
        const auto cy = (float) height / 2.0f;
        juce::Path arrow;
        if (forwards)
            arrow.addTriangle (ax, cy + 3.0f, ax + 6.0f, cy + 3.0f, ax + 3.0f, cy - 3.0f);
        else
            arrow.addTriangle (ax, cy - 3.0f, ax + 6.0f, cy - 3.0f, ax + 3.0f, cy + 3.0f);
        g.setColour (kHeaderText);
        g.fillPath (arrow);
    }
}

float LumoraLookAndFeel::getConnectionThickness() const
{
    return 2.5f;
}

// Replaces whatever the array held with one dash of 5 and one gap of 5, and returns the number of
// entries, here 2. Without the clearing, repeated calls with the same array would make the pattern
// grow.
int LumoraLookAndFeel::getConnectionDashPattern (juce::Array<float>& dashLengths) const
{
    dashLengths.clearQuick();
    dashLengths.add (5.0f, 5.0f);
    return dashLengths.size();
}
