/*
 * Cuts each channel into 2 to 8 bands with a ladder of crossover filters: the high output of one
 * filter feeds the next, and its low output becomes a band once allpass stages have matched it to
 * the crossovers above. prepareProcessing sizes the buffers and caches the raw parameter pointers
 * that processBuffer reads in each block to build a sorted, spaced frequency list and set ramp
 * targets. processChannel then walks the ramps and fills bandBuffers, from which band 0 is copied
 * back into the block. fanOutDataValid tells whether bandBuffers match the current layout, and
 * coefficientResetPending carries a filter reset from loadState to the next block.
 */
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/dsp/NonFiniteSamples.h"

#include <algorithm>
#include <cmath>

namespace
{
// Stands in when a crossover pointer is missing or its value is not finite.
constexpr float fallbackCrossoverFrequency = 1000.0f;
namespace Parameters = LumoraNodes::BandSplitterParameters;

constexpr int fallbackBandCount = (int) Parameters::bandCount.defaultValue;
constexpr float minimumCrossoverFrequency = Parameters::crossoverAt (0).minimum;
constexpr float maximumCrossoverFrequency = Parameters::crossoverAt (0).maximum;
const juce::String numBandsId (Parameters::numBands);
constexpr double defaultSampleRate = 44100.0;
// Time a crossover takes to glide to a new frequency, so that a parameter jump does not click.
constexpr double rampSeconds = 0.02;

// The index is not checked here, so callers must stay within 0 to maxCrossovers - 1.
juce::String crossoverId (int position)
{
    return Parameters::crossoverIds[(size_t) position];
}

/** The top a crossover may reach at a rate: 0.45 x rate, or 0 when that is 20 Hz or less. */
float crossoverTop (double rate) noexcept
{
    // At 44100 Hz this gives 19845 Hz, which is below the 20000 Hz parameter maximum. Callers must
    // read a result of 0 as "no cap", not as a frequency.
    const double top = rate * 0.45;
    return (rate > 0.0 && top > (double) minimumCrossoverFrequency) ? (float) top : 0.0f;
}

/** 20 Hz up to the rate's top, or up to 20000 Hz when the rate gives no top. */
float limitForFilter (float frequency, float rateTop) noexcept
{
    const float top = rateTop > 0.0f ? rateTop : maximumCrossoverFrequency;
    // Needed again after the spacing step, which can lift a value past the parameter maximum:
    // 20000 Hz spaced by 1.26 becomes 25200 Hz, which passes at 96 kHz (top 43200) but is cut to
    // 19845 at 44.1 kHz.
    return juce::jlimit (minimumCrossoverFrequency, top, frequency);
}

int truncatedBandCount (float value) noexcept
{
    // Must come before the cast, because converting NaN or infinity to int is undefined.
    if (! std::isfinite (value))
        return fallbackBandCount;

    // Truncates before limiting, so 3.9 counts as 3 bands and 1.7 becomes 1 and is then raised to
    // 2.
    return (int) Parameters::bandCount.limit (std::trunc (value));
}
} // namespace

//==============================================================================
LumoraBandSplitterProcessingCore::LumoraBandSplitterProcessingCore (uint32_t id)
    : LumoraProcessingCore (id, createLayout())
{
    // Gives the spectrum storage a size before the first prepare; prepareProcessing asks again
    // with the real channel count and capacity.
    spectrumProvider.prepareStorage (2, 8192);
}

LumoraBandSplitterProcessingCore::~LumoraBandSplitterProcessingCore()
{
    // Runs in this destructor body, while the filters and buffers of this class still exist.
    beginDestruction();
}

juce::AudioProcessorValueTreeState::ParameterLayout LumoraBandSplitterProcessingCore::createLayout()
{
    // Evaluated as an argument of the base constructor, before any member of this class is built,
    // so it may use static data only.
    return LumoraNodes::EffectParameters::makeCoreLayout (Parameters::core);
}

//==============================================================================
double LumoraBandSplitterProcessingCore::effectiveRate (double rate) const noexcept
{
    // The caller's rate wins, then the last prepared one, then 44100 Hz, so a zero or negative
    // rate still yields usable coefficients.
    if (rate > 0.0)
        return rate;

    return preparedSampleRate > 0.0 ? preparedSampleRate : defaultSampleRate;
}

