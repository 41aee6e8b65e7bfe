/*
 * Checks the later half of the matcher: how reference and input spectra become a correction curve
 * with a compensation gain, and how a curve becomes a linear-phase response. A shared fixture
 * loads a low-pass reference and builds inputs as that reference times a chosen gain, so the
 * expected curve is the inverse of the gain, within the limits. The settings tests then cover
 * clamping, cleaning of bad values and on which thread an update runs. They count listener
 * callbacks to tell how often a curve was computed, and pump the message loop where work was
 * posted.
 */
#include <gtest/gtest.h>

#include "Support/EQMatcherTestSignals.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

using LumoraAudio::EQMatcher;
using LumoraAudio::EQMatchUpdatePolicy;
namespace eq = lumora::test::eqmatch;

namespace
{
struct CountingListener : EQMatcher::Listener
{
    void onCorrectionCurveUpdated() override { ++calls; }
    // Atomic, because the matcher is also driven from worker threads here while the test thread
    // reads the count.
    std::atomic<int> calls { 0 };
};

/** A prepared matcher with the low-pass reference, and no input spectrum yet. */
struct WithReference
{
    WithReference()
    {
        // The order matters: the matcher is prepared and the fade turned off before the reference
        // is loaded, and the reference is loaded before its spectrum is copied.
        matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
        // The noise-floor fade off, so that every bin shows the plain ratio.
        matcher.setNoiseFloor (-100.0f);
        // A fatal ASSERT cannot be used in a constructor because it returns from the function, so
        // a failed load is reported and the test runs on.
        EXPECT_TRUE (matcher.loadReference (eq::writeLowpassReference (folder.get())));
        reference = matcher.getReferenceSpectrum();
        // Added last, so callbacks during the setup above are not counted and tests start from
        // zero.
        matcher.addListener (&listener);
    }

    // The listener is declared after the matcher and so is destroyed before it. Removing it here
    // keeps the matcher from holding a pointer to a dead object.
    ~WithReference() { matcher.removeListener (&listener); }

    /** The reference spectrum scaled by gain where shape(f) says so. */
    void setInputFromReference (const std::function<float (double)>& gainAt)
    {
        std::vector<float> input (reference.size());
        const double rate = matcher.getReferenceSampleRate();
        // Bins are spread evenly from DC to Nyquist, so with 1025 bins at 48 kHz, k = 256 stands
        // for 24000 * 256 / 1024 = 6000 Hz.
        for (size_t k = 0; k < input.size(); ++k)
            input[k] = reference[k] * gainAt (rate / 2.0 * (double) k / (double) (input.size() - 1));
        matcher.setInputContourSpectrum (input, rate, EQMatchUpdatePolicy::SynchronousNoAsync);
    }

    lumora::test::TempFolder folder;
    EQMatcher matcher;
    CountingListener listener;
    std::vector<float> reference;
};

// The reverse of the mapping in setInputFromReference(), rounded to the nearest bin: 4000 Hz among
// 1025 bins is 170.67, so 171.
size_t binOf (double frequency, size_t bins, double rate = 48000.0)
{
    return (size_t) std::lround (frequency / (rate / 2.0) * (double) (bins - 1));
}
} // namespace

