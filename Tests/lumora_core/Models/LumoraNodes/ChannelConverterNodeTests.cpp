/*
 * Tests a graph node that converts audio between channel counts through a sparse gain matrix,
 * which is either generated from the counts and downmix mode or supplied by the user. The state
 * tests set counts, modes and matrices directly, then compare the cells with a freshly built ITU
 * matrix or with the supplied one. The threading tests change a parameter and run a block on a
 * separate thread, join it, check what was posted, and only then pump messages so that the
 * deferred work runs. The rendering tests feed the node constant values that differ per channel,
 * so an output sample shows which inputs reached it and at what gain.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/DispatchTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "Support/PreparedGraphSource.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using LumoraDSP::SparseMatrix;
using LumoraNodes::LumoraChannelConverterNode;

namespace
{
// Does no index checking of its own, which lets the load test build matrices that do not fit the
// channel counts of their state.
SparseMatrix matrixOf (std::vector<SparseMatrix::Cell> cells)
{
    SparseMatrix matrix;
    matrix.setCells (cells);
    return matrix;
}

// The casts narrow both indices to eight bits, so a value above 255 would wrap. The tests here use
// indices from 0 to 5.
SparseMatrix::Cell cell (int in, int out, float gain)
{
    return { (std::uint8_t) in, (std::uint8_t) out, gain };
}

// Supplies the expected matrix for the comparisons. The default mode matters for conversions to
// mono: the missing-mode test relies on it matching the mode stored as 0.
SparseMatrix itu (int in, int out, dsp::MonoDownmixMode mode = dsp::MonoDownmixMode::EqualPower)
{
    return SparseMatrix::createFromITUConversion (in, out, mode);
}

// Compares two matrices as sets of cells by sorting copies of both, so a node may store its cells
// in any order. Gains are compared with float tolerance, indices exactly.
void expectSameCells (const SparseMatrix& actual, const SparseMatrix& expected, const std::string& label = {})
{
    auto sorted = [] (std::vector<SparseMatrix::Cell> cells)
    {
        // Orders by output first, then by input: the cell from input 1 to output 0 comes before
        // the one from input 0 to output 1.
        std::sort (cells.begin(), cells.end(), [] (const auto& a, const auto& b)
        {
            return a.output != b.output ? a.output < b.output : a.input < b.input;
        });
        return cells;
    };

    const auto a = sorted (actual.getCells());
    const auto e = sorted (expected.getCells());
    // A size mismatch returns here, before the loop could index past the shorter list. It leaves
    // only this helper; the calling test carries on.
    ASSERT_EQ (a.size(), e.size()) << label;

    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ (a[i].input, e[i].input) << label << " cell " << i;
        EXPECT_EQ (a[i].output, e[i].output) << label << " cell " << i;
        EXPECT_FLOAT_EQ (a[i].gain, e[i].gain) << label << " cell " << i;
    }
}

/** Channel c of every block holds the constant c + 1. */
class NumberedSource : public lumora::graph::Node
{
public:
    explicit NumberedSource (int channels) : numChannels (channels) {}

    lumora::graph::NodeProperties getNodeProperties() override { return { true, false, numChannels, 0, 99 }; }

