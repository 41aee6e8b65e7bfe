/*
 * Exercises an EQMatcher from loading a reference to filtering audio, rendering offline and
 * shutting down. A reference and an input spectrum lead to a correction curve and a gain; the
 * response generated from the curve is convolved with the audio in process, which fades from one
 * response to the next. The helpers at the top push buffers through process and compare bits, and
 * fir computes the expected output independently. An offline update needs a reference, an input
 * spectrum and a prepare call before it succeeds. The last tests run several threads against one
 * matcher.
 */
#include <gtest/gtest.h>

#include "Support/EQMatcherTestSignals.h"
#include "Support/AllocationCounter.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using LumoraAudio::EQMatcher;
using LumoraAudio::EQMatchUpdatePolicy;
namespace eq = lumora::test::eqmatch;

namespace
{
// The AudioBlock only refers to the buffer's samples, so process changes the caller's buffer in
// place.
void run (EQMatcher& matcher, juce::AudioBuffer<float>& buffer)
{
    juce::dsp::AudioBlock<float> block (buffer);
    matcher.process (block);
}

/** Runs audio through the matcher block by block. */
juce::AudioBuffer<float> runInBlocks (EQMatcher& matcher, const juce::AudioBuffer<float>& input, int blockSize)
{
    // Works on a copy, so the caller can still compare the result with its input.
    juce::AudioBuffer<float> out (input);
    for (int start = 0; start < out.getNumSamples(); start += blockSize)
    {
        // The last block may be shorter: 48000 samples in blocks of 512 give 93 full blocks and
        // one of 384.
        const int n = std::min (blockSize, out.getNumSamples() - start);
        juce::dsp::AudioBlock<float> block (out);
        auto sub = block.getSubBlock ((size_t) start, (size_t) n);
        matcher.process (sub);
    }
    return out;
}

// Compares bits rather than values, so even a change from 0.0 to -0.0 counts as a difference. Both
// buffers must have at least the sample count of the first.
bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channel)
{
    return std::memcmp (a.getReadPointer (channel), b.getReadPointer (channel), sizeof (float) * (size_t) a.getNumSamples()) == 0;
}

/** Whether a block of noise comes out of process() bit-identical in a channel. */
bool passesUnchanged (EQMatcher& matcher, int channels, int frames, juce::int64 seed, int channel)
{
    auto block = eq::whiteNoise (channels, frames, seed);
    const auto copy = block;
    run (matcher, block);
    return identical (block, copy, channel);
}

/** Direct-form convolution of x with h (history before x is silence). */
std::vector<double> fir (const float* x, int count, const std::vector<float>& h)
{
    // Sums in double, so the rounding of the expected values stays far below the tolerances used.
    // The result is as long as the input; the tail that would ring on after it is dropped.
    std::vector<double> y ((size_t) count, 0.0);
    for (int n = 0; n < count; ++n)
        for (int j = 0; j <= n && j < (int) h.size(); ++j)
            y[(size_t) n] += (double) h[(size_t) j] * x[n - j];
    return y;
}
} // namespace

//==============================================================================
TEST (EQMatcherProcess, TheReferenceFilterIsMatched)
{
    // Reference: white noise through a one-pole low-pass at 1 kHz; input: flat.
    // The corrected tones must keep the filter's level ratio.
    lumora::test::TempFolder folder;
    EQMatcher matcher;
    eq::makeReady (matcher, folder.get());
    ASSERT_TRUE (matcher.hasActiveIR());
    EXPECT_EQ (matcher.getActiveIRSize(), 2048);

    // Measures only the second half of a one-second tone. By then the 2048-sample response is
    // filled with the tone, and nothing is left of its onset or of the tone measured before it.
    const auto levelAfter = [&] (double frequency)
    {
        auto tone = eq::sine (2, 48000, frequency, 48000.0);
        const auto out = runInBlocks (matcher, tone, 512);
        return eq::rms (out.getReadPointer (0, 24000), 24000) / eq::rms (tone.getReadPointer (0, 24000), 24000);
    };

    // One tone lies well below the 1 kHz cutoff and one well above. Comparing the two cancels the
    // matcher's overall gain, which would shift both levels alike.
    const double low = levelAfter (200.0), high = levelAfter (6000.0);
    const double expectedDb = 20.0 * std::log10 (eq::onePoleMagnitude (6000.0, eq::referenceCutoff, 48000.0)
                                                 / eq::onePoleMagnitude (200.0, eq::referenceCutoff, 48000.0));
    EXPECT_NEAR (20.0 * std::log10 (high / low), expectedDb, 1.0) << "expected " << expectedDb << " dB";
}

