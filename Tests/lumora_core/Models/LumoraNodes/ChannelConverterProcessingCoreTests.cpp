/*
 * Checks the channel converter core through its two audio entry points, one that rewrites a block
 * in place and one that reads an input view and writes a separate output view. Small helpers build
 * sparse gain matrices, recognisable signals and saved state trees, so expected samples can be
 * worked out by hand. A matrix reaches the core by direct assignment, by loading state or by
 * connecting a node, and shows up in the next processed block. Later tests cover preparation:
 * scratch buffers are sized for the channel counts and follow count changes without allocating or
 * waiting for the prepare mutex.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelConverterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraGraphNode.h"
#include "Support/ProcessingCoreTestHelpers.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

using LumoraDSP::SparseMatrix;
using Core = LumoraChannelConverterProcessingCore;
using LumoraNodes::LumoraChannelConverterNode;

namespace
{
// One over the square root of two, rounded to float. It weights the third, fifth and sixth inputs
// in the hand-written 6 to 2 expectations.
constexpr float K = 0.70710677f;

SparseMatrix matrixOf (std::vector<SparseMatrix::Cell> cells)
{
    SparseMatrix matrix;
    matrix.setCells (cells);
    return matrix;
}

// Channels are zero-based and the input comes first, so cell (0, 1, 1.0f) feeds the left input to
// the right output. The casts narrow to eight bits, so an index above 255 would wrap.
SparseMatrix::Cell cell (int in, int out, float gain)
{
    return { (std::uint8_t) in, (std::uint8_t) out, gain };
}

/** A buffer whose sample (ch, i) is a distinct, non-round value, so that any
    rounding or channel mix-up shows. */
juce::AudioBuffer<float> noise (int channels, int frames, int seed = 1)
{
    return lumora::test::randomBlock (channels, frames, 1.0f, seed);
}

/** Channel c holds the constant c + 1. */
juce::AudioBuffer<float> numbered (int channels, int frames)
{
    // Constant channels turn a matrix row into simple arithmetic: with inputs 1 and 2, gains of
    // 0.5 and 0.5 must give 1.5 on every frame.
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), (float) (ch + 1), frames);

    return buffer;
}

// Often used to prefill an output with a non-zero value, so that a sample the core fails to write
// or clear stands out.
juce::AudioBuffer<float> filled (int channels, int frames, float value)
{
    return lumora::test::filledBlock (channels, frames, value);
}

// The view refers to the buffer's own samples, which is how tests see in-place results. The buffer
// must therefore outlive the view.
lumora::graph::AudioView viewOf (juce::AudioBuffer<float>& buffer) { return lumora::graph::AudioView (buffer); }
// Takes a non-const buffer because the const view is built from a mutable one. That is why tests
// copy a const source into a local input first.
lumora::graph::ConstAudioView constViewOf (juce::AudioBuffer<float>& buffer) { return lumora::graph::ConstAudioView (lumora::graph::AudioView (buffer)); }

// Compares bits, not values, so 0.0 and -0.0 count as different. Both buffers must hold at least
// the given channels and frames; nothing here checks that.
bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channels, int frames)
{
    for (int ch = 0; ch < channels; ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) frames) != 0)
            return false;

    return true;
}

/** A state tree with the given counts and, optionally, a saved matrix. */
juce::ValueTree stateWith (int inputs, int outputs, const SparseMatrix* matrix)
{
    // The type name matters: loading refuses a tree of another type. The node id is the same 5
    // that the tests give their cores.
    juce::ValueTree tree ("ChannelConverterCore");
    tree.setProperty ("nodeId", 5, nullptr);
    tree.setProperty ("inputChannels", inputs, nullptr);
    tree.setProperty ("outputChannels", outputs, nullptr);

    // Without this child, loading has no saved gains and falls back to the ITU matrix for the
    // counts.
    if (matrix != nullptr)
        tree.appendChild (matrix->toValueTree(), nullptr);

    return tree;
}

std::unique_ptr<Core> preparedCore (int inputs, int outputs, int blockSize = 256)
{
    // The counts are set before preparing, so the scratch buffers are sized for them from the
    // start. Tests that check audio with counts other than 2 to 2 also set a matrix themselves
    // instead of relying on the counts to choose one.
    auto core = std::make_unique<Core> (5);
    core->setParameterImpl ("inputChannels", (float) inputs);
    core->setParameterImpl ("outputChannels", (float) outputs);
    core->prepareProcessing (48000.0, blockSize);
    return core;
}