float LumoraBandSplitterProcessingCore::liveCrossoverValue (int position) const noexcept
{
    auto* value = crossoverValues[(size_t) position];

    if (value == nullptr)
        return fallbackCrossoverFrequency;

    // One atomic load with no lock or id lookup, cheap enough for the audio thread. Relaxed order
    // is enough because each value stands alone.
    const float frequency = value->load (std::memory_order_relaxed);
    return std::isfinite (frequency) ? frequency : fallbackCrossoverFrequency;
}

int LumoraBandSplitterProcessingCore::liveBandCount() const noexcept
{
    if (numBandsValue == nullptr)
        return fallbackBandCount;

    return truncatedBandCount (numBandsValue->load (std::memory_order_relaxed));
}

// Writes the first numPositions crossovers in ascending order; later entries of the output are
// left as they were. The cap is applied before the spacing, so results can still exceed it and
// callers that set filters must limit them once more.
void LumoraBandSplitterProcessingCore::buildCrossoverList (int numPositions, double rate,
                                                          std::array<float, maxCrossovers>& out) const noexcept
{
    // updateAllFilterCoefficients can pass -1 when it has no band count; the clamp turns that into
    // an empty list.
    numPositions = juce::jlimit (0, (int) maxCrossovers, numPositions);
    const float top = crossoverTop (rate);

    for (int k = 0; k < numPositions; ++k)
    {
        float frequency = liveCrossoverValue (k);

        if (top > 0.0f)
            frequency = std::min (frequency, top);

        out[(size_t) k] = frequency;
    }

    // Sorting keeps band 0 the lowest whichever parameter holds the lowest value: crossover0 at
    // 4000 and crossover1 at 500 give 500, 4000.
    std::sort (out.begin(), out.begin() + numPositions);

    // Runs upwards so that each value is spaced from its already moved neighbour. With a spacing
    // of 1.26, the values 1000, 1000, 1100 become 1000, 1260, 1587.6.
    for (int k = 1; k < numPositions; ++k)
        out[(size_t) k] = std::max (out[(size_t) k], out[(size_t) k - 1] * minimumCrossoverSpacing);
}

void LumoraBandSplitterProcessingCore::setCrossoverCutoff (int channel, int position, float frequency) noexcept
{
    // Whatever the limits above allowed, a filter is only ever set below Nyquist.
    const auto guard = (float) (filterSampleRate * 0.49);

    // Written as a negated comparison so that NaN, which fails any comparison, also ends up at the
    // guard. At 44100 Hz the guard is 21609 Hz.
    if (! (frequency < guard))
        frequency = guard;

    crossovers[(size_t) channel].filters[(size_t) position].filter.setCutoffFrequency (frequency);
}

// Moves a crossover together with its allpass copies in the bands below it. If their cutoffs
// drifted apart, the lower bands would no longer share the phase of the upper ones and the bands
// would not sum flat.
void LumoraBandSplitterProcessingCore::setCrossoverAndAllpassCutoff (int channel, int position, float frequency) noexcept
{
    setCrossoverCutoff (channel, position, frequency);

    const auto guard = (float) (filterSampleRate * 0.49);

    if (! (frequency < guard))
        frequency = guard;

    auto& chain = allpassChains[(size_t) channel];

    // stages[row][column] delays band "row" in phase like crossover row + column + 1. Crossover 3
    // therefore sits at [0][2], [1][1] and [2][0].
    for (int row = 0; row < position; ++row)
        chain.stages[(size_t) row][(size_t) (position - row - 1)].setCutoffFrequency (frequency);
}

