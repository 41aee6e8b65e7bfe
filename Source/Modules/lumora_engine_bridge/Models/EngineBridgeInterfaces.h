#pragma once

#include "lumora_engine/edit/Edit.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace lumora
{
/** What the engine side adds to a preview session that plays an Edit: the
    Edit (null while it has none) and whether it is inside a scoped load. */
class IEngineEditSession
{
public:
    virtual ~IEngineEditSession() = default;

    virtual engine::Edit* getEngineEdit() const = 0;
    virtual bool isInScopedLoading() const = 0;

    /** Tells the end-of-file watch whether the transport counts as playing
        (a graph swap clears it while the transport is restarted). */
    virtual void publishTransportPlayingForEof (bool) {}

    /** Re-arms the end-of-file watch once a swap has restarted the transport. */
    virtual void rearmEofAfterTransportRestore() {}
};

/** A builder that moves the play position of the graph it built: the node-graph
    engine plug-in calls it once per block on the audio thread, before the
    graph processes the block. It allocates nothing. */
class IUnifiedPlayPositionDriver
{
public:
    virtual ~IUnifiedPlayPositionDriver() = default;

    virtual void updateUnifiedPosition (double editTime, bool isPlaying, double sampleRate,
                                        juce::Range<std::int64_t> referenceRange) = 0;
};
} // namespace lumora
