// Cost of naming one output: template substitution, the token scanner on a
// hostile template, the pattern screen and the find-and-replace paths.

#include <benchmark/benchmark.h>

#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/FileNamingUtility.h"
#include "lumora_core/utils/NamingTokenScanner.h"
#include "lumora_core/utils/SafeRegex.h"

namespace
{
FileNamingUtility& utility()
{
    // Built on the first call and reused after that, so construction is paid once, not on every
    // pass.
    static FileNamingUtility instance (&lumora::DefaultSettingsStore::shared(), &TokenRegistry::shared());
    return instance;
}

void BM_ReplaceTokensTypicalTemplate (benchmark::State& state)
{
    const juce::File source ("/music/in/Take 7 (final).wav");
    for (auto _ : state)
    {
        // Made inside the loop, so building the context and inserting its one token count towards
        // the measured time.
        FileNamingContext context (source, "Master");
        context.contextTokens["sample_rate"] = "48000";
        benchmark::DoNotOptimize (utility().replaceTokens ("$filename_${sample_rate}_$date_$counter{3}", source, "Master",
                                                           &context, FileNamingUtility::TokenUsage::Filename));
    }
}
BENCHMARK (BM_ReplaceTokensTypicalTemplate);

void BM_ScanHundredThousandLetterToken (benchmark::State& state)
{
    // The closing brace comes after 100000 letters, so the token's end lies at the far end of the
    // text.
    const std::string text = "${" + std::string (100000, 'a') + "}";
    for (auto _ : state)
        benchmark::DoNotOptimize (LumoraUtils::naming::scanTokens (text, LumoraUtils::naming::TokenForm::AnyToken));
    // Each pass counts 100003 bytes: the letters plus "${" and "}". Widening before the
    // multiplication keeps the total from overflowing an int.
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.size());
}
BENCHMARK (BM_ScanHundredThousandLetterToken);

void BM_ScreenLongestPattern (benchmark::State& state)
{
    juce::String pattern;
    while (pattern.length() + 10 <= SafeRegex::maxPatternLength)
        pattern << "(ab|c)[x-z]";
    for (auto _ : state)
        benchmark::DoNotOptimize (SafeRegex::screenPatternComplexity (pattern));
}
BENCHMARK (BM_ScreenLongestPattern);

void BM_RegexReplaceOnWorker (benchmark::State& state)
{
    juce::String error;
    // Compiled once outside the loop, so only replacement is timed; the input holds two matches,
    // _v12 and _v3.
    auto re = SafeRegex::compile ("_v[0-9]+", error);
    for (auto _ : state)
        benchmark::DoNotOptimize (re->replaceAll ("Track_v12_mix_v3", ""));
}
// By default CPU time covers only the calling thread, so wall time is used to include waiting on
// another.
BENCHMARK (BM_RegexReplaceOnWorker)->UseRealTime();

void BM_LiteralReplace (benchmark::State& state)
{
    // As a regular expression "(1)" would be a group matching a bare 1; here the parentheses are
    // part of the text sought.
    for (auto _ : state)
        benchmark::DoNotOptimize (SafeRegex::literalReplaceAll ("Track(1)_mix(1)", "(1)", "(2)"));
}
BENCHMARK (BM_LiteralReplace);
} // namespace

BENCHMARK_MAIN();
