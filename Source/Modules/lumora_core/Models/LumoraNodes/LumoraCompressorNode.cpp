/*
 * Compresses audio in place: a detector follows the input's level, an envelope in decibels smooths
 * it, and a static curve with an optional soft knee turns it into a gain for the samples. Both
 * processing entry points hand their audio to applyCompressorDSP, which takes over changed
 * parameters once per block and then works through sub-blocks, each with its own smoothed
 * settings. Detector and envelope state is kept per channel and carries over from one sub-block
 * and block to the next. prepareProcessing supplies the sample rate, the parameter pointers and
 * the smoother handles that the block code relies on.
 */
#include "lumora_core/Models/LumoraNodes/LumoraCompressorNode.h"

#include "lumora_core/Models/LumoraNodes/CompressorParameters.h"
#include "lumora_core/Models/LumoraNodes/DynamicsNodeHelpers.h"
#include "lumora_core/dsp/DecibelConversion.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cmath>
#include <iterator>

namespace LumoraNodes
{
namespace
{
using namespace DynamicsHelpers;
namespace Parameters = CompressorParameters;

// Built once, so that lookups during processing pass a reference to an existing string and do not
// construct a juce::String, which would allocate.
const juce::String thresholdId (Parameters::threshold);
const juce::String ratioId (Parameters::ratio);
const juce::String attackId (Parameters::attack);
const juce::String releaseId (Parameters::release);
const juce::String makeupGainId (Parameters::makeupGain);
const juce::String kneeWidthId (Parameters::kneeWidth);
const juce::String channelLinkId (Parameters::channelLink);
const juce::String detectionModeId (Parameters::detectionMode);
const juce::String autoMakeupId (Parameters::autoMakeup);

// An absolute difference, applied to each setting in its own unit (dB, ms or ratio).
constexpr float changeTolerance = 1.0e-6f;
// Knees narrower than this count as hard, which also keeps the division by the knee width in
// staticGainDb away from zero.
constexpr float hardKneeBelow = 0.01f;

// The limits come from the parameter specs, so the setters and updateCompressorSettings cut values
// to the same ranges.
float limitThreshold (float v) noexcept { return Parameters::thresholdSpec.limit (v); }
float limitRatio (float v) noexcept     { return Parameters::ratioSpec.limit (v); }
float limitAttack (float v) noexcept    { return Parameters::attackSpec.limit (v); }
float limitRelease (float v) noexcept   { return Parameters::releaseSpec.limit (v); }
float limitMakeup (float v) noexcept    { return Parameters::makeupGainSpec.limit (v); }
float limitKnee (float v) noexcept      { return Parameters::kneeWidthSpec.limit (v); }

/** 1 - exp(-1 / max(t × fs, 1)). */
float onePole (float seconds, float sampleRate) noexcept
{
    // The share of the remaining distance covered per sample. 10 ms at 48 kHz is 480 samples and
    // gives about 0.00208; after 480 samples about 63 % of a step is covered. The lower limit of
    // one sample keeps a time of 0 from dividing by zero and gives about 0.632.
    return 1.0f - std::exp (-1.0f / juce::jmax (seconds * sampleRate, 1.0f));
}

/** The static curve: the gain in dB for a level in dB, with slope = 1 - 1 / ratio. */
inline float staticGainDb (float levelDb, float thresholdDb, float slope, float w) noexcept
{
    const float over = levelDb - thresholdDb;

    // Tested first, so that a width near 0 never reaches the division below. With a threshold of
    // -20 dB, a ratio of 4 (slope 0.75) and a level of -8 dB, over is 12 and the gain -9 dB: the
    // output lies at -17 dB, 3 dB above the threshold.
    if (w < hardKneeBelow)
        return over > 0.0f ? -(slope * over) : 0.0f;

    // The knee is centred on the threshold and reaches half its width to each side.
    if (over < -w * 0.5f)
        return 0.0f;

    if (over > w * 0.5f)
        return -(slope * over);

    // x runs from 0 at the knee's lower edge to w at its upper edge. The parabola gives 0 at the
    // lower edge and -slope * w / 2 at the upper one, the same as the straight line there, so the
    // curve has no step. At the threshold itself, with w = 6 and slope 0.75, x is 3 and the gain
    // -0.5625 dB.
    const float x = over + w * 0.5f;
    return slope * (-(x * x) / (2.0f * w));
}

/** One detector step on a channel: the peak follower (instant rise, release
    fall) or the 10 ms mean square, on local copies of the channel's state. */
template <bool rms>
inline float detect (float& peakEnvelope, double& meanSquare, float sample, float peakReleaseCoeff, double rmsCoeff) noexcept
{
    // A NaN or infinite sample counts as silence. Let into the recursive state below, it would
    // stay there and spoil every later gain.
    const float x = std::isfinite (sample) ? std::abs (sample) : 0.0f;

    if constexpr (rms)
    {
        // The cast applies before the multiplication, so the square is formed in double and a
        // large float sample cannot overflow to infinity. The limit at 0 keeps a rounding error
        // from handing a negative number to the square root.
        meanSquare = juce::jmax (0.0, meanSquare + rmsCoeff * ((double) x * x - meanSquare));
        return (float) std::sqrt (meanSquare);
    }
    else
    {
        // The rise has no time constant, so a single-sample peak is caught in full. On the way
        // down, with a coefficient of 0.01, a peak of 1 followed by silence goes to 0.99 and then
        // 0.9801.
        if (x > peakEnvelope)
            peakEnvelope = x;
        else
            peakEnvelope = juce::jmax (0.0f, peakEnvelope + peakReleaseCoeff * (x - peakEnvelope));

        return peakEnvelope;
    }
}

/** The level envelope in dB: attack while rising (the first rise jumps), release while falling. */
inline void followEnvelope (float& envelopeDb, bool& started, float levelDb, float attackCoeff, float releaseCoeff) noexcept
{
    if (levelDb > envelopeDb)
    {
        // After a reset the envelope holds no real level yet. Taking the first rise over at once
        // saves it from creeping up at the attack rate, during which a loud opening would get too
        // little reduction.
        if (started)
        {
            envelopeDb += attackCoeff * (levelDb - envelopeDb);
        }
        else
        {
            envelopeDb = levelDb;
            started = true;
        }
    }
    else
    {
        envelopeDb += releaseCoeff * (levelDb - envelopeDb);
    }
}

/** The settings one sub-block runs with, copied out of the node so that the
    sample loops keep them in registers. */
struct SubBlockSettings
{
    // Filled by position in compressLinked and compressUnlinked, so a change in the order of these
    // fields has to be made there too. A slope of 0 (ratio 1) leaves the level alone; a slope near
    // 1 holds it close to the threshold.
    float thresholdDb, slope, kneeWidthDb, attackCoeff, releaseCoeff, peakReleaseCoeff;
    double rmsCoeff;
};

/** A sub-block's detector levels to its gains, in place: their logarithms (which
    do not depend on one another), the envelope and the curve, then the powers.
    The curve's 0 dB below the threshold comes out as exactly 1. */
inline void levelsToGains (float* values, int numFrames, float& envelopeDb, bool& started, const SubBlockSettings& s) noexcept
{
    LumoraDSP::Decibels::levelsToDb (values, numFrames);

    for (int f = 0; f < numFrames; ++f)
    {
        // This pass must run in frame order, since each envelope value builds on the one before;
        // only the conversions before and after it can treat the frames independently.
        followEnvelope (envelopeDb, started, values[f], s.attackCoeff, s.releaseCoeff);
        values[f] = staticGainDb (envelopeDb, s.thresholdDb, s.slope, s.kneeWidthDb);
    }

    LumoraDSP::Decibels::dbToGains (values, numFrames);
}

// Applies one gain to all channels, driven by the loudest of them in each frame: levels of 0.2 and
// 0.5 give both channels the gain for 0.5. Each channel keeps its own detector state, but the
// shared envelope lives in the first channel's state alone, and the other channels' envelopes stay
// untouched. Returns the last frame's gain and lowers smallestGain where a frame falls below it;
// neither includes the make-up.
template <bool rms>
float runLinked (CompressorChannelState* states, float* const* channels, int numChannels, int start, int numFrames,
                 const SubBlockSettings& k, float makeupFactor, float& smallestGain) noexcept
{
    float peaks[LumoraCompressorNode::maxChannels];
    double squares[LumoraCompressorNode::maxChannels];

    for (int ch = 0; ch < numChannels; ++ch)
    {
        peaks[ch] = states[ch].peakEnvelope;
        squares[ch] = states[ch].meanSquare;
    }

    // A local copy whose address is not passed to the sample writes: through the reference, the
    // compiler would have to assume that storing a float sample may change a setting, and reload
    // it each frame.
    const SubBlockSettings s = k;
    float envelopeDb = states[0].envelopeDb;
    bool started = states[0].envelopeStarted;
    float smallest = smallestGain;

    // In passes over the sub-block: the levels, their decibels (which do not
    // depend on one another, converted as one run), the envelope and the curve,
    // the gains (one run again), then the samples. Each step is the one of the
    // frame-by-frame order, and the detection reads only input samples, so the
    // result is the same.
    float values[LumoraCompressorNode::subBlockFrames];
    // The scratch array has a fixed size on the stack, so the caller has to cut its block into
    // pieces no longer than this.
    jassert (numFrames <= LumoraCompressorNode::subBlockFrames);

    if (numChannels == 2)
    {
        // Stereo, the common case: the two detector states stay in registers
        // rather than going through the arrays every frame.
        float peak0 = peaks[0], peak1 = peaks[1];
        double square0 = squares[0], square1 = squares[1];
        const float* left = channels[0] + start;
        const float* right = channels[1] + start;

        for (int f = 0; f < numFrames; ++f)
        {
            // The comparison with 0 mirrors the general loop below, which starts each frame from a
            // level of 0, so both branches give the same values.
            const float level = juce::jmax (0.0f, detect<rms> (peak0, square0, left[f], s.peakReleaseCoeff, s.rmsCoeff));
            values[f] = juce::jmax (level, detect<rms> (peak1, square1, right[f], s.peakReleaseCoeff, s.rmsCoeff));
        }

        peaks[0] = peak0;
        peaks[1] = peak1;
        squares[0] = square0;
        squares[1] = square1;
    }
    else
    {
        for (int f = 0; f < numFrames; ++f)
        {
            float level = 0.0f;

            for (int ch = 0; ch < numChannels; ++ch)
                level = juce::jmax (level, detect<rms> (peaks[ch], squares[ch], channels[ch][start + f], s.peakReleaseCoeff, s.rmsCoeff));

            values[f] = level;
        }
    }

    levelsToGains (values, numFrames, envelopeDb, started, s);

    // Taken before the make-up is applied, so that the meter shows the reduction alone.
    for (int f = 0; f < numFrames; ++f)
        smallest = juce::jmin (smallest, values[f]);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* samples = channels[ch] + start;

        for (int f = 0; f < numFrames; ++f)
        {
            const float factor = makeupFactor * values[f];
            const float x = samples[f];
            // Non-finite input leaves as silence, in line with the detector, which counted it as
            // 0.
            samples[f] = std::isfinite (x) ? factor * x : 0.0f;
        }
    }