//==============================================================================
TEST (EQMatcherResponse, FlatCurvesGiveAScaledImpulseAtTheCentre)
{
    EQMatcher matcher;
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    const int n = matcher.getFftSize();

    // An empty curve means unity and a single value applies to the whole spectrum. A gain of 100
    // is limited to 31.6, about 30 dB.
    const struct
    {
        std::vector<float> curve;
        float sum;
    } cases[] { { std::vector<float> (1025, 1.0f), 1.0f }, { std::vector<float> (1025, 2.0f), 2.0f },
                { {}, 1.0f }, { { 0.5f }, 0.5f }, { std::vector<float> (1025, 100.0f), 31.6f } };

    for (const auto& c : cases)
    {
        const auto ir = matcher.generateLinearPhaseIR (c.curve, 48000.0);
        ASSERT_EQ ((int) ir.size(), n);
        // The sum of the samples is the response's gain at DC, which for a flat curve is the gain
        // everywhere. The tolerance scales with it.
        EXPECT_NEAR (std::accumulate (ir.begin(), ir.end(), 0.0), c.sum, 1e-5 * c.sum) << c.curve.size();
        EXPECT_EQ (std::max_element (ir.begin(), ir.end()) - ir.begin(), n / 2);

        // A flat gain is an impulse: nothing but the centre sample.
        for (int j = 0; j < n; ++j)
        {
            if (j != n / 2)
            {
                ASSERT_NEAR (ir[(size_t) j], 0.0f, 1e-5f) << j;
            }
        }
    }
}

TEST (EQMatcherResponse, ResponseHasTheCurvesMagnitudeAndIsSymmetric)
{
    EQMatcher matcher;
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    const int n = matcher.getFftSize();

    // +6 dB above 6 kHz, 0 dB below, in the log-interpolated gain domain.
    std::vector<float> curve (1025);
    // Bin 256 of 1025 is 6 kHz at the prepared rate of 48 kHz.
    for (size_t k = 0; k < curve.size(); ++k)
        curve[k] = k >= 256 ? 2.0f : 1.0f;
    const auto ir = matcher.generateLinearPhaseIR (curve);

    // Starts at 1 because the centre is its own mirror image, and stops short of n / 2 because
    // sample 0 has no partner.
    for (int j = 1; j < n / 2; ++j)
        ASSERT_NEAR (ir[(size_t) (n / 2 - j)], ir[(size_t) (n / 2 + j)], 1e-6f) << "linear phase is symmetric about N / 2";

    // The DFT magnitude of the response at a bin is the curve there.
    for (const int bin : { 10, 100, 400, 900 })
    {
        std::complex<double> x;
        for (int j = 0; j < n; ++j)
            x += (double) ir[(size_t) j] * std::polar (1.0, -2.0 * juce::MathConstants<double>::pi * bin * j / n);
        // The magnitude drops the phase, which here is mostly the delay of n / 2 samples from
        // centring the response.
        EXPECT_NEAR (std::abs (x), curve[(size_t) bin], 1e-4) << bin;
    }
}

TEST (EQMatcherResponse, NonFiniteCurveBecomesThePassThroughWithOneWarningAMinute)
{
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    EQMatcher matcher;
    matcher.prepare (48000.0, 512, 2, juce::AudioChannelSet::stereo());
    const std::vector<float> curve (1025, std::numeric_limits<float>::quiet_NaN());

    // Both rounds must return the pass-through, a single 1 at sample 1024, yet the log may gain
    // one line in total. The second round is what tests the rate limit.
    for (int round = 0; round < 2; ++round)
    {
        const auto ir = matcher.generateLinearPhaseIR (curve);
        ASSERT_EQ (ir.size(), 2048u);
        for (size_t j = 0; j < ir.size(); ++j)
            ASSERT_EQ (ir[j], j == 1024 ? 1.0f : 0.0f) << j;
    }

    EXPECT_EQ (eq::countLinesContaining (logger, "Generated EQ match IR had near-zero DC gain; using pass-through impulse"), 1);
}