//==============================================================================
bool LumoraBandSplitterProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    // Held until the function returns, which keeps the audio thread out of the core while filters
    // and buffers are rebuilt.
    auto scope = enterPrepareScope();

    const double rate = effectiveRate (sampleRate);
    // Set before any cutoff is written, because the Nyquist guards are computed from it.
    filterSampleRate = rate;

    syncFromSourceParameters();

    auto* adapter = getParameterAdapter();
    // Looked up once here so that blocks need no string search. The pointers belong to the
    // adapter's value tree state and are only good while that exists.
    numBandsValue = adapter != nullptr ? adapter->valueTreeState.getRawParameterValue (numBandsId) : nullptr;

    for (int k = 0; k < maxCrossovers; ++k)
        crossoverValues[(size_t) k] = adapter != nullptr ? adapter->valueTreeState.getRawParameterValue (crossoverId (k)) : nullptr;

    // Ramp length in control steps, rounded down. If a step were 32 samples, 44100 / 32 * 0.02 =
    // 27.56 would give 27. A result of 0 makes processBuffer jump to new frequencies without a
    // ramp.
    const auto rampLength = (int32_t) std::floor (rate / (double) controlStepSamples * rampSeconds);
    const float top = crossoverTop (rate);
    // Each channel owns its own filters, so they are prepared as mono and processed on channel 0,
    // whatever the real channel is.
    const juce::dsp::ProcessSpec monoSpec { rate, (juce::uint32) std::max (1, blockSize), 1 };

    for (int k = 0; k < maxCrossovers; ++k)
    {
        // These values are in parameter order, not sorted. The coefficient update below replaces
        // them for active positions; the others hold them until a higher band count brings them
        // into use.
        float frequency = adapter != nullptr ? adapter->getParameterValue (crossoverId (k)) : 0.0f;

        if (! std::isfinite (frequency))
            frequency = fallbackCrossoverFrequency;

        if (top > 0.0f)
            frequency = std::min (frequency, top);

        for (auto& channel : crossovers)
        {
            auto& crossover = channel.filters[(size_t) k];
            crossover.filter.prepare (monoSpec);
            crossover.rampLengthSteps = rampLength;
            crossover.rampStepsRemaining = 0;
            crossover.frequencyStep = 0.0f;
            crossover.currentFrequency = frequency;
            crossover.targetFrequency = frequency;
        }
    }

    for (auto& chain : allpassChains)
    {
        for (auto& row : chain.stages)
        {
            for (auto& stage : row)
            {
                // An allpass leaves levels alone and turns the phase just as the summed low and
                // high outputs of a crossover do, which is what a band that skips that crossover
                // lacks.
                stage.setType (juce::dsp::LinkwitzRileyFilterType::allpass);
                stage.prepare (monoSpec);
            }
        }
    }

    const int channels = juce::jlimit (1, (int) maxChannels, resolvedInputChannelCount.load (std::memory_order_acquire));
    // The lower bound leaves room for blocks longer than announced, since processBuffer cannot
    // grow the buffers.
    const int capacity = std::max (blockSize, (int) minimumBufferCapacity);

    for (auto& buffer : bandBuffers)
    {
        buffer.setSize (channels, capacity);
        buffer.clear();
    }

    // The last argument lets the buffer reuse its memory when that is already large enough.
    inputCopy.setSize (channels, capacity, false, false, true);
    inputCopy.clear();

    spectrumProvider.setSampleRate (rate);
    spectrumProvider.prepareStorage (channels, capacity);

    // Remembers how many channels the buffers have; processBuffer must not go beyond it, even if
    // the resolved count grows later.
    preparedChannelCount = channels;

    updateAllFilterCoefficients (true, rate);

    // Taken from the same parameter as the coefficients just set, so the first block does not
    // mistake the count for an increase and clear the new filters again.
    activeBandCount = adapter != nullptr ? truncatedBandCount (adapter->getParameterValue (numBandsId)) : fallbackBandCount;
    coefficientResetPending.store (false, std::memory_order_relaxed);
    // The band buffers were just cleared and hold no output yet.
    fanOutDataValid.store (false, std::memory_order_release);

    markPrepared (rate, blockSize);
    return true;
}

