#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

/** The program's fonts: whether they are loaded, the pixel typeface and its
    name. One instance per process. */
class FontManager
{
public:
    static FontManager& getInstance();

    bool areFontsLoaded() const;
    juce::String getPixelTypefaceName() const;
    juce::Typeface::Ptr getPixelTypeface() const;

    /** Loads the pixel font from a font file; false (and nothing changed) when
        the file holds no typeface. */
    bool loadPixelFont (const juce::File& fontFile);

    /** Marks the fonts loaded with this name and typeface (which may be null). */
    void setLoadedFonts (const juce::String& typefaceName, juce::Typeface::Ptr typeface);

    /** Back to the state before loading. */
    void reset();

    /** Makes the look and feel use the pixel font as its default sans-serif
        face (and the default look and feel the typeface too): true when the
        pixel font was applied, false when the placeholder sans-serif name was
        set because the fonts are not loaded. */
    static bool integrateWithLumoraLookAndFeel (juce::LookAndFeel_V4& lookAndFeel);

private:
    FontManager() = default;

    mutable std::mutex mutex;
    bool loaded = false;
    juce::String typefaceName;
    juce::Typeface::Ptr typeface;
};
