/*
 * Checks the palette, colour table, fonts, buttons, toggles and progress bars of
 * LumoraLookAndFeel. Palette, colour and font tests query the object directly. The drawing tests
 * either call one paint method on a transparent image, where 0 means untouched, or take a snapshot
 * of a live component in a SnapshotWindow. Where a test installs a default look and feel, it
 * restores JUCE's own at the end, because that setting is shared by the whole process.
 */
#include <gtest/gtest.h>

#include "Support/ComponentSnapshot.h"
#include "lumora_ui_common/UI/Chrome/FontManager.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

namespace
{
juce::uint32 argbAt (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y).getARGB();
}

/** Paints a button's background as JUCE does for the given state, over a known colour. */
juce::Image buttonBackground (LumoraLookAndFeel& lookAndFeel, juce::Button& button, juce::Colour colour, bool hovered, bool down)
{
    // The image starts out transparent, and the colour is only passed on as the button's
    // background colour, never painted underneath. The button needs a size beforehand, since the
    // image takes its dimensions.
    juce::Image image (juce::Image::ARGB, button.getWidth(), button.getHeight(), true);
    juce::Graphics g (image);
    lookAndFeel.drawButtonBackground (g, button, colour, hovered, down);
    return image;
}
} // namespace

TEST (LumoraLookAndFeel, ThePaletteIsTheDefaultOneWhicheverLookAndFeelIsInstalled)
{
    juce::LookAndFeel_V4 foreign;
    juce::LookAndFeel::setDefaultLookAndFeel (&foreign);
    // A look and feel of another type is installed here, so the palette cannot come from a cast of
    // the default one alone.
    EXPECT_EQ (activeLumoraPalette().accent.getARGB(), 0xff6fcbffu);
    EXPECT_EQ (activeLumoraPalette().connection.getARGB(), 0xff6b73ffu);

    LumoraLookAndFeel ours, other;
    juce::LookAndFeel::setDefaultLookAndFeel (&ours);
    EXPECT_EQ (&activeLumoraPalette(), &ours.getPalette());
    EXPECT_EQ (activeLumoraPalette().accent.getARGB(), 0xff6fcbffu);
    EXPECT_EQ (activeLumoraPalette().connection.getARGB(), 0xff6b73ffu);
    // Compares addresses: the instances share one palette object and do not hold equal copies.
    EXPECT_EQ (&ours.getPalette(), &other.getPalette());
    // Must run before the locals are destroyed, or the default would point at a dead look and
    // feel.
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

TEST (LumoraLookAndFeel, TheColourTableReplacesTheListedIdsOnly)
{
    LumoraLookAndFeel lookAndFeel;
    juce::LookAndFeel_V4 base;
    // The palette's accent at alpha 0x4c, which is 76 of 255 or about 30 % opacity.
    EXPECT_EQ (lookAndFeel.findColour (juce::TextEditor::highlightColourId).getARGB(), 0x4c6fcbffu);
    EXPECT_EQ (lookAndFeel.findColour (juce::ScrollBar::backgroundColourId).getARGB(), 0xb2333333u);
    EXPECT_EQ (lookAndFeel.findColour (juce::HyperlinkButton::textColourId).getARGB(), 0xff404040u);
    EXPECT_EQ (lookAndFeel.findColour (LumoraLookAndFeel::canvasGridColourId).getARGB(), 0x0fffffffu);
    EXPECT_EQ (lookAndFeel.findColour (juce::Slider::trackColourId), LumoraLookAndFeel::midBlue);
    // This id is not in the table, so it has to keep the value a plain LookAndFeel_V4 gives it.
    EXPECT_EQ (lookAndFeel.findColour (juce::TreeView::backgroundColourId), base.findColour (juce::TreeView::backgroundColourId));
}

TEST (LumoraLookAndFeel, FontsComeInThePixelTypefaceAtTheHeightAsked)
{
    LumoraLookAndFeel lookAndFeel;
    const auto font = lookAndFeel.getFont (9.0f);
    EXPECT_FLOAT_EQ (font.getHeight(), 9.0f);
    // The test never calls initialize, so when it runs by itself, using the look and feel must be
    // enough to load the fonts.
    ASSERT_TRUE (FontManager::getInstance().areFontsLoaded());
    EXPECT_EQ (font.getTypefaceName(), FontManager::getInstance().getPixelTypefaceName());

    juce::Font bold (12.0f, juce::Font::bold);
    // Three ways of asking are covered: bold style gives the bold cut, while both the pixel font's
    // name and the plain default font give the regular one.
    EXPECT_EQ (lookAndFeel.getTypefaceForFont (bold).get(), FontManager::getInstance().getBoldPixelTypeface().get());
    juce::Font named (FontManager::getInstance().getPixelTypefaceName(), 12.0f, juce::Font::plain);
    EXPECT_EQ (lookAndFeel.getTypefaceForFont (named).get(), FontManager::getInstance().getPixelTypeface().get());
    EXPECT_EQ (lookAndFeel.getTypefaceForFont (juce::Font (12.0f)).get(), FontManager::getInstance().getPixelTypeface().get());
}

TEST (LumoraLookAndFeel, TextButtonFontHeights)
{
    LumoraLookAndFeel lookAndFeel;
    juce::TextButton button;
    // Pairs of button height and expected font height. A height of 1 gives 14 and not something
    // below the 8 for height 10, so tiny buttons are handled apart from the scaling.
    const std::pair<int, float> cases[] = { { 1, 14.0f }, { 10, 8.0f }, { 30, 16.0f } };
    for (const auto& [buttonHeight, fontHeight] : cases)
        EXPECT_FLOAT_EQ (lookAndFeel.getTextButtonFont (button, buttonHeight).getHeight(), fontHeight) << buttonHeight;
}

TEST (LumoraLookAndFeel, AnOpaqueButtonFillsTheFixedGreyUnlessItAsksForItsOwnColour)
{
    LumoraLookAndFeel lookAndFeel;
    juce::TextButton button ("Go");
    // This red must not show until the lumoraUseColourIds property is set further down.
    button.setColour (juce::TextButton::buttonColourId, juce::Colour (0xffc03030));
    lumora::test::SnapshotWindow window (button, lookAndFeel, 120, 40);

    const auto plain = lumora::test::writeComponentSnapshot (button, "button-fixed-grey.png");
    // (10, 10) lies inside the frame and away from the centred text, so it shows the body fill
    // alone.
    EXPECT_EQ (argbAt (plain, 10, 10), 0xff1a1a1au);
    EXPECT_EQ (argbAt (plain, 1, 1), 0xff000000u) << "frame";

    button.getProperties().set ("lumoraUseColourIds", true);
    const auto own = lumora::test::writeComponentSnapshot (button, "button-own-colour.png");
    EXPECT_EQ (argbAt (own, 10, 10), 0xffc03030u);
}

TEST (LumoraLookAndFeel, ATransparentButtonShowsOnlyItsHoverAndPressTints)
{
    LumoraLookAndFeel lookAndFeel;
    for (const bool useColourIds : { false, true })
    {
        juce::TextButton button;
        button.setSize (40, 20);
        button.getProperties().set ("lumoraUseColourIds", useColourIds);
        // Alpha 9 is not zero, yet it has to count as transparent: the idle button draws nothing,
        // not even a faint red.
        const auto clear = juce::Colour (0x09ff0000);
        EXPECT_EQ (argbAt (buttonBackground (lookAndFeel, button, clear, false, false), 10, 10), 0u);
        EXPECT_EQ (argbAt (buttonBackground (lookAndFeel, button, clear, true, false), 10, 10), 0x0affffffu);
        // Pressed while hovered gives white at alpha 20, double the hover tint of 10. Had both
        // tints been laid over each other, the alpha would be higher than that.
        EXPECT_EQ (argbAt (buttonBackground (lookAndFeel, button, clear, true, true), 10, 10), 0x14ffffffu);
    }
}

TEST (LumoraLookAndFeel, ButtonStatesAndLongTextEndInAnEllipsis)
{
    LumoraLookAndFeel lookAndFeel;
    juce::TextButton button;
    button.setSize (60, 24);
    // The red passed in is ignored. Against the idle grey 0x1a, hovering lightens the body to 0x2e
    // and pressing darkens it to 0x14, with pressed winning when both flags are set.
    EXPECT_EQ (argbAt (buttonBackground (lookAndFeel, button, juce::Colours::red, true, false), 10, 10), 0xff2e2e2eu);
    EXPECT_EQ (argbAt (buttonBackground (lookAndFeel, button, juce::Colours::red, true, true), 10, 10), 0xff141414u);

    // The same text drawn in a narrow and in a wide button: the narrow one ends
    // in "..." at its right edge, so its rightmost text pixel sits by the edge.
    auto rightmostTextColumn = [&lookAndFeel] (int width) {
        juce::TextButton textButton ("Process every file");
        textButton.setSize (width, 24);
        juce::Image image (juce::Image::ARGB, width, 24, true);
        juce::Graphics g (image);
        lookAndFeel.drawButtonText (g, textButton, false, false);
        // Stays -1 if no text is drawn at all, which fails the lower bounds below.
        int rightmost = -1;
        for (int x = 0; x < width; ++x)
            for (int y = 0; y < 24; ++y)
                if (image.getPixelAt (x, y).getAlpha() > 0)
                    rightmost = x;
        return rightmost;
    };
    const int narrow = rightmostTextColumn (70);
    // The text must run close to the right edge of the 70 px button and still leave columns 67 to
    // 69 blank.
    EXPECT_GT (narrow, 50);
    EXPECT_LE (narrow, 66);
    EXPECT_GT (rightmostTextColumn (400), 70) << "the full text is wider than the narrow button";
}

TEST (LumoraLookAndFeel, TogglesDrawTheBoxAndTickByTheirHeight)
{
    LumoraLookAndFeel lookAndFeel;
    struct Case
    {
        int height;
        bool boxShown;
        bool tickShown;
    };
    // The toggle is on in all three cases, so a missing tick comes from the height and not from
    // the state.
    for (const auto& c : { Case { 13, true, false }, Case { 22, true, true }, Case { 4, false, false } })
    {
        juce::ToggleButton toggle ("Loop");
        toggle.setToggleState (true, juce::dontSendNotification);
        // With a fully transparent tick colour the tick is still expected in opaque black, as
        // checked at the end of the loop.
        toggle.setColour (juce::ToggleButton::tickColourId, juce::Colour (0x00000000));
        toggle.setSize (120, c.height);
        lumora::test::SnapshotWindow window (toggle, lookAndFeel, 120, c.height);
        const auto image = lumora::test::writeComponentSnapshot (toggle, "toggle-" + juce::String (c.height) + ".png");
        // Side and top of the box. Height 13 gives s = 9 and y = 2, height 22 gives s = 18 and y =
        // 2, and height 4 gives s = 0, so no box is left.
        const int s = juce::jmin (c.height, 22) - 4;
        const int y = (c.height - s) / 2;
        if (! c.boxShown)
        {
            // Scans the full width, so the "Loop" text must be absent at this height too, not only
            // the box.
            for (int x = 0; x < 120; ++x)
                for (int row = 0; row < c.height; ++row)
                    ASSERT_EQ (image.getPixelAt (x, row).getAlpha(), 0) << "nothing drawn at " << x << "," << row;
            continue;
        }
        // Three pixels in from the box's right edge and two below its top, clear of the tick: (10,
        // 4) at height 13 and (19, 4) at height 22.
        EXPECT_EQ (argbAt (image, 4 + s - 3, y + 2), LumoraLookAndFeel::accentBlue.getARGB()) << c.height;
        // The tick's X passes through the box corner at (8, y + 4).
        EXPECT_EQ (argbAt (image, 8, y + 4) == 0xff000000u, c.tickShown) << c.height;
    }
}

TEST (LumoraLookAndFeel, ProgressBarsFillTheirShareOfTheInnerWidth)
{
    LumoraLookAndFeel lookAndFeel;
    const auto background = LumoraLookAndFeel::panelBackground.getARGB();
    auto paint = [&lookAndFeel] (int width, double progress) {
        // juce::ProgressBar keeps a reference to its value, so this variable is declared first and
        // outlives the bar.
        double value = progress;
        juce::ProgressBar bar (value);
        juce::Image image (juce::Image::ARGB, width, 20, true);
        juce::Graphics g (image);
        lookAndFeel.drawProgressBar (g, bar, width, 20, progress, {});
        return image;
    };
    // A negative value is JUCE's way of asking for an indeterminate bar; here it must look the
    // same as 0, with no fill and no animation stripes.
    for (const double progress : { 0.0, -1.0 })
    {
        const auto image = paint (100, progress);
        for (int x = 2; x < 98; ++x)
            ASSERT_EQ (argbAt (image, x, 10), background) << progress << " at " << x;
        EXPECT_EQ (argbAt (image, 0, 10), LumoraLookAndFeel::darkBlue.getARGB());
    }
    const auto full = paint (100, 1.0);
    // Checks every inner column, 2 to 97, so a fill that stops short or leaves gaps fails.
    for (int x = 2; x < 98; ++x)
        ASSERT_NE (argbAt (full, x, 10), background) << "unfilled at " << x;
    // With 2 px taken at each side, a width of 4 leaves 4 - 2 * 2 = 0 for the fill, and only the
    // frame colour may appear.
    const auto narrow = paint (4, 1.0);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ (argbAt (narrow, x, 10), LumoraLookAndFeel::darkBlue.getARGB());
}