// Jumps all active crossovers to their frequencies without a ramp and clears their state, so it
// must not run while a block is inside the filters. The bool argument has no effect.
void LumoraBandSplitterProcessingCore::updateAllFilterCoefficients (bool, double sampleRate)
{
    const double rate = effectiveRate (sampleRate);
    auto* adapter = getParameterAdapter();
    const float storedBands = adapter != nullptr ? adapter->getParameterValue (numBandsId) : 0.0f;
    // The lower limit is 0 rather than minBands on purpose of the check below: without an adapter
    // or with a non-finite value the count is 0 and the filters are left untouched.
    const int bandCount = std::isfinite (storedBands) ? (int) juce::jlimit (0.0f, 8.0f, std::trunc (storedBands)) : 0;
    const int numPositions = std::min (bandCount, (int) maxBands) - 1;

    std::array<float, maxCrossovers> frequencies {};
    buildCrossoverList (numPositions, rate, frequencies);

    if (bandCount < minBands)
        return;

    const float top = crossoverTop (rate);

    for (int k = 0; k < numPositions; ++k)
        frequencies[(size_t) k] = limitForFilter (frequencies[(size_t) k], top);

    // Covers maxChannels, not just the prepared channels, so that a channel put to use later finds
    // its cutoffs set.
    for (int ch = 0; ch < maxChannels; ++ch)
    {
        for (int k = 0; k < numPositions; ++k)
        {
            auto& crossover = crossovers[(size_t) ch].filters[(size_t) k];
            crossover.currentFrequency = frequencies[(size_t) k];
            crossover.targetFrequency = frequencies[(size_t) k];
            crossover.rampStepsRemaining = 0;
            setCrossoverCutoff (ch, k, frequencies[(size_t) k]);
            crossover.filter.reset();
        }

        auto& chain = allpassChains[(size_t) ch];

        // Band "row" needs one allpass for each crossover above its own. With 4 bands there are 3
        // crossovers: band 0 gets stages for crossovers 1 and 2, band 1 one for crossover 2, and
        // the top two bands none.
        for (int row = 0; row < numPositions - 1; ++row)
        {
            for (int position = row + 1; position < numPositions; ++position)
            {
                auto& stage = chain.stages[(size_t) row][(size_t) (position - row - 1)];
                const auto guard = (float) (filterSampleRate * 0.49);
                stage.setCutoffFrequency (std::min (frequencies[(size_t) position], guard));
                stage.reset();
            }
        }
    }
}

