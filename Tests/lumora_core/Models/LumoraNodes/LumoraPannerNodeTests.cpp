/*
 * Runs LumoraPannerNode on real buffers and compares its output with values computed from the same
 * test signal. Most tests set parameters through PreparedPanner, which prepares the node
 * afterwards so that the values apply at once; a change made after preparation glides instead.
 * Processing works in place: the input occupies the first channels of the buffer, and the speaker
 * channels replace it. Other tests cover saved states of older versions, position listeners,
 * allocation during processing and the path through the graph's process call. Channel indices
 * follow the layout and variant in force.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/ProcessingCoreTestHelpers.h"
#include "lumora_core/Models/LumoraNodes/LumoraPannerNode.h"

#include <cmath>
#include <vector>

using namespace LumoraNodes;

namespace
{
// One block lasts about 10.7 ms at this rate, so a 20 ms glide does not end within a single block.
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

/** A stereo signal whose two channels differ, so the mono sum is not either of them. */
float leftSample (int s) { return 0.5f * std::sin (0.01f * (float) s) + 0.1f; }
float rightSample (int s) { return 0.3f * std::cos (0.023f * (float) s) - 0.2f; }
// The average of both channels, which is the signal object mode pans. Some tests compare against
// it bit for bit, so rearranging the arithmetic could make them fail through rounding alone.
float monoSample (int s) { return (leftSample (s) + rightSample (s)) * 0.5f; }

// Needs at least two channels, since it writes to 0 and 1; further channels start silent.
juce::AudioBuffer<float> stereoInBlock (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    buffer.clear();

    for (int s = 0; s < samples; ++s)
    {
        buffer.setSample (0, s, leftSample (s));
        buffer.setSample (1, s, rightSample (s));
    }

    return buffer;
}

/** A panner with the given parameters, prepared at 48 kHz, so every value is in place without a glide. */
struct PreparedPanner
{
    explicit PreparedPanner (std::initializer_list<std::pair<const char*, float>> values, int blockSize = testBlock)
    {
        // The values must be set before the node is prepared. Set afterwards, they would be
        // approached by a glide, and the first samples would still show the defaults.
        for (const auto& [id, value] : values)
            set (id, value);

        node.prepareProcessing (testRate, blockSize);
    }

    void set (const juce::String& id, float value) { node.getParameterAdapter()->setParameterValue (id, value); }

    /** A stereo input in the first two of `channels` channels, processed in place. */
    juce::AudioBuffer<float> process (int channels, int samples = testBlock)
    {
        auto buffer = stereoInBlock (channels, samples);
        // Tells the node that only two channels carry input, however many the buffer has for the
        // output. It has to precede the processing call.
        node.setBlockInputChannels (2);
        node.processAudioBuffer (buffer);
        return buffer;
    }

    LumoraPannerNode node { 5 };
};

// Records what it is told and can unregister itself from inside the callback, which changes the
// node's listener list while that list is being walked.
struct CountingListener : LumoraPannerNode::PanPositionListener
{
    void panPositionChanged (juce::Point<float> position, float height) override
    {
        ++calls;
        lastPosition = position;
        lastHeight = height;

        if (removeSelfFrom != nullptr)
            removeSelfFrom->removePanPositionListener (this);
    }

    int calls = 0;
    juce::Point<float> lastPosition;
    // Starts at -1, a height that none of these tests send, so a missing call shows up.
    float lastHeight = -1.0f;
    // Null means that the listener stays registered.
    LumoraPannerNode* removeSelfFrom = nullptr;
};

// Turns a fresh state into one of a chosen version with a chosen channel order. A void version
// leaves the property out, as in a state saved without one.
juce::ValueTree stateWithVariant (const LumoraPannerNode& source, juce::var version, float variant)
{
    auto state = source.saveState();
    // A ValueTree is a handle to shared data, so the edits made through this child and through the
    // loop variable reach the state that is returned.
    auto parameters = state.getChildWithName ("PARAMETERS");
    bool found = false;

    for (auto child : parameters)
    {
        if (child.getProperty ("id").toString() == "layoutVariant")
        {
            // As an older preset stores it: the value alone, without the choice's index and name.
            child.removeAllProperties (nullptr);
            child.setProperty ("id", "layoutVariant", nullptr);
            child.setProperty ("value", variant, nullptr);
            found = true;
        }
    }

    EXPECT_TRUE (found) << "the saved state holds the parameter";

    if (version.isVoid())
        state.removeProperty ("stateVersion", nullptr);
    else
        state.setProperty ("stateVersion", version, nullptr);

    return state;
}
} // namespace

