/*
 * Scales audio by a single gain worked out from a target level and a measured peak, RMS or LUFS
 * value. The parameters hold these numbers rounded to their steps, so the measurement is also kept
 * in full in atomics, and a parameter wins once it no longer matches the full value. Control
 * changes update the settings under their lock and raise gainDirty; the next block or preparation
 * clears that flag, computes the gain and lets one smoother per channel glide to it. A measurement
 * must be stored before its parameters are written, because the parameter listener reads it back.
 * The settings are also mirrored into the node's custom data.
 */
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"

#include "lumora_core/Models/LumoraNodes/NormalizationParameterIds.h"

#include <cmath>
#include <utility>

namespace LumoraNodes
{
namespace
{
using namespace NormalizationParameterIds;

namespace Parameters = NormalizationParameters;

// Limits and steps come from the parameter specs, so the clamps and the rounding test below follow
// the declared parameters instead of repeating their numbers.
constexpr float minimumTarget = Parameters::targetSpec.minimum;
constexpr float maximumTarget = Parameters::targetSpec.maximum;
constexpr float minimumLufs = Parameters::lufsSpec.minimum;
constexpr float maximumLufs = Parameters::lufsSpec.maximum;
// Taken from the peak spec but used for RMS as well, so both parameters must keep the same step
// for the rounding test to hold.
constexpr float levelStep = Parameters::peakSpec.step;
constexpr float lufsStep = Parameters::lufsSpec.step;

// The keys of the full-precision measurement in the node's saved state.
const juce::Identifier measuredPeakKey ("measuredSourcePeak");
const juce::Identifier measuredRmsKey ("measuredSourceRMS");
const juce::Identifier measuredLufsKey ("measuredSourceLUFS");

/** True when a parameter of the given step holds the measurement in its rounded form. */
bool storedFormOf (float stored, float measured, float step) noexcept
{
    // A little over half a step, for the float error of the snap.
    return std::isfinite (measured) && std::abs (stored - measured) <= 0.505f * step;
}

} // namespace

//==============================================================================
void LumoraNormalizationNode::ParameterListener::parameterChanged (const juce::String&, float)
{
    // Whichever parameter changed, all settings are read again. This comes before the snapshot,
    // which copies the settings and would otherwise publish the old values. The gain is only
    // requested here; the next block or preparation computes it.
    owner.refreshSettingsFromParameters();
    owner.gainDirty.store (true, std::memory_order_release);
    owner.updateCustomDataSnapshot();
}

//==============================================================================
LumoraNormalizationNode::LumoraNormalizationNode (unsigned int nodeIdToUse, const NormalizationSettings& initialSettings)
    : LumoraAudioNode (nodeIdToUse, "Normalization", createNormalizationParameterLayout (initialSettings), false),
      settings (initialSettings)
{
    // The listener must exist before its raw pointer is registered below.
    parameterListener = std::make_unique<ParameterListener> (*this);

    if (parameterAdapter != nullptr)
        for (const auto* id : parameterIds)
            parameterAdapter->valueTreeState.addParameterListener (*id, parameterListener.get());

    // Runs after the registration, so value changes made here reach the listener too.
    initializeParametersToDefaults();

    // Computed directly rather than requested, so targetGain already fits the parameters before
    // the first preparation or block.
    updateGainCalculation();
    updateCustomDataSnapshot();
}

LumoraNormalizationNode::~LumoraNormalizationNode()
{
    // The value tree state keeps plain pointers to its listeners, so each id registered in the
    // constructor is taken off again before the listener is freed.
    if (parameterAdapter != nullptr)
        for (const auto* id : parameterIds)
            parameterAdapter->valueTreeState.removeParameterListener (*id, parameterListener.get());

    parameterListener.reset();
}

// Hands the initial settings over together with the layout. The type travels as a float like the
// other values, and the readers in this class cast it back to int.
juce::AudioProcessorValueTreeState::ParameterLayout
LumoraNormalizationNode::createNormalizationParameterLayout (const NormalizationSettings& initial)
{
    // The core's generator: the node keeps the entries' steps too.
    return EffectParameters::makeCoreLayout (Parameters::nodeLayout, { { Parameters::type, (float) initial.type },
                                                                        { Parameters::target, initial.targetLoudness },
                                                                        { Parameters::peak, initial.sourcePeak },
                                                                        { Parameters::rms, initial.sourceRMS },
                                                                        { Parameters::lufs, initial.sourceLUFS } });
}

// Returns a linear factor and depends on its arguments alone. A type without a case, or a
// measurement that counts as silence, gives 1, so silent material is not boosted.
float LumoraNormalizationNode::computeGain (int type, float targetLoudness, float peak, float rms, float lufs) noexcept
{
    float gain = 1.0f;

    switch (type)
    {
        case (int) NormalizationType::Peak:
            // The target in dB becomes a linear level and is divided by the peak: a target of -20
            // with a peak of 0.5 gives 0.1 / 0.5 = 0.2 before the final limit. The test also
            // prevents a division by zero.
            if (peak > 0.0f)
                gain = std::pow (10.0f, targetLoudness / 20.0f) / peak;
            break;

        case (int) NormalizationType::RMS:
            if (rms > 0.0f)
                gain = std::pow (10.0f, targetLoudness / 20.0f) / rms;
            break;

        case (int) NormalizationType::LUFS:
            // Both values are already logarithmic, so their difference is the gain in dB: a target
            // of -14 with a measurement of -20 gives 6 dB, a factor of about 2.
            if (lufs > silentLufs)
                gain = std::pow (10.0f, (targetLoudness - lufs) / 20.0f);
            break;

        default:
            break;
    }

    // A NaN measurement fails every comparison above except the last test here.
    if (! std::isfinite (gain))
        return 1.0f;

    return juce::jlimit (minimumGain, maximumGain, gain);
}

// Gives the fallback when there is no adapter or the adapter answers with its marker for an
// unknown id, so that the marker never enters a calculation as a level.
float LumoraNormalizationNode::readParameter (const juce::String& parameterId, float fallback) const
{
    if (parameterAdapter == nullptr)
        return fallback;

    const float value = parameterAdapter->getParameterValue (parameterId);
    return value == LumoraParameterAdapter::unknownParameterValue ? fallback : value;
}

std::atomic<float>* LumoraNormalizationNode::measurementFor (const juce::String& parameterId) noexcept
{
    // std::as_const selects the const overload; without it this function would call itself
    // forever. Casting the const away is valid because this overload runs on a non-const node.
    return const_cast<std::atomic<float>*> (std::as_const (*this).measurementFor (parameterId));
}

// Null means that the id is not a measurement and its parameter is the only source of its value.
const std::atomic<float>* LumoraNormalizationNode::measurementFor (const juce::String& parameterId) const noexcept
{
    if (parameterId == peakId) return &measuredPeak;
    if (parameterId == rmsId)  return &measuredRms;
    if (parameterId == lufsId) return &measuredLufs;
    return nullptr;
}

// Chooses between the rounded parameter and the full measurement. With a step of 0.01, a stored
// 0.50 and a measured 0.503 differ by less than 0.00505, so 0.503 is returned; had the parameter
// since been moved to 0.60, 0.60 would be returned. A NaN measurement never matches and leaves the
// parameter in charge.
float LumoraNormalizationNode::readMeasurement (const juce::String& parameterId, float fallback) const
{
    const float stored = readParameter (parameterId, fallback);
    const auto* measurement = measurementFor (parameterId);

    if (measurement == nullptr)
        return stored;

    const float measured = measurement->load (std::memory_order_acquire);
    return storedFormOf (stored, measured, parameterId == lufsId ? lufsStep : levelStep) ? measured : stored;
}

// Takes the values as they come, without limits. NaN is allowed and means that no full-precision
// value is known. The three stores are separate, so they do not change as one unit for a
// concurrent reader.
void LumoraNormalizationNode::storeMeasurement (float peak, float rms, float lufs) noexcept
{
    measuredPeak.store (peak, std::memory_order_release);
    measuredRms.store (rms, std::memory_order_release);
    measuredLufs.store (lufs, std::memory_order_release);
}

float LumoraNormalizationNode::updateGainCalculation()
{
    // The fallback measurements are the ones computeGain treats as silence, so a node without
    // readable parameters ends up with a gain of 1.
    const float gain = computeGain ((int) readParameter (typeId, 0.0f), readParameter (targetId, -14.0f),
                                    readMeasurement (peakId, 0.0f), readMeasurement (rmsId, 0.0f),
                                    readMeasurement (lufsId, silentLufs));
    targetGain.store (gain, std::memory_order_release);
    return gain;
}

//==============================================================================
void LumoraNormalizationNode::setSourceLoudness (float peak, float rms, float lufs)
{
    // Stays 0 when the peak is not finite, which computeGain reads as silence in peak mode.
    float storedPeak = 0.0f;

    if (! std::isfinite (peak))
    {
        sourceLoudnessValid.store (false, std::memory_order_release);
    }
    else
    {
        // One unusable value makes the whole measurement invalid for rendering, though the usable
        // ones are still stored. A peak of 1.3 with a NaN RMS is stored as 1.0 and 0, and the
        // measurement counts as invalid.
        sourceLoudnessValid.store (std::isfinite (rms) && std::isfinite (lufs), std::memory_order_release);
        storedPeak = juce::jlimit (0.0f, 1.0f, peak);
    }

    const float storedRms = std::isfinite (rms) ? juce::jlimit (0.0f, 1.0f, rms) : 0.0f;
    const float storedLufs = std::isfinite (lufs) ? juce::jlimit (minimumLufs, maximumLufs, lufs) : silentLufs;

    int type = 0;

    // Before the parameter writes, whose listener reads it.
    storeMeasurement (storedPeak, storedRms, storedLufs);

    {
        // Written directly as well, so the settings carry the measurement even without an adapter.
        // The lock is released before the parameter writes.
        const juce::ScopedLock lock (settingsLock);
        settings.sourcePeak = storedPeak;
        settings.sourceRMS = storedRms;
        settings.sourceLUFS = storedLufs;
    }

    if (parameterAdapter != nullptr)
    {
        parameterAdapter->setParameterValue (peakId, storedPeak);
        parameterAdapter->setParameterValue (rmsId, storedRms);
        parameterAdapter->setParameterValue (lufsId, storedLufs);
    }

    // Advances on each call, even for equal or invalid values, and only after the values are in
    // place, so a reader that sees the new token also sees the measurement behind it.
    renderGenerationToken.fetch_add (1, std::memory_order_acq_rel);

    {
        // Read after the parameter writes, because their listener may have refreshed the settings
        // in between.
        const juce::ScopedLock lock (settingsLock);
        type = settings.type;
    }

    // Type 0 needs no loudness, so a new measurement alone requests no gain. A write that changed
    // a parameter has already requested one through the listener.
    if (type != 0)
        gainDirty.store (true, std::memory_order_release);
}

bool LumoraNormalizationNode::needsLoudnessData() const
{
    return (int) readParameter (typeId, 0.0f) != 0;
}

bool LumoraNormalizationNode::hasValidSourceLoudnessForRender() const
{
    // The token is 0 until setSourceLoudness has run once, so values that came only from settings
    // or a loaded state do not count as a measurement for rendering.
    return renderGenerationToken.load (std::memory_order_acquire) != 0
           && sourceLoudnessValid.load (std::memory_order_acquire);
}

std::uint64_t LumoraNormalizationNode::getRenderGenerationToken() const
{
    return renderGenerationToken.load (std::memory_order_acquire);
}

//==============================================================================
void LumoraNormalizationNode::setNormalizationSettings (const NormalizationSettings& newSettings)
{
    // Held across the parameter writes. Their listener takes the same lock again on this thread,
    // which works because juce::CriticalSection is re-entrant.
    const juce::ScopedLock lock (settingsLock);
    settings = newSettings;

    // The record's measurement in full, for as long as the parameters hold it.
    storeMeasurement (newSettings.sourcePeak, newSettings.sourceRMS, newSettings.sourceLUFS);

    if (parameterAdapter != nullptr)
    {
        // The values come from newSettings, not from the member: after the type is written, the
        // listener may refill the member with the old target, which the following write then
        // corrects.
        parameterAdapter->setParameterValue (typeId, (float) newSettings.type);
        parameterAdapter->setParameterValue (targetId, newSettings.targetLoudness);
        parameterAdapter->setParameterValue (peakId, newSettings.sourcePeak);
        parameterAdapter->setParameterValue (rmsId, newSettings.sourceRMS);
        parameterAdapter->setParameterValue (lufsId, newSettings.sourceLUFS);

        // Writes that change nothing run no listener: the settings end as the
        // parameters hold them, limited to their ranges.
        refreshSettingsFromParameters();
        // Called after the refresh so that the custom data shows the limited values rather than
        // those passed in.
        updateCustomDataSnapshot();
    }

    gainDirty.store (true, std::memory_order_release);
}

NormalizationSettings LumoraNormalizationNode::getNormalizationSettings() const
{
    const juce::ScopedLock lock (settingsLock);
    return settings;
}

// The current settings serve as fallbacks, so a parameter that cannot be read leaves its field as
// it was, apart from the limits. Measurements go through readMeasurement and keep their full
// precision while the parameters still match them.
void LumoraNormalizationNode::refreshSettingsFromParameters()
{
    const juce::ScopedLock lock (settingsLock);
    settings.type = (int) readParameter (typeId, (float) settings.type);
    settings.targetLoudness = juce::jlimit (minimumTarget, maximumTarget, readParameter (targetId, settings.targetLoudness));
    settings.sourcePeak = juce::jlimit (0.0f, 1.0f, readMeasurement (peakId, settings.sourcePeak));
    settings.sourceRMS = juce::jlimit (0.0f, 1.0f, readMeasurement (rmsId, settings.sourceRMS));
    settings.sourceLUFS = readMeasurement (lufsId, settings.sourceLUFS);
}

void LumoraNormalizationNode::updateCustomDataSnapshot()
{
    // Works on a deep copy, so holders of the old object see no half-written update, and
    // properties not set below are kept.
    auto data = getCustomDataCopy();
    const auto current = getNormalizationSettings();

    data->setProperty ("schemaVersion", 1);
    data->setProperty ("category", "Analysis/Utility");
    data->setProperty ("analysisKind", "Normalization");
    data->setProperty ("normalizationType", current.type);
    data->setProperty ("targetLoudness", (double) current.targetLoudness);
    data->setProperty ("sourcePeak", (double) current.sourcePeak);
    data->setProperty ("sourceRMS", (double) current.sourceRMS);
    data->setProperty ("sourceLUFS", (double) current.sourceLUFS);
    data->setProperty ("supportsRealtime", true);
    data->setProperty ("supportsOffline", true);
    data->setProperty ("isBypassed", isBypassed());

    // Replaces the stored object and notifies the node's listeners once for the whole set instead
    // of once per property.
    setCustomData (juce::var (data.get()));
}

//==============================================================================
juce::ValueTree LumoraNormalizationNode::saveState() const
{
    // The base state comes first and the full measurements are added to it. Non-finite ones are
    // left out, and loadState reads a missing key as NaN.
    auto tree = LumoraAudioNode::saveState();

    for (const auto& [key, measurement] : { std::pair { measuredPeakKey, &measuredPeak },
                                            std::pair { measuredRmsKey, &measuredRms },
                                            std::pair { measuredLufsKey, &measuredLufs } })
        if (const float value = measurement->load (std::memory_order_acquire); std::isfinite (value))
            tree.setProperty (key, (double) value, nullptr);

    return tree;
}

bool LumoraNormalizationNode::loadState (const juce::ValueTree& tree)
{
    // Stored before the base loads the parameters, whose listener reads it. A
    // state without it (or with something that is not a finite number) leaves
    // the parameters alone in charge; a refused state leaves everything as it was.
    auto readMeasured = [&tree] (const juce::Identifier& key)
    {
        // A missing property yields void, passes neither branch and stays NaN. Text is checked for
        // number characters first because getDoubleValue turns unreadable text into 0: "0.25"
        // gives 0.25, while "loud" gives NaN rather than a false silence.
        const auto value = tree.getProperty (key);
        double number = std::numeric_limits<double>::quiet_NaN();

        if (value.isDouble() || value.isInt() || value.isInt64())
            number = (double) value;
        else if (const auto text = value.toString().trim(); value.isString() && text.isNotEmpty()
                                                             && text.containsOnly ("0123456789+-.eE"))
            number = text.getDoubleValue(); // a state that went through XML

        return std::isfinite (number) ? (float) number : std::numeric_limits<float>::quiet_NaN();
    };

    // Kept because the measurement must be replaced before it is known whether the base accepts
    // the tree.
    const float previous[] { measuredPeak.load(), measuredRms.load(), measuredLufs.load() };
    storeMeasurement (readMeasured (measuredPeakKey), readMeasured (measuredRmsKey), readMeasured (measuredLufsKey));

    const bool loaded = LumoraAudioNode::loadState (tree);

    if (! loaded)
        storeMeasurement (previous[0], previous[1], previous[2]);

    if (loaded)
    {
        // Repeats the listener's work, since a state whose parameters equal the current ones
        // triggers no listener while its full measurement may still differ.
        refreshSettingsFromParameters();
        gainDirty.store (true, std::memory_order_release);
        updateCustomDataSnapshot();
    }

    return loaded;
}

void LumoraNormalizationNode::flushPendingParameterChangesForRender()
{
    // Brings settings and custom data in line with the parameters and requests a gain without
    // computing it, so this belongs before the preparation or block that should use it.
    refreshSettingsFromParameters();
    updateCustomDataSnapshot();
    gainDirty.store (true, std::memory_order_release);
}

MacroParamClass LumoraNormalizationNode::classifyParameter (const juce::String& parameterId) const
{
    // Only the target is opened to macros here. The three measurements describe the source
    // material and are blocked, and other ids follow the base class.
    if (parameterId == targetId)
        return { MacroBindability::Bindable, MacroSafety::RenderOnly };

    if (parameterId == peakId || parameterId == rmsId || parameterId == lufsId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraNormalizationNode::getDescription() const
{
    return "Audio normalization with Peak, RMS, and LUFS modes";
}

bool LumoraNormalizationNode::prepareProcessing (double sampleRate, int)
{
    // Sized for the largest channel count here, so that processing never has to grow the vector.
    channelSmoothers.resize ((size_t) maximumProcessedChannels);

    // No block runs during preparation: a requested gain is computed now, so
    // that a render starts on the gain of the values set before it.
    if (gainDirty.exchange (false, std::memory_order_acq_rel))
        updateGainCalculation();

    const float gain = targetGain.load (std::memory_order_acquire);

    for (auto& smoother : channelSmoothers)
    {
        // The glide length is set in whole samples: 0.02 seconds at 48000 Hz would be 960 steps.
        // Setting current and target value together afterwards makes playback start on the gain
        // instead of gliding towards it.
        smoother.reset ((int) std::floor (sampleRate * glideSeconds));
        smoother.setCurrentAndTargetValue (gain);
    }

    return true;
}

//==============================================================================
void LumoraNormalizationNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& output = context.buffers.audio;
    float* channels[maximumProcessedChannels] {};
    // With no channels to process, a pending gain request stays raised for a later block.
    const int processedChannels = beginInPlaceBlock (output, channels, maximumProcessedChannels);

    // A juce::AudioBuffer wrapping 32 channels would allocate its pointer table,
    // so the block's channels are handed over as a plain array.
    if (processedChannels > 0)
        processChannels (channels, processedChannels, (int) output.getNumSamples());
}

void LumoraNormalizationNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    // Returns before gainDirty is touched, so an empty buffer does not use up a gain request.
    if (numChannels <= 0 || numSamples <= 0)
        return;

    // Also marks the buffer as holding signal.
    auto* const* samples = buffer.getArrayOfWritePointers();
    // Channels beyond the maximum pass through unscaled.
    processChannels (samples, juce::jmin (numChannels, maximumProcessedChannels), numSamples);
}

void LumoraNormalizationNode::processChannels (float* const* channels, int numChannels, int numSamples) noexcept
{
    // Cleared before the parameters are read, so that a change arriving during
    // the computation asks for another one.
    if (gainDirty.exchange (false, std::memory_order_acq_rel))
        updateGainCalculation();

    const float gain = targetGain.load (std::memory_order_acquire);
    // The smoother count is 0 before the first preparation, which sends all channels to the last
    // loop.
    const int smoothed = juce::jmin (numChannels, (int) channelSmoothers.size());

    for (int ch = 0; ch < smoothed; ++ch)
    {
        // Each channel has its own smoother, so all of them follow the same curve over the block;
        // a shared one would already have advanced when the second channel starts.
        auto& smoother = channelSmoothers[(size_t) ch];
        smoother.setTargetValue (gain);
        float* data = channels[ch];

        // Only a running glide needs a factor per sample. Once it has settled, the whole block is
        // multiplied in one call, or left untouched when the factor is exactly 1.
        if (smoother.isSmoothing())
        {
            for (int i = 0; i < numSamples; ++i)
                data[i] *= smoother.getNextValue();
        }
        else if (const float current = smoother.getCurrentValue(); current != 1.0f)
        {
            juce::FloatVectorOperations::multiply (data, current, numSamples);
        }
    }

    // Before the first preparation there are no smoothers: the gain applies at once.
    if (gain != 1.0f)
        for (int ch = smoothed; ch < numChannels; ++ch)
            juce::FloatVectorOperations::multiply (channels[ch], gain, numSamples);
}
} // namespace LumoraNodes
