#pragma once

#include "EffectBase.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <map>
#include <memory>

/** One processor that stands for a hosted plug-in instance, for one of the
    built-in effects ("Gain", "Reverb", "Delay", "Compressor", "EQ", "Limiter"),
    or for nothing (empty). The state is chosen when the wrapper is made and kept
    for its lifetime; parameters are addressed by name.

    The wrapper takes no lock: processBlock reads what setParameterByName,
    setStateInformation, prepareBuiltInEffects and releaseResources change, so
    callers must not run those while a block is processed. The "EQ" kind designs
    new filter coefficients every block, which allocates; the built-in kinds are
    therefore not for an audio thread. */
class AudioPluginWrapper : public EffectBase
{
public:
    using ParameterMap = std::map<juce::String, float>;

    /** An empty wrapper. */
    AudioPluginWrapper();

    /** A wrapper hosting the instance (an empty pointer makes an empty wrapper). */
    explicit AudioPluginWrapper (std::unique_ptr<juce::AudioPluginInstance> instance);

    /** A built-in wrapper of the given kind (compared exactly); an unknown kind has no parameters. */
    static std::unique_ptr<AudioPluginWrapper> makeBuiltIn (const juce::String& kind);

    ~AudioPluginWrapper() override;

    //==============================================================================
    const juce::String getName() const override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    /** Name to value: the built-in values, or a hosted instance's normalised values. */
    virtual ParameterMap getParameters() const;
    /** A built-in value stored unchanged (re-preparing the effect), or a hosted
        parameter set through its range; an unknown name does nothing. */
    virtual void setParameterByName (const juce::String& name, float value);
    virtual bool isBuiltIn() const { return isBuiltInEffect; }

    /** A built-in value, or a hosted parameter's plain value; 0 for an unknown name. */
    float getParameterValue (const juce::String& name) const;

    void initializeBuiltInParameters (const juce::String& kind);
    void prepareBuiltInEffects (double newSampleRate, int newBlockSize);

    /** The state tree behind getStateInformation for a built-in wrapper. */
    juce::ValueTree serializeState() const;

    juce::String getBuiltInEffectType() const { return builtInEffectType; }
    juce::AudioPluginInstance* getHostedInstance() const noexcept { return hostedInstance.get(); }
    /** The line of the "Delay" kind (2 channels once prepared) and its next write index. */
    const juce::AudioBuffer<float>& getDelayLine() const noexcept { return delayBuffer; }
    int getDelayWritePosition() const noexcept { return delayWritePosition; }

private:
    using EqChain = juce::dsp::ProcessorChain<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Filter<float>,
                                              juce::dsp::IIR::Filter<float>>;

    juce::AudioProcessorParameter* findHostedParameter (const juce::String& name) const;
    float readParameter (const juce::String& name) const;
    void processDelay (juce::AudioBuffer<float>& buffer);
    void processEq (juce::AudioBuffer<float>& buffer);

    std::unique_ptr<juce::AudioPluginInstance> hostedInstance;
    mutable juce::PluginDescription hostedDescription;
    double currentSampleRate = 44100.0;
    juce::int32 currentBlockSize = 512;
    bool isBuiltInEffect = false;
    juce::String builtInEffectType;
    ParameterMap parameterValues;
    std::map<juce::String, juce::NormalisableRange<float>> parameterRanges;
    std::unique_ptr<juce::dsp::Gain<float>> gainProcessor;
    std::unique_ptr<juce::Reverb> reverbProcessor;
    juce::AudioBuffer<float> delayBuffer;
    juce::int32 delayWritePosition = 0;
    double delaySampleRate = 44100.0;
    std::unique_ptr<juce::dsp::Compressor<float>> compressorProcessor;
    std::unique_ptr<EqChain> eqFilterChain;
    std::unique_ptr<juce::dsp::Limiter<float>> limiterProcessor;

    JUCE_DECLARE_WEAK_REFERENCEABLE (AudioPluginWrapper)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioPluginWrapper)
};
