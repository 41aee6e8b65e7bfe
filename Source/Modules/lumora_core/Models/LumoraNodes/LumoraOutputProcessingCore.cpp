/*
 * Runs the last stage of an output on a block in place: a ramped gain, then a look-ahead limiter,
 * then triangular dither, so the limiter sees the gained signal and the noise goes on after it.
 * The constructor fetches pointers to the parameter atomics once, and processing reads them
 * without a lookup by name. prepareProcessing has to run before processBuffer alters samples;
 * until then a block passes unchanged. Seeds and the dither word length arrive through atomics,
 * and live ScopedDitheringSuppressor objects share a counter that keeps dither off while it is
 * above zero.
 */
#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"

#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"
#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <cmath>
#include <utility>

namespace
{
// The same limits bound the parameter layout, the values taken by setParameterImpl and the values
// read while processing, so a change here moves all of them together.
constexpr float minimumGainDb = -60.0f;
constexpr float maximumGainDb = 12.0f;
constexpr float minimumThresholdDb = -30.0f;
constexpr float maximumThresholdDb = 0.0f;
constexpr float minimumReleaseMs = 1.0f;
constexpr float maximumReleaseMs = 1000.0f;
constexpr float defaultThresholdDb = -0.3f;
constexpr float defaultReleaseMs = 50.0f;
// At 44100 Hz a gain change takes about 2205 steps.
constexpr double gainRampSeconds = 0.05;
constexpr double fallbackSampleRate = 44100.0;

juce::AudioProcessorValueTreeState::ParameterLayout createOutputLayout()
{
    using Adapter = LumoraNodes::LumoraParameterAdapter;
    using Range = juce::NormalisableRange<float>;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add (Adapter::createFloatParameter ("outputGain", "Output Gain", Range (minimumGainDb, maximumGainDb, 0.01f), 0.0f, {}));
    layout.add (Adapter::createFloatParameter ("limiterEnable", "Limiter Enable", Range (0.0f, 1.0f, 1.0f), 0.0f, {}));
    layout.add (Adapter::createFloatParameter ("limiterThreshold", "Limiter Threshold",
                                               Range (minimumThresholdDb, maximumThresholdDb, 0.01f), defaultThresholdDb, {}));
    layout.add (Adapter::createFloatParameter ("limiterRelease", "Limiter Release",
                                               Range (minimumReleaseMs, maximumReleaseMs, 0.1f), defaultReleaseMs, {}));
    layout.add (Adapter::createFloatParameter ("ditheringEnable", "Dithering Enable", Range (0.0f, 1.0f, 1.0f), 0.0f, {}));
    return layout;
}

// An absent value counts as off, and so does NaN, since its comparison with 0.5 is false.
bool isSwitchOn (const std::atomic<float>* value) noexcept
{
    return value != nullptr && value->load (std::memory_order_relaxed) >= 0.5f;
}

/** The value, limited to the range, or the fallback when it is absent or not finite. */
float readLimited (const std::atomic<float>* value, float minimum, float maximum, float fallback) noexcept
{
    if (value == nullptr)
        return fallback;

    const auto raw = value->load (std::memory_order_relaxed);
    // The finite test has to come first: NaN fails both comparisons inside jlimit and would come
    // out unchanged. An infinite value also gives the fallback, not the nearest limit.
    return std::isfinite (raw) ? juce::jlimit (minimum, maximum, raw) : fallback;
}

void reportOnce (std::atomic<bool>& reported, LumoraDSP::RTErrorCode code, const char* message, int line) noexcept
{
    // The exchange lets just one caller see false, so a condition that recurs on each block is
    // reported once until prepareProcessing clears the flag.
    if (! reported.exchange (true, std::memory_order_acq_rel))
        LumoraDSP::GlobalErrorReporter::getInstance().reportError (code, message, __FILE__, line);
}
} // namespace

//==============================================================================
OutputProcessingCore::ScopedDitheringSuppressor::ScopedDitheringSuppressor (std::shared_ptr<OutputProcessingCore> coreToSuppress) noexcept
    : core (std::move (coreToSuppress))
{
    // A count rather than a flag lets suppressors overlap: with two alive it stands at 2, and
    // dither resumes only when both have let go.
    if (core != nullptr)
        core->ditheringSuppressionCount.fetch_add (1, std::memory_order_seq_cst);
}

