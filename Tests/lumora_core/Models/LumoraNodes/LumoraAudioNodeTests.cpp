/*
 * Exercises the base audio node through a small test subclass, from its defaults and channel rules
 * to saved state, input snapshots and destruction. Two kinds of change take effect in stages. A
 * bypass request shows in isBypassed at once but reaches the parameter and the callback only when
 * applyPendingBypassChanges runs. An input list has to be published before readers see it, and a
 * list that a reader holds must outlive later publications. Constant-valued sources act as
 * upstream nodes and must process a block before the node under test counts as ready.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/LumoraTestSupport.h"
#include "Support/PreparedGraphSource.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using LumoraNodes::LumoraAudioNode;
using LumoraNodes::LumoraParameterAdapter;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroSafety;
using LumoraNodes::OfflineRenderPreparationResult;
using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

namespace
{
// The mix parameter is not part of this layout: the node's constructor adds it when asked, so a
// node with both options has four parameters.
Layout gainLayout (bool withBypass)
{
    Layout layout;
    layout.add (LumoraParameterAdapter::createFloatParameter ("gain", "Gain", -60.0f, 12.0f, 0.0f, "dB"));
    layout.add (LumoraParameterAdapter::createFloatParameter ("freq", "Frequency", 20.0f, 20000.0f, 1000.0f, "Hz"));

    if (withBypass)
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID ("bypass", 1), "Bypass", false));

    return layout;
}

/** An audio node type with a channel limit and a record of its callbacks. */
class TestAudioNode : public LumoraAudioNode
{
public:
    // A limit of -1 means that channels are not limited; the channel table below shows that 0 has
    // the same effect.
    TestAudioNode (unsigned int id, bool withMix, bool withBypass = false, int limit = -1)
        : LumoraAudioNode (id, "TestNode", gainLayout (withBypass), withMix), channelLimit (limit)
    {
    }

    int getMaximumSupportedChannels() const override { return channelLimit; }
    void onBypassChanged (bool isNowBypassed) override { bypassNotifications.push_back (isNowBypassed); }

    OfflineRenderPreparationResult prepareForOfflineRender (const LumoraNodes::OfflineRenderPreparationContext& context) override
    {
        // throwStd is tested first and hides throwOther, so a test must reset it before asking for
        // the other exception. With neither flag set, the base implementation supplies the result.
        if (throwStd)
            throw std::runtime_error ("boom");

        if (throwOther)
            throw 42;

        return LumoraAudioNode::prepareForOfflineRender (context);
    }

    int channelLimit;
    bool throwStd = false;
    bool throwOther = false;
    std::vector<bool> bypassNotifications;
};

/** A source whose every sample is its fill value. */
class ConstantSource : public lumora::graph::Node
{
public:
    ConstantSource (int channels, float value) : numChannels (channels), fill (value) {}

    lumora::graph::NodeProperties getNodeProperties() override { return { true, false, numChannels, 0, 99 }; }

    // Declaring this overload would hide the base class's other process functions, so the
    // using-declaration below brings them back into scope.
    void process (ProcessContext& context) override
    {
        context.buffers.audio.fill (fill);
    }

    using lumora::graph::Node::process;

    int numChannels;
    float fill;
};

using PreparedSource = lumora::test::PreparedGraphSource<ConstantSource>;

// Taking the smoother by value lets the count run on a copy, so the node's own smoother stays at
// rest. The new target must differ from the present one because JUCE's SmoothedValue ignores a
// target it already has: from 1.0 it heads to 0.0. The step limit ends the loop if the smoother
// never settles.
int countSmootherSteps (juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smoother)
{
    smoother.setTargetValue (smoother.getTargetValue() > 0.5f ? 0.0f : 1.0f);
    int steps = 0;

    while (smoother.isSmoothing() && steps < 1000000)
    {
        smoother.getNextValue();
        ++steps;
    }

    return steps;
}
} // namespace

