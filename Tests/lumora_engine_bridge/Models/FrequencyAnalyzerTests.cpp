/*
 * Feeds the analyzer generated samples and compares its windows with values that can be worked out
 * beforehand. Most file tests go through analyse, which wraps a buffer in an in-memory reader and
 * passes it along with a dummy file. The other tests call the windowing rule, the weighting curve
 * or the single-buffer analysis directly. Where two runs are compared, the results are first
 * checked for not being empty, as a loop over no windows would pass.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_engine_bridge/Models/FrequencyAnalyzer.h"

#include <atomic>
#include <cmath>
#include <functional>

namespace
{
using Data = FrequencyAnalyzer::FrequencyData;

/** A reader over samples held in memory, counting its reads. */
class MemoryReader : public juce::AudioFormatReader
{
public:
    // The base class gets no stream, as the samples are already here. The format fields come from
    // audio because samples has been moved from by then. Marking the data as floating point is
    // what makes the int pointers in readSamples carry floats.
    MemoryReader (juce::AudioBuffer<float> samples, double rate)
        : juce::AudioFormatReader (nullptr, "Memory"), audio (std::move (samples))
    {
        sampleRate = rate;
        bitsPerSample = 32;
        usesFloatingPointData = true;
        numChannels = static_cast<unsigned int> (audio.getNumChannels());
        lengthInSamples = audio.getNumSamples();
    }

    // A null destination means that the channel isn't wanted, and positions outside the data read
    // as silence. With 100 samples, start 90 and num 20, the first ten values are copied and the
    // other ten are 0.
    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int num) override
    {
        ++reads;
        for (int ch = 0; ch < numDest; ++ch)
        {
            if (dest[ch] == nullptr)
                continue;
            auto* out = reinterpret_cast<float*> (dest[ch]) + offset;
            for (int i = 0; i < num; ++i)
            {
                const auto pos = start + i;
                out[i] = (ch < audio.getNumChannels() && pos >= 0 && pos < audio.getNumSamples())
                             ? audio.getSample (ch, static_cast<int> (pos)) : 0.0f;
            }
        }
        return true;
    }

    // Counts calls, not samples, and is atomic because an analysis may use more than one thread.
    std::atomic<int> reads { 0 };

private:
    juce::AudioBuffer<float> audio;
};

// Amplitude and frequency are asked for by channel number, so each channel can carry its own tone.
// The angle is computed in double to keep late samples accurate.
juce::AudioBuffer<float> sines (int channels, int frames, double rate, const std::function<float (int)>& amplitudeOf,
                                const std::function<double (int)>& frequencyOf)
{
    juce::AudioBuffer<float> b (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            b.setSample (ch, i, amplitudeOf (ch) * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * frequencyOf (ch) * i / rate)));
    return b;
}

/** analyzeFile needs an existing file; the samples come from the reader. */
struct FrequencyAnalyzerFileTest : public ::testing::Test
{
    lumora::test::TempFolder folder;
    juce::File placeholder = folder.child ("source.wav");

    void SetUp() override { ASSERT_TRUE (placeholder.replaceWithText ("not read")); }

    // Moves the buffer into the reader, so a test that needs the samples twice has to build or
    // copy them. Options are set on the analyzer before it is passed in. Its two default figures
    // belong together: 2 to the power 11 is 2048.
    std::vector<Data> analyse (juce::AudioBuffer<float> samples, double rate, FrequencyAnalyzer analyzer = FrequencyAnalyzer (11, 2048),
                               int maxThreads = 1, std::function<bool()> cancel = {})
    {
        MemoryReader reader (std::move (samples), rate);
        return analyzer.analyzeFile (placeholder, 0.025, std::move (cancel), maxThreads, &reader);
    }
};

// Turns an amplitude ratio into decibels: 0.1 gives -20.
double db (double v) { return 20.0 * std::log10 (v); }
} // namespace

