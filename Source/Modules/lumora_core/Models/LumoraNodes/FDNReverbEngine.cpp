/*
 * Turns a stereo block into reverb in place, leaving no dry signal in the output. prepare sizes
 * the delay lines for the sample rate and ends by applying a preset; the setters then only move
 * smoothing targets, which process follows. Within process, each sample is folded to mono,
 * diffused, and sent both to the early taps and into eight delay loops, whose filtered outputs are
 * mixed together and written back. Loop gains are recomputed from the current lengths in each
 * non-empty block, so a preset change reaches the decay at the next call. prepare must run before
 * process, because presets are scaled by the rate it stores.
 */
#include "lumora_core/Models/LumoraNodes/FDNReverbEngine.h"

#include <cmath>

namespace
{
constexpr float twoPi = 6.2831855f;
constexpr float pi = 3.1415927f;
constexpr float quarterPi = 0.7853982f;
constexpr float feedbackLimit = 16.0f;
constexpr float maximumLoopGain = 0.997f;
// Counted into the loop length when the decay gain is computed; no delay line is made longer by
// it.
constexpr float inLoopExtraSamples = 80.0f;
constexpr float outputNormalisation = 0.35355338f;
constexpr float earlyReflectionLevel = 0.35f;
constexpr float dcBlockerPole = 0.995f;
constexpr double rampSeconds = 0.02;
// Lengths in samples at 44100 Hz, which prepare scales: at 48000 Hz, 113 becomes 123.
constexpr int diffuserBaseLengths[FDNReverbEngine::numDiffusers] { 113, 199, 389, 547 };

int roundToSamples (float value) noexcept
{
    return (int) std::round (value);
}

using ReverbEngineParts::finiteOrZero;
} // namespace

// clang-format off
const std::array<FDNReverbEngine::AlgorithmPreset, 3> FDNReverbEngine::PRESETS {{
    // Hall
    { { 2003, 2741, 3407, 4177, 5003, 5801, 6607, 7993 }, 3000.0f, 8000.0f, 10,
      {{ { 529, 0.70f, 0.15f }, { 1191, 0.12f, 0.60f }, { 1764, 0.50f, 0.10f }, { 2205, 0.08f, 0.45f },
         { 2646, 0.35f, 0.07f }, { 2866, 0.06f, 0.30f }, { 3087, 0.25f, 0.05f }, { 3307, 0.04f, 0.20f },
         { 3528, 0.15f, 0.03f }, { 3969, 0.02f, 0.10f }, { 0, 0.0f, 0.0f }, { 0, 0.0f, 0.0f } }},
      48.0f, 0.7f, 200.0f, { 127, 163, 197, 151, 229, 137, 271, 191 } },
    // Room
    { { 503, 701, 907, 1109, 1301, 1511, 1709, 2503 }, 2000.0f, 6000.0f, 12,
      {{ { 220, 0.75f, 0.18f }, { 353, 0.15f, 0.68f }, { 529, 0.60f, 0.12f }, { 661, 0.10f, 0.55f },
         { 838, 0.45f, 0.08f }, { 970, 0.07f, 0.40f }, { 1102, 0.35f, 0.06f }, { 1235, 0.05f, 0.28f },
         { 1367, 0.22f, 0.04f }, { 1499, 0.03f, 0.18f }, { 1632, 0.14f, 0.03f }, { 1764, 0.02f, 0.10f } }},
      24.0f, 1.3f, 250.0f, { 127, 163, 197, 151, 229, 137, 271, 191 } },
    // Chamber
    { { 809, 1051, 1279, 1493, 1699, 1907, 2111, 2803 }, 2000.0f, 6000.0f, 12,
      {{ { 265, 0.72f, 0.16f }, { 397, 0.14f, 0.65f }, { 529, 0.58f, 0.11f }, { 661, 0.09f, 0.52f },
         { 794, 0.45f, 0.08f }, { 926, 0.07f, 0.40f }, { 1058, 0.35f, 0.06f }, { 1191, 0.05f, 0.30f },
         { 1323, 0.25f, 0.04f }, { 1455, 0.03f, 0.20f }, { 1588, 0.15f, 0.03f }, { 1764, 0.02f, 0.12f } }},
      20.0f, 1.1f, 300.0f, { 127, 163, 197, 151, 229, 137, 271, 191 } },
}};
// clang-format on