TEST (LumoraAudioNodeTests, NewNodeDefaults)
{
    TestAudioNode node (3, false);

    EXPECT_EQ (node.getNodeType(), LumoraNodes::LumoraNode::NodeType::Audio);
    EXPECT_EQ (node.getDisplayName(), "TestNode");
    EXPECT_EQ (node.getDescription(), "TestNode");
    EXPECT_EQ (node.getNumInputChannels(), 2);
    EXPECT_EQ (node.getNumOutputChannels(), 2);
    EXPECT_EQ (node.getLatencySamples(), 0);
    EXPECT_EQ (node.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (node.acceptsMidiInput());
    EXPECT_FALSE (node.producesMidiOutput());
    EXPECT_TRUE (node.isBypassable());
    EXPECT_FALSE (node.isBypassed());
    EXPECT_FALSE (node.isProcessingPrepared());
    // Readiness does not depend on preparation here: with no inputs to wait for, the node is ready
    // although it is still unprepared.
    EXPECT_TRUE (node.isReadyToProcess());
    EXPECT_TRUE (node.getDirectInputNodes().empty());

    const auto props = node.getNodeProperties();
    EXPECT_TRUE (props.hasAudio);
    EXPECT_FALSE (props.hasMidi);
    EXPECT_EQ (props.numberOfChannels, 2);
    EXPECT_EQ (props.nodeID, (size_t) 3);

    const auto caps = node.getOfflineRenderCapabilities();
    EXPECT_FALSE (caps.needsSourceLoudness || caps.needsTimingMetadata || caps.needsCancellation || caps.reservedFlag);

    // process outputs silence over a dirty buffer.
    juce::AudioBuffer<float> buffer (2, 64);
    buffer.clear();
    buffer.applyGain (0.0f);
    // getWritePointer drops the cleared mark that JUCE keeps on an AudioBuffer, so getMagnitude
    // later reads the samples instead of returning 0 at once.
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.7f, 64);

    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { 64, { 0, 64 }, { lumora::graph::AudioView (buffer), midi } };
    node.process (context);
    EXPECT_EQ (buffer.getMagnitude (0, 64), 0.0f);
}

TEST (LumoraAudioNodeTests, MixParameterAndClassification)
{
    TestAudioNode withMix (1, true);
    TestAudioNode withoutMix (2, false);

    const auto& params = withMix.getDummyProcessor().getParameters();
    ASSERT_EQ (params.size(), 3);
    auto* mix = dynamic_cast<juce::AudioParameterFloat*> (params.getLast());
    ASSERT_NE (mix, nullptr);
    EXPECT_EQ (mix->getParameterID(), "mix");
    EXPECT_EQ (mix->getName (20), "Mix");
    EXPECT_EQ (mix->range.start, 0.0f);
    EXPECT_EQ (mix->range.end, 1.0f);
    EXPECT_EQ (mix->get(), 1.0f);

    EXPECT_EQ (withMix.classifyParameter ("mix"), (LumoraNodes::MacroParamClass { MacroBindability::Bindable, MacroSafety::RtSafe }));
    // Parameter ids are matched exactly, so the display name Mix is not bindable, and neither is
    // mix on a node built without it.
    const LumoraNodes::MacroParamClass notBindable { MacroBindability::NotBindable, MacroSafety::RenderOnly };
    EXPECT_EQ (withMix.classifyParameter ("gain"), notBindable);
    EXPECT_EQ (withMix.classifyParameter ("Mix"), notBindable);
    EXPECT_EQ (withoutMix.classifyParameter ("mix"), notBindable);
    EXPECT_EQ (withoutMix.getDummyProcessor().getParameters().size(), 2);
}