OutputProcessingCore::ScopedDitheringSuppressor::~ScopedDitheringSuppressor() noexcept
{
    release();
}

OutputProcessingCore::ScopedDitheringSuppressor::ScopedDitheringSuppressor (ScopedDitheringSuppressor&& other) noexcept
    : core (std::move (other.core))
{
    // The count passes to the new object unchanged. The source must end up empty, or its
    // destructor would subtract the same count again.
    other.core.reset();
}

OutputProcessingCore::ScopedDitheringSuppressor&
OutputProcessingCore::ScopedDitheringSuppressor::operator= (ScopedDitheringSuppressor&& other) noexcept
{
    if (this != &other)
    {
        // Gives back the count held on the old core before taking over the other's; without the
        // self-check above, self-assignment would drop the suppression.
        release();
        core = std::move (other.core);
        other.core.reset();
    }

    return *this;
}

void OutputProcessingCore::ScopedDitheringSuppressor::release() noexcept
{
    if (core != nullptr)
    {
        // Subtract before the reset, which may destroy the core if this was its last owner. The
        // reset also makes a second release do nothing.
        core->ditheringSuppressionCount.fetch_sub (1, std::memory_order_seq_cst);
        core.reset();
    }
}

//==============================================================================
OutputProcessingCore::OutputProcessingCore (uint32_t id)
    : LumoraProcessingCore (id, createOutputLayout())
{
    if (auto* adapter = getParameterAdapter())
    {
        auto& state = adapter->valueTreeState;
        // These point into atomics owned by the parameter state and must not be used after it is
        // gone. An ID that differs from the layout gives null, which the readers treat as absent.
        outputGainValue = state.getRawParameterValue ("outputGain");
        limiterEnableValue = state.getRawParameterValue ("limiterEnable");
        limiterThresholdValue = state.getRawParameterValue ("limiterThreshold");
        limiterReleaseValue = state.getRawParameterValue ("limiterRelease");
        ditheringEnableValue = state.getRawParameterValue ("ditheringEnable");
    }
}

OutputProcessingCore::~OutputProcessingCore()
{
    beginDestruction();
}

//==============================================================================
float OutputProcessingCore::decibelsToLinear (float decibels) noexcept
{
    // Amplitude decibels: -6 dB gives 10^-0.3, about 0.5. The lowest output gain, -60 dB, still
    // gives 0.001, so it does not mute.
    return decibels > -100.0f ? std::pow (10.0f, decibels * 0.05f) : 0.0f;
}

void OutputProcessingCore::setDitherBitDepth (int bitDepth) noexcept
{
    ditherBitDepth.store (juce::jlimit (1, floatingPointBitDepth, bitDepth), std::memory_order_release);
}

void OutputProcessingCore::setDitherSeed (int64_t seed)
{
    // The generator is not touched here, as processing may be drawing from it. The seed is stored
    // before the flag, so whoever sees the flag also sees the seed. Zero asks for a random seed.
    ditherSeed.store (seed, std::memory_order_release);
    pendingGeneratorSeed.store (seed != 0 ? seed : juce::Random().nextInt64(), std::memory_order_release);
    generatorReseedPending.store (true, std::memory_order_release);
}

void OutputProcessingCore::updateLimiterSettings (float thresholdDb, float releaseMs) noexcept
{
    limiter.setCeiling (decibelsToLinear (thresholdDb));
    limiter.setReleaseTime (releaseMs * 0.001);
    // The applied values are kept in dB and milliseconds so that processBuffer can compare them
    // directly with the parameters and skip the conversion while nothing changes.
    appliedLimiterThreshold = thresholdDb;
    appliedLimiterRelease = releaseMs;
}

//==============================================================================
bool OutputProcessingCore::prepareProcessing (double sampleRate, int blockSize)
{
    return prepareProcessing (sampleRate, blockSize, maximumChannels);
}

