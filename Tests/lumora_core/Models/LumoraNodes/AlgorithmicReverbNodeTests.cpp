/*
 * Drives the algorithmic reverb node through its two entries, the direct call on a prepared buffer
 * and the graph's block cycle, and compares the audio and the reported state with values worked
 * out beforehand. Helpers build a node, apply settings, prepare it and feed it blocks that are
 * processed in place, so a test that needs the input afterwards keeps a copy. Many tests run two
 * nodes side by side, with one as the reference for the other. Parameter changes reach the engines
 * only when a non-empty block runs, which is why settings, a block and the checks follow each
 * other in that order.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/LumoraNodes/LumoraAlgorithmicReverbNode.h"
#include "lumora_core/utils/ValueTreeKeys.h"
#include "Support/FixedOutputNode.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using LumoraNodes::LumoraAlgorithmicReverbNode;
using Algorithm = LumoraAlgorithmicReverbNode::Algorithm;

namespace
{
// The 48 kHz engine fade of 960 samples is longer than one such block, so the switching test can
// look at a fade in the middle and at its end.
constexpr int blockSize = 512;

// Applies setUp before the preparation, so the node is prepared with the wanted settings instead
// of ramping or fading to them from its defaults. The channel count is used for both inputs and
// outputs.
std::unique_ptr<LumoraAlgorithmicReverbNode> makePreparedNode (double rate, int channels = 2,
                                                               std::function<void (LumoraAlgorithmicReverbNode&)> setUp = {})
{
    auto node = std::make_unique<LumoraAlgorithmicReverbNode> (7);

    if (setUp)
        setUp (*node);

    node->updateChannelConfiguration (channels, channels);
    node->performCommonPreparation (rate, blockSize);
    return node;
}

/** Runs the whole buffer through the node in blocks of blockSize. */
void runBlocks (LumoraAlgorithmicReverbNode& node, juce::AudioBuffer<float>& buffer)
{
    // The last block is shortened to what is left: 81600 samples give 159 blocks of 512 and one of
    // 192.
    for (int start = 0; start < buffer.getNumSamples(); start += blockSize)
    {
        const int n = std::min (blockSize, buffer.getNumSamples() - start);
        // The view points into the caller's buffer at the current start, so the output replaces
        // the input there and nothing has to be copied back.
        lumora::graph::AudioView view (buffer.getArrayOfWritePointers(), (size_t) buffer.getNumChannels(), (size_t) start, (size_t) n);
        node.processPreparedBuffer (view);
    }
}

void processBlock (LumoraAlgorithmicReverbNode& node, juce::AudioBuffer<float>& block)
{
    lumora::graph::AudioView view (block);
    node.processPreparedBuffer (view);
}

float peakOf (const juce::AudioBuffer<float>& buffer, int channel)
{
    return buffer.getMagnitude (channel, 0, buffer.getNumSamples());
}

// Returns a handle to the child inside the state, not a copy of it, so edits made through it are
// part of the state that is loaded later. The handle is invalid when the state has no such child.
juce::ValueTree parametersOf (juce::ValueTree& state)
{
    return state.getChildWithName (ParameterSerializationHelpers::CANONICAL_PARAMETERS_TYPE);
}

// Taking the tree by value still refers to the same shared data, so changing the returned entry
// changes the caller's state. Without a match the result is an invalid tree.
juce::ValueTree entryOf (juce::ValueTree parameters, const juce::String& id)
{
    for (auto child : parameters)
        if (child.getProperty ("id").toString() == id)
            return child;

    return {};
}

/** Schroeder backward integration of the energy, a line fitted between -5 and
    -35 dB, extrapolated to -60 dB. */
