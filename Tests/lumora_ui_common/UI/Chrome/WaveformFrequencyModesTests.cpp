/*
 * Checks the waveform colour modes in two halves: the colour a mode gives for a position along the
 * frequency axis and an intensity, and the conversions between a mode and its display text, stored
 * value and selector id. The colour tests go through FrequencyAnalyzer with plain mode numbers, 0
 * to 7 being valid, and the conversions turn the same numbers into the enum. Unknown input has a
 * defined answer on both sides: light blue for a colour, Standard or no value for a conversion. A
 * final snapshot paints the eight ramps and reads pixels back.
 */
#include <gtest/gtest.h>

#include "Support/ComponentSnapshot.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_engine_bridge/Models/FrequencyAnalyzer.h"
#include "lumora_ui_common/UI/Chrome/FontManager.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"
#include "lumora_ui_common/UI/Chrome/WaveformFrequencyModes.h"

#include <climits>
#include <cstdlib>

namespace
{
using Mode = WaveformDisplayComponent::FrequencyMode;

juce::uint32 colourOf (int mode, float position, float intensity)
{
    return FrequencyAnalyzer::getColorForModePosition (mode, position, intensity).getARGB();
}

// The 8-bit channels are promoted to int before subtracting, so a difference can be negative and
// needs abs. Alpha gets no tolerance.
bool near (juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance && a.getAlpha() == b.getAlpha();
}

struct StoreWithMode : lumora::DefaultSettingsStore
{
    int mode = 0;
    int getWaveformColorMode() const override { return mode; }
};
} // namespace

TEST (WaveformColourModes, PositionsAndIntensitiesOutsideTheRangeGiveTheColoursOfTheEnds)
{
    // Both arguments are clamped to 0..1: -3 counts as 0 and 2 counts as 1.
    EXPECT_EQ (colourOf (0, -3.0f, 2.0f), colourOf (0, 0.0f, 1.0f));
    EXPECT_EQ (colourOf (0, 0.0f, 1.0f), 0xffff0000u) << "low frequencies at full level are pure red";
    for (int mode = 0; mode <= 7; ++mode)
    {
        EXPECT_EQ (colourOf (mode, 5.0f, -1.0f), colourOf (mode, 1.0f, 0.0f)) << "mode " << mode;
        EXPECT_EQ (colourOf (mode, -0.5f, 9.0f), colourOf (mode, 0.0f, 1.0f)) << "mode " << mode;
    }
}

TEST (WaveformColourModes, StandardAtSilenceIsBlackAndFollowsTheHueRamp)
{
    for (const auto p : { 0.0f, 0.3f, 0.7f, 1.0f })
        EXPECT_EQ (colourOf (0, p, 0.0f), 0xff000000u) << "position " << p;
    // A third of the way up the axis is the hue two thirds round: blue.
    EXPECT_TRUE (near (FrequencyAnalyzer::getColorForModePosition (0, 1.0f / 3.0f, 1.0f), juce::Colour (0xff0000ff), 1));
}

TEST (WaveformColourModes, DarkStaysBetweenGreyLevelPointFourAndWhite)
{
    // 0.125 is exact in binary, so the loops really end on 1.0 and test 9 x 9 points. The bound
    // 102 is 0.4 * 255, the 0x66 expected at the foot.
    for (float p = 0.0f; p <= 1.0f; p += 0.125f)
        for (float i = 0.0f; i <= 1.0f; i += 0.125f)
        {
            const auto c = FrequencyAnalyzer::getColorForModePosition (2, p, i);
            EXPECT_EQ (c.getRed(), c.getGreen());
            EXPECT_EQ (c.getRed(), c.getBlue());
            EXPECT_GE (c.getRed(), 102) << p << ", " << i;
        }
    EXPECT_EQ (colourOf (2, 0.0f, 0.0f), 0xff666666u);
    EXPECT_EQ (colourOf (2, 1.0f, 1.0f), 0xffffffffu) << "loud high bands reach white";
}

