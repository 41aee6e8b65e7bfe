/*
 * Builds routing matrices from cell lists, channel counts or stored trees, and mixes audio through
 * them. The factories and the tree reader collect candidate cells and hand them to setCells, which
 * filters and sorts them and rebuilds the per-output lists that the mixing loop walks.
 * MatrixConverter keeps copies in slots: a writer fills an idle slot and then publishes its index,
 * while a reader registers in the slot's count and checks the index again before using the matrix.
 * That order of steps keeps a matrix from being overwritten while it is applied.
 */
#include "lumora_core/dsp/SparseMatrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sched.h>

namespace LumoraDSP
{
namespace
{
// These names form the stored layout that toValueTree writes and fromValueTree looks up; renaming
// one makes previously stored trees read as empty or with default values.
const juce::Identifier matrixDataType ("MatrixData");
const juce::Identifier cellType ("Cell");
const juce::Identifier cellCountProperty ("cellCount");
const juce::Identifier inProperty ("in");
const juce::Identifier outProperty ("out");
const juce::Identifier gainProperty ("gain");

// Room reserved from a stored "cellCount" never exceeds this, whatever the file says.
constexpr int maxReservedCells = SparseMatrix::MAX_CHANNELS * SparseMatrix::MAX_CHANNELS;

constexpr float K = 0.70710677f; // 1/sqrt(2) in single precision
// A tenth of the amplitude, or -20 dB, for what the up-mixes from 1, 2 and 4 channels send to
// output 3.
constexpr float lfeGain = 0.1f;

// Collects cells from plain int channel numbers. The range check has to precede the narrowing
// casts: 256 would otherwise wrap to 0 and route the wrong channel.
struct CellList
{
    std::vector<SparseMatrix::Cell> cells;

