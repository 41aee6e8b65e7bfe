/*
 * Checks the editor style's helpers by reading back what they return, set or paint, mostly as
 * exact ARGB values. The drawing tests paint into small off-screen images filled with one known
 * colour, then count or sample pixels through the helpers below, so a pixel still in the fill
 * colour proves that nothing was drawn there. The drawing tests initialise FontManager before they
 * ask for text. The control tests need no image, since they query the JUCE components directly.
 * The last test puts the pieces together in one component, writes it out as a snapshot and samples
 * that image at positions taken from the component's own layout.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/ComponentSnapshot.h"
#include "lumora_ui_common/UI/Chrome/FontManager.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"
#include "lumora_ui_common/UI/Style/EditorStyle.h"

namespace
{
// Gives the pixel as one integer so that a failed expectation can be compared with the hex
// literals. JUCE returns transparent black for coordinates outside the image, so a misplaced probe
// reads as 0 rather than failing by itself.
juce::uint32 argbAt (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y).getARGB();
}

// The image has an alpha channel and starts cleared, so filling it with transparentBlack leaves
// every pixel at 0, which is what the empty-text check counts.
juce::Image filledImage (int w, int h, juce::Colour fill)
{
    juce::Image image (juce::Image::ARGB, w, h, true);
    juce::Graphics g (image);
    g.fillAll (fill);
    return image;
}

// Walks the size of the first image, so both must have the same size: a larger second image would
// be compared in part only.
bool imagesEqual (const juce::Image& a, const juce::Image& b)
{
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

// Counts exact matches. Anti-aliased edge pixels blend with what lies under them and are not
// counted, so a count of a text colour covers its fully lit pixels. The right and bottom edges are
// exclusive, and an empty area gives 0.
int countPixels (const juce::Image& image, juce::Rectangle<int> area, juce::uint32 argb)
{
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += argbAt (image, x, y) == argb ? 1 : 0;
    return n;
}

/** The highest red value in the area: where light text on a dark fill is strongest. */
int maxRed (const juce::Image& image, juce::Rectangle<int> area)
{
    int best = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            best = juce::jmax (best, (int) image.getPixelAt (x, y).getRed());
    return best;
}

// A marker fill for the drawing tests: opaque, and unlike the blacks, greys and accents they
// expect, so a green pixel is one that was left alone.
const juce::uint32 kGreen = 0xff00ff00;
} // namespace

// Pins the default theme's accents as literals, so a changed palette shows up here. Output is
// looked up both as a type and as a category and must give the same colour by either route.
TEST (EditorStyleAccents, DefaultThemeAccentsOfTypesAndCategories)
{
    EXPECT_EQ (EditorStyle::getAccentColourForNodeType ("Compressor").getARGB(), 0xff4169e1u);
    EXPECT_EQ (EditorStyle::getAccentColourForNodeType ("Gain").getARGB(), 0xff1e90ffu);
    EXPECT_EQ (EditorStyle::getAccentColourForNodeType ("Output").getARGB(), 0xffdc143cu);
    EXPECT_EQ (EditorStyle::getAccentColourForNodeCategory (NodeStyle::NodeCategory::Output).getARGB(), 0xffdc143cu);
    EXPECT_EQ (EditorStyle::getAccentColourForNodeCategory (NodeStyle::NodeCategory::Filter).getARGB(), 0xffffa500u);
    // Compares addresses, not contents: two calls must hand out the same object rather than equal
    // copies.
    EXPECT_EQ (&EditorStyle::getSharedNodeStyle(), &EditorStyle::getSharedNodeStyle());
    // The shared style is the default one, not a canvas theme.
    EXPECT_EQ (EditorStyle::getSharedNodeStyle().headerHeight, NodeStyle().headerHeight);
}

TEST (EditorStyleAccents, PaintTimeAccentLookUpsUseTheSharedStyleWithoutAllocating)
{
    const juce::String type ("Compressor");
    const auto first = EditorStyle::getAccentColourForNodeType (type); // builds the shared style
    // The palette is built on its first use as well, so it is fetched once before counting starts.
    // Without this line its construction could be charged to the measured calls.
    EditorStyle::getAccentLoadingDotsPalette();
    // Counting begins here, after the type string and both shared objects exist. Anything that
    // allocates must stay above this line.
    lumora::test::ScopedAllocationCounter counter;
    EXPECT_EQ (EditorStyle::getAccentColourForNodeType (type), first);
    EXPECT_EQ (EditorStyle::getAccentColourForNodeCategory (NodeStyle::NodeCategory::Dynamics), first);
    EXPECT_EQ (EditorStyle::getAccentLoadingDotsPalette()[2], EditorStyle::Colors::accent);
    EXPECT_EQ (counter.getCount(), 0u) << "no node style per call";
}

