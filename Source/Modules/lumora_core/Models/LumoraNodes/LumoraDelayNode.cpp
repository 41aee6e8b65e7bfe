/*
 * Produces filtered, feeding-back echoes with adjustable stereo width. prepareProcessing must come
 * first, as it sizes the delay line and filters; until then process outputs silence. In each
 * block, process pulls the input, takes processLock and passes the wet work to runWetProcessing
 * and then applyStereoWidth. Parameters live in the adapter: cached raw pointers are polled per
 * block, with delay time and width going through smoothers and the filters being set directly.
 * Setup methods wait for processLock, whereas the audio methods only try it and give up the block
 * if it is taken.
 */
#include "lumora_core/Models/LumoraNodes/LumoraDelayNode.h"
#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"

#include "lumora_core/Models/LumoraNodes/LumoraMix.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
// Building the id strings once means that reads made during rendering need not allocate a
// juce::String each time.
const juce::String delayTimeId (DelayParameters::delayTime);
const juce::String feedbackId (DelayParameters::feedback);
const juce::String highPassId (DelayParameters::highPass);
const juce::String lowPassId (DelayParameters::lowPass);
const juce::String highPassQId (DelayParameters::highPassQ);
const juce::String lowPassQId (DelayParameters::lowPassQ);
const juce::String stereoWidthId (DelayParameters::stereoWidth);
const juce::String mixId (ParameterIds::mix);

/** In the order of the node's parameter indices. */
const juce::String* const parameterIds[] = { &delayTimeId, &feedbackId, &highPassId, &lowPassId,
                                             &highPassQId, &lowPassQId, &stereoWidthId };

// A raw value counts as changed only when it differs by more than this from the last one applied.
constexpr float parameterTolerance = 1.0e-6f;
// Length of the delay and width glides, for example 2400 samples at 48000 Hz.
constexpr double smoothingSeconds = 0.05;
constexpr float minimumCutoff = 20.0f;
// Keeps cutoffs below half the sample rate, the upper bound of the JUCE filter.
constexpr float cutoffShareOfRate = 0.49f;
// Upper limit while no sample rate is known yet.
constexpr float unratedMaximumCutoff = 20000.0f;
// Feedback at or below this counts as a single echo in getTailLengthSeconds.
constexpr double tailFeedbackFloor = 0.0001;
} // namespace

LumoraDelayNode::LumoraDelayNode (unsigned int nodeIdToUse, float initialDelaySeconds)
    : LumoraAudioNode (nodeIdToUse, "Delay", createParameterLayout (initialDelaySeconds), true)
{
}

LumoraDelayNode::~LumoraDelayNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraDelayNode::createParameterLayout (float initialDelaySeconds)
{
    return EffectParameters::makeNodeLayout (DelayParameters::table, { { DelayParameters::delayTime, initialDelaySeconds } });
}

//==============================================================================
float LumoraDelayNode::readParameter (const juce::String& id, float fallback) const
{
    // The fallback covers both a missing adapter and an id for which the adapter returns its
    // unknown marker. A real value equal to that marker would read as the fallback too.
    if (parameterAdapter == nullptr)
        return fallback;

    const float value = parameterAdapter->getParameterValue (id);
    return value == LumoraParameterAdapter::unknownParameterValue ? fallback : value;
}

void LumoraDelayNode::writeParameter (const juce::String& id, float value)
{
    // Without an adapter the value is dropped silently.
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (id, value);
}

float LumoraDelayNode::limitCutoff (float hz) const noexcept
{
    // At 32000 Hz the upper limit is 15680 Hz, so a request for 20000 Hz gives 15680. The jmax
    // keeps the limits in order at extremely low rates, and a cutoff that is not finite becomes 20
    // Hz.
    const float upper = preparedSampleRate > 0.0 ? cutoffShareOfRate * (float) preparedSampleRate : unratedMaximumCutoff;
    return juce::jlimit (minimumCutoff, juce::jmax (minimumCutoff, upper), std::isfinite (hz) ? hz : minimumCutoff);
}

