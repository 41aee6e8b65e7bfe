/*
 * Turns an audio file into a time-ordered list of spectra, each with a dominant frequency, a level
 * and a spectral centroid. analyzeFile sizes the windows, estimates the file's peak as a common
 * reference and reads window after window; a mono window goes straight to the channel analysis,
 * while several channels are analysed one by one or in parallel and merged into one spectrum.
 * Transform engines and work buffers are reused between calls, one set per thread or per parallel
 * slot. Cancellation runs through one shared flag, and a cancelled file gives an empty list. The
 * colour mapping at the end is independent of the analysis.
 */
#include "lumora_engine_bridge/Models/FrequencyAnalyzer.h"

#include "lumora_core/utils/LumoraFormatManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>

namespace
{
constexpr std::uint64_t kMemoryGuardBytes = 536870912ull;    // 512 MiB of estimated spectrogram storage
constexpr std::uint64_t kDetailLimitBytes = 209715200ull;    // 200 MiB: beyond it the level of detail is capped
constexpr int kPeakBlockSamples = 16384;
constexpr int kMaxAnalysisThreads = 8;

// Counts the windows needed to reach the end, rounding up so that the last may run past it. With
// 100000 samples, a window of 4096 and a hop of 1000, the span is 95904, which gives 96 + 1 = 97
// windows; the last starts at 96000 and holds 4000 samples. The total must not be below the window
// size, or the unsigned span wraps, and the hop must not be 0.
std::uint32_t windowCountFor (long long totalSamples, std::uint32_t windowSize, std::uint32_t hop)
{
    const auto span = static_cast<std::uint64_t> (totalSamples - static_cast<long long> (windowSize));
    return static_cast<std::uint32_t> ((span + hop - 1) / hop + 1);
}

/** Estimated bytes of a spectrogram of this many windows: the bins at 4 bytes,
    twice, plus the level-of-detail copies (a factor 1 - 2^-L of them). */
double estimatedStorageBytes (std::uint32_t windowCount, int fftSize)
{
    const auto bins = static_cast<double> (fftSize / 2 + 1);
    const auto windows = static_cast<double> (windowCount);

    // The level is the number of doublings of 128 that the count has reached: 100 windows give 0,
    // 300 give 2, and 4096 or more give 6.
    int level = 6;
    for (int l = 0, limit = 128; l < 6; ++l, limit *= 2)
        if (windowCount < static_cast<std::uint32_t> (limit)) { level = l; break; }

    if (windows * bins * 8.0 > static_cast<double> (kDetailLimitBytes))
        level = std::min (level, 3);

    // Level 3 gives 1 - 1/8 = 0.875, so each bin counts as 4 * 3.75 = 15 bytes; level 0 leaves the
    // plain 8.
    const double factor = level == 0 ? 0.0 : 1.0 - std::pow (2.0, -level);
    return windows * bins * 4.0 * (2.0 + 2.0 * factor);
}

// Rebuilds the set only when the order changes, because the transform engine and the window table
// are costly to make. A new ThreadLocalFFTResources must therefore start with an order that no
// caller uses.
void prepareResources (FrequencyAnalyzer::ThreadLocalFFTResources& resources, int order)
{
    if (resources.order == order)
        return;

    resources.order = order;
    resources.size = 1 << order;
    resources.fft = std::make_unique<juce::dsp::FFT> (order);
    resources.window = std::make_unique<juce::dsp::WindowingFunction<float>> (
        static_cast<size_t> (resources.size), juce::dsp::WindowingFunction<float>::hann, true);
    // JUCE's frequency-only transform works in place and needs room for twice the transform size.
    // The accumulator holds just the bins from 0 Hz up to half the sample rate.
    resources.work.assign (static_cast<size_t> (resources.size) * 2, 0.0f);
    resources.accumulator.assign (static_cast<size_t> (resources.size / 2 + 1), 0.0f);
}

// Gives the calling thread its own set. The next call on the same thread reuses the buffers, so
// the reference must not be kept across calls or passed to another thread.
FrequencyAnalyzer::ThreadLocalFFTResources& resourcesFor (int order)
{
    thread_local FrequencyAnalyzer::ThreadLocalFFTResources resources;
    prepareResources (resources, order);
    return resources;
}

float finiteOrZero (double value)
{
    return std::isfinite (value) ? static_cast<float> (value) : 0.0f;
}
} // namespace

