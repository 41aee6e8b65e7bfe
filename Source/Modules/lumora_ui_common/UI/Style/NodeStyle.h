#pragma once

#include <juce_graphics/juce_graphics.h>

#include <unordered_map>

/** How a node of a given type looks: the metrics of the node boxes on the
    canvas, the colour category of every node type name, the colour scheme of
    each category, the pin colours and the short titles shown when a full title
    does not fit. A plain value built from constants on the message thread;
    copies are independent. Its look-ups read only, without allocating. */
class NodeStyle
{
public:
    /** The values key the scheme map; keep their order. */
    enum class NodeCategory
    {
        Input = 0,
        Output,
        Utility,
        Filter,
        Delay,
        Reverb,
        Distortion,
        Dynamics,
        Channel,
        Spatial,
        Pitch,
        Analysis,
        Plugin,
        Special
    };

    static constexpr int numCategories = 14;

    /** The colours of one category. */
    struct ColorScheme
    {
        juce::Colour background;      // top of the body gradient
        juce::Colour backgroundDark;  // bottom of the body gradient
        juce::Colour accent;          // the category's signature colour
        juce::Colour text;            // primary text on the category colour
        juce::Colour border;          // body outline
        juce::Colour highlight;       // brightest saturated tint
        juce::Colour textSecondary;   // pin labels and text inside the body
        juce::Colour shadow;
        juce::Colour pin;
        juce::Colour pinHover;
        juce::Colour selection;
        juce::Colour disabledOverlay;
        juce::Colour disabledText;
        juce::Colour errorOverlay;    // a node whose plug-in cannot be found
        juce::Colour errorText;
    };

    /** Default metrics and the default theme. */
    NodeStyle();
    ~NodeStyle();
    NodeStyle (const NodeStyle&) = default;
    NodeStyle& operator= (const NodeStyle&) = default;

    // Lengths in pixels at zoom 1; the node box multiplies them by its zoom.
    float minNodeWidth = 200.0f;
    float minNodeHeight = 80.0f;
    float headerHeight = 28.0f;
    float borderWidth = 2.0f;
    float pinRadius = 6.0f;
    float pinSpacing = 25.0f;
    float contentMargin = 20.0f;
    float selectionMargin = 3.0f;
    float titleFontSize = 13.0f;
    float pinLabelFontSize = 11.0f;
    float bodyFontSize = 10.0f;
    int titleFontStyle = juce::Font::bold;
    int pinLabelFontStyle = juce::Font::plain;
    float pinLabelAlpha = 0.9f;
    float minTitleFontSize = 8.0f;
    float abbreviateBelowZoom = 0.6f;
    float hoverBrighten = 0.15f;
    float pinHoverGlowAlpha = 0.4f;
    juce::Colour readoutBackground { 0x4d000000 };
    juce::Colour readoutText { 0xffffff00 };

    /** After construction it holds all fourteen categories. */
    std::unordered_map<NodeCategory, ColorScheme> categorySchemes;
    /** For a category missing from the map: the default theme's Utility scheme,
        which no theme changes. */
    ColorScheme fallbackScheme;

    /** Writes the default colours of every category (and the readout colours)
        and copies the Utility scheme into the fallback; the metrics stay. */
    void initializeDefaultTheme();

    /** The category of a node type name, by exact or substring matches that
        respect letter case; a name no rule matches is Utility. */
    NodeCategory getCategoryForType (const juce::String& typeName) const;

    /** The scheme of the type's category, else the fallback scheme. */
    const ColorScheme& getColorScheme (const juce::String& typeName) const;

    /** Amber for input pin 1 (the side-chain input); otherwise the scheme's pin
        colour for even pins and that colour darker by 0.2 for odd ones. */
    juce::Colour getPinColor (const juce::String& typeName, bool isInput, int pinIndex) const;

    /** The short upper-case title: a fixed code for the built-in node names,
        else the first word of the title (without a "Plugin:" prefix) cut to
        four characters; an empty title gives an empty text. */
    static juce::String getAbbreviatedTitle (const juce::String& title);

    /** The canvas themes, chosen by the "Appearance.NodeGraphTheme" setting (0, 1, 2). */
    static NodeStyle createStandardStyle();
    static NodeStyle createDarkStyle();
    static NodeStyle createMutedStyle();
};
