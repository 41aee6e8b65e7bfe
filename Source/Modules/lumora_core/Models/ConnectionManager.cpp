/*
 * Keeps the ordered list of a graph's connections and decides what may enter it, by channel range,
 * node kind, cycles, duplicates and taken inputs. Connecting or disconnecting changes the list
 * under the graph lock, marks the topology dirty and releases the lock before the host rebuilds,
 * at once or in a posted task. Short lists are scanned directly; from a threshold on, hash indexes
 * answer the duplicate and taken-input questions. Those indexes cannot forget an entry, so a
 * removal or a new node store drops them. Additions inside a batch skip the cycle test, and a
 * separate pass over the whole list takes out the connections that close cycles.
 */
#include "lumora_core/Models/ConnectionManager.h"

#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace
{
using NodeConnection = ConnectionManager::NodeConnection;

constexpr auto topologyChanged = GraphRebuildCoordinator::GraphTopologyChanged;

// Both ends are inclusive, so MAX_CHANNEL itself is a valid channel.
bool isChannelInRange (int channel) noexcept
{
    return channel >= 0 && channel <= ConnectionManager::MAX_CHANNEL;
}

/** Output pins of a source as the node store reports them; only a pin count and a
    channels-per-pin value of at least 1 each make the source a multi-output one. */
struct SourcePins
{
    bool known = false;
    int count = 0;
    int channelsPerPin = 1;

    /** The pin a connection from this source uses: the pin it names, else the pin
        that holds its source channel. */
    int effectivePin (int sourcePin, int sourceChannel) const noexcept
    {
        // With 2 channels per pin, channel 5 without a named pin gives pin 2; a negative channel
        // counts as channel 0. The divisor is at least 1, because getSourcePins stores only values
        // it has checked.
        return sourcePin >= 0 ? sourcePin : std::max (sourceChannel, 0) / channelsPerPin;
    }
};

SourcePins getSourcePins (const lumora::IConnectionNodeStore* store, NodeID sourceId)
{
    SourcePins pins;

    if (store == nullptr)
        return pins;

    const auto count = store->getConnectionSourcePinCount (sourceId);
    const auto perPin = store->getConnectionSourcePinChannelsPerPin (sourceId);

    // If either value is absent or below 1, the defaults stay and known remains false, so callers
    // compare source channels instead of pins.
    if (count.has_value() && perPin.has_value() && *count >= 1 && *perPin >= 1)
    {
        pins.known = true;
        pins.count = *count;
        pins.channelsPerPin = *perPin;
    }

    return pins;
}

/** What makes two connections the same one for the duplicate test of
    connectNodes: source and destination, then the pin of a multi-output source or
    the channel of any other source, then the destination channel (anyInput in the
    entry that stands for every input, the one a node that picks its own inputs is
    asked about). */
struct DuplicateKey
{
    // connectNodes refuses destination channels below 0, so this value cannot clash with a real
    // input.
    static constexpr int anyInput = -1;

    NodeID source = 0;
    NodeID dest = 0;
    // Pin numbers and channel numbers share sourceSide; without this flag, pin 2 and channel 2 of
    // one source would compare equal.
    bool byPin = false;
    int sourceSide = 0; // effective pin, or source channel
    int destChannel = anyInput;

    bool operator== (const DuplicateKey& other) const noexcept
    {
        return source == other.source && dest == other.dest && byPin == other.byPin
            && sourceSide == other.sourceSide && destChannel == other.destChannel;
    }
};

struct DuplicateKeyHash
{
    std::size_t operator() (const DuplicateKey& key) const noexcept
    {
        // Each step depends on the hash so far, so the order of the fields counts and 1 -> 2
        // normally hashes differently from 2 -> 1.
        auto mix = [] (std::uint64_t h, std::uint64_t v) noexcept
        {
            h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            return h;
        };

        auto h = mix ((std::uint64_t) key.source, (std::uint64_t) key.dest);
        // The shift leaves bit 0 for byPin: pin 3 becomes 7 and channel 3 becomes 6. Casting
        // through 32 bits first keeps a negative value from filling the upper half.
        h = mix (h, ((std::uint64_t) (std::uint32_t) key.sourceSide << 1) | (key.byPin ? 1u : 0u));
        return (std::size_t) mix (h, (std::uint64_t) (std::uint32_t) key.destChannel);
    }
};

/** The duplicate key of a connection from a source with these pins, for any
    input; none for a connection that names a pin of a source without pins (no
    later request can repeat it). */
std::optional<DuplicateKey> duplicateKeyOf (const SourcePins& pins, NodeID source, int sourceChannel,
                                            int sourcePin, NodeID dest)
{
    // A connection that names pin 2 and one that only gives channel 4 get the same key when each
    // pin has 2 channels. The caller overwrites anyInput when one particular input matters.
    if (pins.known)
        return DuplicateKey { source, dest, true, pins.effectivePin (sourcePin, sourceChannel), DuplicateKey::anyInput };

    if (sourcePin == -1)
        return DuplicateKey { source, dest, false, sourceChannel, DuplicateKey::anyInput };

    return std::nullopt;
}

// Packs the node id above the 32 bits of the channel: node 3 with channel 2 gives 0x300000002. Two
// pairs stay distinct as long as the ids fit in 32 bits.
std::uint64_t inputKey (NodeID dest, int channel) noexcept
{
    return ((std::uint64_t) dest << 32) | (std::uint64_t) (std::uint32_t) channel;
}

/** Maps the node ids of a connection list onto dense indices, with the successor
    lists of every node (parallel connections give repeated successors). */
struct DenseGraph
{
    std::unordered_map<NodeID, int> indexOf;
    std::vector<std::vector<int>> successors;

    // Indices are given out in order of first appearance. The next index is the number of
    // successor lists, so the map and the lists must grow together.
    int indexFor (NodeID id)
    {
        const auto [it, inserted] = indexOf.try_emplace (id, (int) successors.size());
        if (inserted)
            successors.emplace_back();
        return it->second;
    }

    int find (NodeID id) const
    {
        const auto it = indexOf.find (id);
        return it != indexOf.end() ? it->second : -1;
    }
};

/** Iterative depth-first search over every node: true at the first edge that leads
    back onto the current path. No recursion and no depth limit. */
bool containsCycle (const DenseGraph& graph)
{
    const auto numNodes = graph.successors.size();
    std::vector<unsigned char> state (numNodes, 0); // 0 unseen, 1 on the current path, 2 finished
    std::vector<std::pair<int, std::size_t>> stack;

    // Every unseen node starts a search of its own, because parts of the graph may have no
    // connection to each other.
    for (std::size_t root = 0; root < numNodes; ++root)
    {
        if (state[root] != 0)
            continue;

        stack.emplace_back ((int) root, 0);
        state[root] = 1;

        while (! stack.empty())
        {
            // Both names refer into the stack: advancing nextEdge is remembered until the search
            // comes back to this node. The push below may move the stack's storage, so neither may
            // be used after it.
            auto& [node, nextEdge] = stack.back();
            const auto& next = graph.successors[(std::size_t) node];

            if (nextEdge < next.size())
            {
                const auto successor = next[nextEdge++];

                // State 1 means the successor lies on the path that led here, so this edge closes
                // a loop; a node connected to itself is found the same way. Meeting a finished
                // node again is no cycle, as with node 4 in 1 -> 2 -> 4 and 1 -> 3 -> 4.
                if (state[(std::size_t) successor] == 1)
                    return true;

                if (state[(std::size_t) successor] == 0)
                {
                    state[(std::size_t) successor] = 1;
                    stack.emplace_back (successor, 0);
                }
            }
            else
            {
                state[(std::size_t) node] = 2;
                stack.pop_back();
            }
        }
    }

    return false;
}

/** True when following the connections from `from` reaches `to`. */
bool leadsTo (const std::vector<NodeConnection>& list, NodeID from, NodeID to)
{
    if (from == to)
        return true;

    // The map is built anew on each call, so the cost grows with the whole list and not just with
    // the part that is reached.
    std::unordered_map<NodeID, std::vector<NodeID>> successors;
    for (const auto& c : list)
        successors[c.sourceNodeId].push_back (c.destNodeId);

    std::unordered_set<NodeID> seen { from };
    std::vector<NodeID> pending { from };

    while (! pending.empty())
    {
        const auto node = pending.back();
        pending.pop_back();

        const auto it = successors.find (node);
        if (it == successors.end())
            continue;

        for (const auto next : it->second)
        {
            if (next == to)
                return true;

            // Each node is expanded once, so the search ends even if the list already holds a
            // cycle, as it may after additions in a batch.
            if (seen.insert (next).second)
                pending.push_back (next);
        }
    }

    return false;
}

/** Strongly connected components of a dense graph (iterative Tarjan); returns the
    component number of every node. */
std::vector<int> findComponents (const DenseGraph& graph)
{
    const auto numNodes = graph.successors.size();
    // index is the order of discovery, -1 while unseen. lowLink is the smallest index a node is
    // known to lead back to within components that are still open. onStack marks the nodes not yet
    // given to a component.
    std::vector<int> index (numNodes, -1), lowLink (numNodes, 0), component (numNodes, -1);
    std::vector<bool> onStack (numNodes, false);
    std::vector<int> tarjanStack;
    std::vector<std::pair<int, std::size_t>> callStack;
    int nextIndex = 0, nextComponent = 0;

    for (std::size_t root = 0; root < numNodes; ++root)
    {
        if (index[root] >= 0)
            continue;

        const auto visit = [&] (int node)
        {
            index[(std::size_t) node] = lowLink[(std::size_t) node] = nextIndex++;
            tarjanStack.push_back (node);
            onStack[(std::size_t) node] = true;
            callStack.emplace_back (node, 0);
        };

        visit ((int) root);

        while (! callStack.empty())
        {
            auto& [node, nextEdge] = callStack.back();
            // Copied out of the reference, because visit may reallocate callStack and leave node
            // and nextEdge dangling. The successor list stays valid, since the graph does not
            // change here.
            const auto n = (std::size_t) node;
            const auto& next = graph.successors[n];

            if (nextEdge < next.size())
            {
                const auto successor = (std::size_t) next[nextEdge++];

                // An unseen successor is entered before anything else. One still on tarjanStack
                // belongs to an open component, so its index may lower lowLink. One already taken
                // off belongs to a finished component and must not count, or separate components
                // would merge.
                if (index[successor] < 0)
                    visit ((int) successor);
                else if (onStack[successor])
                    lowLink[n] = std::min (lowLink[n], index[successor]);

                continue;
            }

            // When lowLink still equals index, nothing found from this node leads further back, so
            // it and everything above it on tarjanStack form one component. For 1 -> 2, 2 -> 1 and
            // 2 -> 3, node 3 closes alone as component 0, then nodes 1 and 2 close together as
            // component 1.
            if (lowLink[n] == index[n])
            {
                for (;;)
                {
                    const auto member = (std::size_t) tarjanStack.back();
                    tarjanStack.pop_back();
                    onStack[member] = false;
                    component[member] = nextComponent;
                    if (member == n)
                        break;
                }
                ++nextComponent;
            }

            const auto finishedLowLink = lowLink[n];
            callStack.pop_back();

            // Without recursion, the parent has to take over the finished child's lowLink by hand;
            // otherwise a way back found deeper down would be lost.
            if (! callStack.empty())
            {
                const auto parent = (std::size_t) callStack.back().first;
                lowLink[parent] = std::min (lowLink[parent], finishedLowLink);
            }
        }
    }

    return component;
}

// Gives text such as "3:0 -> 5:1", node and channel on each side; the source pin is left out.
juce::String describe (const NodeConnection& c)
{
    return juce::String (c.sourceNodeId) + ":" + juce::String (c.sourceChannel) + " -> "
         + juce::String (c.destNodeId) + ":" + juce::String (c.destChannel);
}

//==============================================================================
/** A set of keys in one open-addressed table (linear probing, at most half full).
    The connection indexes only grow until they are dropped, so there is no
    removal; one flat array keeps a load of many connections free of a node
    allocation per key. */
template <typename Key, typename Hash>
class FlatKeySet
{
public:
    // The capacity stays a power of two, which the mask in probe relies on, and at least twice the
    // count: 20 keys get 64 slots, because 32 is less than 40. A smaller request never shrinks the
    // table.
    void reserve (std::size_t count)
    {
        std::size_t wanted = 16;
        while (wanted < 2 * count)
            wanted *= 2;

        if (wanted > slots.size())
            rehash (wanted);
    }

    /** True when the key was not there before. */
    bool insert (const Key& key)
    {
        // Growing before the probe keeps at least half of the slots empty, so probe is sure to
        // stop at one. With 16 slots and 8 keys in them, the next insert doubles the table to 32,
        // even if its key turns out to be present.
        if (2 * (size + 1) > slots.size())
            rehash (slots.empty() ? 16 : 2 * slots.size());

        // Taken only after a possible rehash, which replaces the array this reference points into.
        auto& slot = slots[probe (key)];

        if (slot.used)
            return false;

        slot.key = key;
        slot.used = true;
        ++size;
        return true;
    }

    bool contains (const Key& key) const
    {
        // The test for an empty table must come first: with no slots, the mask in probe would wrap
        // to the largest value and the access would fall outside the array.
        return ! slots.empty() && slots[probe (key)].used;
    }

private:
    struct Slot
    {
        Key key {};
        bool used = false;
    };

    // Carries the high bits into the low ones, because probe keeps only the low bits. An input key
    // arrives unmixed through IdentityHash and has just the channel in its lower half, so without
    // this step channel 0 of every node would start at the same slot.
    static std::size_t spread (std::uint64_t h) noexcept
    {
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebull;
        h ^= h >> 31;
        return (std::size_t) h;
    }

    /** The slot holding the key, or the empty slot where it would go. */
    std::size_t probe (const Key& key) const
    {
        // Works only for a capacity that is a power of two: 16 slots give the mask 15, and the
        // step after slot 15 wraps to slot 0.
        const auto mask = slots.size() - 1;
        auto i = spread ((std::uint64_t) Hash() (key)) & mask;

        while (slots[i].used && ! (slots[i].key == key))
            i = (i + 1) & mask;

        return i;
    }

    void rehash (std::size_t capacity)
    {
        // After the swap, slots is the new empty array and old holds the keys, so probe places
        // each one by the new mask. size stays unchanged because the same keys move over. The
        // capacity must be a power of two larger than the number of keys.
        std::vector<Slot> old (capacity);
        old.swap (slots);

        for (const auto& slot : old)
            if (slot.used)
                slots[probe (slot.key)] = slot;
    }

    std::vector<Slot> slots;
    std::size_t size = 0;
};

struct IdentityHash
{
    std::size_t operator() (std::uint64_t v) const noexcept { return (std::size_t) v; }
};
} // namespace

