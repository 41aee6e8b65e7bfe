/*
 * Lowers audio that falls below a threshold, using one gain for the channels of a block. Parameter
 * values go from the parameter state through cached atomic pointers into smoothers, and
 * applyExpanderDSP reads the smoothed values once per sub-block. prepareProcessing has to run
 * before that, because it registers the smoothers and fetches the handles the loop reads through;
 * the keys made in the constructor serve for writing targets. The envelope in decibels carries
 * over from block to block. Both processing entries end in the same applyExpanderDSP.
 */
#include "lumora_core/Models/LumoraNodes/LumoraExpanderNode.h"

#include "lumora_core/Models/LumoraNodes/DynamicsNodeHelpers.h"
#include "lumora_core/Models/LumoraNodes/ExpanderParameters.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
using namespace DynamicsHelpers;
namespace Parameters = ExpanderParameters;

// Built once here, so that lookups by id reuse these strings. classifyParameter also refers to
// them by address.
const juce::String thresholdId (Parameters::threshold);
const juce::String ratioId (Parameters::ratio);
const juce::String attackId (Parameters::attack);
const juce::String releaseId (Parameters::release);
const juce::String rangeId (Parameters::range);

// The tolerance is absolute. From a magnitude of 16 upwards neighbouring floats lie further apart
// than this, so there the comparison amounts to exact equality.
constexpr float changeTolerance = 1.0e-6f;

// In applyExpanderDSP the limits apply when a value enters the smoothers and once more before a
// smoothed value is used; for attack and release that second limit sits in updateTimeCoefficients.
float limitThreshold (float v) noexcept { return Parameters::thresholdSpec.limit (v); }
float limitRatio (float v) noexcept     { return Parameters::ratioSpec.limit (v); }
float limitAttack (float v) noexcept    { return Parameters::attackSpec.limit (v); }
float limitRelease (float v) noexcept   { return Parameters::releaseSpec.limit (v); }
float limitRange (float v) noexcept     { return Parameters::rangeSpec.limit (v); }

} // namespace

// keyFor needs nothing but the id, so the keys can be fixed here. The handles have to wait until
// prepareProcessing has registered the parameters.
LumoraExpanderNode::LumoraExpanderNode (unsigned int nodeIdToUse, float initialThresholdDb)
    : DynamicsNodeBase (nodeIdToUse, "Expander", createParameterLayout (initialThresholdDb), true)
{
    thresholdKey = SmoothedParameterManager::keyFor (thresholdId);
    ratioKey = SmoothedParameterManager::keyFor (ratioId);
    attackKey = SmoothedParameterManager::keyFor (attackId);
    releaseKey = SmoothedParameterManager::keyFor (releaseId);
    rangeKey = SmoothedParameterManager::keyFor (rangeId);
}

LumoraExpanderNode::~LumoraExpanderNode() = default;

// The caller's threshold passes through limitOrDefault before it overrides the table's entry; the
// override list names no other parameter.
juce::AudioProcessorValueTreeState::ParameterLayout LumoraExpanderNode::createParameterLayout (float initialThresholdDb)
{
    const float threshold = Parameters::thresholdSpec.limitOrDefault (initialThresholdDb);
    return EffectParameters::makeNodeLayout (Parameters::table, { { Parameters::threshold, threshold } });
}

// The helper has to be called with its namespace, since the bare name would resolve to this
// member.
float LumoraExpanderNode::readParameter (const juce::String& id) const
{
    return DynamicsHelpers::readParameter (parameterAdapter.get(), id);
}

// Caches the raw values so that the audio path can load them without a search by id. A pointer may
// be null, which is why the readers test it first.
void LumoraExpanderNode::lookUpParameterPointers()
{
    auto find = [this] (const juce::String& id) { return findRawValue (parameterAdapter.get(), id); };

    thresholdValue = find (thresholdId);
    ratioValue = find (ratioId);
    attackValue = find (attackId);
    releaseValue = find (releaseId);
    rangeValue = find (rangeId);
}

