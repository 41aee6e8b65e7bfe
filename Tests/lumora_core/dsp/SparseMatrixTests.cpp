/*
 * Checks a sparse gain matrix that mixes input channels into output channels, and a converter that
 * applies such a matrix while another thread replaces it. Cells reach the matrix through setCells,
 * a ValueTree or the factory functions, and the tests compare the stored cells with expected
 * triples or run process() on constant inputs and read the samples. Output buffers are mostly
 * prefilled with a non-zero value, so that a channel left unwritten can be told from one written
 * as silence. The last test shares one converter between a writer thread and the reading test
 * thread.
 */
#include <gtest/gtest.h>

#include "lumora_core/dsp/SparseMatrix.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>

using LumoraDSP::MatrixConverter;
using LumoraDSP::SparseMatrix;
using Mode = dsp::MonoDownmixMode;
using Cell = SparseMatrix::Cell;

namespace
{
constexpr float K = 0.70710677f;

// The casts keep only the low eight bits, so -1 would become 255 and 256 would become 0. The value
// 64 survives, which lets the tests offer an index just past the valid range.
Cell cell (int in, int out, float gain)
{
    return { (std::uint8_t) in, (std::uint8_t) out, gain };
}

/** Input channel c holds the constant value c + 1 (so every input is recognisable). */
juce::AudioBuffer<float> numberedInput (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), (float) (ch + 1), samples);

    return buffer;
}

juce::AudioBuffer<float> filledWith (int channels, int samples, float value)
{
    juce::AudioBuffer<float> buffer (channels, samples);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, samples);

    return buffer;
}

using Triple = std::tuple<int, int, float>;

// Orders by input, then output, then gain, so that comparisons do not depend on how the matrix
// arranges its cells. Tests that care about the stored order look at getCells() directly.
std::vector<Triple> sortedTriples (const SparseMatrix& m)
{
    std::vector<Triple> t;

    for (const auto& c : m.getCells())
        t.emplace_back ((int) c.input, (int) c.output, c.gain);

    std::sort (t.begin(), t.end());
    return t;
}

// Takes expected by value because it sorts its own copy. The size check must come first, since the
// loop indexes both lists by the same i. A failed ASSERT returns from this helper only; the
// calling test goes on.
void expectCells (const SparseMatrix& m, std::vector<Triple> expected, const std::string& label)
{
    std::sort (expected.begin(), expected.end());
    const auto actual = sortedTriples (m);
    ASSERT_EQ (actual.size(), expected.size()) << label;

    for (size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_EQ (std::get<0> (actual[i]), std::get<0> (expected[i])) << label;
        EXPECT_EQ (std::get<1> (actual[i]), std::get<1> (expected[i])) << label;
        EXPECT_FLOAT_EQ (std::get<2> (actual[i]), std::get<2> (expected[i])) << label << " cell " << i;
    }
}

// Cells with equal outputs may stand in any order; only the grouping by output is checked.
void expectSortedByOutput (const SparseMatrix& m)
{
    const auto& cells = m.getCells();
    EXPECT_TRUE (std::is_sorted (cells.begin(), cells.end(), [] (const Cell& a, const Cell& b) { return a.output < b.output; }));
}
} // namespace

TEST (SparseMatrix, SetCellsDropsInvalidAndNegligibleCellsAndSortsByOutput)
{
    SparseMatrix m;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    // The threshold is inclusive: 0.00009 is dropped and 0.0001 stays. NaN goes, but an infinite
    // gain is kept here, so process() has to cope with it. Index 64 is out of range on either
    // side, as valid indices are 0 to 63.
    m.setCells ({ cell (0, 1, 0.00009f), cell (0, 1, 0.0001f), cell (1, 1, nan), cell (2, 1, inf),
                  cell (64, 0, 1.0f), cell (0, 64, 1.0f), Cell {} });

    expectCells (m, { { 0, 1, 0.0001f }, { 2, 1, inf } }, "filter");

    m.setCells ({ cell (0, 1, 1.0f), cell (0, 0, 0.5f), cell (1, 0, -0.5f) });
    ASSERT_EQ (m.getCells().size(), 3u);
    EXPECT_EQ (m.getCells()[0].output, 0);
    EXPECT_EQ (m.getCells()[1].output, 0);
    EXPECT_EQ (m.getCells()[2].output, 1);
}

