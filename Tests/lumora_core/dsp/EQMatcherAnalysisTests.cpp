/*
 * Checks how the EQ matcher prepares itself and turns audio into a normalised spectrum with a
 * separate level in dB. Most analysis tests call the free analysis function through a small helper
 * that picks the frame size from the sample rate and buffer length; the others use a matcher or
 * the offset calculation directly. Many compare two buffers that differ in one respect, such as
 * level, polarity, the LFE or a few broken samples, and state what may change in the result. The
 * signals come from generators given fixed arguments. The silence and thread tests expect to run
 * on the message thread.
 */
#include <gtest/gtest.h>

#include "Support/EQMatcherTestSignals.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/dsp/EQMatcherAnalysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

using LumoraAudio::EQMatcher;
using LumoraAudio::EQMatchUpdatePolicy;
namespace detail = LumoraAudio::detail;
namespace eq = lumora::test::eqmatch;

namespace
{
// The size is derived from the order, so the two cannot disagree: order 13 gives 1 << 13 = 8192.
detail::AnalysisSnapshot snapshotFor (double rate, int samples)
{
    detail::AnalysisSnapshot s;
    s.fftOrder = EQMatcher::analysisFftOrderFor (rate, samples);
    s.fftSize = 1 << s.fftOrder;
    return s;
}

// Takes the frame size from the buffer's own length, so tests choose it simply by choosing how
// many samples they pass.
EQMatcher::LinkedSpectrumAnalysisResult analyse (const juce::AudioBuffer<float>& audio, double rate,
                                                 const juce::AudioChannelSet& layout = juce::AudioChannelSet::stereo())
{
    return detail::analyzeLinkedChannelSpectrum (audio, rate, layout, { false, true, true },
                                                 snapshotFor (rate, audio.getNumSamples()));
}

} // namespace

//==============================================================================
TEST (EQMatcherPreparation, FftSizeFollowsTheSampleRate)
{
    // From 48 to 96 to 192 kHz the size doubles with the rate, which keeps the bins 48000 / 2048 =
    // 23.4 Hz wide. A NaN rate ends at the smallest size in the table, 1024.
    const struct
    {
        double rate;
        int size;
    } cases[] { { 22050.0, 1024 }, { 32000.0, 2048 }, { 44100.0, 2048 }, { 48000.0, 2048 }, { 88200.0, 4096 },
                { 96000.0, 4096 }, { 176400.0, 8192 }, { 192000.0, 8192 }, { std::numeric_limits<double>::quiet_NaN(), 1024 } };

    for (const auto& c : cases)
    {
        EQMatcher matcher;
        matcher.prepare (c.rate, 512, 2, juce::AudioChannelSet::stereo());
        EXPECT_EQ (matcher.getFftSize(), c.size) << c.rate;
    }
}

TEST (EQMatcherPreparation, BlockSizeAndChannelGroupsFollowTheLayout)
{
    using Groups = std::vector<std::pair<int, int>>;
    const auto lfeOnly = juce::AudioChannelSet::channelSetWithChannels ({ juce::AudioChannelSet::LFE });

    // A group is a first channel and a count. With its real layout, 5.1 leaves channel 3, the LFE,
    // out of the groups; without one, or with a layout of another channel count, channels are
    // paired in order and an odd last one stands alone. A lone LFE still gets a group, and a block
    // of 32 is raised to 64.
    const struct
    {
        const char* name;
        int block;
        int channels;
        juce::AudioChannelSet layout;
        int preparedBlock;
        Groups groups;
    } cases[] {
        { "stereo", 32, 2, juce::AudioChannelSet::stereo(), 64, { { 0, 2 } } },
        { "5.1 with its layout", 512, 6, juce::AudioChannelSet::create5point1(), 512, { { 0, 2 }, { 2, 1 }, { 4, 2 } } },
        { "5.1 without a layout", 512, 6, juce::AudioChannelSet(), 512, { { 0, 2 }, { 2, 2 }, { 4, 2 } } },
        { "three without a matching layout", 256, 3, juce::AudioChannelSet::stereo(), 256, { { 0, 2 }, { 2, 1 } } },
        { "mono", 256, 1, juce::AudioChannelSet::mono(), 256, { { 0, 1 } } },
        { "LFE only", 256, 1, lfeOnly, 256, { { 0, 1 } } },
        { "no channels", 256, 0, juce::AudioChannelSet(), 256, {} },
    };

    for (const auto& c : cases)
    {
        EQMatcher matcher;
        matcher.prepare (48000.0, c.block, c.channels, c.layout);
        EXPECT_EQ (matcher.getPreparedBlockSize(), c.preparedBlock) << c.name;
        EXPECT_EQ (matcher.getChannelGroups(), c.groups) << c.name;
        EXPECT_TRUE (matcher.isInitialized()) << c.name;
    }
}

