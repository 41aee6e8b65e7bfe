/*
 * Turns the settings of one EQ band into IIR coefficients and runs audio through them. New
 * coefficient objects come from designFromValues and are installed by commitDesignedCoefficients,
 * while refreshInPlace rewrites the objects already installed, which suits values that change
 * during playback. The filters of all channels share one coefficient object per section but keep
 * their own delay state, so one write reaches every channel. allocate has to size the filter lists
 * before samples are processed, because a channel without a filter is passed through unchanged.
 */
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQNode.h"

#include "lumora_core/utils/LumoraLogging.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
using EQBand = LumoraParametricEQNode::EQBand;
using FilterType = LumoraParametricEQNode::FilterType;

// The order is b0, b1, b2, a0, a1, a2, as JUCE's ArrayCoefficients returns it; with b0 = a0 = 1
// and the rest 0 the output equals the input.
constexpr std::array<float, 6> passThroughSection { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f };

/** Q of section k of an even-order Butterworth design, as JUCE computes it. */
float butterworthQ (int section, int order) noexcept
{
    // For order 4 this gives 1 / (2 cos(pi/8)) = 0.541 for section 0 and 1 / (2 cos(3 pi/8)) =
    // 1.307 for section 1.
    return (float) (1.0 / (2.0 * std::cos ((2.0 * section + 1.0) * juce::MathConstants<double>::pi / (order * 2.0))));
}

// Stores a six-value section in the five-value form JUCE filters read, with a0 divided out. It
// overwrites the existing array, so filters that hold this object pick up the new values without a
// pointer change.
void writeNormalised (EQBand::Coefficients& target, const std::array<float, 6>& raw) noexcept
{
    // A first-order object holds only three values, and writing five would run past its end.
    if (target.coefficients.size() < 5)
        return;

    auto* c = target.getRawCoefficients();
    // raw[3] is a0 and must not be zero; refreshInPlace tests it for the single section before
    // calling.
    const float a0Inverse = 1.0f / raw[3];
    c[0] = raw[0] * a0Inverse;
    c[1] = raw[1] * a0Inverse;
    c[2] = raw[2] * a0Inverse;
    c[3] = raw[4] * a0Inverse;
    c[4] = raw[5] * a0Inverse;
}

void writePassThrough (EQBand::Coefficients& target) noexcept
{
    writeNormalised (target, passThroughSection);
}

/** A filter that already runs a second-order section (its state is sized). */
bool hasBiquad (const EQBand::Filter& filter) noexcept
{
    // A new JUCE filter starts with first-order coefficients, so order 2 shows that a section has
    // been attached before.
    return filter.coefficients != nullptr && filter.coefficients->getFilterOrder() == 2;
}

EQBand::Coefficients::Ptr newPassThrough()
{
    return new EQBand::Coefficients (passThroughSection);
}
} // namespace

namespace DSP
{
// Evaluates (b0 + b1/z + b2/z²) / (1 + a1/z + a2/z²) on the unit circle at the angle of the
// frequency. At a quarter of the sample rate omega is pi/2 and 1/z is -i; at 0 Hz 1/z is 1 and the
// result is the ratio of the coefficient sums. The sample rate must not be zero.
std::complex<double> FrequencyResponseCalculator::calculateComplexResponse (const juce::dsp::IIR::Coefficients<float>& coefficients,
                                                                            double frequency, double sampleRate)
{
    const double omega = juce::MathConstants<double>::twoPi * frequency / sampleRate;
    const std::complex<double> one (1.0, 0.0);
    const auto zInverse = one / std::complex<double> (std::cos (omega), std::sin (omega));
    const auto zInverse2 = zInverse * zInverse;

    const int size = coefficients.coefficients.size();
    // Indices 0 to 2 are the numerator and 3 and 4 the denominator, so the section has to be
    // second order; a read past the end gives 0.
    const auto at = [&] (int i) { return i < size ? (double) coefficients.coefficients.getUnchecked (i) : 0.0; };

    const auto numerator = at (0) + at (1) * zInverse + at (2) * zInverse2;
    const auto denominator = one + at (3) * zInverse + at (4) * zInverse2;
    return numerator / denominator;
}
} // namespace DSP

