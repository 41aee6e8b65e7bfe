#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

/** The answers of the processor interface that every one of the program's own
    processors gives the same way: the default input and output bus and no bus
    changes, single precision, no MIDI, no tail, one unnamed program, every
    layout accepted. A derived class supplies its name, processing, editor and
    state. The answers are constants; any thread may ask. */
class EffectBase : public juce::AudioProcessor
{
public:
    EffectBase() = default;
    ~EffectBase() override = default;

    void prepareToPlay (double, int) override {}

    bool canAddBus (bool) const override { return false; }
    bool canRemoveBus (bool) const override { return false; }
    bool supportsDoublePrecisionProcessing() const override { return false; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EffectBase)
};
