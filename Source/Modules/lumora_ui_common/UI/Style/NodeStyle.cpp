/*
 * Turns a node's type name into colours and its title into a short code. Construction fills the
 * scheme map from a constant table and saves the Utility scheme as the fallback; after that
 * getPinColor goes through getColorScheme, which asks getCategoryForType for the key and looks it
 * up in the map. The theme factories build a default style first and then adjust its metrics or
 * scheme entries. A new category needs an enum value, a higher numCategories and a table row, as
 * well as a naming rule to be reached.
 */
#include "lumora_ui_common/UI/Style/NodeStyle.h"

#include <iterator>

namespace
{
using Category = NodeStyle::NodeCategory;

/** The default theme's first colours of a category, in ColorScheme order
    without the shadow, which is the same everywhere. */
struct ThemeRow
{
    // The table rows fill these members by position, and the nine colours share one type, so
    // swapping two members or columns would still compile and show wrong colours. A second row for
    // a category would overwrite the first one in the map.
    Category category;
    juce::uint32 background, backgroundDark, accent, text, border, highlight, textSecondary, pin, pinHover;
};

// clang-format off
constexpr ThemeRow defaultTheme[] = {
    { Category::Input,      0xFF8B1414, 0xFF640F0F, 0xFFDC143C, 0xFFFFFFFF, 0xFFB41428, 0xFFFF2850, 0xFFFFDDDD, 0xFFDC5064, 0xFFFF6478 },
    { Category::Output,     0xFF8B1414, 0xFF640F0F, 0xFFDC143C, 0xFFFFFFFF, 0xFFB41428, 0xFFFF2850, 0xFFFFDDDD, 0xFFDC5064, 0xFFFF6478 },
    { Category::Utility,    0xFF0F52BA, 0xFF0A3C8C, 0xFF1E90FF, 0xFFFFFFFF, 0xFF1464C8, 0xFF3CA0FF, 0xFFDDEEFF, 0xFF50A0FF, 0xFF78B4FF },
    { Category::Filter,     0xFFCC5500, 0xFFA04100, 0xFFFFA500, 0xFFFFFFFF, 0xFFDC7800, 0xFFFFB428, 0xFFFFEEDD, 0xFFFFB450, 0xFFFFC878 },
    { Category::Delay,      0xFF5D478B, 0xFF46326E, 0xFF9370DB, 0xFFFFFFFF, 0xFF785AB4, 0xFFAA8CE6, 0xFFEEDDFF, 0xFFB496F0, 0xFFC8B4FF },
    { Category::Reverb,     0xFF00688B, 0xFF00506E, 0xFF00BFFF, 0xFFFFFFFF, 0xFF008CC8, 0xFF3CC8FF, 0xFFDDEEFF, 0xFF64C8FF, 0xFF8CDCFF },
    { Category::Distortion, 0xFF8B1A1A, 0xFF641414, 0xFFB22222, 0xFFFFFFFF, 0xFF961E1E, 0xFFC83C3C, 0xFFFFDDDD, 0xFFD25050, 0xFFF07878 },
    { Category::Dynamics,   0xFF273A96, 0xFF19286E, 0xFF4169E1, 0xFFFFFFFF, 0xFF3250B4, 0xFF648CF0, 0xFFDDDDFF, 0xFF78A0FA, 0xFFA0BEFF },
    { Category::Channel,    0xFF866B0B, 0xFF64500A, 0xFFB8860B, 0xFFFFFFFF, 0xFF966E14, 0xFFC89628, 0xFFFFEEDD, 0xFFD2A03C, 0xFFE6B450 },
    { Category::Spatial,    0xFF68228B, 0xFF50196E, 0xFF9932CC, 0xFFFFFFFF, 0xFF8228AA, 0xFFB450DC, 0xFFEEDDFF, 0xFFBE64E6, 0xFFD282FA },
    { Category::Pitch,      0xFF008B8B, 0xFF006464, 0xFF00CED1, 0xFFFFFFFF, 0xFF00A0AA, 0xFF3CDCDC, 0xFFDDFFFF, 0xFF64E6E6, 0xFF8CFAFA },
    { Category::Analysis,   0xFF1E641E, 0xFF144614, 0xFF32CD32, 0xFFFFFFFF, 0xFF289628, 0xFF50DC50, 0xFFDDFFDD, 0xFF64DC64, 0xFF8CF08C },
    { Category::Plugin,     0xFFB8860B, 0xFF8C640A, 0xFFFFD700, 0xFF000000, 0xFFC8A014, 0xFFFFE650, 0xFFFFF8DD, 0xFFFFDC64, 0xFFFFF08C },
    { Category::Special,    0xFF3A3A3A, 0xFF2A2A2A, 0xFF4A4A4A, 0xFFE0E0E0, 0xFF5A5A5A, 0xFF6A6A6A, 0xFFD0D0D0, 0xFF8F8F8F, 0xFFAFAFAF },
};
// clang-format on

static_assert (std::size (defaultTheme) == NodeStyle::numCategories, "one default row per category");

NodeStyle::ColorScheme schemeOf (const ThemeRow& row)
{
    NodeStyle::ColorScheme s;
    s.background = juce::Colour (row.background);
    s.backgroundDark = juce::Colour (row.backgroundDark);
    s.accent = juce::Colour (row.accent);
    s.text = juce::Colour (row.text);
    s.border = juce::Colour (row.border);
    s.highlight = juce::Colour (row.highlight);
    s.textSecondary = juce::Colour (row.textSecondary);
    s.shadow = juce::Colour (0x40000000);
    s.pin = juce::Colour (row.pin);
    s.pinHover = juce::Colour (row.pinHover);
    s.selection = juce::Colour (0xFFFFEB3B);
    s.disabledOverlay = juce::Colour (0xB3000000);
    s.disabledText = juce::Colour (0xCCFFFFFF);
    s.errorOverlay = juce::Colour (0xD9601010);
    s.errorText = juce::Colour (0xF0FFFFFF);
    return s;
}

bool isOneOf (const juce::String& text, std::initializer_list<const char*> names)
{
    for (const auto* name : names)
        if (text == name)
            return true;
    return false;
}

bool containsAny (const juce::String& text, std::initializer_list<const char*> parts)
{
    for (const auto* part : parts)
        if (text.contains (part))
            return true;
    return false;
}

// Searched by the full title, letter case included. The table is needed where the general rule
// gives equal results: "Channel Mixer" and "Channel Splitter" would both become CHAN.
const std::unordered_map<juce::String, juce::String>& abbreviations()
{
    // Codes of the built-in nodes' display names; each code is unique.
    static const std::unordered_map<juce::String, juce::String> table {
        { "Input", "IN" },
        { "Output", "OUT" },
        { "Gain", "GAIN" },
        { "Gate", "GATE" },
        { "Delay", "DEL" },
        { "Filter", "FLT" },
        { "Limiter", "LIM" },
        { "Compressor", "CMP" },
        { "Expander", "EXP" },
        { "Distortion", "DST" },
        { "Tilt EQ", "TILT" },
        { "Parametric EQ", "PEQ" },
        { "Simple Parametric EQ", "SPEQ" },
        { "Convolution Reverb", "CVRB" },
        { "Algorithmic Reverb", "VERB" },
        { "Pitch Shift", "PIT" },
        { "Channel Mixer", "CMIX" },
        { "Channel Converter", "CCNV" },
        { "Channel Splitter", "CSPL" },
        { "Band Splitter", "BSPL" },
        { "Panner", "PAN" },
        { "EQ Match", "EQMT" },
        { "Resonator Bank", "RESO" },
        { "VariSpeed", "VSPD" },
        { "Radio Distortion", "RDST" },
        { "Vintage Filter", "VFLT" },
        { "Vintage Noise", "VNOS" },
        { "Spectrum Analyzer", "SPEC" },
        { "Level Meter", "LVL" },
        { "Waveform Scope", "WAVE" },
        { "Vector Scope", "VSCP" },
        { "Phase Correlation", "PHAS" },
    };
    return table;
}
} // namespace