TEST (EQMatcherProcess, FirstResponseSwitchesAtOnceAndTheNextCrossfadesLinearly)
{
    lumora::test::TempFolder folder;
    EQMatcher matcher;
    eq::makePending (matcher, folder.get());
    ASSERT_TRUE (matcher.hasReference());

    // One continuous signal feeds the whole test: samples 0 to 511 for the first block, 512 to
    // 2559 for the crossfade and 2560 to 3071 afterwards. The convolution remembers past input, so
    // a gap would spoil the expected values.
    const auto input = eq::whiteNoise (2, 512 * 8, 21);
    auto first = input;
    // The last argument keeps the existing content, so this is the first 512 samples of the noise.
    first.setSize (2, 512, true);
    run (matcher, first);
    EXPECT_FALSE (matcher.isCrossfadeActive()) << "the first response after prepare switches at once";
    EXPECT_TRUE (matcher.hasActiveIR());

    // Has to be taken before the strength changes, because the response is generated from the
    // curve in force at the time of the call.
    const auto oldIR = matcher.generateLinearPhaseIR (matcher.getCorrectionCurve());
    const float oldGain = matcher.getTargetGain();

    matcher.setStrength (0.3f); // runs at once on this (message) thread
    matcher.forceUpdateCorrectionCurve();
    const auto newIR = matcher.generateLinearPhaseIR (matcher.getCorrectionCurve());
    const float newGain = matcher.getTargetGain();
    // With equal gains the comparison below could not tell which of them the fade uses.
    ASSERT_NE (oldGain, newGain);

    // A correction update sets the gain of both slots (and the target at
    // once), so the fade runs at the new gain on both sides.

    // Four blocks of 512 cover the 2048-sample crossfade.
    juce::AudioBuffer<float> fade (2, 2048);
    fade.copyFrom (0, 0, input, 0, 512, 2048);
    fade.copyFrom (1, 0, input, 1, 512, 2048);
    // process overwrites its input, and the expected output is computed from the original samples.
    const auto fadeIn = fade;
    for (int b = 0; b < 4; ++b)
    {
        juce::dsp::AudioBlock<float> block (fade);
        auto sub = block.getSubBlock ((size_t) b * 512, 512);
        matcher.process (sub);
        // The fade is still active after 512, 1024 and 1536 samples and is over after the fourth
        // block, at 2048.
        EXPECT_EQ (matcher.isCrossfadeActive(), b < 3) << "block " << b;
    }

    // Old slot: the old response over everything since its activation; new
    // slot: the new response over the crossfade's input only.
    std::vector<float> history ((size_t) 512 + 2048);
    // These 2560 samples are the first block and the crossfade's input together, so sample j of
    // the fade is at index 512 + j in the old response's output.
    std::copy (input.getReadPointer (0), input.getReadPointer (0) + 2560, history.begin());
    const auto oldOut = fir (history.data(), 2560, oldIR);
    const auto newOut = fir (fadeIn.getReadPointer (0), 2048, newIR);

    for (int j = 0; j < 2048; j += 7)
    {
        // The weight of the new response rises by 1/2048 per sample: 1/2048 at j = 0, 1023/2048 at
        // j = 1022, and it would be exactly 1 at j = 2047.
        const double t = (double) (j + 1) / 2048.0;
        const double expected = newGain * oldOut[(size_t) (512 + j)] * (1.0 - t) + t * newGain * newOut[(size_t) j];
        // The tolerance leaves room for JUCE's single-precision FFT convolution, which does not
        // round like the direct sum.
        ASSERT_NEAR (fade.getSample (0, j), expected, 2e-4) << "sample " << j;
    }

    // Afterwards the new slot plays at its own gain, with no ramp.
    juce::AudioBuffer<float> after (2, 512);
    after.copyFrom (0, 0, input, 0, 2560, 512);
    after.copyFrom (1, 0, input, 1, 2560, 512);
    run (matcher, after);
    // The new slot has heard nothing from before the fade, so its history is the 2048 fade samples
    // followed by the 512 of this block. The block's own output therefore begins at index 2048.
    std::vector<float> newHistory ((size_t) 2560);
    std::copy (fadeIn.getReadPointer (0), fadeIn.getReadPointer (0) + 2048, newHistory.begin());
    std::copy (input.getReadPointer (0, 2560), input.getReadPointer (0, 2560) + 512, newHistory.begin() + 2048);
    const auto steady = fir (newHistory.data(), 2560, newIR);
    for (int j = 0; j < 512; j += 5)
        ASSERT_NEAR (after.getSample (0, j), newGain * steady[(size_t) (2048 + j)], 2e-4) << j;
}