double measureRt60 (const juce::AudioBuffer<float>& response, double rate)
{
    const int n = response.getNumSamples();
    // The extra last element stays zero, so the backward loop can read the element after the last
    // sample without a special case.
    std::vector<double> integral ((size_t) n + 1, 0.0);

    // Going backwards makes each element the energy from that sample to the end. The curve can
    // therefore only fall with time, which the early break in the fitting loop relies on.
    for (int i = n - 1; i >= 0; --i)
    {
        // The squares of all channels are added up, so channels of opposite sign cannot cancel
        // each other.
        double e = 0.0;

        for (int ch = 0; ch < response.getNumChannels(); ++ch)
            e += (double) response.getSample (ch, i) * response.getSample (ch, i);

        integral[(size_t) i] = integral[(size_t) i + 1] + e;
    }

    double sumT = 0.0, sumD = 0.0, sumTT = 0.0, sumTD = 0.0;
    int count = 0;

    for (int i = 0; i < n; ++i)
    {
        // The level is relative to the whole energy, so the curve starts at 0 dB. Where a tenth of
        // the energy is left it stands at -10 dB.
        const double db = 10.0 * std::log10 (integral[(size_t) i] / integral[0]);

        // Leaves out the first 5 dB, where the direct sound and early reflections bend the curve
        // away from the straight decay.
        if (db > -5.0)
            continue;

        if (db < -35.0)
            break;

        const double t = i / rate;
        sumT += t;
        sumD += db;
        sumTT += t * t;
        sumTD += t * db;
        ++count;
    }

    // A line needs two points. The zero returned here lies outside the tolerance of each tested
    // decay time, so a failed fit fails the test.
    if (count < 2)
        return 0.0;

    // Least-squares slope in dB per second. A slope of -30 gives -60 / -30, a decay time of 2
    // seconds.
    const double slope = (count * sumTD - sumT * sumD) / (count * sumTT - sumT * sumT);
    return -60.0 / slope;
}
} // namespace

// The nodes here are never prepared, so the tail length has to come from the parameters alone.
TEST (AlgorithmicReverbNodeTest, TailLengthFollowsPreDelayDecayAndBassDecay)
{
    struct Case
    {
        float preDelayMs, decaySeconds, bassDecay;
        double expected;
    };

    // The expected values are pre-delay plus decay plus 0.1 s, with the decay multiplied by the
    // bass decay only where that is above 1. The first is 0.02 + 2.0 + 0.1 = 2.12 and the second
    // 0.2 + 20 * 2.5 + 0.1 = 50.3. In the third, a bass decay of 0.5 does not shorten the tail.
    const Case cases[] { { 20.0f, 2.0f, 1.0f, 2.12 }, { 200.0f, 20.0f, 2.5f, 50.3 }, { 20.0f, 2.0f, 0.5f, 2.12 } };

    for (const auto& c : cases)
    {
        LumoraAlgorithmicReverbNode node (1);
        node.setPreDelay (c.preDelayMs);
        node.setDecayTime (c.decaySeconds);
        node.setBassDecay (c.bassDecay);
        EXPECT_NEAR (node.getTailLengthSeconds(), c.expected, 1.0e-4) << c.preDelayMs << " " << c.decaySeconds << " " << c.bassDecay;
    }

    LumoraAlgorithmicReverbNode node (1);
    EXPECT_EQ (node.getDescription(), "High-quality algorithmic reverb with FDN and Dattorro Plate engines");
    EXPECT_EQ (node.getMaximumSupportedChannels(), 8);
    EXPECT_EQ (node.getMinimumOutputChannels(), 2);
    EXPECT_EQ (node.getLatencySamples(), 0);
    EXPECT_TRUE (node.usesEqualPowerCrossfade());
}

// Each setter gets a value outside its range and has to store the nearest limit, as in 40 seconds
// becoming 20.
TEST (AlgorithmicReverbNodeTest, SettersLimitTheirValuesAndWriteTheParameters)
{
    LumoraAlgorithmicReverbNode node (1);
    auto* adapter = node.getParameterAdapter();
    ASSERT_NE (adapter, nullptr);

    node.setDecayTime (40.0f);
    node.setDamping (-5.0f);
    node.setWidth (150.0f);
    node.setPreDelay (500.0f);
    node.setBassDecay (0.1f);
    node.setDryWet (2.0f);

    EXPECT_EQ (adapter->getParameterValue ("decay_time"), 20.0f);
    // A setter updates the cached copy at once, without a block. A value written through the
    // adapter waits for the next block instead, as the test with the empty view shows.
    EXPECT_EQ (node.getCachedParameter ("decay_time"), 20.0f);
    EXPECT_EQ (adapter->getParameterValue ("damping"), 0.0f);
    EXPECT_EQ (adapter->getParameterValue ("width"), 100.0f);
    EXPECT_EQ (adapter->getParameterValue ("pre_delay"), 200.0f);
    EXPECT_EQ (adapter->getParameterValue ("bass_decay"), 0.25f);
    EXPECT_EQ (adapter->getParameterValue ("mix"), 1.0f);
}

