#pragma once

#include <cstdint>
#include <functional>

namespace lumora
{
/** The preview session as the graph sees it: the state it reads to decide
    whether a rebuild can run, and the calls it makes into the session. */
class IAudioSession
{
public:
    virtual ~IAudioSession() = default;

    virtual bool isOfflineRenderingMode() const = 0;
    virtual bool hasEdit() const = 0;
    virtual bool isPlaybackContextReady() const = 0;
    virtual bool hasNonZeroEditLength() const = 0;

    /** Registers a callback the session calls whenever it reports a change (on
        any thread); returns its token, 0 when the session calls none. */
    virtual std::uint64_t addChangedCallback (std::function<void()> /*callback*/) { return 0; }
    /** Removes the changed-callback registered under this token. */
    virtual void removeChangedCallback (std::uint64_t token) = 0;
    /** The preview's current playback speed (1 is normal speed). */
    virtual double getCurrentPlaybackSpeed() const { return 1.0; }

    /** Sets the preview playback speed. */
    virtual void setPlaybackSpeed (double speed) = 0;

    /** Asks the session to allocate its playback context (a rebuild waits for it).
        Sessions that have none to allocate ignore it. */
    virtual void ensurePlaybackContextAllocated() {}

    /** The preview transport, as a rebuild keeps it where it was: whether it
        plays and where; a session without a transport reports stopped at 0. */
    virtual bool isTransportPlaying() const { return false; }
    virtual double getTransportPositionSeconds() const { return 0.0; }
    /** Moves the transport; starts it again even while a rebuild is settling. */
    virtual void seekTransportToSeconds (double /*seconds*/) {}
    virtual void playTransportForce() {}
    /** Called once a rebuild has restored a playing transport. */
    virtual void rearmEofAfterTransportRestore() {}
    /** Told before a rebuild stops a playing transport for the swap. */
    virtual void publishTransportPlayingForEof (bool /*playing*/) {}
};
} // namespace lumora