TEST (WaveformColourModes, HeatRunsFromBlackThroughRedToPaleYellow)
{
    // The expected bytes are the fraction times 255: q 0.2 gives red 0.4 * 255 = 102 = 0x66, and q
    // 0.6 gives full red with green 0.2 * 255 = 51 = 0x33. Two rows reach q 0.6 from different
    // inputs, 0.3 + 0.3 and 0.6 + 0, and must agree.
    struct Case
    {
        float p, i;
        juce::uint32 argb;
    };
    // q = 0.6 p + 0.4 i picks the segment.
    const Case cases[] = {
        { 0.0f, 0.0f, 0xff000000 },   // q 0
        { 0.0f, 0.5f, 0xff660000 },   // q 0.2: red 0.4
        { 0.0f, 1.0f, 0xffcc0000 },   // q 0.4: red 0.8
        { 0.5f, 0.75f, 0xffff3300 },  // q 0.6: green 0.2
        { 1.0f, 0.0f, 0xffff3300 },   // q 0.6 again
        { 1.0f, 1.0f, 0xffffffcc },   // q 1: red 255, green 255, blue 204
    };
    for (const auto& c : cases)
        EXPECT_EQ (colourOf (3, c.p, c.i), c.argb) << c.p << ", " << c.i;
}

TEST (WaveformColourModes, TheTeamRampsUseTheirFixedColours)
{
    // At intensity 1/3 the brightness factor of the first team ramp is 1, so its middle is the plain green.
    for (const auto p : { 0.2f, 0.3f, 0.45f })
        EXPECT_TRUE (near (FrequencyAnalyzer::getColorForModePosition (6, p, 1.0f / 3.0f), juce::Colour (0xff69be28), 1)) << p;
    // Below 0.2 it runs from navy towards green; the foot is navy.
    EXPECT_TRUE (near (FrequencyAnalyzer::getColorForModePosition (6, 0.0f, 1.0f / 3.0f), juce::Colour (0xff002244), 1));
    // The throwback ramp at intensity 0 keeps brightness 1: its foot is its blue, more saturated.
    const auto foot = FrequencyAnalyzer::getColorForModePosition (7, 0.0f, 0.0f);
    EXPECT_EQ (foot.getRed(), 0);
    EXPECT_NEAR (foot.getBlue(), 0x87, 1);
    EXPECT_NE (colourOf (7, 0.0f, 0.0f), colourOf (7, 1.0f, 0.0f));
}

TEST (WaveformColourModes, ValuesOutsideTheTableGiveLightBlue)
{
    // A mode number outside 0..7 is not turned into Standard here; that happens in
    // waveformFrequencyModeFromValue.
    for (const auto mode : { 8, -1, 100, INT_MIN })
        EXPECT_EQ (colourOf (mode, 0.4f, 0.6f), 0xffadd8e6u) << mode;
}