    void process (ProcessContext& context) override
    {
        auto& audio = context.buffers.audio;

        // Counting from 1 keeps channel 0 distinct from silence: six channels hold 1 to 6, and a
        // zero in the output can only mean that nothing arrived.
        for (size_t ch = 0; ch < audio.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (audio.getChannelPointer (ch), (float) (ch + 1), (int) audio.getNumSamples());
    }

    using lumora::graph::Node::process;

    int numChannels;
};

using PreparedSource = lumora::test::PreparedGraphSource<NumberedSource>;

/** Runs one block of the node over the buffer. */
void processBlock (LumoraChannelConverterNode& node, juce::AudioBuffer<float>& buffer, lumora::graph::MidiMessageArray& midi)
{
    // The view is built on the caller's buffer, covering it from sample 0 to its full length, so
    // tests read the result from the same buffer they passed in.
    lumora::graph::Node::ProcessContext context { buffer.getNumSamples(), { 0, buffer.getNumSamples() },
                                                  { lumora::graph::AudioView (buffer), midi } };
    node.process (context);
}

// Convenience overload for tests that ignore MIDI. The allocation test uses the other one, so that
// its MIDI array is built before counting starts.
void processBlock (LumoraChannelConverterNode& node, juce::AudioBuffer<float>& buffer)
{
    lumora::graph::MidiMessageArray midi;
    processBlock (node, buffer, midi);
}

/** A node prepared for blocks of blockSize whose input is a numbered source
    of sourceChannels channels that has processed a block of sourceFrames. */
struct FedNode
{
    // The source takes frames before channels, the reverse of this parameter list. It runs one
    // block here, after being connected, and its output then serves every later block of the node.
    // blockSize may be smaller than sourceFrames, which is how the long-block tests exceed the
    // prepared size. EXPECT is used because the fatal ASSERT macros cannot be used in a
    // constructor.
    FedNode (int in, int out, int blockSize, int sourceChannels, int sourceFrames)
        : node (std::make_unique<LumoraChannelConverterNode> (5u, in, out)), source (sourceFrames, sourceChannels)
    {
        EXPECT_TRUE (node->prepareProcessing (48000.0, blockSize));
        node->setResolvedInputs ({ &source.source }, 1);
        source.processBlock (sourceFrames);
    }

    std::unique_ptr<LumoraChannelConverterNode> node;
    PreparedSource source;
};

// Goes through the parameter adapter instead of the node's setters. When called off the message
// thread, the change is recorded and the next processed block posts the work for it.
void setParameter (LumoraChannelConverterNode& node, const juce::String& id, float value)
{
    node.getParameterAdapter()->setParameterValue (id, value);
}

// Waits for matrix updates and topology notifications alike, since the in-flight count covers
// both. Call it on the message thread, after joining the thread that ran the block.
bool drainPostedWork (const LumoraChannelConverterNode& node)
{
    return lumora::test::pumpMessagesUntil ([&node] { return node.getPostedCallbacksInFlight() == 0; }, 5000);
}
} // namespace

//==============================================================================
TEST (ChannelConverterNodeTests, DescribesItsCounts)
{
    struct Case { int in; int out; const char* text; };
    const Case cases[] = {
        { 6, 2, "Channel Converter: 5.1 to Stereo" },
        { 4, 2, "Channel Converter: Quad to Stereo" },
        { 2, 1, "Channel Converter: Stereo to Mono" },
        { 1, 2, "Channel Converter: Mono to Stereo" },
        { 2, 2, "Channel Converter: Stereo Pass-through" },
        { 12, 4, "Channel Converter: 12 to 4" },
    };

    for (const auto& c : cases)
    {
        LumoraChannelConverterNode node (3u, c.in, c.out);
        EXPECT_EQ (node.getDescription(), juce::String (c.text)) << c.in << " to " << c.out;
        EXPECT_EQ (node.getInputChannels(), c.in);
        EXPECT_EQ (node.getOutputChannels(), c.out);
        EXPECT_EQ (node.getNumInputChannels(), c.out) << "the base count follows the output side";
        // The node needs room for its wider side: 6 to 2 asks for 6 channels, and 1 to 2 asks for
        // 2.
        EXPECT_EQ (node.getNodeProperties().numberOfChannels, std::max (c.in, c.out));
        expectSameCells (node.getMatrix(), itu (c.in, c.out), juce::String (c.text).toStdString());
    }

    // Without explicit counts the node is 2 in, 2 out, and its generated matrix does not count as
    // a user matrix.
    LumoraChannelConverterNode defaults (4u);
    EXPECT_EQ (defaults.getInputChannels(), 2);
    EXPECT_EQ (defaults.getOutputChannels(), 2);
    EXPECT_FALSE (defaults.hasUserMatrix());
}