//==============================================================================
bool EQBand::isCascadeMode (FilterType bandType, int bandSlope) noexcept
{
    // Slope counts only for low and high pass: a Bell with slope 2 still uses the single section,
    // as does a LowPass with slope 0.
    return (bandType == FilterType::LowPass || bandType == FilterType::HighPass) && sectionCount (bandSlope) > 0;
}

int EQBand::sectionCount (int bandSlope) noexcept
{
    // Each section is second order, adding 12 dB per octave: slope 1 gives order 4 (24 dB), slope
    // 2 gives order 8 (48 dB).
    return bandSlope == 1 ? 2 : (bandSlope == 2 ? 4 : 0);
}

float EQBand::designFrequency (float hz, double sampleRate) noexcept
{
    // Keeps the design below half the sample rate, which JUCE's filter designs require: at 48000
    // Hz the top is 23520 Hz. The lower limit of 20 Hz is applied last and wins if the two
    // conflict.
    const auto top = (float) (0.49 * sampleRate);
    return std::max (20.0f, std::min (hz, top));
}

std::array<float, 6> EQBand::makeSingleBiquadArray (int bandType, double sampleRate, float hz, float gainDb, float qValue)
{
    using Array = juce::dsp::IIR::ArrayCoefficients<float>;

    const float factor = gainDb <= -100.0f ? 0.0f : std::pow (10.0f, gainDb / 20.0f);
    // JUCE's peak design divides by the square root of the gain, so a gain of 0 (from -100 dB or
    // less) is raised to a tiny positive number.
    const float gainFactor = std::max (factor, 1.0e-15f);

    switch (bandType)
    {
        case (int) FilterType::Bell:      return Array::makePeakFilter (sampleRate, hz, qValue, gainFactor);
        case (int) FilterType::LowShelf:  return Array::makeLowShelf (sampleRate, hz, qValue, gainFactor);
        case (int) FilterType::HighShelf: return Array::makeHighShelf (sampleRate, hz, qValue, gainFactor);
        case (int) FilterType::LowPass:   return Array::makeLowPass (sampleRate, hz, qValue);
        case (int) FilterType::HighPass:  return Array::makeHighPass (sampleRate, hz, qValue);
        case (int) FilterType::Notch:     return Array::makeNotch (sampleRate, hz, qValue);
        case (int) FilterType::AllPass:   return Array::makeAllPass (sampleRate, hz, qValue);
        default: break;
    }

    // Reached only by a number outside the listed types; it is reported and the band then leaves
    // the signal as it is.
    lumora_logCurrentAssertion (__FILE__, __LINE__);
    return passThroughSection;
}

// Works from its arguments alone and touches no band, so it can run without the processing lock.
// It allocates the coefficient objects it returns.
EQBand::PendingCoefficients EQBand::designFromValues (FilterType bandType, int bandSlope, bool bandEnabled,
                                                      float frequencyHz, float gainDb, float qValue, double sampleRate)
{
    PendingCoefficients pending;
    pending.type = (int) bandType;
    pending.slope = bandSlope;

    // Written as a negated comparison so that a NaN rate is caught too. The result returns before
    // valid is set, and the commit then leaves the band's present coefficients in place.
    if (! (sampleRate > 0.0) || ! bandEnabled)
        return pending;

    const float f = designFrequency (frequencyHz, sampleRate);

    if (isCascadeMode (bandType, bandSlope))
    {
        const int order = sectionCount (bandSlope) * 2;
        pending.cascade = bandType == FilterType::LowPass
                              ? juce::dsp::FilterDesign<float>::designIIRLowpassHighOrderButterworthMethod (f, sampleRate, order)
                              : juce::dsp::FilterDesign<float>::designIIRHighpassHighOrderButterworthMethod (f, sampleRate, order);
        pending.isCascade = true;
    }
    else
    {
        pending.single = new Coefficients (makeSingleBiquadArray ((int) bandType, sampleRate, f, gainDb, qValue));
    }

    pending.valid = true;
    return pending;
}

EQBand::PendingCoefficients EQBand::designCoefficients (double sampleRate) const
{
    // Uses the targets, not the gliding values, so the design matches the end of any glide in
    // progress.
    return designFromValues (type, slope, enabled, frequency.getTargetValue(), gain.getTargetValue(), q.getTargetValue(),
                             sampleRate);
}

