#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace LumoraNodes
{
/** The description of one offline render, handed through the graph to every
    audio node's preparation hook. The render pipeline fills it in; the node base
    passes it on unread. */
struct OfflineRenderPreparationContext
{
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
} // namespace LumoraNodes
