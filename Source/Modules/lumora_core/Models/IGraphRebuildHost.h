#pragma once

class GraphRebuildCoordinator;

namespace lumora
{
/** What a rebuild guard needs from the graph that asks to rebuild. */
class IGraphRebuildHost
{
public:
    virtual ~IGraphRebuildHost() = default;

    /** Checks that the caller may touch the graph (the message thread, or a
        thread with exclusive access); enforces nothing. */
    virtual void assertMessageThreadOrExclusiveAccess() const = 0;

    /** True once the graph's teardown has started. */
    virtual bool isGraphRebuildHostBeingDestroyed() const = 0;

    /** True while a debounced rebuild request is collected and not yet run. */
    virtual bool hasPendingUnifiedRebuild() const = 0;

    /** Asks for a forced rebuild after the given delay. Every call registers a
        timer of its own; bursts are merged downstream. */
    virtual void requestForcedUnifiedRebuildAfterDelay (int milliseconds) = 0;

    /** The graph's rebuild coordinator (null only for a host that has none). */
    virtual GraphRebuildCoordinator* getGraphRebuildCoordinator() = 0;
};
} // namespace lumora