NodeStyle::NodeStyle()
{
    initializeDefaultTheme();
}

NodeStyle::~NodeStyle() = default;

void NodeStyle::initializeDefaultTheme()
{
    readoutBackground = juce::Colour (0x4d000000);
    readoutText = juce::Colour (0xffffff00);
    // operator[] adds a missing category and overwrites an existing one, so a repeated call undoes
    // a theme's colour changes.
    for (const auto& row : defaultTheme)
        categorySchemes[row.category] = schemeOf (row);
    // Must follow the loop: before it, operator[] would insert an empty Utility scheme and copy
    // that.
    fallbackScheme = categorySchemes[NodeCategory::Utility];
}

// Tries the rules from top to bottom and returns at the first match, so moving a rule can recolour
// existing nodes.
NodeStyle::NodeCategory NodeStyle::getCategoryForType (const juce::String& t) const
{
    // The order decides mixed names: "Plugin: Studio EQ" is a filter and
    // "Gated Reverb" a reverb. Only the exact name "Delay" is a delay, so that
    // effects with "Delay" in a longer name keep the neutral colours.
    if (t == "Input")
        return NodeCategory::Input;
    if (t == "Output")
        return NodeCategory::Output;
    if (t == "Delay")
        return NodeCategory::Delay;
    if (t.contains ("Reverb"))
        return NodeCategory::Reverb;
    if (t.contains ("Distortion"))
        return NodeCategory::Distortion;
    // Capitals matter here: "Frequency Shifter" contains "eq" but not "EQ" and ends as Utility.
    if (containsAny (t, { "EQ", "Filter" }))
        return NodeCategory::Filter;
    // "Compressor" and "Limiter" must be the whole name, while "Noise Gate" matches through a part
    // of it.
    if (isOneOf (t, { "Compressor", "Limiter" }) || containsAny (t, { "Gate", "Expander" }))
        return NodeCategory::Dynamics;
    if (t.contains ("Channel"))
        return NodeCategory::Channel;
    if (isOneOf (t, { "Panner", "2D Panner", "2DPanner" }) || containsAny (t, { "Surround", "Spatial" }))
        return NodeCategory::Spatial;
    if (t.contains ("Pitch") || t == "VariSpeed")
        return NodeCategory::Pitch;
    if (containsAny (t, { "Analyzer", "Scope", "Spectrum", "Meter", "Correlation" }))
        return NodeCategory::Analysis;
    // Placed late so that the prefix counts when nothing above has matched: "Plugin: Chorus" is a
    // Plugin, but "Plugin: Pitch Tool" is Pitch.
    if (t.contains ("Plugin"))
        return NodeCategory::Plugin;
    if (isOneOf (t, { "BandSplitter", "Band Splitter", "ResonatorBank", "Resonator Bank", "Vintage Noise", "VintageNoise" }))
        return NodeCategory::Special;
    return NodeCategory::Utility;
}

