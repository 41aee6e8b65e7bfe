/*
 * Drives the splitter's processing core directly, without a node, and checks its filters,
 * crossover rules, channel handling, fan-out data and real-time behaviour. Most audio tests set
 * the parameters, prepare the core and pass a signal through split, which feeds it block by block
 * and gathers the band buffers before the next block replaces them. The gathered bands are then
 * measured by level, tone amplitude or spectrum. Filter state lives in the core between calls, so
 * tests that reuse one core measure late in the signal, after the filters have settled. The last
 * test reads the bands through fan-out wrapper nodes.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/BandSplitterFanOutWrapperNode.h"
#include "Support/ProcessingCoreTestHelpers.h"
#include "Support/DspTestSignals.h"
#include "lumora_core/Models/LumoraNodes/DummyProcessor.h"
#include "lumora_core/Models/LumoraNodes/LumoraBandSplitterProcessingCore.h"
#include "lumora_core/Models/LumoraNodes/LumoraParameterAdapter.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace
{
using Core = LumoraBandSplitterProcessingCore;

constexpr double pi = juce::MathConstants<double>::pi;

// Converts an amplitude, hence the factor of 20: 0.5 is about -6 dB. The floor of 1.0e-12 turns
// silence into -240 dB where the logarithm would otherwise be minus infinity.
float toDb (double gain)
{
    return (float) (20.0 * std::log10 (std::max (gain, 1.0e-12)));
}

/** Every band of a whole signal, gathered block by block from the band buffers. */
struct SplitResult
{
    // Holds Core::maxBands buffers whatever the active band count, so tests can also check that
    // the inactive bands are silent.
    std::vector<juce::AudioBuffer<float>> bands;
    juce::AudioBuffer<float> processed; // the blocks as the core handed them back

    // Adds up the first numBands bands, sample by sample. With numBands equal to the active count
    // this should rebuild the input level, though not its phase.
    juce::AudioBuffer<float> sum (int numBands) const
    {
        juce::AudioBuffer<float> total (processed.getNumChannels(), processed.getNumSamples());
        total.clear();

        for (int b = 0; b < numBands; ++b)
            for (int ch = 0; ch < total.getNumChannels(); ++ch)
                total.addFrom (ch, 0, bands[(size_t) b], ch, 0, total.getNumSamples());

        return total;
    }
};

// Runs a whole signal through the core in blocks, in place on a copy of the input. The core is not
// reset, so a second call continues with the filter state the first one left, which several tests
// use to settle it. The beforeBlock hook receives the index of the block's first sample and may
// change parameters at that border.
SplitResult split (Core& core, const juce::AudioBuffer<float>& input, int blockSize,
                   const std::function<void (int64_t)>& beforeBlock = {})
{
    const int channels = input.getNumChannels();
    const int length = input.getNumSamples();

    SplitResult result;
    result.processed.makeCopyOf (input);

    for (int b = 0; b < Core::maxBands; ++b)
    {
        // AudioBuffer does not initialise its samples, so each buffer is cleared in case the
        // core's band has fewer channels than the input.
        result.bands.emplace_back (channels, length);
        result.bands.back().clear();
    }

    for (int start = 0; start < length; start += blockSize)
    {
        // The last block may be shorter: 24000 samples in blocks of 256 leave 192 for the end.
        const int n = std::min (blockSize, length - start);

        if (beforeBlock)
            beforeBlock (start);

        lumora::graph::AudioView view (result.processed.getArrayOfWritePointers(), (size_t) channels, (size_t) start, (size_t) n);
        core.processBuffer (view);

        for (int b = 0; b < Core::maxBands; ++b)
        {
            // Copied straight after processing, since the next block reuses the band buffers. Just
            // the first n samples belong to this block; the buffer may be longer.
            const auto& band = core.getBandBuffer (b);

            for (int ch = 0; ch < std::min (channels, band.getNumChannels()); ++ch)
                result.bands[(size_t) b].copyFrom (ch, start, band, ch, 0, n);
        }
    }

    return result;
}

// Writes the same sine to each channel, starting at phase 0. A following signal joins on without a
// jump only if this one holds a whole number of periods.
juce::AudioBuffer<float> sineSignal (int channels, int length, double frequency, double sampleRate, float amplitude = 0.5f)
{
    juce::AudioBuffer<float> buffer (channels, length);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            buffer.setSample (ch, i, amplitude * (float) std::sin (2.0 * pi * frequency * i / sampleRate));

    return buffer;
}

/** Amplitude of the component at frequency over [start, start + count). */
double amplitudeAt (const juce::AudioBuffer<float>& buffer, int channel, double frequency, double sampleRate, int start, int count)
{
    // Correlates the signal with a sine and a cosine and combines both, so the phase shift of the
    // filters does not matter. The factor 2 / count scales the result to the peak amplitude. It is
    // accurate when the window holds whole periods, such as 12000 samples of 1200 Hz at 48 kHz,
    // which are 300.
    double s = 0.0, c = 0.0;

    for (int i = start; i < start + count; ++i)
    {
        const double phase = 2.0 * pi * frequency * i / sampleRate;
        s += buffer.getSample (channel, i) * std::sin (phase);
        c += buffer.getSample (channel, i) * std::cos (phase);
    }

    return 2.0 * std::sqrt (s * s + c * c) / count;
}

// For a sine this is the amplitude divided by the square root of 2: 0.5 gives about 0.354.
double rms (const juce::AudioBuffer<float>& buffer, int channel, int start, int count)
{
    double total = 0.0;

    for (int i = start; i < start + count; ++i)
        total += (double) buffer.getSample (channel, i) * buffer.getSample (channel, i);

    return std::sqrt (total / count);
}