// The shift is limited to 0..30 to stay defined for any order. fftOrder keeps the value as given,
// and the analysis methods refuse it outside 1..20.
FrequencyAnalyzer::FrequencyAnalyzer (int order, int hop)
    : fftOrder (order), fftSize (1 << juce::jlimit (0, 30, order)), hopSize (hop)
{
}

// Chooses the window length, the hop and the number of windows for a file. The hop starts from the
// target time, may widen for long files and doubles further if the estimated storage is too large,
// but it never exceeds the window, so no samples are skipped between windows.
FrequencyAnalyzer::WindowingParameters FrequencyAnalyzer::calculateWindowingParameters (long long totalSamples, double sampleRate,
                                                                                         int fft, double targetSeconds, bool)
{
    // Written as a negated comparison so that a NaN sample rate is refused too.
    if (! (sampleRate > 0.0) || fft < 1)
        return {};

    auto t = targetSeconds;
    // Low sample rates shorten the target time in proportion, down to 5 ms: 0.025 s at 8000 Hz
    // would become 0.0045 s and is held at 0.005 s.
    if (sampleRate < 16000.0)
        t = std::max (t * sampleRate / 44100.0, 0.005);

    const auto baseHop = static_cast<std::uint32_t> (std::max (1LL, std::llround (sampleRate * t)));
    // At 48000 Hz and 0.025 s the base hop is 1200; with a 2048-point transform the window is 4096
    // samples.
    const auto windowSize = std::max (static_cast<std::uint32_t> (2 * fft), baseHop);
    const auto total = std::max (0LL, totalSamples);

    // A file that fits into one window is read whole, with a hop of 0. An empty file gets a window
    // size of 0, which analyzeFile refuses.
    if (total <= static_cast<long long> (windowSize))
        return { static_cast<std::uint32_t> (total), 0, 1 };

    auto u = std::max (t, 0.005);
    const double duration = static_cast<double> (total) / sampleRate;
    if (duration >= 300.0)
        u = 0.02;
    else if (duration > 60.0)
        u = u + (duration - 60.0) / 240.0 * (0.02 - u);

    const auto coarseHop = static_cast<std::uint32_t> (std::max (1LL, std::llround (sampleRate * u)));
    // The base hop is the lower bound, so the duration rule can only widen the hop. For 300
    // seconds at 48000 Hz the coarse hop is 960: a target of 0.01 s (480) rises to 960, while
    // 0.025 s stays at 1200.
    auto hop = std::max (baseHop, std::min (coarseHop, windowSize));
    auto count = windowCountFor (total, windowSize, hop);

    if (hop < static_cast<std::uint32_t> (2 * fft))
    {
        // With 2048 points a large file counts 1025 * 15 = 15375 bytes per window, so the hop
        // doubles when there are more than 34918 windows. The loop also ends once the hop equals
        // the window, even if the estimate is still above the guard.
        while (estimatedStorageBytes (count, fft) > static_cast<double> (kMemoryGuardBytes) && hop < windowSize)
        {
            hop = std::max (1u, std::min (hop * 2, windowSize));
            count = windowCountFor (total, windowSize, hop);
        }
    }

    return { windowSize, hop, count };
}

// The standard A-weighting curve in decibels; the added 2.00 brings 1 kHz to about 0 dB. At 0 Hz
// the ratio is 0 and has no logarithm, so the result is NaN and callers must test for it.
double FrequencyAnalyzer::aWeightingDb (double f) noexcept
{
    const double f2 = f * f;
    const double r = (12194.0 * 12194.0 * f2 * f2)
                   / ((f2 + 20.6 * 20.6) * std::sqrt ((f2 + 107.7 * 107.7) * (f2 + 737.9 * 737.9)) * (f2 + 12194.0 * 12194.0));
    if (! (r > 0.0))
        return std::nan ("");
    return 20.0 * std::log10 (r) + 2.00;
}

FrequencyAnalyzer::FrequencyData FrequencyAnalyzer::analyzeBufferWithFFTSize (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                                                              int channel, int order, float referenceLevel,
                                                                              std::function<bool()> shouldCancel) const
{
    // Checked before the resources are fetched, since the order sets how much they allocate.
    if (order < 1 || order > 20)
        return {};
    return analyzeChannel (buffer, sampleRate, channel, order, referenceLevel, shouldCancel, resourcesFor (order));
}

