#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// A processor that only looks at the audio it is given: no editor, no MIDI, no
// programs, no state. Tests derive from it and override processBlock (and the
// name), e.g. to record what a device manager's global output processor sees.
// QuietProcessor<juce::AudioPluginInstance> gives the same answers to a test
// double of a hosted instance.
namespace lumora::test
{
template <typename Base>
class QuietProcessor : public Base
{
public:
    using Base::Base;

    void prepareToPlay (double, int) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

class OutputProbeProcessor : public QuietProcessor<juce::AudioProcessor>
{
public:
    const juce::String getName() const override { return "OutputProbe"; }
    void releaseResources() override {}
};
} // namespace lumora::test
