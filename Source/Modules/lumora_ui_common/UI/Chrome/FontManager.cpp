/*
 * Turns raw font bytes into typefaces, keeps them in one shared instance, and hands them out under
 * a recursive lock. Loading goes from the embedded data to the fallback files on disk, and the
 * typeface found becomes the default look and feel's sans-serif face. The getters return
 * reference-counted copies, so a typeface a caller holds outlives a later reset(). Applying the
 * font to a particular look and feel is a separate step that needs a completed load; without one
 * it sets the placeholder name.
 */
#include "lumora_ui_common/UI/Chrome/FontManager.h"

#if LUMORA_EMBEDDED_PIXEL_FONT
 #include "LumoraFonts.h"
#endif

#include <cstring>
#include <exception>

namespace
{
const char* const kInitialFamilyName = "PixelOperator";
const char* const kFallbackFileName = "PixelOperator.ttf";

/** Whether the data begins like a TrueType or OpenType font (or collection).
    The framework's font loader does not survive data of any other kind. */
bool looksLikeFontData (const void* data, std::size_t size)
{
    // The length test comes before the compare below, which reads four bytes unconditionally. An
    // 11-byte block is refused even if its tag matches.
    if (data == nullptr || size < 12)
        return false;
    // The tags have no terminating zero and the first one starts with a zero byte, so they must be
    // compared with memcmp, not as strings.
    static const char tags[][4] = { { 0, 1, 0, 0 }, { 'O', 'T', 'T', 'O' }, { 't', 'r', 'u', 'e' }, { 't', 't', 'c', 'f' } };
    for (const auto& tag : tags)
        if (std::memcmp (data, tag, 4) == 0)
            return true;
    return false;
}

// Null means the data was refused or gave no typeface. Callers take it as "try the next source",
// so keep the check ahead of the JUCE call.
juce::Typeface::Ptr typefaceFrom (FontManager::FontData fontData)
{
    if (! looksLikeFontData (fontData.data, fontData.size))
        return nullptr;
    return juce::Typeface::createSystemTypefaceFor (fontData.data, fontData.size);
}

// Without the embedded font this returns a null pointer and size 0, which looksLikeFontData()
// refuses; that is how such a build ends up at the fallback files.
FontManager::FontData compiledInRegular()
{
#if LUMORA_EMBEDDED_PIXEL_FONT
    return { LumoraFonts::DotGothic16Regular_ttf, static_cast<std::size_t> (LumoraFonts::DotGothic16Regular_ttfSize) };
#else
    return {};
#endif
}

FontManager::FontData compiledInBold()
{
#if LUMORA_EMBEDDED_PIXEL_FONT
    return { LumoraFonts::LumoraPixelBold_ttf, static_cast<std::size_t> (LumoraFonts::LumoraPixelBold_ttfSize) };
#else
    return {};
#endif
}
} // namespace

// Only records the name and the data pointers. Both typefaces stay null until initialize(),
// loadPixelFont() or setLoadedFonts() runs.
FontManager::FontManager()
    : typefaceName (kInitialFamilyName), embeddedRegular (compiledInRegular()), embeddedBold (compiledInBold())
{
}

FontManager& FontManager::getInstance()
{
    // A function-local static is built on the first call, and C++ makes that safe when several
    // threads arrive together.
    static FontManager instance;
    return instance;
}

bool FontManager::initialize()
{
    return getInstance().initializeInstance();
}

bool FontManager::initializeInstance()
{
    juce::Typeface::Ptr installed;
    {
        const std::lock_guard<std::recursive_mutex> lock (mutex);
        // Both parts matter: setLoadedFonts() can mark the fonts loaded with a null typeface, and
        // such a state must still lead to a real load here.
        if (loaded && typeface != nullptr)
            return true;

        typeface = typefaceFrom (embeddedRegular);
        if (typeface != nullptr)
        {
            // A missing bold cut does not fail the load. The pointer stays null and bold text is
            // then drawn with the regular typeface.
            boldTypeface = typefaceFrom (embeddedBold);
        }
        else
        {
            typeface = loadFirstFallbackFile();
            if (typeface == nullptr)
            {
                loaded = false;
                return false;
            }
        }

        // From here the name is the one in the font data, which may differ from
        // kInitialFamilyName. LumoraLookAndFeel::getTypefaceForFont() compares requested names
        // with it.
        typefaceName = typeface->getName();
        loaded = true;
        // A second reference keeps the typeface alive for the call after the lock is released,
        // even if another thread resets the manager in between.
        installed = typeface;
    }

    // Outside our lock: installing the default clears JUCE's typeface and glyph
    // caches under their own locks, which a paint takes in the other order
    // (glyph cache, then the look and feel asking us for the typeface).
    juce::LookAndFeel::getDefaultLookAndFeel().setDefaultSansSerifTypeface (installed);
    return true;
}

// Runs with the mutex already held by initializeInstance(), which protects the counter. The first
// candidate that yields a typeface ends the search.
juce::Typeface::Ptr FontManager::loadFirstFallbackFile()
{
    const auto candidates = getFallbackFontFiles (juce::File::getSpecialLocation (juce::File::currentExecutableFile),
                                                  juce::File::getCurrentWorkingDirectory());
    for (const auto& candidate : candidates)
    {
        if (! candidate.existsAsFile())
            continue;
        // Counted before reading, so a file that exists but is unreadable or no font still counts,
        // while an absent one does not.
        ++fallbackFilesTried;
        try
        {
            juce::MemoryBlock data;
            if (! candidate.loadFileAsData (data))
                continue;
            if (auto loadedTypeface = typefaceFrom ({ data.getData(), data.getSize() }))
                return loadedTypeface;
        }
        catch (const std::exception&)
        {
            // A broken candidate must not stop the search; the next one may serve.
        }
    }
    return nullptr;
}

