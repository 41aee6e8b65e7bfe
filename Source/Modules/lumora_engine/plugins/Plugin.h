#pragma once

#include "lumora_engine/graph/MidiMessageArray.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

namespace lumora::engine
{
class Edit;
class Engine;

/** What a plug-in is made from: its Edit and its state tree. */
struct PluginCreationInfo
{
    Edit& edit;
    juce::ValueTree state {};
    bool isNewPlugin = false;
};

/** Handed to Plugin::initialise before a plug-in renders. */
struct PluginInitialisationInfo
{
    double sampleRate = 44100.0;
    int blockSizeSamples = 512;
    double startTime = 0.0;
};

/** One block for Plugin::applyToBuffer. */
struct PluginRenderContext
{
    /** The audio to process in place; may be null. */
    juce::AudioBuffer<float>* destBuffer = nullptr;
    int bufferStartSample = 0;
    int bufferNumSamples = 0;

    /** The block's range on the Edit's timeline, in seconds. */
    juce::Range<double> editTime;

    /** MIDI for the block; may be null. */
    graph::MidiMessageArray* bufferForMidiMessages = nullptr;
    double midiBufferOffset = 0.0;

    bool isPlaying = false;
    bool isScrubbingOrLooping = false;
    bool isRendering = false;
};

/** A value of a plug-in that can be read on the audio thread. */
class AutomatableParameter : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<AutomatableParameter>;

    AutomatableParameter (juce::String parameterID, juce::String parameterName,
                          juce::NormalisableRange<float> valueRange, float defaultValue);

    const juce::String paramID, paramName;
    const juce::NormalisableRange<float> valueRange;

    float getCurrentValue() const noexcept          { return currentValue.load (std::memory_order_relaxed); }
    float getDefaultValue() const noexcept          { return defaultValue; }

    /** Sets the value (limited to the range); listeners hear of it unless
        dontSendNotification is given. */
    void setParameter (float newValue, juce::NotificationType);

    struct Listener
    {
        virtual ~Listener() = default;
        virtual void currentValueChanged (AutomatableParameter&) = 0;
    };

    void addListener (Listener* l);
    void removeListener (Listener* l);

private:
    const float defaultValue;
    std::atomic<float> currentValue;
    std::vector<Listener*> listeners;
};

/** The base of the engine's plug-ins (the master volume, the program's graph
    plug-ins). Reference counted; state lives in a juce::ValueTree that belongs to
    the Edit. initialise() and deinitialise() come from the message thread (or
    the thread standing in for it); applyToBuffer() from the audio or render thread. */
class Plugin : public juce::ReferenceCountedObject
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Plugin>;
    using Array = juce::ReferenceCountedArray<Plugin>;

    explicit Plugin (const PluginCreationInfo&);
    ~Plugin() override;

    Edit& edit;
    Engine& engine;
    juce::ValueTree state;

    //==============================================================================
    virtual juce::String getName() const = 0;
    virtual juce::String getPluginType() = 0;
    virtual juce::String getSelectableDescription();

    virtual double getLatencySeconds();
    virtual double getTailLength() const;
    virtual bool takesMidiInput();
    virtual bool takesAudioInput();
    virtual bool producesAudioWhenNoAudioInput();
    virtual bool isSynth();
    virtual bool canBeAddedToClip();
    virtual bool canBeAddedToRack();
    virtual bool canBeAddedToFolderTrack();
    virtual bool canBeAddedToMaster();
    virtual bool canBeMoved();
    virtual bool hasEditor();

    virtual void initialise (const PluginInitialisationInfo&);
    virtual void deinitialise();
    virtual void applyToBuffer (const PluginRenderContext&);

    /** Writes the plug-in's own values into its state. The base writes the
        enabled flag; overrides call it first. */
    virtual void flushPluginStateToValueTree();
    virtual void restorePluginStateFromValueTree (const juce::ValueTree&);

    //==============================================================================
    /** The enabled flag (read lock-free by the audio thread); stored in the state
        when set on the message thread. */
    void setEnabled (bool shouldBeEnabled);
    bool isEnabled() const noexcept                 { return enabled.load (std::memory_order_acquire); }

    /** The engine side: records the info and calls initialise(); a second call
        with the same rate and block size does nothing. */
    void baseClassInitialise (const PluginInitialisationInfo&);
    void baseClassDeinitialise();
    bool isInitialised() const noexcept             { return initialised; }
    double getSampleRate() const noexcept           { return sampleRate; }
    int getBlockSize() const noexcept               { return blockSize; }

    static const juce::Identifier typeProperty, enabledProperty;

private:
    std::atomic<bool> enabled { true };
    bool initialised = false;
    double sampleRate = 0.0;
    int blockSize = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Plugin)
};
} // namespace lumora::engine
