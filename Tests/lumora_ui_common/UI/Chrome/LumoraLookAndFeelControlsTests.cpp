/*
 * Paints single controls through LumoraLookAndFeel and compares chosen pixels with exact colours.
 * Some tests call a drawing method directly on a transparent image, where a pixel reading 0 means
 * nothing was drawn there. Others put a live component in a SnapshotWindow and read its snapshot,
 * which also runs JUCE's own painting, enablement and focus. The sample points follow from the
 * layout arithmetic of the drawing code, so moving or resizing a part there means working out its
 * points again.
 */
#include <gtest/gtest.h>

#include "Support/ComponentSnapshot.h"
#include "lumora_ui_common/UI/Chrome/IColumnHighlightSource.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

namespace
{
juce::uint32 argbAt (const juce::Image& image, int x, int y)
{
    // JUCE returns a transparent colour for a point outside the image, so a wrong coordinate reads
    // as 0 instead of failing.
    return image.getPixelAt (x, y).getARGB();
}

/** Stands for the table's owner that answers the header's select-all box. */
struct SelectionOwner : juce::Component, lumora::ui::IColumnHighlightSource
{
    // Set directly by the test before painting; the header's drawing reads them through the
    // interface.
    int total = 0, selected = 0;
    int getTotalEntries() const override { return total; }
    int getSelectedEntryCount() const override { return selected; }
};

/** The first column from the left whose pixels in the row range differ from the fill. */
int firstColumnNotOf (const juce::Image& image, juce::uint32 fill, int from, int to, int top, int bottom)
{
    for (int x = from; x < to; ++x)
        for (int y = top; y < bottom; ++y)
            if (argbAt (image, x, y) != fill)
                return x;
    // Every pixel in the range matched the fill, which the slider test uses as "nothing was
    // drawn".
    return -1;
}
} // namespace

TEST (LumoraLookAndFeelControls, TextEditorsFillTheFixedGreyAndShowTheErrorFrameWhileFocused)
{
    LumoraLookAndFeel lookAndFeel;
    juce::TextEditor editor;
    // The editor's own background colour must have no effect: the body below reads grey, not
    // green.
    editor.setColour (juce::TextEditor::backgroundColourId, juce::Colours::green);
    lumora::test::SnapshotWindow window (editor, lookAndFeel, 200, 30);
    EXPECT_EQ (argbAt (lumora::test::writeComponentSnapshot (editor, "editor-plain.png"), 20, 15), 0xff404040u);

    editor.getProperties().set ("lumoraErrorState", true);
    // The ring colour is green while the frame is expected in red, so the error state must win
    // over the focus ring. The cast is needed because 0xff00ff00 does not fit a signed 32-bit int.
    editor.getProperties().set ("lumoraFocusRingColour", (juce::int64) 0xff00ff00);
    editor.setText ("bad {name", false);
    editor.grabKeyboardFocus();
    const auto image = lumora::test::writeComponentSnapshot (editor, "editor-error.png");
    EXPECT_EQ (argbAt (image, 0, 15), 0xffff4444u);
    // Row 1 is the second from the top, so a frame only one pixel thick along the edge would fail
    // here.
    EXPECT_EQ (argbAt (image, 100, 1), 0xffff4444u);
}

TEST (LumoraLookAndFeelControls, PopupMenuMetricsTicksAndSwatches)
{
    LumoraLookAndFeel lookAndFeel;
    EXPECT_EQ (lookAndFeel.getPopupMenuBorderSize(), 1);
    EXPECT_FLOAT_EQ (lookAndFeel.getPopupMenuFont().getHeight(), 14.0f);

    auto paintItem = [&lookAndFeel] (const juce::String& text, bool ticked) {
        juce::Image image (juce::Image::ARGB, 200, 24, true);
        juce::Graphics g (image);
        // An active item, neither highlighted nor a separator, without submenu, shortcut or icon;
        // only the text and the tick vary.
        lookAndFeel.drawPopupMenuItem (g, { 0, 0, 200, 24 }, false, true, false, ticked, false, text, {}, nullptr, nullptr);
        return image;
    };
    // Starts at x = 30 so that the tick, drawn around x = 12, is not taken for the beginning of
    // the text.
    const auto textStart = [] (const juce::Image& image) { return firstColumnNotOf (image, 0, 30, 200, 0, 24); };
    const auto plain = paintItem ("Open", false);
    const auto ticked = paintItem ("Open", true);
    EXPECT_GT (textStart (ticked), textStart (plain));
    // The tick's middle point (left + 10, y + 13) is stroked in the palette's positive green.
    const auto tickPixel = ticked.getPixelAt (12, 13);
    EXPECT_GT (tickPixel.getAlpha(), 0x80);
    // The image stores premultiplied colour, so a partly covered pixel can come back a step or so
    // off; hence the tolerance of 2.
    EXPECT_NEAR (tickPixel.withAlpha ((juce::uint8) 0xff).getGreen(), lookAndFeel.getPalette().positive.getGreen(), 2);

    // A mode's swatch fills (x + 6 .. x + 48) before the text; a one-letter item leaves it empty.
    EXPECT_NE (argbAt (paintItem ("Rainbow", false), 30, 12), 0u);
    EXPECT_EQ (argbAt (paintItem ("X", false), 30, 12), 0u);
}