// Swaps in the designed objects. The caller must keep the audio thread out meanwhile, as the node
// does with its processingLock.
void EQBand::commitDesignedCoefficients (const PendingCoefficients& pending)
{
    if (! pending.valid)
        return;

    if (pending.isCascade)
    {
        const int sections = pending.cascade.size();
        const int slots = (int) cascadeCoefficients.size();

        for (int k = 0; k < slots; ++k)
        {
            // Slope 1 fills slots 0 and 1; the slots after them are turned into pass-through
            // sections in place.
            if (k < sections)
                cascadeCoefficients[(size_t) k] = pending.cascade[k];
            else if (cascadeCoefficients[(size_t) k] != nullptr)
                writePassThrough (*cascadeCoefficients[(size_t) k]);
        }

        for (auto& stages : cascadeFilters)
        {
            for (int k = 0; k < (int) stages.size() && k < slots; ++k)
            {
                auto& stage = stages[(size_t) k];
                // Tested before the new coefficients go in, since afterwards the filter would
                // always look like a second-order one. Keeping the state of a running section
                // avoids a jump in the sound.
                const bool keepState = k < sections && hasBiquad (stage);
                stage.coefficients = cascadeCoefficients[(size_t) k];

                // reset() also sizes the state for the order of the coefficients just attached, so
                // it has to come after the assignment.
                if (! keepState)
                    stage.reset();
            }
        }

        return;
    }

    singleCoefficients = pending.single;

    for (auto& filter : singleFilters)
    {
        const bool keepState = hasBiquad (filter);
        filter.coefficients = singleCoefficients;

        if (! keepState)
            filter.reset();
    }
}

void EQBand::updateCoefficients (double sampleRate)
{
    // prepareChannels clears all filter state, so unlike a bare commit this restarts the band from
    // silence.
    commitDesignedCoefficients (designCoefficients (sampleRate));
    prepareChannels();
}

// Sizes everything for the largest channel and stage counts, so that a later change of type or
// slope needs no resizing. Objects that already exist are kept, which makes repeated calls
// harmless.
void EQBand::allocate()
{
    if (cascadeCoefficients.size() != (size_t) LumoraParametricEQNode::maxCascadeStages)
        cascadeCoefficients.resize ((size_t) LumoraParametricEQNode::maxCascadeStages);

    for (auto& slot : cascadeCoefficients)
        if (slot == nullptr)
            slot = newPassThrough();

    if (singleCoefficients == nullptr)
        singleCoefficients = newPassThrough();

    if (singleFilters.size() != (size_t) LumoraParametricEQNode::maxChannels)
        singleFilters.resize ((size_t) LumoraParametricEQNode::maxChannels);

    if (cascadeFilters.size() != (size_t) LumoraParametricEQNode::maxChannels)
        cascadeFilters.resize ((size_t) LumoraParametricEQNode::maxChannels);

    for (auto& stages : cascadeFilters)
        if (stages.size() != (size_t) LumoraParametricEQNode::maxCascadeStages)
            stages.resize ((size_t) LumoraParametricEQNode::maxCascadeStages);
}

// Attaches the shared coefficients first and resets second, because the reset sizes the state from
// the coefficients' order.
void EQBand::prepareChannels()
{
    for (auto& filter : singleFilters)
    {
        if (singleCoefficients != nullptr)
            filter.coefficients = singleCoefficients;

        filter.reset();
    }

    for (auto& stages : cascadeFilters)
    {
        for (size_t k = 0; k < stages.size() && k < cascadeCoefficients.size(); ++k)
        {
            if (cascadeCoefficients[k] != nullptr)
                stages[k].coefficients = cascadeCoefficients[k];

            stages[k].reset();
        }
    }
}

void EQBand::reset()
{
    for (auto& filter : singleFilters)
        filter.reset();

    for (auto& stages : cascadeFilters)
        for (auto& stage : stages)
            stage.reset();
}

