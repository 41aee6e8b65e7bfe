/*
 * Stands in for the two interfaces the connection manager works against, so that a test can set up
 * nodes, run an operation and compare what happened. The store answers queries from a map the test
 * fills. The host appends a HostCall to a shared log for dirty marks, rebuilds, change messages
 * and posted tasks, noting whether the graph lock was held at that moment. Expected entries come
 * from the small builder functions, and posted tasks wait until the test runs them.
 */
#pragma once

// Test doubles for the connection manager: a node store whose nodes are plain
// records, and a graph host that records every call it receives.

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/IConnectionGraphHost.h"
#include "lumora_core/Models/IConnectionNodeStore.h"

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace connection_test
{
/** One node of the fake store. */
struct FakeNode
{
    bool visual = false;
    // Left empty, either pin field gives the same answer as an unknown id: std::nullopt.
    std::optional<int> pinCount;
    std::optional<int> channelsPerPin;
    lumora::ConnectionAutoInputPolicy policy;
};

// Queries use find rather than operator[], so asking about an unknown id adds no node. Adding an
// id twice replaces its earlier record.
class FakeConnectionNodeStore final : public lumora::IConnectionNodeStore
{
public:
    void addAudioNode (NodeID id) { nodes[id] = {}; }
    void addVisualNode (NodeID id) { nodes[id] = FakeNode { true, {}, {}, {} }; }

    /** A band splitter: one pin per band, each carrying the input's channels. */
    void addBandSplitter (NodeID id, int bands, int channelsPerBand)
    {
        nodes[id] = FakeNode { false, bands, channelsPerBand, {} };
    }

    void addChannelMixer (NodeID id) { nodes[id] = FakeNode { false, {}, {}, { true, 16, "ChannelMixer" } }; }
    void addSummingNode (NodeID id) { nodes[id] = FakeNode { false, {}, {}, { true, 16, "Summing" } }; }

    bool hasConnectionNode (NodeID id) const override { return nodes.count (id) != 0; }

    bool isConnectionVisualNode (NodeID id) const override
    {
        const auto it = nodes.find (id);
        return it != nodes.end() && it->second.visual;
    }

    lumora::ConnectionAutoInputPolicy getConnectionAutoInputPolicy (NodeID id) const override
    {
        const auto it = nodes.find (id);
        return it != nodes.end() ? it->second.policy : lumora::ConnectionAutoInputPolicy {};
    }

    std::optional<int> getConnectionSourcePinCount (NodeID id) const override
    {
        const auto it = nodes.find (id);
        return it != nodes.end() ? it->second.pinCount : std::nullopt;
    }

    std::optional<int> getConnectionSourcePinChannelsPerPin (NodeID id) const override
    {
        const auto it = nodes.find (id);
        return it != nodes.end() ? it->second.channelsPerPin : std::nullopt;
    }

    juce::Array<NodeID> getConnectionNodeIds() const override
    {
        // Ids come out in the map's key order, whatever the order in which they were added.
        juce::Array<NodeID> ids;
        for (const auto& entry : nodes)
            ids.add (entry.first);
        return ids;
    }

    // Only noted here; the node's record and its policy stay unchanged, so later queries answer as
    // before.
    void growAutoInputVisibleCount (NodeID id, int channel) override { grown.push_back ({ id, channel }); }

    std::map<NodeID, FakeNode> nodes;
    std::vector<std::pair<NodeID, int>> grown;
};

/** One call the host received. */
struct HostCall
{
    enum Kind
    {
        MarkDirty,
        Rebuild,
        ChangeMessage,
        PostTask
    };

    Kind kind;
    int value = 0;                               // rebuild reason or change type
    ChangeOrigin origin = ChangeOrigin::External;
    bool lockHeld = false;                       // the graph lock was held by the caller

    // lockHeld is left out, so an expected call matches whether or not the lock was held; a test
    // that cares must check the field itself.
    bool operator== (const HostCall& other) const
    {
        return kind == other.kind && value == other.value && origin == other.origin;
    }
};

inline std::ostream& operator<< (std::ostream& os, const HostCall& call)
{
    // Indexed by Kind, so the names must keep the enumerators' order.
    static const char* const names[] = { "MarkDirty", "Rebuild", "ChangeMessage", "PostTask" };
    return os << names[call.kind] << "(" << call.value << ", " << (int) call.origin << ")";
}

inline HostCall markDirty() { return { HostCall::MarkDirty }; }
// Equal only to a rebuild whose reason is GraphTopologyChanged and whose origin is the given one.
inline HostCall rebuild (ChangeOrigin origin) { return { HostCall::Rebuild, (int) GraphRebuildCoordinator::GraphTopologyChanged, origin }; }
inline HostCall topologyMessage() { return { HostCall::ChangeMessage, (int) ChangeType::Topology, ChangeOrigin::External }; }
inline HostCall postTask() { return { HostCall::PostTask }; }

/** Records every call; the log is shared so that it outlives the host. Posted
    tasks are queued until runPostedTasks(). */
class FakeConnectionGraphHost final : public lumora::IConnectionGraphHost
{
public:
    // The host keeps a reference, so the lock must outlive it.
    explicit FakeConnectionGraphHost (const ConnectionManager::Lock& lockToWatch) : lock (lockToWatch) {}

    void assertConnectionMutationAllowed() const override { ++mutationChecks; }
    void recordConnectionError (const GraphResult& result) const override { errors.push_back (result); }

    void markConnectionTopologyDirty() override { log->push_back ({ HostCall::MarkDirty, 0, ChangeOrigin::External, isLockHeld() }); }

    bool shouldSuppressConnectionNotifications() const override { return suppress; }
    bool isConnectionBatchOperationActive() const override { return batch; }
    bool shouldDeferConnectionGraphOperations() const override { return false; }
    void deferConnectionRebuild (unsigned int, ChangeOrigin) override {}

    void postConnectionTask (std::function<void()> task) override
    {
        log->push_back ({ HostCall::PostTask, 0, ChangeOrigin::External, isLockHeld() });
        tasks->push_back (std::move (task));
    }

    void rebuildConnectionTopology (GraphRebuildCoordinator::RebuildReason reason, ChangeOrigin origin) override
    {
        log->push_back ({ HostCall::Rebuild, (int) reason, origin, isLockHeld() });
    }

    void sendConnectionChangeMessage (ChangeType type, ChangeOrigin origin) override
    {
        log->push_back ({ HostCall::ChangeMessage, (int) type, origin, isLockHeld() });
    }

    /** True when another thread cannot take the graph lock at this moment. */
    bool isLockHeld() const
    {
        // Tried from a new thread because a re-entrant lock would let its own holder in again and
        // look free. A successful try is undone at once, and get() waits for the answer.
        return ! std::async (std::launch::async, [this]
                 {
                     const auto taken = lock.tryEnter();
                     if (taken)
                         lock.exit();
                     return taken;
                 }).get();
    }

    bool suppress = false;
    bool batch = false;
    mutable int mutationChecks = 0;
    mutable std::vector<GraphResult> errors;
    // A test that copies this pointer can still read the calls after the host is gone; the same
    // holds for the queued tasks.
    std::shared_ptr<std::vector<HostCall>> log = std::make_shared<std::vector<HostCall>>();
    std::shared_ptr<std::vector<std::function<void()>>> tasks = std::make_shared<std::vector<std::function<void()>>>();

private:
    const ConnectionManager::Lock& lock;
};

/** Runs the queued tasks in order and empties the queue. */
inline void runPostedTasks (std::vector<std::function<void()>>& tasks)
{
    // The queue is moved out first, so a task may post another without disturbing this loop. With
    // 2 queued tasks, one of which posts a third, this call runs 2 and leaves 1.
    auto pending = std::move (tasks);
    tasks.clear();
    for (auto& task : pending)
        task();
}
} // namespace connection_test
