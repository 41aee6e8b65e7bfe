/*
 * Runs a multi-band equaliser whose settings live both in host parameters and in per-band glides.
 * The setters write a band under processingLock and then the parameter, while each audio block
 * copies the parameters back into the bands, so both sides converge. The audio entry points only
 * try the lock and leave the block unfiltered when it is taken. Coefficients are refreshed in
 * place during a block, whereas state loads and offline rendering design new ones outside the lock
 * and install them under it. prepareProcessing has to run before audio is filtered, since it sets
 * the rate and allocates the bands.
 */
#include "lumora_core/Models/LumoraNodes/LumoraParametricEQNode.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
using Factory = ParametricEQParameterFactory;
using Utils = DSP::ParameterStringUtils;
using FilterType = LumoraParametricEQNode::FilterType;

// A parameter has to move by more than this before a glide is retargeted, so an unchanged value
// does not mark its band dirty at each block.
constexpr float targetTolerance = 1.0e-6f;

bool inBandRange (int band) noexcept
{
    return band >= 0 && band < LumoraParametricEQNode::numBands;
}

/** The raw value, or the fallback when the pointer is missing or the value not finite. */
float readOr (const std::atomic<float>* value, float fallback) noexcept
{
    if (value == nullptr)
        return fallback;

    // Relaxed order is enough, because each value is used alone and guards no other data.
    const float v = value->load (std::memory_order_relaxed);
    return std::isfinite (v) ? v : fallback;
}

int readIndex (const std::atomic<float>* value, int maximum) noexcept
{
    // Rounds, then limits: 2.6 becomes 3, and 7 with a maximum of 6 becomes 6. A missing or
    // non-finite value gives 0.
    return juce::jlimit (0, maximum, (int) std::lround (readOr (value, 0.0f)));
}

float decibelsToLinearTarget (float decibels) noexcept
{
    // 0 dB gives 1, -6 dB about 0.501; from -100 dB down the result is exactly 0, so the output is
    // fully silent.
    return decibels <= -100.0f ? 0.0f : std::pow (10.0f, decibels / 20.0f);
}

bool isLayoutStem (const juce::String& parameterId, const char* stem)
{
    if (! parameterId.startsWith (stem))
        return false;

    const auto rest = parameterId.substring ((int) std::strlen (stem));
    // Accepts the stem plus one digit from 1 to 8: "freq1" matches, "freq" and "freq10" do not.
    // The length is tested before the character is read.
    return rest.length() == 1 && rest[0] >= '1' && rest[0] <= '8';
}
} // namespace

//==============================================================================
LumoraParametricEQNode::LumoraParametricEQNode (unsigned int nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Parametric EQ", Factory::createParameterLayout(), false),
      dryCapture (2, dryCaptureSamples)
{
    // A new juce::AudioBuffer holds undefined samples.
    dryCapture.clear();
    prepareStorage (2, dryCaptureSamples);

    for (int b = 0; b < numBands; ++b)
    {
        auto& band = bands[(size_t) b];
        // Sets current and target together, so that a new node does not glide towards its
        // defaults.
        band.frequency.setCurrentAndTargetValue (Factory::defaultFrequencies[(size_t) b]);
        band.gain.setCurrentAndTargetValue (0.0f);
        band.q.setCurrentAndTargetValue (Factory::defaultQ);
        band.type = (FilterType) Factory::defaultTypes[(size_t) b];
    }

    outputGain.setCurrentAndTargetValue (1.0f);

    if (parameterAdapter != nullptr)
    {
        auto& state = parameterAdapter->valueTreeState;
        state.addParameterListener ("outputGain", this);
        state.addParameterListener ("selectedBand", this);
        // Registers the same list of ids that the destructor removes; both come from
        // forEachBandParameterId and so stay matched.
        forEachBandParameterId ([&] (const juce::String& id) { state.addParameterListener (id, this); });
    }

    cacheBandParameterPointers();
}

LumoraParametricEQNode::~LumoraParametricEQNode()
{
    // The value tree state keeps plain pointers to its listeners, so this node has to be removed
    // while it still exists.
    if (parameterAdapter != nullptr)
    {
        auto& state = parameterAdapter->valueTreeState;
        state.removeParameterListener ("outputGain", this);
        state.removeParameterListener ("selectedBand", this);
        forEachBandParameterId ([&] (const juce::String& id) { state.removeParameterListener (id, this); });
    }
}

// Visits the ids band by band, calling back once for each stem of a band.
void LumoraParametricEQNode::forEachBandParameterId (const std::function<void (const juce::String&)>& callback)
{
    for (int band = 0; band < numBands; ++band)
        for (const auto* stem : Factory::bandStems)
            callback (Utils::getBandParameterId (stem, band));
}

void LumoraParametricEQNode::parameterChanged (const juce::String&, float)
{
    // Can arrive on whichever thread changed the parameter, so it takes no lock and reads nothing.
    // The next block picks up the values themselves.
    needsUpdate.store (true, std::memory_order_release);
}

//==============================================================================
void LumoraParametricEQNode::writeParameter (const juce::String& id, float value)
{
    // Call this without processingLock: the adapter calls parameter listeners synchronously, and
    // juce::SpinLock is not re-entrant, so a listener that asks this node for its band state would
    // wait forever.
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (id, value);
}

// Sets the glide target at once and then the parameter, from which the next blocks take their
// targets.
void LumoraParametricEQNode::setBandFrequency (int band, float hz)
{
    // NaN passes through a range limit unchanged, so it is refused here; infinities are limited to
    // the range ends.
    if (! inBandRange (band) || std::isnan (hz))
        return;

    const float value = juce::jlimit (Factory::minFrequency, Factory::maxFrequency, hz);
    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        auto& b = bands[(size_t) band];
        b.frequency.setTargetValue (value);
        b.dirty = true;
        // Raised inside the lock, together with the values it announces.
        needsUpdate.store (true, std::memory_order_release);
    }
    writeParameter (Utils::getBandParameterId ("freq", band), value);
}

