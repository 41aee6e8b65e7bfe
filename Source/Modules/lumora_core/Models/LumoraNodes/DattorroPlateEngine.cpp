/*
 * Turns a stereo block into plate reverb in place, with no dry signal in the result. Each sample
 * is summed to mono, band-limited, diffused and fed to two tank halves that feed each other, while
 * signed taps inside the tank form the two outputs. prepare() sizes the lines and must run before
 * process() and before setDecayTime(), whose result depends on the loop length. The setters mostly
 * move smoother targets: decay gain, damping and diffuser coefficients then advance per sample,
 * the other controls once per block.
 */
#include "lumora_core/Models/LumoraNodes/DattorroPlateEngine.h"

#include <cmath>

namespace
{
constexpr float twoPi = 6.2831855f;
constexpr float halfPi = 1.5707964f;
constexpr float crossingLimit = 16.0f;
constexpr float outputScale = 0.375f;
// Puts the DC blocker's corner at about 35 Hz at 44.1 kHz; the corner rises with the sample rate
// because the pole is not rescaled.
constexpr float dcBlockerPole = 0.995f;
constexpr float modulatedAllpassCoefficient = 0.7f;
constexpr double rampSeconds = 0.02;
constexpr int diffuserDesignLengths[4] { 142, 107, 379, 277 };

// Each length is rounded on its own: 142 samples at the design rate become 142 * 1.4818 = 210.4,
// so 210, at 44.1 kHz.
int scaled (int designLength, float rateScale) noexcept
{
    return (int) std::round ((float) designLength * rateScale);
}

using ReverbEngineParts::finiteOrZero;

// Replaces the capacity a line was constructed with by one that fits the running rate. Callers set
// the working delay afterwards, except for the modulated lines, which get a delay with every read.
template <typename Line>
void prepareLine (Line& line, int maximum, double sampleRate, int blockSize)
{
    line.setMaximumDelayInSamples (maximum);
    ReverbEngineParts::prepareMonoLine (line, sampleRate, blockSize);
}
} // namespace

using TapSource = DattorroPlateEngine::Tap::Source;

// The left output takes four of its seven taps from the right half, and the right output mirrors
// this. A position must stay below the design length of its line, since the lines are sized with
// only four samples to spare.
const std::array<DattorroPlateEngine::Tap, DattorroPlateEngine::numTapsPerSide> DattorroPlateEngine::leftTaps {{
    { TapSource::rightDelay1, 266, 1.0f },
    { TapSource::rightDelay1, 2974, 1.0f },
    { TapSource::rightFixed, 1913, -1.0f },
    { TapSource::rightDelay2, 1996, 1.0f },
    { TapSource::leftDelay1, 1990, -1.0f },
    { TapSource::leftFixed, 187, -1.0f },
    { TapSource::leftDelay2, 1066, 1.0f },
}};

const std::array<DattorroPlateEngine::Tap, DattorroPlateEngine::numTapsPerSide> DattorroPlateEngine::rightTaps {{
    { TapSource::leftDelay1, 353, 1.0f },
    { TapSource::leftDelay1, 3627, 1.0f },
    { TapSource::leftFixed, 1228, -1.0f },
    { TapSource::leftDelay2, 2673, 1.0f },
    { TapSource::rightDelay1, 2111, -1.0f },
    { TapSource::rightFixed, 335, -1.0f },
    { TapSource::rightDelay2, 121, 1.0f },
}};

// Current and target values are set together, so the first block starts at these settings instead
// of gliding up from zero.
DattorroPlateEngine::DattorroPlateEngine()
{
    decayGain.setCurrentAndTargetValue (0.7f);
    width.setCurrentAndTargetValue (0.8f);
    modulation.setCurrentAndTargetValue (0.3f);
    diffusion.setCurrentAndTargetValue (0.7f);
    bassDecayRatio.setCurrentAndTargetValue (1.0f);
    leftHalf.damping.setCurrentAndTargetValue (0.7f);
    rightHalf.damping.setCurrentAndTargetValue (0.7f);
}

