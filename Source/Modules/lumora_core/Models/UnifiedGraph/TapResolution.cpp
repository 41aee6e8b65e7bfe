/*
 * Works out which taps need feeding beside the main chain, with which core and from which sources.
 * A walk from the output node towards its sources gives the nodes on the primary path.
 * prepareTapResolutionRouting turns a source resolution into concrete slots and cores keyed by tap
 * id, and collectTapFanoutEntries combines that state with the tap list and the path to make the
 * final entries. The routing step should come first, since its result decides whether an entry is
 * routed or silent. Both steps also tell the cores whether they have a live source.
 */
#include "lumora_core/Models/UnifiedGraph/TapResolution.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraLevelMeterTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraPhaseCorrelationTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraSpectrumTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraVectorScopeTapProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraWaveformScopeTapProcessingCore.h"
#include "lumora_core/Models/NodeTypeUtils.h"

#include <functional>

namespace Lumora::Utils::NodeTypeUtils
{
bool isTapNodeAnyVariant (std::string_view typeName) noexcept
{
    return isTapNode (typeName) || typeName == "Spectrum Tap";
}

bool isTapNodeAnyVariant (const juce::String& typeName)
{
    // The view borrows the string's UTF-8 text, which stays valid for this call only.
    return isTapNodeAnyVariant (std::string_view (typeName.toRawUTF8(), typeName.getNumBytesAsUTF8()));
}
} // namespace Lumora::Utils::NodeTypeUtils

namespace lumora::graph
{
namespace
{
    using Lumora::Utils::NodeTypeUtils::getNormalizedNodeType;

    void visitTowardsSources (NodeID id, const std::vector<ConnectionManager::NodeConnection>& connections,
                              std::unordered_set<NodeID>& visited)
    {
        // A node already seen ends the walk, so shared branches are visited once and a feedback
        // loop cannot recurse forever. The recursion gets as deep as the longest path it follows.
        if (! visited.insert (id).second)
            return;

        for (const auto& connection : connections)
            if (connection.destNodeId == id)
                visitTowardsSources (connection.sourceNodeId, connections, visited);
    }

    struct TapKind
    {
        std::vector<const char*> names;
        std::function<std::shared_ptr<LumoraTapProcessingCore> (NodeRegistry&, NodeID)> make;
    };

    template <typename CoreType>
    std::shared_ptr<LumoraTapProcessingCore> makeCore (NodeRegistry& registry, NodeID id)
    {
        return registry.getOrCreateCore<CoreType> (id);
    }

    // The table is built on first use. Its order matters because the lookup takes the first kind
    // that matches.
    const std::vector<TapKind>& tapKinds()
    {
        static const std::vector<TapKind> kinds {
            { { "LevelMeterTap", "Level Meter Tap" }, makeCore<LumoraLevelMeterTapProcessingCore> },
            { { "SpectrumTap", "SpectrumAnalyzerTap", "Spectrum Analyzer Tap" }, makeCore<LumoraSpectrumTapProcessingCore> },
            { { "VectorScopeTap", "Vector Scope Tap" }, makeCore<LumoraVectorScopeTapProcessingCore> },
            { { "WaveformScopeTap", "Waveform Scope Tap" }, makeCore<LumoraWaveformScopeTapProcessingCore> },
            { { "PhaseCorrelationTap", "Phase Correlation Tap" }, makeCore<LumoraPhaseCorrelationTapProcessingCore> },
        };
        return kinds;
    }