//==============================================================================
/** Hash indexes over the whole list, kept in step with every addition. */
struct ConnectionManager::LookupIndex
{
    /** The output pins each indexed source had when its connections were keyed. */
    std::unordered_map<NodeID, SourcePins> pinsBySource;

    /** Duplicate keys of the connections; each connection is keyed under its own
        destination channel and under DuplicateKey::anyInput. */
    FlatKeySet<DuplicateKey, DuplicateKeyHash> duplicates;

    /** The (destination, destination channel) pairs taken. */
    FlatKeySet<std::uint64_t, IdentityHash> inputsTaken;

    /** True when the source's connections were keyed with other pins than these. */
    bool keyedWithOtherPins (NodeID source, const SourcePins& pins) const
    {
        // A source not indexed yet gives false, as it has no keys that could be out of date. A
        // different pin count alone does not matter either, since the keys depend only on known
        // and channelsPerPin.
        const auto it = pinsBySource.find (source);
        return it != pinsBySource.end()
            && (it->second.known != pins.known || (pins.known && it->second.channelsPerPin != pins.channelsPerPin));
    }

    void add (const NodeConnection& c, const SourcePins& pins)
    {
        // Pins already recorded for the source are left alone, so keyedWithOtherPins compares
        // against the ones its first connection was keyed with.
        pinsBySource.try_emplace (c.sourceNodeId, pins);

        if (auto key = duplicateKeyOf (pins, c.sourceNodeId, c.sourceChannel, c.sourcePin, c.destNodeId))
        {
            duplicates.insert (*key);
            key->destChannel = c.destChannel;
            duplicates.insert (*key);
        }

        // Recorded even for a connection without a duplicate key, because its input is occupied
        // all the same.
        inputsTaken.insert (inputKey (c.destNodeId, c.destChannel));
    }