// Saves a current state, edits it into the shape of an older one and loads it into a second node.
// Each case checks the one parameter its edit concerns.
TEST (AlgorithmicReverbNodeTest, OlderStatesLoadWithConvertedAndAddedEntries)
{
    struct Case
    {
        const char* name;
        std::function<void (juce::ValueTree&)> edit;
        const char* id;
        float expected;
    };

    // Turns an existing entry into one with an older id. The original id disappears with it, so
    // the loader finds only the older one.
    auto rename = [] (juce::ValueTree& parameters, const char* from, const char* to, double value)
    {
        auto entry = entryOf (parameters, from);
        entry.setProperty ("id", to, nullptr);
        entry.setProperty ("value", value, nullptr);
    };

    // The choice properties are removed so that the number in the value property is the only
    // record of the setting and cannot be contradicted by a leftover choice.
    auto setValue = [] (juce::ValueTree& parameters, const char* id, double value)
    {
        auto entry = entryOf (parameters, id);
        entry.removeProperty ("choiceIndex", nullptr);
        entry.removeProperty ("choiceName", nullptr);
        entry.setProperty ("value", value, nullptr);
    };

    // A room size of 50 in percent and one of 0.5 as a fraction have to give the same 1.4 seconds.
    // A width of 150 is halved to 75 while 90 stays as it is, an algorithm of 4 becomes 0 while 3
    // is kept, and removed entries come back with fixed values.
    const Case cases[] {
        { "room_size percent", [&] (juce::ValueTree& p) { rename (p, "decay_time", "room_size", 50.0); }, "decay_time", 1.4f },
        { "roomSize fraction", [&] (juce::ValueTree& p) { rename (p, "decay_time", "roomSize", 0.5); }, "decay_time", 1.4f },
        { "roomSize full", [&] (juce::ValueTree& p) { rename (p, "decay_time", "roomSize", 1.0); }, "decay_time", 5.0f },
        { "decay_time wins over room_size",
          [&] (juce::ValueTree& p)
          {
              // Both entries are present here. The result has to be the 3.0 of the newer one and
              // not the 1.4 that a room size of 50 converts to.
              setValue (p, "decay_time", 3.0);
              juce::ValueTree legacy ("PARAM");
              legacy.setProperty ("id", "room_size", nullptr);
              legacy.setProperty ("value", 50.0, nullptr);
              p.appendChild (legacy, nullptr);
          },
          "decay_time", 3.0f },
        { "width 150", [&] (juce::ValueTree& p) { setValue (p, "width", 150.0); }, "width", 75.0f },
        { "width 90", [&] (juce::ValueTree& p) { setValue (p, "width", 90.0); }, "width", 90.0f },
        { "algorithm 4", [&] (juce::ValueTree& p) { setValue (p, "algorithm", 4.0); }, "algorithm", 0.0f },
        { "algorithm 3", [&] (juce::ValueTree& p) { setValue (p, "algorithm", 3.0); }, "algorithm", 3.0f },
        { "no diffusion", [&] (juce::ValueTree& p) { p.removeChild (entryOf (p, "diffusion"), nullptr); }, "diffusion", 70.0f },
        { "no modulation", [&] (juce::ValueTree& p) { p.removeChild (entryOf (p, "modulation"), nullptr); }, "modulation", 30.0f },
        { "no bass_decay", [&] (juce::ValueTree& p) { p.removeChild (entryOf (p, "bass_decay"), nullptr); }, "bass_decay", 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);

        // The source and the target hold values away from every expected
        // result, so that only the migration can produce it.
        LumoraAlgorithmicReverbNode source (3);
        source.setDecayTime (9.0f);
        source.setDiffusion (11.0f);
        source.setModulation (12.0f);
        source.setBassDecay (2.0f);
        source.setWidth (13.0f);
        source.setAlgorithm (Algorithm::Plate);

        auto state = source.saveState();
        auto parameters = parametersOf (state);
        ASSERT_TRUE (parameters.isValid());
        // The edit works on the tree held by the state, so the load further down sees the changed
        // entries.
        c.edit (parameters);

        LumoraAlgorithmicReverbNode target (3);
        target.setDecayTime (15.0f);
        target.setDiffusion (21.0f);
        target.setModulation (22.0f);
        target.setBassDecay (2.2f);
        target.setWidth (23.0f);
        target.setAlgorithm (Algorithm::Room);

        ASSERT_TRUE (target.loadState (state));
        EXPECT_NEAR (target.getParameterAdapter()->getParameterValue (c.id), c.expected, 1.0e-4f);
    }
}

