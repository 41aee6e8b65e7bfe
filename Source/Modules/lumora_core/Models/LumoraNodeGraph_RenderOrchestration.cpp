// The graph's render-side services: the latency query, macro overlays, the
// graph fingerprint, offline-render capabilities and preparation, and the
// parameter snapshot.

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LoudnessConsumer.h"
#include "lumora_core/Models/LumoraNodes/LumoraAudioNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace
{
constexpr std::uint64_t fingerprintSeed = 0xcbf29ce484222325ull;

// Folds one value into the running hash. The result depends on the order of the calls, which is
// why the fingerprint sorts nodes and connections first. Unsigned arithmetic wraps, so overflow is
// well defined.
std::uint64_t mix (std::uint64_t h, std::uint64_t x) noexcept
{
    return h ^ (x + 0x9e3779b97f4a7c15ull + (h << 12) + (h >> 4));
}

// Channels are signed. Going through the 64-bit signed type keeps the sign: -1 becomes a value
// with all 64 bits set, while 3 stays 3.
std::uint64_t signExtended (int value) noexcept
{
    return (std::uint64_t) (std::int64_t) value;
}

std::uint64_t fnv1a (const juce::String& text) noexcept
{
    std::uint64_t h = fingerprintSeed;

    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        // The cast to unsigned char matters where char is signed: byte 0xC3 would otherwise widen
        // to 0xFFFFFFFFFFFFFFC3 and disturb the upper bits, giving different hashes on different
        // platforms.
        h ^= (std::uint64_t) (unsigned char) *p;
        h *= 0x100000001b3ull;
    }

    return h;
}

/** The graph lock, waited for without bound on any thread but the message
    thread, where it is tried until the time-out: the message thread must not
    hang on a graph that another thread holds (the other thread may be waiting
    for the message thread itself). */
class BoundedGraphLock
{
public:
    using Lock = LumoraNodeGraph::Lock;

    // Callers must check isLocked() afterwards, as on the message thread the constructor can
    // finish without the lock. The waiters counter is raised only while the message thread is
    // really waiting, not when the first try succeeds.
    BoundedGraphLock (const Lock& lockToUse, int timeoutMs, std::atomic<int>& waiters)
        : lock (lockToUse)
    {
        if (! lumora::message_loop::isJuceMessageThread())
        {
            lock.enter();
            locked = true;
            return;
        }

        if (lock.tryEnter())
        {
            locked = true;
            return;
        }

        waiters.fetch_add (1, std::memory_order_acq_rel);
        // A negative time-out counts as zero. The steady clock keeps the limit unaffected by
        // changes to the system time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (std::max (0, timeoutMs));

        // The try comes before the deadline check, so even a zero time-out gets one more attempt.
        // Between attempts the thread sleeps 500 microseconds, so a 10 ms limit allows about 20
        // tries at most.
        while (! (locked = lock.tryEnter()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::microseconds (500));

        waiters.fetch_sub (1, std::memory_order_acq_rel);
    }

    ~BoundedGraphLock()
    {
        // Releasing a lock that was not obtained would be an error, so a timed-out wait leaves it
        // alone.
        if (locked)
            lock.exit();
    }

    bool isLocked() const noexcept { return locked; }

private:
    const Lock& lock;
    bool locked = false;

    JUCE_DECLARE_NON_COPYABLE (BoundedGraphLock)
};

} // namespace

//==============================================================================
// Latency

int LumoraNodeGraph::getLatencySamples() const
{
    const Lock::ScopedLockType sl (graphLock);
    const auto result = latencyCalculator->calculateMaximumPathLatency (this);
    // Zero therefore stands both for a graph without latency and for a calculation with no valid
    // result.
    return result.hasValidResult ? result.maxLatencySamples : 0;
}

void LumoraNodeGraph::invalidateLatencyCache() const
{
    const Lock::ScopedLockType sl (graphLock);
    latencyCalculator->invalidateCache();
}

void LumoraNodeGraph::invalidateNodePropertyCaches()
{
    invalidateLatencyCache();
}

//==============================================================================
// Collecting the audio nodes

LumoraNodeGraph::CollectedAudioNodes LumoraNodeGraph::collectAudioNodes() const
{
    // The nodes are returned as shared handles, so callers can go on using them after the lock is
    // released on return. A time-out is reported through registryBusy, which keeps a busy graph
    // apart from one with no audio nodes.
    CollectedAudioNodes collected;

    const BoundedGraphLock sl (graphLock, registryReadTimeoutMs.load (std::memory_order_acquire), registryReadWaiters);

    if (! sl.isLocked())
    {
        collected.registryBusy = true;
        return collected;
    }

    // The lock is held by this thread now, so the registry's own read cannot
    // come back empty for a busy lock.
    auto ids = nodeRegistry->getAllNodeIds();
    // Sorting gives callers a fixed order by node id, whatever order the registry lists them in.
    std::sort (ids.begin(), ids.end());
    collected.nodes.reserve ((size_t) ids.size());

    for (const auto id : ids)
        if (auto audioNode = std::dynamic_pointer_cast<LumoraNodes::LumoraAudioNode> (nodeRegistry->getNodeHandle (id)))
            collected.nodes.push_back (std::move (audioNode));

    return collected;
}

