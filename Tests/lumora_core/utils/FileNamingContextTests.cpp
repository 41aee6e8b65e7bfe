/*
 * Tests the token map that a file naming context carries, from the single source entry of a new
 * context to the entries added from render properties and the source file. Most tests build a
 * context, call populateMetadataTokens on it and read tokens back through entry. Filling only adds
 * missing names, so a value already set for a token stays.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/FileNamingContext.h"

#include <cmath>
#include <limits>

namespace
{
using LumoraNodes::RenderedFileProperties;

// Returns a marker for a missing token, which keeps it apart from one that is present but empty,
// such as file_size for a missing source.
juce::String entry (const FileNamingContext& context, const char* name)
{
    auto it = context.contextTokens.find (name);
    return it == context.contextTokens.end() ? juce::String ("<absent>") : it->second;
}

// Owns a folder on disk for the length of a test. createTempFile only picks an unused path, so the
// constructor has to create the folder, and the destructor removes it with its contents.
struct TempFolder
{
    TempFolder() : folder (juce::File::createTempFile ("naming_ctx")) { folder.createDirectory(); }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File folder;
};
} // namespace

TEST (FileNamingContext, NewContextHoldsOnlyTheSourceFolder)
{
    const FileNamingContext context (juce::File ("/music/in/take.wav"), "Master");
    EXPECT_EQ (context.sourceDirectory, juce::File ("/music/in"));
    ASSERT_EQ (context.contextTokens.size(), 1u);
    EXPECT_EQ (entry (context, "source"), "/music/in");
    EXPECT_FALSE (context.isPreview);
    EXPECT_TRUE (context.preserveSpaces);
}

TEST (MetadataTokens, RenderPropertiesBecomeTextEntries)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case { RenderedFileProperties props; const char* rate; const char* bits; const char* channels; const char* count; const char* duration; };
    // The rate is cut to a whole number (44100.9 gives 44100) but the duration is rounded: 59.5
    // becomes 60 seconds, or 01-00. Minutes do not carry into hours, so 7507 is 125 * 60 + 7, or
    // 125-07. Negative, infinite and NaN durations fall back to 00-00.
    const Case cases[] = {
        { { 44100.0, 24, 2, 65.4 }, "44100", "24", "stereo", "2", "01-05" },
        { { 48000.0, 16, 6, 0.0 }, "48000", "16", "6ch", "6", "00-00" },
        { { 44100.9, 16, 0, 7507.0 }, "44100", "16", "unknown", "", "125-07" },
        { { 22050.0, 8, 1, 59.5 }, "22050", "8", "mono", "1", "01-00" },
        { { 96000.0, 32, 4, 0.4 }, "96000", "32", "4ch", "4", "00-00" },
        { { 96000.0, 32, 8, -1.0 }, "96000", "32", "8ch", "8", "00-00" },
        { { 96000.0, 32, 2, inf }, "96000", "32", "stereo", "2", "00-00" },
        { { 96000.0, 32, 2, std::nan ("") }, "96000", "32", "stereo", "2", "00-00" },
    };
    for (const auto& c : cases)
    {
        FileNamingContext context (juce::File ("/nowhere/missing.wav"), "Out");
        LumoraUtils::populateMetadataTokens (context, context.sourceFile, c.props);
        EXPECT_EQ (entry (context, "sample_rate"), c.rate);
        EXPECT_EQ (entry (context, "bit_depth"), c.bits);
        EXPECT_EQ (entry (context, "channels"), c.channels);
        EXPECT_EQ (entry (context, "channel_count"), c.count);
        EXPECT_EQ (entry (context, "duration"), c.duration) << c.props.durationSeconds;
    }
}

TEST (MetadataTokens, MissingOrFolderSourceAddsOnlyRenderEntriesAndFileSize)
{
    TempFolder temp;
    // The folder exists but is no file, so it has to be treated like the missing path: no dates
    // and no parent folder.
    for (const auto& source : { juce::File ("/nowhere/missing.wav"), temp.folder })
    {
        FileNamingContext context (source, "Out");
        LumoraUtils::populateMetadataTokens (context, source, { 44100.0, 16, 2, 1.0 });
        // "source" plus the five render entries and "file_size".
        EXPECT_EQ (context.contextTokens.size(), 7u) << source.getFullPathName();
        EXPECT_EQ (entry (context, "file_size"), "");
        EXPECT_EQ (entry (context, "source_file_modified"), "<absent>");
        EXPECT_EQ (entry (context, "parent_folder"), "<absent>");
    }
}

TEST (MetadataTokens, ExistingSourceGetsItsDatesAndParentFolder)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("Album").getChildFile ("take.wav");
    ASSERT_TRUE (file.create().wasOk());
    // juce::Time counts months from 0, so the 2 means March.
    const auto modified = juce::Time (2021, 2, 3, 12, 0); // 3 March 2021, local time
    ASSERT_TRUE (file.setLastModificationTime (modified));

    FileNamingContext context (file, "Out");
    LumoraUtils::populateMetadataTokens (context, file, {});

    EXPECT_EQ (entry (context, "source_file_modified"), "2021-03-03");
    EXPECT_EQ (entry (context, "file_modified"), "2021-03-03");
    EXPECT_EQ (entry (context, "source_parent_folder"), "Album");
    EXPECT_EQ (entry (context, "parent_folder"), "Album");

    // Created just now (or, without a birth time, at the modification time).
    const auto created = entry (context, "source_file_created");
    EXPECT_TRUE (created == juce::Time::getCurrentTime().formatted ("%Y-%m-%d") || created == "2021-03-03") << created;
    EXPECT_EQ (entry (context, "file_created"), created);
}

TEST (MetadataTokens, EntriesAlreadyPresentKeepTheirValues)
{
    FileNamingContext context (juce::File ("/nowhere/missing.wav"), "Out");
    context.contextTokens["sample_rate"] = "custom";
    LumoraUtils::populateMetadataTokens (context, context.sourceFile, { 44100.0, 24, 2, 3.0 });
    EXPECT_EQ (entry (context, "sample_rate"), "custom");
    EXPECT_EQ (entry (context, "bit_depth"), "24");

    // The first call left every render token present, so a second call with other properties
    // changes nothing. New render values need a new context.
    const auto before = context.contextTokens;
    LumoraUtils::populateMetadataTokens (context, context.sourceFile, { 96000.0, 16, 1, 9.0 });
    EXPECT_EQ (context.contextTokens, before);
}

TEST (MetadataTokens, TwoContextsNeverShareEntries)
{
    TempFolder temp;
    const auto first = temp.folder.getChildFile ("A").getChildFile ("one.wav");
    ASSERT_TRUE (first.create().wasOk());

    FileNamingContext a (first, "Out");
    LumoraUtils::populateMetadataTokens (a, first, {});
    // Filled after a and without a source file to take a folder from, so A could appear here only
    // if tokens leaked between contexts.
    FileNamingContext b (juce::File ("/nowhere/two.wav"), "Out");
    LumoraUtils::populateMetadataTokens (b, b.sourceFile, {});

    EXPECT_EQ (entry (a, "parent_folder"), "A");
    EXPECT_EQ (entry (b, "parent_folder"), "<absent>");

    // The copy has a token map of its own, so a counter set there does not reach a.
    FileNamingContext copy = a;
    copy.contextTokens["counter"] = "5";
    EXPECT_EQ (entry (a, "counter"), "<absent>");
}