// The network serves several algorithms through preset rows, so moving between them only changes
// the row. Moving to or from the plate changes the engine and needs a fade. The steps build on
// each other, as each one starts from the engine the previous one left active.
TEST (AlgorithmicReverbNodeTest, FdnPresetsSwitchWithoutFadeAndEngineChangesCrossFade)
{
    auto node = makePreparedNode (48000.0);
    // 960 samples are 20 ms at 48 kHz.
    EXPECT_EQ (node->getEngineCrossfadeLength(), 960);

    juce::AudioBuffer<float> block (2, blockSize);
    // The generator is created anew with the same seed, so each call writes the same noise. The
    // block has to be refilled because processing overwrites it.
    auto noise = [&block]
    {
        juce::Random random (5);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                block.setSample (ch, i, random.nextFloat() - 0.5f);
    };

    noise();
    processBlock (*node, block);
    EXPECT_FALSE (node->isPlateActive());
    EXPECT_EQ (node->getFdnEngine().presetIndex, 0);

    node->setAlgorithm (Algorithm::Room);
    noise();
    processBlock (*node, block);
    EXPECT_FALSE (node->isCrossfading());
    // The row is not the algorithm number throughout: Room is 1 in both, but Chamber is algorithm
    // 3 and row 2, because the plate takes number 2 and has no row.
    EXPECT_EQ (node->getFdnEngine().presetIndex, 1);

    node->setAlgorithm (Algorithm::Plate);
    noise();
    processBlock (*node, block);
    EXPECT_TRUE (node->isPlateActive());
    EXPECT_TRUE (node->isCrossfading());
    // One block uses up 512 of the 960 samples, leaving 448. The next block is longer than that,
    // so the fade ends inside it.
    EXPECT_EQ (node->getEngineCrossfadeRemaining(), 960 - blockSize);

    noise();
    processBlock (*node, block);
    EXPECT_FALSE (node->isCrossfading()) << "the fade ends after 960 samples";

    // The way back from the plate to the network has to fade as well, and the network must already
    // run the Chamber row.
    node->setAlgorithm (Algorithm::Chamber);
    noise();
    processBlock (*node, block);
    EXPECT_FALSE (node->isPlateActive());
    EXPECT_TRUE (node->isCrossfading());
    EXPECT_EQ (node->getFdnEngine().presetIndex, 2);

    // A value above Chamber runs the network's Chamber row; a negative one is ignored.
    node->setAlgorithm (static_cast<Algorithm> (7));
    processBlock (*node, block);
    EXPECT_EQ (node->getFdnEngine().presetIndex, 2);
    node->setAlgorithm (static_cast<Algorithm> (-1));
    processBlock (*node, block);
    EXPECT_FALSE (node->isPlateActive());
    // Neither out-of-range request leaves its own number behind: after 7 and -1 the stored value
    // is 3, Chamber.
    EXPECT_EQ (node->getParameterAdapter()->getParameterValue ("algorithm"), 3.0f);
}

TEST (AlgorithmicReverbNodeTest, CrossFadeStartsOnTheOutgoingEngineAndEndsOnTheIncomingOne)
{
    // With an input only before the switch, the plate starts from silence: the
    // faded output is the network's tail times cos(angle).
    auto faded = makePreparedNode (48000.0, 2, [] (auto& n) { n.setPreDelay (0.0f); });
    // The reference gets the same input but never switches, so it shows what the network's tail
    // would have been without the fade.
    auto fdnOnly = makePreparedNode (48000.0, 2, [] (auto& n) { n.setPreDelay (0.0f); });

    juce::AudioBuffer<float> a (2, 4096), b (2, 4096);
    a.clear();
    a.setSample (0, 0, 1.0f);
    a.setSample (1, 0, 1.0f);
    b.makeCopyOf (a);
    // Both nodes run the impulse through 4096 samples, so their networks are in the same state
    // when one of them switches.
    runBlocks (*faded, a);
    runBlocks (*fdnOnly, b);

    faded->setAlgorithm (Algorithm::Plate);
    // The block is exactly as long as the fade, so a sample's index is also its position in the
    // fade.
    juce::AudioBuffer<float> fadeBlock (2, 960), reference (2, 960);
    fadeBlock.clear();
    reference.clear();
    processBlock (*faded, fadeBlock);
    processBlock (*fdnOnly, reference);

    // At sample 0 the factor is cos(0) = 1, so the fade starts without a jump. At 480 the angle is
    // 45 degrees and the factor about 0.707, and at 900 only about 0.1 is left.
    for (int i : { 0, 100, 480, 900 })
    {
        const float angle = ((float) i / 960.0f) * 1.5707964f;
        EXPECT_NEAR (fadeBlock.getSample (0, i), reference.getSample (0, i) * std::cos (angle), 1.0e-6f) << "sample " << i;
    }

    EXPECT_FALSE (faded->isCrossfading());
}