FDNReverbEngine::FDNReverbEngine()
{
    // The lines are built without a length of their own, so their capacity is set here, before
    // prepare readies them. It is fixed at every rate, which is why applyAlgorithmPreset clamps
    // the scaled lengths.
    for (auto& line : lines)
        line.setMaximumDelayInSamples (maxLineDelay);

    decayTime.setCurrentAndTargetValue (2.0f);
    damping.setCurrentAndTargetValue (0.5f);
    diffusion.setCurrentAndTargetValue (0.7f);
    width.setCurrentAndTargetValue (0.8f);
    modulation.setCurrentAndTargetValue (0.3f);
    bassDecayRatio.setCurrentAndTargetValue (1.0f);
}

//==============================================================================
void FDNReverbEngine::prepare (double newSampleRate, int maximumBlockSize)
{
    sampleRate = newSampleRate;
    rateScale = (float) (sampleRate / referenceRate);
    // The ramp is 20 ms counted in samples, 882 at 44100 Hz.
    const int ramp = (int) std::floor (rampSeconds * sampleRate);

    for (size_t k = 0; k < diffusers.size(); ++k)
    {
        auto& diffuser = diffusers[k];
        const int length = roundToSamples ((float) diffuserBaseLengths[k] * rateScale);
        diffuser.line.setMaximumDelayInSamples (length + 4);
        ReverbEngineParts::prepareMonoLine (diffuser.line, sampleRate, maximumBlockSize);
        diffuser.line.setDelay ((float) length);
        diffuser.length = length;
        diffuser.coefficient.reset (ramp);
    }

    ReverbEngineParts::prepareMonoLine (earlyReflectionLine, sampleRate, maximumBlockSize);

    for (auto& line : lines)
        ReverbEngineParts::prepareMonoLine (line, sampleRate, maximumBlockSize);

    // Resetting a smoother also jumps it to its target, so values set before prepare apply at once
    // instead of gliding in.
    for (auto* smoother : { &decayTime, &damping, &diffusion, &width, &modulation, &bassDecayRatio })
        smoother->reset (ramp);

    for (auto& filter : loopFilters)
        filter.x1 = filter.y1 = filter.lowpassState = 0.0f;

    for (auto& allpass : inLoopAllpasses)
        ReverbEngineParts::prepareMonoLine (allpass.line, sampleRate, maximumBlockSize);

    // This comes last because it needs the new rateScale and sampleRate, and sets delays on lines
    // prepared above. An index outside the table is held to its nearest row.
    applyAlgorithmPreset (PRESETS[(size_t) juce::jlimit (0, (int) PRESETS.size() - 1, presetIndex)]);
}

