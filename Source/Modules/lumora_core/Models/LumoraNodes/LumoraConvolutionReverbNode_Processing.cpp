// The audio entries, parameter intake, filter design, preparation, channel
// configuration and the message-thread request drain.

#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode.h"

#include "lumora_core/Models/INodeGraphServices.h"
#include "lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNodeInternals.h"
#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"
#include "lumora_core/dsp/NonFiniteSamples.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
// Slot i of rawParameterValues holds the pointer for entry i, so this order has to match the raw
// index constants (rawGain, rawLowCut and so on) and the length has to match numRawParameters.
const char* const rawIds[] = { "reverbGain", "lowCutFreq", "highCutFreq", "filterSlope", "pitchShift", "attack",
                               "hold", "decay", "release", "preDelay", "reverse" };

const juce::String mixParameterId (ParameterIds::mix);
const juce::String sourceName ("Source/Modules/lumora_core/Models/LumoraNodes/LumoraConvolutionReverbNode");

// Size of the pointer array in process(); channels beyond it are not passed to the reverb.
constexpr int maxNodeBufferChannels = 16;
constexpr int maxViewChannels = 64;
// At 48 kHz the gain ramp lasts 960 samples and the filter ramps 2400.
constexpr double gainRampSeconds = 0.02;
constexpr double filterRampSeconds = 0.05;
} // namespace

//==============================================================================
// Parameter intake

void LumoraConvolutionReverbNode::refreshRawParameterValues()
{
    // Looks the parameters up by name once, so later reads are plain atomic loads. Without an
    // adapter the slots are null and the readers below take their fallback.
    for (int i = 0; i < numRawParameters; ++i)
        rawParameterValues[i] = parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (rawIds[i]) : nullptr;
}

// Prefers the atomic value. The fallback builds a juce::String for a lookup by name, and a node
// without an adapter gets 0.
float LumoraConvolutionReverbNode::readParameter (int index, const char* id) const
{
    if (const auto* raw = rawParameterValues[index])
        return raw->load (std::memory_order_relaxed);

    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (juce::String (id)) : 0.0f;
}

bool LumoraConvolutionReverbNode::readReverse() const
{
    if (const auto* raw = rawParameterValues[rawReverse])
        return raw->load (std::memory_order_relaxed) > 0.5f;

    return isReversed();
}

// Brings the cache level with the parameters without moving a smoother or asking for a reprocess.
// Run after a preparation, it keeps the next updateParametersFromAPVTS from taking the starting
// values for edits.
void LumoraConvolutionReverbNode::refreshCachedParameters()
{
    auto& c = cachedParameters;
    c.reverbGain = readParameter (rawGain, "reverbGain");
    c.lowCutFreq = readParameter (rawLowCut, "lowCutFreq");
    c.highCutFreq = readParameter (rawHighCut, "highCutFreq");
    c.filterSlope = readParameter (rawSlope, "filterSlope");
    c.pitchShift = readParameter (rawPitch, "pitchShift");
    c.attack = readParameter (rawAttack, "attack");
    c.hold = readParameter (rawHold, "hold");
    c.decay = readParameter (rawDecay, "decay");
    c.release = readParameter (rawRelease, "release");
    c.preDelay = readParameter (rawPreDelay, "preDelay");
    c.reverse = readReverse();
}

