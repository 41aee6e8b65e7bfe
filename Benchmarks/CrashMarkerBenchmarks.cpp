// Cost of reading the crash marker back at start-up, when the file is far
// larger than any marker and has carriage-return line ends. Each case runs
// beside a reference of the same size:
//  - the marker file reader (capped) against loading the whole file as text;
//  - the text reader on the whole text, uncapped, against splitting the same
//    text into lines, which is linear.
// Run with the size in KiB as the benchmark argument; the reader cases must
// grow no faster than their references when the size doubles.

#include <benchmark/benchmark.h>

#include "lumora_core/utils/CrashHandler.h"

namespace
{
/** A marker's head, then frame lines with CRLF ends up to the size. */
juce::String crlfMarkerText (int sizeInKiB)
{
    const auto size = (int) sizeInKiB * 1024;
    juce::MemoryOutputStream text;
    text << "LUMORA_CRASH\r\nsignal:11\r\npid:4242\r\ntime:1709900000\r\nversion:1.3.2\r\narch:x86_64\r\n";

    juce::int64 frame = 0x55D0D0001000;
    int frames = 0;
    while ((int) text.getDataSize() < size)
    {
        text << "frame:" << juce::String::toHexString (frame++).toUpperCase().paddedLeft ('0', 16) << "\r\n";
        ++frames;
    }
    text << "framecount:" << frames << "\r\n";
    return text.toString();
}

/** A marker file of the size, kept for the life of the program. */
const juce::File& markerFileOfSize (int sizeInKiB)
{
    static std::map<int, juce::TemporaryFile> files;
    auto [it, added] = files.try_emplace (sizeInKiB, ".marker");
    if (added)
        it->second.getFile().replaceWithText (crlfMarkerText (sizeInKiB), false, false, nullptr);
    return it->second.getFile();
}

void BM_MarkerFileReader (benchmark::State& state)
{
    const auto& file = markerFileOfSize ((int) state.range (0));
    for (auto _ : state)
    {
        auto info = CrashHandler::parseCrashMarker (file);
        benchmark::DoNotOptimize (info.frames.data());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * file.getSize());
}

void BM_MarkerFileReference_LoadWholeFile (benchmark::State& state)
{
    const auto& file = markerFileOfSize ((int) state.range (0));
    for (auto _ : state)
    {
        auto text = file.loadFileAsString();
        benchmark::DoNotOptimize (text.getCharPointer().getAddress());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * file.getSize());
}

void BM_MarkerTextReader_Uncapped (benchmark::State& state)
{
    const auto text = crlfMarkerText ((int) state.range (0));
    for (auto _ : state)
    {
        auto info = CrashHandler::parseCrashMarkerText (text);
        benchmark::DoNotOptimize (info.frames.data());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * text.getNumBytesAsUTF8());
}

void BM_MarkerTextReference_SplitLines (benchmark::State& state)
{
    const auto text = crlfMarkerText ((int) state.range (0));
    for (auto _ : state)
    {
        juce::StringArray lines;
        lines.addLines (text);
        benchmark::DoNotOptimize (lines.strings.data());
    }
    state.SetBytesProcessed ((int64_t) state.iterations() * text.getNumBytesAsUTF8());
}
} // namespace

BENCHMARK (BM_MarkerFileReader)->RangeMultiplier (2)->Range (64, 1024)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MarkerFileReference_LoadWholeFile)->RangeMultiplier (2)->Range (64, 1024)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MarkerTextReader_Uncapped)->RangeMultiplier (2)->Range (64, 1024)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_MarkerTextReference_SplitLines)->RangeMultiplier (2)->Range (64, 1024)->Unit (benchmark::kMicrosecond);

BENCHMARK_MAIN();
