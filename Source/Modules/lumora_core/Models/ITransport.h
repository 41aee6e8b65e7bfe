#pragma once

#include <cstdint>

namespace lumora
{
/** A loop over samples [start, end); a region whose start equals its end
    (the default one included) is disabled. */
struct TransportLoopRegion
{
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool isEnabled() const noexcept { return start != end; }
    bool operator== (const TransportLoopRegion& other) const noexcept { return start == other.start && end == other.end; }
    bool operator!= (const TransportLoopRegion& other) const noexcept { return ! operator== (other); }
};

/** Told of transport changes by transports that report them. */
class ITransportListener
{
public:
    virtual ~ITransportListener() = default;
    virtual void transportPlayStateChanged (bool /*isPlaying*/) {}
    virtual void transportPositionChanged (std::int64_t /*samplePosition*/) {}
};

/** The narrow transport a graph swap uses to put playback back where it was. */
class ITransport
{
public:
    virtual ~ITransport() = default;

    virtual void play() = 0;
    virtual void stop() = 0;
    virtual void seekToSample (std::int64_t sample) = 0;
    virtual std::int64_t currentSamplePosition() const = 0;
    virtual bool isPlaying() const = 0;
    virtual void setLoopRegion (const TransportLoopRegion& region) = 0;
    virtual TransportLoopRegion getLoopRegion() const = 0;
    virtual void addListener (ITransportListener* listener) = 0;
    virtual void removeListener (ITransportListener* listener) = 0;
    virtual void seekToSeconds (double seconds) = 0;
    /** Starts playing even while a rebuild is settling. */
    virtual void playForce() = 0;
};
} // namespace lumora