// Compares the live parameters with the cache and acts on differences only. process() and
// processAudioBuffer() both call it within one block; the second call normally finds the changes
// already absorbed.
void LumoraConvolutionReverbNode::updateParametersFromAPVTS()
{
    auto& c = cachedParameters;

    const auto* rawG = rawParameterValues[rawGain];
    const auto* rawL = rawParameterValues[rawLowCut];
    const auto* rawH = rawParameterValues[rawHighCut];

    // The three values are handled as a group: if one pointer is missing, the else branch sets
    // neutral targets of 0 dB, 20 Hz and 20 kHz.
    if (rawG != nullptr && rawL != nullptr && rawH != nullptr)
    {
        const float gain = rawG->load (std::memory_order_relaxed);
        const float low = rawL->load (std::memory_order_relaxed);
        const float high = rawH->load (std::memory_order_relaxed);

        if (std::abs (gain - c.reverbGain) > 1.0e-6f || std::abs (low - c.lowCutFreq) > 1.0e-6f
            || std::abs (high - c.highCutFreq) > 1.0e-6f)
        {
            // Kept because the cache is overwritten next and the size of the step decides how it
            // lands: from -6 to -1 dB is 5 dB and jumps, from -6 to -4 dB ramps.
            const float previousGain = c.reverbGain;
            c.reverbGain = gain;
            c.lowCutFreq = low;
            c.highCutFreq = high;

            // A large gain step lands at once; a small one ramps.
            if (std::abs (gain - previousGain) > 3.0f)
                gainSmoother.setCurrentAndTargetValue (gain);
            else
                gainSmoother.setTargetValue (gain);

            // Keeps the targets positive; updateFilters later limits the frequencies to its own
            // range.
            lowCutSmoother.setTargetValue (juce::jmax (1.0f, low));
            highCutSmoother.setTargetValue (juce::jmax (1.0f, high));
        }
    }
    else
    {
        gainSmoother.setTargetValue (0.0f);
        lowCutSmoother.setTargetValue (20.0f);
        highCutSmoother.setTargetValue (20000.0f);
    }

    const float slope = readParameter (rawSlope, "filterSlope");

    if (std::abs (slope - c.filterSlope) > 1.0e-6f)
    {
        c.filterSlope = slope;
        filterSlopeSmoother.setTargetValue (slope);
    }

    const float pitch = readParameter (rawPitch, "pitchShift");
    const float attack = readParameter (rawAttack, "attack");
    const float hold = readParameter (rawHold, "hold");
    const float decay = readParameter (rawDecay, "decay");
    const float release = readParameter (rawRelease, "release");
    const float preDelay = readParameter (rawPreDelay, "preDelay");
    const bool reverse = readReverse();

    // Compared with the last accepted value, not with the previous block, so a slow drift is still
    // picked up once it adds up to more than 0.01.
    constexpr float editTolerance = 0.01f;
    const bool changed = reverse != c.reverse || std::abs (pitch - c.pitchShift) > editTolerance
                      || std::abs (attack - c.attack) > editTolerance || std::abs (hold - c.hold) > editTolerance
                      || std::abs (decay - c.decay) > editTolerance || std::abs (release - c.release) > editTolerance
                      || std::abs (preDelay - c.preDelay) > editTolerance;

    if (changed)
    {
        c.pitchShift = pitch;
        c.attack = attack;
        c.hold = hold;
        c.decay = decay;
        c.release = release;
        c.preDelay = preDelay;
        c.reverse = reverse;

        if (hasLoadedIR() && isProcessingPrepared())
        {
            // Editing the response is too slow for the audio thread, so it only leaves a flag and
            // wakes the message thread. The flag is stored first so that the drain finds it.
            irReprocessRequested.store (true);
            messageThreadInvoker->triggerAsyncUpdate();
        }
    }
}

//==============================================================================
// Filters