TEST (ChannelConverterNodeTests, NodeBuiltOffTheMessageThreadPostsNothing)
{
    // Carries plain values back from the worker, because the node is created and destroyed there.
    // The expectations then run on the test's own thread.
    struct Seen { std::uint32_t matrixPosts; int inFlight; int baseCount; bool itu; };

    const auto seen = lumora::test::dispatch::runOnWorkerWhilePumping ([]
    {
        LumoraChannelConverterNode node (3u, 6, 2);
        const auto matrix = node.getMatrix();
        // Compares only the number of cells, enough to show that the constructor built a matrix on
        // the worker without posting an update.
        const bool matches = matrix.getCells().size() == itu (6, 2).getCells().size();
        return Seen { node.getMatrixUpdatePostCount(), node.getPostedCallbacksInFlight(), node.getNumInputChannels(), matches };
    });

    EXPECT_EQ (seen.matrixPosts, 0u);
    EXPECT_EQ (seen.inFlight, 0);
    EXPECT_EQ (seen.baseCount, 2);
    EXPECT_TRUE (seen.itu);
}

// Counts are clamped, not rejected: 0 and -3 become 1, and 100 becomes 64. The setters are called
// on the message thread, so the new matrix is there at once and no pump is needed.
TEST (ChannelConverterNodeTests, CountsAreLimitedToOneToSixtyFourAndRegenerateTheItuMatrix)
{
    LumoraChannelConverterNode node (3u);

    node.setInputChannels (0);
    EXPECT_EQ (node.getInputChannels(), 1);
    node.setInputChannels (-3);
    EXPECT_EQ (node.getInputChannels(), 1);
    node.setOutputChannels (100);
    EXPECT_EQ (node.getOutputChannels(), 64);
    EXPECT_EQ (node.getNumInputChannels(), 64);
    expectSameCells (node.getMatrix(), itu (1, 64));

    node.setInputChannels (6);
    node.setOutputChannels (2);
    expectSameCells (node.getMatrix(), itu (6, 2));
    EXPECT_FALSE (node.isMatrixUpdatePending());

    // A channel count changes the structure of the graph, so a macro may not drive it. The downmix
    // mode affects rendering only and stays available.
    const auto structural = node.classifyParameter ("inputChannels");
    EXPECT_EQ (structural.bindability, LumoraNodes::MacroBindability::NotBindable);
    EXPECT_EQ (structural.safety, LumoraNodes::MacroSafety::Blocked);
    EXPECT_EQ (node.classifyParameter ("monoDownmixMode").safety, LumoraNodes::MacroSafety::RenderOnly);
}

TEST (ChannelConverterNodeTests, UserMatrixIsSavedAndRestoredWithTheCounts)
{
    LumoraChannelConverterNode source (3u, 6, 2);
    // A generated matrix is not written to the state, because the counts and mode are enough to
    // rebuild it. Only a user matrix adds the child and the flag.
    const auto plain = source.saveState();
    EXPECT_FALSE (plain.getChildWithName ("MatrixData").isValid());
    EXPECT_FALSE (plain.hasProperty ("userCustomMatrix"));
    EXPECT_EQ ((int) plain.getProperty ("channelConverterVersion"), 3);

    // The cell from input 5 fits only while there are six inputs. It must outlive the drop to 4
    // inputs below, so a count change may not trim a user matrix.
    const auto user = matrixOf ({ cell (0, 0, 0.5f), cell (5, 1, -0.25f), cell (3, 0, 1.0f) });
    source.setMatrix (user);
    source.setInputChannels (4); // a user matrix stays through count changes
    source.setInputChannels (6);
    expectSameCells (source.getMatrix(), user, "after count changes");

    const auto saved = source.saveState();
    ASSERT_TRUE (saved.getChildWithName ("MatrixData").isValid());
    EXPECT_EQ (saved.getChildWithName ("MatrixData").getNumChildren(), 3);
    EXPECT_TRUE ((bool) saved.getProperty ("userCustomMatrix"));

    // Starts at 2 by 2 so that the 6 inputs checked below can only have come from the loaded
    // state.
    LumoraChannelConverterNode target (4u, 2, 2);
    ASSERT_TRUE (target.loadState (saved));
    EXPECT_EQ (target.getInputChannels(), 6);
    EXPECT_EQ (target.getOutputChannels(), 2);
    EXPECT_TRUE (target.hasUserMatrix());
    expectSameCells (target.getMatrix(), user, "loaded");
}