TEST (SparseMatrix, CellsOfOneOutputAddUp)
{
    SparseMatrix m;
    m.setCells ({ cell (0, 0, 0.5f), cell (0, 0, 0.25f), cell (1, 1, -1.0f) });

    auto input = numberedInput (2, 16);
    juce::AudioBuffer<float> output (2, 16);
    m.process (input, output, 16);

    for (int i = 0; i < 16; ++i)
    {
        // Input 0 is constantly 1, so its two cells give 0.5 + 0.25 = 0.75. Input 1 is 2, and the
        // gain of -1 makes it -2.
        EXPECT_FLOAT_EQ (output.getSample (0, i), 0.75f);
        EXPECT_FLOAT_EQ (output.getSample (1, i), -2.0f); // negative gains invert
    }
}

TEST (SparseMatrix, ProcessWritesOnlyTheChannelsItCanAddress)
{
    std::vector<Cell> cells;

    for (int o = 0; o < 64; ++o)
        cells.push_back (cell (o % 2, o, 1.0f));

    // This cell must be skipped and not read past the input; output 0 then still holds 1 from its
    // other cell.
    cells.push_back (cell (5, 0, 1.0f)); // input 5 does not exist in a 2-channel input

    SparseMatrix m;
    m.setCells (cells);

    auto input = numberedInput (2, 8);
    auto output = filledWith (70, 8, 9.0f);
    m.process (input, output, 8);

    // Outputs 64 to 69 can have no cell, yet they must be cleared and lose their prefilled 9.
    for (int o = 0; o < 70; ++o)
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ (output.getSample (o, i), o < 64 ? (float) (o % 2 + 1) : 0.0f) << "output " << o;
}

TEST (SparseMatrix, ProcessOnlyTouchesTheFirstSamplesAndNeverWritesNonFinite)
{
    SparseMatrix m;
    const float inf = std::numeric_limits<float>::infinity();
    // Output 2 would be 3e38 * 1 + 3e38 * 2 = 9e38, beyond the float maximum of about 3.4e38,
    // although both gains and inputs are finite.
    m.setCells ({ cell (0, 0, 1.0f), cell (1, 1, inf), cell (0, 2, 3.0e38f), cell (1, 2, 3.0e38f) });

    auto input = numberedInput (2, 16);
    input.setSample (0, 3, std::numeric_limits<float>::quiet_NaN());
    input.setSample (0, 4, -inf);

    auto output = filledWith (3, 16, 7.0f);
    m.process (input, output, 10);

    for (int i = 0; i < 10; ++i)
    {
        // A NaN or infinite input sample silences just that output sample; its neighbours keep
        // their value of 1.
        EXPECT_EQ (output.getSample (0, i), (i == 3 || i == 4) ? 0.0f : 1.0f) << i;
        EXPECT_EQ (output.getSample (1, i), 0.0f) << i;          // infinite gain
        EXPECT_TRUE (std::isfinite (output.getSample (2, i))) << i; // overflowing sum
    }

    // Only ten samples were asked for, so the rest of the buffer must keep its old content.
    for (int i = 10; i < 16; ++i)
        EXPECT_EQ (output.getSample (0, i), 7.0f);
}