TEST (LumoraAudioNodeTests, ChannelConfigurationTable)
{
    struct Case
    {
        int inputs, outputs, limit;
        int expectedProcessing, expectedRequestedInputs, expectedRequestedOutputs;
        bool expectedLimitActive;
    };

    // The processing count follows the requested inputs, cut down to the limit when the limit is
    // above 0. Two negative counts become 2 and 2, while a single negative count becomes 0, so
    // inputs -1 with outputs 4 process 0 channels. The limit is active only when it removes
    // channels: under a limit of 6, 8 inputs process 6 and report it, while 6 inputs do not. The
    // requested counts keep their uncut values.
    const Case cases[] = {
        { -1, -1, -1, 2, 2, 2, false },
        { 0, 0, -1, 0, 0, 0, false },
        { -1, 4, -1, 0, 0, 4, false },
        { 3, -2, -1, 3, 3, 0, false },
        { 8, 2, 6, 6, 8, 2, true },
        { 6, 2, 6, 6, 6, 2, false },
        { 8, 2, 0, 8, 8, 2, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.inputs << "," << c.outputs << " limit " << c.limit);
        TestAudioNode node (1, false, false, c.limit);
        node.updateChannelConfiguration (c.inputs, c.outputs);
        EXPECT_EQ (node.getProcessingChannelCount(), c.expectedProcessing);
        EXPECT_EQ (node.getActiveChannelCount(), c.expectedProcessing);
        EXPECT_EQ (node.getNumInputChannels(), c.expectedProcessing);
        EXPECT_EQ (node.getNumOutputChannels(), c.expectedProcessing);
        EXPECT_EQ (node.getRequestedInputChannels(), c.expectedRequestedInputs);
        EXPECT_EQ (node.getRequestedOutputChannels(), c.expectedRequestedOutputs);
        EXPECT_EQ (node.isChannelLimitActive(), c.expectedLimitActive);
    }
}

TEST (LumoraAudioNodeTests, CommonPreparation)
{
    {
        TestAudioNode node (1, true);
        node.performCommonPreparation (48000.0, 512);
        EXPECT_TRUE (node.isProcessingPrepared());
        EXPECT_EQ (node.getPreparedSampleRate(), 48000.0);
        EXPECT_EQ (node.getPreparedBlockSize(), 512);
        // Two channels and a block of 512 still get a dry buffer of 16 by 8192, so preparation
        // leaves headroom well above the current layout.
        EXPECT_EQ (node.getDryBuffer().getNumChannels(), 16);
        EXPECT_EQ (node.getDryBuffer().getNumSamples(), 8192);
        // 960 steps are a 20 ms ramp at 48 kHz.
        EXPECT_EQ (countSmootherSteps (node.getMixSmoother()), 960);
        EXPECT_FALSE (node.getMixSmoother().isSmoothing());
        ASSERT_NE (node.getMixValue(), nullptr);
        EXPECT_EQ (node.getMixSmoother().getCurrentValue(), 1.0f);
        EXPECT_EQ (node.getPreparedChannelHighWater(), 2);

        // Larger blocks and a channel limit size the buffer by them; the high-water mark never falls.
        node.updateChannelConfiguration (20, 20);
        // The channel configuration has to come before preparation, which sizes the buffer from
        // it: 20 channels go past the 16 seen above, and a block of 8192 gives 16384 frames, twice
        // the block.
        node.performCommonPreparation (44100.0, 8192);
        EXPECT_EQ (node.getDryBuffer().getNumChannels(), 20);
        EXPECT_EQ (node.getDryBuffer().getNumSamples(), 16384);
        EXPECT_EQ (node.getPreparedChannelHighWater(), 20);
        node.updateChannelConfiguration (1, 1);
        node.performCommonPreparation (44100.0, 256);
        EXPECT_EQ (node.getPreparedChannelHighWater(), 20);
    }

    {
        TestAudioNode limited (2, true, false, 6);
        limited.performCommonPreparation (48000.0, 512);
        EXPECT_EQ (limited.getDryBuffer().getNumChannels(), 6);
    }

    {
        TestAudioNode noMix (3, false);
        // Without a mix parameter the node still counts as prepared, but it has no dry channels
        // and a null mix value, so getMixValue may only be dereferenced on a node built with mix.
        noMix.performCommonPreparation (48000.0, 512);
        EXPECT_TRUE (noMix.isProcessingPrepared());
        EXPECT_EQ (noMix.getDryBuffer().getNumChannels(), 0);
        EXPECT_EQ (noMix.getMixValue(), nullptr);

        // Invalid pairs clear the prepared flag and keep the stored values.
        noMix.performCommonPreparation (0.0, 512);
        EXPECT_FALSE (noMix.isProcessingPrepared());
        // The valid call sets the flag again, so the check after the next call shows that a block
        // size of 0 clears it too.
        noMix.performCommonPreparation (48000.0, 512);
        noMix.performCommonPreparation (48000.0, 0);
        EXPECT_FALSE (noMix.isProcessingPrepared());
        EXPECT_EQ (noMix.getPreparedBlockSize(), 512);
    }
}