TEST (EQMatcherProcess, OneBlockOfTheResponseLengthEndsTheCrossfade)
{
    lumora::test::TempFolder folder;
    EQMatcher matcher;
    // Prepared for blocks of 2048, so a single call can cover a whole crossfade that takes four
    // calls at 512.
    eq::makeReady (matcher, folder.get(), 2048);
    matcher.setStrength (0.5f);
    matcher.forceUpdateCorrectionCurve();

    auto block = eq::whiteNoise (2, 2048, 3);
    run (matcher, block);
    EXPECT_FALSE (matcher.isCrossfadeActive());
}

TEST (EQMatcherProcess, BlocksItCannotCorrectPassBitIdentical)
{
    lumora::test::TempFolder folder;

    {
        EQMatcher matcher;
        // Prepared for at most 512 samples; the block of 1024 has to come out untouched in full,
        // not corrected up to sample 512.
        eq::makeReady (matcher, folder.get(), 512);
        auto big = eq::whiteNoise (2, 1024, 1);
        const auto copy = big;
        run (matcher, big);
        EXPECT_TRUE (identical (big, copy, 0) && identical (big, copy, 1)) << "larger than prepared";
    }
    {
        EQMatcher matcher;
        eq::makeReady (matcher, folder.get(), 512, 6, juce::AudioChannelSet::create5point1());
        EXPECT_TRUE (passesUnchanged (matcher, 2, 512, 2, 0)) << "other channel count";

        // Channel 3 is the LFE in JUCE's 5.1 order.
        EXPECT_TRUE (passesUnchanged (matcher, 6, 512, 3, 3)) << "the LFE passes";
        // The same seed gives the same noise as the line above, so the unchanged LFE is not just a
        // sign of an idle matcher.
        EXPECT_FALSE (passesUnchanged (matcher, 6, 512, 3, 0)) << "the other channels are corrected";
    }
    {
        // A layout of one LFE channel is convolved all the same.
        EQMatcher matcher;
        eq::makeReady (matcher, folder.get(), 512, 1, juce::AudioChannelSet::channelSetWithChannels ({ juce::AudioChannelSet::LFE }));
        EXPECT_TRUE (matcher.hasActiveIR());
        EXPECT_FALSE (passesUnchanged (matcher, 1, 512, 4, 0));
    }
    {
        EQMatcher matcher;
        // Prepared with no channels at all: there is nothing to convolve with, and process must
        // still accept a stereo block.
        eq::makeReady (matcher, folder.get(), 512, 0, juce::AudioChannelSet());
        EXPECT_TRUE (passesUnchanged (matcher, 2, 512, 5, 0));
    }
}