int LumoraDelayNode::computeProcessingChannels() const noexcept
{
    // Yields at least one channel even when channelCount is 0, so the filters and line get a
    // usable spec.
    return juce::jlimit (1, maximumProcessingChannels, channelCount);
}

void LumoraDelayNode::lookUpRawParameters()
{
    // Caches pointers to the atomics owned by the value tree state, so later polls need no lookup
    // by id. They must be looked up again if the adapter changes.
    for (int i = 0; i < numParameters; ++i)
        rawParameterValues[(size_t) i] = parameterAdapter != nullptr
                                             ? parameterAdapter->valueTreeState.getRawParameterValue (*parameterIds[i])
                                             : nullptr;

    // Marks the current values as already seen. The next poll then reports no change, so callers
    // have to apply these values themselves.
    for (int i = 0; i < numParameters; ++i)
        if (auto* raw = rawParameterValues[(size_t) i])
            lastParameterValues[(size_t) i] = raw->load (std::memory_order_relaxed);
}

void LumoraDelayNode::prepareDsp()
{
    const juce::dsp::ProcessSpec spec { preparedSampleRate, (juce::uint32) juce::jmax (1, preparedBlockSize),
                                        (juce::uint32) processingChannels };

    auto& highPass = dspChain.get<0>();
    highPass.prepare (spec);
    highPass.setType (juce::dsp::StateVariableTPTFilterType::highpass);
    highPass.setCutoffFrequency (limitCutoff (readParameter (highPassId, 20.0f)));
    highPass.setResonance (readParameter (highPassQId, 0.707f));
    highPass.reset();

    // The maximum must be set before the delay, since the line limits a delay to its maximum.
    // Setting it also sizes the buffer, which is why it happens here and not while rendering. A
    // delay of 0.3 s at 48000 Hz becomes 14400 samples.
    auto& line = dspChain.get<1>();
    line.prepare (spec);
    const int maximumDelay = (int) (maximumDelaySeconds * preparedSampleRate);
    line.setMaximumDelayInSamples (maximumDelay);
    line.setDelay (juce::jlimit (0.0f, (float) maximumDelay,
                                 readParameter (delayTimeId, 0.3f) * (float) preparedSampleRate));
    line.reset();

    auto& lowPass = dspChain.get<2>();
    lowPass.prepare (spec);
    lowPass.setType (juce::dsp::StateVariableTPTFilterType::lowpass);
    lowPass.setCutoffFrequency (limitCutoff (readParameter (lowPassId, 10000.0f)));
    lowPass.setResonance (readParameter (lowPassQId, 0.707f));
    lowPass.reset();
}

bool LumoraDelayNode::prepareProcessing (double sampleRate, int blockSize)
{
    const juce::ScopedLock sl (processLock);

    // Lowered during the rebuild so that process outputs silence before it even tries the lock.
    isPrepared.store (false, std::memory_order_release);
    preparedSampleRate = sampleRate;
    preparedBlockSize = blockSize;
    processingChannels = computeProcessingChannels();

    // Reads the rate, block size and channel count stored just above, so it must not move ahead of
    // them.
    prepareDsp();
    lookUpRawParameters();

    const int ramp = (int) std::floor (sampleRate * smoothingSeconds);
    delaySmoother.reset (ramp);
    widthSmoother.reset (ramp);
    // Setting current and target together makes the first block start on the right delay, with no
    // glide. This smoother counts in samples, so a new sample rate needs a new value even if the
    // time in seconds stays the same.
    delaySmoother.setCurrentAndTargetValue (readParameter (delayTimeId, 0.3f) * (float) sampleRate);
    const auto* rawWidth = rawParameterValues[stereoWidthIndex];
    widthSmoother.setCurrentAndTargetValue (rawWidth != nullptr ? rawWidth->load (std::memory_order_relaxed) : 1.0f);

    updateParametersFromAPVTS();
    isPrepared.store (true, std::memory_order_release);
    return true;
}