// Keeps the audio in the delay lines, so the old tail goes on circulating through the new lengths.
// Only the tap filters are restarted, since their states belong to taps that may have moved.
void FDNReverbEngine::applyAlgorithmPreset (const AlgorithmPreset& preset) noexcept
{
    dampingMinHz = preset.dampingMinHz;
    dampingMaxHz = preset.dampingMaxHz;
    bassCrossoverHz = preset.bassCrossoverHz;

    // Lengths beyond the lines' capacity are held at it, so that the decay
    // computed for a loop is the decay the loop has.
    for (size_t i = 0; i < lines.size(); ++i)
        delayLengths[i] = (float) juce::jmin (maxLineDelay, roundToSamples ((float) preset.delayLengths[i] * rateScale));

    for (size_t i = 0; i < inLoopAllpasses.size(); ++i)
    {
        auto& allpass = inLoopAllpasses[i];
        // The sign alternates from line to line, so neighbouring loops do not smear the phase in
        // the same way.
        allpass.coefficient = (i % 2 == 0) ? 0.6f : -0.6f;
        allpass.delayLength = (float) juce::jmin (maxInLoopAllpassDelay,
                                                  roundToSamples ((float) preset.allpassDelays[i] * rateScale));
        allpass.line.setDelay (allpass.delayLength);
    }

    numTaps = juce::jlimit (0, maxTaps, (int) preset.numEarlyReflections);
    maxTapDelay = 0.0f;

    for (int k = 0; k < numTaps; ++k)
    {
        auto& tap = taps[(size_t) k];
        const auto& source = preset.earlyReflections[(size_t) k];
        // Tap delays stay fractional, unlike the loop lengths: 529 at 48000 Hz becomes about
        // 575.8, and the linear interpolation of the line reads between samples.
        tap.delay = juce::jmin ((float) maxLineDelay, (float) source.delaySamples * rateScale);
        tap.gainLeft = source.gainLeft;
        tap.gainRight = source.gainRight;
        tap.stateLeft = tap.stateRight = 0.0f;
        maxTapDelay = juce::jmax (maxTapDelay, tap.delay);
    }

    // A second pass is needed because maxTapDelay is final only after the first. In Hall the tap
    // at 529 gets 529 / 3969, about 0.13, and the last one gets 1.
    for (int k = 0; k < numTaps; ++k)
    {
        auto& tap = taps[(size_t) k];
        tap.normalisedPosition = maxTapDelay > 0.0f ? tap.delay / maxTapDelay : 0.0f;
    }

    modulationDepth = preset.modDepthSamples * rateScale;
    // Phase steps in radians per sample. The second oscillator runs 1.618 times faster, so the two
    // do not soon fall back into step.
    increment1 = twoPi * preset.modRateHz / (float) sampleRate;
    increment2 = twoPi * 1.618f * preset.modRateHz / (float) sampleRate;
}

// Clears signal memory and restarts the modulation phases, but keeps the preset, the parameter
// smoothers and the filter coefficients.
void FDNReverbEngine::reset()
{
    for (auto& diffuser : diffusers)
        diffuser.line.reset();

    earlyReflectionLine.reset();

    for (auto& line : lines)
        line.reset();

    for (auto& allpass : inLoopAllpasses)
        allpass.line.reset();

    for (auto& filter : loopFilters)
        filter.x1 = filter.y1 = filter.lowpassState = 0.0f;

    for (auto& blocker : dcBlockers)
        blocker = {};

    for (auto& tap : taps)
        tap.stateLeft = tap.stateRight = 0.0f;

    phase1 = 0.0f;
    phase2 = pi / 3.0f;
}

//==============================================================================
void FDNReverbEngine::setDecayTime (float seconds)      { decayTime.setTargetValue (juce::jlimit (0.1f, 20.0f, seconds)); }
void FDNReverbEngine::setDamping (float amount)         { damping.setTargetValue (juce::jlimit (0.0f, 1.0f, amount)); }
void FDNReverbEngine::setDiffusion (float amount)       { diffusion.setTargetValue (juce::jlimit (0.0f, 1.0f, amount)); }
void FDNReverbEngine::setWidth (float amount)           { width.setTargetValue (juce::jlimit (0.0f, 1.0f, amount)); }
void FDNReverbEngine::setModulation (float amount)      { modulation.setTargetValue (juce::jlimit (0.0f, 1.0f, amount)); }
// The lower limit keeps the ratio above zero, since updateLoopCoefficients divides by it.
void FDNReverbEngine::setBassDecayRatio (float ratio)   { bassDecayRatio.setTargetValue (juce::jlimit (0.25f, 2.5f, ratio)); }