TEST (AlgorithmicReverbNodeTest, PreDelayShiftsTheWetSignalByWholeSamples)
{
    // Without modulation and with the parameter ramps settled, the network is
    // time-invariant: the delayed response is the direct one shifted.
    auto delayed = makePreparedNode (44100.0, 2, [] (auto& n) { n.setPreDelay (10.0f); n.setModulation (0.0f); });
    auto direct = makePreparedNode (44100.0, 2, [] (auto& n) { n.setPreDelay (0.0f); n.setModulation (0.0f); });
    // 10 ms at 44100 Hz are 441 samples, a whole number, so the shift can be checked sample by
    // sample.
    EXPECT_EQ (delayed->getPreDelaySamples(), 441);

    // 2048 silent samples let the parameter ramps finish before the impulse. A ramp still moving
    // would treat the delayed and the direct impulse differently.
    juce::AudioBuffer<float> settle (2, 4 * blockSize);
    settle.clear();
    runBlocks (*delayed, settle);
    runBlocks (*direct, settle);

    juce::AudioBuffer<float> a (2, 8192), b (2, 8192);
    a.clear();
    // The two channels get different values, so an exchange of left and right would show up as
    // mismatches.
    a.setSample (0, 0, 1.0f);
    a.setSample (1, 0, -0.5f);
    b.makeCopyOf (a);
    runBlocks (*delayed, a);
    runBlocks (*direct, b);

    // The range includes sample 0, where the input impulse was. An exact zero therefore also shows
    // that no dry signal is mixed in by default.
    EXPECT_EQ (a.getMagnitude (0, 0, 441), 0.0f);
    int mismatches = 0;

    // Compares for exact equality and stops 441 samples early, because the end of the direct
    // response has no counterpart in the delayed buffer.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i + 441 < 8192; ++i)
            mismatches += a.getSample (ch, i + 441) != b.getSample (ch, i) ? 1 : 0;

    EXPECT_EQ (mismatches, 0);
    // Makes sure that the comparison above did not match silence with silence.
    EXPECT_GT (b.getMagnitude (0, 0, 4000), 1.0e-3f);

    // A later change reaches the line with the next block.
    delayed->setPreDelay (50.0f);
    // The setter alone leaves the line at 441 samples. The block that follows moves it to 50 ms,
    // which is 2205 samples.
    EXPECT_EQ (delayed->getPreDelaySamples(), 441);
    juce::AudioBuffer<float> next (2, blockSize);
    next.clear();
    processBlock (*delayed, next);
    EXPECT_EQ (delayed->getPreDelaySamples(), 2205);
}

// Counts the silent output blocks outside the node and compares that count with the moment the
// node reports its tail as finished. The run with the gate off shows that the gate alone is
// responsible.
TEST (AlgorithmicReverbNodeTest, TailGateStopsTheEnginesAfterFiveSilentBlocksAndInputRestartsThem)
{
    for (bool gate : { true, false })
    {
        SCOPED_TRACE (gate ? "gate on" : "gate off");
        // The short decay lets the tail fall below the threshold well within the 400 blocks, which
        // are about 4.3 seconds.
        auto node = makePreparedNode (48000.0, 2, [] (auto& n) { n.setDecayTime (0.1f); n.setPreDelay (0.0f); });
        node->tailGateEnabled = gate;

        juce::AudioBuffer<float> block (2, blockSize);
        block.clear();
        block.setSample (0, 0, 1.0f);
        processBlock (*node, block);

        int silentInARow = 0;
        int blocksUntilFinished = -1;

        for (int b = 0; b < 400 && blocksUntilFinished < 0; ++b)
        {
            block.clear();
            processBlock (*node, block);
            const bool silentOutput = block.getMagnitude (0, blockSize) <= 2.0e-6f;
            // One louder block starts the count again, because only silent blocks in a row may
            // finish the tail.
            silentInARow = silentOutput ? silentInARow + 1 : 0;

            if (node->isTailFinished())
                blocksUntilFinished = silentInARow;
        }

        if (! gate)
        {
            // The start value of -1 is still there, so the node did not report an end in any of
            // the 400 blocks.
            EXPECT_EQ (blocksUntilFinished, -1);
            continue;
        }

        EXPECT_EQ (blocksUntilFinished, 5) << "finished exactly on the fifth silent block in a row";

        // A block just above the threshold processes normally again.
        block.clear();
        block.setSample (0, 10, 3.0e-6f);
        processBlock (*node, block);
        EXPECT_FALSE (node->isTailFinished());
        // The input of 3.0e-6 lies above the 2.0e-6 taken as silence, so it has to clear the count
        // as well as the finished state.
        EXPECT_EQ (node->getSilentBlockCount(), 0);
    }
}

