/*
 * Checks LumoraSummingNode, which holds the gain, pan, mute and solo settings of up to 16 inputs
 * and offers them as tables of linear factors. The node does not sum audio in these tests:
 * SummingAdapterDouble refreshes the tables at the start of each block, reads them and mixes plain
 * buffers through ramps. SummingFixture ties the two together by adding inputs, preparing the node
 * and running the adapter until its ramps have settled. Further tests cover the spreading of pans,
 * saved state, table storage that stays in place while another thread reads it, and an audio path
 * free of allocations.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"

#include <array>
#include <atomic>
#include <cmath>
#include <thread>

using LumoraNodes::LumoraSummingNode;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

/** A graph node that only stands for a connected input. */
class StandInInput : public lumora::graph::Node
{
public:
    lumora::graph::NodeProperties getNodeProperties() override { return { true, false, 2, 0, 1 }; }
    void process (ProcessContext&) override {}
};

/** The summing adapter of the unified graph, written from its contract with the
    node: per-input gain, left and right ramps, an auto-gain and an output-gain
    ramp, all linear over floor(0.02 × rate) samples; solo before mute; at most
    16 inputs; channel c of an input onto output channel c (0 by gain × left,
    the rest by gain × right). Inputs are plain buffers; null is an empty entry. */
class SummingAdapterDouble
{
public:
    // The list holds plain pointers, so the buffers must outlive the adapter. Position i in the
    // list is matched with input i of the node's tables.
    SummingAdapterDouble (std::shared_ptr<LumoraSummingNode> summingNode, std::vector<const juce::AudioBuffer<float>*> inputList)
        : node (std::move (summingNode)), inputs (std::move (inputList))
    {
    }

    // Must run before process. It sets the ramp length and places the ramps on the node's present
    // values, so that the first block starts there instead of gliding up from a default.
    void prepare (double sampleRate)
    {
        // The lower limit of 1 keeps setTarget from dividing by zero: a rate of 40 would give
        // floor (0.8) = 0. At 48000 the length is 960 samples.
        rampLength = juce::jmax (1, (int) std::floor (0.02 * sampleRate));

        for (int i = 0; i < LumoraSummingNode::maxInputs; ++i)
        {
            gain[(size_t) i].reset (node->getInputLinearGain (i));
            left[(size_t) i].reset (node->getInputLeftGain (i));
            right[(size_t) i].reset (node->getInputRightGain (i));
        }

        // The number of heard inputs is known only once a block has been summed, so auto-gain
        // starts at unity and glides from there during the first block.
        autoGain.reset (1.0f);
        outputGain.reset (node->getOutputGainLinear());
    }