TEST (ChannelConverterNodeTests, LoadChoosesBetweenTheStoredAndTheItuMatrix)
{
    // Builds on the state of a default node, which has neither a stored matrix nor a flag, so the
    // appended matrix is the only one. With withFlag false the property is left out altogether,
    // which is not the same as storing false.
    auto stateWith = [] (int in, int out, const SparseMatrix& matrix, bool withFlag, bool flag)
    {
        auto tree = LumoraChannelConverterNode (9u).saveState();
        tree.setProperty ("inputChannels", in, nullptr);
        tree.setProperty ("outputChannels", out, nullptr);
        tree.appendChild (matrix.toValueTree(), nullptr);

        if (withFlag)
            tree.setProperty ("userCustomMatrix", flag, nullptr);

        return tree;
    };

    auto nearlyItu = itu (6, 2);
    {
        auto cells = nearlyItu.getCells();
        // A shift of 0.00005 is small enough for the load to treat the matrix as ITU, yet beyond
        // the float tolerance of expectSameCells for gains near one. The test can therefore tell
        // whether the stored or the regenerated cells were used.
        cells[0].gain += 0.00005f;
        nearlyItu.setCells (cells);
    }

    const auto swap = matrixOf ({ cell (1, 0, 1.0f), cell (0, 1, 1.0f) });

    // An index outside the counts discards the whole stored matrix, even with the flag set: with 2
    // inputs only 0 and 1 are valid, so input 2 also costs the valid cell beside it. When the
    // indices fit, a set flag keeps the matrix as stored. Without a flag, a match with ITU is
    // regenerated and anything else is kept as a user matrix.
    struct Case { const char* label; juce::ValueTree state; bool expectUser; SparseMatrix expected; };
    const Case cases[] = {
        { "input index 2 in a 2-input state", stateWith (2, 2, matrixOf ({ cell (2, 0, 1.0f), cell (0, 1, 1.0f) }), true, true), false, itu (2, 2) },
        { "output index beyond the outputs", stateWith (6, 2, matrixOf ({ cell (0, 2, 1.0f) }), true, true), false, itu (6, 2) },
        { "equal to ITU without the flag", stateWith (6, 2, nearlyItu, false, false), false, itu (6, 2) },
        { "equal to ITU with the flag", stateWith (6, 2, nearlyItu, true, true), true, nearlyItu },
        { "different from ITU without the flag", stateWith (2, 2, swap, false, false), true, swap },
    };

    for (const auto& c : cases)
    {
        LumoraChannelConverterNode node (3u, 1, 1);
        // Gives the node a user matrix of its own first, so the ITU cases also prove that a load
        // replaces it and clears its user status.
        node.setMatrix (matrixOf ({ cell (0, 0, 0.3f) }));
        ASSERT_TRUE (node.loadState (c.state)) << c.label;
        EXPECT_EQ (node.hasUserMatrix(), c.expectUser) << c.label;
        expectSameCells (node.getMatrix(), c.expected, c.label);
    }
}

TEST (ChannelConverterNodeTests, ModesSurviveASaveAndAMissingModeLoadsZero)
{
    for (int mode = 0; mode <= 4; ++mode)
    {
        LumoraChannelConverterNode source (3u, 2, 1);
        setParameter (source, "monoDownmixMode", (float) mode);
        const auto saved = source.saveState();
        EXPECT_EQ ((int) saved.getProperty ("monoDownmixMode"), mode);

        // The target is 2 by 2 with its default mode, so both the mono output and the mode have to
        // come from the state.
        LumoraChannelConverterNode target (4u);
        ASSERT_TRUE (target.loadState (saved));
        EXPECT_EQ (target.getCurrentMonoDownmixMode(), (float) mode);
        expectSameCells (target.getMatrix(), itu (2, 1, static_cast<dsp::MonoDownmixMode> (mode)), "mode " + std::to_string (mode));
    }

    LumoraChannelConverterNode source (3u, 2, 1);
    setParameter (source, "monoDownmixMode", 3.0f);
    auto saved = source.saveState();
    // Mode 3 was saved, so falling back to 0 shows that the load neither fails nor finds the mode
    // elsewhere when the property is absent.
    saved.removeProperty ("monoDownmixMode", nullptr);
    LumoraChannelConverterNode target (4u);
    ASSERT_TRUE (target.loadState (saved));
    EXPECT_EQ (target.getCurrentMonoDownmixMode(), 0.0f);
    expectSameCells (target.getMatrix(), itu (2, 1));
}

