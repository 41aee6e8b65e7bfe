#pragma once

#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/NodeRegistry.h"

#include <memory>
#include <optional>
#include <string_view>

/** The build payload of the unified graph build: one graph snapshot, by value. */
class TracktionGraphBuildPayload final : public lumora::IUnifiedGraphBuildPayload
{
public:
    static constexpr std::string_view payloadKind = "tracktion.graph.materializer";

    explicit TracktionGraphBuildPayload (NodeRegistry::GraphBuildSnapshot snapshotToHold)
        : snapshot (std::move (snapshotToHold))
    {
    }

    std::string_view kind() const noexcept override { return payloadKind; }

    const NodeRegistry::GraphBuildSnapshot snapshot;
};

namespace lumora
{
/** What one unified build starts from: the snapshot, the output the caller asked
    for (if any) and the payload made from a copy of the snapshot. */
struct UnifiedGraphBuildSource final : public IUnifiedGraphBuildSource
{
    NodeRegistry::GraphBuildSnapshot snapshot;
    std::optional<NodeID> requestedOutputNodeId;
    std::shared_ptr<const TracktionGraphBuildPayload> payload;

    /** One per snapshot node, in snapshot order; an input provider carries
        "inputProviderNodeId" in decimal. */
    std::vector<UnifiedGraphNodeDescriptor> getUnifiedGraphNodes() const override;
    /** One per snapshot connection, in order (pins are not carried). */
    std::vector<UnifiedGraphConnectionDescriptor> getUnifiedGraphConnections() const override;
    /** The requested output when one was given, else the snapshot's active output. */
    std::uint32_t getUnifiedGraphActiveOutputNode() const override;
    std::shared_ptr<const IUnifiedGraphBuildPayload> getUnifiedGraphBuildPayload() const override { return payload; }
};
} // namespace lumora