void LumoraDelayNode::updateChannelConfiguration (int numInputChannels, int numOutputChannels)
{
    const juce::ScopedLock sl (processLock);

    isPrepared.store (false, std::memory_order_release);
    LumoraAudioNode::updateChannelConfiguration (numInputChannels, numOutputChannels);
    // Recomputed after the base call, which receives the new channel counts.
    processingChannels = computeProcessingChannels();

    // If the node has no rate or block size yet, it stays unprepared until prepareProcessing runs.
    // Otherwise the rebuild also clears the echoes still in the line.
    if (preparedSampleRate > 0.0 && preparedBlockSize > 0)
    {
        prepareDsp();
        delaySmoother.setCurrentAndTargetValue (readParameter (delayTimeId, 0.3f) * (float) preparedSampleRate);
        widthSmoother.setCurrentAndTargetValue (readParameter (stereoWidthId, 1.0f));
        isPrepared.store (true, std::memory_order_release);
    }
}

//==============================================================================
void LumoraDelayNode::updateParametersFromAPVTS()
{
    // Written as a negated comparison so that a NaN rate is turned away as well.
    if (! (preparedSampleRate > 0.0) || ! isPrepared.load (std::memory_order_acquire))
        return;

    auto& highPass = dspChain.get<0>();
    auto& lowPass = dspChain.get<2>();
    const float rate = (float) preparedSampleRate;

    bool allPresent = true;

    // One missing pointer sends the whole update to the path at the end, which reads by id with
    // fallbacks and sets everything on each call.
    for (const auto* raw : rawParameterValues)
        allPresent = allPresent && raw != nullptr;

    if (allPresent)
    {
        std::array<float, numParameters> current {};
        bool changed = false;

        for (size_t i = 0; i < current.size(); ++i)
        {
            current[i] = rawParameterValues[i]->load (std::memory_order_relaxed);
            // The negated comparison makes a NaN count as a change. Since the reference is the
            // last applied value, slow drift adds up until it passes the tolerance.
            changed = changed || ! (std::abs (current[i] - lastParameterValues[i]) <= parameterTolerance);
        }

        // Saves recomputing the filter coefficients in blocks where nothing moved.
        if (! changed)
            return;

        // Feedback is compared along with the rest but is not applied below, because
        // runWetProcessing reads it on each call.
        lastParameterValues = current;
        LumoraMix::setSmootherTarget (widthSmoother, current[stereoWidthIndex]);
        highPass.setCutoffFrequency (limitCutoff (current[highPassIndex]));
        highPass.setResonance (current[highPassQIndex]);
        lowPass.setCutoffFrequency (limitCutoff (current[lowPassIndex]));
        lowPass.setResonance (current[lowPassQIndex]);
        // The target is in samples: 0.5 s at 48000 Hz gives 24000.
        LumoraMix::setSmootherTarget (delaySmoother, current[delayTimeIndex] * rate);
        return;
    }

    highPass.setCutoffFrequency (limitCutoff (readParameter (highPassId, 20.0f)));
    highPass.setResonance (readParameter (highPassQId, 0.707f));
    lowPass.setCutoffFrequency (limitCutoff (readParameter (lowPassId, 10000.0f)));
    lowPass.setResonance (readParameter (lowPassQId, 0.707f));
    LumoraMix::setSmootherTarget (delaySmoother, readParameter (delayTimeId, 0.3f) * rate);
    LumoraMix::setSmootherTarget (widthSmoother, readParameter (stereoWidthId, 1.0f));
}

