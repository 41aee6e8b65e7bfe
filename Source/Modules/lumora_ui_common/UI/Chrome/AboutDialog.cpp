/*
 * Paints the About window from top to bottom and opens the two licence texts on request. paint()
 * takes the display name, picks one of two Identity records by it and hands drawing lambdas to a
 * Column, which walks down the window and leaves out what no longer fits. The free functions draw
 * the single pieces and keep no state, so a repaint depends only on the component's size, the
 * display name and the version. The buttons are child components that resized() places along the
 * bottom edge, apart from the painted column.
 */
#include "lumora_ui_common/UI/Chrome/AboutDialog.h"

#include "LumoraLicenceTexts.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraVersion.h"
#include "lumora_ui_common/UI/Chrome/LicenseViewer.h"
#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"
#include "lumora_ui_common/UI/Style/EditorStyle.h"

namespace
{
const juce::Colour accent { 0xff6fcbff };
const juce::Colour boxFill { 0xff242424 };
const juce::Colour lightText { 0xffbbbbbb };
const juce::Colour headingText { 0xff555555 };

struct BuiltWithRow
{
    const char* label;
    const char* value;
};

// The order matters: an identity shows the first `rows` entries, so the Lumora identity stops
// after the GIPHY row, and an entry inserted above that changes what it lists.
constexpr BuiltWithRow builtWithRows[] = {
    { "- JUCE Framework", "juce.com" },
    { "- Tracktion Engine", "tracktion.com" },
    { "- GIPHY API", "developers.giphy.com" },
    { "- Category data", "UCS v8.2.1 (public domain)" },
    { "- Audio tagging", "LAION-CLAP (Apache-2.0)" },
    { "- Inference", "ONNX Runtime (MIT)" },
};

// The wording and table metrics that differ between the two products. `description` starts with a
// space because paint() puts the display name directly before it. `rows` must not exceed the
// number of entries in builtWithRows, since paintBuiltWith() indexes that table with it.
struct Identity
{
    const char* tagline;
    const char* description;
    int rows;
    // rows * rowHeight has to stay within the 70 pixels paintBuiltWith() gives the table: 3 * 22
    // and 6 * 11 both come to 66.
    int rowHeight;
    int labelWidth;
    float rowFontHeight;
};

const Identity lumoraIdentity {
    "AUDIO PROCESSING & BATCH EFFECTS",
    " is a professional audio processing application designed for auditioning and batch processing audio files "
    "with complex DSP effects chains. Built with a node-based architecture for maximum flexibility and performance.",
    3, 22, 180, 11.0f
};

const Identity tessaryIdentity {
    "AUDIO LIBRARY & RECALL WORKSPACE",
    " is a professional audio library application designed for organizing, auditioning, and recalling audio assets, "
    "presets, and processing chains. Built with a library-first workflow for fast search and review.",
    6, 11, 150, 10.0f
};

const char* const licenceNotice =
    "Licensed under the Software License Agreement. Open-source components are used under their own licences.";

juce::Font plainFont (float height)
{
    return juce::Font (height, juce::Font::plain);
}

// Decodes by explicit byte count, so the embedded text needs no terminating zero and its non-ASCII
// characters are kept.
juce::String textOf (const char* data, int size)
{
    return juce::String::fromUTF8 (data, size);
}

/** The image of the round logo: an accent ring around a dark disc with the letter. */
juce::Image makeLogo()
{
    // Cleared to transparent, so the corners outside the circle show what lies behind. The inner
    // disc starts 6.4 pixels in on each side (6.4 + 51.2 + 6.4 = 64), which is the width of the
    // ring that remains.
    juce::Image logo (juce::Image::ARGB, 64, 64, true);
    juce::Graphics g (logo);
    g.setColour (accent);
    g.fillEllipse (0.0f, 0.0f, 64.0f, 64.0f);
    g.setColour (boxFill);
    g.fillEllipse (6.4f, 6.4f, 51.2f, 51.2f);
    g.setColour (accent);
    g.setFont (juce::Font (38.4f, juce::Font::bold));
    g.drawText ("L", juce::Rectangle<int> (0, 0, 64, 64), juce::Justification::centred, false);
    return logo;
}

// The shadow has to come first: the fill then covers all of it but a strip of two pixels at the
// right and bottom. The text is inset by 12 pixels at the sides and 8 above and below, and is
// wrapped to at most four lines.
void paintBox (juce::Graphics& g, int y, int cw, int boxHeight, const juce::String& text, float fontHeight)
{
    g.setColour (juce::Colours::black);
    g.fillRect (juce::Rectangle<float> (26.0f, (float) y + 2.0f, (float) cw, (float) boxHeight));
    g.setColour (boxFill);
    g.fillRect (24, y, cw, boxHeight);
    g.setColour (juce::Colours::black);
    g.drawRect (24, y, cw, boxHeight, 2);
    g.setColour (lightText);
    g.setFont (plainFont (fontHeight));
    g.drawFittedText (text, 36, y + 8, juce::jmax (0, cw - 24), boxHeight - 16, juce::Justification::centred, 4);
}

void paintBuiltWith (juce::Graphics& g, int y, int cw, const Identity& identity)
{
    EditorStyle::paintRetroDisplayArea (g, { 24, y, cw, 90 }, {}, accent);
    g.setFont (plainFont (identity.rowFontHeight));
    juce::Rectangle<int> rows (38, y + 10, juce::jmax (0, cw - 28), 70);
    for (int i = 0; i < identity.rows; ++i)
    {
        // Stops rather than draw a cut-off row; three rows of 22 taken from 70 pixels leave 4.
        if (rows.getHeight() < identity.rowHeight)
            break;
        auto row = rows.removeFromTop (identity.rowHeight);
        const auto label = row.removeFromLeft (juce::jmin (identity.labelWidth, row.getWidth()));
        g.setColour (lightText);
        g.drawText (juce::String (builtWithRows[i].label).toUpperCase(), label, juce::Justification::centredLeft, true);
        g.setColour (accent);
        g.drawText (juce::String (builtWithRows[i].value).toUpperCase(), row, juce::Justification::centredLeft, true);
    }
}

/** Sections top-down: each is drawn only when the rest has room for it; gaps
    take what they can. */
class Column
{
public:
    Column (int top, int available) : y (top), rest (available) {}