void LumoraConvolutionReverbNode::updateFilters()
{
    const double sr = getPreparedSampleRate();

    // Written as a negation so that a NaN rate is turned away as well.
    if (! (sr > 0.0))
        return;

    // Stays below half the sample rate, where the tangent used in the design runs to infinity:
    // 23520 Hz at 48 kHz. The jmax in the lambda keeps the range valid at very low rates, as
    // jlimit needs its lower bound not to exceed the upper one.
    const float limit = (float) (0.49 * sr);
    auto clampCut = [limit] (float hz) {
        const float upper = juce::jmax (20.0f, limit);
        return juce::jlimit (20.0f, upper, hz);
    };

    const float lc = clampCut (lowCutSmoother.getCurrentValue());
    const float hc = clampCut (highCutSmoother.getCurrentValue());
    const float q = filterSlopeSmoother.getCurrentValue();

    // An exact comparison is enough, because settled smoothers return the same value each time and
    // the tangents are then skipped.
    if (sr != designedSampleRate || lc != designedLowCut || hc != designedHighCut || q != designedSlope)
    {
        const double pi = juce::MathConstants<double>::pi;
        const double qd = (double) q;

        {
            // Second-order high-pass by the bilinear transform, stored as b0, b1, b2, a1, a2 with
            // a0 divided out. With the cutoff at a quarter of the sample rate and q = 1, n is 1
            // and c1 is 1/3, giving 1/3, -2/3, 1/3, 0, 1/3; the first three add up to 0, so DC is
            // blocked. The values are written in place, so nothing is allocated while ramping.
            const double n = std::tan (pi * (double) lc / sr);
            const double c1 = 1.0 / (1.0 + n / qd + n * n);
            auto* c = processorChain.get<1>().state->getRawCoefficients();
            c[0] = (float) c1;
            c[1] = (float) (-2.0 * c1);
            c[2] = (float) c1;
            c[3] = (float) (2.0 * c1 * (n * n - 1.0));
            c[4] = (float) (c1 * (1.0 - n / qd + n * n));
        }

        {
            // The low-pass uses the inverse tangent ratio. The same example gives 1/3, 2/3, 1/3,
            // 0, 1/3, which passes DC with a gain of (4/3) / (4/3) = 1.
            const double n = 1.0 / std::tan (pi * (double) hc / sr);
            const double c1 = 1.0 / (1.0 + n / qd + n * n);
            auto* c = processorChain.get<2>().state->getRawCoefficients();
            c[0] = (float) c1;
            c[1] = (float) (2.0 * c1);
            c[2] = (float) c1;
            c[3] = (float) (2.0 * c1 * (1.0 - n * n));
            c[4] = (float) (c1 * (1.0 - n / qd + n * n));
        }

        designedSampleRate = sr;
        designedLowCut = lc;
        designedHighCut = hc;
        designedSlope = q;
    }

    const float g = gainSmoother.getCurrentValue();
    // The smoother runs in decibels: -6 becomes about 0.5, and -100 or less is treated as full
    // silence.
    processorChain.get<3>().setGainLinear (g > -100.0f ? std::pow (10.0f, g / 20.0f) : 0.0f);
}

//==============================================================================
// Audio

bool LumoraConvolutionReverbNode::lfeRuleApplies (int numChannels, int numSamples) const noexcept
{
    // The rule covers layouts of six to eight channels and not a bypassed node.
    if (numSamples < 1 || numChannels < 6 || numChannels > 8 || isBypassed())
        return false;

    // Without a mix value or an adapter the node counts as fully wet. At a mix of practically zero
    // the channel is left alone, as the output is the dry signal.
    const float mix = mixValue != nullptr ? mixValue->load (std::memory_order_relaxed)
                    : parameterAdapter != nullptr ? parameterAdapter->getParameterValue (mixParameterId)
                                                  : 1.0f;
    return mix > 0.001f;
}

// Silences channel index 3 when the rule applies. A buffer already marked as cleared needs no
// work.
void LumoraConvolutionReverbNode::applyLFEExclusionContract (juce::AudioBuffer<float>& buffer, int numChannels, int numSamples) noexcept
{
    if (buffer.hasBeenCleared() || ! lfeRuleApplies (numChannels, numSamples) || buffer.getNumChannels() <= 3)
        return;

    buffer.clear (3, 0, juce::jmin (numSamples, buffer.getNumSamples()));
}

// Returns true only if the chain really ran; after false the caller must not use the block as wet
// signal. It never waits, neither for the suspension nor for a lock.
bool LumoraConvolutionReverbNode::processChainWithLocking (juce::dsp::AudioBlock<float>& block)
{
    if (processingSuspended.load (std::memory_order_acquire))
    {
        suspendAcknowledged.store (true);
        return false;
    }

    bool expected = false;

    // Claimed before the second suspension check. raiseSuspension waits for this flag to drop, so
    // a run that has already started is finished before the other thread goes on.
    if (! chainBusy.compare_exchange_strong (expected, true))
        return false;

    // processAudioBuffer already holds this lock on the same thread; JUCE's CriticalSection is
    // re-entrant, so the inner attempt succeeds.
    const juce::ScopedTryLock lock (chainLock);

    if (! lock.isLocked())
    {
        chainBusy.store (false);
        return false;
    }

    bool ran = false;

    // Checked again because the suspension may have been raised between the first check and the
    // claim on chainBusy.
    if (processingSuspended.load (std::memory_order_acquire))
    {
        suspendAcknowledged.store (true);
    }
    else
    {
        processorChain.process (juce::dsp::ProcessContextReplacing<float> (block));
        ran = true;
    }

    chainBusy.store (false);
    return ran;
}

