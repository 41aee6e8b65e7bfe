/*
 * Attenuates audio while a detector level stays below a threshold; the level comes from the signal
 * itself or from a second input used as key. Setters write to the parameter state, and at the
 * start of each processed block takeOverParameterChanges copies changed values into atomic working
 * copies (the w members), from which coefficients, latency and smoothing targets follow. For each
 * frame detectorLevel measures, runGateStep moves the envelope and the gate gain, and applyGateDSP
 * scales the output, delayed by the lookahead. Changes of rate, block size or channel count are
 * posted as a request that updateDetectorIfNeeded carries out before the next audio.
 * prepareProcessing must come first, since it fetches the raw parameter pointers and the smoothing
 * handles.
 */
#include "lumora_core/Models/LumoraNodes/LumoraGateNode.h"

#include "lumora_core/Models/LumoraNodes/GateParameters.h"
#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"

#include <algorithm>
#include <cmath>

namespace LumoraNodes
{
namespace
{
namespace Parameters = GateParameters;

const juce::String thresholdId (Parameters::threshold);
const juce::String rangeId (Parameters::range);
const juce::String attackId (Parameters::attack);
const juce::String holdId (Parameters::hold);
const juce::String releaseId (Parameters::release);
const juce::String hysteresisId (Parameters::hysteresis);
const juce::String stereoLinkId (Parameters::stereoLink);
const juce::String hpfEnabledId (Parameters::hpfEnabled);
const juce::String hpfFreqId (Parameters::hpfFreq);
const juce::String lookaheadId (Parameters::lookahead);
const juce::String sidechainEnabledId (Parameters::sidechainEnabled);
const juce::String detectionModeId (Parameters::detectionMode);
const juce::String keyListenId (Parameters::keyListen);
const juce::String mixId (ParameterIds::mix);
const juce::Identifier gateVersionKey ("gateVersion");
const juce::Identifier sidechainNodeIdKey ("sidechainNodeId");

// The order is a contract: position i here is raw[i], values[i] in takeOverParameterChanges and
// element i of workingValues. The first six also match the start values in prepareProcessing, and
// the last two are the ones allowed to be absent. A new entry has to go into the same place in all
// of them.
const juce::String* const rawIds[] = { &thresholdId, &rangeId, &attackId, &holdId, &releaseId, &hysteresisId,
                                       &stereoLinkId, &hpfEnabledId, &hpfFreqId, &lookaheadId, &sidechainEnabledId,
                                       &detectionModeId, &keyListenId };

// A one-pole decay approaches zero without arriving there, so the envelope and the gain are set to
// exactly 0 below this value instead of lingering in tiny numbers.
constexpr float denormalFloor = 1.0e-15f;
constexpr float rmsSampleCeiling = 100.0f; // +40 dBFS: the loudest level the RMS detector measures
constexpr std::uint64_t goldenRatio = 0x9E3779B97F4A7C15ULL;

float clampThreshold (float v) noexcept { return Parameters::thresholdSpec.limit (v); }
float clampRange (float v) noexcept     { return Parameters::rangeSpec.limit (v); }
float clampAttack (float v) noexcept    { return Parameters::attackSpec.limit (v); }
float clampHold (float v) noexcept      { return Parameters::holdSpec.limit (v); }
float clampRelease (float v) noexcept   { return Parameters::releaseSpec.limit (v); }
float clampHysteresis (float v) noexcept { return Parameters::hysteresisSpec.limit (v); }
float clampHpf (float v) noexcept       { return Parameters::hpfFreqSpec.limit (v); }
float clampLookahead (float v) noexcept { return Parameters::lookaheadSpec.limit (v); }

float relaxed (const std::atomic<float>& a) noexcept { return a.load (std::memory_order_relaxed); }
bool relaxed (const std::atomic<bool>& a) noexcept { return a.load (std::memory_order_relaxed); }

// Share of the remaining distance covered in one sample, so that about 63 % is covered after the
// given time. For 5 ms at 48 kHz that is 1 - exp(-1/240), about 0.0042; for 10 microseconds it is
// 1 - exp(-1/0.48), about 0.88. The rate must be above zero, which the callers check first.
float onePoleCoefficient (float seconds, float fs) noexcept
{
    return 1.0f - std::exp (-1.0f / (seconds * fs));
}
} // namespace

LumoraGateNode::LumoraGateNode (unsigned int nodeIdToUse, float initialThresholdDb)
    : LumoraAudioNode (nodeIdToUse, "Gate", createParameterLayout (initialThresholdDb), true)
{
    const float threshold = Parameters::thresholdSpec.limitOrDefault (initialThresholdDb);
    // Keeps the working copy equal to the default that createParameterLayout gave the parameter,
    // so both start from the same threshold.
    wThreshold.store (threshold, std::memory_order_relaxed);

    thresholdKey = SmoothedParameterManager::keyFor (thresholdId);
    rangeKey = SmoothedParameterManager::keyFor (rangeId);
    hysteresisKey = SmoothedParameterManager::keyFor (hysteresisId);

    // A provisional set-up that gives the filter valid state for maxChannels. The real rate and
    // block size arrive later through updateDetectorIfNeeded.
    detectorFilter.setType (juce::dsp::StateVariableTPTFilterType::highpass);
    detectorFilter.setCutoffFrequency (80.0f);
    detectorFilter.prepare ({ 48000.0, 512, (juce::uint32) maxChannels });

    // Starts the mark at its upper limit, so the preparations requested later also cover
    // maxChannels, whatever channel count they are asked for.
    raiseHighWater (maxChannels);
}

LumoraGateNode::~LumoraGateNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraGateNode::createParameterLayout (float defaultThresholdDb)
{
    // The same limiting as in the constructor, which cannot hand over its own result because the
    // base class needs the layout before the constructor's body runs.
    const float threshold = Parameters::thresholdSpec.limitOrDefault (defaultThresholdDb);
    return EffectParameters::makeNodeLayout (Parameters::table, { { Parameters::threshold, threshold } });
}

float LumoraGateNode::decibelsToLinear (float dB) noexcept
{
    // Amplitude scale, so 20 dB is a factor of ten: -20 dB gives 0.1 and -80 dB gives 0.0001. From
    // -100 dB downwards the result is exactly 0, which means full silence and not a very small
    // gain.
    return dB > -100.0f ? std::pow (10.0f, dB * 0.05f) : 0.0f;
}

//==============================================================================
float LumoraGateNode::readParameter (const juce::String& id) const
{
    // Reads the stored parameter, not the working copy, so a getter can be ahead of what the audio
    // code currently applies.
    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (id) : 0.0f;
}

float LumoraGateNode::getThreshold() const      { return readParameter (thresholdId); }
float LumoraGateNode::getRange() const          { return readParameter (rangeId); }
float LumoraGateNode::getAttack() const         { return readParameter (attackId); }
float LumoraGateNode::getHold() const           { return readParameter (holdId); }
float LumoraGateNode::getRelease() const        { return readParameter (releaseId); }
float LumoraGateNode::getHysteresis() const     { return readParameter (hysteresisId); }
float LumoraGateNode::getDetectorHpfFreq() const { return readParameter (hpfFreqId); }
float LumoraGateNode::getLookahead() const      { return readParameter (lookaheadId); }
bool LumoraGateNode::getStereoLink() const      { return readParameter (stereoLinkId) >= 0.5f; }
bool LumoraGateNode::getDetectorHpfEnabled() const { return readParameter (hpfEnabledId) >= 0.5f; }
bool LumoraGateNode::getSidechainEnabled() const { return readParameter (sidechainEnabledId) >= 0.5f; }

void LumoraGateNode::writeParameter (const juce::String& id, float value)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (id, value);
}

