/*
 * Builds the equaliser's parameter set from the constant tables in the header and turns raw values
 * into display text. createParameterLayout adds the two global parameters and then runs the
 * single-band step once per band index, so the creation order is fixed by the sequence of calls
 * here. Ids and names are derived from a table stem or label plus the one-based band number, while
 * ranges and most defaults come straight from the table entry. Frequency, filter type and the
 * first band's enable take their defaults per band instead. Nothing is stored between calls: each
 * one creates new parameter objects and hands their ownership to the caller or the layout.
 */
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQParameters.h"

namespace LumoraNodes
{
namespace DSP
{
juce::String ParameterStringUtils::getBandParameterId (const juce::String& stem, int bandIndex)
{
    // Indexes are zero-based in code and one-based in ids, so the last band, index 7, ends in 8.
    // Saved states and the processing core look parameters up by exactly this text.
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

    // The division comes before the rounding to one decimal, so 15000 reads "15.0 kHz" and 12345
    // reads "12.3 kHz".
    return juce::String (hertz / 1000.0f, 1) + " kHz";
}

juce::String ParameterStringUtils::getQDisplayString (float q)
{
    return juce::String (q, 2);
}
} // namespace DSP

namespace
{
namespace Parameters = ParametricEQParameters;

juce::ParameterID versioned (const juce::String& id)
{
    // Every parameter here shares the hint 1. JUCE uses the hint to keep Audio Unit parameter
    // order stable between releases, so a parameter added later needs a higher one.
    return juce::ParameterID { id, 1 };
}

juce::NormalisableRange<float> rangeOf (const EffectParameters::Spec& spec)
{
    // A step of 0 leaves the range continuous, and a skew below 1 gives low values more of the
    // control's travel. For the frequency entry (20 to 20000, skew 0.25) the middle position is
    // 0.5 to the power 4 = 0.0625 of the span, about 1269 Hz.
    return { spec.minimum, spec.maximum, spec.step, spec.skew };
}

juce::StringArray choicesOf (const EffectParameters::Spec& spec)
{
    // Splits the table's single string at each bar. The position of a token becomes the value of
    // the choice, so the slope text yields index 0 for "12 dB/oct" and 2 for "48 dB/oct".
    return juce::StringArray::fromTokens (spec.choices, "|", {});
}

/** A band's on/off switch of the template entry (the version hint 1 of every equaliser parameter). */
std::unique_ptr<juce::AudioParameterBool> makeBandSwitch (const EffectParameters::Spec& spec, int bandIndex, bool on)
{
    using Utils = DSP::ParameterStringUtils;
    return std::make_unique<juce::AudioParameterBool> (versioned (Utils::getBandParameterId (spec.id, bandIndex)),
                                                       Utils::getBandParameterName (spec.name, bandIndex), on);
}
} // namespace

juce::StringArray ParametricEQParameterFactory::getTypeChoices()
{
    // The order matters beyond the display: defaultTypes refers to these positions (4 is "High
    // Pass") and the processing core casts the index straight to its node's FilterType. Reordering
    // the names changes which filter a stored index selects.
    return choicesOf (Parameters::type);
}

juce::StringArray ParametricEQParameterFactory::getSlopeChoices()
{
    return choicesOf (Parameters::slope);
}

juce::AudioProcessorValueTreeState::ParameterLayout ParametricEQParameterFactory::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    addGlobalParameters (layout);

    // Each pass adds eight parameters, which with the two globals makes 2 + 8 * 8 = 66.
    for (int band = 0; band < numBands; ++band)
        addSingleBandParameters (layout, band);

    return layout;
}

void ParametricEQParameterFactory::addGlobalParameters (juce::AudioProcessorValueTreeState::ParameterLayout& layout)
{
    layout.add (std::make_unique<juce::AudioParameterFloat> (
        versioned (Parameters::gain.id), Parameters::gain.name, rangeOf (Parameters::gain), Parameters::gain.defaultValue,
        juce::AudioParameterFloatAttributes().withStringFromValueFunction (
            [] (float value, int) { return DSP::ParameterStringUtils::getGainDisplayString (value); })));

    // An integer parameter holding the one-based band number, 1 to 8, not a band index. Its upper
    // bound numBands is itself taken from this entry's maximum, so the table entry also sets how
    // many bands are built.
    layout.add (std::make_unique<juce::AudioParameterInt> (versioned (Parameters::band.id), Parameters::band.name,
                                                           (int) Parameters::band.minimum, numBands,
                                                           (int) Parameters::band.defaultValue));
}

