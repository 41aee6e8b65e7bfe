#include "lumora_core/Models/LumoraNodes/LumoraParametricEQParameters.h"

namespace LumoraNodes
{
namespace DSP
{
juce::String ParameterStringUtils::getBandParameterId (const juce::String& stem, int bandIndex)
{
    return stem + juce::String (bandIndex + 1);
}

juce::String ParameterStringUtils::getBandParameterName (const juce::String& label, int bandIndex)
{
    return "Band " + juce::String (bandIndex + 1) + " " + label;
}

juce::String ParameterStringUtils::getGainDisplayString (float decibels)
{
    return juce::String (decibels, 1) + " dB";
}

juce::String ParameterStringUtils::getFrequencyDisplayString (float hertz)
{
    // A value that the short notation would round to 1000 reads as kilohertz.
    if (hertz < 999.9995f)
        return juce::String::formatted ("%g", (double) hertz) + " Hz";

    return juce::String (hertz / 1000.0f, 1) + " kHz";
}

juce::String ParameterStringUtils::getQDisplayString (float q)
{
    return juce::String (q, 2);
}
} // namespace DSP

namespace
{
juce::ParameterID versioned (const juce::String& id)
{
    return juce::ParameterID { id, 1 };
}
} // namespace

juce::StringArray ParametricEQParameterFactory::getTypeChoices()
{
    return { "Bell", "Low Shelf", "High Shelf", "Low Pass", "High Pass", "Notch", "All Pass" };
}

juce::StringArray ParametricEQParameterFactory::getSlopeChoices()
{
    return { "12 dB/oct", "24 dB/oct", "48 dB/oct" };
}

juce::AudioProcessorValueTreeState::ParameterLayout ParametricEQParameterFactory::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    addGlobalParameters (layout);

    for (int band = 0; band < numBands; ++band)
        addSingleBandParameters (layout, band);

    return layout;
}

void ParametricEQParameterFactory::addGlobalParameters (juce::AudioProcessorValueTreeState::ParameterLayout& layout)
{
    layout.add (std::make_unique<juce::AudioParameterFloat> (
        versioned ("outputGain"), "Output Gain", juce::NormalisableRange<float> (minGainDb, maxGainDb, 0.1f), 0.0f,
        juce::AudioParameterFloatAttributes().withStringFromValueFunction (
            [] (float value, int) { return DSP::ParameterStringUtils::getGainDisplayString (value); })));

    layout.add (std::make_unique<juce::AudioParameterInt> (versioned ("selectedBand"), "Selected Band", 1, numBands, 1));
}

std::unique_ptr<juce::AudioParameterFloat> ParametricEQParameterFactory::createFrequencyParameter (int bandIndex)
{
    using Utils = DSP::ParameterStringUtils;
    return std::make_unique<juce::AudioParameterFloat> (
        versioned (Utils::getBandParameterId ("freq", bandIndex)), Utils::getBandParameterName ("Freq", bandIndex),
        juce::NormalisableRange<float> (minFrequency, maxFrequency, 0.0f, 0.25f),
        defaultFrequencies[(size_t) juce::jlimit (0, numBands - 1, bandIndex)],
        juce::AudioParameterFloatAttributes().withLabel ("Hz").withStringFromValueFunction (
            [] (float value, int) { return Utils::getFrequencyDisplayString (value); }));
}

std::unique_ptr<juce::AudioParameterFloat> ParametricEQParameterFactory::createGainParameter (int bandIndex)
{
    using Utils = DSP::ParameterStringUtils;
    return std::make_unique<juce::AudioParameterFloat> (
        versioned (Utils::getBandParameterId ("gain", bandIndex)), Utils::getBandParameterName ("Gain", bandIndex),
        juce::NormalisableRange<float> (minGainDb, maxGainDb, 0.1f), 0.0f,
        juce::AudioParameterFloatAttributes().withLabel ("dB").withStringFromValueFunction (
            [] (float value, int) { return Utils::getGainDisplayString (value); }));
}

std::unique_ptr<juce::AudioParameterFloat> ParametricEQParameterFactory::createQParameter (int bandIndex)
{
    using Utils = DSP::ParameterStringUtils;
    return std::make_unique<juce::AudioParameterFloat> (
        versioned (Utils::getBandParameterId ("q", bandIndex)), Utils::getBandParameterName ("Q", bandIndex),
        juce::NormalisableRange<float> (minQ, maxQ, 0.0f, 0.4f), defaultQ,
        juce::AudioParameterFloatAttributes().withStringFromValueFunction (
            [] (float value, int) { return Utils::getQDisplayString (value); }));
}

void ParametricEQParameterFactory::addSingleBandParameters (juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                                                           int bandIndex)
{
    using Utils = DSP::ParameterStringUtils;
    const auto band = (size_t) juce::jlimit (0, numBands - 1, bandIndex);

    layout.add (createFrequencyParameter (bandIndex));
    layout.add (createGainParameter (bandIndex));
    layout.add (createQParameter (bandIndex));
    layout.add (std::make_unique<juce::AudioParameterChoice> (versioned (Utils::getBandParameterId ("type", bandIndex)),
                                                              Utils::getBandParameterName ("Type", bandIndex),
                                                              getTypeChoices(), defaultTypes[band]));
    layout.add (std::make_unique<juce::AudioParameterChoice> (versioned (Utils::getBandParameterId ("slope", bandIndex)),
                                                              Utils::getBandParameterName ("Slope", bandIndex),
                                                              getSlopeChoices(), 0));
    layout.add (std::make_unique<juce::AudioParameterBool> (versioned (Utils::getBandParameterId ("enable", bandIndex)),
                                                            Utils::getBandParameterName ("Enable", bandIndex), band == 0));
    layout.add (std::make_unique<juce::AudioParameterBool> (versioned (Utils::getBandParameterId ("mute", bandIndex)),
                                                            Utils::getBandParameterName ("Mute", bandIndex), false));
    layout.add (std::make_unique<juce::AudioParameterBool> (versioned (Utils::getBandParameterId ("solo", bandIndex)),
                                                            Utils::getBandParameterName ("Solo", bandIndex), false));
}
} // namespace LumoraNodes
