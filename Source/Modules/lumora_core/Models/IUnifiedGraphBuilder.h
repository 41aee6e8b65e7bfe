#pragma once

#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_engine/graph/Node.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora
{
struct GraphGeneration;

/** What the unified graph builder receives besides the graph itself. */
class IUnifiedGraphBuildPayload
{
public:
    virtual ~IUnifiedGraphBuildPayload() = default;

    /** Names the kind of payload, so the builder can tell the ones it handles. */
    virtual std::string_view kind() const noexcept = 0;
};

/** One node of a build source. */
struct UnifiedGraphNodeDescriptor
{
    std::uint32_t nodeId = 0;
    std::string typeName;
    std::string displayName;
    std::int32_t numInputChannels = 0;
    std::int32_t numOutputChannels = 0;
    std::int32_t latencySamples = 0;
    std::vector<std::pair<std::string, std::string>> properties;
    std::shared_ptr<const void> payload; // nothing fills it
};

/** One connection of a build source. */
struct UnifiedGraphConnectionDescriptor
{
    std::uint32_t sourceNodeId = 0;
    std::int32_t sourceChannel = 0;
    std::uint32_t destNodeId = 0;
    std::int32_t destChannel = 0;
};

/** What a build starts from: the nodes, the connections, the output to render
    and the payload the builder materialises. */
class IUnifiedGraphBuildSource
{
public:
    virtual ~IUnifiedGraphBuildSource() = default;

    virtual std::vector<UnifiedGraphNodeDescriptor> getUnifiedGraphNodes() const = 0;
    virtual std::vector<UnifiedGraphConnectionDescriptor> getUnifiedGraphConnections() const = 0;
    /** 0 for none. */
    virtual std::uint32_t getUnifiedGraphActiveOutputNode() const = 0;
    virtual std::shared_ptr<const IUnifiedGraphBuildPayload> getUnifiedGraphBuildPayload() const = 0;
    virtual std::shared_ptr<const void> getUnifiedGraphMaterializationPayload (std::uint32_t /*nodeId*/) const { return {}; }
};

enum class GraphBuildStatus : std::uint8_t
{
    Success = 0,
    EmptyGraph = 1,
    BuildFailed = 2,
    InvalidSource = 3,
    Cancelled = 4,
    Unsupported = 5
};

/** The outcome of IUnifiedGraphBuilder::build. */
class GraphBuildResult
{
public:
    virtual ~GraphBuildResult() = default;

    virtual GraphBuildStatus status() const = 0;
    /** Empty on success; otherwise one whole sentence. */
    virtual std::string diagnosticMessage() const = 0;

    /** Hands the built root over (null unless the status is Success). */
    virtual std::unique_ptr<graph::Node> takeRootNode() { return {}; }
};

/** What a unified build hands back: the root to play and, when the caller takes
    over the publication, the generation it was built over. Both are null when
    nothing was built. */
struct PreparedGraphHandle
{
    std::unique_ptr<graph::Node> root;
    std::shared_ptr<GraphGeneration> generation;
};

/** The builder that turns a graph snapshot into one processing graph. The graph
    owns one, made by its engine node factory, and hands it out to the render
    orchestration. The operations beyond isInsertMode have neutral defaults so
    that a builder that only answers the rebuild's questions stays small. */
class IUnifiedGraphBuilder
{
public:
    virtual ~IUnifiedGraphBuilder() = default;

    /** Builds from a build source; never null. */
    virtual std::unique_ptr<GraphBuildResult> build (const IUnifiedGraphBuildSource& source);

    /** Whether the builder works in insert mode (the graph hosted as one plug-in
        of an edit track). */
    virtual bool isInsertMode() const = 0;

    /** The caller's block last handed in by setInsertModeBuffer. */
    virtual juce::AudioBuffer<float>* getInsertModeBuffer() const { return nullptr; }

    virtual void setInsertMode (bool /*shouldBeOn*/) {}

    /** Audio thread, once per block before the graph processes it: hands the
        caller's block to the insert-mode buffer source (a null buffer or a
        sample count outside 1..8192 makes that block silent). Does nothing
        outside insert mode. */
    virtual void setInsertModeBuffer (juce::AudioBuffer<float>* /*buffer*/, int /*numSamples*/, double /*blockTime*/) {}

    /** Whether an edit source can be made (a session that yields an Edit). */
    virtual bool canBuildUnifiedGraph() const { return false; }

    /** Builds from the graph's current state. With deferPublication the caller
        receives the generation in the handle and publishes it. */
    virtual PreparedGraphHandle buildUnifiedGraph (std::optional<NodeID> /*outputNodeId*/,
                                                   graph::Node* /*externalSource*/,
                                                   bool /*deferPublication*/)
    {
        return {};
    }
};
} // namespace lumora