    // The values of an empty run were never written, so unity is returned for it.
    const float frameGain = numFrames > 0 ? values[numFrames - 1] : 1.0f;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        states[ch].peakEnvelope = peaks[ch];
        states[ch].meanSquare = squares[ch];
    }

    states[0].envelopeDb = envelopeDb;
    states[0].envelopeStarted = started;
    smallestGain = smallest;
    return frameGain;
}

// Gives each channel its own detector, envelope and gain, so a loud left channel does not turn the
// right one down. Unlike the linked version it uses and updates the envelope of every channel it
// processes.
template <bool rms>
float runUnlinked (CompressorChannelState* states, float* const* channels, int numChannels, int start, int numFrames,
                   const SubBlockSettings& k, float makeupFactor, float& smallestGain) noexcept
{
    // Each channel runs on its own; the frame gain (the smallest across the
    // channels) matters only for the block's smallest gain and its last frame.
    const SubBlockSettings s = k;
    // Starting from unity, the result is the smallest last-frame gain of the channels and at most
    // 1: channels ending on 0.5 and 0.8 return 0.5.
    float lastFrameGain = 1.0f;
    float smallest = smallestGain;

    float values[LumoraCompressorNode::subBlockFrames];
    jassert (numFrames <= LumoraCompressorNode::subBlockFrames);

    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto& state = states[ch];
        float* samples = channels[ch] + start;
        float peak = state.peakEnvelope;
        double meanSquare = state.meanSquare;
        float envelopeDb = state.envelopeDb;
        bool started = state.envelopeStarted;

        // The linked passes on one channel: the sample of a frame is read by
        // the detector before the last pass writes it, as in the frame order.
        for (int f = 0; f < numFrames; ++f)
            values[f] = detect<rms> (peak, meanSquare, samples[f], s.peakReleaseCoeff, s.rmsCoeff);

        levelsToGains (values, numFrames, envelopeDb, started, s);

        for (int f = 0; f < numFrames; ++f)
        {
            const float x = samples[f];
            smallest = juce::jmin (smallest, values[f]);
            samples[f] = std::isfinite (x) ? makeupFactor * values[f] * x : 0.0f;
        }

        const float gain = numFrames > 0 ? values[numFrames - 1] : 1.0f;

        state.peakEnvelope = peak;
        state.meanSquare = meanSquare;
        state.envelopeDb = envelopeDb;
        state.envelopeStarted = started;
        lastFrameGain = juce::jmin (lastFrameGain, gain);
    }

    smallestGain = smallest;
    return lastFrameGain;
}

} // namespace