void LumoraDelayNode::runWetProcessing (float* const* channels, int numChannels, int numSamples)
{
    updateParametersFromAPVTS();
    // Read once per call, so feedback stays constant within the block and changes in a step
    // between blocks.
    const float feedback = readParameter (feedbackId, 0.5f);

    auto& highPass = dspChain.get<0>();
    auto& line = dspChain.get<1>();
    auto& lowPass = dspChain.get<2>();

    // Channels beyond this count are left as the caller passed them.
    const int wetChannels = juce::jmin (processingChannels, numChannels);

    if (wetChannels <= 0)
    {
        // Keeps the delay glide in step with time even though no channel is rendered.
        delaySmoother.skip (numSamples);
        return;
    }

    const float maximumDelay = (float) line.getMaximumDelayInSamples();
    // No accepted delay is negative, so the first valid value always reaches the line.
    float appliedDelay = -1.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        const float d = delaySmoother.getNextValue();

        // A negative or NaN value fails the first test and the line keeps its previous delay. The
        // second test avoids setting the line again once the glide has settled.
        if (d >= 0.0f && d != appliedDelay)
        {
            appliedDelay = d;
            line.setDelay (juce::jmin (d, maximumDelay));
        }

        // The smoother advanced once for this sample, so the channels share the same delay.
        for (int ch = 0; ch < wetChannels; ++ch)
        {
            const float x = channels[ch][i];
            // The read comes before the write because the written sample contains the filtered
            // echo. Each repeat passes both filters again and so loses more highs and lows than
            // the one before.
            float y = line.popSample (ch);
            y = highPass.processSample (ch, y);
            y = lowPass.processSample (ch, y);
            // tanh keeps the stored sample within -1 to 1, so the loop cannot grow without bound.
            // With x 0.8, feedback 0.5 and y 0.6 the sum 1.1 is stored as about 0.80.
            line.pushSample (ch, std::tanh (x + feedback * y));
            channels[ch][i] = y;
        }
    }
}

void LumoraDelayNode::applyStereoWidth (const lumora::graph::AudioView& block) noexcept
{
    const int numSamples = (int) block.getNumSamples();

    // A mono block returns before the width smoother moves.
    if (block.getNumChannels() < 2 || numSamples < 1)
        return;

    float* left = block.getChannelPointer (0);
    float* right = block.getChannelPointer (1);

    const auto widen = [left, right] (int i, float w)
    {
        // Both parts are computed before either channel is overwritten. For left 1, right 0 and w
        // 2, mid is 0.5, side is 1 and gain is about 0.632, giving about 0.949 and -0.316, which
        // has the same total power as the input. A w of 0 puts about 0.707 on both sides.
        const float mid = (left[i] + right[i]) * 0.5f;
        const float side = (left[i] - right[i]) * 0.5f * w;
        const float gain = std::sqrt (2.0f / (w * w + 1.0f));
        left[i] = gain * (mid + side);
        right[i] = gain * (mid - side);
    };

    if (! widthSmoother.isSmoothing())
    {
        const float w = widthSmoother.getCurrentValue();

        // At exactly 1 the gain is 1 and the side is unscaled, so the block would come out as it
        // went in.
        if (w == 1.0f)
            return;

        for (int i = 0; i < numSamples; ++i)
            widen (i, w);

        return;
    }

    for (int i = 0; i < numSamples; ++i)
        widen (i, widthSmoother.getNextValue());
}