// The palette runs from dark through mid to the accent and back: entries 0 and 4 are darkened by
// 0.35, entries 1 and 3 by 0.15, and entry 2 is the accent itself.
TEST (EditorStyleAccents, LoadingDotsAreSymmetricAboutTheAccentAndBuiltOnce)
{
    const auto& dots = EditorStyle::getAccentLoadingDotsPalette();
    const auto accent = EditorStyle::Colors::accent;
    EXPECT_EQ (accent.getARGB(), 0xff6fcbffu);
    EXPECT_EQ (dots[2], accent);
    EXPECT_EQ (dots[1], accent.darker (0.15f));
    EXPECT_EQ (dots[0], accent.darker (0.35f));
    EXPECT_EQ (dots[0], dots[4]);
    EXPECT_EQ (dots[1], dots[3]);
    EXPECT_NE (dots[0], dots[1]);
    // The same address on a second call shows that the palette is kept, not rebuilt for each
    // paint.
    EXPECT_EQ (&dots, &EditorStyle::getAccentLoadingDotsPalette());
}

// Covers what a caller relies on: the graphics context keeps its font across the call, empty text
// leaves the image untouched, and the spacing is added between letters without changing the
// letters at spacing 0.
TEST (EditorStyleDrawing, SpacedTextRestoresTheFontAndEmptyTextDrawsNothing)
{
    // An assertion rather than an expectation, because the font fetched next and all pixel checks
    // depend on it.
    ASSERT_TRUE (FontManager::initialize());
    const auto font = FontManager::getInstance().getPixelFont (16.0f);
    auto image = filledImage (200, 30, juce::Colours::transparentBlack);
    {
        juce::Graphics g (image);
        g.setFont (font);
        g.setColour (juce::Colours::white);
        EditorStyle::drawSpacedText (g, {}, { 0, 0, 200, 30 }, 4.0f, juce::Justification::centred);
        EXPECT_EQ (g.getCurrentFont(), font);
        // All 200 * 30 = 6000 pixels must still be fully transparent. The same count after "ABC"
        // has to be lower, which shows that this check can tell drawing from no drawing.
        EXPECT_EQ (countPixels (image, image.getBounds(), 0), 200 * 30) << "nothing drawn";

        EditorStyle::drawSpacedText (g, "ABC", { 0, 0, 200, 30 }, 4.0f, juce::Justification::centred);
        EXPECT_EQ (g.getCurrentFont(), font) << "the font before the call";
        EXPECT_LT (countPixels (image, image.getBounds(), 0), 200 * 30);
    }

    // Spacing 0 draws exactly what drawText draws; spacing widens the line.
    // (Image copies share their pixels, so each gets an image of its own.)
    auto plain = filledImage (200, 30, juce::Colours::black);
    auto unspaced = filledImage (200, 30, juce::Colours::black);
    auto spaced = filledImage (200, 30, juce::Colours::black);
    // Paints the same text, font, colour and box by either route, so a difference can come only
    // from the helper or its spacing. Left justification fixes the start of the line, so added
    // spacing shows up at the right end.
    const auto paint = [&font] (juce::Image& target, float spacing, bool useStyle) {
        juce::Graphics g (target);
        g.setFont (font);
        g.setColour (juce::Colours::white);
        if (useStyle)
            EditorStyle::drawSpacedText (g, "ABC", { 0, 0, 200, 30 }, spacing, juce::Justification::centredLeft);
        else
            g.drawText ("ABC", 0, 0, 200, 30, juce::Justification::centredLeft, true);
    };
    paint (plain, 0.0f, false);
    paint (unspaced, 0.0f, true);
    paint (spaced, 6.0f, true);
    EXPECT_TRUE (imagesEqual (plain, unspaced));
    // Scans columns from the right edge inwards and returns the first that holds a pixel other
    // than opaque black, or -1 when the image is all background.
    const auto rightmostLit = [] (const juce::Image& img) {
        for (int x = img.getWidth() - 1; x >= 0; --x)
            for (int y = 0; y < img.getHeight(); ++y)
                if (argbAt (img, x, y) != 0xff000000u)
                    return x;
        return -1;
    };
    // Three letters have two gaps, so a spacing of 6 should move the right end by 12 px. Asking
    // for 10 leaves 2 px for glyph positions that round differently.
    EXPECT_GE (rightmostLit (spaced), rightmostLit (plain) + 10) << "two gaps of 6 px more";
}