std::unique_ptr<juce::AudioParameterFloat> ParametricEQParameterFactory::createFrequencyParameter (int bandIndex)
{
    using Utils = DSP::ParameterStringUtils;
    // The default comes from defaultFrequencies, not from the table entry's 80 Hz. The limit
    // protects just that array lookup: id and name use bandIndex as passed, so callers have to
    // stay within 0 to 7.
    return std::make_unique<juce::AudioParameterFloat> (
        versioned (Utils::getBandParameterId (Parameters::frequency.id, bandIndex)),
        Utils::getBandParameterName (Parameters::frequency.name, bandIndex), rangeOf (Parameters::frequency),
        defaultFrequencies[(size_t) juce::jlimit (0, numBands - 1, bandIndex)],
        juce::AudioParameterFloatAttributes().withLabel (Parameters::frequency.unit).withStringFromValueFunction (
            [] (float value, int) { return Utils::getFrequencyDisplayString (value); }));
}

std::unique_ptr<juce::AudioParameterFloat> ParametricEQParameterFactory::createGainParameter (int bandIndex)
{
    using Utils = DSP::ParameterStringUtils;
    return std::make_unique<juce::AudioParameterFloat> (
        versioned (Utils::getBandParameterId (Parameters::bandGain.id, bandIndex)),
        Utils::getBandParameterName (Parameters::bandGain.name, bandIndex), rangeOf (Parameters::bandGain),
        Parameters::bandGain.defaultValue,
        juce::AudioParameterFloatAttributes().withLabel (Parameters::bandGain.unit).withStringFromValueFunction (
            [] (float value, int) { return Utils::getGainDisplayString (value); }));
}

std::unique_ptr<juce::AudioParameterFloat> ParametricEQParameterFactory::createQParameter (int bandIndex)
{
    using Utils = DSP::ParameterStringUtils;
    return std::make_unique<juce::AudioParameterFloat> (
        versioned (Utils::getBandParameterId (Parameters::q.id, bandIndex)), Utils::getBandParameterName (Parameters::q.name, bandIndex),
        rangeOf (Parameters::q), Parameters::q.defaultValue,
        juce::AudioParameterFloatAttributes().withStringFromValueFunction (
            [] (float value, int) { return Utils::getQDisplayString (value); }));
}

void ParametricEQParameterFactory::addSingleBandParameters (juce::AudioProcessorValueTreeState::ParameterLayout& layout,
                                                           int bandIndex)
{
    using Utils = DSP::ParameterStringUtils;
    // Used for the lookups in the default arrays and for the first-band test; the ids below are
    // still built from bandIndex.
    const auto band = (size_t) juce::jlimit (0, numBands - 1, bandIndex);

    // These calls follow the order of bandTable, which is also the order of bandStems. Keep the
    // three in step when a parameter is added or moved.
    layout.add (createFrequencyParameter (bandIndex));
    layout.add (createGainParameter (bandIndex));
    layout.add (createQParameter (bandIndex));
    layout.add (std::make_unique<juce::AudioParameterChoice> (versioned (Utils::getBandParameterId (Parameters::type.id, bandIndex)),
                                                              Utils::getBandParameterName (Parameters::type.name, bandIndex),
                                                              getTypeChoices(), defaultTypes[band]));
    layout.add (std::make_unique<juce::AudioParameterChoice> (versioned (Utils::getBandParameterId (Parameters::slope.id, bandIndex)),
                                                              Utils::getBandParameterName (Parameters::slope.name, bandIndex),
                                                              getSlopeChoices(), (int) Parameters::slope.defaultValue));

    // Only the first band starts enabled.
    layout.add (makeBandSwitch (Parameters::bandTable[5], bandIndex, band == 0));
    // Mute and solo are addressed by their position in bandTable, 6 and 7, so inserting an entry
    // before them shifts what is built here. The table stores switches as floats, and 0.5 is the
    // point from which a default counts as on.
    layout.add (makeBandSwitch (Parameters::bandTable[6], bandIndex, Parameters::bandTable[6].defaultValue >= 0.5f));
    layout.add (makeBandSwitch (Parameters::bandTable[7], bandIndex, Parameters::bandTable[7].defaultValue >= 0.5f));
}
} // namespace LumoraNodes
