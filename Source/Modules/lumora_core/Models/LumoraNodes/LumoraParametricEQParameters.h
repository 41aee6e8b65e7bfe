#pragma once

#include "lumora_core/Models/LumoraNodes/EffectParameterTable.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>

/** The parameters of the eight-band parametric equaliser: the two global
    entries and the template of one band, whose ids are the stems followed by
    the band number ("freq1" .. "solo8"). A band's defaults are the template's
    except the frequency, the filter type and the first band's enable (the
    factory's per-band defaults). The factory below builds the parameters from
    these entries and adds the equaliser's own value texts. */
namespace LumoraNodes::ParametricEQParameters
{
namespace EP = EffectParameters;

inline constexpr const char* outputGain = "outputGain";
inline constexpr const char* selectedBand = "selectedBand";

inline constexpr EP::Spec globalTable[] = {
    { outputGain, "Output Gain", -30.0f, 30.0f, 0.1f, 1.0f, 0.0f, "dB" },
    { selectedBand, "Selected Band", 1.0f, 8.0f, 1.0f, 1.0f, 1.0f, "", EP::unsmoothed, EP::Kind::Integer },
};

/** One band, in the order every band's parameters are created and enumerated;
    each id is a stem, each name a label. */
inline constexpr EP::Spec bandTable[] = {
    { "freq", "Freq", 20.0f, 20000.0f, 0.0f, 0.25f, 80.0f, "Hz" },
    { "gain", "Gain", -30.0f, 30.0f, 0.1f, 1.0f, 0.0f, "dB" },
    { "q", "Q", 0.1f, 10.0f, 0.0f, 0.4f, 0.707f, "" },
    { "type", "Type", 0.0f, 6.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Choice,
      "Bell|Low Shelf|High Shelf|Low Pass|High Pass|Notch|All Pass" },
    { "slope", "Slope", 0.0f, 2.0f, 1.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Choice, "12 dB/oct|24 dB/oct|48 dB/oct" },
    { "enable", "Enable", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Boolean },
    { "mute", "Mute", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Boolean },
    { "solo", "Solo", 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, "", EP::unsmoothed, EP::Kind::Boolean },
};

inline constexpr const EP::Spec& gain = globalTable[0];
inline constexpr const EP::Spec& band = globalTable[1];
inline constexpr const EP::Spec& frequency = bandTable[0];
inline constexpr const EP::Spec& bandGain = bandTable[1];
inline constexpr const EP::Spec& q = bandTable[2];
inline constexpr const EP::Spec& type = bandTable[3];
inline constexpr const EP::Spec& slope = bandTable[4];
} // namespace LumoraNodes::ParametricEQParameters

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
    static constexpr int numBands = (int) ParametricEQParameters::band.maximum;
    static constexpr int numBandStems = (int) std::size (ParametricEQParameters::bandTable);

    /** The stems in the order every band's parameters are created and enumerated. */
    static constexpr std::array<const char*, numBandStems> bandStems {
        ParametricEQParameters::bandTable[0].id, ParametricEQParameters::bandTable[1].id, ParametricEQParameters::bandTable[2].id,
        ParametricEQParameters::bandTable[3].id, ParametricEQParameters::bandTable[4].id, ParametricEQParameters::bandTable[5].id,
        ParametricEQParameters::bandTable[6].id, ParametricEQParameters::bandTable[7].id
    };
    static constexpr std::array<const char*, numBandStems> bandLabels {
        ParametricEQParameters::bandTable[0].name, ParametricEQParameters::bandTable[1].name, ParametricEQParameters::bandTable[2].name,
        ParametricEQParameters::bandTable[3].name, ParametricEQParameters::bandTable[4].name, ParametricEQParameters::bandTable[5].name,
        ParametricEQParameters::bandTable[6].name, ParametricEQParameters::bandTable[7].name
    };

    static constexpr std::array<float, numBands> defaultFrequencies { 80.0f, 200.0f, 500.0f, 1000.0f,
                                                                      2000.0f, 5000.0f, 10000.0f, 15000.0f };
    /** Band 1 "High Pass", band 8 "Low Pass", the others "Bell". */
    static constexpr std::array<int, numBands> defaultTypes { 4, 0, 0, 0, 0, 0, 0, 3 };

    static constexpr float minFrequency = ParametricEQParameters::frequency.minimum;
    static constexpr float maxFrequency = ParametricEQParameters::frequency.maximum;
    static constexpr float minGainDb = ParametricEQParameters::bandGain.minimum;
    static constexpr float maxGainDb = ParametricEQParameters::bandGain.maximum;
    static constexpr float minQ = ParametricEQParameters::q.minimum;
    static constexpr float maxQ = ParametricEQParameters::q.maximum;
    static constexpr float defaultQ = ParametricEQParameters::q.defaultValue;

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