void expectCellsEqual (const SparseMatrix& actual, const SparseMatrix& expected)
{
    // A failed size check returns from this helper, which keeps the loop from indexing past the
    // shorter list, but the calling test carries on.
    ASSERT_EQ (actual.getCells().size(), expected.getCells().size());

    // Cells are matched by position and gains without tolerance, so the same cells in a different
    // order would fail.
    for (size_t i = 0; i < expected.getCells().size(); ++i)
    {
        EXPECT_EQ (actual.getCells()[i].input, expected.getCells()[i].input) << i;
        EXPECT_EQ (actual.getCells()[i].output, expected.getCells()[i].output) << i;
        EXPECT_EQ (actual.getCells()[i].gain, expected.getCells()[i].gain) << i;
    }
}
} // namespace

//==============================================================================
TEST (ChannelConverterProcessingCoreTests, FreshCoreDescribesItself)
{
    // A new core passes two channels straight through, but is not prepared until prepareProcessing
    // is called.
    Core core (5);

    EXPECT_EQ (core.getCoreType(), "ChannelConverter");
    EXPECT_TRUE (core.isRoutingCore());
    EXPECT_TRUE (core.isChannelTransformCore());
    EXPECT_EQ (core.getLatencySamples(), 0);
    EXPECT_EQ (core.getNumInputChannels(), 2);
    EXPECT_EQ (core.getNumOutputChannels(), 2);
    EXPECT_FALSE (core.isPrepared());
    expectCellsEqual (core.copyActiveMatrix(), SparseMatrix::createIdentity (2));
}

TEST (ChannelConverterProcessingCoreTests, IdentityMatrixIsBitExactInBothPaths)
{
    // Compared bit for bit, because a unit gain must not alter a sample even in its last digit.
    auto core = preparedCore (2, 2, 512);
    const auto source = noise (2, 512);

    auto inPlace = source;
    core->processBuffer (viewOf (inPlace));
    EXPECT_TRUE (sameSamples (inPlace, source, 2, 512));

    auto input = source;
    auto output = filled (2, 512, 7.0f);
    core->processChannelTransform (constViewOf (input), viewOf (output));
    EXPECT_TRUE (sameSamples (output, source, 2, 512));
}

TEST (ChannelConverterProcessingCoreTests, SingleCellCarriesLeftToRightOnly)
{
    auto core = preparedCore (2, 2, 64);
    // Output 0 has no cell at all, so it must come out silent rather than keep the 3.0 written to
    // it beforehand.
    core->setMatrix (matrixOf ({ cell (0, 1, 1.0f) }));
    const auto source = noise (2, 64);

    auto input = source;
    auto output = filled (2, 64, 3.0f);
    core->processChannelTransform (constViewOf (input), viewOf (output));
    EXPECT_EQ (output.getMagnitude (0, 0, 64), 0.0f);
    EXPECT_EQ (std::memcmp (output.getReadPointer (1), source.getReadPointer (0), sizeof (float) * 64), 0);

    // In place, channel 0 is both the source of channel 1 and a channel to be silenced. The result
    // is right only if the input is read before the block is overwritten.
    auto inPlace = source;
    core->processBuffer (viewOf (inPlace));
    EXPECT_EQ (inPlace.getMagnitude (0, 0, 64), 0.0f);
    EXPECT_EQ (std::memcmp (inPlace.getReadPointer (1), source.getReadPointer (0), sizeof (float) * 64), 0);
}

TEST (ChannelConverterProcessingCoreTests, LoadedCountsApplyTheItuMatrix)
{
    // Inputs are numbered 1, 2, 3, ...; expected outputs written out by hand.
    const float surroundNorm = 1.0f + K + K;

    // For 6 to 2 the left output is (1 + 3K + 5K) / (1 + 2K), about 6.657 / 2.414 = 2.757, and the
    // right is about 8.364 / 2.414 = 3.464. The fourth input contributes to neither. For 2 to 4
    // the stereo pair is repeated, and for 2 to 1 the halves add up to 1.5.
    struct Case { int inputs; int outputs; std::vector<float> expected; };
    const std::vector<Case> cases {
        { 1, 2, { 1.0f, 1.0f } },
        { 2, 4, { 1.0f, 2.0f, 1.0f, 2.0f } },
        { 6, 2, { (1.0f + 3.0f * K + 5.0f * K) / surroundNorm, (2.0f + 3.0f * K + 6.0f * K) / surroundNorm } },
        { 2, 1, { 0.5f * 1.0f + 0.5f * 2.0f } },
    };

    for (const auto& c : cases)
    {
        Core core (5);
        // The state is loaded before preparing, so its counts size the scratch. It carries no
        // matrix, which makes the core pick the ITU one.
        ASSERT_TRUE (core.loadState (stateWith (c.inputs, c.outputs, nullptr)));
        core.prepareProcessing (48000.0, 32);

        auto input = numbered (c.inputs, 32);
        auto output = filled (c.outputs, 32, 9.0f);
        core.processChannelTransform (constViewOf (input), viewOf (output));

        for (int ch = 0; ch < c.outputs; ++ch)
        {
            // The first and last frames are both checked, with a small tolerance because the
            // expected sums are rounded separately from the core's.
            EXPECT_NEAR (output.getSample (ch, 0), c.expected[(size_t) ch], 1.0e-6f) << c.inputs << "->" << c.outputs << " ch " << ch;
            EXPECT_NEAR (output.getSample (ch, 31), c.expected[(size_t) ch], 1.0e-6f) << c.inputs << "->" << c.outputs << " ch " << ch;
        }
    }
}