// The hash must ignore cell order and tiny gain differences: 0.5 and 0.50001 hash alike, while
// 0.5002 gives another value. Moving a cell from output 0 to output 1 must change it too.
TEST (ChannelConverterNodeTests, HashFollowsTheCellsNotTheirOrder)
{
    auto hashOf = [] (std::vector<SparseMatrix::Cell> cells)
    {
        LumoraChannelConverterNode node (3u, 4, 2);
        node.setMatrix (matrixOf (cells));
        return node.computeParameterHash();
    };

    const auto base = hashOf ({ cell (0, 0, 0.5f), cell (3, 1, 0.25f), cell (1, 0, 0.75f) });
    EXPECT_EQ (base, hashOf ({ cell (1, 0, 0.75f), cell (0, 0, 0.5f), cell (3, 1, 0.25f) }));
    EXPECT_EQ (base, hashOf ({ cell (0, 0, 0.50001f), cell (3, 1, 0.25f), cell (1, 0, 0.75f) }));
    EXPECT_NE (base, hashOf ({ cell (0, 0, 0.5002f), cell (3, 1, 0.25f), cell (1, 0, 0.75f) }));
    EXPECT_NE (base, hashOf ({ cell (0, 1, 0.5f), cell (3, 1, 0.25f), cell (1, 0, 0.75f) }));
}

//==============================================================================
TEST (ChannelConverterNodeTests, TenOutputCountChangesInOneTurnPostOneUpdateAndOneNotification)
{
    // The node needs graph services for its topology notification. With them a count change leaves
    // two callbacks in flight; the destruction test, which sets none, sees one.
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    LumoraChannelConverterNode node (3u, 2, 2);
    node.setNodeGraphServices (&graph);
    ASSERT_TRUE (node.prepareProcessing (48000.0, 64));

    // The audio thread sees ten changes while the message thread does not run.
    std::thread audio ([&node]
    {
        juce::AudioBuffer<float> buffer (2, 64);

        // Runs from 3 to 12, so each of the ten blocks sees a count that differs from the one
        // before, starting from 2.
        for (int count = 3; count <= 12; ++count)
        {
            setParameter (node, "outputChannels", (float) count);
            buffer.clear();
            processBlock (node, buffer);
        }
    });
    // Joining blocks the message thread until all ten blocks are done, so no posted callback can
    // run in between and the post counts below are exact.
    audio.join();

    // The first change posts one callback of each kind, and the other nine find a request already
    // pending. The matrix stays at 2 outputs until messages are pumped, then goes straight to 12.
    EXPECT_EQ (node.getMatrixUpdatePostCount(), 1u);
    EXPECT_EQ (node.getTopologyNotificationPostCount(), 1u);
    EXPECT_EQ (node.getPostedCallbacksInFlight(), 2);
    expectSameCells (node.getMatrix(), itu (2, 2), "before the message thread runs");

    ASSERT_TRUE (drainPostedWork (node));
    EXPECT_FALSE (node.isMatrixUpdatePending());
    EXPECT_FALSE (node.isTopologyNotificationPending());
    expectSameCells (node.getMatrix(), itu (2, 12), "the last recorded counts");
    EXPECT_EQ (node.getNumInputChannels(), 12);

    // Changing only the mode asks for a matrix and no topology.
    std::thread modeChange ([&node]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        setParameter (node, "monoDownmixMode", 1.0f);
        processBlock (node, buffer);
    });
    modeChange.join();
    // Post counts are running totals: the matrix count goes from 1 to 2, while the topology count
    // stays at 1.
    EXPECT_EQ (node.getMatrixUpdatePostCount(), 2u);
    EXPECT_EQ (node.getTopologyNotificationPostCount(), 1u);
    ASSERT_TRUE (drainPostedWork (node));
}

