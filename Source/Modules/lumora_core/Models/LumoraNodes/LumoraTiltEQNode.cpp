/*
 * Tilts the spectrum around a pivot by running each channel through a low shelf and a high shelf
 * of opposite gain, followed by an output gain. Parameter values are read from cached atomics at
 * the start of a block, smoothed, and turned into new filter coefficients every few samples. The
 * graph enters through process, which adds bypass and dry/wet mixing, while processAudioBuffer
 * filters a plain buffer fully wet; both end up in processTiltBuffer and store a before/after pair
 * for the spectrum. processingLock guards the filters and work buffers, and prepareProcessing must
 * succeed before either path does any filtering.
 */
#include "lumora_core/Models/LumoraNodes/LumoraTiltEQNode.h"

#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"

#include <array>
#include <cmath>

namespace LumoraNodes
{
namespace
{
namespace EP = EffectParameters;

const juce::String tiltId (TiltEQParameters::tilt);
const juce::String pivotId (TiltEQParameters::pivot);
const juce::String outputGainId (TiltEQParameters::outputGain);

// Further property names that loadState accepts besides the state read by the base class.
const juce::Identifier tiltAmountProperty ("tiltAmount");
const juce::Identifier pivotFrequencyProperty ("pivotFrequency");
const juce::Identifier outputGainProperty (TiltEQParameters::outputGain);
const juce::Identifier gainProperty (TiltEQParameters::coreGain);

constexpr float neutralPivot = TiltEQParameters::pivotFrequency.defaultValue;
constexpr float shelfQ = 0.707f;
constexpr float twoPi = 6.2831855f;
constexpr int spectrumChannels = 2;
constexpr int spectrumSamples = 8192;

// A NaN rate fails both comparisons and is refused like one out of range.
bool isSupportedRate (double sampleRate) noexcept
{
    return sampleRate >= LumoraTiltEQNode::minimumSampleRate && sampleRate <= LumoraTiltEQNode::maximumSampleRate;
}

// A missing property reads as 0, so callers test hasProperty first when absence should leave a
// parameter alone.
float readProperty (const juce::ValueTree& tree, const juce::Identifier& name)
{
    return (float) (double) tree.getProperty (name);
}
} // namespace

LumoraTiltEQNode::LumoraTiltEQNode (unsigned int nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Tilt EQ", createParameterLayout(), true)
{
    // Gives the spectrum storage a first size; prepareProcessing calls this again with the real
    // channel limit and capacity.
    prepareStorage (spectrumChannels, spectrumSamples);

    tiltKey = SmoothedParameterManager::keyFor (tiltId);
    pivotKey = SmoothedParameterManager::keyFor (pivotId);
    outputGainKey = SmoothedParameterManager::keyFor (outputGainId);

    resolveLiveValues();

    // The parameters are registered with their default values before the handle is fetched,
    // because the handle refers to a registered entry. The sample loop uses it to reach the output
    // gain without a lookup by key.
    EP::registerSmoothing (smoothedParameters, TiltEQParameters::table, [] (const EP::Spec& spec) { return spec.defaultValue; });
    outputGainHandle = smoothedParameters.handleFor (outputGainId);
}

LumoraTiltEQNode::~LumoraTiltEQNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraTiltEQNode::createParameterLayout()
{
    // The core's generator: the node keeps the entries' steps too.
    return EP::makeCoreLayout (TiltEQParameters::nodeLayout);
}

//==============================================================================
float LumoraTiltEQNode::getPivotUpperLimit() const noexcept
{
    if (! (preparedSampleRate > 0.0))
        return maximumPivot;

    return juce::jmin (maximumPivot, (float) (preparedSampleRate * 0.49));
}

// The pivot's range depends on the prepared rate, so the same input can be limited differently
// after a rate change. Ids other than the three tilt parameters pass unchanged.
float LumoraTiltEQNode::limitFor (const juce::String& parameterId, float value) const noexcept
{
    if (parameterId == tiltId)
        return juce::jlimit (minimumTilt, maximumTilt, value);

    if (parameterId == pivotId)
        return juce::jlimit (minimumPivot, getPivotUpperLimit(), value);

    if (parameterId == outputGainId)
        return juce::jlimit (minimumOutputGain, maximumOutputGain, value);

    return value;
}

float LumoraTiltEQNode::getParameterValue (const juce::String& parameterId) const
{
    if (parameterAdapter == nullptr)
        return 0.0f;

    // Limited again on reading, since the stored value may have been set while a higher sample
    // rate allowed a higher pivot. The stored value itself is not rewritten.
    return limitFor (parameterId, parameterAdapter->getParameterValue (parameterId));
}

void LumoraTiltEQNode::setParameterValue (const juce::String& parameterId, float value)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (parameterId, limitFor (parameterId, value));
}

// Caches pointers to the parameters' atomics, so that a block reads them without looking up ids.
// The value tree state owns the atomics; without an adapter the pointers become null and the live
// readers below return neutral values.
void LumoraTiltEQNode::resolveLiveValues()
{
    if (parameterAdapter == nullptr)
    {
        tiltValue = pivotValue = outputGainValue = nullptr;
        return;
    }

    auto& state = parameterAdapter->valueTreeState;
    tiltValue = state.getRawParameterValue (tiltId);
    pivotValue = state.getRawParameterValue (pivotId);
    outputGainValue = state.getRawParameterValue (outputGainId);
}

// The live readers clamp on each read, because the cached atomic bypasses limitFor. Relaxed order
// is enough: the number stands alone and guards no other data.
float LumoraTiltEQNode::liveTilt() const noexcept
{
    return tiltValue != nullptr ? juce::jlimit (minimumTilt, maximumTilt, tiltValue->load (std::memory_order_relaxed)) : 0.0f;
}

float LumoraTiltEQNode::livePivot() const noexcept
{
    return pivotValue != nullptr ? juce::jlimit (minimumPivot, getPivotUpperLimit(), pivotValue->load (std::memory_order_relaxed))
                                 : neutralPivot;
}

float LumoraTiltEQNode::liveOutputGain() const noexcept
{
    return outputGainValue != nullptr
             ? juce::jlimit (minimumOutputGain, maximumOutputGain, outputGainValue->load (std::memory_order_relaxed))
             : 0.0f;
}

//==============================================================================
bool LumoraTiltEQNode::loadState (const juce::ValueTree& tree)
{
    if (! LumoraAudioNode::loadState (tree))
        return false;

    if (parameterAdapter != nullptr)
    {
        if (tree.hasProperty (tiltAmountProperty))
            parameterAdapter->setParameterValue (tiltId, juce::jlimit (minimumTilt, maximumTilt, readProperty (tree, tiltAmountProperty)));

        if (tree.hasProperty (pivotFrequencyProperty))
            parameterAdapter->setParameterValue (pivotId, juce::jlimit (minimumPivot, getPivotUpperLimit(),
                                                                        readProperty (tree, pivotFrequencyProperty)));

        // The output gain has two possible names, of which outputGainProperty takes precedence: a
        // tree with -3 there and 2 under gainProperty loads -3. With neither, the value from the
        // base state stays.
        const auto* gainSource = tree.hasProperty (outputGainProperty) ? &outputGainProperty
                               : tree.hasProperty (gainProperty)       ? &gainProperty
                                                                       : nullptr;

        if (gainSource != nullptr)
            parameterAdapter->setParameterValue (outputGainId, juce::jlimit (minimumOutputGain, maximumOutputGain,
                                                                             readProperty (tree, *gainSource)));

        // Read back from the adapter, not from the tree, so the smoothers also follow values that
        // only the base class restored. The last argument asks for a jump instead of a glide, so a
        // loaded state doesn't sweep in from the old sound.
        smoothedParameters.setParameterValue (tiltKey, parameterAdapter->getParameterValue (tiltId), true);
        smoothedParameters.setParameterValue (pivotKey, parameterAdapter->getParameterValue (pivotId), true);
        smoothedParameters.setParameterValue (outputGainKey, parameterAdapter->getParameterValue (outputGainId), true);
    }

    return true;
}

void LumoraTiltEQNode::flushPendingParameterChangesForRender()
{
    // The pointers are renewed first because onParametersUpdatedForRender reads through them.
    resolveLiveValues();
    applyPendingBypassChanges();
    onParametersUpdatedForRender();
}

void LumoraTiltEQNode::onParametersUpdatedForRender()
{
    // Jumps to the current values; a render then starts at its settings and not in the middle of a
    // glide.
    smoothedParameters.setParameterValue (tiltKey, liveTilt(), true);
    smoothedParameters.setParameterValue (pivotKey, livePivot(), true);
    smoothedParameters.setParameterValue (outputGainKey, liveOutputGain(), true);
}

MacroParamClass LumoraTiltEQNode::classifyParameter (const juce::String& parameterId) const
{
    // A block picks up these three through atomics and smooths them, so a macro may move them
    // during playback.
    if (parameterId == tiltId || parameterId == pivotId || parameterId == outputGainId)
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraTiltEQNode::getDescription() const
{
    return "Tilt EQ node " + juce::String (getNodeId()) + " (tilt: " + juce::String ((double) getParameterValue (tiltId), 1)
         + " dB, pivot: " + juce::String ((double) getParameterValue (pivotId), 0) + " Hz)";
}

void LumoraTiltEQNode::updateChannelConfiguration (int numInputChannels, int numOutputChannels)
{
    LumoraAudioNode::updateChannelConfiguration (numInputChannels, numOutputChannels);

    // Leaves the filters alone and just posts the new count; processTiltBuffer adopts it at the
    // start of a block, under the processing lock. Counts below 1 are ignored.
    if (numInputChannels >= 1 && numInputChannels != activeFilterChannels.load (std::memory_order_acquire))
        pendingFilterChannels.store (numInputChannels, std::memory_order_release);
}

//==============================================================================
bool LumoraTiltEQNode::prepareProcessing (double newSampleRate, int blockSize)
{
    // Refused before anything is touched, so a failed call leaves the earlier preparation in
    // force.
    if (! isSupportedRate (newSampleRate))
        return false;

    smoothedParameters.prepare (newSampleRate);
    resolveLiveValues();

    const float tilt = liveTilt();
    const float pivot = livePivot();
    const float gain = liveOutputGain();

    smoothedParameters.setParameterValue (tiltKey, tilt, true);
    smoothedParameters.setParameterValue (pivotKey, pivot, true);
    smoothedParameters.setParameterValue (outputGainKey, gain, true);

    // No block runs during preparation: the jumps are taken over now, so that a
    // change made before the first block glides like any later one.
    smoothedParameters.takeOverAllPending();

    if (std::abs (getParameterValue (pivotId) - pivot) > 0.001f && parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (pivotId, pivot);

    // The floor keeps the work buffers usable for a very small or zero block size.
    // processAudioBuffer also advances by this capacity, which must therefore stay above zero.
    const int newCapacity = juce::jmax (blockSize, minimumCapacity);

    {
        // The audio paths merely try this lock, so a block arriving during the setup below is
        // skipped, not delayed.
        const juce::SpinLock::ScopedLockType lock (processingLock);

        // All channels are created up front, so a later channel change needs no allocation on the
        // audio thread.
        if ((int) filterChannels.size() < maxFilterChannels)
            filterChannels.resize ((size_t) maxFilterChannels);

        activeFilterChannels.store (juce::jmax (channelCount, 2), std::memory_order_release);

        // The arguments are b0, b1, b2, a0, a1, a2, so 1, 0, 0, 1, 0, 0 is a second-order filter
        // whose output equals its input. It serves until updateFilterCoefficients writes real
        // values.
        if (lowShelfCoefficients == nullptr)
            lowShelfCoefficients = new juce::dsp::IIR::Coefficients<float> (1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);

        if (highShelfCoefficients == nullptr)
            highShelfCoefficients = new juce::dsp::IIR::Coefficients<float> (1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);

        for (auto& channel : filterChannels)
        {
            // All channels share the same two coefficient objects, so one rewrite retunes every
            // channel at once. The reset follows the assignment because it sizes the filter's
            // state by the order of the coefficients.
            channel.lowShelf.coefficients = lowShelfCoefficients;
            channel.highShelf.coefficients = highShelfCoefficients;
            channel.lowShelf.reset();
            channel.highShelf.reset();
        }

        inputCopy.setSize (maxFilterChannels, newCapacity, false, false, true);
        scratchBuffer.setSize (maxFilterChannels, newCapacity, false, false, true);
        capacity = newCapacity;
        neutralPassThrough = false;
    }

    // The rate has to be set before the coefficients are computed, as updateFilterCoefficients
    // takes it from preparedSampleRate and returns without effect if that is unsupported.
    setSampleRate (newSampleRate);
    prepareStorage (maxFilterChannels, newCapacity);
    updateFilterCoefficients (tilt, pivot);
    return true;
}

void LumoraTiltEQNode::reset()
{
    // Waits for a running block to finish, unlike the audio paths, which give up when the lock is
    // taken.
    const juce::SpinLock::ScopedLockType lock (processingLock);
    resetChannels ((int) filterChannels.size());
}

// Expects the caller to hold processingLock. The lock is not re-entrant, so taking it here would
// hang. A count beyond the existing channels is cut down.
void LumoraTiltEQNode::resetChannels (int count) noexcept
{
    const int n = juce::jmin (count, (int) filterChannels.size());

    for (int i = 0; i < n; ++i)
    {
        filterChannels[(size_t) i].lowShelf.reset();
        filterChannels[(size_t) i].highShelf.reset();
    }
}

//==============================================================================
void LumoraTiltEQNode::updateFilterCoefficients (float tilt, float pivot) noexcept
{
    const double fs = preparedSampleRate;

    if (! isSupportedRate (fs) || lowShelfCoefficients == nullptr || highShelfCoefficients == nullptr)
        return;

    // Half of the tilt goes to each side: a tilt of 6 dB lowers the bass by 3 dB (gain 0.708) and
    // raises the treble by 3 dB (gain 1.413), leaving the pivot near its old level. A negative
    // tilt swaps the two.
    const float h = juce::jlimit (minimumTilt, maximumTilt, tilt) * 0.5f;
    const float f = juce::jlimit (minimumPivot, juce::jmin ((float) fs * 0.49f, maximumPivot), pivot);
    const float lowGain = juce::Decibels::decibelsToGain (-h);
    const float highGain = juce::Decibels::decibelsToGain (h);

    // The pivot as an angle per sample: 1000 Hz at 48000 Hz gives about 0.131 radians.
    const float omega = twoPi * juce::jmax (f, 2.0f) / (float) fs;
    const float cw = std::cos (omega);
    const float sw = std::sin (omega);

    {
        // The shelf formulas work with the square root of the wanted gain, since a appears squared
        // in the response at the far end of the shelf. At tilt 0, a is 1 and am is 0, so numerator
        // and denominator are equal and the filter changes nothing. The array holds b0, b1, b2,
        // a0, a1, a2; JUCE divides the others by a0 when it is assigned.
        const float a = std::sqrt (juce::jmax (lowGain, 1.0e-15f));
        const float beta = sw * std::sqrt (a) / shelfQ;
        const float ap = a + 1.0f;
        const float am = a - 1.0f;
        *lowShelfCoefficients = std::array<float, 6> { a * (ap - am * cw + beta), 2.0f * a * (am - ap * cw), a * (ap - am * cw - beta),
                                                       ap + am * cw + beta, -2.0f * (am + ap * cw), ap + am * cw - beta };
    }

    {
        // Same scheme with the signs of the cosine terms mirrored, which moves the shelf from
        // below the pivot to above it.
        const float a = std::sqrt (juce::jmax (highGain, 1.0e-15f));
        const float beta = sw * std::sqrt (a) / shelfQ;
        const float ap = a + 1.0f;
        const float am = a - 1.0f;
        *highShelfCoefficients = std::array<float, 6> { a * (ap + am * cw + beta), -2.0f * a * (am + ap * cw), a * (ap + am * cw - beta),
                                                        ap - am * cw + beta, 2.0f * (am - ap * cw), ap - am * cw - beta };
    }
}

void LumoraTiltEQNode::scrubNonFinite (const lumora::graph::AudioView& view) noexcept
{
    const int numFrames = (int) view.getNumSamples();
    // Covers the same channel limit as the filter loop; channels beyond maxFilterChannels are left
    // as they are by both.
    const int channels = juce::jmin ((int) view.getNumChannels(), maxFilterChannels);

    for (int ch = 0; ch < channels; ++ch)
    {
        float* samples = view.getChannelPointer ((size_t) ch);

        for (int i = 0; i < numFrames; ++i)
            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;
    }
}

// Filters the view in place. The caller must hold processingLock, because this changes filter
// state, coefficients and smoothers. Longer input may come in several calls, as the state carries
// over from one to the next.
void LumoraTiltEQNode::processTiltBuffer (const lumora::graph::AudioView& view) noexcept
{
    const int numFrames = (int) view.getNumSamples();

    if (numFrames == 0)
        return;

    const int pending = pendingFilterChannels.load (std::memory_order_acquire);

    // A count larger than the prepared filters is not adopted. On a change, for example from 2 to
    // 4, the first four channels start from cleared state, so nothing left from the old layout is
    // heard.
    if (pending >= 1 && pending != activeFilterChannels.load (std::memory_order_relaxed)
        && pending <= (int) filterChannels.size())
    {
        activeFilterChannels.store (pending, std::memory_order_release);
        resetChannels (pending);
    }

    // Here the values glide to their targets, in contrast to the jumps during loading and
    // preparation. They are taken over at once so that the neutral test below already sees a
    // change made for this block.
    smoothedParameters.setParameterValue (tiltKey, liveTilt(), false);
    smoothedParameters.setParameterValue (pivotKey, livePivot(), false);
    smoothedParameters.setParameterValue (outputGainKey, liveOutputGain(), false);
    smoothedParameters.takeOverAllPending();

    // A NaN or infinity would latch into the shelving filters' state.
    scrubNonFinite (view);

    // With tilt and gain at rest near 0 dB the filters would change nothing, so the block can be
    // skipped. The pivot must rest too: its glide advances only in the loop below and would stand
    // still if the block returned here.
    const bool neutral = std::abs (smoothedParameters.getCurrentValue (tiltKey)) < neutralThreshold
                      && std::abs (smoothedParameters.getCurrentValue (outputGainKey)) < neutralThreshold
                      && ! smoothedParameters.isSmoothing (tiltKey)
                      && ! smoothedParameters.isSmoothing (outputGainKey)
                      && ! smoothedParameters.isSmoothing (pivotKey);

    if (neutral)
    {
        if (! neutralPassThrough)
        {
            // Cleared once on entering the neutral state. Otherwise the filters would resume later
            // with memory of audio from long before and click.
            resetChannels ((int) filterChannels.size());
            neutralPassThrough = true;
        }

        return;
    }

    neutralPassThrough = false;
    const juce::ScopedNoDenormals noDenormals;

    const int channels = juce::jmin (maxFilterChannels, (int) view.getNumChannels(), (int) filterChannels.size());
    float* samples[maxFilterChannels] {};

    for (int ch = 0; ch < channels; ++ch)
        samples[ch] = view.getChannelPointer ((size_t) ch);

    auto& outputGain = smoothedParameters.resolve (outputGainHandle);

    // Coefficients are costly, so they are held for a short run of samples while the tilt and
    // pivot glide in small steps. With a sub-block of 32, for example, 100 frames run as 32, 32,
    // 32 and 4.
    for (int start = 0; start < numFrames; start += coefficientSubBlock)
    {
        const int n = juce::jmin (coefficientSubBlock, numFrames - start);
        updateFilterCoefficients (smoothedParameters.getCurrentValue (tiltKey), smoothedParameters.getCurrentValue (pivotKey));

        // Asked once per sub-block: a resting gain needs one conversion from decibels, a gliding
        // one needs one per frame.
        const bool gainGlides = outputGain.isSmoothing();
        float gain = juce::Decibels::decibelsToGain (outputGain.getCurrentValue());

        for (int i = start; i < start + n; ++i)
        {
            // Advanced once per frame, outside the channel loop. Inside it, the glide would run
            // faster with more channels and the channels would get different gains.
            if (gainGlides)
                gain = juce::Decibels::decibelsToGain (outputGain.getNextValue());

            for (int ch = 0; ch < channels; ++ch)
            {
                auto& channel = filterChannels[(size_t) ch];
                samples[ch][i] = channel.highShelf.processSample (channel.lowShelf.processSample (samples[ch][i])) * gain;
            }
        }

        // Moves tilt and pivot on by the frames just filtered. The output gain is left out because
        // getNextValue has already advanced it.
        smoothedParameters.skip (tiltKey, n);
        smoothedParameters.skip (pivotKey, n);
    }
}

//==============================================================================
void LumoraTiltEQNode::runDryWetStage (const lumora::graph::AudioView& block)
{
    // Pending bypass changes are applied first and the result is read once, so the dry/wet stage
    // and the bypass hook below agree for the whole block.
    applyPendingBypassChanges();
    const bool bypassedNow = isBypassed();

    NodeDryWet::run (block, bypassedNow,
                     NodeMixState { mixValue, mixSmoother, dryBuffer, dryDelay, hasMixParameter, usesEqualPowerCrossfade() },
                     [this] (const lumora::graph::AudioView& view) { processTiltBuffer (view); });

    if (bypassedNow)
        onBypassedProcess();
}

void LumoraTiltEQNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& output = context.buffers.audio;
    const int numChannels = (int) output.getNumChannels();
    const int numFrames = (int) output.getNumSamples();

    if (! isProcessingPrepared() || numChannels == 0 || numFrames == 0)
        return;

    // The input is pulled into the output buffer, which is then processed in place.
    if (! pullInputToOutputOrClear (output))
        return;

    // Never waits on the audio thread. If preparation or a reset holds the lock, the pulled input
    // leaves this node unfiltered for one block.
    if (! processingLock.tryEnter())
        return;

    const int copyChannels = juce::jmin (numChannels, maxFilterChannels);
    const int copyFrames = juce::jmin (capacity, numFrames);

    // The spectrum needs the signal from before the filter, and the next stage overwrites the
    // output, so the copy has to be made here.
    for (int ch = 0; ch < copyChannels; ++ch)
        inputCopy.copyFrom (ch, 0, output.getChannelPointer ((size_t) ch), copyFrames);

    runDryWetStage (output);

    const float* before[maxFilterChannels] {};
    const float* after[maxFilterChannels] {};

    for (int ch = 0; ch < copyChannels; ++ch)
    {
        before[ch] = inputCopy.getReadPointer (ch);
        after[ch] = output.getChannelPointer ((size_t) ch);
    }

    // Stored before the lock is released, because the before pointers lead into inputCopy, which
    // prepareProcessing may resize. The lock was taken by hand, so no path after tryEnter may
    // return without exit.
    storeSpectrumFrameRT (copyChannels, numFrames, before, after);
    processingLock.exit();
}

void LumoraTiltEQNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    // An unprepared node silences the buffer on this path, whereas process leaves its output
    // untouched.
    if (! isProcessingPrepared())
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();

        return;
    }

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    // The lock is tried last, so an empty buffer returns without having taken it.
    if (numChannels == 0 || numSamples == 0 || ! processingLock.tryEnter())
        return;