// Averages the magnitude spectra of overlapping segments of one channel, then derives the summary
// values from the average. It writes only to the given resource set, so parallel calls need a set
// each. Invalid input and cancellation both give a default result.
FrequencyAnalyzer::FrequencyData FrequencyAnalyzer::analyzeChannel (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                                                    int channel, int order, float referenceLevel,
                                                                    const std::function<bool()>& shouldCancel,
                                                                    ThreadLocalFFTResources& res) const
{
    const int n = buffer.getNumSamples();
    if (n <= 0 || buffer.getNumChannels() <= 0 || ! (sampleRate > 0.0) || channel < 0 || channel >= buffer.getNumChannels()
        || order < 1 || order > 20)
        return {};

    prepareResources (res, order);
    const int size = res.size;
    const int half = size / 2;
    std::fill (res.accumulator.begin(), res.accumulator.end(), 0.0f);

    const int hop = std::max (1, size / 4);
    // Segments overlap by three quarters: 4096 samples with a size of 2048 give a hop of 512 and
    // (4096 - 2048) / 512 + 1 = 5 segments. A shorter buffer gives one segment, padded with zeros.
    const int segments = n > size ? (n - size) / hop + 1 : 1;

    float reference = referenceLevel;
    // A positive level from the caller wins, which keeps the windows of one file comparable.
    // Otherwise it is 1 or this channel's own peak, with a floor that stops silence from being
    // blown up.
    if (! (reference > 0.0f))
    {
        if (magnitudeNormalization == 1)
            reference = 1.0f;
        else
            reference = std::max (0.001f, buffer.getMagnitude (channel, 0, n));
    }

    // The normalised Hann window gives a sine of amplitude 1 a peak of about size / 2, so this
    // scale puts a sine as loud as the reference near 1.
    const double scale = 1.0 / (static_cast<double> (size) * 0.5 * std::max (static_cast<double> (reference), 0.001));
    const float* data = buffer.getReadPointer (channel);
    double weightTotal = 0.0;

    for (int i = 0; i < segments; ++i)
    {
        if (i != 0 && i % 8 == 0 && shouldCancel && shouldCancel())
            return {};

        const int start = i * hop;
        const int length = std::min (n, start + size) - start;
        // This can only happen when the whole buffer is shorter than half a transform. The bins
        // then stay at zero and no dominant frequency is found.
        if (length < half)
            continue;

        std::fill (res.work.begin(), res.work.end(), 0.0f);
        std::copy (data + start, data + start + length, res.work.begin());
        res.window->multiplyWithWindowingTable (res.work.data(), static_cast<size_t> (size));
        res.fft->performFrequencyOnlyForwardTransform (res.work.data(), true);

        // A partly filled segment counts by its share of real samples, and the division after the
        // loop takes the total weight out again. A single segment of 1536 samples in 2048 is
        // scaled by 0.75 and later divided by 0.75.
        const double weight = static_cast<double> (length) / size;
        const auto gain = static_cast<float> (scale * weight);
        for (int k = 0; k <= half; ++k)
            res.accumulator[(size_t) k] += res.work[(size_t) k] * gain;
        weightTotal += weight;
    }

    if (weightTotal > 0.0)
        for (auto& v : res.accumulator)
            v = static_cast<float> (v / weightTotal);

    if (frequencyWeighting == 1)
    {
        // Starts at bin 1 because the weighting has no value at 0 Hz; bin 0 keeps its magnitude.
        for (int k = 1; k <= half; ++k)
        {
            const auto db = aWeightingDb (sampleRate * k / size);
            if (std::isfinite (db))
                res.accumulator[(size_t) k] *= static_cast<float> (std::pow (10.0, db / 20.0));
        }
    }

    FrequencyData result;
    int dominant = 0;
    float dominantMagnitude = 0.0f;
    if (size >= 4)
    {
        // The 0 Hz bin and the top bin take no part. The strict comparison lets the lowest of
        // equal bins win, and silence leaves the index at 0, which mergeChannels reads as a
        // channel without content.
        for (int k = 1; k < half; ++k)
        {
            if (res.accumulator[(size_t) k] > dominantMagnitude)
            {
                dominant = k;
                dominantMagnitude = res.accumulator[(size_t) k];
            }
        }
    }

    double weightedSum = 0.0, magnitudeSum = 0.0;
    for (int k = 1; k < half; ++k)
    {
        // The centroid is the mean bin frequency weighted by magnitude: equal magnitudes at 100
        // and 300 Hz give 200 Hz.
        weightedSum += sampleRate * k / size * res.accumulator[(size_t) k];
        magnitudeSum += res.accumulator[(size_t) k];
    }

    result.dominantFrequency = finiteOrZero (sampleRate * dominant / size);
    // Only this summary level is limited to 0..1; the bins below are stored unclamped.
    result.magnitude = juce::jlimit (0.0f, 1.0f, dominantMagnitude);
    result.spectralCentroid = magnitudeSum > 0.0 ? finiteOrZero (weightedSum / magnitudeSum) : 0.0f;
    result.frequencyBins.assign (res.accumulator.begin(), res.accumulator.end());
    return result;
}

