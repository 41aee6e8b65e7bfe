#pragma once

#include "lumora_core/Models/ConnectionManager.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/Models/NodeRegistry.h"

#include <juce_core/juce_core.h>

#include <array>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class LumoraNodeGraph;
class LumoraTapProcessingCore;

namespace lumora::graph
{
class Node;
}

namespace Lumora::Utils::NodeTypeUtils
{
/** isTapNode, or the spelling "Spectrum Tap". */
bool isTapNodeAnyVariant (std::string_view typeName) noexcept;
bool isTapNodeAnyVariant (const juce::String& typeName);
} // namespace Lumora::Utils::NodeTypeUtils

/** Where each tap's input channels come from, as the node chain build found
    them: one array of 16 slots per tap that has at least one cable into it;
    slot i describes tap input channel i (the destination channel of the cable). */
struct TapSourceResolution
{
    static constexpr int maxSlots = 16;

    struct Slot
    {
        lumora::graph::Node* sourceNode = nullptr; // null when useGraphSource is set
        int sourceChannel = 0;
        bool valid = false;
        bool useGraphSource = false;                // the build's own source node feeds this channel
    };

    using SlotArray = std::array<Slot, (size_t) maxSlots>;

    std::unordered_map<NodeID, SlotArray> slotsByTap;
};

namespace lumora::graph
{
/** A tap node of a build snapshot. */
struct TapNodeDescriptor
{
    NodeID nodeId = 0;
    juce::String type;
    juce::String name;
};

/** One tap fed by the tap fan-out node. */
struct TapFanoutEntry
{
    struct Slot
    {
        Node* sourceNode = nullptr; // the node to read (never the graph source marker)
        int sourceChannel = 0;
        bool valid = false;
        bool useGraphSource = false; // always false once resolved
    };

    using SlotArray = std::array<Slot, (size_t) TapSourceResolution::maxSlots>;

    std::shared_ptr<LumoraTapProcessingCore> core;
    bool slotRouted = false;   // fed channel by channel from slots
    SlotArray slots {};
    int slotWidth = 0;         // highest valid slot + 1; 0 when none is valid
};

/** What the routing step found for the taps of one build. */
struct TapResolutionRoutingState
{
    std::unordered_set<NodeID> tapsWithResolvedSource;
    std::unordered_map<NodeID, std::shared_ptr<LumoraTapProcessingCore>> coresByTap;
    std::unordered_map<NodeID, TapFanoutEntry::SlotArray> resolvedSlotsByTap;
};

/** The output node and every node from which it can be reached through the
    connections (channels and pins play no part); empty for output 0. */
std::unordered_set<NodeID> collectPrimaryOutputPathNodes (NodeID outputNodeId,
                                                          const std::vector<ConnectionManager::NodeConnection>& connections);

/** Resolves every tap's slots against the nodes of the chain (a slot asking for
    the graph source takes graphSourceNode, which may be null), finds each tap's
    core and sets its topology-active flag to whether the tap resolved. */
TapResolutionRoutingState prepareTapResolutionRouting (LumoraNodeGraph& graph,
                                                       const NodeRegistry::GraphBuildSnapshot& snapshot,
                                                       const TapSourceResolution& resolution,
                                                       Node* graphSourceNode);

/** The tap core of the node's kind from the graph's registry (made on first
    use); null when neither type nor name names a tap. */
std::shared_ptr<LumoraTapProcessingCore> resolveTapCoreForNode (LumoraNodeGraph& graph, NodeID nodeId,
                                                                const juce::String& type, const juce::String& name);

/** The taps of the snapshot (type or name a tap under any spelling), in
    snapshot order. */
std::vector<TapNodeDescriptor> collectTapDescriptors (const NodeRegistry::GraphBuildSnapshot& snapshot);

/** One entry per tap off the primary path that has a core, in descriptor order;
    a tap without a resolved source gets an entry that is not slot-routed and
    its core is made inactive. */
std::vector<TapFanoutEntry> collectTapFanoutEntries (LumoraNodeGraph& graph,
                                                     const std::vector<TapNodeDescriptor>& taps,
                                                     const TapResolutionRoutingState& routing,
                                                     const std::unordered_set<NodeID>& primaryPathNodes);
} // namespace lumora::graph
