/*
 * Checks how FontManager, a process-wide singleton, loads the pixel typeface and hands it to a
 * look and feel. The embedded data comes first, then the fallback files, and with neither JUCE's
 * default font serves. A loaded typeface also goes into JUCE's default look and feel, so the tests
 * that change the manager open with a ResetsFonts to keep that state from the next test. The last
 * test only computes candidate paths and needs no reset. Two system fonts must be installed at
 * fixed Linux paths.
 */
#include <gtest/gtest.h>

#include "lumora_ui_common/UI/Chrome/FontManager.h"

namespace
{
/** Leaves the process-wide font state as it found it (not loaded). */
struct ResetsFonts
{
    // Clears on entry as well, because an earlier test in the same process may have left fonts
    // loaded.
    ResetsFonts() { FontManager::getInstance().reset(); }
    ~ResetsFonts()
    {
        FontManager::getInstance().reset();
        // Integration also writes the typeface into JUCE's default look and feel, so it is dropped
        // there too; otherwise later tests would compare against a leftover face.
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface (nullptr);
    }
};

/** The face a look and feel gives a plain sans-serif font. */
juce::String sansFaceOf (juce::LookAndFeel& lookAndFeel)
{
    // Reads the name of the resolved typeface, since the font itself only carries JUCE's generic
    // sans-serif placeholder.
    return lookAndFeel.getTypefaceForFont (juce::Font (12.0f))->getName();
}

const juce::File kSerif ("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
// The installed font that the build embeds as the regular pixel cut.
const juce::File kInstalledPixelFont ("/usr/share/fonts/truetype/dotgothic16/DotGothic16-Regular.ttf");

/** Runs in a fresh directory as the working directory, restored afterwards. */
struct InScratchWorkingDirectory
{
    // The directory has to exist before the process can change into it, hence this order.
    InScratchWorkingDirectory() { directory.getFile().createDirectory(), directory.getFile().setAsCurrentWorkingDirectory(); }
    ~InScratchWorkingDirectory() { previous.setAsCurrentWorkingDirectory(); }

    // Initialised before the constructor body runs, so it still holds the caller's directory.
    juce::File previous = juce::File::getCurrentWorkingDirectory();
    juce::TemporaryFile directory;
};
} // namespace

TEST (FontManager, BeforeLoadingTheLookAndFeelGetsThePlaceholderName)
{
    ResetsFonts reset;
    auto& defaultLookAndFeel = juce::LookAndFeel::getDefaultLookAndFeel();
    const auto defaultFaceBefore = sansFaceOf (defaultLookAndFeel);

    juce::LookAndFeel_V4 lookAndFeel;
    // A known face is set first, so that the later inequality proves the name was replaced even
    // though the call returns false.
    lookAndFeel.setDefaultSansSerifTypefaceName ("DejaVu Serif");
    ASSERT_EQ (sansFaceOf (lookAndFeel), "DejaVu Serif");
    EXPECT_FALSE (FontManager::integrateWithLumoraLookAndFeel (lookAndFeel));

    EXPECT_NE (sansFaceOf (lookAndFeel), "DejaVu Serif");
    EXPECT_EQ (sansFaceOf (defaultLookAndFeel), defaultFaceBefore);
}

TEST (FontManager, LoadedWithoutATypefaceOnlyTheNameIsSet)
{
    ResetsFonts reset;
    // A name with a null typeface still counts as loaded, but there is no typeface to share, so
    // the default look and feel must keep its face.
    FontManager::getInstance().setLoadedFonts ("DejaVu Serif", nullptr);

    juce::LookAndFeel_V4 lookAndFeel;
    const auto defaultFaceBefore = sansFaceOf (juce::LookAndFeel::getDefaultLookAndFeel());
    EXPECT_TRUE (FontManager::integrateWithLumoraLookAndFeel (lookAndFeel));
    EXPECT_EQ (sansFaceOf (lookAndFeel), "DejaVu Serif");
    EXPECT_EQ (sansFaceOf (juce::LookAndFeel::getDefaultLookAndFeel()), defaultFaceBefore);
}

TEST (FontManager, LoadedTypefaceIsSharedWithTheDefaultLookAndFeel)
{
    ResetsFonts reset;
    ASSERT_TRUE (kSerif.existsAsFile());
    ASSERT_TRUE (FontManager::getInstance().loadPixelFont (kSerif));
    const auto typeface = FontManager::getInstance().getPixelTypeface();
    ASSERT_NE (typeface, nullptr);

    juce::LookAndFeel_V4 lookAndFeel;
    EXPECT_TRUE (FontManager::integrateWithLumoraLookAndFeel (lookAndFeel));
    // Compares pointers, not names: both look and feels must hold the very object the manager
    // loaded.
    EXPECT_EQ (lookAndFeel.getTypefaceForFont (juce::Font (12.0f)).get(), typeface.get());
    EXPECT_EQ (juce::LookAndFeel::getDefaultLookAndFeel().getTypefaceForFont (juce::Font (12.0f)).get(), typeface.get());
}

TEST (FontManager, AFileWithoutATypefaceLeavesTheFontsUnloaded)
{
    ResetsFonts reset;
    // The file exists, so the failure has to come from its content and not from a failed lookup.
    juce::TemporaryFile notAFont (".ttf");
    ASSERT_TRUE (notAFont.getFile().replaceWithText ("not a font, although long enough to be one"));
    EXPECT_FALSE (FontManager::getInstance().loadPixelFont (notAFont.getFile()));
    EXPECT_FALSE (FontManager::getInstance().areFontsLoaded());
}

TEST (FontManager, TheEmbeddedFontLoadsWithItsBoldCutAndNoFileIsLookedFor)
{
    ResetsFonts reset;
    ASSERT_TRUE (kInstalledPixelFont.existsAsFile()) << "scripts/setup.sh installs fonts-dotgothic16";
    juce::MemoryBlock data;
    ASSERT_TRUE (kInstalledPixelFont.loadFileAsData (data));
    // Takes the expected family name from the installed font's own bytes, so the test does not
    // hard-code it.
    const auto declared = juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
    ASSERT_NE (declared, nullptr);

    auto& fonts = FontManager::getInstance();
    // Until something is loaded the manager reports this placeholder; afterwards it reports the
    // name the typeface declares.
    EXPECT_EQ (fonts.getPixelTypefaceName(), "PixelOperator");
    ASSERT_TRUE (FontManager::initialize());
    EXPECT_EQ (fonts.getPixelTypefaceName(), declared->getName());
    ASSERT_NE (fonts.getBoldPixelTypeface(), nullptr);
    EXPECT_EQ (fonts.getBoldPixelTypeface()->getName(), "Lumora Pixel");
    EXPECT_EQ (fonts.getFallbackFilesTried(), 0);
    EXPECT_EQ (juce::LookAndFeel::getDefaultLookAndFeel().getTypefaceForFont (juce::Font (12.0f)).get(), fonts.getPixelTypeface().get());

    // Keeping this reference holds the first typeface alive, so a reloaded one could not reuse its
    // address and pass the comparison.
    const auto first = fonts.getPixelTypeface();
    EXPECT_TRUE (FontManager::initialize());
    EXPECT_EQ (fonts.getPixelTypeface().get(), first.get()) << "a second call loads nothing";

    const auto font = fonts.getPixelFont (11.0f);
    EXPECT_FLOAT_EQ (font.getHeight(), 11.0f);
    EXPECT_EQ (font.getTypefaceName(), declared->getName());
}

TEST (FontManager, TheEmbeddedRegularFontDrawsEveryPrintableAsciiCharacter)
{
    ResetsFonts reset;
    ASSERT_TRUE (FontManager::initialize());
    const auto font = FontManager::getInstance().getPixelFont (16.0f);
    juce::String missing;
    // Runs from '!' (0x21) to '~' (0x7e). The space is left out because it has no outline and
    // would be reported as missing.
    for (juce::juce_wchar c = 0x21; c < 0x7f; ++c)
    {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, juce::String::charToString (c), 0.0f, 0.0f);
        juce::Path outline;
        glyphs.createPath (outline);
        if (outline.getBounds().isEmpty())
            missing << juce::String::charToString (c);
    }
    EXPECT_EQ (missing, "");
}