TEST (LumoraAudioNodeTests, BypassIsQueuedUntilApplied)
{
    TestAudioNode node (1, false, true);
    auto* adapter = node.getParameterAdapter();

    // isBypassed answers with the queued request, while the parameter and the callback still show
    // the old state. Code that needs the applied state cannot rely on isBypassed alone.
    node.setBypass (true);
    EXPECT_TRUE (node.isBypassed());
    EXPECT_EQ (adapter->getParameterValue ("bypass"), 0.0f);
    EXPECT_TRUE (node.bypassNotifications.empty());

    EXPECT_TRUE (node.applyPendingBypassChanges());
    EXPECT_FALSE (node.applyPendingBypassChanges());
    EXPECT_TRUE (node.isBypassed());
    EXPECT_EQ (adapter->getParameterValue ("bypass"), 1.0f);
    EXPECT_EQ (node.bypassNotifications, std::vector<bool> { true });

    // Setting the state in force queues nothing.
    node.setBypass (true);
    EXPECT_FALSE (node.applyPendingBypassChanges());

    // A change and its reversal before applying: applied, but no notification.
    node.setBypass (false);
    node.setBypass (true);
    // The return value says that a request was consumed, not that the state changed, so true here
    // goes with a notification count still at 1.
    EXPECT_TRUE (node.applyPendingBypassChanges());
    EXPECT_EQ (node.bypassNotifications.size(), 1u);
    EXPECT_TRUE (node.isBypassed());
}

TEST (LumoraAudioNodeTests, SaveCarriesQueuedBypassAndCanonicalParameters)
{
    TestAudioNode node (4, true, true);
    node.getParameterAdapter()->setParameterValue ("gain", -6.0f);
    // The request is not applied before saving: the tree has to carry it all the same, so a save
    // between request and apply does not lose the bypass.
    node.setBypass (true);

    const auto state = node.saveState();
    EXPECT_EQ (state.getType().toString(), "LumoraNode");
    EXPECT_TRUE ((bool) state.getProperty ("bypassed"));
    EXPECT_TRUE ((bool) state.getProperty ("userBypassed"));

    // The parameter tree is expected as the last child. Its four entries are gain, freq, bypass
    // and mix.
    const auto parameters = state.getChild (state.getNumChildren() - 1);
    EXPECT_EQ (parameters.getType().toString(), "PARAMETERS");
    ASSERT_EQ (parameters.getNumChildren(), 4);
    EXPECT_EQ (parameters.getChild (0).getType().toString(), "PARAM");

    const auto bypassEntry = parameters.getChildWithProperty ("id", "bypass");
    EXPECT_EQ ((double) bypassEntry.getProperty ("value"), 1.0);

    // The queued value reached the state; the node itself is unchanged.
    EXPECT_EQ (node.getParameterAdapter()->getParameterValue ("bypass"), 0.0f);

    // Properties follow the base tree's properties.
    const int n = state.getNumProperties();
    EXPECT_EQ (state.getPropertyName (n - 2).toString(), "bypassed");
    EXPECT_EQ (state.getPropertyName (n - 1).toString(), "userBypassed");
}