    // A section that does not fit leaves y and rest as they were, so a later, lower one may still
    // be drawn in its place. With 50 pixels left, a section of 60 is skipped, a gap of 14 leaves
    // 36, and a section of 18 is drawn.
    template <typename Draw>
    void section (int sectionHeight, Draw&& draw)
    {
        if (rest < sectionHeight)
            return;
        draw (y);
        y += sectionHeight;
        rest -= sectionHeight;
    }

    void gap (int size)
    {
        const int taken = juce::jmin (rest, size);
        y += taken;
        rest -= taken;
    }

private:
    int y, rest;
};
} // namespace

AboutDialog::AboutDialog()
{
    eulaButton.setButtonText ("VIEW EULA");
    eulaButton.setComponentID ("AboutDialog.eulaButton");
    eulaButton.onClick = [this] {
        Lumora::LicenseViewer::showInDialog ("Software License Agreement", licenceSummaryText(), this);
    };
    licensesButton.setButtonText ("VIEW LICENSES");
    licensesButton.setComponentID ("AboutDialog.licensesButton");
    licensesButton.onClick = [this] {
        Lumora::LicenseViewer::showInDialog ("Third-Party Licenses", thirdPartyNoticesText(), this);
    };
    addAndMakeVisible (eulaButton);
    addAndMakeVisible (licensesButton);
    // Calls resized() at once, which gives the buttons their first bounds.
    setSize (width, height);
}

AboutDialog::~AboutDialog() = default;

juce::String AboutDialog::versionLine()
{
#if JUCE_DEBUG
    const juce::String configuration ("Debug");
#else
    const juce::String configuration ("Release");
#endif
    return "VERSION " + LumoraVersion::getVersionString().toUpperCase() + " (" + configuration.toUpperCase() + " BUILD)";
}

