/*
 * Normalises a render in two passes, and measures the loudness of a source file on its own. The
 * first pass runs the render loop with a sink that stores the blocks and measures them as they go
 * by. One gain for the whole signal follows from that measurement, so the output cannot be written
 * until the first pass has ended. The second pass reads the stored blocks back, applies the gain,
 * sends RMS and LUFS jobs through a limiter and a true-peak clamp, and writes to a staged file
 * that is committed last. The separate analysis reads straight from a reader and shares no state
 * with the render.
 */
#include "lumora_core/render/RenderPipelineBuilder.h"

#include "lumora_core/dsp/LoudnessMeter.h"
#include "lumora_core/dsp/StreamingLimiter.h"
#include "lumora_core/dsp/StreamingLoudnessAdapter.h"
#include "lumora_core/dsp/TruePeakMeter.h"
#include "lumora_core/render/AtomicAudioFileWriter.h"
#include "lumora_core/render/PassOneStore.h"
#include "lumora_core/render/PostRenderProcessor.h"
#include "lumora_core/render/SampleBlockWriter.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace lumora
{
namespace
{
constexpr const char* category = "RenderPipelineBuilder";

/** Gain for a level difference in dB: at most +60 dB, 0.001 below -60 dB, and
    a non-finite difference counts as 0 dB. */
float gainForDifference (double differenceDb)
{
    // An infinite or NaN difference would otherwise reach the power below. A level of minus
    // infinity, for instance, gives an infinite difference, which ends here as gain 1.0 instead of
    // the 1000 that the cap would produce.
    if (! std::isfinite (differenceDb))
        differenceDb = 0.0;
    // A difference of 6 dB gives 10^(6/20), about 1.995. One of 80 dB is first cut to 60 and gives
    // 1000.
    auto gain = static_cast<float> (std::pow (10.0, std::min (differenceDb, 60.0) / 20.0));
    if (differenceDb < -60.0)
        gain = 0.001f;
    return juce::jlimit (0.001f, 1000.0f, gain);
}

/** A buffer that refers to the first numFrames frames of another. */
juce::AudioBuffer<float> framesOf (juce::AudioBuffer<float>& buffer, int numFrames)
{
    // No samples are copied: what is written through the view lands in the original buffer. The
    // view must not outlive that buffer, and numFrames must not exceed its length.
    return juce::AudioBuffer<float> (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), 0, numFrames);
}
} // namespace

// Turns the totals gathered in the first pass into one linear factor, held between 0.001 and 1000
// for both peak and RMS. It reads the totals as they stand, so it belongs after the last block has
// been added.
float StreamingNormalizationStats::computeGain (LumoraNodes::NormalizationType type, float target) const
{
    switch (type)
    {
        case LumoraNodes::NormalizationType::Peak:
        {
            // A silent signal has no peak to scale, and the division below would be by zero.
            if (peak <= 0.0f)
                return 1.0f;
            // A target of -1 dBFS becomes about 0.891, so a peak of 0.5 gets a gain of about 1.78.
            // Targets of -100 or lower count as zero, which the limits then raise to 0.001.
            const auto t = target > -100.0f ? std::pow (10.0f, 0.05f * target) : 0.0f;
            return juce::jlimit (0.001f, 1000.0f, t / peak);
        }
        case LumoraNodes::NormalizationType::RMS:
        {
            // Silence or an empty signal stays at -100 dB, which keeps the logarithm away from
            // zero. With a target of -20 the difference is 80 dB, so the gain ends at its upper
            // limit of 1000.
            double rmsDb = -100.0;
            if (sampleCount >= 1)
            {
                const auto level = static_cast<float> (std::sqrt (sumOfSquares / static_cast<double> (sampleCount)));
                rmsDb = level > 0.0f ? 20.0 * std::log10 (static_cast<double> (level)) : -100.0;
            }
            return gainForDifference (static_cast<double> (target) - rmsDb);
        }
        // LUFS gets no gain here because the two-pass render takes it from the loudness meter
        // instead. Both types end in the logged assertion and leave the level unchanged.
        case LumoraNodes::NormalizationType::None:
        case LumoraNodes::NormalizationType::LUFS:
        default:
            break;
    }

    lumora_logCurrentAssertion ("Source/Modules/lumora_engine_bridge/Models/../../lumora_core/dsp/StreamingNormalizationStats", 121);
    return 1.0f;
}

