#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace LumoraNodes
{
struct RenderStartParameterSnapshot;

/** The description of one offline render, one record per rendered source,
    handed through the graph to every audio node's preparation hook. The render
    pipeline fills it in; the node base passes it on unread. */
struct OfflineRenderPreparationContext
{
    /** The file about to be rendered. */
    juce::File sourceFile;
    juce::String sourcePath; // its full path
    double sourceLengthSeconds = 0.0;
    std::int64_t sourceLengthSamples = 0;
    double sourceSampleRate = 0.0;
    int sourceChannels = 0;
    double outputSampleRate = 0.0;
    /** The block size the graph is prepared for. */
    int blockSize = 0;
    int resolvedChannelCount = 0;
    double speedRatio = 1.0;
    double sourceDurationSeconds = 0.0;  // length ÷ source rate
    double outputDurationSeconds = 0.0;  // that ÷ speedRatio
    std::int64_t outputLengthSamples = 0; // ceil (source rate × outputDurationSeconds)

    /** The source's loudness, when some node asked for it (linear peak and RMS). */
    bool hasSourceLoudness = false;
    float sourcePeak = 0.0f;
    float sourceRms = 0.0f;
    float sourceLufs = -70.0f;

    /** The parameters frozen at the start of the render; null when there is none.
        Owned by the render run, which outlives every preparation. */
    const RenderStartParameterSnapshot* parameterSnapshot = nullptr;

    /** Asked whether the render has been cancelled; may be empty. Called from the
        render's thread and from helper threads of a preparation, so it must be
        safe to call from any thread. */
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