TEST (LumoraAudioNodeTests, LoadTakesBypassFromParameterOrProperty)
{
    struct Case
    {
        bool hasBypassParameter;
        double bypassValue;
        juce::var bypassedProperty;
        const char* parametersType;
        bool expectedBypass;
    };

    // The parameter wins over the property where both exist, and it counts as bypassed only above
    // 0.5: 0.6 with a false property loads as bypassed, 0.5 with a true property does not. Without
    // the parameter the property decides, and a missing property means not bypassed. The tree
    // types also show that the spellings PARAMETERS, parameters and Parameters are accepted.
    const Case cases[] = {
        { true, 0.6, false, "PARAMETERS", true },
        { true, 0.5, true, "PARAMETERS", false },
        { true, 1.0, false, "parameters", true },
        { false, 0.0, true, "Parameters", true },
        { false, 0.0, juce::var(), "PARAMETERS", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.parametersType << " " << c.bypassValue);
        TestAudioNode source (5, false, c.hasBypassParameter);
        auto state = source.saveState();
        auto parameters = state.getChildWithName ("PARAMETERS");
        ASSERT_TRUE (parameters.isValid());

        // A ValueTree's type is fixed when it is made, so another spelling needs a new tree filled
        // from the old one. The original is removed so that only the respelled child is left to
        // load.
        juce::ValueTree renamed (c.parametersType);
        renamed.copyPropertiesAndChildrenFrom (parameters, nullptr);
        state.removeChild (parameters, nullptr);
        state.appendChild (renamed, nullptr);
        // A ValueTree is a handle to shared data, so edits through renamed still reach state after
        // the append.
        renamed.getChildWithProperty ("id", "gain").setProperty ("value", -12.0, nullptr);

        if (c.hasBypassParameter)
            renamed.getChildWithProperty ("id", "bypass").setProperty ("value", c.bypassValue, nullptr);

        if (c.bypassedProperty.isVoid())
            state.removeProperty ("bypassed", nullptr);
        else
            state.setProperty ("bypassed", c.bypassedProperty, nullptr);

        TestAudioNode target (6, false, c.hasBypassParameter);
        // The target starts in the opposite state, so the result has to come from the load. Where
        // that start leaves a bypass request queued, loading settles it, since nothing is pending
        // afterwards.
        target.setBypass (! c.expectedBypass);
        ASSERT_TRUE (target.loadState (state));
        EXPECT_EQ (target.isBypassed(), c.expectedBypass);
        EXPECT_FALSE (target.applyPendingBypassChanges());
        EXPECT_FLOAT_EQ (target.getParameterAdapter()->getParameterValue ("gain"), -12.0f);
    }

    TestAudioNode node (7, false);
    EXPECT_FALSE (node.loadState (juce::ValueTree ("Other")));
}

TEST (LumoraAudioNodeTests, ParameterHash)
{
    TestAudioNode node (1, true, false);
    const auto initial = node.computeParameterHash();
    EXPECT_NE (initial, 0u);
    EXPECT_EQ (node.computeParameterHash(), initial);
    EXPECT_NE (initial >> 32, 0u);

    // Bypass enters the hash through the request, before anything is applied. Returning to the old
    // state returns the old value, so the hash depends on the state and not on how often it
    // changed.
    node.setBypass (true);
    const auto bypassedHash = node.computeParameterHash();
    EXPECT_NE (bypassedHash, initial);
    node.setBypass (false);
    EXPECT_EQ (node.computeParameterHash(), initial);

    node.getParameterAdapter()->setParameterValue ("gain", -6.0f);
    EXPECT_NE (node.computeParameterHash(), initial);

    // Same values under different ids do not collide.
    auto makeSingle = [] (const char* id)
    {
        Layout layout;
        layout.add (LumoraParameterAdapter::createFloatParameter (id, "P", 0.0f, 1.0f, 0.5f, {}));
        return layout;
    };

    // Node id, type name, range and value are equal here, so only the parameter id can tell the
    // two hashes apart.
    LumoraAudioNode a (1, "T", makeSingle ("alpha"), false);
    LumoraAudioNode b (1, "T", makeSingle ("beta"), false);
    EXPECT_NE (a.computeParameterHash(), b.computeParameterHash());

    lumora::test::ScopedAllocationCounter counter;
    const auto h = a.computeParameterHash();
    EXPECT_EQ (counter.getCount(), 0u);
    EXPECT_EQ (h, a.computeParameterHash());
}