bool allFinite (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (buffer.getSample (ch, i)))
                return false;

    return true;
}

// Writes the frequencies in the order given and the band count last. After the loop k equals the
// number of frequencies, so three of them give 4 bands.
void setCrossovers (Core& core, std::initializer_list<float> frequencies)
{
    int k = 0;

    for (auto f : frequencies)
        core.setParameterImpl ("crossover" + juce::String (k++), f);

    core.setParameterImpl ("numBands", (float) (k + 1));
}

/** The parameter state of a band splitter node, wired to the core as its source. */
struct NodeParameters
{
    NodeParameters() : adapter (processor, Core::createLayout(), nullptr, true) {}

    // Declared before the adapter, which is constructed from it and is destroyed first.
    LumoraNodes::DummyProcessor processor;
    LumoraNodes::LumoraParameterAdapter adapter;
};
} // namespace

//==============================================================================
TEST (BandSplitterProcessingCoreTests, LayoutHasTheBandCountAndSevenCrossovers)
{
    Core core (3);
    auto* adapter = core.getParameterAdapter();
    ASSERT_NE (adapter, nullptr);

    auto* numBands = dynamic_cast<juce::AudioParameterInt*> (adapter->valueTreeState.getParameter ("numBands"));
    ASSERT_NE (numBands, nullptr);
    EXPECT_EQ (numBands->getRange().getStart(), 2);
    EXPECT_EQ (numBands->getRange().getEnd(), 8);
    EXPECT_EQ (numBands->get(), 3);
    EXPECT_EQ (numBands->getName (100), "Number of Bands");

    // Eight bands at most need seven crossovers, with ids counted from 0 and display names from 1.
    for (int k = 0; k < 7; ++k)
    {
        const auto id = "crossover" + juce::String (k);
        auto* crossover = dynamic_cast<juce::AudioParameterFloat*> (adapter->valueTreeState.getParameter (id));
        ASSERT_NE (crossover, nullptr) << id;
        EXPECT_EQ (crossover->getName (100), "Crossover " + juce::String (k + 1) + " Frequency");
        EXPECT_FLOAT_EQ (crossover->range.start, 20.0f);
        EXPECT_FLOAT_EQ (crossover->range.end, 20000.0f);
        // A skew below 1 gives the low frequencies more of the control's travel: the half-way
        // position lies near 988 Hz, not at the arithmetic middle of about 10 kHz.
        EXPECT_FLOAT_EQ (crossover->range.skew, 0.229f);
        EXPECT_FLOAT_EQ (core.getParameter (id), Core::kDefaultCrossoverFrequencies[(size_t) k]);
        EXPECT_EQ (crossover->getVersionHint(), 1);
    }

    EXPECT_EQ (core.getCoreType(), "BandSplitter");
    EXPECT_TRUE (core.isRoutingCore());
    EXPECT_TRUE (core.supportsMultiOutputFanOut());
    // The core declares -1 and no fixed input count; the real count is given through
    // setResolvedInputChannelCount.
    EXPECT_EQ (core.getNumInputChannels(), -1);
}

TEST (BandSplitterProcessingCoreTests, SumOfBandsHasAFlatMagnitudeResponse)
{
    // The summed impulse response of every band must be an all-pass.
    struct Case
    {
        std::vector<float> crossovers;
    };

    const Case cases[] = { { { 1000.0f } },
                           { { 300.0f, 3000.0f } },
                           { { 150.0f, 800.0f, 5000.0f } },
                           { { 100.0f, 350.0f, 1000.0f, 3000.0f, 6000.0f, 10000.0f, 14000.0f } } };

    constexpr int fftOrder = 15;
    constexpr int length = 1 << fftOrder;
    constexpr double sampleRate = 48000.0;

    for (const auto& c : cases)
    {
        const int numBands = (int) c.crossovers.size() + 1;
        SCOPED_TRACE (juce::String (numBands) + " bands");

        Core core (1);
        core.setResolvedInputChannelCount (1);

        for (size_t k = 0; k < c.crossovers.size(); ++k)
            core.setParameterImpl ("crossover" + juce::String ((int) k), c.crossovers[k]);

        core.setParameterImpl ("numBands", (float) numBands);
        // The parameters are set before preparation, so the filters start at their frequencies. A
        // ramp during the impulse would blur the measured response.
        ASSERT_TRUE (core.prepareProcessing (sampleRate, 512));

        juce::AudioBuffer<float> impulse (1, length);
        impulse.clear();
        // A unit impulse has magnitude 1 in each FFT bin, so the spectrum of the summed bands is
        // the gain itself, with 0 dB as the target and no division by an input spectrum.
        impulse.setSample (0, 0, 1.0f);

        const auto result = split (core, impulse, 512);
        const auto total = result.sum (numBands);

        std::vector<float> spectrum ((size_t) length * 2, 0.0f);
        std::vector<float> lowBand ((size_t) length * 2, 0.0f);
        std::copy (total.getReadPointer (0), total.getReadPointer (0) + length, spectrum.begin());
        std::copy (result.bands[0].getReadPointer (0), result.bands[0].getReadPointer (0) + length, lowBand.begin());

        juce::dsp::FFT fft (fftOrder);
        fft.performFrequencyOnlyForwardTransform (spectrum.data());
        fft.performFrequencyOnlyForwardTransform (lowBand.data());

        float worst = 0.0f;

        for (int bin = 1; bin < length / 2; ++bin)
        {
            const double frequency = bin * sampleRate / length;

            if (frequency < 20.0 || frequency > 20000.0)
                continue;

            worst = std::max (worst, std::abs (toDb (spectrum[(size_t) bin])));
        }

        EXPECT_LT (worst, 0.001f);

        // The band itself is no all-pass: band 0 is far down two octaves above its crossover.
        const int binAbove = (int) std::round (c.crossovers.front() * 4.0 * length / sampleRate);
        // For the set that starts at 300 Hz this looks at 1200 Hz, bin 819. A fourth-order
        // Linkwitz-Riley low-pass is down to 1 / (1 + 4^4), about -48 dB, there, so -40 dB leaves
        // some margin. Without this check a core that copied the input into one band would pass
        // the flatness test.
        EXPECT_LT (toDb (lowBand[(size_t) binAbove]), -40.0f);
    }
}

