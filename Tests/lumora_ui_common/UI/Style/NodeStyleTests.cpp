/*
 * Checks how NodeStyle turns a node type name into a category, that category into a colour scheme,
 * and a name into a short title, and how the ready-made themes alter the result. Most tests
 * compare a style with a freshly constructed one, so they pin relations such as "darker by 0.3"
 * along with a few literal colours. The allocation test builds its inputs before it starts
 * counting, because the look-ups are meant for paint code. The last test paints one row per
 * category into a snapshot and reads the pixels back, using the same layout functions for painting
 * and for probing.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/ComponentSnapshot.h"
#include "lumora_core/Models/NodeTypeUtils.h"
#include "lumora_ui_common/UI/Chrome/FontManager.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"
#include "lumora_ui_common/UI/Style/NodeStyle.h"

#include <set>

namespace
{
using Category = NodeStyle::NodeCategory;
namespace Types = Lumora::Utils::NodeTypeUtils;

// The Utility background of the default theme. It serves both as the expected colour for an
// unknown name and as the base from which the dark theme's value is worked out.
const juce::uint32 kUtilityBackground = 0xFF0F52BA;

// Compares field by field, so a failure names the colour that differs and the remaining ones are
// still checked. A colour added to ColorScheme has to be added here too, or the theme tests will
// not notice it.
void expectSameColours (const NodeStyle::ColorScheme& a, const NodeStyle::ColorScheme& b)
{
    EXPECT_EQ (a.background, b.background);
    EXPECT_EQ (a.backgroundDark, b.backgroundDark);
    EXPECT_EQ (a.accent, b.accent);
    EXPECT_EQ (a.text, b.text);
    EXPECT_EQ (a.border, b.border);
    EXPECT_EQ (a.highlight, b.highlight);
    EXPECT_EQ (a.textSecondary, b.textSecondary);
    EXPECT_EQ (a.shadow, b.shadow);
    EXPECT_EQ (a.pin, b.pin);
    EXPECT_EQ (a.pinHover, b.pinHover);
    EXPECT_EQ (a.selection, b.selection);
    EXPECT_EQ (a.disabledOverlay, b.disabledOverlay);
    EXPECT_EQ (a.disabledText, b.disabledText);
    EXPECT_EQ (a.errorOverlay, b.errorOverlay);
    EXPECT_EQ (a.errorText, b.errorText);
}

// Holds the metrics that the dark and standard themes share. Header height, pin radius and title
// size are left out because the themes vary them. The muted theme does not pass through here, as
// its border is 1 and not 2.
void expectDefaultMetrics (const NodeStyle& s)
{
    EXPECT_EQ (s.minNodeWidth, 200.0f);
    EXPECT_EQ (s.minNodeHeight, 80.0f);
    EXPECT_EQ (s.borderWidth, 2.0f);
    EXPECT_EQ (s.pinSpacing, 25.0f);
    EXPECT_EQ (s.contentMargin, 20.0f);
    EXPECT_EQ (s.selectionMargin, 3.0f);
    EXPECT_EQ (s.pinLabelFontSize, 11.0f);
    EXPECT_EQ (s.bodyFontSize, 10.0f);
    EXPECT_EQ (s.titleFontStyle, juce::Font::bold);
    EXPECT_EQ (s.pinLabelFontStyle, juce::Font::plain);
    EXPECT_FLOAT_EQ (s.abbreviateBelowZoom, 0.6f);
    EXPECT_FLOAT_EQ (s.hoverBrighten, 0.15f);
}

/** The built-in nodes' display names of the short-title table. */
const char* const kTableTitles[] = {
    "Input", "Output", "Gain", "Gate", "Delay", "Filter", "Limiter", "Compressor", "Expander", "Distortion", "Tilt EQ",
    "Parametric EQ", "Simple Parametric EQ", "Convolution Reverb", "Algorithmic Reverb", "Pitch Shift", "Channel Mixer",
    "Channel Converter", "Channel Splitter", "Band Splitter", "Panner", "EQ Match", "Resonator Bank", "VariSpeed",
    "Radio Distortion", "Vintage Filter", "Vintage Noise", "Spectrum Analyzer", "Level Meter", "Waveform Scope",
    "Vector Scope", "Phase Correlation",
};
} // namespace

