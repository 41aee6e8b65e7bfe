/*
 * Checks how PresetInfo turns its fields into badge texts, how it is written to and read from a
 * catalogue value tree, and how it finds its source folder. Writing leaves out default badge
 * values, and reading fills in defaults and limits numbers to their range, so a sparse or odd tree
 * still gives a usable object. The root type decides which defaults apply: a PRESET_INFO tree
 * without times reads as time zero, while another root gets the current time.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/PresetInfo.h"

namespace
{
// Sets only the four fields that the badges are built from and leaves the rest at their defaults.
PresetInfo withBadges (bool curated, const juce::String& verifiedBy, int macroCount, int worstSafety)
{
    PresetInfo info;
    info.curated = curated;
    info.verifiedBy = verifiedBy;
    info.macroCount = macroCount;
    info.worstSafety = worstSafety;
    return info;
}
} // namespace

TEST (PresetInfoTest, BadgeTextsInTheirThreeForms)
{
    // The same badges in three forms: tokens joined by "|", words joined by commas, and one
    // tooltip line each. In the first case curated gives CURATED, the non-empty verifiedBy gives
    // VERIFIED, safety 2 gives RENDER and three macros give M3. The safety badge depends on there
    // being macros, so safety 2 with a count of 0 yields no text. A count of 1 uses the singular.
    const struct
    {
        PresetInfo info;
        const char* tokens;
        const char* human;
        const char* tooltip;
    } cases[] = {
        { withBadges (true, "QA", 3, 2), "CURATED|VERIFIED|RENDER|M3", "Curated, Verified, Render-only, 3 macros",
          "Curated preset\nVerified by QA\nRender-only - applies on render\n3 macros" },
        { withBadges (false, {}, 1, 2), "RENDER|M1", "Render-only, 1 macro", "Render-only - applies on render\n1 macro" },
        { withBadges (false, {}, 1, 1), "RT|M1", "Real-time safe, 1 macro", "Real-time safe\n1 macro" },
        { withBadges (false, {}, 2, 3), "BLOCKED|M2", "Blocked, 2 macros", "Blocked - not safe to apply\n2 macros" },
        { withBadges (false, {}, 4, 9), "M4", "4 macros", "4 macros" },     // unknown code: no safety token
        { withBadges (false, {}, 0, 2), "", "", "" },                       // no macros: no macro badges
        { withBadges (false, {}, 0, 0), "", "", "" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (c.info.getBadgeSummary(), c.tokens);
        EXPECT_EQ (c.info.getBadgeSummaryHuman(), c.human);
        EXPECT_EQ (c.info.getBadgeTooltipText(), c.tooltip);
    }
}

TEST (PresetInfoTest, CatalogueFormRoundTripsEveryFieldAndTagOrder)
{
    // The tags hold an empty entry and a duplicate on purpose: neither may be dropped, and the
    // order must survive. The last argument is what isReadOnly is checked against later.
    PresetInfo info ("Warm", "desc", "Mastering", "me", { "b", "", "a", "b" }, "/p/Warm.lumorafx", "node", true);
    info.sourceDir = "~/Presets";
    // Too large for 32 bits and not a whole second, so a narrowed or rounded time would fail the
    // round trip.
    info.lastUsed = juce::Time (1700000000123);
    info.creation = juce::Time (1600000000456);
    info.isJsonFormat = true;
    info.formatVersion = "3.1";
    info.isFavorite = true;
    info.curated = true;
    info.verifiedBy = "QA";
    info.macroCount = 2;
    info.worstSafety = 3;

    const auto tree = info.toValueTree();
    ASSERT_TRUE (tree.hasType ("PRESET_INFO"));

    // As it comes back from an XML file: every value a text.
    auto asText = tree.createCopy();
    // Replaces the value of each root property in place, so the number of properties does not
    // change during the loop. The children are left as copied.
    for (int i = 0; i < asText.getNumProperties(); ++i)
    {
        const auto key = asText.getPropertyName (i);
        asText.setProperty (key, asText[key].toString(), nullptr);
    }

    // Both forms must read back the same, so numbers and flags have to be understood from text as
    // well.
    for (const auto& source : { tree, asText })
    {
        const auto back = PresetInfo::fromValueTree (source);
        EXPECT_EQ (back.name, "Warm");
        EXPECT_EQ (back.description, "desc");
        EXPECT_EQ (back.category, "Mastering");
        EXPECT_EQ (back.author, "me");
        EXPECT_EQ (back.tags, (std::vector<juce::String> { "b", "", "a", "b" }));
        EXPECT_EQ (back.filePath, "/p/Warm.lumorafx");
        EXPECT_EQ (back.sourceDir, "~/Presets");
        EXPECT_EQ (back.presetType, "node");
        EXPECT_EQ (back.lastUsed.toMilliseconds(), 1700000000123);
        EXPECT_EQ (back.creation.toMilliseconds(), 1600000000456);
        EXPECT_TRUE (back.isJsonFormat);
        EXPECT_EQ (back.formatVersion, "3.1");
        EXPECT_TRUE (back.isReadOnly);
        EXPECT_TRUE (back.isFavorite);
        EXPECT_TRUE (back.curated);
        EXPECT_EQ (back.verifiedBy, "QA");
        EXPECT_EQ (back.macroCount, 2);
        EXPECT_EQ (back.worstSafety, 3);
    }
}

TEST (PresetInfoTest, DefaultBadgesWriteNoPropertyButTagsChildAlwaysExists)
{
    const PresetInfo info;
    const auto tree = info.toValueTree();

    for (const auto* key : { "curated", "verifiedBy", "macroCount", "worstSafety" })
        EXPECT_FALSE (tree.hasProperty (key)) << key;

    // The child is written even without tags, but reading does not depend on it: a tree that has
    // no children also gives an empty tag list.
    const auto tags = tree.getChildWithName ("TAGS");
    ASSERT_TRUE (tags.isValid());
    EXPECT_EQ (tags.getNumChildren(), 0);

    // The additive writer never removes what a tree already holds.
    juce::ValueTree metadata ("metadata");
    // The tree says curated while the info does not. The writer skips a default value instead of
    // writing false over it, so clearing a badge in an existing tree takes more than this call.
    metadata.setProperty ("curated", true, nullptr);
    info.writeAdditiveMetadata (metadata);
    EXPECT_TRUE ((bool) metadata["curated"]);
    EXPECT_EQ (metadata.getNumProperties(), 1);
}

TEST (PresetInfoTest, CatalogueReadingDefaultsAndClamps)
{
    juce::ValueTree onlyName ("PRESET_INFO");
    onlyName.setProperty ("name", "N", nullptr);
    // A PRESET_INFO tree with a name only: the type falls back to "node", but the format version
    // stays empty and is not guessed.
    const auto sparse = PresetInfo::fromValueTree (onlyName);
    EXPECT_EQ (sparse.presetType, "node");
    EXPECT_EQ (sparse.lastUsed.toMilliseconds(), 0);
    EXPECT_EQ (sparse.creation.toMilliseconds(), 0);
    EXPECT_TRUE (sparse.formatVersion.isEmpty());
    EXPECT_TRUE (sparse.tags.empty());

    // Safety is held within 0 to 3 and the count cannot go below 0, so 7 becomes 3 and -5 becomes
    // 0. The two are limited separately: safety 2 is kept even when the count is 0.
    const struct
    {
        int worstSafety, macroCount, expectedSafety, expectedCount;
    } clamps[] = { { 7, -5, 3, 0 }, { -1, 4, 0, 4 }, { 2, 0, 2, 0 } };

    for (const auto& c : clamps)
    {
        // A ValueTree refers to shared data, so plain assignment would write these properties into
        // onlyName and carry them into later cases.
        auto tree = onlyName.createCopy();
        tree.setProperty ("worstSafety", c.worstSafety, nullptr);
        tree.setProperty ("macroCount", c.macroCount, nullptr);
        const auto read = PresetInfo::fromValueTree (tree);
        EXPECT_EQ (read.worstSafety, c.expectedSafety) << c.worstSafety;
        EXPECT_EQ (read.macroCount, c.expectedCount) << c.macroCount;
    }

    auto onlyLastUsed = onlyName.createCopy();
    onlyLastUsed.setProperty ("lastUsed", (juce::int64) 1234, nullptr);
    // A missing creation time is taken from lastUsed.
    EXPECT_EQ (PresetInfo::fromValueTree (onlyLastUsed).creation.toMilliseconds(), 1234);

    // Taken before the read so that both times can be compared against it without knowing the
    // exact clock value.
    const auto before = juce::Time::currentTimeMillis();
    const auto other = PresetInfo::fromValueTree (juce::ValueTree ("metadata"));
    EXPECT_EQ (other.formatVersion, "3.0");
    EXPECT_TRUE (other.name.isEmpty());
    EXPECT_GE (other.creation.toMilliseconds(), before);
    EXPECT_GE (other.lastUsed.toMilliseconds(), before);
}

TEST (PresetInfoTest, SourceDirectoryPrefersSourceDirOverTheFilesFolder)
{
    // One object is filled step by step. With neither field set the result is an empty File;
    // filePath alone gives its parent folder; and sourceDir wins although filePath is still set.
    PresetInfo info;
    EXPECT_EQ (info.getSourceDirectory(), juce::File());

    info.filePath = "/presets/a/x.lumorafx";
    EXPECT_EQ (info.getSourceDirectory(), juce::File ("/presets/a"));

    info.sourceDir = "/presets/b";
    EXPECT_EQ (info.getSourceDirectory(), juce::File ("/presets/b"));
}