    void process (juce::AudioBuffer<float>& output) noexcept
    {
        // Inputs are added onto the output, so the previous block has to be cleared first. Because
        // it comes before the early return, an empty input list gives silence.
        output.clear();

        if (node == nullptr || inputs.empty())
            return;

        // The refresh comes before solo, mute and gains are read, so that the block works with the
        // current settings.
        node->updateParametersFromCache();

        const int numSamples = output.getNumSamples();
        // Read once per block, so that all inputs are judged by the same rule even if a solo
        // changes meanwhile.
        const bool soloActive = node->isAnySoloActive();
        int heard = 0;

        for (int i = 0; i < juce::jmin ((int) inputs.size(), LumoraSummingNode::maxInputs); ++i)
        {
            const auto* input = inputs[(size_t) i];
            auto& g = gain[(size_t) i];
            auto& l = left[(size_t) i];
            auto& r = right[(size_t) i];

            // An empty entry neither moves its ramps nor counts as heard.
            if (input == nullptr)
                continue;

            // While any solo is active, mute is not looked at: an input that is both muted and
            // soloed is heard, and one that is merely unmuted is not.
            const bool included = soloActive ? node->isInputSoloed (i) : ! node->isInputMuted (i);

            if (! included)
            {
                // A left-out input keeps moving towards the targets it already had, but gets no
                // new ones. A gain changed while it is muted starts its glide when the input is
                // next included.
                g.advance (numSamples);
                l.advance (numSamples);
                r.advance (numSamples);
                continue;
            }

            g.setTarget (node->getInputLinearGain (i), rampLength);
            l.setTarget (node->getInputLeftGain (i), rampLength);
            r.setTarget (node->getInputRightGain (i), rampLength);

            // The smaller count wins, so an input with fewer channels or samples adds what it has
            // and nothing is read past its end. A mono input reaches output channel 0 only.
            const int channels = juce::jmin (input->getNumChannels(), output.getNumChannels());
            const int frames = juce::jmin (input->getNumSamples(), numSamples);

            for (int s = 0; s < numSamples; ++s)
            {
                // Drawn before the length check, so the ramps move through the whole block even
                // when the input is shorter. An input of 100 samples in a block of 512 still
                // advances them by 512 steps.
                const float gs = g.next(), ls = l.next(), rs = r.next();

                if (s >= frames)
                    continue;

                for (int ch = 0; ch < channels; ++ch)
                    output.addSample (ch, s, input->getSample (ch, s) * gs * (ch == 0 ? ls : rs));
            }

            // This counts inputs that delivered samples, whatever their level: a buffer full of
            // zeros counts, one without channels or samples does not.
            if (channels > 0 && frames > 0)
                ++heard;
        }

        // One heard input, or none, keeps unity; four give 1 / sqrt (4) = 0.5. The target can be
        // set only here, after the loop has finished counting.
        autoGain.setTarget (node->isAutoGainOn() && heard > 1 ? 1.0f / std::sqrt ((float) heard) : 1.0f, rampLength);
        outputGain.setTarget (node->getOutputGainLinear(), rampLength);

        for (int s = 0; s < numSamples; ++s)
        {
            const float factor = autoGain.next() * outputGain.next();

            // At a settled factor of exactly 1 the sum is left untouched.
            if (factor != 1.0f)
                for (int ch = 0; ch < output.getNumChannels(); ++ch)
                    output.setSample (ch, s, output.getSample (ch, s) * factor);
        }
    }

private:
    // A linear glide from current to target. When remaining is 0, current equals target and next
    // keeps returning it.
    struct Ramp
    {
        float current = 1.0f, target = 1.0f, step = 0.0f;
        int remaining = 0;

        // Jumps to the value and drops any glide in progress.
        void reset (float value) noexcept { current = target = value; step = 0.0f; remaining = 0; }

        void setTarget (float value, int length) noexcept
        {
            // Compares with the target, not with the current value, because process calls this for
            // every block. Otherwise an unchanged value would restart the 960-sample glide every
            // 512 samples and the target would never be reached.
            if (std::abs (value - target) <= std::numeric_limits<float>::epsilon() * juce::jmax (1.0f, std::abs (value)))
                return;

            target = value;
            remaining = length;
            // The step starts from the value reached so far, so a change in the middle of a glide
            // continues without a jump.
            step = (target - current) / (float) length;
        }

        float next() noexcept
        {
            // The first condition already counts down, whichever branch follows. Going from 0 to 1
            // over 4 samples returns 0.25, 0.5 and 0.75, and then the target itself, so rounding
            // errors in the steps do not remain in the final value.
            if (remaining > 0 && --remaining == 0)
                current = target;
            else if (remaining > 0)
                current += step;

            return current;
        }

        // Steps sample by sample, so that a left-out input's ramp ends up exactly where repeated
        // calls of next would have taken it.
        void advance (int samples) noexcept
        {
            for (int s = 0; s < samples; ++s)
                next();
        }
    };

    std::shared_ptr<LumoraSummingNode> node;
    std::vector<const juce::AudioBuffer<float>*> inputs;
    int rampLength = 1;
    std::array<Ramp, LumoraSummingNode::maxInputs> gain {}, left {}, right {};
    Ramp autoGain, outputGain;
};

/** Input k carries 0.1 × (k + 1) on the left and 0.05 × (k + 1) on the right. */
std::vector<juce::AudioBuffer<float>> makeInputs (int count)
{
    std::vector<juce::AudioBuffer<float>> buffers;

    // The samples are constant, so once the ramps have settled one sample of the output stands for
    // the whole block.
    for (int k = 0; k < count; ++k)
    {
        juce::AudioBuffer<float> buffer (2, testBlock);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.1f * (float) (k + 1), testBlock);
        juce::FloatVectorOperations::fill (buffer.getWritePointer (1), 0.05f * (float) (k + 1), testBlock);
        buffers.push_back (std::move (buffer));
    }

    return buffers;
}

/** A node fed by `count` inputs through addInput and prepared, with its stand-in inputs. */
struct SummingFixture
{
    explicit SummingFixture (int count) : buffers (makeInputs (count)), standIns ((size_t) count)
    {
        for (auto& input : standIns)
            node->addInput (&input);

        node->performCommonPreparation (testRate, testBlock);
    }