LumoraCompressorNode::LumoraCompressorNode (unsigned int nodeIdToUse, float initialThresholdDb)
    : DynamicsNodeBase (nodeIdToUse, "Compressor", createParameterLayout (initialThresholdDb), true)
{
    // Goes through the same limiting as the layout's default, so the member agrees with the
    // parameter before anything has been read from it.
    thresholdDb = Parameters::thresholdSpec.limitOrDefault (initialThresholdDb);

    // The keys are worked out once here, so publishSetting can address a smoother by an integer
    // rather than by its string id.
    thresholdKey = SmoothedParameterManager::keyFor (thresholdId);
    ratioKey = SmoothedParameterManager::keyFor (ratioId);
    attackKey = SmoothedParameterManager::keyFor (attackId);
    releaseKey = SmoothedParameterManager::keyFor (releaseId);
    makeupGainKey = SmoothedParameterManager::keyFor (makeupGainId);
    kneeWidthKey = SmoothedParameterManager::keyFor (kneeWidthId);
}

LumoraCompressorNode::~LumoraCompressorNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraCompressorNode::createParameterLayout (float initialThresholdDb)
{
    // Called for the base constructor's argument, before this class's own members are initialised,
    // so it must depend on its argument alone. The threshold's table default is replaced by this
    // instance's value.
    const float threshold = Parameters::thresholdSpec.limitOrDefault (initialThresholdDb);
    return EffectParameters::makeNodeLayout (Parameters::table, { { Parameters::threshold, threshold } });
}