void LumoraGateNode::setThreshold (float dB)    { writeParameter (thresholdId, clampThreshold (dB)); }
void LumoraGateNode::setRange (float dB)        { writeParameter (rangeId, clampRange (dB)); }
void LumoraGateNode::setAttack (float ms)       { writeParameter (attackId, clampAttack (ms)); }
void LumoraGateNode::setHold (float ms)         { writeParameter (holdId, clampHold (ms)); }
void LumoraGateNode::setRelease (float ms)      { writeParameter (releaseId, clampRelease (ms)); }
void LumoraGateNode::setHysteresis (float dB)   { writeParameter (hysteresisId, clampHysteresis (dB)); }
void LumoraGateNode::setDetectorHpfFreq (float hz) { writeParameter (hpfFreqId, clampHpf (hz)); }
void LumoraGateNode::setStereoLink (bool on)    { writeParameter (stereoLinkId, on ? 1.0f : 0.0f); }
void LumoraGateNode::setDetectorHpfEnabled (bool on) { writeParameter (hpfEnabledId, on ? 1.0f : 0.0f); }
void LumoraGateNode::setSidechainEnabled (bool on) { writeParameter (sidechainEnabledId, on ? 1.0f : 0.0f); }

void LumoraGateNode::setLookahead (float ms)
{
    const float clamped = clampLookahead (ms);
    writeParameter (lookaheadId, clamped);

    // Stored at once, because the latency below is computed from the working copy. Before
    // preparation there is no rate to convert with; prepareProcessing does the conversion then.
    wLookahead.store (clamped, std::memory_order_relaxed);

    if (preparedSampleRate > 0.0)
    {
        updateLatencyFromLookahead();
        // The dry signal has to be delayed by the same number of samples as the gated one, or
        // mixing the two would comb-filter.
        rearmDryDelay();
    }
}

void LumoraGateNode::setDetectionMode (int mode)
{
    wDetectionMode.store (mode, std::memory_order_relaxed);

    if (parameterAdapter != nullptr)
        if (auto* parameter = parameterAdapter->valueTreeState.getParameter (detectionModeId))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 ((float) mode));
}

void LumoraGateNode::setKeyListen (bool on)
{
    wKeyListen.store (on, std::memory_order_relaxed);

    if (parameterAdapter != nullptr)
        if (auto* parameter = parameterAdapter->valueTreeState.getParameter (keyListenId))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (on ? 1.0f : 0.0f));
}

bool LumoraGateNode::setSidechainNodeId (unsigned int sourceNodeId)
{
    // Choosing a source also switches the sidechain on, because process looks for a key only when
    // the switch is on and the id is not 0.
    setSidechainEnabled (true);
    sidechainNodeId.store (sourceNodeId, std::memory_order_release);
    return true;
}

//==============================================================================
juce::ValueTree LumoraGateNode::saveState() const
{
    auto tree = LumoraAudioNode::saveState();
    tree.setProperty (gateVersionKey, 1, nullptr);

    // An id of 0 means no source and is left out; loadState reads a missing property as 0 again.
    // The signed 64-bit type holds every 32-bit unsigned id without a change of sign.
    if (const auto source = getSidechainNodeId(); source != 0)
        tree.setProperty (sidechainNodeIdKey, (juce::int64) source, nullptr);

    return tree;
}