    /** Runs the adapter for 4 blocks (past every ramp) and returns the last block. */
    juce::AudioBuffer<float> settledOutput()
    {
        std::vector<const juce::AudioBuffer<float>*> list;

        for (auto& buffer : buffers)
            list.push_back (&buffer);

        // Each call builds a new adapter, so two results from the same node differ only by the
        // settings changed between them and not by ramps left over from the first.
        SummingAdapterDouble adapter (node, list);
        adapter.prepare (testRate);
        juce::AudioBuffer<float> output (2, testBlock);

        // The ramps take 960 samples and four blocks run 2048. As process clears the output each
        // time, only the last, steady block is returned.
        for (int block = 0; block < 4; ++block)
            adapter.process (output);

        return output;
    }

    std::shared_ptr<LumoraSummingNode> node = std::make_shared<LumoraSummingNode> (5);
    std::vector<juce::AudioBuffer<float>> buffers;
    std::vector<StandInInput> standIns;
};

// Reads the parameter itself in its own units, such as -100 to 100 for a pan, and not the linear
// factors in the tables.
float parameter (const LumoraSummingNode& node, const juce::String& id)
{
    return node.getParameterAdapter()->getParameterValue (id);
}
} // namespace

TEST (SummingNodeTests, NewNodeHasItsParametersAtTheDefaultsAndDescribesItself)
{
    LumoraSummingNode node (3);

    // Gain, pan, mute and solo for 16 inputs make 64 parameters; autoGain and outputGain bring
    // them to 66.
    EXPECT_EQ (node.getParameterAdapter()->valueTreeState.processor.getParameters().size(), 66);
    EXPECT_FALSE (node.hasMix());
    EXPECT_FLOAT_EQ (node.getOutputGainLinear(), 1.0f);
    EXPECT_FALSE (node.isAnySoloActive());
    // The table stays empty until the node is prepared.
    EXPECT_EQ (node.getTableLength(), 0);
    // Ids count inputs from 0 and display names from 1, so input15 is shown as Input 16.
    EXPECT_EQ (node.getParameterAdapter()->valueTreeState.getParameter ("input15Solo")->getName (32), juce::String ("Input 16 Solo"));

    const auto data = node.getCustomData();
    EXPECT_EQ ((int) data["schemaVersion"], 1);
    EXPECT_EQ (data["category"].toString(), juce::String ("Analysis/Utility"));
    EXPECT_EQ (data["mixingMode"].toString(), juce::String ("Summing"));
    EXPECT_EQ ((int) data["maxInputs"], 16);
    EXPECT_EQ ((int) data["activeInputs"], 0);
    EXPECT_FALSE ((bool) data["autoGainEnabled"]);
    EXPECT_DOUBLE_EQ ((double) data["outputGainDb"], 0.0);
    EXPECT_TRUE ((bool) data["supportsSolo"]);
    EXPECT_TRUE ((bool) data["supportsMute"]);

    node.setInputGain (0, -6.0f);
    // An input's gain must not leak into the reported output gain.
    EXPECT_NEAR ((double) node.getCustomData()["outputGainDb"], 0.0, 1e-9);
    StandInInput input;
    node.addInput (&input);
    EXPECT_EQ ((int) node.getCustomData()["activeInputs"], 1);
}

TEST (SummingNodeTests, RefreshTurnsGainsAndPansIntoTableEntries)
{
    LumoraSummingNode node (1);
    node.performCommonPreparation (testRate, testBlock);
    ASSERT_EQ (node.getTableLength(), 16) << "no inputs: the full table";

    node.setInputGain (0, -6.0f);
    node.setInputGain (1, -3.0f);
    node.setInputPan (2, -100.0f);
    node.setInputPan (3, 100.0f);
    node.setInputPan (4, -50.0f);
    // Valid indices are 0 to 15, so this call and the next one must have no effect on the table.
    node.setInputGain (16, -20.0f);
    node.setInputGain (-1, -20.0f);
    node.updateParametersFromCache();

    // Decibels become linear factors as 10^(dB / 20): -6 gives about 0.501 and -3 about 0.708.
    EXPECT_NEAR (node.getInputLinearGain (0), 0.501f, 1e-3f);
    EXPECT_NEAR (node.getInputLinearGain (1), 0.708f, 1e-3f);
    EXPECT_FLOAT_EQ (node.getInputLinearGain (5), 1.0f);

    struct PanCase { int index; float leftGain, rightGain; };

    // The side panned towards stays at unity and the other one falls in proportion: -50 leaves the
    // right at 0.5. The centre gives 1 on both sides, with no centre attenuation.
    for (const auto c : { PanCase { 2, 1.0f, 0.0f }, PanCase { 3, 0.0f, 1.0f }, PanCase { 4, 1.0f, 0.5f }, PanCase { 5, 1.0f, 1.0f } })
    {
        EXPECT_FLOAT_EQ (node.getInputLeftGain (c.index), c.leftGain) << c.index;
        EXPECT_FLOAT_EQ (node.getInputRightGain (c.index), c.rightGain) << c.index;
    }
}