// The reference points into this style, so it must not outlive the style or the map entry. The map
// is public, and the fallback covers an entry that a caller has erased.
const NodeStyle::ColorScheme& NodeStyle::getColorScheme (const juce::String& typeName) const
{
    const auto found = categorySchemes.find (getCategoryForType (typeName));
    return found != categorySchemes.end() ? found->second : fallbackScheme;
}

juce::Colour NodeStyle::getPinColor (const juce::String& typeName, bool isInput, int pinIndex) const
{
    if (isInput && pinIndex == 1)
        return juce::Colour (0xffffaa00);
    const auto& pin = getColorScheme (typeName).pin;
    // Comparing with 0 rather than 1 makes negative odd indices count as odd too, since -1 % 2 is
    // -1. For "Compressor", output 0 gets the pin colour 0xFF78A0FA as it is, and output 1 gets it
    // with each channel divided by 1.2.
    return (pinIndex % 2) != 0 ? pin.darker (0.2f) : pin;
}

// Looks up the unchanged title first and then falls back on trimming: "Plugin: Studio EQ" loses
// its prefix, keeps "Studio" and becomes STUD. A prefixed built-in name misses the table, so
// "Plugin: Delay" gives DELA, not DEL.
juce::String NodeStyle::getAbbreviatedTitle (const juce::String& title)
{
    if (title.isEmpty())
        return {};
    const auto& table = abbreviations();
    if (const auto found = table.find (title); found != table.end())
        return found->second;

    auto rest = title;
    if (rest.startsWithIgnoreCase ("Plugin:"))
        rest = rest.substring (7).trimStart();
    // Texts of up to four characters keep their spaces; a longer one can end shorter than four, as
    // "EQ Three Band" gives EQ.
    if (rest.length() > 4)
        return rest.upToFirstOccurrenceOf (" ", false, false).substring (0, 4).toUpperCase();
    return rest.toUpperCase();
}

NodeStyle NodeStyle::createStandardStyle()
{
    NodeStyle style;
    style.headerHeight = 26.0f;
    style.pinRadius = 5.0f;
    style.titleFontSize = 12.0f;
    return style;
}

NodeStyle NodeStyle::createDarkStyle()
{
    // The fallback keeps the default colours in every theme.
    NodeStyle style;
    // The reference is needed to change the map's own schemes rather than copies. The bottom of
    // the body gradient is darkened more than the top (0.4 against 0.3), which deepens the
    // gradient: Utility's blue goes from 186 over 140 to about 143 over 100.
    for (auto& entry : style.categorySchemes)
    {
        auto& scheme = entry.second;
        scheme.background = scheme.background.darker (0.3f);
        scheme.backgroundDark = scheme.backgroundDark.darker (0.4f);
        scheme.accent = scheme.accent.darker (0.3f);
        scheme.border = scheme.border.darker (0.2f);
        scheme.shadow = juce::Colour (0x80000000);
    }
    return style;
}

NodeStyle NodeStyle::createMutedStyle()
{
    NodeStyle style;
    style.headerHeight = 24.0f;
    style.borderWidth = 1.0f;
    style.pinRadius = 8.0f;
    for (auto& entry : style.categorySchemes)
    {
        auto& scheme = entry.second;
        // withSaturation sets the saturation instead of scaling it: the Input background, at about
        // 0.86, goes to 0.7.
        scheme.background = scheme.background.withSaturation (0.7f);
        scheme.accent = scheme.accent.withSaturation (0.8f);
        scheme.pin = scheme.pin.withSaturation (0.9f);
    }
    return style;
}
