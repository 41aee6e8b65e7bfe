#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <functional>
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

    std::uint32_t nodeId = 0;   // live id in the loaded graph (graph ids are positive)
    juce::String originalType;  // the saved type name, or the plug-in's name
    Reason reason = Reason::UnknownType;
    bool scheduledAsync = false; // availability may still be settled later (a plug-in that may yet be found)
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

/** What a preset or graph load reports besides its result. The caller owns it
    and passes a fresh one for each load: loads only append to the lists, and a
    preset load resets nothing but `serializerRollback`. */
struct LoadResult
{
    /** What the preset reader did to the graph after the graph section failed. */
    enum class SerializerRollback : int
    {
        NotAttempted = 0, // success, a failure before the graph was touched, or no usable snapshot
        Restored = 1,     // the graph was put back from the reader's snapshot
        Failed = 2        // putting it back failed
    };

    std::vector<UnavailableNode> unavailable;
    juce::StringArray notes;
    /** The loaded preset has a "viewState" section; written only when its graph section loaded. */
    bool viewStateFound = false;
    SerializerRollback serializerRollback = SerializerRollback::NotAttempted;

    // Filled by the tolerant graph loader.
    std::vector<FailedNode> failedNodes;
    std::vector<SkippedConnection> skippedConnections;

    /** Placeholders count; notes alone do not. */
    bool hasUnavailable() const noexcept { return ! unavailable.empty(); }

    void addNote (const juce::String& note) { notes.add (note); }
};

/** The canvas editor as preset saves and loads see it: it flushes pending
    canvas state into the graph and contributes its view state to a save, and
    restores that view state after a load. */
class IPresetStateObserver
{
public:
    virtual ~IPresetStateObserver() = default;

    /** Writes pending canvas state into the graph before its state is captured. */
    virtual void flushPendingStateBeforeSnapshot() {}

    /** Fills the given empty "viewState" tree with the editor's view state. */
    virtual void onPresetWillSave (juce::ValueTree& viewState) = 0;

    /** Readies the editor for an asynchronous save and reports through the
        callback; the default reports success at once. */
    virtual void prepareForPresetSaveAsync (std::function<void (juce::Result)> onReady)
    {
        if (onReady)
            onReady (juce::Result::ok());
    }

    /** Restores the canvas from a preset's "viewState" tree. */
    virtual void onPresetDidLoad (const juce::ValueTree& viewState) = 0;
};
} // namespace lumora