TEST (SummingNodeTests, AutoGainScalesTheSumByTheNumberOfHeardInputs)
{
    struct Case
    {
        int inputs;
        std::vector<int> mutedInputs;
        float expectedScale;
    };

    // The scale follows the inputs heard, not those connected: four inputs with two muted give 1 /
    // sqrt (2), and two with one muted stay at unity.
    const Case cases[] = {
        { 4, {}, 0.5f },
        { 4, { 1, 3 }, 1.0f / std::sqrt (2.0f) },
        { 2, { 0 }, 1.0f },
        { 1, {}, 1.0f },
    };

    for (const auto& c : cases)
    {
        SummingFixture fixture (c.inputs);

        for (int i : c.mutedInputs)
            fixture.node->setInputMute (i, true);

        // Taken with the mutes already set and auto-gain still off, so the ratio of the two
        // results is the auto-gain factor alone.
        const auto reference = fixture.settledOutput();
        fixture.node->getParameterAdapter()->setParameterValue ("autoGain", 1.0f);
        const auto scaled = fixture.settledOutput();

        // A spread input may be silent on one side; the other carries the sum.
        ASSERT_GT (reference.getMagnitude (testBlock - 1, 1), 0.01f) << c.inputs;

        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (scaled.getSample (ch, testBlock - 1), reference.getSample (ch, testBlock - 1) * c.expectedScale, 1e-5f) << c.inputs;
    }
}

TEST (SummingNodeTests, OutputGainScalesTheSum)
{
    SummingFixture fixture (2);
    const auto reference = fixture.settledOutput();

    fixture.node->getParameterAdapter()->setParameterValue ("outputGain", -2.0f);
    const auto scaled = fixture.settledOutput();

    // Dividing is possible on both channels because the spread puts input 0 fully left and input 1
    // fully right, leaving 0.1 on each side. The ratio is 10^(-2 / 20), about 0.794.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_NEAR (scaled.getSample (ch, testBlock - 1) / reference.getSample (ch, testBlock - 1), 0.794f, 1e-3f);
}

TEST (SummingNodeTests, AMutedAndSoloedInputIsTheOnlyOneHeard)
{
    SummingFixture fixture (2);
    fixture.node->setInputGain (0, -12.0f);
    fixture.node->setInputMute (0, true);
    fixture.node->setInputSolo (0, true);
    // The spread had put input 0 at -100, where its right gain is 0. At 0.5 the right side is back
    // at unity and the left is only slightly lowered, so both channels can be measured.
    fixture.node->setInputPan (0, 0.5f);

    const auto output = fixture.settledOutput();
    // The -12 dB set above as a linear factor: 10^(-12 / 20), about 0.251.
    const float expected = std::pow (10.0f, -0.6f);

    EXPECT_TRUE (fixture.node->isAnySoloActive());
    EXPECT_NEAR (output.getSample (0, testBlock - 1), 0.1f * expected * fixture.node->getInputLeftGain (0), 1e-5f);
    EXPECT_NEAR (output.getSample (1, testBlock - 1), 0.05f * expected, 1e-5f) << "only input 0's right channel";

    // With no solo left, mute applies again: input 0 drops out and input 1 supplies 0.05 × 2 = 0.1
    // on the right.
    fixture.node->setInputSolo (0, false);
    const auto unsoloed = fixture.settledOutput();
    EXPECT_NEAR (unsoloed.getSample (1, testBlock - 1), 0.1f * fixture.node->getInputRightGain (1), 1e-5f) << "now input 0 is muted";
}

