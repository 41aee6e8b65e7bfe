/*
 * Renders one source file to one destination through a node graph. `run` checks the inputs, opens
 * the source, obtains its loudness where needed, settles channels and rate, then prepares and
 * builds the graph and gives it to an offline player. The loop configuration, disk figures and
 * reporting callbacks travel in a `RenderContext` to the normalized two-pass path or the streaming
 * path. Streaming sends blocks through a sink into an atomic writer, whose commit must succeed
 * before success is reported. Order matters: parameters are flushed before the snapshot, and
 * latency is known before the output length is computed.
 */
#include "lumora_core/render/RenderPipelineBuilder.h"

#include "lumora_core/Models/ILumoraGraphInterfaces.h"
#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/LatencyCalculator.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_core/Models/RenderPipelineFinalizer.h"
#include "lumora_core/dsp/LoudnessMeter.h"
#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/CheckedSourceReaders.h"
#include "lumora_core/render/PcmWavSourceReader.h"
#include "lumora_core/render/PostRenderProcessor.h"
#include "lumora_core/render/RenderTelemetry.h"
#include "lumora_core/render/SampleBlockWriter.h"
#include "lumora_core/utils/FileIdentity.h"
#include "lumora_core/utils/LoudnessDiskCache.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

namespace lumora
{
namespace
{
constexpr const char* category = "RenderPipelineBuilder";
// Marks "no level" in decibels: levelToDb turns a linear 0.0 into this value, and dbToLevel turns
// it, or anything lower, back into exactly 0.0. Being finite, it avoids the minus infinity that
// log10 of zero gives.
constexpr double unmeasuredLevelDb = -1000000.0;

bool renderTraceEnabled()
{
    return logging::isTraceEnabled ("LUMORA_RENDER_TRACE");
}

void trace (const juce::String& message, const char* traceCategory = category)
{
    if (renderTraceEnabled())
        logging::write (logging::Severity::Trace, traceCategory, message);
}

double levelToDb (float linear)
{
    // The negated comparison also catches NaN, which `linear <= 0` would let through. Positive
    // levels go on: 0.5 gives 20 times log10 (0.5), about -6.02 dB.
    if (! (linear > 0.0f))
        return unmeasuredLevelDb;
    const auto db = 20.0 * std::log10 (static_cast<double> (linear));
    return std::isnan (db) ? unmeasuredLevelDb : db;
}

// Inverse of levelToDb: -6.02 dB gives about 0.5. A NaN fails the comparison and yields 0.0.
float dbToLevel (double db)
{
    return db > unmeasuredLevelDb ? static_cast<float> (std::pow (10.0, db / 20.0)) : 0.0f;
}

/** Output rate of one render (forced, preserved, chosen or the source's). */
double chooseOutputSampleRate (const RenderPipelineInputs& inputs, double sourceRate)
{
    // A forced rate outranks the preserve flag: with 48000 forced and a 44100 Hz source the result
    // is 48000, even when preserveOriginalFormat is set.
    if (inputs.sampleRate > 0.0)
        return inputs.sampleRate;
    if (inputs.renderSettings.preserveOriginalFormat)
        return sourceRate;
    const auto chosen = LumoraNodes::RenderSettings::sampleRateForOption (inputs.renderSettings.sampleRate);
    // An option that yields zero or less falls back to the source's rate, which run has already
    // checked to be positive.
    return chosen > 0.0 ? chosen : sourceRate;
}

bool formatSupportsRate (juce::AudioFormat& format, double rate)
{
    const auto rates = format.getPossibleSampleRates();
    if (rates.isEmpty())
        return true; // a format that lists no rates takes any
    // JUCE lists rates as integers, so the small tolerance lets a double such as 44100.005 match
    // 44100 while 44101 does not.
    for (const auto r : rates)
        if (std::abs (static_cast<double> (r) - rate) <= 0.01)
            return true;
    return false;
}

/** Prepares the graph on the message thread, or on this thread when it may act
    in its place or the message thread does not take the work in time. The two
    never prepare at once: whichever claims the work first does it. */
void prepareGraphForRender (IRenderPipelineGraph& graph, double rate, int blockSize)
{
    if (message_loop::detail::t_allowOffThreadGraphBuild)
    {
        graph.prepareToPlay (rate, blockSize);
        return;
    }

    // Shared ownership is needed because the queued call may still run after this function has
    // returned. It must then find `claimed` set and leave without touching its captured graph
    // reference, which may no longer be valid.
    struct Shared
    {
        std::atomic<bool> claimed { false };
        juce::WaitableEvent finished;
    };
    auto shared = std::make_shared<Shared>();

    const auto ran = MessageThreadInvoker::invokeBlocking (
        [shared, &graph, rate, blockSize]
        {
            // exchange returns the old value, so exactly one of the two threads sees false and
            // does the preparation; the other sees true and stays away from the graph.
            if (shared->claimed.exchange (true))
                return;
            graph.prepareToPlay (rate, blockSize);
            shared->finished.signal();
        },
        5000, "RenderPipelineBuilder::prepareGraph");

    // A true `ran` is taken to mean that the call has finished, so `finished` is not waited on
    // here. `claimed` confirms that the call really took the work.
    if (ran && shared->claimed.load())
        return;

    // Winning the claim here turns a call that starts later into a no-op, so this thread can
    // prepare the graph itself.
    if (! shared->claimed.exchange (true))
    {
        graph.prepareToPlay (rate, blockSize);
        return;
    }

    // The message thread began the preparation after the time limit: it is
    // already running, so its end is near and the graph must not be used before.
    shared->finished.wait (-1);
}

/** Bytes the source reader takes from the file at a time. */
constexpr int sourceReadBufferBytes = 1 << 18;

/** A buffered stream over the file, or null when it does not open. */
std::unique_ptr<juce::InputStream> bufferedStreamFor (const juce::File& file)
{
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return nullptr;
    // The last argument makes the buffered stream delete its source, which is why ownership of the
    // raw pointer is released to it. The buffer holds 1 << 18, that is 262144, bytes.
    return std::make_unique<juce::BufferedInputStream> (stream.release(), sourceReadBufferBytes, true);
}

/** A FLAC or Ogg Vorbis reader whose reads fail where the audio is damaged or
    ends early, when the file opens as one with the JUCE reader's layout. */
std::unique_ptr<juce::AudioFormatReader> checkedCompressedReaderFor (const juce::File& file, const juce::AudioFormatReader& reader)
{
    std::unique_ptr<juce::AudioFormatReader> checked;
    // The choice rests on the format name the JUCE reader reports. Any other format leaves
    // `checked` null, so the function returns null and the caller goes on to its next choice.
    const auto name = reader.getFormatName();
    if (name == juce::FlacAudioFormat().getFormatName())
        checked = FlacSourceReader::create (bufferedStreamFor (file));
    else if (name == juce::OggVorbisAudioFormat().getFormatName())
        checked = OggSourceReader::create (bufferedStreamFor (file));

    // A cut Ogg file's length is counted by decoding it (its header length is
    // that of its last whole page), so it may differ from JUCE's.
    if (checked == nullptr || checked->sampleRate != reader.sampleRate || checked->numChannels != reader.numChannels
        || (checked->lengthInSamples != reader.lengthInSamples && name != juce::OggVorbisAudioFormat().getFormatName()))
        return nullptr;
    // The checked reader takes the JUCE reader's place, so it has to carry the metadata already
    // read from the file.
    checked->metadataValues = reader.metadataValues;
    return checked;
}

/** The source's reader. A WAV or AIFF reader fetches every block the loop asks
    for with a file read of its own. A 16- or 24-bit PCM WAV is read by
    PcmWavSourceReader; other WAV and AIFF files by the same JUCE reader over a
    buffered stream, which takes the file in large pieces. Either hands out the
    file's own reader's samples, and is used only when it opens with that
    reader's format and layout. FLAC and Ogg Vorbis files are read by the
    checked readers, whose reads fail on damage instead of giving silence. */
std::unique_ptr<juce::AudioFormatReader> openUnwatchedSourceReader (const juce::File& file)
{
    // This plain reader is the reference for the replacements tried below, and it is what the
    // caller gets when none of them fits.
    auto reader = LumoraFormatManager::createReaderFor (file);
    if (reader == nullptr)
        return reader;

    if (auto pcm = PcmWavSourceReader::create (file, *reader))
        return pcm;

    if (auto checked = checkedCompressedReaderFor (file, *reader))
        return checked;

    const auto name = reader->getFormatName();
    // A FLAC or Ogg Vorbis file refused by the checked readers also leaves here, with JUCE's own
    // reader.
    if (name != juce::WavAudioFormat().getFormatName() && name != juce::AiffAudioFormat().getFormatName())
        return reader;

    auto stream = bufferedStreamFor (file);
    if (stream == nullptr)
        return reader;

    // The stream is moved into the call, so the second reader works on its own stream and `reader`
    // remains usable if any property turns out to differ.
    auto buffered = LumoraFormatManager::createReaderFor (std::move (stream));
    if (buffered == nullptr || buffered->getFormatName() != name || buffered->sampleRate != reader->sampleRate
        || buffered->lengthInSamples != reader->lengthInSamples || buffered->numChannels != reader->numChannels
        || buffered->bitsPerSample != reader->bitsPerSample || buffered->usesFloatingPointData != reader->usesFloatingPointData)
        return reader;
    return buffered;
}

/** The source's reader, whose reads fail once the file has become shorter
    than it was at the open: a source cut while it renders fails the render. */
std::unique_ptr<juce::AudioFormatReader> openSourceReader (const juce::File& file)
{
    auto reader = openUnwatchedSourceReader (file);
    if (reader == nullptr)
        return reader;
    // The wrapper takes over whichever reader was chosen. run uses it for both the loudness
    // analysis and the render loop, so a shortened file is noticed in either.
    return std::make_unique<SizeWatchingSourceReader> (std::move (reader), file);
}

/** Restores the unified builder's normal mode when the render ends. */
struct InsertModeScope
{
    IUnifiedGraphBuilder* builder = nullptr;
    ~InsertModeScope()
    {
        // Runs on each way out of run once the scope exists, early failures included, so the
        // builder does not stay in insert mode after the render.
        if (builder != nullptr)
            builder->setInsertMode (false);
    }
};

/** Sets the input node's offline-render channel marks for the call. */
struct InputChannelSetup
{
    static void apply (LumoraNodes::LumoraInputNode& input, int channels)
    {
        input.forcedChannelCount = channels;
        input.outputChannelCount = channels;
        input.updateChannelConfiguration (channels, channels);
    }
};

/** Adds triangular dither to the first numFrames frames of the first numChannels channels. */
void ditherFrames (juce::AudioBuffer<float>& buffer, int numChannels, int numFrames, int bitDepth, juce::Random& random)
{
    // A depth of 32 gets no dither, and an empty range is refused before a view is made of it.
    if (bitDepth > 31 || numFrames < 1 || numChannels < 1)
        return;
    // The view refers to the buffer's own samples, so the dither lands in place. Its length keeps
    // noise out of the frames after numFrames when a block is only partly filled.
    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), numChannels, numFrames);
    applyTPDFDithering (view, bitDepth, random);
}
} // namespace