bool LumoraGateNode::loadState (const juce::ValueTree& tree)
{
    // The base comes first, and if it refuses the tree the current source id stays as it was.
    if (! LumoraAudioNode::loadState (tree))
        return false;

    // A tree without the property clears the source, so an id from before the load does not
    // survive it.
    const auto source = tree.hasProperty (sidechainNodeIdKey) ? (unsigned int) (juce::int64) tree.getProperty (sidechainNodeIdKey) : 0u;
    sidechainNodeId.store (source, std::memory_order_release);
    return true;
}

lumora::graph::NodeProperties LumoraGateNode::getNodeProperties()
{
    lumora::graph::NodeProperties properties;
    properties.hasAudio = true;
    properties.hasMidi = false;
    properties.numberOfChannels = channelCount;
    properties.latencyNumSamples = getLatencySamples();
    properties.nodeID = (size_t) getNodeId();
    return properties;
}

std::uint64_t LumoraGateNode::computeParameterHash() const
{
    std::uint64_t h = LumoraAudioNode::computeParameterHash();

    // The source id counts only while the sidechain is enabled: with it off, two gates that differ
    // in nothing but the id get the same hash. The id is mixed with shifted copies of the hash, so
    // the result depends on both.
    if (readParameter (sidechainEnabledId) >= 0.5f)
        h ^= (h << 12) + (h >> 4) + goldenRatio + (std::uint64_t) getSidechainNodeId();

    return h;
}