void LumoraNodeGraph::signalNodeWorkerThreadsToExit()
{
    // On a busy graph the list is empty, so no node is signalled by that call.
    for (const auto& node : collectAudioNodes().nodes)
        node->signalWorkerThreadsToExit();
}

//==============================================================================
// Macro overlay

int LumoraNodeGraph::applyMacroOverlay (const lumora::macro::MacroOverlay& overlay)
{
    // Held for the whole loop because the node, adapter and parameter are used through plain
    // pointers. Returns the number of values written; entries whose node, adapter or parameter is
    // missing are skipped.
    const Lock::ScopedLockType sl (graphLock);

    // The earlier value is restored at the end instead of false, so a caller that had already
    // suppressed notifications keeps them suppressed.
    const bool previousSuppression = changeNotificationsSuppressed;
    changeNotificationsSuppressed = true;

    int written = 0;

    for (const auto& [key, value] : overlay)
    {
        auto* audioNode = nodeRegistry->getAudioNode (key.nodeId);

        if (audioNode == nullptr)
            continue;

        auto* adapter = audioNode->getParameterAdapter();

        if (adapter == nullptr)
            continue;

        auto* parameter = adapter->valueTreeState.getParameter (key.paramId);

        if (parameter == nullptr)
            continue;

        const auto classification = audioNode->classifyParameter (key.paramId);

        // Both conditions must hold for a write: the parameter is bindable and its safety is not
        // Blocked. A bindable but blocked parameter is skipped and not counted.
        if (classification.bindability != LumoraNodes::MacroBindability::Bindable
            || classification.safety == LumoraNodes::MacroSafety::Blocked)
            continue;

        // The range's own legal-value snapping: its snap function when it has
        // one, else the interval grid, then its limits.
        adapter->setParameterValue (key.paramId, parameter->getNormalisableRange().snapToLegalValue (value));
        ++written;
    }

    changeNotificationsSuppressed = previousSuppression;
    return written;
}

//==============================================================================
// Fingerprint

GraphFingerprint LumoraNodeGraph::computeGraphFingerprint() const
{
    GraphFingerprint fingerprint;

    const BoundedGraphLock sl (graphLock, registryReadTimeoutMs.load (std::memory_order_acquire), registryReadWaiters);

    if (! sl.isLocked())
    {
        // A digest of nothing would equal the digest of every other graph read
        // while busy: the caller learns that the graph is unknown instead.
        lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph",
                                "computeGraphFingerprint: the graph stayed busy; the fingerprint is unknown");
        return GraphFingerprint::unknown();
    }

    auto ids = nodeRegistry->getAllNodeIds();
    std::sort (ids.begin(), ids.end());

    std::uint64_t h = fingerprintSeed;

    for (const auto id : ids)
    {
        // The id goes in for every node, including one that adds nothing else, so adding or
        // removing such a node still changes the input to the hash.
        h = mix (h, (std::uint64_t) id);

        if (auto* audioNode = nodeRegistry->getAudioNode (id))
        {
            h = mix (h, audioNode->computeParameterHash());
            continue;
        }

        // Reached only by nodes without an audio node. Their retained state stands in for the
        // parameter hash; visual nodes and nodes with no retained state contribute just their id.
        if (const auto info = nodeRegistry->getNodeInfoCopy (id);
            info.has_value() && ! info->isVisualNode && ! info->retainedSubtree.isVoid())
        {
            // Single-line text with up to 15 decimal places, so small differences between stored
            // numbers still show in the hash.
            h = mix (h, fnv1a (juce::JSON::toString (info->retainedSubtree, true, 15)));
        }
    }

    auto connections = getAllConnections();

    // All four fields take part in the order, so two connections that tie are identical and their
    // relative order can't affect the hash.
    std::sort (connections.begin(), connections.end(), [] (const NodeConnection& a, const NodeConnection& b)
    {
        if (a.sourceNodeId != b.sourceNodeId) return a.sourceNodeId < b.sourceNodeId;
        if (a.sourceChannel != b.sourceChannel) return a.sourceChannel < b.sourceChannel;
        if (a.destNodeId != b.destNodeId) return a.destNodeId < b.destNodeId;
        return a.destChannel < b.destChannel;
    });

    for (const auto& c : connections)
    {
        h = mix (h, (std::uint64_t) c.sourceNodeId);
        h = mix (h, signExtended (c.sourceChannel));
        h = mix (h, (std::uint64_t) c.destNodeId);
        h = mix (h, signExtended (c.destChannel));
    }

    fingerprint.hash = h;
    // Counts all registered nodes, including visual ones, not only those that added a parameter
    // hash.
    fingerprint.nodeCount = (std::uint32_t) ids.size();
    fingerprint.connectionCount = (std::uint32_t) connections.size();
    return fingerprint;
}

