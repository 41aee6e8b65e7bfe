#include "lumora_core/dsp/StreamingLimiter.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace lumora
{
namespace
{
constexpr double attackSeconds = 0.0001;
constexpr double releaseSeconds = 0.05;
constexpr int maxLookaheadSamples = 1 << 22;

inline float finiteOrZero (float x) noexcept
{
    return std::isfinite (x) ? x : 0.0f;
}

bool allFinite (const float* const* channels, int numChannels, int numSamples) noexcept
{
    for (int ch = 0; ch < numChannels; ++ch)
    {
        const float* data = channels[ch];
        bool finite = true;

        for (int i = 0; i < numSamples; ++i)
            finite &= std::isfinite (data[i]);

        if (! finite)
            return false;
    }

    return true;
}
} // namespace

//==============================================================================
void StreamingLimiter::PeakWindow::prepare (int length)
{
    windowLength = std::max (1, length);
    values.assign ((size_t) windowLength, 0.0f);
    suffix.assign ((size_t) windowLength, 0.0f);
    clear();
}

void StreamingLimiter::PeakWindow::clear() noexcept
{
    std::fill (values.begin(), values.end(), 0.0f);
    std::fill (suffix.begin(), suffix.end(), 0.0f);
    prefix = 0.0f;
    position = 0;
}

inline void StreamingLimiter::PeakWindow::push (float peak) noexcept
{
    values[(size_t) position] = peak;
    prefix = position == 0 ? peak : std::max (prefix, peak);

    if (++position == windowLength)
    {
        // The block is complete: its suffix maxima serve the next block's windows.
        float largest = 0.0f;

        for (int j = windowLength; --j >= 0;)
        {
            largest = std::max (largest, values[(size_t) j]);
            suffix[(size_t) j] = largest;
        }

        position = 0;
    }
}

inline float StreamingLimiter::PeakWindow::maximum() const noexcept
{
    // Right after a block completes the window is that block; otherwise it is the
    // current block so far and the previous block from `position` on.
    return position == 0 ? prefix : std::max (prefix, suffix[(size_t) position]);
}

void StreamingLimiter::PeakWindow::prepareDrain (int count) noexcept
{
    const int n = std::min (std::max (count, 0), windowLength);
    const int newest = position == 0 ? windowLength - 1 : position - 1;
    float largest = 0.0f;

    // Newest first: suffix[t] covers peaks t .. n - 1 of the newest n, oldest first.
    for (int t = n; --t >= 0;)
    {
        int index = newest - (n - 1 - t);

        if (index < 0)
            index += windowLength;

        largest = std::max (largest, values[(size_t) index]);
        suffix[(size_t) t] = largest;
    }
}

//==============================================================================
void StreamingLimiter::prepare (double newSampleRate, int channels, double lookaheadMs, double)
{
    sampleRate = newSampleRate;
    numChannels = channels;

    const double exact = std::round (newSampleRate * (lookaheadMs * 0.001));
    lookaheadSamples = (exact >= 2.0) ? (int) std::min (exact, (double) maxLookaheadSamples) : 1;

    ceiling = defaultCeiling;
    attackCoeff = 1.0 - std::exp (-1.0 / (newSampleRate * attackSeconds));
    releaseCoeff = 1.0 - std::exp (-1.0 / (newSampleRate * releaseSeconds));
    gain = 1.0;

    const int storedChannels = std::max (0, numChannels);

    if (delay.getNumChannels() != storedChannels || delay.getNumSamples() != lookaheadSamples + 1)
        delay.setSize (storedChannels, lookaheadSamples + 1);

    delay.clear();

    // The window holds the peaks of the held samples plus the one being emitted.
    peakQueue.prepare (lookaheadSamples + 1);

    cleanChunk.setSize (storedChannels, sanitiseChunk);
    cleanPointers.resize ((size_t) storedChannels);

    for (int ch = 0; ch < storedChannels; ++ch)
        cleanPointers[(size_t) ch] = cleanChunk.getReadPointer (ch);

    writeCount = 0;
    writeIndex = 0;
    filled = 0;
    dirtyChannels = 0;
    silentRun = 0;
    blockTruePeak = 0.0f;
    prepared = true;
}

void StreamingLimiter::reset() noexcept
{
    if (! prepared)
        return;

    gain = 1.0;
    delay.clear();
    peakQueue.clear();
    writeCount = 0;
    writeIndex = 0;
    filled = 0;
    dirtyChannels = 0;
    silentRun = 0;
    blockTruePeak = 0.0f;
}

void StreamingLimiter::setCeiling (float newCeiling) noexcept
{
    if (newCeiling > 0.0f && std::isfinite (newCeiling))
        ceiling = newCeiling;
}

void StreamingLimiter::setReleaseTime (double seconds) noexcept
{
    if (sampleRate > 0.0 && seconds > 0.0 && std::isfinite (seconds))
        releaseCoeff = 1.0 - std::exp (-1.0 / (sampleRate * seconds));
}

void StreamingLimiter::primeWithSilence() noexcept
{
    if (! prepared)
        return;

    const int delayLength = lookaheadSamples + 1;
    float* const* held = delay.getArrayOfWritePointers();

    while (filled < lookaheadSamples)
    {
        for (int ch = 0; ch < dirtyChannels; ++ch)
            held[ch][writeIndex] = 0.0f;

        peakQueue.push (0.0f);
        ++writeCount;
        writeIndex = (writeIndex + 1 == delayLength) ? 0 : writeIndex + 1;
        followWindow();
        ++filled;
    }
}

float StreamingLimiter::measureBlockTruePeakDb (const float* const* input, int numInputChannels, int numSamples)
{
    auto& detector = *truePeakDetector;
    const int channels = std::min (detector.getNumChannels(), numInputChannels);

    if (allFinite (input, channels, numSamples))
    {
        detector.processBlock (input, numInputChannels, numSamples);
        return (float) detector.getLastBlockPeakDb();
    }

    // Measure a clean copy, chunk by chunk; the block's peak is the largest chunk reading.
    const int cleanChannels = std::min (channels, cleanChunk.getNumChannels());
    double largest = -std::numeric_limits<double>::infinity();

    for (int start = 0; start < numSamples; start += sanitiseChunk)
    {
        const int length = std::min (sanitiseChunk, numSamples - start);

        for (int ch = 0; ch < cleanChannels; ++ch)
        {
            const float* source = input[ch] + start;
            float* clean = cleanChunk.getWritePointer (ch);

            for (int i = 0; i < length; ++i)
                clean[i] = finiteOrZero (source[i]);
        }

        detector.processBlock (cleanPointers.data(), cleanChannels, length);
        largest = std::max (largest, detector.getLastBlockPeakDb());
    }

    return (float) largest;
}

inline float StreamingLimiter::targetFor (float peak) const noexcept
{
    return peak > ceiling ? ceiling / peak : 1.0f;
}

inline void StreamingLimiter::followWindow() noexcept
{
    const float target = targetFor (std::max (peakQueue.maximum(), blockTruePeak));
    gain += ((double) target - gain) * (target < gain ? attackCoeff : releaseCoeff);
}

inline void StreamingLimiter::emit (float* const* output, int numOutputChannels, int outputIndex, int delayIndex) noexcept
{
    const int channels = std::min (numChannels, numOutputChannels);
    const float* const* held = delay.getArrayOfReadPointers();

    for (int ch = 0; ch < channels; ++ch)
    {
        const float y = (float) ((double) held[ch][delayIndex] * gain);
        output[ch][outputIndex] = juce::jlimit (-ceiling, ceiling, y);
    }
}

int StreamingLimiter::process (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int outputStart)
{
    return process (input.getArrayOfReadPointers(), input.getNumChannels(), input.getNumSamples(),
                    output.getArrayOfWritePointers(), output.getNumChannels(), outputStart);
}

int StreamingLimiter::process (const float* const* in, int numInputChannels, int numSamples,
                               float* const* out, int numOutputChannels, int outputStart)
{
    if (! prepared || numSamples < 1)
        return 0;

    if (truePeakDetector != nullptr)
    {
        const float reading = numInputChannels >= 1 ? measureBlockTruePeakDb (in, numInputChannels, numSamples)
                                                    : (float) truePeakDetector->getLastBlockPeakDb();
        blockTruePeak = reading > -200.0f ? std::pow (10.0f, 0.05f * reading) : 0.0f;
    }

    const int inputChannels = std::max (0, std::min (numChannels, numInputChannels));
    const int delayLength = lookaheadSamples + 1;
    int emitted = 0;

    // Channels past the input's are written as silence only until the delay holds
    // nothing else in them, so a narrow block costs its own width.
    const int writtenChannels = std::max (inputChannels, dirtyChannels);
    const int emittedChannels = std::min (numChannels, numOutputChannels);
    float* const* held = delay.getArrayOfWritePointers();

    // The loop works on local copies of the settings and the gain (the sample
    // stores could otherwise alias them), with the steps of followWindow and emit.
    const float limit = ceiling;
    const float truePeak = blockTruePeak;
    const double attack = attackCoeff;
    const double release = releaseCoeff;
    double g = gain;
    int index = writeIndex;
    int heldCount = filled;

    // Stereo in, held and out, the common case, runs with the channel counts
    // fixed at compile time, so that the channel pointers stay in registers.
    const auto run = [&] (auto inputs, auto written, auto emittedOnes)
    {
        const int inputCount = inputs;
        const int writtenCount = written;
        const int emittedCount = emittedOnes;

        for (int s = 0; s < numSamples; ++s)
        {
            float peak = 0.0f;

            for (int ch = 0; ch < inputCount; ++ch)
            {
                const float x = finiteOrZero (in[ch][s]);
                peak = std::max (peak, std::abs (x));
                held[ch][index] = x;
            }

            for (int ch = inputCount; ch < writtenCount; ++ch)
                held[ch][index] = 0.0f;

            peakQueue.push (peak);
            ++writeCount;
            index = (index + 1 == delayLength) ? 0 : index + 1;

            // The gain follows the look-ahead from the first sample on, also while the
            // delay first fills: the first samples out meet a gain already lowered for
            // the peaks they precede, as any later sample does, instead of the clip.
            const float windowPeak = std::max (peakQueue.maximum(), truePeak);
            const float target = windowPeak > limit ? limit / windowPeak : 1.0f;
            g += ((double) target - g) * (target < g ? attack : release);

            if (heldCount < lookaheadSamples)
            {
                ++heldCount;
                continue;
            }

            // The sample written lookaheadSamples before the current one sits where the
            // next write goes: the oldest slot of the ring.
            const int outputIndex = outputStart + emitted;

            for (int ch = 0; ch < emittedCount; ++ch)
            {
                // jlimit (-limit, limit, y), without its range assertion per sample.
                const float y = (float) ((double) held[ch][index] * g);
                out[ch][outputIndex] = y < -limit ? -limit : (limit < y ? limit : y);
            }

            ++emitted;
        }
    };

    if (inputChannels == 2 && writtenChannels == 2 && emittedChannels == 2)
    {
        using Two = std::integral_constant<int, 2>;
        run (Two(), Two(), Two());
    }
    else
    {
        run (inputChannels, writtenChannels, emittedChannels);
    }

    gain = g;
    writeIndex = index;
    filled = heldCount;

    // Once the channels from silentFrom on have taken zeros for a whole delay
    // length, they hold nothing else.
    if (inputChannels >= dirtyChannels)
    {
        dirtyChannels = inputChannels;
        silentRun = 0;
    }
    else
    {
        silentFrom = silentRun > 0 ? std::max (silentFrom, inputChannels) : inputChannels;
        silentRun = std::min (silentRun + numSamples, delayLength);

        if (silentRun == delayLength)
        {
            dirtyChannels = silentFrom;
            silentRun = 0;
        }
    }

    return emitted;
}

int StreamingLimiter::flush (juce::AudioBuffer<float>& output, int outputStart)
{
    if (! prepared || filled < 1)
        return 0;

    const int delayLength = lookaheadSamples + 1;
    int written = 0;

    // The window shrinks from the held samples to the last one as they leave.
    peakQueue.prepareDrain (filled);

    while (filled > 0)
    {
        const float target = targetFor (std::max (peakQueue.drainMaximum (written), blockTruePeak));
        gain += ((double) target - gain) * (target < gain ? attackCoeff : releaseCoeff);
        emit (output.getArrayOfWritePointers(), output.getNumChannels(), outputStart + written,
              (int) ((writeCount - filled) % delayLength));
        --filled;
        ++written;
    }

    // Nothing is held any more: a stream that goes on starts from an empty window.
    peakQueue.clear();
    return written;
}
} // namespace lumora