MacroParamClass LumoraGateNode::classifyParameter (const juce::String& parameterId) const
{
    for (const auto* id : { &thresholdId, &rangeId, &attackId, &holdId, &releaseId, &hysteresisId })
        if (parameterId == *id)
            return { MacroBindability::Bindable, MacroSafety::RtSafe };

    // Unlike the six above, lookahead changes the node's latency and the dry delay, not just a
    // value used inside the gate.
    if (parameterId == lookaheadId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    return LumoraAudioNode::classifyParameter (parameterId);
}

void LumoraGateNode::onBypassChanged (bool isNowBypassed)
{
    // The last measured reduction would otherwise stay on display while the gate does nothing.
    if (isNowBypassed)
        currentGainReductionDb.store (0.0f, std::memory_order_relaxed);
}

juce::String LumoraGateNode::getDescription() const
{
    return "Noise Gate (ID: " + juce::String (getNodeId()) + ")";
}

//==============================================================================
int LumoraGateNode::raiseHighWater (int channels) noexcept
{
    int current = preparedChannelHighWater.load();

    // A failed exchange reloads current, so the loop ends either when this call has raised the
    // mark or when another thread has raised it at least as far. The mark never goes down: with 2
    // stored, a request for 4 stores and returns 4, and a later request for 2 still returns 4.
    while (current < channels && ! preparedChannelHighWater.compare_exchange_weak (current, channels))
    {
    }

    return juce::jmax (current, channels);
}

void LumoraGateNode::requestDetectorPreparation (double rate, int blockSize, int channels) noexcept
{
    // At least two channels are prepared even for a mono signal.
    const int clamped = juce::jlimit (2, maxChannels, channels);
    const int highWater = raiseHighWater (clamped);
    pendingRate.store (rate, std::memory_order_relaxed);
    pendingBlockSize.store (blockSize, std::memory_order_relaxed);
    pendingChannels.store (juce::jmin (maxChannels, juce::jmax (clamped, highWater)), std::memory_order_relaxed);
    // Set last and with release order: whoever sees the flag through the acquire load in
    // updateDetectorIfNeeded also sees the three values stored above.
    detectorNeedsUpdate.store (true, std::memory_order_release);
}

void LumoraGateNode::updateChannelConfiguration (int numInputChannels, int numOutputChannels)
{
    LumoraAudioNode::updateChannelConfiguration (numInputChannels, numOutputChannels);

    // Before the first preparation there is no rate or block size to ask for; prepareProcessing
    // makes its own request.
    if (preparedSampleRate > 0.0 && numInputChannels >= 1 && preparedBlockSize >= 1)
        requestDetectorPreparation (preparedSampleRate, preparedBlockSize, numInputChannels);
}

void LumoraGateNode::updateDetectorIfNeeded() noexcept
{
    // The usual case costs one atomic load, so this can be called at the start of every block.
    if (! detectorNeedsUpdate.load (std::memory_order_acquire))
        return;

    const double rate = pendingRate.load (std::memory_order_relaxed);
    const int clamped = juce::jlimit (2, maxChannels, pendingChannels.load (std::memory_order_relaxed));
    const int channels = juce::jmin (maxChannels, juce::jmax (clamped, raiseHighWater (clamped)));
    const int blockSize = juce::jmax (1, pendingBlockSize.load (std::memory_order_relaxed));

    detectorFilter.prepare ({ rate, (juce::uint32) blockSize, (juce::uint32) channels });
    detectorFilter.setType (juce::dsp::StateVariableTPTFilterType::highpass);
    // Taken from the working copy, so a cutoff chosen before this preparation carries over to the
    // newly prepared filter.
    detectorFilter.setCutoffFrequency (relaxed (wHpfFreq));

    // Room for 5 ms plus one sample, for example 241 samples at 48 kHz. Preparation and reset
    // empty the line, so samples still waiting in it are dropped.
    lookaheadDelay.setMaximumDelayInSamples ((int) (rate * 0.005) + 1);
    lookaheadDelay.prepare ({ rate, (juce::uint32) blockSize, (juce::uint32) channels });
    lookaheadDelay.reset();

    detectorChannels.store (channels, std::memory_order_release);
    detectorNeedsUpdate.store (false, std::memory_order_release);
}

void LumoraGateNode::cacheRawParameters()
{
    // Looks the pointers up once so that the audio code can read the values without a search by
    // name. Without an adapter all are null, and takeOverParameterChanges then leaves the working
    // copies alone.
    for (size_t i = 0; i < (size_t) numRaw; ++i)
        raw[i] = parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (*rawIds[i]) : nullptr;
}

void LumoraGateNode::recomputeCoefficients() noexcept
{
    // Callers make sure the rate is above zero. Attack, hold and release have to be in their
    // working copies before this runs.
    const float fs = (float) preparedSampleRate;
    // The envelope times are fixed: it rises almost at once, within 10 microseconds, and falls
    // over 5 ms, which bridges the zero crossings of the signal. The attack and release set by the
    // user act on the gain, not on this envelope.
    envelopeRiseCoeff.store (onePoleCoefficient (1.0e-5f, fs), std::memory_order_relaxed);
    envelopeFallCoeff.store (onePoleCoefficient (0.005f, fs), std::memory_order_relaxed);
    attackCoeff.store (onePoleCoefficient (relaxed (wAttack) * 0.001f, fs), std::memory_order_relaxed);
    releaseCoeff.store (onePoleCoefficient (relaxed (wRelease) * 0.001f, fs), std::memory_order_relaxed);
    // Milliseconds to whole samples, cut off and not rounded: 100 ms at 48 kHz is 4800.
    holdSamples.store ((int) (preparedSampleRate * (double) (relaxed (wHold) * 0.001f)), std::memory_order_relaxed);
}

void LumoraGateNode::updateLatencyFromLookahead() noexcept
{
    // The lookahead is the whole latency of the gate: 2 ms at 48 kHz gives 96 samples, and
    // anything shorter than one sample gives 0, which turns the delay off in applyGateDSP.
    latencySamples.store ((int) (preparedSampleRate * (double) (relaxed (wLookahead) * 0.001f)), std::memory_order_relaxed);
}

void LumoraGateNode::rearmDryDelay() noexcept
{
    dryDelay.setLatency (juce::jmax (getLatencySamples(), 0));
}

bool LumoraGateNode::prepareProcessing (double sampleRate, int blockSize)
{
    // Set before everything else, because the channel configuration, the latency and the
    // coefficients below all read it.
    preparedSampleRate = sampleRate;
    // Makes takeOverParameterChanges jump to new values until a block has been processed, so
    // playback does not begin with a ramp from old settings.
    hasProcessedBlock.store (false, std::memory_order_release);

    const int n = juce::jmax (channelCount, 1);
    updateChannelConfiguration (n, n);

    for (int ch = 0; ch < juce::jmin (n, maxChannels); ++ch)
        channelStates[(size_t) ch] = ChannelState {};

    // The windows are cleared to zeros, which matches their sum of zero; the running sum in
    // detectorLevel relies on the two agreeing.
    for (auto& window : rmsWindows)
        window = RmsWindow {};

    cacheRawParameters();

    float start[6] = { -80.0f, -80.0f, 0.01f, 0.0f, 1.0f, 0.0f };
    bool allPresent = true;

    for (int i = 0; i < 6; ++i)
        allPresent = allPresent && raw[(size_t) i] != nullptr;

    if (allPresent)
    {
        start[0] = clampThreshold (raw[rThreshold]->load());
        start[1] = clampRange (raw[rRange]->load());
        start[2] = clampAttack (raw[rAttack]->load());
        start[3] = clampHold (raw[rHold]->load());
        start[4] = clampRelease (raw[rRelease]->load());
        start[5] = clampHysteresis (raw[rHysteresis]->load());
        // The working copies have to hold these values before the latency and the coefficients are
        // computed further down.
        wThreshold.store (start[0], std::memory_order_relaxed);
        wRange.store (start[1], std::memory_order_relaxed);
        wAttack.store (start[2], std::memory_order_relaxed);
        wHold.store (start[3], std::memory_order_relaxed);
        wRelease.store (start[4], std::memory_order_relaxed);
        wHysteresis.store (start[5], std::memory_order_relaxed);
    }

    smoothedParams.prepare (sampleRate);
    EffectParameters::registerSmoothing (smoothedParams, Parameters::table, [&start] (const EffectParameters::Spec& spec)
    {
        // The smoothed three are the first, second and sixth of the start values.
        return &spec == &Parameters::thresholdSpec ? start[0] : &spec == &Parameters::rangeSpec ? start[1] : start[5];
    });
    // Handles are fetched after registration, since they refer to the entries that were just
    // registered. They replace the lookup by id in applyGateDSP.
    thresholdHandle = smoothedParams.handleFor (thresholdId);
    rangeHandle = smoothedParams.handleFor (rangeId);
    hysteresisHandle = smoothedParams.handleFor (hysteresisId);

    updateLatencyFromLookahead();

    const int maxDelay = (int) ((float) sampleRate * 0.005f) + 1;

    // A dry delay is needed only where there is a mix control to blend dry and wet. Its capacity
    // is worked out like that of the lookahead line, so both can hold the same delay.
    if (maxDelay >= 1 && hasMixParameter)
    {
        dryDelay.prepare (juce::jmax (channelCount, 2), maxDelay);
        rearmDryDelay();
    }
    else
    {
        dryDelay.setLatency (0);
    }

    requestDetectorPreparation (sampleRate, blockSize, channelCount);

    if (sampleRate > 0.0)
        recomputeCoefficients();

    return true;
}

//==============================================================================
void LumoraGateNode::takeOverParameterChanges() noexcept
{
    // Everything up to the sidechain switch is required, and one missing pointer leaves all
    // working copies untouched. Detection mode and key listen may be missing and then read as 0,
    // meaning peak detection and no listening.
    for (int i = 0; i <= rSidechain; ++i)
        if (raw[(size_t) i] == nullptr)
            return;

    std::array<float, numRaw> values {};

    for (int i = 0; i < numRaw; ++i)
        values[(size_t) i] = raw[(size_t) i] != nullptr ? raw[(size_t) i]->load (std::memory_order_relaxed) : 0.0f;

    // The applied values are limited, so the new ones are limited before the comparison. Otherwise
    // a raw value outside its range would look like a change in every block.
    values[rThreshold] = clampThreshold (values[rThreshold]);
    values[rRange] = clampRange (values[rRange]);
    values[rAttack] = clampAttack (values[rAttack]);
    values[rHold] = clampHold (values[rHold]);
    values[rRelease] = clampRelease (values[rRelease]);
    values[rHysteresis] = clampHysteresis (values[rHysteresis]);
    values[rHpfFreq] = clampHpf (values[rHpfFreq]);
    values[rLookahead] = clampLookahead (values[rLookahead]);

    const auto applied = workingValues();
    bool changed = false;

    for (int i = 0; i < numRaw; ++i)
    {
        // The last two entries are whole-number choices, where only a full step counts; the others
        // use a small tolerance for float noise.
        const float tolerance = i >= rDetectionMode ? 0.5f : 1.0e-6f;
        changed = changed || std::abs (values[(size_t) i] - applied[(size_t) i]) > tolerance;
    }

    // Leaves before the exponentials in recomputeCoefficients, so an unchanged block pays only for
    // reading and comparing.
    if (! changed)
        return;

    wThreshold.store (values[rThreshold], std::memory_order_relaxed);
    wRange.store (values[rRange], std::memory_order_relaxed);
    wAttack.store (values[rAttack], std::memory_order_relaxed);
    wHold.store (values[rHold], std::memory_order_relaxed);
    wRelease.store (values[rRelease], std::memory_order_relaxed);
    wHysteresis.store (values[rHysteresis], std::memory_order_relaxed);
    wStereoLink.store (values[rStereoLink] >= 0.5f, std::memory_order_relaxed);
    wHpfEnabled.store (values[rHpfEnabled] >= 0.5f, std::memory_order_relaxed);
    wSidechain.store (values[rSidechain] >= 0.5f, std::memory_order_relaxed);
    wKeyListen.store (values[rKeyListen] >= 0.5f, std::memory_order_relaxed);
    wDetectionMode.store (values[rDetectionMode] >= 0.5f ? 1 : 0, std::memory_order_relaxed);

    // Compared against the old working copies, so this must come before the two stores below. The
    // flags keep the filter and the delays from being touched when, say, only the threshold moved.
    const bool hpfChanged = std::abs (relaxed (wHpfFreq) - values[rHpfFreq]) > 1.0e-6f;
    const bool lookaheadChanged = std::abs (relaxed (wLookahead) - values[rLookahead]) > 1.0e-6f;

    if (hpfChanged)
        wHpfFreq.store (values[rHpfFreq], std::memory_order_relaxed);

    if (lookaheadChanged)
        wLookahead.store (values[rLookahead], std::memory_order_relaxed);

    // Before the first processed block nothing has been heard, so the smoothed values go straight
    // to their targets; after it they ramp to avoid clicks.
    const bool jump = ! hasProcessedBlock.load (std::memory_order_acquire);
    smoothedParams.setParameterValue (thresholdKey, relaxed (wThreshold), jump);
    smoothedParams.setParameterValue (rangeKey, relaxed (wRange), jump);
    smoothedParams.setParameterValue (hysteresisKey, relaxed (wHysteresis), jump);

    if (preparedSampleRate > 0.0)
        recomputeCoefficients();

    if (hpfChanged)
        detectorFilter.setCutoffFrequency (relaxed (wHpfFreq));

    if (lookaheadChanged && preparedSampleRate > 0.0)
    {
        updateLatencyFromLookahead();
        rearmDryDelay();
    }
}

std::array<float, LumoraGateNode::numRaw> LumoraGateNode::workingValues() const noexcept
{
    return { relaxed (wThreshold), relaxed (wRange), relaxed (wAttack), relaxed (wHold), relaxed (wRelease),
             relaxed (wHysteresis), relaxed (wStereoLink) ? 1.0f : 0.0f, relaxed (wHpfEnabled) ? 1.0f : 0.0f,
             relaxed (wHpfFreq), relaxed (wLookahead), relaxed (wSidechain) ? 1.0f : 0.0f,
             (float) wDetectionMode.load (std::memory_order_relaxed), relaxed (wKeyListen) ? 1.0f : 0.0f };
}

float LumoraGateNode::detectorLevel (int channel, float sample, bool hpfOn, bool rms, int filteredChannels) noexcept
{
    // The filter keeps state for each channel, so a sample may pass through it only once per frame
    // and only on a channel it was prepared for.
    if (hpfOn && channel < filteredChannels)
        sample = detectorFilter.processSample (channel, sample);

    if (! rms)
        return std::abs (sample);

    // A finite sample above about 1.8e19 squares to infinity in float; the
    // level becomes infinite and the envelope's next step (infinity minus
    // infinity) leaves a NaN in it for good. Levels are therefore measured up
    // to +40 dBFS, far above the highest threshold (0 dB), where a louder sample
    // makes no difference to the gate; this also keeps every square small next
    // to the double-precision running sum.
    auto& window = rmsWindows[(size_t) channel];
    const float limited = std::min (std::abs (sample), rmsSampleCeiling);
    const float square = limited * limited;
    // Running sum: the oldest square leaves and the newest enters, so the cost does not depend on
    // the window length. Rounding could push the sum slightly below zero, where the square root
    // would give NaN, hence the lower limit of 0.
    window.sum = juce::jmax (0.0, window.sum - (double) window.squares[(size_t) window.writeIndex] + (double) square);
    window.squares[(size_t) window.writeIndex] = square;
    window.writeIndex = (window.writeIndex + 1) % rmsWindowLength;
    // Divides by the full length even while the window is still filling after a reset. A steady
    // level of 1.0 therefore reads 0.5 after a quarter of the window and 1.0 once it is full.
    return (float) std::sqrt (window.sum / (double) rmsWindowLength);
}

// Advances one gate by one frame: follows the level, decides between open and closed, then moves
// the gain towards that decision. It must run exactly once per frame for each state, because the
// hold counter and both one-pole filters count in samples.
void LumoraGateNode::runGateStep (ChannelState& state, float level, float openLevel, float closeLevel) noexcept
{
    const float coeff = level > state.envelope ? relaxed (envelopeRiseCoeff) : relaxed (envelopeFallCoeff);
    state.envelope += (level - state.envelope) * coeff;

    if (state.envelope < denormalFloor)
        state.envelope = 0.0f;

    float target;

    // Reaching the open level opens the gate from any state and refills the hold time.
    if (state.envelope >= openLevel)
    {
        state.open = true;
        state.hold = holdSamples.load (std::memory_order_relaxed);
        target = 1.0f;
    }
    else if (state.envelope >= closeLevel && state.open)
    {
        // Hysteresis: between the two levels an open gate stays open, but a closed one does not
        // open. With a threshold of -40 dB and 6 dB of hysteresis the gate opens at 0.01 and
        // begins to let go below about 0.005.
        state.hold = holdSamples.load (std::memory_order_relaxed);
        target = 1.0f;
    }
    else if (state.hold > 0)
    {
        // Counts down while the envelope is below the close level. The open flag stays set, so a
        // rise back above the close level is enough to refill the counter. With 3 samples of hold,
        // three more frames aim at 1 and the fourth starts the release.
        --state.hold;
        target = 1.0f;
    }
    else
    {
        state.open = false;
        target = 0.0f;
    }

    // The attack time applies while the gain climbs towards 1, the release time while it drops
    // towards 0. Since the gain moves from where it stands, reopening in the middle of a release
    // makes no jump.
    const float gainCoeff = target > state.gain ? relaxed (attackCoeff) : relaxed (releaseCoeff);
    state.gain += (target - state.gain) * gainCoeff;

    if (state.gain < denormalFloor)
        state.gain = 0.0f;
}

void LumoraGateNode::applyGateDSP (juce::dsp::AudioBlock<float> block, const juce::dsp::AudioBlock<const float>* sidechain) noexcept
{
    const int numChannels = juce::jmin ((int) block.getNumChannels(), maxChannels);
    const int numFrames = (int) block.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
        return;

    updateDetectorIfNeeded();

    // Covers a block with more channels than the detector is prepared for, so the filter and delay
    // are not indexed past their channels. The values after the colons serve when no preparation
    // has given a rate or block size.
    if (detectorChannels.load (std::memory_order_acquire) < numChannels)
    {
        requestDetectorPreparation (preparedSampleRate > 0.0 ? preparedSampleRate : 44100.0,
                                    preparedBlockSize > 0 ? preparedBlockSize : numFrames, numChannels);
        updateDetectorIfNeeded();
    }

    // Follows the detector update on purpose: a new cutoff has to be set on the filter as it is
    // now prepared.
    takeOverParameterChanges();

    smoothedParams.takeOverAllPending();
    // One smoothed value serves the whole block; the rest of the ramp is skipped at the end of
    // this method.
    const float thresholdDb = smoothedParams.getNextSmoothedValue (thresholdHandle);
    const float rangeDb = smoothedParams.getNextSmoothedValue (rangeHandle);
    const float hysteresisDb = smoothedParams.getNextSmoothedValue (hysteresisHandle);

    const float openLevel = decibelsToLinear (thresholdDb);
    const float closeLevel = decibelsToLinear (thresholdDb - hysteresisDb);
    // The gain of a fully closed gate. A range of -20 dB leaves 0.1 of the signal, and a range of
    // -100 dB or less would leave nothing.
    const float floorGain = decibelsToLinear (rangeDb);

    const bool hasKey = sidechain != nullptr && sidechain->getNumChannels() > 0 && sidechain->getNumSamples() > 0;
    const int keyChannels = hasKey ? (int) sidechain->getNumChannels() : 0;
    const int keyFrames = hasKey ? (int) sidechain->getNumSamples() : 0;
    const int filtered = juce::jmin (detectorChannels.load (std::memory_order_acquire), numChannels);
    const bool linked = relaxed (wStereoLink);
    const bool hpfOn = relaxed (wHpfEnabled);
    const bool rms = wDetectionMode.load (std::memory_order_relaxed) == 1;
    const int latency = getLatencySamples();

    auto keySample = [&] (int ch, int frame) noexcept
    {
        // A key shorter than the block counts as silence from its end on, so the gate then closes
        // by its hold and release.
        return frame < keyFrames ? sidechain->getSample (ch, frame) : 0.0f;
    };

    float reductionSum = 0.0f;
    float stateSum = 0.0f;

    // Sends the detector signal to the output in place of the gated audio, including the high-pass
    // when it is on. With neither a key nor the high-pass, that signal is the input itself and the
    // block is left as it is.
    if (relaxed (wKeyListen))
    {
        if (hasKey || hpfOn)
        {
            for (int i = 0; i < numFrames; ++i)
            {
                for (int ch = 0; ch < numChannels; ++ch)
                {
                    // A channel the key does not have falls back to the main signal.
                    float s = hasKey && ch < keyChannels ? keySample (ch, i) : block.getSample (ch, i);

                    if (hpfOn && ch < filtered)
                        s = detectorFilter.processSample (ch, s);

                    block.setSample (ch, i, s);
                }
            }
        }

        currentGainReductionDb.store (0.0f, std::memory_order_relaxed);
        gateState.store (1.0f, std::memory_order_relaxed);
    }
    else
    {
        auto outputSample = [&] (int ch, int frame, float g) noexcept
        {
            float s = block.getSample (ch, frame);

            // The level is measured on the undelayed sample and the gain applied to the delayed
            // one, so the gate begins to open before the sound that opened it comes out. At 96
            // samples of latency it has 2 ms of head start at 48 kHz.
            if (latency >= 1 && ch < filtered)
            {
                lookaheadDelay.pushSample (ch, s);
                s = lookaheadDelay.popSample (ch, (float) latency);
            }

            block.setSample (ch, frame, g * s);
        };

        // The floor of -100 dB keeps a gain of 0, whose logarithm is minus infinity, from ruining
        // the average.
        auto toDb = [] (float g) noexcept { return g > 0.0f ? juce::jmax (20.0f * std::log10 (g), -100.0f) : -100.0f; };

        if (linked)
        {
            // With a key, only channels that both signals have are examined; the resulting gain
            // still goes to every main channel.
            const int examined = hasKey ? juce::jmin (keyChannels, numChannels) : numChannels;
            // Linked channels share the first state and get the same gain, so the stereo image
            // does not shift when one side is louder.
            auto& state = channelStates[0];

            for (int i = 0; i < numFrames; ++i)
            {
                float level = 0.0f;

                for (int ch = 0; ch < examined; ++ch)
                {
                    const float s = hasKey ? keySample (ch, i) : block.getSample (ch, i);
                    // The loudest channel decides. All examined channels are measured before
                    // outputSample overwrites this frame, since without a key they are read from
                    // the same block.
                    level = juce::jmax (level, detectorLevel (ch, s, hpfOn, rms, filtered));
                }

                runGateStep (state, level, openLevel, closeLevel);
                // Maps the gate gain from 0 to 1 onto the span from the floor to 1. With a floor
                // of 0.1 and the gate half open, this gives 0.1 + 0.9 * 0.5 = 0.55.
                const float g = floorGain + (1.0f - floorGain) * state.gain;

                for (int ch = 0; ch < numChannels; ++ch)
                    outputSample (ch, i, g);

                reductionSum += toDb (g);
                stateSum += state.gain;
            }
        }
        else
        {
            for (int i = 0; i < numFrames; ++i)
            {
                float frameReduction = 0.0f;
                float frameState = 0.0f;

                for (int ch = 0; ch < numChannels; ++ch)
                {
                    // Each channel follows its own key channel, or itself where the key has no
                    // such channel.
                    const float s = hasKey && ch < keyChannels ? keySample (ch, i) : block.getSample (ch, i);
                    const float level = detectorLevel (ch, s, hpfOn, rms, filtered);
                    auto& state = channelStates[(size_t) ch];
                    runGateStep (state, level, openLevel, closeLevel);
                    const float g = floorGain + (1.0f - floorGain) * state.gain;
                    outputSample (ch, i, g);
                    frameReduction += toDb (g);
                    frameState += state.gain;
                }

                // Averaged over the channels first, so the displayed value does not grow with the
                // channel count.
                reductionSum += frameReduction / (float) numChannels;
                stateSum += frameState / (float) numChannels;
            }
        }

        // The average is taken over decibel values, not over the gains: half a block at 0 dB and
        // half at -80 dB shows -40 dB.
        currentGainReductionDb.store (reductionSum / (float) numFrames, std::memory_order_relaxed);
        gateState.store (stateSum / (float) numFrames, std::memory_order_relaxed);
    }

    if (numFrames >= 2)
    {
        smoothedParams.takeOverAllPending();

        for (auto handle : { thresholdHandle, rangeHandle, hysteresisHandle })
            smoothedParams.skip (handle, numFrames - 1);
    }
}

//==============================================================================
void LumoraGateNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    processAudioBufferWithSidechain (buffer, nullptr);
}