void LumoraConvolutionReverbNode::processAudioBuffer (juce::AudioBuffer<float>& buffer)
{
    const juce::ScopedNoDenormals noDenormals;
    // Comes before the early returns, so parameter changes are noticed even while no reverb is
    // produced.
    updateParametersFromAPVTS();

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (! isProcessingPrepared())
    {
        applyLFEExclusionContract (buffer, numChannels, numSamples);
        return;
    }

    if (processingSuspended.load (std::memory_order_acquire))
    {
        // Tells the waiting raiseSuspension that the audio thread has seen the flag; the input
        // then passes through without reverb.
        suspendAcknowledged.store (true);
        applyLFEExclusionContract (buffer, numChannels, numSamples);
        return;
    }

    if (! hasLoadedIR())
    {
        applyLFEExclusionContract (buffer, numChannels, numSamples);
        return;
    }

    if (numChannels == 0 || numSamples == 0)
        return;

    if (wetScratch.getNumSamples() == 0)
    {
        lumora_logCurrentAssertion (sourceName.toRawUTF8(), __LINE__);
        applyLFEExclusionContract (buffer, numChannels, numSamples);
        return;
    }

    // Read once before the loop, because taking a write pointer removes the cleared mark after the
    // first chunk.
    const bool inputCleared = buffer.hasBeenCleared();

    // Blocks longer than the scratch are split: 5000 samples with a scratch of 2048 run as 2048,
    // 2048 and 904. Leaving the loop early keeps the input in the remaining part.
    for (int start = 0; start < numSamples;)
    {
        const int count = juce::jmin (numSamples - start, wetScratch.getNumSamples());
        // Held for the whole chunk, so the scratch cannot be resized under it. If the message
        // thread has the lock, the rest of the block stays dry instead of waiting.
        const juce::ScopedTryLock lock (chainLock);

        if (! lock.isLocked())
            break;

        const int nc = juce::jmin (wetScratch.getNumChannels(), numChannels);
        // The reverb runs on at most two channels, whatever the layout.
        const int p = juce::jmin (nc, 2);

        if (nc < 1)
            break;

        // The scratch is written through its pointers, so its cleared mark never hides a tail.
        for (int ch = 0; ch < p; ++ch)
        {
            if (inputCleared)
                juce::FloatVectorOperations::clear (wetScratch.getWritePointer (ch), count);
            else
                juce::FloatVectorOperations::copy (wetScratch.getWritePointer (ch), buffer.getReadPointer (ch, start), count);
        }

        bool completed = true;
        const bool ramping = gainSmoother.isSmoothing() || lowCutSmoother.isSmoothing() || highCutSmoother.isSmoothing()
                          || filterSlopeSmoother.isSmoothing();

        if (ramping)
        {
            // While a value ramps, the chunk is cut into short pieces and the filters are
            // redesigned for each, which approximates a smooth sweep without a design per sample.
            for (int offset = 0; offset < count && completed; offset += smootherSubBlock)
            {
                const int length = juce::jmin (smootherSubBlock, count - offset);
                // All four smoothers advance by the same length, so gain and filters stay in step;
                // each piece uses the values reached at its end.
                lowCutSmoother.skip (length);
                highCutSmoother.skip (length);
                filterSlopeSmoother.skip (length);
                gainSmoother.skip (length);
                updateFilters();

                juce::dsp::AudioBlock<float> sub (wetScratch.getArrayOfWritePointers(), (size_t) p, (size_t) offset, (size_t) length);
                completed = processChainWithLocking (sub);
            }
        }
        else
        {
            updateFilters();
            juce::dsp::AudioBlock<float> whole (wetScratch.getArrayOfWritePointers(), (size_t) p, (size_t) 0, (size_t) count);
            completed = processChainWithLocking (whole);
        }

        // The scratch may be only partly processed here, so it is dropped and the buffer keeps its
        // input for this chunk.
        if (! completed)
            break;

        for (int ch = 0; ch < p; ++ch)
            juce::FloatVectorOperations::copy (buffer.getWritePointer (ch, start), wetScratch.getReadPointer (ch), count);

        // Channels beyond the first two carry no reverb.
        if (nc >= 3 && ! inputCleared)
            for (int ch = p; ch < nc; ++ch)
                buffer.clear (ch, start, count);

        start += count;
    }

    applyLFEExclusionContract (buffer, numChannels, numSamples);
}

void LumoraConvolutionReverbNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;
    updateParametersFromAPVTS();
    // The node passes no MIDI on.
    context.buffers.midi.clear();

    auto& block = context.buffers.audio;
    const int numChannels = (int) block.getNumChannels();
    const int numFrames = (int) block.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
        return;

    {
        const InputSnapshotReader reader (*this);
        const auto& inputs = reader.get();

        // Only the first input is pulled, and only once it has processed; otherwise the block
        // keeps the samples it came with.
        if (! inputs.empty() && inputs.front() != nullptr && inputs.front()->hasProcessed())
            pullInputToOutputOrClear (block);
    }

    // Has to happen before the filters: they feed their output back, so a single NaN would stay in
    // their state and spoil all later blocks.
    LumoraDSP::Samples::zeroNonFinite (block);

    // lfeRuleApplies requires at least six channels, so channel 3 exists whenever it is cleared.
    auto clearLfeChannel = [this, &block, numChannels, numFrames] {
        if (lfeRuleApplies (numChannels, numFrames))
            juce::FloatVectorOperations::clear (block.getChannelPointer (3), numFrames);
    };

    if (processingSuspended.load (std::memory_order_acquire))
    {
        suspendAcknowledged.store (true);
        clearLfeChannel();
        return;
    }

    if (! isProcessingPrepared() || ! hasLoadedIR())
    {
        clearLfeChannel();
        return;
    }

    // Applied before the state is read, so one bypass value holds for the whole block.
    applyPendingBypassChanges();
    const bool bypassedNow = isBypassed();

    // The stage is given the dry buffer, dry delay and mix state, and calls the lambda to turn its
    // audio into the wet signal.
    NodeDryWet::run (block, bypassedNow,
                     NodeMixState { mixValue, mixSmoother, dryBuffer, dryDelay, hasMix(), true },
                     [this] (const lumora::graph::AudioView& view) {
                         const int channels = juce::jmin ((int) view.getNumChannels(), maxNodeBufferChannels);
                         float* pointers[maxNodeBufferChannels] {};

                         for (int ch = 0; ch < channels; ++ch)
                             pointers[ch] = view.getChannelPointer ((size_t) ch);

                         // Refers to the view's own channel memory, so processAudioBuffer writes
                         // its result straight into the view.
                         juce::AudioBuffer<float> wet (pointers, channels, (int) view.getNumSamples());
                         processAudioBuffer (wet);
                     });

    if (bypassedNow)
        onBypassedProcess();
}

//==============================================================================
// Suspension handshake

bool LumoraConvolutionReverbNode::raiseSuspension()
{
    const bool prepared = isProcessingPrepared();
    // The acknowledgement is reset before the suspension is raised; in the opposite order a quick
    // answer from the audio thread could be overwritten. An unprepared node has no running chain
    // to wait for.
    suspendAcknowledged.store (! prepared);
    processingSuspended.store (true);

    if (prepared)
    {
        const auto start = juce::Time::getMillisecondCounter();

        // Waits for the audio thread to have seen the flag and to have left the chain. The limit
        // matters when no audio callback is running, since nobody would answer then. The unsigned
        // subtraction survives a wrap of the counter: from 0xFFFFFFF0 to 0x10 is 32 ms.
        while ((! suspendAcknowledged.load (std::memory_order_acquire) || chainBusy.load (std::memory_order_acquire))
               && juce::Time::getMillisecondCounter() - start < (juce::uint32) suspensionWaitMs)
            juce::Thread::sleep (1);
    }

    suspendAcknowledged.store (true);
    // Returns true throughout, so callers can end a chain of conditions with this call and lower
    // the suspension only if they raised it.
    return true;
}