TEST (SparseMatrix, ClearedInputAndEmptyMatrixGiveSilence)
{
    SparseMatrix identity = SparseMatrix::createIdentity (2);

    juce::AudioBuffer<float> input (2, 32);
    input.clear();
    // clear() sets a flag in the JUCE buffer besides zeroing it. The assertion makes sure the flag
    // is still set, so that process() is tested with a buffer marked as cleared.
    ASSERT_TRUE (input.hasBeenCleared());

    auto output = filledWith (2, 32, 1.0f);
    identity.process (input, output, 32);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ (output.getSample (ch, i), 0.0f);

    SparseMatrix empty;
    auto loud = numberedInput (2, 32);
    output = filledWith (2, 32, 1.0f);
    // With no cells there is nothing to add, but the old output must still be overwritten with
    // zeros.
    empty.process (loud, output, 32);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ (output.getSample (ch, i), 0.0f);
}

TEST (SparseMatrix, ValueTreeRoundTripKeepsCellsInOutputOrder)
{
    SparseMatrix m;
    m.setCells ({ cell (3, 2, 0.25f), cell (0, 0, 1.0f), cell (1, 5, -0.5f), cell (2, 0, K) });

    const auto tree = m.toValueTree();
    EXPECT_TRUE (tree.hasType ("MatrixData"));
    EXPECT_EQ ((int) tree.getProperty ("cellCount"), 4);
    EXPECT_EQ (tree.getNumChildren(), 4);
    EXPECT_TRUE (tree.getChild (0).hasType ("Cell"));
    // The gain is stored as a double, which holds any finite float exactly; the copy can therefore
    // be compared with EXPECT_EQ below.
    EXPECT_TRUE (tree.getChild (0).getProperty ("gain").isDouble());

    SparseMatrix copy;
    copy.fromValueTree (tree);
    ASSERT_EQ (copy.getCells().size(), m.getCells().size());

    // Comparing index by index also requires the two cells of output 0 to keep their relative
    // order through the round trip.
    for (size_t i = 0; i < m.getCells().size(); ++i)
    {
        EXPECT_EQ (copy.getCells()[i].output, m.getCells()[i].output);
        EXPECT_EQ (copy.getCells()[i].input, m.getCells()[i].input);
        EXPECT_EQ (copy.getCells()[i].gain, m.getCells()[i].gain);
    }
}

TEST (SparseMatrix, FromValueTreeKeepsOnlyValidCells)
{
    juce::ValueTree tree ("MatrixData");
    tree.setProperty ("cellCount", 4, nullptr);

    // A void argument leaves its property out altogether, which imitates an incomplete cell.
    auto addCell = [&tree] (const juce::var& in, const juce::var& out, const juce::var& gain) {
        juce::ValueTree c ("Cell");
        if (! in.isVoid()) c.setProperty ("in", in, nullptr);
        if (! out.isVoid()) c.setProperty ("out", out, nullptr);
        if (! gain.isVoid()) c.setProperty ("gain", gain, nullptr);
        tree.appendChild (c, nullptr);
    };

    addCell (-1, 0, 1.0);
    addCell (64, 0, 1.0);
    // Unlike setCells, loading from a tree rejects an infinite gain.
    addCell (0, 0, std::numeric_limits<double>::infinity());
    addCell (1, 1, 0.5);
    addCell (0, 1, juce::var()); // no gain: reads 0, dropped as negligible
    addCell (0, 2, 1.0e300);     // not finite in single precision
    addCell (1.0e12, 0, 1.0);    // far out of range, checked before any conversion
    tree.appendChild (juce::ValueTree ("NotACell"), nullptr);

    SparseMatrix m;
    m.fromValueTree (tree);
    expectCells (m, { { 1, 1, 0.5f } }, "valid only");

    // The matrix still holds the cell from the previous load. A tree of another type must empty it
    // and not leave the old cells in place; the invalid tree below is checked the same way,
    // starting from an identity.
    m.fromValueTree (juce::ValueTree ("SomethingElse"));
    EXPECT_TRUE (m.isEmpty());

    m = SparseMatrix::createIdentity (2);
    m.fromValueTree (juce::ValueTree());
    EXPECT_TRUE (m.isEmpty());
}