TEST (LumoraPannerNodeTests, ANewNodeIsAStereoPannerOfTheCurrentStateVersion)
{
    LumoraPannerNode node (3);
    EXPECT_EQ (node.getNumOutputChannels(), 2);
    EXPECT_EQ (node.getNodeProperties().numberOfChannels, 2);
    EXPECT_EQ (node.getDescription(), "2D spatial panner with surround output support");
    EXPECT_EQ (node.getLatencySamples(), 0);
    EXPECT_EQ ((int) node.saveState().getProperty ("stateVersion"), 3);
    EXPECT_FALSE (node.hasMix());
    EXPECT_EQ (node.getParameterAdapter()->getParameterValue ("panningLaw"), 1.0f);
    EXPECT_EQ (node.getParameterAdapter()->getParameterValue ("spread"), 1.0f);

    struct Case
    {
        float layout;
        int channels;
    };

    for (const auto& c : { Case { 3.0f, 6 }, Case { 5.0f, 12 }, Case { 1.0f, 3 }, Case { 4.0f, 8 } })
    {
        // Channel count and node properties follow the parameter straight away, with no block
        // processed in between.
        node.getParameterAdapter()->setParameterValue ("outputLayout", c.layout);
        EXPECT_EQ (node.getNumOutputChannels(), c.channels) << c.layout;
        EXPECT_EQ (node.getNodeProperties().numberOfChannels, c.channels) << c.layout;
    }

    // Spread may be driven by a macro during playback. The layout and its channel order may not,
    // as they settle the node's channels.
    EXPECT_EQ (node.classifyParameter ("spread"), (MacroParamClass { MacroBindability::Bindable, MacroSafety::RtSafe }));
    EXPECT_EQ (node.classifyParameter ("outputLayout"), (MacroParamClass { MacroBindability::NotBindable, MacroSafety::Blocked }));
    EXPECT_EQ (node.classifyParameter ("layoutVariant"), (MacroParamClass { MacroBindability::NotBindable, MacroSafety::Blocked }));
    EXPECT_EQ (node.classifyParameter ("mix").bindability, MacroBindability::NotBindable);
}

TEST (LumoraPannerNodeTests, ObjectModeCentresTheMonoSumOnBothStereoOutputs)
{
    PreparedPanner panner ({ { "panX", 0.5f } });
    const auto out = panner.process (2);

    for (int s = 0; s < testBlock; ++s)
    {
        ASSERT_NEAR (out.getSample (0, s), 0.70710677f * monoSample (s), 1.0e-6f) << s;
        ASSERT_NEAR (out.getSample (1, s), 0.70710677f * monoSample (s), 1.0e-6f) << s;
    }

    // Hard left: the mono sum at full gain on the left, silence on the right.
    PreparedPanner left ({ { "panX", 0.0f } });
    const auto hard = left.process (2);

    for (int s = 0; s < testBlock; ++s)
    {
        // The right gain at the far left is exactly zero, so this is compared without a tolerance.
        ASSERT_FLOAT_EQ (hard.getSample (0, s), monoSample (s)) << s;
        ASSERT_EQ (hard.getSample (1, s), 0.0f) << s;
    }
}

TEST (LumoraPannerNodeTests, TheLfeChannelCarriesExactlyTheSendOfTheMonoSum)
{
    for (float x : { 0.0f, 0.5f, 0.9f })
    {
        // Neither position nor spread may touch the LFE, so the same exact value is expected for
        // all six combinations.
        for (float spread : { 1.0f, 0.3f })
        {
            SCOPED_TRACE (testing::Message() << "x " << x << " spread " << spread);
            PreparedPanner panner ({ { "outputLayout", 3.0f }, { "lfeSend", 0.5f }, { "panX", x }, { "spread", spread } });
            const auto out = panner.process (6);

            for (int s = 0; s < testBlock; ++s)
                ASSERT_EQ (out.getSample (3, s), monoSample (s) * 0.5f) << s;
        }
    }

    // A stereo layout has no LFE channel: the send reaches no output.
    PreparedPanner stereo ({ { "lfeSend", 1.0f } });
    const auto out = stereo.process (2);

    for (int s = 0; s < testBlock; ++s)
        ASSERT_NEAR (out.getSample (0, s), 0.70710677f * monoSample (s), 1.0e-6f) << s;
}