// Estimates the file's peak from a sample of its blocks instead of reading all of them. The result
// is at least 0.001, except that a cancelled scan returns 0, so the caller has to check for
// cancellation before using it.
float FrequencyAnalyzer::estimatePeak (juce::AudioFormatReader& reader, const std::function<bool()>& cancelCheck) const
{
    const auto total = reader.lengthInSamples;
    const auto channels = static_cast<int> (reader.numChannels);
    const double duration = static_cast<double> (total) / reader.sampleRate;
    const int stride = duration < 30.0 ? 5 : (duration < 120.0 ? 10 : 15);

    juce::AudioBuffer<float> block (channels, kPeakBlockSamples);
    float estimate = 0.0f;

    auto scan = [&] (juce::int64 start, int count)
    {
        // A block that cannot be read leaves the estimate as it was.
        if (! reader.read (&block, 0, count, start, true, true))
            return;
        for (int ch = 0; ch < channels; ++ch)
            estimate = std::max (estimate, std::max (0.001f, block.getMagnitude (ch, 0, count)));
    };

    const auto numBlocks = (total + kPeakBlockSamples - 1) / kPeakBlockSamples;
    bool reachedEnd = true;

    for (juce::int64 b = 0; b < numBlocks; ++b)
    {
        if (b % 16 == 0 && cancelCheck())
            return 0.0f;

        const auto start = b * kPeakBlockSamples;
        // The first tenth, the middle tenth, the last tenth and the final block are read in full;
        // elsewhere only every fifth, tenth or fifteenth block is, depending on the duration.
        const bool wanted = start < total / 10 || (start >= total * 45 / 100 && start < total * 55 / 100)
                         || start >= total * 90 / 100 || b % stride == 0 || b == numBlocks - 1;
        if (wanted)
            scan (start, static_cast<int> (std::min<juce::int64> (kPeakBlockSamples, total - start)));

        // Near full scale a louder block could change the reference only a little, so the scan
        // stops here; the file's end is still looked at below.
        if (estimate > 0.95f)
        {
            reachedEnd = b == numBlocks - 1;
            break;
        }
    }

    if (! reachedEnd && total > kPeakBlockSamples)
        scan (total - kPeakBlockSamples, kPeakBlockSamples);

    return std::max (estimate, 0.001f);
}