//==============================================================================
RenderPipelineResult RenderPipelineBuilder::run (const RenderPipelineInputs& inputs)
{
    using Clock = std::chrono::steady_clock;

    const juce::Uuid renderId;
    RenderTelemetryEmitter emitter (renderId, inputs.sourceFile);

    RenderPhase currentPhase = RenderPhase::Entry;
    auto phaseStart = Clock::now();
    // Closes the current phase and opens the given one, so time is booked to the phase recorded
    // earlier: the graph build, which runs between the GraphPrepared and GraphBuilt calls, counts
    // as GraphPrepared. Where a new step stands relative to these calls decides where its time
    // shows up.
    const auto recordPhase = [&] (RenderPhase phase)
    {
        const auto now = Clock::now();
        emitter.recordPhaseTime (currentPhase, std::chrono::duration<double, std::milli> (now - phaseStart).count());
        currentPhase = phase;
        phaseStart = now;
    };

    int resolvedChannelCount = 0;
    int writtenChannels = 0;
    double speedRatio = 1.0;

    // Ends telemetry as failed, then writes the failure bundle. The exact text "Cancelled" skips
    // the bundle, so that wording must stay the same wherever it reports a cancellation.
    const auto fail = [&] (const juce::String& message)
    {
        auto result = detail::fail (message);
        emitter.markComplete (false, message);
        if (message != "Cancelled")
            emitter.writeFailureBundle();
        return result;
    };
    const auto cancelled = [&]
    {
        RenderPipelineResult result;
        result.cancelled = true;
        result.errorMessage = "Cancelled";
        emitter.markComplete (false, "Cancelled");
        return result;
    };
    // Reads the channel counts and the speed ratio by reference at the time of the call, so it
    // reports what run has settled by then and not the initial 0, 0 and 1.0.
    const auto succeed = [&] (std::int64_t samplesWritten, std::int64_t latencySamplesTrimmed)
    {
        RenderPipelineResult result;
        result.success = true;
        result.samplesWritten = samplesWritten;
        result.latencySamplesTrimmed = latencySamplesTrimmed;
        result.resolvedChannelCount = resolvedChannelCount;
        result.writerChannelCount = writtenChannels;
        result.speedRatio = speedRatio;
        emitter.markComplete (true, {});
        return result;
    };

    recordPhase (RenderPhase::Entry);
    // Records Exit from a destructor, so each later return closes the last open phase. Declared
    // before the reader and the player, it is destroyed after them, and their teardown still
    // counts in that phase. It has to stay below recordPhase and the emitter, which it uses.
    struct ExitEmitter
    {
        std::function<void()> onExit;
        ~ExitEmitter() { onExit(); }
    } exitEmitter { [&] { recordPhase (RenderPhase::Exit); } };

    // Inputs.
    if (inputs.processingGraph == nullptr)
        return fail ("RenderPipelineBuilder: processingGraph is null");
    if (! inputs.sourceFile.existsAsFile())
        return fail ("RenderPipelineBuilder: source file does not exist: " + inputs.sourceFile.getFullPathName());
    if (inputs.outputFormat == nullptr)
        return fail ("RenderPipelineBuilder: outputFormat is null");
    // Only a forced rate is tested here, before the source is opened; the other choices depend on
    // the source's rate, which is not known yet.
    if (inputs.sampleRate > 0.0 && ! formatSupportsRate (*inputs.outputFormat, inputs.sampleRate))
        return fail ("Output format '" + inputs.outputFormat->getFormatName() + "' does not support sample rate "
                     + juce::String (juce::roundToInt (inputs.sampleRate)) + " Hz. Supported rates: "
                     + LumoraUtils::describeSupportedSampleRates (*inputs.outputFormat) + " Hz.");

    const auto& settings = inputs.renderSettings;
    if (settings.bitDepth == LumoraNodes::RenderSettings::BitDepth32Float
        && (settings.fileFormat == LumoraNodes::RenderSettings::AIFF || settings.fileFormat == LumoraNodes::RenderSettings::FLAC))
        return fail (juce::String (settings.fileFormat == LumoraNodes::RenderSettings::AIFF ? "AIFF" : "FLAC")
                     + " does not support 32-bit float. Use 16-bit or 24-bit, or switch to WAV for 32-bit float.");

    // The checks above return before the graph is touched. From here on its settings change, so a
    // test that needs nothing but the inputs belongs above this line.
    auto& graph = *inputs.processingGraph;
    if (inputs.throttleBypassSwaps)
        graph.setBypassSwapThrottling (true);
    graph.setForceUnifiedInputPassthrough (true);

    // Source.
    const std::unique_ptr<juce::AudioFormatReader> reader = openSourceReader (inputs.sourceFile);
    if (reader == nullptr)
        return fail ("Failed to open input file: " + inputs.sourceFile.getFullPathName());
    if (reader->lengthInSamples < 1)
        return fail ("Input file is empty (0 samples)");
    // Written as a negation so that a NaN rate is refused as well. The durations below divide by
    // this rate.
    if (! (reader->sampleRate > 0.0))
        return fail ("Input file has invalid sample rate (" + juce::String (reader->sampleRate) + " Hz)");
    if (reader->numChannels < 1)
        return fail ("Input file has 0 audio channels");

    const auto sourceRate = reader->sampleRate;
    const auto sourceLength = static_cast<std::int64_t> (reader->lengthInSamples);
    const auto sourceChannels = static_cast<int> (reader->numChannels);
    // Floating-point sources count as 32 bits, integer sources keep their own depth, and an
    // integer reader that reports 0 bits counts as 24.
    const int sourceBitDepth = reader->usesFloatingPointData ? 32 : (reader->bitsPerSample > 0 ? static_cast<int> (reader->bitsPerSample) : 24);
    emitter.recordSourceInfo (sourceRate, sourceLength, sourceChannels);
    graph.setActiveOutputSourceBitDepth (sourceBitDepth);

    auto* inputNode = graph.getInputNode();
    if (inputNode != nullptr)
    {
        InputChannelSetup::apply (*inputNode, sourceChannels);
        graph.setOutputChannelCount (sourceChannels);
    }

    auto* builder = graph.getUnifiedGraphBuilder();
    if (builder == nullptr)
        return fail ("Failed to obtain unified graph builder (expected from LumoraNodeGraph constructor)");
    builder->setInsertMode (true);
    // Made before the player and the build result, so those are released while the builder is
    // still in insert mode.
    const InsertModeScope insertModeScope { builder };

    // Flush and capability pre-pass.
    graph.rebuildGraphTopology();
    // Syncing and flushing follow the topology rebuild so that they act on the current nodes, and
    // they come before the snapshot so that it includes the pending changes.
    graph.syncUnifiedNodesToCoresForRender ("RenderPipelineBuilder (post-rebuild)");
    graph.flushPendingParameterChangesForRender();
    recordPhase (RenderPhase::ParametersFlushed);
    const auto parameterSnapshot = RenderPipelineFinalizer::buildParameterSnapshot (graph);
    if (! parameterSnapshot.known)
        return fail ("Render start failed: the node graph stayed busy, so its parameters could not be read");
    const auto capabilities = graph.collectOfflineRenderCapabilities();
    recordPhase (RenderPhase::CapabilityPrepass);

    // Varispeed.
    if (inputNode != nullptr)
        speedRatio = inputNode->getActivePlaybackSpeed();
    // Zero, negative, NaN and infinite speeds become 1.0, because the output duration divides by
    // this value.
    if (! (speedRatio > 0.0) || ! std::isfinite (speedRatio))
        speedRatio = 1.0;
    if (std::abs (speedRatio - 1.0) > 0.001)
        trace ("Varispeed enabled, ratio=" + juce::String (speedRatio, 4) + "x");
    // A source of 441000 samples at 44100 Hz lasts 10 s; at a ratio of 2 the output lasts 5 s,
    // which is 220500 samples counted at the source's rate.
    const double sourceDuration = static_cast<double> (sourceLength) / sourceRate;
    const double outputDuration = sourceDuration / speedRatio;
    const auto outputLengthAtSourceRate = static_cast<std::int64_t> (std::ceil (sourceRate * outputDuration));

    // Source loudness.
    float peak = 0.0f, rms = 0.0f, lufs = -70.0f;
    // Three sources are tried in turn: the in-process cache, the disk cache and a full analysis of
    // the audio. The last two also fill the in-process cache, so a later render with the same key
    // can skip them.
    if (capabilities.needsSourceLoudness)
    {
        recordPhase (RenderPhase::LoudnessPrepass);
        const auto key = FileIdentity::of (inputs.sourceFile, false).toHash();
        juce::String label;

        if (const auto cached = LoudnessAnalysisCache::shared().find (key); cached.has_value() && cached->valid)
        {
            // The in-process cache holds peak and RMS in decibels but the graph is fed linear
            // levels, hence the conversion. The LUFS value is only narrowed to float.
            peak = dbToLevel (cached->peakDb);
            rms = dbToLevel (cached->rmsDb);
            lufs = static_cast<float> (cached->integratedLufs);
            trace ("Loudness cache hit (in-process)");
            label = "cache-hit";
        }
        else if (loudness_cache::loadCachedLoudnessData (inputs.sourceFile, peak, rms, lufs))
        {
            label = "disk-cache";
            // LoudnessResult is filled by position: loudness, peak in dB, RMS in dB, then the
            // valid flag that the lookup above tests.
            LoudnessAnalysisCache::shared().insert (key, LoudnessResult { lufs, levelToDb (peak), levelToDb (rms), true });
        }
        else
        {
            const auto analysis = HeadlessBatchInternal::analyzeLoudnessFromReader (*reader, sourceChannels, sourceRate, sourceLength,
                                                                                     "RenderPipelineBuilder", inputs.shouldCancel);
            // Leaving before the insert below keeps the figures of an interrupted analysis out of
            // the cache.
            if (analysis.cancelled)
                return cancelled();
            peak = analysis.peak;
            rms = analysis.rms;
            lufs = analysis.lufs;
            label = "live-analysis";
            LoudnessAnalysisCache::shared().insert (key, LoudnessResult { lufs, levelToDb (peak), levelToDb (rms), true });
        }

        graph.feedLoudnessToConsumers (peak, rms, lufs);
        emitter.recordLoudness (peak, rms, lufs, label);
    }
    else
    {
        trace ("Loudness skipped: no consumer needed", "RenderFinalization");
        emitter.recordLoudness (peak, rms, lufs, "skipped");
    }

    // Also checked when the loudness step was skipped, so a consumer left without finite data
    // stops the render before the graph is prepared.
    if (! graph.allLoudnessConsumersHaveValidSourceLoudness())
        return fail ("Render finalization failed: loudness feed did not populate every enabled consumer with finite data");

    if (inputs.shouldCancel && inputs.shouldCancel())
        return cancelled();

    // Channels.
    resolvedChannelCount = HeadlessBatchInternal::resolveEffectiveChannelCount (graph, inputs.outputNodeId, sourceChannels);
    HeadlessBatchInternal::applyOutputChannelCount (graph, resolvedChannelCount, inputs.outputNodeId);
    HeadlessBatchInternal::widenGraphForSource (graph, resolvedChannelCount, sourceChannels);

    switch (settings.channelCount)
    {
        case LumoraNodes::RenderSettings::ChannelsSame: writtenChannels = sourceChannels; break;
        case LumoraNodes::RenderSettings::ChannelsMono: writtenChannels = 1; break;
        case LumoraNodes::RenderSettings::ChannelsStereo: writtenChannels = 2; break;
        case LumoraNodes::RenderSettings::ChannelsGraph:
        // An unknown setting is treated like ChannelsGraph, and a resolved count below 1 falls
        // back to the source's channels.
        default: writtenChannels = resolvedChannelCount >= 1 ? resolvedChannelCount : sourceChannels; break;
    }

    const bool isMp3 = settings.fileFormat == LumoraNodes::RenderSettings::MP3;
    // This depth goes to the size estimate, the writer and the streaming dither, so an MP3 render
    // uses 16 in each of them whatever inputs.bitDepth says.
    const int writtenBitDepth = isMp3 ? 16 : inputs.bitDepth;
    if (isMp3 && writtenChannels >= 3)
        return fail ("MP3 output supports mono or stereo only; selected output resolves to " + juce::String (writtenChannels)
                     + " channels. Choose WAV, AIFF, FLAC, or OGG, or set the output channels to Mono or Stereo.");
    // The graph must be wide enough for both ends: a stereo source with a resolved count of 6
    // gives 6, and a 6-channel source resolved to stereo also gives 6.
    graph.setOutputChannelCount (std::max (sourceChannels, resolvedChannelCount));

    const double outputRate = chooseOutputSampleRate (inputs, sourceRate);
    emitter.recordRenderInfo (outputRate, writtenChannels, writtenBitDepth, inputs.outputFormat->getFormatName());

    // This size prepares the graph, the player and the nodes. The loop is configured with
    // renderBlockSize instead, so the two must not be mixed up.
    const int prepareBlockSize = computePrepareBlockSize (sourceRate, speedRatio, outputRate);

    // Graph preparation.
    prepareGraphForRender (graph, outputRate, prepareBlockSize);

    // Read after prepareToPlay has run, so that a plugin which failed there ends the render before
    // a processing graph is built from it.
    const auto pluginErrors = graph.getExternalPluginPreparationErrors();
    if (! pluginErrors.isEmpty())
        return fail ("External plugin(s) failed to prepare: " + pluginErrors.joinIntoString (", "));
    graph.syncUnifiedNodesToCoresForRender ("RenderPipelineBuilder (after prepareToPlay)");
    recordPhase (RenderPhase::GraphPrepared);

    // Processing graph.
    const auto outputIdText = juce::String (inputs.outputNodeId);
    // Node id 0 stands for no chosen output node and is passed on as an empty optional.
    const auto buildSource = graph.createRenderGraphBuildSource (inputs.outputNodeId != 0 ? std::optional<NodeID> (inputs.outputNodeId)
                                                                                          : std::nullopt);
    if (buildSource == nullptr)
        return fail ("Failed to create unified graph build source");

    std::unique_ptr<GraphBuildResult> buildResult = builder->build (*buildSource);
    if (buildResult == nullptr || buildResult->status() != GraphBuildStatus::Success)
        return fail ("Failed to build unified graph (output node: " + outputIdText + "): "
                     + (buildResult == nullptr ? juce::String ("no build result") : juce::String (buildResult->diagnosticMessage())));

    // takeRootNode gives up ownership of the root, which is then moved into the player. A null
    // root counts as a failure even when the status was Success.
    auto root = buildResult->takeRootNode();
    if (root == nullptr)
        return fail ("Failed to build unified graph (output node: " + outputIdText + ")");
    graph.syncUnifiedNodesToCoresForRender ("RenderPipelineBuilder (after buildUnifiedGraph)");
    graph.flushPendingParameterChangesForRender();
    recordPhase (RenderPhase::GraphBuilt);

    // Player: one made for an offline render, so the source's own rate is kept.
    const auto player = std::make_shared<SafeNodePlayer> (SafeNodePlayer::RateRange::offlineRender);
    if (! player->setNodeThreadSafe (std::move (root), outputRate, prepareBlockSize, 10000))
        return fail ("Failed to configure SafeNodePlayer for rendering");
    if (! player->prepareToPlayThreadSafe (outputRate, prepareBlockSize, 5000))
        return fail ("Failed to prepare SafeNodePlayer for rendering");
    recordPhase (RenderPhase::SafeNodePlayerPrepared);

    // Per-node offline preparation.
    LumoraNodes::OfflineRenderPreparationContext preparation;
    preparation.sourceFile = inputs.sourceFile;
    preparation.sourcePath = inputs.sourceFile.getFullPathName();
    preparation.sourceSampleRate = sourceRate;
    preparation.sourceLengthSamples = sourceLength;
    preparation.sourceChannels = sourceChannels;
    preparation.outputSampleRate = outputRate;
    preparation.blockSize = prepareBlockSize;
    preparation.resolvedChannelCount = resolvedChannelCount;
    preparation.speedRatio = speedRatio;
    preparation.sourceDurationSeconds = sourceDuration;
    preparation.sourceLengthSeconds = sourceDuration;
    preparation.outputDurationSeconds = outputDuration;
    // This length is counted at the source's rate, not at outputSampleRate: 10 s from a 44100 Hz
    // source is 441000 here even when the output runs at 48000 Hz.
    preparation.outputLengthSamples = outputLengthAtSourceRate;
    // Without a measurement the levels still hold their starting values, including -70 LUFS, so
    // they are passed on only when they are real.
    if (capabilities.needsSourceLoudness)
    {
        preparation.hasSourceLoudness = true;
        preparation.sourcePeak = peak;
        preparation.sourceRms = rms;
        preparation.sourceLufs = lufs;
    }
    // Passed by pointer, so the snapshot has to outlive the preparation call; it is a local of run
    // and does.
    preparation.parameterSnapshot = &parameterSnapshot;
    preparation.shouldCancel = inputs.shouldCancel;
    preparation.renderId = renderId;

    recordPhase (RenderPhase::OfflineFinalize);
    const auto aggregate = graph.prepareNodesForOfflineRender (preparation);
    recordPhase (RenderPhase::OfflineFinalizeComplete);
    // Logged before the outcome is examined, so cancelled and failed finalizations appear in the
    // telemetry too.
    RenderTelemetryEmitter::logFinalizeBreadcrumbs (aggregate);
    emitter.recordFinalizationSummary (aggregate);
    if (aggregate.cancelled)
        return cancelled();
    if (! aggregate.success)
        return fail ("Render finalization failed: " + aggregate.errorMessage);
    // Nodes may have changed their own state while preparing. The sync and the cache reset carry
    // those changes to the render, and are skipped when nothing changed.
    if (aggregate.mutatedRenderState)
    {
        graph.syncUnifiedNodesToCoresForRender ("RenderPipelineBuilder (after finalize)");
        graph.invalidateNodePropertyCaches();
    }

    // Kept in a local until run returns, so it spans the whole render loop. In the streaming path
    // the output's dither is added by the sink.
    const auto ditheringSuppressor = graph.acquireDitheringSuppressor();

    // Tail.
    double tailSeconds = settings.tailLengthSeconds;
    if (settings.enableTailRendering)
    {
        // A length of zero or less asks the graph for its longest tail. Either value is then
        // limited to the range from 0 to maximumTailSeconds, and a result of 0 switches the tail
        // off in the configuration below.
        if (tailSeconds <= 0.0)
            tailSeconds = graph.getMaxUnifiedTailLengthSeconds();
        tailSeconds = juce::jlimit (0.0, LumoraNodes::RenderSettings::maximumTailSeconds, tailSeconds);
    }

    // Loop configuration.
    HeadlessBatchInternal::InsertModeRenderConfig config;
    // The configuration holds plain pointers to the reader, the builder and the player. The reader
    // and the player belong to run, so the loop has to finish before run returns.
    config.reader = reader.get();
    config.sourceLengthSamples = sourceLength;
    config.sourceSampleRate = sourceRate;
    config.sourceChannels = sourceChannels;
    config.tailEnabled = settings.enableTailRendering && tailSeconds > 0.0;
    config.tailSeconds = config.tailEnabled ? tailSeconds : 0.0;
    config.outputSampleRate = outputRate;
    config.varispeed = speedRatio;
    config.graphBuilder = builder;
    config.nodePlayer = player.get();
    config.graphChannels = resolvedChannelCount;
    config.blockSize = renderBlockSize;
    config.warmupBlocks = 0;

    LatencyCalculator latencyCalculator;
    latencyCalculator.enableCaching = true;
    latencyCalculator.trackLongestPath = true;
    latencyCalculator.maxRecursionDepth = 1000;
    const auto latency = latencyCalculator.calculateMaximumPathLatency (&graph);
    // An invalid or negative latency counts as 0. The value has to be set before
    // calculateOutputSampleCount is given this configuration.
    config.graphLatencySamples = latency.hasValidResult ? std::max (0, latency.maxLatencySamples) : 0;
    if (config.graphLatencySamples >= 1)
        trace ("Graph latency=" + juce::String (config.graphLatencySamples) + " samples");
    recordPhase (RenderPhase::LatencyCalculated);

    // Output plan.
    const auto expectedOutputSamples = HeadlessBatchInternal::calculateOutputSampleCount (config);
    const auto extension = inputs.destinationFile.getFileExtension().trimCharactersAtStart (".");

    PreflightParams preflight;
    preflight.lengthSamples = sourceLength;
    preflight.sampleRate = sourceRate;
    preflight.numChannels = sourceChannels;
    preflight.outputSamples = expectedOutputSamples;
    preflight.processingChannels = resolvedChannelCount;
    preflight.outputChannels = writtenChannels;
    preflight.bitDepth = writtenBitDepth;
    preflight.format = extension;
    preflight.outputFile = inputs.destinationFile;
    preflight.tempSizeBytes = 0;
    // A caller that already knows the old destination's size supplies it, and a supplied size of 0
    // means there was none. Otherwise the disk is asked, where an empty file still counts as a
    // prior destination of 0 bytes.
    if (inputs.hasPriorDestinationSize)
    {
        preflight.hasPriorDestination = inputs.priorDestinationSize >= 1;
        preflight.priorDestinationBytes = inputs.priorDestinationSize;
    }
    else
    {
        preflight.hasPriorDestination = inputs.destinationFile.existsAsFile();
        preflight.priorDestinationBytes = preflight.hasPriorDestination ? std::max<std::int64_t> (0, inputs.destinationFile.getSize()) : 0;
    }

    // The initializers follow the member order of RenderContext. The callbacks capture run's
    // locals by reference, so the context must not be used after run returns.
    RenderContext context { inputs, config, preflight, detail::saturatingAdd, recordPhase, fail, cancelled, succeed };
    context.outputSampleRate = outputRate;
    context.writerChannelCount = writtenChannels;
    context.writerBitDepth = writtenBitDepth;
    context.expectedOutputSamples = expectedOutputSamples;
    context.estimatedOutputBytes = RenderPreflightValidator::estimateCompressedOutputFileSize (expectedOutputSamples, writtenChannels,
                                                                                              writtenBitDepth, extension);
    // Four times the output's playing time in milliseconds: 441000 samples at 44100 Hz last 10000
    // ms, which gives 40000. It reaches the writer as maxRenderDurationMs.
    context.expectedRenderMillis = 4 * static_cast<std::int64_t> (std::ceil (static_cast<double> (expectedOutputSamples) / outputRate * 1000.0));
    context.destinationExists = preflight.hasPriorDestination;
    context.existingDestinationBytes = preflight.hasPriorDestination ? preflight.priorDestinationBytes : 0;

    if (settings.normalizationType != LumoraNodes::NormalizationType::None)
        return runNormalizedTwoPass (context);
    return runNonNormalizedStreaming (context);
}