void LumoraGateNode::processAudioBufferWithSidechain (juce::AudioBuffer<float>& main, const juce::AudioBuffer<float>* sidechain) noexcept
{
    juce::ScopedNoDenormals noDenormals;

    // Without preparation the buffer is left unchanged.
    if (! isProcessingPrepared() || main.getNumChannels() == 0 || main.getNumSamples() == 0)
        return;

    const int channels = juce::jmin (main.getNumChannels(), maxChannels);
    // Views the caller's memory, so the gate works in place; channels beyond maxChannels are not
    // touched.
    juce::dsp::AudioBlock<float> view (main.getArrayOfWritePointers(), (size_t) channels, (size_t) main.getNumSamples());

    if (sidechain != nullptr && sidechain->getNumChannels() > 0 && sidechain->getNumSamples() > 0)
    {
        const int keyChannels = juce::jmin (sidechain->getNumChannels(), maxChannels);
        // The key is cut to the length of the main signal; a shorter one is allowed and padded
        // with silence in applyGateDSP.
        const int keyFrames = juce::jmin (main.getNumSamples(), sidechain->getNumSamples());
        juce::dsp::AudioBlock<const float> key (sidechain->getArrayOfReadPointers(), (size_t) keyChannels, (size_t) keyFrames);
        applyGateDSP (view, &key);
    }
    else
    {
        applyGateDSP (view, nullptr);
    }

    hasProcessedBlock.store (true, std::memory_order_release);
}

