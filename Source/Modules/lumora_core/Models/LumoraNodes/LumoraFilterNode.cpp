/*
 * Filters audio with a state-variable low-, high- or band-pass whose cutoff and resonance can
 * glide. Preparing the node or updating it for a render stores filterSpec and raises
 * filterNeedsUpdate; the next processing call consumes that flag and rebuilds the filter before it
 * touches samples. A block is then cleared of non-finite samples, given its type and smoother
 * values, and sent through runSmoothedFilter, updateCoefficients and runFilter to the Kernel. The
 * Kernel computes the sound, while the JUCE filter in filterWrapper holds the cutoff, resonance
 * and type it works from. The response curve is calculated separately, straight from the
 * parameters.
 */
#include "lumora_core/Models/LumoraNodes/LumoraFilterNode.h"

#include "lumora_core/Models/LumoraNodes/NodeDryWetStage.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace LumoraNodes
{
namespace
{
const juce::String cutoffId (FilterParameters::cutoff);
const juce::String resonanceId (FilterParameters::resonance);
const juce::String filterTypeId (FilterParameters::filterType);
constexpr float defaultCutoff = FilterParameters::cutoffFrequency.defaultValue;

/** The audio path keeps the cutoff below this fraction of the sample rate, the
    response curve below the second. */
constexpr float audioCutoffLimit = 0.49f;
// The tangent used for the coefficients has its pole at half the sample rate, so both limits stay
// under it: at 48 kHz the audio stops at 23520 Hz and the curve at 23976 Hz.
constexpr double curveCutoffLimit = 0.5 * 0.999;
constexpr double fallbackSampleRate = 48000.0;
constexpr int fallbackBlockSize = 512;

using SvfType = juce::dsp::StateVariableTPTFilterType;
} // namespace

LumoraFilterNode::LumoraFilterNode (unsigned int nodeIdToUse, float initialCutoff)
    : LumoraAudioNode (nodeIdToUse, "Filter", createParameterLayout (initialCutoff), true)
{
    // A NaN or infinite start value would poison the smoother, so it becomes the default. There is
    // no upper bound here because getEffectiveCutoff applies one once the sample rate is known.
    const float startCutoff = std::isfinite (initialCutoff) ? juce::jmax (initialCutoff, minimumCutoff) : defaultCutoff;
    cutoffSmoother.setCurrentAndTargetValue (startCutoff);
    resonanceSmoother.setCurrentAndTargetValue (defaultResonance);

    // The raw parameter atomics are looked up once, so readLive can load them on the audio thread
    // without a search by id.
    if (parameterAdapter != nullptr)
    {
        auto& state = parameterAdapter->valueTreeState;
        cutoffValue = state.getRawParameterValue (cutoffId);
        resonanceValue = state.getRawParameterValue (resonanceId);
        filterTypeValue = state.getRawParameterValue (filterTypeId);
    }
}

LumoraFilterNode::~LumoraFilterNode() = default;

juce::AudioProcessorValueTreeState::ParameterLayout LumoraFilterNode::createParameterLayout (float initialCutoff)
{
    // The initial cutoff becomes the parameter's default, held to the parameter's range; the other
    // parameters keep the defaults of the table.
    const float cutoffDefault = std::isfinite (initialCutoff) ? FilterParameters::cutoffFrequency.limit (initialCutoff) : defaultCutoff;
    return EffectParameters::makeNodeLayout (FilterParameters::table, { { FilterParameters::cutoff, cutoffDefault } });
}

//==============================================================================
MacroParamClass LumoraFilterNode::classifyParameter (const juce::String& parameterId) const
{
    // The filter type is left to the base class, so the real-time-safe class given here covers
    // just the two continuous parameters.
    if (parameterId == cutoffId || parameterId == resonanceId)
        return { MacroBindability::Bindable, MacroSafety::RtSafe };

    return LumoraAudioNode::classifyParameter (parameterId);
}

juce::String LumoraFilterNode::getDescription() const
{
    return "Filter (ID: " + juce::String (getNodeId()) + ")";
}

//==============================================================================
float LumoraFilterNode::getCutoffFrequency() const
{
    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (cutoffId) : 1000.0f;
}

float LumoraFilterNode::getResonance() const
{
    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (resonanceId) : defaultResonance;
}

LumoraFilterNode::FilterType LumoraFilterNode::getFilterType() const
{
    const float value = parameterAdapter != nullptr ? parameterAdapter->getParameterValue (filterTypeId) : 0.0f;
    // The cast drops any fraction, so a stored 1.9 reads as type 1.
    return (FilterType) (int) value;
}

void LumoraFilterNode::setCutoffFrequency (float hz)
{
    // This changes the parameter and not the filter itself: the audio path reads the new value in
    // a later block, and process() ramps to it.
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (cutoffId, FilterParameters::cutoffFrequency.limit (hz));
}

void LumoraFilterNode::setResonance (float q)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (resonanceId, FilterParameters::q.limit (q));
}

