/*
 * Carries the transport's playing state and position over a change of the graph. capture fills a
 * snapshot and restore applies it later; each looks the transport up afresh, so an Edit that has
 * gone in between makes restore do nothing.
 */
#include "lumora_engine_bridge/Models/UnifiedTransportRestore.h"

#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine_bridge/Models/EngineBridgeInterfaces.h"

namespace
{
// A null session and one of another type both leave the cast null, so callers need a single null
// check for every case.
lumora::engine::TransportControl* transportOf (lumora::IAudioSession* session)
{
    auto* engineSession = dynamic_cast<lumora::IEngineEditSession*> (session);
    auto* edit = engineSession != nullptr ? engineSession->getEngineEdit() : nullptr;
    return edit != nullptr ? &edit->getTransport() : nullptr;
}
} // namespace

UnifiedTransportRestore::Snapshot UnifiedTransportRestore::capture (lumora::IAudioSession* session)
{
    Snapshot snapshot;
    auto* transport = transportOf (session);

    if (transport == nullptr)
        return snapshot;

    snapshot.hasTransport = true;
    snapshot.wasPlaying = transport->isPlaying();
    snapshot.positionSeconds = transport->getPosition();
    snapshot.offline = session->isOfflineRenderingMode();

    // transportOf has already succeeded with this same cast, so its result is not null here.
    if (snapshot.wasPlaying && ! snapshot.offline)
        dynamic_cast<lumora::IEngineEditSession*> (session)->publishTransportPlayingForEof (false);

    return snapshot;
}

void UnifiedTransportRestore::restore (const Snapshot& snapshot, lumora::IAudioSession* session,
                                       lumora::ITransportContextManager* manager)
{
    if (! snapshot.hasTransport)
        return;

    auto* transport = transportOf (session);

    if (transport == nullptr)
        return;

    if (! snapshot.offline)
    {
        if (manager != nullptr)
            manager->ensureContextAllocated ("After graph swap", false);
        else
            session->ensurePlaybackContextAllocated();
    }

    // The seek comes before play, so playback starts from the captured position.
    transport->setPosition (snapshot.positionSeconds);

    if (snapshot.wasPlaying)
    {
        transport->play (false);
        dynamic_cast<lumora::IEngineEditSession*> (session)->rearmEofAfterTransportRestore();
    }
}