//==============================================================================
void DattorroPlateEngine::prepare (double newSampleRate, int maximumBlockSize)
{
    // The rate must be above zero, because the scale, the filter coefficient and the phase step
    // all depend on it.
    sampleRate = newSampleRate;
    rateScale = (float) (sampleRate / designRate);
    // The one-pole coefficient for a corner of 35970 Hz. It is about 0.994 at 44.1 kHz; at 192 kHz
    // the formula gives about 0.69 and the lower limit holds it at 0.9.
    bandwidth = juce::jlimit (0.9f, 0.99999f, (float) (1.0 - std::exp (-2.0 * juce::MathConstants<double>::pi * 35970.0 / sampleRate)));
    const int ramp = (int) std::floor (rampSeconds * sampleRate);

    for (size_t k = 0; k < inputDiffusers.size(); ++k)
    {
        auto& diffuser = inputDiffusers[k];
        diffuser.length = scaled (diffuserDesignLengths[k], rateScale);
        prepareLine (diffuser.line, diffuser.length + 4, sampleRate, maximumBlockSize);
        diffuser.line.setDelay ((float) diffuser.length);
    }

    // Has to be known before the halves are prepared, because it is part of the modulated lines'
    // capacity.
    maximumExcursion = 48.0f * rateScale;

    auto prepareHalf = [&] (Half& half, int modulatedDesign, int delay1Design, int fixedDesign, int delay2Design)
    {
        const int modulatedLength = scaled (modulatedDesign, rateScale);
        // Leaves room for the longest modulated read plus a margin: for the left half at 44.1 kHz,
        // 996 + 71.1 + 80 rounds up to 1148 samples.
        prepareLine (half.modulated.line, (int) std::ceil (maximumExcursion + 80.0f + (float) modulatedLength),
                     sampleRate, maximumBlockSize);
        half.modulated.baseLength = (float) modulatedLength;
        half.modulated.coefficient = modulatedAllpassCoefficient;

        half.delay1.length = scaled (delay1Design, rateScale);
        prepareLine (half.delay1.line, half.delay1.length + 4, sampleRate, maximumBlockSize);
        half.delay1.line.setDelay ((float) half.delay1.length);

        half.fixedAllpass.length = scaled (fixedDesign, rateScale);
        prepareLine (half.fixedAllpass.line, half.fixedAllpass.length + 4, sampleRate, maximumBlockSize);
        half.fixedAllpass.line.setDelay ((float) half.fixedAllpass.length);
        // Only a starting value; setDecayTime() replaces it with one that follows the decay gain.
        half.fixedAllpass.coefficient = 0.5f;

        half.delay2.length = scaled (delay2Design, rateScale);
        prepareLine (half.delay2.line, half.delay2.length + 4, sampleRate, maximumBlockSize);
        half.delay2.line.setDelay ((float) half.delay2.length);
    };

    prepareHalf (leftHalf, 672, 4453, 1800, 3720);
    prepareHalf (rightHalf, 908, 4217, 2656, 3163);

    // Sums the left half's rounded lengths only, 10645 samples at the design rate. setDecayTime()
    // uses this for both halves.
    loopLength = (float) (scaled (4453, rateScale) + scaled (672, rateScale) + scaled (1800, rateScale) + scaled (3720, rateScale));

    for (int k = 0; k < numTapsPerSide; ++k)
    {
        leftTapPositions[(size_t) k] = scaled (leftTaps[(size_t) k].designPosition, rateScale);
        rightTapPositions[(size_t) k] = scaled (rightTaps[(size_t) k].designPosition, rateScale);
    }

    // One cycle a second at any sample rate.
    phaseIncrement = (float) (2.0 * juce::MathConstants<double>::pi / sampleRate);

    offsetDelay.prepare ({ sampleRate, (juce::uint32) juce::jmax (1, maximumBlockSize), 1 });
    // This line keeps its constructed capacity, so the length is limited to it. At 44.1 kHz, 3 *
    // 1.4818 = 4.4 gives 4 samples.
    offsetLength = juce::jlimit (0, maxOffsetDelay, scaled (3, rateScale));
    offsetDelay.setDelay ((float) offsetLength);

    // Resetting with a ramp length keeps each target but jumps to it, so a ramp still running ends
    // here. Later changes take 20 ms, 882 samples at 44.1 kHz.
    for (auto* smoother : { &decayGain, &width, &modulation, &diffusion, &bassDecayRatio,
                            &leftHalf.damping, &rightHalf.damping })
        smoother->reset (ramp);

    for (auto& diffuser : inputDiffusers)
        diffuser.coefficient.reset (ramp);
}