//==============================================================================
void LumoraDelayNode::process (lumora::graph::Node::ProcessContext& context)
{
    // A decaying echo tail ends in denormal numbers, which can slow the processor badly.
    const juce::ScopedNoDenormals noDenormals;
    auto& output = context.buffers.audio;
    const int numChannels = (int) output.getNumChannels();
    const int numSamples = (int) output.getNumSamples();

    if (numChannels == 0 || numSamples == 0)
        return;

    if (! isPrepared.load (std::memory_order_acquire))
    {
        lumora::graph::clearView (output);
        return;
    }

    {
        // The reader is held only for this block and is released before processLock is tried. With
        // no input, or a null first one, the audio already in output is processed.
        const InputSnapshotReader reader (*this);
        const auto& inputs = reader.get();

        if (! inputs.empty() && inputs.front() != nullptr && ! pullInputToOutputOrClear (output))
            return;
    }

    // A NaN that entered the line would pass through tanh and feed back into it again and again,
    // so it has to be removed first.
    LumoraDSP::Samples::zeroNonFinite (output);

    // The audio thread must not wait while a setup method allocates; it gives up one block as
    // silence instead.
    const juce::ScopedTryLock tryLock (processLock);

    if (! tryLock.isLocked())
    {
        lumora::graph::clearView (output);
        return;
    }

    applyPendingBypassChanges();
    // Read once, so the blend and the closing onBypassedProcess call agree even if bypass changes
    // during the block.
    const bool bypassedNow = isBypassed();

    NodeDryWet::run (output, bypassedNow, NodeMixState { mixValue, mixSmoother, dryBuffer, dryDelay, true, false },
                     [this] (const lumora::graph::AudioView& part)
                     {
                         // The pointer array has this fixed size, so the count must be limited
                         // before it is filled.
                         const int wetChannels = juce::jmin ((int) part.getNumChannels(), NodeDryWet::maxBlendChannels);
                         float* channels[NodeDryWet::maxBlendChannels] {};

                         for (int ch = 0; ch < wetChannels; ++ch)
                             channels[ch] = part.getChannelPointer ((size_t) ch);

                         runWetProcessing (channels, wetChannels, (int) part.getNumSamples());
                         // By now the echoes have replaced the input in the wet channels, and the
                         // width stays outside the feedback loop.
                         applyStereoWidth (part);
                     });

    if (bypassedNow)
        onBypassedProcess();
}

void LumoraDelayNode::processAudioBuffer (juce::AudioBuffer<float>& buffer)
{
    const juce::ScopedNoDenormals noDenormals;
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    // Unlike process, this method leaves the buffer as it was when it cannot render, here and when
    // the lock is taken.
    if (! isProcessingPrepared() || ! isPrepared.load (std::memory_order_acquire) || numChannels <= 0 || numSamples <= 0)
        return;

    const juce::ScopedTryLock tryLock (processLock);

    if (! tryLock.isLocked())
        return;

    // Taking the write pointers marks the buffer as holding signal.
    auto* const* channels = buffer.getArrayOfWritePointers();
    // No dry signal is blended back, so the processed channels hold only echoes; mix and bypass
    // are not read in this method.
    runWetProcessing (channels, numChannels, numSamples);
    applyStereoWidth (lumora::graph::AudioView (buffer));
}

void LumoraDelayNode::clearDelayBuffers()
{
    const juce::ScopedLock sl (processLock);

    // Before preparation the chain has no sized state to clear. The resets drop stored audio but
    // keep the cutoffs and the delay, and a running glide continues.
    if (! isPrepared.load (std::memory_order_acquire))
        return;

    dspChain.get<0>().reset();
    dspChain.get<1>().reset();
    dspChain.get<2>().reset();
}

//==============================================================================
void LumoraDelayNode::flushPendingParameterChangesForRender()
{
    const juce::ScopedLock sl (processLock);
    // Refreshes the cached pointers before the base class does its flush.
    lookUpRawParameters();
    LumoraAudioNode::flushPendingParameterChangesForRender();
}

void LumoraDelayNode::onParametersUpdatedForRender()
{
    // juce::CriticalSection is re-entrant, so a thread that already holds processLock can call
    // this without deadlock.
    const juce::ScopedLock sl (processLock);

    // Marks the values as applied, so the next poll does not treat them as changes and start a
    // glide.
    for (size_t i = 0; i < rawParameterValues.size(); ++i)
        if (auto* raw = rawParameterValues[i])
            lastParameterValues[i] = raw->load (std::memory_order_relaxed);

    auto& highPass = dspChain.get<0>();
    auto& lowPass = dspChain.get<2>();
    highPass.setCutoffFrequency (limitCutoff (readParameter (highPassId, 20.0f)));
    highPass.setResonance (readParameter (highPassQId, 0.707f));
    lowPass.setCutoffFrequency (limitCutoff (readParameter (lowPassId, 10000.0f)));
    lowPass.setResonance (readParameter (lowPassQId, 0.707f));

    // Jumps to the new delay instead of gliding, which would bend the pitch of the echoes. Without
    // a rate there is no sample count to set.
    if (preparedSampleRate > 0.0)
        delaySmoother.setCurrentAndTargetValue (readParameter (delayTimeId, 0.3f) * (float) preparedSampleRate);

    widthSmoother.setCurrentAndTargetValue (readParameter (stereoWidthId, 1.0f));
}