// The channel count is ignored: the limiter is prepared for maximumChannels, so a block's width
// can change without another prepare.
bool OutputProcessingCore::prepareProcessing (double sampleRate, int blockSize, int /*numChannels*/)
{
    auto scope = enterPrepareScope();
    syncFromSourceParameters();

    const auto rate = sampleRate > 0.0 ? sampleRate
                                       : (preparedSampleRate > 0.0 ? preparedSampleRate : fallbackSampleRate);

    limiter.prepare (rate, maximumChannels, limiterLookaheadMs, 0.0);
    limiter.primeWithSilence();
    limiterRunning = false;
    limiterLookaheadSamples.store (limiter.getLookaheadSamples(), std::memory_order_release);
    // Applied without a change test, since the recorded values may equal the new ones although the
    // limiter has just been prepared afresh.
    updateLimiterSettings (readLimited (limiterThresholdValue, minimumThresholdDb, maximumThresholdDb, defaultThresholdDb),
                           readLimited (limiterReleaseValue, minimumReleaseMs, maximumReleaseMs, defaultReleaseMs));

    gainSmoother.reset (rate, gainRampSeconds);
    // Sets current and target together, so playback starts at the wanted gain instead of ramping
    // to it.
    gainSmoother.setCurrentAndTargetValue (decibelsToLinear (readLimited (outputGainValue, minimumGainDb, maximumGainDb, 0.0f)));

    if (generatorReseedPending.exchange (false, std::memory_order_acq_rel))
        ditherRandom.setSeed (pendingGeneratorSeed.load (std::memory_order_acquire));

    // A fixed seed overrides the pending one and restarts the same noise sequence on each prepare;
    // with zero the generator simply carries on.
    if (const auto seed = ditherSeed.load (std::memory_order_acquire); seed != 0)
        ditherRandom.setSeed (seed);

    unpreparedBlockReported.store (false, std::memory_order_release);
    wideBlockReported.store (false, std::memory_order_release);

    // Comes last, once limiter, gain and generator are set up, because processBuffer and
    // getLatencySamples go by isPrepared.
    markPrepared (rate, blockSize);
    return true;
}

//==============================================================================
void OutputProcessingCore::processBuffer (const lumora::graph::AudioView& block)
{
    const auto numChannels = block.getNumChannels();

    if (numChannels == 0 || block.getNumSamples() == 0)
        return;

    if (! isPrepared())
    {
        reportOnce (unpreparedBlockReported, LumoraDSP::RTErrorCode::PrepareFailed,
                    "Output stage is not prepared: block left unprocessed", __LINE__);
        return;
    }

    const juce::ScopedNoDenormals noDenormals;
    syncFromSourceParameters();

    if (generatorReseedPending.exchange (false, std::memory_order_acq_rel))
        ditherRandom.setSeed (pendingGeneratorSeed.load (std::memory_order_acquire));

    // Output gain: a change ramps linearly, one step per sample.
    if (outputGainValue != nullptr)
    {
        // A value that is not finite leaves the smoother's previous target in place.
        const auto gainDb = outputGainValue->load (std::memory_order_relaxed);

        if (std::isfinite (gainDb))
            gainSmoother.setTargetValue (decibelsToLinear (juce::jlimit (minimumGainDb, maximumGainDb, gainDb)));
    }

    // A settled gain of exactly 1 is skipped. A ramp towards 1 must still run, or the smoother
    // would never advance to its end.
    if (gainSmoother.isSmoothing() || gainSmoother.getTargetValue() != 1.0f)
        block.multiplyBy (gainSmoother);

    // Limiter.
    if (isSwitchOn (limiterEnableValue))
    {
        // The fallback is the value already applied, so an unusable reading counts as no change.
        const auto threshold = readLimited (limiterThresholdValue, minimumThresholdDb, maximumThresholdDb, appliedLimiterThreshold);
        const auto release = readLimited (limiterReleaseValue, minimumReleaseMs, maximumReleaseMs, appliedLimiterRelease);

        if (threshold != appliedLimiterThreshold || release != appliedLimiterRelease)
            updateLimiterSettings (threshold, release);

        // Switched on afresh: the look-ahead starts empty rather than with what it
        // held when it was last on.
        if (! limiterRunning)
        {
            limiter.reset();
            limiter.primeWithSilence();
            limiterRunning = true;
        }

        // Channels past the limit keep their gain and dither: of 70 channels, 64 are limited and 6
        // are not.
        const auto limitedChannels = std::min (numChannels, (size_t) maximumChannels);

        for (size_t ch = 0; ch < limitedChannels; ++ch)
            limiterChannels[ch] = block.getChannelPointer (ch);

        // Primed, the limiter gives one sample for each it takes, so it works in place.
        limiter.process (limiterChannels.data(), (int) limitedChannels, (int) block.getNumSamples(),
                         limiterChannels.data(), (int) limitedChannels, 0);

        if (numChannels > (size_t) maximumChannels)
            reportOnce (wideBlockReported, LumoraDSP::RTErrorCode::InvalidChannelCount,
                        "Output limiter covers 64 channels; further ones unlimited", __LINE__);
    }
    else
    {
        limiterRunning = false;
    }

    // Dither, unless suppressed or the output is floating point.
    const auto bitDepth = ditherBitDepth.load (std::memory_order_acquire);

    // The word length was read once, so the test and the call agree even if setDitherBitDepth runs
    // in between.
    if (isSwitchOn (ditheringEnableValue)
        && ditheringSuppressionCount.load (std::memory_order_acquire) == 0
        && bitDepth < floatingPointBitDepth)
        applyDither (block, bitDepth);
}

