/*
 * Pins the exact reports that FileNamingUtility gives about a naming template. Validation comes in
 * three depths: a static check of characters and literal text, a check of token names and padding
 * that returns one message string, and a context check that also lists the tokens found with their
 * value and source. The usage decides whether separators and `..` may stand in literal text. Most
 * messages are compared whole, so a changed wording in the utility must be changed here too.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/FileNamingUtility.h"

#include "Support/NamingTestSupport.h"

namespace
{
using lumora::test::InMemorySettingsStore;
using Usage = FileNamingUtility::TokenUsage;

// Starts with a line break because it is appended right after the list of refused characters.
const char* const kAllowedLine = "\nAllowed characters: letters, numbers, spaces, -_./\\:$(){}";
const char* const kSeparatorMessage = "Filename templates must not contain path separators (/ or \\) in literal text. Use a path template for directory structures.";
const char* const kTraversalMessage = "Filename templates must not contain path traversal (..) in literal text.";

struct Fixture
{
    InMemorySettingsStore store;
    FileNamingUtility utility { &store, &TokenRegistry::shared() };

    // Returns the first entry with that name, or null. The pointer leads into `r.foundTokens`, so
    // `r` must outlive it and stay unchanged.
    const TokenInfo* find (const TemplateValidationResult& r, const juce::String& name)
    {
        for (const auto& info : r.foundTokens)
            if (info.name == name)
                return &info;
        return nullptr;
    }
};
} // namespace

TEST (TemplateValidation, SyntaxCheckRefusesCharactersAndLiteralSeparators)
{
    struct Case { juce::String templateText; Usage usage; juce::String message; };
    // Refused characters are listed once per occurrence, so two line breaks in the template give
    // two in the message. A template of blanks passes. The separator and `..` rules apply to
    // filename usage: `$source/Processed` fails there and passes as a path.
    const Case cases[] = {
        { "", Usage::Filename, "" },
        { "   ", Usage::Filename, "" },
        { juce::String::fromUTF8 ("test_\xc3\xa9\xc3\xa0\xc3\xbc_end"), Usage::Filename,
          "Invalid characters in template: " + juce::String::fromUTF8 ("\xc3\xa9\xc3\xa0\xc3\xbc") + kAllowedLine },
        { "a\tb", Usage::Path, "Invalid characters in template: \t" + juce::String (kAllowedLine) },
        { "a\nb\n", Usage::Filename, "Invalid characters in template: \n\n" + juce::String (kAllowedLine) },
        { "$source/Processed", Usage::Filename, kSeparatorMessage },
        { "a\\$filename", Usage::Filename, kSeparatorMessage },
        { "$filename..x", Usage::Filename, kTraversalMessage },
        { "$source/Processed", Usage::Path, "" },
        { "../up", Usage::Path, "" },
        { "${filename}.wav", Usage::Filename, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (FileNamingUtility::validateTemplateSyntax (c.templateText, c.usage), c.message) << c.templateText;
}

TEST (TemplateValidation, UnknownTokensAndPaddingMisuse)
{
    Fixture f;
    struct Case { const char* templateText; juce::String message; };
    // An unknown name is listed once however often it occurs, while padding misuse gets a line per
    // use, as `$year{1}$year{2}` shows. Padded braces are reported before bare padding, so `$date`
    // precedes `$filename` although it comes later in the template. An unknown token with padding
    // yields just the unknown message.
    const Case cases[] = {
        { "$filename_$date_$counter{3}", "" },
        { "$counter{0}", "" },
        { "$counter{999}", "" },
        { "${counter{4}}", "" },
        { "$filename_$totallyinvalid", "Unknown tokens: $totallyinvalid" },
        { "$FILENAME", "Unknown tokens: $FILENAME -- did you mean $filename?" },
        { "$filename_$sample_rate", "Unknown tokens: $sample" },
        { "$nope_$nope_$other", "Unknown tokens: $nope, $other" },
        { "$filename{5}", "Padding syntax {N} only works with $counter token, not $filename" },
        { "$filename{5}_${date{2}}", "Padding syntax {N} only works with $counter token, not $date\n"
                                     "Padding syntax {N} only works with $counter token, not $filename" },
        { "$year{1}$year{2}", "Padding syntax {N} only works with $counter token, not $year\n"
                              "Padding syntax {N} only works with $counter token, not $year" },
        { "$unknownToken{10}", "Unknown tokens: $unknownToken" },
        { "${file_size}", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (f.utility.validateTemplate (c.templateText, Usage::Filename), c.message) << c.templateText;
}

TEST (TemplateValidation, ContextReportNamesTheSourceOfEveryToken)
{
    Fixture f;
    f.utility.setUserDefinedToken ("client", "Acme");
    FileNamingContext context (juce::File ("/in/song.wav"), "Node");
    // An empty `sample_rate` still counts as resolved, as does `file_modified`, which this test
    // leaves unset; both are credited to the render settings.
    context.contextTokens["sample_rate"] = "";
    context.contextTokens["filename"] = "overridden_name";

    const auto r = f.utility.validateTemplateWithContext ("${sample_rate}_${file_modified}_$filename_$client_$home_$date_$filename", context, Usage::Filename);
    EXPECT_TRUE (r.isValid()) << r.errors.joinIntoString ("|");
    // Seven uses give six entries, since `$filename` occurs twice; entries keep the order of first
    // use.
    ASSERT_EQ (r.foundTokens.size(), 6);

    struct Expect { const char* name; const char* source; bool resolved; };
    const Expect expected[] = {
        { "sample_rate", "Output render settings", true },
        { "file_modified", "Output render settings", true },
        { "filename", "Context", true },
        { "client", "User preferences", true },
        { "home", "Path preferences", true },
        { "date", "Built-in", true },
    };
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (r.foundTokens[i].name, expected[i].name);
        EXPECT_EQ (r.foundTokens[i].source, expected[i].source) << expected[i].name;
        EXPECT_EQ (r.foundTokens[i].resolved, expected[i].resolved) << expected[i].name;
    }
    EXPECT_EQ (f.find (r, "filename")->value, "overridden_name");
    EXPECT_EQ (f.find (r, "sample_rate")->value, "");
    EXPECT_TRUE (r.unresolvedTokens.isEmpty());
}

TEST (TemplateValidation, ContextReportListsUnknownAndUnresolvedTokens)
{
    Fixture f;
    FileNamingContext context (juce::File ("/in/song.wav"), "Node");
    context.contextTokens["file_size"] = "";
    f.utility.setPathToken ("emptypath", "");

    const auto r = f.utility.validateTemplateWithContext ("${file_size}_$FILENAME_$FILENAME_$emptypath_$project", context, Usage::Filename);
    // Unknown names become errors, once each, and a path token stored with an empty path counts as
    // unknown. Known tokens that merely lack a value, here `file_size` and `project`, go to
    // `unresolvedTokens` and raise no error.
    EXPECT_EQ (r.errors, juce::StringArray ({ "Unknown token: $FILENAME -- did you mean $filename?", "Unknown token: $emptypath" }));
    ASSERT_EQ (r.foundTokens.size(), 4);
    EXPECT_EQ (r.foundTokens[1].source, "");

    ASSERT_EQ (r.unresolvedTokens.size(), 2);
    EXPECT_EQ (r.unresolvedTokens[0].name, "file_size");
    EXPECT_EQ (r.unresolvedTokens[1].name, "project"); // seeded with an empty value
    EXPECT_FALSE (r.unresolvedTokens[1].resolved);
}

TEST (TemplateValidation, ContextValidationStopsAtTheSyntaxAndNeverAdvancesTheCounter)
{
    Fixture f;
    FileNamingContext context (juce::File ("/in/song.wav"), "Node");
    // A syntax error ends the check before tokens are gathered, so the valid `$filename` is not
    // listed either.
    const auto bad = f.utility.validateTemplateWithContext ("x/$filename", context, Usage::Filename);
    EXPECT_EQ (bad.errors, juce::StringArray (kSeparatorMessage));
    EXPECT_TRUE (bad.foundTokens.isEmpty());

    for (int i = 0; i < 3; ++i)
    {
        const auto r = f.utility.validateTemplateWithContext ("$counter{3}", context, Usage::Filename);
        ASSERT_EQ (r.foundTokens.size(), 1);
        // The report shows the next counter value without its padding, 1 and not 001. It stays 1
        // in all three rounds because validation draws nothing and leaves no `counter` entry in
        // the context.
        EXPECT_EQ (r.foundTokens[0].value, "1");
        EXPECT_EQ (r.foundTokens[0].source, "Built-in");
    }
    EXPECT_EQ (f.utility.getCounterValue(), 1);
    EXPECT_EQ (context.contextTokens.count ("counter"), 0u);
    EXPECT_TRUE (f.utility.validateTemplateWithContext ("", context, Usage::Filename).foundTokens.isEmpty());
}