//==============================================================================
// First of the curve tests: the warning is rate-limited per process, and the
// tests after it clamp the gain too (ctest runs every test in a process of its own).
TEST (EQMatcherCurve, CompensationGainIsClampedToSixDecibelsWithAWarning)
{
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    WithReference w;
    // The input 8 dB louder everywhere: the curve is -8 dB, the gain +8 dB raw.
    w.setInputFromReference ([] (double) { return (float) std::pow (10.0, 8.0 / 20.0); });
    w.matcher.updateCorrectionCurve (false);
    // 10^(6 / 20) = 1.9952624, so the raw gain of 8 dB is cut to exactly 6 dB. The warning starts
    // earlier, beyond 3 dB.
    EXPECT_FLOAT_EQ (w.matcher.getTargetGain(), 1.9952624f);
    EXPECT_EQ (eq::countLinesContaining (logger, "Compensation gain 8.00 dB exceeds +/-3 dB envelope; clamped to 6.00 dB"), 1)
        << logger.getLines().joinIntoString ("\n");

    // +2 dB stays inside both the clamp and the warning envelope.
    w.setInputFromReference ([] (double) { return (float) std::pow (10.0, 2.0 / 20.0); });
    w.matcher.updateCorrectionCurve (false);
    EXPECT_NEAR (20.0 * std::log10 (w.matcher.getTargetGain()), 2.0, 1e-3);
}

TEST (EQMatcherCurve, IdenticalSpectraGiveUnityAndATooLoudBandIsLimited)
{
    WithReference w;
    w.setInputFromReference ([] (double) { return 1.0f; });
    w.matcher.updateCorrectionCurve (false);
    auto curve = w.matcher.getCorrectionCurve();
    ASSERT_EQ (curve.size(), 1025u);
    for (size_t k = 0; k < curve.size(); ++k)
        ASSERT_FLOAT_EQ (curve[k], 1.0f) << k;
    EXPECT_FLOAT_EQ (w.matcher.getTargetGain(), 1.0f);

    // The reference 40 dB louder from 2 to 6 kHz: 31.6, not 100, where the
    // whole third-octave window lies inside the band.
    w.setInputFromReference ([] (double f) { return f >= 2000.0 && f <= 6000.0 ? 0.01f : 1.0f; });
    w.matcher.updateCorrectionCurve (false);
    curve = w.matcher.getCorrectionCurve();
    EXPECT_NEAR (curve[binOf (4000.0, curve.size())], 31.6f, 0.01f);
    EXPECT_NEAR (curve[binOf (10000.0, curve.size())], 1.0f, 1e-5f);
    EXPECT_FLOAT_EQ (curve.back(), 1.0f) << "the ultrasonic taper ends at exactly 1";
}

TEST (EQMatcherCurve, StrengthScalesTheDecibels)
{
    WithReference w;
    // A ripple of at most 20 * 0.05 = 1 dB, small enough that no limit cuts in and the scaling
    // stays exact. The lower bound of 20 Hz keeps the logarithm finite at DC.
    w.setInputFromReference ([] (double f) { return (float) std::pow (10.0, 0.05 * std::sin (std::log2 (std::max (f, 20.0) / 100.0))); });
    w.matcher.updateCorrectionCurve (true);
    const auto full = w.matcher.getCorrectionCurve();

    const struct
    {
        float strength;
        float scale;
    } cases[] { { 0.5f, 0.5f }, { 0.0f, 0.0f }, { 0.99995f, 1.0f }, { 0.25f, 0.25f } };

    // The rows share one matcher and run in order. Going from strength 0 back to nearly 1 must
    // restore the full curve, which works because the curve is computed from the spectra and not
    // from its predecessor.
    for (const auto& c : cases)
    {
        w.matcher.setStrength (c.strength);
        w.matcher.updateCorrectionCurve (true);
        const auto scaled = w.matcher.getCorrectionCurve();
        ASSERT_EQ (scaled.size(), full.size());

        // Steps of 16 check 65 bins from DC to Nyquist, both ends included.
        for (size_t k = 0; k < full.size(); k += 16)
            ASSERT_NEAR (20.0 * std::log10 (scaled[k]), c.scale * 20.0 * std::log10 (full[k]), 1e-3) << c.strength << " bin " << k;

        // At strength 0 the curve is flat, so there is no level change to compensate.
        if (c.strength == 0.0f)
        {
            EXPECT_FLOAT_EQ (w.matcher.getTargetGain(), 1.0f);
        }
    }
}