// Turns a time in milliseconds into a one-pole coefficient. A limited time of 10 ms at 48000 Hz is
// 480 samples and gives about 0.00208, so a level step is covered to about 63 percent after 10 ms.
void LumoraExpanderNode::updateTimeCoefficients (float attack, float release) noexcept
{
    // A rate that is zero, negative or NaN fails the comparison and is replaced, which keeps the
    // divisions below usable.
    const float fs = preparedSampleRate > 0.0 ? (float) preparedSampleRate : 48000.0f;
    attackCoeff = 1.0f - std::exp (-1.0f / (limitAttack (attack) * 0.001f * fs));
    releaseCoeff = 1.0f - std::exp (-1.0f / (limitRelease (release) * 0.001f * fs));
}

//==============================================================================
bool LumoraExpanderNode::prepareProcessing (double sampleRate, int)
{
    // Has to be stored before updateTimeCoefficients runs at the end of this method, which reads
    // it.
    preparedSampleRate = sampleRate;
    // While this is false, applyExpanderDSP lets changed values jump instead of glide.
    processingStarted.store (false, std::memory_order_release);

    const int channels = channelCount > 1 ? channelCount : 1;
    updateChannelConfiguration (channels, channels);
    // With a threshold above -96 dB and a ratio above 1, starting from silence means that the gain
    // begins lowered and opens with the attack time.
    envelopeDb = silenceDb;

    smoothedParameters.prepare (sampleRate);
    // Must come before the range is read through its pointer just below.
    lookUpParameterPointers();

    const float range = rangeValue != nullptr ? rangeValue->load() : Parameters::rangeSpec.defaultValue;
    EffectParameters::registerSmoothing (smoothedParameters, Parameters::table, [&] (const EffectParameters::Spec& spec)
    {
        // The spec is recognised by its address, so this branch needs the table to hand over the
        // rangeSpec object itself; a copy would take the other branch.
        return &spec == &Parameters::rangeSpec ? range : readParameter (spec.id);
    });
    thresholdHandle = smoothedParameters.handleFor (thresholdId);
    ratioHandle = smoothedParameters.handleFor (ratioId);
    attackHandle = smoothedParameters.handleFor (attackId);
    releaseHandle = smoothedParameters.handleFor (releaseId);
    rangeHandle = smoothedParameters.handleFor (rangeId);

    updateTimeCoefficients (readParameter (attackId), readParameter (releaseId));
    return true;
}

// Brings the node to the current parameter state before a render. The pointers are refreshed
// first, and the smoothers jump last, so that the render does not begin with a glide.
void LumoraExpanderNode::flushPendingParameterChangesForRender()
{
    lookUpParameterPointers();
    applyPendingBypassChanges();
    onParametersUpdatedForRender();
}

void LumoraExpanderNode::onParametersUpdatedForRender()
{
    // The parameter state holds each value once; the smoothers' targets follow it.
    const float attack = readParameter (attackId);
    const float release = readParameter (releaseId);

    // The last argument asks for a jump to the value; applyExpanderDSP passes false there once
    // processing has started.
    smoothedParameters.setParameterValue (thresholdKey, readParameter (thresholdId), true);
    smoothedParameters.setParameterValue (ratioKey, readParameter (ratioId), true);
    smoothedParameters.setParameterValue (attackKey, attack, true);
    smoothedParameters.setParameterValue (releaseKey, release, true);
    smoothedParameters.setParameterValue (rangeKey, readParameter (rangeId), true);

    // Uses the same two values that went to the smoothers, so coefficients and targets agree.
    updateTimeCoefficients (attack, release);
}