//==============================================================================
RenderPipelineResult RenderPipelineBuilder::runNormalizedTwoPass (RenderContext& context)
{
    const auto& inputs = context.inputs;
    const auto& settings = inputs.renderSettings;
    const auto type = settings.normalizationType;
    const bool isLufs = type == LumoraNodes::NormalizationType::LUFS;
    // An RMS or LUFS gain is worked out from an average level, so single peaks can end up above
    // full scale and need limiting. A peak gain already places the largest sample at the target
    // and skips that stage.
    const bool limited = type == LumoraNodes::NormalizationType::RMS || isLufs;
    const int channels = context.writerChannelCount;
    auto& config = context.renderConfig;

    // Preparation.
    context.preflight.tempSizeBytes = context.expectedOutputSamples * channels * 4;
    // The factor 4 in the scratch size is one 32-bit float per sample: 48000 stereo frames come to
    // 384000 bytes. The size must be set before this check and is used again for the reservation.
    const auto check = RenderPreflightValidator().validateForStreaming (context.preflight);
    if (! check.ok)
        return context.fail (check.error);
    if (check.warning.isNotEmpty())
        logging::write (logging::Severity::Warn, category, check.warning);

    // The request covers the first pass's data, the new output and, if there is one, the file now
    // at the destination, as if all three were on disk together. The saturating sum keeps huge
    // estimates from wrapping to a negative number.
    auto bytes = context.saturatingAdd (context.preflight.tempSizeBytes, context.estimatedOutputBytes);
    if (context.destinationExists)
        bytes = context.saturatingAdd (bytes, context.existingDestinationBytes);
    const auto reservation = RenderPreflightValidator::reserveDisk (inputs.destinationFile, bytes);
    if (! reservation.has_value())
        return context.fail ("Insufficient disk for streaming render (per-volume reservation failed)");

    // The limiter and clamp output buffers get this length: one block or 5 ms, whichever is
    // longer. At 48000 Hz, 5 ms is 240 frames and a 512-frame block wins; at 192000 Hz it is 960
    // frames and replaces the block size.
    const int lookaheadBlockSize = std::max (config.blockSize, static_cast<int> (std::round (context.outputSampleRate * 0.005)));
    // The first pass's output, for the second: in memory up to a bound (which the
    // expected length widens while the stores' shared budget allows), the rest
    // in a scratch file beside the destination.
    PassOneStore passOne (inputs.destinationFile, context.outputSampleRate, channels, context.expectedRenderMillis,
                          PassOneStore::defaultMemoryBytes, context.expectedOutputSamples);

    const auto canonical = juce::AudioChannelSet::canonicalChannelSet (channels);
    if (channels >= 6 && config.reader != nullptr)
    {
        // The meter is prepared with the canonical order whatever the source says, so a different
        // order of the same size puts the channel weights on the wrong channels. The render goes
        // on after the warning.
        const auto layout = config.reader->getChannelLayout();
        if (! layout.isDisabled() && layout.size() == channels && layout != canonical)
            logging::write (logging::Severity::Warn, category,
                            "Non-canonical surround source layout (" + layout.getDescription() + ") measured as canonical "
                                + canonical.getDescription() + " — integrated loudness / LFE exclusion may be incorrect.");
    }

    StreamingLoudnessAdapter loudness;
    if (isLufs)
    {
        if (channels != 1 && channels != 2 && channels != 6 && channels != 8)
            logging::write (logging::Severity::Warn, category,
                            "No canonical BS.1770 channel table for " + juce::String (channels)
                                + "-channel output — integrated LUFS uses the conservative flat-weight fallback (no LFE exclusion, no surround weighting); the loudness target for this layout is not BS.1770-conformant.");
        // The set handed over has as many channels as the output; where the canonical set differs
        // in size, plain discrete channels take its place.
        loudness.prepare (context.outputSampleRate, canonical.size() == channels ? canonical : juce::AudioChannelSet::discreteChannels (channels));
    }

    // Pass 1.
    StreamingNormalizationStats stats;
    juce::String passOneError;
    config.finalChannels = channels;
    // One NaN or infinity in the measurement would spoil the gain for the whole file, so the
    // render fails instead.
    config.nonFinitePolicy = HeadlessBatchInternal::NonFinitePolicy::FailRender;
    config.shouldCancel = inputs.shouldCancel;
    // The first pass fills the first half of the progress range: a loop progress of 0.5 is
    // reported as 0.25. The second pass continues from 0.5.
    config.progressCallback = [&inputs] (float p)
    {
        if (inputs.progressCallback)
            inputs.progressCallback (juce::jlimit (0.0f, 1.0f, p) * 0.5f);
    };
    // Stores the block before measuring it, and stops the loop by returning false when the store
    // refuses it. It refers to locals of this method, so it must not be called after the method
    // has returned.
    config.streamingSink = [&] (juce::AudioBuffer<float>& block, int numSamples, std::int64_t)
    {
        if (! passOne.append (block.getArrayOfReadPointers(), block.getNumChannels(), numSamples))
        {
            passOneError = passOne.getLastError();
            return false;
        }

        if (isLufs)
        {
            loudness.processBlock (block, numSamples);
        }
        else if (numSamples > 0 && block.getNumChannels() > 0)
        {
            // A block flagged as cleared adds nothing to the peak or the sum, so the scan is
            // skipped.
            if (! block.hasBeenCleared())
            {
                for (int ch = 0; ch < block.getNumChannels(); ++ch)
                {
                    const auto* samples = block.getReadPointer (ch);
                    const auto range = juce::FloatVectorOperations::findMinAndMax (samples, numSamples);
                    stats.peak = std::max ({ stats.peak, std::abs (range.getStart()), std::abs (range.getEnd()) });
                    double sum = 0.0;
                    for (int i = 0; i < numSamples; ++i)
                        sum += static_cast<double> (samples[i]) * static_cast<double> (samples[i]);
                    stats.sumOfSquares += sum;
                }
            }
            // Silent blocks still count. One second at a steady 0.5 followed by one second of
            // silence has a mean square of 0.125, so its RMS is about -9 dB rather than -6 dB.
            stats.sampleCount += static_cast<std::int64_t> (numSamples) * block.getNumChannels();
        }
        return true;
    };

    juce::AudioBuffer<float> renderBuffer (channels, 0);
    context.recordPhase (RenderPhase::RenderLoopStart);
    const auto loop = HeadlessBatchInternal::runInsertModeRenderLoop (config, renderBuffer);
    context.recordPhase (RenderPhase::RenderLoopComplete);

    // The store's own reason comes first, since the loop stopped because of it. An error also
    // takes precedence over a cancellation reported by the same loop.
    if (passOneError.isNotEmpty())
        return context.fail (passOneError);
    if (loop.errorMessage.isNotEmpty())
        return context.fail (loop.errorMessage);
    if (loop.cancelled)
        return context.cancelled();

    // Gain.
    const float gain = isLufs ? gainForDifference (static_cast<double> (settings.targetLoudness) - loudness.meter.getIntegratedLoudness())
                              : stats.computeGain (type, settings.targetLoudness);

    // Pass 2.
    const juce::String writingStatus ("Writing file"); // made once, not per block
    const auto passTwoProgress = [&inputs, &writingStatus] (float p)
    {
        // Maps the second pass to the upper half: 0 gives 0.5, 0.5 gives 0.75 and 1 gives 1.0. A
        // negative value is shown as 0.5.
        if (inputs.progressWithStatusCallback)
            inputs.progressWithStatusCallback (p < 0.0f ? 0.5f : 0.5f + 0.5f * std::min (p, 1.0f), writingStatus);
    };
    passTwoProgress (0.0f);

    // The store must be finished before the first read below, and a failure to do so ends the
    // render before the output is opened.
    if (! passOne.finishWriting())
        return context.fail (passOne.getLastError());

    // Opened after the first pass has succeeded, so a render that fails or is cancelled during
    // measuring does not get as far as staging an output.
    AtomicAudioFileWriter writer (makeWriterConfig (context, channels));
    if (! writer.isOpen())
        return context.fail (writer.getLastError().isNotEmpty() ? writer.getLastError() : juce::String ("output open failed"));

    // The system's reason when the staging file refused a write.
    const auto writeFailed = [&writer]
    { return writer.hasWriteFailed() ? writer.getWriteFailure() : juce::String ("Failed to write audio data to file"); };

    StreamingLimiter limiter;
    TruePeakSafetyClamp clamp;
    TruePeakMeter outputMeter (std::max (1, channels));
    if (limited)
    {
        limiter.prepare (context.outputSampleRate, channels, 5.0, 0.0);
        outputMeter.prepare (context.outputSampleRate, lookaheadBlockSize, std::max (1, channels));
        clamp.prepare (context.outputSampleRate, channels, 0.0, lookaheadBlockSize);
    }

    auto ditherRandom = makeDitherRandom (settings);
    const bool dither = settings.enableDithering;
    SampleBlockWriter outputWriter;

    const juce::ScopedNoDenormals flushDenormalsToZero;
    juce::AudioBuffer<float> readBuffer (channels, config.blockSize);
    juce::AudioBuffer<float> limiterOut (channels, lookaheadBlockSize);
    juce::AudioBuffer<float> clampOut (channels, lookaheadBlockSize);
    const auto length = passOne.getNumFrames();
    std::int64_t position = 0;
    std::int64_t samplesWritten = 0;

    // Last stage of the limited path: meters, dithers and writes the first k frames of clampOut,
    // and adds them to the count that is checked before the commit.
    const auto writeClamped = [&] (int k)
    {
        // Zero frames is not a failure: the limiter or clamp may have nothing to hand on for a
        // given block.
        if (k < 1)
            return true;
        auto view = framesOf (clampOut, k);
        outputMeter.processBlock (view.getArrayOfReadPointers(), std::min (channels, outputMeter.getMaxChannels()), k);
        if (dither)
            applyTPDFDithering (view, context.writerBitDepth, ditherRandom); // after the meter: the true peak is measured undithered
        if (! outputWriter.write (*writer.getWriter(), clampOut.getArrayOfReadPointers(), channels, k) || writer.hasWriteFailed())
            return false;
        samplesWritten += k;
        return true;
    };

    // Moves m frames from limiterOut through the clamp into clampOut and on to the writer. False
    // means that a write failed.
    const auto pushThroughClamp = [&] (int m)
    {
        if (m < 1)
            return true;
        const auto limiterFrames = framesOf (limiterOut, m);
        return writeClamped (clamp.process (limiterFrames, clampOut, 0));
    };

    while (position < length)
    {
        if (inputs.shouldCancel && inputs.shouldCancel())
            return context.cancelled();

        // With 512-frame blocks, 1200 stored frames are read as 512, 512 and 176. An empty store
        // skips the loop, so the division by length below is not reached with zero.
        const int n = static_cast<int> (std::min<std::int64_t> (config.blockSize, length - position));
        if (! passOne.read (readBuffer, n, position))
            return context.fail ("Failed to read pass-1 temp render file (I/O error)");
        position += n;
        // Held at 0.99 because the flush, the checks and the commit are still to come; 1.0 is
        // reported after the commit.
        passTwoProgress (std::min (static_cast<float> (static_cast<double> (position) / static_cast<double> (length)), 0.99f));

        if (! readBuffer.hasBeenCleared())
            readBuffer.applyGain (0, n, gain);
        readBuffer.setNotClear();
        auto view = framesOf (readBuffer, n);

        if (limited)
        {
            if (! pushThroughClamp (limiter.process (view, limiterOut, 0)))
                return context.fail (writeFailed());
        }
        else
        {
            // Dither goes on after the gain, as the last change before the samples are written at
            // the output's bit depth. Scaling afterwards would change the level of the dither too.
            if (dither)
                applyTPDFDithering (view, context.writerBitDepth, ditherRandom);
            if (! outputWriter.write (*writer.getWriter(), view.getArrayOfReadPointers(), channels, n) || writer.hasWriteFailed())
                return context.fail (writeFailed());
            samplesWritten += n;
        }
    }

    // The order matters: the limiter's remaining frames must pass through the clamp before the
    // clamp itself is emptied. Leaving out either flush would lose the end of the signal and fail
    // the frame count below.
    if (limited)
    {
        if (! pushThroughClamp (limiter.flush (limiterOut, 0)))
            return context.fail (writeFailed());
        if (! writeClamped (clamp.flush (clampOut, 0)))
            return context.fail (writeFailed());

        // These silent frames go to the meter alone, ahead of the final reading. They are not
        // written and do not enter samplesWritten.
        juce::AudioBuffer<float> silence (std::max (1, channels), 5);
        silence.clear();
        outputMeter.processBlock (silence);

        // A reading above 1.0 dB fails the render before the commit. From there down to just above
        // -0.8 the file is committed with a warning, as at 0.3, and at -0.8 or lower nothing is
        // logged.
        const auto truePeak = outputMeter.getMaxPeakDb();
        if (truePeak > 1.0)
            return context.fail ("true-peak safety clamp gross breach (" + juce::String (truePeak, 4) + " dBTP > ceiling + "
                                 + "2.00" + " dB) — likely a DSP/wiring regression");
        if (truePeak > -0.8)
            logging::write (logging::Severity::Warn, category,
                            "true-peak ceiling residual: committed at " + juce::String (truePeak, 4)
                                + " dBTP (> -1.0 dBTP target). This content is aperiodic/full-scale enough that the per-sample safety clamp cannot fully hold the inter-sample ceiling; shipped at the achieved peak.");
    }

    // Limiting and clamping may delay frames but must not add or drop them, so both passes have to
    // agree on the length. A mismatch stops the render while the output is still uncommitted.
    if (samplesWritten != length)
        return context.fail ("pass-2 wrote " + juce::String (samplesWritten) + " samples but pass-1 produced " + juce::String (length)
                             + " — limiter/clamp accounting regression; aborted before commit");

    const auto committed = writer.commit();
    if (committed.failed())
        return failedCommit (context, writer, committed);
    passTwoProgress (1.0f);

    context.recordPhase (RenderPhase::PostRenderComplete);
    // Both counts come from the first pass's loop, not from the second pass's own counter.
    return context.succeed (loop.totalOutputSamples, loop.discardedLatencySamples);
}
} // namespace lumora