void LumoraFilterNode::setFilterType (FilterType type)
{
    if (parameterAdapter != nullptr)
        parameterAdapter->setParameterValue (filterTypeId, (float) (int) type);
}

//==============================================================================
float LumoraFilterNode::readLive (const std::atomic<float>* value, const char* id) const
{
    // Relaxed order is enough because the value is a single float that publishes no other data.
    // The fallback below builds a juce::String and yields 0 without an adapter, which callers
    // reading the cutoff raise to minimumCutoff.
    if (value != nullptr)
        return value->load (std::memory_order_relaxed);

    return parameterAdapter != nullptr ? parameterAdapter->getParameterValue (juce::String (id)) : 0.0f;
}

int LumoraFilterNode::readLiveType() const
{
    const float value = readLive (filterTypeValue, FilterParameters::filterType);
    // Converting NaN or infinity to int is undefined behaviour in C++, so such a value is turned
    // into 0 first.
    return std::isfinite (value) ? (int) value : 0;
}

float LumoraFilterNode::getEffectiveCutoff (float cutoff) const noexcept
{
    // The upper limit is itself held at minimumCutoff or more, so a sample rate of 0 gives the
    // minimum and not a cutoff of 0.
    const float upper = juce::jmax ((float) filterSpec.sampleRate * audioCutoffLimit, minimumCutoff);

    // The negated comparison also catches NaN, for which cutoff < minimumCutoff would be false and
    // let it through.
    if (! (cutoff >= minimumCutoff))
        return minimumCutoff;

    return juce::jmin (cutoff, upper);
}

void LumoraFilterNode::Kernel::reset (double rate, int channels) noexcept
{
    // The coefficients are not touched here although g depends on the rate, so setCoefficients has
    // to follow a reset before the next block.
    sampleRate = rate;
    s1.fill (0.0f);
    s2.fill (0.0f);
    preparedChannels = juce::jlimit (0, maxFilterChannels, channels);
}

void LumoraFilterNode::Kernel::setCoefficients (float cutoff, float resonance) noexcept
{
    // The expressions and types of the JUCE filter's own update.
    g = static_cast<float> (std::tan (juce::MathConstants<double>::pi * cutoff / sampleRate));
    // R2 is the damping, the inverse of the resonance, and h solves the feedback loop without a
    // unit delay. For 1000 Hz at 48 kHz and a resonance of 0.7071, g is about 0.0655, R2 1.414 and
    // h 0.912.
    R2 = static_cast<float> (1.0 / resonance);
    h = static_cast<float> (1.0 / (1.0 + R2 * g + g * g));
}