    bool contains (const DuplicateKey& key) const { return duplicates.contains (key); }
    bool isInputTaken (NodeID dest, int channel) const { return inputsTaken.contains (inputKey (dest, channel)); }
};

//==============================================================================
ConnectionManager::ConnectionManager (Lock& lockToUse, lumora::IConnectionGraphHost& hostToUse)
    : graphLock (lockToUse), host (&hostToUse)
{
}

// Defaulted here, where LookupIndex is a complete type, as the smart pointer needs to delete it.
ConnectionManager::~ConnectionManager() = default;

void ConnectionManager::setNodeStore (lumora::IConnectionNodeStore* store) noexcept
{
    const std::lock_guard<Lock> lock (graphLock);
    nodeStore = store;
    // The keys were built from the pins the previous store reported, so they cannot outlast it.
    dropLookupIndex();
}

// Gives the current index, or builds one from the whole list when there is none or this source's
// pins have changed. The graph lock must be held, and the reference lasts only until the index is
// next dropped or rebuilt.
ConnectionManager::LookupIndex& ConnectionManager::lookupIndexFor (NodeID sourceId)
{
    // Comparing this one source is enough: the source is part of each duplicate key, so outdated
    // keys of another source cannot match a request from this one, and the input keys do not
    // depend on pins.
    if (lookupIndex != nullptr && ! lookupIndex->keyedWithOtherPins (sourceId, getSourcePins (nodeStore, sourceId)))
        return *lookupIndex;

    auto index = std::make_unique<LookupIndex>();
    // A connection adds up to two duplicate keys and one input key; making room first avoids
    // repeated rehashing during the load.
    index->duplicates.reserve (2 * connections.size());
    index->inputsTaken.reserve (connections.size());

    for (const auto& c : connections)
    {
        auto [it, inserted] = index->pinsBySource.try_emplace (c.sourceNodeId);

        // The store is asked once per source, not once per connection, and all connections of a
        // source are keyed with the same pins.
        if (inserted)
            it->second = getSourcePins (nodeStore, c.sourceNodeId);

        index->add (c, it->second);
    }

    lookupIndex = std::move (index);
    return *lookupIndex;
}

