/*
 * Turns a graph snapshot into node and connection descriptors, and supplies the result of a build
 * that does not support such a source. Each getter reads the snapshot anew and returns its own
 * values, so the getters need no call order. Lists keep the snapshot's order, and an empty
 * snapshot gives empty lists.
 */
#include "lumora_core/Models/TracktionGraphBuildPayload.h"

#include "lumora_engine/graph/Node.h"

namespace lumora
{
namespace
{
    class PlainBuildResult final : public GraphBuildResult
    {
    public:
        PlainBuildResult (GraphBuildStatus s, std::string message) : buildStatus (s), diagnostic (std::move (message)) {}

        GraphBuildStatus status() const override { return buildStatus; }
        std::string diagnosticMessage() const override { return diagnostic; }

    private:
        GraphBuildStatus buildStatus;
        std::string diagnostic;
    };
} // namespace

// Ignores its source and reports the refusal through the status, so the caller gets a result
// object here, not null.
std::unique_ptr<GraphBuildResult> IUnifiedGraphBuilder::build (const IUnifiedGraphBuildSource&)
{
    return std::make_unique<PlainBuildResult> (GraphBuildStatus::Unsupported, "This graph builder does not build from a build source.");
}

std::vector<UnifiedGraphNodeDescriptor> UnifiedGraphBuildSource::getUnifiedGraphNodes() const
{
    std::vector<UnifiedGraphNodeDescriptor> nodes;
    nodes.reserve (snapshot.nodes.size());

    for (const auto& record : snapshot.nodes)
    {
        UnifiedGraphNodeDescriptor node;
        node.nodeId = record.id;
        node.typeName = record.type.toStdString();
        node.displayName = record.name.toStdString();
        node.numInputChannels = record.numInputChannels;
        node.numOutputChannels = record.numOutputChannels;
        node.latencySamples = record.latencySamples;

        // Other nodes lack this property altogether, so its absence differs from an id of 0; an
        // inputNodeId of 7 is stored as the text "7".
        if (record.isInputProvider)
            node.properties.emplace_back ("inputProviderNodeId", std::to_string (record.inputNodeId));

        nodes.push_back (std::move (node));
    }

    return nodes;
}

std::vector<UnifiedGraphConnectionDescriptor> UnifiedGraphBuildSource::getUnifiedGraphConnections() const
{
    std::vector<UnifiedGraphConnectionDescriptor> connections;
    connections.reserve (snapshot.connections.size());

    for (const auto& c : snapshot.connections)
        connections.push_back ({ c.sourceNodeId, c.sourceChannel, c.destNodeId, c.destChannel });

    return connections;
}

std::uint32_t UnifiedGraphBuildSource::getUnifiedGraphActiveOutputNode() const
{
    // Presence decides, not value: a requested id of 0 still overrides the snapshot's, and neither
    // id is checked against the node list.
    return requestedOutputNodeId.has_value() ? *requestedOutputNodeId : snapshot.activeOutputNodeId;
}
} // namespace lumora