TEST (SummingNodeTests, FreshCentredInputsAreSpreadWhenPrepared)
{
    struct Case
    {
        int inputs;
        std::vector<float> expectedPans;
    };

    // Several inputs are spaced evenly from -100 to 100, in steps of 200 / (count - 1), which is
    // 50 for five. A single input stays in the centre.
    const Case cases[] = {
        { 1, { 0.0f } },
        { 2, { -100.0f, 100.0f } },
        { 3, { -100.0f, 0.0f, 100.0f } },
        { 5, { -100.0f, -50.0f, 0.0f, 50.0f, 100.0f } },
    };

    for (const auto& c : cases)
    {
        SummingFixture fixture (c.inputs);
        EXPECT_EQ (fixture.node->getEstablishedPanCount(), (unsigned int) c.inputs);

        for (int i = 0; i < c.inputs; ++i)
        {
            const float pan = c.expectedPans[(size_t) i];
            EXPECT_NEAR (parameter (*fixture.node, LumoraSummingNode::panId (i)), pan, 1e-3f) << c.inputs << " inputs, input " << i;
            // The test calls no refresh, so the tables must already match the spread pans when
            // preparation is done.
            EXPECT_FLOAT_EQ (fixture.node->getInputLeftGain (i), LumoraSummingNode::panFactors (pan).first);
            EXPECT_FLOAT_EQ (fixture.node->getInputRightGain (i), LumoraSummingNode::panFactors (pan).second);
        }
    }
}

TEST (SummingNodeTests, AThirdInputAfterAnEstablishedSpreadStaysCentred)
{
    SummingFixture fixture (2);
    fixture.node->setInputPan (0, -100.0f);
    fixture.node->setInputPan (1, 30.0f);

    StandInInput third;
    fixture.node->addInput (&third);

    // Spreading all three again would give -100, 0 and 100, so the 30 of input 1 shows that
    // established pans were left alone.
    EXPECT_NEAR (parameter (*fixture.node, "input0Pan"), -100.0f, 1e-3f);
    EXPECT_NEAR (parameter (*fixture.node, "input1Pan"), 30.0f, 1e-3f);
    EXPECT_NEAR (parameter (*fixture.node, "input2Pan"), 0.0f, 1e-3f);
    EXPECT_EQ (fixture.node->getEstablishedPanCount(), 3u);
}

TEST (SummingNodeTests, SavedInputsAreStoredAndAStoredCountOfFortyRestoresSixteen)
{
    SummingFixture fixture (2);
    fixture.node->setInputGain (1, -9.0f);
    fixture.node->setInputSolo (1, true);

    const auto saved = fixture.node->saveState();
    EXPECT_EQ ((int) saved.getProperty ("storedInputCount"), 2);
    EXPECT_NEAR ((double) saved.getProperty ("input1Gain"), -9.0, 1e-4);
    EXPECT_TRUE ((bool) saved.getProperty ("input1Solo"));
    EXPECT_TRUE (saved.hasProperty ("input0Pan"));
    // Only the two added inputs are written, so nothing may appear for input 2.
    EXPECT_FALSE (saved.hasProperty ("input2Gain"));

    LumoraSummingNode graphConnected (9);
    // No input was added to this node through addInput, so it stores a count of 0.
    EXPECT_EQ ((int) graphConnected.saveState().getProperty ("storedInputCount"), 0);

    auto tree = graphConnected.saveState();
    // The count exceeds the 16 inputs a node can hold, and values are supplied for 18. Inputs 16
    // and 17 have no slot and must not disturb the load.
    tree.setProperty ("storedInputCount", 40, nullptr);

    for (int i = 0; i < 18; ++i)
    {
        // Each input gets a different gain, 0 down to -17, so a value restored to the wrong input
        // would show.
        tree.setProperty ("input" + juce::String (i) + "Gain", -(double) i, nullptr);
        tree.setProperty ("input" + juce::String (i) + "Pan", 10.0, nullptr);
    }

    LumoraSummingNode target (10);
    ASSERT_TRUE (target.loadState (tree));

    for (int i = 0; i < 16; ++i)
    {
        EXPECT_NEAR (parameter (target, LumoraSummingNode::gainId (i)), -(float) i, 1e-4f) << i;
        EXPECT_NEAR (parameter (target, LumoraSummingNode::panId (i)), 10.0f, 1e-4f) << i;
    }

    EXPECT_EQ (target.getEstablishedPanCount(), 16u) << "restored pans are established";
}