// Clears the sounding state only: lengths, smoothers and filter coefficients stay, so processing
// can go on without another prepare(). With the phase at 0 the left modulated delay restarts at
// its base length and the right one at its full upward excursion.
void DattorroPlateEngine::reset()
{
    bandwidthState = 0.0f;

    for (auto& diffuser : inputDiffusers)
        diffuser.line.reset();

    for (auto* half : { &leftHalf, &rightHalf })
    {
        half->modulated.line.reset();
        half->delay1.line.reset();
        half->fixedAllpass.line.reset();
        half->delay2.line.reset();
        half->lowpass = 0.0f;
        half->dcBlocker = {};
    }

    offsetDelay.reset();
    leftShelf.x1 = leftShelf.y1 = 0.0f;
    rightShelf.x1 = rightShelf.y1 = 0.0f;
    leftHalfOutput = rightHalfOutput = 0.0f;
    phase = 0.0f;
}

DattorroPlateEngine::Lengths DattorroPlateEngine::getLengths() const noexcept
{
    Lengths lengths;

    for (size_t k = 0; k < inputDiffusers.size(); ++k)
        lengths.diffusers[k] = inputDiffusers[k].length;

    // The cast loses nothing, since prepare() stores a whole number; the excursion is not
    // included.
    lengths.modulatedLeft = (int) leftHalf.modulated.baseLength;
    lengths.modulatedRight = (int) rightHalf.modulated.baseLength;
    lengths.tank1Left = leftHalf.delay1.length;
    lengths.tank1Right = rightHalf.delay1.length;
    lengths.fixedLeft = leftHalf.fixedAllpass.length;
    lengths.fixedRight = rightHalf.fixedAllpass.length;
    lengths.tank2Left = leftHalf.delay2.length;
    lengths.tank2Right = rightHalf.delay2.length;
    lengths.offset = offsetLength;
    return lengths;
}

//==============================================================================
void DattorroPlateEngine::setDecayTime (float seconds)
{
    // The lower limit also keeps the division below away from zero.
    const float clamped = juce::jlimit (0.1f, 20.0f, seconds);
    float g = 0.5f;

    // For 2 s at the design rate the exponent is -3 * 10645 / (2 * 29761) = -0.54, so g is about
    // 0.29. Before prepare() the loop length is 0 and g stays 0.5. The rate and length are read at
    // the call, so a later prepare() does not recompute the gain.
    if (sampleRate > 0.0 && loopLength > 0.0f)
        g = juce::jmin (0.98f, std::pow (10.0f, -3.0f * loopLength / (clamped * (float) sampleRate)));

    decayGain.setTargetValue (g);

    // Follows the gain between fixed ends: g = 0.29 gives 0.44, while g up to 0.1 gives 0.25 and g
    // from 0.35 gives 0.5. Unlike the gain, it takes effect at once, without a ramp.
    const float coefficient = juce::jlimit (0.25f, 0.5f, g + 0.15f);
    leftHalf.fixedAllpass.coefficient = coefficient;
    rightHalf.fixedAllpass.coefficient = coefficient;
}

void DattorroPlateEngine::setDamping (float amount)
{
    // The result is the weight of the new sample in the tank's low-pass, so more damping means a
    // smaller number: amount 0 gives 1, which filters nothing, and amount 1 gives 0.15.
    const float coefficient = 1.0f - 0.85f * juce::jlimit (0.0f, 1.0f, amount);
    leftHalf.damping.setTargetValue (coefficient);
    rightHalf.damping.setTargetValue (coefficient);
}

void DattorroPlateEngine::setDiffusion (float amount)     { diffusion.setTargetValue (juce::jlimit (0.0f, 1.0f, amount)); }
void DattorroPlateEngine::setWidth (float amount)         { width.setTargetValue (juce::jlimit (0.0f, 1.0f, amount)); }
void DattorroPlateEngine::setModulation (float amount)    { modulation.setTargetValue (juce::jlimit (0.0f, 1.0f, amount)); }
void DattorroPlateEngine::setBassDecayRatio (float ratio) { bassDecayRatio.setTargetValue (juce::jlimit (0.25f, 2.5f, ratio)); }