TEST (SparseMatrix, StoredCellCountDoesNotDecideTheReservation)
{
    // A damaged or hostile file: the stored count must not be trusted for memory.
    for (int storedCount : { std::numeric_limits<int>::max(), -1, std::numeric_limits<int>::min(), 1000000000 })
    {
        // Each tree has exactly one child whatever its count says. A negative count converted to
        // an unsigned size would become huge, and reserving that much in a std::vector throws.
        juce::ValueTree tree ("MatrixData");
        tree.setProperty ("cellCount", storedCount, nullptr);

        juce::ValueTree c ("Cell");
        c.setProperty ("in", 0, nullptr);
        c.setProperty ("out", 1, nullptr);
        c.setProperty ("gain", 0.5, nullptr);
        tree.appendChild (c, nullptr);

        SparseMatrix m;
        EXPECT_NO_THROW (m.fromValueTree (tree)) << storedCount;
        expectCells (m, { { 0, 1, 0.5f } }, std::to_string (storedCount));
    }
}

TEST (SparseMatrix, IdentityAndEqualCounts)
{
    expectCells (SparseMatrix::createIdentity (3), { { 0, 0, 1.0f }, { 1, 1, 1.0f }, { 2, 2, 1.0f } }, "identity 3");
    expectCells (SparseMatrix::createFromITUConversion (3, 3, Mode::EqualPower), { { 0, 0, 1.0f }, { 1, 1, 1.0f }, { 2, 2, 1.0f } }, "3 to 3");
    // The identity stops at 64 cells, the number of addressable channels.
    EXPECT_EQ (SparseMatrix::createIdentity (70).getCells().size(), 64u);
    EXPECT_TRUE (SparseMatrix::createIdentity (0).isEmpty());
    EXPECT_TRUE (SparseMatrix::createFromITUConversion (0, 2, Mode::EqualPower).isEmpty());
    EXPECT_TRUE (SparseMatrix::createFromITUConversion (2, 0, Mode::EqualPower).isEmpty());
}

TEST (SparseMatrix, MonoDownmixModes)
{
    struct Case { Mode mode; std::vector<Triple> cells; };
    // The three summing modes all end at 0.5 per input, so two full-scale inputs cannot exceed
    // full scale. The one-sided modes pass their channel at gain 1, and a value outside the
    // handled modes gives an empty matrix.
    const Case cases[] = {
        { Mode::EqualPower, { { 0, 0, 0.5f }, { 1, 0, 0.5f } } },
        { Mode::Average,    { { 0, 0, 0.5f }, { 1, 0, 0.5f } } },
        { Mode::FullSum,    { { 0, 0, 0.5f }, { 1, 0, 0.5f } } },
        { Mode::LeftOnly,   { { 0, 0, 1.0f } } },
        { Mode::RightOnly,  { { 1, 0, 1.0f } } },
        { static_cast<Mode> (5), {} },
    };

    for (const auto& c : cases)
        expectCells (SparseMatrix::createFromITUConversion (2, 1, c.mode), c.cells, "mode " + std::to_string ((int) c.mode));
}