//==============================================================================
float LumoraCompressorNode::readParameter (const juce::String& id) const
{
    // The qualification is needed: inside the class, the member of the same name hides the helper.
    return DynamicsHelpers::readParameter (parameterAdapter.get(), id);
}

// Keeps direct pointers to the parameters' atomic values, so that a block can load them without
// searching by id. Each user of these pointers checks for null and then falls back to a lookup by
// id or to a fixed choice.
void LumoraCompressorNode::cacheAllParameterPointers()
{
    auto find = [this] (const juce::String& id) { return findRawValue (parameterAdapter.get(), id); };

    thresholdValue = find (thresholdId);
    ratioValue = find (ratioId);
    attackValue = find (attackId);
    releaseValue = find (releaseId);
    makeupGainValue = find (makeupGainId);
    kneeWidthValue = find (kneeWidthId);
    channelLinkValue = find (channelLinkId);
    detectionModeValue = find (detectionModeId);
    autoMakeupValue = find (autoMakeupId);
}

void LumoraCompressorNode::publishSetting (int key, float value, bool jump) noexcept
{
    // An absent key (before the first preparation) is ignored by the manager.
    smoothedParameters.setParameterValue (key, value, jump);
}

void LumoraCompressorNode::resetAllChannelStates() noexcept
{
    for (auto& state : channelStates)
        state.reset();
}

// The order matters: the flag and pointers come first, then the smoothers are registered, then
// their handles fetched, because updateCompressorSettings compares against the smoothers' targets
// through those handles. The coefficients follow once all settings are in place.
bool LumoraCompressorNode::prepareProcessing (double sampleRate, int blockSize)
{
    preparedSampleRate = sampleRate;
    // Cleared before updateCompressorSettings reads it further down, so that the settings
    // published during preparation jump rather than glide.
    processingStarted.store (false, std::memory_order_release);

    // At least one channel is configured, even when the count is still 0.
    const int channels = channelCount > 1 ? channelCount : 1;
    updateChannelConfiguration (channels, channels);

    // The longest block for which applyCompressorDSP still stores the last frame's gain.
    traceFrames = juce::jmax (blockSize, minimumTraceFrames);
    gainReductionDb.store (0.0f, std::memory_order_relaxed);

    smoothedParameters.prepare (sampleRate);
    cacheAllParameterPointers();

    // Read once and used both for the registration and for the member below, so the two cannot
    // differ if the parameter moves in between.
    const float knee = kneeWidthValue != nullptr ? kneeWidthValue->load() : readParameter (kneeWidthId);
    EffectParameters::registerSmoothing (smoothedParameters, Parameters::table, [&] (const EffectParameters::Spec& spec)
    {
        // The knee's spec is recognised by its address, not by comparing ids.
        return &spec == &Parameters::kneeWidthSpec ? knee : readParameter (spec.id);
    });
    thresholdHandle = smoothedParameters.handleFor (thresholdId);
    ratioHandle = smoothedParameters.handleFor (ratioId);
    attackHandle = smoothedParameters.handleFor (attackId);
    releaseHandle = smoothedParameters.handleFor (releaseId);
    makeupGainHandle = smoothedParameters.handleFor (makeupGainId);
    kneeWidthHandle = smoothedParameters.handleFor (kneeWidthId);

    // A missing pointer leaves the member at the value it had.
    auto take = [] (const std::atomic<float>* pointer, float& setting)
    {
        if (pointer != nullptr)
            setting = pointer->load();
    };

    take (thresholdValue, thresholdDb);
    take (ratioValue, ratio);
    take (attackValue, attackMs);
    take (releaseValue, releaseMs);

    updateCompressorSettings();
    // updateCompressorSettings publishes the knee to its smoother but leaves this member alone. It
    // has to be set before the coefficients, since the automatic make-up depends on the knee.
    kneeWidthDb = limitKnee (knee);
    updateDSPCoefficients();
    resetAllChannelStates();
    return true;
}

