/*
 * Limits audio with look-ahead: a sliding maximum over the input drives an attack and release
 * envelope, the envelope becomes a gain, and the gain is applied to a delayed copy of the signal
 * so that reduction begins before the peak comes out. Makeup gain and a hard clip follow. With
 * true peak engaged, detection and clipping also run oversampled. prepareProcessing sizes the
 * buffers and delays, and processLimiterCore does nothing without them. process pulls the input
 * and puts the dry/wet mix around that core, while processAudioBuffer runs the core alone.
 */
#include "lumora_core/Models/LumoraNodes/LumoraLimiterNode.h"

#include "lumora_core/Models/LumoraNodes/DynamicsNodeHelpers.h"
#include "lumora_core/Models/LumoraNodes/LimiterParameters.h"
#include "lumora_core/utils/RealTimeErrorReporter.h"

#include <cmath>

namespace LumoraNodes
{
namespace
{
using namespace DynamicsHelpers;

namespace Parameters = LimiterParameters;

const juce::String ceilingId (Parameters::ceiling);
const juce::String releaseId (Parameters::release);
const juce::String attackId (Parameters::attack);
const juce::String kneeId (Parameters::knee);
const juce::String autoGainId (Parameters::autoGain);
const juce::String truePeakId (Parameters::truePeak);
const juce::String mixId (ParameterIds::mix);

constexpr float defaultCeilingDb = Parameters::ceilingSpec.defaultValue;
// An amplitude of -180 dB; at or below it gainFor answers 1 without taking a logarithm.
constexpr float silentEnvelope = 1.0e-9f;
// kneeReductionDb divides by the knee, so a knee this small is treated as a hard corner instead.
constexpr float hardKneeBelow = 0.01f;
// Gives 240 samples at 48000 Hz, before the cap at maxLookahead.
constexpr double lookaheadSeconds = 0.005;
constexpr double makeupRampSeconds = 0.05;

/** 10^(ceiling / 20) rounded down to a float, so that no clipped sample lies above
    the exact bound. */
float boundForCeiling (float ceilingDb) noexcept
{
    const double exact = std::pow (10.0, (double) ceilingDb / 20.0);
    auto bound = (float) exact;

    // The cast rounds to the nearest float, which may lie just above the exact value; one step
    // towards zero is then enough. A ceiling of 0 dB gives exactly 1 and stays as it is.
    if ((double) bound > exact)
        bound = std::nextafter (bound, 0.0f);

    return bound;
}

void report (LumoraDSP::RTErrorCode code, const char* message) noexcept
{
    LumoraDSP::GlobalErrorReporter::getInstance().reportError (code, message, nullptr, 0);
}
} // namespace

//==============================================================================
void LumoraLimiterNode::SignalDelay::prepare (int newCapacity)
{
    // A length set earlier is kept if it fits the new capacity. The assignment may allocate, so
    // this belongs to preparation; setLength can then move within the capacity without allocating.
    capacity = juce::jmax (1, newCapacity);
    storage.assign ((size_t) capacity * (size_t) maxChannels, 0.0f);
    length = juce::jmin (juce::jmax (length, 1), capacity);
    positions.fill (0);
}

// Clears the stored audio as well, because samples written for the old length would come out at
// the wrong time. A call during playback therefore inserts silence as long as the new delay.
void LumoraLimiterNode::SignalDelay::setLength (int newLength) noexcept
{
    length = juce::jlimit (1, juce::jmax (1, capacity), newLength);
    positions.fill (0);
    std::fill (storage.begin(), storage.end(), 0.0f);
}

// Reads each slot before overwriting it, which delays by exactly the length: with length 3 the
// input 1 2 3 4 5 becomes 0 0 0 1 2. Each channel has its own position, so channels can be run one
// after another over the same frames.
void LumoraLimiterNode::SignalDelay::exchange (int ch, float* samples, int n) noexcept
{
    float* ring = channel (ch);
    int index = positions[(size_t) ch];

    for (int t = 0; t < n; ++t)
    {
        const float delayed = ring[index];
        ring[index] = samples[t];
        samples[t] = delayed;
        index = index + 1 == length ? 0 : index + 1;
    }

    positions[(size_t) ch] = index;
}

//==============================================================================
LumoraLimiterNode::LumoraLimiterNode (unsigned int nodeIdToUse)
    : LumoraAudioNode (nodeIdToUse, "Limiter", createParameterLayout(), true)
{
    ceilingKey = SmoothedParameterManager::keyFor (ceilingId);
    makeupGainSmoother.setCurrentAndTargetValue (1.0f);
}

LumoraLimiterNode::~LumoraLimiterNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraLimiterNode::createParameterLayout()
{
    return EffectParameters::makeNodeLayout (Parameters::table);
}

//==============================================================================
ParameterValidationResult LumoraLimiterNode::validateParameters() const
{
    // The float controls and "mix"; the reason names the range in the control's unit.
    ParameterValidationResult result = ParameterValidationResult::success();

    // The loop cannot be left from inside the callback, so after the first failure the remaining
    // controls are skipped and that first failure is the one returned.
    Parameters::core.forEach ([&] (const EffectParameters::Spec& spec)
    {
        if (! result.valid || spec.kind != EffectParameters::Kind::Continuous)
            return;

        const auto* raw = findRawValue (parameterAdapter.get(), spec.id);

        if (raw == nullptr)
        {
            result = ParameterValidationResult::failure (juce::String (spec.name) + " parameter not found in APVTS");
            return;
        }

        const float value = raw->load (std::memory_order_acquire);

        // Written so that a value that is not a number fails as well.
        if (! (value >= spec.minimum && value <= spec.maximum))
        {
            const juce::String unit (spec.unit);
            // A percent sign follows the number directly, other units after a space.
            const auto reason = "value must be between " + juce::String (spec.minimum, 1) + " and "
                                + juce::String (spec.maximum, 1) + (unit.isEmpty() || unit == "%" ? unit : " " + unit);
            result = ParameterValidationResult::parameterError (spec.name, value, reason);
        }
    });

    return result;
}

ParameterValidationResult LumoraLimiterNode::checkPlaybackSettings (double sampleRate, int blockSize)
{
    // The negated form also refuses a rate that is not a number, which the upper limit below would
    // let through.
    if (! (sampleRate > 0.0))
        return ParameterValidationResult::parameterError ("SampleRate", (float) sampleRate, "must be greater than 0.0");

    if (sampleRate > maximumSampleRate)
        return ParameterValidationResult::parameterError ("SampleRate", (float) sampleRate,
                                                          "exceeds maximum supported rate of 192kHz");

    if (blockSize <= 0)
        return ParameterValidationResult::parameterError ("BlockSize", (float) blockSize, "must be greater than 0");

    if (blockSize > maximumBlockSize)
        return ParameterValidationResult::parameterError ("BlockSize", (float) blockSize,
                                                          "exceeds maximum supported block size of 8192");

    return ParameterValidationResult::success();
}

// Both checks come before any change, so a refused call reports its error and leaves the input
// list and earlier preparation as they were.
void LumoraLimiterNode::prepareToPlay (const lumora::graph::PlaybackInitialisationInfo& info)
{
    auto result = checkPlaybackSettings (info.sampleRate, info.blockSize);

    if (result.valid)
    {
        const auto parameters = validateParameters();

        if (! parameters.valid)
            result = ParameterValidationResult::failure ("Parameter validation failed: " + parameters.errorMessage);
    }

    if (! result.valid)
    {
        report (LumoraDSP::RTErrorCode::PrepareFailed, result.errorMessage.toRawUTF8());
        return;
    }

    rebuildCachedInputNodes();
    performCommonPreparation (info.sampleRate, info.blockSize);
}

//==============================================================================
void LumoraLimiterNode::lookUpParameterPointers()
{
    auto find = [this] (const juce::String& id) { return findRawValue (parameterAdapter.get(), id); };

    ceilingValue = find (ceilingId);
    releaseValue = find (releaseId);
    attackValue = find (attackId);
    kneeValue = find (kneeId);
    autoGainValue = find (autoGainId);
    truePeakValue = find (truePeakId);
    mixRawValue = find (mixId);
    // The switch is latched here, not read in each block, so that isTruePeakEngaged cannot change
    // in the middle of a block. Its float value counts as on from 0.5.
    truePeakEnabled = truePeakValue != nullptr && truePeakValue->load() >= 0.5f;
}

// Needs the switch latched by lookUpParameterPointers, and has to run before the signal delay is
// sized, because it settles the latency of both oversamplers. It may allocate and throw; the
// caller catches that.
void LumoraLimiterNode::prepareTruePeak (double sampleRate, int blockSize)
{
    const int channels = juce::jmax (1, channelCount);
    const int oversamplerBlock = juce::jmin (blockSize, truePeakSubBlock);

    if (truePeakEnabled && channels <= maxTruePeakChannels)
    {
        detectionOversampler.prepare (sampleRate, oversamplerBlock, channels, LumoraDSP::OversamplingQuality::X4);
        clipOversampler.prepare (sampleRate, oversamplerBlock, channels, LumoraDSP::OversamplingQuality::X4);

        if (oversampledWindows == nullptr)
            oversampledWindows = std::make_unique<std::array<OversampledWindow, maxTruePeakChannels>>();

        for (auto& window : *oversampledWindows)
            window.clear();

        // Leaves a gap of two capacities in the index, so values pushed earlier lie further back
        // than a full window reaches.
        for (auto& counter : oversampledCounters)
            counter += 2 * OversampledWindow::capacity;

        detectionScratch.setSize (channels, truePeakSubBlock, false, true, false);
        clipScratch.setSize (channels, truePeakSubBlock, false, true, false);
        // A gain of 1 means no reduction.
        oversampledGains.assign ((size_t) (truePeakSubBlock * truePeakFactor), 1.0f);

        if (interSampleMeter == nullptr)
            interSampleMeter = std::make_unique<lumora::TruePeakMeter> (maxTruePeakChannels);

        interSampleMeter->prepare (sampleRate, truePeakSubBlock, channels);
        interSamplePeaks.assign ((size_t) truePeakSubBlock, 0.0f);
        clipAlignDelay.prepare (juce::jmax (1, clipOversampler.getLatencySamples()));
        oversampledEnvelope = 0.0f;
        // A real factor is at least 1, so 0 makes computeGainsTruePeak set the window lengths on
        // its next run.
        oversampledWindowFactor = 0;
        truePeakChannels = channels;
    }
    else
    {
        // Taken when true peak is off or there are too many channels. Zero truePeakChannels keeps
        // isTruePeakEngaged false even if the switch is turned on later, until the next
        // preparation.
        const int managerChannels = juce::jmin (channels, maxTruePeakChannels);
        detectionOversampler.prepare (sampleRate, blockSize, managerChannels, LumoraDSP::OversamplingQuality::None);
        clipOversampler.prepare (sampleRate, blockSize, managerChannels, LumoraDSP::OversamplingQuality::None);
        truePeakChannels = 0;
    }

    // True peak was asked for but the detector does not oversample. Preparation still goes on, and
    // limiting runs at the base rate.
    if (truePeakEnabled && detectionOversampler.getOversamplingFactor() <= 1)
        report (LumoraDSP::RTErrorCode::PrepareFailed, nullptr);
}

// The switch alone is not enough: the windows and both oversamplers must have been prepared for
// it. Turning true peak off after such a preparation selects the base-rate path while the
// oversamplers keep their latency.
bool LumoraLimiterNode::isTruePeakEngaged() const noexcept
{
    return truePeakEnabled && truePeakChannels > 0 && oversampledWindows != nullptr
           && detectionOversampler.isPrepared() && detectionOversampler.getOversamplingFactor() > 1
           && clipOversampler.isPrepared() && clipOversampler.getOversamplingFactor() > 1;
}

void LumoraLimiterNode::configureSignalDelay() noexcept
{
    const int detectionLatency = detectionOversampler.getLatencySamples();
    const int clipLatency = clipOversampler.getLatencySamples();

    // The engaged path delays by the clip oversampler itself; otherwise the same
    // total delay keeps the reported latency true.
    const int length = lookaheadSamples + detectionLatency + (isTruePeakEngaged() ? 0 : clipLatency);
    // As an example, with a look-ahead of 240 and latencies of 30 and 30, the engaged path uses
    // 270 here and gets the last 30 at the clip stage; the other path uses 300 here.
    signalDelay.setLength (length);

    // The storage is empty until true peak has been prepared once.
    if (! clipAlignDelay.storage.empty())
        clipAlignDelay.setLength (clipLatency);

    if (interSampleMeter != nullptr)
        interSampleMeter->reset();

    // Runs after setLength because it uses the length as limited there. The window matches the
    // delay, so a peak holds the envelope up while its sample is still on the way; a shorter
    // window would let the gain recover too early.
    for (auto& window : peakWindows)
        window.setWindowLength (signalDelay.length);

    for (auto& counter : sampleCounters)
        counter += 2 * SlidingWindowMax::capacity;

    // The oversampled windows depend on the delay length too, so they are set again on the next
    // true peak run.
    oversampledWindowFactor = 0;
}

// Returns false at the first step that fails. The order is fixed by what each step reads: the
// parameter pointers decide on true peak, true peak decides the latencies, and the latencies
// decide the delay lengths.
bool LumoraLimiterNode::prepareProcessing (double sampleRate, int blockSize)
{
    envelope = 0.0f;

    try
    {
        // The buffer grows but does not shrink. Its size is also the longest span that
        // processLimiterCore limits in one go.
        const size_t wanted = (size_t) juce::jmax (blockSize, minimumGainBufferFrames);

        if (gainReductionBuffer.size() < wanted)
            gainReductionBuffer.resize (wanted, 1.0f);
    }
    catch (...)
    {
        report (LumoraDSP::RTErrorCode::AllocationFailed, "Failed to allocate gain reduction buffer");
        return false;
    }

    // Rounded up: 44100 Hz gives 220.5 and so 221 samples.
    lookaheadSamples = juce::jmin (maxLookahead, (int) std::ceil (sampleRate * lookaheadSeconds));

    for (auto& window : peakWindows)
        window.setWindowLength (juce::jmax (1, lookaheadSamples));

    for (auto& counter : sampleCounters)
        counter += 2 * (std::int64_t) lookaheadSamples;

    if (! (sampleRate > 0.0))
    {
        report (LumoraDSP::RTErrorCode::InvalidRate, "Invalid sample rate for makeup gain smoother");
        return false;
    }

    makeupGainSmoother.reset ((int) std::floor (sampleRate * makeupRampSeconds));
    makeupGainSmoother.setCurrentAndTargetValue (1.0f);

    lookUpParameterPointers();

    try
    {
        prepareTruePeak (sampleRate, blockSize);
    }
    catch (...)
    {
        report (LumoraDSP::RTErrorCode::AllocationFailed, "Failed to initialize peak detection buffers");
        return false;
    }

    try
    {
        // The full sum is the longest delay configureSignalDelay asks for, so switching between
        // the two paths during rendering needs no new memory.
        signalDelay.prepare (lookaheadSamples + detectionOversampler.getLatencySamples() + clipOversampler.getLatencySamples());
    }
    catch (...)
    {
        report (LumoraDSP::RTErrorCode::StateCreationFailed, "Failed to prepare lookahead delays");
        return false;
    }

    configureSignalDelay();

    EffectParameters::registerSmoothing (smoothedParameters, Parameters::table, [this] (const EffectParameters::Spec& spec)
    {
        return ceilingValue != nullptr ? ceilingValue->load() : spec.defaultValue;
    });
    smoothedParameters.prepare (sampleRate);
    ceilingPrimed.store (false, std::memory_order_release);

    const int latency = getLatencySamples();

    // The dry signal has to be as late as the limited one, or mixing the two would cause comb
    // filtering. Without a mix or latency there is nothing to align.
    if (latency >= 1 && hasMix())
    {
        dryDelay.prepare (juce::jmax (channelCount, 2), latency);
        dryDelay.setLatency (latency);
    }
    else
    {
        dryDelay.setLatency (0);
    }

    return true;
}

void LumoraLimiterNode::flushPendingParameterChangesForRender()
{
    // Taken before the lookup, which may latch a new switch state. The delay is configured again
    // only on a real change, because doing so clears the audio inside it.
    const bool wasEngaged = isTruePeakEngaged();
    lookUpParameterPointers();

    if (wasEngaged != isTruePeakEngaged())
        configureSignalDelay();

    applyPendingBypassChanges();
    onParametersUpdatedForRender();
}

void LumoraLimiterNode::onParametersUpdatedForRender()
{
    if (ceilingValue != nullptr)
        smoothedParameters.setParameterValue (ceilingKey, ceilingValue->load(), true);
}

int LumoraLimiterNode::getLatencySamples() const
{
    // The sum does not depend on which path is engaged, since configureSignalDelay makes up for
    // the clip latency. Toggling true peak without a new preparation therefore leaves the reported
    // value unchanged.
    return lookaheadSamples + detectionOversampler.getLatencySamples() + clipOversampler.getLatencySamples();
}

juce::String LumoraLimiterNode::getDescription() const
{
    return "Limiter with lookahead and transparent limiting";
}

std::uint64_t LumoraLimiterNode::computeParameterHash() const
{
    // Reads the parameter itself, as truePeakEnabled holds only the state of the last lookup.
    const auto* truePeak = findRawValue (parameterAdapter.get(), truePeakId);
    const std::uint64_t on = truePeak != nullptr && truePeak->load() >= 0.5f ? 1u : 0u;
    return combineHash (combineHash (LumoraAudioNode::computeParameterHash(), 3), on);
}

MacroParamClass LumoraLimiterNode::classifyParameter (const juce::String& parameterId) const
{
    if (parameterId == ceilingId || parameterId == attackId || parameterId == releaseId)
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    // A change of this switch can clear the signal delay, and turning it on may need a new
    // preparation, so it does not suit continuous modulation.
    if (parameterId == truePeakId)
        return { MacroBindability::NotBindable, MacroSafety::Blocked };

    return LumoraAudioNode::classifyParameter (parameterId);
}

//==============================================================================
float LumoraLimiterNode::readRaw (const std::atomic<float>* pointer, float fallback) const noexcept
{
    return pointer != nullptr ? pointer->load (std::memory_order_relaxed) : fallback;
}

// Takes one snapshot for the whole block. Each control that is missing falls back to a fixed
// value, so limiting works without a parameter tree.
LumoraLimiterNode::Settings LumoraLimiterNode::readSettings() const noexcept
{
    Settings s {};
    s.ceilingDb = readRaw (ceilingValue, defaultCeilingDb);
    s.releaseSeconds = releaseValue != nullptr ? releaseValue->load (std::memory_order_relaxed) * 0.001f : 0.05f;
    // The attack control is a percentage on an exponential scale, 3000^fraction times 0.01 ms: 0 %
    // gives 0.01 ms, 20 % about 0.05 ms and 100 % gives 30 ms.
    const float attackFraction = attackValue != nullptr ? attackValue->load (std::memory_order_relaxed) * 0.01f : 0.2f;
    // The knee percentage scales 12 dB, so 50 % gives 6 dB on each side of the ceiling.
    s.kneeDb = kneeValue != nullptr ? kneeValue->load (std::memory_order_relaxed) * 0.01f * 12.0f : 6.0f;
    s.sampleRate = (float) preparedSampleRate;
    s.attackSeconds = std::pow (3000.0f, attackFraction) * 0.01f * 0.001f;
    // One-pole coefficient per sample: 50 ms at 48000 Hz gives exp(-1/2400), about 0.99958. After
    // the release time the envelope has fallen to about 37 %.
    s.releaseCoeff = std::exp (-1.0f / (s.releaseSeconds * s.sampleRate));
    s.attackCoeff = std::exp (-1.0f / (s.attackSeconds * s.sampleRate));
    return s;
}

// Takes the level relative to the ceiling and returns the reduction in dB. Above the knee the
// whole excess is removed, as with an infinite ratio.
float LumoraLimiterNode::kneeReductionDb (float overDb, float kneeDb) noexcept
{
    if (kneeDb < hardKneeBelow)
        return overDb > 0.0f ? overDb : 0.0f;

    if (overDb <= -kneeDb)
        return 0.0f;

    if (overDb >= kneeDb)
        return overDb;

    // The parabola meets both straight parts without a step: with a knee of 6 dB it gives 0 at -6,
    // 36/24 = 1.5 at the ceiling and 144/24 = 6 at +6. Reduction thus starts below the ceiling.
    const float x = overDb + kneeDb;
    return x * x / (4.0f * kneeDb);
}

float LumoraLimiterNode::gainFor (float env, float ceilingDb, float kneeDb) const noexcept
{
    if (env <= silentEnvelope)
        return 1.0f;

    const float reduction = kneeReductionDb (levelToDb (env) - ceilingDb, kneeDb);
    // A signal 6 dB over with a hard knee gets 10^-0.3, about 0.5. From 100 dB of reduction on the
    // gain is simply zero.
    return reduction < 100.0f ? std::pow (10.0f, -reduction * 0.05f) : 0.0f;
}

// Fills gainReductionBuffer from index 0 for the span that begins at start in the view. The input
// must still be undelayed here.
void LumoraLimiterNode::computeGainsAtBaseRate (const lumora::graph::AudioView& view, int active, int start, int n,
                                                const Settings& settings, BlockStats& stats) noexcept
{
    for (int chunk = 0; chunk < n; chunk += ceilingChunkFrames)
    {
        const int m = juce::jmin (ceilingChunkFrames, n - chunk);
        // The ceiling is constant within a chunk. This call moves the smoother by one frame and
        // the skip after the chunk by the other m - 1, so its ramp keeps to real time.
        const float ceiling = smoothedParameters.getNextSmoothedValue (ceilingKey);
        stats.lowestCeiling = juce::jmin (stats.lowestCeiling, ceiling);

        for (int t = chunk; t < chunk + m; ++t)
        {
            float peak = 0.0f;

            for (int ch = 0; ch < active; ++ch)
            {
                const float x = std::abs (view.getChannelPointer ((size_t) ch)[start + t]);
                const auto index = ++sampleCounters[(size_t) ch];
                // The largest value of all active channels drives one common gain, so the balance
                // between channels is kept. The counters run on across blocks, which lets the
                // windows span block borders.
                peak = juce::jmax (peak, peakWindows[(size_t) ch].push (x, index));
            }

            // The attack moves towards the peak: with a coefficient of 0.9 and a peak of 1 the
            // envelope goes 0, 0.1, 0.19. It only approaches the peak, so the final clip catches
            // what is left. The release decays towards zero until a peak exceeds it again.
            if (peak > envelope)
                envelope = settings.attackCoeff * envelope + (1.0f - settings.attackCoeff) * peak;
            else
                envelope = settings.releaseCoeff * envelope;

            const float gain = gainFor (envelope, ceiling, settings.kneeDb);
            gainReductionBuffer[(size_t) t] = gain;
            // Kept as a linear share, not in dB: a gain of 0.5 is stored as 0.5.
            stats.largestReduction = juce::jmax (stats.largestReduction, 1.0f - gain);
        }

        if (m > 1)
            smoothedParameters.skip (ceilingKey, m - 1);
    }
}

void LumoraLimiterNode::computeGainsTruePeak (const lumora::graph::AudioView& view, int active, int start, int n,
                                              const Settings& settings, BlockStats& stats) noexcept
{
    // The oversampler, scratch buffers and windows were prepared for exactly this channel count;
    // with another count the base-rate detector takes over.
    if (active != truePeakChannels)
    {
        computeGainsAtBaseRate (view, active, start, n, settings, stats);
        return;
    }

    constexpr int chunksPerSubBlock = truePeakSubBlock / ceilingChunkFrames;
    float chunkCeilings[chunksPerSubBlock] {};

    for (int sub = 0; sub < n; sub += truePeakSubBlock)
    {
        const int m = juce::jmin (truePeakSubBlock, n - sub);

        // The ceilings are fetched ahead for the whole sub-block, since the oversampled loop below
        // looks them up by base-rate frame and must not advance the smoother per oversampled
        // frame.
        for (int chunk = 0, k = 0; chunk < m; chunk += ceilingChunkFrames, ++k)
        {
            const int length = juce::jmin (ceilingChunkFrames, m - chunk);
            chunkCeilings[k] = smoothedParameters.getNextSmoothedValue (ceilingKey);
            stats.lowestCeiling = juce::jmin (stats.lowestCeiling, chunkCeilings[k]);

            if (length > 1)
                smoothedParameters.skip (ceilingKey, length - 1);
        }

        // Detection works on a copy, because the oversampler writes its result back and the view
        // still has to go through the signal delay.
        for (int ch = 0; ch < active; ++ch)
            juce::FloatVectorOperations::copy (detectionScratch.getWritePointer (ch),
                                               view.getChannelPointer ((size_t) ch) + start + sub, m);

        // The meter's interpolation: per frame, the largest true peak of all
        // channels around it, about as late as the oversampled copy.
        interSampleMeter->processAndGetPerSamplePeak (detectionScratch.getArrayOfReadPointers(), active, m,
                                                      interSamplePeaks.data(), m);

        // The meter above has to read the scratch first, since this pass overwrites it. Only the
        // gains computed inside the callback are used; the audio written back is dropped.
        juce::dsp::AudioBlock<float> scratch (detectionScratch.getArrayOfWritePointers(), (size_t) active, 0, (size_t) m);
        const LumoraDSP::OversamplingManager::ScopedStateView stateView (detectionOversampler);
        int factor = 1;

        detectionOversampler.processOversampled (stateView.getPtr(), scratch, [&] (juce::dsp::AudioBlock<float>& oversampled)
        {
            const int frames = juce::jmin ((int) oversampled.getNumSamples(), (int) oversampledGains.size());
            // Derived from what really arrived: 256 frames for 64 input frames give a factor of 4.
            factor = juce::jmax (1, frames / juce::jmax (1, m));

            // The windows count oversampled frames, so a delay of 270 at a factor of 4 needs 1080.
            // They are set only when the factor changes.
            if (factor != oversampledWindowFactor)
            {
                for (auto& window : *oversampledWindows)
                    window.setWindowLength (signalDelay.length * factor);

                oversampledWindowFactor = factor;
            }

            // The coefficients from readSettings are for the base rate; at the higher rate they
            // would make attack and release shorter by the factor.
            const float rate = settings.sampleRate * (float) factor;
            const float attack = std::exp (-1.0f / (settings.attackSeconds * rate));
            const float release = std::exp (-1.0f / (settings.releaseSeconds * rate));

            for (int j = 0; j < frames; ++j)
            {
                float peak = 0.0f;
                // At a factor of 4, oversampled frames 4 to 7 all use the reading of base frame 1.
                const float interSample = interSamplePeaks[(size_t) juce::jmin (j / factor, m - 1)];

                for (int ch = 0; ch < active; ++ch)
                {
                    float x = std::abs (oversampled.getChannelPointer ((size_t) ch)[j]);
                    // A value that is not finite would enter the envelope and stay there through
                    // the recursion.
                    x = std::isfinite (x) ? x : 0.0f;

                    // The cross-channel meter reading rides on the first channel's window.
                    if (ch == 0 && interSample > x)
                        x = interSample;

                    const auto index = ++oversampledCounters[(size_t) ch];
                    // The peak is the maximum over the channels, so it is enough that one of them
                    // carries the meter reading.
                    peak = juce::jmax (peak, (*oversampledWindows)[(size_t) ch].push (x, index));
                }

                if (peak > oversampledEnvelope)
                    oversampledEnvelope = attack * oversampledEnvelope + (1.0f - attack) * peak;
                else
                    oversampledEnvelope = release * oversampledEnvelope;

                const int chunk = juce::jmin ((j / factor) / ceilingChunkFrames, chunksPerSubBlock - 1);
                oversampledGains[(size_t) j] = gainFor (oversampledEnvelope, chunkCeilings[chunk], settings.kneeDb);
            }
        });

        for (int b = 0; b < m; ++b)
        {
            float gain = 1.0f;

            // Each base-rate frame takes the smallest of its oversampled gains: 0.9, 0.7, 0.8 and
            // 0.95 give 0.7, so a short peak between samples is not averaged away.
            for (int j = b * factor; j < (b + 1) * factor && j < (int) oversampledGains.size(); ++j)
                gain = juce::jmin (gain, oversampledGains[(size_t) j]);

            gainReductionBuffer[(size_t) (sub + b)] = gain;
            stats.largestReduction = juce::jmax (stats.largestReduction, 1.0f - gain);
        }
    }
}

// Handles one span of at most the gain buffer's size, in a fixed order: gains, delay, makeup,
// clip. Gains come first because detection needs the input before the delay replaces it in the
// view.
void LumoraLimiterNode::limitSpan (const lumora::graph::AudioView& view, int active, int total, int start, int n,
                                   const Settings& settings, BlockStats& stats) noexcept
{
    const bool engaged = isTruePeakEngaged();

    if (engaged)
        computeGainsTruePeak (view, active, start, n, settings, stats);
    else
        computeGainsAtBaseRate (view, active, start, n, settings, stats);

    // Look-ahead: the gain of frame t meets the sample of the delay's length before.
    for (int ch = 0; ch < active; ++ch)
    {
        float* samples = view.getChannelPointer ((size_t) ch) + start;
        signalDelay.exchange (ch, samples, n);

        for (int t = 0; t < n; ++t)
            samples[t] = (std::isfinite (samples[t]) ? samples[t] : 0.0f) * gainReductionBuffer[(size_t) t];
    }

    const bool autoGain = autoGainValue != nullptr && autoGainValue->load (std::memory_order_relaxed) >= 0.5f;
    float clipThreshold = 1.0f;

    // Makeup is the inverse of the ceiling: -6 dB gives a factor of about 2, which lifts the
    // ceiling to full scale, so the clip threshold stays at 1.
    if (autoGain)
    {
        makeupGainSmoother.setTargetValue (-settings.ceilingDb <= floorDb ? 0.0f : std::pow (10.0f, -settings.ceilingDb * 0.05f));
    }
    else
    {
        makeupGainSmoother.setTargetValue (1.0f);
        // While the ceiling glides, the lowest value met so far in the block or the target
        // applies, whichever is lower, so the clip is not looser than the ceiling used for the
        // gains.
        const float lowest = juce::jmin (stats.lowestCeiling, settings.ceilingDb);
        clipThreshold = lowest <= floorDb ? 0.0f : boundForCeiling (lowest);
    }

    if (makeupGainSmoother.isSmoothing())
    {
        // Frames form the outer loop so that all channels get the same makeup value at the same
        // time.
        for (int t = 0; t < n; ++t)
        {
            const float gain = makeupGainSmoother.getNextValue();

            for (int ch = 0; ch < total; ++ch)
                view.getChannelPointer ((size_t) ch)[start + t] *= gain;
        }
    }
    else
    {
        const float gain = makeupGainSmoother.getCurrentValue();

        if (gain != 1.0f)
            for (int ch = 0; ch < total; ++ch)
                juce::FloatVectorOperations::multiply (view.getChannelPointer ((size_t) ch) + start, gain, n);
    }

    if (engaged && active > 0 && clipScratch.getNumChannels() >= active)
    {
        // The oversampled clip yields only what it takes away, which is then
        // subtracted from the signal delayed by the clip oversampler's latency:
        // below the bound the signal leaves this stage exactly as it came.
        const bool aligned = clipOversampler.getLatencySamples() > 0;

        for (int sub = 0; sub < n; sub += truePeakSubBlock)
        {
            const int m = juce::jmin (truePeakSubBlock, n - sub);

            for (int ch = 0; ch < active; ++ch)
                juce::FloatVectorOperations::copy (clipScratch.getWritePointer (ch),
                                                   view.getChannelPointer ((size_t) ch) + start + sub, m);

            juce::dsp::AudioBlock<float> excess (clipScratch.getArrayOfWritePointers(), (size_t) active, 0, (size_t) m);
            const LumoraDSP::OversamplingManager::ScopedStateView stateView (clipOversampler);

            clipOversampler.processOversampled (stateView.getPtr(), excess, [clipThreshold] (juce::dsp::AudioBlock<float>& block)
            {
                for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
                {
                    float* v = block.getChannelPointer (ch);

                    // Keeps only the part beyond the threshold: at 0.5, a value of 0.8 leaves 0.3,
                    // -0.7 leaves -0.2 and 0.4 leaves 0.
                    for (size_t i = 0; i < block.getNumSamples(); ++i)
                        v[i] -= juce::jlimit (-clipThreshold, clipThreshold, v[i]);
                }
            });

            for (int ch = 0; ch < active; ++ch)
            {
                float* samples = view.getChannelPointer ((size_t) ch) + start + sub;

                if (aligned)
                    clipAlignDelay.exchange (ch, samples, m);

                // The signal has just been delayed by the clip latency, so each excess meets the
                // sample it came from.
                juce::FloatVectorOperations::subtract (samples, clipScratch.getReadPointer (ch), m);
            }
        }
    }

    // At the base rate as well, so that the bound holds after the downsampling too.
    for (int ch = 0; ch < total; ++ch)
    {
        float* samples = view.getChannelPointer ((size_t) ch) + start;
        // Channels beyond the active ones also pass through here; apart from makeup gain, this
        // clip is all they get.
        juce::FloatVectorOperations::clip (samples, samples, -clipThreshold, clipThreshold, n);
    }
}

void LumoraLimiterNode::processLimiterCore (const lumora::graph::AudioView& view, int numChannels, int numFrames) noexcept
{
    const int total = juce::jmin (numChannels, (int) view.getNumChannels());
    const int frames = juce::jmin (numFrames, (int) view.getNumSamples());

    // Without frames or preparation the audio is left as it is and the meter values keep their
    // last state.
    if (total <= 0 || frames <= 0 || gainReductionBuffer.empty() || signalDelay.storage.empty())
        return;

    const int active = juce::jmin (total, maxChannels);
    const auto settings = readSettings();

    // Has to come before detection: the envelope feeds back into itself, so a single bad sample
    // would spoil all later gains.
    replaceNonFiniteByZero (view, active, frames);
    inputLevelDb.store (peakToMeterDb (blockPeak (view, active, frames)), std::memory_order_relaxed);

    // The flag is true only for the first block after a preparation; later blocks pass false, as a
    // changed ceiling should then go through the smoother.
    const bool primed = ceilingPrimed.load (std::memory_order_acquire);
    smoothedParameters.setParameterValue (ceilingKey, settings.ceilingDb, ! primed);

    if (! primed)
        ceilingPrimed.store (true, std::memory_order_release);

    // Starting from the target ceiling and no reduction, the spans below can only lower the one
    // and raise the other. The values cover the whole block.
    BlockStats stats { settings.ceilingDb, 0.0f };
    const int chunkFrames = (int) gainReductionBuffer.size();

    // A block longer than the gain buffer is limited chunk by chunk.
    for (int start = 0; start < frames; start += chunkFrames)
        limitSpan (view, active, total, start, juce::jmin (chunkFrames, frames - start), settings, stats);

    // Measured after the clip and over all channels, unlike the input level, which covers the
    // active ones.
    const float peak = blockPeak (view, total, frames);
    gainReduction.store (stats.largestReduction, std::memory_order_relaxed);
    outputPeak.store (peak, std::memory_order_relaxed);
    outputLevelDb.store (peakToMeterDb (peak), std::memory_order_relaxed);
}

// Runs the limiter in place on a plain buffer, without input pull, bypass handling or dry/wet mix.
void LumoraLimiterNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    // The release multiplies the envelope down towards zero, where denormal numbers would make the
    // arithmetic slow.
    const juce::ScopedNoDenormals noDenormals;