void LumoraParametricEQNode::setBandGain (int band, float decibels)
{
    if (! inBandRange (band) || std::isnan (decibels))
        return;

    // Limited before both writes, so that the band and the parameter receive the same number.
    const float value = juce::jlimit (Factory::minGainDb, Factory::maxGainDb, decibels);
    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        auto& b = bands[(size_t) band];
        b.gain.setTargetValue (value);
        b.dirty = true;
        needsUpdate.store (true, std::memory_order_release);
    }
    writeParameter (Utils::getBandParameterId ("gain", band), value);
}

void LumoraParametricEQNode::setBandQ (int band, float qValue)
{
    if (! inBandRange (band) || std::isnan (qValue))
        return;

    // The limits also apply to bands whose type and slope make no use of Q, so the stored value
    // stays valid for a later type change.
    const float value = juce::jlimit (Factory::minQ, Factory::maxQ, qValue);
    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        auto& b = bands[(size_t) band];
        b.q.setTargetValue (value);
        b.dirty = true;
        needsUpdate.store (true, std::memory_order_release);
    }
    writeParameter (Utils::getBandParameterId ("q", band), value);
}

void LumoraParametricEQNode::setBandType (int band, FilterType newType)
{
    if (! inBandRange (band))
        return;

    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        auto& b = bands[(size_t) band];

        // An unchanged type costs no redesign, but the parameter is written in either case.
        if (b.type != newType)
        {
            b.type = newType;
            b.dirty = true;
            needsUpdate.store (true, std::memory_order_release);
        }
    }
    writeParameter (Utils::getBandParameterId ("type", band), (float) (int) newType);
}

// Changes how many sections a low or high pass uses. The value matters to other types only once
// they are switched to one of those.
void LumoraParametricEQNode::setBandSlope (int band, int newSlope)
{
    if (! inBandRange (band))
        return;

    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        auto& b = bands[(size_t) band];

        if (b.slope != newSlope)
        {
            b.slope = newSlope;
            b.dirty = true;
            needsUpdate.store (true, std::memory_order_release);
        }
    }
    writeParameter (Utils::getBandParameterId ("slope", band), (float) newSlope);
}

void LumoraParametricEQNode::setBandEnabled (int band, bool on)
{
    if (! inBandRange (band))
        return;

    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        auto& b = bands[(size_t) band];
        b.enabled = on;
        // A disabled band is skipped by the block processing and keeps this mark, so its
        // coefficients are refreshed in the first sub-block after it is enabled.
        b.dirty = true;
        needsUpdate.store (true, std::memory_order_release);
    }
    writeParameter (Utils::getBandParameterId ("enable", band), on ? 1.0f : 0.0f);
}

void LumoraParametricEQNode::setBandMuted (int band, bool on)
{
    if (! inBandRange (band))
        return;

    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        // Mute does not enter the filter design, so the band's own dirty mark is left alone; it
        // only decides whether the band runs.
        bands[(size_t) band].muted = on;
        needsUpdate.store (true, std::memory_order_release);
    }
    writeParameter (Utils::getBandParameterId ("mute", band), on ? 1.0f : 0.0f);
}

void LumoraParametricEQNode::setBandSoloed (int band, bool on)
{
    if (! inBandRange (band))
        return;

    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        // One soloed band also changes what the others do: the block processing then leaves out
        // the bands that are not soloed.
        bands[(size_t) band].soloed = on;
        needsUpdate.store (true, std::memory_order_release);
    }
    writeParameter (Utils::getBandParameterId ("solo", band), on ? 1.0f : 0.0f);
}