TEST (LumoraPannerNodeTests, SpreadZeroGivesEveryNonLfeSpeakerTheSameShare)
{
    PreparedPanner panner ({ { "outputLayout", 3.0f }, { "spread", 0.0f }, { "panX", 0.1f }, { "panY", 0.2f } });
    const auto out = panner.process (6);
    // Five speakers share the source evenly: the gain is about 0.447, its square 0.2, and five of
    // those add up to a power of 1.
    const float share = 1.0f / std::sqrt (5.0f);

    for (int s = 0; s < testBlock; ++s)
    {
        for (int ch : { 0, 1, 2, 4, 5 })
            ASSERT_NEAR (out.getSample (ch, s), share * monoSample (s), 1.0e-6f) << "channel " << ch << " sample " << s;

        // Spread leaves the LFE out, and without a send it stays at exact silence.
        ASSERT_EQ (out.getSample (3, s), 0.0f) << s;
    }
}

TEST (LumoraPannerNodeTests, APanChangeGlidesOverTwentyMillisecondsInSubBlocks)
{
    // The glide takes 960 samples at 48 kHz, so a block of 1000 holds all of it and leaves 40
    // samples at the target.
    PreparedPanner panner ({ { "panX", 0.0f } }, 1000);
    // Set after preparation, which is what starts a glide from far left to far right.
    panner.set ("panX", 1.0f);

    // A constant input shows the gains themselves.
    juce::AudioBuffer<float> block (2, 1000);
    // Refills the buffer before each run, because processing in place has replaced the ones with
    // gains.
    auto processConstant = [&]
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), 1.0f, 1000);

        panner.node.setBlockInputChannels (2);
        panner.node.processAudioBuffer (block);
    };

    processConstant();
    EXPECT_FLOAT_EQ (block.getSample (0, 0), 1.0f) << "the glide starts at the old position";
    EXPECT_NEAR (block.getSample (1, 0), 0.0f, 1.0e-6f);
    EXPECT_NEAR (block.getSample (0, 999), 0.0f, 1.0e-6f) << "the last sub-block ends on the new position";
    EXPECT_FLOAT_EQ (block.getSample (1, 999), 1.0f);

    // The block is worked through in pieces of 256 samples; the last runs from 768 to 999 and has
    // only 232.
    for (int start : { 0, 256, 512, 768 })
    {
        const int end = std::min (start + 255, 999);
        // The first check sees movement across the piece, the second already between its first two
        // samples. A gain that jumped once per piece would fail both.
        EXPECT_GT (block.getSample (1, end), block.getSample (1, start)) << "sub-block at " << start << " ramps";
        EXPECT_GT (block.getSample (1, start + 1), block.getSample (1, start)) << "sub-block at " << start << " ramps per sample";
    }

    // The glide is over, so the whole second block must sit exactly on the target.
    processConstant();

    for (int s = 0; s < 1000; ++s)
    {
        ASSERT_EQ (block.getSample (0, s), 0.0f) << s;
        ASSERT_EQ (block.getSample (1, s), 1.0f) << s;
    }
}