void LumoraConvolutionReverbNode::lowerSuspension()
{
    suspendAcknowledged.store (true);
    processingSuspended.store (false);
}

//==============================================================================
// Preparation

bool LumoraConvolutionReverbNode::prepareProcessing (double sampleRate, int blockSize)
{
    const bool alreadySuspended = processingSuspended.load();
    const bool wasPrepared = isProcessingPrepared();
    const bool async = detail::shouldUseAsyncIRProcessingOnCurrentThread (servesInteractiveRun());

    // Leaves headroom for larger blocks: 64 gives 512 and 256 gives 1024. This is also the scratch
    // length, hence the chunk size of processAudioBuffer.
    const int maxBlock = juce::jmax (512, 4 * blockSize);
    const int channels = juce::jmax (16, numInputChannels.load());

    juce::MemoryBlock source;
    std::shared_ptr<const juce::AudioBuffer<float>> snapshotIR;
    double processedRate = 0.0;
    std::uint64_t processedHash = 0;
    int processedGeneration = 0;
    {
        const juce::ScopedLock lock (irStateLock);
        // Source, processed response and their hash, rate and generation are copied under one
        // lock, so they belong together even if another thread changes them next.
        source = juce::MemoryBlock (irSourceData);
        snapshotIR = processedIR;
        processedRate = processedIRSampleRate;
        processedHash = processedIRHash;
        processedGeneration = processedIRGeneration;
    }

    const std::uint64_t currentHash = source.isEmpty() ? 0u : computeIRModificationHash();
    const int generation = irGeneration.load();
    const bool hasProcessed = snapshotIR != nullptr && snapshotIR->getNumSamples() > 0;

    // The processed response is current only if edits, generation and rate all match; a load,
    // reset or clear in between advances the generation and fails this test.
    const bool processedCurrent = hasProcessed && processedHash == currentHash && processedGeneration == generation
                               && std::abs (processedRate - sampleRate) < 0.01;

    const bool sameSpec = preparedSpecValid.load() && std::abs (preparedSpecSampleRate - sampleRate) < 0.01
                       && preparedSpecMaxBlockSize == maxBlock && preparedSpecNumChannels == channels;

    // Two cases avoid a new preparation: the chain was already prepared with this very response,
    // or there was no response then and there is none now. Both need an unchanged rate, block size
    // and channel count.
    const bool reuse = sameSpec
                    && ((processedCurrent && preparedWithIR && preparedIRHash == processedHash && preparedIRGeneration == processedGeneration)
                        || (source.isEmpty() && ! hasLoadedIR() && ! preparedWithIR && preparedIRGeneration == generation));

    // raiseSuspension stands last, so the short-circuit evaluation calls it only when a running
    // node really has to be rebuilt.
    const bool raised = wasPrepared && ! alreadySuspended && ! reuse && raiseSuspension();

    if (reuse)
    {
        const juce::ScopedLock lock (chainLock);
        convolutionLatency.store (processorChain.get<0>().getLatency());
    }
    else
    {
        if (! source.isEmpty())
        {
            if (processedCurrent)
            {
                loadProcessedIRIntoConvolution (*snapshotIR, processedRate, IRConvolutionLoadMode::Default);
            }
            else if (async)
            {
                // The stale response keeps sounding until the worker's result arrives.
                if (hasProcessed && std::abs (processedRate - sampleRate) < 0.01)
                    loadProcessedIRIntoConvolution (*snapshotIR, processedRate, IRConvolutionLoadMode::Default);

                // A job already in flight is left to finish rather than joined by a second
                // request.
                if (! isProcessingIR())
                    requestBackgroundIRReprocess();
            }
            else
            {
                // If the suspension was raised above, the load sees it as already raised, runs
                // synchronously and leaves it up for the steps that follow.
                loadIRFromMemoryData (source, false);
            }
        }

        {
            const juce::ScopedLock lock (chainLock);
            const juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) maxBlock, (juce::uint32) channels };
            processorChain.get<0>().prepare (spec);
            processorChain.get<1>().prepare (spec);
            processorChain.get<2>().prepare (spec);
            processorChain.get<3>().prepare (spec);
            // gainSmoother already ramps the gain; a second ramp inside the gain stage would lag
            // behind it.
            processorChain.get<3>().setRampDurationSeconds (0.0);
            convolutionLatency.store (processorChain.get<0>().getLatency());
            convolutionPrepareCount.fetch_add (1);
        }

        // Written after the response was loaded, because loading in Default mode clears the
        // specification.
        preparedSpecSampleRate = sampleRate;
        preparedSpecMaxBlockSize = maxBlock;
        preparedSpecNumChannels = channels;
        preparedWithIR = hasLoadedIR();

        if (preparedWithIR)
        {
            const juce::ScopedLock lock (irStateLock);
            preparedIRHash = processedIRHash;
            preparedIRGeneration = processedIRGeneration;
        }
        else
        {
            preparedIRHash = 0;
            preparedIRGeneration = generation;
        }

        // Set last, once the fields it vouches for are complete.
        preparedSpecValid.store (true);
    }

    gainSmoother.reset ((int) std::floor (gainRampSeconds * sampleRate));
    lowCutSmoother.reset ((int) std::floor (filterRampSeconds * sampleRate));
    highCutSmoother.reset ((int) std::floor (filterRampSeconds * sampleRate));
    filterSlopeSmoother.reset ((int) std::floor (filterRampSeconds * sampleRate));

    // The smoothers start at the present values, so playback does not begin with a sweep from old
    // ones.
    gainSmoother.setCurrentAndTargetValue (getGain());
    lowCutSmoother.setCurrentAndTargetValue (getLowCutFreq());
    highCutSmoother.setCurrentAndTargetValue (getHighCutFreq());
    filterSlopeSmoother.setCurrentAndTargetValue (getFilterSlope());

    // The pointers are refreshed before the cache, which is read through them.
    refreshRawParameterValues();
    refreshCachedParameters();

    {
        const juce::ScopedLock lock (chainLock);
        wetScratch.setSize (channels, maxBlock, false, false, true);
        wetScratch.clear();
    }

    if (hasMix())
    {
        // Room for at least 2048 samples of delay, or more if the convolution needs it.
        dryDelay.prepare (juce::jmax (2, getProcessingChannelCount()), juce::jmax (2048, convolutionLatency.load()));
        dryDelay.setLatency (juce::jmax (0, getLatencySamples()));
    }
    else
    {
        dryDelay.setLatency (0);
    }

    {
        const juce::ScopedLock lock (chainLock);
        // Runs after the smoothers were set, so the first block already finds matching
        // coefficients.
        updateFilters();
    }

    if (raised)
        lowerSuspension();

    return true;
}

