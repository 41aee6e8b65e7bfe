#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

namespace LumoraNodes
{
namespace DSP
{
/** The id and name scheme of the parametric equaliser's band parameters. */
struct ParameterStringUtils
{
    /** stem + band number (bandIndex + 1) as one digit: ("freq", 0) gives "freq1".
        Serves band indexes 0 to 7. */
    static juce::String getBandParameterId (const juce::String& stem, int bandIndex);

    /** "Band " + band number + " " + label: ("Q", 2) gives "Band 3 Q". */
    static juce::String getBandParameterName (const juce::String& label, int bandIndex);

    /** The value with one decimal and " dB", no plus sign: "-3.5 dB". */
    static juce::String getGainDisplayString (float decibels);

    /** Below 1000 the value in short general notation and " Hz" ("80 Hz",
        "123.5 Hz"); from 1000 the value in kHz with one decimal ("1.0 kHz"). */
    static juce::String getFrequencyDisplayString (float hertz);

    /** The value with two decimals: "0.71". */
    static juce::String getQDisplayString (float q);
};
} // namespace DSP

/** The parameter layout of the eight-band parametric equaliser: "outputGain",
    "selectedBand", then per band "freq", "gain", "q", "type", "slope", "enable",
    "mute" and "solo" followed by the band number (66 parameters, version hint 1). */
struct ParametricEQParameterFactory
{
    static constexpr int numBands = 8;
    static constexpr int numBandStems = 8;

    /** The stems in the order every band's parameters are created and enumerated. */
    static constexpr std::array<const char*, numBandStems> bandStems { "freq", "gain", "q", "type", "slope", "enable", "mute", "solo" };
    static constexpr std::array<const char*, numBandStems> bandLabels { "Freq", "Gain", "Q", "Type", "Slope", "Enable", "Mute", "Solo" };

    static constexpr std::array<float, numBands> defaultFrequencies { 80.0f, 200.0f, 500.0f, 1000.0f,
                                                                      2000.0f, 5000.0f, 10000.0f, 15000.0f };
    /** Band 1 "High Pass", band 8 "Low Pass", the others "Bell". */
    static constexpr std::array<int, numBands> defaultTypes { 4, 0, 0, 0, 0, 0, 0, 3 };

    static constexpr float minFrequency = 20.0f;
    static constexpr float maxFrequency = 20000.0f;
    static constexpr float minGainDb = -30.0f;
    static constexpr float maxGainDb = 30.0f;
    static constexpr float minQ = 0.1f;
    static constexpr float maxQ = 10.0f;
    static constexpr float defaultQ = 0.707f;

    static juce::StringArray getTypeChoices();
    static juce::StringArray getSlopeChoices();

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    static void addGlobalParameters (juce::AudioProcessorValueTreeState::ParameterLayout& layout);
    static void addSingleBandParameters (juce::AudioProcessorValueTreeState::ParameterLayout& layout, int bandIndex);

    static std::unique_ptr<juce::AudioParameterFloat> createFrequencyParameter (int bandIndex);
    static std::unique_ptr<juce::AudioParameterFloat> createGainParameter (int bandIndex);
    static std::unique_ptr<juce::AudioParameterFloat> createQParameter (int bandIndex);
};
} // namespace LumoraNodes