void LumoraCompressorNode::updateChannelConfiguration (int numInputChannels, int numOutputChannels)
{
    LumoraAudioNode::updateChannelConfiguration (numInputChannels, numOutputChannels);
    // The states belong to channel positions; kept across a new layout, a channel could go on with
    // the history of a different signal.
    resetAllChannelStates();
}

void LumoraCompressorNode::flushPendingParameterChangesForRender()
{
    // Comes first because the steps after it read the knee through its cached pointer.
    cacheAllParameterPointers();
    applyPendingBypassChanges();
    onParametersUpdatedForRender();
}

void LumoraCompressorNode::onParametersUpdatedForRender()
{
    thresholdDb = readParameter (thresholdId);
    ratio = readParameter (ratioId);
    attackMs = readParameter (attackId);
    releaseMs = readParameter (releaseId);
    const float knee = kneeWidthValue != nullptr ? kneeWidthValue->load() : readParameter (kneeWidthId);

    // All settings are published as jumps, so that a render begins on them and not with a glide
    // from older values.
    publishSetting (thresholdKey, thresholdDb, true);
    publishSetting (ratioKey, ratio, true);
    publishSetting (attackKey, attackMs, true);
    publishSetting (releaseKey, releaseMs, true);
    publishSetting (makeupGainKey, readParameter (makeupGainId), true);
    publishSetting (kneeWidthKey, knee, true);

    // kneeWidthDb still holds its earlier value at this point. The next sub-block takes the knee
    // from its smoother, and refreshDSPCoefficients computes again if it differs.
    updateDSPCoefficients();
}

//==============================================================================
void LumoraCompressorNode::updateCompressorSettings() noexcept
{
    const bool started = processingStarted.load (std::memory_order_acquire);
    // One missing pointer among these five sends all five reads through the lookup by id, and the
    // settings are then published whether they changed or not. The knee is checked separately.
    const bool allCached = thresholdValue != nullptr && ratioValue != nullptr && attackValue != nullptr
                           && releaseValue != nullptr && makeupGainValue != nullptr;

    float threshold, newRatio, attack, release, makeup;

    if (allCached)
    {
        threshold = thresholdValue->load (std::memory_order_relaxed);
        newRatio = ratioValue->load (std::memory_order_relaxed);
        attack = attackValue->load (std::memory_order_relaxed);
        release = releaseValue->load (std::memory_order_relaxed);
        makeup = makeupGainValue->load (std::memory_order_relaxed);
    }
    else
    {
        threshold = readParameter (thresholdId);
        newRatio = readParameter (ratioId);
        attack = readParameter (attackId);
        release = readParameter (releaseId);
        makeup = readParameter (makeupGainId);
    }

    const float knee = kneeWidthValue != nullptr ? kneeWidthValue->load (std::memory_order_relaxed) : readParameter (kneeWidthId);

    // A setting is published again when it left the smoother's target: the
    // target is the one copy of what was last applied.
    auto differs = [this] (float value, SmoothedParameterManager::Handle handle)
    {
        // Written as a negated comparison so that a NaN on either side counts as a change.
        return ! (std::abs (value - smoothedParameters.getTargetValue (handle)) <= changeTolerance);
    };
    const bool changed = differs (threshold, thresholdHandle) || differs (newRatio, ratioHandle)
                         || differs (attack, attackHandle) || differs (release, releaseHandle)
                         || differs (makeup, makeupGainHandle) || differs (knee, kneeWidthHandle);

    if (! allCached || changed)
    {
        // During a block these members are overwritten with the smoothed values of each sub-block.
        // The values set here matter to prepareProcessing, which computes the coefficients from
        // them straight away.
        thresholdDb = limitThreshold (threshold);
        ratio = limitRatio (newRatio);
        attackMs = limitAttack (attack);
        releaseMs = limitRelease (release);
        const float limitedKnee = limitKnee (knee);

        const bool jump = ! started;
        publishSetting (thresholdKey, thresholdDb, jump);
        publishSetting (ratioKey, ratio, jump);
        publishSetting (attackKey, attackMs, jump);
        publishSetting (releaseKey, releaseMs, jump);
        publishSetting (makeupGainKey, limitMakeup (makeup), jump);
        publishSetting (kneeWidthKey, limitedKnee, jump);
    }

    // The three switches are not smoothed and hold for the whole block. Without a pointer the
    // channels are linked, the automatic make-up is off and the detector follows peaks.
    channelLinkEnabled = channelLinkValue == nullptr || channelLinkValue->load (std::memory_order_relaxed) > 0.5f;
    autoMakeupEnabled = autoMakeupValue != nullptr && autoMakeupValue->load (std::memory_order_relaxed) > 0.5f;
    // Adding 0.5 before the truncation rounds to the nearest mode, so 0.9999 still selects 1.
    detectionMode = detectionModeValue != nullptr ? (int) (detectionModeValue->load (std::memory_order_relaxed) + 0.5f) : 0;
}