TEST (ChannelConverterProcessingCoreTests, ChannelCountParametersAreTruncatedAndLimited)
{
    struct Case { float value; float stored; };
    // The fraction is dropped, not rounded, and the result is held within 1 to 64: 3.7 becomes 3,
    // 64.9 becomes 64, and 0 and -5 both become 1.
    const std::vector<Case> cases { { 0.0f, 1.0f }, { 100.0f, 64.0f }, { 3.7f, 3.0f }, { -5.0f, 1.0f }, { 64.9f, 64.0f } };

    for (const auto& c : cases)
    {
        Core core (5);
        core.setParameterImpl ("inputChannels", c.value);
        core.setParameterImpl ("outputChannels", c.value);
        EXPECT_EQ (core.getParameter ("inputChannels"), c.stored) << c.value;
        EXPECT_EQ (core.getParameter ("outputChannels"), c.stored) << c.value;
        EXPECT_EQ (core.getNumInputChannels(), (int) c.stored) << c.value;
    }

    Core core (5);
    // An unknown parameter name reads as zero.
    EXPECT_EQ (core.getParameter ("somethingElse"), 0.0f);
}

TEST (ChannelConverterProcessingCoreTests, SavedMatrixNearTheItuGainsLoadsAsItu)
{
    const auto itu = SparseMatrix::createFromITUConversion (6, 2, dsp::MonoDownmixMode::EqualPower);

    // A saved matrix close enough to the ITU one is taken to be the ITU one. The two offsets lie
    // on either side of that tolerance, so it may be anywhere between 0.00005 and 0.001 without
    // failing here.
    struct Case { float offset; bool loadsAsItu; };

    for (const auto c : { Case { 0.00005f, true }, Case { 0.001f, false } })
    {
        std::vector<SparseMatrix::Cell> cells = itu.getCells();

        // Every gain is shifted, so the match has to tolerate an error in all cells at once.
        for (auto& each : cells)
            each.gain += c.offset;

        const auto saved = matrixOf (cells);
        Core core (5);
        ASSERT_TRUE (core.loadState (stateWith (6, 2, &saved)));

        // In the near case the loaded gains must be the exact ITU values, not the slightly shifted
        // ones that were saved.
        expectCellsEqual (core.copyActiveMatrix(), c.loadsAsItu ? itu : saved);
    }
}

TEST (ChannelConverterProcessingCoreTests, LoadingChoosesBetweenSavedAndItuMatrix)
{
    {
        SCOPED_TRACE ("no saved matrix: ITU for the loaded counts");
        Core core (5);
        ASSERT_TRUE (core.loadState (stateWith (1, 2, nullptr)));
        expectCellsEqual (core.copyActiveMatrix(), SparseMatrix::createFromITUConversion (1, 2, dsp::MonoDownmixMode::EqualPower));
    }
    {
        SCOPED_TRACE ("saved matrix names input 6 of 2: ITU");
        // One cell out of range discards the whole matrix, including the valid cell (0, 1). The
        // fallback for 2 to 2 equals the identity.
        const auto saved = matrixOf ({ cell (6, 0, 1.0f), cell (0, 1, 1.0f) });
        Core core (5);
        ASSERT_TRUE (core.loadState (stateWith (2, 2, &saved)));
        expectCellsEqual (core.copyActiveMatrix(), SparseMatrix::createIdentity (2));
    }
    {
        SCOPED_TRACE ("custom 3 to 2 matrix: restored exactly");
        // These gains are far from the ITU values for 3 to 2, so the near-match replacement must
        // leave them alone.
        const auto saved = matrixOf ({ cell (0, 0, 0.25f), cell (2, 0, 0.6f), cell (1, 1, 0.9f) });
        Core core (5);
        ASSERT_TRUE (core.loadState (stateWith (3, 2, &saved)));
        expectCellsEqual (core.copyActiveMatrix(), saved);
    }
    {
        SCOPED_TRACE ("state of another core type is refused");
        Core core (5);
        auto tree = stateWith (4, 4, nullptr);
        // Only the type name differs from a loadable tree. The refused load must also leave the
        // core untouched, so the input count stays 2 although the tree says 4.
        juce::ValueTree other ("GainCore");
        other.copyPropertiesFrom (tree, nullptr);
        EXPECT_FALSE (core.loadState (other));
        EXPECT_EQ (core.getNumInputChannels(), 2);
    }
}