TEST (BandSplitterProcessingCoreTests, SumOfBandsKeepsTheLevelOfTones)
{
    constexpr double sampleRate = 48000.0;
    const double tones[] = { 50.0, 100.0, 300.0, 1000.0, 2000.0, 6000.0, 12000.0, 16000.0 };

    for (int numBands : { 2, 3, 4 })
    {
        Core core (1);
        setCrossovers (core, numBands == 2 ? std::initializer_list<float> { 1000.0f }
                             : numBands == 3 ? std::initializer_list<float> { 300.0f, 3000.0f }
                                             : std::initializer_list<float> { 200.0f, 1500.0f, 7000.0f });
        ASSERT_TRUE (core.prepareProcessing (sampleRate, 480));

        for (double tone : tones)
        {
            SCOPED_TRACE (juce::String (numBands) + " bands, " + juce::String (tone) + " Hz");
            const auto input = sineSignal (2, 19200, tone, sampleRate);
            const auto total = split (core, input, 480).sum (numBands);
            // Measures the second channel over the last 9600 samples. The first 9600 are skipped,
            // because the same core still rings from the previous tone. Each tone is a multiple of
            // 5 Hz, so 0.2 s holds whole periods, 10 of them at 50 Hz.
            const double level = amplitudeAt (total, 1, tone, sampleRate, 9600, 9600);
            EXPECT_NEAR (toDb (level / 0.5), 0.0f, 0.001f);
        }
    }
}

TEST (BandSplitterProcessingCoreTests, TonesLandInTheirBands)
{
    constexpr double sampleRate = 48000.0;
    Core core (1);
    setCrossovers (core, { 300.0f, 3000.0f });
    ASSERT_TRUE (core.prepareProcessing (sampleRate, 512));

    const std::pair<double, int> cases[] = { { 120.0, 0 }, { 800.0, 1 }, { 6000.0, 2 } };

    for (const auto& [tone, expectedBand] : cases)
    {
        SCOPED_TRACE (tone);
        const auto result = split (core, sineSignal (2, 16384, tone, sampleRate), 512);

        for (int b = 0; b < 3; ++b)
        {
            const double level = rms (result.bands[(size_t) b], 0, 8192, 8192);

            // The tone has an RMS of about 0.354, so its own band must exceed 0.247 and the other
            // two must stay under 0.088.
            if (b == expectedBand)
                EXPECT_GT (level, 0.5 / std::sqrt (2.0) * 0.7);
            else
                EXPECT_LT (level, 0.5 / std::sqrt (2.0) * 0.25);
        }
    }
}

TEST (BandSplitterProcessingCoreTests, TwoBandSplitIsSixDbDownAtTheCrossoverAndSteepAnOctaveAway)
{
    constexpr double sampleRate = 48000.0;
    constexpr double crossover = 1200.0;
    Core core (1);
    setCrossovers (core, { (float) crossover });
    ASSERT_TRUE (core.prepareProcessing (sampleRate, 256));

    auto levelsAt = [&] (double tone)
    {
        const auto result = split (core, sineSignal (1, 24000, tone, sampleRate), 256);
        return std::pair { toDb (amplitudeAt (result.bands[0], 0, tone, sampleRate, 12000, 12000) / 0.5),
                           toDb (amplitudeAt (result.bands[1], 0, tone, sampleRate, 12000, 12000) / 0.5) };
    };

    // Both bands are in phase at the crossover and have half the amplitude each, about -6 dB, so
    // they add up to the full level. Two bands at -3 dB would sum to more than the input.
    const auto [lowAtCrossover, highAtCrossover] = levelsAt (crossover);
    EXPECT_NEAR (lowAtCrossover, -6.0f, 0.2f);
    EXPECT_NEAR (highAtCrossover, -6.0f, 0.2f);

    // One octave away a fourth-order Linkwitz-Riley response is 1 / (1 + 2^4) = 1 / 17, which is
    // -24.6 dB. The 1 dB tolerance leaves room for the digital filter bending the curve.
    EXPECT_NEAR (levelsAt (crossover * 2.0).first, -24.6f, 1.0f);
    EXPECT_NEAR (levelsAt (crossover / 2.0).second, -24.6f, 1.0f);
}

TEST (BandSplitterProcessingCoreTests, CrossoverOrderDoesNotMatter)
{
    const auto input = lumora::test::randomBlock (2, 8192, 0.5f, 17);

    Core reversed (1);
    setCrossovers (reversed, { 6000.0f, 1500.0f, 300.0f });
    reversed.prepareProcessing (48000.0, 512);

    Core ascending (1);
    setCrossovers (ascending, { 300.0f, 1500.0f, 6000.0f });
    ascending.prepareProcessing (48000.0, 512);

    const auto a = split (reversed, input, 512);
    const auto b = split (ascending, input, 512);

    // Samples are compared exactly, not within a tolerance: the core sorts the frequencies before
    // it assigns filters, so both cores must do the same arithmetic in the same order.
    for (int band = 0; band < 4; ++band)
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < input.getNumSamples(); ++i)
                ASSERT_EQ (a.bands[(size_t) band].getSample (ch, i), b.bands[(size_t) band].getSample (ch, i))
                    << "band " << band << " channel " << ch << " sample " << i;
}

