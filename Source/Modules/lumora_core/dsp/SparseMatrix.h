#pragma once

#include "lumora_core/dsp/MonoDownmixMode.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_data_structures/juce_data_structures.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace LumoraDSP
{
/** The channel-routing gain matrix: every output channel is a weighted sum of
    input channels, and only the non-zero weights are stored, as cells.

    Invariants after every change: every cell addresses channels 0 to 63, no gain
    is NaN or below 0.0001 in magnitude, and the cells are ordered by output.
    Cells that share an output stand in no defined order; two cells with the same
    input and output both count (their gains add).
*/
class SparseMatrix
{
public:
    static constexpr int MAX_CHANNELS = 64;
    static constexpr float minimumGain = 0.0001f;

    struct Cell
    {
        std::uint8_t input = 255;
        std::uint8_t output = 255;
        float gain = 0.0f;

        bool isValid() const noexcept { return input < MAX_CHANNELS && output < MAX_CHANNELS; }
    };

    SparseMatrix() = default;
    SparseMatrix (const SparseMatrix& other);
    SparseMatrix& operator= (const SparseMatrix& other);

    /** Replaces every cell; invalid cells and negligible or NaN gains are dropped. */
    void setCells (const std::vector<Cell>& newCells);

    /** Rebuilds the per-output lists from the cells. */
    void rebuildOutputIndex();

    const std::vector<Cell>& getCells() const noexcept { return cells; }
    bool isEmpty() const noexcept { return cells.empty(); }

    /** Writes the first numSamples samples of every output channel: each output is
        the sum of its cells' gains times their input channels; outputs without cells
        and outputs from channel 64 up are silent; no written sample is NaN or
        infinite. The two buffers must be different objects and hold numSamples.
        Allocates nothing. */
    void process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int numSamples) const;

    /** The "MatrixData" form. */
    juce::ValueTree toValueTree() const;

    /** Replaces the cells with those of a "MatrixData" tree; any other tree gives
        the empty matrix. Cells with channels outside 0 to 63 or a gain that is not
        finite are skipped. */
    void fromValueTree (const juce::ValueTree& tree);

    static SparseMatrix createIdentity (int numChannels);

    /** The up- or down-mix between two channel counts (ITU-R BS.775 coefficients
        for the down-mixes); the mode only matters for two channels to one. */
    static SparseMatrix createFromITUConversion (int numInputChannels, int numOutputChannels, dsp::MonoDownmixMode mode);

private:
    std::vector<Cell> cells;
    std::array<std::vector<std::uint16_t>, MAX_CHANNELS> outputIndex;
};

/** Holds the matrix the audio thread applies and lets other threads replace it at
    any time. process() never locks, allocates or waits for a writer; a writer may
    wait (yielding) for a reader to leave a slot. */
class MatrixConverter
{
public:
    MatrixConverter() = default;

    /** Publishes a copy of the matrix; an empty matrix leaves the converter without
        one. Allocates: not for the audio thread. */
    void setMatrix (const SparseMatrix& matrix);

    /** Applies the current matrix, or writes silence when there is none. */
    void process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int numSamples);

    /** True while a non-empty matrix is published. */
    bool isEnabled() const noexcept { return activeSlot.load() != -1; }

private:
    struct Slot
    {
        SparseMatrix matrix;
        std::atomic<std::int32_t> readerCount { 0 };
    };

    std::array<Slot, 3> slots;
    std::atomic<std::int32_t> activeSlot { -1 };
    std::mutex writeLock;
};
} // namespace LumoraDSP
