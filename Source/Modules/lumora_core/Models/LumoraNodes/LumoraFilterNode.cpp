#include "lumora_core/Models/LumoraNodes/LumoraFilterNode.h"

#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
const juce::String cutoffId ("cutoff");
const juce::String resonanceId ("resonance");
const juce::String filterTypeId ("filterType");

/** The audio path keeps the cutoff below this fraction of the sample rate, the
    response curve below the second. */
constexpr float audioCutoffLimit = 0.49f;
constexpr double curveCutoffLimit = 0.5 * 0.999;
constexpr double fallbackSampleRate = 48000.0;
constexpr int fallbackBlockSize = 512;

using SvfType = juce::dsp::StateVariableTPTFilterType;
} // namespace

LumoraFilterNode::LumoraFilterNode (unsigned int nodeIdToUse, float initialCutoff)
    : LumoraAudioNode (nodeIdToUse, "Filter", createParameterLayout (initialCutoff), true)
{
    const float startCutoff = std::isfinite (initialCutoff) ? juce::jmax (initialCutoff, minimumCutoff) : 1000.0f;
    cutoffSmoother.setCurrentAndTargetValue (startCutoff);
    resonanceSmoother.setCurrentAndTargetValue (defaultResonance);

    if (parameterAdapter != nullptr)
    {
        auto& state = parameterAdapter->valueTreeState;
        cutoffValue = state.getRawParameterValue (cutoffId);
        resonanceValue = state.getRawParameterValue (resonanceId);
        filterTypeValue = state.getRawParameterValue (filterTypeId);
    }
}

LumoraFilterNode::~LumoraFilterNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraFilterNode::createParameterLayout (float initialCutoff)
{
    const float cutoffDefault = std::isfinite (initialCutoff) ? juce::jlimit (minimumCutoff, maximumCutoff, initialCutoff) : 1000.0f;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (LumoraParameterAdapter::createFloatParameter (
        cutoffId, "Cutoff", juce::NormalisableRange<float> (minimumCutoff, maximumCutoff, 0.0f, 0.25f), cutoffDefault, "Hz"));
    layout.add (LumoraParameterAdapter::createFloatParameter (
        resonanceId, "Resonance", minimumResonance, maximumResonance, defaultResonance, "Q"));
    layout.add (LumoraParameterAdapter::createChoiceParameter (
        filterTypeId, "Filter Type", juce::StringArray { "Low Pass", "High Pass", "Band Pass" }, 0));
    return layout;
}

//==============================================================================
lumora::graph::NodeProperties LumoraFilterNode::getNodeProperties()
{
    lumora::graph::NodeProperties props;
    props.hasAudio = true;
    props.hasMidi = false;
    props.numberOfChannels = channelCount;
    props.latencyNumSamples = getLatencySamples();
    props.nodeID = (size_t) getNodeId();
    return props;
}

MacroParamClass LumoraFilterNode::classifyParameter (const juce::String& parameterId) const
{
    if (parameterId == cutoffId || parameterId == resonanceId)
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraFilterNode::getDescription() const
{
    return "Filter (ID: " + juce::String (getNodeId()) + ")";
}

//==============================================================================
float LumoraFilterNode::getCutoffFrequency() const
{
    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (cutoffId) : 1000.0f;
}

float LumoraFilterNode::getResonance() const
{
    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (resonanceId) : defaultResonance;
}

LumoraFilterNode::FilterType LumoraFilterNode::getFilterType() const
{
    const float value = parameterAdapter != nullptr ? parameterAdapter->getParameterValue (filterTypeId) : 0.0f;
    return (FilterType) (int) value;
}

void LumoraFilterNode::setCutoffFrequency (float hz)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (cutoffId, juce::jlimit (minimumCutoff, maximumCutoff, hz));
}

void LumoraFilterNode::setResonance (float q)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (resonanceId, juce::jlimit (minimumResonance, maximumResonance, q));
}

void LumoraFilterNode::setFilterType (FilterType type)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (filterTypeId, (float) (int) type);
}

