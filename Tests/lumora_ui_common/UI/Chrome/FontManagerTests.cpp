#include <gtest/gtest.h>

#include "lumora_ui_common/UI/Chrome/FontManager.h"

namespace
{
/** Leaves the process-wide font state as it found it (not loaded). */
struct ResetsFonts
{
    ResetsFonts() { FontManager::getInstance().reset(); }
    ~ResetsFonts()
    {
        FontManager::getInstance().reset();
        juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface (nullptr);
    }
};

/** The face a look and feel gives a plain sans-serif font. */
juce::String sansFaceOf (juce::LookAndFeel& lookAndFeel)
{
    return lookAndFeel.getTypefaceForFont (juce::Font (12.0f))->getName();
}

const juce::File kSerif ("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
} // namespace

TEST (FontManager, BeforeLoadingTheLookAndFeelGetsThePlaceholderName)
{
    ResetsFonts reset;
    auto& defaultLookAndFeel = juce::LookAndFeel::getDefaultLookAndFeel();
    const auto defaultFaceBefore = sansFaceOf (defaultLookAndFeel);

    juce::LookAndFeel_V4 lookAndFeel;
    lookAndFeel.setDefaultSansSerifTypefaceName ("DejaVu Serif");
    ASSERT_EQ (sansFaceOf (lookAndFeel), "DejaVu Serif");
    EXPECT_FALSE (FontManager::integrateWithLumoraLookAndFeel (lookAndFeel));

    EXPECT_NE (sansFaceOf (lookAndFeel), "DejaVu Serif");
    EXPECT_EQ (sansFaceOf (defaultLookAndFeel), defaultFaceBefore);
}

TEST (FontManager, LoadedWithoutATypefaceOnlyTheNameIsSet)
{
    ResetsFonts reset;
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
    EXPECT_EQ (lookAndFeel.getTypefaceForFont (juce::Font (12.0f)).get(), typeface.get());
    EXPECT_EQ (juce::LookAndFeel::getDefaultLookAndFeel().getTypefaceForFont (juce::Font (12.0f)).get(), typeface.get());
}

TEST (FontManager, AFileWithoutATypefaceLeavesTheFontsUnloaded)
{
    ResetsFonts reset;
    juce::TemporaryFile notAFont (".ttf");
    ASSERT_TRUE (notAFont.getFile().replaceWithText ("not a font, although long enough to be one"));
    EXPECT_FALSE (FontManager::getInstance().loadPixelFont (notAFont.getFile()));
    EXPECT_FALSE (FontManager::getInstance().areFontsLoaded());
}