//==============================================================================
namespace
{
/** Reads a line at a tap position without disturbing it: a read at a given
    delay also sets the line's delay, and the tank's own reads of the same line
    rely on that delay staying at the line's length. */
template <typename Line>
float peekAt (Line& line, float delay) noexcept
{
    const float length = line.getDelay();
    const float value = line.popSample (0, delay, false);
    line.setDelay (length);
    return value;
}
} // namespace

// Returns the raw line value; process() applies the tap's sign. The position must already be
// scaled to the running rate.
float DattorroPlateEngine::readTap (const Tap& tap, int position) noexcept
{
    const auto delay = (float) position;

    switch (tap.source)
    {
        case TapSource::leftDelay1:  return peekAt (leftHalf.delay1.line, delay);
        case TapSource::leftFixed:   return peekAt (leftHalf.fixedAllpass.line, delay);
        case TapSource::leftDelay2:  return peekAt (leftHalf.delay2.line, delay);
        case TapSource::rightDelay1: return peekAt (rightHalf.delay1.line, delay);
        case TapSource::rightFixed:  return peekAt (rightHalf.fixedAllpass.line, delay);
        case TapSource::rightDelay2: return peekAt (rightHalf.delay2.line, delay);
    }

    return 0.0f;
}

// The other half's output enters here, scaled by the decay gain. The same coefficient is added on
// the way in and subtracted on the way out, which keeps the level equal at all frequencies while
// the delay stands still; changing one sign alone would break that.
void DattorroPlateEngine::feedModulatedAllpass (Half& half, float input, float delay, float crossing, float g) noexcept
{
    // The line is read before it is written, so the delay is kept at one sample or more.
    const float v = half.modulated.line.popSample (0, juce::jmax (1.0f, delay), true);
    const float written = input + g * crossing + half.modulated.coefficient * v;
    half.modulated.line.pushSample (0, written);
    half.delay1.line.pushSample (0, v - half.modulated.coefficient * written);
}

// Expects feedModulatedAllpass() to have pushed this sample's value into the first delay. Each
// call moves the lines and the damping smoother on by one sample, so it must run exactly once per
// half and sample.
float DattorroPlateEngine::runTank (Half& half, BassShelf& shelf, float g) noexcept
{
    const float t = half.delay1.line.popSample (0);
    const float damp = half.damping.getNextValue();
    half.lowpass = damp * t + (1.0f - damp) * half.lowpass;

    auto& blocker = half.dcBlocker;
    const float e = half.lowpass - blocker.x1 + dcBlockerPole * blocker.y1;
    blocker.x1 = half.lowpass;
    blocker.y1 = e;

    const float h = shelf.b0 * e + shelf.b1 * shelf.x1 + shelf.a1 * shelf.y1;
    shelf.x1 = e;
    shelf.y1 = h;

    auto& allpass = half.fixedAllpass;
    const float v = allpass.line.popSample (0);
    // The decay gain acts a second time here, after its use on the crossing signal.
    const float written = g * h + allpass.coefficient * v;
    allpass.line.pushSample (0, written);
    half.delay2.line.pushSample (0, v - allpass.coefficient * written);

    float out = half.delay2.line.popSample (0);

    if (! std::isfinite (out))
    {
        blocker = {};
        shelf.x1 = shelf.y1 = 0.0f;
        out = 0.0f;
    }

    // The finite check has to come first: the clamp would pass a NaN through and turn an infinity
    // into 16.
    return juce::jlimit (-crossingLimit, crossingLimit, out);
}