//==============================================================================
void LumoraParametricEQNode::cacheBandParameterPointers()
{
    // Without an adapter the pointers are cleared, and later reads fall back to their defaults
    // instead of using stale addresses.
    if (parameterAdapter == nullptr)
    {
        outputGainValue = nullptr;
        bandParameters = {};
        return;
    }

    auto& state = parameterAdapter->valueTreeState;
    // The atomics belong to the value tree state and stay valid as long as it does. Looking them
    // up here spares the audio path from building id strings and searching for them.
    outputGainValue = state.getRawParameterValue ("outputGain");

    for (int band = 0; band < numBands; ++band)
    {
        auto& p = bandParameters[(size_t) band];
        p.frequency = state.getRawParameterValue (Utils::getBandParameterId ("freq", band));
        p.gain = state.getRawParameterValue (Utils::getBandParameterId ("gain", band));
        p.q = state.getRawParameterValue (Utils::getBandParameterId ("q", band));
        p.type = state.getRawParameterValue (Utils::getBandParameterId ("type", band));
        p.slope = state.getRawParameterValue (Utils::getBandParameterId ("slope", band));
        p.enable = state.getRawParameterValue (Utils::getBandParameterId ("enable", band));
        p.mute = state.getRawParameterValue (Utils::getBandParameterId ("mute", band));
        p.solo = state.getRawParameterValue (Utils::getBandParameterId ("solo", band));
    }
}

// Copies the parameters into the bands, marking only what changed. The caller holds
// processingLock, since the glides and flags are plain members.
void LumoraParametricEQNode::updateParametersFromAPVTS() noexcept
{
    // A missing parameter gives unity gain, while a present but non-finite one counts as 0 dB,
    // which is also 1.
    const float gainTarget = outputGainValue != nullptr ? decibelsToLinearTarget (readOr (outputGainValue, 0.0f)) : 1.0f;
    outputGain.setTargetValue (gainTarget);

    bool changed = false;

    for (int index = 0; index < numBands; ++index)
    {
        auto& band = bands[(size_t) index];
        const auto& p = bandParameters[(size_t) index];

        const float f = juce::jlimit (Factory::minFrequency, Factory::maxFrequency,
                                      readOr (p.frequency, Factory::defaultFrequencies[(size_t) index]));
        const float g = juce::jlimit (Factory::minGainDb, Factory::maxGainDb, readOr (p.gain, 0.0f));
        const float qValue = juce::jlimit (Factory::minQ, Factory::maxQ, readOr (p.q, Factory::defaultQ));

        const auto retarget = [&] (auto& glide, float value) {
            // Compares with the target rather than the current value, so a glide under way is not
            // restarted. With a target of 1000 Hz, a read of 1000 does nothing and a read of 1200
            // starts a new glide.
            if (std::abs (value - glide.getTargetValue()) > targetTolerance)
            {
                glide.setTargetValue (value);
                band.dirty = true;
                changed = true;
            }
        };

        retarget (band.frequency, f);
        retarget (band.gain, g);
        retarget (band.q, qValue);

        // Types run from 0 to 6 and slopes from 0 to 2; the limit keeps the cast inside the enum.
        // Neither one glides, so a change takes effect at the next refresh.
        const auto newType = (FilterType) readIndex (p.type, 6);
        const int newSlope = readIndex (p.slope, 2);

        if (newType != band.type || newSlope != band.slope)
        {
            band.type = newType;
            band.slope = newSlope;
            band.dirty = true;
            changed = true;
        }

        // Without a usable value the band keeps its present state, unlike in
        // syncAllBandsFromAPVTS, where it becomes disabled.
        if (p.enable != nullptr && std::isfinite (p.enable->load (std::memory_order_relaxed)))
        {
            const bool on = p.enable->load (std::memory_order_relaxed) > 0.5f;

            if (on != band.enabled)
            {
                band.enabled = on;
                band.dirty = true;
                changed = true;
            }
        }

        // Copied without marking anything, because they choose which bands run and leave the
        // coefficients as they are.
        band.muted = readOr (p.mute, 0.0f) > 0.5f;
        band.soloed = readOr (p.solo, 0.0f) > 0.5f;
    }

    if (changed)
        needsUpdate.store (true, std::memory_order_release);
}

