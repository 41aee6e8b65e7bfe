#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The application palette: colours that drawing code reads by role. One
    process-wide record, reached through LumoraLookAndFeel::getPalette() or
    activeLumoraPalette(). */
struct LumoraPalette
{
    LumoraPalette();

    juce::Colour accent, accentHighlight, secondaryAccent, tertiaryAccent, attention, danger;
    juce::Colour text, textMuted, grid, outline, positive;
    juce::Colour connection, connectionSelected, connectionGlow;
    juce::Colour nodeInput, nodeOutput, nodeUtility, nodeFilter, nodeDelay, nodeReverb, nodeDistortion,
        nodeDynamics, nodeChannel, nodeSpatial, nodePitch, nodeAnalysis, nodePlugin, nodeSpecial, nodeDefault;
};

/** The program's look and feel: flat dark fills, black frames with a drop
    shadow, and upper-case text in the pixel font. Cheap to build; every
    instance shares one palette and the font manager's typefaces. A component
    changes its own drawing only through named properties on itself
    ("lumoraUseColourIds", "lumoraAffirmativeTick"). */
class LumoraLookAndFeel : public juce::LookAndFeel_V4
{
public:
    // Named colours; many components colour themselves from these directly.
    // darkBlue and midBlue are neutral greys, and white is the off-white of textLight.
    static const juce::Colour backgroundDark, panelBackground, contentBackground, darkBlue, midBlue, accentBlue,
        highlightBlue, textLight, textDimmed, black, textDark, accentRed, accentGreen, accentYellow, accentPink,
        gradientDarkStart, gradientDarkEnd, gradientBlueStart, gradientBlueEnd, white;

    /** The node-graph colour ids, in a block beside the toolkit's own. */
    enum ColourIds
    {
        nodeBodyColourId = 0x1001f00,
        nodeBorderColourId = 0x1001f01,
        nodeHeaderColourId = 0x1001f02,
        nodeTextColourId = 0x1001f03,
        nodeErrorColourId = 0x1001f04,
        nodeWarningColourId = 0x1001f05,
        inputPinColourId = 0x1001f10,
        outputPinColourId = 0x1001f11,
        pinTextColourId = 0x1001f12,
        pinOutlineColourId = 0x1001f13,
        connectionColourId = 0x1001f20,
        connectionSelectedColourId = 0x1001f21,
        connectionInactiveColourId = 0x1001f22,
        connectionErrorColourId = 0x1001f23,
        canvasBackgroundColourId = 0x1001f30,
        canvasGridColourId = 0x1001f31
    };

    LumoraLookAndFeel();
    ~LumoraLookAndFeel() override;

    juce::Typeface::Ptr getTypefaceForFont (const juce::Font&) override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;
    void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                         bool shouldDrawButtonAsDown) override;
    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted,
                           bool shouldDrawButtonAsDown) override;
    void drawDrawableButton (juce::Graphics&, juce::DrawableButton&, bool shouldDrawButtonAsHighlighted,
                             bool shouldDrawButtonAsDown) override;

    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    void drawProgressBar (juce::Graphics&, juce::ProgressBar&, int width, int height, double progress,
                          const juce::String& textToShow) override;

    void fillTextEditorBackground (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                            const juce::Colour* textColour) override;
    void drawPopupMenuSectionHeader (juce::Graphics&, const juce::Rectangle<int>& area, const juce::String& sectionName) override;
    juce::Font getPopupMenuFont() override;
    juce::Font getMenuBarFont (juce::MenuBarComponent&, int itemIndex, const juce::String& itemText) override;
    int getPopupMenuBorderSize() override;
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY, int buttonW,
                       int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;
    void drawLabel (juce::Graphics&, juce::Label&) override;
    juce::Font getLabelFont (juce::Label&) override;

    void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                           float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
    void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
    juce::Font getSliderPopupFont (juce::Slider&) override;
    void drawResizableFrame (juce::Graphics&, int w, int h, const juce::BorderSize<int>&) override;
    void drawDocumentWindowTitleBar (juce::DocumentWindow&, juce::Graphics&, int w, int h, int titleSpaceX, int titleSpaceW,
                                     const juce::Image* icon, bool drawTitleTextOnLeft) override;
    void drawGroupComponentOutline (juce::Graphics&, int width, int height, const juce::String& text,
                                    const juce::Justification& position, juce::GroupComponent&) override;
    void drawTableHeaderBackground (juce::Graphics&, juce::TableHeaderComponent&) override;
    void drawTableHeaderColumn (juce::Graphics&, juce::TableHeaderComponent&, const juce::String& columnName, int columnId,
                                int width, int height, bool isMouseOver, bool isMouseDown, int columnFlags) override;

    /** The palette this look and feel draws with; every instance answers the
        same process-wide one. */
    virtual const LumoraPalette& getPalette() const;

    /** The width of a node-graph cable. */
    virtual float getConnectionThickness() const;
    /** Replaces the dash lengths with those of a dashed cable; returns their count. */
    virtual int getConnectionDashPattern (juce::Array<float>& dashLengths) const;

    /** A font of this height (not clamped) in the held pixel typeface, or the
        default typeface when the pixel font could not be loaded. */
    juce::Font getFont (float height) const;

    /** Draws a heart in the area in the context's current colour: filled, or
        stroked 1 px wide. */
    static void drawHeart (juce::Graphics& g, juce::Rectangle<float> area, bool filled);

private:
    /** Whether the component carries this drawing property set to true (absent counts as false). */
    static bool hasDrawingFlag (const juce::Component& component, const char* name);

    juce::Typeface::Ptr heldTypeface;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoraLookAndFeel)
};

/** The palette for drawing outside the look-and-feel overrides: the default
    look and feel's when that is a LumoraLookAndFeel, else a process-wide
    palette with the default colours. */
const LumoraPalette& activeLumoraPalette();
