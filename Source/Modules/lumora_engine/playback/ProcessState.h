#pragma once

#include "lumora_engine/graph/PlayHead.h"

#include <atomic>
#include <functional>

namespace lumora::engine
{
class TempoSequence;

/** The per-block timing state of nodes made from an Edit: built over a
    PlayHeadState (and the Edit's tempo sequence) and updated once per block on
    the audio thread, after the PlayHeadState. */
class ProcessState
{
public:
    enum class UpdateContinuityFlags
    {
        no,
        yes
    };

    explicit ProcessState (graph::PlayHeadState&);
    ProcessState (graph::PlayHeadState&, const TempoSequence&);
    ~ProcessState();

    /** Works out the block's timeline and Edit-time ranges and publishes the
        synchronisation range; with continuity yes it then calls the continuity
        callback. Audio thread; allocates nothing. */
    void update (double sampleRate, juce::Range<int64_t> referenceSampleRange,
                 UpdateContinuityFlags continuity = UpdateContinuityFlags::yes);

    /** The callback run after every update with continuity. Set and clear it only
        while no update can run (the owner builds or tears down). */
    void setContinuityCallback (std::function<void()> callback);
    void clearContinuityCallback();
    bool hasContinuityCallback() const noexcept         { return static_cast<bool> (continuityCallback); }

    /** The block as the last update saw it. */
    struct SyncRange
    {
        int64_t startReferenceSample = 0;
        double startEditTime = 0.0;
        int64_t endReferenceSample = 0;
    };

    /** A consistent copy of the synchronisation range: written between two
        counters, read again until both counters agree. Any thread. */
    SyncRange getSyncRange() const noexcept;

    double getSampleRate() const noexcept                           { return sampleRate; }
    int getNumSamples() const noexcept                              { return numSamples; }
    juce::Range<int64_t> getReferenceSampleRange() const noexcept   { return referenceSampleRange; }
    juce::Range<int64_t> getTimelineSampleRange() const noexcept    { return timelineSampleRange; }
    juce::Range<double> getEditTimeRange() const noexcept           { return editTimeRange; }
    juce::Range<double> getEditBeatRange() const noexcept           { return editBeatRange; }

    graph::PlayHeadState& playHeadState;
    graph::PlayHead& playHead;
    const TempoSequence* const tempoSequence;

private:
    double sampleRate = 44100.0;
    int numSamples = 0;
    juce::Range<int64_t> referenceSampleRange, timelineSampleRange;
    juce::Range<double> editTimeRange, editBeatRange;
    std::function<void()> continuityCallback;

    std::atomic<uint64_t> writeStarted { 0 }, writeFinished { 0 };
    std::atomic<int64_t> syncStart { 0 }, syncEnd { 0 };
    std::atomic<double> syncEditTime { 0.0 };
};
} // namespace lumora::engine
