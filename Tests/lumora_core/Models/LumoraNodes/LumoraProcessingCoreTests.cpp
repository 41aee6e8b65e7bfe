/*
 * Exercises the behaviour shared by processing cores through the small TestCore: saving and
 * loading state, pulling parameters from another value tree, the default channel transform, and
 * the handshake between processing and preparing. Wiring only links a source, and values move when
 * syncFromSourceParameters is called. The threaded tests hold a process admission on one thread
 * while the other prepares or destroys the core, and check that the second waits for the first.
 */
#include <gtest/gtest.h>

#include "Support/ProcessingCoreTestHelpers.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <chrono>
#include <thread>

using lumora::test::TestCore;
using lumora::test::waitUntilPreparing;

namespace
{
// "gain" shares its id with the parameter of TestCore, which direct wiring needs; "drive" has no
// counterpart there and is reached through an explicit mapping.
juce::AudioProcessorValueTreeState::ParameterLayout sourceLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("gain", "Gain", 0.0f, 4.0f, 1.0f, ""));
    layout.add (LumoraNodes::LumoraParameterAdapter::createFloatParameter ("drive", "Drive", 0.0f, 10.0f, 3.0f, ""));
    return layout;
}

// The order of the members matters: the adapter is built from the processor, so the processor must
// be constructed first and destroyed last.
struct SourceTree
{
    LumoraNodes::DummyProcessor processor;
    LumoraNodes::LumoraParameterAdapter adapter { processor, sourceLayout(), nullptr, false };
};
} // namespace

TEST (LumoraProcessingCoreTests, DescribesAndTypesItsStateByCoreType)
{
    TestCore gain ("Gain");
    EXPECT_EQ (gain.getDescription(), "Gain Core");

    auto state = gain.saveState();
    EXPECT_EQ (state.getType().toString(), "GainCore");
    EXPECT_EQ ((int) state.getProperty ("nodeId"), 7);
    EXPECT_DOUBLE_EQ ((double) state.getProperty ("gain"), 1.0);
    EXPECT_FALSE ((bool) state.getProperty ("bypassed"));
}

TEST (LumoraProcessingCoreTests, RefusesTreesOfOtherCoreTypes)
{
    TestCore gain ("Gain");
    TestCore delay ("Delay");
    // Both values differ from what the other core holds, so a load that applied something before
    // refusing the tree would show up below.
    delay.setParameterImpl ("gain", 3.0f);
    delay.setBypassed (true);

    EXPECT_FALSE (gain.loadState (delay.saveState()));
    EXPECT_FALSE (gain.loadState (juce::ValueTree ("DelayCore")));
    // An invalid tree is refused like a foreign one, and the additional-load hook must not run for
    // any of the three.
    EXPECT_FALSE (gain.loadState ({}));
    EXPECT_FLOAT_EQ (gain.getParameter ("gain"), 1.0f);
    EXPECT_FALSE (gain.isBypassed());
    EXPECT_EQ (gain.additionalLoads, 0);
}

TEST (LumoraProcessingCoreTests, LoadAppliesPresentKeysAndKeepsBypassWhenMissing)
{
    TestCore core ("Gain");
    core.setBypassed (true);

    juce::ValueTree state ("GainCore");
    state.setProperty ("gain", 2.5, nullptr);
    state.setProperty ("unknownKey", 9.0, nullptr);

    // The unknown key does not make the load fail, and the missing "bypassed" key keeps the
    // current flag instead of resetting it to false.
    EXPECT_TRUE (core.loadState (state));
    EXPECT_FLOAT_EQ (core.getParameter ("gain"), 2.5f);
    EXPECT_TRUE (core.isBypassed());
    EXPECT_EQ (core.additionalLoads, 1);

    state.setProperty ("bypassed", false, nullptr);
    state.setProperty ("gain", 99.0, nullptr); // clamped by the validated setter
    EXPECT_TRUE (core.loadState (state));
    EXPECT_FALSE (core.isBypassed());
    EXPECT_FLOAT_EQ (core.getParameter ("gain"), 4.0f);

    // An invalid tree fails here too. The count stays at 2, one for each successful loadState.
    EXPECT_FALSE (core.loadParameterState ({}));
    EXPECT_EQ (core.additionalLoads, 2);
}