TEST (EQMatcherProcess, PreviewBlockPassesWhileTheLockIsBusyButARenderWaits)
{
    lumora::test::TempFolder folder;
    EQMatcher matcher;
    eq::makePending (matcher, folder.get());
    ASSERT_TRUE (matcher.hasReference());

    // This block takes up the pending response. Without it the next one could pass unchanged for
    // lack of a response, which would say nothing about the lock.
    auto warm = eq::whiteNoise (2, 512, 9);
    run (matcher, warm);
    ASSERT_TRUE (matcher.hasActiveIR());

    {
        // Held by the very thread that calls process. A JUCE SpinLock cannot be entered twice, so
        // a process that waited here would never return.
        const juce::SpinLock::ScopedLockType held (matcher.getConvolutionLockForTesting());
        auto block = eq::whiteNoise (2, 512, 10);
        const auto copy = block;
        run (matcher, block);
        EXPECT_TRUE (identical (block, copy, 0) && identical (block, copy, 1));
    }

    // After an offline finalisation every block must carry the filter's delay:
    // process waits for the lock instead of letting the block through.
    juce::String error;
    ASSERT_TRUE (matcher.updateCorrectionCurveForOfflineRender ({}, error)) << error;
    // Set once the holder has the lock. The main thread waits for it, since process could
    // otherwise run before the lock is taken and the test would pass without any waiting.
    std::atomic<bool> locked { false };
    std::thread holder ([&]
    {
        const juce::SpinLock::ScopedLockType held (matcher.getConvolutionLockForTesting());
        locked = true;
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    });
    while (! locked.load())
        std::this_thread::yield();

    auto block = eq::whiteNoise (2, 512, 11);
    const auto copy = block;
    run (matcher, block);
    holder.join();
    // A changed block shows that process stayed until the lock was released, about 50 ms later,
    // and then filtered.
    EXPECT_FALSE (identical (block, copy, 0));

    // A new prepare returns to the single try.
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    // Again held on the calling thread: if the waiting mode had survived prepare, the next line
    // would hang. It is declared after the matcher, so it is released before the matcher is
    // destroyed.
    const juce::SpinLock::ScopedLockType held (matcher.getConvolutionLockForTesting());
    EXPECT_TRUE (passesUnchanged (matcher, 2, 512, 12, 0));
}

TEST (EQMatcherProcess, ProcessAllocatesNothingSteadyOrCrossfading)
{
    lumora::test::TempFolder folder;
    EQMatcher matcher;
    eq::makeReady (matcher, folder.get(), 512);
    auto block = eq::whiteNoise (2, 512, 13);
    run (matcher, block); // JUCE sizes its own buffers on first use

    {
        const lumora::test::ScopedAllocationCounter counter;
        for (int i = 0; i < 8; ++i)
            run (matcher, block);
        EXPECT_EQ (counter.getCount(), 0u) << "steady";
    }

    // The update is made outside the counted scope; only the calls to process have to do without
    // allocations.
    matcher.setStrength (0.5f);
    matcher.forceUpdateCorrectionCurve();
    {
        const lumora::test::ScopedAllocationCounter counter;
        run (matcher, block);
        EXPECT_TRUE (matcher.isCrossfadeActive());
        // Together with the block above these are 5 * 512 = 2560 samples, more than the 2048 of
        // the fade, so its start and its end are both counted.
        for (int i = 0; i < 4; ++i)
            run (matcher, block);
        EXPECT_EQ (counter.getCount(), 0u) << "crossfading";
    }
    EXPECT_FALSE (matcher.isCrossfadeActive());
}

TEST (EQMatcherProcess, ChangedRateRebuildsSoTheResponseKeepsItsLength)
{
    lumora::test::TempFolder folder;
    EQMatcher matcher;
    eq::makeReady (matcher, folder.get(), 512, 2, juce::AudioChannelSet::stereo(), 44100.0);
    ASSERT_TRUE (matcher.hasActiveIR());

    // The first step changes the rate from 44100 to 48000, the second only the block size, and
    // each must discard the prepared instances.
    for (const auto& step : { std::pair<double, int> { 48000.0, 512 }, { 48000.0, 1024 } })
    {
        matcher.prepare (step.first, step.second, 2, juce::AudioChannelSet::stereo());
        EXPECT_FALSE (matcher.hasActiveIR()) << "the old instances do not fit " << step.first << "/" << step.second;
        juce::String error;
        // Builds and activates the response before it returns, so the test needs neither a message
        // loop nor a warm-up block.
        ASSERT_TRUE (matcher.updateCorrectionCurveForOfflineRender ({}, error)) << error;
        // JUCE resamples a response whose rate differs from the prepared one. One of 2048 samples
        // made for 44.1 kHz would come to about 2229 at 48 kHz, so it has to be generated anew.
        EXPECT_EQ (matcher.getActiveIRSize(), 2048);

        auto block = eq::whiteNoise (2, step.second, 14);
        run (matcher, block); // a larger block must not overrun the instances
    }
}