TEST (ChannelConverterProcessingCoreTests, NegativeGainsSurviveSaveAndLoad)
{
    // Mid/side encoding from stereo.
    const auto midSide = matrixOf ({ cell (0, 0, 0.5f), cell (1, 0, 0.5f), cell (0, 1, 0.5f), cell (1, 1, -0.5f) });
    auto core = preparedCore (2, 2, 16);
    core->setMatrix (midSide);

    // With inputs 1 and 2 the mid output is 0.5 + 1.0 = 1.5 and the side output is 0.5 - 1.0 =
    // -0.5. A lost sign would give 1.5 on both.
    auto input = numbered (2, 16);
    auto output = filled (2, 16, 0.0f);
    core->processChannelTransform (constViewOf (input), viewOf (output));
    EXPECT_FLOAT_EQ (output.getSample (0, 5), 1.5f);
    EXPECT_FLOAT_EQ (output.getSample (1, 5), -0.5f);

    const auto state = core->saveState();
    ASSERT_TRUE (state.getChildWithName ("MatrixData").isValid());
    EXPECT_EQ ((int) state.getChildWithName ("MatrixData").getProperty ("cellCount"), 4);

    // The round trip goes through a second core, so nothing can be left over from the one that
    // saved.
    Core restored (5);
    ASSERT_TRUE (restored.loadState (state));
    expectCellsEqual (restored.copyActiveMatrix(), midSide);
}

TEST (ChannelConverterProcessingCoreTests, EmptyMatrixSilencesAndIsNotSaved)
{
    auto core = preparedCore (2, 2, 16);
    // A matrix with no cells is a valid choice and means silence; it is not replaced by a default
    // while the core runs.
    core->setMatrix (SparseMatrix());

    auto input = numbered (2, 16);
    auto output = filled (2, 16, 4.0f);
    core->processChannelTransform (constViewOf (input), viewOf (output));
    EXPECT_EQ (output.getMagnitude (0, 16), 0.0f);

    const auto state = core->saveState();
    EXPECT_FALSE (state.getChildWithName ("MatrixData").isValid());

    // With no matrix child in the state, loading treats it like any state without saved gains. An
    // empty matrix therefore comes back as the ITU one, here the identity.
    Core restored (5);
    ASSERT_TRUE (restored.loadState (state));
    expectCellsEqual (restored.copyActiveMatrix(), SparseMatrix::createIdentity (2));
}

TEST (ChannelConverterProcessingCoreTests, NewMatrixTakesEffectFromTheNextBlock)
{
    auto core = preparedCore (2, 2, 8);
    auto input = numbered (2, 8);
    auto output = filled (2, 8, 0.0f);

    core->processChannelTransform (constViewOf (input), viewOf (output));
    EXPECT_FLOAT_EQ (output.getSample (0, 0), 1.0f);

    // Output 0 becomes 2 x 2.0 = 4 and output 1 becomes 1 x 3.0 = 3. The very first sample is
    // checked, so the change must be complete at once, with no ramp from the old gains.
    core->setMatrix (matrixOf ({ cell (1, 0, 2.0f), cell (0, 1, 3.0f) }));
    core->processChannelTransform (constViewOf (input), viewOf (output));
    EXPECT_FLOAT_EQ (output.getSample (0, 0), 4.0f);
    EXPECT_FLOAT_EQ (output.getSample (1, 0), 3.0f);
}

TEST (ChannelConverterProcessingCoreTests, UnpreparedCoreZeroesAndEmptyBlocksAreHarmless)
{
    Core core (5);
    // Until it is prepared the core writes silence on both paths instead of passing the audio
    // through or leaving the block as it was.
    auto inPlace = filled (2, 32, 1.0f);
    core.processBuffer (viewOf (inPlace));
    EXPECT_EQ (inPlace.getMagnitude (0, 32), 0.0f);

    auto input = filled (2, 32, 1.0f);
    auto output = filled (2, 32, 1.0f);
    core.processChannelTransform (constViewOf (input), viewOf (output));
    EXPECT_EQ (output.getMagnitude (0, 32), 0.0f);

    core.prepareProcessing (48000.0, 32);
    // Default-constructed views have no audio behind them. They are passed after preparing, so the
    // early exit for an unprepared core cannot hide a problem with empty blocks.
    lumora::graph::AudioView empty;
    core.processBuffer (empty);
    core.processChannelTransform (lumora::graph::ConstAudioView(), empty);
    EXPECT_TRUE (core.isPrepared());
}

