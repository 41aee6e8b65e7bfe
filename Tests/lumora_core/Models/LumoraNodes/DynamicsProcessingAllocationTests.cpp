/*
 * Counts heap allocations while dynamics cores process noise with a parameter that jumps between
 * two values from block to block. Each case builds its own core, may set a parameter on it, and
 * hands it to the shared template, which prepares it, runs one block uncounted and then counts
 * over the following ones. The test expects a count of zero.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/DynamicsTestSignals.h"
#include "lumora_core/Models/LumoraNodes/LumoraCompressorProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraExpanderProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraLimiterProcessingCore.h"

#include <functional>
#include <memory>

namespace
{
/** Prepares the core, lets it settle, then counts the allocations of blocks
    during which a parameter moves on every block (so every glide runs). */
template <typename Core>
std::size_t allocationsWhileProcessing (Core& core, const char* movingId, float low, float high, int blockSize)
{
    // Preparation comes before the first block, since the active node used there is made by it.
    // The prepared size stays 512 whatever blockSize is.
    core.prepareProcessing (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::Random random (4);
    lumora::graph::AudioView view (buffer);

    auto runBlock = [&] (int i)
    {
        lumora::test::fillNoise (buffer, random, 1.5f);
        // The node's value is the one its DSP reads; the core's stored copy is for its saved state.
        core.getActiveNode()->getParameterAdapter()->valueTreeState.getRawParameterValue (movingId)->store (i % 2 == 0 ? low : high);
        core.processBuffer (view);
    };

    // Block 0 runs outside the count, so work done only on the first block is not held against the
    // core. It uses the low value, so block 1 already moves to the high one.
    runBlock (0);

    // Counting starts here, after the buffer, the view and the core exist. The noise fill and the
    // parameter lookup in runBlock fall inside it, so they must not allocate either.
    lumora::test::ScopedAllocationCounter counter;

    for (int i = 1; i < 20; ++i)
        runBlock (i);

    return counter.getCount();
}
} // namespace

TEST (DynamicsProcessingAllocationTests, ProcessingAllocatesNothing)
{
    struct Case
    {
        const char* name;
        std::function<std::size_t()> run;
    };

    const Case cases[] = {
        { "compressor", [] { LumoraCompressorProcessingCore core (1); core.setParameterImpl ("mix", 0.5f);
                             return allocationsWhileProcessing (core, "threshold", -30.0f, -10.0f, 512); } },
        { "expander", [] { LumoraExpanderProcessingCore core (1); core.setParameterImpl ("mix", 0.5f);
                           return allocationsWhileProcessing (core, "range", -60.0f, -20.0f, 512); } },
        { "limiter", [] { LumoraLimiterProcessingCore core (1); core.setParameterImpl ("mix", 0.5f);
                          return allocationsWhileProcessing (core, "ceiling", -12.0f, -3.0f, 512); } },
        { "limiter, a long block", [] { LumoraLimiterProcessingCore core (1);
                                        // Blocks of 40000 frames go to a core prepared for 512,
                                        // about 78 times as many, so a buffer grown on demand
                                        // would show up in the count.
                                        return allocationsWhileProcessing (core, "ceiling", -12.0f, -3.0f, 40000); } },
        { "limiter with true peak", [] { LumoraLimiterProcessingCore core (1); core.setParameterImpl ("truePeak", 1.0f);
                                         return allocationsWhileProcessing (core, "ceiling", -12.0f, -3.0f, 512); } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.run(), 0u) << c.name;
}