TEST (EQMatcherPreparation, FreshMatcherHasNoActiveResponse)
{
    EQMatcher matcher;
    EXPECT_FALSE (matcher.hasActiveIR());
    EXPECT_EQ (matcher.getActiveIRSize(), 0);
    EXPECT_FALSE (matcher.isReadyToProcess());

    // Neither preparing nor resetting creates a response, so the matcher must still report none.
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    matcher.reset();
    EXPECT_FALSE (matcher.hasActiveIR());
    EXPECT_EQ (matcher.getActiveIRSize(), 0);
}

//==============================================================================
TEST (EQMatcherAnalysis, FrameSizeAndCountFollowTheBufferLength)
{
    // 2048 samples is the least that can be analysed at this rate; one fewer gives an empty
    // result. The counts fit frames that overlap by half: 16384 samples hold (16384 - 8192) / 4096
    // + 1 = 3 frames, while the 1808 samples left over from 10000 are too few for a second.
    const struct
    {
        int samples;
        int fftSize;
        int frames;
    } cases[] { { 2048, 2048, 1 }, { 2047, 0, 0 }, { 4096, 4096, 1 }, { 10000, 8192, 1 }, { 16384, 8192, 3 } };

    for (const auto& c : cases)
    {
        const auto result = analyse (eq::whiteNoise (2, c.samples, 1), 48000.0);
        EXPECT_EQ (result.fftSize, c.fftSize) << c.samples;
        EXPECT_EQ (result.frameCount, c.frames) << c.samples;
        // A real signal has N / 2 + 1 distinct bins, DC and Nyquist included, so 8192 gives 4097.
        EXPECT_EQ (result.magnitudes.size(), c.fftSize > 0 ? (size_t) c.fftSize / 2 + 1 : 0u) << c.samples;
        EXPECT_EQ (result.channelCount, c.fftSize > 0 ? 2 : 0) << c.samples;
    }
}

TEST (EQMatcherAnalysis, DoublingTheLevelMovesOnlyTheOffset)
{
    auto quiet = eq::whiteNoise (2, 48000, 3, 0.2f);
    auto loud = quiet;
    loud.applyGain (2.0f);

    const auto a = analyse (quiet, 48000.0);
    const auto b = analyse (loud, 48000.0);
    ASSERT_EQ (a.magnitudes.size(), b.magnitudes.size());
    // Doubling the amplitude is 20 log10(2) = 6.02 dB, and all of it must land in the offset
    // because the magnitudes are normalised.
    EXPECT_NEAR (b.offsetDb - a.offsetDb, 20.0 * std::log10 (2.0), 0.01);

    for (size_t k = 0; k < a.magnitudes.size(); ++k)
        ASSERT_NEAR (a.magnitudes[k], b.magnitudes[k], 1e-5f * std::max (1.0f, a.magnitudes[k])) << "bin " << k;
}

