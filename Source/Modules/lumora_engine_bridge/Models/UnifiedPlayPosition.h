#pragma once

#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/graph/PlayHead.h"
#include "lumora_engine/playback/ProcessState.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

/** The play position of a unified graph that runs outside the Edit's own
    playback: the play head, its state and the tempo-aware process state that
    the nodes made from the Edit read, the audible-time cell, and the cached
    loop state. The unified graph builder holds one and forwards its position
    operations to it.

    The owner drives updateUnifiedPosition() once per block on the audio thread
    (it allocates nothing; the continuity callback's only wait is the short spin
    on the playback context's audible-time lock). initializeProcessState() and
    setupContinuityCallback() run on the message thread while no position update
    of this object can run. */
class UnifiedPlayPosition
{
public:
    /** Gives the preview Edit (null while there is none). Called on the audio
        thread by the continuity callback, so it must not allocate or lock. */
    using EditSource = std::function<lumora::engine::Edit*()>;

    explicit UnifiedPlayPosition (EditSource editSource);

    /** Clears the continuity callback before anything else goes. */
    ~UnifiedPlayPosition();

    /** Makes the play head once, then a fresh play-head state and process state
        over the Edit's tempo sequence (the old callback cleared first). */
    void initializeProcessState (lumora::engine::Edit& edit);

    /** Installs the continuity callback when a process state exists without one. */
    void setupContinuityCallback();

    /** Moves the play head, the play-head state and the process state to the
        block and stores the time of the block's middle in the audible-time cell.
        A rate that is not above 0 (NaN included) or an empty range changes nothing. */
    void updateUnifiedPosition (double editTime, bool isPlaying, double sampleRate,
                                juce::Range<std::int64_t> referenceRange) noexcept;

    /** The audible time, 0.0 while the cell does not exist. */
    double getAudibleTime() const noexcept;

    /** Makes the audible-time cell (the first edit-source build does it). */
    void createAudibleTimeCell();
    bool hasAudibleTimeCell() const noexcept { return audibleTime != nullptr; }

    /** Caches the transport's loop state: looping and the later loop point, or
        false and 0 without an Edit or while it does not loop. */
    void refreshLoopStateSnapshot();
    bool isLooping() const noexcept { return looping.load (std::memory_order_acquire); }
    double getLoopEnd() const noexcept { return loopEnd.load (std::memory_order_acquire); }

    bool isPlaying() const noexcept { return playing.load (std::memory_order_acquire); }

    lumora::graph::PlayHead* getPlayHead() const noexcept { return playHead.get(); }
    lumora::graph::PlayHeadState* getPlayHeadState() const noexcept { return playHeadState.get(); }
    lumora::engine::ProcessState* getProcessState() const noexcept { return processState.get(); }

    /** Blocks longer than this do not move the Edit's modifier timers or the
        playback context's audible time. */
    static constexpr int maxContinuityBlock = 8192;

private:
    void runContinuity() noexcept;

    EditSource editSource;
    std::shared_ptr<lumora::graph::PlayHead> playHead;
    std::shared_ptr<lumora::graph::PlayHeadState> playHeadState;
    std::unique_ptr<lumora::engine::ProcessState> processState;
    std::unique_ptr<std::atomic<double>> audibleTime;
    std::atomic<bool> playing { false };
    std::atomic<bool> looping { false };
    std::atomic<double> loopEnd { 0.0 };

    JUCE_DECLARE_WEAK_REFERENCEABLE (UnifiedPlayPosition)
    JUCE_DECLARE_NON_COPYABLE (UnifiedPlayPosition)
};