TEST (BandSplitterProcessingCoreTests, CrossoversKeepAThirdOfAnOctaveApart)
{
    Core core (1);
    setCrossovers (core, { 1000.0f, 1001.0f });
    ASSERT_TRUE (core.prepareProcessing (48000.0, 512));

    // Checked for each possible channel and not just the two in use, since each channel has its
    // own filter frequencies.
    for (int ch = 0; ch < Core::maxChannels; ++ch)
    {
        EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (ch, 0), 1000.0f);
        EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (ch, 1), 1260.0f);
    }

    // The parameters keep what was set; only the filters are spaced.
    EXPECT_FLOAT_EQ (core.getParameter ("crossover1"), 1001.0f);

    // 1122 Hz is close to the geometric middle of 1000 and 1260 Hz. The narrow middle band must
    // still pass some of it; with crossovers only 1 Hz apart, hardly anything would be left there.
    const auto result = split (core, sineSignal (1, 16384, 1122.0, 48000.0), 512);
    EXPECT_GT (rms (result.bands[1], 0, 8192, 8192), 0.05);
}

TEST (BandSplitterProcessingCoreTests, CrossoversStayBelowPointFourFiveOfTheSampleRate)
{
    // The ceiling is 0.45 of the rate: 22050 gives 9922.5 and 44100 gives 19845. At 48000 it would
    // be 21600, so the parameter's own maximum of 20000 applies first.
    const std::pair<double, float> cases[] = { { 22050.0, 9922.5f }, { 44100.0, 19845.0f }, { 48000.0, 20000.0f } };

    for (const auto& [rate, expected] : cases)
    {
        SCOPED_TRACE (rate);
        Core core (1);
        core.setParameterImpl ("numBands", 2.0f);
        core.setParameterImpl ("crossover0", rate < 30000.0 ? 15000.0f : 20000.0f);
        ASSERT_TRUE (core.prepareProcessing (rate, 512));
        EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (0, 0), expected);
        // Directly after preparation the target equals the current frequency, so no ramp is
        // pending.
        EXPECT_FLOAT_EQ (core.getTargetCrossoverFrequency (1, 0), expected);

        const auto result = split (core, lumora::test::randomBlock (2, 512, 1.0f, 3), 512);
        EXPECT_TRUE (allFinite (result.bands[0]));
        EXPECT_TRUE (allFinite (result.bands[1]));
        EXPECT_TRUE (allFinite (result.processed));
    }
}

TEST (BandSplitterProcessingCoreTests, MovedCrossoverRampsWithinTwentyMilliseconds)
{
    constexpr double sampleRate = 48000.0;
    Core core (1);
    core.setResolvedInputChannelCount (1);
    setCrossovers (core, { 1000.0f });
    ASSERT_TRUE (core.prepareProcessing (sampleRate, 480));

    const auto input = sineSignal (1, 48000, 2000.0, sampleRate);
    // Settles the filters first. 4800 samples are exactly 200 periods of 2 kHz, so the measured
    // sine continues without a phase jump that could look like a click from the sweep.
    const auto settle = split (core, sineSignal (1, 4800, 2000.0, sampleRate), 480);
    (void) settle;

    std::vector<float> frequencyAfterBlock;
    // The hook moves the crossover before the first block. On later calls it records the frequency
    // the previous block ended at, so entry 0 is the value after 480 samples and entry 1 the value
    // after 960.
    const auto result = split (core, input, 480, [&] (int64_t start)
    {
        if (start == 0)
            core.setParameterImpl ("crossover0", 8000.0f);
        else
            frequencyAfterBlock.push_back (core.getCurrentCrossoverFrequency (0, 0));
    });

    // 960 samples = 30 control steps = two blocks of 480.
    ASSERT_GE (frequencyAfterBlock.size(), 3u);
    EXPECT_GT (frequencyAfterBlock[0], 1000.0f);
    EXPECT_LT (frequencyAfterBlock[0], 8000.0f);
    EXPECT_FLOAT_EQ (frequencyAfterBlock[1], 8000.0f);
    EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (0, 0), 8000.0f);

    // From then on the 2 kHz tone is in the low band.
    EXPECT_GT (toDb (amplitudeAt (result.bands[0], 0, 2000.0, sampleRate, 9600, 9600) / 0.5), -0.5f);
    // With the crossover at 8 kHz the tone lies two octaves below it, so little of it may remain
    // in the upper band. Measuring starts at sample 9600, long after the ramp.
    EXPECT_LT (toDb (amplitudeAt (result.bands[1], 0, 2000.0, sampleRate, 9600, 9600) / 0.5), -30.0f);

    // During the sweep: no jumps, and the band sum keeps the level.
    const auto total = result.sum (2);
    float largestStep = 0.0f;

    // The first 2400 samples, 50 ms, cover the 20 ms ramp and some time after it.
    for (int i = 1; i < 2400; ++i)
        largestStep = std::max (largestStep, std::abs (total.getSample (0, i) - total.getSample (0, i - 1)));

    // The unfiltered tone moves by at most about 0.131 per sample. A click would exceed the 20
    // percent allowed on top of that.
    const float toneStep = (float) (2.0 * 0.5 * std::sin (pi * 2000.0 / sampleRate)); // largest step of the clean tone
    EXPECT_LT (largestStep, toneStep * 1.2f);

    // A window of 240 samples is 10 periods of the tone, so its RMS does not depend on where it
    // starts. Eight windows span twice the length of the ramp.
    for (int start = 0; start < 1920; start += 240)
        EXPECT_NEAR (toDb (rms (total, 0, start, 240) / rms (input, 0, start, 240)), 0.0f, 1.5f) << start;
}

