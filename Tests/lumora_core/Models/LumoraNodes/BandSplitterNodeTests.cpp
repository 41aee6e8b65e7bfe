/*
 * Exercises the band splitter node through its public methods: channel layout, crossover
 * reporting, saved state, undoable edits, the output-change callback and the audio. Edits are
 * checked in the node's parameter adapter and in its processing core, since a change has to reach
 * both. Nodes built directly have no graph and apply edits at once; SplitterInGraph adds a graph,
 * an undo host and a lifecycle controller, and there the same calls become actions. The audio
 * tests use a single block that carries the input in and the band outputs out.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"
#include "Support/LumoraTestSupport.h"
#include "Support/NodeTestRunners.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterNode.h"
#include "lumora_core/Models/RenderLifecycleController.h"
#include "lumora_core/utils/IUndoHost.h"

#include <cmath>
#include <vector>

using LumoraNodes::LumoraBandSplitterNode;
using lumora::test::processAsGraphEntry;

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

/** An undo host over a JUCE undo manager, as the application has one. */
class UndoManagerHost final : public lumora::IUndoHost
{
public:
    void beginTransaction (const juce::String& name) override { manager.beginNewTransaction (name); }

    // Runs the change at once and drops the undo callback, so nothing enters the manager's history
    // and performCount stays as it was.
    void recordAction (const juce::String&, std::function<void()> doCallback, std::function<void()>) override
    {
        doCallback();
    }

    // A non-empty name opens a new transaction before the action runs. An empty name adds the
    // action to the current transaction, which is what lets two successive edits merge in
    // ActionsOnOneCrossoverCoalesce. The JUCE manager takes ownership of the action.
    bool perform (juce::UndoableAction* action, const juce::String& name) override
    {
        if (name.isNotEmpty())
            manager.beginNewTransaction (name);

        // Counted before the result is known, so a refused action counts too. Undo and redo leave
        // the number alone, which lets tests tell an undoable edit from a direct one.
        ++performCount;
        return manager.perform (action);
    }

    bool undo() override { return manager.undo(); }
    bool redo() override { return manager.redo(); }
    bool undoCurrentTransactionOnly() override { return manager.undoCurrentTransactionOnly(); }
    bool canUndo() const override { return manager.canUndo(); }
    bool canRedo() const override { return manager.canRedo(); }
    void clearUndoHistory() override { manager.clearUndoHistory(); }

    juce::UndoManager manager;
    int performCount = 0;
};

/** A graph with an undo history and a render lifecycle controller, holding one splitter. */
struct SplitterInGraph
{
    // The controller is attached before the splitter is added, yet tests expect a change count of
    // 0 after setup, so adding a node must not raise it. The cast gives null if the graph returns
    // another kind of node.
    SplitterInGraph()
    {
        graph.setRenderLifecycleController (&controller);
        id = graph.addNode ("BandSplitter", "Band Splitter", {});
        splitter = dynamic_cast<LumoraBandSplitterNode*> (graph.getUnifiedNode (id));
    }

    // Declaration order matters: the graph is constructed from the host, and members are destroyed
    // in reverse, so the graph goes while the host and controller it was given still exist.
    UndoManagerHost host;
    RenderLifecycleController controller;
    LumoraNodeGraph graph { host, nullptr };
    NodeID id = 0;
    LumoraBandSplitterNode* splitter = nullptr;
};

// Reads the node's own parameter value. Tests compare it with the core's getParameter to see that
// both copies agree.
float parameter (const LumoraBandSplitterNode& node, const juce::String& id)
{
    return node.getParameterAdapter()->getParameterValue (id);
}

// Sets the band count first, one more than the number of frequencies, then writes them to
// crossover0, crossover1 and so on in the order given. They are not sorted here, so { 3000, 500,
// 8000 } gives 4 bands with crossover1 at 500 Hz.
void setCrossovers (LumoraBandSplitterNode& node, const std::vector<float>& frequencies)
{
    node.setNumBands ((int) frequencies.size() + 1);

    for (size_t k = 0; k < frequencies.size(); ++k)
        node.setParameterValue ("crossover" + juce::String ((int) k), frequencies[k]);
}

// Uses a factor of 10 because the argument is a ratio of energies, not amplitudes: a ratio of 2 is
// about 3 dB.
double toDb (double ratio)
{
    return 10.0 * std::log10 (ratio);
}
} // namespace