void LumoraGateNode::process (lumora::graph::Node::ProcessContext& context)
{
    juce::ScopedNoDenormals noDenormals;
    updateDetectorIfNeeded();

    auto& output = context.buffers.audio;
    const InputSnapshotReader reader (*this);
    const auto& inputs = reader.get();

    if (! inputs.empty())
    {
        auto* first = inputs.front();

        // The first input is the main signal. If it has nothing ready, the output is cleared so
        // that old buffer contents are not played.
        if (first == nullptr || ! first->hasProcessed())
        {
            output.clear();
            // Even a silent block counts as processed, so parameter changes after it ramp and do
            // not jump.
            hasProcessedBlock.store (true, std::memory_order_release);
            return;
        }

        lumora::graph::copyOverlap (first->getProcessedOutput().audio, output);
    }

    const int numChannels = (int) output.getNumChannels();
    const int numFrames = (int) output.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
    {
        hasProcessedBlock.store (true, std::memory_order_release);
        return;
    }

    auto view = output.getSubsetChannelBlock (0, (size_t) juce::jmin (numChannels, maxChannels));

    juce::dsp::AudioBlock<const float> keyView;
    bool hasKey = false;
    const auto source = getSidechainNodeId();

    // Searches the inputs for the node whose id was chosen as source, which may also be the first
    // input. Without a match the gate listens to the main signal.
    if (relaxed (wSidechain) && source != 0)
    {
        for (auto* input : inputs)
        {
            if (input == nullptr || ! input->hasProcessed() || input->getNodeProperties().nodeID != (size_t) source)
                continue;

            auto keyAudio = input->getProcessedOutput().audio;

            if (keyAudio.getNumChannels() > 0 && keyAudio.getNumSamples() > 0)
            {
                keyView = juce::dsp::AudioBlock<const float> (keyAudio)
                              .getSubsetChannelBlock (0, juce::jmin (keyAudio.getNumChannels(), (size_t) maxChannels))
                              .getSubBlock (0, juce::jmin (keyAudio.getNumSamples(), (size_t) numFrames));
                hasKey = true;
            }

            // Ids identify one node, so the search ends at the first match even if that node
            // delivered no audio.
            break;
        }
    }

    // Has to precede the query, so that a pending bypass change takes effect in this block.
    applyPendingBypassChanges();
    const bool bypassedNow = isBypassed();

    // The stage may call the lambda for a part of the block, so the key is cut to the same frames;
    // otherwise the detector would hear the key's beginning again in a later part.
    NodeDryWet::run (output, bypassedNow, NodeMixState { mixValue, mixSmoother, dryBuffer, dryDelay, true, false },
                     [&] (const lumora::graph::AudioView& part, int firstFrame)
                     {
                         const auto partKey = lumora::graph::subView (keyView, (size_t) firstFrame, part.getNumSamples());
                         applyGateDSP (lumora::graph::channelSubView (part, view.getNumChannels()), hasKey ? &partKey : nullptr);
                     });

    if (bypassedNow)
        onBypassedProcess();

    hasProcessedBlock.store (true, std::memory_order_release);
}

