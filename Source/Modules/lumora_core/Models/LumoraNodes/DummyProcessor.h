#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace LumoraNodes
{
/** A processor without buses that does nothing: the owner of the parameter
    objects of a LumoraParameterAdapter where no real audio processor exists.

    The adapter's value tree state adds its parameters to this processor, which
    then owns them, so an owner declares its processor before its adapter. */
class DummyProcessor : public juce::AudioProcessor
{
public:
    DummyProcessor();
    ~DummyProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;

    using juce::AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;

    double getTailLengthSeconds() const override;

    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DummyProcessor)
};
} // namespace LumoraNodes