//==============================================================================
float LumoraFilterNode::readLive (const std::atomic<float>* value, const char* id) const
{
    if (value != nullptr)
        return value->load (std::memory_order_relaxed);

    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (juce::String (id)) : 0.0f;
}

int LumoraFilterNode::readLiveType() const
{
    const float value = readLive (filterTypeValue, "filterType");
    return std::isfinite (value) ? (int) value : 0;
}

float LumoraFilterNode::getEffectiveCutoff (float cutoff) const noexcept
{
    const float upper = juce::jmax ((float) filterSpec.sampleRate * audioCutoffLimit, minimumCutoff);

    if (! (cutoff >= minimumCutoff))
        return minimumCutoff;

    return juce::jmin (cutoff, upper);
}

void LumoraFilterNode::updateCoefficients (float cutoff, float resonance) noexcept
{
    auto& filter = filterWrapper.processor;
    const float effective = getEffectiveCutoff (cutoff);

    // Each setter recomputes the coefficients; an unchanged value is skipped.
    if (filter.getResonance() != resonance)
        filter.setResonance (resonance);

    if (filter.getCutoffFrequency() != effective)
        filter.setCutoffFrequency (effective);
}

void LumoraFilterNode::selectType (int type) noexcept
{
    const auto wanted = type == (int) FilterType::HighPass ? SvfType::highpass
                      : type == (int) FilterType::BandPass ? SvfType::bandpass
                                                           : SvfType::lowpass;

    if (filterWrapper.processor.getType() != wanted)
        filterWrapper.processor.setType (wanted);
}

void LumoraFilterNode::updateFilterIfNeeded()
{
    if (! filterNeedsUpdate.exchange (false, std::memory_order_acq_rel))
        return;

    const int channels = filterWrapper.raiseChannelCount (juce::jlimit (1, maxFilterChannels, filterSpec.channels));
    filterWrapper.prepare (filterSpec.sampleRate, filterSpec.blockSize, channels);

    cutoffSmoother.setCurrentAndTargetValue (juce::jmax (readLive (cutoffValue, "cutoff"), minimumCutoff));
    resonanceSmoother.setCurrentAndTargetValue (readLive (resonanceValue, "resonance"));
}

void LumoraFilterNode::scrubNonFinite (const lumora::graph::AudioView& view) noexcept
{
    const int numFrames = (int) view.getNumSamples();

    for (size_t ch = 0; ch < view.getNumChannels(); ++ch)
    {
        float* samples = view.getChannelPointer (ch);

        for (int i = 0; i < numFrames; ++i)
            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;
    }
}

void LumoraFilterNode::runSmoothedFilter (const lumora::graph::AudioView& view) noexcept
{
    const int numFrames = (int) view.getNumSamples();

    if (view.getNumChannels() == 0 || numFrames == 0)
        return;

    if (! cutoffSmoother.isSmoothing() && ! resonanceSmoother.isSmoothing())
    {
        updateCoefficients (cutoffSmoother.getCurrentValue(), resonanceSmoother.getCurrentValue());
        filterWrapper.process (view);
        return;
    }

    for (int start = 0; start < numFrames; start += rampSubBlock)
    {
        const int n = juce::jmin (rampSubBlock, numFrames - start);
        const float cutoff = cutoffSmoother.getNextValue();
        const float resonance = resonanceSmoother.getNextValue();

        if (n > 1)
        {
            cutoffSmoother.skip (n - 1);
            resonanceSmoother.skip (n - 1);
        }

        updateCoefficients (cutoff, resonance);
        filterWrapper.process (view.getSubBlock ((size_t) start, (size_t) n));
    }
}