// Overwrites all band settings whether or not they changed and marks each band dirty. The numbers
// are not limited here, so both callers follow it with updateParametersFromAPVTS, which moves an
// out-of-range target to the nearest limit.
void LumoraParametricEQNode::syncAllBandsFromAPVTS() noexcept
{
    for (int index = 0; index < numBands; ++index)
    {
        auto& band = bands[(size_t) index];
        const auto& p = bandParameters[(size_t) index];

        band.frequency.setTargetValue (readOr (p.frequency, Factory::defaultFrequencies[(size_t) index]));
        band.gain.setTargetValue (readOr (p.gain, 0.0f));
        band.q.setTargetValue (readOr (p.q, Factory::defaultQ));
        band.type = (FilterType) readIndex (p.type, 6);
        band.slope = readIndex (p.slope, 2);
        band.enabled = readOr (p.enable, 0.0f) > 0.5f;
        band.muted = readOr (p.mute, 0.0f) > 0.5f;
        band.soloed = readOr (p.solo, 0.0f) > 0.5f;
        band.dirty = true;
    }

    needsUpdate.store (true, std::memory_order_release);
}

// Ends the glides at their targets. Call it after the targets are set, where the new values have
// to apply from the first sample.
void LumoraParametricEQNode::snapAllGlides() noexcept
{
    for (auto& band : bands)
    {
        band.frequency.setCurrentAndTargetValue (band.frequency.getTargetValue());
        band.gain.setCurrentAndTargetValue (band.gain.getTargetValue());
        band.q.setCurrentAndTargetValue (band.q.getTargetValue());
    }

    outputGain.setCurrentAndTargetValue (outputGain.getTargetValue());
}

//==============================================================================
bool LumoraParametricEQNode::prepareProcessing (double rate, int blockSize)
{
    // Waits for the lock rather than trying it, so a block in progress finishes before the filters
    // are resized and cleared.
    const juce::SpinLock::ScopedLockType lock (processingLock);

    processingSampleRate.store (rate, std::memory_order_release);
    setSampleRate (rate);
    prepareStorage (2, 4 * juce::jmax (1, blockSize));

    // The glide length in samples, rounded down, so that glides last equally long at different
    // sample rates.
    rampLength = (int) std::floor (rate * glideSeconds);
    outputGain.reset (rampLength);
    outputGain.setCurrentAndTargetValue (1.0f);

    for (auto& band : bands)
    {
        // Has to precede the coefficient work below, which only fills lists that already have
        // their size.
        band.allocate();
        band.frequency.reset (rampLength);
        band.gain.reset (rampLength);
        band.q.reset (rampLength);
    }

    // The order matters: find the pointers, copy the raw values, limit them, then jump to them.
    // Snapping earlier would leave the later changes to be heard as a glide.
    cacheBandParameterPointers();
    syncAllBandsFromAPVTS();
    updateParametersFromAPVTS();
    snapAllGlides();

    for (auto& band : bands)
    {
        // A disabled band gets no design now; it stays marked dirty and is refreshed once it is
        // enabled.
        if (band.enabled)
            band.updateCoefficients (rate);

        // Also reaches the disabled bands, so that none of them keeps audio from before the
        // preparation.
        band.prepareChannels();
        band.reset();
    }

    return true;
}

// Designs every band from its targets in three steps: copy the inputs under the lock, design
// without it, install under it. The lock is not re-entrant, so the caller must not hold it.
void LumoraParametricEQNode::designAndInstallAllBands (double rate)
{
    struct DesignInput
    {
        FilterType type;
        int slope;
        bool enabled;
        float frequency, gain, q;
    };

    // A copy taken in one go, so that each design uses settings that belong together.
    std::array<DesignInput, numBands> inputs {};
    {
        const juce::SpinLock::ScopedLockType lock (processingLock);

        for (size_t b = 0; b < (size_t) numBands; ++b)
            inputs[b] = { bands[b].type, bands[b].slope, bands[b].enabled, bands[b].frequency.getTargetValue(),
                          bands[b].gain.getTargetValue(), bands[b].q.getTargetValue() };
    }

    // Designs allocate: made outside the lock, installed under it.
    std::array<EQBand::PendingCoefficients, numBands> designs;

    for (size_t b = 0; b < (size_t) numBands; ++b)
        designs[b] = EQBand::designFromValues (inputs[b].type, inputs[b].slope, inputs[b].enabled, inputs[b].frequency,
                                               inputs[b].gain, inputs[b].q, rate);

    // Declared after the designs and therefore released before they are destroyed.
    const juce::SpinLock::ScopedLockType lock (processingLock);

    for (size_t b = 0; b < (size_t) numBands; ++b)
        bands[b].commitDesignedCoefficients (designs[b]);

    // Settings may have changed between the two locked parts; this makes the next block recompute
    // the coefficients from the values valid by then.
    needsUpdate.store (true, std::memory_order_release);
}