// A queued update for 6 outputs must not overwrite newer state. The first pass overtakes it with a
// load of the 2-output state, the second with a user matrix; in both, a 2 to 6 matrix after the
// pump would be the stale update winning.
TEST (ChannelConverterNodeTests, DeferredUpdateOvertakenByALoadOrAUserMatrixIsDropped)
{
    for (const bool byLoad : { true, false })
    {
        LumoraChannelConverterNode node (3u, 2, 2);
        // Saved before the change, so it still holds 2 outputs when it is loaded over the queued
        // update.
        const auto stereoState = node.saveState();
        ASSERT_TRUE (node.prepareProcessing (48000.0, 64));

        std::thread audio ([&node]
        {
            juce::AudioBuffer<float> buffer (2, 64);
            setParameter (node, "outputChannels", 6.0f);
            processBlock (node, buffer);
        });
        audio.join();
        ASSERT_EQ (node.getMatrixUpdatePostCount(), 1u) << byLoad;

        const auto user = matrixOf ({ cell (1, 0, 1.0f) });

        if (byLoad)
            ASSERT_TRUE (node.loadState (stereoState));
        else
            node.setMatrix (user);

        ASSERT_TRUE (drainPostedWork (node));
        expectSameCells (node.getMatrix(), byLoad ? itu (2, 2) : user, byLoad ? "after a load" : "after setMatrix");
        EXPECT_FALSE (node.isMatrixUpdatePending()) << byLoad;

        if (byLoad)
        {
            // The dropped update leaves no stuck request: the next change gets through.
            std::thread next ([&node]
            {
                juce::AudioBuffer<float> buffer (2, 64);
                setParameter (node, "outputChannels", 4.0f);
                processBlock (node, buffer);
            });
            next.join();
            ASSERT_TRUE (drainPostedWork (node));
            expectSameCells (node.getMatrix(), itu (2, 4), "the change after the load");
        }
    }
}

TEST (ChannelConverterNodeTests, CountsRecordedWhileAnUpdateIsAppliedAreNotLost)
{
    LumoraChannelConverterNode node (3u, 2, 2);
    ASSERT_TRUE (node.prepareProcessing (48000.0, 16));

    // Returns only after the block has run and its thread has ended, so a call from inside the
    // hook records its change at a known point of the update.
    auto changeOutputs = [&node] (int count)
    {
        std::thread audio ([&node, count]
        {
            juce::AudioBuffer<float> buffer (2, 16);
            setParameter (node, "outputChannels", (float) count);
            processBlock (node, buffer);
        });
        audio.join();
    };

    // While the message thread applies the update for 6 outputs, the audio
    // thread records 7: that request must reach the matrix too.
    bool hookRan = false;
    node.setPendingValuesReadHook ([&]
    {
        // The update for 7 outputs reads the pending values as well and calls the hook again.
        // Letting only the first call through stops the test from recording another change each
        // time.
        if (std::exchange (hookRan, true))
            return;

        changeOutputs (7);
    });

    changeOutputs (6);
    ASSERT_TRUE (drainPostedWork (node));
    // The hook captures locals of this test by reference, so it is removed once it has done its
    // work.
    node.setPendingValuesReadHook (nullptr);

    EXPECT_TRUE (hookRan);
    // One post for 6 and one for 7. A single post would mean the second request was swallowed by
    // the update already being applied.
    EXPECT_EQ (node.getMatrixUpdatePostCount(), 2u);
    EXPECT_FALSE (node.isMatrixUpdatePending());
    expectSameCells (node.getMatrix(), itu (2, 7));
}

