/*
 * Shifts the pitch of audio at unchanged speed and blends the result with a dry copy delayed by
 * the same amount. LumoraPitchShiftNode pulls its input, works on a copy in its own buffer and
 * passes that to TracktionPitchProcessor, which puts a FIFO on each side of the time stretcher
 * because the stretcher asks for frames in amounts that differ from the block size. The output
 * FIFO starts with latencySamples of silence, and the node sets its dry delay to that same length
 * so that both paths line up. Preparation sizes the buffers and looks up the raw parameter
 * pointers that processing relies on.
 */
#include "lumora_engine_bridge/Models/LumoraNodes/LumoraPitchShiftNode.h"

#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"
#include "lumora_core/Models/LumoraNodes/PitchShiftParameters.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
const juce::String pitchShiftId (PitchShiftParameters::pitchShift);
const juce::String fineTuneId (PitchShiftParameters::fineTune);
const juce::String mixId (ParameterIds::mix);

// Sizes the pointer array that the bypass path keeps on the stack, and caps how many channels are
// crossfaded.
constexpr int maximumBlendChannels = 64;
constexpr int minimumBufferChannels = 8;
// Used for the FIFOs and for the node's own buffers: with blocks of 512 samples, 4 blocks make
// 2048.
constexpr int bufferBlocks = 4;
constexpr int minimumFifoHeadroom = 2048;
constexpr double mixRampSeconds = 0.02;

/** Replaces NaN and infinite samples of the first channels × samples by 0; true
    when any was replaced. */
bool scrubNonFinite (float* const* channels, int numChannels, int numSamples) noexcept
{
    bool found = false;

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (channels[ch][i]))
            {
                channels[ch][i] = 0.0f;
                found = true;
            }

    return found;
}
} // namespace

//==============================================================================
TracktionPitchProcessor::TracktionPitchProcessor() = default;
TracktionPitchProcessor::~TracktionPitchProcessor() = default;

// Returns false when the stretcher cannot be initialised. isPrepared is cleared first and set
// last, so after a failure process leaves its buffers untouched.
bool TracktionPitchProcessor::prepare (double sampleRate, int blockSize, int channels)
{
    isPrepared = false;
    numChannels = juce::jlimit (minimumChannels, maximumChannels, channels);

    if (! timeStretcher.initialise (sampleRate, blockSize, numChannels, lumora::engine::TimeStretcher::soundtouchBetter))
        return false;

    timeStretcher.reset();
    timeStretcher.setSpeedAndPitch (1.0f, 0.0f);
    lastSemitones = 0.0f;
    // The largest input the stretcher can ask for at once is taken as the latency: that much
    // silence is queued in the output FIFO to cover the time in which input is still being
    // collected.
    latencySamples = timeStretcher.getMaxFramesNeeded();
    maxBlockSize = blockSize;
    workBuffer.setSize (numChannels, juce::jmax (blockSize, 1));

    // Room for the latency plus at least 2048 samples. With a latency of 3000, blocks of 512 give
    // 3000 + 2048 = 5048, and blocks of 1024 give 3000 + 4096 = 7096.
    const int fifoSize = latencySamples + juce::jmax (bufferBlocks * blockSize, minimumFifoHeadroom);
    inputFifo.setSize (numChannels, fifoSize);
    outputFifo.setSize (numChannels, fifoSize);
    outputFifo.writeSilence (latencySamples);
    isPrepared = true;
    return true;
}

// Drops the stretcher's state and the queued output, then queues the latency silence again so that
// the delay stays equal to the one reported.
void TracktionPitchProcessor::restartAfterNonFiniteInput()
{
    timeStretcher.reset();
    outputFifo.reset();
    outputFifo.writeSilence (latencySamples);
    // NaN equals nothing, itself included, so the next comparison in process fails and the pitch
    // is set again on the reset stretcher.
    lastSemitones = std::numeric_limits<float>::quiet_NaN();
}

