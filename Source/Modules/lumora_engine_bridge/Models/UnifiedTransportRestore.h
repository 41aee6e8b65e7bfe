#pragma once

#include "lumora_core/Models/IAudioSession.h"
#include "lumora_core/Models/ITransportContextManager.h"

/** Keeps the preview transport where it was across a swap of the graph's root
    node: capture() before the swap notes whether the transport plays and where,
    restore() after it seeks back there and starts it again. Message thread. */
class UnifiedTransportRestore
{
public:
    struct Snapshot
    {
        bool hasTransport = false;
        bool wasPlaying = false;
        double positionSeconds = 0.0;
        bool offline = false;
    };

    /** Reads the session's transport (nothing without a session that plays an
        Edit). While it plays outside an offline render, the end-of-file watch
        is told it does not, so the swap cannot end the preview. */
    static Snapshot capture (lumora::IAudioSession* session);

    /** Outside an offline render, asks for the playback context (through the
        manager when there is one, else the session); then seeks to the captured
        position and, when the transport was playing, starts it and re-arms the
        end-of-file watch. */
    static void restore (const Snapshot& snapshot, lumora::IAudioSession* session, lumora::ITransportContextManager* manager);
};
