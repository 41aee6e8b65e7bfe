#pragma once

#include <cstdint>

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

    /** Removes the changed-callback registered under this token. */
    virtual void removeChangedCallback (std::uint64_t token) = 0;

    /** Sets the preview playback speed. */
    virtual void setPlaybackSpeed (double speed) = 0;

    /** Asks the session to allocate its playback context (a rebuild waits for it).
        Sessions that have none to allocate ignore it. */
    virtual void ensurePlaybackContextAllocated() {}
};
} // namespace lumora
