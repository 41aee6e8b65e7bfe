/*
 * Checks a level meter and a processing-time validator by calling each several times in a row. The
 * meter carries its window over from one feed() to the next, so call order decides the readings
 * until reset(). The validator likewise builds its maximum, average and overrun count from the
 * whole series of durations, and passes an overrun on to the reporter it was constructed with.
 */
#include <gtest/gtest.h>

#include "lumora_core/dsp/RMSMeter.h"
#include "lumora_core/dsp/RealTimeSafetyValidator.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// The block only points into the vectors, so no samples are copied. channels must not be empty,
// and each one must be at least as long as the first, which sets the block length.
float feed (LumoraDSP::RMSMeter<4, 512>& meter, std::vector<std::vector<float>>& channels)
{
    std::vector<float*> pointers;

    for (auto& c : channels)
        pointers.push_back (c.data());

    juce::dsp::AudioBlock<float> block (pointers.data(), pointers.size(), channels.front().size());
    return meter.processBlock (block);
}
} // namespace

TEST (RMSMeterTests, MeasuresOverTheFullWindowAndAveragesTheChannels)
{
    LumoraDSP::RMSMeter<4, 512> meter;
    std::vector<std::vector<float>> ones (1, std::vector<float> (256, 1.0f));
    EXPECT_EQ (feed (meter, ones), 0.0f) << "no channel is measured before one is set";

    meter.setNumChannels (1);
    // 256 ones in a window of 512 give a mean square of 256 / 512 = 0.5; the next block fills the
    // window and gives 1.
    EXPECT_NEAR (feed (meter, ones), std::sqrt (0.5f), 1.0e-6f) << "zeros count until the window has filled";
    EXPECT_NEAR (feed (meter, ones), 1.0f, 1.0e-6f);

    // A steady sine of amplitude A settles at A / sqrt 2; a silent second channel halves the mean.
    meter.reset();
    meter.setNumChannels (2);
    const float amplitude = 0.8f;
    std::vector<std::vector<float>> sine (2, std::vector<float> (2048, 0.0f));

    for (size_t i = 0; i < 2048; ++i)
        sine[0][i] = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * (double) i / 64.0);

    // The last 512 samples hold eight whole periods of 64, so the phase does not matter: 0.5 * 0.8
    // / 1.4142 = 0.2828.
    EXPECT_NEAR (feed (meter, sine), 0.5f * amplitude / std::sqrt (2.0f), 1.0e-4f);
}

TEST (RealTimeSafetyValidatorTests, KeepsTheLargestAndAverageAndReportsOverruns)
{
    LumoraDSP::RealTimeErrorReporter reporter;
    LumoraDSP::RealTimeSafetyValidator validator (reporter);

    validator.validateProcessingTime (500);
    EXPECT_EQ (validator.getMaxProcessingTime(), 500);
    // Each new time weighs one sixteenth in integer arithmetic, starting from 0: (500 + 15 * 0) /
    // 16 = 31.
    EXPECT_EQ (validator.getAverageProcessingTime(), 31);
    EXPECT_EQ (validator.getOverrunCount(), 0);
    EXPECT_EQ (reporter.getTotalErrorCount(), 0);

    validator.validateProcessingTime (1000);
    EXPECT_EQ (validator.getOverrunCount(), 0) << "the budget itself is no overrun";

    validator.validateProcessingTime (2000);
    EXPECT_EQ (validator.getMaxProcessingTime(), 2000);
    // The remainder is dropped at each step: 1465 / 16 = 91, then (2000 + 15 * 91) / 16 = 210.
    EXPECT_EQ (validator.getAverageProcessingTime(), (2000 + 15 * ((1000 + 15 * 31) / 16)) / 16);
    EXPECT_EQ (validator.getOverrunCount(), 1);

    const auto last = reporter.getLastError();
    EXPECT_EQ (last.code, LumoraDSP::RTErrorCode::ProcessingOverrun);
    EXPECT_EQ ((int) last.code, -300);
    EXPECT_STREQ (last.message, "Processing took 2000us");
    EXPECT_EQ (last.file, nullptr);
    EXPECT_EQ (last.line, 0);

    validator.validateProcessingTime (100);
    EXPECT_EQ (validator.getMaxProcessingTime(), 2000);
}