TEST (BandSplitterProcessingCoreTests, RaisingTheBandCountStartsNewBandsFromSilence)
{
    Core core (1);
    setCrossovers (core, { 500.0f, 2000.0f });
    ASSERT_TRUE (core.prepareProcessing (48000.0, 512));

    // Crossover 1 holds noise when it is dropped and keeps that state while inactive.
    split (core, lumora::test::randomBlock (2, 4096, 0.5f, 5), 512);
    core.setParameterImpl ("numBands", 2.0f);

    juce::AudioBuffer<float> silence (2, 9600);
    silence.clear();
    // Lets the filter that stays active ring out, so sound after the band count rises again can
    // come only from state left in the dropped one.
    split (core, silence, 480);

    // Back to three bands with a crossover that sorts below the active one: the new
    // position starts cleared and at once at its frequency, the other one ramps.
    core.setParameterImpl ("crossover1", 200.0f);
    // Sorted, the crossovers are now 200 and 500 Hz. Position 0 was at 500 and ramps down to 200,
    // while position 1 is new and starts at 500 without a ramp.
    core.setParameterImpl ("numBands", 3.0f);

    juce::AudioBuffer<float> shortSilence (2, 512);
    shortSilence.clear();
    auto result = split (core, shortSilence, 512);

    EXPECT_EQ (core.getActiveBandCount(), 3);
    EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (0, 1), 500.0f);
    EXPECT_FLOAT_EQ (core.getTargetCrossoverFrequency (0, 0), 200.0f);
    // Band 2 is fed through the newly active position. If that filter had kept its old noise, some
    // of it would show here although the input is silent.
    EXPECT_LT (result.bands[2].getMagnitude (0, 512), 1.0e-6f);
    EXPECT_LT (result.bands[2].getMagnitude (1, 0, 512), 1.0e-6f);

    // After the second block 1024 samples have passed, more than the 960 of the ramp, so position
    // 0 has arrived.
    result = split (core, shortSilence, 512);
    EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (0, 0), 200.0f);
}

TEST (BandSplitterProcessingCoreTests, LoweringTheBandCountSilencesTheDroppedBands)
{
    Core core (1);
    setCrossovers (core, { 200.0f, 800.0f, 3000.0f, 8000.0f });
    ASSERT_TRUE (core.prepareProcessing (48000.0, 512));

    const auto noise = lumora::test::randomBlock (2, 2048, 0.5f, 9);
    auto result = split (core, noise, 512);
    EXPECT_GT (result.bands[4].getMagnitude (0, 2048), 0.01f);

    core.setParameterImpl ("numBands", 2.0f);
    result = split (core, noise, 512);

    // The dropped bands must be exactly zero and also carry JUCE's cleared flag. Readers that go
    // on using the buffers would otherwise get the last block of the old band count.
    for (int band = 2; band < Core::maxBands; ++band)
    {
        EXPECT_EQ (result.bands[(size_t) band].getMagnitude (0, 2048), 0.0f) << band;
        EXPECT_TRUE (core.getBandBuffer (band).hasBeenCleared()) << band;
    }

    EXPECT_GT (result.bands[1].getMagnitude (0, 2048), 0.01f);

    // Two bands now reconstruct the input on their own.
    const auto total = split (core, sineSignal (1, 9600, 1000.0, 48000.0), 480).sum (2);
    EXPECT_NEAR (toDb (amplitudeAt (total, 0, 1000.0, 48000.0, 4800, 4800) / 0.5), 0.0f, 0.01f);
}

TEST (BandSplitterProcessingCoreTests, ParameterValuesAreLimited)
{
    Core core (1);

    struct Case
    {
        const char* id;
        float value;
        float expected;
    };

    // Values outside the range are limited to its ends. A fractional band count is cut off, not
    // rounded: 5.7 becomes 5.
    const Case cases[] = { { "numBands", 1.0f, 2.0f },       { "numBands", 9.0f, 8.0f },          { "numBands", 5.7f, 5.0f },
                           { "crossover0", 5.0f, 20.0f },    { "crossover0", 30000.0f, 20000.0f }, { "crossover6", 4321.0f, 4321.0f } };

    for (const auto& c : cases)
    {
        core.setParameterImpl (c.id, c.value);
        EXPECT_FLOAT_EQ (core.getParameter (c.id), c.expected) << c.id << " " << c.value;
    }

    // The valid ids end at crossover6, so crossover7 and crossover-1 must be ignored. Comparing
    // the whole saved state also shows that no neighbouring parameter was written instead.
    const auto before = core.saveState();
    core.setParameterImpl ("crossover7", 500.0f);
    core.setParameterImpl ("crossover-1", 500.0f);
    EXPECT_TRUE (core.saveState().isEquivalentTo (before));

    EXPECT_FLOAT_EQ (core.getParameter ("bypass"), 0.0f);
    EXPECT_FLOAT_EQ (core.getParameter ("unknown"), 0.0f);
}

TEST (BandSplitterProcessingCoreTests, ChannelCountsAndDescription)
{
    Core core (1);
    core.setParameterImpl ("numBands", 3.0f);
    core.setResolvedInputChannelCount (2);

    EXPECT_EQ (core.getNumOutputChannels(), 6);
    EXPECT_EQ (core.getOutputPinChannelCount (0), 2);
    EXPECT_EQ (core.getOutputPinChannelCount (2), 2);
    // Pins are bands counted from 0, so with three bands both -1 and 3 lie outside and carry no
    // channels.
    EXPECT_EQ (core.getOutputPinChannelCount (-1), 0);
    EXPECT_EQ (core.getOutputPinChannelCount (3), 0);

    core.setResolvedInputChannelCount (1);
    EXPECT_EQ (core.getNumOutputChannels(), 3);
    EXPECT_EQ (core.getOutputPinChannelCount (1), 1);

    core.setParameterImpl ("numBands", 4.0f);
    EXPECT_EQ (core.getDescription(), "Band splitter with 4 bands");

    core.prepareProcessing (48000.0, 512);
    // The description and the output count follow the parameter at once, with no block processed
    // in between.
    core.setParameterImpl ("numBands", 2.0f);
    EXPECT_EQ (core.getDescription(), "Band splitter with 2 bands");
    EXPECT_EQ (core.getNumOutputChannels(), 2);
}