TEST (LumoraPannerNodeTests, OldStatesMoveTheThirdChannelOrderToLfeLastInTheParameterToo)
{
    struct Case
    {
        juce::var version;
        LayoutVariant expected;
    };

    // Each saved state holds the variant value 2. Versions below 2, and states without a version,
    // read it as LFE last; from version 2 on it means the Core Audio AAC order.
    const Case cases[] = { { 1, LayoutVariant::LfeLast }, { juce::var(), LayoutVariant::LfeLast },
                           { 0, LayoutVariant::LfeLast }, { 2, LayoutVariant::CoreAudioAAC }, { 3, LayoutVariant::CoreAudioAAC } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.version.toString());
        LumoraPannerNode source (1);
        source.getParameterAdapter()->setParameterValue ("outputLayout", 3.0f);
        // With a full send, the LFE channel carries the mono sum itself, so its place can be
        // checked exactly.
        source.getParameterAdapter()->setParameterValue ("lfeSend", 1.0f);
        // Together with the front position this puts a centred source on the centre speaker alone.
        source.getParameterAdapter()->setParameterValue ("centerPercent", 1.0f);
        source.getParameterAdapter()->setParameterValue ("panY", 0.0f);

        PreparedPanner panner ({});
        ASSERT_TRUE (panner.node.loadState (stateWithVariant (source, c.version, 2.0f)));
        EXPECT_EQ (panner.node.getLayoutVariant(), c.expected);
        EXPECT_EQ (panner.node.getParameterAdapter()->getParameterValue ("layoutVariant"), (float) c.expected)
            << "the audio path reads the parameter";

        // Both orders put the LFE last; the centre (the only speaker of a centred
        // front source at centre percent 1) tells them apart.
        const auto out = panner.process (6);
        // LFE last runs L, R, C, Ls, Rs, LFE, so the centre is channel 2. The Core Audio AAC order
        // starts with the centre at channel 0 and has L and R behind it.
        const int centreChannel = c.expected == LayoutVariant::LfeLast ? 2 : 0;
        const int otherChannel = c.expected == LayoutVariant::LfeLast ? 0 : 2;
        EXPECT_EQ (out.getSample (5, 100), monoSample (100));
        EXPECT_NEAR (out.getSample (centreChannel, 100), monoSample (100), 1.0e-6f);
        EXPECT_NEAR (out.getSample (otherChannel, 100), 0.0f, 1.0e-6f);
    }
}

TEST (LumoraPannerNodeTests, LoadingPlacesThePositionWithoutAGlideAndTellsTheListeners)
{
    LumoraPannerNode source (1);
    source.setPanPosition ({ 0.25f, 0.75f }, 0.4f, false);
    EXPECT_EQ (source.getParameterAdapter()->getParameterValue ("panX"), 0.25f);
    EXPECT_EQ (source.getParameterAdapter()->getParameterValue ("panY"), 0.75f);

    // Starts at the far right, well away from the loaded position, so a glide would show in the
    // first sample.
    PreparedPanner panner ({ { "panX", 1.0f } });
    CountingListener listener;
    panner.node.addPanPositionListener (&listener);
    // Adding the same listener again must not register it twice; the single call counted after
    // loading shows this.
    panner.node.addPanPositionListener (&listener);

    ASSERT_TRUE (panner.node.loadState (source.saveState()));
    EXPECT_EQ (listener.calls, 1);
    EXPECT_EQ (listener.lastPosition, juce::Point<float> (0.25f, 0.75f));
    EXPECT_FLOAT_EQ (listener.lastHeight, 0.4f);
    EXPECT_EQ (panner.node.getStateVersion(), 3);

    const auto out = panner.process (2);
    // The left gain is the cosine of a quarter of a right angle, about 0.924.
    const float expectedLeft = std::cos (0.25f * 1.5707964f);
    EXPECT_NEAR (out.getSample (0, 0), expectedLeft * monoSample (0), 1.0e-6f) << "no glide from the old position";

    // An unchanged position with notification still calls every listener once.
    panner.node.setPanPosition ({ 0.25f, 0.75f }, 0.4f, true);
    EXPECT_EQ (listener.calls, 2);

    // A change within the tolerance of the LFE amount does nothing.
    panner.node.setLfeSendAmount (0.3f, false);
    // The two amounts differ by only 0.00005, so the second call makes no change and sends no
    // notification, even though it asks for one.
    panner.node.setLfeSendAmount (0.30005f, true);
    EXPECT_EQ (listener.calls, 2);

    // A listener that removes itself is not called again; the others still are.
    CountingListener leaving, staying;
    leaving.removeSelfFrom = &panner.node;
    panner.node.addPanPositionListener (&leaving);
    // Registered behind the listener that leaves, so this one would be skipped if the removal
    // upset the walk through the list.
    panner.node.addPanPositionListener (&staying);
    panner.node.dispatchPanPositionChanged();
    panner.node.dispatchPanPositionChanged();
    EXPECT_EQ (leaving.calls, 1);
    EXPECT_EQ (staying.calls, 2);
    // The node keeps plain pointers, and these listeners are destroyed before the panner, so they
    // have to be taken off first. The one that removed itself needs no call.
    panner.node.removePanPositionListener (&listener);
    panner.node.removePanPositionListener (&staying);
}