// Analyses each channel of one window and combines them into a single spectrum. The slots belong
// to the caller and outlive the window, so the transform sets are built once per file.
FrequencyAnalyzer::FrequencyData FrequencyAnalyzer::mergeChannels (const juce::AudioBuffer<float>& buffer, double sampleRate,
                                                                   float reference, int maxThreads,
                                                                   const std::function<bool()>& cancelCheck,
                                                                   const std::function<bool()>& flagOnly,
                                                                   std::vector<ThreadLocalFFTResources>& slots) const
{
    const int channels = buffer.getNumChannels();
    std::vector<FrequencyData> perChannel ((size_t) channels);

    if (maxThreads < 2)
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            if (flagOnly())
                return {};
            perChannel[(size_t) ch] = analyzeBufferWithFFTSize (buffer, sampleRate, ch, fftOrder, reference, flagOnly);
        }
    }
    else
    {
        // Each task of a batch works with the transform set of its slot: a task
        // thread lives for one window only, and building a transform engine and
        // window table per thread would cost more than the transforms.
        const int batch = std::min ({ channels, maxThreads, kMaxAnalysisThreads });
        // Resized before any task starts, because the tasks hold references to its elements and
        // growth would move them.
        if (slots.size() < static_cast<size_t> (batch))
            slots.resize (static_cast<size_t> (batch));

        // Ten channels with four threads run as channels 0-3, 4-7 and 8-9. A slot is reused only
        // after its batch has been collected.
        for (int first = 0; first < channels; first += batch)
        {
            if (flagOnly())
                return {};

            // The batch's last channel runs on this thread, which would only
            // wait otherwise: one thread fewer to start per window.
            std::vector<std::future<FrequencyData>> tasks;
            const int last = std::min (channels, first + batch);
            for (int ch = first; ch < last - 1; ++ch)
                tasks.push_back (std::async (std::launch::async, [this, &buffer, sampleRate, ch, reference, &flagOnly,
                                                                  &slot = slots[(size_t) (ch - first)]]
                                             { return analyzeChannel (buffer, sampleRate, ch, fftOrder, reference, flagOnly, slot); }));

            perChannel[(size_t) (last - 1)] = analyzeChannel (buffer, sampleRate, last - 1, fftOrder, reference, flagOnly,
                                                              slots[(size_t) (last - 1 - first)]);
            // get() waits for the task and passes on its exception. The futures of std::async also
            // wait when destroyed, so no task outlives the buffer and slots it refers to.
            for (int ch = first; ch < last - 1; ++ch)
                perChannel[(size_t) ch] = tasks[(size_t) (ch - first)].get();
        }
    }

    double weightSum = 0.0, weightSquares = 0.0, frequencySum = 0.0, centroidSum = 0.0;
    int counted = 0;
    for (const auto& d : perChannel)
    {
        // Silent channels are left out, so they do not pull the averages down.
        if (! (d.dominantFrequency > 0.0f))
            continue;
        const double w = d.magnitude;
        weightSum += w;
        weightSquares += w * w;
        frequencySum += w * d.dominantFrequency;
        centroidSum += w * d.spectralCentroid;
        ++counted;
    }

    // If no channel has content, the first one is analysed again, so the window still gets a
    // spectrum of the usual size.
    if (counted == 0 || ! (weightSum > 0.0))
        return analyzeBufferWithFFTSize (buffer, sampleRate, 0, fftOrder, reference, cancelCheck);

    FrequencyData merged;
    // Louder channels count for more: 100 Hz at level 0.8 and 200 Hz at 0.2 give 120 Hz. The
    // merged level is the root mean square, here sqrt(0.68 / 2), about 0.58.
    merged.dominantFrequency = static_cast<float> (frequencySum / weightSum);
    merged.spectralCentroid = static_cast<float> (centroidSum / weightSum);
    merged.magnitude = static_cast<float> (std::sqrt (weightSquares / counted));

    std::vector<double> squares;
    size_t binCount = 0;
    int added = 0;
    for (const auto& d : perChannel)
    {
        if (! (d.dominantFrequency > 0.0f))
            continue;
        // The first channel with content sets the bin count; a channel with another count is left
        // out of the bin average.
        if (added == 0 && binCount == 0)
        {
            binCount = d.frequencyBins.size();
            squares.assign (binCount, 0.0);
        }
        if (d.frequencyBins.size() != binCount)
            continue;
        if (cancelCheck())
            return {};
        for (size_t k = 0; k < binCount; ++k)
            squares[k] += static_cast<double> (d.frequencyBins[k]) * d.frequencyBins[k];
        ++added;
    }

    merged.frequencyBins.resize (binCount);
    for (size_t k = 0; k < binCount; ++k)
        merged.frequencyBins[k] = added > 0 ? static_cast<float> (std::sqrt (squares[k] / added)) : 0.0f;
    return merged;
}