TEST (SparseMatrix, ItuConversionTable)
{
    // Each set is a row of 1, 0.7071 and, for 7.1, 0.5, divided by its sum. For 5.1: 1 + 2 *
    // 0.7071 = 2.4142, so a = 1 / 2.4142 and b = 0.7071 / 2.4142. For 7.1 the sum is 2.9142.
    const float a = 0.41421354f, b = 0.2928932f;               // 5.1 to stereo
    const float c1 = 0.34314573f, c2 = 0.24264067f, c3 = 0.17157286f; // 7.1 to stereo
    const float d1 = 0.5857864f, d2 = 0.41421354f;             // rows scaled by 1.7071068

    struct Case { int in, out; std::vector<Triple> cells; };
    // One divisor serves a whole matrix. In 6 to 4 the front rows sum to 1.7071, and the single
    // cells of outputs 2 and 3 are scaled by it too, leaving them at 0.5858. Upmixes are not
    // scaled: in 2 to 6, output 2 takes 0.7071 from both inputs and sums to 1.414. Pairs without a
    // rule of their own, such as 5 to 2, 6 to 5 and 3 to 4, copy equal indices; surplus inputs are
    // dropped and surplus outputs stay silent.
    const Case cases[] = {
        { 6, 2, { { 0, 0, a }, { 2, 0, b }, { 4, 0, b }, { 1, 1, a }, { 2, 1, b }, { 5, 1, b } } },
        { 8, 2, { { 0, 0, c1 }, { 2, 0, c2 }, { 4, 0, c2 }, { 6, 0, c3 }, { 1, 1, c1 }, { 2, 1, c2 }, { 5, 1, c2 }, { 7, 1, c3 } } },
        { 7, 2, { { 0, 0, c1 }, { 2, 0, c2 }, { 4, 0, c2 }, { 6, 0, c3 }, { 1, 1, c1 }, { 2, 1, c2 }, { 5, 1, c2 }, { 6, 1, c3 } } },
        { 5, 2, { { 0, 0, 1.0f }, { 1, 1, 1.0f } } },
        { 6, 5, { { 0, 0, 1.0f }, { 1, 1, 1.0f }, { 2, 2, 1.0f }, { 3, 3, 1.0f }, { 4, 4, 1.0f } } },
        { 2, 6, { { 0, 0, 1.0f }, { 1, 1, 1.0f }, { 0, 2, K }, { 1, 2, K }, { 0, 3, 0.1f }, { 1, 3, 0.1f }, { 0, 4, 1.0f }, { 1, 5, 1.0f } } },
        { 4, 1, { { 0, 0, 0.25f }, { 1, 0, 0.25f }, { 2, 0, 0.25f }, { 3, 0, 0.25f } } },
        { 3, 2, { { 0, 0, d1 }, { 2, 0, d2 }, { 1, 1, d1 }, { 2, 1, d2 } } },
        { 6, 4, { { 0, 0, d1 }, { 2, 0, d2 }, { 1, 1, d1 }, { 2, 1, d2 }, { 4, 2, d1 }, { 5, 3, d1 } } },
        { 1, 2, { { 0, 0, 1.0f }, { 0, 1, 1.0f } } },
        { 1, 6, { { 0, 0, 1.0f }, { 0, 1, 1.0f }, { 0, 2, 1.0f }, { 0, 3, 0.1f }, { 0, 4, 1.0f }, { 0, 5, 1.0f } } },
        { 2, 4, { { 0, 0, 1.0f }, { 1, 1, 1.0f }, { 0, 2, 1.0f }, { 1, 3, 1.0f } } },
        { 4, 6, { { 0, 0, 1.0f }, { 1, 1, 1.0f }, { 0, 2, K }, { 1, 2, K }, { 0, 3, 0.1f }, { 1, 3, 0.1f }, { 2, 4, 1.0f }, { 3, 5, 1.0f } } },
        { 6, 8, { { 0, 0, 1.0f }, { 1, 1, 1.0f }, { 2, 2, 1.0f }, { 3, 3, 1.0f }, { 4, 4, 1.0f }, { 5, 5, 1.0f }, { 4, 6, 1.0f }, { 5, 7, 1.0f } } },
        { 3, 4, { { 0, 0, 1.0f }, { 1, 1, 1.0f }, { 2, 2, 1.0f } } },
    };

    for (const auto& c : cases)
    {
        const auto m = SparseMatrix::createFromITUConversion (c.in, c.out, Mode::EqualPower);
        expectCells (m, c.cells, std::to_string (c.in) + " to " + std::to_string (c.out));
        expectSortedByOutput (m);
    }

    // Ten inputs to mono: the single-precision sum of ten 0.1 exceeds 1 and is divided once more.
    const auto tenToOne = SparseMatrix::createFromITUConversion (10, 1, Mode::EqualPower);
    ASSERT_EQ (tenToOne.getCells().size(), 10u);

    for (const auto& cellOf : tenToOne.getCells())
        EXPECT_EQ (cellOf.gain, 0.099999987f);
}

