// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex
// compiler when building with sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/NamingTokenScanner.h"

#include "Support/NamingTestSupport.h"

#include <regex>
#include <set>
#include <thread>

namespace
{
using lumora::test::InMemorySettingsStore;
using Usage = FileNamingUtility::TokenUsage;

// Pairs a private settings store with a utility that numbers from 1 when new. `store` is declared
// first because `utility` takes its address and must be destroyed before it.
struct Fixture
{
    InMemorySettingsStore store;
    FileNamingUtility utility { &store, &TokenRegistry::shared() };

    // Builds a new context on every call, so two calls with `$counter` draw two values. The
    // overload below keeps the caller's context, and with it the value already drawn.
    juce::String name (const juce::String& templateText, const juce::String& file = "/in/mysong.wav",
                       Usage usage = Usage::Filename)
    {
        FileNamingContext context (juce::File (file), "Node");
        return utility.replaceTokens (templateText, context.sourceFile, context.outputNodeName, &context, usage);
    }

    juce::String name (const juce::String& templateText, const FileNamingContext& context, Usage usage = Usage::Filename)
    {
        return utility.replaceTokens (templateText, context.sourceFile, context.outputNodeName, &context, usage);
    }
};
} // namespace

TEST (TemplateSubstitution, TokenFormsResolveOrStayLiteral)
{
    Fixture f;
    // The empty value makes `$a_` and `$a__b` come back unchanged: a user token without text
    // counts as unresolved, not as an empty replacement.
    f.utility.setUserDefinedToken ("a", "");

    struct Case { const char* templateText; const char* file; const char* expected; };
    // A bare name ends at the first underscore, so `$filename_processed` resolves `filename` and
    // keeps the rest as text, while `$sample_rate` looks up `sample`, finds nothing and stays
    // whole. In `$${filename}` the first dollar is plain text. `track.v2.final.wav` loses only its
    // last extension, and `Track (Remix)` loses its parentheses.
    const Case cases[] = {
        { "${filename}", "/in/mysong.wav", "mysong" },
        { "$filename", "/in/mysong.wav", "mysong" },
        { "$${filename}", "/in/mysong.wav", "$mysong" },
        { "$filename_processed", "/in/MyTrack.wav", "MyTrack_processed" },
        { "${", "/in/x.wav", "${" },
        { "${}", "/in/x.wav", "${}" },
        { "${nonexistent_token}", "/in/x.wav", "${nonexistent_token}" },
        { "$_", "/in/x.wav", "$_" },
        { "$a_", "/in/x.wav", "$a_" },
        { "$a__b", "/in/x.wav", "$a__b" },
        { "$sample_rate", "/in/x.wav", "$sample_rate" },
        { "$filename", "/in/track.v2.final.wav", "track.v2.final" },
        { "$filename", "/in/Track (Remix).wav", "Track Remix" },
        { "", "/in/x.wav", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (f.name (c.templateText, c.file), juce::String (c.expected)) << c.templateText;
}

// Values are cleaned as file name parts before they go in, so separators and dollar signs inside
// them add no folders and start no further substitution. Separators survive only under path usage,
// and only for tokens that count as paths.
TEST (TemplateSubstitution, ContextEntriesWinAndRenderNamesNeedBraces)
{
    Fixture f;
    f.utility.setPathToken ("documents", "/Users/test/Documents");

    FileNamingContext context (juce::File ("/in/SecretTrack.wav"), "");
    context.contextTokens["sample_rate"] = "44100";
    context.contextTokens["mytoken"] = "$filename";
    context.contextTokens["mypath"] = "/Users/test/Documents";
    // Cleaning removes every character of this value, and `unnamed` takes the place of the empty
    // result.
    context.contextTokens["allslashes"] = "//\\\\/";

    EXPECT_EQ (f.name ("$sample_rate", context), "$sample_rate");
    EXPECT_EQ (f.name ("${sample_rate}", context), "44100");
    EXPECT_EQ (f.name ("${mytoken}", context), "filename"); // "$" removed before the bare pass
    EXPECT_EQ (f.name ("$mypath", context), "UserstestDocuments");
    EXPECT_EQ (f.name ("prefix_${allslashes}_suffix", context), "prefix_unnamed_suffix");
    EXPECT_EQ (f.name ("$outputnode", context), "output");

    EXPECT_EQ (f.name ("$documents/output", context, Usage::Path), "/Users/test/Documents/output");
    // A context entry wins over the stored path token; as a context value it
    // is a path only when its name says so (and only in brace form).
    context.contextTokens["documents"] = "/ctx/docs";
    EXPECT_EQ (f.name ("$documents", context, Usage::Path), "ctxdocs");
    EXPECT_EQ (f.name ("$documents", context), "ctxdocs");
    context.contextTokens["outputfolder"] = "/ctx/out";
    EXPECT_EQ (f.name ("${outputfolder}/x", context, Usage::Path), "/ctx/out/x");
    EXPECT_EQ (f.name ("$outputfolder/x", context, Usage::Path), "ctxout/x");
    EXPECT_EQ (f.name ("$source/processed/$filename", context, Usage::Path), "/in/processed/SecretTrack");
}

TEST (TemplateSubstitution, SpacesFollowTheContextSwitch)
{
    Fixture f;
    FileNamingContext context (juce::File ("/in/x.wav"), "Node");
    context.contextTokens["project"] = "My Album Name";
    EXPECT_EQ (f.name ("$project", context), "My Album Name");
    // Spaces are kept by default. The switch is read at each rendering, so changing it on a
    // context that was already used takes effect at once.
    context.preserveSpaces = false;
    EXPECT_EQ (f.name ("$project", context), "My_Album_Name");
}

TEST (TemplateSubstitution, CounterPaddingIsClampedAndHonouredOnce)
{
    struct Case { std::int32_t start; const char* templateText; const char* expected; };
    // Widths are clamped to ten, so {15} and {999999} both give `0000000001`, and {0} adds
    // nothing. Padding fills up but does not cut: 12345 at width 3 stays `12345`. When a template
    // pads twice, the first width counts for both, hence `007_007`. Zeros go in front of the
    // finished text, sign included, so -5 at width 4 becomes `00-5`.
    const Case cases[] = {
        { 1, "$counter{3}", "001" },
        { 1, "$counter{15}", "0000000001" },
        { 1, "${counter{999999}}", "0000000001" },
        { 1, "$counter{0}", "1" },
        { 12345, "$counter{3}", "12345" },
        { 0, "$counter{2}", "00" },
        { 7, "$counter{3}_$counter{5}", "007_007" },
        { 1, "${counter}", "1" },
        { -5, "$counter{4}", "00-5" },
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.utility.resetCounter (c.start);
        EXPECT_EQ (f.name (c.templateText), juce::String (c.expected)) << c.templateText;
    }
}

// The first `$counter` rendered in a context draws a value and the context keeps it, so repeats in
// one naming agree. The stored counter is then one ahead, holding the next value to hand out.
TEST (TemplateSubstitution, OneCounterValuePerContext)
{
    Fixture f;
    FileNamingContext first (juce::File ("/in/x.wav"), "Node");
    EXPECT_EQ (f.name ("$counter", first), "1");
    EXPECT_EQ (f.name ("$counter", first), "1");
    EXPECT_EQ (f.utility.getCounterValue(), 2);
    EXPECT_EQ (f.name ("$counter"), "2");

    // These two calls use a context apiece and draw 3 and 4. Adding or removing a rendering above
    // shifts the `_4` expected below.
    EXPECT_EQ (f.name ("${filename}_$date_${counter}").startsWith ("mysong_"), true);
    EXPECT_TRUE (f.name ("${filename}_$date_${counter}").endsWith ("_4"));

    // The largest 32-bit value is still handed out; the next draw wraps to the smallest one
    // instead of stopping or going back to 1.
    f.utility.resetCounter (2147483647);
    EXPECT_EQ (f.name ("$counter"), "2147483647");
    EXPECT_EQ (f.name ("$counter"), "-2147483648");
}

TEST (TemplateSubstitution, PreviewShowsTheCounterWithoutAdvancingIt)
{
    Fixture f;
    FileNamingContext context (juce::File ("/in/test.wav"), "Node");
    // A new context per round means that an advancing counter would show up as `test_002` in the
    // second round.
    for (int i = 0; i < 3; ++i)
    {
        FileNamingContext preview (juce::File ("/in/test.wav"), "Node");
        preview.isPreview = true;
        EXPECT_EQ (f.name ("$filename_$counter{3}", preview), "test_001");
    }
    EXPECT_EQ (f.utility.getCounterValue(), 1);
    EXPECT_EQ (f.utility.previewTemplate ("file_$counter", juce::File ("/in/a.wav"), "N"), "file_1");
    EXPECT_EQ (f.utility.previewTemplate ("file_$counter", juce::File ("/in/a.wav"), "N"), "file_1");
    EXPECT_EQ (f.utility.getCounterValue(), 1);
    // Processing draws the 1 that the previews showed. The empty template after it draws nothing,
    // so the counter ends at 2, not 3.
    EXPECT_EQ (f.utility.processTemplate ("$counter", juce::File ("/in/a.wav"), "N"), "1");
    EXPECT_EQ (f.utility.processTemplate ("", juce::File ("/in/a.wav"), "N"), "");
    EXPECT_EQ (f.utility.getCounterValue(), 2);
}

TEST (TemplateSubstitution, SharedCounterIsDrawnWhileSet)
{
    Fixture f;
    // While this is set, draws come from it and the utility's own counter stands still, so
    // numbering resumes at 1 after the clear. The utility is given a pointer, so the atomic must
    // stay alive until then.
    std::atomic<std::int32_t> shared { 100 };
    f.utility.setSharedCounter (&shared);
    EXPECT_EQ (f.name ("$counter"), "100");
    EXPECT_EQ (shared.load(), 101);
    f.utility.clearSharedCounter();
    EXPECT_EQ (f.name ("$counter"), "1");
    EXPECT_EQ (shared.load(), 101);
}

TEST (TemplateSubstitution, ParallelUtilitiesOnOneSharedCounterDrawDistinctValues)
{
    InMemorySettingsStore store;
    // Declared before the utilities that get its address, so it is destroyed after them. 8 threads
    // drawing 1000 values from 1 must leave it at 8001.
    std::atomic<std::int32_t> shared { 1 };
    constexpr int threads = 8, perThread = 1000;

    std::vector<std::unique_ptr<FileNamingUtility>> utilities;
    for (int t = 0; t < threads; ++t)
    {
        utilities.push_back (std::make_unique<FileNamingUtility> (&store, &TokenRegistry::shared()));
        utilities.back()->setSharedCounter (&shared);
    }

    // Sized up front, so the outer vector does not move while each worker appends to its own inner
    // one; the results need no lock.
    std::vector<std::vector<juce::String>> names (threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back ([&, t] {
            for (int i = 0; i < perThread; ++i)
            {
                // A context kept across the loop would repeat its first value, so every draw needs
                // a new one.
                FileNamingContext context (juce::File ("/in/x.wav"), "Node");
                names[(size_t) t].push_back (utilities[(size_t) t]->replaceTokens ("$counter", context.sourceFile, "Node", &context, Usage::Filename));
            }
        });
    for (auto& w : workers)
        w.join();

    // The set drops repeats, so its size reaches 8000 only when no two draws gave the same number.
    std::set<juce::String> distinct;
    for (const auto& list : names)
        distinct.insert (list.begin(), list.end());
    EXPECT_EQ (distinct.size(), (size_t) threads * perThread);
    EXPECT_EQ (shared.load(), 1 + threads * perThread);
}

TEST (TemplateSubstitution, DateTokensAgreeWithEachOther)
{
    Fixture f;
    // The tokens are rendered in separate calls, so the clock may move on between them, even past
    // midnight. The timestamp is taken before and after, and only a round where both agree is
    // compared; five rounds without agreement end in the failure below.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        const auto before = f.utility.getCurrentTimestamp();
        const auto date = f.name ("$date");
        const auto parts = f.name ("$year-$month-$day");
        const auto joined = f.name ("$year$month$day");
        if (f.utility.getCurrentTimestamp() != before)
            continue; // the second turned over; measure again
        EXPECT_EQ (date, parts);
        EXPECT_EQ (joined, parts.removeCharacters ("-"));
        EXPECT_TRUE (before.startsWith (joined)) << before;
        EXPECT_EQ (f.name ("$yearshort"), f.name ("$year").substring (2));
        EXPECT_EQ (f.name ("$time").length(), 8);
        return;
    }
    FAIL() << "the clock never held still for one naming";
}

TEST (TemplateSubstitution, UserAndPathTokensResolveBelowBuiltIns)
{
    Fixture f;
    f.utility.setUserDefinedToken ("client", "Acme");
    // `filename` and `home` already belong to a built-in and a path token; user tokens stored
    // under these names must not change what they give.
    f.utility.setUserDefinedToken ("filename", "shadowed");
    f.utility.setUserDefinedToken ("home", "shadowed");
    EXPECT_EQ (f.name ("$client_$filename"), "Acme_mysong");
    EXPECT_EQ (f.name ("$home", "/in/x.wav", Usage::Path), juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName());
}

//==============================================================================
namespace
{
using LumoraUtils::naming::TokenForm;

/** The token forms as regular expressions; the scanner must agree with them. */
std::vector<LumoraUtils::naming::TokenMatch> regexMatches (const std::string& text, TokenForm form)
{
    static const std::regex padded (R"(\$\{([a-zA-Z][a-zA-Z0-9_]*)\{(\d+)\}\})");
    static const std::regex brace (R"(\$\{([a-zA-Z][a-zA-Z0-9_]*)\})");
    static const std::regex bare (R"(\$([a-zA-Z][a-zA-Z0-9]*)(?:\{(\d+)\})?)");
    // Groups 1 and 2 belong to the braced form, 3 and 4 to the bare one. After the dollar comes
    // either a brace or a letter, so the two alternatives cannot both match at one place.
    static const std::regex any (R"(\$\{([a-zA-Z][a-zA-Z0-9_]*)(?:\{(\d+)\})?\}|\$([a-zA-Z][a-zA-Z0-9]*)(?:\{(\d+)\})?)");

    const std::regex& re = form == TokenForm::PaddedBrace ? padded : form == TokenForm::Brace ? brace : form == TokenForm::Bare ? bare : any;
    std::vector<LumoraUtils::naming::TokenMatch> out;
    for (std::sregex_iterator it (text.begin(), text.end(), re), end; it != end; ++it)
    {
        const auto& m = *it;
        LumoraUtils::naming::TokenMatch t;
        t.offset = (size_t) m.position (0);
        t.length = (size_t) m.length (0);
        if (form == TokenForm::AnyToken)
        {
            const bool braceForm = m[1].matched;
            t.name = braceForm ? m[1].str() : m[3].str();
            t.hasPadding = braceForm ? m[2].matched : m[4].matched;
            t.padding = braceForm ? m[2].str() : m[4].str();
        }
        else
        {
            t.name = m[1].str();
            // The brace pattern has no padding group, and a padded brace cannot match without one.
            // For the bare form the optional group decides, so `$a{b}` gives the name `a` without
            // padding.
            t.hasPadding = form == TokenForm::PaddedBrace || (form == TokenForm::Bare && m[2].matched);
            t.padding = m.size() > 2 ? m[2].str() : std::string();
        }
        out.push_back (t);
    }
    return out;
}
} // namespace

TEST (NamingTokenScanner, FindsTheSameTokensInTheSameOrderAsTheRegularExpressions)
{
    // `${a{1}}}` leaves its last brace outside the match, `$1abc` is no token because a name
    // starts with a letter, `$Z9{04}` keeps its padding as the text `04`, and `$counter{3}{4}`
    // takes just the first group. Non-ASCII bytes end a bare name, so `$caf` is found in front of
    // them.
    const char* templates[] = {
        "$filename_$date_$counter{3}", "${counter{12}}x${filename}", "$${filename}", "${a{1}", "${a{}}",
        "${a{1}}}", "$a{b}", "$a{12", "${_x}", "$1abc$Z9{04}", "${sample_rate}_$sample_rate",
        "$$$", "${x}${y{2}}$z{3}", "\xc3\xa9$caf\xc3\xa9${d\xc3\xa9}", "${ab{3}c}", "",
        "$counter{3}{4}", "${A_b_9}{2}",
    };
    for (const char* t : templates)
        for (auto form : { TokenForm::PaddedBrace, TokenForm::Brace, TokenForm::Bare, TokenForm::AnyToken })
        {
            const auto expected = regexMatches (t, form);
            const auto actual = LumoraUtils::naming::scanTokens (t, form);
            ASSERT_EQ (actual.size(), expected.size()) << t << " form " << (int) form;
            for (size_t i = 0; i < actual.size(); ++i)
            {
                EXPECT_EQ (actual[i].offset, expected[i].offset) << t;
                EXPECT_EQ (actual[i].length, expected[i].length) << t;
                EXPECT_EQ (actual[i].name, expected[i].name) << t;
                EXPECT_EQ (actual[i].hasPadding, expected[i].hasPadding) << t;
                EXPECT_EQ (actual[i].padding, expected[i].padding) << t;
            }
        }
}

TEST (NamingTokenScanner, TokenOfAHundredThousandLettersIsScannedAndValidated)
{
    Fixture f;
    // At this length a matcher that recursed once per letter could run out of stack.
    const juce::String longName = juce::String::repeatedString ("a", 100000);
    for (const auto& templateText : { "$" + longName, "${" + longName + "}", "${" + longName + "{3}}" })
    {
        EXPECT_EQ (f.name (templateText), templateText); // unknown: stays as written
        // The error names the token in bare form even for the braced templates, so one prefix fits
        // all three. The padded template is reported as unknown, not as misused padding.
        EXPECT_TRUE (f.utility.validateTemplate (templateText, Usage::Filename).startsWith ("Unknown tokens: $a"));
        FileNamingContext context (juce::File ("/in/x.wav"), "Node");
        EXPECT_FALSE (f.utility.validateTemplateWithContext (templateText, context, Usage::Filename).isValid());
    }
}