TEST (FontManager, WithNoUsableFontAnywhereTheDefaultFontServes)
{
    ResetsFonts reset;
    InScratchWorkingDirectory scratch;
    // A directory of the fallback file's name is skipped, not read.
    ASSERT_TRUE (juce::File::getCurrentWorkingDirectory().getChildFile ("PixelOperator.ttf").createDirectory());
    auto& fonts = FontManager::getInstance();
    // Empty data rules out the embedded font and forces the search through the fallback files.
    fonts.setEmbeddedFontData ({}, {});

    EXPECT_FALSE (FontManager::initialize());
    EXPECT_FALSE (fonts.areFontsLoaded());
    // The count covers only files really tried: the directory created above matches by name but
    // adds nothing.
    EXPECT_EQ (fonts.getFallbackFilesTried(), 0);

    juce::LookAndFeel_V4 lookAndFeel;
    EXPECT_FALSE (FontManager::integrateWithLumoraLookAndFeel (lookAndFeel));
    const auto face = lookAndFeel.getTypefaceForFont (juce::Font (12.0f));
    ASSERT_NE (face, nullptr);
    EXPECT_NE (face->getName(), fonts.getPixelTypefaceName());
    EXPECT_EQ (juce::Font::getDefaultSansSerifFontName(), "<Sans-Serif>");

    const auto font = fonts.getPixelFont (12.0f);
    EXPECT_FLOAT_EQ (font.getHeight(), 12.0f);
    // With nothing loaded, getPixelFont keeps the height asked for and takes the name of JUCE's
    // default font.
    EXPECT_EQ (font.getTypefaceName(), juce::Font().getTypefaceName());
}