TEST (LumoraAudioNodeTests, PullInputCopiesAndClearsUncoveredOutput)
{
    TestAudioNode node (1, false);
    juce::AudioBuffer<float> out (2, 128);

    auto dirty = [&out]
    {
        for (int ch = 0; ch < out.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (out.getWritePointer (ch), 0.9f, out.getNumSamples());
    };

    // No input at all.
    dirty();
    lumora::graph::AudioView view (out);
    // The return value tells whether input audio was copied. On false the whole view has been
    // cleared instead, so no stale samples are left in it.
    EXPECT_FALSE (node.pullInputToOutputOrClear (view));
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);

    // A mono input of 64 frames into a stereo block of 128.
    PreparedSource mono (64, 1, 0.25f);
    node.setResolvedInputs ({ &mono.source }, 11);
    EXPECT_EQ (node.getResolvedInputsGenerationId(), 11u);

    dirty();
    EXPECT_FALSE (node.pullInputToOutputOrClear (view)) << "the input has not processed yet";
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);
    EXPECT_FALSE (node.isReadyToProcess());

    mono.processBlock (64);
    EXPECT_TRUE (node.isReadyToProcess());
    dirty();

    {
        // The audio-thread paths of the base allocate nothing.
        lumora::graph::MidiMessageArray midi;
        juce::AudioBuffer<float> scratch (2, 32);
        lumora::graph::Node::ProcessContext context { 32, { 0, 32 }, { lumora::graph::AudioView (scratch), midi } };
        node.setBypass (true);
        node.bypassNotifications.reserve (4); // the test node's own record

        // The buffers and the context are built before the counter, so only the four calls below
        // are measured. They run with a bypass request queued, which gives
        // applyPendingBypassChanges real work to do.
        lumora::test::ScopedAllocationCounter counter;
        EXPECT_TRUE (node.pullInputToOutputOrClear (view));
        EXPECT_TRUE (node.isReadyToProcess());
        EXPECT_TRUE (node.applyPendingBypassChanges());
        node.process (context);
        EXPECT_EQ (counter.getCount(), 0u);
    }

    // The mono source covers channel 0, frames 0 to 63. Frames 64 to 127 and all of channel 1 have
    // to be silent although they held 0.9 before the pull.
    EXPECT_EQ (out.getMagnitude (0, 0, 64), 0.25f);
    EXPECT_EQ (out.getMagnitude (0, 0, 64), out.getSample (0, 10));
    EXPECT_EQ (out.getMagnitude (0, 64, 64), 0.0f) << "frames beyond the input must not keep stale audio";
    EXPECT_EQ (out.getMagnitude (1, 0, 128), 0.0f);

    // A null first entry clears.
    node.setResolvedInputs ({ nullptr, &mono.source }, 12);
    // The null is left out of the direct inputs but keeps its place in the list that is pulled
    // from, so the ready source behind it is not used instead.
    EXPECT_EQ (node.getDirectInputNodes(), std::vector<lumora::graph::Node*> { &mono.source });
    dirty();
    EXPECT_FALSE (node.pullInputToOutputOrClear (view));
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);
}

