/*
 * Renders an audio source through a processing graph, one block at a time, and delivers the result
 * to a callback, a caller's buffer or both. Each block is read from the source, converted to the
 * output rate when the rates differ, widened if the graph has more channels, processed, and
 * stripped of leading latency before delivery. Three counters carry the state: source samples fed,
 * samples the graph has processed, and samples delivered. Source position drives the reads, graph
 * position ends the loop and delivered position places the output, so they must not be swapped.
 * Cancellation and errors inside the loop return the counts reached so far.
 */
#include "lumora_core/render/InsertModeRenderLoop.h"

#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_core/dsp/ProfessionalResampler.h"
#include "lumora_core/render/PostRenderProcessor.h"
#include "lumora_engine/graph/MidiMessageArray.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace HeadlessBatchInternal
{
namespace
{
/** Consecutive blocks in which the converter may hand out nothing before the
    render gives up (it is fed at least one sample per block). */
constexpr int maxStalledBlocks = 4096;

/** Reads up to count frames at position into the start of buffer; the frames
    past the source's end stay silent. False on a read failure. */
bool readSource (juce::AudioFormatReader* reader, std::int64_t sourceLength, juce::AudioBuffer<float>& buffer,
                 std::int64_t position, int count)
{
    // A null reader or a position at or past the source's end counts as success and yields
    // silence, which is how the tail is produced. Clearing at least one sample keeps the length
    // valid when count is zero.
    if (reader == nullptr || count < 1 || position >= sourceLength || position < 0)
    {
        buffer.clear (0, std::max (count, 1));
        return true;
    }

    // Only the frames past the source's end are cleared; the read fills the rest.
    const auto available = static_cast<int> (std::min<std::int64_t> (count, sourceLength - position));
    // With a source of 1000 samples, position 768 and count 512, 232 frames are read and the 280
    // after them are cleared.
    if (available < count)
        buffer.clear (available, count - available);
    return reader->read (&buffer, 0, available, position, true, true);
}

/** Samples whose exponent bits are all set (infinities and NaNs), counted with
    integer operations, four at a time where SSE2 is there. */
int countNonFinite (const float* samples, int numSamples) noexcept
{
    int count = 0;
    int i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const auto exponent = _mm_set1_epi32 (0x7f800000);
    auto counts = _mm_setzero_si128(); // each lane subtracts its all-ones matches
    for (; i + 4 <= numSamples; i += 4)
    {
        const auto bits = _mm_castps_si128 (_mm_loadu_ps (samples + i));
        counts = _mm_sub_epi32 (counts, _mm_cmpeq_epi32 (_mm_and_si128 (bits, exponent), exponent));
    }
    alignas (16) std::int32_t lanes[4];
    _mm_store_si128 (reinterpret_cast<__m128i*> (lanes), counts);
    count = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    // Takes the zero to three samples left over by the SSE2 loop, or the whole block where SSE2 is
    // absent.
    for (; i < numSamples; ++i)
    {
        std::uint32_t bits;
        // Copying the bytes gives the bit pattern without breaking the aliasing rules a pointer
        // cast would violate.
        std::memcpy (&bits, samples + i, sizeof (bits));
        count += static_cast<int> ((bits & 0x7f800000u) == 0x7f800000u);
    }
    return count;
}

// The position is the first sample of the read that failed, so the damage itself may lie later in
// that block.
juce::String readFailureText (std::int64_t position)
{
    return "Source file read failed at sample " + juce::String (position)
           + " (I/O error - file truncated or volume unavailable?)";
}
} // namespace

InsertModeRenderResult runInsertModeRenderLoop (const InsertModeRenderConfig& config, juce::AudioBuffer<float>& outputBuffer)
{
    InsertModeRenderResult result;
    const juce::ScopedNoDenormals flushDenormalsToZero; // the previous mode comes back on every way out

    if (config.graphBuilder == nullptr || config.nodePlayer == nullptr)
    {
        result.errorMessage = "Missing graph builder or node player";
        return result;
    }
    // The negated comparison also rejects NaN, which a plain "<= 0.0" test would let through.
    if (! (config.sourceSampleRate > 0.0) || ! (config.outputSampleRate > 0.0))
    {
        result.errorMessage = "Invalid sample rates";
        return result;
    }
    if (config.sourceChannels <= 0)
    {
        result.errorMessage = "Invalid source channel count: " + juce::String (config.sourceChannels);
        return result;
    }
    if (config.blockSize < 1 || config.graphChannels <= 0)
    {
        result.errorMessage = "Invalid block size or channel count";
        return result;
    }

    const auto varispeed = config.varispeed > 0.0 ? config.varispeed : 1.0;
    // Source samples consumed per output sample: 44100 to 48000 at normal speed gives 0.91875, and
    // double speed doubles it.
    const double ratio = config.sourceSampleRate * varispeed / config.outputSampleRate;
    const bool resampling = std::abs (ratio - 1.0) > resampleRatioThreshold;
    const auto outputLength = calculateOutputSampleCount (config);
    const int blockSize = config.blockSize;
    // The largest number of source samples read for one block. At a ratio of 0.91875 and 512
    // output samples, 470.4 rounds up to 471, and the margin makes it 473.
    const int sourceBlock = resampling ? static_cast<int> (std::ceil (ratio * blockSize)) + 2 : blockSize;
    const int sourceChannels = config.sourceChannels;
    const int graphChannels = config.graphChannels;
    const int sinkChannels = config.finalChannels > 0 ? config.finalChannels : graphChannels;

    juce::AudioBuffer<float> readBuffer (sourceChannels, sourceBlock);
    juce::AudioBuffer<float> stagingBuffer (sourceChannels, blockSize);
    juce::AudioBuffer<float> wideningBuffer;
    if (graphChannels > sourceChannels)
        wideningBuffer.setSize (graphChannels, blockSize);
    juce::AudioBuffer<float> graphBuffer (graphChannels, blockSize);
    juce::AudioBuffer<float> resampledBuffer;
    juce::AudioBuffer<float> sinkBuffer;
    if (config.streamingSink)
        sinkBuffer.setSize (sinkChannels, blockSize);

    std::unique_ptr<ProfessionalResampler> resampler;
    int resamplerLatency = 0;
    if (resampling)
    {
        resampledBuffer.setSize (sourceChannels, blockSize);
        resampler = std::make_unique<ProfessionalResampler> (sourceChannels, ProfessionalResampler::Quality::Best);
        resampler->prepare (config.sourceSampleRate * varispeed, config.outputSampleRate, sourceBlock);
        // The converter compensates its own filter delay, so its output lines up
        // with the source from the first sample.
        resamplerLatency = std::max (0, resampler->getLatencySamples());
    }

    // Kept per thread and reused by later renders on it, so processGraph must empty it before each
    // block.
    static thread_local lumora::graph::MidiMessageArray midi;

    // The graph gets its input through the builder, not through the context, whose audio view is
    // the cleared output buffer. The input must therefore be set before process runs, and it must
    // stay alive until process returns.
    const auto processGraph = [&] (juce::AudioBuffer<float>* input, int numSamples, std::int64_t graphPosition)
    {
        config.graphBuilder->setInsertModeBuffer (input, numSamples, static_cast<double> (graphPosition) / config.outputSampleRate);
        graphBuffer.clear (0, numSamples);
        midi.clear();
        lumora::graph::AudioView view (graphBuffer.getArrayOfWritePointers(), static_cast<size_t> (graphChannels), 0,
                                       static_cast<size_t> (numSamples));
        lumora::graph::Node::ProcessContext context { numSamples, { graphPosition, graphPosition + numSamples }, { view, midi } };
        config.nodePlayer->process (context);
    };

    // Each warm-up block runs at position 0, so the render's own timeline still starts at zero;
    // its output is wiped by the clear in the next processGraph call.
    if (config.warmupBlocks > 0)
    {
        juce::AudioBuffer<float> silent (std::max (sourceChannels, graphChannels), blockSize);
        silent.clear();
        for (int i = 0; i < config.warmupBlocks; ++i)
            processGraph (&silent, blockSize, 0);
    }

    const std::int64_t latencyToDiscard = resamplerLatency + std::max (0, config.graphLatencySamples);
    // The graph runs longer than the output by the latency thrown away at the front. For 48000
    // output samples and a latency of 256 it processes 48256, and the last real samples still come
    // out.
    const std::int64_t total = outputLength + latencyToDiscard;
    std::int64_t graphPosition = 0;
    std::int64_t sourceFed = 0; // source samples read (and handed to the converter)
    int stalledBlocks = 0;
    std::int64_t writePosition = 0;
    std::int64_t discardBudget = latencyToDiscard;

    // Reports the latency actually dropped, which is less than the full amount when the render
    // ends early.
    const auto finish = [&]
    {
        result.totalOutputSamples = writePosition;
        result.discardedLatencySamples = latencyToDiscard - discardBudget;
        return result;
    };

    while (graphPosition < total)
    {
        if (config.shouldCancel && config.shouldCancel())
        {
            result.cancelled = true;
            return finish();
        }

        const int n = static_cast<int> (std::min<std::int64_t> (total - graphPosition, blockSize));
        juce::AudioBuffer<float>* available = &readBuffer;
        int availableSamples = n;

        if (! resampling)
        {
            const auto start = sourceFed;
            if (! readSource (config.reader, config.sourceLengthSamples, readBuffer, start, n))
            {
                result.errorMessage = readFailureText (start);
                return finish();
            }
            sourceFed += n;
        }
        else
        {
            // Feed the converter the source span up to the end of this block's
            // output, each source sample once; past the source's end it is fed
            // silence, which carries the tail and drains the converter. What it
            // cannot hand out yet stays inside it for the next block.
            const double windowEnd = static_cast<double> (graphPosition + n) * ratio;
            // At a ratio of 0.91875 and blocks of 512, the first window ends at 470.4 and asks for
            // 471 samples; the second ends at 940.8 and asks for 941 - 471 = 470. Working from the
            // absolute position keeps rounding from accumulating.
            const auto wanted = static_cast<std::int64_t> (std::ceil (windowEnd)) - sourceFed;
            // After a block without output the window has not moved and wanted can be 0; the lower
            // bound still feeds one sample so the converter can advance. The upper bound is the
            // capacity of readBuffer.
            const int toRead = static_cast<int> (std::clamp<std::int64_t> (wanted, 1, sourceBlock));
            const auto start = sourceFed;

            if (! readSource (config.reader, config.sourceLengthSamples, readBuffer, start, toRead))
            {
                result.errorMessage = readFailureText (start);
                return finish();
            }
            sourceFed += toRead;

            int produced = 0;
            for (int ch = 0; ch < sourceChannels; ++ch)
            {
                const auto count = resampler->processChannel (ch, readBuffer.getReadPointer (ch), toRead,
                                                              resampledBuffer.getWritePointer (ch), n);
                // Channel 0's count stands for all channels, since each is given the same input
                // length and output room.
                if (ch == 0)
                    produced = count;
            }

            available = &resampledBuffer;
            availableSamples = std::min (n, produced);
            if (availableSamples <= 0)
            {
                // Neither graph nor output position moves on a stalled block, so without this
                // limit the loop might never end. Only consecutive stalls count; the counter is
                // reset once samples arrive.
                if (++stalledBlocks > maxStalledBlocks)
                {
                    result.errorMessage = "Resampler produced no output";
                    return finish();
                }
                continue;
            }
            stalledBlocks = 0;
        }

        // The converter may deliver fewer than n samples, so everything from here on, including
        // the position advance, uses k.
        const int k = availableSamples;
        for (int ch = 0; ch < sourceChannels; ++ch)
            stagingBuffer.copyFrom (ch, 0, *available, ch, 0, k);

        juce::AudioBuffer<float>* graphInput = &stagingBuffer;
        if (graphChannels > sourceChannels)
        {
            dsp::convertChannels (stagingBuffer, wideningBuffer, k, dsp::MonoDownmixMode::EqualPower);
            graphInput = &wideningBuffer;
        }

        processGraph (graphInput, k, graphPosition);

        int skip = 0;
        if (discardBudget > 0)
        {
            // With a latency of 700 and blocks of 512, the first block is dropped whole and the
            // second loses 188 samples and emits 324.
            skip = static_cast<int> (std::min<std::int64_t> (k, discardBudget));
            discardBudget -= skip;
        }
        const int emit = k - skip;

        if (emit > 0)
        {
            if (config.streamingSink)
            {
                // Refers to graphBuffer's memory from skip onwards without copying it.
                const juce::AudioBuffer<float> graphPart (graphBuffer.getArrayOfWritePointers(), graphChannels, skip, emit);
                dsp::convertChannels (graphPart, sinkBuffer, emit, dsp::MonoDownmixMode::EqualPower);

                int nonFinite = 0;
                const int scan = std::min (sinkBuffer.getNumSamples(), emit);
                for (int ch = 0; ch < sinkBuffer.getNumChannels(); ++ch)
                {
                    auto* samples = sinkBuffer.getWritePointer (ch);
                    const int found = countNonFinite (samples, scan);
                    nonFinite += found;
                    if (found > 0 && config.nonFinitePolicy == NonFinitePolicy::RepairToZero)
                        for (int i = 0; i < scan; ++i)
                            if (! std::isfinite (samples[i]))
                                samples[i] = 0.0f;
                }

                // Checked before the sink is called, so the offending block is neither delivered
                // nor counted in the total. The number reported covers this block across all its
                // channels.
                if (nonFinite > 0 && config.nonFinitePolicy == NonFinitePolicy::FailRender)
                {
                    result.errorMessage = "Non-finite render output (" + juce::String (nonFinite) + ")";
                    return finish();
                }

                if (! config.streamingSink (sinkBuffer, emit, writePosition))
                {
                    result.errorMessage = "Streaming sink rejected block";
                    return finish();
                }
            }

            if (outputBuffer.getNumChannels() > 0 && outputBuffer.getNumSamples() > 0)
            {
                // Room turns negative once the output outgrows the buffer, and the clamp then
                // copies nothing. With a buffer of 1000, position 768 and 512 samples to emit, 232
                // are copied; the sink still receives the full block.
                const auto room = static_cast<std::int64_t> (outputBuffer.getNumSamples()) - writePosition;
                const int copy = static_cast<int> (std::clamp<std::int64_t> (room, 0, emit));
                for (int ch = 0; ch < std::min (outputBuffer.getNumChannels(), graphChannels) && copy > 0; ++ch)
                    outputBuffer.copyFrom (ch, static_cast<int> (writePosition), graphBuffer, ch, skip, copy);
            }

            writePosition += emit;
        }

        // Counts dropped latency too, so it runs ahead of writePosition by the amount discarded so
        // far.
        graphPosition += k;

        if (config.progressCallback)
            config.progressCallback (static_cast<float> (std::min (static_cast<double> (graphPosition) / static_cast<double> (total), 1.0)));
    }

    return finish();
}
} // namespace HeadlessBatchInternal