// Builds paths without checking that the font files exist. The working directory entry is added
// unconditionally, so the list is never empty.
juce::Array<juce::File> FontManager::getFallbackFontFiles (const juce::File& executable, const juce::File& workingDirectory)
{
    juce::Array<juce::File> candidates;
    // For /opt/app/bin/lumora the parent is /opt/app/bin and its sibling is /opt/app/share, giving
    // /opt/app/share/lumora/Fonts/PixelOperator.ttf.
    if (executable != juce::File())
        candidates.add (executable.getParentDirectory().getSiblingFile ("share").getChildFile ("lumora").getChildFile ("Fonts").getChildFile (kFallbackFileName));

    auto directory = workingDirectory;
    while (directory.isDirectory() && ! directory.getChildFile ("Source").isDirectory())
    {
        const auto parent = directory.getParentDirectory();
        // At the top of the file system there is no different parent to move to; without this test
        // the walk would not end.
        if (parent == juce::File() || parent.getFullPathName().equalsIgnoreCase (directory.getFullPathName()) || ! parent.exists())
            break;
        directory = parent;
    }
    // Tested again because the loop also ends when it runs out of parents without finding a source
    // tree.
    if (directory.getChildFile ("Source").isDirectory())
    {
        candidates.add (directory.getChildFile ("Source").getChildFile ("Assets").getChildFile ("Fonts").getChildFile (kFallbackFileName));
        candidates.add (directory.getChildFile ("Resources").getChildFile (kFallbackFileName));
    }

    candidates.add (workingDirectory.getChildFile (kFallbackFileName));
    return candidates;
}

int FontManager::getFallbackFilesTried() const
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    return fallbackFilesTried;
}

juce::Font FontManager::getPixelFont (float height) const
{
    // The typeface is copied before the loaded flag is read, so a reset() between the two locked
    // calls cannot turn it null under us.
    const auto pixel = getPixelTypeface();
    if (areFontsLoaded() && pixel != nullptr)
        return juce::Font (pixel).withHeight (height);
    return juce::Font().withHeight (height);
}

bool FontManager::areFontsLoaded() const
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    return loaded;
}

juce::String FontManager::getPixelTypefaceName() const
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    return typefaceName;
}

juce::Typeface::Ptr FontManager::getPixelTypeface() const
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    return typeface;
}

juce::Typeface::Ptr FontManager::getBoldPixelTypeface() const
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    return boldTypeface;
}

// Reads and parses outside the lock, then swaps the result in. The bold typeface is dropped, since
// setLoadedFonts() gets none, and no look and feel is updated until
// integrateWithLumoraLookAndFeel() runs.
bool FontManager::loadPixelFont (const juce::File& fontFile)
{
    juce::MemoryBlock data;
    if (! fontFile.existsAsFile() || ! fontFile.loadFileAsData (data))
        return false;

    auto loadedTypeface = typefaceFrom ({ data.getData(), data.getSize() });
    if (loadedTypeface == nullptr)
        return false;

    setLoadedFonts (loadedTypeface->getName(), loadedTypeface);
    return true;
}

void FontManager::setLoadedFonts (const juce::String& name, juce::Typeface::Ptr newTypeface, juce::Typeface::Ptr newBold)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    typefaceName = name;
    typeface = std::move (newTypeface);
    boldTypeface = std::move (newBold);
    loaded = true;
}

// Affects this manager only: look and feels that already hold the typeface keep it. It also
// discards data given to setEmbeddedFontData().
void FontManager::reset()
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    loaded = false;
    typefaceName = kInitialFamilyName;
    typeface = nullptr;
    boldTypeface = nullptr;
    embeddedRegular = compiledInRegular();
    embeddedBold = compiledInBold();
    fallbackFilesTried = 0;
}

// Stores pointers, not bytes, so the caller must keep the data alive while a load may read it. To
// load from it, call reset() first, then this, then initialize(); the other order restores the
// compiled-in data.
void FontManager::setEmbeddedFontData (FontData regular, FontData bold)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    embeddedRegular = regular;
    embeddedBold = bold;
}

bool FontManager::integrateWithLumoraLookAndFeel (juce::LookAndFeel_V4& lookAndFeel)
{
    try
    {
        auto& fonts = getInstance();
        if (fonts.areFontsLoaded())
        {
            // The name goes in before the typeface because JUCE drops the default typeface when
            // the name changes.
            lookAndFeel.setDefaultSansSerifTypefaceName (fonts.getPixelTypefaceName());
            const auto pixel = fonts.getPixelTypeface();
            // Loaded without a typeface is possible through setLoadedFonts(); the name alone then
            // counts as applied.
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

    // Reached when the fonts are not loaded and also after an exception, so the look and feel ends
    // with a usable name either way.
    lookAndFeel.setDefaultSansSerifTypefaceName (juce::Font::getDefaultSansSerifFontName());
    return false;
}