//==============================================================================
TEST (BandSplitterNodeTests, OutputsAndPinNamesFollowInputsAndBands)
{
    LumoraBandSplitterNode node (7, 2);
    ASSERT_EQ (node.getNumBands(), 3);
    EXPECT_EQ (node.getNumInputChannels(), 2);
    EXPECT_EQ (node.getNumOutputChannels(), 6);
    EXPECT_EQ (node.getNodeProperties().numberOfChannels, 6);

    // Outputs are grouped by band, so with two inputs channel 4 belongs to band index 4 / 2 = 2,
    // named "Band 3". The seventh entry asks for channel 6, one past the end, which must give an
    // empty name.
    const juce::StringArray expected { "Band 1", "Band 1", "Band 2", "Band 2", "Band 3", "Band 3", "" };

    for (int channel = 0; channel < expected.size(); ++channel)
        EXPECT_EQ (node.getOutputPinName (channel), expected[channel]) << channel;

    EXPECT_EQ (node.getOutputPinName (-1), "");

    node.updateChannelConfiguration (1, 1);
    node.setNumBands (4);
    EXPECT_EQ (node.getNumOutputChannels(), 4);
    EXPECT_EQ (node.getOutputPinName (3), "Band 4");
    EXPECT_EQ (node.getOutputPinName (4), "");
}

TEST (BandSplitterNodeTests, BandCountAndInputCountAreLimited)
{
    struct Case
    {
        int requestedBands;
        int bands;
    };

    // Requests are limited to 2..8 bands: 1 and -3 become 2, 9 becomes 8. With two inputs, the
    // request for 9 therefore yields 16 outputs.
    for (const auto c : { Case { 1, 2 }, Case { 9, 8 }, Case { 5, 5 }, Case { -3, 2 } })
    {
        LumoraBandSplitterNode node (7, 2);
        node.setNumBands (c.requestedBands);
        EXPECT_EQ (node.getNumBands(), c.bands) << c.requestedBands;
        EXPECT_EQ (node.getNumOutputChannels(), 2 * c.bands) << c.requestedBands;
        EXPECT_EQ (node.getProcessingCore()->getNumBands(), c.bands) << "the core follows at once";
    }

    LumoraBandSplitterNode node (7, 2);

    // The node limits the input count to 1..8, so 12 becomes 8 and 0 becomes 1. The core on its
    // own ignores counts outside that range, so the node has to limit the number first for both to
    // agree.
    for (const auto& [requested, inputs] : { std::pair { 12, 8 }, std::pair { 0, 1 }, std::pair { 3, 3 } })
    {
        node.updateChannelConfiguration (requested, requested);
        EXPECT_EQ (node.getNumInputChannels(), inputs) << requested;
        EXPECT_EQ (node.getProcessingCore()->getResolvedInputChannelCount(), inputs) << requested;
    }
}

TEST (BandSplitterNodeTests, CrossoversAreReportedSortedLimitedAndSpaced)
{
    struct Case
    {
        std::vector<float> crossovers;
        double preparedRate; // 0: not prepared
        std::vector<float> sorted;
    };

    // Neighbours must differ by a factor of at least 1.26, so 1100 Hz after 1000 Hz is reported as
    // 1260 Hz and the second 3000 Hz as 3780 Hz. Once prepared, 0.45 of the sample rate is the
    // ceiling: 22050 gives 9922.5 Hz, while at 44100 the ceiling of 19845 Hz leaves 14000 Hz
    // alone. An unprepared node has no such ceiling.
    const Case cases[] = {
        { { 1000.0f, 1100.0f, 5000.0f }, 0.0, { 1000.0f, 1260.0f, 5000.0f } },
        { { 5000.0f, 1000.0f, 1100.0f }, 48000.0, { 1000.0f, 1260.0f, 5000.0f } },
        { { 14000.0f }, 22050.0, { 9922.5f } },
        { { 14000.0f }, 44100.0, { 14000.0f } },
        { { 14000.0f }, 0.0, { 14000.0f } },
        { { 3000.0f, 3000.0f }, 48000.0, { 3000.0f, 3780.0f } },
    };

    for (const auto& c : cases)
    {
        LumoraBandSplitterNode node (7, 2);
        setCrossovers (node, c.crossovers);

        if (c.preparedRate > 0.0)
            node.performCommonPreparation (c.preparedRate, blockSize);

        const auto trace = juce::String (c.crossovers.front()) + " at " + juce::String (c.preparedRate);

        for (size_t k = 0; k < c.sorted.size(); ++k)
            EXPECT_FLOAT_EQ (node.getCrossoverFrequency ((int) k), c.sorted[k]) << trace << " position " << k;

        // One past the last active crossover reports 0, even though the parameter with that number
        // still holds a value.
        EXPECT_EQ (node.getCrossoverFrequency ((int) c.sorted.size()), 0.0f) << trace;
        EXPECT_EQ (node.getCrossoverFrequency (-1), 0.0f) << trace;
    }
}

