#pragma once

#include <benchmark/benchmark.h>

#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_engine/graph/AudioViews.h"

#include "CoreAffinity.h"
#include "MessageThreadBenchmarkMain.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

/** Times processing cores the way the unified graph runs them: 48 kHz stereo in
    512-sample blocks, processed in place. */
namespace lumora::bench
{
constexpr double coreSampleRate = 48000.0;
constexpr int coreBlockSize = 512;
constexpr int coreChannels = 2;

/** One stereo block: on channel ch, toneLevel * sin (phaseStep * s + ch) plus
    noiseLevel * (uniform noise in -0.5 to 0.5) from a generator seeded with seed. */
inline juce::AudioBuffer<float> makeToneAndNoiseBlock (int seed, double phaseStep, float toneLevel, float noiseLevel)
{
    juce::AudioBuffer<float> buffer (coreChannels, coreBlockSize);
    juce::Random random (seed);

    for (int ch = 0; ch < coreChannels; ++ch)
        for (int s = 0; s < coreBlockSize; ++s)
            buffer.setSample (ch, s, toneLevel * (float) std::sin (phaseStep * s + ch) + noiseLevel * (random.nextFloat() - 0.5f));

    return buffer;
}

/** Sets "x_realtime": seconds of audio processed per second of CPU time. */
inline void setRealTimeCounter (benchmark::State& state)
{
    state.counters["x_realtime"] = benchmark::Counter ((double) state.iterations() * coreBlockSize / coreSampleRate,
                                                       benchmark::Counter::kIsRate);
}

/** Times the prepared core over source (a coreChannels x coreBlockSize block),
    copied afresh before every pass since the core works in place, after
    warmUpBlocks untimed passes (past cross-fades and parameter ramps). */
inline void timeCore (benchmark::State& state, LumoraProcessingCore& core, const juce::AudioBuffer<float>& source,
                      int warmUpBlocks = 8)
{
    juce::AudioBuffer<float> block (coreChannels, coreBlockSize);
    lumora::graph::AudioView view (block);

    auto refill = [&]
    {
        for (int ch = 0; ch < coreChannels; ++ch)
            block.copyFrom (ch, 0, source, ch, 0, coreBlockSize);
    };

    for (int i = 0; i < warmUpBlocks; ++i)
    {
        refill();
        core.processBuffer (view);
    }

    for (auto _ : state)
    {
        refill();
        core.processBuffer (view);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }

    setRealTimeCounter (state);
}

/** The main of a core benchmark program: pinned to one core, on a message thread. */
inline int runCoreBenchmarks (int argc, char** argv)
{
    pinToOneCore();
    return runBenchmarksOnMessageThread (argc, argv);
}
} // namespace lumora::bench