// A name can fit several rules, so their order decides. The table below fixes the outcome for
// names that would move if rules were reordered or loosened.
TEST (NodeStyleCategories, OrderedRulesDecideEveryName)
{
    const NodeStyle style;
    struct Case
    {
        const char* type;
        Category category;
    };
    // Some pairs show the rules' limits. "Delay" is Delay but "Tape Delay" is Utility, so
    // containing the word is not enough. "ChannelEQ" and "Plugin: Studio EQ" are both Filter, so
    // EQ wins over Channel and Plugin. "Gated Reverb" is Reverb, not Dynamics. "reverb" is
    // Utility, so case matters. An empty name is Utility as well.
    const Case cases[] = {
        { "Input", Category::Input },
        { "Output", Category::Output },
        { "Gain", Category::Utility },
        { "Delay", Category::Delay },
        { "Tape Delay", Category::Utility },
        { "Band Splitter", Category::Special },
        { "Vintage Noise", Category::Special },
        { "ChannelSplitter", Category::Channel },
        { "Parametric EQ", Category::Filter },
        { "Tilt EQ", Category::Filter },
        { "Filter", Category::Filter },
        { "Plugin: Studio EQ", Category::Filter },
        { "ChannelEQ", Category::Filter },
        { "Pitch Shift", Category::Pitch },
        { "VariSpeed", Category::Pitch },
        { "Algorithmic Reverb", Category::Reverb },
        { "Convolution Reverb", Category::Reverb },
        { "Gated Reverb", Category::Reverb },
        { "reverb", Category::Utility },
        { "RadioDistortion", Category::Distortion },
        { "LevelMeterTap", Category::Analysis },
        { "SpectrumTap", Category::Analysis },
        { "WaveformScopeTap", Category::Analysis },
        { "VectorScopeTap", Category::Analysis },
        { "PhaseCorrelationTap", Category::Analysis },
        { "External Plugin", Category::Plugin },
        { "Plugin: Studio Room", Category::Plugin },
        { "Compressor", Category::Dynamics },
        { "Limiter", Category::Dynamics },
        { "Gate", Category::Dynamics },
        { "Expander", Category::Dynamics },
        { "2D Panner", Category::Spatial },
        { "Surround Panner", Category::Spatial },
        { "", Category::Utility },
    };
    for (const auto& c : cases)
        EXPECT_EQ (style.getCategoryForType (c.type), c.category) << '"' << c.type << '"';
}

// A node can be named by its internal or its display spelling, such as "TiltEQ" and "Tilt EQ".
// Both must land in the same category, or a node would change colour with the spelling used.
TEST (NodeStyleCategories, DisplaySpellingsFallWhereTheirInternalNamesDo)
{
    const NodeStyle style;
    const char* const internalNames[] = {
        "TiltEQ", "2DPanner", "LevelMeter", "VectorScope", "SpectrumTap", "SpectrumAnalyzerTap", "ParametricEQ",
        "BandSplitter", "ChannelMixer", "SimpleFilter", "WaveformScope", "LevelMeterTap", "VintageFilter",
        "ResonatorBank", "VectorScopeTap", "ExternalPlugin", "ChannelSplitter", "SpectrumAnalyzer", "PhaseCorrelation",
        "WaveformScopeTap", "ChannelConverter", "AlgorithmicReverb", "ConvolutionReverb", "SimpleParametricEQ",
        "PhaseCorrelationTap",
    };
    for (const auto* name : internalNames)
    {
        const auto display = Types::getDisplayNodeType (name);
        // Guards against an empty check: if the name came back unchanged, the next line would
        // compare it with itself and pass. The assertion also stops the test at the first such
        // name.
        ASSERT_NE (display, juce::String (name)) << name << " has a display spelling";
        EXPECT_EQ (style.getCategoryForType (display), style.getCategoryForType (name)) << display;
    }
    // The same check in the other direction, starting from display names and normalising them to
    // the internal form.
    for (const auto* display : { "Pitch Shift", "EQ Match", "2D Panner", "Spectrum Tap", "Spectrum Analyzer Tap", "Channel Mixer" })
    {
        const auto internal = Types::getNormalizedNodeType (display);
        ASSERT_NE (internal, juce::String (display));
        EXPECT_EQ (style.getCategoryForType (display), style.getCategoryForType (internal)) << display;
    }
    // The loops above show only that two spellings agree, which would hold if both were wrong.
    // These lines name the expected category outright.
    EXPECT_EQ (style.getCategoryForType ("Spectrum Analyzer Tap"), Category::Analysis);
    EXPECT_EQ (style.getCategoryForType ("Channel Mixer"), Category::Channel);
    for (const auto* tap : { "Level Meter Tap", "Vector Scope Tap", "Waveform Scope Tap", "Phase Correlation Tap" })
    {
        // Confirms first that the spaced spelling is recognised as a tap, so the category check
        // that follows is about a real tap name.
        ASSERT_TRUE (Types::isTapNode (juce::String (tap)));
        EXPECT_EQ (style.getCategoryForType (tap), Category::Analysis) << tap;
    }
}