//==============================================================================
void LumoraFilterNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    const juce::ScopedNoDenormals noDenormals;

    if (! isProcessingPrepared())
        return;

    updateFilterIfNeeded();

    if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return;

    // The block's own channels; marks the buffer as holding signal.
    const lumora::graph::AudioView view (buffer);
    scrubNonFinite (view);

    cutoffSmoother.setCurrentAndTargetValue (juce::jmax (readLive (cutoffValue, "cutoff"), minimumCutoff));
    resonanceSmoother.setCurrentAndTargetValue (readLive (resonanceValue, "resonance"));
    selectType (readLiveType());

    runSmoothedFilter (view);
}

void LumoraFilterNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;
    auto& output = context.buffers.audio;

    if (output.getNumChannels() == 0 || output.getNumSamples() == 0)
        return;

    updateFilterIfNeeded();

    if (! pullInputToOutputOrClear (output))
        return;

    scrubNonFinite (output);

    selectType (readLiveType());
    cutoffSmoother.setTargetValue (juce::jmax (readLive (cutoffValue, "cutoff"), minimumCutoff));
    resonanceSmoother.setTargetValue (readLive (resonanceValue, "resonance"));

    applyPendingBypassChanges();
    const bool bypassedNow = isBypassed();

    NodeDryWet::run (output, bypassedNow,
                     NodeMixState { mixValue, mixSmoother, dryBuffer, dryDelay, hasMixParameter, usesEqualPowerCrossfade() },
                     [this] (const lumora::graph::AudioView& view) { runSmoothedFilter (view); });

    if (bypassedNow)
        onBypassedProcess();
}

//==============================================================================
bool LumoraFilterNode::prepareProcessing (double sampleRate, int blockSize)
{
    const int channels = getNumInputChannels();
    updateChannelConfiguration (channels, channels);

    const int rampSteps = (int) std::floor (sampleRate * rampSeconds);
    cutoffSmoother.reset (rampSteps);
    resonanceSmoother.reset (rampSteps);

    filterSpec = { sampleRate, blockSize, maxFilterChannels };
    filterNeedsUpdate.store (true, std::memory_order_release);
    return true;
}

void LumoraFilterNode::onParametersUpdatedForRender()
{
    cutoffSmoother.setCurrentAndTargetValue (juce::jmax (getCutoffFrequency(), minimumCutoff));
    resonanceSmoother.setCurrentAndTargetValue (getResonance());

    filterSpec = { preparedSampleRate > 0.0 ? preparedSampleRate : fallbackSampleRate,
                   preparedBlockSize > 0 ? preparedBlockSize : fallbackBlockSize,
                   maxFilterChannels };
    filterNeedsUpdate.store (true, std::memory_order_release);
}

//==============================================================================
std::complex<double> LumoraFilterNode::getFrequencyResponse (double frequency) const
{
    const double fs = filterSpec.sampleRate > 0.0 ? filterSpec.sampleRate : fallbackSampleRate;
    const double cutoff = getCutoffFrequency();
    const double resonance = getResonance();
    const int type = (int) getFilterType();

    const double k = cutoff < minimumCutoff ? std::tan (juce::MathConstants<double>::pi * minimumCutoff / fs)
                                            : std::tan (juce::MathConstants<double>::pi * juce::jmin (cutoff, fs * curveCutoffLimit) / fs);
    const double a = 1.0 / juce::jmax (resonance, (double) minimumResonance);
    const double omega = 2.0 * juce::MathConstants<double>::pi * frequency / fs;

    const std::complex<double> z1 = omega == 0.0 ? std::complex<double> (1.0, 0.0) : std::polar (1.0, -omega);
    const std::complex<double> z2 = z1 * z1;
    const double k2 = k * k;

    const std::complex<double> denominator = (1.0 + k * a + k2) + 2.0 * (k2 - 1.0) * z1 + (1.0 - k * a + k2) * z2;
    std::complex<double> numerator;

    if (type == (int) FilterType::BandPass)
        numerator = k * (1.0 - z2);
    else if (type == (int) FilterType::HighPass)
        numerator = (1.0 - z1) * (1.0 - z1);
    else
        numerator = k2 * (1.0 + z1) * (1.0 + z1);

    return numerator / denominator;
}
} // namespace LumoraNodes