    if (! isProcessingPrepared() || buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return;

    lumora::graph::AudioView view (buffer.getArrayOfWritePointers(), (size_t) buffer.getNumChannels(),
                                   (size_t) buffer.getNumSamples());
    processLimiterCore (view, buffer.getNumChannels(), buffer.getNumSamples());
}

void LumoraLimiterNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;

    if (! isProcessingPrepared())
        return;

    auto& output = context.buffers.audio;

    // If pulling fails there is no input to limit, and the limiter state does not advance.
    if (! pullInputToOutputOrClear (output) || output.getNumChannels() == 0 || output.getNumSamples() == 0)
        return;

    applyPendingBypassChanges();
    // Read once after pending changes are applied, so the mix and the bypass call below agree
    // within the block.
    const bool isNowBypassed = isBypassed();
    const int channels = (int) output.getNumChannels();
    const int frames = (int) output.getNumSamples();

    NodeDryWet::run (output, isNowBypassed,
                     { mixValue, mixSmoother, dryBuffer, dryDelay, hasMix() && mixValue != nullptr, usesEqualPowerCrossfade() },
                     [&] (const lumora::graph::AudioView&) { processLimiterCore (output, channels, frames); });

    if (isNowBypassed)
        onBypassedProcess();
}
} // namespace LumoraNodes