//==============================================================================

AtomicAudioFileWriter::Config RenderPipelineBuilder::makeWriterConfig (const RenderContext& context, int channels)
{
    const auto& inputs = context.inputs;
    AtomicAudioFileWriter::Config config;
    config.destination = inputs.destinationFile;
    config.expectedCanonicalParent = inputs.expectedCanonicalParent;
    config.format = inputs.outputFormat;
    config.sampleRate = context.outputSampleRate;
    config.numChannels = channels;
    config.bitsPerSample = context.writerBitDepth;
    config.metadata = inputs.metadata;
    config.qualityOptionIndex = inputs.qualityOptionIndex;
    config.maxRenderDurationMs = context.expectedRenderMillis;
    config.replaceExistingDestination = inputs.replaceExistingDestination;
    return config;
}

// Tells a destination that already existed at commit time from a real commit failure. The first
// goes through cancelled(), so telemetry says "Cancelled", but the returned result has its
// cancelled flag cleared and carries the commit's own message and destinationAlreadyExists.
RenderPipelineResult RenderPipelineBuilder::failedCommit (RenderContext& context, const AtomicAudioFileWriter& writer,
                                                         const juce::Result& commit)
{
    if (! writer.destinationExistedAtCommit())
        return context.fail (commit.getErrorMessage());

    // Another render was first: nothing went wrong here, so the render ends as a
    // cancellation does (no error line, no failure bundle) and says why.
    auto result = context.cancelled();
    result.cancelled = false;
    result.errorMessage = commit.getErrorMessage();
    result.destinationAlreadyExists = true;
    return result;
}

