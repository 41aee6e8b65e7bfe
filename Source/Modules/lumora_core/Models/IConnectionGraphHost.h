#pragma once

#include "lumora_core/Models/GraphRebuildCoordinator.h"
#include "lumora_core/Models/GraphResult.h"
#include "lumora_core/Models/NodeGraphTypes.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace lumora
{
/** What the connection manager needs from the graph that owns it: the mutation
    check, dirty marking, the notification and rebuild policy and task posting.

    The interface is weak-referenceable: tasks the manager posts hold a
    juce::WeakReference to the host and do nothing once it is gone. The master is
    cleared when the host is destroyed; an implementation that must invalidate the
    references earlier in its teardown calls IConnectionGraphHost::masterReference.clear(). */
class IConnectionGraphHost
{
public:
    virtual ~IConnectionGraphHost() = default;

    /** Called first by every mutation of the connection list. */
    virtual void assertConnectionMutationAllowed() const = 0;

    /** Receives the result of a rejected connection. */
    virtual void recordConnectionError (const GraphResult& result) const = 0;

    /** Called under the graph lock after every change of the connection list. */
    virtual void markConnectionTopologyDirty() = 0;

    /** True while change notifications are suppressed. */
    virtual bool shouldSuppressConnectionNotifications() const = 0;

    /** True inside a batch operation. */
    virtual bool isConnectionBatchOperationActive() const = 0;

    /** True while graph operations must be deferred. */
    virtual bool shouldDeferConnectionGraphOperations() const = 0;

    /** Records a rebuild (reason bits of GraphRebuildCoordinator::RebuildReason) to be run later. */
    virtual void deferConnectionRebuild (unsigned int reasonBits, ChangeOrigin origin) = 0;

    /** Runs the task on the message thread. */
    virtual void postConnectionTask (std::function<void()> task) = 0;

    /** Requests a rebuild of the processing graph. */
    virtual void rebuildConnectionTopology (GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin) = 0;

    /** Tells the graph's listeners. */
    virtual void sendConnectionChangeMessage (ChangeType type, ChangeOrigin origin) = 0;

protected:
    JUCE_DECLARE_WEAK_REFERENCEABLE (IConnectionGraphHost)
};
} // namespace lumora