TEST (LumoraLookAndFeelControls, ComboBoxBodyByEnablementAndTextKeepsItsCase)
{
    LumoraLookAndFeel lookAndFeel;
    juce::ComboBox combo;
    combo.addItem ("Wave 24-bit", 1);
    combo.setSelectedId (1, juce::dontSendNotification);
    lumora::test::SnapshotWindow window (combo, lookAndFeel, 200, 26);
    // The point (4, 3) lies inside the frame and clear of the text. The two states differ by a
    // single grey level, so only an exact comparison tells them apart.
    EXPECT_EQ (argbAt (lumora::test::writeComponentSnapshot (combo, "combo-enabled.png"), 4, 3), 0xff0a0a0au);
    combo.setEnabled (false);
    EXPECT_EQ (argbAt (lumora::test::writeComponentSnapshot (combo, "combo-disabled.png"), 4, 3), 0xff090909u);

    combo.setEditableText (true);
    combo.setText ("mixed Case", juce::dontSendNotification);
    // Makes JUCE call the look and feel's text layout again, the step that must not rewrite the
    // text.
    combo.resized();
    EXPECT_EQ (combo.getText(), "mixed Case") << "the layout leaves the text as set";
}

TEST (LumoraLookAndFeelControls, ALabelDrawsAtItsHeightWhateverItsFont)
{
    LumoraLookAndFeel lookAndFeel;
    // Pairs of label height and expected font height. Height 1 gives 14, more than the 8 for
    // height 10, so tiny labels are a case of their own and not the low end of a scale.
    const std::pair<int, float> cases[] = { { 10, 8.0f }, { 40, 16.0f }, { 1, 14.0f } };
    for (const auto& [height, fontHeight] : cases)
    {
        juce::Label label ({}, "Level");
        label.setFont (juce::Font (60.0f));
        label.setSize (100, height);
        EXPECT_FLOAT_EQ (lookAndFeel.getLabelFont (label).getHeight(), fontHeight) << height;
    }
}

TEST (LumoraLookAndFeelControls, SlidersDrawOnlyTheirLinearStylesAndNoThumbWhenDisabled)
{
    LumoraLookAndFeel lookAndFeel;
    auto paint = [&lookAndFeel] (juce::Slider& slider, juce::Slider::SliderStyle style, float position) {
        juce::Image image (juce::Image::ARGB, 200, 30, true);
        juce::Graphics g (image);
        lookAndFeel.drawLinearSlider (g, 0, 0, 200, 30, position, 0.0f, 200.0f, style, slider);
        return image;
    };
    juce::Slider slider;
    slider.setSize (200, 30);
    // These styles must leave the image untouched, which the scan reports as -1.
    for (const auto style : { juce::Slider::LinearBar, juce::Slider::TwoValueHorizontal })
        EXPECT_EQ (firstColumnNotOf (paint (slider, style, 100.0f), 0, 0, 200, 0, 30), -1);

    // The thumb sits at x = 100. Column 50 on the centre row shows the track, and (100, 12) lies
    // above the centre row, where the thumb shows.
    const auto enabled = paint (slider, juce::Slider::LinearHorizontal, 100.0f);
    EXPECT_EQ (argbAt (enabled, 50, 15), LumoraLookAndFeel::midBlue.getARGB()) << "the table's track colour";
    EXPECT_EQ (argbAt (enabled, 100, 12), LumoraLookAndFeel::accentBlue.getARGB()) << "the table's thumb colour";

    slider.setEnabled (false);
    const auto disabled = paint (slider, juce::Slider::LinearHorizontal, 100.0f);
    EXPECT_EQ (argbAt (disabled, 50, 15), LumoraLookAndFeel::panelBackground.getARGB());
    // Row 9 is above the track, so any thumb would show here; the next check finds the plain track
    // where the thumb's centre would be.
    EXPECT_EQ (argbAt (disabled, 100, 9), 0u);
    EXPECT_EQ (argbAt (disabled, 100, 15), LumoraLookAndFeel::panelBackground.getARGB()) << "no thumb over the track";
}