//==============================================================================
void FDNReverbEngine::updateLoopCoefficients (float decaySeconds, float dampingAmount, float bassRatio) noexcept
{
    const float shelfPole = std::exp (-twoPi * bassCrossoverHz / (float) sampleRate);

    // Written as negated comparisons so that NaN is rejected too; the previous coefficients then
    // stay in force.
    if (! (sampleRate > 0.0) || ! (decaySeconds > 0.0f))
        return;

    const float rate = (float) sampleRate;
    float dampingCoefficient = 0.0f;

    if (dampingAmount > 0.001f)
    {
        // The squared amount makes the first part of the control gentle. In Hall, 0.5 gives 8000 -
        // 0.25 * 5000 = 6750 Hz, and 1 gives 3000 Hz.
        const float cutoff = juce::jmax (200.0f, dampingMaxHz - dampingAmount * dampingAmount * (dampingMaxHz - dampingMinHz));
        dampingCoefficient = std::exp (-twoPi * cutoff / rate);
    }

    for (size_t i = 0; i < lines.size(); ++i)
    {
        if (! (delayLengths[i] > 0.0f))
            continue;

        auto& filter = loopFilters[i];
        const float loopLength = delayLengths[i] + inLoopAllpasses[i].delayLength + inLoopExtraSamples;
        // Gain per pass that brings the loop down 60 dB after decaySeconds. For the first Hall
        // line at 44100 Hz and 2 s, the length is 2003 + 127 + 80 = 2210 and the gain about 0.841.
        // The cap keeps each loop below unity however long the decay.
        const float gMid = juce::jmin (std::pow (10.0f, -3.0f * loopLength / (decaySeconds * rate)), maximumLoopGain);
        const float gLow = juce::jmin (std::pow (10.0f, -3.0f * loopLength / (decaySeconds * bassRatio * rate)), maximumLoopGain);
        const float mismatch = gMid <= 1.0e-6f ? 0.0f : std::abs (gLow / gMid - 1.0f);

        // When low and mid gains differ by less than 1 percent, a plain gain replaces the shelf. A
        // vanishing gMid also lands here, as its mismatch is set to 0 to avoid the division.
        if (mismatch < 0.01f)
        {
            filter.b0 = gMid;
            filter.b1 = 0.0f;
            filter.a1 = 0.0f;
        }
        else
        {
            // First-order shelf: at DC, (b0 + b1) / (1 - a1) works out to exactly gLow, while well
            // above the crossover the gain approaches gMid.
            filter.b0 = gMid + (gLow - gMid) * (1.0f - shelfPole);
            filter.b1 = -gMid * shelfPole;
            filter.a1 = shelfPole;
        }

        filter.dampingCoefficient = dampingCoefficient;
    }
}