    void add (int in, int out, float gain)
    {
        // Channels above 255 cannot be represented and are dropped by setCells anyway.
        if (in < 0 || out < 0 || in > 255 || out > 255)
            return;

        cells.push_back ({ static_cast<std::uint8_t> (in), static_cast<std::uint8_t> (out), gain });
    }
};

// Adds the cells for two channels to one, scaled here because the caller does not normalise this
// case. An unlisted mode leaves both gains at 0 and so adds no cell.
void addMonoDownmix (CellList& list, dsp::MonoDownmixMode mode)
{
    float left = 0.0f, right = 0.0f;

    switch (mode)
    {
        case dsp::MonoDownmixMode::EqualPower: left = K; right = K; break;
        case dsp::MonoDownmixMode::Average:    left = 0.5f; right = 0.5f; break;
        case dsp::MonoDownmixMode::LeftOnly:   left = 1.0f; right = 0.0f; break;
        case dsp::MonoDownmixMode::RightOnly:  left = 0.0f; right = 1.0f; break;
        case dsp::MonoDownmixMode::FullSum:    left = 1.0f; right = 1.0f; break;
        default: break;
    }

    const float sum = left + right;

    // EqualPower sums to 1.414 and FullSum to 2, so both end at 0.5 per side, the same as Average;
    // the one-sided modes sum to 1 and stay as they are.
    if (sum > 1.0f)
    {
        left /= sum;
        right /= sum;
    }

    if (std::abs (left) >= SparseMatrix::minimumGain)
        list.add (0, 0, left);

    if (std::abs (right) >= SparseMatrix::minimumGain)
        list.add (1, 0, right);
}

/** The six cells of a 5.1 to stereo fold-down (the LFE left out). */
void addSurroundToStereo (CellList& list)
{
    list.add (0, 0, 1.0f);
    list.add (2, 0, K);
    list.add (4, 0, K);
    list.add (1, 1, 1.0f);
    list.add (2, 1, K);
    list.add (5, 1, K);
}

/** A stored channel number read as an int, or -1 when it lies outside 0 to 63
    (checked before the conversion, so that no stored value can overflow it). */
int readChannelNumber (const juce::var& value)
{
    const double number = (double) value;

    // The negated test also rejects NaN, which fails both comparisons. Truncation then turns -0.5
    // into 0 and 63.9 into 63.
    if (! (number > -1.0 && number < (double) SparseMatrix::MAX_CHANNELS))
        return -1;

    return (int) number;
}

/** Divides every gain by the largest per-output sum of magnitudes when it exceeds 1. */
void normaliseDownmix (CellList& list, int numOutputs)
{
    std::vector<float> sums ((size_t) std::max (0, numOutputs), 0.0f);

    for (const auto& cell : list.cells)
        if ((int) cell.output < numOutputs)
            sums[cell.output] += std::abs (cell.gain);

    float peak = 0.0f;

    for (auto s : sums)
        peak = std::max (peak, s);

    // One divisor serves all outputs, which preserves the balance between them. For 6 to 2 the
    // peak is 1 + 0.707 + 0.707 = 2.414, so the gains become 0.414 and 0.293.
    if (peak > 1.0f)
        for (auto& cell : list.cells)
            cell.gain /= peak;
}
} // namespace

//==============================================================================
SparseMatrix::SparseMatrix (const SparseMatrix& other)
    : cells (other.cells)
{
    // Only the cells are copied; the per-output lists are derived data and start empty here, so
    // without this call the copy would mix nothing.
    rebuildOutputIndex();
}

SparseMatrix& SparseMatrix::operator= (const SparseMatrix& other)
{
    if (this != &other)
    {
        cells = other.cells;
        rebuildOutputIndex();
    }

    return *this;
}

void SparseMatrix::setCells (const std::vector<Cell>& newCells)
{
    // The old cells go before newCells is read, so the argument must not be this matrix's own
    // list.
    cells.clear();
    cells.reserve (newCells.size());

    for (const auto& cell : newCells)
    {
        // A NaN gain fails the comparison and is dropped; an infinite one passes.
        if (cell.isValid() && std::abs (cell.gain) >= minimumGain)
            cells.push_back (cell);
    }

    std::sort (cells.begin(), cells.end(), [] (const Cell& a, const Cell& b) { return a.output < b.output; });
    // The lists hold positions in cells, which the sort has just changed, so they can only be
    // built after it.
    rebuildOutputIndex();
}

void SparseMatrix::rebuildOutputIndex()
{
    // Clearing keeps each list's capacity, so a matrix that is refilled can reuse its storage.
    for (auto& list : outputIndex)
        list.clear();

    for (size_t i = 0; i < cells.size(); ++i)
    {
        const auto& cell = cells[i];

        if (cell.isValid())
            outputIndex[cell.output].push_back (static_cast<std::uint16_t> (i));
    }
}

void SparseMatrix::process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int numSamples) const
{
    juce::ScopedNoDenormals noDenormals;

    // This happens before the input is read, so using one buffer for both would wipe the signal.
    // It also leaves zeros for outputs that receive no cell.
    output.clear (0, numSamples);

    const int numOutputs = std::min (output.getNumChannels(), MAX_CHANNELS);
    const int numInputs = input.getNumChannels();
    const bool inputIsClear = input.hasBeenCleared();
    // Kept as a local copy because getWritePointer drops the buffer's own flag. The first cell
    // mixed into a cleared buffer can overwrite; the ones after it add to zeros or to earlier
    // sums.
    bool outputIsClear = output.hasBeenCleared();

    if (! inputIsClear && numSamples > 0)
    {
        for (int o = 0; o < numOutputs; ++o)
        {
            for (auto cellIndex : outputIndex[(size_t) o])
            {
                const auto& cell = cells[cellIndex];

                // A matrix may name more inputs than this buffer has; such a cell contributes
                // nothing instead of reading a channel that does not exist.
                if ((int) cell.input >= numInputs)
                    continue;

                const float* src = input.getReadPointer (cell.input);
                float* dst = output.getWritePointer (o);

                if (outputIsClear)
                {
                    outputIsClear = false;
                    juce::FloatVectorOperations::copyWithMultiply (dst, src, cell.gain, numSamples);
                }
                else
                {
                    juce::FloatVectorOperations::addWithMultiply (dst, src, cell.gain, numSamples);
                }
            }
        }
    }

    if (output.getNumChannels() < 1)
        return;

    if (numSamples < 1)
    {
        output.getWritePointer (0); // drops the cleared flag
        return;
    }

    // Non-finite input or an infinite gain can reach the sums, and infinity times 0 gives NaN, so
    // the finished samples are checked rather than the input.
    for (int ch = 0; ch < output.getNumChannels(); ++ch)
    {
        float* data = output.getWritePointer (ch);

        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (data[i]))
                data[i] = 0.0f;
    }
}

juce::ValueTree SparseMatrix::toValueTree() const
{
    juce::ValueTree tree (matrixDataType);
    tree.setProperty (cellCountProperty, (int) cells.size(), nullptr);

    for (const auto& cell : cells)
    {
        juce::ValueTree child (cellType);
        child.setProperty (inProperty, (int) cell.input, nullptr);
        child.setProperty (outProperty, (int) cell.output, nullptr);
        // Widening float to double is exact, so a finite gain read back from this tree has the
        // same value.
        child.setProperty (gainProperty, (double) cell.gain, nullptr);
        tree.appendChild (child, nullptr);
    }

    return tree;
}