TEST (ChannelConverterProcessingCoreTests, TransformLeavesNothingStaleInTheOutput)
{
    // 2 to 2 into a 4-channel output block longer than the prepared block: the
    // frames past the prepared length are converted too, and the two extra
    // channels are silence, not the garbage the block held before.
    auto core = preparedCore (2, 2, 32);
    auto input = numbered (2, 48);
    auto output = filled (4, 48, 42.0f);

    core->processChannelTransform (constViewOf (input), viewOf (output));

    // Frame 31 is the last one within the prepared length and frame 47 the last of the block, so
    // both the first 32 frames and the remaining 16 are covered.
    EXPECT_FLOAT_EQ (output.getSample (0, 31), 1.0f);
    EXPECT_FLOAT_EQ (output.getSample (1, 31), 2.0f);
    EXPECT_FLOAT_EQ (output.getSample (0, 47), 1.0f);
    EXPECT_FLOAT_EQ (output.getSample (1, 47), 2.0f);
    EXPECT_EQ (output.getMagnitude (2, 0, 48), 0.0f);
    EXPECT_EQ (output.getMagnitude (3, 0, 48), 0.0f);

    // The bypass copy clears the channels and frames it does not copy as well.
    core->setBypassed (true);
    // Only 16 frames and 2 channels can be copied into 48 frames and 4 channels. Channel 1 must
    // then be silent for the 32 frames from frame 16, and channel 2 throughout.
    auto shortInput = numbered (2, 16);
    output = filled (4, 48, 42.0f);
    core->processChannelTransform (constViewOf (shortInput), viewOf (output));
    EXPECT_FLOAT_EQ (output.getSample (1, 15), 2.0f);
    EXPECT_EQ (output.getMagnitude (1, 16, 32), 0.0f);
    EXPECT_EQ (output.getMagnitude (2, 0, 48), 0.0f);
}

TEST (ChannelConverterProcessingCoreTests, MissingInputChannelsAreSilentNotStale)
{
    auto core = preparedCore (2, 1, 16);
    core->setMatrix (matrixOf ({ cell (0, 0, 1.0f), cell (1, 0, 1.0f) }));

    // The first block gives 1 + 1 = 2 and puts audio on both inputs, so there is something that
    // could be left over for the next one.
    auto stereo = filled (2, 16, 1.0f);
    auto output = filled (1, 16, 0.0f);
    core->processChannelTransform (constViewOf (stereo), viewOf (output));
    EXPECT_FLOAT_EQ (output.getSample (0, 0), 2.0f);

    // The matrix still reads input 1, which this block does not have. It must count as silence,
    // giving 0.25; a value kept from the previous block would give 1.25.
    auto mono = filled (1, 16, 0.25f);
    core->processChannelTransform (constViewOf (mono), viewOf (output));
    EXPECT_FLOAT_EQ (output.getSample (0, 0), 0.25f);
}

TEST (ChannelConverterProcessingCoreTests, BypassLeavesInPlaceBlockAndCopiesSharedChannels)
{
    auto node = std::make_shared<LumoraChannelConverterNode> (5);

    // The first pass sets bypass on the core directly; the second takes it from a connected node.
    for (int way = 0; way < 2; ++way)
    {
        auto core = preparedCore (2, 2, 16);
        // This matrix would silence the left channel and move it to the right, so a bypass that
        // still applied it could not go unnoticed.
        core->setMatrix (matrixOf ({ cell (0, 1, 1.0f) }));

        if (way == 0)
        {
            core->setBypassed (true);
        }
        else
        {
            node->setBypass (true); // queued, not yet applied
            core->onConnectedToUnifiedNode (node);
            // Connecting replaces the core's matrix with the node's, so the test matrix has to be
            // set again afterwards.
            core->setMatrix (matrixOf ({ cell (0, 1, 1.0f) }));
        }

        ASSERT_TRUE (core->isBypassed()) << way;

        const auto source = noise (2, 16, 3);
        auto inPlace = source;
        core->processBuffer (viewOf (inPlace));
        EXPECT_TRUE (sameSamples (inPlace, source, 2, 16)) << way;

        auto input = source;
        // The infinity is put in the input copy only, so source still holds the expected values
        // for the other samples.
        input.setSample (0, 3, std::numeric_limits<float>::infinity());
        auto output = filled (3, 16, 5.0f);
        core->processChannelTransform (constViewOf (input), viewOf (output));
        EXPECT_EQ (output.getSample (0, 3), 0.0f) << way; // bypass passes samples unchanged, cleaned of non-finite ones
        // Only the three samples before the replaced one are compared on this channel; channel 1
        // is compared in full.
        EXPECT_EQ (std::memcmp (output.getReadPointer (0), source.getReadPointer (0), sizeof (float) * 3), 0) << way;
        EXPECT_EQ (std::memcmp (output.getReadPointer (1), source.getReadPointer (1), sizeof (float) * 16), 0) << way;
        EXPECT_EQ (output.getMagnitude (2, 0, 16), 0.0f) << way;
    }
}