TEST (WaveformColourModes, DisplayTextLookUpIgnoresCaseSpacesHyphensAndUnderscores)
{
    struct Case
    {
        const char* text;
        std::optional<Mode> mode;
    };
    // Some modes answer to two names, the display text and the enum name. The whole text must
    // match: "Standard mode" finds nothing, and "Vu Zedav - Throwback" must not stop at "Vu
    // Zedav".
    const Case cases[] = {
        { "Standard", Mode::Standard },
        { "STANDARD", Mode::Standard },
        { "  Standard  ", Mode::Standard },
        { "Rainbow", Mode::Rainbow },
        { "heat", Mode::Heat },
        { "Vintage", Mode::Vintage },
        { "Vu Zedav", Mode::GoHawks },
        { "vu-zedav", Mode::GoHawks },
        { "GoHawks", Mode::GoHawks },
        { "go_hawks", Mode::GoHawks },
        { "Vu Zedav - Throwback", Mode::GoHawksThrowback },
        { "GoHawksThrowback", Mode::GoHawksThrowback },
        { "", std::nullopt },
        { "Not a waveform mode", std::nullopt },
        { "Standard mode", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LumoraUI::waveformFrequencyModeFromDisplayText (c.text), c.mode) << '"' << c.text << '"';

    // Every display text finds its own mode.
    const auto& texts = LumoraUI::waveformFrequencyModeDisplayTexts();
    // The place in the list is the enum value, so reordering the texts without the enum would give
    // modes the wrong names.
    ASSERT_EQ (texts.size(), 8);
    for (int value = 0; value < texts.size(); ++value)
        EXPECT_EQ (LumoraUI::waveformFrequencyModeFromDisplayText (texts[value]), static_cast<Mode> (value));
}

TEST (WaveformColourModes, StoredValuesAndSelectorIdsOutsideTheTableReadAsStandard)
{
    EXPECT_EQ (LumoraUI::waveformFrequencyModeFromValue (7), Mode::GoHawksThrowback);
    EXPECT_EQ (LumoraUI::waveformFrequencyModeFromValue (3), Mode::Heat);
    for (const auto value : { -1, 8, INT_MIN, INT_MAX })
        EXPECT_EQ (LumoraUI::waveformFrequencyModeFromValue (value), Mode::Standard) << value;

    // Selector ids are value + 1, as a juce::ComboBox uses 0 for no selection. Ids 0 and 9 lie
    // just outside 1..8, and INT_MIN is the edge where taking 1 away would overflow an int.
    EXPECT_EQ (LumoraUI::waveformFrequencyModeSelectorId (Mode::Standard), 1);
    EXPECT_EQ (LumoraUI::waveformFrequencyModeSelectorId (Mode::GoHawksThrowback), 8);
    EXPECT_EQ (LumoraUI::waveformFrequencyModeFromSelectorId (8), Mode::GoHawksThrowback);
    EXPECT_EQ (LumoraUI::waveformFrequencyModeFromSelectorId (2), Mode::Rainbow);
    for (const auto id : { 0, 9, INT_MIN })
        EXPECT_EQ (LumoraUI::waveformFrequencyModeFromSelectorId (id), Mode::Standard) << id;

    // The settings path applies the same range check: 4 is Neon, 12 falls back to Standard, and so
    // does a null store.
    StoreWithMode store;
    store.mode = 4;
    EXPECT_EQ (LumoraUI::waveformFrequencyModeFromSettings (&store), Mode::Neon);
    store.mode = 12;
    EXPECT_EQ (LumoraUI::waveformFrequencyModeFromSettings (&store), Mode::Standard);
    EXPECT_EQ (LumoraUI::waveformFrequencyModeFromSettings (nullptr), Mode::Standard);
}

namespace
{
/** Each mode's ramp, one band per mode: position left to right, intensity
    rising from the bottom of the band to its top; the display text beside it. */
struct ModeRamps : juce::Component
{
    // The paint loop fills bandHeight - 4 = 36 rows, leaving a 4-pixel black gap below each band.
    static constexpr int labelWidth = 180, rampWidth = 320, bandHeight = 40;

    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colours::black);
        const auto& texts = LumoraUI::waveformFrequencyModeDisplayTexts();
        g.setFont (FontManager::getInstance().getPixelFont (14.0f));
        for (int mode = 0; mode < texts.size(); ++mode)
        {
            const auto top = mode * bandHeight;
            g.setColour (juce::Colours::white);
            g.drawText (texts[mode].toUpperCase(), 8, top, labelWidth - 16, bandHeight, juce::Justification::centredLeft);
            for (int x = 0; x < rampWidth; ++x)
                for (int y = 0; y < bandHeight - 4; ++y)
                {
                    g.setColour (FrequencyAnalyzer::getColorForModePosition (mode, positionAt (x), intensityAt (y)));
                    g.fillRect (labelWidth + x, top + y, 1, 1);
                }
        }
    }

    // Column 0 gives 0 and column 319 gives 1, so the ramp shows both ends.
    static float positionAt (int x) { return (float) x / (float) (rampWidth - 1); }
    // Row 0 gives 1 and row 35, the last one painted, gives 0.
    static float intensityAt (int y) { return 1.0f - (float) y / (float) (bandHeight - 5); }
};
} // namespace

TEST (WaveformColourModesSnapshot, EveryRampPaintsItsColours)
{
    // Needed before the ramps are painted, since paint asks FontManager for the pixel font.
    ASSERT_TRUE (FontManager::initialize());
    LumoraLookAndFeel lookAndFeel;
    ModeRamps ramps;
    lumora::test::SnapshotWindow window (ramps, lookAndFeel, ModeRamps::labelWidth + ModeRamps::rampWidth, 8 * ModeRamps::bandHeight);
    const auto image = lumora::test::writeComponentSnapshot (ramps, "waveform-colour-modes.png");
    // The samples take the first, a middle and the last painted row of each band. Each ramp pixel
    // is filled whole with one colour, so the comparison can be exact.
    for (int mode = 0; mode < 8; ++mode)
        for (const auto x : { 0, 100, 250, ModeRamps::rampWidth - 1 })
            for (const auto y : { 0, 17, 35 })
                EXPECT_EQ (image.getPixelAt (ModeRamps::labelWidth + x, mode * ModeRamps::bandHeight + y).getARGB(),
                           colourOf (mode, ModeRamps::positionAt (x), ModeRamps::intensityAt (y)))
                    << "mode " << mode << " at " << x << ", " << y;
}