std::vector<FrequencyAnalyzer::FrequencyData> FrequencyAnalyzer::analyzeFile (const juce::File& file, double targetSeconds,
                                                                              std::function<bool()> shouldCancel, int maxThreads,
                                                                              juce::AudioFormatReader* reader) const
{
    // One flag for this call and every task it starts: the tasks only read it,
    // and only this thread sets it, through the full check.
    auto cancelled = std::make_shared<std::atomic<bool>> (false);
    // Once set, the flag stays set. The thread-exit test concerns the calling thread, so a task
    // started with std::async would not notice this thread's stop and must read the flag instead.
    // shouldCancel is held by reference, so this function must not outlive the call.
    const std::function<bool()> cancelCheck = [cancelled, &shouldCancel]
    {
        if (cancelled->load (std::memory_order_acquire))
            return true;
        if ((shouldCancel && shouldCancel()) || juce::Thread::currentThreadShouldExit())
        {
            cancelled->store (true, std::memory_order_release);
            return true;
        }
        return false;
    };
    const std::function<bool()> flagOnly = [cancelled] { return cancelled->load (std::memory_order_acquire); };

    if (cancelCheck())
        return {};

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return {};

    // A reader passed in stays the caller's; one made here is released when the method returns.
    std::unique_ptr<juce::AudioFormatReader> ownReader;
    if (reader == nullptr)
    {
        ownReader = lumora::LumoraFormatManager::createReaderFor (file);
        reader = ownReader.get();
    }

    if (reader == nullptr || ! (reader->sampleRate > 0.0) || reader->lengthInSamples < 1 || reader->numChannels < 1)
        return {};

    const auto total = reader->lengthInSamples;
    const auto params = calculateWindowingParameters (total, reader->sampleRate, fftSize, targetSeconds);
    if (params.windowSize < 1 || params.windowCount < 1)
        return {};

    std::vector<FrequencyData> results;
    results.reserve (params.windowCount);
    const auto channels = static_cast<int> (reader->numChannels);
    juce::AudioBuffer<float> window (channels, static_cast<int> (params.windowSize));
    std::vector<ThreadLocalFFTResources> slots;

    // One reference for the whole file keeps quiet passages quiet; with a peak per window, each
    // would be scaled up to the same level.
    const float reference = magnitudeNormalization == 1 ? 1.0f : estimatePeak (*reader, cancelCheck);
    if (cancelled->load())
        return {};

    for (std::uint32_t i = 0; i < params.windowCount; ++i)
    {
        if (cancelCheck())
            return {};

        const auto start = static_cast<juce::int64> (i) * params.hopSamples;
        if (start >= total)
            break;

        // The last window may be only partly filled, and the analysis reads its full length, so
        // the rest must be silence and not samples of the previous window.
        window.clear();
        const auto count = static_cast<int> (std::min<juce::int64> (params.windowSize, total - start));
        // A window that cannot be read adds no entry, so the list can be shorter than the window
        // count and an index need not match a window's start time.
        if (! reader->read (&window, 0, count, start, true, true))
            continue;

        if (cancelCheck())
            return {};

        if (channels == 1)
            results.push_back (analyzeBufferWithFFTSize (window, reader->sampleRate, 0, fftOrder, reference, flagOnly));
        else
            results.push_back (mergeChannels (window, reader->sampleRate, reference, maxThreads, cancelCheck, flagOnly, slots));
    }

    // A cancellation found at any check point gives no result, also when it
    // was found while the last window was merged.
    if (cancelled->load())
        return {};

    return results;
}