// Every name must end in some scheme: known ones in their category's, unknown or empty ones in
// Utility's, and a category missing from the map in the fallback.
TEST (NodeStyleSchemes, EveryCategoryHasItsSchemeAndUnknownNamesGetUtility)
{
    const NodeStyle style;
    EXPECT_EQ (style.categorySchemes.size(), (size_t) NodeStyle::numCategories);
    EXPECT_EQ (style.getColorScheme ("").background.getARGB(), kUtilityBackground);
    // Address equality shows that the look-up returns a reference into the style's own map. Such a
    // reference is tied to that style and must not outlive it.
    EXPECT_EQ (&style.getColorScheme ("Gain"), &style.categorySchemes.at (Category::Utility));
    EXPECT_EQ (style.getColorScheme ("Compressor").accent.getARGB(), 0xFF4169E1u);
    EXPECT_EQ (style.getColorScheme ("Parametric EQ").accent.getARGB(), 0xFFFFA500u);
    // Input and Output are separate categories with separate map entries, yet their colours are
    // the same in every field.
    expectSameColours (style.getColorScheme ("Input"), style.getColorScheme ("Output"));
    for (const auto& [category, scheme] : style.categorySchemes)
    {
        const bool plugin = category == Category::Plugin;
        // Comparing two booleans tests both directions: Plugin must have black text, and every
        // other category must not.
        EXPECT_EQ (scheme.text.getARGB() == 0xFF000000u, plugin) << "only Plugin has black text";
        EXPECT_EQ (scheme.shadow.getARGB(), 0x40000000u);
        EXPECT_EQ (scheme.selection.getARGB(), 0xFFFFEB3Bu);
        EXPECT_EQ (scheme.errorOverlay.getARGB(), 0xD9601010u);
    }
    expectSameColours (style.fallbackScheme, style.categorySchemes.at (Category::Utility));

    // A scheme missing from the map falls back.
    NodeStyle partial;
    // Erasing the entry leaves "Compressor" with a category but no scheme. The look-up must then
    // return the style's fallback member itself, not insert a new entry or throw.
    partial.categorySchemes.erase (Category::Dynamics);
    EXPECT_EQ (&partial.getColorScheme ("Compressor"), &partial.fallbackScheme);
}

// The colour depends on direction and index. Input 1 is amber whatever the node type; other odd
// indices darken the scheme's pin colour by 0.2, and even ones use it as it is. So index 1 is
// amber as an input and merely darker as an output, while input 3 is darker again.
TEST (NodeStylePins, SideChainInputIsAmberAndOddPinsAreDarker)
{
    const NodeStyle style;
    for (const auto* type : { "Compressor", "Gain", "", "Plugin: Studio Room" })
    {
        const auto pin = style.getColorScheme (type).pin;
        EXPECT_EQ (style.getPinColor (type, true, 1).getARGB(), 0xffffaa00u) << type;
        EXPECT_EQ (style.getPinColor (type, false, 1), pin.darker (0.2f)) << type;
        EXPECT_EQ (style.getPinColor (type, true, 0), pin) << type;
        EXPECT_EQ (style.getPinColor (type, false, 2), pin) << type;
        EXPECT_EQ (style.getPinColor (type, true, 3), pin.darker (0.2f)) << type;
    }
    EXPECT_NE (style.getPinColor ("Gain", false, 1).getARGB(), 0xffffaa00u);
}