TEST (LumoraPannerNodeTests, ALayoutWiderThanTheBufferWritesWhatFitsAndAsksForOneRebuild)
{
    PreparedPanner panner ({ { "outputLayout", 3.0f }, { "panX", 0.0f } });
    EXPECT_TRUE (panner.node.layoutHasLfeForCurrentVariant());

    // Two buffer channels meet a six-channel layout: the first two speakers are written and the
    // other four have no room.
    auto out = panner.process (2);
    // The node reports what its layout needs, not what the buffer offered.
    EXPECT_EQ (panner.node.getCurrentOutputChannels(), 6);
    EXPECT_EQ (panner.node.getTopologyNotificationPosts(), 1);
    EXPECT_GT (std::abs (out.getSample (0, 10)), 0.0f);

    out = panner.process (2);
    EXPECT_EQ (panner.node.getTopologyNotificationPosts(), 1) << "no new request while the count stays";

    // Layout 2 has no LFE, and the answer changes without another block being processed.
    panner.set ("outputLayout", 2.0f);
    EXPECT_FALSE (panner.node.layoutHasLfeForCurrentVariant());
}

TEST (LumoraPannerNodeTests, ChannelModeKeepsAStereoInputAtTheCentre)
{
    PreparedPanner panner ({ { "panningMode", 1.0f }, { "panX", 0.5f }, { "panY", 0.0f } });
    const auto out = panner.process (2);

    // At the front centre each input stays on its own speaker at full gain. The result is the
    // original pair, not a mono sum as in object mode.
    for (int s = 0; s < testBlock; ++s)
    {
        ASSERT_NEAR (out.getSample (0, s), leftSample (s), 1.0e-6f) << s;
        ASSERT_NEAR (out.getSample (1, s), rightSample (s), 1.0e-6f) << s;
    }
}

TEST (LumoraPannerNodeTests, PanningKeepsTheEnergyOfTheMonoSum)
{
    // The fixed seed makes the noise the same on each run.
    juce::Random random (17);
    juce::AudioBuffer<float> input (2, testBlock);

    for (int ch = 0; ch < 2; ++ch)
        for (int s = 0; s < testBlock; ++s)
            input.setSample (ch, s, random.nextFloat() * 2.0f - 1.0f);

    // Summed in double precision so that rounding over the block stays far below the tolerance.
    double monoEnergy = 0.0;
    for (int s = 0; s < testBlock; ++s)
    {
        const double mono = 0.5 * ((double) input.getSample (0, s) + (double) input.getSample (1, s));
        monoEnergy += mono * mono;
    }

    PreparedPanner panner ({});

    for (int i = 0; i <= 100; ++i)
    {
        const float x = (float) i / 100.0f;
        panner.set ("panX", x);
        panner.node.flushPendingParameterChangesForRender();

        // Processing overwrites its buffer, so each position starts from a new copy of the noise.
        juce::AudioBuffer<float> block (input);
        panner.node.setBlockInputChannels (2);
        panner.node.processAudioBuffer (block);

        double energy = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < testBlock; ++s)
                energy += (double) block.getSample (ch, s) * (double) block.getSample (ch, s);

        // 0.01 dB allows the energy to differ by roughly 0.23 percent.
        EXPECT_NEAR (10.0 * std::log10 (energy / monoEnergy), 0.0, 0.01) << "x " << x;
    }
}