void ConnectionManager::dropLookupIndex() noexcept
{
    lookupIndex.reset();
}

lumora::IConnectionNodeStore* ConnectionManager::getNodeStore() const noexcept
{
    const std::lock_guard<Lock> lock (graphLock);
    return nodeStore;
}

//==============================================================================
bool ConnectionManager::connectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin)
{
    if (lumora::graphTraceEnabled())
        lumora::logging::write (lumora::logging::Severity::Trace, "ConnectionManager",
                                "ConnectionManager::connectNodes(" + juce::String (sourceId) + ", "
                                    + juce::String (sourceChannel) + ", " + juce::String (destId) + ", "
                                    + juce::String (destChannel) + ", " + juce::String (sourcePin) + ")");

    host->assertConnectionMutationAllowed();

    // A named pin makes the source channel irrelevant, since it is derived from the pin further
    // down, so only a request without a pin has its source channel checked. Refusals here, like
    // those for duplicates and a full list, return false without recording an error; only reject
    // records one.
    if (sourceId == 0 || destId == 0 || ! isChannelInRange (destChannel) || sourceId == destId
        || sourcePin < -1 || (sourcePin == -1 && ! isChannelInRange (sourceChannel)))
        return false;

    std::unique_lock<Lock> lock (graphLock);

    const auto reject = [&]
    {
        host->recordConnectionError (GraphResult::error (GraphResult::InvalidConnection,
                                                         "Connection from " + juce::String (sourceId) + " to "
                                                             + juce::String (destId) + " not allowed"));
        return false;
    };

    if (nodeStore == nullptr || ! nodeStore->hasConnectionNode (sourceId) || ! nodeStore->hasConnectionNode (destId))
        return reject();

    const auto sourceIsVisual = nodeStore->isConnectionVisualNode (sourceId);
    const auto destIsVisual = nodeStore->isConnectionVisualNode (destId);

    // A connection joins two visual nodes or two other nodes, never one of each.
    if (sourceIsVisual != destIsVisual)
        return reject();

    // Outside a batch every accepted connection between audio nodes passed this
    // check, so the new connection makes a cycle exactly when the existing ones
    // already lead from its destination back to its source. Inside a batch the end
    // of the batch checks the whole list instead.
    if (! sourceIsVisual && ! host->isConnectionBatchOperationActive() && leadsTo (connections, destId, sourceId))
        return reject();

    if ((int) connections.size() >= MAX_CONNECTIONS)
        return false;

    if (! nodeStore->hasConnectionNode (sourceId) || ! nodeStore->hasConnectionNode (destId))
        return false;

    const auto pins = getSourcePins (nodeStore, sourceId);
    const auto policy = nodeStore->getConnectionAutoInputPolicy (destId);
    // Below the threshold this stays null and the list is scanned instead. Both ways apply the
    // same duplicate rules, so a change to one belongs in the other as well. A short list never
    // has a leftover index, because each removal drops it.
    LookupIndex* index = (int) connections.size() >= lookupIndexMinimum ? &lookupIndexFor (sourceId) : nullptr;

    if (index != nullptr)
    {
        if (! pins.known && sourcePin >= 0)
            return false;

        if (pins.known && sourcePin >= 0)
        {
            if (sourcePin >= pins.count)
                return false;

            // The named pin decides, whatever channel the caller passed: pin 2 with 2 channels per
            // pin gives channel 4.
            sourceChannel = sourcePin * pins.channelsPerPin;
        }

        if (auto key = duplicateKeyOf (pins, sourceId, sourceChannel, sourcePin, destId))
        {
            // A node that picks its own inputs takes one connection per source
            // channel or pin, whatever input it was asked for.
            key->destChannel = policy.enabled ? DuplicateKey::anyInput : destChannel;

            if (index->contains (*key))
                return false;
        }
    }
    else if (pins.known)
    {
        if (sourcePin >= 0)
        {
            if (sourcePin >= pins.count)
                return false;

            sourceChannel = sourcePin * pins.channelsPerPin;
        }

        // With 2 channels per pin, channels 2 and 3 both belong to pin 1, so a second connection
        // from either one to the same input is a duplicate.
        const auto pin = pins.effectivePin (sourcePin, sourceChannel);

        // A node that picks its own inputs takes one connection per source pin: a
        // repeated request would otherwise land on the next free input and the
        // signal would be summed twice.
        const auto duplicate = std::any_of (connections.begin(), connections.end(), [&] (const NodeConnection& c)
        {
            return c.sourceNodeId == sourceId && c.destNodeId == destId
                && (policy.enabled || c.destChannel == destChannel)
                && pins.effectivePin (c.sourcePin, c.sourceChannel) == pin;
        });

        if (duplicate)
            return false;
    }
    else
    {
        if (sourcePin >= 0)
            return false;

        // Without pins the exact source channel decides, so channels 2 and 3 may both go to the
        // same input.
        const auto duplicate = std::any_of (connections.begin(), connections.end(), [&] (const NodeConnection& c)
        {
            return c.sourcePin == -1 && c.sourceNodeId == sourceId && c.sourceChannel == sourceChannel
                && c.destNodeId == destId && (policy.enabled || c.destChannel == destChannel);
        });

        if (duplicate)
            return false;
    }

    // A node that picks its own inputs gets the requested one if it is free and below maxInputs,
    // else the lowest free one. With inputs 0 and 1 taken, a request for 1 lands on 2, or fails if
    // maxInputs is 2. Other nodes keep the requested input even when another source already feeds
    // it.
    if (policy.enabled)
    {
        // Filled only when there is no index; otherwise isTaken asks the index and this set stays
        // empty.
        std::unordered_set<int> taken;

        if (index == nullptr)
            for (const auto& c : connections)
                if (c.destNodeId == destId)
                    taken.insert (c.destChannel);

        const auto isTaken = [&] (int channel)
        {
            return index != nullptr ? index->isInputTaken (destId, channel) : taken.count (channel) != 0;
        };

        if (destChannel >= policy.maxInputs || isTaken (destChannel))
        {
            auto freeChannel = -1;
            for (int channel = 0; channel < policy.maxInputs; ++channel)
            {
                if (! isTaken (channel))
                {
                    freeChannel = channel;
                    break;
                }
            }

            if (freeChannel < 0)
                return false;

            destChannel = freeChannel;
        }
    }

    // Both channels may differ from the ones requested by now, so a caller that needs the real
    // input has to read it from the list.
    connections.push_back ({ sourceId, sourceChannel, destId, destChannel, sourcePin });

    // The index must learn of the connection at once, or the next request would miss it as a
    // duplicate and see its input as free. If this addition just brought the list to the
    // threshold, the next call builds the index from the whole list.
    if (index != nullptr)
        index->add (connections.back(), pins);
    nodeStore->growAutoInputVisibleCount (destId, destChannel);

    if (lumora::graphTraceEnabled())
    {
        juce::String text ("ConnectionManager::connectNodes - ADDED connection " + juce::String (sourceId) + ":"
                           + juce::String (sourceChannel) + " -> " + juce::String (destId) + ":"
                           + juce::String (destChannel));
        if (sourcePin >= 0)
            text << " (sourcePin=" << sourcePin << ")";
        text << " (total connections: " << (int) connections.size() << ")";
        lumora::logging::write (lumora::logging::Severity::Trace, "ConnectionManager", text);
    }

    host->markConnectionTopologyDirty();
    // Released before notifying, because the notification may rebuild at once through the host,
    // and this function should not hold the graph lock through that.
    lock.unlock();

    notifyAfterAddition();
    return true;
}

