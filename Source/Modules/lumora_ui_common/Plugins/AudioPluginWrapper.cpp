/*
 * Puts a hosted plug-in and a small set of built-in effects behind one audio-processor interface,
 * with isBuiltInEffect choosing the path. For a built-in effect, initializeBuiltInParameters()
 * fills a name-to-value map from a table, prepareBuiltInEffects() sets up the DSP object for the
 * kind, and processBlock() reads the map for each block. Parameter changes and restored state lead
 * back to prepareBuiltInEffects(). Calls for a hosted plug-in are forwarded to hostedInstance,
 * which may be null.
 */
#include "AudioPluginWrapper.h"

#include "lumora_core/utils/ValueTreeKeys.h"

#include <cmath>

namespace
{
// serializeState() writes this type and setStateInformation() requires it, so changing the text
// makes states saved earlier be ignored.
constexpr const char* kStateType = "PLUGIN_STATE";
constexpr const char* kParameterType = "PARAMETER";
constexpr const char* kDescriptionType = "PLUGIN_DESCRIPTION";
// Listing and lookup ask for names with the same maximum length, so a name taken from
// getParameters() is found again by findHostedParameter().
constexpr int kParameterNameLength = 100;

struct BuiltInParameter
{
    const char* kind;
    const char* name;
    // An interval of 0 means no snapping. A skew below 1 gives the low end more of the control's
    // travel: for the ratio range 1 to 100 with skew 0.25, the halfway point is 1 + 99 * 0.5^4,
    // about 7.2.
    float defaultValue, start, end, interval, skew;
};

// Kind, name, default, then the range: start, end, interval, skew.
constexpr BuiltInParameter kBuiltInParameters[] = {
    { "Gain", "gain", 0.0f, -36.0f, 36.0f, 0.1f, 1.0f },
    { "Reverb", "roomSize", 0.5f, 0.0f, 1.0f, 0.0f, 1.0f },
    { "Reverb", "damping", 0.5f, 0.0f, 1.0f, 0.0f, 1.0f },
    { "Reverb", "wetLevel", 0.33f, 0.0f, 1.0f, 0.0f, 1.0f },
    { "Reverb", "dryLevel", 0.4f, 0.0f, 1.0f, 0.0f, 1.0f },
    { "Delay", "delayTime", 0.5f, 0.01f, 2.0f, 0.01f, 1.0f },
    { "Delay", "feedback", 0.3f, 0.0f, 0.99f, 0.01f, 1.0f },
    { "Delay", "mix", 0.5f, 0.0f, 1.0f, 0.01f, 1.0f },
    { "Compressor", "threshold", -12.0f, -60.0f, 0.0f, 0.0f, 1.0f },
    { "Compressor", "ratio", 4.0f, 1.0f, 100.0f, 0.1f, 0.25f },
    { "Compressor", "attack", 10.0f, 0.1f, 500.0f, 0.1f, 0.5f },
    { "Compressor", "release", 100.0f, 10.0f, 2000.0f, 1.0f, 0.5f },
    { "EQ", "lowGain", 0.0f, -24.0f, 24.0f, 0.0f, 1.0f },
    { "EQ", "midGain", 0.0f, -24.0f, 24.0f, 0.0f, 1.0f },
    { "EQ", "highGain", 0.0f, -24.0f, 24.0f, 0.0f, 1.0f },
    { "EQ", "lowFreq", 200.0f, 20.0f, 2000.0f, 1.0f, 0.3f },
    { "EQ", "highFreq", 2000.0f, 1000.0f, 20000.0f, 1.0f, 0.3f },
    { "Limiter", "threshold", -3.0f, -30.0f, 0.0f, 0.0f, 1.0f },
    { "Limiter", "release", 100.0f, 1.0f, 1000.0f, 1.0f, 0.5f },
};

/** A level in dB as a factor; -100 dB and below is silence. */
float decibelsToFactor (float decibels)
{
    // 0 dB gives 1, and 6 dB gives 10^0.3, about 2.
    return decibels > -100.0f ? std::pow (10.0f, decibels / 20.0f) : 0.0f;
}

juce::dsp::ProcessSpec stereoSpec (double rate, int maxBlock)
{
    // The lower bound comes before the cast because -1 turned into an unsigned value would be
    // 4294967295.
    return { rate, (juce::uint32) juce::jmax (0, maxBlock), 2 };
}
} // namespace

