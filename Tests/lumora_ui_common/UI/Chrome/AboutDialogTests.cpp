/*
 * Checks the About dialog in two ways: by calling its paint routine on an off-screen image and
 * comparing pixels, and by clicking its buttons and looking at the desktop windows that appear.
 * The pixel tests know no drawing internals; they look at fixed horizontal bands of the box, so a
 * change of layout means changing the band numbers here too. The display name is global to the
 * process and shared by the tests, so it is changed through a scope object that sets it back.
 * Sizes set with setSize take the place of a user's window where a test needs an unusual box.
 */
#include <gtest/gtest.h>

#include "Support/ComponentSnapshot.h"
#include "Support/ScreenSnapshot.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_ui_common/UI/Chrome/AboutDialog.h"
#include "lumora_ui_common/UI/Chrome/LicenseViewer.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

namespace
{
/** Sets the display name for one test and puts "Lumora" back. */
struct ScopedDisplayName
{
    // The name is global state, so the object must live for as long as painting should use it.
    explicit ScopedDisplayName (const char* name) { lumora::setAppIdentity (nullptr, name); }
    // Goes back to the fixed name "Lumora", not to the one that was set before. With two objects
    // alive at once, the end of the inner one already gives "Lumora", whatever the outer one had
    // set.
    ~ScopedDisplayName() { lumora::setAppIdentity (nullptr, "Lumora"); }
};

// Calls paint directly, so child components such as the buttons are missing from the image and
// cannot disturb the pixel comparisons.
juce::Image paintOnly (AboutDialog& about)
{
    juce::Image image (juce::Image::ARGB, about.getWidth(), about.getHeight(), true);
    juce::Graphics g (image);
    about.paint (g);
    return image;
}

/** The image rows that hold any pixel other than the background. */
int rowsWithContent (const juce::Image& image, int fromY, int toY)
{
    // Counts a row once at its first differing pixel. toY is exclusive and 30 columns at either
    // side are skipped: in a 500 wide image x runs from 30 to 469, and rows 62 to 142 can give 80
    // at most.
    int rows = 0;
    for (int y = fromY; y < toY; ++y)
        for (int x = 30; x < image.getWidth() - 30; ++x)
            if (image.getPixelAt (x, y) != juce::Colour (AboutDialog::backgroundColour))
            {
                ++rows;
                break;
            }
    return rows;
}

// Compares over the size of the first image, so both must be equally large; the callers pass clips
// of the same rectangle or two paintings of one dialog.
bool sameImage (const juce::Image& a, const juce::Image& b)
{
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

// The id must belong to a direct child that is a button, because the result of the cast is
// dereferenced at once.
juce::Button& button (AboutDialog& about, const juce::String& id)
{
    return *dynamic_cast<juce::Button*> (about.findChildWithID (id));
}
} // namespace

TEST (AboutDialog, SizeButtonsAndVersionLine)
{
    AboutDialog about;
    EXPECT_EQ (about.getWidth(), 500);
    EXPECT_EQ (about.getHeight(), 620);
    // Two buttons of 120 with a gap of 20 take 260, which leaves (500 - 260) / 2 = 120 on the
    // left. Vertically 579 is the middle of a strip 50 high at the bottom: 570 + (50 - 32) / 2. At
    // a height of 40 the same sum gives (40 - 32) / 2 = 4.
    EXPECT_EQ (button (about, "AboutDialog.eulaButton").getBounds(), juce::Rectangle<int> (120, 579, 120, 32));
    EXPECT_EQ (button (about, "AboutDialog.licensesButton").getBounds(), juce::Rectangle<int> (260, 579, 120, 32));
    EXPECT_EQ (button (about, "AboutDialog.eulaButton").getButtonText(), "VIEW EULA");
    EXPECT_EQ (button (about, "AboutDialog.licensesButton").getButtonText(), "VIEW LICENSES");

    about.setSize (500, 40);
    EXPECT_EQ (button (about, "AboutDialog.eulaButton").getY(), 4) << "a low box uses its whole height as the strip";

#if JUCE_DEBUG
    // A build compiles one of the two branches, so a new version number has to be entered in both.
    EXPECT_EQ (AboutDialog::versionLine(), "VERSION 1.3.2 (DEBUG BUILD)");
#else
    EXPECT_EQ (AboutDialog::versionLine(), "VERSION 1.3.2 (RELEASE BUILD)");
#endif
    EXPECT_TRUE (AboutDialog::licenceSummaryText().contains ("LICENSE AGREEMENT"));
    for (const auto* library : { "JUCE", "libebur128", "SoundTouch", "libsoxr" })
        EXPECT_TRUE (AboutDialog::thirdPartyNoticesText().contains (library)) << library;
}

TEST (AboutDialog, ASmallBoxPaintsOnlyItsBackground)
{
    AboutDialog about;
    // The limit is 100 in either direction: one side of 99 suppresses the content even when the
    // other is large, while 100 x 100 must already paint something.
    for (const auto& size : { juce::Point<int> (99, 620), juce::Point<int> (500, 99), juce::Point<int> (100, 100) })
    {
        about.setSize (size.x, size.y);
        const auto image = paintOnly (about);
        int other = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                other += image.getPixelAt (x, y) != juce::Colour (AboutDialog::backgroundColour) ? 1 : 0;
        EXPECT_EQ (other == 0, size.x < 100 || size.y < 100) << size.x << " x " << size.y;
    }
}

TEST (AboutDialog, SectionsStopWhereTheHeightRunsOut)
{
    AboutDialog about;
    about.setSize (500, 300);
    const auto image = paintOnly (about);
    EXPECT_GT (rowsWithContent (image, 62, 142), 50) << "logo";
    EXPECT_GT (rowsWithContent (image, 184, 254), 60) << "description box";
    // The rows from 268 to 288 hold the heading. The panel below would need more than the few rows
    // left above 300, so it must be left out whole, not cut off.
    EXPECT_GT (rowsWithContent (image, 268, 288), 3) << "the BUILT WITH heading still fits";
    EXPECT_EQ (rowsWithContent (image, 288, 298), 0) << "no room for the panel";
}

TEST (AboutDialog, TheDisplayNameChoosesTheIdentity)
{
    // One dialog is painted under four names, so the test also demands that the name is looked up
    // when painting and not kept from construction.
    AboutDialog about;
    juce::Image lumora, tessary;
    {
        ScopedDisplayName name ("Lumora");
        lumora = paintOnly (about);
    }
    {
        ScopedDisplayName name ("TESSARY");
        tessary = paintOnly (about);
    }
    ScopedDisplayName lower ("tessary");
    const auto lowerImage = paintOnly (about);
    // The header shows the name in capitals either way, and the description's name
    // keeps its case; the identity parts (tagline, rows) are the Tessary ones in both.
    EXPECT_FALSE (sameImage (lumora, tessary));
    // The clips are bands of the box by height: 0 to 50 the header, 62 to 142 the logo, 146 to 174
    // the tagline, 292 to 382 the rows.
    EXPECT_TRUE (sameImage (lumora.getClippedImage ({ 0, 62, 500, 80 }), tessary.getClippedImage ({ 0, 62, 500, 80 })))
        << "the same logo letter";
    EXPECT_TRUE (sameImage (tessary.getClippedImage ({ 0, 146, 500, 28 }), lowerImage.getClippedImage ({ 0, 146, 500, 28 })))
        << "the Tessary tagline for either case";
    EXPECT_TRUE (sameImage (tessary.getClippedImage ({ 0, 292, 500, 90 }), lowerImage.getClippedImage ({ 0, 292, 500, 90 })))
        << "the Tessary rows";
    EXPECT_FALSE (sameImage (lumora.getClippedImage ({ 0, 292, 500, 90 }), lowerImage.getClippedImage ({ 0, 292, 500, 90 })));

    // The Tessary identity needs the whole name to match, in any case of letters; a name that
    // merely begins with it falls back to Lumora.
    ScopedDisplayName pro ("Tessary Pro");
    const auto proImage = paintOnly (about);
    EXPECT_TRUE (sameImage (lumora.getClippedImage ({ 0, 146, 500, 28 }), proImage.getClippedImage ({ 0, 146, 500, 28 })))
        << "\"Tessary Pro\" is painted with the Lumora identity";
    EXPECT_TRUE (sameImage (lumora.getClippedImage ({ 0, 292, 500, 90 }), proImage.getClippedImage ({ 0, 292, 500, 90 })));
    EXPECT_FALSE (sameImage (lumora.getClippedImage ({ 0, 0, 500, 50 }), proImage.getClippedImage ({ 0, 0, 500, 50 })))
        << "under its own name in the header";
}

TEST (AboutDialog, EachClickOpensAFurtherViewerAndTheSnapshot)
{
    LumoraLookAndFeel lookAndFeel;
    AboutDialog about;
    lumora::test::SnapshotWindow window (about, lookAndFeel, AboutDialog::width, AboutDialog::height);
    const auto image = lumora::test::writeComponentSnapshot (about, "about.png");
    EXPECT_EQ (image.getPixelAt (250, 560), juce::Colour (AboutDialog::backgroundColour));

    // Taken after the snapshot window exists, so that the difference below holds the viewers
    // alone.
    const auto before = lumora::test::currentDesktopWindows();
    // The EULA button is clicked twice on purpose: the second click must open another viewer, not
    // bring back the first.
    for (const auto* id : { "AboutDialog.eulaButton", "AboutDialog.eulaButton", "AboutDialog.licensesButton" })
        lumora::test::clickComponent (button (about, id));
    const auto opened = lumora::test::desktopWindowsAddedSince (before);
    ASSERT_EQ (opened.size(), 3);
    juce::StringArray titles;
    for (auto* w : opened)
    {
        titles.add (w->getName());
        EXPECT_EQ (w->getWidth(), Lumora::LicenseViewer::width);
        EXPECT_FALSE (w->isCurrentlyModal()) << "the About box stays usable";
    }
    EXPECT_EQ (titles, juce::StringArray ({ "Software License Agreement", "Software License Agreement", "Third-Party Licenses" }));
    lumora::test::writeComponentSnapshot (*opened[2], "about-licenses.png");

    for (auto* w : opened)
        if (auto* document = dynamic_cast<juce::DocumentWindow*> (w))
            document->closeButtonPressed();
    // Gives the message loop time to finish what closing set off. The pointers in `opened` must
    // not be used from here on, as the viewers delete themselves.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (lumora::test::desktopWindowsAddedSince (before).isEmpty()) << "viewers delete themselves when closed";
}