// Fixes the header's vertical layout for its callers: black down to row 46, the accent line in
// rows 47 to 49, and nothing from row 50 on.
TEST (EditorStyleDrawing, StandardHeaderCoversExactlyTheTopFiftyPixels)
{
    ASSERT_TRUE (FontManager::initialize());
    const auto accent = EditorStyle::getAccentColourForNodeType ("Compressor");
    auto image = filledImage (300, 80, juce::Colour (kGreen));
    {
        juce::Graphics g (image);
        EditorStyle::paintStandardHeader (g, 300, "COMPRESSOR", accent, 24.0f);
    }
    // No marker pixel may survive in rows 0 to 49, while the next check needs all 9000 pixels of
    // rows 50 to 79 to be unchanged. Together they catch a header that is too short or too tall.
    EXPECT_EQ (countPixels (image, { 0, 0, 300, 50 }, kGreen), 0) << "every pixel of the top 50 rows is painted";
    EXPECT_EQ (countPixels (image, { 0, 50, 300, 30 }, kGreen), 300 * 30) << "nothing below";
    for (const auto y : { 47, 48, 49 })
        EXPECT_EQ (argbAt (image, 2, y), accent.getARGB());
    // Row 46 is the last one above the accent line, so this fixes the line's thickness at exactly
    // 3 px. Column 2 keeps the probes near the left edge, clear of the title.
    EXPECT_EQ (argbAt (image, 2, 46), 0xff000000u);
    EXPECT_EQ (argbAt (image, 2, 2), 0xff000000u);
    // The title's face uses a brightened accent, which differs from the line's colour, and the
    // area stops above row 47. The threshold asks for visible text without depending on exact
    // glyph shapes.
    EXPECT_GT (countPixels (image, { 0, 0, 300, 47 }, accent.brighter (0.3f).getARGB()), 20) << "the title's face";
}

// Samples the well from the outside in: marker, shadow, frame, fill, and last the caption.
TEST (EditorStyleDrawing, RetroDisplayAreaDrawsShadowFillFrameAndCaption)
{
    ASSERT_TRUE (FontManager::initialize());
    const auto accent = juce::Colour (0xffffffff);
    // Each call starts from a fresh green image, so the wells can be compared with one another.
    // The returned image keeps its pixels alive after the graphics context goes.
    const auto paintWell = [accent] (juce::Rectangle<int> area, const juce::String& caption) {
        auto image = filledImage (200, 100, juce::Colour (kGreen));
        juce::Graphics g (image);
        EditorStyle::paintRetroDisplayArea (g, area, caption, accent);
        return image;
    };
    // Covers columns 10 to 159 and rows 10 to 69. The frame takes 3 px on each side, which leaves
    // columns 13 to 156 and rows 13 to 66 for the fill.
    const juce::Rectangle<int> area (10, 10, 150, 60);
    const auto empty = paintWell (area, {});
    EXPECT_EQ (argbAt (empty, 80, 40), 0xff0a0a0au);
    EXPECT_EQ (argbAt (empty, 10, 40), 0xff000000u);
    EXPECT_EQ (argbAt (empty, 12, 40), 0xff000000u) << "3 px frame";
    EXPECT_EQ (argbAt (empty, 13, 40), 0xff0a0a0au);
    // The shadow lies outside the area on the lower right: it reaches (161, 71) but not (164, 74),
    // and the pixel at (9, 9) on the upper left stays green.
    EXPECT_EQ (argbAt (empty, 161, 71), 0xff000000u) << "shadow to the lower right";
    EXPECT_EQ (argbAt (empty, 9, 9), kGreen);
    EXPECT_EQ (argbAt (empty, 164, 74), kGreen);
    // Taking 3 px off each side of 150 x 60 leaves 144 x 54, and with an empty caption every one
    // of those pixels must be plain fill.
    EXPECT_EQ (countPixels (empty, area.reduced (3), 0xff0a0a0au), 144 * 54) << "nothing but the fill inside";

    const auto captioned = paintWell (area, "spectrum");
    EXPECT_LT (countPixels (captioned, { 16, 14, 120, 12 }, 0xff0a0a0au), 120 * 12) << "the caption shows";
    // From row 30 to row 66, the last row inside the frame, the fill must be untouched, so the
    // caption cannot spill down into the space where a display would draw.
    EXPECT_EQ (countPixels (captioned, { 13, 30, 144, 37 }, 0xff0a0a0au), 144 * 37) << "only in its 12 px box";

    // With a height of 8 and two 3 px frame edges, just 2 rows remain inside, too few for the
    // caption. The result must match the well painted with no caption at all.
    const juce::Rectangle<int> flat (10, 10, 150, 8);
    EXPECT_TRUE (imagesEqual (paintWell (flat, "spectrum"), paintWell (flat, {}))) << "a flat well hides its caption";
}

