#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace lumora
{
/** One node of a loaded graph that is in the graph only as a placeholder (or
    whose plug-in is not known): it keeps its place, name and stored state, but
    does not process audio. */
struct UnavailableNode
{
    enum class Reason : int
    {
        MissingPlugin = 0, // an external plug-in that the known-plug-in list does not hold
        UnknownType = 1,   // a node type this program does not make
        NewerSchema = 2    // saved by a newer version of the preset format
    };

    std::uint32_t nodeId = 0;   // live id in the loaded graph
    juce::String originalType;  // the saved type name, or the plug-in's name
    Reason reason = Reason::UnknownType;
    bool scheduledAsync = false; // the node finishes loading later on its own
};

/** A node element of a stored graph that could not be created at all. */
struct FailedNode
{
    std::int64_t savedId = 0; // the id as stored (0 when the element had none)
    juce::String type;
    juce::String name;
};

/** A stored connection that was left out because one of its endpoints is a node
    that could not be created. Ids are the stored ones. */
struct SkippedConnection
{
    std::int64_t sourceNodeId = 0;
    int sourceChannel = 0;
    std::int64_t destNodeId = 0;
    int destChannel = 0;
    int sourcePin = -1;
};

/** What a load reports besides success: filled only after a successful load, and
    only appended to. */
struct LoadResult
{
    std::vector<UnavailableNode> unavailable;
    juce::StringArray notes;

    std::vector<FailedNode> failedNodes;
    std::vector<SkippedConnection> skippedConnections;
};

/** Told about the saving of a complete preset state. It has no influence on
    what is written. */
class IPresetStateObserver
{
public:
    virtual ~IPresetStateObserver() = default;
};
} // namespace lumora