//==============================================================================
TEST (EQMatcherOffline, ContractFailuresComputeNothing)
{
    struct Listener : EQMatcher::Listener
    {
        void onCorrectionCurveUpdated() override { ++calls; }
        int calls = 0;
    };

    lumora::test::TempFolder folder;
    const auto reference = eq::writeLowpassReference (folder.get());

    {
        EQMatcher matcher;
        Listener listener;
        matcher.addListener (&listener);
        matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
        // The policy stores the spectrum without posting an update, so a listener call could only
        // come from the offline update under test.
        matcher.setInputSpectrum (std::vector<float> (1025, 1.0f), 48000.0, EQMatchUpdatePolicy::SynchronousNoAsync);
        juce::String error;
        EXPECT_FALSE (matcher.updateCorrectionCurveForOfflineRender ({}, error));
        EXPECT_EQ (error, "EQ Match offline: missing reference");
        EXPECT_EQ (listener.calls, 0);
        // The listener was declared after the matcher and is destroyed before it, so it must be
        // taken off the list first.
        matcher.removeListener (&listener);
    }
    {
        EQMatcher matcher;
        ASSERT_TRUE (matcher.loadReference (reference));
        juce::String error;
        EXPECT_FALSE (matcher.updateCorrectionCurveForOfflineRender ({}, error));
        // Neither the input spectrum nor prepare has been supplied at this point, and the spectrum
        // is reported first. Once it is set, the same call goes on to complain about prepare.
        EXPECT_EQ (error, "EQ Match offline: missing input spectrum");
        matcher.setInputSpectrum (std::vector<float> (1025, 1.0f), 48000.0, EQMatchUpdatePolicy::SynchronousNoAsync);
        EXPECT_FALSE (matcher.updateCorrectionCurveForOfflineRender ({}, error));
        EXPECT_EQ (error, "EQ Match offline: prepare() was not called");
    }
}

TEST (EQMatcherOffline, ValidMatcherActivatesEveryTimeWithoutCrossfadeOrPosts)
{
    lumora::test::TempFolder folder;
    EQMatcher matcher;
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    ASSERT_TRUE (matcher.loadReference (eq::writeLowpassReference (folder.get())));
    matcher.setInputSpectrum (std::vector<float> (1025, 1.0f), 48000.0, EQMatchUpdatePolicy::SynchronousNoAsync);

    // In the second round a response is already active, the situation in which a live update would
    // crossfade.
    for (int round = 0; round < 2; ++round)
    {
        // Success has to clear the text left from an earlier call, as callers may pass the same
        // string again.
        juce::String error = "stale";
        EXPECT_TRUE (matcher.updateCorrectionCurveForOfflineRender ([] { return false; }, error)) << error;
        EXPECT_TRUE (error.isEmpty());
        EXPECT_TRUE (matcher.hasActiveIR());
        EXPECT_FALSE (matcher.isCrossfadeActive());
        EXPECT_EQ (matcher.m_pendingAsyncUpdates.load(), 0);
    }
}

TEST (EQMatcherOffline, MaterialisingReportsWhyItFailed)
{
    EQMatcher matcher;
    const juce::dsp::ProcessSpec spec { 48000.0, 512, 2 };
    // Declared before the slot, so it outlives the Convolution that keeps a reference to it.
    juce::dsp::ConvolutionMessageQueue queue;
    EQMatcher::ConvolutionSlot slot;
    // The slot is put together by hand, with one instance for channels 0 and 1. No response is
    // ever loaded into it, which lets each failure be reached without a complete matcher.
    slot.instances.push_back (std::make_unique<juce::dsp::Convolution> (juce::dsp::Convolution::Latency { 0 }, queue));
    slot.instances.front()->prepare (spec);
    slot.channelStart.push_back (0);
    slot.channelCount.push_back (2);

    juce::String error;
    EXPECT_FALSE (matcher.materializePendingIRInSlot (slot, 0, {}, error));
    EXPECT_EQ (error, "EQ Match offline: IR generation produced size 0");

    EQMatcher::ConvolutionSlot empty;
    EXPECT_FALSE (matcher.materializePendingIRInSlot (empty, 2048, {}, error));
    EXPECT_EQ (error, "EQ Match offline: inactive convolution slot is empty (prepare() was not called or numChannels=0)");

    // The callback asks to cancel, which ends the wait at once instead of after the time limit.
    EXPECT_FALSE (matcher.materializePendingIRInSlot (slot, 2048, [] { return true; }, error));
    EXPECT_EQ (error, "EQ Match offline: cancelled while materializing IR");

    // An instance that never receives the response keeps JUCE's one-sample
    // default: the wait gives up after its time limit.
    EXPECT_FALSE (matcher.materializePendingIRInSlot (slot, 2048, {}, error));
    EXPECT_EQ (error, "EQ Match offline: IR did not materialize within 5000ms (got 1 expected 2048)");
}