//==============================================================================
// Offline-render capabilities, preparation and the parameter snapshot

LumoraNodes::OfflineRenderCapabilities LumoraNodeGraph::collectOfflineRenderCapabilities() const
{
    // The nodes' capabilities are merged, so one node that needs something is enough to request it
    // for the whole render. With a busy graph the loop sees no nodes and the default capabilities
    // are returned.
    LumoraNodes::OfflineRenderCapabilities capabilities;

    for (const auto& node : collectAudioNodes().nodes)
    {
        capabilities |= node->getOfflineRenderCapabilities();

        if (const auto* consumer = dynamic_cast<const LoudnessConsumer*> (node.get()); consumer != nullptr && consumer->needsLoudnessData())
            capabilities.needsSourceLoudness = true;
    }

    return capabilities;
}

// Prepares the nodes one after another in ascending id order and stops at the first fatal or
// cancelled one. Nodes prepared before that point are not rolled back here.
LumoraNodes::OfflineRenderAggregateResult LumoraNodeGraph::prepareNodesForOfflineRender (const LumoraNodes::OfflineRenderPreparationContext& context)
{
    using Status = LumoraNodes::OfflineRenderPreparationResult::Status;

    LumoraNodes::OfflineRenderAggregateResult aggregate;
    aggregate.renderId = context.renderId;

    const auto collected = collectAudioNodes();

    if (collected.registryBusy)
    {
        // Asking no node would leave every node unprepared (EQ matching not
        // finalised, for one) while reporting success.
        aggregate.success = false;
        aggregate.errorMessage = "Offline render preparation failed: the node graph stayed busy for "
                               + juce::String (registryReadTimeoutMs.load (std::memory_order_acquire))
                               + " ms, so no node could be prepared";
        lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph", aggregate.errorMessage);
        return aggregate;
    }

    for (const auto& node : collected.nodes)
    {
        // Asked again before each node, so a cancellation takes effect between nodes and not in
        // the middle of one.
        if (context.shouldCancel != nullptr)
        {
            bool cancel = true;

            try
            {
                cancel = context.shouldCancel();
            }
            catch (...)
            {
                // A callback that throws counts as a request to cancel, so the exception does not
                // leave this function.
                cancel = true;
            }

            if (cancel)
            {
                aggregate.success = false;
                aggregate.cancelled = true;
                break;
            }
        }

        auto result = node->runOfflineRenderPreparation (context);
        // Status and reason are copied first because the result is moved into the list on the next
        // step. The list thus also holds the result of the node that stopped the loop.
        const auto status = result.status;
        const auto message = result.reason;
        aggregate.nodeResults.push_back (std::move (result));

        if (status == Status::Fatal)
        {
            aggregate.success = false;
            aggregate.errorMessage = message;
            break;
        }

        if (status == Status::Cancelled)
        {
            aggregate.success = false;
            aggregate.cancelled = true;
            break;
        }

        // Nothing clears this flag again, so it stays set even if a later node fails or cancels.
        if (status == Status::Mutated)
            aggregate.mutatedRenderState = true;
    }

    return aggregate;
}

// A busy graph and a graph without parameters both give an empty map here. Callers that must tell
// them apart need trySnapshotAllParameters.
std::unordered_map<juce::String, float> LumoraNodeGraph::snapshotAllParameters() const
{
    return trySnapshotAllParameters().value_or (std::unordered_map<juce::String, float> {});
}

std::optional<std::unordered_map<juce::String, float>> LumoraNodeGraph::trySnapshotAllParameters() const
{
    std::unordered_map<juce::String, float> snapshot;

    const auto collected = collectAudioNodes();

    if (collected.registryBusy)
    {
        lumora::logging::write (lumora::logging::Severity::Warn, "LumoraNodeGraph",
                                "snapshotAllParameters: the graph stayed busy; no parameter was read");
        return std::nullopt;
    }

    // The graph lock is no longer held at this point; the shared handles keep the nodes alive
    // while their parameters are read.
    for (const auto& node : collected.nodes)
    {
        auto* adapter = node->getParameterAdapter();

        if (adapter == nullptr)
            continue;

        // The node id keeps equal parameter ids on different nodes apart: parameter "gain" of node
        // 12 is stored under "12.gain".
        const auto prefix = juce::String (node->getNodeId()) + ".";

        for (auto* parameter : node->getDummyProcessor().getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter);

            if (ranged == nullptr)
                continue;

            const auto& id = ranged->getParameterID();

            // Parameters that the value tree state does not know give a null pointer and are left
            // out. The others are read atomically, each on its own, so the map is not one single
            // moment in time if values change meanwhile.
            if (auto* raw = adapter->valueTreeState.getRawParameterValue (id))
                snapshot[prefix + id] = raw->load();
        }
    }

    return snapshot;
}