TEST (EQMatcherCurve, UnforcedUpdatesComputeOncePerPublication)
{
    WithReference w;
    w.matcher.updateCorrectionCurve (false);
    EXPECT_EQ (w.listener.calls.load(), 0) << "no input spectrum yet: nothing is computed";

    w.setInputFromReference ([] (double) { return 1.0f; });
    w.matcher.updateCorrectionCurve (false);
    // Nothing has been published since the last update, so this one is skipped. A forced update,
    // as below, computes regardless.
    w.matcher.updateCorrectionCurve (false);
    EXPECT_EQ (w.listener.calls.load(), 1);
    w.matcher.updateCorrectionCurve (true);
    EXPECT_EQ (w.listener.calls.load(), 2);
}

TEST (EQMatcherCurve, SpectrumPublishedDuringAnUpdateIsNotOverwritten)
{
    // A worker publishes input spectra while this thread recomputes; whatever
    // the interleaving, the last spectrum published must be the one left.
    WithReference w;
    w.setInputFromReference ([] (double) { return 1.0f; });
    std::atomic<bool> stop { false };
    // A plain vector that the worker writes. Reading it is allowed after the join, not before.
    std::vector<float> last;

    std::thread writer ([&]
    {
        for (int i = 1; i <= 200; ++i)
        {
            std::vector<float> input (w.reference.size());
            // The factor grows from 1.001 to 1.2, so all 200 spectra differ and an older one
            // written back would show.
            for (size_t k = 0; k < input.size(); ++k)
                input[k] = w.reference[k] * (1.0f + 0.001f * (float) i);
            w.matcher.setInputContourSpectrum (input, 48000.0, EQMatchUpdatePolicy::SynchronousNoAsync);
            last = input;
        }
        stop = true;
    });

    // Forced, so that the recomputation runs on each pass and overlaps as many publications as
    // possible.
    while (! stop.load())
        w.matcher.updateCorrectionCurve (true);
    writer.join();

    EXPECT_EQ (w.matcher.getInputSpectrum(), last);
}

//==============================================================================
TEST (EQMatcherSettings, DefaultsAndClamps)
{
    EQMatcher matcher;
    EXPECT_EQ (matcher.getNoiseFloor(), -60.0f);
    EXPECT_EQ (matcher.getSilenceThreshold(), -65.0f);
    EXPECT_EQ (matcher.getStrength(), 1.0f);

    const struct
    {
        // Values come in pairs, the one passed in and the one stored. The first two rows step
        // outside on opposite sides and show the ranges: noise floor -100 to -20 dB, threshold -70
        // to -30 dB, strength 0 to 1. The last row passes unchanged.
        float noiseFloor, storedFloor, threshold, storedThreshold, strength, storedStrength;
    } cases[] { { -120.0f, -100.0f, -10.0f, -30.0f, 1.5f, 1.0f },
                { -10.0f, -20.0f, -90.0f, -70.0f, -0.5f, 0.0f },
                { -45.0f, -45.0f, -50.0f, -50.0f, 0.3f, 0.3f } };

    for (const auto& c : cases)
    {
        matcher.setNoiseFloor (c.noiseFloor);
        matcher.setSilenceThreshold (c.threshold);
        matcher.setStrength (c.strength);
        EXPECT_EQ (matcher.getNoiseFloor(), c.storedFloor);
        EXPECT_EQ (matcher.getSilenceThreshold(), c.storedThreshold);
        EXPECT_EQ (matcher.getStrength(), c.storedStrength);
    }
}