TEST (SummingNodeTests, TheTablesNeverMoveWhileInputsAreAddedAndTheNodePrepared)
{
    LumoraSummingNode node (1);
    // Taken before the first preparation, so the table's first filling may not move the storage
    // either.
    const void* storage = node.getTableStorageAddress();
    // Four more than the table can hold, so the additions also run past its limit.
    std::vector<StandInInput> inputs (20);

    node.performCommonPreparation (testRate, testBlock);

    for (auto& input : inputs)
    {
        node.addInput (&input);
        node.performCommonPreparation (testRate, testBlock);
        ASSERT_EQ (node.getTableStorageAddress(), storage);
        ASSERT_LE (node.getTableLength(), LumoraSummingNode::tableCapacity);
    }

    // All 20 additions are counted, while the table stops at 16 entries.
    EXPECT_EQ (node.getNumAddedInputs(), 20);
    EXPECT_EQ (node.getTableLength(), 16);
    EXPECT_FLOAT_EQ (node.getInputLinearGain (16), 1.0f) << "beyond the table: unity";
    EXPECT_FALSE (node.isInputMuted (16));
}

TEST (SummingNodeTests, AnAdapterMayReadWhileTheMessageThreadAddsInputsAndPrepares)
{
    auto node = std::make_shared<LumoraSummingNode> (1);
    node->performCommonPreparation (testRate, testBlock);

    std::atomic<bool> stop { false };
    // Rises at the end of each complete pass, which lets the main thread tell how far the reader
    // has come.
    std::atomic<int> readerPasses { 0 };
    std::atomic<float> checksum { 0.0f };

    std::thread reader ([&]
    {
        while (! stop.load())
        {
            // The reader follows the adapter's order: refresh first, then read gains, pans, mutes
            // and solos for all 16 inputs, even while the table is being changed.
            node->updateParametersFromCache();
            float sum = node->getOutputGainLinear();

            for (int i = 0; i < LumoraSummingNode::maxInputs; ++i)
                sum += node->getInputLinearGain (i) * node->getInputLeftGain (i) * node->getInputRightGain (i)
                       + (node->isInputMuted (i) ? 1.0f : 0.0f) + (node->isInputSoloed (i) ? 1.0f : 0.0f);

            checksum.store (sum);
            readerPasses.fetch_add (1);
        }
    });

    // Each change waits until the reader has run a pass over it.
    auto waitForReader = [&readerPasses] (int after)
    {
        while (readerPasses.load() <= after)
            std::this_thread::yield();
    };

    std::vector<StandInInput> inputs (18);

    for (size_t k = 0; k < inputs.size(); ++k)
    {
        // Taken before the change. If it reads 10, pass 11 may already be under way, so the wait
        // lasts until the count is 12, a pass that surely began after this point.
        const int before = readerPasses.load();
        node->addInput (&inputs[k]);
        // There are 18 inputs, so the index wraps round and the last two set inputs 0 and 1 again.
        node->setInputGain ((int) k % 16, -3.0f);
        node->performCommonPreparation (testRate, testBlock);
        waitForReader (before + 1);
    }

    stop.store (true);
    // The reader uses locals by reference, so it must have ended before they are destroyed.
    reader.join();

    // Each of the 18 rounds waited for at least two further passes, so the count is well above 18.
    EXPECT_GT (readerPasses.load(), (int) inputs.size());
    EXPECT_TRUE (std::isfinite (checksum.load()));
    EXPECT_EQ (node->getTableLength(), 16);
}

TEST (SummingNodeTests, TheAudioPathAllocatesNothing)
{
    SummingFixture fixture (3);
    // Of three spread inputs, input 1 is the one in the centre, so its signal reaches the left
    // channel that is checked at the end.
    fixture.node->setInputSolo (1, true);
    fixture.node->getParameterAdapter()->setParameterValue ("autoGain", 1.0f);

    std::vector<const juce::AudioBuffer<float>*> list;

    for (auto& buffer : fixture.buffers)
        list.push_back (&buffer);

    SummingAdapterDouble adapter (fixture.node, list);
    adapter.prepare (testRate);
    juce::AudioBuffer<float> output (2, testBlock);

    std::size_t allocations = 0;
    {
        // The list, adapter and output already exist here, so only the refresh and the processing
        // are counted.
        lumora::test::ScopedAllocationCounter counter;

        for (int block = 0; block < 4; ++block)
        {
            fixture.node->updateParametersFromCache();
            adapter.process (output);
        }

        // Copied out before the counter's scope closes, which keeps the assertions below out of
        // the count.
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0u);
    EXPECT_GT (std::abs (output.getSample (0, 0)), 0.0f) << "the soloed input was summed";
}