namespace
{
template <SvfType type>
inline float svfStep (float x, float& s1, float& s2, float g, float h, float gPlusR2) noexcept
{
    // The high-pass output is solved first and the other two follow from it through two
    // integrators with states s1 and s2. With the coefficients for 1000 Hz at 48 kHz and cleared
    // states, an input of 1 gives yHP 0.912, yBP 0.0597 and yLP 0.0039, leaving s1 at 0.1195 and
    // s2 at 0.0078. The states advance the same way for every type, so a type change can carry
    // them on.
    const float yHP = h * (x - s1 * gPlusR2 - s2);
    const float yBP = yHP * g + s1;
    s1 = yHP * g + yBP;
    const float yLP = yBP * g + s2;
    s2 = yBP * g + yLP;

    if constexpr (type == SvfType::highpass)
        return yHP;
    else if constexpr (type == SvfType::bandpass)
        return yBP;
    else
        return yLP;
}

template <SvfType type>
void runSvf (float* const* channels, int numChannels, int numFrames, float g, float h, float R2,
             float* s1, float* s2) noexcept
{
    const float gPlusR2 = g + R2;
    int ch = 0;

    // Two independent channels per pass keep two recursions in flight.
    for (; ch + 1 < numChannels; ch += 2)
    {
        float* a = channels[ch];
        float* b = channels[ch + 1];
        // The states live in locals during the loop and are written back after it. Stores to the
        // samples could otherwise alias the state arrays and force reloads for every frame.
        float a1 = s1[ch], a2 = s2[ch], b1 = s1[ch + 1], b2 = s2[ch + 1];

        for (int i = 0; i < numFrames; ++i)
        {
            const float ya = svfStep<type> (a[i], a1, a2, g, h, gPlusR2);
            const float yb = svfStep<type> (b[i], b1, b2, g, h, gPlusR2);
            a[i] = ya;
            b[i] = yb;
        }

        s1[ch] = a1;
        s2[ch] = a2;
        s1[ch + 1] = b1;
        s2[ch + 1] = b2;
    }

    // Takes the channel left over from the pairs: with three channels, 0 and 1 run together and 2
    // runs here; a mono block runs here entirely.
    for (; ch < numChannels; ++ch)
    {
        float* a = channels[ch];
        float a1 = s1[ch], a2 = s2[ch];

        for (int i = 0; i < numFrames; ++i)
            a[i] = svfStep<type> (a[i], a1, a2, g, h, gPlusR2);

        s1[ch] = a1;
        s2[ch] = a2;
    }
}
} // namespace

void LumoraFilterNode::Kernel::process (float* const* channels, int numChannels, int numFrames, SvfType type) noexcept
{
    // The type is chosen once per call and passed as a template argument, which keeps the branch
    // out of the sample loop.
    switch (type)
    {
        case SvfType::highpass: runSvf<SvfType::highpass> (channels, numChannels, numFrames, g, h, R2, s1.data(), s2.data()); break;
        case SvfType::bandpass: runSvf<SvfType::bandpass> (channels, numChannels, numFrames, g, h, R2, s1.data(), s2.data()); break;
        case SvfType::lowpass:
        default:                runSvf<SvfType::lowpass> (channels, numChannels, numFrames, g, h, R2, s1.data(), s2.data()); break;
    }

    // As the JUCE filter does after every block it processes.
    for (int ch = 0; ch < preparedChannels; ++ch)
    {
        juce::dsp::util::snapToZero (s1[(size_t) ch]);
        juce::dsp::util::snapToZero (s2[(size_t) ch]);
    }
}

void LumoraFilterNode::updateCoefficients (float cutoff, float resonance) noexcept
{
    auto& filter = filterWrapper.processor;
    // The comparison below uses the limited cutoff, so requests beyond the limit count as equal:
    // at 48 kHz, going from 25000 to 30000 Hz stays at 23520 Hz and recomputes nothing.
    const float effective = getEffectiveCutoff (cutoff);
    bool changed = false;

    // Each setter recomputes the coefficients; an unchanged value is skipped.
    if (filter.getResonance() != resonance)
    {
        filter.setResonance (resonance);
        changed = true;
    }

    if (filter.getCutoffFrequency() != effective)
    {
        filter.setCutoffFrequency (effective);
        changed = true;
    }

    // The kernel takes its values back from the JUCE filter, so the two agree on what the last
    // update was.
    if (changed)
        kernel.setCoefficients (filter.getCutoffFrequency(), filter.getResonance());
}

