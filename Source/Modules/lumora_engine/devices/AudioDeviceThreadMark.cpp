/*
 * Keeps one flag per thread, set and restored by a scope object, so a query sees only its own
 * thread's state and needs no lock.
 */
#include "lumora_engine/devices/AudioDeviceThreadMark.h"

namespace lumora::engine
{
namespace
{
thread_local bool t_audioDeviceThread = false;
} // namespace

bool isCurrentThreadMarkedAsAudioDevice() noexcept
{
    return t_audioDeviceThread;
}

ScopedAudioDeviceThreadMark::ScopedAudioDeviceThreadMark() noexcept : previous (t_audioDeviceThread)
{
    t_audioDeviceThread = true;
}

ScopedAudioDeviceThreadMark::~ScopedAudioDeviceThreadMark()
{
    // Restoring the earlier value, not false, keeps an outer scope's mark in force.
    t_audioDeviceThread = previous;
}
} // namespace lumora::engine