// Removes at most one connection, the first that matches, and returns false if there is none.
// destChannel must be the input stored in the list, which can differ from the one asked for when
// the node picks its own inputs.
bool ConnectionManager::disconnectNodes (NodeID sourceId, int sourceChannel, NodeID destId, int destChannel, int sourcePin)
{
    host->assertConnectionMutationAllowed();

    if (! isChannelInRange (destChannel) || sourcePin < -1 || (sourcePin == -1 && ! isChannelInRange (sourceChannel)))
        return false;

    std::unique_lock<Lock> lock (graphLock);

    const auto pins = getSourcePins (nodeStore, sourceId);
    // On a source with pins both sides are compared as pins: with 2 channels per pin, a request
    // for channel 3 removes a connection stored with pin 1.
    const auto wantedPin = pins.known ? pins.effectivePin (sourcePin, sourceChannel) : -1;

    const auto match = std::find_if (connections.begin(), connections.end(), [&] (const NodeConnection& c)
    {
        if (c.sourceNodeId != sourceId || c.destNodeId != destId || c.destChannel != destChannel)
            return false;

        if (pins.known)
            return pins.effectivePin (c.sourcePin, c.sourceChannel) == wantedPin;

        // A connection stored with a pin can still be removed by naming that pin when the source
        // no longer reports any. A request without a pin matches only connections stored without
        // one.
        if (sourcePin >= 0)
            return c.sourcePin == sourcePin;

        return c.sourceChannel == sourceChannel && c.sourcePin == -1;
    });

    if (match == connections.end())
        return false;

    connections.erase (match);
    // The index has no way to remove a key; a later addition builds a new one if the list is still
    // long enough.
    dropLookupIndex();
    host->markConnectionTopologyDirty();
    lock.unlock();

    notifyAfterRemoval();
    return true;
}