TEST (BandSplitterProcessingCoreTests, StereoChannelsAreSplitSeparately)
{
    constexpr double sampleRate = 48000.0;
    Core core (1);
    setCrossovers (core, { 300.0f, 3000.0f });
    ASSERT_TRUE (core.prepareProcessing (sampleRate, 512));

    juce::AudioBuffer<float> input (2, 16384);
    const auto left = sineSignal (1, 16384, 120.0, sampleRate);
    const auto right = sineSignal (1, 16384, 6000.0, sampleRate);
    // Left and right carry tones for different bands, 120 Hz for band 0 and 6000 Hz for band 2.
    // Filter state shared between the channels would show up as level in the wrong one.
    input.copyFrom (0, 0, left, 0, 0, 16384);
    input.copyFrom (1, 0, right, 0, 0, 16384);

    const auto result = split (core, input, 512);
    EXPECT_GT (rms (result.bands[0], 0, 8192, 8192), 0.3);
    EXPECT_LT (rms (result.bands[0], 1, 8192, 8192), 0.001);
    EXPECT_GT (rms (result.bands[2], 1, 8192, 8192), 0.3);
    EXPECT_LT (rms (result.bands[2], 0, 8192, 8192), 0.001);

    // The block handed back is band 0.
    for (int i = 0; i < 16384; i += 97)
        ASSERT_EQ (result.processed.getSample (1, i), result.bands[0].getSample (1, i));
}

TEST (BandSplitterProcessingCoreTests, FanOutDataFollowsTheProcessedBlocks)
{
    Core core (1);
    EXPECT_FALSE (core.hasFanOutData());

    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    lumora::graph::AudioView view (buffer);

    // An unprepared core may be called, but it must not announce band data.
    core.processBuffer (view);
    EXPECT_FALSE (core.hasFanOutData()); // not prepared

    core.prepareProcessing (48000.0, 256);
    EXPECT_FALSE (core.hasFanOutData());

    core.processBuffer (view);
    EXPECT_TRUE (core.hasFanOutData());

    // 0 and 9 lie outside 1..8 and are ignored: the count stays at 2 and the data remains valid. A
    // real change, as in the next step, withdraws it until another block is processed.
    core.setResolvedInputChannelCount (0);
    core.setResolvedInputChannelCount (9);
    EXPECT_TRUE (core.hasFanOutData());
    EXPECT_EQ (core.getResolvedInputChannelCount(), 2);

    core.setResolvedInputChannelCount (1);
    EXPECT_FALSE (core.hasFanOutData());
    core.processBuffer (view);
    EXPECT_TRUE (core.hasFanOutData());

    // A new band count also withdraws the data, because the band buffers still hold the split made
    // with the old one.
    core.setParameterImpl ("numBands", 4.0f);
    EXPECT_FALSE (core.hasFanOutData());

    // An empty block yields no bands, so it must withdraw the data of the block before it and not
    // leave that to be read again.
    lumora::graph::AudioView empty;
    core.processBuffer (view);
    core.processBuffer (empty);
    EXPECT_FALSE (core.hasFanOutData());
}

TEST (BandSplitterProcessingCoreTests, ChannelsBeyondTheResolvedCountStayUntouchedAndSilentInTheBands)
{
    Core core (1);
    core.prepareProcessing (48000.0, 256);
    core.setResolvedInputChannelCount (1);

    auto input = lumora::test::randomBlock (2, 256, 0.5f, 21);
    // Processing works in place, so the original is kept for comparison.
    auto block = input;
    lumora::graph::AudioView view (block);
    core.processBuffer (view);

    for (int i = 0; i < 256; ++i)
        ASSERT_EQ (block.getSample (1, i), input.getSample (1, i));

    // The second channel of the bands must be silent, neither a copy of the input nor old content.
    for (int band = 0; band < 3; ++band)
        EXPECT_EQ (core.getBandBuffer (band).getMagnitude (1, 0, 256), 0.0f);
}

TEST (BandSplitterProcessingCoreTests, SpectrumFrameIsTheInputAndTheLowestBand)
{
    Core core (1);
    EXPECT_EQ (core.getSpectrumProvider().getCapacityChannels(), 2);
    EXPECT_EQ (core.getSpectrumProvider().getCapacitySamples(), 8192);

    core.prepareProcessing (96000.0, 300);
    EXPECT_DOUBLE_EQ (core.getSpectrumProvider().getSampleRate(), 96000.0);
    EXPECT_EQ (core.getSpectrumProvider().getCapacitySamples(), 1024);

    const auto input = lumora::test::randomBlock (2, 300, 0.5f, 4);
    auto block = input;
    lumora::graph::AudioView view (block);
    core.processBuffer (view);

    const auto frameIn = core.getSpectrumProvider().getRecentInputBuffer();
    const auto frameOut = core.getSpectrumProvider().getRecentOutputBuffer();
    ASSERT_EQ (frameIn.getNumChannels(), 2);
    ASSERT_EQ (frameIn.getNumSamples(), 300);
    ASSERT_EQ (frameOut.getNumSamples(), 300);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 300; ++i)
        {
            // The input frame has to be captured before band 0 overwrites the block; otherwise
            // both frames would hold the same samples.
            ASSERT_EQ (frameIn.getSample (ch, i), input.getSample (ch, i));
            ASSERT_EQ (frameOut.getSample (ch, i), core.getBandBuffer (0).getSample (ch, i));
        }
}