// Puts the present parameter values in force without a glide, as after loading an older state.
void LumoraParametricEQNode::flushParameterState()
{
    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        updateParametersFromAPVTS();
        snapAllGlides();
    }

    const double rate = processingSampleRate.load (std::memory_order_acquire);

    // Before the first preparation there is no rate to design for; the targets are set already and
    // prepareProcessing designs from the parameters later.
    if (! (rate > 0.0))
        return;

    designAndInstallAllBands (rate);
}

void LumoraParametricEQNode::onParametersUpdatedForRender()
{
    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        // Looks the pointers up again before reading, then copies, limits and snaps in the same
        // order as prepareProcessing.
        cacheBandParameterPointers();
        syncAllBandsFromAPVTS();
        updateParametersFromAPVTS();
        snapAllGlides();
    }

    const double rate = processingSampleRate.load (std::memory_order_acquire);
    // Falls back to 48000 Hz while no rate has been set, so that designs exist in any case.
    designAndInstallAllBands (rate > 0.0 ? rate : 48000.0);
}

//==============================================================================
int LumoraParametricEQNode::getPreparedChannelCount() const noexcept
{
    // Band 0 can stand for the others because allocate gives each band the same number of channel
    // filters.
    return (int) bands[0].singleFilters.size();
}

// Filters the view in place and applies the output gain. The caller holds processingLock, as the
// bands, their glides and the filter state are all changed here.
void LumoraParametricEQNode::processEQFilteringChoc (const lumora::graph::AudioView& view) noexcept
{
    const int numChannels = (int) view.getNumChannels();
    const int numFrames = (int) view.getNumSamples();

    if (numChannels == 0 || numFrames == 0)
        return;

    const juce::ScopedNoDenormals noDenormals;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        auto* samples = view.getChannelPointer ((size_t) ch);

        for (int i = 0; i < numFrames; ++i)
            if (! std::isfinite (samples[i]))
                samples[i] = 0.0f;
    }

    const int prepared = getPreparedChannelCount();

    // Channels beyond the prepared filters have no state to run on and are silenced.
    // processAudioBlock passes in no more than the prepared ones, so there the extra channels stay
    // as they were.
    for (int ch = prepared; ch < numChannels; ++ch)
        juce::FloatVectorOperations::clear (view.getChannelPointer ((size_t) ch), numFrames);

    const int processedChannels = std::min (numChannels, prepared);

    // The flag is taken and cleared in one step before the refresh, so a change announced during
    // this block raises it again for the next one.
    if (needsUpdate.exchange (false, std::memory_order_acq_rel))
        for (auto& band : bands)
            band.dirty = true;

    bool anySolo = false;

    for (const auto& band : bands)
        anySolo = anySolo || band.soloed;

    const double rate = processingSampleRate.load (std::memory_order_acquire);
    std::array<EQBand*, numBands> active {};
    std::array<float, subBlockSize> gains {};

    // Gliding coefficients are refreshed once per sub-block, a compromise between per-sample cost
    // and audible steps. With a size of 32, a block of 100 frames would be cut into 32, 32, 32 and
    // 4.
    for (int start = 0; start < numFrames; start += subBlockSize)
    {
        const int n = std::min (subBlockSize, numFrames - start);
        int numActive = 0;

        for (auto& band : bands)
        {
            if (! band.enabled)
                continue;

            // Read before the glides advance: the skip may finish a glide, and a test after it
            // would miss the refresh to the final values.
            const bool gliding = band.frequency.isSmoothing() || band.gain.isSmoothing() || band.q.isSmoothing();
            band.frequency.skip (n);
            band.gain.skip (n);
            band.q.skip (n);

            if (band.dirty || gliding)
            {
                // The values at the end of this sub-block are used for all of its samples.
                band.refreshInPlace (rate, band.frequency.getCurrentValue(), band.gain.getCurrentValue(),
                                     band.q.getCurrentValue());
                band.dirty = false;
            }

            // Tested after the refresh, so a muted band keeps gliding and has current coefficients
            // when it comes back.
            if (! band.muted && (! anySolo || band.soloed))
                active[(size_t) numActive++] = &band;
        }

        if (processedChannels == 0)
        {
            // The output gain glide still advances by the time that has passed, although there is
            // nothing to scale.
            outputGain.skip (n);
            continue;
        }

        // Drawn once per sample and stored, since asking the glide again for each channel would
        // advance it too far and give the channels different gains.
        for (int i = 0; i < n; ++i)
            gains[(size_t) i] = outputGain.getNextValue();

        // The bands run in series on each channel, so a channel's run of samples
        // passes them one after the other; the output gain follows per sample.
        for (int ch = 0; ch < processedChannels; ++ch)
        {
            auto* samples = view.getChannelPointer ((size_t) ch) + start;

            for (int k = 0; k < numActive; ++k)
                active[(size_t) k]->processBlockCopy (samples, n, ch);

            juce::FloatVectorOperations::multiply (samples, gains.data(), n);
        }
    }
}