//==============================================================================
void ConnectionManager::notifyAfterAddition()
{
    // Both flags are read now, because their values may have changed by the time the posted task
    // runs.
    const auto suppress = host->shouldSuppressConnectionNotifications();
    const auto batch = host->isConnectionBatchOperationActive();

    // Inside a batch nothing is posted: a suppressed addition rebuilds at once, and any other
    // leaves only the dirty mark set by the caller.
    if (batch)
    {
        if (suppress)
            host->rebuildConnectionTopology (topologyChanged, ChangeOrigin::Internal);
        return;
    }

    // The task may run after the host is gone; the weak reference then gives null and the task
    // does nothing.
    juce::WeakReference<lumora::IConnectionGraphHost> weakHost (host);

    host->postConnectionTask ([weakHost, suppress]() mutable
    {
        auto* target = weakHost.get();
        if (target == nullptr)
            return;

        // The rebuild is requested in both cases; suppression changes its origin and holds back
        // the message, which otherwise follows the rebuild call.
        target->rebuildConnectionTopology (topologyChanged, suppress ? ChangeOrigin::Internal : ChangeOrigin::External);

        if (! suppress)
            target->sendConnectionChangeMessage (ChangeType::Topology, ChangeOrigin::External);
    });
}

// Differs from an addition in one case: a suppressed removal outside a batch rebuilds at once,
// where a suppressed addition posts its rebuild. The task posted below therefore always stands for
// an unsuppressed change and needs no flag.
void ConnectionManager::notifyAfterRemoval()
{
    const auto suppress = host->shouldSuppressConnectionNotifications();
    const auto batch = host->isConnectionBatchOperationActive();

    if (suppress || batch)
    {
        if (suppress)
            host->rebuildConnectionTopology (topologyChanged, ChangeOrigin::Internal);
        return;
    }

    juce::WeakReference<lumora::IConnectionGraphHost> weakHost (host);

    host->postConnectionTask ([weakHost]() mutable
    {
        auto* target = weakHost.get();
        if (target == nullptr)
            return;

        target->rebuildConnectionTopology (topologyChanged, ChangeOrigin::External);
        target->sendConnectionChangeMessage (ChangeType::Topology, ChangeOrigin::External);
    });
}