// With a user matrix there is nothing to regenerate, so a count change needs only the graph to be
// told. A change already applied by a flush leaves the following block nothing to post.
TEST (ChannelConverterNodeTests, UserMatrixCountChangeAsksOnlyForTopologyAndAFlushedChangePostsNothing)
{
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    LumoraChannelConverterNode node (3u, 2, 2);
    node.setNodeGraphServices (&graph);
    ASSERT_TRUE (node.prepareProcessing (48000.0, 64));
    const auto user = matrixOf ({ cell (1, 0, 1.0f) });
    node.setMatrix (user);

    auto runBlock = [&node]
    {
        std::thread audio ([&node]
        {
            juce::AudioBuffer<float> buffer (2, 64);
            processBlock (node, buffer);
        });
        audio.join();
    };

    setParameter (node, "inputChannels", 4.0f);
    runBlock();
    EXPECT_EQ (node.getMatrixUpdatePostCount(), 0u);
    EXPECT_EQ (node.getTopologyNotificationPostCount(), 1u);
    ASSERT_TRUE (drainPostedWork (node));
    expectSameCells (node.getMatrix(), user);

    setParameter (node, "outputChannels", 3.0f);
    // Applies the new output count on this thread before the block runs. The topology total
    // therefore stays at the 1 from the earlier change, while the base count is already 3.
    node.flushPendingParameterChangesForRender();
    runBlock();
    EXPECT_EQ (node.getTopologyNotificationPostCount(), 1u);
    EXPECT_EQ (node.getPostedCallbacksInFlight(), 0);
    EXPECT_EQ (node.getNumInputChannels(), 3);
}

TEST (ChannelConverterNodeTests, DestroyedOnTheMessageThreadWithAnUpdateQueued)
{
    // Taken as a baseline because other tests may have raised the count; only a rise during this
    // test is a failure.
    const auto failedBefore = lumora::logging::getFailedAssertionCount();
    auto node = std::make_unique<LumoraChannelConverterNode> (3u, 2, 2);
    ASSERT_TRUE (node->prepareProcessing (48000.0, 64));

    std::thread audio ([&node]
    {
        juce::AudioBuffer<float> buffer (2, 64);
        setParameter (*node, "outputChannels", 6.0f);
        processBlock (*node, buffer);
    });
    audio.join();
    // Makes sure a callback really is waiting when the node is destroyed; otherwise the rest of
    // the test would prove nothing.
    ASSERT_EQ (node->getPostedCallbacksInFlight(), 1);

    // The message thread is where the queued update would run: the destructor
    // must not wait for it, and the update finds the node gone.
    node.reset();
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), failedBefore);
}

//==============================================================================
TEST (ChannelConverterNodeTests, BypassedNodeKeepsItsInputChannelsAndSilencesTheRest)
{
    // The source has 6 channels but the node only 2 inputs, so the channels holding 3 to 6 must
    // not leak into the buffer.
    FedNode fed (2, 2, 64, 6, 64);
    fed.node->setMatrix (matrixOf ({ cell (1, 0, 1.0f), cell (0, 1, 1.0f) }));
    fed.node->setBypass (true);

    juce::AudioBuffer<float> buffer (6, 64);
    buffer.clear();
    processBlock (*fed.node, buffer);

    // The matrix swaps the two channels, so applying it would give 2 here. Reading 1 shows that
    // bypass skips the matrix.
    EXPECT_EQ (buffer.getSample (0, 10), 1.0f);
    EXPECT_EQ (buffer.getSample (1, 10), 2.0f);

    for (int ch = 2; ch < 6; ++ch)
        EXPECT_EQ (buffer.getMagnitude (ch, 0, 64), 0.0f) << ch;
}

TEST (ChannelConverterNodeTests, SixChannelsDownmixToTwoAndSilenceTheRestOfTheBuffer)
{
    FedNode fed (6, 2, 64, 6, 64);

    juce::AudioBuffer<float> buffer (6, 64);
    buffer.clear();
    processBlock (*fed.node, buffer);

    // Repeats the source's values, 1 to 6, and mixes them with the ITU matrix directly, giving a
    // reference that does not pass through the node.
    juce::AudioBuffer<float> input (6, 64);
    for (int ch = 0; ch < 6; ++ch)
        juce::FloatVectorOperations::fill (input.getWritePointer (ch), (float) (ch + 1), 64);
    juce::AudioBuffer<float> expected (2, 64);
    itu (6, 2).process (input, expected, 64);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_FLOAT_EQ (buffer.getSample (ch, 63), expected.getSample (ch, 63)) << ch;

    for (int ch = 2; ch < 6; ++ch)
        EXPECT_EQ (buffer.getMagnitude (ch, 0, 64), 0.0f) << ch;
}

