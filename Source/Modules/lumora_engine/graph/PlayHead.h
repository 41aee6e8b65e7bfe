#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lumora::graph
{
/** Maps the player's reference sample positions (a clock that only moves
    forward, one block at a time) to positions on the timeline.

    While playing, the timeline advances with the reference clock from the
    position it was started or last moved to; while stopped it stands. With
    looping on, timeline positions at or past the loop end wrap back into the
    loop range. Positions are set on the thread that drives the play head (the
    audio thread) and may be read from any thread. */
class PlayHead
{
public:
    PlayHead() = default;

    /** The reference range of the block being processed (PlayHeadState::update). */
    void setReferenceSampleRange (juce::Range<int64_t> range) noexcept;
    juce::Range<int64_t> getReferenceSampleRange() const noexcept;

    /** The timeline position at the start of the current reference range. */
    int64_t getPosition() const noexcept;

    /** The timeline position without loop wrapping. */
    int64_t getUnloopedPosition() const noexcept;

    /** The timeline position for a reference position. */
    int64_t referenceSamplePositionToTimelinePosition (int64_t referencePosition) const noexcept;

    /** Moves the play head: the next block (the next setReferenceSampleRange)
        starts at newPosition on the timeline. Until then the position reads as
        newPosition. */
    void overridePosition (int64_t newPosition) noexcept;

    /** Starts playing at the current position. */
    void play() noexcept;

    /** Stops at the current position. */
    void stop() noexcept;

    bool isPlaying() const noexcept                 { return playing.load (std::memory_order_acquire); }
    bool isStopped() const noexcept                 { return ! isPlaying(); }

    /** Loop range on the timeline; looping applies only while it is not empty. */
    void setLoopRange (bool shouldLoop, juce::Range<int64_t> loopRange) noexcept;
    bool isLooping() const noexcept;
    juce::Range<int64_t> getLoopRange() const noexcept;

    /** The time of the last user interaction that moved the play head. */
    void setLastUserInteractionTime (std::chrono::system_clock::time_point time) noexcept;
    std::chrono::system_clock::time_point getLastUserInteractionTime() const noexcept;

private:
    int64_t wrap (int64_t position) const noexcept;

    std::atomic<int64_t> referenceStart { 0 }, referenceEnd { 0 };
    std::atomic<int64_t> referenceAnchor { 0 }, timelineAnchor { 0 };
    std::atomic<bool> playing { false };
    std::atomic<bool> looping { false };
    std::atomic<int64_t> loopStart { 0 }, loopEnd { 0 };
    std::atomic<int64_t> lastUserInteraction { 0 };
    std::atomic<int64_t> pendingPosition { 0 };
    std::atomic<bool> pendingValid { false };
};

/** The per-block state of a PlayHead: remade by its owner whenever the
    processing graph is rebuilt and updated once per block. */
class PlayHeadState
{
public:
    explicit PlayHeadState (PlayHead& playHeadToUse) noexcept  : playHead (playHeadToUse) {}

    /** Hands the block's reference range to the play head and works out the
        block's timeline range and whether it follows on from the last one. */
    void update (juce::Range<int64_t> referenceSampleRange) noexcept;

    /** The timeline range of the last updated block (start .. start + length). */
    juce::Range<int64_t> getTimelineRange() const noexcept      { return timelineRange; }

    /** True when the last block started where the one before ended and the play
        state did not change. */
    bool isContiguousWithPreviousBlock() const noexcept         { return contiguous; }
    bool didPlayheadJump() const noexcept                       { return ! contiguous; }

    /** True for the first update after construction. */
    bool isFirstBlock() const noexcept                          { return firstBlock; }

    PlayHead& playHead;

private:
    juce::Range<int64_t> timelineRange;
    int64_t lastTimelineEnd = 0;
    bool lastPlaying = false;
    bool contiguous = false;
    bool firstBlock = true;
    bool hasUpdated = false;
};
} // namespace lumora::graph