// Keeps a copy of the start of the block. It has to run before the filters, which overwrite their
// input.
void LumoraParametricEQNode::captureDry (const lumora::graph::AudioView& view, int channels) noexcept
{
    dryCaptureChannels = std::min ({ channels, (int) view.getNumChannels(), dryCapture.getNumChannels() });
    // Longer blocks are cut to the capture size, so the copy and the spectrum frame cover only
    // their first part.
    dryCaptureLength = std::min ((int) view.getNumSamples(), dryCaptureSamples);

    for (int ch = 0; ch < dryCaptureChannels; ++ch)
        juce::FloatVectorOperations::copy (dryCapture.getWritePointer (ch, 0), view.getChannelPointer ((size_t) ch),
                                           dryCaptureLength);
}

// Passes on the captured input paired with the output of the same samples. It relies on the
// lengths left by the latest captureDry, so that call must come first in the same block.
void LumoraParametricEQNode::storeSpectrumFrame (const lumora::graph::AudioView& processedView, int channels, bool dryAsOutput) noexcept
{
    // The capture buffer has two channels, which also keeps the index inside the two-element
    // pointer arrays.
    const int frameChannels = std::min (channels, dryCaptureChannels);

    if (frameChannels < 1 || dryCaptureLength < 1)
        return;

    std::array<const float*, 2> input {};
    std::array<const float*, 2> output {};

    for (int ch = 0; ch < frameChannels; ++ch)
    {
        input[(size_t) ch] = dryCapture.getReadPointer (ch);
        // While bypassed the output equals the input, so the capture serves as both.
        output[(size_t) ch] = dryAsOutput ? dryCapture.getReadPointer (ch) : processedView.getChannelPointer ((size_t) ch);
    }

    storeSpectrumFrameRT (frameChannels, dryCaptureLength, input.data(), output.data());
}

void LumoraParametricEQNode::processAudioBuffer (juce::AudioBuffer<float>& buffer)
{
    // The view refers to the buffer's own samples, so the result appears in the buffer.
    processAudioBlock (lumora::graph::AudioView (buffer));
}

void LumoraParametricEQNode::processAudioBlock (const lumora::graph::AudioView& block) noexcept
{
    const juce::ScopedNoDenormals noDenormals;
    const int numChannels = (int) block.getNumChannels();
    const int numSamples = (int) block.getNumSamples();

    // Before preparation, while bypassed or with an empty block, the audio is left as it came and
    // the peaks keep their last values.
    if (! (processingSampleRate.load (std::memory_order_acquire) > 0.0) || getPersistedBypassState()
        || numChannels == 0 || numSamples == 0)
        return;

    // The audio thread must not wait for a setter or a design being installed; if the lock is
    // taken, this block passes unfiltered.
    const juce::SpinLock::ScopedTryLockType lock (processingLock);

    if (! lock.isLocked())
        return;

    updateParametersFromAPVTS();

    // Stored only on a change, which spares an atomic write in each block.
    if (numChannels >= 1 && numChannels != channelCountField.load (std::memory_order_relaxed))
        channelCountField.store (numChannels, std::memory_order_release);

    const int processedChannels = std::min (getPreparedChannelCount(), numChannels);

    if (processedChannels == 0)
        return;

    // Limits the filtering to channels that have filters; further channels keep their input.
    const auto view = block.getSubsetChannelBlock (0, (size_t) processedChannels);
    captureDry (view, std::min (processedChannels, 2));
    processEQFilteringChoc (view);
    storeSpectrumFrame (view, std::min (processedChannels, 2), false);

    const auto peakOf = [&] (int channel) {
        const auto range = juce::FloatVectorOperations::findMinAndMax (block.getChannelPointer ((size_t) channel), numSamples);
        // The larger magnitude of both extremes: a range of -0.8 to 0.5 gives 0.8.
        return std::max (std::abs (range.getStart()), std::abs (range.getEnd()));
    };

    const float left = peakOf (0);
    outputPeakLeft.store (left, std::memory_order_relaxed);
    // A mono block reports its one peak on both sides.
    outputPeakRight.store (numChannels >= 2 ? peakOf (1) : left, std::memory_order_relaxed);
}