TEST (ChannelConverterNodeTests, BlockLongerThanThePreparedSizeIsConvertedThroughout)
{
    // Prepared for 16 samples but given 40: two full prepared lengths and a remainder of 8, so a
    // tail that is not a whole multiple is covered too.
    FedNode fed (2, 2, 16, 2, 40);
    fed.node->setMatrix (matrixOf ({ cell (1, 0, 1.0f), cell (0, 1, 0.5f) }));

    juce::AudioBuffer<float> buffer (2, 40);
    buffer.clear();
    processBlock (*fed.node, buffer);

    for (int i = 0; i < 40; ++i)
    {
        // Output 0 takes input 1 at full gain, 2 x 1 = 2; output 1 takes input 0 at half gain, 1 x
        // 0.5 = 0.5. ASSERT stops at the first bad sample instead of reporting up to 40.
        ASSERT_EQ (buffer.getSample (0, i), 2.0f) << "sample " << i;
        ASSERT_EQ (buffer.getSample (1, i), 0.5f) << "sample " << i;
    }
}

TEST (ChannelConverterNodeTests, UnpreparedNodePassesItsInputAndUnfedNodeIsSilent)
{
    PreparedSource source (32, 2);
    // Deliberately not prepared. The node has a single output, so finding the source's 2 in
    // channel 1 shows that the input was passed through unconverted.
    LumoraChannelConverterNode node (3u, 2, 1);
    node.setResolvedInputs ({ &source.source }, 1);
    source.processBlock (32);

    juce::AudioBuffer<float> buffer (2, 32);
    buffer.clear();
    processBlock (node, buffer);
    EXPECT_EQ (buffer.getSample (1, 5), 2.0f);

    LumoraChannelConverterNode unfed (4u);
    ASSERT_TRUE (unfed.prepareProcessing (48000.0, 32));
    // Fills the buffer with a non-zero value first, so silence afterwards means the node cleared
    // it and did not just leave it alone.
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.7f, 32);
    processBlock (unfed, buffer);
    EXPECT_EQ (buffer.getMagnitude (0, 32), 0.0f);
}

TEST (ChannelConverterNodeTests, AudioPathAllocatesNothing)
{
    FedNode fed (6, 2, 16, 6, 48);
    // The buffers and the MIDI array are created before the counted scope, so that only
    // allocations made while processing are counted. The 48-sample block exceeds the prepared 16,
    // which covers the oversized path as well.
    juce::AudioBuffer<float> longBlock (6, 48);
    juce::AudioBuffer<float> shortBlock (6, 16);
    lumora::graph::MidiMessageArray midi;

    {
        lumora::test::ScopedAllocationCounter allocations;
        processBlock (*fed.node, longBlock, midi);
        processBlock (*fed.node, shortBlock, midi);
        EXPECT_EQ (allocations.getCount(), 0u);
    }

    // Looks at samples 32 to 47, the last third of the long block, to confirm that the
    // allocation-free run really converted beyond the prepared 16.
    EXPECT_GT (longBlock.getMagnitude (0, 32, 16), 0.0f);
    EXPECT_EQ (longBlock.getMagnitude (5, 0, 48), 0.0f);

    // Set outside the counted scopes, so the second count covers only the processing of a bypassed
    // block.
    fed.node->setBypass (true);

    {
        lumora::test::ScopedAllocationCounter allocations;
        processBlock (*fed.node, shortBlock, midi);
        EXPECT_EQ (allocations.getCount(), 0u);
    }

    EXPECT_TRUE (fed.node->isBypassed());
    EXPECT_EQ (shortBlock.getSample (5, 0), 6.0f) << "a bypassed 6-input node passes all six channels";
}
