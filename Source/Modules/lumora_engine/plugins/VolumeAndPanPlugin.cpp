/*
 * Applies volume and pan to a block in place, ramping from the previous block's gains to the
 * current ones. Setters write to the parameters and, on the message thread, to the state tree;
 * applyToBuffer() reads only the parameters. The last gains carry over between blocks, and
 * initialise() resets them when a new run starts.
 */
#include "lumora_engine/plugins/VolumeAndPanPlugin.h"

#include <cmath>

namespace lumora::engine
{
namespace
{
const juce::Identifier volumeProperty ("volume");
const juce::Identifier panProperty ("pan");
} // namespace

float VolumeAndPanPlugin::sliderPositionToDecibels (float position) noexcept
{
    // Written as a negated comparison so that NaN also lands on the floor instead of reaching the
    // logarithm.
    if (! (position > 0.0f))
        return -100.0f;

    // Position 0.5 gives 20 * -0.693 + 6, about -7.9 dB. Positions below about 0.005 would fall
    // under -100 dB and are held there.
    return std::max (-100.0f, 20.0f * std::log (position) + 6.0f);
}

float VolumeAndPanPlugin::decibelsToSliderPosition (float dB) noexcept
{
    if (dB <= -100.0f)
        return 0.0f;

    // Levels above +6 dB stop at the top of the fader: +12 dB gives exp (0.3), about 1.35, limited
    // to 1.
    return juce::jlimit (0.0f, 1.0f, std::exp ((dB - 6.0f) / 20.0f));
}

VolumeAndPanPlugin::VolumeAndPanPlugin (const PluginCreationInfo& info)
    : Plugin (info)
{
    volParam = new AutomatableParameter ("volume", "Volume", { 0.0f, 1.0f }, defaultSliderPosition);
    panParam = new AutomatableParameter ("pan", "Pan", { -1.0f, 1.0f }, 0.0f);
    // Must follow the creation of both parameters, since it writes into them. Values missing from
    // the state keep their defaults.
    restorePluginStateFromValueTree (state);
}

VolumeAndPanPlugin::~VolumeAndPanPlugin() = default;

juce::String VolumeAndPanPlugin::getName() const        { return TRANS ("Volume & Pan Plugin"); }
juce::String VolumeAndPanPlugin::getPluginType()        { return xmlTypeName; }
bool VolumeAndPanPlugin::canBeMoved()                   { return false; }
void VolumeAndPanPlugin::deinitialise()                 {}

void VolumeAndPanPlugin::initialise (const PluginInitialisationInfo&)
{
    // Real gains are never negative, so -1 marks "no previous block" and the first block starts at
    // its target without a ramp.
    lastGainLeft = lastGainRight = lastGain = -1.0f;
}

float VolumeAndPanPlugin::getVolumeDb() const noexcept
{
    return sliderPositionToDecibels (getSliderPos());
}

void VolumeAndPanPlugin::setSliderPos (float position)
{
    volParam->setParameter (position, juce::sendNotification);

    // The value is read back from the parameter, so the tree receives the limited one: a request
    // for 1.4 is stored as 1.
    if (state.isValid() && juce::MessageManager::existsAndIsCurrentThread())
        state.setProperty (volumeProperty, volParam->getCurrentValue(), nullptr);
}

void VolumeAndPanPlugin::setVolumeDb (float dB)
{
    setSliderPos (decibelsToSliderPosition (dB));
}

void VolumeAndPanPlugin::setPan (float pan)
{
    panParam->setParameter (pan, juce::sendNotification);

    if (state.isValid() && juce::MessageManager::existsAndIsCurrentThread())
        state.setProperty (panProperty, panParam->getCurrentValue(), nullptr);
}

void VolumeAndPanPlugin::flushPluginStateToValueTree()
{
    Plugin::flushPluginStateToValueTree();

    if (state.isValid())
    {
        state.setProperty (volumeProperty, volParam->getCurrentValue(), nullptr);
        state.setProperty (panProperty, panParam->getCurrentValue(), nullptr);
    }
}

void VolumeAndPanPlugin::restorePluginStateFromValueTree (const juce::ValueTree& tree)
{
    if (! tree.isValid())
        return;

    if (tree.hasProperty (volumeProperty))
        volParam->setParameter ((float) tree.getProperty (volumeProperty), juce::dontSendNotification);

    if (tree.hasProperty (panProperty))
        panParam->setParameter ((float) tree.getProperty (panProperty), juce::dontSendNotification);
}

void VolumeAndPanPlugin::applyToBuffer (const PluginRenderContext& context)
{
    auto* buffer = context.destBuffer;

    // A buffer flagged as cleared stays silent under any gain. The last gains are left alone, so
    // the next audible block ramps from the last one processed.
    if (buffer == nullptr || context.bufferNumSamples <= 0 || buffer->hasBeenCleared())
        return;

    // The -100 dB floor maps to a gain of exactly 0, so a fader at the bottom is silent.
    const float gain = juce::Decibels::decibelsToGain (getVolumeDb(), -100.0f);
    const float pan = getPan();
    // Only the side panned away from is reduced: a pan of 0.5 gives left half the gain and right
    // the full gain.
    const float left = gain * std::min (1.0f, 1.0f - pan);
    const float right = gain * std::min (1.0f, 1.0f + pan);
    const int start = context.bufferStartSample;
    // Cuts the block to what the buffer holds after the start sample.
    const int num = std::min (context.bufferNumSamples, buffer->getNumSamples() - start);

    if (num <= 0)
        return;

    const float startLeft = lastGainLeft < 0.0f ? left : lastGainLeft;
    const float startRight = lastGainRight < 0.0f ? right : lastGainRight;
    const float startGain = lastGain < 0.0f ? gain : lastGain;

    if (buffer->getNumChannels() == 1)
    {
        // Mono has no second side to balance, so pan is ignored.
        buffer->applyGainRamp (0, start, num, startGain, gain);
    }
    else
    {
        buffer->applyGainRamp (0, start, num, startLeft, left);
        buffer->applyGainRamp (1, start, num, startRight, right);

        // Channels past the first two follow the volume but not the pan.
        for (int ch = 2; ch < buffer->getNumChannels(); ++ch)
            buffer->applyGainRamp (ch, start, num, startGain, gain);
    }

    // The next block starts its ramp here, which keeps the gain continuous across block edges.
    lastGainLeft = left;
    lastGainRight = right;
    lastGain = gain;
}
} // namespace lumora::engine
