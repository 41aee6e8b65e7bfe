/*
 * Saves loudness levels for a small source file, inspects the entry this leaves on disk and loads
 * the levels back. The fixture points XDG_CONFIG_HOME at a temporary folder before a test body
 * runs, so entries land there and not in the user's own configuration. GoogleTest builds a new
 * fixture for each test, so tests share no entries. The sources hold plain text instead of audio,
 * because the cache works from the path, the modification time and the levels it is handed.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/FileModificationTime.h"
#include "lumora_core/utils/LoudnessDiskCache.h"
#include "lumora_core/utils/LumoraEnvironment.h"

namespace cache = lumora::loudness_cache;

namespace
{
/** The cache folder in a configuration folder of the test's own. */
struct LoudnessDiskCacheTest : public ::testing::Test
{
    // Members are built from top to bottom and destroyed in reverse. config must therefore stay
    // above xdg, which reads its path while being built and is gone before the folder is.
    lumora::test::TempFolder config;
    lumora::test::ScopedEnv xdg { "XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8() };
    lumora::test::TempFolder work;

    // Calling this again with the same name rewrites the same file. The check is an EXPECT because
    // ASSERT macros need a function that returns void.
    juce::File source (const juce::String& name = "take.wav")
    {
        auto f = work.child (name);
        EXPECT_TRUE (f.replaceWithText ("source bytes"));
        return f;
    }

    // A polynomial hash with factor 101 that wraps modulo 2^64: "ab" gives 97 * 101 + 98 = 9895.
    // The two modes part only at non-ASCII text, where an e with an acute accent is one step (233)
    // as a code point but two steps (195, 169) as bytes.
    static std::uint64_t hashOver (const juce::String& text, bool codePoints)
    {
        std::uint64_t h = 0;
        if (codePoints)
            for (auto p = text.getCharPointer(); ! p.isEmpty();)
                h = h * 101 + static_cast<std::uint64_t> (p.getAndAdvance());
        else
            for (const auto* p = text.toRawUTF8(); *p != 0; ++p)
                h = h * 101 + static_cast<unsigned char> (*p);
        return h;
    }
};
} // namespace

TEST_F (LoudnessDiskCacheTest, EntryIsNamedAfterThePathHashAndTheModificationTime)
{
    for (const auto* name : { "take.wav", "caf\xc3\xa9 take.wav" })
    {
        const auto f = source (juce::String::fromUTF8 (name));
        ASSERT_TRUE (f.setLastModificationTime (juce::Time (1700000000123)));
        const auto path = f.getFullPathName();
        // The time is read back from the file, so the expected name holds whatever precision the
        // file system kept.
        const auto expected = juce::String::toHexString (hashOver (path, true)) + "_" + juce::String (lumora::files::getModificationTimeMs (f)) + ".json";

        const auto entry = cache::getMetadataPath (f);

        EXPECT_EQ (entry.getFileName(), expected);
        EXPECT_EQ (entry.getParentDirectory(), lumora::paths::getAppDataFolder().getChildFile ("LoudnessCache"));
        EXPECT_TRUE (entry.getParentDirectory().isDirectory());
        EXPECT_EQ (entry.getFileName(), entry.getFileName().toLowerCase());
        if (path.length() != static_cast<int> (std::strlen (path.toRawUTF8())))
        {
            EXPECT_NE (hashOver (path, true), hashOver (path, false)); // code points, not bytes
        }
    }

    // A missing file and a folder both give an empty juce::File, which callers must take as "no
    // entry".
    EXPECT_EQ (cache::getMetadataPath (work.child ("missing.wav")), juce::File());
    EXPECT_EQ (cache::getMetadataPath (work.get()), juce::File());
}

TEST_F (LoudnessDiskCacheTest, EntryIsOneLineWithItsKeysInOrderAndReadsBack)
{
    const auto f = source();
    cache::saveCachedLoudnessData (f, 0.5f, 0.25f, -12.5f);

    const auto text = cache::getMetadataPath (f).loadFileAsString();
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_TRUE (text.startsWith ("{\"peak\": 0.5, \"rms\": 0.25, \"lufs\": -12.5, \"fileModTime\": ")) << text;

    // indexOf gives -1 for an absent key, so the same comparison catches a missing key and one out
    // of order.
    int previous = -1;
    for (const auto* key : { "\"peak\"", "\"rms\"", "\"lufs\"", "\"fileModTime\"", "\"fileName\": \"take.wav\"", "\"version\": 1", "\"timestamp\"" })
    {
        const int at = text.indexOf (key);
        EXPECT_GT (at, previous) << key;
        previous = at;
    }

    float peak = 0, rms = 0, lufs = 0;
    EXPECT_TRUE (cache::loadCachedLoudnessData (f, peak, rms, lufs));
    EXPECT_EQ (peak, 0.5f);
    EXPECT_EQ (rms, 0.25f);
    EXPECT_EQ (lufs, -12.5f);
}

TEST_F (LoudnessDiskCacheTest, EntriesThatDoNotFitAreNotRead)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& source, const juce::File& entry)> spoil;
        bool entryStays;
    };

    // A changed modification time leads to another entry name, so the old entry is not looked at
    // and stays. An entry with the right name but a different fileModTime inside is deleted by the
    // load. Content that is no JSON object is refused but left in place.
    const Case cases[] = {
        { "touched source: another name", [] (const juce::File& s, const juce::File& e)
          { ASSERT_TRUE (s.setLastModificationTime (juce::Time (juce::Time::currentTimeMillis() - 3600 * 1000 + 7))); juce::ignoreUnused (e); },
          true },
        { "another fileModTime", [] (const juce::File&, const juce::File& e)
          { ASSERT_TRUE (e.replaceWithText ("{\"peak\": 0.1, \"rms\": 0.1, \"lufs\": -20.0, \"fileModTime\": 12}")); },
          false },
        { "an array", [] (const juce::File&, const juce::File& e) { ASSERT_TRUE (e.replaceWithText ("[]")); }, true },
        { "not JSON", [] (const juce::File&, const juce::File& e) { ASSERT_TRUE (e.replaceWithText ("peak=0.1")); }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = source();
        cache::saveCachedLoudnessData (f, 0.5f, 0.25f, -12.5f);
        // The path is taken before spoiling, since the first case changes the name that
        // getMetadataPath would give afterwards.
        const auto entry = cache::getMetadataPath (f);
        ASSERT_TRUE (entry.existsAsFile());
        c.spoil (f, entry);

        // The value 7 is in no entry, so it shows that a failed load leaves the caller's variables
        // alone.
        float peak = 7, rms = 7, lufs = 7;
        EXPECT_FALSE (cache::loadCachedLoudnessData (f, peak, rms, lufs));
        EXPECT_EQ (peak, 7.0f);
        EXPECT_EQ (rms, 7.0f);
        EXPECT_EQ (lufs, 7.0f);
        EXPECT_EQ (entry.existsAsFile(), c.entryStays);
        entry.deleteFile();
    }
}