TEST (BandSplitterNodeTests, SortedPositionsMapToTheirParameters)
{
    LumoraBandSplitterNode node (7, 2);

    setCrossovers (node, { 3000.0f, 500.0f, 8000.0f });
    // Sorting 3000, 500, 8000 puts 500 Hz first, so position 0 maps to parameter 1 and position 1
    // to parameter 0. A caller that edits by sorted position needs this mapping to change the
    // right parameter.
    EXPECT_EQ (node.getParamIndexForSortedCrossover (0), 1);
    EXPECT_EQ (node.getParamIndexForSortedCrossover (1), 0);
    EXPECT_EQ (node.getParamIndexForSortedCrossover (2), 2);
    EXPECT_EQ (node.getParamIndexForSortedCrossover (3), 3) << "outside: unchanged";
    EXPECT_EQ (node.getParamIndexForSortedCrossover (-2), -2);

    // Two frequencies also cut the node back to three bands, so just crossover0 and crossover1
    // take part in the sort.
    setCrossovers (node, { 700.0f, 700.0f });
    EXPECT_EQ (node.getParamIndexForSortedCrossover (0), 0) << "ties go to the lower index";
    EXPECT_EQ (node.getParamIndexForSortedCrossover (1), 1);
}

TEST (BandSplitterNodeTests, SavedCountsLoadLimited)
{
    LumoraBandSplitterNode original (7, 3);
    original.setNumBands (5);
    original.setParameterValue ("crossover2", 2500.0f);

    const auto saved = original.saveState();
    EXPECT_EQ ((int) saved.getProperty ("numBands"), 5);
    EXPECT_EQ ((int) saved.getProperty ("numInputChannels"), 3);

    {
        // Built with 2 inputs and the default band count, so the 3 inputs, 5 bands and 3 * 5 = 15
        // outputs can come from the loaded state alone.
        LumoraBandSplitterNode restored (7, 2);
        ASSERT_TRUE (restored.loadState (saved));
        EXPECT_EQ (restored.getNumBands(), 5);
        EXPECT_EQ (restored.getNumInputChannels(), 3);
        EXPECT_EQ (restored.getNumOutputChannels(), 15);
        EXPECT_FLOAT_EQ (parameter (restored, "crossover2"), 2500.0f);
        EXPECT_FLOAT_EQ (restored.getProcessingCore()->getParameter ("crossover2"), 2500.0f);
    }

    struct Case
    {
        const char* property;
        int value;
        int bands;
        int inputs;
    };

    // Each case overwrites one property of the saved tree, so the other count has to load as
    // saved: 5 bands or 3 inputs. Values out of range are limited and the load still succeeds.
    for (const auto c : { Case { "numInputChannels", 12, 5, 8 }, Case { "numBands", 9, 8, 3 },
                          Case { "numInputChannels", 0, 5, 1 } })
    {
        // A ValueTree is a reference to shared data, so without createCopy one case's change would
        // carry over into the next.
        auto tree = saved.createCopy();
        tree.setProperty (c.property, c.value, nullptr);

        LumoraBandSplitterNode restored (7, 2);
        ASSERT_TRUE (restored.loadState (tree));
        EXPECT_EQ (restored.getNumBands(), c.bands) << c.property << " " << c.value;
        EXPECT_EQ (restored.getNumInputChannels(), c.inputs) << c.property << " " << c.value;
    }
}