//==============================================================================
namespace
{
/** A 44-byte mono WAV whose data chunk claims more samples than allowed. */
juce::File writeOversizedHeader (const juce::File& file, juce::uint32 samples)
{
    juce::MemoryOutputStream out;
    // For 115200001 samples this is 460800004 bytes, which still fits the signed 32-bit value
    // written below. Only the header goes to disk, so the test needs no file of that size.
    const auto dataBytes = samples * 4u;
    out.write ("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data chunk's header make 36, plus the data.
    out.writeInt ((int) (36u + dataBytes));
    out.write ("WAVE", 4);
    out.write ("fmt ", 4);
    out.writeInt (16);
    out.writeShort (3); // IEEE float
    out.writeShort (1);
    out.writeInt (48000);
    // Bytes per second, at one channel of 4 bytes per sample.
    out.writeInt (48000 * 4);
    out.writeShort (4);
    out.writeShort (32);
    out.write ("data", 4);
    out.writeInt ((int) dataBytes);
    file.replaceWithData (out.getData(), out.getDataSize());
    return file;
}
} // namespace

TEST (EQMatcherReference, FailuresKeepThePreviousReference)
{
    lumora::test::TempFolder folder;
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    EQMatcher matcher;
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    const auto good = eq::writeLowpassReference (folder.get());
    ASSERT_TRUE (matcher.loadReference (good));
    const auto spectrum = matcher.getReferenceSpectrum();
    const auto samples = matcher.getReferenceNumSamples();

    // An existing file with a .wav name gets past the existence check and fails only when a reader
    // is created for it.
    const auto text = folder.child ("x.wav");
    text.replaceWithText ("this is not audio at all, only text that pretends to be a wave file");
    auto nine = eq::whiteNoise (9, 4800, 3);
    auto shortAudio = eq::whiteNoise (1, 1000, 4);

    const struct
    {
        // The files are written while the table is being built, so they are all on disk before the
        // first load.
        juce::File file;
        juce::String message;
    } cases[] {
        { folder.child ("missing.wav"), "EQ match reference file does not exist: " + folder.child ("missing.wav").getFullPathName() },
        { juce::File(), "EQ match reference file does not exist: " },
        { folder.get(), "EQ match reference file does not exist: " + folder.get().getFullPathName() },
        { text, "Failed to create audio reader for EQ match reference 'x.wav' (extension .wav)" },
        { writeOversizedHeader (folder.child ("long.wav"), 115200001u),
          "EQ match reference length out of valid range: 115200001 samples for long.wav" },
        { eq::writeWav (folder.child ("nine.wav"), nine, 48000.0),
          "EQ match reference channel count out of valid range: 9 channels for nine.wav" },
        { eq::writeWav (folder.child ("short.wav"), shortAudio, 48000.0),
          "EQ match reference analysis produced an empty spectrum for short.wav" },
    };

    for (const auto& c : cases)
    {
        EXPECT_FALSE (matcher.loadReference (c.file)) << c.message;
        // The first three rows are met by a single log line: the texts for the empty file and for
        // the folder are the beginning of the one for missing.wav. The count thus stays at 1
        // although the repeated failure is not logged again.
        EXPECT_EQ (eq::countLinesContaining (logger, c.message), 1) << logger.getLines().joinIntoString ("\n");
        EXPECT_TRUE (matcher.hasReference());
        EXPECT_EQ (matcher.getReferenceFileName(), "reference.wav");
        EXPECT_EQ (matcher.getReferencePath(), good.getFullPathName());
        EXPECT_EQ (matcher.getReferenceNumSamples(), samples) << "the samples stay those of the reference in use";
        EXPECT_EQ (matcher.getReferenceSampleRate(), 48000.0);
        EXPECT_EQ (matcher.getReferenceSpectrum(), spectrum);
    }

    // The same failure again within a minute writes nothing more.
    EXPECT_FALSE (matcher.loadReference (folder.child ("missing.wav")));
    EXPECT_EQ (eq::countLinesContaining (logger, "EQ match reference file does not exist: " + folder.child ("missing.wav").getFullPathName()), 1);

    // On a fresh matcher a too-short file leaves it without a reference.
    EQMatcher fresh;
    // Uses the file that the table above wrote.
    EXPECT_FALSE (fresh.loadReference (folder.child ("short.wav")));
    EXPECT_FALSE (fresh.hasReference());
}

TEST (EQMatcherReference, EightChannelsAndUnusualRatesLoad)
{
    lumora::test::TempFolder folder;
    const struct
    {
        int channels;
        double rate;
    } cases[] { { 8, 48000.0 }, { 1, 4000.0 }, { 2, 352800.0 } };

    for (const auto& c : cases)
    {
        EQMatcher matcher;
        // Five seconds of noise scale the length with the rate, from 20000 samples at 4 kHz to
        // 1764000 at 352.8 kHz. Each case replaces the file of the one before.
        const auto file = eq::writeWav (folder.child ("ref.wav"), eq::whiteNoise (c.channels, (int) (5.0 * c.rate), 5), c.rate);
        EXPECT_TRUE (matcher.loadReference (file)) << c.channels << " " << c.rate;
        EXPECT_EQ (matcher.getReferenceSampleRate(), c.rate);
        EXPECT_FALSE (matcher.getReferenceSpectrum().empty());
    }
}

TEST (EQMatcherReference, ClearKeepsTheInputSpectrum)
{
    lumora::test::TempFolder folder;
    EQMatcher unprepared;
    unprepared.clearReference();
    EXPECT_EQ (unprepared.getReferenceSampleRate(), 48000.0);

    EQMatcher matcher;
    // Uses 44.1 kHz so that the rate reported after clearing can be told from the 48000 of a
    // matcher that was never prepared.
    eq::makeReady (matcher, folder.get(), 512, 2, juce::AudioChannelSet::stereo(), 44100.0);
    const auto input = matcher.getInputSpectrum();
    // Without a curve to begin with, finding it empty after the clear would prove nothing.
    ASSERT_FALSE (matcher.getCorrectionCurve().empty());

    matcher.clearReference();
    EXPECT_FALSE (matcher.hasReference());
    EXPECT_FALSE (matcher.isReadyToProcess());
    EXPECT_FALSE (matcher.hasActiveIR());
    EXPECT_TRUE (matcher.getReferenceSpectrum().empty());
    EXPECT_TRUE (matcher.getCorrectionCurve().empty());
    EXPECT_EQ (matcher.getInputSpectrum(), input);
    EXPECT_TRUE (matcher.m_hasInputSpectrum.load());
    EXPECT_EQ (matcher.getReferenceSampleRate(), 44100.0);
    EXPECT_TRUE (matcher.getReferenceAudioAsBase64().isEmpty());
}

TEST (EQMatcherReference, OneNanSampleLeavesTheCorrectionFinite)
{
    lumora::test::TempFolder folder;
    auto audio = eq::whiteNoise (2, 96000, 6);
    // A single NaN spreads to every bin of each FFT frame that contains it, so an unguarded
    // average over the frames would turn the whole spectrum into NaN.
    audio.setSample (0, 5000, std::numeric_limits<float>::quiet_NaN());

    EQMatcher matcher;
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    matcher.setInputSpectrum (std::vector<float> (1025, 1.0f), 48000.0, EQMatchUpdatePolicy::SynchronousNoAsync);
    ASSERT_TRUE (matcher.loadReference (eq::writeWav (folder.child ("nan.wav"), audio, 48000.0)));
    juce::String error;
    ASSERT_TRUE (matcher.updateCorrectionCurveForOfflineRender ({}, error)) << error;
    EXPECT_TRUE (std::isfinite (matcher.getTargetGain()));

    auto block = eq::whiteNoise (2, 512, 7);
    run (matcher, block);
    // Both channels are checked, not just the one that held the NaN, because the correction comes
    // from one curve for the whole reference.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            ASSERT_TRUE (std::isfinite (block.getSample (ch, i)));
}

//==============================================================================
TEST (EQMatcherLifecycle, DestructionWaitsForARunningPostedUpdate)
{
    lumora::test::TempFolder folder;
    // Held by pointer so that another thread can destroy it while this one is inside the callback.
    auto matcher = std::make_unique<EQMatcher>();
    matcher->prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    ASSERT_TRUE (matcher->loadReference (eq::writeLowpassReference (folder.get())));

    // Leaves 100 ms between started and finished, during which the destructor is called on the
    // other thread.
    struct SlowListener : EQMatcher::Listener
    {
        void onCorrectionCurveUpdated() override
        {
            started = true;
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            finished = true;
        }
        std::atomic<bool> started { false }, finished { false };
    } listener;
    matcher->addListener (&listener);

    // Called off the message thread, so the update is posted instead of run at once. It stays
    // queued after the join, because this thread has not pumped messages yet.
    std::thread poster ([&] { matcher->setInputSpectrum (std::vector<float> (1025, 1.0f), 48000.0); });
    poster.join();

    std::atomic<bool> finishedWhenDestroyed { false };
    std::atomic<bool> destroyed { false };
    std::thread destroyer ([&]
    {
        while (! listener.started.load())
            std::this_thread::yield();
        matcher.reset();
        // Read as soon as the destructor returns. Had it not waited for the callback, this would
        // still be false for most of the 100 ms.
        finishedWhenDestroyed = listener.finished.load();
        destroyed = true;
    });

    // The callback runs inside this call, on the message thread, which is what lets the waiting
    // destroyer go ahead.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return listener.started.load(); }, 5000));
    destroyer.join();
    EXPECT_TRUE (destroyed.load());
    EXPECT_TRUE (finishedWhenDestroyed.load());
}

TEST (EQMatcherLifecycle, SettingsInputsAndProcessOnThreeThreads)
{
    lumora::test::TempFolder folder;
    EQMatcher matcher;
    eq::makeReady (matcher, folder.get(), 256);
    std::atomic<bool> stop { false };

    // Keeps processing until the very end, so that new responses are taken up and faded while
    // settings and spectra change. The block is filtered in place over and over, as its content
    // does not matter here.
    std::thread audio ([&]
    {
        auto block = eq::whiteNoise (2, 256, 8, 0.1f);
        while (! stop.load())
        {
            run (matcher, block);
            std::this_thread::sleep_for (std::chrono::microseconds (200)); // a device leaves gaps between blocks
        }
    });

    std::thread inputs ([&]
    {
        // The level cycles from 1.00 to 1.06, so each spectrum differs from the one before and
        // cannot be dismissed as unchanged.
        for (int i = 0; i < 200 && ! stop.load(); ++i)
            matcher.setInputSpectrum (std::vector<float> (1025, 1.0f + 0.01f * (float) (i % 7)), 48000.0);
    });

    for (int round = 0; round < 1000; ++round)
    {
        // The noise floor and the strength differ from the previous round each time, so every pass
        // brings a real change.
        matcher.setNoiseFloor (-60.0f - (float) (round % 5));
        matcher.setStrength ((float) (round % 10) / 10.0f);
        // True in 20 of the 1000 rounds. Pumping there lets the updates posted by the other thread
        // run in between the setting changes instead of only after the loop.
        if (round % 50 == 0)
        {
            matcher.setSilenceThreshold (-65.0f + (float) (round % 3));
            lumora::test::pumpMessagesUntilPostedAreDelivered();
        }
    }

    // Joined first so that no further updates are posted; only then can the pending count settle
    // at 0. The audio thread runs on meanwhile and is stopped last.
    inputs.join();
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return matcher.m_pendingAsyncUpdates.load() == 0; }, 10000));
    stop = true;
    audio.join();
    EXPECT_TRUE (matcher.isReadyToProcess());
}