TEST (ChannelConverterProcessingCoreTests, NonFiniteResultsBecomeZeroOutsideBypass)
{
    // The matrix is still the identity, so each bad input sample reaches one known output sample.
    auto core = preparedCore (2, 2, 8);
    auto input = filled (2, 8, 0.5f);
    input.setSample (0, 2, std::numeric_limits<float>::quiet_NaN());
    input.setSample (1, 4, std::numeric_limits<float>::infinity());
    auto output = filled (2, 8, 0.0f);

    core->processChannelTransform (constViewOf (input), viewOf (output));

    EXPECT_EQ (output.getSample (0, 2), 0.0f);
    EXPECT_EQ (output.getSample (1, 4), 0.0f);
    // The neighbouring frame keeps its 0.5, so only the bad sample is zeroed and not the rest of
    // the block.
    EXPECT_EQ (output.getSample (0, 3), 0.5f);
}

TEST (ChannelConverterProcessingCoreTests, ShortAndFullLengthBlocksAreConvertedOnEverySample)
{
    // A single frame and a long block are the two extremes, and checking each sample catches a
    // loop that skips its start or its tail.
    for (const int frames : { 1, 4096 })
    {
        auto core = preparedCore (2, 2, frames);
        // Output 0 mixes two inputs with different gains, while output 1 is the left input
        // inverted, so swapped channels or a lost sign cannot cancel out.
        core->setMatrix (matrixOf ({ cell (0, 0, 0.5f), cell (1, 0, 0.25f), cell (0, 1, -1.0f) }));
        const auto source = noise (2, frames, frames);

        auto input = source;
        auto output = filled (2, frames, 9.0f);
        core->processChannelTransform (constViewOf (input), viewOf (output));

        for (int i = 0; i < frames; ++i)
        {
            const auto left = source.getSample (0, i);
            const auto right = source.getSample (1, i);
            ASSERT_FLOAT_EQ (output.getSample (0, i), 0.5f * left + 0.25f * right) << frames << " at " << i;
            ASSERT_FLOAT_EQ (output.getSample (1, i), -left) << frames << " at " << i;
        }
    }
}

TEST (ChannelConverterProcessingCoreTests, LongerBlockIsConvertedThroughoutInPiecesOfThePreparedLength)
{
    // 40 frames after a 16-frame prepare: pieces of 16, 16 and 8, on both paths.
    auto core = preparedCore (2, 2, 16);
    // The matrix swaps the channels, so a frame left unconverted in place would read 1 and 2
    // instead of 2 and 1.
    core->setMatrix (matrixOf ({ cell (1, 0, 1.0f), cell (0, 1, 1.0f) }));

    auto block = numbered (2, 40);
    core->processBuffer (viewOf (block));

    auto input = numbered (2, 40);
    juce::AudioBuffer<float> output (3, 40);
    output.clear();
    core->processChannelTransform (constViewOf (input), viewOf (output));

    // These frames sit on both sides of each piece boundary, 15 and 16, then 31 and 32, plus the
    // first and last frame of the block.
    for (const int frame : { 0, 15, 16, 31, 32, 39 })
    {
        SCOPED_TRACE (frame);
        EXPECT_FLOAT_EQ (block.getSample (0, frame), 2.0f);
        EXPECT_FLOAT_EQ (block.getSample (1, frame), 1.0f);
        EXPECT_FLOAT_EQ (output.getSample (0, frame), 2.0f);
        EXPECT_FLOAT_EQ (output.getSample (1, frame), 1.0f);
        EXPECT_FLOAT_EQ (output.getSample (2, frame), 0.0f);
    }
}

//==============================================================================
TEST (ChannelConverterProcessingCoreTests, ConnectionTakesTheNodeCountsAndMatrix)
{
    auto node = std::make_shared<LumoraChannelConverterNode> (5);
    node->setInputChannels (6);
    node->setOutputChannels (2);

    // Prepared for 2 to 2 on purpose: connecting must take over the node's 6 to 2 and prepare
    // again for it at once, without waiting for a block.
    auto core = preparedCore (2, 2, 64);
    core->onConnectedToUnifiedNode (node);

    EXPECT_EQ (core->getConnectedNode(), node);
    EXPECT_EQ (core->getNumInputChannels(), 6);
    EXPECT_EQ (core->getNumOutputChannels(), 2);
    EXPECT_EQ (core->getPreparedInputChannels(), 6);
    EXPECT_EQ (core->getPreparedOutputChannels(), 2);
    expectCellsEqual (core->copyActiveMatrix(), SparseMatrix::createFromITUConversion (6, 2, dsp::MonoDownmixMode::EqualPower));

    // A matrix set on the node takes the place of the ITU one when the core is connected again.
    const auto user = matrixOf ({ cell (5, 0, 1.0f) });
    node->setUserMatrix (user);
    core->onConnectedToUnifiedNode (node);
    expectCellsEqual (core->copyActiveMatrix(), user);

    // Disconnecting lets go of the node but keeps the matrix last taken from it.
    core->disconnectFromUnifiedNode();
    EXPECT_EQ (core->getConnectedNode(), nullptr);
    expectCellsEqual (core->copyActiveMatrix(), user);
}