void DattorroPlateEngine::process (float* left, float* right, int numSamples)
{
    if (numSamples < 1)
        return;

    const juce::ScopedNoDenormals noDenormals;

    // skip() returns the value reached at the end of the block, and the whole block uses it.
    const float w = width.skip (numSamples);
    const float modulationAmount = modulation.skip (numSamples);
    const float d = diffusion.skip (numSamples);
    const float ratio = bassDecayRatio.skip (numSamples);

    {
        // Reads the gain without advancing it, as the sample loop does that. The limits keep the
        // power below finite.
        const float g = juce::jlimit (0.001f, 0.999f, decayGain.getCurrentValue());
        float b0 = 1.0f, b1 = 0.0f, a1 = 0.0f;

        // Near ratio 1, or with hardly any decay gain, the shelf keeps the coefficients 1, 0, 0
        // and passes its input through.
        if (! (std::abs (ratio - 1.0f) < 0.001f || g < 0.01f))
        {
            const float safeRatio = juce::jmax (ratio, 0.01f);
            // Chosen so that g * p = g^(1 / ratio) in the bass: with g = 0.25 and ratio 2, p is 2
            // and the bass gain becomes 0.5.
            const float p = std::pow (g, 1.0f / safeRatio - 1.0f);
            // The shelf's gain at the lowest frequencies is 1 + q, so this holds it between 0.05
            // and 4; towards the top of the spectrum it tends to about 1.
            const float q = p < 0.05f ? -0.95f : juce::jmin (p, 4.0f) - 1.0f;
            const float a = (float) std::exp (-2.0 * juce::MathConstants<double>::pi * 250.0 / sampleRate);
            b0 = 1.0f + q * (1.0f - a);
            b1 = -a;
            a1 = a;
        }

        for (auto* shelf : { &leftShelf, &rightShelf })
        {
            shelf->b0 = b0;
            shelf->b1 = b1;
            shelf->a1 = a1;
        }
    }

    ReverbEngineParts::setInputDiffusionTargets (inputDiffusers, d);

    const float excursion = modulationAmount * maximumExcursion;

    for (int n = 0; n < numSamples; ++n)
    {
        // Taken once per sample and shared, so both halves decay by the same gain.
        const float g = decayGain.getNextValue();

        // Checked after the sum, so a non-finite value in either channel silences the input of
        // both for that sample and never enters the filter's memory.
        float x = finiteOrZero ((left[n] + right[n]) * 0.5f);
        bandwidthState = bandwidth * x + (1.0f - bandwidth) * bandwidthState;
        x = bandwidthState;

        for (auto& diffuser : inputDiffusers)
        {
            const float coefficient = diffuser.coefficient.getNextValue();
            const float v = diffuser.line.popSample (0);
            const float written = x + coefficient * v;
            diffuser.line.pushSample (0, written);
            x = v - coefficient * written;
        }

        const float diffused = x;
        const float sinLeft = std::sin (phase);
        // A quarter cycle ahead of the left, so the two halves do not stretch and shrink together.
        const float sinRight = std::sin (phase + halfPi);

        // Uses the right half's output from the previous sample, which closes the figure of eight
        // without needing a value not yet computed.
        feedModulatedAllpass (leftHalf, diffused, leftHalf.modulated.baseLength + excursion * sinLeft, rightHalfOutput, g);

        float leftSum = 0.0f;
        float rightSum = 0.0f;

        // The taps are read after the left feed and before either tank runs. Moving the loop past
        // runTank() would shift them in time, because the tank's own reads move the lines on.
        for (int k = 0; k < numTapsPerSide; ++k)
        {
            leftSum += leftTaps[(size_t) k].sign * readTap (leftTaps[(size_t) k], leftTapPositions[(size_t) k]);
            rightSum += rightTaps[(size_t) k].sign * readTap (rightTaps[(size_t) k], rightTapPositions[(size_t) k]);
        }

        leftHalfOutput = runTank (leftHalf, leftShelf, g);

        offsetDelay.pushSample (0, diffused);
        const float offsetInput = offsetDelay.popSample (0);

        // The left output used here is already this sample's, so the left half has to run first.
        feedModulatedAllpass (rightHalf, offsetInput, rightHalf.modulated.baseLength + excursion * sinRight, leftHalfOutput, g);
        rightHalfOutput = runTank (rightHalf, rightShelf, g);

        const float l = leftSum * outputScale;
        const float r = rightSum * outputScale;
        // Width scales each side's distance from the middle: l = 0.4, r = 0.2 and w = 0.5 give
        // 0.35 and 0.25. At 0 both channels are equal, at 1 the taps pass unchanged.
        const float mid = (l + r) * 0.5f;
        left[n] = finiteOrZero (mid + w * (l - mid));
        right[n] = finiteOrZero (mid + w * (r - mid));

        phase += phaseIncrement;

        // One subtraction is enough, since the step is far smaller than a full cycle; wrapping
        // keeps the phase small and so precise as a float.
        if (phase > twoPi)
            phase -= twoPi;
    }
}