TEST (LumoraAudioNodeTests, SnapshotHeldByReaderSurvivesManyPublications)
{
    TestAudioNode node (1, false);
    PreparedSource first (16, 1, 1.0f);
    PreparedSource second (16, 1, 1.0f);
    node.setResolvedInputs ({ &first.source }, 1);

    {
        // held points to the list that the reader protects. It may be used only while the reader
        // lives, so the scope ends before the rebuild below, which can reclaim old lists.
        const LumoraAudioNode::InputSnapshotReader reader (node);
        const auto* held = &reader.get();

        for (int i = 0; i < 40; ++i)
            node.setResolvedInputs ({ &second.source, nullptr }, (std::uint64_t) i + 2);

        // Every list published while the reader was active is kept.
        EXPECT_GE (node.getRetainedSnapshotCount(), 41u);
        ASSERT_EQ (held->size(), 1u);
        EXPECT_EQ (held->front(), &first.source);
    }

    // With no reader left, publishing again trims the kept lists to 8. The newest list, null entry
    // included, is still what a new reader gets.
    node.rebuildCachedInputNodes();
    EXPECT_EQ (node.getRetainedSnapshotCount(), 8u);

    const LumoraAudioNode::InputSnapshotReader reader (node);
    ASSERT_EQ (reader.get().size(), 2u);
    EXPECT_EQ (reader.get().front(), &second.source);
}

TEST (LumoraAudioNodeTests, ConcurrentReadersAndPublisher)
{
    TestAudioNode node (1, false);
    PreparedSource a (16, 1, 1.0f);
    PreparedSource b (16, 2, 1.0f);
    std::atomic<bool> stop { false };
    std::atomic<int> badReads { 0 };

    std::thread audio ([&]
    {
        while (! stop.load())
        {
            const LumoraAudioNode::InputSnapshotReader reader (node);
            // The published lists are made of a and b alone, so another non-null pointer would
            // mean that the reader saw a list while it was being changed or freed.
            for (auto* n : reader.get())
                if (n != nullptr && n != &a.source && n != &b.source)
                    badReads.fetch_add (1);
        }
    });

    for (int i = 0; i < 2000; ++i)
        node.setResolvedInputs (i % 2 == 0 ? LumoraAudioNode::InputList { &a.source, &b.source }
                                           : LumoraAudioNode::InputList { &b.source },
                                (std::uint64_t) i);

    stop.store (true);
    audio.join();
    EXPECT_EQ (badReads.load(), 0);
    node.rebuildCachedInputNodes();
    EXPECT_LE (node.getRetainedSnapshotCount(), 8u);
}

TEST (LumoraAudioNodeTests, OfflineRenderPreparation)
{
    TestAudioNode node (7, false);
    auto result = node.runOfflineRenderPreparation ({});
    EXPECT_EQ (result.status, OfflineRenderPreparationResult::Status::Skipped);
    EXPECT_EQ ((int) result.status, 2);
    EXPECT_EQ (result.reason, "default no-op");
    EXPECT_EQ (result.nodeId, "7");
    EXPECT_EQ (result.nodeType, "TestNode");

    node.throwStd = true;
    result = node.runOfflineRenderPreparation ({});
    EXPECT_EQ ((int) result.status, 5);
    EXPECT_EQ (result.reason, "hook threw std::exception: boom");

    node.throwStd = false;
    node.throwOther = true;
    result = node.runOfflineRenderPreparation ({});
    EXPECT_EQ (result.status, OfflineRenderPreparationResult::Status::Fatal);
    EXPECT_EQ (result.reason, "hook threw unknown exception");
    EXPECT_EQ (result.nodeId, "7");
    // The count includes the two calls that threw. Those calls returned no result of their own, so
    // the runner has to supply the status, the reason and the node's identity.
    EXPECT_EQ (node.getOfflinePreparationCallCount(), 3);
}

TEST (LumoraAudioNodeTests, CopyParametersTo)
{
    TestAudioNode source (1, true, true);
    source.getParameterAdapter()->setParameterValue ("gain", -20.0f);
    source.getParameterAdapter()->setParameterValue ("mix", 0.25f);
    source.updateChannelConfiguration (4, 4);
    // The bypass is only requested on the source. Copying passes it on as a request, so the target
    // shows it at once and still has a change to apply.
    source.setBypass (true);

    TestAudioNode target (2, true, true);
    PreparedSource input (16, 1, 1.0f);
    target.setResolvedInputs ({ &input.source }, 9);

    source.copyParametersTo (target);
    EXPECT_FLOAT_EQ (target.getParameterAdapter()->getParameterValue ("gain"), -20.0f);
    EXPECT_FLOAT_EQ (target.getParameterAdapter()->getParameterValue ("mix"), 0.25f);
    EXPECT_EQ (target.getNumOutputChannels(), 4);
    EXPECT_TRUE (target.isBypassed());
    EXPECT_TRUE (target.applyPendingBypassChanges());
    // Copying also empties the target's inputs and resets the generation id from 9 to 0, so inputs
    // must be set again after a copy if the target is to use them.
    EXPECT_TRUE (target.getResolvedInputNodePointers().empty());
    EXPECT_EQ (target.getResolvedInputsGenerationId(), 0u);
}

