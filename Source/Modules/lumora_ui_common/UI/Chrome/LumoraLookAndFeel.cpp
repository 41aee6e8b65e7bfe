/*
 * Sets up the colours and the typeface that the drawing overrides of the look and feel read.
 * Constructing an instance loads the pixel font, registers it, keeps a reference to it and then
 * fills the colour table. Role colours live apart from that table, in a palette built on first
 * use, so changing a colour id on an instance leaves the palette as it was. Drawing code without a
 * look and feel at hand gets its palette from activeLumoraPalette().
 */
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

#include "lumora_ui_common/UI/Chrome/FontManager.h"

// Values are alpha, red, green, blue. C++ does not fix the order in which statics of different
// source files are built, so a static elsewhere that copies one of these may read it too early;
// bind a reference or read it at run time.
const juce::Colour LumoraLookAndFeel::backgroundDark { 0xff242424 };
const juce::Colour LumoraLookAndFeel::panelBackground { 0xff333333 };
const juce::Colour LumoraLookAndFeel::contentBackground { 0xff404040 };
const juce::Colour LumoraLookAndFeel::darkBlue { 0xff1a1a1a };
const juce::Colour LumoraLookAndFeel::midBlue { 0xff4a4a4a };
const juce::Colour LumoraLookAndFeel::accentBlue { 0xff6fcbff };
const juce::Colour LumoraLookAndFeel::highlightBlue { 0xff8fe3ff };
const juce::Colour LumoraLookAndFeel::textLight { 0xfff0f0f0 };
const juce::Colour LumoraLookAndFeel::textDimmed { 0xffbbbbbb };
const juce::Colour LumoraLookAndFeel::black { 0xff000000 };
const juce::Colour LumoraLookAndFeel::textDark { 0xff333333 };
const juce::Colour LumoraLookAndFeel::accentRed { 0xffff5050 };
const juce::Colour LumoraLookAndFeel::accentGreen { 0xff70e070 };
const juce::Colour LumoraLookAndFeel::accentYellow { 0xffffd060 };
const juce::Colour LumoraLookAndFeel::accentPink { 0xffff64c8 };
const juce::Colour LumoraLookAndFeel::gradientDarkStart { 0xff1a1a1a };
const juce::Colour LumoraLookAndFeel::gradientDarkEnd { 0xff333333 };
const juce::Colour LumoraLookAndFeel::gradientBlueStart { 0xff2a2a2a };
const juce::Colour LumoraLookAndFeel::gradientBlueEnd { 0xff454545 };
const juce::Colour LumoraLookAndFeel::white { 0xfff0f0f0 };

namespace
{
// Shared by the palette and the colour table, so that both give cables the same colour.
const juce::Colour kConnection { 0xff6b73ff };
const juce::Colour kConnectionSelected { 0xff8b93ff };
} // namespace

// Copies the named colours, so they must exist before the first palette is built. Both palettes in
// this program part are function-local statics for that reason: they are built when first asked
// for, not at start-up.
LumoraPalette::LumoraPalette()
    : accent (LumoraLookAndFeel::accentBlue),
      accentHighlight (LumoraLookAndFeel::highlightBlue),
      secondaryAccent (0xff32cd32),
      tertiaryAccent (0xffb89ade),
      attention (0xfffe8ac9),
      danger (0xffff3030),
      text (LumoraLookAndFeel::textLight),
      textMuted (LumoraLookAndFeel::textDimmed),
      grid (0xff555555),
      outline (LumoraLookAndFeel::midBlue),
      positive (LumoraLookAndFeel::accentGreen),
      connection (kConnection),
      connectionSelected (kConnectionSelected),
      connectionGlow (juce::Colours::yellow),
      nodeInput (0xffdc143c),
      nodeOutput (0xffdc143c),
      nodeUtility (0xff1e90ff),
      nodeFilter (0xffffa500),
      nodeDelay (0xff9370db),
      nodeReverb (0xff00bfff),
      nodeDistortion (0xffb22222),
      nodeDynamics (0xff4169e1),
      nodeChannel (0xffb8860b),
      nodeSpatial (0xff9932cc),
      nodePitch (0xff00ced1),
      nodeAnalysis (0xff32cd32),
      nodePlugin (0xffffd700),
      nodeSpecial (0xff4a4a4a),
      nodeDefault (0xff1e90ff)
{
}