TEST (LumoraProcessingCoreTests, SourceAndSinkFollowChannelCounts)
{
    EXPECT_TRUE (TestCore ("A", 0, 2).isSourceCore());
    EXPECT_FALSE (TestCore ("A", 2, 2).isSourceCore());
    EXPECT_TRUE (TestCore ("A", 2, 0).isSinkCore());
    // A channel count of -1 is not the same as having no outputs, so the sink check has to compare
    // with 0 exactly.
    EXPECT_FALSE (TestCore ("A", 2, -1).isSinkCore());
}

TEST (LumoraProcessingCoreTests, MappedWiringScalesOffsetsAndClamps)
{
    struct Case { bool clamp; float expected; };

    // The mapping is value * scale + offset: 3 * 2 + 1 = 7. With clamping it stops at 4, the top
    // of the gain range; without it the raw value may leave the range.
    for (auto c : { Case { true, 4.0f }, Case { false, 7.0f } })
    {
        SourceTree source;
        source.adapter.setParameterValue ("drive", 3.0f);
        TestCore core ("Gain");

        // The second mapping names an id the source does not have. It must be skipped, as treating
        // it as 0 would overwrite the gain that the first mapping just wrote.
        core.wireMappedSourceParameters (&source.adapter.valueTreeState,
                                         { { "drive", "gain", 2.0f, 1.0f, c.clamp },
                                           { "missing", "gain", 1.0f, 0.0f, false } });
        EXPECT_TRUE (core.isSourceWiringActive());

        core.syncFromSourceParameters();
        EXPECT_FLOAT_EQ (core.getParameterAdapter()->valueTreeState.getRawParameterValue ("gain")->load(), c.expected);
    }
}

TEST (LumoraProcessingCoreTests, DirectWiringCopiesSourceValuesEachSync)
{
    SourceTree source;
    TestCore core ("Gain");

    core.syncFromSourceParameters(); // before wiring: nothing
    EXPECT_FLOAT_EQ (core.getParameter ("gain"), 1.0f);

    core.wireSourceParameters (nullptr);
    EXPECT_FALSE (core.isSourceWiringActive());

    core.wireSourceParameters (&source.adapter.valueTreeState);
    EXPECT_TRUE (core.isSourceWiringActive());

    source.adapter.setParameterValue ("gain", 2.0f);
    // Changing the source alone has no effect on the core; the value arrives with the next sync.
    EXPECT_FLOAT_EQ (core.getParameter ("gain"), 1.0f);
    core.syncFromSourceParameters();
    EXPECT_FLOAT_EQ (core.getParameter ("gain"), 2.0f);

    // The parameter object has to follow along with the raw value. It reports the normalised
    // position, so 2 in the range 0 to 4 reads as 0.5.
    auto* ownParameter = core.getParameterAdapter()->valueTreeState.getParameter ("gain");
    EXPECT_NEAR (ownParameter->getValue(), 0.5f, 1.0e-6f);

    // Wiring to null detaches the source, so the later change to 3 is not picked up and the last
    // synced value stays.
    core.wireSourceParameters (nullptr);
    source.adapter.setParameterValue ("gain", 3.0f);
    core.syncFromSourceParameters();
    EXPECT_FLOAT_EQ (core.getParameter ("gain"), 2.0f);
}