AudioPluginWrapper::AudioPluginWrapper() = default;

AudioPluginWrapper::AudioPluginWrapper (std::unique_ptr<juce::AudioPluginInstance> instance)
    : hostedInstance (std::move (instance))
{
}

// Fills in the parameters but prepares no DSP object, so prepareBuiltInEffects() has to run before
// the effect is heard. A kind missing from the table gets an empty parameter map, and
// processBlock() then leaves the audio as it is.
std::unique_ptr<AudioPluginWrapper> AudioPluginWrapper::makeBuiltIn (const juce::String& kind)
{
    auto wrapper = std::make_unique<AudioPluginWrapper>();
    wrapper->isBuiltInEffect = true;
    wrapper->builtInEffectType = kind;
    wrapper->initializeBuiltInParameters (kind);
    return wrapper;
}

AudioPluginWrapper::~AudioPluginWrapper()
{
    // Called from a destructor, this runs the version of this class even if a subclass overrides
    // it. It must precede the reset below, while the hosted instance can still release its own
    // resources.
    releaseResources();
    if (hostedInstance != nullptr)
    {
        hostedInstance->suspendProcessing (true);
        hostedInstance.reset();
    }
    masterReference.clear();
}

//==============================================================================
const juce::String AudioPluginWrapper::getName() const
{
    if (isBuiltInEffect)
        return builtInEffectType;
    if (hostedInstance == nullptr)
        return "Unknown Plugin";
    const auto name = hostedInstance->getName();
    return name.isNotEmpty() ? name : juce::String ("Unnamed Plugin");
}

juce::AudioProcessorEditor* AudioPluginWrapper::createEditor()
{
    if (isBuiltInEffect || hostedInstance == nullptr)
        return nullptr;
    // Hands back the hosted plug-in's current editor if it has one open, and creates one
    // otherwise.
    return hostedInstance->createEditorIfNeeded();
}

bool AudioPluginWrapper::hasEditor() const
{
    return ! isBuiltInEffect && hostedInstance != nullptr && hostedInstance->hasEditor();
}

void AudioPluginWrapper::releaseResources()
{
    if (isBuiltInEffect)
    {
        // Dropping the DSP objects turns processBlock() into a pass-through until the next
        // prepare. For the delay the empty buffer has the same effect, as processDelay() returns
        // on length 0.
        gainProcessor.reset();
        reverbProcessor.reset();
        delayBuffer.setSize (0, 0);
        compressorProcessor.reset();
        eqFilterChain.reset();
        limiterProcessor.reset();
    }
    else if (hostedInstance != nullptr)
    {
        hostedInstance->releaseResources();
    }
}

//==============================================================================
juce::AudioProcessorParameter* AudioPluginWrapper::findHostedParameter (const juce::String& name) const
{
    // The caller must have checked hostedInstance for null. If two parameters share a name, the
    // first one wins.
    for (auto* parameter : hostedInstance->getParameters())
        if (parameter->getName (kParameterNameLength) == name)
            return parameter;
    return nullptr;
}

// Built-in values come in their own units, such as dB or seconds, while hosted values are the
// normalised 0 to 1 ones. If hosted parameters share a name, the last one fills the map entry.
AudioPluginWrapper::ParameterMap AudioPluginWrapper::getParameters() const
{
    if (isBuiltInEffect)
        return parameterValues;

    ParameterMap values;
    if (hostedInstance != nullptr)
        for (auto* parameter : hostedInstance->getParameters())
            values[parameter->getName (kParameterNameLength)] = parameter->getValue();
    return values;
}

