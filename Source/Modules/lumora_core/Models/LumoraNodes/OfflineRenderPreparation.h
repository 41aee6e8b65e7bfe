#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace LumoraNodes
{
/** The description of one offline render, handed through the graph to every
    audio node's preparation hook. The render pipeline fills it in; the node base
    passes it on unread. */
struct OfflineRenderPreparationContext
{
    /** Asked before each node is prepared; true (or an exception) cancels the
        preparation. May be empty. */
    std::function<bool()> shouldCancel;
    /** Ties the preparation's outcome to its render. */
    juce::Uuid renderId;
};

/** One node's answer to an offline-render preparation. */
struct OfflineRenderPreparationResult
{
    enum class Status : std::int32_t
    {
        Ok = 0,
        Mutated = 1,
        Skipped = 2,
        Warning = 3,
        Cancelled = 4,
        Fatal = 5
    };

    Status status = Status::Ok;
    juce::String reason;
    juce::String nodeId;
    juce::String nodeType;

    static OfflineRenderPreparationResult make (Status status, const juce::String& reason)
    {
        OfflineRenderPreparationResult result;
        result.status = status;
        result.reason = reason;
        return result;
    }

    static OfflineRenderPreparationResult skipped (const juce::String& reason) { return make (Status::Skipped, reason); }
    static OfflineRenderPreparationResult fatal (const juce::String& reason) { return make (Status::Fatal, reason); }
};

/** What a node needs from an offline render; all false by default. */
struct OfflineRenderCapabilities
{
    bool needsSourceLoudness = false;
    bool reservedFlag = false; // set by no node
    bool needsTimingMetadata = false;
    bool needsCancellation = false;

    OfflineRenderCapabilities& operator|= (const OfflineRenderCapabilities& other) noexcept
    {
        needsSourceLoudness = needsSourceLoudness || other.needsSourceLoudness;
        reservedFlag = reservedFlag || other.reservedFlag;
        needsTimingMetadata = needsTimingMetadata || other.needsTimingMetadata;
        needsCancellation = needsCancellation || other.needsCancellation;
        return *this;
    }
};

/** The outcome of preparing every audio node of a graph for one offline render. */
struct OfflineRenderAggregateResult
{
    bool success = true;             // no node failed and nothing was cancelled
    bool cancelled = false;          // cancelled during the preparation
    bool mutatedRenderState = false; // the processing graph must be re-synchronised with the nodes
    juce::String errorMessage;       // the message of the failing node
    juce::Uuid renderId;
    std::vector<OfflineRenderPreparationResult> nodeResults; // in the order asked
};
} // namespace LumoraNodes