void LumoraFilterNode::runFilter (const lumora::graph::AudioView& view) noexcept
{
    // The channels the wrapper would hand the JUCE filter.
    const int numFrames = (int) view.getNumSamples();
    // The kernel's prepared count is at most maxFilterChannels, which keeps the pointer array
    // below in bounds. Channels of the view beyond the resulting count are left as they are.
    const int channels = juce::jmin (juce::jmax (filterWrapper.getPreparedChannelCount(), 1), (int) view.getNumChannels(),
                                     kernel.preparedChannels);

    if (channels < 1 || numFrames < 1)
        return;

    float* pointers[maxFilterChannels] {};

    for (int ch = 0; ch < channels; ++ch)
        pointers[ch] = view.getChannelPointer ((size_t) ch);

    kernel.process (pointers, channels, numFrames, filterWrapper.processor.getType());
}

void LumoraFilterNode::selectType (int type) noexcept
{
    // Any value other than high-pass or band-pass selects low-pass, so an out-of-range parameter
    // still gives a valid filter.
    const auto wanted = type == (int) FilterType::HighPass ? SvfType::highpass
                      : type == (int) FilterType::BandPass ? SvfType::bandpass
                                                           : SvfType::lowpass;

    if (filterWrapper.processor.getType() != wanted)
        filterWrapper.processor.setType (wanted);
}

void LumoraFilterNode::updateFilterIfNeeded()
{
    // The exchange serves a request once, however often the flag was raised. Its acquire side
    // pairs with the release store of the setter, which makes the filterSpec written before it
    // visible here.
    if (! filterNeedsUpdate.exchange (false, std::memory_order_acq_rel))
        return;

    const int channels = filterWrapper.raiseChannelCount (juce::jlimit (1, maxFilterChannels, filterSpec.channels));
    filterWrapper.prepare (filterSpec.sampleRate, filterSpec.blockSize, channels);
    kernel.reset (filterSpec.sampleRate, channels);
    // Set directly because updateCoefficients skips values that compare equal, even though a new
    // rate changes g: 1000 Hz gives about 0.0714 at 44.1 kHz but 0.0327 at 96 kHz.
    kernel.setCoefficients (filterWrapper.processor.getCutoffFrequency(), filterWrapper.processor.getResonance());

    // The smoothers jump to the current parameters, so the first block after a rebuild does not
    // glide from an old setting.
    cutoffSmoother.setCurrentAndTargetValue (juce::jmax (readLive (cutoffValue, FilterParameters::cutoff), minimumCutoff));
    resonanceSmoother.setCurrentAndTargetValue (readLive (resonanceValue, FilterParameters::resonance));
}

void LumoraFilterNode::scrubNonFinite (const lumora::graph::AudioView& view) noexcept
{
    // This has to run before the filter: one NaN or infinity would enter the recursive states and
    // spoil the samples that follow, not just its own.
    const int numFrames = (int) view.getNumSamples();

    for (size_t ch = 0; ch < view.getNumChannels(); ++ch)
    {
        float* samples = view.getChannelPointer (ch);

        int i = 0;

       #if defined(__SSE2__)
        // Four at a time: |x| <= FLT_MAX holds for every finite x (NaN compares
        // false), and the mask keeps such a sample's bits and makes any other +0.
        const __m128 magnitudeBits = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        const __m128 largest = _mm_set1_ps (std::numeric_limits<float>::max());

        for (; i + 4 <= numFrames; i += 4)
        {
            const __m128 x = _mm_loadu_ps (samples + i);
            const __m128 finite = _mm_cmple_ps (_mm_and_ps (x, magnitudeBits), largest);
            _mm_storeu_ps (samples + i, _mm_and_ps (x, finite));
        }
       #endif

        // Finishes what the groups of four leave, such as the last 2 of 10 frames, or the whole
        // channel without SSE2.
        for (; i < numFrames; ++i)
            samples[i] = std::isfinite (samples[i]) ? samples[i] : 0.0f;
    }
}

