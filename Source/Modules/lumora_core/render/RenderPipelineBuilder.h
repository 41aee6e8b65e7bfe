#pragma once

#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"
#include "lumora_core/Models/LumoraNodes/RenderSettings.h"
#include "lumora_core/Models/NodeGraphTypes.h"
#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/InsertModeRenderLoop.h"
#include "lumora_core/render/RenderPhase.h"
#include "lumora_core/render/RenderPreflightValidator.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <functional>

namespace lumora
{
class IRenderPipelineGraph;

/** Everything one render needs. The caller owns it and keeps it alive for the
    whole call. */
struct RenderPipelineInputs
{
    /** The graph to render through; not owned. */
    IRenderPipelineGraph* processingGraph = nullptr;
    juce::File sourceFile;
    juce::File destinationFile;
    /** The destination's canonical parent as the caller validated it; the writer
        checks again that the destination still resolves there. */
    juce::String expectedCanonicalParent;
    /** The output's render settings with every override applied. */
    LumoraNodes::RenderSettings renderSettings;
    /** The output to render; 0 means the graph's active or first output. */
    std::uint32_t outputNodeId = 0;
    /** Bits per sample written (MP3 is always written at 16). */
    int bitDepth = 24;
    /** A forced output rate; 0 or less leaves the rate to the render settings. */
    double sampleRate = 0.0;
    /** Writes the output; not owned. */
    juce::AudioFormat* outputFormat = nullptr;
    int qualityOptionIndex = 0;
    juce::StringPairArray metadata { true };
    /** Polled to cancel; true asks the render to stop. */
    std::function<bool()> shouldCancel;
    std::function<void (float)> progressCallback;
    std::function<void (float, const juce::String&)> progressWithStatusCallback;
    bool throttleBypassSwaps = true;
    /** The caller already knows whether a file exists at the destination. */
    bool hasPriorDestinationSize = false;
    std::int64_t priorDestinationSize = 0;
    /** False: the commit does not replace a file that appeared at the
        destination during the render (the result then says
        destinationAlreadyExists). */
    bool replaceExistingDestination = true;
};

/** What one render returns. A failure or cancellation has the counts zero and
    speedRatio 1.0. */
struct RenderPipelineResult
{
    bool success = false;
    bool cancelled = false;
    /** Empty on success, "Cancelled" on cancellation, else the failure sentence. */
    juce::String errorMessage;
    std::int64_t samplesWritten = 0;
    std::int64_t latencySamplesTrimmed = 0;
    int resolvedChannelCount = 0;
    int writerChannelCount = 0;
    double speedRatio = 1.0;
    /** The render was not committed because a file appeared at the destination
        meanwhile and replacing it was not allowed: a skip, not a fault. */
    bool destinationAlreadyExists = false;
};

namespace detail
{
/** A failure result with the message, logged at ERROR ("RenderPipelineBuilder"). */
RenderPipelineResult fail (const juce::String& message);

/** a + b for byte counts, INT64_MAX when the sum would exceed it. */
std::int64_t saturatingAdd (std::int64_t a, std::int64_t b) noexcept;
} // namespace detail

/** Peak and mean square of a rendered signal, gathered block by block. */
struct StreamingNormalizationStats
{
    float peak = 0.0f;
    double sumOfSquares = 0.0;
    std::int64_t sampleCount = 0; // frames × channels

    /** The gain that brings the signal to the target (dBFS) for peak or RMS
        normalisation; 1.0 for any other type. */
    float computeGain (LumoraNodes::NormalizationType type, float target) const;
};

/** Renders one source file through one graph into one output file. Stateless:
    create one on the stack per render. Works on the calling (worker) thread. */
class RenderPipelineBuilder
{
public:
    /** The working state handed to a render path; lives on run's stack. */
    struct RenderContext
    {
        const RenderPipelineInputs& inputs;
        HeadlessBatchInternal::InsertModeRenderConfig& renderConfig;
        PreflightParams& preflight;
        std::int64_t (&saturatingAdd) (std::int64_t, std::int64_t) noexcept;
        std::function<void (RenderPhase)> recordPhase;
        std::function<RenderPipelineResult (const juce::String&)> fail;
        std::function<RenderPipelineResult()> cancelled;
        std::function<RenderPipelineResult (std::int64_t samplesWritten, std::int64_t latencySamplesTrimmed)> succeed;
        double outputSampleRate = 0.0;
        int writerChannelCount = 0;
        int writerBitDepth = 0;
        /** The longest time the render is expected to take. */
        std::int64_t expectedRenderMillis = 0;
        std::int64_t estimatedOutputBytes = 0;
        bool destinationExists = false;
        std::int64_t existingDestinationBytes = 0;
        std::int64_t expectedOutputSamples = 0;
    };

    /** Renders inputs.sourceFile into inputs.destinationFile. Blocks until the
        output is committed or the render failed or was cancelled; reports every
        refusal as a result and throws nothing itself. */
    RenderPipelineResult run (const RenderPipelineInputs& inputs);

    /** One pass straight into the staged writer (no normalisation). */
    RenderPipelineResult runNonNormalizedStreaming (RenderContext& context);
    /** Pass 1 into a float scratch file while measuring, pass 2 applies the gain. */
    RenderPipelineResult runNormalizedTwoPass (RenderContext& context);

    /** The staged writer's settings for the destination, with `channels` channels. */
    static AtomicAudioFileWriter::Config makeWriterConfig (const RenderContext& context, int channels);

    /** The dither generator: seeded from the render settings when they name a
        seed, else left to its own time-based seed. */
    static juce::Random makeDitherRandom (const LumoraNodes::RenderSettings& settings);
    /** The failure of a commit; marked as a skip when the destination was taken meanwhile. */
    static RenderPipelineResult failedCommit (RenderContext& context, const AtomicAudioFileWriter& writer,
                                              const juce::Result& commit);

    /** The loop's source blocks are this long. */
    static constexpr int renderBlockSize = 512;
    /** The graph is prepared for blocks of at most this many frames. */
    static constexpr int maxPrepareBlockSize = 8192;

    /** The block size the graph is prepared for: room for the resampler's output
        when the output rate is higher than the source's (speed included). */
    static int computePrepareBlockSize (double sourceRate, double speedRatio, double outputRate) noexcept;
};
} // namespace lumora

namespace HeadlessBatchInternal
{
/** The channel count the graph delivers at the output (at least 1), found by a
    breadth-first walk upstream from the output to the nearest node that fixes it. */
int resolveEffectiveChannelCount (const lumora::IRenderPipelineGraph& graph, std::uint32_t outputNodeId, int sourceChannels);

/** Selects the output for rendering and tells it the count; false when no output
    was selected or it refused. */
bool applyOutputChannelCount (lumora::IRenderPipelineGraph& graph, int channels, std::uint32_t outputNodeId);

/** Widens the input side of the graph to channels when the source is narrower. */
void widenGraphForSource (lumora::IRenderPipelineGraph& graph, int channels, int sourceChannels);

struct SourceLoudnessAnalysis
{
    float peak = 0.0f;
    float rms = 0.0f;
    float lufs = -70.0f;
    bool cancelled = false;
};

/** Peak, RMS and integrated loudness (BS.1770 with R128 gating) of the first
    totalSamples frames of a reader. */
SourceLoudnessAnalysis analyzeLoudnessFromReader (juce::AudioFormatReader& reader, int numChannels, double sampleRate,
                                                  std::int64_t totalSamples, const juce::String& sourceName,
                                                  std::function<bool()> shouldCancel);
} // namespace HeadlessBatchInternal