// Returns 0 for an unknown name or a missing plug-in, which the caller cannot tell from a real
// value of 0.
float AudioPluginWrapper::getParameterValue (const juce::String& name) const
{
    if (isBuiltInEffect)
        return readParameter (name);
    if (hostedInstance == nullptr)
        return 0.0f;

    auto* parameter = findHostedParameter (name);
    if (parameter == nullptr)
        return 0.0f;
    // A ranged parameter is converted to its own units here, unlike in getParameters(). Other
    // parameters offer no range to convert with, so their normalised value is returned.
    if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        return ranged->convertFrom0to1 (ranged->getValue());
    return parameter->getValue();
}

void AudioPluginWrapper::setParameterByName (const juce::String& name, float value)
{
    if (isBuiltInEffect)
    {
        const auto entry = parameterValues.find (name);
        // Unknown names are ignored rather than added, so the map keeps exactly the names from the
        // table.
        if (entry == parameterValues.end())
            return;
        // The value is stored as given, without being limited to the range in parameterRanges.
        entry->second = value;
        prepareBuiltInEffects (currentSampleRate, currentBlockSize);
        return;
    }

    if (hostedInstance == nullptr)
        return;
    if (auto* parameter = findHostedParameter (name))
    {
        // The mirror image of getParameterValue(): a ranged parameter takes a value in its own
        // units, any other one needs a value that is already between 0 and 1.
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            value = ranged->convertTo0to1 (value);
        parameter->setValueNotifyingHost (value);
    }
}

float AudioPluginWrapper::readParameter (const juce::String& name) const
{
    const auto entry = parameterValues.find (name);
    return entry != parameterValues.end() ? entry->second : 0.0f;
}

//==============================================================================
void AudioPluginWrapper::initializeBuiltInParameters (const juce::String& kind)
{
    // Clearing first makes this a reset to defaults as well, which setStateInformation() relies
    // on.
    parameterValues.clear();
    parameterRanges.clear();
    for (const auto& p : kBuiltInParameters)
    {
        // The kind has to be compared because names repeat in the table: "threshold" and "release"
        // exist for both Compressor and Limiter.
        if (kind != p.kind)
            continue;
        parameterValues[p.name] = p.defaultValue;
        parameterRanges[p.name] = juce::NormalisableRange<float> (p.start, p.end, p.interval, p.skew);
    }
}

void AudioPluginWrapper::prepareBuiltInEffects (double newSampleRate, int newBlockSize)
{
    if (! isBuiltInEffect)
        return;

    // Remembered so that setParameterByName() and setStateInformation() can prepare again with the
    // same values, and because processEq() computes its filters from the rate.
    currentSampleRate = newSampleRate;
    currentBlockSize = newBlockSize;
    const auto spec = stereoSpec (newSampleRate, newBlockSize);

    if (builtInEffectType == "Gain")
    {
        if (gainProcessor == nullptr)
            gainProcessor = std::make_unique<juce::dsp::Gain<float>>();
        gainProcessor->prepare (spec);
    }
    else if (builtInEffectType == "Reverb")
    {
        if (reverbProcessor == nullptr)
            reverbProcessor = std::make_unique<juce::Reverb>();
        reverbProcessor->setSampleRate (newSampleRate);
    }
    else if (builtInEffectType == "Delay")
    {
        const auto range = parameterRanges.find ("delayTime");
        const double longestDelay = range != parameterRanges.end() ? (double) range->second.end : 2.0;
        // Room for the longest delay plus one block: at 44100 Hz with blocks of 512 this is 512 +
        // 88200 = 88712 samples. The minimum of 2 leaves space for a delay of at least one sample.
        const int needed = juce::jmax (2, newBlockSize + (int) (newSampleRate * longestDelay));
        // The buffer grows when needed but is not shrunk here, so repeated calls with the same
        // settings do not reallocate it.
        if (delayBuffer.getNumSamples() < needed || delayBuffer.getNumChannels() < 2)
        {
            delayBuffer.setSize (2, needed);
            delayBuffer.clear();
        }
        // processDelay() uses this position as an index before any wrapping, so an old value could
        // lie beyond the end of a newly sized buffer.
        delayWritePosition = 0;
        delaySampleRate = newSampleRate;
    }
    else if (builtInEffectType == "Compressor")
    {
        if (compressorProcessor == nullptr)
            compressorProcessor = std::make_unique<juce::dsp::Compressor<float>>();
        compressorProcessor->prepare (spec);
    }
    else if (builtInEffectType == "Limiter")
    {
        if (limiterProcessor == nullptr)
            limiterProcessor = std::make_unique<juce::dsp::Limiter<float>>();
        limiterProcessor->prepare (spec);
    }
    else if (builtInEffectType == "EQ")
    {
        if (eqFilterChain == nullptr)
            eqFilterChain = std::make_unique<EqChain>();
        eqFilterChain->prepare (spec);
    }
}