TEST (EQMatcherAnalysis, WhiteNoiseIsFlatAtItsOwnLevelAndASineHasItsPeakInItsBin)
{
    // Uniform noise of amplitude A has power A^2 / 3 spread over Nyquist: a
    // flat one-sided density, so the normalised magnitudes sit near 1.
    const auto noise = analyse (eq::whiteNoise (1, 96000, 5, 0.5f), 48000.0, juce::AudioChannelSet::mono());
    ASSERT_EQ (noise.fftSize, 8192);
    double meanDb = 0.0;
    int counted = 0;
    // At 8192 points a bin is 5.86 Hz wide, so the average runs from about 117 Hz to 17.6 kHz and
    // avoids both ends of the spectrum.
    for (size_t k = 20; k < 3000; ++k, ++counted)
        meanDb += 20.0 * std::log10 (noise.magnitudes[k]);
    EXPECT_NEAR (meanDb / counted, 0.0, 0.5);

    // P_k = 2 |X_k|^2 / (N 0.375) per frame: for white noise of variance s^2
    // E|X_k|^2 = s^2 sum(w^2) = s^2 N 0.375, so P = 2 s^2, s^2 = 0.25 / 3.
    EXPECT_NEAR (noise.offsetDb, 10.0 * std::log10 (2.0 * 0.25 / 3.0), 0.6);

    const auto tone = analyse (eq::sine (1, 48000, 1000.0, 48000.0), 48000.0, juce::AudioChannelSet::mono());
    const auto peak = std::max_element (tone.magnitudes.begin(), tone.magnitudes.end()) - tone.magnitudes.begin();
    // 1000 * 8192 / 48000 = 170.67, so the nearest bin is 171.
    EXPECT_EQ (peak, std::lround (1000.0 * 8192 / 48000.0));
}

TEST (EQMatcherAnalysis, LfeOfAMatchingLayoutAddsNothingAndOtherwiseCounts)
{
    auto withLfe = eq::whiteNoise (6, 16384, 11);
    auto withoutLfe = withLfe;
    // Both buffers are equal in all channels but the fourth, so any difference in the spectra must
    // come from there.
    withoutLfe.clear (3, 0, 16384);
    auto lfe = eq::sine (1, 16384, 60.0, 48000.0, 0.9f);
    withLfe.copyFrom (3, 0, lfe, 0, 0, 16384);

    const auto a = analyse (withLfe, 48000.0, juce::AudioChannelSet::create5point1());
    const auto b = analyse (withoutLfe, 48000.0, juce::AudioChannelSet::create5point1());
    EXPECT_EQ (a.channelCount, 5);
    // Exact equality is right here, because a skipped channel takes no part in the arithmetic at
    // all.
    EXPECT_EQ (a.magnitudes, b.magnitudes);

    // A stereo layout does not fit six channels, so it cannot say which one is the LFE and all six
    // are counted.
    const auto c = analyse (withLfe, 48000.0, juce::AudioChannelSet::stereo());
    EXPECT_EQ (c.channelCount, 6);
    EXPECT_NE (c.magnitudes, b.magnitudes);
}

TEST (EQMatcherAnalysis, InvertedChannelsAddInPower)
{
    auto same = eq::whiteNoise (2, 8192, 13);
    same.copyFrom (1, 0, same, 0, 0, 8192);
    // Summing the samples before the transform would cancel these two channels to silence. Adding
    // their powers drops the sign, and negating a float is exact, so the results match bit for
    // bit.
    auto inverted = same;
    inverted.applyGain (1, 0, 8192, -1.0f);
    EXPECT_EQ (analyse (same, 48000.0).magnitudes, analyse (inverted, 48000.0).magnitudes);
}