//==============================================================================
bool ConnectionManager::wouldCreateCycle (const juce::Array<NodeConnection>& connectionsToCheck) const
{
    // Works on the list passed in, not on the manager's own, so no lock is needed. A node
    // connected to itself counts as a cycle, and annotation nodes are treated like any others
    // because the node store is not asked.
    DenseGraph graph;

    for (const auto& c : connectionsToCheck)
    {
        const auto source = graph.indexFor (c.sourceNodeId);
        const auto dest = graph.indexFor (c.destNodeId);
        graph.successors[(std::size_t) source].push_back (dest);
    }

    return containsCycle (graph);
}

// Takes out the connections that close a cycle with earlier ones and returns them in order of
// addition. It marks the topology dirty but neither rebuilds nor sends a message, which is left to
// the caller.
std::vector<ConnectionManager::NodeConnection> ConnectionManager::removeCycleClosingConnections()
{
    std::vector<NodeConnection> removed;
    const std::lock_guard<Lock> lock (graphLock);

    if (connections.empty())
        return removed;

    // Connections between two annotation nodes are accepted without a cycle check,
    // so they are left out here as well.
    std::vector<bool> checked (connections.size(), true);
    if (nodeStore != nullptr)
        for (std::size_t i = 0; i < connections.size(); ++i)
            checked[i] = ! (nodeStore->isConnectionVisualNode (connections[i].sourceNodeId)
                            && nodeStore->isConnectionVisualNode (connections[i].destNodeId));

    DenseGraph graph;
    // Holds the dense indices of each connection's two ends, so that the replay needs no further
    // lookups; -1 stays for connections left out of the check.
    std::vector<std::pair<int, int>> ends (connections.size(), { -1, -1 });

    for (std::size_t i = 0; i < connections.size(); ++i)
    {
        if (! checked[i])
            continue;

        ends[i] = { graph.indexFor (connections[i].sourceNodeId), graph.indexFor (connections[i].destNodeId) };
        graph.successors[(std::size_t) ends[i].first].push_back (ends[i].second);
    }

    if (! containsCycle (graph))
        return removed;

    // Only a connection inside one strongly connected component can close a cycle,
    // and the path back from its destination to its source stays inside that
    // component. Those connections are replayed in order of addition against the
    // ones kept before them; everything else is kept untouched.
    const auto component = findComponents (graph);
    std::vector<std::vector<int>> kept (graph.successors.size());
    std::vector<bool> drop (connections.size(), false);
    // Stores the number of the connection whose search last reached a node, so the marks need no
    // clearing between searches.
    std::vector<int> seenMark (graph.successors.size(), -1);
    std::vector<int> pending;

    for (std::size_t i = 0; i < connections.size(); ++i)
    {
        if (! checked[i])
            continue;

        const auto [source, dest] = ends[i];
        if (component[(std::size_t) source] != component[(std::size_t) dest])
            continue;

        // Asks whether the kept connections already lead from dest back to source. With 1 -> 2, 2
        // -> 3 and 3 -> 1 added in this order, the first two are kept and the third is dropped,
        // because 1 already leads to 3.
        auto closesCycle = (source == dest);

        pending.assign (1, dest);
        seenMark[(std::size_t) dest] = (int) i;

        while (! closesCycle && ! pending.empty())
        {
            const auto node = pending.back();
            pending.pop_back();

            for (const auto next : kept[(std::size_t) node])
            {
                if (next == source)
                {
                    closesCycle = true;
                    break;
                }

                if (seenMark[(std::size_t) next] != (int) i)
                {
                    seenMark[(std::size_t) next] = (int) i;
                    pending.push_back (next);
                }
            }
        }

        // A dropped connection never enters kept, so it cannot cause a later one to be dropped as
        // well.
        if (closesCycle)
            drop[i] = true;
        else
            kept[(std::size_t) source].push_back (dest);
    }

    std::vector<NodeConnection> remaining;
    remaining.reserve (connections.size());

    for (std::size_t i = 0; i < connections.size(); ++i)
    {
        if (drop[i])
        {
            removed.push_back (connections[i]);
            lumora::logging::write (lumora::logging::Severity::Warn, "ConnectionManager",
                                    "Removed connection " + describe (connections[i]) + " because it closes a cycle");
        }
        else
        {
            remaining.push_back (connections[i]);
        }
    }

    if (! removed.empty())
    {
        connections.swap (remaining);
        dropLookupIndex();
        host->markConnectionTopologyDirty();
    }

    return removed;
}