TEST (LumoraAudioNodeTests, PrepareToPlayPublishesInputsAndPrepares)
{
    struct Node : TestAudioNode
    {
        Node() : TestAudioNode (1, false) {}
        // Writes the member directly and skips the publication that setResolvedInputs performs, so
        // readers keep seeing the old, empty list until prepareToPlay publishes the new one.
        void writeInputsWithoutPublishing (InputList inputs) { resolvedInputs = std::move (inputs); }
    };

    Node node;
    PreparedSource input (32, 1, 0.5f);
    node.writeInputsWithoutPublishing ({ &input.source });
    EXPECT_TRUE (node.isReadyToProcess()) << "not published yet";

    lumora::graph::NodeGraph graph;
    lumora::graph::PlaybackInitialisationInfo info { 44100.0, 32, graph };
    node.prepareToPlay (info);
    EXPECT_TRUE (node.isProcessingPrepared());
    EXPECT_EQ (node.getPreparedSampleRate(), 44100.0);
    EXPECT_FALSE (node.isReadyToProcess()) << "the published input has not processed";
    input.processBlock (32);
    EXPECT_TRUE (node.isReadyToProcess());
}

TEST (LumoraAudioNodeTests, GesturesForUnknownIdsAreIgnored)
{
    TestAudioNode node (1, false);
    node.beginParameterChangeGesture ("gain");
    node.endParameterChangeGesture ("gain");
    node.beginParameterChangeGesture ("missing");
    node.endParameterChangeGesture ("missing");
    node.initializeParametersToDefaults();
    EXPECT_FLOAT_EQ (node.getParameterAdapter()->getParameterValue ("gain"), 0.0f);
}

TEST (LumoraAudioNodeTests, DestroyOffMessageThreadWhileItIsBlockedLeavesStateAllocated)
{
    auto node = std::make_unique<TestAudioNode> (1, false);
    const int assertionsBefore = lumora::logging::getFailedAssertionCount();
    std::atomic<bool> finished { false };

    // A destructor that waited without a limit would deadlock here: the worker would wait for the
    // message thread, which is itself waiting for the worker.
    std::thread worker ([&]
    {
        node.reset();
        finished.store (true);
    });

    // The message thread is blocked in join: the destructor must give up on its own.
    worker.join();
    EXPECT_TRUE (finished.load());

    // Giving up on the message thread is reported through exactly one failed assertion, not passed
    // over in silence.
    EXPECT_EQ (lumora::logging::getFailedAssertionCount() - assertionsBefore, 1);

    // Let the abandoned lock request pass through the message loop harmlessly.
    lumora::test::pumpMessagesFor (50);
}

TEST (LumoraAudioNodeTests, DestroyOffMessageThreadWithResponsiveMessageThread)
{
    auto node = std::make_unique<TestAudioNode> (1, false);
    const int assertionsBefore = lumora::logging::getFailedAssertionCount();
    std::atomic<bool> finished { false };

    std::thread worker ([&]
    {
        node.reset();
        finished.store (true);
    });

    // Pumping has to come before join. It keeps the message thread serving requests, so the
    // destructor can finish without a failed assertion. With join first, the two threads would
    // repeat the blocked case above.
    lumora::test::pumpMessagesUntil ([&] { return finished.load(); }, 5000);

    worker.join();
    EXPECT_TRUE (finished.load());
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), assertionsBefore);
}