TEST (LumoraLookAndFeelControls, ARotaryWithoutARangeDrawsOnlyItsPointer)
{
    LumoraLookAndFeel lookAndFeel;
    juce::Slider slider (juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
    slider.setSize (100, 100);
    auto paint = [&] (float start, float end) {
        juce::Image image (juce::Image::ARGB, 100, 100, true);
        juce::Graphics g (image);
        // The proportion is 0, so the pointer sits at the start angle. Angles run clockwise from
        // the top: 0 points up and π points down.
        lookAndFeel.drawRotarySlider (g, 0, 0, 100, 100, 0.0f, start, end, slider);
        return image;
    };
    const auto pi = juce::MathConstants<float>::pi;
    // At proportion 0 with start 0 the pointer points up; the arc's start sits at the top too,
    // so read the arc to the right of the centre (a quarter turn along).
    const auto withArcs = paint (0.0f, pi);
    // The end angle is below the start angle, so there is no range and the arcs are left out.
    const auto withoutArcs = paint (pi, 0.0f);
    // The radius is 0.4 * 92 = 36.8, and 85 % of that is 31.28, cut to 31. The arc is therefore
    // read at x = 81, level with the centre.
    const int arcX = 50 + (int) (0.85f * 0.4f * 92.0f), arcY = 50;
    EXPECT_NE (argbAt (withArcs, arcX, arcY), argbAt (withoutArcs, arcX, arcY));
    // The pointer of the second (start π: pointing down) still shows below the centre.
    EXPECT_EQ (argbAt (withoutArcs, 50, 75), LumoraLookAndFeel::accentBlue.getARGB()) << "the table's thumb colour";
}

TEST (LumoraLookAndFeelControls, HeaderSelectAllBoxFollowsTheSelectionAndTheSortArrowSitsAtTheRight)
{
    LumoraLookAndFeel lookAndFeel;
    auto paintColumn1 = [&lookAndFeel] (juce::TableHeaderComponent& header) {
        juce::Image image (juce::Image::ARGB, 40, 24, true);
        juce::Graphics g (image);
        // Column 1 is the one that gets the select-all box, whatever name is passed.
        lookAndFeel.drawTableHeaderColumn (g, header, {}, 1, 40, 24, false, false, 0);
        return image;
    };
    // Box at (13, 5); its centre row 12 holds the dash, (18, 15) the check's lower stroke.
    struct Case
    {
        int total, selected;
        juce::uint32 fillAt15_8, centre;
    };
    // An empty table (0 of 0) must look unselected although the two counts are equal. A partial
    // selection keeps the dark fill and puts an accent dash at the centre; a full one fills with
    // the accent and draws the check in white.
    const Case cases[] = {
        { 0, 0, 0xff242424, 0xff242424 },
        { 5, 0, 0xff242424, 0xff242424 },
        { 5, 2, 0xff242424, 0xff6fcbff },
        { 5, 5, 0xff6fcbff, 0xffffffff },
    };
    for (const auto& c : cases)
    {
        SelectionOwner owner;
        juce::TableHeaderComponent header;
        // The header reaches the counts through its parent. It is declared after the owner and so
        // destroyed first, while that parent still exists.
        owner.addAndMakeVisible (header);
        owner.total = c.total;
        owner.selected = c.selected;
        const auto image = paintColumn1 (header);
        // (16, 8) is inside the box but clear of the dash and the check, so it shows the fill
        // alone.
        EXPECT_EQ (argbAt (image, 16, 8), c.fillAt15_8) << c.total << "/" << c.selected;
        EXPECT_EQ (argbAt (image, 20, 12), c.centre) << c.total << "/" << c.selected;
    }
    // Without a parent there is nobody to ask for counts, and the box is drawn empty.
    juce::TableHeaderComponent orphan;
    EXPECT_EQ (argbAt (paintColumn1 (orphan), 20, 12), 0xff242424u);

    juce::Image sorted (juce::Image::ARGB, 120, 24, true);
    {
        juce::Graphics g (sorted);
        lookAndFeel.drawTableHeaderColumn (g, orphan, "A very long column name", 2, 120, 24, false, false,
                                           juce::TableHeaderComponent::sortedForwards);
    }
    EXPECT_EQ (argbAt (sorted, 111, 14), 0xffbbbbbbu) << "arrow base at 12 px from the right edge";
    // The arrow's area starts at 120 - 12 = 108, so 107 is the last column before it. It stays
    // blank although the name is too long for the column, so the name has been cut short.
    EXPECT_EQ (argbAt (sorted, 107, 14), 0u) << "nothing right of the name's area but the arrow";
}

TEST (LumoraLookAndFeelControls, ConnectionStyle)
{
    LumoraLookAndFeel lookAndFeel;
    // Starts with three stale values, so appending to the array instead of replacing its content
    // would show. The return value is the number of dash lengths.
    juce::Array<float> dashes { 1.0f, 2.0f, 3.0f };
    EXPECT_EQ (lookAndFeel.getConnectionDashPattern (dashes), 2);
    EXPECT_EQ (dashes, (juce::Array<float> { 5.0f, 5.0f }));
    EXPECT_FLOAT_EQ (lookAndFeel.getConnectionThickness(), 2.5f);
}