TEST (AlgorithmicReverbNodeTest, WidthZeroGivesEqualChannelsForEveryAlgorithm)
{
    for (int algorithm = 0; algorithm < 4; ++algorithm)
    {
        SCOPED_TRACE (algorithm);
        auto node = makePreparedNode (48000.0, 2, [algorithm] (auto& n)
        {
            n.setWidth (0.0f);
            n.setAlgorithm (static_cast<Algorithm> (algorithm));
        });

        juce::AudioBuffer<float> buffer (2, 16384);
        // The channels are filled one after the other from one generator and so hold different
        // noise. Equal outputs can then only come from the width setting, not from equal inputs.
        juce::Random random (algorithm + 17);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);

        runBlocks (*node, buffer);

        int differing = 0;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
            differing += buffer.getSample (0, i) != buffer.getSample (1, i) ? 1 : 0;

        EXPECT_EQ (differing, 0);
        // Two silent channels would be equal too, so the output also has to be audible.
        EXPECT_GT (peakOf (buffer, 0), 0.01f);
        EXPECT_EQ (node->isPlateActive(), algorithm == 2);
    }
}

TEST (AlgorithmicReverbNodeTest, MeasuredDecayMatchesTheDecayTime)
{
    // Algorithm 2, the plate, is left out, so this measures only the network's presets.
    for (int algorithm : { 0, 1, 3 })
    {
        for (float decay : { 1.0f, 2.0f, 5.0f })
        {
            SCOPED_TRACE (testing::Message() << "algorithm " << algorithm << " decay " << decay);
            auto node = makePreparedNode (48000.0, 2, [=] (auto& n)
            {
                n.setAlgorithm (static_cast<Algorithm> (algorithm));
                n.setDecayTime (decay);
                // Without damping and with a bass decay of 1, high and low frequencies are meant
                // to decay alike, and one straight line describes the whole signal.
                n.setDamping (0.0f);
                n.setBassDecay (1.0f);
                n.setPreDelay (0.0f);
            });
            // The gate could otherwise stop the engine in a quiet part of the tail and bend the
            // measured curve.
            node->tailGateEnabled = false;

            // A decay of 5 seconds gives 6.5 seconds of response. The fit ends at -35 dB, reached
            // after about 2.9 seconds, so cutting the response off hardly affects it.
            juce::AudioBuffer<float> response (2, (int) (48000.0 * (decay * 1.2 + 0.5)));
            response.clear();
            response.setSample (0, 0, 1.0f);
            response.setSample (1, 0, 1.0f);
            runBlocks (*node, response);

            const double rt60 = measureRt60 (response, 48000.0);
            // The tolerance is 30 percent, so a decay of 2 seconds may measure between 1.4 and
            // 2.6.
            EXPECT_NEAR (rt60, decay, 0.3 * decay);
        }
    }
}

TEST (AlgorithmicReverbNodeTest, ChannelTablesDecideWhichChannelsFeedAndReceiveTheWetSignal)
{
    // An impulse goes into fedChannel alone. With allSilent set, no channel may carry anything and
    // silentOutputs is not needed; otherwise only the listed channels have to be silent.
    struct Case
    {
        int channels;
        int fedChannel;
        std::vector<int> silentOutputs;
        bool allSilent;
    };

    const Case cases[] {
        { 3, 2, {}, true },         // channel 2 of three feeds nothing
        { 3, 0, { 2 }, false },     // and receives nothing
        { 6, 3, {}, true },         // channel 3 of six feeds nothing
        { 6, 0, { 3 }, false },     // and receives nothing
        { 1, 0, {}, false },        // mono: both engine inputs, left wet back
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.channels << " channels, fed on " << c.fedChannel);
        auto node = makePreparedNode (48000.0, c.channels, [] (auto& n) { n.setPreDelay (0.0f); });

        juce::AudioBuffer<float> buffer (c.channels, 8192);
        buffer.clear();
        buffer.setSample (c.fedChannel, 0, 1.0f);
        runBlocks (*node, buffer);

        for (int ch = 0; ch < c.channels; ++ch)
        {
            const bool expectSilent = c.allSilent || std::find (c.silentOutputs.begin(), c.silentOutputs.end(), ch) != c.silentOutputs.end();

            // Silence is checked as an exact zero, since a channel outside the tables must get
            // nothing at all, not merely a weak signal.
            if (expectSilent)
                EXPECT_EQ (peakOf (buffer, ch), 0.0f) << "channel " << ch;
            else
                EXPECT_GT (peakOf (buffer, ch), 1.0e-3f) << "channel " << ch;
        }
    }
}

