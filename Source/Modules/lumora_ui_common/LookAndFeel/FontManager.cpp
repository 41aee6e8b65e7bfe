/*
 * Holds one loaded typeface for the whole program and installs it as the default sans-serif font
 * of a JUCE look-and-feel. loadPixelFont() reads a file and publishes the result through
 * setLoadedFonts(), after which integrateWithLumoraLookAndFeel() can apply it. One mutex guards
 * the name, the typeface and the loaded flag.
 */
#include "lumora_ui_common/LookAndFeel/FontManager.h"

#include <exception>

FontManager& FontManager::getInstance()
{
    static FontManager instance;
    return instance;
}

bool FontManager::areFontsLoaded() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return loaded;
}

juce::String FontManager::getPixelTypefaceName() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return typefaceName;
}

juce::Typeface::Ptr FontManager::getPixelTypeface() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return typeface;
}

bool FontManager::loadPixelFont (const juce::File& fontFile)
{
    juce::MemoryBlock data;
    // A failed load returns before setLoadedFonts(), so a font loaded earlier stays in use.
    if (! fontFile.loadFileAsData (data) || data.isEmpty())
        return false;

    auto loadedTypeface = juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
    if (loadedTypeface == nullptr)
        return false;

    setLoadedFonts (loadedTypeface->getName(), loadedTypeface);
    return true;
}

void FontManager::setLoadedFonts (const juce::String& name, juce::Typeface::Ptr newTypeface)
{
    const std::lock_guard<std::mutex> lock (mutex);
    typefaceName = name;
    typeface = std::move (newTypeface);
    loaded = true;
}

void FontManager::reset()
{
    const std::lock_guard<std::mutex> lock (mutex);
    loaded = false;
    typefaceName = {};
    typeface = nullptr;
}

bool FontManager::integrateWithLumoraLookAndFeel (juce::LookAndFeel_V4& lookAndFeel)
{
    try
    {
        auto& fonts = getInstance();
        if (fonts.areFontsLoaded())
        {
            lookAndFeel.setDefaultSansSerifTypefaceName (fonts.getPixelTypefaceName());
            const auto pixel = fonts.getPixelTypeface();
            // setLoadedFonts() accepts a null typeface; then the name alone is applied, which
            // still counts as success.
            if (pixel == nullptr)
                return true;

            lookAndFeel.setDefaultSansSerifTypeface (pixel);
            juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface (pixel);
            return true;
        }
    }
    catch (const std::exception& e)
    {
        juce::Logger::writeToLog ("FontManager::integrateWithLumoraLookAndFeel - Exception: " + juce::String (e.what()));
    }

    // Reached when no font is loaded or an exception was caught.
    lookAndFeel.setDefaultSansSerifTypefaceName (juce::Font::getDefaultSansSerifFontName());
    return false;
}
