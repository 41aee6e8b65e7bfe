/*
 * Turns each audio block's reference sample range into timeline samples, Edit seconds and beats,
 * which playback nodes read back through the getters. The conversion runs in that order in
 * update(), each range being derived from the one before. The block's bounds and Edit start time
 * also go into a group of atomics, which getSyncRange() copies without a lock, while the plain
 * range members have no such guard and belong to the updating thread.
 */
#include "lumora_engine/playback/ProcessState.h"

#include "lumora_engine/edit/TempoSequence.h"

#include <thread>

namespace lumora::engine
{
ProcessState::ProcessState (graph::PlayHeadState& state)
    : playHeadState (state), playHead (state.playHead), tempoSequence (nullptr)
{
}

ProcessState::ProcessState (graph::PlayHeadState& state, const TempoSequence& tempo)
    : playHeadState (state), playHead (state.playHead), tempoSequence (&tempo)
{
}

ProcessState::~ProcessState() = default;

void ProcessState::setContinuityCallback (std::function<void()> callback)
{
    continuityCallback = std::move (callback);
}

void ProcessState::clearContinuityCallback()
{
    continuityCallback = nullptr;
}

void ProcessState::update (double newSampleRate, juce::Range<int64_t> range, UpdateContinuityFlags continuity)
{
    // A zero, negative or non-finite rate keeps the previous one (44100 at first), so the
    // divisions by sampleRate below stay valid.
    if (newSampleRate > 0.0 && std::isfinite (newSampleRate))
        sampleRate = newSampleRate;

    referenceSampleRange = range;
    numSamples = (int) std::max<int64_t> (0, range.getLength());

    const auto timelineStart = playHead.referenceSamplePositionToTimelinePosition (range.getStart());
    // A stopped play head gives an empty range at its position, which is how
    // WaveClipNode::process() knows to add nothing.
    const auto timelineLength = playHead.isPlaying() ? range.getLength() : 0;
    timelineSampleRange = { timelineStart, timelineStart + timelineLength };
    editTimeRange = { timelineSampleRange.getStart() / sampleRate, timelineSampleRange.getEnd() / sampleRate };

    // Without a tempo sequence two beats pass per second (120 bpm): 1.5 s becomes beat 3.
    if (tempoSequence != nullptr)
        editBeatRange = { tempoSequence->toBeats (editTimeRange.getStart()), tempoSequence->toBeats (editTimeRange.getEnd()) };
    else
        editBeatRange = { editTimeRange.getStart() * 2.0, editTimeRange.getEnd() * 2.0 };

    // Publish the synchronisation range between the two counters.
    const auto count = writeStarted.load (std::memory_order_relaxed) + 1;
    // Raised before the values, with the fence keeping that order: a reader that picks up a new
    // value also finds this counter changed and tries again. The scheme relies on a single writer.
    writeStarted.store (count, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    syncStart.store (range.getStart(), std::memory_order_relaxed);
    syncEditTime.store (editTimeRange.getStart(), std::memory_order_relaxed);
    syncEnd.store (range.getEnd(), std::memory_order_relaxed);
    writeFinished.store (count, std::memory_order_release);

    if (continuity == UpdateContinuityFlags::yes && continuityCallback)
        continuityCallback();
}

ProcessState::SyncRange ProcessState::getSyncRange() const noexcept
{
    for (;;)
    {
        const auto finished = writeFinished.load (std::memory_order_acquire);
        SyncRange result;
        result.startReferenceSample = syncStart.load (std::memory_order_relaxed);
        result.startEditTime = syncEditTime.load (std::memory_order_relaxed);
        result.endReferenceSample = syncEnd.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);

        // Equal counters mean no write began while the three values were being copied; otherwise
        // they may come from different blocks.
        if (writeStarted.load (std::memory_order_relaxed) == finished)
            return result;

        std::this_thread::yield();
    }
}
} // namespace lumora::engine