TEST (BandSplitterNodeTests, DescriptionClassesAndHash)
{
    LumoraBandSplitterNode node (7, 1);
    EXPECT_EQ (node.getDescription(), "Splits audio input into multiple frequency bands using crossover filters");
    EXPECT_EQ (node.getDisplayName(), "Band Splitter");
    EXPECT_FALSE (node.getParameterAdapter()->valueTreeState.getParameter ("mix") != nullptr);

    // Both classes are not bindable and differ in the safety value alone: the band count, which
    // changes the number of outputs, is Blocked, and a crossover is RenderOnly.
    const LumoraNodes::MacroParamClass blocked { LumoraNodes::MacroBindability::NotBindable, LumoraNodes::MacroSafety::Blocked };
    const LumoraNodes::MacroParamClass unclassified { LumoraNodes::MacroBindability::NotBindable, LumoraNodes::MacroSafety::RenderOnly };
    EXPECT_EQ (node.classifyParameter ("numBands"), blocked);
    EXPECT_EQ (node.classifyParameter ("crossover0"), unclassified);

    const auto oneInput = node.computeParameterHash();
    node.updateChannelConfiguration (2, 6);
    EXPECT_NE (node.computeParameterHash(), oneInput) << "the input count is part of the hash";
    // Returning to one input must give the first hash again, so the hash depends on the current
    // configuration and not on how it was reached.
    node.updateChannelConfiguration (1, 3);
    EXPECT_EQ (node.computeParameterHash(), oneInput);
}

//==============================================================================
TEST (BandSplitterNodeTests, EditsInAGraphWithUndoBecomeUndoableActions)
{
    SplitterInGraph fixture;
    ASSERT_NE (fixture.splitter, nullptr);
    auto& node = *fixture.splitter;

    node.setParameterValue ("crossover1", 400.0f);
    EXPECT_EQ (fixture.host.performCount, 1);
    EXPECT_FLOAT_EQ (parameter (node, "crossover1"), 400.0f);
    EXPECT_FLOAT_EQ (node.getProcessingCore()->getParameter ("crossover1"), 400.0f);
    // Performing the edit notifies the controller once and undoing it notifies it again, hence 1
    // here and 2 after the undo.
    EXPECT_EQ (fixture.controller.getGraphChangeCount(), 1);
    EXPECT_EQ ((int) fixture.controller.getLastGraphChangeIntent(), 3);

    ASSERT_TRUE (fixture.host.undo());
    EXPECT_FLOAT_EQ (parameter (node, "crossover1"), 350.0f);
    EXPECT_FLOAT_EQ (node.getProcessingCore()->getParameter ("crossover1"), 350.0f);
    EXPECT_EQ (fixture.controller.getGraphChangeCount(), 2);

    // A change of at most 0.001 is applied without an action.
    node.setParameterValue ("numBands", 3.0005f);
    // 3.0005 differs from 3 by 0.0005, under the threshold, so the perform count stays at 1 and
    // the band count still reads 3.
    EXPECT_EQ (fixture.host.performCount, 1);
    EXPECT_EQ (node.getNumBands(), 3);

    // One input (a new splitter's count): one output per band.
    node.setParameterValue ("numBands", 5.0f);
    EXPECT_EQ (fixture.host.performCount, 2);
    EXPECT_EQ (node.getNumOutputChannels(), 5);
    ASSERT_TRUE (fixture.host.undo());
    EXPECT_EQ (node.getNumBands(), 3);
    EXPECT_EQ (node.getNumOutputChannels(), 3) << "the outputs follow the undone band count";
}