void SparseMatrix::fromValueTree (const juce::ValueTree& tree)
{
    if (! tree.isValid() || ! tree.hasType (matrixDataType))
    {
        cells.clear();
        rebuildOutputIndex();
        return;
    }

    // The stored count only sizes the reservation, and never beyond the children
    // actually present: a damaged or hostile file cannot make us reserve gigabytes.
    const int storedCount = (int) tree.getProperty (cellCountProperty, 0);
    const int reserveCount = juce::jlimit (0, std::min (tree.getNumChildren(), maxReservedCells), storedCount);

    std::vector<Cell> read;
    read.reserve ((size_t) reserveCount);

    for (int i = 0; i < tree.getNumChildren(); ++i)
    {
        const auto child = tree.getChild (i);

        if (! child.hasType (cellType))
            continue;

        // A missing channel property defaults to 0, whereas a missing gain defaults to 0.0 and the
        // cell is later dropped by setCells.
        const int in = readChannelNumber (child.getProperty (inProperty, 0));
        const int out = readChannelNumber (child.getProperty (outProperty, 0));
        const double storedGain = (double) child.getProperty (gainProperty, 0.0);

        // NaN fails the comparison and is skipped, as is a finite double such as 1e39 that does
        // not fit the float conversion below.
        if (in < 0 || out < 0 || ! (std::abs (storedGain) <= (double) std::numeric_limits<float>::max()))
            continue;

        read.push_back ({ static_cast<std::uint8_t> (in), static_cast<std::uint8_t> (out), static_cast<float> (storedGain) });
    }

    setCells (read);
}

SparseMatrix SparseMatrix::createIdentity (int numChannels)
{
    std::vector<Cell> identity;

    // The cap keeps i within the 8-bit channel fields. For 100 channels setCells then keeps cells
    // 0 to 63; zero or a negative count gives an empty matrix.
    for (int i = 0; i < std::min (numChannels, 256); ++i)
        identity.push_back ({ static_cast<std::uint8_t> (i), static_cast<std::uint8_t> (i), 1.0f });

    SparseMatrix matrix;
    matrix.setCells (identity);
    return matrix;
}