//==============================================================================
void LumoraBandSplitterProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    // Cleaned first: no NaN or infinity of the input reaches any state or leaves the core.
    LumoraDSP::Samples::zeroNonFinite (block);

    // The block leaves with its input in place, and readers are told that the band buffers do not
    // belong to it.
    if (! isPrepared() || block.getNumSamples() == 0 || block.getNumChannels() == 0)
    {
        fanOutDataValid.store (false, std::memory_order_release);
        return;
    }

    // Decaying filter tails would otherwise reach denormal values, which are slow on many
    // processors.
    juce::ScopedNoDenormals noDenormals;

    syncFromSourceParameters();

    // Exchange takes and clears the request in one step, so one that arrives afterwards is kept
    // for the next block.
    if (coefficientResetPending.exchange (false, std::memory_order_acq_rel))
        updateAllFilterCoefficients (true, preparedSampleRate);

    // Read once, so a parameter change in the middle of a block cannot alter the number of bands
    // it is split into.
    const int targetBands = liveBandCount();
    const int numPositions = targetBands - 1;

    // The resolved count can change after prepare without resizing the buffers. Prepared with 2
    // channels and now resolved to 4, the core goes on with 2 until it is prepared again.
    const int channels = std::min ({ resolvedInputChannelCount.load (std::memory_order_acquire),
                                     (int) block.getNumChannels(),
                                     preparedChannelCount });
    const int processedChannels = std::min (channels, (int) maxChannels);

    // The band buffers hold at least the prepared block; a longer block is split as
    // far as they reach, so that no band ever carries samples of an earlier block.
    const int frames = (int) std::min (block.getNumSamples(), (size_t) bandBuffers[0].getNumSamples());

    if (processedChannels < 1 || frames < 1)
    {
        fanOutDataValid.store (false, std::memory_order_release);
        return;
    }

    bool publishSpectrum = false;

    // The input is saved now because band 0 overwrites the block further down. If the copy does
    // not fit, only the spectrum is skipped.
    if (inputCopy.getNumChannels() >= processedChannels && inputCopy.getNumSamples() >= frames)
    {
        for (int ch = 0; ch < processedChannels; ++ch)
            inputCopy.copyFrom (ch, 0, block.getChannelPointer ((size_t) ch), frames);

        publishSpectrum = true;
    }

    const double rate = preparedSampleRate;
    const float top = crossoverTop (rate);
    std::array<float, maxCrossovers> frequencies {};

    // Band count change: newly active crossovers start from cleared state at
    // their frequency; dropped ones keep their state until they return.
    if (targetBands > activeBandCount)
    {
        // n bands use crossovers 0 to n - 2, so going from 3 to 5 bands makes 2 the first new
        // position, followed by 3.
        const int firstNew = activeBandCount - 1;

        for (int ch = 0; ch < maxChannels; ++ch)
        {
            for (int position = firstNew; position < maxCrossovers; ++position)
            {
                crossovers[(size_t) ch].filters[(size_t) position].filter.reset();

                for (int row = 0; row < position && row < 6; ++row)
                    allpassChains[(size_t) ch].stages[(size_t) row][(size_t) (position - row - 1)].reset();
            }
        }

        buildCrossoverList (numPositions, rate, frequencies);

        // Positions count in sorted order, so a new low crossover shifts the others. With
        // crossover0 at 2000, adding crossover1 at 500 starts position 1 directly at 2000, while
        // position 0 ramps from 2000 down to 500 below.
        for (int position = firstNew; position < numPositions; ++position)
        {
            const float frequency = limitForFilter (frequencies[(size_t) position], top);

            for (int ch = 0; ch < maxChannels; ++ch)
            {
                auto& crossover = crossovers[(size_t) ch].filters[(size_t) position];
                crossover.currentFrequency = frequency;
                crossover.targetFrequency = frequency;
                crossover.rampStepsRemaining = 0;
                setCrossoverAndAllpassCutoff (ch, position, frequency);
            }
        }
    }

    activeBandCount = targetBands;

    // Ramp targets from the current parameters.
    buildCrossoverList (numPositions, rate, frequencies);

    for (int position = 0; position < numPositions; ++position)
    {
        float frequency = frequencies[(size_t) position];

        if (top > 0.0f)
            frequency = juce::jlimit (minimumCrossoverFrequency, top, frequency);

        for (int ch = 0; ch < processedChannels; ++ch)
        {
            auto& crossover = crossovers[(size_t) ch].filters[(size_t) position];

            // Compared with the target, not the current frequency; otherwise a running ramp would
            // restart in each block. Slow drifts are not lost, since the target stays put until
            // the difference exceeds 0.1 Hz.
            if (std::abs (frequency - crossover.targetFrequency) <= 0.1f
                || juce::approximatelyEqual (frequency, crossover.targetFrequency))
                continue;

            if (crossover.rampLengthSteps >= 1)
            {
                crossover.targetFrequency = frequency;
                crossover.rampStepsRemaining = crossover.rampLengthSteps;
                // Starts from the current frequency, so a change in mid-ramp bends the glide
                // instead of jumping. From 1000 to 2000 Hz in 20 steps gives 50 Hz per step;
                // turned back to 1000 at 1500, the step becomes -25.
                crossover.frequencyStep = (frequency - crossover.currentFrequency) / (float) crossover.rampLengthSteps;
            }
            else
            {
                crossover.currentFrequency = frequency;
                crossover.targetFrequency = frequency;
                crossover.rampStepsRemaining = 0;
                setCrossoverAndAllpassCutoff (ch, position, frequency);
            }
        }
    }

    // Reads the block and writes only to the band buffers, so the block must stay unchanged until
    // this loop is done.
    for (int ch = 0; ch < processedChannels; ++ch)
        processChannel (ch, block.getChannelPointer ((size_t) ch), frames, numPositions, top);

    for (int band = 0; band < maxBands; ++band)
    {
        auto& buffer = bandBuffers[(size_t) band];

        if (band < targetBands)
        {
            // Channels of an active band that got no input would otherwise still show samples of
            // an earlier block.
            for (int ch = processedChannels; ch < buffer.getNumChannels(); ++ch)
                buffer.clear (ch, 0, frames);
        }
        else if (! buffer.hasBeenCleared())
        {
            // Clears a dropped band once; the buffer's cleared flag spares the work in later
            // blocks until the band is written again.
            buffer.clear();
        }
    }

    // Stored after the buffers are filled, with release order, so a thread that acquires true also
    // sees the finished samples.
    fanOutDataValid.store (true, std::memory_order_release);

    // The block itself carries only the lowest band; the others are read through getBandBuffer.
    for (int ch = 0; ch < processedChannels; ++ch)
        juce::FloatVectorOperations::copy (block.getChannelPointer ((size_t) ch), bandBuffers[0].getReadPointer (ch), frames);

    if (publishSpectrum)
    {
        std::array<const float*, maxChannels> inputPointers {};
        std::array<const float*, maxChannels> outputPointers {};

        for (int ch = 0; ch < processedChannels; ++ch)
        {
            inputPointers[(size_t) ch] = inputCopy.getReadPointer (ch);
            outputPointers[(size_t) ch] = bandBuffers[0].getReadPointer (ch);
        }

        spectrumProvider.storeSpectrumFrameRT (processedChannels, frames, inputPointers.data(), outputPointers.data());
    }
}