    const int channels = juce::jmin (numChannels, maxFilterChannels);
    const int copyFrames = juce::jmin (capacity, numSamples);

    // A buffer flagged as cleared holds silence, so the copy is cleared instead of filled, and not
    // even that if it is silent already. The filtering below still runs, letting the tail of
    // earlier sound ring out.
    if (buffer.hasBeenCleared())
    {
        if (! inputCopy.hasBeenCleared())
            inputCopy.clear();
    }
    else
    {
        for (int ch = 0; ch < channels; ++ch)
            inputCopy.copyFrom (ch, 0, buffer.getReadPointer (ch), copyFrames);
    }

    // Bypass and the mix belong to the caller on this path (the processing core
    // applies both around this call); the buffer is filtered fully wet.
    for (int start = 0; start < numSamples; start += capacity)
    {
        // A buffer longer than the capacity is filtered in pieces: with a capacity of 1024, 2500
        // samples run as 1024, 1024 and 452. The filters keep their state between pieces, so the
        // joins are not heard.
        const int n = juce::jmin (capacity, numSamples - start);

        for (int ch = 0; ch < channels; ++ch)
            scratchBuffer.copyFrom (ch, 0, buffer.getReadPointer (ch, start), n);

        lumora::graph::AudioView chunk (scratchBuffer.getArrayOfWritePointers(), (size_t) channels, (size_t) n);
        processTiltBuffer (chunk);

        // Copied back piece by piece; the write also removes the buffer's cleared flag, so a
        // filter tail written into a silent buffer is not taken for silence afterwards.
        for (int ch = 0; ch < channels; ++ch)
            buffer.copyFrom (ch, start, scratchBuffer.getReadPointer (ch), n);
    }

    const float* before[maxFilterChannels] {};
    const float* after[maxFilterChannels] {};

    for (int ch = 0; ch < channels; ++ch)
    {
        before[ch] = inputCopy.getReadPointer (ch);
        after[ch] = buffer.getReadPointer (ch);
    }

    // Runs after the last piece is copied back, so the after pointers show the filtered signal,
    // and before the lock protecting inputCopy is given up.
    storeSpectrumFrameRT (channels, numSamples, before, after);
    processingLock.exit();
}
} // namespace LumoraNodes