//==============================================================================
juce::Array<ConnectionManager::NodeConnection> ConnectionManager::getAllConnections() const
{
    const std::lock_guard<Lock> lock (graphLock);
    juce::Array<NodeConnection> result;
    result.ensureStorageAllocated ((int) connections.size());
    for (const auto& c : connections)
        result.add (c);
    return result;
}

std::vector<ConnectionManager::NodeConnection> ConnectionManager::copyConnections() const
{
    const std::lock_guard<Lock> lock (graphLock);
    // The copy is made before the lock is released, so the caller can walk it while other threads
    // change the list.
    return connections;
}

// Gives the requested channel when it is free or the node does not pick its own inputs, else the
// lowest free one below maxInputs, or -1 when all are taken. With 0 and 2 taken, a request for 2
// gives 1. Nothing is reserved: another thread may take the channel once the lock is released.
int ConnectionManager::getNextAvailableDestChannel (NodeID destId, int requestedChannel) const
{
    const std::lock_guard<Lock> lock (graphLock);

    if (nodeStore == nullptr)
        return requestedChannel;

    const auto policy = nodeStore->getConnectionAutoInputPolicy (destId);
    if (! policy.enabled)
        return requestedChannel;

    std::unordered_set<int> taken;
    for (const auto& c : connections)
        if (c.destNodeId == destId)
            taken.insert (c.destChannel);

    if (taken.empty() || taken.count (requestedChannel) == 0)
        return requestedChannel;

    for (int channel = 0; channel < policy.maxInputs; ++channel)
        if (taken.count (channel) == 0)
            return channel;

    return -1;
}

// Splits the list into connections that touch the node at either end and the rest, both in order
// of addition. Unlike disconnectNodes it only marks the topology dirty, without a rebuild or
// message, and hands the removed connections back to the caller.
std::vector<ConnectionManager::NodeConnection> ConnectionManager::removeConnectionsForNode (NodeID nodeId)
{
    const std::lock_guard<Lock> lock (graphLock);
    std::vector<NodeConnection> removed, remaining;
    remaining.reserve (connections.size());

    for (const auto& c : connections)
    {
        if (c.sourceNodeId == nodeId || c.destNodeId == nodeId)
            removed.push_back (c);
        else
            remaining.push_back (c);
    }

    if (! removed.empty())
    {
        connections.swap (remaining);
        dropLookupIndex();
        host->markConnectionTopologyDirty();
    }

    return removed;
}

void ConnectionManager::clearConnections()
{
    const std::lock_guard<Lock> lock (graphLock);
    dropLookupIndex();

    // Clearing an empty list leaves the topology unmarked, so it causes no needless rebuild.
    if (connections.empty())
        return;

    connections.clear();
    // clear keeps the storage of the vector; this asks for it to be given back.
    connections.shrink_to_fit();
    host->markConnectionTopologyDirty();
}

int ConnectionManager::getNumConnections() const
{
    const std::lock_guard<Lock> lock (graphLock);
    return (int) connections.size();
}
