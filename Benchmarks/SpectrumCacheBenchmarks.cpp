// Cost of a spectrum-cache hit against its floor: one key computation plus one
// query of the file's size and time. A hit should cost at most twice that (no
// lock, no map copy), measured in the same run.

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include "lumora_core/spectrum/SpectrumCacheManager.h"

#include <memory>
#include <vector>

namespace
{
struct Fixture
{
    Fixture()
    {
        file.replaceWithData (juce::MemoryBlock (4096, true).getData(), 4096);
        params.sampleRate = 48000.0;
        SpectrumCacheManager::SpectrumData entry;
        entry.spectrum = std::make_shared<const std::vector<float>> (1025, 1.0f);
        entry.cacheKey = params.toKey (file);
        entry.fileSize = file.getSize();
        entry.lastModified = SpectrumCacheManager::modificationTimeMs (file);
        entry.sampleRate = 48000.0;
        manager.updateCache (entry);
        // Other files in the store, so that the lookup is not into a map of one.
        for (int i = 1; i <= 500; ++i)
        {
            entry.cacheKey = entry.cacheKey + i;
            manager.updateCache (entry);
        }
    }

    ~Fixture() { file.deleteFile(); }

    juce::File file { juce::File::createTempFile (".wav") };
    SpectrumCacheManager::AnalysisParams params;
    SpectrumCacheManager manager;
};

// Made and destroyed inside main, while the message thread exists.
std::unique_ptr<Fixture> current;

Fixture& fixture()
{
    return *current;
}

void BM_KeyAndFileQuery (benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (f.params.toKey (f.file));
        benchmark::DoNotOptimize (f.file.existsAsFile());
        benchmark::DoNotOptimize (f.file.getSize());
        benchmark::DoNotOptimize (SpectrumCacheManager::modificationTimeMs (f.file));
    }
}
BENCHMARK (BM_KeyAndFileQuery);

void BM_CacheHit (benchmark::State& state)
{
    auto& f = fixture();
    int hits = 0;
    for (auto _ : state)
        f.manager.requestAnalysis (f.file, f.params, [&hits] (const SpectrumCacheManager::SpectrumData&) { ++hits; });
    if (hits != (int) state.iterations())
        state.SkipWithError ("a request missed the cache");
}
BENCHMARK (BM_CacheHit);
} // namespace

int main (int argc, char** argv)
{
    // The calling thread is the message thread, as for the preview session.
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);

    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    current = std::make_unique<Fixture>();
    benchmark::RunSpecifiedBenchmarks();
    current.reset();
    benchmark::Shutdown();
    return 0;
}