TEST (EQMatcherAnalysis, NonFiniteSamplesCountAsSilence)
{
    auto clean = eq::whiteNoise (2, 48000, 17);
    auto broken = clean;
    broken.setSample (0, 1000, std::numeric_limits<float>::quiet_NaN());
    broken.setSample (1, 2000, std::numeric_limits<float>::infinity());
    // The expected result: just the two broken samples become zero and the rest of their frames is
    // kept. Left in place, a single NaN would spread through the transform to all bins of its
    // frame.
    auto zeroed = clean;
    zeroed.setSample (0, 1000, 0.0f);
    zeroed.setSample (1, 2000, 0.0f);

    const auto a = analyse (broken, 48000.0);
    ASSERT_FALSE (a.magnitudes.empty());
    EXPECT_TRUE (std::isfinite (a.offsetDb));
    EXPECT_TRUE (std::all_of (a.magnitudes.begin(), a.magnitudes.end(), [] (float v) { return std::isfinite (v); }));
    EXPECT_EQ (a.magnitudes, analyse (zeroed, 48000.0).magnitudes);
}

TEST (EQMatcherAnalysis, SilenceGivesNothingAndAWarningOnTheMessageThread)
{
    // Declared before the scoped installer so that it is destroyed after it and outlives its use
    // as the current logger.
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    EQMatcher matcher;
    EXPECT_EQ (matcher.getSilenceThreshold(), -65.0f);
    juce::AudioBuffer<float> silence (2, 48000);
    silence.clear();
    EXPECT_FALSE (matcher.analyzeAndSetInputSpectrum (silence, 48000.0, juce::AudioChannelSet::stereo(), EQMatchUpdatePolicy::AsyncAllowed));
    EXPECT_FALSE (matcher.m_hasInputSpectrum.load());
    EXPECT_EQ (eq::countLinesContaining (logger, "EQ match input spectrum analysis failed for channels=2, samples=48000, sampleRate=48000"), 1)
        << logger.getLines().joinIntoString ("\n");
    EXPECT_TRUE (matcher.analyzeSpectrum (silence, 48000.0, juce::AudioChannelSet::stereo(), false).empty());
}

TEST (EQMatcherAnalysis, BroadbandOffsetIsTheTrimmedWeightedMean)
{
    // A flat spectrum returns its level; a tone in one bin moves nothing.
    std::vector<float> flat (1025, -30.0f);
    EXPECT_FLOAT_EQ (detail::computeBroadbandOffsetDb (flat, 48000.0, 2048), -30.0f);
    // One bin raised by 50 dB belongs to the loudest part of the weight, which is trimmed away, so
    // the mean stays at -30.
    flat[100] = 20.0f;
    EXPECT_FLOAT_EQ (detail::computeBroadbandOffsetDb (flat, 48000.0, 2048), -30.0f);

    // Nothing at or above -120 dB, or no rate: the silence floor.
    EXPECT_FLOAT_EQ (detail::computeBroadbandOffsetDb (std::vector<float> (1025, -200.0f), 48000.0, 2048), -120.0f);
    EXPECT_FLOAT_EQ (detail::computeBroadbandOffsetDb (flat, 0.0, 2048), -120.0f);

    // Hand-worked: bins 1..4 of an 8-point FFT at 8 Hz (1 Hz apart, all below
    // 40 Hz so the unlimited pass runs), values 0, 10, 20, 30 dB, weights
    // 1/40 each. The middle 80 % of the weight drops half of the first and
    // of the last entry: (0.5*0 + 10 + 20 + 0.5*30) / 3 = 15.
    std::vector<float> tiny { 99.0f, 0.0f, 10.0f, 20.0f, 30.0f, 99.0f };
    EXPECT_NEAR (detail::computeBroadbandOffsetDb (tiny, 10.0, 10), 15.0f, 1e-4f);
}

TEST (EQMatcherAnalysis, EveryThreadButTheMessageThreadCountsAsAudioThread)
{
    ASSERT_NE (juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    EXPECT_FALSE (LumoraDebug::isAudioThread());
    bool onWorker = false;
    std::thread worker ([&] { onWorker = LumoraDebug::isAudioThread(); });
    // The join must come before the check: it ends the write to the plain bool and makes it
    // visible to this thread.
    worker.join();
    EXPECT_TRUE (onWorker);
}