void LumoraConvolutionReverbNode::updateChannelConfiguration (int numInputs, int numOutputs)
{
    const bool onMessageThread = lumora::message_loop::isJuceMessageThread();
    // Only the message thread suspends here; other threads leave the change to the drain, where
    // applyChannelConfiguration raises its own suspension.
    const bool raised = onMessageThread && isProcessingPrepared() && ! processingSuspended.load() && raiseSuspension();

    LumoraAudioNode::updateChannelConfiguration (numInputs, numOutputs);
    numInputChannels.store (numInputs);

    if (isProcessingPrepared())
    {
        if (onMessageThread)
        {
            applyChannelConfiguration (numInputs);
        }
        else
        {
            // The count is stored before the flag, since the drain first takes the flag and then
            // reads the count.
            pendingChannelCount.store (numInputs);
            channelConfigPending.store (true);
            messageThreadInvoker->triggerAsyncUpdate();
        }
    }

    if (raised)
        lowerSuspension();
}

void LumoraConvolutionReverbNode::applyChannelConfiguration (int numChannels)
{
    if (numChannels <= 0)
        return;

    // Called from updateChannelConfiguration, the suspension is normally up already; raised then
    // stays false and the caller lowers it.
    const bool raised = isProcessingPrepared() && ! processingSuspended.load() && raiseSuspension();

    numInputChannels.store (numChannels);
    // Makes the next prepareProcessing rebuild the chain instead of reusing one set up for the old
    // channel count.
    clearPreparedSpec();

    if (isProcessingPrepared())
    {
        const juce::ScopedLock lock (chainLock);
        wetScratch.setSize (numChannels, juce::jmax (512, 4 * getPreparedBlockSize()), false, false, true);
        // The resize keeps no defined content, so the scratch is zeroed.
        wetScratch.clear();
    }

    if (raised)
        lowerSuspension();
}