// True means the buffer was left as it came, false that its used channels were overwritten with
// shifted audio or with silence. Callers therefore negate the result to learn whether the block
// was shifted.
bool TracktionPitchProcessor::process (juce::AudioBuffer<float>& buffer, int channels, int samples, float semitones)
{
    // A block longer than the prepared size also ends here: prepared for 512 samples, a block of
    // 600 comes back unshifted.
    if (! isPrepared || ! timeStretcher.isInitialised() || channels < 1 || samples < 1
        || workBuffer.getNumChannels() < numChannels || workBuffer.getNumSamples() < samples
        || buffer.getNumChannels() < channels || buffer.getNumSamples() < samples || ! std::isfinite (semitones))
        return true;

    const int used = juce::jmin (numChannels, channels);
    auto* const* work = workBuffer.getArrayOfWritePointers();

    for (int ch = 0; ch < used; ++ch)
    {
        if (buffer.hasBeenCleared())
            juce::FloatVectorOperations::clear (work[ch], samples);
        else
            juce::FloatVectorOperations::copy (work[ch], buffer.getReadPointer (ch), samples);
    }

    // Done before the input FIFO is written, so that no NaN or infinity reaches the stretcher.
    if (scrubNonFinite (work, used, samples))
        restartAfterNonFiniteInput();

    // Mono input is repeated on every stretcher channel. With two or more input channels,
    // stretcher channels without an input get silence, as the work buffer still holds audio from
    // the previous block.
    if (channels == 1)
    {
        for (int ch = 1; ch < numChannels; ++ch)
            juce::FloatVectorOperations::copy (work[ch], work[0], samples);
    }
    else
    {
        for (int ch = used; ch < numChannels; ++ch)
            juce::FloatVectorOperations::clear (work[ch], samples);
    }

    if (inputFifo.getFreeSpace() < samples)
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        inputFifo.ensureFreeSpace (samples);
    }

    if (! inputFifo.write (workBuffer, 0, samples))
        return true;

    semitones = juce::jlimit (-maximumSemitones, maximumSemitones, semitones);

    // Sets the pitch only when it changes. Written as a negated equality so that the NaN left by a
    // restart counts as a change.
    if (! (semitones == lastSemitones))
    {
        if (! timeStretcher.setSpeedAndPitch (1.0f, semitones))
            return true;

        lastSemitones = semitones;
    }

    int needed = timeStretcher.getFramesNeeded();

    // Runs the stretcher until this block is covered. It stops early when the input FIFO holds
    // less than the stretcher wants or the output FIFO has no room for a full block, and the call
    // limit bounds the time spent in one block. The needed count is read again after each call
    // because it can change.
    for (int call = 0; call < maximumStretcherCalls; ++call)
    {
        if (inputFifo.getNumReady() < needed || outputFifo.getFreeSpace() < maxBlockSize)
            break;

        timeStretcher.processData (inputFifo, needed, outputFifo);
        needed = timeStretcher.getFramesNeeded();

        if (outputFifo.getNumReady() >= samples)
            break;
    }

    // Too little output gives a silent block, not the unshifted input. The samples already queued
    // stay in the FIFO for the next call.
    if (outputFifo.getNumReady() < samples)
    {
        for (int ch = 0; ch < used; ++ch)
            buffer.clear (ch, 0, samples);

        return false;
    }

    if (! outputFifo.read (workBuffer, 0, samples))
    {
        for (int ch = 0; ch < used; ++ch)
            buffer.clear (ch, 0, samples);

        return false;
    }

    for (int ch = 0; ch < used; ++ch)
        buffer.copyFrom (ch, 0, workBuffer, ch, 0, samples);

    return false;
}