TEST (ChannelConverterProcessingCoreTests, ConnectionToAnotherNodeTypeIsIgnored)
{
    // The counts differ from the default 2 to 2, so a rejected connection that reset them would
    // show.
    auto core = preparedCore (3, 1, 64);
    auto other = std::make_shared<LumoraNodes::LumoraAudioNode> (9u, "Gain", juce::AudioProcessorValueTreeState::ParameterLayout(), false);

    core->onConnectedToUnifiedNode (other);
    core->onConnectedToUnifiedNode (nullptr);

    EXPECT_EQ (core->getConnectedNode(), nullptr);
    EXPECT_EQ (core->getNumInputChannels(), 3);
    EXPECT_EQ (core->getNumOutputChannels(), 1);
}

TEST (ChannelConverterProcessingCoreTests, NodeCountChangeReachesTheScratchAtTheNextBlock)
{
    auto node = std::make_shared<LumoraChannelConverterNode> (5);
    auto core = std::make_unique<Core> (5);
    // The core is given the node's parameter tree before it is connected, so later count changes
    // on the node can reach it without another connection.
    core->wireSourceParameters (&node->getParameterAdapter()->valueTreeState);
    core->onConnectedToUnifiedNode (node);
    core->prepareProcessing (48000.0, 128);

    node->setInputChannels (4);
    node->setOutputChannels (8);
    // The node already says 4 to 8, but the scratch is still laid out for the old counts. It
    // follows only when the next block is processed.
    EXPECT_EQ (core->getPreparedInputChannels(), 2);

    auto input = numbered (4, 128);
    auto output = filled (8, 128, 3.0f);

    {
        // The scope holds the processing call alone, so the buffers created above and the checks
        // below are not counted.
        lumora::test::ScopedAllocationCounter allocations;
        core->processChannelTransform (constViewOf (input), viewOf (output));
        EXPECT_EQ (allocations.getCount(), 0u);
    }

    EXPECT_EQ (core->getPreparedInputChannels(), 4);
    EXPECT_EQ (core->getPreparedOutputChannels(), 8);
    EXPECT_EQ (core->getPreparedScratchBlockSize(), 128);

    // The old 2 to 2 matrix runs against the new counts until the next connection.
    EXPECT_FLOAT_EQ (output.getSample (0, 0), 1.0f);
    EXPECT_FLOAT_EQ (output.getSample (1, 0), 2.0f);

    // The 2 to 2 matrix has no cells for these outputs, so they must be silent instead of keeping
    // the 3.0 they were filled with.
    for (int ch = 2; ch < 8; ++ch)
        EXPECT_EQ (output.getMagnitude (ch, 0, 128), 0.0f) << ch;
}

TEST (ChannelConverterProcessingCoreTests, ProcessingAllocatesNothingAfterPreparation)
{
    auto core = preparedCore (8, 2, 512);
    core->setMatrix (SparseMatrix::createFromITUConversion (8, 2, dsp::MonoDownmixMode::EqualPower));
    auto input = noise (8, 512);
    auto output = filled (2, 512, 0.0f);
    auto inPlace = noise (8, 512);

    // The counter sees operator new; the scratch storage (malloc'd by JUCE) must
    // stay where preparation put it.
    // (A buffer's channel-pointer table sits at the start of its storage.)
    const auto* inputStorage = core->getInputScratch().getArrayOfReadPointers();
    // Comparing these pointers later shows whether a scratch buffer was moved, which the
    // allocation counter would miss.
    const auto* outputStorage = core->getOutputScratch().getArrayOfReadPointers();

    lumora::test::ScopedAllocationCounter allocations;

    for (int i = 0; i < 4; ++i)
    {
        core->processChannelTransform (constViewOf (input), viewOf (output));
        core->processBuffer (viewOf (inPlace));
    }

    // Channel counts changed between blocks re-prepare without allocating.
    core->setParameterImpl ("inputChannels", 64.0f);
    core->setParameterImpl ("outputChannels", 64.0f);
    // Writing the parameters may itself allocate, so the count is taken after the writes and only
    // the following blocks must add nothing.
    const auto afterParameterWrites = allocations.getCount();
    // The core now expects 64 channels each way, while the blocks still have 8 inputs and 2
    // outputs.
    core->processChannelTransform (constViewOf (input), viewOf (output));
    core->processBuffer (viewOf (inPlace));

    EXPECT_EQ (allocations.getCount(), afterParameterWrites);
    EXPECT_EQ (core->getPreparedInputChannels(), 64);
    EXPECT_EQ (core->getInputScratch().getNumChannels(), 64);
    EXPECT_EQ (core->getOutputScratch().getNumChannels(), 64);
    // Growing from 8 to 64 channels without moving means the first preparation already reserved
    // room for 64, the highest count the parameters accept.
    EXPECT_EQ (core->getInputScratch().getArrayOfReadPointers(), inputStorage);
    EXPECT_EQ (core->getOutputScratch().getArrayOfReadPointers(), outputStorage);
}