// Recomputes the coefficients from the given values inside the installed objects, making no new
// ones. The filters keep running on their state, so a glide can call this repeatedly without a
// restart.
void EQBand::refreshInPlace (double sampleRate, float frequencyHz, float gainDb, float qValue) noexcept
{
    if (! (sampleRate > 0.0))
        return;

    const float f = designFrequency (frequencyHz, sampleRate);

    if (isCascadeMode())
    {
        using Array = juce::dsp::IIR::ArrayCoefficients<float>;
        const int sections = sectionCount (slope);
        const int slots = (int) cascadeCoefficients.size();

        for (int k = 0; k < slots; ++k)
        {
            auto* slot = cascadeCoefficients[(size_t) k].get();

            if (slot == nullptr)
                continue;

            if (k < sections)
            {
                // Same split into sections as the high-order Butterworth design; the band's own Q
                // and gain play no part in a cascade.
                const float sectionQ = butterworthQ (k, sections * 2);
                writeNormalised (*slot, type == FilterType::LowPass ? Array::makeLowPass (sampleRate, f, sectionQ)
                                                                     : Array::makeHighPass (sampleRate, f, sectionQ));
            }
            else
            {
                writePassThrough (*slot);
            }
        }

        // Clears the stages not in use, so that a later steeper slope does not start from old
        // state.
        for (auto& stages : cascadeFilters)
            for (int k = sections; k < (int) stages.size(); ++k)
                stages[(size_t) k].reset();

        return;
    }

    const auto raw = makeSingleBiquadArray ((int) type, sampleRate, f, gainDb, qValue);

    // A vanishing a0 would make the normalised values infinite; the previous coefficients stay in
    // force instead.
    if (std::abs (raw[3]) < 1.0e-30f || singleCoefficients == nullptr)
        return;

    writeNormalised (*singleCoefficients, raw);
}

// Runs one sample through the band. A disabled band or a channel without a filter returns the
// sample unchanged.
float EQBand::processSampleCopy (float sample, int channel) noexcept
{
    if (channel < 0 || ! enabled)
        return sample;

    if (isCascadeMode())
    {
        if (channel >= (int) cascadeFilters.size())
            return sample;

        auto& stages = cascadeFilters[(size_t) channel];
        const int sections = std::min ({ sectionCount (slope), (int) stages.size(), (int) cascadeCoefficients.size() });

        // Stages from the section count on hold the pass-through section.
        for (int k = 0; k < sections; ++k)
        {
            auto& stage = stages[(size_t) k];
            auto* slot = cascadeCoefficients[(size_t) k].get();

            if (slot == nullptr)
                continue;

            // Re-attaches a filter that still points at another object; its old state belongs to
            // that object's section and is dropped.
            if (stage.coefficients.get() != slot)
            {
                stage.coefficients = slot;
                stage.reset();
            }

            sample = stage.processSample (sample);
        }

        return sample;
    }

    if (channel >= (int) singleFilters.size() || singleCoefficients == nullptr)
        return sample;

    auto& filter = singleFilters[(size_t) channel];

    if (filter.coefficients.get() != singleCoefficients.get())
    {
        filter.coefficients = singleCoefficients;
        filter.reset();
    }

    return filter.processSample (sample);
}
// Filters a run of samples of one channel in place, with the same early exits as
// processSampleCopy.
void EQBand::processBlockCopy (float* samples, int numSamples, int channel) noexcept
{
    if (channel < 0 || ! enabled || numSamples <= 0)
        return;

    // A JUCE IIR filter handles one channel, so the samples are wrapped as a one-channel block
    // whose input and output are the same memory.
    float* channels[] = { samples };
    juce::dsp::AudioBlock<float> block (channels, 1, (size_t) numSamples);
    const juce::dsp::ProcessContextReplacing<float> context (block);

    const auto run = [&] (Filter& filter, Coefficients* current) {
        if (filter.coefficients.get() != current)
        {
            filter.coefficients = current;
            filter.reset();
        }

        filter.process (context);
    };

    if (isCascadeMode())
    {
        if (channel >= (int) cascadeFilters.size())
            return;

        auto& stages = cascadeFilters[(size_t) channel];
        const int sections = std::min ({ sectionCount (slope), (int) stages.size(), (int) cascadeCoefficients.size() });

        // Each section finishes the whole run before the next starts. As the sections are in
        // series, this equals passing each sample through all of them in turn.
        for (int k = 0; k < sections; ++k)
            if (auto* slot = cascadeCoefficients[(size_t) k].get())
                run (stages[(size_t) k], slot);

        return;
    }

    if (channel < (int) singleFilters.size() && singleCoefficients != nullptr)
        run (singleFilters[(size_t) channel], singleCoefficients.get());
}
} // namespace LumoraNodes