//==============================================================================
void AudioPluginWrapper::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if (! isBuiltInEffect)
    {
        // With no instance, or a suspended one, the buffer is left as it came in.
        if (hostedInstance != nullptr && ! hostedInstance->isSuspended())
            hostedInstance->processBlock (buffer, midi);
        return;
    }

    // The block refers to the buffer's own samples, so the processors below work in place.
    juce::dsp::AudioBlock<float> block (buffer);
    const auto& kind = builtInEffectType;

    if (kind == "Gain" && gainProcessor != nullptr)
    {
        // The map holds dB and setGainLinear() takes a factor. Reading the map for each block lets
        // a changed value take effect with the next one.
        gainProcessor->setGainLinear (decibelsToFactor (readParameter ("gain")));
        gainProcessor->process (juce::dsp::ProcessContextReplacing<float> (block));
    }
    else if (kind == "Reverb" && reverbProcessor != nullptr)
    {
        juce::Reverb::Parameters parameters;
        parameters.roomSize = readParameter ("roomSize");
        parameters.damping = readParameter ("damping");
        parameters.wetLevel = readParameter ("wetLevel");
        parameters.dryLevel = readParameter ("dryLevel");
        parameters.width = 1.0f;
        parameters.freezeMode = 0.0f;
        reverbProcessor->setParameters (parameters);

        // The reverb has separate mono and stereo calls. Channels after the second stay
        // unprocessed, and a buffer without channels is skipped.
        if (buffer.getNumChannels() == 1)
            reverbProcessor->processMono (buffer.getWritePointer (0), buffer.getNumSamples());
        else if (buffer.getNumChannels() >= 2)
            reverbProcessor->processStereo (buffer.getWritePointer (0), buffer.getWritePointer (1), buffer.getNumSamples());
    }
    else if (kind == "Delay")
    {
        processDelay (buffer);
    }
    else if (kind == "Compressor" && compressorProcessor != nullptr)
    {
        compressorProcessor->setThreshold (readParameter ("threshold"));
        compressorProcessor->setRatio (readParameter ("ratio"));
        compressorProcessor->setAttack (readParameter ("attack"));
        compressorProcessor->setRelease (readParameter ("release"));
        compressorProcessor->process (juce::dsp::ProcessContextReplacing<float> (block));
    }
    else if (kind == "EQ" && eqFilterChain != nullptr)
    {
        processEq (buffer);
    }
    else if (kind == "Limiter" && limiterProcessor != nullptr)
    {
        limiterProcessor->setThreshold (readParameter ("threshold"));
        limiterProcessor->setRelease (readParameter ("release"));
        limiterProcessor->process (juce::dsp::ProcessContextReplacing<float> (block));
    }
}