// Checks the state a control has straight from its factory, before any layout or parent. The
// factories return owning pointers, and the objects here are released when the test ends.
TEST (EditorStyleControls, FactoriesBuildStyledControls)
{
    const auto knob = EditorStyle::createKnob ("Threshold", -60.0f, 0.0f, -18.0f, false);
    EXPECT_EQ (knob->getName(), "Threshold");
    // With the last argument false the knob has no size until its owner lays it out; the "Mix"
    // knob below passes true and gets 50 x 50.
    EXPECT_EQ (knob->getWidth(), 0);
    EXPECT_EQ (knob->getHeight(), 0);
    EXPECT_EQ (knob->getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);
    EXPECT_EQ (knob->getTextBoxPosition(), juce::Slider::NoTextBox);
    EXPECT_DOUBLE_EQ (knob->getMinimum(), -60.0);
    EXPECT_DOUBLE_EQ (knob->getMaximum(), 0.0);
    // An interval of 0 means a continuous slider, so the default value is stored as given and not
    // snapped to a step.
    EXPECT_DOUBLE_EQ (knob->getInterval(), 0.0);
    EXPECT_DOUBLE_EQ (knob->getValue(), -18.0);
    EXPECT_TRUE (knob->isDoubleClickReturnEnabled());
    // A double click goes back to the default passed to the factory, here -18, not to the middle
    // or an end of the range.
    EXPECT_DOUBLE_EQ (knob->getDoubleClickReturnValue(), -18.0);
    EXPECT_EQ (knob->findColour (juce::Slider::rotarySliderFillColourId), EditorStyle::Colors::accent);
    const auto rotary = knob->getRotaryParameters();
    // JUCE measures these angles clockwise from the top. The knob runs from 210 degrees at the
    // lower left to 510, which is 150 a full turn later, at the lower right: a sweep of 300
    // degrees.
    EXPECT_FLOAT_EQ (rotary.startAngleRadians, juce::MathConstants<float>::pi * 7.0f / 6.0f);
    EXPECT_FLOAT_EQ (rotary.endAngleRadians, juce::MathConstants<float>::pi * 17.0f / 6.0f);
    EXPECT_TRUE (rotary.stopAtEnd);
    EXPECT_EQ (EditorStyle::createKnob ("Mix", 0.0f, 1.0f, 0.5f, true)->getBounds(), juce::Rectangle<int> (0, 0, 50, 50));

    const auto bypass = EditorStyle::createBypassButton();
    EXPECT_EQ (bypass->getName(), "BYPASS");
    EXPECT_EQ (bypass->getButtonText(), "BYPASS");
    EXPECT_TRUE (bypass->getClickingTogglesState());
    // The accent 6fcbff with alpha 0x4c, 76 of 255, so about 30 % opaque.
    EXPECT_EQ (bypass->findColour (juce::TextButton::buttonOnColourId).getARGB(), 0x4c6fcbffu);

    // The component name is the text with "Label" appended, so empty text gives just "Label" and
    // "Ratio" gives "RatioLabel".
    EXPECT_EQ (EditorStyle::createParamLabel ({})->getName(), "Label");
    const auto label = EditorStyle::createParamLabel ("Ratio");
    EXPECT_EQ (label->getName(), "RatioLabel");
    EXPECT_EQ (label->getText(), "Ratio");
    EXPECT_EQ (label->getJustificationType(), juce::Justification::centred);
    EXPECT_EQ (label->findColour (juce::Label::textColourId).getARGB(), 0xffbbbbbbu);
    EXPECT_FLOAT_EQ (label->getFont().getHeight(), 10.0f);

    const auto value = EditorStyle::createValueLabel();
    EXPECT_TRUE (value->getName().isEmpty() && value->getText().isEmpty());
    EXPECT_EQ (value->findColour (juce::Label::textColourId).getARGB(), 0xfff0f0f0u);
    EXPECT_TRUE (value->getFont().isBold());
    EXPECT_FLOAT_EQ (value->getFont().getHeight(), 12.0f);
}