TEST (BandSplitterNodeTests, ActionsOnOneCrossoverCoalesce)
{
    SplitterInGraph fixture;
    ASSERT_NE (fixture.splitter, nullptr);
    auto& node = *fixture.splitter;

    // Opens one transaction for both edits. The steps 350 to 500 and 500 to 800 merge into a
    // single action from 350 to 800, so one undo skips the 500 in between.
    fixture.host.beginTransaction ("drag");
    node.setParameterValue ("crossover1", 500.0f);
    node.setParameterValue ("crossover1", 800.0f);
    EXPECT_EQ (fixture.host.manager.getNumActionsInCurrentTransaction(), 1);
    EXPECT_FLOAT_EQ (parameter (node, "crossover1"), 800.0f);

    ASSERT_TRUE (fixture.host.undo());
    EXPECT_FLOAT_EQ (parameter (node, "crossover1"), 350.0f) << "back to the value before the first action";

    // Different parameters or nodes stay apart.
    LumoraBandSplitterNode::BandSplitterParameterChangeAction first (fixture.graph, fixture.id, "crossover1", 1.0f, 2.0f);
    LumoraBandSplitterNode::BandSplitterParameterChangeAction other (fixture.graph, fixture.id, "crossover2", 1.0f, 2.0f);
    LumoraBandSplitterNode::BandSplitterParameterChangeAction elsewhere (fixture.graph, fixture.id + 1, "crossover1", 1.0f, 2.0f);
    // A null result tells the JUCE undo manager that two actions cannot merge, and it then keeps
    // them as separate entries.
    EXPECT_EQ (first.createCoalescedAction (&other), nullptr);
    EXPECT_EQ (first.createCoalescedAction (&elsewhere), nullptr);
    // The size grows with the parameter id: "crossover1" has 10 characters, counted twice, which
    // gives 60 units.
    EXPECT_EQ (first.getSizeInUnits(), 40 + 2 * 10);
}

TEST (BandSplitterNodeTests, ActionOnAMissingNodeChangesNothing)
{
    SplitterInGraph fixture;
    const auto gain = fixture.graph.addNode ("Gain", "", {});

    // The first id belongs to no node and the second to a gain node. Both must make perform and
    // undo return false, so the action has to check the node's kind as well as its existence.
    for (const auto id : { (NodeID) 9999, gain })
    {
        LumoraBandSplitterNode::BandSplitterParameterChangeAction action (fixture.graph, id, "crossover0", 100.0f, 900.0f);
        EXPECT_FALSE (action.perform()) << id;
        EXPECT_FALSE (action.undo()) << id;
    }

    // Refused actions must not notify the controller, and the splitter in the same graph keeps its
    // default of 100 Hz.
    EXPECT_EQ (fixture.controller.getGraphChangeCount(), 0);
    EXPECT_FLOAT_EQ (parameter (*fixture.splitter, "crossover0"), 100.0f);
}

TEST (BandSplitterNodeTests, WithoutAGraphEditsApplyAtOnce)
{
    LumoraBandSplitterNode node (7, 2);
    node.setParameterValue ("crossover0", 250.0f);
    EXPECT_FLOAT_EQ (parameter (node, "crossover0"), 250.0f);
    EXPECT_FLOAT_EQ (node.getProcessingCore()->getParameter ("crossover0"), 250.0f);

    node.setParameterValue ("numBands", 6.0f);
    EXPECT_EQ (node.getNumOutputChannels(), 12);
    EXPECT_EQ (node.getProcessingCore()->getNumBands(), 6);
}

TEST (BandSplitterNodeTests, OutputChangesBeforeDeliveryGiveOneCallback)
{
    LumoraBandSplitterNode node (7, 2);
    int calls = 0;
    node.outputsChangedCallback = [&] { ++calls; };

    // Three changes are made before the message loop runs, so they share one pending callback.
    // Once that is delivered, the next change has to post a new one.
    node.setNumBands (4);
    node.updateChannelConfiguration (1, 4);
    node.setNumBands (5);
    EXPECT_EQ (calls, 0) << "delivered on the message thread, later";
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (calls, 1);

    node.setNumBands (6);
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (calls, 2);

    node.setNumBands (6);
    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (calls, 2) << "an unchanged band count asks for nothing";
}

//==============================================================================
TEST (BandSplitterNodeTests, UnpreparedNodeOutputsSilence)
{
    LumoraBandSplitterNode node (7, 2);
    // Two inputs and three bands need 6 channels. They start full of noise, so silence afterwards
    // shows that the node cleared them and did not just leave the block alone.
    auto block = lumora::test::randomBlock (6, blockSize, 0.5f, 3);
    processAsGraphEntry (node, block);

    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        EXPECT_EQ (block.getMagnitude (ch, 0, blockSize), 0.0f) << ch;
}