//==============================================================================
LumoraPitchShiftNode::LumoraPitchShiftNode (unsigned int nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Pitch Shift", createParameterLayout(), true)
{
    setParameterValue (pitchShiftId, 0.0f);
    setParameterValue (fineTuneId, 0.0f);
}

LumoraPitchShiftNode::~LumoraPitchShiftNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraPitchShiftNode::createParameterLayout()
{
    return EffectParameters::makeNodeLayout (PitchShiftParameters::table);
}

// Keeps the atomics' addresses so that processing need not search by name. Without a parameter
// adapter they are null, and rawValue then returns its fallback.
void LumoraPitchShiftNode::lookUpRawParameters()
{
    rawParameterValues[pitchShiftIndex] = getRawParameterValue (pitchShiftId);
    rawParameterValues[fineTuneIndex] = getRawParameterValue (fineTuneId);
    rawParameterValues[mixIndex] = getRawParameterValue (mixId);
}

float LumoraPitchShiftNode::rawValue (ParameterIndex index, float fallback) const noexcept
{
    const auto* raw = rawParameterValues[(size_t) index];
    // Relaxed order is enough because each parameter is read by itself and guards no other data.
    return raw != nullptr ? raw->load (std::memory_order_relaxed) : fallback;
}

// Returns true even when the stretcher cannot be prepared: the node then has no processor, reports
// a latency of 0 and passes its input on unshifted.
bool LumoraPitchShiftNode::prepareProcessing (double sampleRate, int blockSize)
{
    const int channels = juce::jmax (channelCount, minimumBufferChannels);
    dryBuffer.setSize (channels, bufferBlocks * blockSize, false, false, true);
    workBuffer.setSize (channels, bufferBlocks * blockSize, false, false, true);

    auto processor = std::make_unique<TracktionPitchProcessor>();
    int latency = 0;

    if (processor->prepare (sampleRate, blockSize, channelCount))
    {
        latency = processor->getLatencySamples();
        // Takes the place of the old processor only once the new one is fully prepared.
        pitchProcessor = std::move (processor);
    }
    else
    {
        pitchProcessor.reset();
    }

    // The ramp length in samples: 48000 Hz times 0.02 s gives 960.
    mixSmoother.reset ((int) std::floor (sampleRate * mixRampSeconds));
    const float mix = parameterAdapter != nullptr ? parameterAdapter->getParameterValue (mixId) : 1.0f;
    // Starts at the current mix without a ramp. A node without a mix, or a mix that is not finite,
    // counts as fully wet.
    mixSmoother.setCurrentAndTargetValue (hasMix() && std::isfinite (mix) ? mix : 1.0f);

    if (latency >= 1)
    {
        dryDelay.prepare (juce::jmax (channelCount, 1), latency);
        dryDelay.setLatency (latency);
    }
    else
    {
        dryDelay.setLatency (0);
    }

    // Published after the dry delay has been set to the same length.
    latencySamples.store (latency, std::memory_order_release);
    lookUpRawParameters();
    return true;
}

void LumoraPitchShiftNode::prepareForManualUse (double sampleRate, int blockSize)
{
    performCommonPreparation (sampleRate, blockSize);
}

void LumoraPitchShiftNode::updateChannelConfiguration (int numInputChannels, int numOutputChannels)
{
    LumoraAudioNode::updateChannelConfiguration (numInputChannels, numOutputChannels);
}

//==============================================================================
void LumoraPitchShiftNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;
    auto& output = context.buffers.audio;
    applyPendingBypassChanges();

    const int numChannels = (int) output.getNumChannels();
    const int numSamples = (int) output.getNumSamples();

    // From here on output holds the node's input, so each early return below passes that input
    // through.
    if (numChannels == 0 || numSamples == 0 || ! pullInputToOutputOrClear (output))
        return;

    // Bypassed audio still runs through the dry delay, so that switching bypass does not shift it
    // in time against the shifted signal. Samples that are not finite are zeroed first, to keep
    // them out of the delay's history.
    if (isBypassed())
    {
        float* channels[maximumBlendChannels] {};
        const int scrubbed = juce::jmin (numChannels, maximumBlendChannels);

        for (int ch = 0; ch < scrubbed; ++ch)
            channels[ch] = output.getChannelPointer ((size_t) ch);

        scrubNonFinite (channels, scrubbed, numSamples);
        dryDelay.exchangeInPlace (output, numSamples);
        return;
    }

    // Channels or samples beyond the work buffer are not processed; they keep the input already in
    // output.
    const int channels = juce::jmin (numChannels, workBuffer.getNumChannels());
    const int samples = juce::jmin (numSamples, workBuffer.getNumSamples());

    if (channels < 1 || samples < 1)
        return;

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::copy (workBuffer.getWritePointer (ch), output.getChannelPointer ((size_t) ch), samples);

    const float semitones = rawValue (pitchShiftIndex, 0.0f);
    const float cents = rawValue (fineTuneIndex, 0.0f);
    const float mix = hasMix() ? NodeDryWet::limitMix (rawValue (mixIndex, 1.0f)) : 1.0f;
    // Cents are hundredths of a semitone: 2 semitones and 50 cents give 2.5.
    const float total = semitones + cents / 100.0f;

    if (! std::isfinite (total))
        return;

    auto* const* work = workBuffer.getArrayOfWritePointers();
    // Has to come before both the dry delay and the stretcher, since each keeps samples for later
    // blocks.
    scrubNonFinite (work, channels, samples);
    const lumora::graph::AudioView workView (work, (size_t) channels, 0, (size_t) samples);

    // A fully dry mix needs only the delayed input, so the stretcher is not run. The smoother is
    // moved to 0 so that a later blend ramps up from dry.
    if (mix <= NodeDryWet::fullyDryAtOrBelow)
    {
        dryDelay.exchangeInPlace (workView, samples);
        LumoraMix::skipSmoother (mixSmoother, 0.0f, samples);
    }
    else
    {
        // A dry copy is needed only between the two thresholds. It is taken before the shift,
        // which overwrites the work buffer.
        const bool captureDry = mix < NodeDryWet::fullyWetFrom && dryBuffer.getNumChannels() >= channels
                                && dryBuffer.getNumSamples() >= samples;

        if (captureDry)
        {
            auto* const* dry = dryBuffer.getArrayOfWritePointers();
            int firstUndelayed = 0;

            if (dryDelay.canDelay())
            {
                dryDelay.delayAndCopy (work, dry, channels, samples);
                // Channels the delay does not cover are copied without delay. With 6 channels of
                // which the delay handles 2, channels 2 to 5 are copied directly; when it cannot
                // delay at all, all 6 are.
                firstUndelayed = juce::jmin (channels, dryDelay.getActiveChannels(), dryDelay.getStorageChannels());
            }

            for (int ch = firstUndelayed; ch < channels; ++ch)
                juce::FloatVectorOperations::copy (dry[ch], work[ch], samples);
        }
        else
        {
            // No dry copy is used here, but the delay still takes in the block, so that its
            // history is current when the mix is lowered again.
            dryDelay.advanceFromBlock (workView, samples);
        }

        const bool shifted = pitchProcessor != nullptr && pitchProcessor->isReady()
                               && ! pitchProcessor->process (workBuffer, channels, samples, total);

        // The work buffer now holds the wet signal and receives the blend. If the shift did not
        // run it still holds the plain input, which goes out unblended while the smoother keeps up
        // with the mix.
        if (shifted && captureDry)
            LumoraMix::applySmoothEqualPowerCrossfade (dryBuffer.getArrayOfReadPointers(), work,
                                                       juce::jmin (channels, maximumBlendChannels), samples,
                                                       mixSmoother, mix);
        else
            LumoraMix::skipSmoother (mixSmoother, mix, samples);
    }

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::copy (output.getChannelPointer ((size_t) ch), workBuffer.getReadPointer (ch), samples);
}