// Painting repeats these look-ups for each node and pin, so none of them may build a string or
// copy a scheme that allocates.
TEST (NodeStyleSchemes, PaintTimeLookUpsDoNotAllocate)
{
    const NodeStyle style;
    // The strings are created before the counter, since constructing a juce::String from text
    // allocates. The names take different routes, including a plugin prefix, a spaced tap name and
    // the empty fallback.
    const juce::String types[] = { "Input", "Gain", "Plugin: Studio EQ", "Spectrum Analyzer Tap", "Band Splitter", "", "Gated Reverb" };
    // Folds the results together so that the calls have a use and cannot be optimised away. The
    // final check reads it after the allocation count has been taken.
    juce::uint32 mix = 0;
    lumora::test::ScopedAllocationCounter counter;
    for (const auto& type : types)
    {
        mix ^= (juce::uint32) style.getCategoryForType (type);
        mix ^= style.getColorScheme (type).accent.getARGB();
        mix ^= style.getPinColor (type, false, 1).getARGB();
    }
    EXPECT_EQ (counter.getCount(), 0u);
    EXPECT_NE (mix, 0u);
}

// Pins the short title for names inside and outside the table, including the plugin prefix and
// empty input.
TEST (NodeStyleTitles, ShortTitles)
{
    struct Case
    {
        const char* title;
        const char* shortTitle;
    };
    // Outside the table the first word is cut to four letters and put in upper case: "Super Long
    // Name Here" gives SUPE, and "My Custom Effect" just MY. A plugin prefix is dropped first, in
    // any case and with or without a space. The table matches exact names, so "Compressor" is CMP,
    // but "compressor" and "Plugin:Compressor" both give COMP. A bare "Plugin:" leaves nothing.
    const Case cases[] = {
        { "", "" },
        { "Compressor", "CMP" },
        { "EQ", "EQ" },
        { "My Custom Effect", "MY" },
        { "Super Long Name Here", "SUPE" },
        { "Reverberator", "REVE" },
        { "Plugin: Studio Room", "STUD" },
        { "plugin:abc", "ABC" },
        { "Plugin:", "" },
        { "Mixer", "MIXE" },
        { "Tape", "TAPE" },
        { "compressor", "COMP" },
        { "Plugin:Compressor", "COMP" },
        { "Parametric EQ", "PEQ" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (NodeStyle::getAbbreviatedTitle (c.title), juce::String (c.shortTitle)) << '"' << c.title << '"';
}

// Codes must tell built-in nodes apart when there is no room for a full title, so each needs one
// to four upper-case characters that no other name in the list uses.
TEST (NodeStyleTitles, EveryBuiltInNameHasItsOwnCode)
{
    std::set<juce::String> codes;
    for (const auto* title : kTableTitles)
    {
        const auto code = NodeStyle::getAbbreviatedTitle (title);
        EXPECT_TRUE (code.isNotEmpty() && code.length() <= 4 && code == code.toUpperCase()) << title << " -> " << code;
        // insert reports false when the code is already in the set, which names the second of two
        // clashing titles.
        EXPECT_TRUE (codes.insert (code).second) << title << " shares " << code;
    }
    EXPECT_EQ (codes.size(), std::size (kTableTitles));
    // The table differs from the first-word rule where it matters.
    EXPECT_EQ (NodeStyle::getAbbreviatedTitle ("Channel Splitter"), "CSPL");
    // By the first-word rule both "Channel Splitter" and "Channel Mixer" would become CHAN, as
    // would "Channel Converter". Their table entries keep them distinct.
    EXPECT_EQ (NodeStyle::getAbbreviatedTitle ("Channel Mixer"), "CMIX");
}

// The dark theme edits the schemes in the map and leaves the fallback alone, so a category missing
// from a dark style would be drawn in the undarkened Utility colours.
TEST (NodeStyleThemes, DarkDarkensTheMapButNotTheFallback)
{
    const NodeStyle plain;
    const auto dark = NodeStyle::createDarkStyle();
    expectDefaultMetrics (dark);
    EXPECT_EQ (dark.headerHeight, 28.0f);
    expectSameColours (dark.fallbackScheme, plain.categorySchemes.at (Category::Utility));
    const auto& utility = dark.categorySchemes.at (Category::Utility);
    EXPECT_EQ (utility.background, juce::Colour (kUtilityBackground).darker (0.3f));
    // Rules out a darkening that does nothing, which a comparison of derived values alone would
    // not show plainly.
    EXPECT_NE (utility.background.getARGB(), kUtilityBackground);
    // Each dark scheme is measured against the plain one of the same category, with a different
    // amount per field. The pin colour is carried over unchanged, and the shadow's alpha goes from
    // 0x40 to 0x80.
    for (const auto& [category, scheme] : dark.categorySchemes)
    {
        const auto& base = plain.categorySchemes.at (category);
        EXPECT_EQ (scheme.backgroundDark, base.backgroundDark.darker (0.4f));
        EXPECT_EQ (scheme.accent, base.accent.darker (0.3f));
        EXPECT_EQ (scheme.border, base.border.darker (0.2f));
        EXPECT_EQ (scheme.pin, base.pin);
        EXPECT_EQ (scheme.shadow.getARGB(), 0x80000000u);
    }
}

// Resetting the theme restores colours but not sizes, so a caller can set metrics first and still
// call initializeDefaultTheme afterwards without losing them.
TEST (NodeStyleThemes, DefaultThemeRestoresEverySchemeAndKeepsTheMetrics)
{
    const NodeStyle plain;
    // Starting from the dark style means every scheme has something to restore. A default style
    // would pass even if the call did nothing to the map.
    auto style = NodeStyle::createDarkStyle();
    style.headerHeight = 40.0f;
    style.pinRadius = 9.0f;
    style.readoutText = juce::Colours::red;
    style.initializeDefaultTheme();
    EXPECT_EQ (style.headerHeight, 40.0f);
    EXPECT_EQ (style.pinRadius, 9.0f);
    // The readout colours count as theme colours: the red set above must be replaced, whereas the
    // header height of 40 and pin radius of 9 stay.
    EXPECT_EQ (style.readoutText.getARGB(), 0xffffff00u);
    EXPECT_EQ (style.readoutBackground.getARGB(), 0x4d000000u);
    // Equal sizes rule out leftover entries, which the loop would miss because it visits only the
    // plain style's categories.
    ASSERT_EQ (style.categorySchemes.size(), plain.categorySchemes.size());
    for (const auto& [category, scheme] : plain.categorySchemes)
        expectSameColours (style.categorySchemes.at (category), scheme);
    expectSameColours (style.fallbackScheme, plain.fallbackScheme);
}

// The standard theme changes metrics and keeps the default colours; the muted theme changes both.
TEST (NodeStyleThemes, StandardAndMutedMetricsAndColours)
{
    const NodeStyle plain;
    const auto standard = NodeStyle::createStandardStyle();
    EXPECT_EQ (standard.headerHeight, 26.0f);
    EXPECT_EQ (standard.pinRadius, 5.0f);
    EXPECT_EQ (standard.titleFontSize, 12.0f);
    expectDefaultMetrics (standard);
    for (const auto& [category, scheme] : plain.categorySchemes)
        expectSameColours (standard.categorySchemes.at (category), scheme);

    const auto muted = NodeStyle::createMutedStyle();
    EXPECT_EQ (muted.headerHeight, 24.0f);
    EXPECT_EQ (muted.borderWidth, 1.0f);
    EXPECT_EQ (muted.pinRadius, 8.0f);
    EXPECT_EQ (muted.titleFontSize, 13.0f);
    for (const auto& [category, scheme] : muted.categorySchemes)
    {
        const auto& base = plain.categorySchemes.at (category);
        // withSaturation sets the saturation to the given value instead of scaling it, so a colour
        // that starts below 0.7 comes out more saturated. Backgrounds, accents and pins each have
        // their own level, and borders keep their default colour.
        EXPECT_EQ (scheme.background, base.background.withSaturation (0.7f));
        EXPECT_EQ (scheme.accent, base.accent.withSaturation (0.8f));
        EXPECT_EQ (scheme.pin, base.pin.withSaturation (0.9f));
        EXPECT_EQ (scheme.border, base.border);
    }
    expectSameColours (muted.fallbackScheme, plain.fallbackScheme);

    // Copies are independent.
    auto copy = muted;
    // Changes one accent in the copy's map; the original must keep its own, which it would not if
    // the two shared their schemes.
    copy.categorySchemes.at (Category::Delay).accent = juce::Colours::red;
    EXPECT_NE (muted.categorySchemes.at (Category::Delay).accent, juce::Colours::red);
}

namespace
{
/** One row per category: its name, a node box (header, accent line, body
    gradient, border), two input and two output pins, and the short title. */
struct NodeStyleSheet : juce::Component
{
    // Layout in pixels, shared by paint and the test so that the probes follow any change. A row
    // takes 44, of which the box uses 36, leaving a gap of 8 to the next.
    static constexpr int rowHeight = 44, boxX = 190, boxWidth = 300, headerHeight = 16, pinSide = 10;

    // The category text is only printed beside the row. The type is what the style looks up for
    // colours, pins and short title.
    struct Row
    {
        const char* category;
        const char* type;
    };
    // One representative type per category, chosen so that the category rules resolve it to the
    // one printed. The sheet's height and both loops follow this array, so a new category appears
    // once it has a row here.
    static constexpr Row rows[] = {
        { "Input", "Input" },
        { "Output", "Output" },
        { "Utility", "Gain" },
        { "Filter", "Parametric EQ" },
        { "Delay", "Delay" },
        { "Reverb", "Algorithmic Reverb" },
        { "Distortion", "Radio Distortion" },
        { "Dynamics", "Compressor" },
        { "Channel", "Channel Mixer" },
        { "Spatial", "Panner" },
        { "Pitch", "Pitch Shift" },
        { "Analysis", "Spectrum Analyzer Tap" },
        { "Plugin", "Plugin: Studio Room" },
        { "Special", "Band Splitter" },
    };

    // Row 0 starts at y = 6 and row 1 at 50. Passing the row count gives the y just below the last
    // row, which the test uses as the sheet's height: 6 + 14 * 44 = 622.
    static int top (int row) { return 6 + row * rowHeight; }
    // Centres the pin on the box's edge: inputs span x from 185 to 195 around the left edge at
    // 190, outputs 485 to 495 around 490. Pins are 12 apart and 10 high, so 2 px separate them. In
    // row 0 the second pin ends at y = 48, below the box but above the next row at 50.
    static juce::Rectangle<int> pinArea (int row, bool input, int pin)
    {
        const auto x = input ? boxX - pinSide / 2 : boxX + boxWidth - pinSide / 2;
        return { x, top (row) + headerHeight + 4 + pin * 12, pinSide, pinSide };
    }

    static juce::Rectangle<int> shortTitleChip (int row) { return { boxX + boxWidth + 20, top (row) + 6, 70, rowHeight - 20 }; }

    // Later steps cover earlier ones, so their order matters: body gradient, header band, accent
    // line, title, border, then the pins, which must lie over the border they straddle.
    void paint (juce::Graphics& g) override
    {
        g.fillAll (LumoraLookAndFeel::backgroundDark);
        auto& fonts = FontManager::getInstance();
        for (int r = 0; r < (int) std::size (rows); ++r)
        {
            // A reference into the style's map, valid throughout the row because painting does not
            // change the style.
            const auto& scheme = style.getColorScheme (rows[r].type);
            const auto y = top (r);
            g.setColour (LumoraLookAndFeel::textLight);
            g.setFont (fonts.getPixelFont (14.0f));
            g.drawText (juce::String (rows[r].category).toUpperCase(), 8, y, 170, rowHeight - 8, juce::Justification::centredLeft);

            const juce::Rectangle<int> box (boxX, y, boxWidth, rowHeight - 8);
            // The gradient spans the whole box although the header hides its first 16 rows, so the
            // visible body starts part of the way towards backgroundDark.
            g.setGradientFill (juce::ColourGradient::vertical (scheme.background, (float) box.getY(), scheme.backgroundDark,
                                                               (float) box.getBottom()));
            g.fillRect (box);
            g.setColour (scheme.background);
            g.fillRect (box.withHeight (headerHeight));
            g.setColour (scheme.accent);
            // Two rows directly below the header, at y + 16 and y + 17. The test probes the
            // second.
            g.fillRect (box.getX(), y + headerHeight, boxWidth, 2);
            g.setColour (scheme.text);
            g.setFont (fonts.getPixelFont (13.0f));
            g.drawText (juce::String (rows[r].type).toUpperCase(), box.withHeight (headerHeight).reduced (14, 0),
                        juce::Justification::centred, true);
            g.setColour (scheme.border);
            g.drawRect (box, (int) style.borderWidth);

            for (int pin = 0; pin < 2; ++pin)
                for (const bool input : { true, false })
                {
                    g.setColour (style.getPinColor (rows[r].type, input, pin));
                    g.fillRoundedRectangle (pinArea (r, input, pin).toFloat(), 1.0f);
                }

            // The short title on an accent chip, in the category's text colour, so that
            // dim accents (Special) stay legible.
            const auto chip = shortTitleChip (r);
            g.setColour (scheme.accent);
            g.fillRect (chip);
            g.setColour (scheme.text);
            g.setFont (fonts.getPixelFont (16.0f));
            g.drawText (NodeStyle::getAbbreviatedTitle (rows[r].type), chip, juce::Justification::centred);
        }
    }

    // Default-constructed and used by both paint and the test, so the snapshot checks that the
    // colours land in the right places; their values are pinned by the tests above.
    NodeStyle style;
};
} // namespace

// Repaints nothing itself: it renders the sheet once, then takes every probe position from the
// sheet's own layout functions.
TEST (NodeStyleSheetSnapshot, OneRowPerCategoryWithItsColoursPinsAndShortTitle)
{
    LumoraLookAndFeel lookAndFeel;
    NodeStyleSheet sheet;
    constexpr int rowCount = (int) std::size (NodeStyleSheet::rows);
    lumora::test::SnapshotWindow window (sheet, lookAndFeel, 640, NodeStyleSheet::top (rowCount));
    const auto image = lumora::test::writeComponentSnapshot (sheet, "node-style-sheet.png");
    // Stops if the snapshot is not at one image pixel per component unit, since every probe below
    // would then hit the wrong place.
    ASSERT_EQ (image.getHeight(), NodeStyleSheet::top (rowCount));

    for (int r = 0; r < rowCount; ++r)
    {
        const auto* type = NodeStyleSheet::rows[r].type;
        const auto& scheme = sheet.style.getColorScheme (type);
        const auto y = NodeStyleSheet::top (r);
        // Adds the node type to any failure in this row; the pixel checks would otherwise print
        // bare colour values.
        SCOPED_TRACE (type);
        // Header left of the title, the accent line under it, the body's bottom rows near backgroundDark.
        EXPECT_EQ (image.getPixelAt (NodeStyleSheet::boxX + 8, y + 6).getARGB(), scheme.background.getARGB());
        EXPECT_EQ (image.getPixelAt (NodeStyleSheet::boxX + 150, y + NodeStyleSheet::headerHeight + 1).getARGB(), scheme.accent.getARGB());
        // Row y + 3 lies below the top border and above the first pin, which starts at y + 20, so
        // this reads the left border alone.
        EXPECT_EQ (image.getPixelAt (NodeStyleSheet::boxX, y + 3).getARGB(), scheme.border.getARGB());
        // Two pixels in from the chip's corner stays clear of the short title, which is centred in
        // it.
        EXPECT_EQ (image.getPixelAt (NodeStyleSheet::shortTitleChip (r).getX() + 2, NodeStyleSheet::shortTitleChip (r).getY() + 2).getARGB(),
                   scheme.accent.getARGB());
        // Probes the pin centres, away from the blended rounded corners. The centre lies at the
        // box's edge, so on the input side it would show the border colour if the pins were
        // painted before the border.
        for (int pin = 0; pin < 2; ++pin)
            for (const bool input : { true, false })
                EXPECT_EQ (image.getPixelAt (NodeStyleSheet::pinArea (r, input, pin).getCentreX(),
                                             NodeStyleSheet::pinArea (r, input, pin).getCentreY()).getARGB(),
                           sheet.style.getPinColor (type, input, pin).getARGB());
    }
}