// The order counts: the font must be loaded before it can be integrated, and only then is there a
// typeface to hold. Building an instance also changes the default look and feel, which receives
// the same typeface.
LumoraLookAndFeel::LumoraLookAndFeel()
{
    // The result is not needed. After a failed load the held typeface is null and the placeholder
    // name is set, so text falls back to the default font.
    FontManager::initialize();
    FontManager::integrateWithLumoraLookAndFeel (*this);
    auto& fonts = FontManager::getInstance();
    // Taken once, so this instance keeps its typeface through a later FontManager::reset(), and
    // one built before a successful load does not pick the font up afterwards.
    heldTypeface = fonts.getPixelTypeface();
    setDefaultSansSerifTypefaceName (fonts.areFontsLoaded() ? fonts.getPixelTypefaceName()
                                                            : juce::Font::getDefaultSansSerifFontName());

    // Ids missing here keep what the LookAndFeel_V4 constructor gave them, for instance the tick
    // colour of toggle buttons. The casts select the 0 to 255 form of withAlpha(): 0x4c is 76 of
    // 255, about 30 % opaque, whereas a float argument would be read as a fraction.
    const std::pair<int, juce::Colour> table[] = {
        { juce::ResizableWindow::backgroundColourId, backgroundDark },
        { juce::DocumentWindow::textColourId, textLight },
        { juce::TextButton::buttonColourId, contentBackground },
        { juce::TextButton::buttonOnColourId, midBlue },
        { juce::TextButton::textColourOffId, textLight },
        { juce::TextButton::textColourOnId, textLight },
        { juce::Slider::backgroundColourId, panelBackground },
        { juce::Slider::thumbColourId, accentBlue },
        { juce::Slider::trackColourId, midBlue },
        { juce::Slider::textBoxTextColourId, textLight },
        { juce::Slider::textBoxBackgroundColourId, contentBackground },
        { juce::Slider::textBoxOutlineColourId, darkBlue },
        { juce::ComboBox::backgroundColourId, contentBackground },
        { juce::ComboBox::textColourId, textLight },
        { juce::ComboBox::outlineColourId, midBlue },
        { juce::ComboBox::buttonColourId, midBlue },
        { juce::ComboBox::arrowColourId, textLight },
        { juce::PopupMenu::backgroundColourId, panelBackground },
        { juce::PopupMenu::textColourId, textLight },
        { juce::PopupMenu::headerTextColourId, textDimmed },
        { juce::PopupMenu::highlightedBackgroundColourId, midBlue },
        { juce::PopupMenu::highlightedTextColourId, white },
        { juce::ListBox::backgroundColourId, contentBackground },
        { juce::ListBox::outlineColourId, darkBlue },
        { juce::ListBox::textColourId, textLight },
        { juce::AlertWindow::backgroundColourId, panelBackground },
        { juce::AlertWindow::textColourId, textLight },
        { juce::AlertWindow::outlineColourId, darkBlue },
        { juce::TextEditor::backgroundColourId, contentBackground },
        { juce::TextEditor::textColourId, textLight },
        { juce::TextEditor::highlightColourId, accentBlue.withAlpha ((juce::uint8) 0x4c) },
        { juce::TextEditor::highlightedTextColourId, white },
        { juce::TextEditor::outlineColourId, darkBlue },
        { juce::CaretComponent::caretColourId, accentBlue },
        { juce::ProgressBar::backgroundColourId, panelBackground },
        { juce::ProgressBar::foregroundColourId, accentBlue },
        { juce::ScrollBar::backgroundColourId, panelBackground.withAlpha ((juce::uint8) 0xb2) },
        { juce::ScrollBar::thumbColourId, midBlue },
        { juce::ScrollBar::trackColourId, contentBackground },
        { nodeBodyColourId, contentBackground },
        { nodeBorderColourId, midBlue },
        { nodeHeaderColourId, darkBlue },
        { nodeTextColourId, textLight },
        { nodeErrorColourId, accentRed },
        { nodeWarningColourId, accentYellow },
        { inputPinColourId, accentGreen },
        { outputPinColourId, accentRed },
        { pinTextColourId, white },
        { pinOutlineColourId, white },
        { connectionColourId, kConnection },
        { connectionSelectedColourId, kConnectionSelected },
        { connectionInactiveColourId, textDimmed },
        { connectionErrorColourId, accentRed },
        { canvasBackgroundColourId, backgroundDark },
        { canvasGridColourId, juce::Colours::white.withAlpha ((juce::uint8) 0x0f) },
    };
    for (const auto& [id, colour] : table)
        setColour (id, colour);
}

