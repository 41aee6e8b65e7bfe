/*
 * Declares the object that gathers one render's facts and reports them. It is meant to live as
 * long as the render: construct it at the start, feed it through the record methods, call
 * markComplete() with the outcome, and let the destructor report.
 */
#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/Models/LumoraNodes/OfflineRenderPreparation.h"
#include "lumora_core/render/RenderPhase.h"

#include <vector>

namespace lumora
{
/** What one render did, as one JSON record: written as a failure bundle when
    the render fails (not when cancelled) or ends without being marked complete,
    and appended as one line to the file "LUMORA_RENDER_TELEMETRY" names. */
class RenderTelemetryEmitter
{
public:
    // Plain text copies of one node's result, so the record does not depend on the aggregate
    // staying alive.
    struct PerNodeRecord
    {
        juce::String nodeId, nodeType, severity, errorMessage;
    };

    RenderTelemetryEmitter (const juce::Uuid& renderId, juce::File sourceFile);
    ~RenderTelemetryEmitter();
    // Copying is off because each copy would report the same render again from its own destructor.
    RenderTelemetryEmitter (const RenderTelemetryEmitter&) = delete;
    RenderTelemetryEmitter& operator= (const RenderTelemetryEmitter&) = delete;

    void recordSourceInfo (double sampleRate, juce::int64 lengthSamples, int channels);
    void recordRenderInfo (double sampleRate, int channels, int bitDepth, const juce::String& formatName);
    void recordLoudness (float peak, float rms, float lufs, const juce::String& source);
    void recordPhaseTime (RenderPhase phase, double milliseconds);
    void recordFinalizationSummary (const LumoraNodes::OfflineRenderAggregateResult& aggregate);
    static void logFinalizeBreadcrumbs (const LumoraNodes::OfflineRenderAggregateResult& aggregate);

    void markComplete (bool succeeded, const juce::String& error);
    void writeFailureBundle();
    // Can be called at any time, as it only reads the current state.
    juce::var assembleRecordVar() const;
    void emitJsonRecord();

    bool isEnabled() const noexcept { return enabled; }

    /** "lumora-render-fail-<id>.json" in this user's private temporary folder. */
    static juce::File getFailureBundleFile (const juce::Uuid& renderId);
    static juce::String redactedPath (const juce::File& file);
    static const char* severityName (int severity) noexcept;

private:
    juce::Uuid renderId;
    juce::File sourceFile;
    // Tells a render that ended with a failure from one that never reported an outcome.
    bool completed = false;
    bool success = false;
    juce::String errorMessage;
    bool enabled = false;
    juce::File telemetryFile;
    // Each has... flag marks its group of values as recorded, so real zeros differ from missing
    // data.
    bool hasSourceInfo = false;
    double sourceSampleRate = 0.0;
    juce::int64 sourceLengthSamples = 0;
    int sourceChannels = 0;
    bool hasRenderInfo = false;
    double renderSampleRate = 0.0;
    int renderChannels = 0;
    int renderBitDepth = 0;
    juce::String renderFormat;
    bool hasLoudness = false;
    float loudnessPeak = 0.0f, loudnessRms = 0.0f, loudnessLufs = 0.0f;
    juce::String loudnessSource;
    // Parallel to phaseMillis: equal length, matching indexes.
    std::vector<juce::String> phaseNames;
    std::vector<double> phaseMillis;
    bool hasFinalize = false;
    bool mutatedRenderState = false;
    bool finalizeCancelled = false;
    std::vector<PerNodeRecord> perNode;
};
} // namespace lumora