TEST (BandSplitterNodeTests, SummedBandsAreFlatOnStereoNoise)
{
    constexpr int fftOrder = 15;
    constexpr int length = 1 << fftOrder;
    // Noise fills the first 16384 of the 32768 samples. The silent second half gives the filters
    // time to ring out inside the FFT window, so no energy is cut off at its end.
    constexpr int noiseLength = length / 2;
    constexpr int inputs = 2;

    const std::vector<std::vector<float>> crossoverSets { { 1200.0f },
                                                          { 250.0f, 4000.0f },
                                                          { 150.0f, 900.0f, 6000.0f },
                                                          { 80.0f, 200.0f, 500.0f, 1200.0f, 3000.0f, 7000.0f, 12000.0f } };

    const auto noise = lumora::test::randomBlock (inputs, noiseLength, 0.5f, 17);

    for (const auto& crossovers : crossoverSets)
    {
        const int bands = (int) crossovers.size() + 1;
        SCOPED_TRACE (juce::String (bands) + " bands");

        LumoraBandSplitterNode node (7, inputs);
        node.setNumBands (bands);
        node.performCommonPreparation (sampleRate, blockSize);

        // Moving the crossovers after preparation starts their 20 ms ramps; the
        // ramps run out over silence first.
        for (size_t k = 0; k < crossovers.size(); ++k)
            node.setParameterValue ("crossover" + juce::String ((int) k), crossovers[k]);

        juce::AudioBuffer<float> block (inputs * bands, blockSize);

        // Four blocks are 2048 samples, more than the 960 that a 20 ms ramp takes at 48 kHz. The
        // block is cleared each time because its first channels serve as input and hold the
        // previous output.
        for (int i = 0; i < 4; ++i)
        {
            block.clear();
            processAsGraphEntry (node, block);
        }

        // Twice the FFT length, as JUCE's frequency-only transform uses the second half as working
        // space.
        std::vector<std::vector<float>> input (inputs, std::vector<float> ((size_t) length * 2, 0.0f));
        std::vector<std::vector<float>> summed (inputs, std::vector<float> ((size_t) length * 2, 0.0f));

        for (int start = 0; start < length; start += blockSize)
        {
            block.clear();

            for (int ch = 0; ch < inputs; ++ch)
                for (int i = 0; i < blockSize && start + i < noiseLength; ++i)
                    block.setSample (ch, i, noise.getSample (ch, start + i));

            // The input is kept before processing, because band 1 overwrites these channels in
            // place.
            for (int ch = 0; ch < inputs; ++ch)
                std::copy (block.getReadPointer (ch), block.getReadPointer (ch) + blockSize, input[(size_t) ch].begin() + start);

            processAsGraphEntry (node, block);

            for (int band = 0; band < bands; ++band)
                for (int ch = 0; ch < inputs; ++ch)
                    for (int i = 0; i < blockSize; ++i)
                        summed[(size_t) ch][(size_t) (start + i)] += block.getSample (band * inputs + ch, i);
        }

        juce::dsp::FFT fft (fftOrder);

        for (int ch = 0; ch < inputs; ++ch)
        {
            fft.performFrequencyOnlyForwardTransform (input[(size_t) ch].data());
            fft.performFrequencyOnlyForwardTransform (summed[(size_t) ch].data());

            // Energy ratio per third of an octave from 20 Hz to 20 kHz.
            double worst = 0.0;

            for (double low = 20.0; low < 20000.0; low *= std::pow (2.0, 1.0 / 3.0))
            {
                const double high = std::min (low * std::pow (2.0, 1.0 / 3.0), 20000.0);
                double energyIn = 0.0, energyOut = 0.0;

                // One bin is 48000 / 32768, about 1.46 Hz, so the first range of 20 to 25.2 Hz
                // covers bins 14 to 17. Energies are summed over the range because a single bin of
                // noise may hold next to nothing and would make its ratio meaningless.
                for (int bin = (int) std::ceil (low * length / sampleRate); bin <= (int) (high * length / sampleRate); ++bin)
                {
                    energyIn += (double) input[(size_t) ch][(size_t) bin] * input[(size_t) ch][(size_t) bin];
                    energyOut += (double) summed[(size_t) ch][(size_t) bin] * summed[(size_t) ch][(size_t) bin];
                }

                if (energyIn > 0.0)
                    worst = std::max (worst, std::abs (toDb (energyOut / energyIn)));
            }

            EXPECT_LT (worst, 0.1) << "channel " << ch;
        }
    }
}