TEST (BandSplitterProcessingCoreTests, BypassedCoreStillSplits)
{
    Core core (1);
    // Bypass must not stop the split, because the outputs for the upper bands depend on it. The
    // bands still sum to the input level, and the spectrum is still published.
    core.setBypassed (true);
    setCrossovers (core, { 500.0f, 4000.0f });
    core.prepareProcessing (48000.0, 480);

    const auto total = split (core, sineSignal (2, 9600, 2000.0, 48000.0), 480).sum (3);
    EXPECT_NEAR (toDb (amplitudeAt (total, 0, 2000.0, 48000.0, 4800, 4800) / 0.5), 0.0f, 0.01f);
    EXPECT_TRUE (core.hasFanOutData());
    EXPECT_GT (core.getSpectrumProvider().getPublishedSamples(), 0);
}

TEST (BandSplitterProcessingCoreTests, LoadingStateWhilePreparedSetsTheFiltersAtOnce)
{
    Core core (1);
    setCrossovers (core, { 1000.0f });
    core.prepareProcessing (48000.0, 512);

    auto state = core.saveState();
    state.setProperty ("crossover0", 4000.0, nullptr);
    state.setProperty ("crossover1", 9000.0, nullptr);
    state.setProperty ("numBands", 3, nullptr);

    // A tree of another type is refused. The valid state is loaded afterwards into the same core.
    EXPECT_FALSE (core.loadState (juce::ValueTree ("GainCore")));
    ASSERT_TRUE (core.loadState (state));
    // Read without processing a block, so loading has to place the filters directly instead of
    // starting ramps. Channel 7 is checked as well, since the filters of unused channels must move
    // too.
    EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (0, 0), 4000.0f);
    EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (7, 1), 9000.0f);
    EXPECT_EQ (core.getDescription(), "Band splitter with 3 bands");
}

TEST (BandSplitterProcessingCoreTests, FollowsTheNodeParametersItIsWiredTo)
{
    NodeParameters node;
    Core core (1);
    // From here on the core takes its values from the node's parameters: once during preparation,
    // and again in processBuffer, where the change to 4 bands is picked up.
    core.wireSourceParameters (&node.adapter.valueTreeState);
    node.adapter.setParameterValue ("numBands", 2.0f);
    node.adapter.setParameterValue ("crossover0", 2500.0f);

    core.prepareProcessing (48000.0, 512);
    EXPECT_EQ (core.getActiveBandCount(), 2);
    EXPECT_FLOAT_EQ (core.getCurrentCrossoverFrequency (0, 0), 2500.0f);

    node.adapter.setParameterValue ("numBands", 4.0f);
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    lumora::graph::AudioView view (buffer);
    core.processBuffer (view);
    EXPECT_EQ (core.getActiveBandCount(), 4);
    EXPECT_EQ (core.getNumBands(), 4);
}

TEST (BandSplitterProcessingCoreTests, BlocksLongerThanTheBuffersAreSplitAsFarAsTheyReach)
{
    Core core (1);
    core.setResolvedInputChannelCount (1);
    core.prepareProcessing (48000.0, 256);
    // Preparing for 256 samples gives room for 1024, so the block of 2048 below is twice what the
    // buffers can hold.
    ASSERT_EQ (core.getBufferCapacity(), 1024);

    const auto input = lumora::test::randomBlock (1, 2048, 0.5f, 12);
    auto block = input;
    lumora::graph::AudioView view (block);

    lumora::test::ScopedAllocationCounter allocations;
    core.processBuffer (view);
    // Read right after processing, before further assertions could allocate within the counter's
    // scope.
    EXPECT_EQ (allocations.getCount(), 0u);

    // The whole capacity is split (band 0 back in the block), the rest keeps the input.
    for (int i = 0; i < 1024; ++i)
        ASSERT_EQ (block.getSample (0, i), core.getBandBuffer (0).getSample (0, i));

    for (int i = 1024; i < 2048; ++i)
        ASSERT_EQ (block.getSample (0, i), input.getSample (0, i));

    // The last quarter of the capacity must hold signal in the top band, which shows that the
    // split runs past the prepared size of 256 and up to the full 1024.
    const auto& top = core.getBandBuffer (2);
    EXPECT_GT (top.getMagnitude (0, 768, 256), 0.01f);
}

TEST (BandSplitterProcessingCoreTests, ProcessingAllocatesNothingAfterPreparation)
{
    NodeParameters node;
    Core core (1);
    core.wireSourceParameters (&node.adapter.valueTreeState);
    core.prepareProcessing (44100.0, 512);

    auto block = lumora::test::randomBlock (8, 512, 0.5f, 8);
    // Raised to 8 channels and prepared again before counting begins, so any growth of the buffers
    // happens outside the counted scope.
    core.setResolvedInputChannelCount (8);
    core.prepareProcessing (44100.0, 512);
    lumora::graph::AudioView view (block);

    // Band-count changes, ramps and the spectrum frame all run inside the counted scope.
    std::vector<std::pair<const char*, float>> changes { { "numBands", 8.0f }, { "crossover3", 12000.0f },
                                                         { "numBands", 2.0f }, { "crossover0", 30.0f },
                                                         { "numBands", 6.0f } };
    size_t allocations = 0;

    for (const auto& [id, value] : changes)
    {
        // Set before the counter exists, so allocations made by the parameter system do not count.
        // The core takes the change up inside the counted blocks.
        node.adapter.setParameterValue (id, value);
        lumora::test::ScopedAllocationCounter counter;

        // Four blocks are 2048 samples, enough for a whole 20 ms ramp, which is 882 samples at
        // 44.1 kHz.
        for (int i = 0; i < 4; ++i)
            core.processBuffer (view);

        allocations += counter.getCount();
    }

    EXPECT_EQ (allocations, 0u);
    EXPECT_TRUE (allFinite (block));
}