//==============================================================================
void LumoraGateNode::flushPendingParameterChangesForRender()
{
    // Comes first, because onParametersUpdatedForRender reads detection mode and key listen
    // through these pointers.
    cacheRawParameters();
    applyPendingBypassChanges();
    onParametersUpdatedForRender();
}

void LumoraGateNode::onParametersUpdatedForRender()
{
    if (parameterAdapter == nullptr)
        return;

    // Copies the values without the comparison made in takeOverParameterChanges, so the next block
    // finds the copies already up to date.
    wThreshold.store (getThreshold(), std::memory_order_relaxed);
    wRange.store (getRange(), std::memory_order_relaxed);
    wAttack.store (getAttack(), std::memory_order_relaxed);
    wHold.store (getHold(), std::memory_order_relaxed);
    wRelease.store (getRelease(), std::memory_order_relaxed);
    wHysteresis.store (getHysteresis(), std::memory_order_relaxed);
    wHpfFreq.store (getDetectorHpfFreq(), std::memory_order_relaxed);
    wLookahead.store (getLookahead(), std::memory_order_relaxed);
    wStereoLink.store (getStereoLink(), std::memory_order_relaxed);
    wHpfEnabled.store (getDetectorHpfEnabled(), std::memory_order_relaxed);
    wSidechain.store (getSidechainEnabled(), std::memory_order_relaxed);

    if (raw[rDetectionMode] != nullptr)
        wDetectionMode.store ((int) raw[rDetectionMode]->load(), std::memory_order_relaxed);

    if (raw[rKeyListen] != nullptr)
        wKeyListen.store (raw[rKeyListen]->load() >= 0.5f, std::memory_order_relaxed);

    detectorFilter.setCutoffFrequency (relaxed (wHpfFreq));

    if (preparedSampleRate > 0.0)
        updateLatencyFromLookahead();

    // The last argument makes the smoothed values jump, so a render starts on its exact settings
    // and not on a ramp left from earlier playback.
    smoothedParams.setParameterValue (thresholdKey, relaxed (wThreshold), true);
    smoothedParams.setParameterValue (rangeKey, relaxed (wRange), true);
    smoothedParams.setParameterValue (hysteresisKey, relaxed (wHysteresis), true);

    // Last, since the coefficients are derived from the attack, hold and release stored above.
    if (preparedSampleRate > 0.0)
        recomputeCoefficients();
}
} // namespace LumoraNodes
