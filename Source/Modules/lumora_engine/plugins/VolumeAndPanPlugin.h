#pragma once

#include "lumora_engine/plugins/Plugin.h"

namespace lumora::engine
{
/** Volume and pan, used as the Edit's master volume.

    The volume parameter is a fader position from 0 to 1: dB = 20 ln (p) + 6,
    so 0.7408182 is 0 dB, 1 is +6 dB and 0 or less is -100 dB. Pan runs from
    -1 (left) to 1 (right); the louder side keeps unity gain. */
class VolumeAndPanPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "volume";

    explicit VolumeAndPanPlugin (const PluginCreationInfo&);
    ~VolumeAndPanPlugin() override;

    juce::String getName() const override;
    juce::String getPluginType() override;
    bool canBeMoved() override;

    void initialise (const PluginInitialisationInfo&) override;
    void deinitialise() override;
    void applyToBuffer (const PluginRenderContext&) override;
    void flushPluginStateToValueTree() override;
    void restorePluginStateFromValueTree (const juce::ValueTree&) override;

    float getSliderPos() const noexcept             { return volParam->getCurrentValue(); }
    void setSliderPos (float position);
    float getVolumeDb() const noexcept;
    void setVolumeDb (float dB);
    float getPan() const noexcept                   { return panParam->getCurrentValue(); }
    void setPan (float pan);

    static float sliderPositionToDecibels (float position) noexcept;
    static float decibelsToSliderPosition (float dB) noexcept;

    static constexpr float defaultSliderPosition = 0.7408182f;

    AutomatableParameter::Ptr volParam, panParam;

private:
    float lastGainLeft = -1.0f, lastGainRight = -1.0f, lastGain = -1.0f;
};
} // namespace lumora::engine