//==============================================================================
namespace HeadlessBatchInternal
{
// Works through the reader in chunks of up to 8192 frames, gathering peak and sum of squares
// itself and leaving the loudness to the meter. A channel count below 1 is treated as 1.
SourceLoudnessAnalysis analyzeLoudnessFromReader (juce::AudioFormatReader& reader, int numChannels, double sampleRate,
                                                  std::int64_t totalSamples, const juce::String& sourceName,
                                                  std::function<bool()> shouldCancel)
{
    constexpr int chunk = 8192;
    SourceLoudnessAnalysis result;
    const int channels = std::max (1, numChannels);

    lumora::LoudnessMeter meter;
    meter.prepareToPlay (sampleRate, channels, chunk, 10);
    meter.reset();

    juce::AudioBuffer<float> buffer (channels, chunk);
    juce::AudioBuffer<float> shortBlock;
    float peak = 0.0f;
    double sumOfSquares = 0.0;
    std::int64_t position = 0;

    for (int block = 0;; ++block)
    {
        if (shouldCancel && shouldCancel())
        {
            const auto line = "=== " + sourceName + ": Loudness analysis cancelled at block " + juce::String (block) + " ===";
            if (auto* logger = juce::Logger::getCurrentLogger())
                logger->writeToLog (line);
            else
                std::fprintf (stderr, "%s\n", line.toRawUTF8());
            // Returns the floor values instead of a partial measurement, so the caller has to look
            // at the cancelled flag before using the numbers.
            return { 0.0f, 0.0f, -70.0f, true };
        }

        // Whatever the reader leaves unfilled is then measured as silence, not as samples from the
        // chunk before.
        buffer.clear();
        // For 20000 frames the chunks are 8192, 8192 and 3616. A total of zero or less gives n =
        // 0, and the loop ends after this turn.
        const int n = static_cast<int> (std::clamp<std::int64_t> (totalSamples - position, 0, chunk));
        if (n > 0)
            reader.read (&buffer, 0, n, position, true, true);

        for (int ch = 0; ch < channels && n > 0; ++ch)
        {
            const auto* samples = buffer.getReadPointer (ch);
            if (! buffer.hasBeenCleared())
            {
                const auto range = juce::FloatVectorOperations::findMinAndMax (samples, n);
                peak = std::max ({ peak, std::abs (range.getStart()), std::abs (range.getEnd()) });
            }
            for (int i = 0; i < n; ++i)
                sumOfSquares += static_cast<double> (samples[i]) * static_cast<double> (samples[i]);
        }

        if (n == chunk)
        {
            meter.processBlock (buffer);
        }
        else if (n > 0)
        {
            // The meter takes the whole buffer it is given, so a last chunk of 3616 frames is
            // copied into a buffer of that length. Otherwise the 4576 cleared frames behind it
            // would be measured as part of the signal.
            shortBlock.setSize (channels, n, false, false, true);
            for (int ch = 0; ch < channels; ++ch)
                shortBlock.copyFrom (ch, 0, buffer, ch, 0, n);
            meter.processBlock (shortBlock);
        }

        position += n;
        if (position >= totalSamples || n == 0)
            break;
    }

    // The mean is taken over all channels together: stereo with one side steady at 1.0 and the
    // other silent gives an RMS of about 0.707. Counting at least one frame avoids dividing by
    // zero for an empty source.
    const auto denominator = static_cast<double> (channels) * static_cast<double> (std::max<std::int64_t> (totalSamples, 1));
    result.peak = peak;
    result.rms = static_cast<float> (std::sqrt (sumOfSquares / denominator));
    result.lufs = meter.getIntegratedLoudness();

    if (LumoraDebug::debugLevel > 2 || lumora::environment::isTruthyEnvFlag ("LUMORA_AUDIO_PROCESSING_TRACE")
        || lumora::environment::isTruthyEnvFlag ("LUMORA_TRACE_LOGS") || lumora::environment::isTruthyEnvFlag ("LUMORA_VERBOSE_LOGS"))
    {
        // Zero has no logarithm, so silence and levels below the floor show as -100 dB. The
        // conversion serves the trace line alone; the result keeps linear peak and RMS.
        const auto toDb = [] (float v) { return v > 0.0f ? std::max (20.0f * std::log10 (v), -100.0f) : -100.0f; };
        lumora::logging::write (lumora::logging::Severity::Trace, "HeadlessBatchProcessor",
                                sourceName + ": Input loudness analysis complete: peakDb=" + juce::String (toDb (result.peak), 1)
                                    + ", rmsDb=" + juce::String (toDb (result.rms), 1) + ", lufs=" + juce::String (result.lufs, 1));
    }

    return result;
}
} // namespace HeadlessBatchInternal