juce::Random RenderPipelineBuilder::makeDitherRandom (const LumoraNodes::RenderSettings& settings)
{
    juce::Random random;
    // Seed 0 keeps the varying seed that juce::Random picks for itself. Any other value restarts
    // the same number sequence on each render, which makes the dither repeatable.
    if (settings.ditherSeed != 0)
        random.setSeed (static_cast<juce::int64> (settings.ditherSeed));
    return random;
}

// Renders in one pass straight into the writer. Each early return leaves the writer uncommitted,
// and the phases and the final result are reported through the context's callbacks.
RenderPipelineResult RenderPipelineBuilder::runNonNormalizedStreaming (RenderContext& context)
{
    const auto& inputs = context.inputs;

    const auto check = RenderPreflightValidator().validateForStreaming (context.preflight);
    if (! check.ok)
        return context.fail (check.error);
    // A warning is only logged and the render goes on; just `check.ok` decides whether it may
    // start.
    if (check.warning.isNotEmpty())
        logging::write (logging::Severity::Warn, category, check.warning);

    // The old destination's size is added to the estimate: 50 MB of new output over a 30 MB file
    // reserves 80 MB.
    auto bytes = context.estimatedOutputBytes;
    if (context.destinationExists)
        bytes = context.saturatingAdd (bytes, context.existingDestinationBytes);
    const auto reservation = RenderPreflightValidator::reserveDisk (inputs.destinationFile, bytes);
    if (! reservation.has_value())
        return context.fail ("Insufficient disk for streaming render (per-volume reservation failed)");

    // Destroyed before the reservation, so an uncommitted staging file is gone
    // before its bytes are given back.
    AtomicAudioFileWriter writer (makeWriterConfig (context, context.writerChannelCount));
    if (! writer.isOpen())
        return context.fail (writer.getLastError().isNotEmpty() ? writer.getLastError() : juce::String ("Failed to create audio file writer"));

    auto ditherRandom = makeDitherRandom (inputs.renderSettings);

    const bool dither = inputs.renderSettings.enableDithering;
    const int channels = context.writerChannelCount;
    // Allocated once, outside the loop. The sink copies numSamples frames into it, so a block
    // handed to the sink must not exceed blockSize frames.
    juce::AudioBuffer<float> ditherBlock (channels, std::max (1, context.renderConfig.blockSize));
    SampleBlockWriter blockWriter;

    // A reference, so the fields set here complete the configuration that run began. The sink
    // captures this function's locals by reference and is valid only while the function runs.
    auto& config = context.renderConfig;
    config.finalChannels = channels;
    config.nonFinitePolicy = HeadlessBatchInternal::NonFinitePolicy::FailRender;
    config.shouldCancel = inputs.shouldCancel;
    config.progressCallback = inputs.progressCallback;
    config.streamingSink = [&] (juce::AudioBuffer<float>& block, int numSamples, std::int64_t)
    {
        // Returning false from the sink is how a failed write reaches the loop; the writer is then
        // asked for the precise cause after the loop.
        auto* audioWriter = writer.getWriter();
        if (audioWriter == nullptr)
            return false;

        // Some encoders (JUCE's Ogg writer) do not check their stream: its own
        // record of a failed write stops the render as soon as it happens.
        if (! dither)
            return blockWriter.write (*audioWriter, block.getArrayOfReadPointers(), block.getNumChannels(), numSamples)
                && ! writer.hasWriteFailed();

        // Channels the block lacks are written as silence: a mono block for a stereo file fills
        // channel 0 and clears channel 1. Copying first leaves the loop's own block free of
        // dither.
        const int used = std::min (channels, block.getNumChannels());
        for (int ch = 0; ch < channels; ++ch)
        {
            if (ch < used && ! block.hasBeenCleared())
                ditherBlock.copyFrom (ch, 0, block, ch, 0, numSamples);
            else
                ditherBlock.clear (ch, 0, numSamples);
        }
        // Applied after the copy to the full channel count, so cleared channels receive dither as
        // well.
        ditherFrames (ditherBlock, channels, numSamples, context.writerBitDepth, ditherRandom);
        return blockWriter.write (*audioWriter, ditherBlock.getArrayOfReadPointers(), channels, numSamples)
            && ! writer.hasWriteFailed();
    };

    // Has no frames because the samples leave through the sink, so the whole output is not held
    // here.
    juce::AudioBuffer<float> outputBuffer (channels, 0);
    context.recordPhase (RenderPhase::RenderLoopStart);
    const auto loop = HeadlessBatchInternal::runInsertModeRenderLoop (config, outputBuffer);
    context.recordPhase (RenderPhase::RenderLoopComplete);

    // Errors are tested before cancellation. When the sink stopped the loop over a failed write,
    // the writer's own message names the cause better than the loop's.
    if (loop.errorMessage.isNotEmpty())
        return context.fail (writer.hasWriteFailed() ? writer.getWriteFailure() : loop.errorMessage);
    if (loop.cancelled)
        return context.cancelled();

    // Nothing counts as rendered until this succeeds; PostRenderComplete and the success result
    // both come after it.
    const auto committed = writer.commit();
    if (committed.failed())
        return failedCommit (context, writer, committed);

    context.recordPhase (RenderPhase::PostRenderComplete);
    return context.succeed (loop.totalOutputSamples, loop.discardedLatencySamples);
}
} // namespace lumora