juce::String AboutDialog::licenceSummaryText()
{
    return textOf (LumoraLicenceTexts::LumoraEula_txt, LumoraLicenceTexts::LumoraEula_txtSize);
}

juce::String AboutDialog::thirdPartyNoticesText()
{
    return textOf (LumoraLicenceTexts::ThirdPartyNotices_txt, LumoraLicenceTexts::ThirdPartyNotices_txtSize);
}

void AboutDialog::paint (juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    g.fillAll (juce::Colour (backgroundColour));
    // Below this size only the background is painted. Past this check cw is at least 52 and the
    // column starts with at least 38 pixels.
    if (w < 100 || h < 100)
        return;

    g.setColour (juce::Colours::black);
    g.drawRect (0, 0, w, h, 2);

    const auto name = juce::String::fromUTF8 (lumora::getAppDisplayNameRaw());
    const auto& identity = name.equalsIgnoreCase ("Tessary") ? tessaryIdentity : lumoraIdentity;

    EditorStyle::paintStandardHeader (g, w, name.toUpperCase(), accent, 36.0f);

    const int cw = w - 48;
    const auto spaced = [&] (const juce::String& text, int y, int lineHeight, juce::Colour colour, float fontHeight,
                             float spacing) {
        g.setColour (colour);
        g.setFont (plainFont (fontHeight));
        EditorStyle::drawSpacedText (g, text, juce::Rectangle<int> (24, y, cw, lineHeight).toFloat(), spacing,
                                     juce::Justification::centred);
    };

    // At the full height of 620 the column starts with 558 pixels. Sections take 402 and gaps 70,
    // so painting ends at 62 + 472 = 534, which leaves 45 pixels above the buttons at 579 for
    // anything added.
    Column column (62, h - 62);
    column.section (80, [&] (int y) {
        // The same as (w - 64) / 2, which centres the logo: 218 at width 500.
        const int ix = (w - 48) / 2 - 8;
        g.setColour (juce::Colour (0x99000000));
        g.fillRect (ix + 3, y + 11, 64, 64);
        g.drawImageAt (makeLogo(), ix, y + 8);
    });
    column.gap (4);
    column.section (28, [&] (int y) { spaced (identity.tagline, y, 28, juce::Colour (0xcc6fcbff), 11.0f, 2.0f); });
    column.gap (10);
    column.section (70, [&] (int y) { paintBox (g, y, cw, 70, name + identity.description, 11.0f); });
    column.gap (14);
    column.section (20, [&] (int y) { spaced ("BUILT WITH", y, 20, headingText, 9.0f, 2.0f); });
    column.gap (4);
    column.section (90, [&] (int y) { paintBuiltWith (g, y, cw, identity); });
    column.gap (14);
    column.section (20, [&] (int y) { spaced ("LICENSE", y, 20, headingText, 9.0f, 2.0f); });
    column.gap (4);
    column.section (60, [&] (int y) { paintBox (g, y, cw, 60, licenceNotice, 11.0f); });
    column.gap (14);
    column.section (18, [&] (int y) {
        spaced ("COPYRIGHT 2026 " + name.toUpperCase() + " AUDIO. ALL RIGHTS RESERVED.", y, 18, headingText, 9.0f, 2.0f);
    });
    column.gap (6);
    column.section (16, [&] (int y) { spaced (versionLine(), y, 16, juce::Colour (0x806fcbff), 9.0f, 1.0f); });
}

// The pair is 120 + 20 + 120 = 260 wide and centred in a bottom strip of 50 pixels: at 500 x 620,
// x is 120 and y is 570 + 9 = 579.
void AboutDialog::resized()
{
    const int strip = juce::jmin (getHeight(), 50);
    const int x = (getWidth() - 260) / 2;
    const int y = getHeight() - strip + (strip - 32) / 2;
    eulaButton.setBounds (x, y, 120, 32);
    licensesButton.setBounds (x + 140, y, 120, 32);
}