// The stylers change controls that the caller owns, so plain stack objects are enough here.
TEST (EditorStyleControls, StylersSetTheirColoursAndFonts)
{
    juce::Label knobLabel, group, footer;
    EditorStyle::styleKnobParamLabel (knobLabel, juce::Colour (0xff4169e1));
    // The opaque input colour comes back with alpha 0xb2, 178 of 255 or about 70 %, and its RGB
    // unchanged.
    EXPECT_EQ (knobLabel.findColour (juce::Label::textColourId).getARGB(), 0xb24169e1u);
    EXPECT_FLOAT_EQ (knobLabel.getFont().getHeight(), 10.0f);
    EditorStyle::styleGroupLabel (group);
    EXPECT_EQ (group.findColour (juce::Label::textColourId).getARGB(), 0xff555555u);
    EXPECT_FLOAT_EQ (group.getFont().getHeight(), 9.0f);
    EditorStyle::stylePopupFooterLabel (footer);
    EXPECT_FLOAT_EQ (footer.getFont().getHeight(), 8.0f);

    juce::TextButton popupTab;
    EditorStyle::stylePopupTabButton (popupTab);
    EXPECT_EQ (popupTab.findColour (juce::TextButton::textColourOffId).getARGB(), 0xff666666u);
    EXPECT_EQ (popupTab.findColour (juce::TextButton::textColourOnId), EditorStyle::Colors::accent);

    juce::Viewport viewport;
    EditorStyle::stylePopupViewport (viewport);
    EXPECT_EQ (viewport.findColour (juce::ScrollBar::thumbColourId).getARGB(), 0xff444444u);
    // findColour does not ask the parent unless told to, so colours set on the viewport alone
    // would not be found on its bars. Both bars must carry them.
    for (auto* bar : { &viewport.getVerticalScrollBar(), &viewport.getHorizontalScrollBar() })
    {
        EXPECT_EQ (bar->findColour (juce::ScrollBar::thumbColourId).getARGB(), 0xff444444u) << "the scroll bars draw with them";
        EXPECT_EQ (bar->findColour (juce::ScrollBar::trackColourId).getARGB(), 0xff111111u);
    }
}

// Styling a tab also sets its toggle state, so it must stay silent: a click callback fired from
// here could make an owner switch pages while it is merely refreshing its tabs.
TEST (EditorStyleControls, SegmentedTabTogglesWithoutNotifying)
{
    juce::TextButton tab ("Tab");
    int clicks = 0;
    tab.onClick = [&clicks] { ++clicks; };
    // Starting from true makes the first styling call a real change of state. From false it would
    // change nothing, and the click count would prove little.
    tab.setToggleState (true, juce::dontSendNotification);
    EditorStyle::styleSegmentedTabButton (tab, false);
    EXPECT_FALSE (tab.getToggleState());
    EXPECT_EQ (clicks, 0);
    EXPECT_EQ (tab.findColour (juce::TextButton::buttonColourId).getARGB(), 0xff242424u);
    EXPECT_EQ (tab.findColour (juce::TextButton::textColourOffId).getARGB(), 0xffbbbbbbu);
    EditorStyle::styleSegmentedTabButton (tab, true);
    EXPECT_TRUE (tab.getToggleState());
    EXPECT_EQ (clicks, 0);
    EXPECT_EQ (tab.findColour (juce::TextButton::buttonColourId), EditorStyle::Colors::accent);
    EXPECT_EQ (tab.findColour (juce::TextButton::textColourOffId).getARGB(), 0xfff0f0f0u);
    // An active tab gets the same text colour for its on and off states, so the text looks the
    // same whichever of the two JUCE picks.
    EXPECT_EQ (tab.findColour (juce::TextButton::textColourOnId).getARGB(), 0xfff0f0f0u);
}

