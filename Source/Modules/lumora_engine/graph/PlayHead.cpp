/*
 * Converts an ever-growing reference sample count into a timeline position by keeping a pair of
 * anchors, one on each scale, and adding the distance travelled since. Moves, starts and stops do
 * not touch the running mapping directly: they post a pending position, which reads return at once
 * and which the next setReferenceSampleRange turns into the new anchor pair. PlayHeadState drives
 * this once per block and compares each block's start with the previous block's end to detect
 * jumps. Shared values are atomics, so no call here blocks.
 */
#include "lumora_engine/graph/PlayHead.h"

namespace lumora::graph
{
void PlayHead::setReferenceSampleRange (juce::Range<int64_t> range) noexcept
{
    referenceStart.store (range.getStart(), std::memory_order_relaxed);
    referenceEnd.store (range.getEnd(), std::memory_order_release);

    // The exchange consumes the request, so one move re-anchors once. With 48000 pending and a
    // range of 1000..1512, the anchors become 1000 and 48000, and reference 1256 then maps to
    // 48256.
    if (pendingValid.exchange (false, std::memory_order_acq_rel))
    {
        referenceAnchor.store (range.getStart(), std::memory_order_release);
        timelineAnchor.store (pendingPosition.load (std::memory_order_acquire), std::memory_order_release);
    }
}

juce::Range<int64_t> PlayHead::getReferenceSampleRange() const noexcept
{
    const auto end = referenceEnd.load (std::memory_order_acquire);
    return { referenceStart.load (std::memory_order_relaxed), end };
}

int64_t PlayHead::wrap (int64_t position) const noexcept
{
    if (! looping.load (std::memory_order_relaxed))
        return position;

    const auto start = loopStart.load (std::memory_order_relaxed);
    const auto end = loopEnd.load (std::memory_order_relaxed);
    const auto length = end - start;

    // Positions before the loop start also pass through unchanged, so playback can run into the
    // loop from earlier. The length test keeps the modulo below from dividing by zero.
    if (length <= 0 || position < end)
        return position;

    // For a loop of 100..300, position 650 gives 100 + 550 % 200 = 250.
    return start + (position - start) % length;
}

int64_t PlayHead::referenceSamplePositionToTimelinePosition (int64_t referencePosition) const noexcept
{
    if (pendingValid.load (std::memory_order_acquire))
        return wrap (pendingPosition.load (std::memory_order_acquire));

    const auto anchor = timelineAnchor.load (std::memory_order_acquire);

    if (! playing.load (std::memory_order_acquire))
        return wrap (anchor);

    return wrap (anchor + (referencePosition - referenceAnchor.load (std::memory_order_acquire)));
}

int64_t PlayHead::getUnloopedPosition() const noexcept
{
    if (pendingValid.load (std::memory_order_acquire))
        return pendingPosition.load (std::memory_order_acquire);

    const auto anchor = timelineAnchor.load (std::memory_order_acquire);

    if (! playing.load (std::memory_order_acquire))
        return anchor;

    return anchor + (referenceStart.load (std::memory_order_relaxed) - referenceAnchor.load (std::memory_order_acquire));
}

int64_t PlayHead::getPosition() const noexcept
{
    return wrap (getUnloopedPosition());
}

void PlayHead::overridePosition (int64_t newPosition) noexcept
{
    // The value goes in before the flag, so a reader that sees the flag set also sees this
    // position.
    pendingPosition.store (newPosition, std::memory_order_release);
    pendingValid.store (true, std::memory_order_release);
}

void PlayHead::play() noexcept
{
    // Posting the standing position forces fresh anchors at the next block; otherwise the
    // reference samples that passed while stopped would be added to the timeline.
    overridePosition (getPosition());
    playing.store (true, std::memory_order_release);
}

void PlayHead::stop() noexcept
{
    // Must be read before playing is cleared: a stopped head reports timelineAnchor, which still
    // holds the place where the last run was anchored.
    const auto position = getPosition();
    playing.store (false, std::memory_order_release);
    timelineAnchor.store (position, std::memory_order_release);
    overridePosition (position);
}

void PlayHead::setLoopRange (bool shouldLoop, juce::Range<int64_t> range) noexcept
{
    loopStart.store (range.getStart(), std::memory_order_relaxed);
    loopEnd.store (range.getEnd(), std::memory_order_relaxed);
    looping.store (shouldLoop && ! range.isEmpty(), std::memory_order_release);
}

bool PlayHead::isLooping() const noexcept
{
    return looping.load (std::memory_order_acquire);
}

juce::Range<int64_t> PlayHead::getLoopRange() const noexcept
{
    return { loopStart.load (std::memory_order_relaxed), loopEnd.load (std::memory_order_relaxed) };
}

void PlayHead::setLastUserInteractionTime (std::chrono::system_clock::time_point time) noexcept
{
    lastUserInteraction.store (std::chrono::duration_cast<std::chrono::nanoseconds> (time.time_since_epoch()).count(),
                               std::memory_order_release);
}

std::chrono::system_clock::time_point PlayHead::getLastUserInteractionTime() const noexcept
{
    const auto ns = std::chrono::nanoseconds (lastUserInteraction.load (std::memory_order_acquire));
    return std::chrono::system_clock::time_point (std::chrono::duration_cast<std::chrono::system_clock::duration> (ns));
}

//==============================================================================
void PlayHeadState::update (juce::Range<int64_t> referenceSampleRange) noexcept
{
    playHead.setReferenceSampleRange (referenceSampleRange);

    const auto start = playHead.getPosition();
    const auto isPlaying = playHead.isPlaying();
    // A stopped block has no length, so its end equals its start and a following stopped block at
    // the same place counts as contiguous.
    const auto length = isPlaying ? referenceSampleRange.getLength() : 0;
    timelineRange = { start, start + length };

    firstBlock = ! hasUpdated;
    // Compared before the last values are overwritten below. The stored end is not wrapped: with a
    // loop of 0..1000, a block 512..1024 is followed by one starting at 24, which reads as a jump.
    contiguous = hasUpdated && isPlaying == lastPlaying && start == lastTimelineEnd;

    hasUpdated = true;
    lastPlaying = isPlaying;
    lastTimelineEnd = timelineRange.getEnd();
}
} // namespace lumora::graph