void LumoraParametricEQNode::process (lumora::graph::Node::ProcessContext& context)
{
    auto& block = context.buffers.audio;

    if (block.getNumChannels() == 0 || block.getNumSamples() == 0)
        return;

    {
        // The reader lives only in this scope and is gone before the lock is tried.
        const InputSnapshotReader reader (*this);
        const auto& inputs = reader.get();

        // Without a connected input the block's present content is processed; if the pull reports
        // failure there is nothing to filter.
        if (! inputs.empty() && inputs.front() != nullptr && ! pullInputToOutputOrClear (block))
            return;
    }

    // When the lock is taken, the pulled input goes out unfiltered rather than holding up the
    // graph.
    const juce::SpinLock::ScopedTryLockType lock (processingLock);

    if (! lock.isLocked())
        return;

    const int frameChannels = std::min ((int) block.getNumChannels(), 2);
    // Taken ahead of the bypass test because both branches need it for their spectrum frame.
    captureDry (block, frameChannels);
    applyPendingBypassChanges();

    if (isBypassed())
    {
        storeSpectrumFrame (block, frameChannels, true);
        return;
    }

    updateParametersFromAPVTS();

    // Until the node is prepared the input passes through and no spectrum frame is stored.
    if (isProcessingPrepared())
    {
        processEQFilteringChoc (block);
        storeSpectrumFrame (block, frameChannels, false);
    }
}

//==============================================================================
juce::ValueTree LumoraParametricEQNode::saveState() const
{
    // The band settings are mirrored in the parameters, so the node adds nothing of its own to the
    // saved tree.
    return LumoraAudioNode::saveState();
}

bool LumoraParametricEQNode::loadState (const juce::ValueTree& tree)
{
    // The base class goes first, so that values in the older form, where present, are written last
    // and win.
    if (! LumoraAudioNode::loadState (tree))
        return false;

    bool foundOlderForm = false;

    for (int index = 0; index < numBands; ++index)
    {
        // The older form keeps one child per band, counted from 0 ("Band0"), with its own property
        // names: "frequency" goes to the "freq" parameter and "enabled" to "enable".
        const auto child = tree.getChildWithName ("Band" + juce::String (index));

        if (! child.isValid())
            continue;

        foundOlderForm = true;
        const auto number = [&] (const char* property, double fallback) { return (float) (double) child.getProperty (property, fallback); };
        const auto integer = [&] (const char* property) { return (float) (int) child.getProperty (property, 0); };
        const auto flag = [&] (const char* property, bool fallback) { return (bool) child.getProperty (property, fallback) ? 1.0f : 0.0f; };

        writeParameter (Utils::getBandParameterId ("freq", index), number ("frequency", Factory::defaultFrequencies[(size_t) index]));
        writeParameter (Utils::getBandParameterId ("gain", index), number ("gain", 0.0));
        writeParameter (Utils::getBandParameterId ("q", index), number ("q", Factory::defaultQ));
        writeParameter (Utils::getBandParameterId ("type", index), integer ("type"));
        writeParameter (Utils::getBandParameterId ("slope", index), integer ("slope"));
        // A child that lacks this property counts as enabled.
        writeParameter (Utils::getBandParameterId ("enable", index), flag ("enabled", true));
        writeParameter (Utils::getBandParameterId ("mute", index), flag ("muted", false));
        writeParameter (Utils::getBandParameterId ("solo", index), flag ("soloed", false));
    }

    if (tree.hasProperty ("outputGain"))
    {
        foundOlderForm = true;
        writeParameter ("outputGain", (float) (double) tree.getProperty ("outputGain"));
    }

    if (! foundOlderForm)
    {
        // The next block reads the restored parameters itself, so asking for a refresh is enough.
        needsUpdate.store (true, std::memory_order_release);
        return true;
    }

    // Brings the bands into step with the parameters just written and redesigns them without a
    // glide.
    flushParameterState();
    return true;
}