void LumoraFilterNode::runSmoothedFilter (const lumora::graph::AudioView& view) noexcept
{
    const int numFrames = (int) view.getNumSamples();

    if (view.getNumChannels() == 0 || numFrames == 0)
        return;

    // With both values at rest one coefficient update serves the whole block.
    if (! cutoffSmoother.isSmoothing() && ! resonanceSmoother.isSmoothing())
    {
        updateCoefficients (cutoffSmoother.getCurrentValue(), resonanceSmoother.getCurrentValue());
        runFilter (view);
        return;
    }

    for (int start = 0; start < numFrames; start += rampSubBlock)
    {
        const int n = juce::jmin (rampSubBlock, numFrames - start);
        // The value at the start of a sub-block holds for all of it. One step here plus the skip
        // of n - 1 advances the smoother by exactly n samples, so the ramp keeps its length in
        // time whatever the sub-block size.
        const float cutoff = cutoffSmoother.getNextValue();
        const float resonance = resonanceSmoother.getNextValue();

        if (n > 1)
        {
            cutoffSmoother.skip (n - 1);
            resonanceSmoother.skip (n - 1);
        }

        updateCoefficients (cutoff, resonance);
        runFilter (view.getSubBlock ((size_t) start, (size_t) n));
    }
}

//==============================================================================
void LumoraFilterNode::processAudioBuffer (juce::AudioBuffer<float>& buffer) noexcept
{
    const juce::ScopedNoDenormals noDenormals;

    if (! isProcessingPrepared())
        return;

    // Done before the empty-buffer check, so a pending rebuild is carried out even by a call
    // without samples.
    updateFilterIfNeeded();

    if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
        return;

    // The block's own channels; marks the buffer as holding signal.
    const lumora::graph::AudioView view (buffer);
    scrubNonFinite (view);

    // Unlike process(), this path jumps to the parameter values, so runSmoothedFilter takes its
    // steady branch. It applies neither bypass nor dry/wet mix.
    cutoffSmoother.setCurrentAndTargetValue (juce::jmax (readLive (cutoffValue, FilterParameters::cutoff), minimumCutoff));
    resonanceSmoother.setCurrentAndTargetValue (readLive (resonanceValue, FilterParameters::resonance));
    selectType (readLiveType());

    runSmoothedFilter (view);
}

void LumoraFilterNode::process (lumora::graph::Node::ProcessContext& context)
{
    const juce::ScopedNoDenormals noDenormals;
    auto& output = context.buffers.audio;

    if (output.getNumChannels() == 0 || output.getNumSamples() == 0)
        return;

    updateFilterIfNeeded();

    // A false result ends the block before the filter runs, leaving its states and the smoother
    // targets as they were.
    if (! pullInputToOutputOrClear (output))
        return;

    scrubNonFinite (output);

    selectType (readLiveType());
    // Setting a target starts a ramp from the current value; repeating an unchanged target in
    // later blocks does not restart a ramp under way.
    cutoffSmoother.setTargetValue (juce::jmax (readLive (cutoffValue, FilterParameters::cutoff), minimumCutoff));
    resonanceSmoother.setTargetValue (readLive (resonanceValue, FilterParameters::resonance));

    applyPendingBypassChanges();
    // Read once after pending changes are applied, so the mix stage and the bypass hook below act
    // on the same answer for this block.
    const bool bypassedNow = isBypassed();

    NodeDryWet::run (output, bypassedNow,
                     NodeMixState { mixValue, mixSmoother, dryBuffer, dryDelay, hasMixParameter, usesEqualPowerCrossfade() },
                     [this] (const lumora::graph::AudioView& view) { runSmoothedFilter (view); });

    if (bypassedNow)
        onBypassedProcess();
}