void LumoraCompressorNode::updateDSPCoefficients() noexcept
{
    // Before a preparation has set a rate, 48 kHz keeps the coefficients finite and usable.
    const float fs = preparedSampleRate > 0.0 ? (float) preparedSampleRate : 48000.0f;

    attackCoeff = onePole (attackMs * 0.001f, fs);
    releaseCoeff = onePole (releaseMs * 0.001f, fs);
    rmsCoeff = onePole (0.01f, fs);
    // The peak detector falls at the envelope's release rate, while the mean square always uses 10
    // ms.
    peakReleaseCoeff = releaseCoeff;
    // Has to be set before computeStaticGainDb below, which derives the slope from it. A ratio of
    // 0 is treated as 1, which means no compression.
    inverseRatio = ratio > 0.0f ? 1.0f / ratio : 1.0f;

    // The automatic make-up gives back what the curve takes from a 0 dB level. With a threshold of
    // -20 dB, a ratio of 4 and a hard knee, the gain there is -15 dB and the make-up 15 dB. At or
    // below the floor a fixed 100 dB stands in, which applyCompressorDSP later limits to 60.
    const float g = computeStaticGainDb (0.0f);
    autoMakeupDb = g <= floorDb ? 100.0f : -levelToDb (dbToGain (g));

    coefficientInputs = { fs, attackMs, releaseMs, ratio, thresholdDb, kneeWidthDb };
    coefficientsValid = true;
}

void LumoraCompressorNode::refreshDSPCoefficients() noexcept
{
    // The smoothed settings rest most of the time: the coefficients (three
    // exponentials and the automatic make-up) follow only a change.
    const float fs = preparedSampleRate > 0.0 ? (float) preparedSampleRate : 48000.0f;
    // Every setting updateDSPCoefficients depends on has to appear here and in the list it stores;
    // one left out could change and leave stale coefficients in use.
    const CoefficientInputs wanted { fs, attackMs, releaseMs, ratio, thresholdDb, kneeWidthDb };

    if (! coefficientsValid || ! (wanted == coefficientInputs))
        updateDSPCoefficients();
}

float LumoraCompressorNode::makeupFactorFor (float totalMakeupDb) noexcept
{
    // The power is computed only when the total changes. As NaN never equals itself, a NaN total
    // is computed again each time.
    if (! makeupFactorValid || ! (totalMakeupDb == cachedTotalMakeupDb))
    {
        cachedTotalMakeupDb = totalMakeupDb;
        cachedMakeupFactor = dbToGain (totalMakeupDb);
        makeupFactorValid = true;
    }

    return cachedMakeupFactor;
}

float LumoraCompressorNode::computeStaticGainDb (float levelDb) const noexcept
{
    return staticGainDb (levelDb, thresholdDb, 1.0f - inverseRatio, kneeWidthDb);
}

float LumoraCompressorNode::compressLinked (float* const* channels, int numChannels, int start, int numFrames,
                                            float makeupFactor, float& smallestGain) noexcept
{
    const SubBlockSettings k { thresholdDb, 1.0f - inverseRatio, kneeWidthDb, attackCoeff, releaseCoeff, peakReleaseCoeff, (double) rmsCoeff };

    // The detector type is chosen once per sub-block through the template argument, which keeps
    // the test out of the sample loops.
    return detectionMode == 1 ? runLinked<true> (channelStates.data(), channels, numChannels, start, numFrames, k, makeupFactor, smallestGain)
                              : runLinked<false> (channelStates.data(), channels, numChannels, start, numFrames, k, makeupFactor, smallestGain);
}

