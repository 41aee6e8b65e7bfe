#pragma once

// Marks the thread that runs the audio device callback, so that code which must
// never block there can recognise it even when the thread has no juce::Thread
// object (JACK) or a name without a telling word.

namespace lumora::engine
{
/** True while the calling thread runs inside an audio device callback (or any
    other scope that has marked it as a real-time audio thread). */
bool isCurrentThreadMarkedAsAudioDevice() noexcept;

/** Marks the calling thread as an audio device thread for its scope; scopes nest. */
class ScopedAudioDeviceThreadMark
{
public:
    ScopedAudioDeviceThreadMark() noexcept;
    ~ScopedAudioDeviceThreadMark();

    ScopedAudioDeviceThreadMark (const ScopedAudioDeviceThreadMark&) = delete;
    ScopedAudioDeviceThreadMark& operator= (const ScopedAudioDeviceThreadMark&) = delete;

private:
    bool previous = false;
};
} // namespace lumora::engine