namespace
{
/** The editor style's pieces on one dark panel: the standard header, a
    display well with a caption, an active and an idle segmented tab and a
    parameter label. */
struct EditorStyleSheet : juce::Component
{
    // The member initialisers have run before this body, so label already points to a component.
    // The children stay owned by this object; addAndMakeVisible takes no ownership.
    EditorStyleSheet()
    {
        EditorStyle::styleSegmentedTabButton (onTab, true);
        EditorStyle::styleSegmentedTabButton (offTab, false);
        addAndMakeVisible (onTab);
        addAndMakeVisible (offTab);
        addAndMakeVisible (*label);
    }

    // Fixed positions for a 480 x 250 sheet. The first tab ends at x = 140, where the second
    // begins, so the two read as one segmented control.
    void resized() override
    {
        onTab.setBounds (20, 200, 120, 28);
        offTab.setBounds (140, 200, 120, 28);
        label->setBounds (300, 200, 120, 28);
    }

    // The background must come first, as it fills everything. The header then covers the top 50
    // rows, which leaves a strip of bare background before the well at row 70.
    void paint (juce::Graphics& g) override
    {
        g.fillAll (LumoraLookAndFeel::backgroundDark);
        EditorStyle::paintStandardHeader (g, getWidth(), "COMPRESSOR", EditorStyle::getAccentColourForNodeType ("Compressor"), 24.0f);
        EditorStyle::paintRetroDisplayArea (g, well, "Gain reduction", EditorStyle::Colors::gainReduction);
    }

    const juce::Rectangle<int> well { 20, 70, 440, 110 };
    juce::TextButton onTab { "Live" }, offTab { "Processed" };
    std::unique_ptr<juce::Label> label = EditorStyle::createParamLabel ("Threshold");
};
} // namespace

// Samples the pieces drawn together through a real component and look-and-feel. The look-and-feel
// is declared first, so it is destroyed last and outlives the sheet and window that use it.
TEST (EditorStyleSheetSnapshot, HeaderWellTabsAndLabelInThePixelFont)
{
    LumoraLookAndFeel lookAndFeel;
    EditorStyleSheet sheet;
    lumora::test::SnapshotWindow window (sheet, lookAndFeel, 480, 250);
    const auto image = lumora::test::writeComponentSnapshot (sheet, "editor-style-sheet.png");

    EXPECT_EQ (countPixels (image, { 0, 0, 480, 50 }, LumoraLookAndFeel::backgroundDark.getARGB()), 0) << "the header covers the top";
    // Row 48 is the middle of the accent line in rows 47 to 49. The next probe, at row 55, falls
    // between the header and the well and must show bare background.
    EXPECT_EQ (argbAt (image, 4, 48), 0xff4169e1u) << "the Compressor accent line";
    EXPECT_EQ (argbAt (image, 2, 55), LumoraLookAndFeel::backgroundDark.getARGB());
    EXPECT_EQ (argbAt (image, 400, 160), 0xff0a0a0au) << "the well's fill";

    const auto on = sheet.onTab.getBounds(), off = sheet.offTab.getBounds();
    EXPECT_EQ (argbAt (image, on.getX() + 6, on.getY() + 6), 0xff6fcbffu) << "active tab";
    EXPECT_EQ (argbAt (image, off.getX() + 6, off.getY() + 6), 0xff242424u) << "idle tab";
    // The text's strongest pixels reach its colour; the glyph edges blend into the fill.
    EXPECT_NEAR (maxRed (image, off.reduced (4)), 0xbb, 0x10) << "idle tab text";
    // The tab's own fill has a red of 0x6f and the idle one 0x24, both far below their text, so
    // the maximum comes from the glyphs. Shrinking the bounds by 4 keeps the tab's edge out of the
    // search.
    EXPECT_NEAR (maxRed (image, on.reduced (4)), 0xf0, 0x10) << "active tab text";
    EXPECT_NEAR (maxRed (image, sheet.label->getBounds()), 0xbb, 0x10) << "the label's text";
}