// First checks that mix 0 returns the input bit for bit, then that a non-finite input sample acts
// like a zero at a partial mix.
TEST (AlgorithmicReverbNodeTest, MixZeroPassesTheInputAndPartialMixNeverPassesNonFiniteSamples)
{
    auto dryNode = makePreparedNode (48000.0, 2, [] (auto& n) { n.setDryWet (0.0f); });
    juce::AudioBuffer<float> input (2, blockSize);
    juce::Random random (9);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            input.setSample (ch, i, random.nextFloat() - 0.5f);

    juce::AudioBuffer<float> block;
    block.makeCopyOf (input);
    processBlock (*dryNode, block);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ (block.getSample (ch, i), input.getSample (ch, i));

    // At a partial mix, a NaN of the input comes out as a silent dry sample.
    auto withNaN = makePreparedNode (48000.0, 2, [] (auto& n) { n.setDryWet (0.5f); });
    // This node gets the same input with zeros in the two places where the other has NaN and
    // infinity. Equal outputs show that neither value entered the dry path or the engines.
    auto withZero = makePreparedNode (48000.0, 2, [] (auto& n) { n.setDryWet (0.5f); });
    juce::AudioBuffer<float> a, b;
    a.makeCopyOf (input);
    b.makeCopyOf (input);
    a.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
    a.setSample (1, 200, std::numeric_limits<float>::infinity());
    b.setSample (0, 100, 0.0f);
    b.setSample (1, 200, 0.0f);
    processBlock (*withNaN, a);
    processBlock (*withZero, b);

    // NaN compares unequal even to itself, so one that got through would fail here.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ (a.getSample (ch, i), b.getSample (ch, i)) << ch << " " << i;

    EXPECT_NE (a.getSample (0, 300), input.getSample (0, 300)) << "the block is mixed, not passed";
}

TEST (AlgorithmicReverbNodeTest, EmptyViewChangesNothingAndTheNextBlockTakesParameterChanges)
{
    auto node = makePreparedNode (48000.0);
    // Writing through the adapter goes past the setter, so the cached value keeps the default of
    // 2.0 until a block picks the change up.
    node->getParameterAdapter()->setParameterValue ("decay_time", 5.0f);

    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    // The view has two channels but no samples. Such a call must not count as the block that takes
    // over parameters.
    lumora::graph::AudioView empty (block.getArrayOfWritePointers(), 2, 0, 0);
    node->processPreparedBuffer (empty);
    EXPECT_EQ (node->getCachedParameter ("decay_time"), 2.0f);

    processBlock (*node, block);
    EXPECT_EQ (node->getCachedParameter ("decay_time"), 5.0f);
}

TEST (AlgorithmicReverbNodeTest, OutputPeaksDescribeTheLastBlock)
{
    // With mix 0 the output is the input, so the expected peaks can be written down directly. They
    // are magnitudes: -0.25 is reported as 0.25.
    auto node = makePreparedNode (48000.0, 2, [] (auto& n) { n.setDryWet (0.0f); });
    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    block.setSample (0, 3, -0.25f);
    block.setSample (1, 7, 0.5f);
    processBlock (*node, block);
    EXPECT_EQ (node->getOutputPeakLeft(), 0.25f);
    EXPECT_EQ (node->getOutputPeakRight(), 0.5f);

    // For a mono block the right peak repeats the left one. The 0.5 of the previous block must not
    // remain.
    juce::AudioBuffer<float> mono (1, blockSize);
    mono.clear();
    mono.setSample (0, 3, 0.125f);
    processBlock (*node, mono);
    EXPECT_EQ (node->getOutputPeakLeft(), 0.125f);
    EXPECT_EQ (node->getOutputPeakRight(), 0.125f);
}