float LumoraCompressorNode::compressUnlinked (float* const* channels, int numChannels, int start, int numFrames,
                                              float makeupFactor, float& smallestGain) noexcept
{
    const SubBlockSettings k { thresholdDb, 1.0f - inverseRatio, kneeWidthDb, attackCoeff, releaseCoeff, peakReleaseCoeff, (double) rmsCoeff };

    return detectionMode == 1 ? runUnlinked<true> (channelStates.data(), channels, numChannels, start, numFrames, k, makeupFactor, smallestGain)
                              : runUnlinked<false> (channelStates.data(), channels, numChannels, start, numFrames, k, makeupFactor, smallestGain);
}

void LumoraCompressorNode::applyCompressorDSP (const lumora::graph::AudioView& view) noexcept
{
    const int totalChannels = (int) view.getNumChannels();
    const int numFrames = (int) view.getNumSamples();

    // An empty block leaves the smoothers, the states and the published meter values as they were.
    if (totalChannels == 0 || numFrames == 0)
        return;

    updateCompressorSettings();

    if (totalChannels > maxChannels)
        lumora_logCurrentAssertion (__FILE__, __LINE__);

    // Detector state exists for maxChannels channels only; further channels keep their samples
    // unchanged.
    const int numChannels = juce::jmin (totalChannels, maxChannels);
    float* channels[maxChannels] {};

    for (int ch = 0; ch < numChannels; ++ch)
        channels[ch] = view.getChannelPointer ((size_t) ch);

    float smallestGain = 1.0f;
    float lastFrameGain = 1.0f;

    // Only this thread publishes targets (updateCompressorSettings above), so the
    // published targets are taken over once per block and the glides driven
    // directly: a take-over per sub-block would find nothing new. Before the
    // first preparation no handle names an entry and each smoother holds 0.
    SmoothedParameterManager::Smoother* const glides[] = {
        &smoothedParameters.resolve (thresholdHandle), &smoothedParameters.resolve (ratioHandle),
        &smoothedParameters.resolve (attackHandle),    &smoothedParameters.resolve (releaseHandle),
        &smoothedParameters.resolve (makeupGainHandle), &smoothedParameters.resolve (kneeWidthHandle)
    };

    auto next = [&glides] (size_t k) { return glides[k]->getNextValue(); };

    for (int start = 0; start < numFrames; start += subBlockFrames)
    {
        // The last piece may be shorter: if subBlockFrames were 32, a block of 100 frames would
        // run as 32, 32, 32 and 4.
        const int n = juce::jmin (subBlockFrames, numFrames - start);

        // The indices follow the order of the glides array. Each smoother's next value holds for
        // the whole sub-block.
        thresholdDb = next (0);
        ratio = next (1);
        attackMs = next (2);
        releaseMs = next (3);
        const float makeup = next (4);
        kneeWidthDb = next (5);
        // Has to follow the six reads above and precede the make-up below, which uses
        // autoMakeupDb.
        refreshDSPCoefficients();

        // A manual 6 dB and an automatic 15 dB add up to 21 dB; the limit applies with or without
        // the automatic part.
        const float totalMakeup = juce::jlimit (-60.0f, 60.0f, autoMakeupEnabled ? makeup + autoMakeupDb : makeup);
        const float makeupFactor = makeupFactorFor (totalMakeup);

        lastFrameGain = channelLinkEnabled ? compressLinked (channels, numChannels, start, n, makeupFactor, smallestGain)
                                           : compressUnlinked (channels, numChannels, start, n, makeupFactor, smallestGain);

        // getNextValue has already advanced each smoother by one frame. Skipping the other n - 1
        // keeps the glides in step with the audio, so their duration does not depend on the
        // sub-block size.
        if (n > 1)
        {
            for (auto* glide : glides)
                glide->skip (n - 1);
        }
    }

    // The block's deepest reduction without make-up: a smallest gain of 0.5 is shown as about -6
    // dB.
    gainReductionDb.store (juce::jlimit (-60.0f, 0.0f, levelToDb (smallestGain)), std::memory_order_relaxed);

    // A block longer than traceFrames leaves the previous value standing.
    if (numFrames - 1 < traceFrames)
        lastSampleGainDb.store (levelToDb (lastFrameGain), std::memory_order_relaxed);
}

//==============================================================================
void LumoraCompressorNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    // Unlike process, this path passes on neither a bypass state nor mix settings.
    processMeteredBuffer (buffer, isProcessingPrepared(), meters(),
                          [this] (const lumora::graph::AudioView& view) { applyCompressorDSP (view); });
}

