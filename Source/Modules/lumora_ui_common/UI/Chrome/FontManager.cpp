#include "lumora_ui_common/UI/Chrome/FontManager.h"

#include <cstring>
#include <exception>

namespace
{
/** Whether the data begins like a TrueType or OpenType font (or collection).
    The framework's font loader does not survive data of any other kind. */
bool looksLikeFontData (const juce::MemoryBlock& data)
{
    if (data.getSize() < 12)
        return false;
    const auto* bytes = static_cast<const char*> (data.getData());
    static const char tags[][4] = { { 0, 1, 0, 0 }, { 'O', 'T', 'T', 'O' }, { 't', 'r', 'u', 'e' }, { 't', 't', 'c', 'f' } };
    for (const auto& tag : tags)
        if (std::memcmp (bytes, tag, 4) == 0)
            return true;
    return false;
}
} // namespace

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
    if (! fontFile.loadFileAsData (data) || ! looksLikeFontData (data))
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

    lookAndFeel.setDefaultSansSerifTypefaceName (juce::Font::getDefaultSansSerifFontName());
    return false;
}