// Shifts a buffer in place outside the graph. The mix and the dry delay play no part: the result
// is fully wet, and a bypassed or unprepared node leaves the buffer as it is.
void LumoraPitchShiftNode::processAudioBuffer (juce::AudioBuffer<float>& buffer)
{
    const juce::ScopedNoDenormals noDenormals;

    if (! isProcessingPrepared())
        return;

    applyPendingBypassChanges();

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    if (isBypassed() || numChannels < 1 || numSamples < 1)
        return;

    const float total = rawValue (pitchShiftIndex, 0.0f) + rawValue (fineTuneIndex, 0.0f) / 100.0f;

    if (! std::isfinite (total))
        return;

    // An oversized buffer is logged and left unchanged as a whole, whereas the graph's process
    // handles the part that fits.
    if (numChannels > workBuffer.getNumChannels() || numSamples > workBuffer.getNumSamples())
    {
        lumora_logCurrentAssertion (__FILE__, __LINE__);
        return;
    }

    // The result is not needed, because a block the processor declines stays in the buffer
    // unshifted.
    if (pitchProcessor != nullptr && pitchProcessor->isReady())
        pitchProcessor->process (buffer, numChannels, numSamples, total);
}

//==============================================================================
std::atomic<float>* LumoraPitchShiftNode::getRawParameterValue (const juce::String& parameterId)
{
    return parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (parameterId) : nullptr;
}

void LumoraPitchShiftNode::setParameterValue (const juce::String& parameterId, float value)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (parameterId, value);
}

void LumoraPitchShiftNode::setResolvedInputNodes (const std::vector<lumora::graph::Node*>& inputs, std::uint64_t stamp)
{
    setResolvedInputs (inputs, stamp);
}

void LumoraPitchShiftNode::flushPendingParameterChangesForRender()
{
    // Looked up before the base class flushes, so that code reading through rawValue during the
    // flush finds the pointers in place.
    lookUpRawParameters();
    LumoraAudioNode::flushPendingParameterChangesForRender();
}

void LumoraPitchShiftNode::onParametersUpdatedForRender()
{
    // Jumps to the mix with no ramp, so a render does not begin with a fade from an earlier value.
    mixSmoother.setCurrentAndTargetValue (hasMix() ? rawValue (mixIndex, 1.0f) : 1.0f);
}

juce::String LumoraPitchShiftNode::getDescription() const
{
    return "Real-time pitch shifting with formant preservation using Tracktion's TimeStretcher";
}

// Accepts any id without checking it, and so always returns true.
bool LumoraPitchShiftNode::setInputNodeId (NodeID id)
{
    inputNodeId.store (id, std::memory_order_release);
    return true;
}
} // namespace LumoraNodes