//==============================================================================
bool LumoraFilterNode::prepareProcessing (double sampleRate, int blockSize)
{
    const int channels = getNumInputChannels();
    updateChannelConfiguration (channels, channels);

    // The ramp length is counted in samples, and resetting with it also ends a running ramp at its
    // target.
    const int rampSteps = (int) std::floor (sampleRate * rampSeconds);
    cutoffSmoother.reset (rampSteps);
    resonanceSmoother.reset (rampSteps);

    // Only the settings are stored; the filter is rebuilt by the next processing call. The spec
    // must be written before the flag, whose release store publishes it. It asks for the maximum
    // channel count, and runFilter narrows that to the block.
    filterSpec = { sampleRate, blockSize, maxFilterChannels };
    filterNeedsUpdate.store (true, std::memory_order_release);
    return true;
}

void LumoraFilterNode::onParametersUpdatedForRender()
{
    cutoffSmoother.setCurrentAndTargetValue (juce::jmax (getCutoffFrequency(), minimumCutoff));
    resonanceSmoother.setCurrentAndTargetValue (getResonance());

    // A render may come before any preparation with a usable rate or block size, in which case
    // 48000 Hz and 512 samples stand in.
    filterSpec = { preparedSampleRate > 0.0 ? preparedSampleRate : fallbackSampleRate,
                   preparedBlockSize > 0 ? preparedBlockSize : fallbackBlockSize,
                   maxFilterChannels };
    filterNeedsUpdate.store (true, std::memory_order_release);
}

//==============================================================================
std::complex<double> LumoraFilterNode::getFrequencyResponse (double frequency) const
{
    const double fs = filterSpec.sampleRate > 0.0 ? filterSpec.sampleRate : fallbackSampleRate;
    const double cutoff = getCutoffFrequency();
    const double resonance = getResonance();
    const int type = (int) getFilterType();

    // k matches the kernel's g except near the top of the range, where the curve allows a slightly
    // higher cutoff. It follows the parameters directly, so a running ramp, the mix and bypass do
    // not show.
    const double k = cutoff < minimumCutoff ? std::tan (juce::MathConstants<double>::pi * minimumCutoff / fs)
                                            : std::tan (juce::MathConstants<double>::pi * juce::jmin (cutoff, fs * curveCutoffLimit) / fs);
    const double a = 1.0 / juce::jmax (resonance, (double) minimumResonance);
    const double omega = 2.0 * juce::MathConstants<double>::pi * frequency / fs;

    // z1 is a delay of one sample at this frequency. At 0 Hz it is exactly 1, which makes the
    // high-pass and band-pass numerators exactly 0, while low-pass comes to 4k² / 4k², a gain of
    // 1.
    const std::complex<double> z1 = omega == 0.0 ? std::complex<double> (1.0, 0.0) : std::polar (1.0, -omega);
    const std::complex<double> z2 = z1 * z1;
    const double k2 = k * k;

    const std::complex<double> denominator = (1.0 + k * a + k2) + 2.0 * (k2 - 1.0) * z1 + (1.0 - k * a + k2) * z2;
    std::complex<double> numerator;

    // The types share the denominator and differ in the numerator alone. Band-pass is not
    // normalised: its gain at the cutoff equals the resonance, so a resonance of 2 peaks at 2, as
    // in the kernel.
    if (type == (int) FilterType::BandPass)
        numerator = k * (1.0 - z2);
    else if (type == (int) FilterType::HighPass)
        numerator = (1.0 - z1) * (1.0 - z1);
    else
        numerator = k2 * (1.0 + z1) * (1.0 + z1);

    return numerator / denominator;
}
} // namespace LumoraNodes