//==============================================================================
void LumoraExpanderNode::applyExpanderDSP (const lumora::graph::AudioView& view) noexcept
{
    const int numChannels = (int) view.getNumChannels();
    const int numFrames = (int) view.getNumSamples();

    // Leaves the envelope, the smoothers and the gain meter as the previous block left them.
    if (numChannels == 0 || numFrames == 0)
        return;

    // Non-finite samples would otherwise leave the node scaled by the gain.
    replaceNonFiniteByZero (view, numChannels, numFrames);

    // Read once, so that the five parameters of this block either jump together or glide together.
    const bool started = processingStarted.load (std::memory_order_acquire);

    // If a pointer is missing, nothing is published and the smoothers go on with the targets they
    // have.
    if (thresholdValue != nullptr && ratioValue != nullptr && attackValue != nullptr && releaseValue != nullptr
        && rangeValue != nullptr)
    {
        const float threshold = thresholdValue->load (std::memory_order_relaxed);
        const float newRatio = ratioValue->load (std::memory_order_relaxed);
        const float attack = attackValue->load (std::memory_order_relaxed);
        const float release = releaseValue->load (std::memory_order_relaxed);
        const float range = rangeValue->load (std::memory_order_relaxed);

        // A value is published when it left the smoother's target: the target is
        // the one copy of what was last applied.
        auto differs = [this] (float value, SmoothedParameterManager::Handle handle)
        {
            // The negated form counts a NaN as a change, because a comparison with NaN is false.
            return ! (std::abs (value - smoothedParameters.getTargetValue (handle)) <= changeTolerance);
        };

        // One changed value republishes the five together; the unchanged ones receive their
        // limited value again.
        if (differs (threshold, thresholdHandle) || differs (newRatio, ratioHandle) || differs (attack, attackHandle)
            || differs (release, releaseHandle) || differs (range, rangeHandle))
        {
            const bool jump = ! started;
            smoothedParameters.setParameterValue (thresholdKey, limitThreshold (threshold), jump);
            smoothedParameters.setParameterValue (ratioKey, limitRatio (newRatio), jump);
            smoothedParameters.setParameterValue (attackKey, limitAttack (attack), jump);
            smoothedParameters.setParameterValue (releaseKey, limitRelease (release), jump);
            smoothedParameters.setParameterValue (rangeKey, limitRange (range), jump);
            updateTimeCoefficients (attack, release);
        }
    }

    smoothedParameters.takeOverAllPending();

    // A table on the stack avoids allocation on the audio thread. Views with more than 64 channels
    // go through the view's accessors instead, with the same arithmetic.
    float* channels[64] {};
    const bool pointerTable = numChannels <= 64;

    if (pointerTable)
        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch] = view.getChannelPointer ((size_t) ch);

    double gainSum = 0.0;
    int framesCounted = 0;

    // Parameters stay constant within a sub-block. A block of 100 frames runs as 32, 32, 32 and 4.
    for (int start = 0; start < numFrames; start += subBlockFrames)
    {
        const int n = juce::jmin (subBlockFrames, numFrames - start);

        const float threshold = limitThreshold (smoothedParameters.getNextSmoothedValue (thresholdHandle));
        // A ratio of 4 gives a slope of 3, that is 3 dB of attenuation for each dB below the
        // threshold; a ratio of 1 gives 0 and leaves the level alone.
        const float slope = limitRatio (smoothedParameters.getNextSmoothedValue (ratioHandle)) - 1.0f;
        const float attack = smoothedParameters.getNextSmoothedValue (attackHandle);
        const float release = smoothedParameters.getNextSmoothedValue (releaseHandle);
        const float floor = limitRange (smoothedParameters.getNextSmoothedValue (rangeHandle));
        updateTimeCoefficients (attack, release);

        for (int i = start; i < start + n; ++i)
        {
            // The loudest channel decides for the frame, so the balance between channels is kept.
            float peak = 0.0f;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                const float s = pointerTable ? channels[ch][i] : view.getSample (ch, i);
                peak = juce::jmax (peak, std::abs (s));
            }

            float levelDb = peak > meterSilencePeak ? levelToDb (peak) : silenceDb;

            // The envelope feeds back into itself, so one non-finite level would stay in it for
            // good. The check after the update guards the same state.
            if (! std::isfinite (levelDb))
                levelDb = silenceDb;

            // A rising level follows the attack, a falling one the release. With a coefficient of
            // 0.1, an envelope at -40 dB and a level of -10 dB, the envelope moves to -37 dB.
            envelopeDb += (levelDb > envelopeDb ? attackCoeff : releaseCoeff) * (levelDb - envelopeDb);

            if (! std::isfinite (envelopeDb))
                envelopeDb = silenceDb;

            // With a threshold of -20 dB, a ratio of 2 and an envelope at -30 dB the gain is -10
            // dB. At the threshold itself it is 0, so the curve has no step there.
            float g = envelopeDb < threshold ? -slope * (threshold - envelopeDb) : 0.0f;
            // The range is applied last: a computed -95 dB is first held at -80 and then raised to
            // a range of -40.
            g = juce::jmax (juce::jlimit (-80.0f, 0.0f, g), floor);

            const float factor = dbToGain (g);

            for (int ch = 0; ch < numChannels; ++ch)
            {
                if (pointerTable)
                    channels[ch][i] *= factor;
                else
                    view.getChannelPointer ((size_t) ch)[i] *= factor;
            }

            gainSum += g;
            ++framesCounted;
        }

        if (n > 1)
        {
            // getNextSmoothedValue has already advanced the smoothers by one frame, so a sub-block
            // of 32 skips another 31 to keep them in time with the audio.
            for (auto handle : { thresholdHandle, ratioHandle, attackHandle, releaseHandle, rangeHandle })
                smoothedParameters.skip (handle, n - 1);
        }
    }

    // The mean is taken over decibels, not linear gains, and attenuation appears as a negative
    // number.
    if (framesCounted > 0)
        gainReductionDb.store ((float) (gainSum / framesCounted), std::memory_order_relaxed);
}

