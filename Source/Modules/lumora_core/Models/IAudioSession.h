#pragma once

#include <cstdint>
#include <functional>

namespace lumora
{
class ITransport;
}

namespace lumora
{
/** The preview session as the graph sees it: the state it reads to decide
    whether a rebuild can run, and the calls it makes into the session. */
class IAudioSession
{
public:
    virtual ~IAudioSession() = default;

    /** The graph does not open or close sessions; a session answers false, 0 and
        does not call fn. */
    virtual bool openSession() { return false; }
    virtual void closeSession() {}
    virtual bool isOpen() const { return hasEdit(); }
    virtual std::uint64_t currentGeneration() const { return 0; }
    virtual bool withSession (const std::function<void()>& /*fn*/) { return false; }

    virtual bool isOfflineRenderingMode() const = 0;
    virtual bool hasEdit() const = 0;
    /** Makes the session's Edit when it is missing and may be made (force makes
        it regardless of the run); true when nothing was to be done or it exists. */
    virtual bool ensureEditExists (bool /*force*/) { return hasEdit(); }
    virtual bool isPlaybackContextReady() const = 0;
    virtual bool hasNonZeroEditLength() const = 0;

    /** Registers a callback the session calls whenever it reports a change (on
        any thread); returns its token, 0 when the session calls none. */
    virtual std::uint64_t addChangedCallback (std::function<void()> /*callback*/) { return 0; }
    /** Removes the changed-callback registered under this token. */
    virtual void removeChangedCallback (std::uint64_t token) = 0;
    /** The preview's current playback speed (1 is normal speed). */
    virtual double getCurrentPlaybackSpeed() const { return 1.0; }

    /** Sets the preview playback speed; false when it could not be applied. */
    virtual bool setPlaybackSpeed (double speed) = 0;

    /** Asks the session to allocate its playback context (a rebuild waits for it).
        Sessions that have none to allocate ignore it. */
    virtual void ensurePlaybackContextAllocated() {}

    /** The preview transport, as a rebuild keeps it where it was: whether it
        plays and where; a session without a transport reports stopped at 0. */
    virtual bool isTransportPlaying() const { return false; }
    virtual bool isTransportStopping() const { return false; }
    virtual double getTransportPositionSeconds() const { return 0.0; }
    /** The transport a graph swap puts back where it was; null without one. */
    virtual ITransport* getTransportInterface() { return nullptr; }
    /** True while the session loads a file under its own scope. */
    virtual bool isInScopedLoading() const { return false; }
    /** Moves the transport; starts it again even while a rebuild is settling. */
    virtual void seekTransportToSeconds (double /*seconds*/) {}
    virtual void playTransportForce() {}
    /** Called once a rebuild has restored a playing transport. */
    virtual void rearmEofAfterTransportRestore() {}
    /** Told before a rebuild stops a playing transport for the swap. */
    virtual void publishTransportPlayingForEof (bool /*playing*/) {}
};
} // namespace lumora