void AudioPluginWrapper::processDelay (juce::AudioBuffer<float>& buffer)
{
    const float delayTime = readParameter ("delayTime");
    const float feedback = readParameter ("feedback");
    const float mix = readParameter ("mix");

    const int length = delayBuffer.getNumSamples();
    if (length == 0)
        return;

    // The delay line has two channels, so further channels of the buffer pass through unchanged.
    const int channels = juce::jmin (buffer.getNumChannels(), delayBuffer.getNumChannels());
    const int numSamples = buffer.getNumSamples();
    // The delay stays between 1 and length - 1 samples, because 0 or the full length would both
    // point at the slot about to be overwritten. With 44100 Hz and 0.5 s it is 22050.
    const int delay = juce::jlimit (1, juce::jmax (1, length - 1), (int) (delaySampleRate * delayTime));

    for (int channel = 0; channel < channels; ++channel)
    {
        auto* line = delayBuffer.getWritePointer (channel);
        auto* samples = buffer.getWritePointer (channel);
        // Each channel starts from the same shared position and advances its own copy, which keeps
        // the channels aligned.
        int position = delayWritePosition;
        for (int i = 0; i < numSamples; ++i)
        {
            // The non-negative remainder: position - delay may be below 0.
            const float delayed = line[((position - delay) % length + length) % length];
            const float input = samples[i];
            // Limits what is fed back, so repeated echoes cannot grow without bound; the output
            // sample is not limited. With input 0.8, delayed 0.5, feedback 0.3 and mix 0.5, the
            // line stores 0.95 and the output is 0.65.
            line[position] = juce::jlimit (-1.0f, 1.0f, input + delayed * feedback);
            samples[i] = input * (1.0f - mix) + delayed * mix;
            position = (position + 1) % length;
        }
    }

    // Advanced once per block, after all channels are done. With a length of 88712, position 88500
    // and 512 samples lead to 300.
    delayWritePosition = (delayWritePosition + numSamples) % length;
}

void AudioPluginWrapper::processEq (juce::AudioBuffer<float>& buffer)
{
    if (buffer.getNumChannels() == 0)
        return;

    // Keeps the filter frequencies below half the sample rate, which the coefficient formulas
    // need. At 44100 Hz the limit is 21609 Hz.
    const double limit = 0.49 * currentSampleRate;
    const auto clampFrequency = [limit] (double hz) { return hz < 20.0 ? 20.0 : juce::jmin (hz, limit); };
    const double low = clampFrequency (readParameter ("lowFreq"));
    const double high = clampFrequency (readParameter ("highFreq"));
    // The middle band has no frequency parameter of its own and sits halfway between the other
    // two: 200 and 2000 Hz give 1100 Hz.
    const double mid = clampFrequency ((low + high) / 2.0);

    using Coefficients = juce::dsp::IIR::Coefficients<float>;
    constexpr float q = 0.707f;
    // Coefficients are computed again for each block, so gain and frequency changes need no
    // separate update. The filter designs take the gain as a factor, hence the conversion from dB,
    // and 0 dB becomes 1, which leaves the band flat.
    eqFilterChain->get<0>().coefficients =
        Coefficients::makeLowShelf (currentSampleRate, (float) low, q, decibelsToFactor (readParameter ("lowGain")));
    eqFilterChain->get<1>().coefficients =
        Coefficients::makePeakFilter (currentSampleRate, (float) mid, q, decibelsToFactor (readParameter ("midGain")));
    eqFilterChain->get<2>().coefficients =
        Coefficients::makeHighShelf (currentSampleRate, (float) high, q, decibelsToFactor (readParameter ("highGain")));

    // The filters keep one channel of state each, so they run on the first channel only.
    juce::dsp::AudioBlock<float> block (buffer);
    auto first = block.getSingleChannelBlock (0);
    eqFilterChain->process (juce::dsp::ProcessContextReplacing<float> (first));
}