// Gives up this instance's reference only; the font manager and other holders keep the typeface
// alive.
LumoraLookAndFeel::~LumoraLookAndFeel()
{
    heldTypeface = nullptr;
}

// The name must match the property set on the component exactly; a misspelt one reads as false
// without any error.
bool LumoraLookAndFeel::hasDrawingFlag (const juce::Component& component, const char* name)
{
    return static_cast<bool> (component.getProperties().getWithDefault (name, false));
}

// The static inside is shared by the instances, and a subclass can override this to supply other
// colours.
const LumoraPalette& LumoraLookAndFeel::getPalette() const
{
    static const LumoraPalette palette;
    return palette;
}

// Uses the typeface held since construction, not the manager's current one, so it takes no lock
// while painting.
juce::Font LumoraLookAndFeel::getFont (float height) const
{
    if (heldTypeface != nullptr)
        return juce::Font (heldTypeface).withHeight (height);
    return juce::Font().withHeight (height);
}

// Points are fractions of the area, so the heart stretches with it. In a 20 x 20 area at the
// origin the lower tip is at (10, 17), the lobes peak at (5, 0) and (15, 0), and the notch is at
// (10, 6). The lowest 15 % stays empty, which matters when centring it.
void LumoraLookAndFeel::drawHeart (juce::Graphics& g, juce::Rectangle<float> area, bool filled)
{
    const auto x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    juce::Path heart;
    // Starts at the lower tip and runs up the left lobe, into the notch, over the right lobe and
    // back. The right half mirrors the left, so a control point changed on one side needs its
    // counterpart changed too.
    heart.startNewSubPath (x + 0.5f * w, y + 0.85f * h);
    heart.cubicTo (x + 0.1f * w, y + 0.55f * h, x, y + 0.15f * h, x + 0.25f * w, y);
    heart.cubicTo (x + 0.4f * w, y, x + 0.5f * w, y + 0.15f * h, x + 0.5f * w, y + 0.3f * h);
    heart.cubicTo (x + 0.5f * w, y + 0.15f * h, x + 0.6f * w, y, x + 0.75f * w, y);
    heart.cubicTo (x + w, y + 0.15f * h, x + 0.9f * w, y + 0.55f * h, x + 0.5f * w, y + 0.85f * h);
    heart.closeSubPath();
    if (filled)
        g.fillPath (heart);
    else
        g.strokePath (heart, juce::PathStrokeType (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

const LumoraPalette& activeLumoraPalette()
{
    // The default look and feel can be of another class, so the cast may give null. The call is
    // virtual and respects a subclass's palette.
    if (auto* lumora = dynamic_cast<LumoraLookAndFeel*> (&juce::LookAndFeel::getDefaultLookAndFeel()))
        return lumora->getPalette();
    // A separate record from the one in getPalette(), built with the same constructor and so with
    // equal colours.
    static const LumoraPalette fallback;
    return fallback;
}