    int highestValidSlotPlusOne (const TapFanoutEntry::SlotArray& slots) noexcept
    {
        // Searching from the top keeps gaps inside the width: with slots 0 and 3 valid the result
        // is 4, and slots 1 and 2 remain as channels without a source.
        for (int i = (int) slots.size(); --i >= 0;)
            if (slots[(size_t) i].valid)
                return i + 1;

        return 0;
    }
} // namespace

std::unordered_set<NodeID> collectPrimaryOutputPathNodes (NodeID outputNodeId,
                                                          const std::vector<ConnectionManager::NodeConnection>& connections)
{
    std::unordered_set<NodeID> visited;

    // An id of 0 stands for no output node and gives an empty path, so no tap is later left out
    // for being on it.
    if (outputNodeId != 0)
        visitTowardsSources (outputNodeId, connections, visited);

    return visited;
}

std::shared_ptr<LumoraTapProcessingCore> resolveTapCoreForNode (LumoraNodeGraph& graph, NodeID nodeId,
                                                                const juce::String& type, const juce::String& name)
{
    // Type and name are tried both as given and normalised. Empty ones are kept empty and skipped
    // in the comparison, so a node with neither matches nothing.
    const juce::String forms[] { type, name,
                                 type.isEmpty() ? juce::String() : getNormalizedNodeType (type),
                                 name.isEmpty() ? juce::String() : getNormalizedNodeType (name) };

    const auto matches = [&forms] (const juce::String& candidate)
    {
        const auto normalizedCandidate = getNormalizedNodeType (candidate);

        for (const auto& form : forms)
            if (form.isNotEmpty() && (form == candidate || getNormalizedNodeType (form) == normalizedCandidate))
                return true;

        return false;
    };

    // All forms are tested against one candidate before the next, so table order decides rather
    // than type before name: type "VectorScopeTap" with name "LevelMeterTap" gives the level meter
    // core.
    for (const auto& kind : tapKinds())
        for (const auto* candidate : kind.names)
            if (matches (juce::String (candidate)))
                return kind.make (graph.getNodeRegistry(), nodeId);

    return nullptr;
}

TapResolutionRoutingState prepareTapResolutionRouting (LumoraNodeGraph& graph,
                                                       const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                       const TapSourceResolution& resolution,
                                                       Node* graphSourceNode)
{
    TapResolutionRoutingState state;
    state.tapsWithResolvedSource.reserve (resolution.slotsByTap.size());
    state.coresByTap.reserve (resolution.slotsByTap.size());
    state.resolvedSlotsByTap.reserve (resolution.slotsByTap.size());

    for (const auto& [tapId, slots] : resolution.slotsByTap)
    {
        TapFanoutEntry::SlotArray resolved {};
        bool anyResolved = false;

        for (size_t i = 0; i < slots.size(); ++i)
        {
            const auto& slot = slots[i];

            if (! slot.valid)
                continue;

            // A slot that wants the graph source takes the caller's node, any other its own. If
            // that pointer is null the slot stays unresolved, even though the resolution marked it
            // valid.
            if (auto* candidate = slot.useGraphSource ? graphSourceNode : slot.sourceNode)
            {
                resolved[i] = { candidate, slot.sourceChannel, true, false };
                anyResolved = true;
            }
        }

        // One resolved slot is enough to make the tap routed. A tap with none is left out of both
        // containers, but its core is still looked up below.
        if (anyResolved)
        {
            state.tapsWithResolvedSource.insert (tapId);
            state.resolvedSlotsByTap.emplace (tapId, resolved);
        }

        juce::String type, name;

        // A tap id missing from the snapshot leaves type and name empty, which yields no core.
        for (const auto& record : snapshot.nodes)
        {
            if (record.id == tapId)
            {
                type = record.type;
                name = record.name;
                break;
            }
        }

        if (auto core = resolveTapCoreForNode (graph, tapId, type, name))
        {
            // Set both ways, so a core kept from an earlier graph does not hold on to an outdated
            // state.
            core->setTopologyActive (anyResolved);
            state.coresByTap.emplace (tapId, std::move (core));
        }
    }

    return state;
}

std::vector<TapNodeDescriptor> collectTapDescriptors (const NodeRegistry::GraphBuildSnapshot& snapshot)
{
    using Lumora::Utils::NodeTypeUtils::isTapNodeAnyVariant;
    std::vector<TapNodeDescriptor> taps;

    // Either field may identify a tap, so a node with a custom name is still found by its type.
    for (const auto& record : snapshot.nodes)
        if (isTapNodeAnyVariant (record.type) || isTapNodeAnyVariant (record.name))
            taps.push_back ({ record.id, record.type, record.name });

    return taps;
}

std::vector<TapFanoutEntry> collectTapFanoutEntries (LumoraNodeGraph& graph,
                                                     const std::vector<TapNodeDescriptor>& taps,
                                                     const TapResolutionRoutingState& routing,
                                                     const std::unordered_set<NodeID>& primaryPathNodes)
{
    std::vector<TapFanoutEntry> entries;

    for (const auto& tap : taps)
    {
        // Taps on the primary path are processed by the chain itself; an entry here would feed
        // them a second time in the same block.
        if (! primaryPathNodes.empty() && primaryPathNodes.count (tap.nodeId) != 0)
            continue;

        std::shared_ptr<LumoraTapProcessingCore> core;

        if (auto it = routing.coresByTap.find (tap.nodeId); it != routing.coresByTap.end())
            core = it->second;

        // Taps absent from the resolution have no core in the routing state, so it is looked up
        // now. A node that matches no known kind is dropped.
        if (core == nullptr)
            core = resolveTapCoreForNode (graph, tap.nodeId, tap.type, tap.name);

        if (core == nullptr)
            continue;

        const auto slots = routing.resolvedSlotsByTap.find (tap.nodeId);

        if (slots != routing.resolvedSlotsByTap.end() && routing.tapsWithResolvedSource.count (tap.nodeId) != 0)
        {
            TapFanoutEntry entry;
            entry.core = std::move (core);
            entry.slotRouted = true;
            // The slots are copied and the core is shared, so the entry does not depend on the
            // routing state afterwards. The source nodes are still only pointed to.
            entry.slots = slots->second;
            entry.slotWidth = highestValidSlotPlusOne (entry.slots);
            entries.push_back (std::move (entry));
            continue;
        }

        // Needed for taps the routing step never saw, whose state has not been set yet. The entry
        // keeps its default slots and is fed silence.
        core->setTopologyActive (false);
        TapFanoutEntry entry;
        entry.core = std::move (core);
        entries.push_back (std::move (entry));
    }

    return entries;
}
} // namespace lumora::graph
