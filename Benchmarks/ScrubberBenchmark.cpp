// Time of the bug-report scrubber on texts of the shapes that cost it most:
// long runs of exact matches and of near-matches of every pattern it removes
// (home path, user name, network, drive-letter and volume paths, secret names
// and bearer tokens), as one long line and as many short ones. Each shape runs
// at 64 KB, 256 KB and 1 MB; "time_per_byte" stays flat across the sizes when
// the scrubber is linear. The machine is shared, so figures are rough.

#include <benchmark/benchmark.h>

#include "lumora_core/utils/BugReportSubmitter.h"

#include <cstdint>
#include <string>

namespace
{
const BugReportSubmitter::ScrubIdentity& identity()
{
    static const BugReportSubmitter::ScrubIdentity id { "/Users/bench.user", "Bench User" };
    return id;
}

struct Shape
{
    const char* name;
    const char* unit; // repeated until the text has the wanted size
};

// Index = the benchmark's first argument.
const Shape shapes[] = {
    { "home path", "/Users/bench.user/" },
    { "home path near-miss", "/Users/bench.use" },
    { "user name", "Bench User " },
    { "user name near-miss", "Bench Use" },
    { "backslash run", "\\\\\\\\" },
    { "network path per line", " \\\\s\n" },
    { "drive letter near-miss", "a:a:" },
    { "drive path per line", " C:/x\n" },
    { "volume near-miss", "/Volumes" },
    { "volume path per line", "/Volumes/x\n" },
    { "secret names without value", "key token sig " },
    { "secret name, spaces, no separator", "password       " },
    { "secret value per line", "api_key=1\n" },
    { "unterminated quoted secret", "secret=\"aaaaaaa" },
    { "bearer without token", "bearer \t " },
    { "bearer token per line", "Bearer t\n" },
    { "digits and @", "0123456789@@" },
};

juce::String makeText (const Shape& shape, std::int64_t bytes)
{
    const std::string unit (shape.unit);
    std::string text;
    text.reserve ((size_t) bytes + unit.size());

    while (text.size() < (size_t) bytes)
        text += unit;

    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

void scrubShape (benchmark::State& state)
{
    const auto& shape = shapes[state.range (0)];
    const auto text = makeText (shape, state.range (1));
    const auto bytes = (std::int64_t) text.getNumBytesAsUTF8();
    state.SetLabel (shape.name);

    for (auto _ : state)
        benchmark::DoNotOptimize (BugReportSubmitter::scrubLogContent (text, identity()));

    state.SetBytesProcessed (state.iterations() * bytes);
    state.counters["time_per_byte"] = benchmark::Counter ((double) (state.iterations() * bytes),
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void allShapes (benchmark::internal::Benchmark* b)
{
    for (int i = 0; i < (int) std::size (shapes); ++i)
        for (const std::int64_t size : { 64 << 10, 256 << 10, 1 << 20 })
            b->Args ({ i, size });
}
} // namespace

BENCHMARK (scrubShape)->Apply (allShapes)->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