TEST (LumoraPannerNodeTests, PreparedProcessingAllocatesNothing)
{
    struct Case
    {
        float layout;
        float mode;
        int inputs;
    };

    // The cases mix object mode (0) and channel mode (1), narrow and wide layouts, and one
    // six-channel input.
    for (const auto& c : { Case { 3.0f, 0.0f, 2 }, Case { 5.0f, 1.0f, 2 }, Case { 4.0f, 1.0f, 6 }, Case { 0.0f, 0.0f, 2 } })
    {
        SCOPED_TRACE (testing::Message() << "layout " << c.layout << " mode " << c.mode << " inputs " << c.inputs);
        PreparedPanner panner ({ { "outputLayout", c.layout }, { "panningMode", c.mode } });
        // Twelve channels are enough for the widest layout tested, so no case is cut short.
        juce::AudioBuffer<float> block (12, testBlock);
        block.clear();

        auto run = [&]
        {
            // Only channel 0 is filled again; the others keep what the last run left there. The
            // signal does not matter here, just the number of allocations.
            for (int s = 0; s < testBlock; ++s)
                block.setSample (0, s, leftSample (s));

            panner.node.setBlockInputChannels (c.inputs);
            panner.node.processAudioBuffer (block);
        };

        run(); // the first block asks for the layout's rebuild

        // Gliding parameters go through the per-sample paths.
        auto* raw = panner.node.getParameterAdapter()->valueTreeState.getRawParameterValue ("panX");
        // The parameter pointers are fetched before counting starts, because a lookup by name
        // builds a string, which can allocate by itself.
        auto* spread = panner.node.getParameterAdapter()->valueTreeState.getRawParameterValue ("spread");
        // Counts from here on, so preparation and the first block's rebuild request stay out of
        // the figure.
        const lumora::test::ScopedAllocationCounter counter;

        for (int i = 0; i < 6; ++i)
        {
            // Writing to the raw value avoids the parameter's notification path. The pan target
            // flips with each block of 512 samples, shorter than the 960-sample glide, so the
            // position never settles.
            raw->store (i % 2 == 0 ? 0.1f : 0.9f);
            spread->store (i % 2 == 0 ? 0.2f : 1.0f);
            run();
        }

        EXPECT_EQ (counter.getCount(), 0u);
    }
}

namespace
{
// Takes the buffer by value: the view in the context refers to this local copy, the node writes
// its result into it, and the copy is returned.
juce::AudioBuffer<float> runProcess (LumoraPannerNode& node, juce::AudioBuffer<float> out)
{
    lumora::graph::MidiMessageArray midi;
    // The context carries the sample count, the range from 0 to that count, and the destination
    // for audio and MIDI.
    lumora::graph::Node::ProcessContext context { out.getNumSamples(), { 0, out.getNumSamples() },
                                                  { lumora::graph::AudioView (out), midi } };
    node.process (context);
    return out;
}
} // namespace

TEST (LumoraPannerNodeTests, TheGraphPathPansItsInputOrTheBlockAndPassesItThroughWhenBypassed)
{
    // Without an input node the block's own content is panned.
    PreparedPanner own ({ { "panX", 0.0f } });
    auto out = runProcess (own.node, stereoInBlock (2, testBlock));

    for (int s : { 0, 100, testBlock - 1 })
    {
        EXPECT_FLOAT_EQ (out.getSample (0, s), monoSample (s)) << s;
        EXPECT_EQ (out.getSample (1, s), 0.0f) << s;
    }

    // A finished input node is captured in place of the block's content.
    PreparedPanner fed ({ { "panX", 1.0f } });
    lumora::test::ConstantNode input (2, testBlock, 0.25f); // channels 0.25 and 1.25
    // The input has to be processed first, because the panner reads its finished output and does
    // not run it itself.
    static_cast<lumora::graph::Node&> (input).process (testBlock, { 0, testBlock });
    ASSERT_TRUE (input.hasProcessed());
    fed.node.setResolvedInputs ({ &input }, 1);

    // The block holds the usual test signal, which differs from the input node's constants, so the
    // result shows which of the two was used.
    out = runProcess (fed.node, stereoInBlock (2, testBlock));
    EXPECT_NEAR (out.getSample (0, 10), 0.0f, 1.0e-6f);
    // The mono sum of 0.25 and 1.25 is 0.75, and at the far right all of it goes to the right
    // channel.
    EXPECT_FLOAT_EQ (out.getSample (1, 10), 0.75f);

    // Bypassed: the captured channels pass unchanged.
    fed.node.setBypass (true);
    // The input node is not run again; its finished output is still there and is what gets passed
    // through, not the block's own content.
    out = runProcess (fed.node, stereoInBlock (2, testBlock));
    EXPECT_EQ (out.getSample (0, 10), 0.25f);
    EXPECT_EQ (out.getSample (1, 10), 1.25f);
}
