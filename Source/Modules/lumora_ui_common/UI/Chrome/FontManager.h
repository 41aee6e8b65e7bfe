#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstddef>
#include <mutex>

/** The program's pixel font: a regular and a bold typeface, loaded once per
    process from the font data compiled into the program (or, when that data
    gives no typeface, from a "PixelOperator.ttf" file found on disk). It makes
    the regular typeface the default sans-serif face and hands out pixel fonts
    of any height. One instance per process. */
class FontManager
{
public:
    static FontManager& getInstance();

    /** Loads the pixel font unless it is loaded already; true when a regular
        pixel typeface is available afterwards. A failed load leaves the fonts
        unloaded, so a later call tries again. */
    static bool initialize();

    /** A font of this height (not clamped) in the regular pixel typeface when
        loaded, else in the default typeface. */
    juce::Font getPixelFont (float height) const;

    bool areFontsLoaded() const;
    /** The pixel family name: "PixelOperator" until a load, then the name the
        loaded font's data declares. */
    juce::String getPixelTypefaceName() const;
    juce::Typeface::Ptr getPixelTypeface() const;
    /** The bold cut; only the embedded data provides one. */
    juce::Typeface::Ptr getBoldPixelTypeface() const;

    /** Loads the regular pixel font from a font file; false (and nothing
        changed) when the file holds no typeface. */
    bool loadPixelFont (const juce::File& fontFile);

    /** Marks the fonts loaded with this name and these typefaces (which may be null). */
    void setLoadedFonts (const juce::String& typefaceName, juce::Typeface::Ptr typeface,
                         juce::Typeface::Ptr boldTypeface = nullptr);

    /** Back to the state before loading, reading the compiled-in font data again. */
    void reset();

    /** Font data in memory; empty when absent. */
    struct FontData
    {
        const void* data = nullptr;
        std::size_t size = 0;
    };

    /** The font data that initialize() reads; the compiled-in data unless a
        test replaced it. Until the next reset(). */
    void setEmbeddedFontData (FontData regular, FontData bold);

    /** The files named "PixelOperator.ttf" that initialize() tries, in order,
        when the embedded data gives no typeface: beside an installed program
        (<exe dir>/../share/lumora/Fonts), in the source tree found by walking
        up from the working directory (Source/Assets/Fonts, then Resources),
        and the working directory itself. */
    static juce::Array<juce::File> getFallbackFontFiles (const juce::File& executable,
                                                         const juce::File& workingDirectory);

    /** How many fallback files initialize() has tried to read since the last reset(). */
    int getFallbackFilesTried() const;

    /** Makes the look and feel use the pixel font as its default sans-serif
        face (and the default look and feel the typeface too): true when the
        pixel font was applied, false when the placeholder sans-serif name was
        set because the fonts are not loaded. */
    static bool integrateWithLumoraLookAndFeel (juce::LookAndFeel_V4& lookAndFeel);

private:
    FontManager();

    bool initializeInstance();
    juce::Typeface::Ptr loadFirstFallbackFile();

    mutable std::recursive_mutex mutex;
    bool loaded = false;
    juce::String typefaceName;
    juce::Typeface::Ptr typeface;
    juce::Typeface::Ptr boldTypeface;
    FontData embeddedRegular, embeddedBold;
    int fallbackFilesTried = 0;
};