TEST (LumoraProcessingCoreTests, DefaultChannelTransformCopiesAndClearsTheRest)
{
    TestCore core ("Gain");

    juce::AudioBuffer<float> input (2, 8);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (input.getWritePointer (ch), 0.25f * (float) (ch + 1), 8);

    // The output is larger than the input both ways and starts at 9, so a sample the transform
    // fails to write stands out.
    juce::AudioBuffer<float> output (4, 16);
    for (int ch = 0; ch < 4; ++ch)
        juce::FloatVectorOperations::fill (output.getWritePointer (ch), 9.0f, 16);

    core.processChannelTransform (lumora::graph::ConstAudioView (input), lumora::graph::AudioView (output));

    for (int i = 0; i < 8; ++i)
    {
        EXPECT_FLOAT_EQ (output.getSample (0, i), 0.25f);
        EXPECT_FLOAT_EQ (output.getSample (1, i), 0.5f);
    }

    // Frames the shorter input does not cover are cleared, not left stale.
    for (int i = 8; i < 16; ++i)
    {
        EXPECT_FLOAT_EQ (output.getSample (0, i), 0.0f);
        EXPECT_FLOAT_EQ (output.getSample (1, i), 0.0f);
    }

    EXPECT_FLOAT_EQ (output.getMagnitude (2, 0, 16), 0.0f);
    EXPECT_FLOAT_EQ (output.getMagnitude (3, 0, 16), 0.0f);
}

TEST (LumoraProcessingCoreTests, NestedPrepareScopesRaisePreparingOnceAndBlockAdmission)
{
    TestCore core ("Gain");

    {
        auto outer = core.enterPrepareScope();
        EXPECT_TRUE (core.isPreparing());

        {
            // Scopes nest: closing the inner one must leave the core preparing, because the outer
            // one is still open.
            auto inner = core.enterPrepareScope();
            EXPECT_TRUE (core.isPreparing());
        }

        EXPECT_TRUE (core.isPreparing());
        // A refused admission must not raise the active count, or a later prepare would wait for a
        // call that never entered.
        LumoraProcessingCore::ScopedProcessAdmission admission (core);
        EXPECT_FALSE (admission.isAdmitted());
        EXPECT_EQ (core.getActiveProcessCount(), 0);
    }

    EXPECT_FALSE (core.isPreparing());
    LumoraProcessingCore::ScopedProcessAdmission admission (core);
    EXPECT_TRUE (admission.isAdmitted());
    EXPECT_EQ (core.getActiveProcessCount(), 1);
}

TEST (LumoraProcessingCoreTests, PrepareWaitsForTheCallInside)
{
    TestCore core ("Gain");
    std::atomic<bool> inside { false };
    std::atomic<bool> left { false };

    std::thread audio ([&]
    {
        // The admission lives until the lambda ends, which is after left is set. A prepare scope
        // that really waits therefore cannot open while left is still false.
        LumoraProcessingCore::ScopedProcessAdmission admission (core);
        inside = true;
        waitUntilPreparing (core); // the scope has begun and must now wait for this call
        left = true;
    });

    // The call has to be inside before the scope begins; otherwise it would be refused and there
    // would be nothing to wait for.
    while (! inside)
        std::this_thread::yield();

    {
        auto scope = core.enterPrepareScope();
        EXPECT_TRUE (left.load());
    }

    audio.join();
}

TEST (LumoraProcessingCoreTests, DestructionWaitsForTheCallInside)
{
    auto core = std::make_unique<TestCore> ("Gain");
    // reset() clears the unique_ptr before it deletes the object, so the thread needs its own
    // pointer to reach the core while destruction waits.
    auto* raw = core.get();
    std::atomic<bool> inside { false };
    std::atomic<bool> left { false };

    std::thread audio ([&]
    {
        LumoraProcessingCore::ScopedProcessAdmission admission (*raw);
        inside = true;
        waitUntilPreparing (*raw); // the destruction has begun and must now wait for this call
        left = true;
    });

    while (! inside)
        std::this_thread::yield();

    core.reset();
    EXPECT_TRUE (left.load());
    audio.join();
}