// The windowing rule at the figures worked out by hand (F 2048, t 0.025).
TEST (FrequencyAnalyzerWindowing, HandWorkedCases)
{
    struct Case
    {
        const char* name;
        long long samples;
        double rate;
        int fft;
        std::uint32_t window, hop, count;
    };

    // The longer rows follow one pattern: the samples left after the first window, divided by the
    // hop and rounded up, plus one. For 10 s at 44.1 kHz that is (441000 - 4096) / 1103 = 396.1,
    // so 397 + 1 = 398. Input that fits into one window has a hop of 0, and a short input shrinks
    // the window to its own length.
    const Case cases[] = {
        { "44.1 kHz, 10 s", 441000, 44100.0, 2048, 4096, 1103, 398 },
        { "44.1 kHz, 10 min", 26460000, 44100.0, 2048, 4096, 1103, 23987 },
        { "44.1 kHz, 30 min (memory guard)", 79380000, 44100.0, 2048, 4096, 4096, 19380 },
        { "8 kHz, 10 s", 80000, 8000.0, 2048, 4096, 40, 1899 },
        { "4096 samples: one window", 4096, 44100.0, 2048, 4096, 0, 1 },
        { "100 samples: one window", 100, 44100.0, 2048, 100, 0, 1 },
        { "rate 0", 441000, 0.0, 2048, 0, 0, 0 },
        { "transform size 0", 441000, 44100.0, 0, 0, 0, 0 },
        { "0 samples", 0, 44100.0, 2048, 0, 0, 1 },
        // F 1024, t 512/48000 at 48 kHz, 120 s: b 512, W 2048, u 0.013, h 624.
        { "48 kHz, 120 s, F 1024", 5760000, 48000.0, 1024, 2048, 624, 9229 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const double t = c.fft == 1024 ? 512.0 / 48000.0 : 0.025;
        const auto p = FrequencyAnalyzer::calculateWindowingParameters (c.samples, c.rate, c.fft, t, false);
        EXPECT_EQ (p.windowSize, c.window);
        EXPECT_EQ (p.hopSamples, c.hop);
        EXPECT_EQ (p.windowCount, c.count);
    }
}

TEST_F (FrequencyAnalyzerFileTest, EveryWindowOfAMono440HzSineFindsIt)
{
    constexpr double rate = 44100.0;
    const auto windows = analyse (sines (1, 44100, rate, [] (int) { return 0.5f; }, [] (int) { return 440.0; }), rate);

    ASSERT_EQ (windows.size(), FrequencyAnalyzer::calculateWindowingParameters (44100, rate, 2048, 0.025).windowCount);
    // One bin spans 44100 / 2048 = 21.5 Hz, and the estimate may be off by that much. A transform
    // of 2048 real samples has 2048 / 2 + 1 = 1025 bins.
    const double binWidth = rate / 2048.0;
    for (const auto& w : windows)
    {
        EXPECT_NEAR (w.dominantFrequency, 440.0, binWidth);
        EXPECT_GT (w.magnitude, 0.0f);
        EXPECT_GT (w.spectralCentroid, 0.0f);
        EXPECT_EQ (w.frequencyBins.size(), 1025u);
    }
}

TEST_F (FrequencyAnalyzerFileTest, NormalisationModes)
{
    constexpr double rate = 44100.0;
    auto tone = [] (float amplitude) { return sines (1, 22050, rate, [amplitude] (int) { return amplitude; }, [] (int) { return 1000.0; }); };

    struct Case
    {
        const char* name;
        int normalization;
        double expectedDifferenceDb, toleranceDb;
    };
    // The same tone is analysed at 0.5 and at 0.05, which is 20 * log10 (0.1) = -20 dB apart.
    // Scaling against the signal's own peak hides that difference; scaling against full scale must
    // show it.
    const Case cases[] = { { "peak-relative", 0, 0.0, 0.01 }, { "full-scale", 1, -20.0, 0.05 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FrequencyAnalyzer analyzer (11, 2048);
        analyzer.magnitudeNormalization = c.normalization;
        const auto loud = analyse (tone (0.5f), rate, analyzer);
        const auto quiet = analyse (tone (0.05f), rate, analyzer);
        ASSERT_EQ (loud.size(), quiet.size());
        ASSERT_FALSE (loud.empty());
        for (size_t i = 0; i < loud.size(); ++i)
            EXPECT_NEAR (db (quiet[i].magnitude) - db (loud[i].magnitude), c.expectedDifferenceDb, c.toleranceDb) << "window " << i;
    }
}

TEST_F (FrequencyAnalyzerFileTest, AStereoFileWithOneSilentChannelHasTheLiveChannelsBins)
{
    constexpr double rate = 48000.0;
    const auto live = analyse (sines (1, 24000, rate, [] (int) { return 0.3f; }, [] (int) { return 700.0; }), rate);
    // The tone sits in the second channel, so an analysis of the first alone would fail here.
    const auto stereo = analyse (sines (2, 24000, rate, [] (int ch) { return ch == 1 ? 0.3f : 0.0f; }, [] (int) { return 700.0; }), rate);

    ASSERT_EQ (stereo.size(), live.size());
    ASSERT_FALSE (live.empty());
    for (size_t i = 0; i < live.size(); ++i)
    {
        ASSERT_EQ (stereo[i].frequencyBins.size(), live[i].frequencyBins.size());
        // The tolerance has a fixed and a relative part: a bin of 3 may differ by 4e-6, a bin of 0
        // by 1e-6.
        for (size_t k = 0; k < live[i].frequencyBins.size(); ++k)
            ASSERT_NEAR (stereo[i].frequencyBins[k], live[i].frequencyBins[k], 1e-6f * (1.0f + live[i].frequencyBins[k])) << "window " << i << " bin " << k;
        EXPECT_FLOAT_EQ (stereo[i].dominantFrequency, live[i].dominantFrequency);
    }
}

TEST (FrequencyAnalyzerWeighting, CurveAtKnownFrequencies)
{
    EXPECT_NEAR (FrequencyAnalyzer::aWeightingDb (1000.0), 0.00, 0.01);
    EXPECT_NEAR (FrequencyAnalyzer::aWeightingDb (100.0), -19.1, 0.05);
    EXPECT_NEAR (FrequencyAnalyzer::aWeightingDb (10000.0), -2.5, 0.05);
    EXPECT_TRUE (std::isnan (FrequencyAnalyzer::aWeightingDb (0.0)));
}

TEST_F (FrequencyAnalyzerFileTest, AWeightingScalesEveryBinButTheFirst)
{
    constexpr double rate = 48000.0;
    auto noiseLike = sines (1, 16384, rate, [] (int) { return 0.2f; }, [] (int) { return 333.0; });
    // The fixed seed keeps the run repeatable. The added values lie between 0 and 0.1 and average
    // about 0.05, so the signal isn't centred on zero and the first bin has something to compare.
    juce::Random random (7);
    for (int i = 0; i < noiseLike.getNumSamples(); ++i)
        noiseLike.addSample (0, i, 0.1f * (random.nextFloat() - 0.5f) + 0.05f);

    FrequencyAnalyzer plain (11, 2048), weighted (11, 2048);
    weighted.frequencyWeighting = 1;
    // Has to be taken before the next statement moves noiseLike away.
    juce::AudioBuffer<float> copy (noiseLike);
    const auto a = analyse (std::move (noiseLike), rate, plain);
    const auto b = analyse (std::move (copy), rate, weighted);

    ASSERT_EQ (a.size(), b.size());
    ASSERT_FALSE (a.empty());
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ (b[i].frequencyBins[0], a[i].frequencyBins[0]);
        for (size_t k = 1; k < a[i].frequencyBins.size(); ++k)
        {
            // Bin k lies at k * 48000 / 2048 Hz, so bin 1 is at 23.4 Hz. The curve's decibels
            // become a factor here: -19.1 dB is about 0.111. At 0 Hz the curve gives NaN, so the
            // loop starts at 1.
            const auto gain = std::pow (10.0, FrequencyAnalyzer::aWeightingDb (rate * static_cast<double> (k) / 2048.0) / 20.0);
            ASSERT_NEAR (b[i].frequencyBins[k], a[i].frequencyBins[k] * gain, 1e-5 * (1.0 + a[i].frequencyBins[k] * gain)) << "bin " << k;
        }
    }
}

TEST_F (FrequencyAnalyzerFileTest, ACancelCheckThatIsAlreadyTrueReadsNothing)
{
    // Made here and not through analyse, since its read count is needed afterwards.
    MemoryReader reader (sines (2, 48000, 48000.0, [] (int) { return 0.5f; }, [] (int) { return 440.0; }), 48000.0);
    FrequencyAnalyzer analyzer (11, 2048);
    int asked = 0;

    const auto result = analyzer.analyzeFile (placeholder, 0.025, [&asked] { ++asked; return true; }, 1, &reader);

    EXPECT_TRUE (result.empty());
    EXPECT_EQ (reader.reads.load(), 0);
    EXPECT_EQ (asked, 1);
}

// A cancellation found at a later check point also gives no windows at all.
TEST_F (FrequencyAnalyzerFileTest, ACancellationMidwayGivesAnEmptyResult)
{
    for (const int threads : { 1, 8 })
    {
        SCOPED_TRACE (threads);
        int asked = 0;
        // The check answers no 40 times and yes from the 41st on. Windows finished before that
        // must be discarded as well, with one thread or with eight.
        const auto result = analyse (sines (4, 96000, 48000.0, [] (int) { return 0.5f; }, [] (int ch) { return 200.0 * (ch + 1); }), 48000.0,
                                     FrequencyAnalyzer (11, 2048), threads, [&asked] { return ++asked > 40; });
        EXPECT_TRUE (result.empty());
        // Without this, an empty result from some other cause would pass.
        EXPECT_GT (asked, 40);
    }
}

TEST_F (FrequencyAnalyzerFileTest, EightChannelsGiveTheSameResultsOnEightThreadsAsOnOne)
{
    constexpr double rate = 48000.0;
    auto make = [] { return sines (8, 30000, rate, [] (int ch) { return 0.1f * static_cast<float> (ch + 1); },
                                   [] (int ch) { return 150.0 * (ch + 1); }); };
    const auto one = analyse (make(), rate, FrequencyAnalyzer (11, 2048), 1);
    const auto eight = analyse (make(), rate, FrequencyAnalyzer (11, 2048), 8);

    ASSERT_EQ (one.size(), eight.size());
    ASSERT_FALSE (one.empty());
    for (size_t i = 0; i < one.size(); ++i)
    {
        // The floats are compared exactly. Floating-point sums depend on their order, so the
        // channels have to be combined the same way whichever thread finishes first.
        EXPECT_EQ (one[i].dominantFrequency, eight[i].dominantFrequency);
        EXPECT_EQ (one[i].magnitude, eight[i].magnitude);
        EXPECT_EQ (one[i].spectralCentroid, eight[i].spectralCentroid);
        EXPECT_EQ (one[i].frequencyBins, eight[i].frequencyBins);
    }
}

TEST (FrequencyAnalyzerBuffer, RefusedInputsGiveAZeroResult)
{
    FrequencyAnalyzer analyzer (11, 2048);
    juce::AudioBuffer<float> empty, stereo (2, 4096);
    // JUCE leaves new buffer memory unset, so the silence has to be written.
    stereo.clear();

    // The refusals are a buffer without samples, a sample rate of 0, and channel 2 of a buffer
    // that has channels 0 and 1.
    for (const auto& d : { analyzer.analyzeBufferWithFFTSize (empty, 48000.0, 0, 11, 0.0f, {}),
                           analyzer.analyzeBufferWithFFTSize (stereo, 0.0, 0, 11, 0.0f, {}),
                           analyzer.analyzeBufferWithFFTSize (stereo, 48000.0, 2, 11, 0.0f, {}) })
    {
        EXPECT_EQ (d.dominantFrequency, 0.0f);
        EXPECT_EQ (d.magnitude, 0.0f);
        EXPECT_TRUE (d.frequencyBins.empty());
    }

    // Silence reads 0 in every bin (the reference is the 0.001 floor).
    const auto silent = analyzer.analyzeBufferWithFFTSize (stereo, 48000.0, 1, 11, 0.0f, {});
    ASSERT_EQ (silent.frequencyBins.size(), 1025u);
    for (const auto v : silent.frequencyBins)
        EXPECT_EQ (v, 0.0f);
}
