#pragma once

class GraphRebuildCoordinator;

namespace lumora
{
/** What the rebuild coordination needs from the graph that owns it. */
class IGraphRebuildHost
{
public:
    virtual ~IGraphRebuildHost() = default;

    /** The graph's thread check; it enforces nothing. */
    virtual void assertMessageThreadOrExclusiveAccess() const = 0;

    /** True once the graph's teardown has started. */
    virtual bool isGraphRebuildHostBeingDestroyed() const = 0;

    /** True while a collected unified rebuild request waits for its timer. */
    virtual bool hasPendingUnifiedRebuild() const = 0;

    /** Asks for a forced unified rebuild after the given delay in milliseconds. */
    virtual void requestForcedUnifiedRebuildAfterDelay (int milliseconds) = 0;

    /** The coordinator the graph owns. */
    virtual GraphRebuildCoordinator& getGraphRebuildCoordinator() = 0;
};
} // namespace lumora