// Picks the first matching branch, so equal counts and the listed up-mixes are settled before the
// final branch, which holds the other down-mixes and the fallback. A count of zero or less yields
// an empty matrix.
SparseMatrix SparseMatrix::createFromITUConversion (int in, int out, dsp::MonoDownmixMode mode)
{
    CellList list;
    bool scalesAsDownmix = false;

    if (in <= 0 || out <= 0)
    {
    }
    else if (in == out)
    {
        for (int i = 0; i < in; ++i)
            list.add (i, i, 1.0f);
    }
    else if (in == 2 && out == 1)
    {
        addMonoDownmix (list, mode);
    }
    else if (in == 1 && out <= 4)
    {
        for (int o = 0; o < out; ++o)
            list.add (0, o, 1.0f);
    }
    else if (in == 1)
    {
        for (int o = 0; o < out; ++o)
            list.add (0, o, o == 3 ? lfeGain : 1.0f);
    }
    else if (in == 2 && out == 3)
    {
        list.add (0, 0, 1.0f);
        list.add (1, 1, 1.0f);
        list.add (0, 2, K);
        list.add (1, 2, K);
    }
    else if (in == 2 && out == 4)
    {
        list.add (0, 0, 1.0f);
        list.add (1, 1, 1.0f);
        list.add (0, 2, 1.0f);
        list.add (1, 3, 1.0f);
    }
    else if (in == 2 && out >= 5)
    {
        list.add (0, 0, 1.0f);
        list.add (1, 1, 1.0f);
        list.add (0, 2, K);
        list.add (1, 2, K);
        list.add (0, 3, lfeGain);
        list.add (1, 3, lfeGain);

        // Even outputs repeat input 0 and odd ones input 1: with six outputs, 4 takes input 0 and
        // 5 takes input 1.
        for (int o = 4; o < out; ++o)
            list.add (o % 2 == 0 ? 0 : 1, o, 1.0f);
    }
    else if (in == 4 && out >= 5)
    {
        list.add (0, 0, 1.0f);
        list.add (1, 1, 1.0f);
        list.add (0, 2, K);
        list.add (1, 2, K);
        list.add (0, 3, lfeGain);
        list.add (1, 3, lfeGain);
        list.add (2, 4, 1.0f);

        if (out >= 6)
            list.add (3, 5, 1.0f);

        // Further outputs cycle through the inputs: for eight, output 6 takes input 2 (6 % 4) and
        // output 7 takes input 3.
        for (int o = 6; o < out; ++o)
            list.add (o % 4, o, 1.0f);
    }
    else if (in == 6 && out >= 7)
    {
        for (int i = 0; i < 6; ++i)
            list.add (i, i, 1.0f);

        list.add (4, 6, 1.0f);

        if (out >= 8)
            list.add (5, 7, 1.0f);

        for (int o = 8; o < out; ++o)
            list.add (o % 6, o, 1.0f);
    }
    else
    {
        scalesAsDownmix = true;

        if (in >= 3 && out == 1)
        {
            // Equal shares add up to about 1, so the later normalisation leaves them practically
            // unchanged.
            const float share = 1.0f / (float) in;

            for (int i = 0; i < in; ++i)
                list.add (i, 0, share);
        }
        else if (in == 3 && out == 2)
        {
            list.add (0, 0, 1.0f);
            list.add (2, 0, K);
            list.add (1, 1, 1.0f);
            list.add (2, 1, K);
        }
        else if (in == 4 && out == 2)
        {
            list.add (0, 0, 1.0f);
            list.add (2, 0, K);
            list.add (1, 1, 1.0f);
            list.add (3, 1, K);
        }
        else if (in == 6 && out == 2)
        {
            addSurroundToStereo (list);
        }
        else if (in >= 7 && out == 2)
        {
            addSurroundToStereo (list);
            list.add (6, 0, 0.5f);

            // A lone seventh channel is split between both sides; with eight, channels 6 and 7
            // take one side each. Either way each side sums to 2.914 before scaling.
            if (in >= 8)
                list.add (7, 1, 0.5f);
            else
                list.add (6, 1, 0.5f);
        }
        else if (in == 6 && out == 4)
        {
            list.add (0, 0, 1.0f);
            list.add (2, 0, K);
            list.add (1, 1, 1.0f);
            list.add (2, 1, K);
            list.add (4, 2, 1.0f);
            list.add (5, 3, 1.0f);
        }
        else if (in >= 7 && out == 4)
        {
            list.add (0, 0, 1.0f);
            list.add (2, 0, K);
            list.add (1, 1, 1.0f);
            list.add (2, 1, K);
            list.add (4, 2, 1.0f);
            list.add (6, 2, K);
            list.add (5, 3, 1.0f);

            if (in >= 8)
                list.add (7, 3, K);
        }
        else if (in >= 7 && out == 6)
        {
            for (int i = 0; i < 5; ++i)
                list.add (i, i, 1.0f);

            // Outputs 4 and, with eight inputs, 5 reach 1.707, so normalising lowers the unit
            // gains of every output to 0.586.
            list.add (6, 4, K);
            list.add (5, 5, 1.0f);

            if (in >= 8)
                list.add (7, 5, K);
        }
        else
        {
            // Fallback for the remaining pairs: 8 to 5 drops inputs 5 to 7, and 3 to 4 leaves
            // output 3 without a cell and therefore silent.
            for (int i = 0; i < std::min (in, out); ++i)
                list.add (i, i, 1.0f);
        }
    }

    // The dedicated up-mixes are not scaled: in 2 to 3, output 2 keeps gains that total 1.414.
    if (scalesAsDownmix && in >= out)
        normaliseDownmix (list, out);

    SparseMatrix matrix;
    matrix.setCells (list.cells);
    return matrix;
}

//==============================================================================
void MatrixConverter::setMatrix (const SparseMatrix& matrix)
{
    const std::lock_guard<std::mutex> guard (writeLock);

    // Only setMatrix stores this index, so it cannot change while the lock is held.
    const int active = activeSlot.load();

    for (;;)
    {
        for (int candidate = 0; candidate < (int) slots.size(); ++candidate)
        {
            if (candidate == active)
                continue;

            auto& slot = slots[(size_t) candidate];

            // A count of 0 on an inactive slot means no reader is using its matrix. A reader
            // arriving late with an old index raises the count, sees that the index differs and
            // leaves without touching the matrix.
            if (slot.readerCount.load() != 0)
                continue;

            slot.matrix = matrix;
            // Published only after the copy is complete, so a reader that sees the index sees the
            // whole matrix. The previous slot stays untouched for readers still inside it.
            activeSlot.store (slot.matrix.isEmpty() ? -1 : candidate);
            return;
        }

        ::sched_yield();
    }
}

void MatrixConverter::process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int numSamples)
{
    for (;;)
    {
        const int active = activeSlot.load();

        if (active < 0 || active >= (int) slots.size())
        {
            output.clear (0, numSamples);
            return;
        }

        auto& slot = slots[(size_t) active];
        // The count must rise before the index is checked again; in the reverse order a writer
        // could find 0 and overwrite the matrix between the check and its use.
        slot.readerCount.fetch_add (1);

        if (activeSlot.load() == active)
        {
            slot.matrix.process (input, output, numSamples);
            slot.readerCount.fetch_sub (1);
            return;
        }

        // The index moved between the two loads, so this slot is released for writers and the loop
        // retries with the newer index.
        slot.readerCount.fetch_sub (1);
    }
}
} // namespace LumoraDSP