namespace
{
/** Gives a test access to the core's prepare mutex. */
class ExposedConverterCore : public Core
{
public:
    using Core::Core;
    // The mutex is recursive, so holding it blocks other threads but not the one that holds it.
    std::recursive_mutex& mutexForTest() noexcept { return prepareMutex; }
};
} // namespace

TEST (ChannelConverterProcessingCoreTests, ProcessingDoesNotWaitForLocksHeldElsewhere)
{
    ExposedConverterCore core (5);
    core.prepareProcessing (48000.0, 256);
    auto input = noise (2, 256);
    auto output = filled (2, 256, 0.0f);
    auto inPlace = noise (2, 256);

    // This thread holds the core's prepare mutex while another thread processes.
    std::unique_lock<std::recursive_mutex> held (core.mutexForTest());

    // Processing has to run on another thread, since this one could lock the recursive mutex again
    // and would prove nothing. The launch policy rules out a deferred run on the waiting thread.
    auto done = std::async (std::launch::async, [&]
    {
        for (int i = 0; i < 8; ++i)
        {
            core.processChannelTransform (constViewOf (input), viewOf (output));
            core.processBuffer (viewOf (inPlace));
        }
    });

    // The wait has a time limit, so processing that blocks on the mutex makes the test fail
    // instead of hang.
    const auto status = done.wait_for (std::chrono::seconds (10));
    // The lock must be released before the future goes out of scope. The destructor of a future
    // from std::async waits for its task, and a task stuck on this mutex would then never finish.
    held.unlock();
    EXPECT_EQ (status, std::future_status::ready);
}

TEST (ChannelConverterProcessingCoreTests, GraphNodeConvertsItsInputIntoAWiderOrNarrowerBlock)
{
    // One output is narrower than the stereo input and four are wider.
    for (const int outputs : { 1, 4 })
    {
        auto core = std::make_shared<Core> (5);
        ASSERT_TRUE (core->loadState (stateWith (2, outputs, nullptr))); // ITU matrix for 2 to outputs

        LumoraGraphNode node (core, 5);
        lumora::test::ConstantNode input (2, 64, 0.25f); // channels 0.25 and 1.25
        node.setInputNodes ({ &input });
        lumora::graph::NodeGraph graph;
        // The core is never prepared directly here; preparing the graph node must do it, or the
        // output would be silence.
        node.prepareToPlay ({ 48000.0, 64, graph });
        EXPECT_EQ (node.getNodeProperties().numberOfChannels, outputs);

        // The block still holds another block's audio in every channel (and is
        // wider than the converter writes).
        auto block = filled (6, 64, 9.0f);
        lumora::graph::MidiMessageArray midi;
        lumora::graph::Node::ProcessContext context { 64, { 0, 64 }, { lumora::graph::AudioView (block), midi } };
        node.process (context);

        if (outputs == 1)
        {
            // Both inputs at half gain give 0.125 + 0.625 = 0.75.
            EXPECT_FLOAT_EQ (block.getSample (0, 63), 0.5f * 0.25f + 0.5f * 1.25f);
        }
        else
        {
            // The stereo pair appears twice: outputs 0 and 2 carry the left input, 1 and 3 the
            // right.
            EXPECT_FLOAT_EQ (block.getSample (0, 0), 0.25f);
            EXPECT_FLOAT_EQ (block.getSample (1, 0), 1.25f);
            EXPECT_FLOAT_EQ (block.getSample (2, 63), 0.25f);
            EXPECT_FLOAT_EQ (block.getSample (3, 63), 1.25f);
        }

        // Every channel beyond the converter's outputs must be cleared, that is 1 to 5 for the
        // mono case and 4 and 5 for the wider one.
        for (int ch = outputs; ch < 6; ++ch)
            EXPECT_EQ (block.getMagnitude (ch, 0, 64), 0.0f) << outputs << " channel " << ch;
    }
}