TEST (FontManager, AFallbackFileServesWhenTheEmbeddedDataGivesNoTypeface)
{
    ResetsFonts reset;
    InScratchWorkingDirectory scratch;
    // The copy has the fallback's file name but serif content, so the name checked below must come
    // from the font data.
    ASSERT_TRUE (kSerif.copyFileTo (juce::File::getCurrentWorkingDirectory().getChildFile ("PixelOperator.ttf")));
    auto& fonts = FontManager::getInstance();
    fonts.setEmbeddedFontData ({}, {});

    EXPECT_TRUE (FontManager::initialize());
    EXPECT_EQ (fonts.getPixelTypefaceName(), "DejaVu Serif");
    EXPECT_EQ (fonts.getBoldPixelTypeface(), nullptr) << "only the embedded data has a bold cut";
    EXPECT_EQ (fonts.getFallbackFilesTried(), 1);
}

TEST (FontManager, FallbackFilesAreTriedBesideTheProgramInTheSourceTreeAndInTheWorkingDirectory)
{
    juce::TemporaryFile root;
    const auto tree = root.getFile();
    ASSERT_TRUE (tree.getChildFile ("Source").createDirectory());
    const auto deep = tree.getChildFile ("build").getChildFile ("x");
    ASSERT_TRUE (deep.createDirectory());
    const juce::File executable ("/opt/lumora/bin/Lumora");

    // The walk up from build/x reaches the root of the tree, which holds "Source", and that yields
    // candidates 1 and 2. None of the four files exists, so the list is made of paths to try, in
    // order of preference.
    const auto candidates = FontManager::getFallbackFontFiles (executable, deep);
    ASSERT_EQ (candidates.size(), 4);
    EXPECT_EQ (candidates[0], juce::File ("/opt/lumora/share/lumora/Fonts/PixelOperator.ttf"));
    EXPECT_EQ (candidates[1], tree.getChildFile ("Source/Assets/Fonts/PixelOperator.ttf"));
    EXPECT_EQ (candidates[2], tree.getChildFile ("Resources/PixelOperator.ttf"));
    EXPECT_EQ (candidates[3], deep.getChildFile ("PixelOperator.ttf"));

    // Outside a source tree the upward walk ends at the root and adds nothing.
    const auto outside = FontManager::getFallbackFontFiles (executable, juce::File ("/"));
    ASSERT_EQ (outside.size(), 2);
    EXPECT_EQ (outside[1], juce::File ("/PixelOperator.ttf"));
}
