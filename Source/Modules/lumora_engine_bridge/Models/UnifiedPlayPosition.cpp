/*
 * Keeps a play head, the two states built on it and an audible-time cell in step with each audio
 * block. updateUnifiedPosition passes a block down that chain in order, while the continuity
 * callback moves the Edit's modifier timers and the playback context's time. The callback belongs
 * to one process state, so setupContinuityCallback has to follow every initializeProcessState.
 * Loop state is cached in atomics, so reading it does not touch the Edit.
 */
#include "lumora_engine_bridge/Models/UnifiedPlayPosition.h"

#include "lumora_engine/playback/EditPlaybackContext.h"
#include "lumora_engine/playback/TransportControl.h"

#include <chrono>
#include <cmath>

UnifiedPlayPosition::UnifiedPlayPosition (EditSource source)
    : editSource (std::move (source))
{
}

UnifiedPlayPosition::~UnifiedPlayPosition()
{
    if (processState != nullptr)
        processState->clearContinuityCallback();

    // Weak references held by a remaining callback copy give null from here on, so it cannot reach
    // runContinuity.
    masterReference.clear();
}

void UnifiedPlayPosition::initializeProcessState (lumora::engine::Edit& edit)
{
    if (processState != nullptr)
    {
        processState->clearContinuityCallback();
        std::atomic_thread_fence (std::memory_order_seq_cst);
    }

    // The play head survives repeated calls, so pointers from getPlayHead stay good; those from
    // getPlayHeadState and getProcessState must be fetched again.
    if (playHead == nullptr)
        playHead = std::make_shared<lumora::graph::PlayHead>();

    // The process state refers to the play-head state, so it goes first.
    processState.reset();
    playHeadState = std::make_shared<lumora::graph::PlayHeadState> (*playHead);
    processState = std::make_unique<lumora::engine::ProcessState> (*playHeadState, edit.getTempoSequence());
}

void UnifiedPlayPosition::setupContinuityCallback()
{
    if (processState == nullptr || processState->hasContinuityCallback())
        return;

    // The first weak reference allocates its shared holder, which happens here and not on the
    // audio thread.
    juce::WeakReference<UnifiedPlayPosition> weakThis (this);
    processState->setContinuityCallback ([weakThis]() mutable
    {
        if (auto* self = weakThis.get())
            self->runContinuity();
    });
}

void UnifiedPlayPosition::runContinuity() noexcept
{
    if (processState == nullptr || ! editSource)
        return;

    auto* edit = editSource();

    if (edit == nullptr)
        return;

    const auto sync = processState->getSyncRange();
    const auto length = sync.endReferenceSample - sync.startReferenceSample;

    if (length < 1 || length > maxContinuityBlock)
        return;

    edit->updateModifierTimers (sync.startEditTime, static_cast<int> (length));

    if (auto* context = edit->getTransport().getCurrentPlaybackContext())
        context->setAudibleTime (sync.startEditTime, juce::Time::getMillisecondCounterHiRes());
}

void UnifiedPlayPosition::updateUnifiedPosition (double editTime, bool isPlaying, double sampleRate,
                                                 juce::Range<std::int64_t> range) noexcept
{
    if (! (sampleRate > 0.0) || range.isEmpty())
        return;

    if (playHead != nullptr)
    {
        // Only the play head is clamped, to at most one day of samples (4147200000 at 48 kHz): a
        // range starting at -256 puts it at 0, while the two states below get the range unchanged.
        const auto daySamples = static_cast<std::int64_t> (sampleRate * 3600.0 * 24.0);
        const auto position = juce::jlimit<std::int64_t> (0, daySamples, range.getStart());

        if (position != playHead->getPosition())
        {
            playHead->setLastUserInteractionTime (std::chrono::system_clock::now());
            playHead->overridePosition (position);
        }

        // The exchange yields the former state, so play and stop are called on a change only, not
        // for every block.
        const bool wasPlaying = playing.exchange (isPlaying, std::memory_order_acq_rel);

        if (isPlaying && ! wasPlaying)
            playHead->play();
        else if (! isPlaying && wasPlaying)
            playHead->stop();
    }

    if (playHeadState != nullptr)
        playHeadState->update (range);

    if (processState != nullptr)
        processState->update (sampleRate, range, lumora::engine::ProcessState::UpdateContinuityFlags::yes);

    // For 512 samples at 48 kHz from edit time 2.0, this stores 2.0 + 256 / 48000, about 2.0053.
    if (audibleTime != nullptr)
        audibleTime->store (editTime + 0.5 * static_cast<double> (range.getLength()) / sampleRate, std::memory_order_release);
}

double UnifiedPlayPosition::getAudibleTime() const noexcept
{
    return audibleTime != nullptr ? audibleTime->load (std::memory_order_seq_cst) : 0.0;
}

void UnifiedPlayPosition::createAudibleTimeCell()
{
    if (audibleTime == nullptr)
        audibleTime = std::make_unique<std::atomic<double>> (0.0);
}

void UnifiedPlayPosition::refreshLoopStateSnapshot()
{
    auto* edit = editSource ? editSource() : nullptr;

    if (edit != nullptr && edit->getTransport().looping.get())
    {
        const auto range = edit->getTransport().getLoopRange();
        // Stored before looping, so a reader that sees looping turn true and then loads the end
        // gets this value or a later one.
        loopEnd.store (juce::jmax (range.getStart(), range.getEnd()), std::memory_order_release);
        looping.store (true, std::memory_order_release);
        return;
    }

    loopEnd.store (0.0, std::memory_order_release);
    looping.store (false, std::memory_order_release);
}