MacroParamClass LumoraDelayNode::classifyParameter (const juce::String& parameterId) const
{
    // These three values each have a smoother, so a modulated change does not land as a step. Mix
    // qualifies only when the node has one.
    if (parameterId == delayTimeId || parameterId == stereoWidthId || (hasMix() && parameterId == mixId))
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return LumoraAudioNode::classifyParameter (parameterId);
}

double LumoraDelayNode::getTailLengthSeconds() const
{
    // Estimates how long the echoes take to fall by 60 dB. Feedback 0.5 loses about 6.02 dB per
    // repeat, giving 1 + 9.97 repeats, or about 3.29 s at a delay of 0.3 s. The formula needs a
    // feedback below 1, where the logarithm is negative.
    const double feedback = juce::jmin ((double) maximumFeedback, std::abs ((double) readParameter (feedbackId, 0.5f)));
    const double repeats = feedback <= tailFeedbackFloor ? 1.0 : 1.0 + (-60.0 / (20.0 * std::log10 (feedback)));
    const double delay = juce::jlimit ((double) minimumDelaySeconds, (double) maximumDelaySeconds,
                                       (double) readParameter (delayTimeId, 0.3f));
    return delay * repeats;
}

juce::String LumoraDelayNode::getDescription() const
{
    return "Professional Delay/Echo (ID: " + juce::String (getNodeId()) + ")";
}

std::vector<lumora::graph::Node*> LumoraDelayNode::getDirectInputNodes()
{
    return LumoraAudioNode::getDirectInputNodes();
}

bool LumoraDelayNode::setInputNodeId (NodeID id)
{
    // Stores the id without checking it and reports success in every case.
    inputNodeId.store (id, std::memory_order_release);
    return true;
}

//==============================================================================
void LumoraDelayNode::setDelayTime (float seconds)         { writeParameter (delayTimeId, seconds); }
// Falls back to 0, while the audio code uses 0.3, so a 0 here can mean that the parameter is
// absent.
float LumoraDelayNode::getDelayTime() const                { return readParameter (delayTimeId, 0.0f); }
void LumoraDelayNode::setFeedback (float amount)           { writeParameter (feedbackId, amount); }
float LumoraDelayNode::getFeedback() const                 { return readParameter (feedbackId, 0.0f); }
void LumoraDelayNode::setMix (float mix)                   { writeParameter (mixId, mix); }
// The fallback of 1 reports a fully wet signal, unlike the 0 of the other getters.
float LumoraDelayNode::getMix() const                      { return readParameter (mixId, 1.0f); }
void LumoraDelayNode::setHighPassFrequency (float hz)      { writeParameter (highPassId, hz); }
float LumoraDelayNode::getHighPassFrequency() const        { return readParameter (highPassId, 0.0f); }
void LumoraDelayNode::setLowPassFrequency (float hz)       { writeParameter (lowPassId, hz); }
float LumoraDelayNode::getLowPassFrequency() const         { return readParameter (lowPassId, 0.0f); }
void LumoraDelayNode::setStereoWidth (float width)         { writeParameter (stereoWidthId, width); }
float LumoraDelayNode::getStereoWidth() const              { return readParameter (stereoWidthId, 0.0f); }
} // namespace LumoraNodes
