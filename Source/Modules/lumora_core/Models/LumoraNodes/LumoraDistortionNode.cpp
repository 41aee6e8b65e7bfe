/*
 * Runs a six-mode distortion on the audio thread and blends it with a delayed dry signal. Each
 * block passes through runLockedSignalChain in a fixed order: sanitising, subsonic highpass, pre
 * gain, shaper, post gain, tone lowpass, DC blocker, clipping and meters. The setters write
 * parameters, which the chain picks up through cached pointers and smoothers. signalChainLock
 * keeps the chain and the preparing or resetting code out of each other's filter and shaper state.
 * Preparation posts filter settings and DC coefficients for a later block to take over, while the
 * chain posts oversampler rebuilds to the message thread.
 */
#include "lumora_core/Models/LumoraNodes/LumoraDistortionNode.h"

#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"

#include <chrono>
#include <optional>
#include <cmath>
#include <thread>

namespace LumoraDSP::DistortionAlgorithms
{
// Level correction applied to the shaper's output. A mode outside 0 to 5 gets unity, which also
// keeps the table from being read out of range. Table entries are held between 0.1 and 1, so the
// factor can lower the level but not raise it.
float makeupFor (int mode) noexcept
{
    if (mode < 0 || mode > 5)
        return 1.0f;

    return juce::jlimit (0.1f, 1.0f, K_MODE_MAKEUP[mode]);
}
} // namespace LumoraDSP::DistortionAlgorithms