void LumoraCompressorNode::process (lumora::graph::Node::ProcessContext& context)
{
    // Decaying detector values can shrink into the denormal range, where many processors calculate
    // far more slowly.
    const juce::ScopedNoDenormals noDenormals;
    auto& output = context.buffers.audio;
    const auto pulled = pullFirstInput (*this, output, false);

    if (! pulled.ready)
        return;

    // Restricts the work to the channels and frames the input delivered; the rest of the output
    // buffer is not part of the block.
    auto block = output.getSubsetChannelBlock (0, (size_t) pulled.numChannels).getSubBlock (0, (size_t) pulled.numFrames);

    // Pending changes are applied before the state is read, so they count for this block. The
    // state is read once, so that the mix stage and the call after it act on the same answer.
    applyPendingBypassChanges();
    const bool isNowBypassed = isBypassed();

    // The mix is offered only when its parameter pointer exists, whatever hasMix says.
    runMeteredMixStage (block, isNowBypassed, meters(),
                        { mixValue, mixSmoother, dryBuffer, dryDelay, hasMix() && mixValue != nullptr, usesEqualPowerCrossfade() },
                        [this] (const lumora::graph::AudioView& part) { applyCompressorDSP (part); });

    if (isNowBypassed)
        onBypassedProcess();
}

//==============================================================================
std::uint64_t LumoraCompressorNode::computeParameterHash() const
{
    return combineHash (LumoraAudioNode::computeParameterHash(), 3);
}

MacroParamClass LumoraCompressorNode::classifyParameter (const juce::String& parameterId) const
{
    // These are the six smoothed settings, whose changes glide during processing; the switches are
    // left to the base class.
    if (isOneOf (parameterId, { &thresholdId, &ratioId, &attackId, &releaseId, &makeupGainId, &kneeWidthId }))
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraCompressorNode::getDescription() const
{
    return "Professional Compressor (ID: " + juce::String (getNodeId()) + ")";
}

//==============================================================================
float LumoraCompressorNode::getThreshold() const  { return readParameter (thresholdId); }
// The getters report the parameter's value, not the smoothed value a running block may still be
// gliding through.
float LumoraCompressorNode::getRatio() const      { return readParameter (ratioId); }
float LumoraCompressorNode::getAttack() const     { return readParameter (attackId); }
float LumoraCompressorNode::getRelease() const    { return readParameter (releaseId); }
float LumoraCompressorNode::getMakeupGain() const { return readParameter (makeupGainId); }

float LumoraCompressorNode::getKneeWidth() const
{
    return kneeWidthValue != nullptr ? kneeWidthValue->load() : readParameter (kneeWidthId);
}

bool LumoraCompressorNode::getChannelLink() const
{
    // Switches are stored as floats; anything above 0.5 counts as on.
    return (channelLinkValue != nullptr ? channelLinkValue->load() : readParameter (channelLinkId)) > 0.5f;
}

int LumoraCompressorNode::getDetectionMode() const
{
    return (int) ((detectionModeValue != nullptr ? detectionModeValue->load() : readParameter (detectionModeId)) + 0.5f);
}

bool LumoraCompressorNode::getAutoMakeup() const
{
    return (autoMakeupValue != nullptr ? autoMakeupValue->load() : readParameter (autoMakeupId)) > 0.5f;
}

// The setters change only the parameter. The next block notices the difference in
// updateCompressorSettings and publishes it, so no processing state is touched from here.
void LumoraCompressorNode::setThreshold (float v)  { writeParameter (parameterAdapter.get(), thresholdId, limitThreshold (v)); }
void LumoraCompressorNode::setRatio (float v)      { writeParameter (parameterAdapter.get(), ratioId, limitRatio (v)); }
void LumoraCompressorNode::setAttack (float v)     { writeParameter (parameterAdapter.get(), attackId, limitAttack (v)); }
void LumoraCompressorNode::setRelease (float v)    { writeParameter (parameterAdapter.get(), releaseId, limitRelease (v)); }
void LumoraCompressorNode::setMakeupGain (float v) { writeParameter (parameterAdapter.get(), makeupGainId, limitMakeup (v)); }
void LumoraCompressorNode::setKneeWidth (float v)  { writeParameter (parameterAdapter.get(), kneeWidthId, limitKnee (v)); }
void LumoraCompressorNode::setChannelLink (bool on) { writeParameter (parameterAdapter.get(), channelLinkId, on ? 1.0f : 0.0f); }
void LumoraCompressorNode::setAutoMakeup (bool on)  { writeParameter (parameterAdapter.get(), autoMakeupId, on ? 1.0f : 0.0f); }

void LumoraCompressorNode::setDetectionMode (int mode)
{
    // Any mode other than 0, negative ones included, is stored as 1, the mean-square detector.
    writeParameter (parameterAdapter.get(), detectionModeId, mode == 0 ? 0.0f : 1.0f);
}
} // namespace LumoraNodes