//==============================================================================
juce::ValueTree AudioPluginWrapper::serializeState() const
{
    // The tree differs by path: a built-in effect stores its parameter values, a hosted plug-in
    // its own state bytes and a description. With neither, just the name and the isBuiltIn flag
    // are written.
    juce::ValueTree state (kStateType);
    state.setProperty ("name", getName(), nullptr);
    state.setProperty ("isBuiltIn", isBuiltInEffect, nullptr);

    if (isBuiltInEffect)
    {
        state.setProperty ("effectType", builtInEffectType, nullptr);
        juce::ValueTree parameters (ParameterSerializationHelpers::CANONICAL_PARAMETERS_TYPE);
        for (const auto& [name, value] : parameterValues)
        {
            juce::ValueTree parameter (kParameterType);
            parameter.setProperty (ParameterSerializationHelpers::PARAM_ID_PROPERTY, name, nullptr);
            parameter.setProperty (ParameterSerializationHelpers::PARAM_VALUE_PROPERTY, (double) value, nullptr);
            parameters.appendChild (parameter, nullptr);
        }
        state.appendChild (parameters, nullptr);
    }
    else if (hostedInstance != nullptr)
    {
        juce::MemoryBlock bytes;
        hostedInstance->getStateInformation (bytes);
        // The text is in JUCE's own base64 form, so it has to be read back with
        // MemoryBlock::fromBase64Encoding(). The property is left out when the plug-in returns no
        // bytes.
        if (bytes.getSize() > 0)
            state.setProperty ("binaryState", bytes.toBase64Encoding(), nullptr);

        juce::PluginDescription fresh;
        hostedInstance->fillInPluginDescription (fresh);
        // Refreshes the cached description as a side effect, although the method is const.
        hostedDescription = fresh;

        juce::ValueTree description (kDescriptionType);
        description.setProperty ("name", hostedDescription.name, nullptr);
        description.setProperty ("format", hostedDescription.pluginFormatName, nullptr);
        description.setProperty ("id", hostedDescription.fileOrIdentifier, nullptr);
        description.setProperty ("manufacturer", hostedDescription.manufacturerName, nullptr);
        description.setProperty ("version", hostedDescription.version, nullptr);
        description.setProperty ("category", hostedDescription.category, nullptr);
        description.setProperty ("isInstrument", hostedDescription.isInstrument, nullptr);
        state.appendChild (description, nullptr);
    }
    return state;
}

// A built-in effect writes the tree from serializeState() in binary form, while a hosted plug-in
// writes its raw state without that wrapping. setStateInformation() makes the same distinction, so
// the bytes must go back to a wrapper on the same path.
void AudioPluginWrapper::getStateInformation (juce::MemoryBlock& destData)
{
    if (isBuiltInEffect)
    {
        destData.reset();
        // The stream lives inside this branch, so its destructor has trimmed destData to the
        // written size before the method returns.
        juce::MemoryOutputStream stream (destData, false);
        serializeState().writeToStream (stream);
    }
    else if (hostedInstance != nullptr)
    {
        hostedInstance->getStateInformation (destData);
    }
    else
    {
        destData.reset();
    }
}

void AudioPluginWrapper::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;

    if (! isBuiltInEffect)
    {
        if (hostedInstance != nullptr)
            hostedInstance->setStateInformation (data, sizeInBytes);
        return;
    }

    const auto state = juce::ValueTree::readFromData (data, (size_t) sizeInBytes);
    // Data that cannot be parsed gives an invalid tree, which fails this test and leaves the
    // current state alone.
    if (! state.hasType (kStateType))
        return;
    if (! (bool) state.getProperty ("isBuiltIn", false))
        return;
    // A state saved by one kind of effect is not loaded into another, so a "Reverb" state does
    // nothing to a "Delay".
    if (state.getProperty ("effectType", juce::String()).toString() != builtInEffectType)
        return;

    juce::ValueTree container;
    // The container may be stored under one of several type names, and the first match in list
    // order is used.
    for (const auto* type : ParameterSerializationHelpers::PARAMETERS_VARIANTS)
    {
        container = state.getChildWithName (type);
        if (container.isValid())
            break;
    }

    if (container.isValid())
    {
        // Starting from the defaults means that a parameter absent from the saved state gets its
        // default, not the value it had before loading.
        initializeBuiltInParameters (builtInEffectType);
        for (auto& [name, value] : parameterValues)
        {
            // The loop runs over the known parameters, so saved entries with unknown names are
            // ignored.
            const auto child = container.getChildWithProperty (ParameterSerializationHelpers::PARAM_ID_PROPERTY, name);
            if (child.isValid())
                value = (float) (double) child.getProperty (ParameterSerializationHelpers::PARAM_VALUE_PROPERTY, 0.0);
        }
    }

    // Also runs when no parameter container was found; the values are then unchanged.
    prepareBuiltInEffects (currentSampleRate, currentBlockSize);
}
