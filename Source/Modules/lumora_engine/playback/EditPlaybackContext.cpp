#include "lumora_engine/playback/EditPlaybackContext.h"

#include "lumora_engine/edit/Edit.h"
#include "lumora_engine/playback/TransportControl.h"

#include <thread>

namespace lumora::engine
{
EditPlaybackContext::EditPlaybackContext (TransportControl& t)
    : transport (t), edit (t.edit)
{
}

EditPlaybackContext::~EditPlaybackContext() = default;

void EditPlaybackContext::lockAudibleTime() const noexcept
{
    while (audibleTimeLock.exchange (true, std::memory_order_acquire))
        std::this_thread::yield();
}

void EditPlaybackContext::unlockAudibleTime() const noexcept
{
    audibleTimeLock.store (false, std::memory_order_release);
}

void EditPlaybackContext::setAudibleTime (double seconds, double timeStampMs) noexcept
{
    lockAudibleTime();
    audibleTime = seconds;
    audibleTimeStamp = timeStampMs;
    unlockAudibleTime();
}

EditPlaybackContext::AudibleTime EditPlaybackContext::getAudibleTime() const noexcept
{
    lockAudibleTime();
    const AudibleTime result { audibleTime, audibleTimeStamp };
    unlockAudibleTime();
    return result;
}

void EditPlaybackContext::fillNextAudioBlock (float* const*, int, int) noexcept
{
}
} // namespace lumora::engine