// The message-thread end of the requests made elsewhere: first the reprocess flag, then the
// channel count, then the queued changes in the order they were added.
void LumoraConvolutionReverbNode::applyQueuedParameterChanges()
{
    // The exchange takes and clears the request in one step, so many parameter changes collapse
    // into one, while a request arriving later is kept for the next drain.
    if (irReprocessRequested.exchange (false))
    {
        bool hasSource = false;
        {
            const juce::ScopedLock lock (irStateLock);
            hasSource = ! irSourceData.isEmpty();
        }

        // Starting a running timer restarts its countdown, so a continuous knob movement leads to
        // one reprocess after it pauses.
        if (hasSource)
            debounceTimer->startTimer (reprocessDebounceMs);
    }

    if (channelConfigPending.exchange (false))
    {
        const int count = pendingChannelCount.load();

        if (count >= 1)
            applyChannelConfiguration (count);
    }

    std::vector<ParameterChange> changes;
    {
        const juce::ScopedLock lock (parameterChangeQueueLock);
        // Swapping empties the queue in an instant: the loads below run without the lock, and
        // changes queued meanwhile wait for the next drain.
        changes.swap (parameterChangeQueue);
    }

    for (auto& change : changes)
    {
        switch (change.type)
        {
            case ParameterChange::Type::Prepare:
                performCommonPreparation (change.sampleRate, change.blockSize);
                break;

            case ParameterChange::Type::ChannelConfiguration:
                applyChannelConfiguration (change.numChannels);
                break;

            case ParameterChange::Type::LoadIR:
                // A path takes precedence over bytes. A change with neither loads nothing and
                // skips the metadata notification.
                if (change.file.isNotEmpty())
                    loadIRFromFile (juce::File (change.file), change.keepSourceData);
                else if (! change.data.isEmpty())
                    loadIRFromMemoryData (change.data, change.keepSourceData);
                else
                    break;

                notifyMetadataChanged();
                break;
        }
    }
}

//==============================================================================
// Offline render

void LumoraConvolutionReverbNode::flushPendingParameterChangesForRender()
{
    refreshRawParameterValues();
    refreshCachedParameters();

    // The smoothers jump instead of ramping, so a render starts with the final values from its
    // first sample.
    gainSmoother.setCurrentAndTargetValue (cachedParameters.reverbGain);
    lowCutSmoother.setCurrentAndTargetValue (cachedParameters.lowCutFreq);
    highCutSmoother.setCurrentAndTargetValue (cachedParameters.highCutFreq);
    filterSlopeSmoother.setCurrentAndTargetValue (cachedParameters.filterSlope);

    applyPendingBypassChanges();
    onParametersUpdatedForRender();
}

// Refreshes only the four smoothed parameters. The edits in the cache stay as they were, so
// updateParametersFromAPVTS can still notice a changed edit and request a reprocess.
void LumoraConvolutionReverbNode::onParametersUpdatedForRender()
{
    auto& c = cachedParameters;

    if (const auto* raw = rawParameterValues[rawGain]) c.reverbGain = raw->load();
    if (const auto* raw = rawParameterValues[rawLowCut]) c.lowCutFreq = raw->load();
    if (const auto* raw = rawParameterValues[rawHighCut]) c.highCutFreq = raw->load();
    if (const auto* raw = rawParameterValues[rawSlope]) c.filterSlope = raw->load();

    gainSmoother.setCurrentAndTargetValue (getGain());
    lowCutSmoother.setCurrentAndTargetValue (getLowCutFreq());
    highCutSmoother.setCurrentAndTargetValue (getHighCutFreq());
    filterSlopeSmoother.setCurrentAndTargetValue (getFilterSlope());
}
} // namespace LumoraNodes
