#pragma once

#include "lumora_core/Models/NodeRegistry.h"

#include <memory>
#include <optional>
#include <string_view>

namespace lumora
{
/** What the unified graph builder receives besides the graph itself. */
class IUnifiedGraphBuildPayload
{
public:
    virtual ~IUnifiedGraphBuildPayload() = default;

    /** Names the kind of payload, so the builder can tell the ones it handles. */
    virtual std::string_view kind() const noexcept = 0;
};
} // namespace lumora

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
struct UnifiedGraphBuildSource
{
    NodeRegistry::GraphBuildSnapshot snapshot;
    std::optional<NodeID> requestedOutputNodeId;
    std::shared_ptr<const TracktionGraphBuildPayload> payload;
};
} // namespace lumora