void LumoraBandSplitterProcessingCore::processChannel (int channel, const float* input, int numFrames, int numPositions,
                                                       float rateTop) noexcept
{
    auto& channelCrossovers = crossovers[(size_t) channel].filters;
    auto& chain = allpassChains[(size_t) channel];

    std::array<float*, maxBands> destinations {};

    for (int band = 0; band <= numPositions; ++band)
        destinations[(size_t) band] = bandBuffers[(size_t) band].getWritePointer (channel);

    // Cutoffs change once per control step, because new coefficients for each sample would be
    // costly. The last step of a block may be shorter but still uses up a whole ramp step.
    for (int start = 0; start < numFrames; start += controlStepSamples)
    {
        const int stepEnd = std::min (numFrames, start + controlStepSamples);

        for (int position = 0; position < numPositions; ++position)
        {
            auto& crossover = channelCrossovers[(size_t) position];

            // A settled crossover keeps its coefficients and costs nothing here.
            if (crossover.rampStepsRemaining <= 0)
                continue;

            // The last step takes the target itself, so rounding errors summed up over the ramp do
            // not remain.
            if (--crossover.rampStepsRemaining == 0)
                crossover.currentFrequency = crossover.targetFrequency;
            else
                crossover.currentFrequency += crossover.frequencyStep;

            float frequency = crossover.currentFrequency;

            if (! std::isfinite (frequency))
                frequency = fallbackCrossoverFrequency;

            if (rateTop > 0.0f)
                frequency = std::min (frequency, rateTop);

            setCrossoverAndAllpassCutoff (channel, position, frequency);
        }

        for (int i = start; i < stepEnd; ++i)
        {
            float x = input[i];

            // With 3 crossovers, the low output of crossover 0 becomes band 0, its high output
            // goes into crossover 1, and so on; what is left above crossover 2 is band 3.
            for (int position = 0; position < numPositions; ++position)
            {
                float low = 0.0f;
                float high = 0.0f;
                channelCrossovers[(size_t) position].filter.processSample (0, x, low, high);

                // There are rows 0 to 5 only. Position 6 is the top crossover and runs no allpass,
                // so row 5 merely keeps its index in range.
                auto& row = chain.stages[(size_t) std::min (position, 5)];

                for (int above = position + 1; above < numPositions; ++above)
                    low = row[(size_t) (above - position - 1)].processSample (0, low);

                destinations[(size_t) position][i] = low;
                x = high;
            }

            destinations[(size_t) numPositions][i] = x;
        }
    }
}

//==============================================================================
void LumoraBandSplitterProcessingCore::setResolvedInputChannelCount (int numChannels)
{
    // An invalid count is ignored, not clamped, and the previous one stays in force.
    if (numChannels < 1 || numChannels > maxChannels)
        return;

    resolvedInputChannelCount.store (numChannels, std::memory_order_release);
    // The buffers still have the old channel layout until another block is processed.
    fanOutDataValid.store (false, std::memory_order_release);
}

void LumoraBandSplitterProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    auto* adapter = getParameterAdapter();

    if (parameterId == numBandsId)
    {
        // Stored as a whole number, so 4.7 is kept as 4 and later reads agree with what was
        // written.
        if (std::isfinite (value))
            value = Parameters::bandCount.limit (std::trunc (value));

        if (adapter != nullptr)
            adapter->setParameterValue (parameterId, value);

        // The number of output bands may have changed. The crossover branch below does not need
        // this, since it moves frequencies only and the next block ramps to them.
        fanOutDataValid.store (false, std::memory_order_release);
        return;
    }

    if (parameterId.startsWith ("crossover"))
    {
        // The digits at the end of the id select the position, so "crossover6" gives 6; one past
        // the last crossover is dropped.
        const int position = parameterId.getTrailingIntValue();

        if (position < 0 || position >= maxCrossovers)
            return;

        if (adapter != nullptr)
            adapter->setParameterValue (parameterId, Parameters::crossoverAt ((size_t) position).limit (value));

        return;
    }

    if (adapter != nullptr)
        adapter->setParameterValue (parameterId, value);
}

float LumoraBandSplitterProcessingCore::getParameter (const juce::String& parameterId) const
{
    auto* adapter = getParameterAdapter();

    if (adapter == nullptr)
        return 0.0f;

    if (parameterId == numBandsId)
        return adapter->getParameterValue (parameterId);

    for (int k = 0; k < maxCrossovers; ++k)
        if (parameterId == crossoverId (k))
            return adapter->getParameterValue (parameterId);

    // Ids other than the band count and the crossovers read as 0, although setParameterImpl passes
    // them on to the adapter.
    return 0.0f;
}

int LumoraBandSplitterProcessingCore::getNumBands() const
{
    // The cached pointer exists only after a prepare with an adapter. Before that the adapter is
    // asked, with the same truncation, so both ways give the same count.
    if (numBandsValue != nullptr)
        return liveBandCount();

    auto* adapter = getParameterAdapter();
    return adapter != nullptr ? truncatedBandCount (adapter->getParameterValue (numBandsId)) : fallbackBandCount;
}

int LumoraBandSplitterProcessingCore::getNumOutputChannels() const
{
    // 3 bands of a stereo input make 6 channels.
    return getNumBands() * std::max (1, resolvedInputChannelCount.load (std::memory_order_acquire));
}

int LumoraBandSplitterProcessingCore::getOutputPinChannelCount (int pin) const
{
    if (pin < 0 || pin >= getNumBands())
        return 0;

    return std::max (1, resolvedInputChannelCount.load (std::memory_order_acquire));
}

const juce::AudioBuffer<float>& LumoraBandSplitterProcessingCore::getBandBuffer (int band) const noexcept
{
    // An index outside the bands yields band 0 instead of reading past the array. The reference is
    // to the live buffer, which the next processed block overwrites.
    return bandBuffers[(size_t) (band >= 0 && band < maxBands ? band : 0)];
}

bool LumoraBandSplitterProcessingCore::loadState (const juce::ValueTree& state)
{
    if (! LumoraProcessingCore::loadState (state))
        return false;

    // An unprepared core needs no reset, as prepareProcessing sets the coefficients from the
    // loaded parameters.
    if (isPrepared())
    {
        // Keep the filters out of reach of a running block: reset them now when
        // none is inside, else at the start of the next block.
        auto scope = enterPrepareScope();

        // The scope keeps new blocks out, so a count of 0 stays 0 while the filters are rewritten.
        if (getActiveProcessCount() == 0)
            updateAllFilterCoefficients (true, preparedSampleRate);
        else
            coefficientResetPending.store (true, std::memory_order_release);
    }

    return true;
}

juce::String LumoraBandSplitterProcessingCore::getDescription() const
{
    return "Band splitter with " + juce::String (getNumBands()) + " bands";
}

// Follows the ramp, so it lies between the old and new frequency during a glide. Positions count
// in sorted order, and 0 means an index out of range.
float LumoraBandSplitterProcessingCore::getCurrentCrossoverFrequency (int channel, int position) const noexcept
{
    if (channel < 0 || channel >= maxChannels || position < 0 || position >= maxCrossovers)
        return 0.0f;

    return crossovers[(size_t) channel].filters[(size_t) position].currentFrequency;
}

// The frequency a ramp is heading for, equal to the current one once it has ended. A position not
// in use keeps its last value.
float LumoraBandSplitterProcessingCore::getTargetCrossoverFrequency (int channel, int position) const noexcept
{
    if (channel < 0 || channel >= maxChannels || position < 0 || position >= maxCrossovers)
        return 0.0f;

    return crossovers[(size_t) channel].filters[(size_t) position].targetFrequency;
}
