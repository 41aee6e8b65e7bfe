// Per-sample cost of reading a gliding value from a SmoothedParameterManager at
// 48 kHz in 512-sample blocks, with six entries registered (as many as the
// compressor and the panner hold). A new target every block restarts the
// 960-sample glide, so every read glides. The "per_sample" counter is the time
// of one read.
//
//   by key (a lookup and a take-over on every read): the set-up path, kept as an operation
//   by handle with a take-over on every read (an atomic exchange and load, no lookup)
//   by handle resolved once per block, then the smoother's own members (the sample
//   loops' way):                                     target at most 2 ns per sample

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include "CoreAffinity.h"

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

const juce::String ids[] = { "threshold", "ratio", "attack", "release", "makeupGain", "gainDb" };

/** A manager prepared at 48 kHz holding the six ids, "gainDb" registered last. */
struct Fixture
{
    Fixture()
    {
        // Keeps the run on one core, so that timings do not move with the scheduler.
        lumora::bench::pinToOneCore();
        manager.prepare (sampleRate);

        for (const auto& id : ids)
            manager.registerParameter (id, SmoothedParameterManager::Level, 0.0f);
    }

    /** Publishes the other of two targets, restarting the glide at the next take-over. */
    void publishNextTarget() noexcept
    {
        high = ! high;
        manager.setParameterValue (key, high ? 1.0f : 0.0f, false);
    }

    SmoothedParameterManager manager;
    const int key = SmoothedParameterManager::keyFor ("gainDb");
    const SmoothedParameterManager::Handle handle = manager.handleFor ("gainDb");
    bool high = false;
};

/** Times blocks of reads, each after a new target: startBlock (fixture) runs at
    the start of a block and returns the read of one sample. */
template <typename StartBlock>
void timeReads (benchmark::State& state, StartBlock&& startBlock)
{
    Fixture fixture;
    float sum = 0.0f;

    for (auto _ : state)
    {
        fixture.publishNextTarget();
        auto read = startBlock (fixture);

        for (int i = 0; i < blockSize; ++i)
            sum += read();

        benchmark::DoNotOptimize (sum);
    }

    state.counters["per_sample"] = benchmark::Counter ((double) state.iterations() * blockSize,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadByKey (benchmark::State& state)
{
    timeReads (state, [] (Fixture& f) { return [&f] { return f.manager.getNextSmoothedValue (f.key); }; });
}

void BM_ReadByHandleWithTakeOver (benchmark::State& state)
{
    timeReads (state, [] (Fixture& f) { return [&f] { return f.manager.getNextSmoothedValue (f.handle); }; });
}

void BM_ReadByHandle (benchmark::State& state)
{
    timeReads (state, [] (Fixture& f) {
        auto* smoother = &f.manager.resolve (f.handle);
        return [smoother] { return smoother->getNextValue(); };
    });
}

BENCHMARK (BM_ReadByKey)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ReadByHandleWithTakeOver)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_ReadByHandle)->Unit (benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