TEST (EQMatcherSettings, BadSpectrumValuesBecomeTheFloor)
{
    EQMatcher matcher;
    // -100 dB is 10^(-100 / 20) = 1e-5, the value expected below in place of zero, negative,
    // infinite and NaN entries.
    matcher.setNoiseFloor (-100.0f);
    const float inf = std::numeric_limits<float>::infinity();
    matcher.setInputContourSpectrum ({ 1.0f, 0.0f, -1.0f, inf, std::numeric_limits<float>::quiet_NaN(), 0.5f }, 48000.0,
                                     EQMatchUpdatePolicy::SynchronousNoAsync);
    const auto published = matcher.getInputSpectrum();
    const std::vector<float> expected { 1.0f, 1e-5f, 1e-5f, 1e-5f, 1e-5f, 0.5f };
    ASSERT_EQ (published.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_FLOAT_EQ (published[k], expected[k]) << k;
    EXPECT_TRUE (matcher.m_hasInputSpectrum.load());

    // An empty spectrum withdraws the published one, so the flag that was just set must go out
    // again.
    matcher.setInputSpectrum ({}, 0.0);
    EXPECT_FALSE (matcher.m_hasInputSpectrum.load());
    EXPECT_FALSE (matcher.isReadyToProcess());
}

TEST (EQMatcherSettings, InputSpectrumUpdatesRunOnTheMessageThread)
{
    WithReference w;
    const std::vector<float> flat (1025, 1.0f);

    // From a worker: posted, and run by the message loop.
    std::thread worker ([&] { w.matcher.setInputSpectrum (flat, 48000.0, EQMatchUpdatePolicy::AsyncAllowed); });
    worker.join();
    // The update waits in the queue of this thread, which has not pumped messages since the worker
    // ended. So the pending count is exactly 1 and the listener has not been called.
    EXPECT_EQ (w.matcher.m_pendingAsyncUpdates.load(), 1);
    EXPECT_EQ (w.listener.calls.load(), 0);
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return w.matcher.m_pendingAsyncUpdates.load() == 0; }, 5000));
    EXPECT_EQ (w.listener.calls.load(), 1);

    // On the message thread: computed before the call returns.
    w.matcher.setInputSpectrum (std::vector<float> (1025, 2.0f), 48000.0, EQMatchUpdatePolicy::AsyncAllowed);
    EXPECT_EQ (w.listener.calls.load(), 2);
    EXPECT_EQ (w.matcher.m_pendingAsyncUpdates.load(), 0);

    // Synchronous callers bring the curve up to date themselves.
    std::thread syncWorker ([&] { w.matcher.setInputSpectrum (flat, 48000.0, EQMatchUpdatePolicy::SynchronousNoAsync); });
    syncWorker.join();
    EXPECT_EQ (w.matcher.m_pendingAsyncUpdates.load(), 0);
    // Delivers whatever might have been posted. Without this, the unchanged count below could just
    // mean that a callback was still waiting.
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_EQ (w.listener.calls.load(), 2);
}

TEST (EQMatcherSettings, StrengthChangesAreCoalescedAndForced)
{
    WithReference w;
    w.setInputFromReference ([] (double f) { return f > 5000.0 ? 0.5f : 1.0f; });
    w.matcher.updateCorrectionCurve (false);
    // Taken after the first curve is in place, so that the callbacks from the strength changes can
    // be counted alone.
    const int before = w.listener.calls.load();

    // On a worker the updates are posted instead of run at once. All three calls finish before
    // this thread pumps, so they can merge into one callback.
    std::thread worker ([&]
    {
        w.matcher.setStrength (0.5f);
        w.matcher.setStrength (0.25f);
        w.matcher.setStrength (0.25005f); // within the no-op band of the previous value
    });
    worker.join();
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    // No new spectrum was published in between, so an unforced update would have been skipped and
    // the count would not move.
    EXPECT_EQ (w.listener.calls.load(), before + 1);

    const auto curve = w.matcher.getCorrectionCurve();
    // Halving the input above 5 kHz asks for +6.02 dB; at strength 0.25 that leaves about 1.5 dB.
    // 15 kHz is far enough above the step for the smoothing not to reach it.
    EXPECT_NEAR (20.0 * std::log10 (curve[binOf (15000.0, curve.size())]), 0.25 * 20.0 * std::log10 (2.0), 0.05);
}