int OutputProcessingCore::getLatencySamples() const
{
    // Follows the limiter switch, so the latency changes when the limiter is toggled and a caller
    // has to ask again.
    return isPrepared() && isSwitchOn (limiterEnableValue) ? limiterLookaheadSamples.load (std::memory_order_acquire) : 0;
}

// Only adds noise; the samples are not rounded to the word length here. For 16 bits the step is
// 2^-15, and draws of 0.75 and 0.5 add a quarter of it.
void OutputProcessingCore::applyDither (const lumora::graph::AudioView& block, int bitDepth) noexcept
{
    // One least significant bit of a signed full-scale word; the noise is
    // triangular between minus and plus one step.
    const auto step = std::ldexp (1.0f, 1 - bitDepth);
    const auto numFrames = block.getNumSamples();

    for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
    {
        auto* samples = block.getChannelPointer (ch);

        for (size_t i = 0; i < numFrames; ++i)
        {
            // Draws run through one channel's whole block before the next channel, so with several
            // channels the same seed gives different noise when the block size changes.
            const auto u1 = ditherRandom.nextFloat();
            const auto u2 = ditherRandom.nextFloat();
            samples[i] += step * (u1 + u2 - 1.0f);
        }
    }
}

//==============================================================================
void OutputProcessingCore::setParameterImpl (const juce::String& parameterId, float value)
{
    // A gain of 20 is passed on as 12 and a switch value of 0.7 as 1. NaN gets through the range
    // clamps, and the processing reads guard against it.
    if (parameterId == "outputGain")
        LumoraProcessingCore::setParameterImpl (parameterId, juce::jlimit (minimumGainDb, maximumGainDb, value));
    else if (parameterId == "limiterThreshold")
        LumoraProcessingCore::setParameterImpl (parameterId, juce::jlimit (minimumThresholdDb, maximumThresholdDb, value));
    else if (parameterId == "limiterRelease")
        LumoraProcessingCore::setParameterImpl (parameterId, juce::jlimit (minimumReleaseMs, maximumReleaseMs, value));
    else if (parameterId == "limiterEnable" || parameterId == "ditheringEnable")
        LumoraProcessingCore::setParameterImpl (parameterId, value >= 0.5f ? 1.0f : 0.0f);
    else
        LumoraProcessingCore::setParameterImpl (parameterId, value);
}

float OutputProcessingCore::getParameter (const juce::String& parameterId) const
{
    // Other IDs read as 0 without asking the base class, although setParameterImpl does forward
    // them. Without an adapter the result is 0 too, not the parameter's default.
    if (parameterId == "outputGain" || parameterId == "limiterEnable" || parameterId == "limiterThreshold"
        || parameterId == "limiterRelease" || parameterId == "ditheringEnable")
        return getParameterAdapter() != nullptr ? LumoraProcessingCore::getParameter (parameterId) : 0.0f;

    return 0.0f;
}