//==============================================================================
void LumoraParametricEQNode::getBandFrequencyResponse (int bandIndex, float* magnitudes, int numPoints, float startHz,
                                                       float endHz, double rate) const
{
    if (! inBandRange (bandIndex) || magnitudes == nullptr || numPoints <= 0)
        return;

    // Unity is the answer for a disabled or muted band, so the early return below leaves a flat
    // curve.
    std::fill (magnitudes, magnitudes + numPoints, 1.0f);

    bool enabled = false, muted = false;
    float frequencyTarget = 0.0f, gainTarget = 0.0f, qTarget = 0.0f;
    FilterType bandType = FilterType::Bell;
    int bandSlope = 0;
    {
        const juce::SpinLock::ScopedLockType lock (processingLock);
        const auto& band = bands[(size_t) bandIndex];
        const auto& p = bandParameters[(size_t) bandIndex];
        // Reads the parameter directly, so the curve follows a switch even while no audio block
        // has copied it into the band.
        enabled = p.enable != nullptr ? p.enable->load (std::memory_order_relaxed) > 0.5f : band.enabled;
        muted = p.mute != nullptr ? p.mute->load (std::memory_order_relaxed) > 0.5f : band.muted;
        frequencyTarget = band.frequency.getTargetValue();
        gainTarget = band.gain.getTargetValue();
        qTarget = band.q.getTargetValue();
        bandType = band.type;
        bandSlope = band.slope;
    }

    if (! enabled || muted)
        return;

    // Compared and stored after limiting, so two targets above the usable top share one cached
    // design.
    const float f = EQBand::designFrequency (frequencyTarget, rate);
    // The cached design is used outside the lock, so calls for the same band must not overlap.
    auto& snapshot = visualizationCache.bands[(size_t) bandIndex];

    // The design depends on the rate as much as on the band's values.
    if (snapshot.stale || snapshot.frequency != f || snapshot.gain != gainTarget || snapshot.q != qTarget
        || snapshot.type != (int) bandType || snapshot.slope != bandSlope || snapshot.sampleRate != rate)
    {
        snapshot.frequency = f;
        snapshot.gain = gainTarget;
        snapshot.q = qTarget;
        snapshot.type = (int) bandType;
        snapshot.slope = bandSlope;
        snapshot.sampleRate = rate;
        snapshot.stale = false;
        // Both forms are emptied first, since the drawing loop takes the cascade whenever it has
        // sections.
        snapshot.single = nullptr;
        snapshot.cascade.clear();
        ++snapshot.rebuildCount;

        // Enabled is passed as true because disabled bands have already returned.
        auto design = EQBand::designFromValues (bandType, bandSlope, true, f, gainTarget, qTarget, rate);

        if (design.isCascade)
            for (auto* section : design.cascade)
                snapshot.cascade.emplace_back (section);
        else
            snapshot.single = design.single;
    }

    for (int i = 0; i < numPoints; ++i)
    {
        // Spaces the points evenly on a logarithmic axis: from 20 to 20000 Hz with three points
        // the middle one is 20 * 1000^0.5 = 632.5 Hz. A single point takes the geometric mean,
        // which also avoids dividing by zero.
        const float hz = numPoints == 1 ? std::sqrt (startHz * endHz)
                                        : startHz * std::pow (endHz / startHz, (float) i / (float) (numPoints - 1));

        if (! snapshot.cascade.empty())
        {
            std::complex<double> product (1.0, 0.0);

            // Sections in series multiply their complex responses; the magnitude is taken once at
            // the end.
            for (const auto& section : snapshot.cascade)
                product *= DSP::FrequencyResponseCalculator::calculateComplexResponse (*section, hz, rate);

            magnitudes[i] = (float) std::abs (product);
        }
        else if (snapshot.single != nullptr)
        {
            magnitudes[i] = (float) std::abs (DSP::FrequencyResponseCalculator::calculateComplexResponse (*snapshot.single, hz, rate));
        }
    }
}

//==============================================================================
MacroParamClass LumoraParametricEQNode::classifyParameter (const juce::String& parameterId) const
{
    // The gliding values can be bound, since a change reaches the sound through a smoothed glide.
    if (parameterId == "outputGain" || isLayoutStem (parameterId, "freq") || isLayoutStem (parameterId, "gain")
        || isLayoutStem (parameterId, "q"))
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    if (parameterId == "selectedBand")
        return { MacroBindability::NotBindable, MacroSafety::RenderOnly };

    // These switch a band's shape or whether it runs, in steps without a glide, so they are kept
    // out of binding.
    for (const auto* stem : { "type", "slope", "enable", "mute", "solo" })
        if (isLayoutStem (parameterId, stem))
            return { MacroBindability::NotBindable, MacroSafety::RenderOnly };

    return LumoraAudioNode::classifyParameter (parameterId);
}

// Sets the bypass at once and returns the earlier state, so that a caller can put it back.
bool LumoraParametricEQNode::applyBypassImmediately (bool shouldBeBypassed) noexcept
{
    const bool previous = bypassed.load (std::memory_order_acquire);
    bypassed.store (shouldBeBypassed, std::memory_order_release);
    // The pending request is aligned and withdrawn as well; otherwise an older request could undo
    // this one at the next block.
    pendingBypassValue.store (shouldBeBypassed, std::memory_order_release);
    bypassPending.store (false, std::memory_order_release);
    return previous;
}

LumoraParametricEQNode::BandState LumoraParametricEQNode::getBandState (int band) const
{
    // Targets, current values and flags are read under one lock and so belong to the same moment.
    const juce::SpinLock::ScopedLockType lock (processingLock);
    // An index outside the range gives the nearest band: -1 reads band 0.
    const auto& b = bands[(size_t) juce::jlimit (0, numBands - 1, band)];
    return { b.frequency.getTargetValue(), b.gain.getTargetValue(), b.q.getTargetValue(),
             b.frequency.getCurrentValue(), b.gain.getCurrentValue(), b.q.getCurrentValue(),
             b.type, b.slope, b.enabled, b.muted, b.soloed };
}
} // namespace LumoraNodes