namespace LumoraNodes
{
namespace
{
using Quality = LumoraDSP::OversamplingQuality;
namespace EP = EffectParameters;
namespace Parameters = DistortionParameters;

// These strings live as long as the program: parameterIds below stores their addresses, and
// lookups by id need not construct a string each time.
const juce::String driveId (Parameters::drive);
const juce::String modeId (Parameters::mode);
const juce::String bitDepthId (Parameters::bitDepth);
const juce::String rateReductionId (Parameters::sampleRateReduction);
const juce::String oversamplingId (Parameters::oversamplingQuality);
const juce::String preGainId (Parameters::preGain);
const juce::String postGainId (Parameters::postGain);
const juce::String toneId (Parameters::tone);
const juce::String tubeAsymmetryId (Parameters::tubeAsymmetry);
const juce::String tubeHarmonicsId (Parameters::tubeHarmonics);
const juce::String dcBlockingId (Parameters::dcBlockingEnabled);
const juce::String mixId (ParameterIds::mix);

// Indexed by ParamIndex: cacheParameterPointers stores the pointer for entry i in slot i, and
// raw() reads that slot. The order here must therefore match the enumeration, or one parameter
// would be read as another.
const juce::String* const parameterIds[] = { &driveId, &modeId, &bitDepthId, &rateReductionId, &oversamplingId, &preGainId,
                                             &postGainId, &toneId, &tubeAsymmetryId, &tubeHarmonicsId, &dcBlockingId, &mixId };

// Used as the resonance of both state variable filters; this Q gives a second-order Butterworth
// response, flat up to the cutoff with no peak.
constexpr float inverseSqrt2 = 0.70710677f;
constexpr float minDrive = Parameters::driveAmount.minimum;
constexpr float maxDrive = Parameters::driveAmount.maximum;
constexpr float defaultDrive = Parameters::driveAmount.defaultValue;
constexpr float defaultTone = Parameters::toneCutoff.defaultValue;
/** The tone filter's lowest cutoff, and the change below which its
    coefficients are kept. */
constexpr float minToneCutoff = 20.0f;
constexpr float toneCutoffTolerance = 0.01f;
/** Added to every input sample: keeps the recursive filters out of denormal range. */
constexpr float denormalGuard = 1.0e-15f;
/** The bitcrusher's hold rate runs from e^10.001 = 22050 Hz down by a factor of
    e^4.7028 = 110.25, to 200 Hz. */
constexpr double lnOfHighestHoldRate = 10.001067880874992;
constexpr double lnOfHoldRateSpan = 4.702750514326955;
constexpr float halfPi = 1.5707964f;
constexpr float lnOf160 = 5.0751739f;

float clampDrive (float v) noexcept { return Parameters::driveAmount.limit (v); }
float clampGainDb (float v) noexcept { return Parameters::gain.limit (v); }
float clampTone (float v) noexcept { return Parameters::toneCutoff.limit (v); }
float clampBits (float v) noexcept { return Parameters::bits.limit (v); }
float clampUnit (float v) noexcept { return juce::jlimit (0.0f, 1.0f, v); }

int roundMode (float value) noexcept
{
    return juce::jlimit (0, 5, (int) std::nearbyint (value));
}

// Decibels to a linear factor: -6 dB gives about 0.501. At -100 dB and below the result is exactly
// 0 instead of a tiny remainder, and a NaN also ends up there because the comparison fails.
float gainFactor (float dB) noexcept
{
    return dB > -100.0f ? std::pow (10.0f, dB / 20.0f) : 0.0f;
}

// Integral of the hard clipper: z*z/2 inside ±1 and |z| - 0.5 outside. Both pieces give 0.5 at |z|
// = 1, so the quotient formed in shapeOne has no jump there.
float hardClipAntiderivative (float z) noexcept
{
    const float a = std::abs (z);
    return a <= 1.0f ? 0.5f * z * z : a - 0.5f;
}

// Integral of sin(halfPi * z), the folding curve. shapeOne must use the same curve in its direct
// and midpoint cases, otherwise those samples would not match the quotient.
float foldAntiderivative (float z) noexcept
{
    return -std::cos (halfPi * z) / halfPi;
}

// Last check on a shaped sample: a NaN or infinity let through here would stay in the recursive
// filters that follow the shaper.
float finiteOrZero (float v) noexcept
{
    return std::isfinite (v) ? v : 0.0f;
}

/** Meters show silence rather than a negative or non-finite reading. */
void publishMeter (std::atomic<float>& meter, float value) noexcept
{
    meter.store (std::isfinite (value) && value > 0.0f ? value : 0.0f, std::memory_order_release);
}
} // namespace

// Indexed by the mode number, so the rows must stay in the order of the DistortionMode values and
// of the cases in shapeOne. The quality is what Auto resolves to; a mode with None there is shaped
// at the base rate even when a fixed quality is chosen.
const LumoraDistortionNode::ModeDescriptor LumoraDistortionNode::kModeDescriptors[6] = {
    { DistortionMode::SoftClip, "Soft Clip", Quality::X4, true, false, false },
    { DistortionMode::HardClip, "Hard Clip", Quality::X8, false, false, false },
    { DistortionMode::Foldback, "Foldback", Quality::X8, false, false, false },
    { DistortionMode::Bitcrusher, "Bitcrusher", Quality::None, false, true, false },
    { DistortionMode::Rectifier, "Rectifier", Quality::X4, false, false, true },
    { DistortionMode::Sine, "Sine", Quality::X4, false, false, false },
};

//==============================================================================
LumoraDistortionNode::LumoraDistortionNode (unsigned int nodeIdToUse, DistortionMode mode, float drive)
    : LumoraAudioNode (nodeIdToUse, "Distortion", createDistortionParameterLayout(), true)
{
    SpectrumDataProvider::prepareStorage (2, workCapacity);

    // Resolved once here, so that the audio side can address the smoothers by integer key and not
    // by string.
    driveKey = SmoothedParameterManager::keyFor (driveId);
    toneKey = SmoothedParameterManager::keyFor (toneId);
    tubeAsymmetryKey = SmoothedParameterManager::keyFor (tubeAsymmetryId);
    tubeHarmonicsKey = SmoothedParameterManager::keyFor (tubeHarmonicsId);

    // A provisional setup, so the filters are usable before prepareProcessing has supplied the
    // real rate and block size.
    const juce::dsp::ProcessSpec constructionSpec { 48000.0, 512, (juce::uint32) maxChannels };
    toneFilter.setType (juce::dsp::StateVariableTPTFilterType::lowpass);
    toneFilter.setCutoffFrequency (defaultTone);
    toneFilter.setResonance (inverseSqrt2);
    toneFilter.prepare (constructionSpec);
    subsonicFilter.setType (juce::dsp::StateVariableTPTFilterType::highpass);
    subsonicFilter.setCutoffFrequency (30.0f);
    subsonicFilter.setResonance (inverseSqrt2);
    subsonicFilter.prepare (constructionSpec);
    raiseHighWater (maxChannels);

    // Pass-through coefficients (b0 = 1, the rest 0) until designDcCoefficients has run. They are
    // allocated in second-order form so that takeOverDcCoefficients can later overwrite the values
    // in place, without allocating on the audio thread.
    dcCoefficientsA = new juce::dsp::IIR::Coefficients<float> (1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    dcCoefficientsB = new juce::dsp::IIR::Coefficients<float> (1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f);

    for (int ch = 0; ch < maxChannels; ++ch)
    {
        // Every channel points at the same coefficient object, so one write retunes all of them.
        // reset() comes after the assignment because the filter sizes its state from the order of
        // its coefficients.
        dcStageA[(size_t) ch].coefficients = dcCoefficientsA;
        dcStageB[(size_t) ch].coefficients = dcCoefficientsB;
        dcStageA[(size_t) ch].reset();
        dcStageB[(size_t) ch].reset();
    }

    // Work storage is sized once, here. Longer blocks are not refused: the input copy is cut short
    // and the parameter arrays repeat their last entry.
    inputCopyBuffer.setSize (maxChannels, workCapacity);
    driveValues.assign ((size_t) workCapacity, defaultDrive);
    asymmetryValues.assign ((size_t) workCapacity, 0.0f);
    harmonicsValues.assign ((size_t) workCapacity, 0.0f);
    baseRateDelay.prepare (maxChannels, LumoraDSP::OversamplingManager::minimumCapacity);

    // The default tone has to be written before the mode: setDistortionMode opens the tone to
    // MAX_TONE when it enters the bitcrusher with the default tone, and writing the default
    // afterwards would undo that.
    writeParameter (toneId, defaultTone);
    setDistortionMode (mode);
    writeParameter (driveId, clampDrive (drive));
    writeParameter (preGainId, 0.0f);
    writeParameter (postGainId, 0.0f);
    writeParameter (tubeAsymmetryId, 0.0f);
    writeParameter (tubeHarmonicsId, 0.0f);

    presetManager = std::make_unique<LumoraDSP::DistortionPresetManager>();
}

// The flag is set and the pending rebuild cancelled under the message thread lock, so that no
// rebuild callback is running at that moment. performOversamplerRebuild checks the flag first, so
// a late call returns without touching the oversampler.
LumoraDistortionNode::~LumoraDistortionNode()
{
    {
        lumora::message_loop::ScopedMessageThreadLock lock (lumora::message_loop::Interruptibility::NonInterruptible);
        auto* manager = juce::MessageManager::getInstanceWithoutCreating();

        if (manager != nullptr && ! manager->isThisTheMessageThread() && ! lock.lockWasGained())
            lumora_logCurrentAssertion (__FILE__, __LINE__);

        shuttingDown.store (true, std::memory_order_release);
        rebuildInvoker.cancelPendingUpdate();
    }

    presetManager.reset();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraDistortionNode::createDistortionParameterLayout()
{
    // The core's generator: the tone keeps its whole-hertz step on the node too.
    return EP::makeCoreLayout (Parameters::layout);
}

juce::StringArray LumoraDistortionNode::getModeNames()
{
    return juce::StringArray::fromTokens (EP::entry (Parameters::table, Parameters::mode).choices, "|", {});
}

juce::String LumoraDistortionNode::getDistortionModeName (int mode)
{
    return mode >= 0 && mode <= 5 ? juce::String (kModeDescriptors[mode].name) : juce::String ("Unknown");
}

juce::String LumoraDistortionNode::getOversamplingQualityName (int quality)
{
    switch (quality)
    {
        case 1: return "2x";
        case 2: return "4x";
        case 3: return "8x";
        case 4: return "Auto";
        default: return "None";
    }
}

//==============================================================================
float LumoraDistortionNode::readParameter (const juce::String& id) const
{
    // Without an adapter this reads as 0, which most getters then clamp into their own range;
    // getDrive, for example, returns clampDrive (0).
    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (id) : 0.0f;
}

void LumoraDistortionNode::writeParameter (const juce::String& id, float value)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (id, value);
}

// The audio side's read: a relaxed load through the cached pointer, with no lookup by name. The
// value is not clamped, so callers limit it themselves; the fallback applies when the parameter
// has no pointer.
float LumoraDistortionNode::raw (ParamIndex index, float fallback) const noexcept
{
    const auto* p = parameterPointers[(size_t) index];
    return p != nullptr ? p->load (std::memory_order_relaxed) : fallback;
}

void LumoraDistortionNode::setDistortionMode (DistortionMode newMode)
{
    // Has to be read before the new mode is written, or entering and leaving the bitcrusher could
    // not be told apart.
    const int previous = (int) std::nearbyint (readParameter (modeId));
    writeParameter (modeId, (float) (int) newMode);
    const float tone = clampTone (readParameter (toneId));
    const bool toCrusher = newMode == DistortionMode::Bitcrusher;
    const bool fromCrusher = previous == (int) DistortionMode::Bitcrusher;

    if (toCrusher && ! fromCrusher)
    {
        if (std::abs (tone - defaultTone) < 0.5f)
            writeParameter (toneId, MAX_TONE);
    }
    else if (! toCrusher && fromCrusher)
    {
        if (std::abs (tone - MAX_TONE) < 0.5f)
            writeParameter (toneId, defaultTone);
    }
}

DistortionMode LumoraDistortionNode::getDistortionMode() const { return (DistortionMode) roundMode (readParameter (modeId)); }
void LumoraDistortionNode::setDrive (float drive)        { writeParameter (driveId, clampDrive (drive)); }
float LumoraDistortionNode::getDrive() const             { return clampDrive (readParameter (driveId)); }
void LumoraDistortionNode::setPreGain (float dB)         { writeParameter (preGainId, clampGainDb (dB)); }
float LumoraDistortionNode::getPreGain() const           { return clampGainDb (readParameter (preGainId)); }
void LumoraDistortionNode::setPostGain (float dB)        { writeParameter (postGainId, clampGainDb (dB)); }
float LumoraDistortionNode::getPostGain() const          { return clampGainDb (readParameter (postGainId)); }
void LumoraDistortionNode::setTone (float hz)            { writeParameter (toneId, clampTone (hz)); }
float LumoraDistortionNode::getTone() const              { return clampTone (readParameter (toneId)); }
void LumoraDistortionNode::setTubeAsymmetry (float v)    { writeParameter (tubeAsymmetryId, clampUnit (v)); }
float LumoraDistortionNode::getTubeAsymmetry() const     { return clampUnit (readParameter (tubeAsymmetryId)); }
void LumoraDistortionNode::setTubeHarmonics (float v)    { writeParameter (tubeHarmonicsId, clampUnit (v)); }
float LumoraDistortionNode::getTubeHarmonics() const     { return clampUnit (readParameter (tubeHarmonicsId)); }
void LumoraDistortionNode::setBitDepth (float bits)      { writeParameter (bitDepthId, clampBits (bits)); }
float LumoraDistortionNode::getBitDepth() const          { return clampBits (readParameter (bitDepthId)); }
void LumoraDistortionNode::setSampleRateReduction (float v) { writeParameter (rateReductionId, clampUnit (v)); }
float LumoraDistortionNode::getSampleRateReduction() const { return clampUnit (readParameter (rateReductionId)); }
void LumoraDistortionNode::setOversamplingQuality (Quality quality) { writeParameter (oversamplingId, (float) (int) quality); }
void LumoraDistortionNode::setDCBlockingEnabled (bool enabled) { writeParameter (dcBlockingId, enabled ? 1.0f : 0.0f); }
void LumoraDistortionNode::setMix (float mix)            { writeParameter (mixId, mix); }

Quality LumoraDistortionNode::getOversamplingQuality() const
{
    return (Quality) juce::jlimit (0, 4, (int) std::nearbyint (readParameter (oversamplingId)));
}

// A missing pointer counts as enabled, the same choice runDcBlocker makes for the audio.
bool LumoraDistortionNode::isDCBlockingEnabled() const
{
    const auto* p = parameterPointers[pDcBlocking];
    return p == nullptr || p->load() > 0.5f;
}

// Maps travel 0..1 evenly on a log scale from 100 Hz to 16000 Hz: 0 gives 100, 0.5 gives 100 *
// sqrt (160), about 1265 Hz, and 1 gives 16000. Travel outside that range is held at the ends, and
// a NaN falls to 100 Hz.
void LumoraDistortionNode::setToneMusical (float travel)
{
    const float tone = travel >= 0.0f ? 100.0f * std::pow (160.0f, juce::jmin (travel, 1.0f)) : 100.0f;
    writeParameter (toneId, clampTone (tone));
}

// Inverse of setToneMusical: ln (t / 100) / ln 160, so 1265 Hz comes back as about 0.5. Tones
// below 100 Hz lie outside the travel and all report 0, so such a tone does not survive a round
// trip.
float LumoraDistortionNode::getToneMusical() const
{
    const float t = juce::jmin (readParameter (toneId), MAX_TONE);

    if (t < 100.0f)
        return 0.0f;

    return clampUnit (std::log (t / 100.0f) / lnOf160);
}

// Turns Auto into the quality listed for the mode, so callers compare and prepare a concrete one.
// Auto in Foldback gives 8x and in Bitcrusher none; a fixed quality is returned unchanged,
// whatever the mode.
int LumoraDistortionNode::effectiveQualityFor (float qualityValue, float modeValue) const noexcept
{
    const int quality = juce::jlimit (0, 4, (int) std::nearbyint (qualityValue));

    if (quality == (int) Quality::Auto)
        return (int) kModeDescriptors[roundMode (modeValue)].autoOversampling;

    return quality;
}

Quality LumoraDistortionNode::getEffectiveOversamplingQuality() const
{
    return (Quality) effectiveQualityFor (readParameter (oversamplingId), readParameter (modeId));
}

// A dry/wet blend needs the oversampler to delay all frequencies alike, otherwise the dry signal,
// delayed by one fixed latency, would not line up with the wet one. At a mix of 0.5 this is true;
// from 0.999 upwards hardly any dry signal is left and it is false.
bool LumoraDistortionNode::wantsLinearPhase() const noexcept
{
    if (! hasMixParameter)
        return false;

    const float mix = raw (pMix, 1.0f);
    return mix < 0.0f || juce::jmin (mix, 1.0f) < 0.999f;
}

// Fills the table that raw() reads. Without an adapter every slot becomes null, and the readers
// then use their fallbacks.
void LumoraDistortionNode::cacheParameterPointers()
{
    for (size_t i = 0; i < (size_t) numParams; ++i)
        parameterPointers[i] = parameterAdapter != nullptr ? parameterAdapter->valueTreeState.getRawParameterValue (*parameterIds[i]) : nullptr;
}

// Publishes drive and tone as their smoothing targets, not the gliding values, so the display
// shows the setting at once. Both read 0 until their smoothers are registered. Runs at the end of
// each processed block and when parameters are flushed for a render.
void LumoraDistortionNode::updateUIParameterSnapshot() const
{
    uiSnapshot.drive.store (smoothedParams.hasParameter (driveKey) ? smoothedParams.getTargetValue (driveKey) : 0.0f, std::memory_order_release);
    uiSnapshot.mode.store ((int) uiModeValue, std::memory_order_release);
    uiSnapshot.preGain.store (snapshotPreGainDb, std::memory_order_release);
    uiSnapshot.postGain.store (snapshotPostGainDb, std::memory_order_release);
    uiSnapshot.tone.store (smoothedParams.hasParameter (toneKey) ? smoothedParams.getTargetValue (toneKey) : 0.0f, std::memory_order_release);
    uiSnapshot.valid.store (true, std::memory_order_release);
}

LumoraDistortionNode::UIParameterSnapshot LumoraDistortionNode::getUIParameterSnapshot() const
{
    UIParameterSnapshot s;
    s.drive = uiSnapshot.drive.load (std::memory_order_acquire);
    s.mode = uiSnapshot.mode.load (std::memory_order_acquire);
    s.preGain = uiSnapshot.preGain.load (std::memory_order_acquire);
    s.postGain = uiSnapshot.postGain.load (std::memory_order_acquire);
    s.tone = uiSnapshot.tone.load (std::memory_order_acquire);
    s.valid = uiSnapshot.valid.load (std::memory_order_acquire);
    return s;
}

//==============================================================================
bool LumoraDistortionNode::loadState (const juce::ValueTree& tree)
{
    if (! tree.isValid() || ! tree.hasType ("LumoraNode"))
        return false;

    // The tone may be rewritten below, so this works on a copy and leaves the caller's tree as it
    // was.
    auto copy = tree.createCopy();
    auto parameters = copy.getChildWithName ("PARAMETERS");

    // The parameter list is accepted under three spellings, tried in turn. If none is present the
    // state is handed on without any conversion.
    if (! parameters.isValid())
        parameters = copy.getChildWithName ("Parameters");

    if (! parameters.isValid())
        parameters = copy.getChildWithName ("parameters");

    if (parameters.isValid())
    {
        for (auto child : parameters)
        {
            if (! child.hasType ("PARAM") || child.getProperty ("id").toString() != toneId || ! child.hasProperty ("value"))
                continue;

            const double v = (double) child.getProperty ("value");

            // A stored tone from 0 to 1 is taken as musical travel and converted to hertz with the
            // curve of setToneMusical: 0.5 becomes about 1265. A real cutoff is not mistaken for
            // travel, since the filter's lowest cutoff is 20 Hz.
            if (v >= 0.0 && v <= 1.0)
                child.setProperty ("value", (double) (100.0f * std::pow (160.0f, (float) v)), nullptr);
        }
    }

    return LumoraAudioNode::loadState (copy);
}

// Mode and oversampling quality are blocked because both decide which oversampler state is wanted,
// so a change to either can lead to a rebuild. Drive goes through a smoother and may be modulated.
MacroParamClass LumoraDistortionNode::classifyParameter (const juce::String& parameterId) const
{
    if (parameterId == driveId)
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    if (parameterId == oversamplingId || parameterId == modeId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraDistortionNode::getDescription() const
{
    return "Distortion (ID: " + juce::String (getNodeId()) + ")";
}

// The latency of the oversampler as it stands now, or 0 without one or at a factor below 2.
// delayAtBaseRate relies on this value to give blocks that are not oversampled the same delay.
int LumoraDistortionNode::getLatencySamples() const
{
    if (oversampler == nullptr || oversampler->getOversamplingFactor() < 2)
        return 0;

    return oversampler->getLatencySamples();
}

//==============================================================================
bool LumoraDistortionNode::tryLockChain() noexcept
{
    // A single attempt, so the audio thread never waits. The acquire pairs with the release in
    // unlockChain, so whoever gets the lock sees all the state the previous holder wrote.
    int expected = 0;
    return signalChainLock.compare_exchange_strong (expected, 1, std::memory_order_acquire);
}

void LumoraDistortionNode::unlockChain() noexcept
{
    signalChainLock.store (0, std::memory_order_release);
}

// For the preparing side only: it may wait until the running block is done, which the audio thread
// must not do.
void LumoraDistortionNode::lockChainWaiting() noexcept
{
    while (! tryLockChain())
        std::this_thread::yield();
}

// Lock-free maximum: the mark only ever rises. When another thread changes it first,
// compare_exchange_weak reloads current and the loop checks again whether there is still anything
// to raise.
void LumoraDistortionNode::raiseHighWater (int channels) noexcept
{
    int current = preparedChannelHighWater.load();

    while (current < channels && ! preparedChannelHighWater.compare_exchange_weak (current, channels))
    {
    }
}

// Must be called with the chain held, since the shaper works on this state for every sample.
// previousMode = -1 makes advanceModeFade adopt the next mode directly instead of fading from a
// stale one.
void LumoraDistortionNode::resetShaperState() noexcept
{
    hardClipState.fill ({});
    foldbackState.fill ({});
    bitcrusherState.fill ({});
    previousMode = -1;
    fadeActive = false;
    fadeFromMode = -1;
    fadeToMode = -1;
    fadeProgress = 0.0f;
}

// Leaves a request for the chain instead of preparing the filter here, because the audio thread
// may be using it. The plain fields are written before the release store of pending, so a thread
// that sees the flag also sees the values.
void LumoraDistortionNode::postFilterPreparation (FilterPreparation& request, double rate, int blockSize, int channels) noexcept
{
    request.sampleRate = rate;
    request.blockSize = blockSize;
    request.channels = channels;
    request.pending.store (true, std::memory_order_release);
}

// Carries out a posted request, if there is one, inside the chain and therefore under its lock.
// The exchange clears the flag in the same step as reading it, so each request is carried out
// once.
void LumoraDistortionNode::runFilterPreparation (juce::dsp::StateVariableTPTFilter<float>& filter, FilterPreparation& request,
                                                 bool isSubsonic) noexcept
{
    if (! request.pending.exchange (false, std::memory_order_acq_rel))
        return;

    const int channels = juce::jlimit (1, maxChannels, request.channels);
    filter.prepare ({ request.sampleRate, (juce::uint32) juce::jmax (1, request.blockSize), (juce::uint32) channels });

    if (isSubsonic)
    {
        filter.setCutoffFrequency (30.0f);
        filter.setResonance (inverseSqrt2);
    }

    // Remembers the rate the tone filter really runs at. Between a new prepareProcessing and the
    // next block that is still the old rate, and the cutoff limit has to follow it.
    if (! isSubsonic)
        toneFilterRate = request.sampleRate;

    // Stored only after prepare(), because the run functions use this count to decide how many
    // channels the filter may process.
    request.preparedChannels.store (channels, std::memory_order_release);
}

// Designs the two highpass stages and posts them for takeOverDcCoefficients. The calculation is
// done before the spin lock is taken, so the lock is held only for the copy.
void LumoraDistortionNode::designDcCoefficients (double rate)
{
    const float fs = (float) rate;

    auto design = [fs] (float argument, float* out)
    {
        // The usual second-order Butterworth highpass by bilinear transform, with k = tan (pi *
        // cutoff / fs). The argument handed in is thus pi times the cutoff, and the output order
        // is b0, b1, b2, a0, a1, a2.
        const float k = std::tan (argument / fs);
        const float n = 1.0f / (1.0f + 1.4142135f * k + k * k);
        out[0] = n;
        out[1] = -2.0f * n;
        out[2] = n;
        out[3] = 1.0f;
        out[4] = 2.0f * (k * k - 1.0f) * n;
        out[5] = (1.0f - 1.4142135f * k + k * k) * n;
    };

    std::array<float, 12> designed {};
    // 62.831856 is 20 pi and 109.95575 is 35 pi, so stage A cuts at 20 Hz and stage B at 35 Hz.
    design (62.831856f, designed.data());
    design (109.95575f, designed.data() + 6);

    const juce::SpinLock::ScopedLockType lock (dcCoefficientLock);
    pendingDcCoefficients = designed;
    // A rate of 0 gives no usable design, so the set is marked invalid and the takeover drops it,
    // keeping the coefficients in use.
    pendingDcValid = rate > 0.0;
    dcCoefficientsPending.store (true, std::memory_order_release);
}

// Called from the chain each time the DC blocker runs. The flag is tested first, so a block with
// nothing pending does not touch the lock.
void LumoraDistortionNode::takeOverDcCoefficients() noexcept
{
    if (! dcCoefficientsPending.load (std::memory_order_acquire))
        return;

    // Try only: if the designer is just writing, this block keeps the old coefficients and the
    // flag stays set, so a later block takes the new ones.
    const juce::SpinLock::ScopedTryLockType lock (dcCoefficientLock);

    if (! lock.isLocked())
        return;

    if (pendingDcValid)
    {
        // In place: the shared coefficient objects keep their storage.
        auto write = [] (juce::dsp::IIR::Coefficients<float>& target, const float* c)
        {
            auto* rawCoefficients = target.getRawCoefficients();
            // The filter stores b0, b1, b2, a1, a2 with a0 divided out. That is why index 3 of the
            // source is only the divisor and the target's index 3 takes c[4].
            rawCoefficients[0] = c[0] / c[3];
            rawCoefficients[1] = c[1] / c[3];
            rawCoefficients[2] = c[2] / c[3];
            rawCoefficients[3] = c[4] / c[3];
            rawCoefficients[4] = c[5] / c[3];
        };

        write (*dcCoefficientsA, pendingDcCoefficients.data());
        write (*dcCoefficientsB, pendingDcCoefficients.data() + 6);

        // State built up with the old coefficients does not fit the new ones, so every channel
        // starts from silence.
        for (int ch = 0; ch < maxChannels; ++ch)
        {
            dcStageA[(size_t) ch].reset();
            dcStageB[(size_t) ch].reset();
        }
    }

    dcCoefficientsPending.store (false, std::memory_order_release);
}

// Cutoff and lastToneHz are set together because runToneFilter compares against lastToneHz to
// decide whether the coefficients need recomputing.
void LumoraDistortionNode::setToneCutoff (float hz) noexcept
{
    toneFilter.setCutoffFrequency (hz);
    lastToneHz = hz;
}

//==============================================================================
bool LumoraDistortionNode::prepareProcessing (double rate, int blockSize)
{
    // Sets up everything that depends on rate and block size. Shaper, smoothers, gains and cutoff
    // change while the chain is held; filters and DC coefficients are only posted, and the next
    // block takes them over.
    preparedSampleRate = rate;
    cacheParameterPointers();

    const float toneNow = clampTone (readParameter (toneId));

    lockChainWaiting();
    {
        resetShaperState();

        smoothedParams.prepare (rate);
        EP::registerSmoothing (smoothedParams, Parameters::table, [this] (const EP::Spec& spec) { return spec.limit (readParameter (spec.id)); });
        // Looked up after registration, since the handle refers to a registered entry;
        // runToneFilter uses it to step the glide.
        toneHandle = smoothedParams.handleFor (toneId);

        const juce::dsp::ProcessSpec spec { rate, (juce::uint32) juce::jmax (1, blockSize), (juce::uint32) maxChannels };
        preGain.prepare (spec);
        postGain.prepare (spec);
        preGain.setRampDurationSeconds (0.005);
        postGain.setRampDurationSeconds (0.005);
        const float pre = clampGainDb (raw (pPreGain, 0.0f));
        const float post = clampGainDb (raw (pPostGain, 0.0f));
        preGain.setGainLinear (gainFactor (pre));
        postGain.setGainLinear (gainFactor (post));
        // reset() after setting the gain ends the ramp that setGainLinear began, so the first
        // block starts at the target level instead of gliding to it over 5 ms.
        preGain.reset();
        postGain.reset();
        lastPreGainDb = pre;
        lastPostGainDb = post;

        // Set while the chain is held, so that no block reads a half-written
        // coefficient set; limited below Nyquist of the filter's present rate.
        const double filterRate = juce::jmin (toneFilterRate, rate > 0.0 ? rate : 48000.0);
        // The filter is prepared for the new rate only when the next block runs, so the lower of
        // the two rates sets the limit. Going from 44100 to 96000 Hz, the cutoff is held at 0.49 *
        // 44100 = 21609 Hz for now; runToneFilter then applies the limit of the new rate.
        setToneCutoff (juce::jmin (toneNow, (float) (0.49 * filterRate)));
    }
    unlockChain();

    raiseHighWater (maxChannels);
    const int filterChannels = juce::jmin (maxChannels, juce::jmax (preparedChannelHighWater.load(), maxChannels));
    postFilterPreparation (tonePreparation, rate, blockSize, filterChannels);
    postFilterPreparation (subsonicPreparation, rate, blockSize, filterChannels);

    designDcCoefficients (rate);

    SpectrumDataProvider::prepareStorage (maxChannels, blockSize);
    SpectrumDataProvider::setSampleRate (rate);

    inputRmsMeter.setNumChannels (maxChannels);
    outputRmsMeter.setNumChannels (maxChannels);
    inputRmsMeter.reset();
    outputRmsMeter.reset();
    inputRms.store (0.0f, std::memory_order_release);
    outputRms.store (0.0f, std::memory_order_release);
    crestFactorDb.store (0.0f, std::memory_order_release);

    if (oversampler == nullptr)
        oversampler = std::make_unique<LumoraDSP::OversamplingManager> (oversamplerChannels);

    const int channels = juce::jlimit (1, oversamplerChannels, channelCount);
    const int quality = parameterPointers[pOversampling] != nullptr ? effectiveQualityFor (raw (pOversampling, 0.0f), raw (pMode, 0.0f)) : 0;
    const bool linearPhase = wantsLinearPhase();

    oversampler->setLinearPhase (linearPhase);
    oversampler->prepare (rate, blockSize, channels, (Quality) quality);
    // Records what was asked for, so that followOversamplingParameters requests a rebuild only
    // when something differs from it.
    preparedOversampling = { quality, channels, linearPhase ? 1 : 0 };

    const int latency = getLatencySamples();
    // Starts at none; delayAtBaseRate sets the latency when a block first needs this line.
    baseRateDelay.setLatency (0);

    if (hasMixParameter)
    {
        dryDelay.prepare (juce::jmax (channelCount, 2), 2048);
        // The dry path must arrive as late as the oversampled wet path, or the mix would
        // comb-filter. process() corrects this value if a later rebuild changes the latency.
        dryDelay.setLatency (juce::jmax (latency, 0));
    }
    else
    {
        dryDelay.setLatency (0);
    }

    return true;
}

void LumoraDistortionNode::updateChannelConfiguration (int numInputChannels, int numOutputChannels)
{
    LumoraAudioNode::updateChannelConfiguration (numInputChannels, numOutputChannels);

    // The per-channel histories belong to the old layout, so they are cleared, waiting for a
    // running block to finish first.
    lockChainWaiting();
    resetShaperState();
    unlockChain();

    // Before the first preparation there is no rate to post with; prepareProcessing sets up the
    // filters itself.
    if (! (preparedSampleRate > 0.0) || numInputChannels < 1 || preparedBlockSize < 1)
        return;

    const int clamped = juce::jlimit (2, maxChannels, numInputChannels);
    raiseHighWater (clamped);
    const int filterChannels = juce::jmin (maxChannels, juce::jmax (preparedChannelHighWater.load(), clamped));
    postFilterPreparation (tonePreparation, preparedSampleRate, preparedBlockSize, filterChannels);
    postFilterPreparation (subsonicPreparation, preparedSampleRate, preparedBlockSize, filterChannels);

    if (oversampler == nullptr)
        return;

    const int channels = juce::jlimit (1, oversamplerChannels, channelCount);

    // Compared after limiting, so a change between two layouts that are both wider than the
    // oversampler, say 10 to 12 channels, does not cause a rebuild.
    if (channels == preparedOversampling.channels)
        return;

    const int quality = parameterPointers[pOversampling] != nullptr
                            ? effectiveQualityFor (raw (pOversampling, 0.0f), readParameter (modeId))
                            : 0;
    requestOversamplerRebuild (preparedSampleRate, preparedBlockSize, channels, quality, wantsLinearPhase());
}

void LumoraDistortionNode::requestOversamplerRebuild (double rate, int blockSize, int channels, int quality, bool linearPhase) noexcept
{
    // Updated at once, not when the rebuild is done: otherwise every block until then would see a
    // difference and ask again.
    preparedOversampling = { quality, channels, linearPhase ? 1 : 0 };
    pendingOversampling.sampleRate = rate;
    pendingOversampling.blockSize = blockSize;
    pendingOversampling.channels = channels;
    pendingOversampling.quality = quality;
    pendingOversampling.linearPhase = linearPhase;
    // The release store follows the fields, so the thread that takes the flag in
    // performOversamplerRebuild also sees them.
    pendingOversampling.rebuildRequested.store (true, std::memory_order_release);
    rebuildInvoker.triggerAsyncUpdate();
}

void LumoraDistortionNode::OversamplerRebuildInvoker::handleAsyncUpdate()
{
    owner.performOversamplerRebuild();
}

// Runs on the message thread through the invoker, because preparing the oversampler is too heavy
// for a block. Until the new state is out, the chain goes on with the one it has.
void LumoraDistortionNode::performOversamplerRebuild()
{
    if (shuttingDown.load (std::memory_order_acquire))
        return;

    // Several requests may have been folded into one callback. The exchange takes them together,
    // and the fields hold the latest values.
    if (! pendingOversampling.rebuildRequested.exchange (false, std::memory_order_acq_rel))
        return;

    if (oversampler == nullptr)
        return;

    const auto& p = pendingOversampling;

    if (! (p.sampleRate > 0.0) || p.blockSize < 1 || p.channels < 1)
        return;

    oversampler->setLinearPhase (p.linearPhase);
    oversampler->prepare (p.sampleRate, p.blockSize, p.channels, (Quality) p.quality);
}

void LumoraDistortionNode::onBypassChanged (bool isNowBypassed)
{
    if (! isNowBypassed)
        return;

    // The meters are atomics of their own, so they fall to zero even when the chain is busy and
    // the reset below is skipped.
    for (auto* meter : { &inputPeak, &outputPeak, &shaperPeakDifference, &inputRms, &outputRms, &crestFactorDb })
        meter->store (0.0f, std::memory_order_release);

    // One attempt only; if a block is running, its state is left as it is rather than waited for.
    if (! tryLockChain())
        return;

    resetShaperState();
    toneFilter.reset();
    subsonicFilter.reset();

    for (int ch = 0; ch < maxChannels; ++ch)
    {
        dcStageA[(size_t) ch].reset();
        dcStageB[(size_t) ch].reset();
    }

    preGain.reset();
    postGain.reset();
    // Values no real setting can have: the next block finds a difference for the cutoff and both
    // gains, and so sets them again.
    lastToneHz = -1.0f;
    lastPreGainDb = -1000000.0f;
    lastPostGainDb = -1000000.0f;
    unlockChain();
}

void LumoraDistortionNode::onBypassedProcess()
{
    if (! tryLockChain())
        return;

    // During bypass nobody steps the smoothers. Snapping them to their targets means that
    // processing resumes at the present settings instead of gliding from those in force before the
    // bypass.
    smoothedParams.snapAllToTargets();
    unlockChain();
}

// For renders: makes pending parameter values take effect at once. The smoothers jump to their
// targets, so a render does not begin with a glide from earlier settings.
void LumoraDistortionNode::flushPendingParameterChangesForRender()
{
    cacheParameterPointers();

    const float drive = readParameter (driveId);
    const float mode = readParameter (modeId);
    const float pre = readParameter (preGainId);
    const float post = readParameter (postGainId);
    const float tone = readParameter (toneId);
    const float asymmetry = readParameter (tubeAsymmetryId);
    const float harmonics = readParameter (tubeHarmonicsId);

    uiModeValue = mode;
    snapshotPreGainDb = pre;
    snapshotPostGainDb = post;
    lastPreGainDb = clampGainDb (pre);
    lastPostGainDb = clampGainDb (post);

    if (smoothedParams.hasParameter (driveKey)) smoothedParams.setParameterValue (driveKey, clampDrive (drive), true);
    if (smoothedParams.hasParameter (toneKey)) smoothedParams.setParameterValue (toneKey, clampTone (tone), true);
    if (smoothedParams.hasParameter (tubeAsymmetryKey)) smoothedParams.setParameterValue (tubeAsymmetryKey, clampUnit (asymmetry), true);
    if (smoothedParams.hasParameter (tubeHarmonicsKey)) smoothedParams.setParameterValue (tubeHarmonicsKey, clampUnit (harmonics), true);

    updateUIParameterSnapshot();
    applyPendingBypassChanges();
    onParametersUpdatedForRender();
}

// Sets gains and smoothers to the current parameters without a ramp.
void LumoraDistortionNode::onParametersUpdatedForRender()
{
    cacheParameterPointers();

    if (parameterPointers[pMode] != nullptr) uiModeValue = raw (pMode, 0.0f);
    if (parameterPointers[pPreGain] != nullptr) snapshotPreGainDb = raw (pPreGain, 0.0f);
    if (parameterPointers[pPostGain] != nullptr) snapshotPostGainDb = raw (pPostGain, 0.0f);

    const float pre = clampGainDb (raw (pPreGain, 0.0f));
    const float post = clampGainDb (raw (pPostGain, 0.0f));
    preGain.setGainLinear (gainFactor (pre));
    postGain.setGainLinear (gainFactor (post));
    lastPreGainDb = pre;
    lastPostGainDb = post;

    // Ending the gain ramp needs a prepared rate; before preparation the targets alone are set.
    if (preparedSampleRate > 0.0)
    {
        preGain.reset();
        postGain.reset();
    }

    if (smoothedParams.hasParameter (driveKey)) smoothedParams.setParameterValue (driveKey, clampDrive (readParameter (driveId)), true);
    if (smoothedParams.hasParameter (toneKey)) smoothedParams.setParameterValue (toneKey, clampTone (readParameter (toneId)), true);
    if (smoothedParams.hasParameter (tubeAsymmetryKey)) smoothedParams.setParameterValue (tubeAsymmetryKey, clampUnit (readParameter (tubeAsymmetryId)), true);
    if (smoothedParams.hasParameter (tubeHarmonicsKey)) smoothedParams.setParameterValue (tubeHarmonicsKey, clampUnit (readParameter (tubeHarmonicsId)), true);
}

//==============================================================================
void LumoraDistortionNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return;

    processBlock (juce::dsp::AudioBlock<float> (buffer));
}

// Runs the wet chain only, with no input pull, dry/wet mix or bypass; process() adds those. If the
// chain is held elsewhere, for instance by preparation, the block is left as it came.
void LumoraDistortionNode::processBlock (juce::dsp::AudioBlock<float> block) noexcept
{
    if (block.getNumChannels() == 0 || block.getNumSamples() == 0)
        return;

    if (oversampler != nullptr)
    {
        const LumoraDSP::OversamplingManager::ScopedStateView view (*oversampler);

        if (tryLockChain())
        {
            runLockedSignalChain (block, &view);
            unlockChain();
        }

        return;
    }

    if (tryLockChain())
    {
        runLockedSignalChain (block, nullptr);
        unlockChain();
    }
}

void LumoraDistortionNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& output = context.buffers.audio;
    const int numChannels = (int) output.getNumChannels();
    const int numFrames = (int) output.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
        return;

    {
        // With connected inputs the audio is pulled into the output buffer first, and a failed
        // pull ends the block here. Without any, whatever the buffer already holds is processed in
        // place.
        const InputSnapshotReader reader (*this);

        if (! reader.get().empty() && ! pullInputToOutputOrClear (output))
            return;
    }

    // One view is taken for the whole block, so that the dry delay's latency and the shaper's
    // oversampling come from the same state even if a rebuild publishes a new one meanwhile.
    std::optional<LumoraDSP::OversamplingManager::ScopedStateView> view;

    if (oversampler != nullptr)
        view.emplace (*oversampler);

    const LumoraDSP::OversamplingManager::ScopedStateView* viewPointer = view.has_value() ? &*view : nullptr;

    auto* state = viewPointer != nullptr ? viewPointer->get() : nullptr;
    const int latency = state != nullptr && state->oversampler != nullptr && state->isOversampling() ? state->latencySamples : 0;

    // Follows the latency of the state in use, since a rebuild finishes at some later time. A
    // latency beyond the delay's capacity is not applied.
    if (latency != dryDelay.getLatency() && latency <= dryDelay.getCapacity())
        dryDelay.setLatency (juce::jmax (latency, 0));

    applyPendingBypassChanges();
    // The chain handles at most maxChannels; channels above that go through the mix stage but are
    // not distorted.
    const int chainChannels = juce::jmin (numChannels, maxChannels);
    auto chainBlock = output.getSubsetChannelBlock (0, (size_t) chainChannels);

    auto runChain = [&]
    {
        if (tryLockChain())
        {
            runLockedSignalChain (chainBlock, viewPointer);
            unlockChain();
        }
    };

    const bool bypassedNow = isBypassed();

    // The mix stage decides when the wet chain runs and on which part of the output. The callback
    // points chainBlock at that part before runChain uses it.
    NodeDryWet::run (output, bypassedNow, NodeMixState { mixValue, mixSmoother, dryBuffer, dryDelay, hasMixParameter, false },
                     [&] (const lumora::graph::AudioView& part)
                     {
                         chainBlock = lumora::graph::channelSubView (part, (size_t) chainChannels);
                         runChain();
                     });

    if (bypassedNow)
        onBypassedProcess();
}

//==============================================================================
void LumoraDistortionNode::applyGainTarget (juce::dsp::Gain<float>& stage, float& last, float dB) noexcept
{
    // A new target starts a ramp in the gain stage, so an unchanged value is not set again. The
    // last values far out of range left by onBypassChanged always pass this test.
    if (std::abs (dB - last) > 1.0e-6f)
    {
        stage.setGainLinear (gainFactor (dB));
        last = dB;
    }
}

// For blocks the oversampler does not process although it reports latency, such as the bitcrusher
// with a fixed 4x setting. The delay keeps the timing equal to getLatencySamples(), so switching
// modes does not shift the signal.
void LumoraDistortionNode::delayAtBaseRate (juce::dsp::AudioBlock<float> block, LumoraDSP::OversamplingManager::ProcessingState* state) noexcept
{
    const int latency = getLatencySamples();

    if (latency <= 0)
        return;

    if (state != nullptr && state->isOversampling() && state->latencySamples == latency)
    {
        // Through the state's own delay, keeping the oversampler's history current.
        state->feedOversampler (block);
        state->delayAtBaseRate (block);
        return;
    }

    // The view's state is missing or has another latency, so the node's own delay line stands in,
    // set to the reported latency.
    if (baseRateDelay.getLatency() != latency)
        baseRateDelay.setLatency (latency);

    baseRateDelay.exchangeInPlace (block, (int) block.getNumSamples());
}

// Runs the shaper, oversampled where state, channel count and mode allow it and at the base rate
// otherwise. Both paths call applyDistortion, which works out the oversampling factor from
// baseLength and the length it receives.
void LumoraDistortionNode::shapeBlock (ProcessingParams& params, juce::dsp::AudioBlock<float> block,
                                       const LumoraDSP::OversamplingManager::ScopedStateView* view, bool permitted, int mode) noexcept
{
    auto* state = view != nullptr ? view->get() : nullptr;
    const bool oversampleable = permitted && state != nullptr && state->oversampler != nullptr && state->isOversampling()
                                && kModeDescriptors[mode].autoOversampling != Quality::None;
    const int length = (int) block.getNumSamples();

    if (! oversampleable)
    {
        delayAtBaseRate (block, state);
        params.baseLength = length;
        params.parameterOffset = 0;
        applyDistortion (params, block);
        return;
    }

    // Longer blocks than the oversampler holds go through in chunks, each with its
    // own stretch of the per-sample parameters.
    const int chunk = juce::jmax (1, state->maxBlockSize);

    // With a limit of 512, a block of 1000 samples goes as 512 and then 488, with offsets 0 and
    // 512. The offset keeps drive, tube values and mode fade running on across the chunks.
    for (int start = 0; start < length; start += chunk)
    {
        const int n = juce::jmin (chunk, length - start);
        params.baseLength = n;
        params.parameterOffset = start;
        oversampler->processOversampled (view->getPtr(), block.getSubBlock ((size_t) start, (size_t) n),
                                         [this, &params] (juce::dsp::AudioBlock<float>& b) { applyDistortion (params, b); });
    }
}

// The complete wet chain for one block. The caller must hold the chain lock, as every step uses
// state that preparation and bypass also reset.
void LumoraDistortionNode::runLockedSignalChain (juce::dsp::AudioBlock<float> block,
                                                 const LumoraDSP::OversamplingManager::ScopedStateView* view) noexcept
{
    const auto started = std::chrono::steady_clock::now();
    juce::ScopedNoDenormals noDenormals; // for every step below: the recursive filters never run on denormals

    const int numChannels = juce::jmin ((int) block.getNumChannels(), maxChannels);
    const int numSamples = (int) block.getNumSamples();

    if (numChannels == 0 || numSamples == 0)
        return;

    block = block.getSubsetChannelBlock (0, (size_t) numChannels);

    // Copied before sanitising and gain, which overwrite the block in place.
    const auto copied = copyInputForMeters (block);
    publishShapingTargets();

    // Both gains are read with the mode, so that the block runs on one set of settings.
    const float preDb = raw (pPreGain, 0.0f);
    const float postDb = raw (pPostGain, 0.0f);
    const int mode = takeBlockMode();
    const auto& descriptor = kModeDescriptors[mode];

    followOversamplingParameters (descriptor);
    const bool permitted = permitsOversampling (numChannels, descriptor);
    const float peakIn = sanitiseInput (block);

    runSubsonicFilter (block);
    runGainStage (preGain, lastPreGainDb, preDb, block);

    // Has to come before gatherShapingParameters, which copies the fade's modes and progress;
    // finishModeFade advances them once the block is shaped.
    const bool fadeThisBlock = advanceModeFade (mode);
    auto params = gatherShapingParameters (mode, fadeThisBlock, numSamples);
    shapeBlock (params, block, view, permitted, mode);
    finishModeFade (fadeThisBlock, mode, numSamples);

    runGainStage (postGain, lastPostGainDb, postDb, block);
    runToneFilter (block);
    runDcBlocker (block, descriptor, params.lastIndex);

    const float peakOut = clipToFullScale (block);
    publishMeters (block, peakIn, peakOut, params.peakDifference);
    storeSpectrumFrame (block, copied);

    updateUIParameterSnapshot();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - started).count();
    // Nanoseconds divided by 1000: the validator is given microseconds.
    safetyValidator.validateProcessingTime ((int) (elapsed / 1000));
}

LumoraDistortionNode::InputCopyExtent LumoraDistortionNode::copyInputForMeters (juce::dsp::AudioBlock<const float> block) noexcept
{
    // The input as it arrived, for the input meters and the spectrum's "before"
    // trace; the copy is sized once, so a wider or longer block is copied in part.
    const InputCopyExtent copied { juce::jmin ((int) block.getNumChannels(), inputCopyBuffer.getNumChannels()),
                                   juce::jmin ((int) block.getNumSamples(), inputCopyBuffer.getNumSamples()) };

    for (int ch = 0; ch < copied.channels; ++ch)
        juce::FloatVectorOperations::copy (inputCopyBuffer.getWritePointer (ch), block.getChannelPointer ((size_t) ch), copied.samples);

    return copied;
}

void LumoraDistortionNode::publishShapingTargets() noexcept
{
    // Targets only (no jump): the smoothers glide towards the values the message
    // thread wrote; an entry not yet registered (before preparation) is left alone.
    auto publish = [this] (ParamIndex index, int key, const EP::Spec& spec)
    {
        if (parameterPointers[(size_t) index] != nullptr && smoothedParams.hasParameter (key))
            smoothedParams.setParameterValue (key, spec.limit (raw (index, spec.minimum)), false);
    };

    publish (pDrive, driveKey, Parameters::driveAmount);
    publish (pTone, toneKey, Parameters::toneCutoff);
    publish (pTubeAsymmetry, tubeAsymmetryKey, Parameters::asymmetry);
    publish (pTubeHarmonics, tubeHarmonicsKey, Parameters::harmonics);
    smoothedParams.takeOverAllPending();
}

int LumoraDistortionNode::takeBlockMode() noexcept
{
    // The snapshot shows the rounded value unclamped, as the parameter holds it.
    const float roundedMode = parameterPointers[pMode] != nullptr ? std::nearbyint (raw (pMode, 0.0f)) : 0.0f;
    uiModeValue = roundedMode;
    return juce::jlimit (0, 5, (int) roundedMode);
}

void LumoraDistortionNode::followOversamplingParameters (const ModeDescriptor& descriptor) noexcept
{
    // Lazily: a changed quality, channel count or blending mix asks the message
    // thread once for a rebuild; until it is published the chain keeps using the
    // state at hand.
    if (oversampler == nullptr || parameterPointers[pOversampling] == nullptr)
        return;

    const int rounded = (int) std::nearbyint (raw (pOversampling, 0.0f));
    // Auto is resolved with the mode of this block, so changing the mode alone can call for
    // another state: from Soft Clip to Hard Clip it goes from 4x to 8x.
    const int quality = rounded >= 4 ? (int) descriptor.autoOversampling : juce::jlimit (0, 4, rounded);
    const bool linearPhase = wantsLinearPhase();
    const int channels = juce::jlimit (1, oversamplerChannels, channelCount);

    if (quality != preparedOversampling.quality || channels != preparedOversampling.channels
        || (linearPhase ? 1 : 0) != preparedOversampling.linearPhase)
        requestOversamplerRebuild (sampleRateOrDefault(), preparedBlockSize > 0 ? preparedBlockSize : 512, channels, quality, linearPhase);
}

bool LumoraDistortionNode::permitsOversampling (int numChannels, const ModeDescriptor& descriptor) noexcept
{
    // The oversampler holds at most eight channels; a wider block is shaped at the
    // base rate, and the notice says why each time.
    if (numChannels > oversamplerChannels && oversampler != nullptr && oversampler->getOversamplingFactor() > 1
        && descriptor.autoOversampling != Quality::None)
    {
        errorReporter.reportError (LumoraDSP::RTErrorCode::InvalidChannelCount, "Oversampling bypassed: >8 channels", __FILE__, __LINE__);
        return false;
    }

    return true;
}

float LumoraDistortionNode::sanitiseInput (juce::dsp::AudioBlock<float> block) noexcept
{
    // Non-finite samples become silence before any stage can keep them in its
    // state; the tiny offset keeps the recursive filters out of denormal range.
    float peakIn = 0.0f;
    const int numSamples = (int) block.getNumSamples();

    for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
    {
        float* data = block.getChannelPointer (ch);

        for (int i = 0; i < numSamples; ++i)
        {
            if (! std::isfinite (data[i]))
                data[i] = 0.0f;

            // Measured before the guard offset is added, so that digital silence reads as exactly
            // 0.
            peakIn = juce::jmax (peakIn, std::abs (data[i]));
            data[i] += denormalGuard;
        }
    }

    return peakIn;
}

// Asks for at least two channels and never fewer than the high-water mark, so that a narrow block
// after a wide one does not shrink the filter again.
void LumoraDistortionNode::requestFilterChannels (FilterPreparation& request, int numChannels, int numSamples) noexcept
{
    postFilterPreparation (request, sampleRateOrDefault(), preparedBlockSize > 0 ? preparedBlockSize : numSamples,
                           juce::jmin (maxChannels, juce::jmax (juce::jlimit (2, maxChannels, numChannels), preparedChannelHighWater.load())));
}

void LumoraDistortionNode::runSubsonicFilter (juce::dsp::AudioBlock<float> block) noexcept
{
    // More channels than the filter was prepared for: it is prepared here, on
    // this thread, before it processes, so it is never re-prepared mid-block.
    const int numChannels = (int) block.getNumChannels();

    if (subsonicPreparation.preparedChannels.load (std::memory_order_acquire) < numChannels)
    {
        raiseHighWater (juce::jlimit (2, maxChannels, numChannels));
        requestFilterChannels (subsonicPreparation, numChannels, (int) block.getNumSamples());
    }

    runFilterPreparation (subsonicFilter, subsonicPreparation, true);

    // Only prepared channels may be processed, as the filter keeps state for no others.
    const int k = juce::jmin (subsonicPreparation.preparedChannels.load (std::memory_order_acquire), numChannels);
    auto sub = block.getSubsetChannelBlock (0, (size_t) k);
    subsonicFilter.process (juce::dsp::ProcessContextReplacing<float> (sub));
}

void LumoraDistortionNode::runGainStage (juce::dsp::Gain<float>& stage, float& last, float dB, juce::dsp::AudioBlock<float> block) noexcept
{
    applyGainTarget (stage, last, clampGainDb (dB));
    stage.process (juce::dsp::ProcessContextReplacing<float> (block));
}

bool LumoraDistortionNode::advanceModeFade (int mode) noexcept
{
    // A mode change crossfades over fadeLength samples; returning to the mode
    // being faded out reverses the fade from the mirrored point, and a third
    // mode restarts it from the mode that was being faded in.
    if (previousMode < 0)
    {
        fadeFromMode = fadeToMode = mode;
        fadeProgress = 0.0f;
        fadeActive = false;
    }
    else if (mode != previousMode)
    {
        if (! fadeActive)
        {
            fadeFromMode = previousMode;
            fadeToMode = mode;
            fadeProgress = 0.0f;
            fadeActive = true;
        }
        else if (mode == fadeFromMode)
        {
            std::swap (fadeFromMode, fadeToMode);
            // After 10 samples of a fade the reversed one starts at fadeLength - 10. With the
            // modes swapped, both keep the weight they had, so there is no click.
            fadeProgress = (float) fadeLength - fadeProgress;
        }
        else if (mode != fadeToMode)
        {
            fadeFromMode = fadeToMode;
            fadeToMode = mode;
            fadeProgress = 0.0f;
        }
    }

    // Requires two different modes. applyDistortion runs both on every sample, and shaping with
    // the same mode twice would advance its per-channel state twice.
    return fadeActive && fadeProgress < (float) fadeLength && fadeFromMode != fadeToMode;
}

LumoraDistortionNode::ProcessingParams LumoraDistortionNode::gatherShapingParameters (int mode, bool fadeThisBlock, int numSamples) noexcept
{
    ProcessingParams params;
    params.fadeActive = fadeThisBlock;
    params.fadeProgress = fadeProgress;
    params.mode = mode;
    params.makeup = LumoraDSP::DistortionAlgorithms::makeupFor (mode);
    params.fadeFromMode = fadeFromMode;
    params.fadeFromMakeup = LumoraDSP::DistortionAlgorithms::makeupFor (fadeFromMode);
    params.fadeToMode = fadeToMode;
    params.fadeToMakeup = LumoraDSP::DistortionAlgorithms::makeupFor (fadeToMode);
    params.bitDepth = raw (pBitDepth, 8.0f);

    // From 22050 Hz just above 0 down to 200 Hz at 1, evenly on a log scale; 0
    // holds nothing (every sample is taken).
    const float r = clampUnit (raw (pRateReduction, 0.3f));
    // At r = 0.5 this gives sqrt (22050 * 200) = 2100 Hz. At 0 the hold rate equals the sample
    // rate, which the bitcrusher treats as taking every sample.
    params.holdRate = r > 0.0f ? std::exp (lnOfHighestHoldRate - lnOfHoldRateSpan * (double) r) : sampleRateOrDefault();

    const int filled = juce::jmin (workCapacity, numSamples);
    expandSmoothedValues (driveKey, driveValues, filled, true);
    expandSmoothedValues (tubeAsymmetryKey, asymmetryValues, filled, false);
    expandSmoothedValues (tubeHarmonicsKey, harmonicsValues, filled, false);

    // Samples past the arrays' capacity reuse the last entry.
    params.lastIndex = juce::jmax (filled, 1) - 1;
    params.driveValues = driveValues.data();
    params.asymmetryValues = asymmetryValues.data();
    params.harmonicsValues = harmonicsValues.data();
    return params;
}

void LumoraDistortionNode::expandSmoothedValues (int key, std::vector<float>& values, int filled, bool isDrive) noexcept
{
    // One step per sample, shared by all channels; each smoother is resolved once
    // and a steady one fills its array in one pass.
    if (! smoothedParams.hasParameter (key))
    {
        std::fill (values.begin(), values.begin() + filled, isDrive ? defaultDrive : 0.0f);
        return;
    }

    auto& smoother = smoothedParams.resolve (key);

    if (! smoother.isSmoothing())
    {
        const float v = smoother.getCurrentValue();
        // Only the drive is limited here; applyDistortion clamps asymmetry and harmonics itself
        // when it derives its values.
        std::fill (values.begin(), values.begin() + filled, isDrive ? clampDrive (v) : v);
        return;
    }

    for (int i = 0; i < filled; ++i)
    {
        const float v = smoother.getNextValue();
        values[(size_t) i] = isDrive ? clampDrive (v) : v;
    }
}

// Moves the fade on by the block's length, so a block of at least fadeLength samples completes it
// and shorter ones continue it in the next block. previousMode becomes the mode being faded in,
// which is what advanceModeFade compares with next time.
void LumoraDistortionNode::finishModeFade (bool fadeThisBlock, int mode, int numSamples) noexcept
{
    if (fadeThisBlock)
    {
        fadeProgress = juce::jmin ((float) fadeLength, fadeProgress + (float) juce::jmax (numSamples, 1));

        if (fadeProgress >= (float) fadeLength)
        {
            fadeActive = false;
            fadeFromMode = fadeToMode;
            fadeProgress = 0.0f;
        }

        previousMode = fadeToMode;
    }
    else
    {
        fadeActive = false;
        previousMode = mode;
        fadeFromMode = mode;
    }
}

void LumoraDistortionNode::runToneFilter (juce::dsp::AudioBlock<float> block) noexcept
{
    const int numChannels = (int) block.getNumChannels();
    const int numSamples = (int) block.getNumSamples();

    // Prepared like the subsonic filter, but its cutoff is the tone's, not reset.
    if (tonePreparation.preparedChannels.load (std::memory_order_acquire) < numChannels)
        requestFilterChannels (tonePreparation, numChannels, numSamples);

    runFilterPreparation (toneFilter, tonePreparation, false);

    // Just below Nyquist, where the filter's design breaks down: at 48000 Hz the cutoff is held to
    // 23520 Hz.
    const float maxCutoff = (float) (0.49 * sampleRateOrDefault());
    const int k = juce::jmin (tonePreparation.preparedChannels.load (std::memory_order_acquire), numChannels);

    if (k <= 0)
    {
        // Nothing to filter; the glide still moves on with time.
        smoothedParams.skip (toneHandle, numSamples);
    }
    else if (smoothedParams.isSmoothing (toneHandle))
    {
        // A gliding cutoff per sample; the coefficients are recomputed only when
        // it has moved by more than 0.01 Hz.
        auto& toneGlide = smoothedParams.resolve (toneHandle);

        // Samples outside, channels inside: the glide must advance once per sample, and all
        // channels share the filter's one cutoff.
        for (int i = 0; i < numSamples; ++i)
        {
            const float tone = juce::jlimit (minToneCutoff, maxCutoff, toneGlide.getNextValue());

            if (std::abs (tone - lastToneHz) > toneCutoffTolerance)
                setToneCutoff (tone);

            for (int ch = 0; ch < k; ++ch)
            {
                float* data = block.getChannelPointer ((size_t) ch);
                data[i] = toneFilter.processSample (ch, data[i]);
            }
        }
    }
    else
    {
        // Steady: one value for the block, the rest of the entry skipped.
        float tone = smoothedParams.getNextSmoothedValue (toneKey);
        // Together with the value just read this makes numSamples steps, the same as the gliding
        // branch takes.
        smoothedParams.skip (toneKey, numSamples - 1);
        tone = juce::jlimit (minToneCutoff, maxCutoff, tone);

        if (std::abs (tone - lastToneHz) > toneCutoffTolerance)
            setToneCutoff (tone);

        auto sub = block.getSubsetChannelBlock (0, (size_t) k);
        toneFilter.process (juce::dsp::ProcessContextReplacing<float> (sub));
    }
}

void LumoraDistortionNode::runDcBlocker (juce::dsp::AudioBlock<float> block, const ModeDescriptor& descriptor, int lastIndex) noexcept
{
    // Rectifying and asymmetric tube shaping put DC into the signal themselves, so
    // the second stage runs for them whatever the switch says.
    const float currentHarmonics = harmonicsValues[(size_t) lastIndex];
    const float currentAsymmetry = asymmetryValues[(size_t) lastIndex];
    const bool stageBNeeded = descriptor.forcesDCBlocking
                              || (descriptor.hasTubeControls && (currentHarmonics > 0.001f || currentAsymmetry > 0.001f));

    if (parameterPointers[pDcBlocking] == nullptr || raw (pDcBlocking, 1.0f) > 0.5f || stageBNeeded)
    {
        takeOverDcCoefficients();

        // Stage B starts from cleared state whenever it becomes needed.
        if (stageBNeeded && ! dcStageBActive)
            for (auto& f : dcStageB)
                f.reset();

        const int numSamples = (int) block.getNumSamples();

        for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
        {
            float* data = block.getChannelPointer (ch);
            auto& a = dcStageA[ch];
            auto& b = dcStageB[ch];

            if (stageBNeeded)
            {
                // Both stages in series, 20 Hz and then 35 Hz, for a steeper cut where the shaper
                // itself produces an offset.
                for (int i = 0; i < numSamples; ++i)
                    data[i] = b.processSample (a.processSample (data[i]));
            }
            else
            {
                for (int i = 0; i < numSamples; ++i)
                    data[i] = a.processSample (data[i]);
            }
        }
    }

    // Kept even when the blocker was skipped, so the next block can tell whether stage B is newly
    // needed.
    dcStageBActive = stageBNeeded;
}

float LumoraDistortionNode::clipToFullScale (juce::dsp::AudioBlock<float> block) noexcept
{
    // The safety limiter: whatever the settings, nothing leaves beyond ±1.
    float peakOut = 0.0f;
    const int numSamples = (int) block.getNumSamples();

    for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
    {
        float* data = block.getChannelPointer (ch);
        juce::FloatVectorOperations::clip (data, data, -1.0f, 1.0f, numSamples);
        // The minimum is negated so that negative peaks count as well. The reading is taken after
        // clipping and so does not exceed 1.
        peakOut = juce::jmax (peakOut, juce::FloatVectorOperations::findMaximum (data, numSamples),
                              -juce::FloatVectorOperations::findMinimum (data, numSamples));
    }

    return peakOut;
}

void LumoraDistortionNode::publishMeters (juce::dsp::AudioBlock<float> block, float peakIn, float peakOut, float peakDifference) noexcept
{
    publishMeter (inputPeak, juce::jmin (peakIn, 100.0f));
    publishMeter (outputPeak, juce::jmin (peakOut, 100.0f));
    publishMeter (shaperPeakDifference, juce::jlimit (0.0f, 100.0f, peakDifference));

    const int numChannels = (int) block.getNumChannels();
    const int numSamples = (int) block.getNumSamples();

    // The RMS meters need the whole input; a block the copy could not hold
    // leaves them (and the crest factor) at their last values.
    if (inputCopyBuffer.getNumChannels() < numChannels || inputCopyBuffer.getNumSamples() < numSamples)
        return;

    juce::dsp::AudioBlock<float> copyBlock (inputCopyBuffer.getArrayOfWritePointers(), (size_t) numChannels, (size_t) numSamples);
    // The running RMS meters must both see the same blocks, otherwise input and output readings
    // would cover different stretches of time.
    const float rmsIn = juce::jmin (inputRmsMeter.processBlock (copyBlock), 10.0f);
    const float rmsOut = juce::jmin (outputRmsMeter.processBlock (block), 10.0f);
    publishMeter (inputRms, rmsIn);
    publishMeter (outputRms, rmsOut);
    // Peak over RMS in dB: a peak of 1 with an RMS of 0.5 gives about 6 dB. Near silence the
    // quotient means nothing, and 0 is shown.
    const float crest = rmsOut > 1.0e-10f && peakOut > 1.0e-10f ? juce::jlimit (0.0f, 30.0f, 20.0f * std::log10 (peakOut / rmsOut)) : 0.0f;
    publishMeter (crestFactorDb, crest);
}

void LumoraDistortionNode::storeSpectrumFrame (juce::dsp::AudioBlock<float> block, InputCopyExtent copied) noexcept
{
    // The input before processing against the output after it, over the part
    // the copy holds.
    const float* inputs[maxChannels] {};
    const float* outputs[maxChannels] {};

    for (int ch = 0; ch < copied.channels; ++ch)
    {
        inputs[ch] = inputCopyBuffer.getReadPointer (ch);
        outputs[ch] = block.getChannelPointer ((size_t) ch);
    }

    storeSpectrumFrameRT (juce::jmax (1, copied.channels), juce::jmax (1, copied.samples), inputs, outputs);
}

//==============================================================================
float LumoraDistortionNode::shapeOne (int mode, int channel, float x, float d, float t, float bias, float biasTanh, float softDrive,
                                      float normaliser, float blend, float sineOrder, const ProcessingParams& params) noexcept
{
    // Shapes one sample with the values applyDistortion derived from the parameters. Modes 1, 2
    // and 3 keep a history per channel, so they must be called once per sample and in order.
    if (! std::isfinite (x))
        return 0.0f;

    float y = x;

    switch (mode)
    {
        case 0:
            // Subtracting tanh (bias) makes zero input give zero output in spite of the bias. The
            // normaliser then scales so that input within ±1 stays within ±1.
            y = (std::tanh (softDrive * x + bias) - biasTanh) / normaliser;
            break;

        case 1:
        {
            // Antialiased clipping: the output is the clipper's average over the path from the
            // previous input to this one, taken from its integral. From 0.5 to 2 that is (1.5 -
            // 0.125) / 1.5 = 0.917, where plain clipping would jump straight to 1.
            auto& s = hardClipState[(size_t) channel];
            const float z = d * x;
            const float f = hardClipAntiderivative (z);

            // When two inputs nearly coincide the quotient would divide rounding errors by almost
            // nothing, so the curve is evaluated at their midpoint. The first sample has no
            // predecessor and is clipped directly.
            if (s.hasPrevious)
                y = std::abs (z - s.previousInput) < 1.0e-5f ? juce::jlimit (-1.0f, 1.0f, 0.5f * (z + s.previousInput))
                                                             : (f - s.previousAntiderivative) / (z - s.previousInput);
            else
                y = juce::jlimit (-1.0f, 1.0f, z);

            s.previousInput = z;
            s.previousAntiderivative = f;
            s.hasPrevious = true;
            break;
        }

        case 2:
        {
            auto& s = foldbackState[(size_t) channel];
            // The tanh keeps z within ±3 however high the drive. The sine then folds: z = 1 gives
            // the peak 1, z = 2 is back at 0 and z = 3 would reach -1.
            const float z = 3.0f * std::tanh (d * x / 3.0f);
            const float g = foldAntiderivative (z);

            if (s.hasPrevious)
                y = std::abs (z - s.previousInput) < 1.0e-5f ? std::sin (halfPi * 0.5f * (z + s.previousInput))
                                                             : (g - s.previousAntiderivative) / (z - s.previousInput);
            else
                y = std::sin (halfPi * z);

            s.previousInput = z;
            s.previousAntiderivative = g;
            s.hasPrevious = true;
            break;
        }

        case 3:
        {
            auto& s = bitcrusherState[(size_t) channel];
            const double rate = preparedSampleRate;
            // The phase gains holdRate / rate per call and a new sample is taken whenever it
            // reaches 1. With 2100 Hz at 48000 Hz that is 0.04375, so each sample is held for 22
            // or 23. A hold rate that is not below the sample rate adds 1 and holds nothing.
            s.phase += rate > 0.0 && params.holdRate > 0.0 && params.holdRate < rate ? params.holdRate / rate : 1.0;

            if (s.phase >= 1.0)
            {
                s.phase -= 1.0;
                s.held = x;
                y = x;
            }
            else
            {
                y = s.held;
            }

            // Dividing by t, which is tanh (d), maps full scale back to full scale. At a drive of
            // about 1 or less the sample stays linear.
            if (d > 1.001f)
                y = std::tanh (d * y) / t;

            // Rounds to the nearest step: at 8 bits the step is 2 / 256 = 0.0078125, so 0.3 is
            // 38.4 steps and becomes 38 steps, 0.296875. A step of 0 leaves the sample alone.
            if (params.quantStep > 0.0f)
                y = params.quantStep * std::round (y * params.inverseQuantStep);

            break;
        }

        case 4:
        {
            const float rect = std::tanh (d * x);
            // Blend 0 is plain tanh saturation, 0.5 cancels the negative half (half-wave), and 1
            // flips it up in full (full-wave). Anything above 0 adds an offset, which is why this
            // mode forces the DC blocker.
            y = rect * (1.0f - blend) + std::abs (rect) * blend;
            break;
        }

        case 5:
        {
            // Kept just inside ±1, the domain of asin. With a sine order of 1 the two functions
            // cancel and tanh (x) remains; higher orders fold the wave more often.
            const float rs = juce::jlimit (-0.9999999f, 0.9999999f, std::tanh (x));
            y = std::sin (sineOrder * std::asin (rs));
            break;
        }

        default:
            break;
    }

    return finiteOrZero (y);
}

void LumoraDistortionNode::applyDistortion (ProcessingParams& params, juce::dsp::AudioBlock<float> block) noexcept
{
    const int channels = juce::jmin ((int) block.getNumChannels(), maxChannels);
    const int length = (int) block.getNumSamples();

    if (channels == 0 || length == 0)
        return;

    // An oversampled block is longer than its base length: 4096 samples for 512 base samples give
    // a factor of 8, and sample 4095 then reads parameter entry 511.
    const int factor = params.baseLength > 0 ? juce::jmax (1, length / params.baseLength) : 1;
    const float bits = juce::jlimit (4.0f, 24.0f, params.bitDepth);
    // The range from -1 to 1 divided into 2^bits steps. From 24 bits up quantising is switched off
    // by a step of 0.
    params.quantStep = bits < 24.0f ? 2.0f / std::exp2 (bits) : 0.0f;
    params.inverseQuantStep = params.quantStep > 0.0f ? 1.0f / params.quantStep : 0.0f;
    int cachedIndex = -1;
    bool haveDerived = false;
    float cachedAsymmetry = 0.0f, cachedHarmonics = 0.0f;
    float d = defaultDrive, t = 1.0f, bias = 0.0f, biasTanh = 0.0f, softDrive = defaultDrive, normaliser = 1.0f, blend = 0.0f, sineOrder = 1.0f;

    for (int i = 0; i < length; ++i)
    {
        const int baseIndex = params.parameterOffset + i / factor;
        // Entries past the end of the arrays are replaced by the last one, which covers blocks
        // longer than the work capacity.
        const int j = juce::jmin (params.lastIndex, baseIndex);

        if (j != cachedIndex)
        {
            cachedIndex = j;
            const float nextDrive = params.driveValues != nullptr ? params.driveValues[j] : defaultDrive;
            const float a = params.asymmetryValues != nullptr ? params.asymmetryValues[j] : 0.0f;
            const float hRaw = params.harmonicsValues != nullptr ? params.harmonicsValues[j] : 0.0f;

            // Steady parameters keep the derived values: no transcendental per sample.
            if (! haveDerived || nextDrive != d || a != cachedAsymmetry || hRaw != cachedHarmonics)
            {
                haveDerived = true;
                d = nextDrive;
                cachedAsymmetry = a;
                cachedHarmonics = hRaw;
                const float h = clampUnit (hRaw);
                t = std::tanh (d);
                // Asymmetry shifts the tanh's working point and harmonics push it further: with
                // both at 1 the bias is 0.13 * 1.6 = 0.208.
                bias = clampUnit (a) * 0.13f * (1.0f + 0.6f * h);
                softDrive = (std::isfinite (d) ? juce::jlimit (minDrive, maxDrive, d) : defaultDrive) * (1.0f + 0.5f * h);
                // The reference level is at least 1, so a low drive is not scaled up to full
                // level. At drive 0.5 without bias, an input of 1 gives tanh (0.5) / tanh (1),
                // about 0.61.
                const float e = juce::jmax (softDrive, 1.0f);
                biasTanh = std::tanh (bias);
                // With a bias the two half-waves peak at different heights, so the larger one sets
                // the scale. The floor of 1e-6 prevents a division by zero.
                normaliser = juce::jmax (std::abs (std::tanh (bias + e) - biasTanh), std::abs (std::tanh (bias - e) - biasTanh), 1.0e-6f);
                // Places the drive from 0.1 to 10 on a scale from 0 to 1. A drive of 5.05 gives
                // 0.5, hence a rectifier blend of 0.5 and a sine order of 5.5.
                const float s = (d - 0.1f) / 9.9f;
                blend = clampUnit (s);
                sineOrder = s < 0.0f ? 1.0f : 1.0f + 9.0f * juce::jmin (s, 1.0f);
            }
        }

        // Weight of the incoming mode, rising by 1/32 per base-rate sample: with 16 samples done
        // in earlier blocks, base index 8 gives 24 / 32 = 0.75. Counting in base samples makes the
        // fade last equally long at any oversampling factor.
        const float w = params.fadeActive ? clampUnit (juce::jmin (params.fadeProgress + (float) baseIndex, 32.0f) * 0.03125f) : 0.0f;

        for (int ch = 0; ch < channels; ++ch)
        {
            float* data = block.getChannelPointer ((size_t) ch);
            const float x = data[i];
            float out;

            if (params.fadeActive)
            {
                // Both modes shape the same input sample, and each keeps its own history, so the
                // outgoing one fades without a break. Each gets its own makeup before the weights
                // are applied.
                const float from = shapeOne (params.fadeFromMode, ch, x, d, t, bias, biasTanh, softDrive, normaliser, blend, sineOrder, params);
                const float to = shapeOne (params.fadeToMode, ch, x, d, t, bias, biasTanh, softDrive, normaliser, blend, sineOrder, params);
                out = (1.0f - w) * params.fadeFromMakeup * from + w * params.fadeToMakeup * to;
            }
            else
            {
                out = params.makeup * shapeOne (params.mode, ch, x, d, t, bias, biasTanh, softDrive, normaliser, blend, sineOrder, params);
            }

            // The meter follows the first channel only, comparing the shaper's output with its
            // input after the pre gain. The maximum builds up in params over all chunks of a
            // block.
            if (ch == 0)
                params.peakDifference = juce::jmax (params.peakDifference, std::abs (out - x));

            data[i] = out;
        }
    }
}
} // namespace LumoraNodes