// Hands over neither bypass nor mix state, unlike process.
void LumoraExpanderNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    processMeteredBuffer (buffer, isProcessingPrepared(), meters(),
                          [this] (const lumora::graph::AudioView& view) { applyExpanderDSP (view); });
}

void LumoraExpanderNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;
    auto& output = context.buffers.audio;
    const auto pulled = pullFirstInput (*this, output, true);

    // Leaving here also leaves pending bypass changes for a later block.
    if (! pulled.ready)
        return;

    const auto& block = output;

    // Comes before the state is read, so a change acts in this block. The result is kept in a
    // local, so the mix stage and the bypass hook below see the same state.
    applyPendingBypassChanges();
    const bool isNowBypassed = isBypassed();

    // Mixing needs both hasMix and a raw mix value. The DSP runs on the view that the stage passes
    // in.
    runMeteredMixStage (block, isNowBypassed, meters(),
                        { mixValue, mixSmoother, dryBuffer, dryDelay, hasMix() && mixValue != nullptr, usesEqualPowerCrossfade() },
                        [this] (const lumora::graph::AudioView& part) { applyExpanderDSP (part); });

    if (isNowBypassed)
        onBypassedProcess();
}

//==============================================================================
MacroParamClass LumoraExpanderNode::classifyParameter (const juce::String& parameterId) const
{
    // The node answers for its own five ids; others, such as the mix, go to the base class.
    if (isOneOf (parameterId, { &thresholdId, &ratioId, &attackId, &releaseId, &rangeId }))
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraExpanderNode::getDescription() const
{
    return "Expander (ID: " + juce::String (getNodeId()) + ")";
}

//==============================================================================
float LumoraExpanderNode::getThreshold() const { return readParameter (thresholdId); }
float LumoraExpanderNode::getRatio() const     { return readParameter (ratioId); }
float LumoraExpanderNode::getAttack() const    { return readParameter (attackId); }
float LumoraExpanderNode::getRelease() const   { return readParameter (releaseId); }
float LumoraExpanderNode::getRange() const     { return readParameter (rangeId); }

// The setters limit before writing. The audio path picks the new value up when it compares the raw
// value with the smoother's target.
void LumoraExpanderNode::setThreshold (float v) { writeParameter (parameterAdapter.get(), thresholdId, limitThreshold (v)); }
void LumoraExpanderNode::setRatio (float v)     { writeParameter (parameterAdapter.get(), ratioId, limitRatio (v)); }
void LumoraExpanderNode::setAttack (float v)    { writeParameter (parameterAdapter.get(), attackId, limitAttack (v)); }
void LumoraExpanderNode::setRelease (float v)   { writeParameter (parameterAdapter.get(), releaseId, limitRelease (v)); }
void LumoraExpanderNode::setRange (float v)     { writeParameter (parameterAdapter.get(), rangeId, limitRange (v)); }
} // namespace LumoraNodes