TEST (BandSplitterProcessingCoreTests, BandCountChangesFromAnotherThreadKeepSamplesFinite)
{
    Core core (1);
    core.prepareProcessing (48000.0, 256);

    std::atomic<bool> stop { false };
    std::thread changer ([&]
    {
        for (int i = 0; ! stop.load(); ++i)
        {
            // Cycles through 2 to 8 bands and through the seven crossover ids, so counts and
            // frequencies change at arbitrary moments during processing.
            core.setParameterImpl ("numBands", (float) (2 + i % 7));
            core.setParameterImpl ("crossover" + juce::String (i % 7), (float) (50 + (i * 977) % 15000));
            std::this_thread::yield();
        }
    });

    bool finite = true;

    for (int b = 0; b < 400 && finite; ++b)
    {
        auto block = lumora::test::randomBlock (2, 256, 0.9f, b);
        lumora::graph::AudioView view (block);
        core.processBuffer (view);
        finite = allFinite (block);

        for (int band = 0; band < Core::maxBands && finite; ++band)
            finite = allFinite (core.getBandBuffer (band));
    }

    // The thread must be stopped and joined before the test ends: it uses the core and the flag by
    // reference, and destroying a joinable std::thread terminates the program. That is why the
    // loop gathers its result in a variable and checks it here.
    stop = true;
    changer.join();
    EXPECT_TRUE (finite);
}

TEST (BandSplitterProcessingCoreTests, FanOutNodesCarryOneBandEach)
{
    auto core = std::make_shared<Core> (4);
    core->setParameterImpl ("numBands", 3.0f);
    lumora::test::ConstantNode coreNode (2, 512, 0.0f);

    // The second and third constructor arguments end up in the node id: 4 and pin 1 give 4001.
    // With three bands the pins run from 0 to 2, so pin 3 and pin -1 lie outside and have no
    // channels.
    BandSplitterFanOutWrapperNode pin1 (coreNode, 4, 1, core);
    BandSplitterFanOutWrapperNode pin3 (coreNode, 4, 3, core);
    BandSplitterFanOutWrapperNode negative (coreNode, 4, -1, core);

    EXPECT_EQ (pin1.getFanOutNodeType(), IFanOutNode::FanOutNodeType::BandSplitter);
    EXPECT_EQ (pin1.getNodeProperties().nodeID, 4001u);
    EXPECT_EQ (pin1.getNodeProperties().numberOfChannels, 2);
    EXPECT_EQ (pin3.getNodeProperties().numberOfChannels, 0);
    EXPECT_EQ (negative.getNodeProperties().numberOfChannels, 0);
    ASSERT_EQ (pin1.getDirectInputNodes().size(), 1u);
    EXPECT_EQ (pin1.getDirectInputNodes().front(), &coreNode);
    // The wrapper's readiness depends on the core being prepared, not just on its input node.
    EXPECT_FALSE (pin1.isReadyToProcess());

    core->prepareProcessing (48000.0, 512);
    EXPECT_TRUE (pin1.isReadyToProcess());

    lumora::graph::NodeGraph graph;
    pin1.initialise ({ 48000.0, 512, graph });
    negative.initialise ({ 48000.0, 512, graph });

    // No block processed yet: silence.
    pin1.process (512, { 0, 512 });
    EXPECT_EQ (pin1.getProcessedOutput().audio.findMinAndMax().getEnd(), 0.0f);

    auto block = lumora::test::randomBlock (2, 512, 0.5f, 31);
    lumora::graph::AudioView view (block);
    // The core is run by hand, because the constant node in its place only outputs a fixed value.
    // It has to run before pin1, which reads the band buffers it fills.
    core->processBuffer (view);

    pin1.prepareForNextBlock();
    pin1.process (512, { 512, 1024 });
    negative.prepareForNextBlock();
    negative.process (512, { 512, 1024 });

    const auto out = pin1.getProcessedOutput().audio;
    ASSERT_EQ (out.getNumChannels(), 2u);
    float largest = 0.0f;

    for (size_t ch = 0; ch < 2; ++ch)
        for (size_t i = 0; i < 512; ++i)
        {
            ASSERT_EQ (out.getSample ((int) ch, (int) i), core->getBandBuffer (1).getSample ((int) ch, (int) i));
            largest = std::max (largest, std::abs (out.getSample ((int) ch, (int) i)));
        }

    // Equal samples alone would also fit two silent buffers, so the band must hold some signal.
    EXPECT_GT (largest, 0.01f);
    EXPECT_EQ (negative.getProcessedOutput().audio.findMinAndMax().getLength(), 0.0f);

    // Stale band buffers are never passed on.
    core->setResolvedInputChannelCount (1);
    // The new input count has withdrawn the fan-out data although the band buffer still holds the
    // last block. The wrapper must check that flag and output silence, so both minimum and maximum
    // are 0.
    pin1.prepareForNextBlock();
    pin1.process (512, { 1024, 1536 });
    const auto range = pin1.getProcessedOutput().audio.findMinAndMax();
    EXPECT_EQ (range.getStart(), 0.0f);
    EXPECT_EQ (range.getEnd(), 0.0f);
}