TEST (SparseMatrix, SixToTwoRowsHaveEqualSumsAndSkipTheLfe)
{
    const auto m = SparseMatrix::createFromITUConversion (6, 2, Mode::LeftOnly); // the mode has no effect here

    float sums[2] = {};

    for (const auto& c : m.getCells())
    {
        // Input 3 must feed neither output. The two sums are 0.4142 + 2 * 0.2929 = 1.
        EXPECT_NE (c.input, 3);
        sums[c.output] += c.gain;
    }

    EXPECT_FLOAT_EQ (sums[0], sums[1]);
    EXPECT_FLOAT_EQ (sums[0], 1.0f);
}

TEST (MatrixConverter, SilentWithoutAMatrix)
{
    MatrixConverter converter;
    EXPECT_FALSE (converter.isEnabled());

    auto input = numberedInput (2, 16);
    auto output = filledWith (2, 16, 5.0f);
    converter.process (input, output, 16);

    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (output.getSample (1, i), 0.0f);

    // Enabled follows the content of the matrix: a non-empty one switches the converter on, and
    // setting an empty one below switches it off again, with silence as the output.
    converter.setMatrix (SparseMatrix::createIdentity (2));
    EXPECT_TRUE (converter.isEnabled());
    converter.process (input, output, 16);
    EXPECT_EQ (output.getSample (1, 3), 2.0f);

    converter.setMatrix (SparseMatrix());
    EXPECT_FALSE (converter.isEnabled());
    output = filledWith (2, 16, 5.0f);
    converter.process (input, output, 16);
    EXPECT_EQ (output.getSample (0, 0), 0.0f);
}

TEST (MatrixConverter, ReaderAlwaysSeesOneWholeMatrixWhileWritersReplaceIt)
{
    MatrixConverter converter;

    // All eight outputs get the same gain from input 0, so a block made with one matrix has a
    // single value throughout. 0.5 and 0.25 are exact in binary, which permits exact comparison.
    auto makeGain = [] (float gain) {
        std::vector<Cell> cells;

        for (int o = 0; o < 8; ++o)
            cells.push_back (cell (0, o, gain));

        SparseMatrix m;
        m.setCells (cells);
        return m;
    };

    const auto half = makeGain (0.5f);
    const auto quarter = makeGain (0.25f);
    // Must happen before the reading starts; otherwise a first block could be silent and its 0
    // would count as mixed.
    converter.setMatrix (half);

    std::atomic<bool> stop { false };
    std::thread writer ([&] {
        for (int i = 0; i < 2000 && ! stop.load(); ++i)
            converter.setMatrix (i % 2 == 0 ? quarter : half);
    });

    auto input = filledWith (1, 64, 1.0f);
    juce::AudioBuffer<float> output (8, 64);
    // Deviations are counted and asserted only after the join. An ASSERT that returned while the
    // thread was still joinable would end the program through std::terminate.
    int mixed = 0;

    for (int block = 0; block < 4000; ++block)
    {
        converter.process (input, output, 64);
        const float first = output.getSample (0, 0);

        if (first != 0.5f && first != 0.25f)
            ++mixed;

        // A change of matrix inside a block would show up as a sample or channel that differs from
        // the first sample.
        for (int o = 0; o < 8; ++o)
            for (int i = 0; i < 64; ++i)
                if (output.getSample (o, i) != first)
                    ++mixed;
    }

    // Lets the writer leave its loop early if the reader finishes first. The join must come before
    // the locals go out of scope, because the thread captured them by reference.
    stop = true;
    writer.join();
    EXPECT_EQ (mixed, 0);
}