// Runs the node as part of a graph and compares each processed block with a twin that gets the
// same audio through the direct entry.
TEST (AlgorithmicReverbNodeTest, GraphEntryReverberatesTheProcessedInputAndWaitsForAnUnprocessedOne)
{
    constexpr int frames = 256;
    juce::AudioBuffer<float> content (2, frames);
    content.clear();
    content.setSample (0, 0, 1.0f);
    content.setSample (1, 0, 0.5f);

    auto upstream = std::make_shared<lumora::test::FixedOutputNode> (content);
    LumoraAlgorithmicReverbNode node (5);
    node.updateChannelConfiguration (2, 2);
    node.setResolvedInputs ({ upstream.get() }, 1);

    lumora::graph::NodeGraph graph;
    upstream->initialise ({ 48000.0, frames, graph });
    node.initialise ({ 48000.0, frames, graph });

    auto twin = makePreparedNode (48000.0);

    // Each block begins by resetting the upstream node's processed state. Leaving out its process
    // call then makes it an input that is not ready.
    auto runGraphBlock = [&] (bool upstreamProcesses)
    {
        upstream->prepareForNextBlock();

        if (upstreamProcesses)
            static_cast<lumora::graph::Node&> (*upstream).process (frames, { 0, frames });

        node.prepareForNextBlock();
        node.process (frames, { 0, frames });
        return node.getProcessedOutput().audio;
    };

    // Each call moves the twin on by one block, so it may only be called for graph blocks in which
    // the node really reverberated. Otherwise the two would drift apart.
    auto expectSameAsTwin = [&] (const lumora::graph::AudioView& output)
    {
        juce::AudioBuffer<float> expected;
        expected.makeCopyOf (content);
        processBlock (*twin, expected);
        int mismatches = 0;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                mismatches += output.getSample (ch, i) != expected.getSample (ch, i) ? 1 : 0;

        EXPECT_EQ (mismatches, 0);
    };

    expectSameAsTwin (runGraphBlock (true));

    // An input that has not processed this block leaves the reverb where it was.
    const auto waiting = runGraphBlock (false);
    float waitingPeak = 0.0f;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            waitingPeak = std::max (waitingPeak, std::abs (waiting.getSample (ch, i)));

    EXPECT_EQ (waitingPeak, 0.0f);
    // The twin did not run during the waiting block. The outputs still match, so the node's tail
    // stood still as well instead of decaying meanwhile.
    expectSameAsTwin (runGraphBlock (true));
}

TEST (AlgorithmicReverbNodeTest, LoadedStateSelectsItsEngineWithTheNextBlock)
{
    LumoraAlgorithmicReverbNode source (3);
    source.setAlgorithm (Algorithm::Plate);
    source.setDecayTime (7.0f);
    const auto state = source.saveState();

    auto node = makePreparedNode (48000.0);
    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    processBlock (*node, block);
    ASSERT_FALSE (node->isPlateActive());

    // Loading changes the parameters, but the engine in use stays until a block runs.
    ASSERT_TRUE (node->loadState (state));
    EXPECT_FALSE (node->isPlateActive()) << "the engines change only where the blocks run";

    processBlock (*node, block);
    EXPECT_TRUE (node->isPlateActive());
    EXPECT_EQ (node->getCachedAlgorithm(), 2);
    EXPECT_NEAR (node->getCachedParameter ("decay_time"), 7.0f, 1.0e-4f);
}

TEST (AlgorithmicReverbNodeTest, ContinuousParametersAreBindableAndAlgorithmAndPreDelayAreNot)
{
    LumoraAlgorithmicReverbNode node (1);

    for (const char* id : { "decay_time", "damping", "diffusion", "width", "modulation", "bass_decay", "mix" })
    {
        const auto c = node.classifyParameter (id);
        EXPECT_EQ (c.bindability, LumoraNodes::MacroBindability::Bindable) << id;
        EXPECT_EQ (c.safety, LumoraNodes::MacroSafety::RtSafe) << id;
    }

    // An id the node does not know is classed like the two fixed parameters rather than reported
    // as bindable.
    for (const char* id : { "algorithm", "pre_delay", "unknown" })
        EXPECT_EQ (node.classifyParameter (id).bindability, LumoraNodes::MacroBindability::NotBindable) << id;

    // The node's hash moves with its parameters and differs from the plain audio node's.
    const auto before = node.computeParameterHash();
    // The qualified call skips the override and takes the base class's hash of the same object, so
    // a difference has to come from what the reverb node adds.
    EXPECT_NE (before, node.LumoraNodes::LumoraAudioNode::computeParameterHash());
    node.setDecayTime (9.0f);
    EXPECT_NE (node.computeParameterHash(), before);
}