// Maps a frequency position and a level, both limited to 0..1, to an opaque colour of the chosen
// mode. It uses no state of the analyser.
juce::Colour FrequencyAnalyzer::getColorForModePosition (int mode, float position, float intensity)
{
    const auto p = juce::jlimit (0.0f, 1.0f, position);
    const auto i = juce::jlimit (0.0f, 1.0f, intensity);
    const auto hsb = [] (float h, float s, float b) { return juce::Colour::fromHSV (h, s, b, 1.0f); };
    const auto byte = [] (float x) { return x <= 0.0f ? juce::uint8 { 0 } : x >= 1.0f ? juce::uint8 { 255 } : (juce::uint8) juce::roundToInt (255.0f * x); };

    // The values are the stored settings of the waveform colour modes (Standard .. GoHawksThrowback).
    switch (mode)
    {
        case 0: // Standard: low frequencies red, high ones violet; brightness follows the level.
            return hsb (1.0f - p, 1.0f, i);
        case 1: // Rainbow: the same hues with a brightness floor, so quiet bands stay visible.
            // At level 0 the brightness is 0.9 * 0.8 = 0.72.
            return hsb (1.0f - p, 1.0f, (0.9f + 0.1f * i) * juce::jlimit (0.8f, 1.0f, 1.5f * i));
        case 2: // Dark: a grey that rises with frequency and level, never below 0.4.
        {
            // The level counts as at least 0.3 inside the power, so frequency still shows in quiet
            // parts.
            const auto v = juce::jlimit (0.4f, 1.0f, 1.3f * (0.85f + 0.15f * i) * std::pow (p * juce::jmax (i, 0.3f), 0.6f));
            const auto grey = byte (v);
            return juce::Colour (grey, grey, grey);
        }
        case 3: // Heat: black through red and orange to a pale yellow.
        {
            // Position counts for 60 percent and level for 40. Red grows up to q = 0.5, green
            // reaches 0.5 at q = 0.75, and the last quarter adds the rest of the green and 0.8 of
            // blue.
            const auto q = juce::jlimit (0.0f, 1.0f, 0.6f * p + 0.4f * i);
            float r = 1.0f, g = 0.0f, b = 0.0f;
            if (q < 0.25f)
                r = 2.0f * q;
            else if (q < 0.5f)
                r = 0.5f + 2.0f * (q - 0.25f);
            else if (q < 0.75f)
                g = 2.0f * (q - 0.5f);
            else
            {
                const auto t = 4.0f * (q - 0.75f);
                g = 0.5f + 0.5f * t;
                b = 0.8f * t;
            }
            return juce::Colour (byte (r), byte (g), byte (b));
        }
        case 4: // Neon
            // The hue runs from magenta at the low end to blue at the high end.
            return hsb (0.85f - 0.25f * p, 0.8f + 0.2f * i, juce::jlimit (0.7f, 1.0f, 0.7f + 0.3f * p + 0.3f * i));
        case 5: // Vintage
            // The hue stays between orange and yellow, with limited saturation for a muted look.
            return hsb (0.08f + 0.08f * p, juce::jlimit (0.4f, 0.8f, 0.5f + 0.3f * i), juce::jlimit (0.5f, 1.0f, 0.5f + 0.4f * p + 0.3f * i));
        case 6: // GoHawks: navy into green, then towards grey in the highs.
        {
            const juce::Colour navy (0xff002244), green (0xff69be28), grey (0xffa5acaf);
            juce::Colour c;
            if (p < 0.2f)
                c = navy.interpolatedWith (green, (p / 0.2f) * 0.7f);
            else if (p < 0.7f)
            {
                const auto t = 2.0f * (p - 0.2f);
                // Positions from 0.2 to 0.45 are plain green; above that a little grey is mixed
                // in, up to 15 percent.
                c = t <= 0.5f ? green : green.interpolatedWith (grey, (t - 0.5f) * 0.3f);
            }
            else
                c = green.interpolatedWith (grey, 0.3f + 0.7f * ((p - 0.7f) / 0.3f));
            // The level scales the brightness from 0.9 to 1.2.
            return c.withMultipliedBrightness (juce::jlimit (0.8f, 1.2f, 0.9f + 0.3f * i));
        }
        case 7: // GoHawksThrowback: blue, green, grey and a darker grey.
        {
            const juce::Colour blue (0xff003087), green (0xff00843d), grey (0xffa2aaad), darkGrey (0xff8d9093);
            juce::Colour c;
            if (p < 0.4f)
                c = blue.interpolatedWith (green, p / 0.4f).withMultipliedSaturation (1.2f);
            else if (p < 0.7f)
                c = green.interpolatedWith (grey, (p - 0.4f) / 0.3f).withMultipliedSaturation (1.3f);
            else
            {
                // Runs from 0 to 1 over the top range, raising the brightness factor from 1.1 to
                // 1.3 while the grey darkens.
                const auto d = (p - 0.7f) / 0.3f;
                c = grey.interpolatedWith (darkGrey, d).withMultipliedBrightness (1.1f + 0.2f * d);
            }
            return c.withMultipliedBrightness (juce::jlimit (0.9f, 1.3f, 1.0f + 0.3f * i));
        }
        default:
            // An unknown mode gives one fixed colour, whatever the position and level.
            return juce::Colours::lightblue;
    }
}