void FDNReverbEngine::process (float* left, float* right, int numSamples)
{
    if (numSamples < 1)
        return;

    const juce::ScopedNoDenormals noDenormals;

    // skip moves a smoother on by the whole block and returns where it lands, so these parameters
    // are constant within a block. Only the diffuser coefficients glide per sample.
    const float w = width.skip (numSamples);
    const float modulationAmount = modulation.skip (numSamples);
    const float d = diffusion.skip (numSamples);

    ReverbEngineParts::setInputDiffusionTargets (diffusers, d);

    const float decay = decayTime.skip (numSamples);
    const float dampingAmount = damping.skip (numSamples);
    const float bassRatio = bassDecayRatio.skip (numSamples);
    updateLoopCoefficients (decay, dampingAmount, bassRatio);

    const float depth = modulationAmount * modulationDepth;
    const float tapDamping = 0.6f * dampingAmount;
    constexpr auto maxDelay = (float) maxLineDelay;

    std::array<float, numLines> outputs {};
    std::array<float, numLines> feedback {};

    for (int n = 0; n < numSamples; ++n)
    {
        float x = finiteOrZero ((left[n] + right[n]) * 0.5f);

        for (auto& diffuser : diffusers)
        {
            // Allpass step: the delayed value is read before the new one is pushed. With g at 0 it
            // is a plain delay.
            const float g = diffuser.coefficient.getNextValue();
            const float v = diffuser.line.popSample (0);
            const float written = x + g * v;
            diffuser.line.pushSample (0, written);
            x = v - g * written;
        }

        const float diffused = x;
        earlyReflectionLine.pushSample (0, diffused);

        float earlyLeft = 0.0f;
        float earlyRight = 0.0f;

        for (int k = 0; k < numTaps; ++k)
        {
            auto& tap = taps[(size_t) k];
            // Passing false leaves the read position alone, so that every tap reads from the same
            // moment; the single pop after the loop then advances it once per sample.
            const float t = earlyReflectionLine.popSample (0, tap.delay, false);
            // Later taps are smoothed more, up to a mix of 0.6 at full damping, which keeps this
            // one-pole filter stable.
            const float tapMix = tapDamping * tap.normalisedPosition;
            tap.stateLeft = tapMix * tap.stateLeft + (1.0f - tapMix) * tap.gainLeft * t;
            tap.stateRight = tapMix * tap.stateRight + (1.0f - tapMix) * tap.gainRight * t;
            earlyLeft += tap.stateLeft;
            earlyRight += tap.stateRight;
        }

        earlyReflectionLine.popSample (0, -1.0f, true);

        for (size_t i = 0; i < lines.size(); ++i)
        {
            float offset = 0.0f;

            if (depth > 0.0f)
            {
                // Each line is shifted by a further eighth of a turn, so the delays do not all
                // stretch together.
                const float lineAngle = (float) i * quarterPi;
                offset = (i % 2 == 0) ? depth * std::sin (phase1 + lineAngle)
                                      : 0.5f * depth * std::sin (phase2 + lineAngle);
            }

            const float delay = juce::jlimit (0.0f, maxDelay, delayLengths[i] + offset);
            outputs[i] = finiteOrZero (lines[i].popSample (0, delay, true));
        }

        float sum = 0.0f;

        for (size_t i = 0; i < lines.size(); ++i)
        {
            auto& filter = loopFilters[i];
            const float o = outputs[i];
            float y = filter.b0 * o + filter.b1 * filter.x1 + filter.a1 * filter.y1;
            filter.x1 = o;
            // Stored before the damping low-pass, so that damping does not enter the shelf's own
            // recursion.
            filter.y1 = y;

            if (filter.dampingCoefficient > 0.001f)
            {
                filter.lowpassState = (1.0f - filter.dampingCoefficient) * y + filter.dampingCoefficient * filter.lowpassState;
                y = filter.lowpassState;
            }

            auto& allpass = inLoopAllpasses[i];
            const float v = allpass.line.popSample (0);
            const float written = y + allpass.coefficient * v;
            allpass.line.pushSample (0, written);
            feedback[i] = v - allpass.coefficient * written;
            sum += feedback[i];
        }

        // Householder mix for eight lines, 2 / 8 of the sum taken from each. It preserves energy:
        // a lone 1 becomes 0.75 in its own line and -0.25 in the other seven, whose squares add up
        // to 1. All feedback values must be known first, hence the separate loops.
        const float householder = 0.25f * sum;

        for (size_t i = 0; i < lines.size(); ++i)
        {
            auto& blocker = dcBlockers[i];
            const float f = feedback[i] - householder;
            const float e = f - blocker.x1 + dcBlockerPole * blocker.y1;
            blocker.x1 = f;
            blocker.y1 = e;

            float u = (i % 2 == 0) ? e + diffused : e - diffused;

            if (! std::isfinite (u))
            {
                // These states are recursive, so a NaN or infinity left in them would come back on
                // every later sample.
                auto& filter = loopFilters[i];
                filter.x1 = filter.y1 = filter.lowpassState = 0.0f;
                blocker = {};
                u = 0.0f;
            }

            lines[i].pushSample (0, juce::jlimit (-feedbackLimit, feedbackLimit, u));
        }

        phase1 += increment1;
        phase2 += increment2;

        // One subtraction is enough because a step is far smaller than a turn; wrapping keeps the
        // float phase precise.
        if (phase1 > twoPi)
            phase1 -= twoPi;

        if (phase2 > twoPi)
            phase2 -= twoPi;

        const float evenSum = (outputs[0] + outputs[2] + outputs[4] + outputs[6]) * outputNormalisation;
        const float oddSum = (outputs[1] + outputs[3] + outputs[5] + outputs[7]) * outputNormalisation;

        const float earlyMid = (earlyLeft + earlyRight) * 0.5f;
        const float earlySide = (earlyLeft - earlyRight) * 0.5f;
        const float lateMid = (oddSum + evenSum) * 0.5f;
        const float lateSide = (oddSum - evenSum) * 0.5f;

        // At width 0 both channels carry the mid signal alone. At width 1 the late part is oddSum
        // on the left and evenSum on the right.
        left[n] = finiteOrZero (earlyReflectionLevel * (earlyMid + w * earlySide) + lateMid + w * lateSide);
        right[n] = finiteOrZero (earlyReflectionLevel * (earlyMid - w * earlySide) + lateMid - w * lateSide);
    }
}
