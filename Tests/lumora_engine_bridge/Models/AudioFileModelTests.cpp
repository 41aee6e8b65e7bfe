/*
 * Checks AudioFileModel against WAV files generated on the spot: what a load records, how the
 * display texts are built, and how the background loudness job hands its figures back. A measuring
 * test writes a file, loads it through the fixture, starts the job and pumps the message thread
 * until the result has arrived. The fixture's change counter links the two sides, so it is zeroed
 * after loading and read after pumping. Jobs outlive the call that starts them, so waits are tied
 * to that counter, to the static job count or to the stored entry.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "Support/MetadataTestFiles.h"
#include "lumora_core/utils/FileModificationTime.h"
#include "lumora_engine_bridge/Models/AudioFileModel.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

namespace
{
// The callback takes the channel first and the frame second. ASSERT_TRUE returns only from this
// helper, so after a failed write the calling test goes on.
void writeWav (const juce::File& f, double rate, int channels, juce::int64 frames, int bits, const std::function<float (int, int)>& sample)
{
    ASSERT_TRUE (lumora::test::writeTestWav (f, rate, channels, bits, static_cast<int> (frames), sample));
}

float silence (int, int) { return 0.0f; }

/** A headless engine, the loudness cache in a folder of the test's own, and
    models that count their change reports. */
class AudioFileModelTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Jobs read the environment and the engine: let them end first.
        EXPECT_TRUE (lumora::test::pumpMessagesUntil ([] { return AudioFileModel::s_activeAsyncAnalysisJobs.load() == 0; }, 30000));
        // A job's result reaches the model as a posted message, which may still be queued once the
        // job count is 0. Delivering it here keeps it from arriving after the fixture, whose
        // counter the callbacks write to, is gone.
        lumora::test::pumpMessagesUntilPostedAreDelivered();
    }

    AudioFileModel::Ptr makeModel()
    {
        AudioFileModel::Ptr m (new AudioFileModel (*setup.engine));
        m->changeCallbacks.add ([this] { ++changes; });
        return m;
    }

    // Pumping comes before the reset: a change message posted by the load would otherwise be
    // delivered later and be taken for a measurement's result.
    AudioFileModel::Ptr loaded (const juce::File& f)
    {
        auto m = makeModel();
        EXPECT_TRUE (m->loadFile (f));
        lumora::test::pumpMessagesUntilPostedAreDelivered();
        changes = 0;
        return m;
    }

    /** Starts one measurement and waits for its result on the message thread. */
    bool measure (AudioFileModel& m, int expectedChanges = 1)
    {
        // The wait compares with the total since the counter was last zeroed, not with the changes
        // this call causes, so a job started earlier counts towards expectedChanges.
        m.startAsyncLoudnessAnalysis();
        return lumora::test::pumpMessagesUntil ([this, expectedChanges] { return changes >= expectedChanges; }, 30000);
    }

    // The order of these members matters. The variable is set from config's path, so the folder
    // must exist first, and the engine is built after the variable is in place. Destruction runs
    // the other way: engine, work folder, variable, then the config folder.
    lumora::test::TempFolder config;
    lumora::test::ScopedEnv xdg { "XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8() };
    lumora::test::TempFolder work;
    lumora::test::EngineWithEdit setup;
    int changes = 0;
};
} // namespace

TEST_F (AudioFileModelTest, LoadsThatFail)
{
    const auto folder = work.child ("folder");
    ASSERT_TRUE (folder.createDirectory());
    const auto empty = work.child ("empty.wav");
    ASSERT_TRUE (empty.create());
    const auto notAudio = work.child ("notes.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("these are not samples"));

    struct Case
    {
        const char* name;
        juce::File file;
        // Tells how far the load got before it failed: a missing path or a folder leaves
        // normalizedPath empty, while an existing file that yields no audio already has it filled
        // in.
        bool pathNormalised;
    };
    const Case cases[] = { { "missing", work.child ("missing.wav"), false }, { "folder", folder, false },
                           { "0 bytes", empty, true }, { "no reader", notAudio, true } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto m = makeModel();
        EXPECT_FALSE (m->loadFile (c.file));
        EXPECT_EQ (m->sampleRate, 0.0);
        EXPECT_EQ (m->file, juce::File());
        EXPECT_EQ (m->normalizedPath, c.pathNormalised ? AudioFileModel::normalizePath (c.file) : juce::String());
    }
}

TEST_F (AudioFileModelTest, LoadedFactsAndTheInformationLine)
{
    struct Case
    {
        const char* name;
        double rate;
        int channels;
        juce::int64 frames;
        const char* info;
    };
    // 8286390 frames at 44100 Hz are 187.9 s, shown as 3:07 because the fraction is dropped rather
    // than rounded. Six channels still read as Stereo in the text, while numChannels keeps the
    // real 6.
    const Case cases[] = { { "mono 44.1 kHz 187.9 s", 44100.0, 1, 8286390, "Mono | 44.1 kHz | 3:07" },
                           { "6 channels 48 kHz 59 s", 48000.0, 6, 2832000, "Stereo | 48.0 kHz | 0:59" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto f = work.child ("Take " + juce::String (c.channels) + ".WAV");
        writeWav (f, c.rate, c.channels, c.frames, 8, silence);
        auto m = makeModel();

        ASSERT_TRUE (m->loadFile (f));

        EXPECT_EQ (m->infoString, c.info);
        EXPECT_EQ (m->numChannels, c.channels);
        EXPECT_EQ (m->sampleRate, c.rate);
        EXPECT_EQ (m->bitsPerSample, 8);
        EXPECT_DOUBLE_EQ (m->lengthInSeconds, static_cast<double> (c.frames) / c.rate);
        EXPECT_EQ (m->fileSize, f.getSize());
        EXPECT_EQ (m->lastModifiedTime, lumora::files::getModificationTimeMs (f));
        EXPECT_EQ (m->file, f);
        EXPECT_EQ (m->audioFile.getFile(), f);
        EXPECT_EQ (m->getAudioFormat(), "WAV");
        EXPECT_TRUE (m->waveformBufferPrepared);
        f.deleteFile();
    }
}

TEST (AudioFileModelText, NormalisedPathsAndFormats)
{
    EXPECT_EQ (AudioFileModel::normalizePath (juce::File ("/Users/Ann/Music/Take 1.WAV")), "/users/ann/music/take 1.wav");
    EXPECT_EQ (AudioFileModel::normalizePath (juce::File ("/data/Mix\\Final.wav")), "/data/mix/final.wav");
    EXPECT_EQ (AudioFileModel::normalizePath (juce::File()), "");

    // 30 hours would be 1800 minutes, but the text stops at 24 hours, 1440:00, and minutes are not
    // split into hours. A negative length reads as 0:00, and 22.05 kHz rounds up to 22.1.
    EXPECT_EQ (AudioFileModel::makeInfoString (2, 96000.0, 30.0 * 3600.0), "Stereo | 96.0 kHz | 1440:00");
    EXPECT_EQ (AudioFileModel::makeInfoString (1, 22050.0, -3.0), "Mono | 22.1 kHz | 0:00");
}

TEST_F (AudioFileModelTest, FormatAndSizeTexts)
{
    auto m = makeModel();
    EXPECT_EQ (m->getAudioFormat(), "");
    m->file = juce::File ("/music/a.wav");
    EXPECT_EQ (m->getAudioFormat(), "WAV");
    m->file = juce::File ("/music/a");
    EXPECT_EQ (m->getAudioFormat(), "");

    // Units step at 1024, and below that the bytes are shown whole, with negative sizes as 0 B.
    // 3435973837 / 1073741824 gives 3.2 GB. GB is the largest unit, so 2 << 40 bytes come out as
    // 2048.0 GB.
    const std::pair<juce::int64, const char*> sizes[] = {
        { -5, "0 B" }, { 0, "0 B" }, { 512, "512 B" }, { 1023, "1023 B" }, { 1024, "1.0 KB" }, { 1536, "1.5 KB" },
        { 1048576, "1.0 MB" }, { 3435973837LL, "3.2 GB" }, { 2LL << 40, "2048.0 GB" },
    };
    for (const auto& [size, text] : sizes)
    {
        m->fileSize = size;
        EXPECT_EQ (m->getFormattedFileSize(), text) << size;
    }
}

// 10 s of a 1 kHz sine of amplitude 0.1 in both channels of a 24-bit file: peak
// 0.1, RMS 0.1/sqrt(2), and -20.0 LUFS (each channel -23.0 dB RMS, +0.69 dB of
// K-weighting at 1 kHz, two channels +3.01 dB, -0.691 offset).
TEST_F (AudioFileModelTest, MeasuresASineAndItsAverageSpectrum)
{
    const auto f = work.child ("sine.wav");
    writeWav (f, 48000.0, 2, 480000, 24, [] (int, int i)
              { return 0.1f * static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * static_cast<double> (i) / 48000.0)); });
    auto m = loaded (f);

    ASSERT_TRUE (measure (*m));

    EXPECT_NEAR (m->peakLevel, 0.1f, 1e-6f);
    EXPECT_NEAR (m->rmsLevel, 0.0707f, 1e-4f);
    EXPECT_NEAR (m->lufsLevel, -20.0f, 0.1f);
    // 1025 is 2048 / 2 + 1, the bins of a real 2048-point transform. The loudest should be the one
    // nearest the tone: 1000 * 2048 / 48000 = 42.67, which rounds to bin 43.
    ASSERT_EQ (m->averageSpectrum.size(), 1025u);
    const auto peakBin = std::max_element (m->averageSpectrum.begin(), m->averageSpectrum.end()) - m->averageSpectrum.begin();
    EXPECT_EQ (peakBin, std::lround (1000.0 * 2048.0 / 48000.0));

    // The entry on disk holds the same figures, and a new load finds them.
    auto again = makeModel();
    // No measurement is started on this model, so exactly equal figures can only come from the
    // stored entry.
    ASSERT_TRUE (again->loadFile (f));
    EXPECT_EQ (again->peakLevel, m->peakLevel);
    EXPECT_EQ (again->rmsLevel, m->rmsLevel);
    EXPECT_EQ (again->lufsLevel, m->lufsLevel);
}

TEST_F (AudioFileModelTest, DigitalSilenceMeasuresZeroZeroAndMinus70)
{
    const auto f = work.child ("silent.wav");
    writeWav (f, 48000.0, 2, 96000, 16, silence);
    auto m = loaded (f);
    // Wrong figures are planted first, so the zeros and -70 below show that the job wrote them and
    // are not left over from construction.
    m->peakLevel = 0.5f;
    m->rmsLevel = 0.5f;
    m->lufsLevel = -1.0f;

    ASSERT_TRUE (measure (*m));

    EXPECT_EQ (m->peakLevel, 0.0f);
    EXPECT_EQ (m->rmsLevel, 0.0f);
    EXPECT_EQ (m->lufsLevel, -70.0f);
}

// Below 1000 samples the fixed figures are written and the model is left as it
// was; 1000 samples are measured.
TEST_F (AudioFileModelTest, ShortestMeasuredFileIs1000Samples)
{
    // The ramp peaks at i % 100 = 99, which gives 0.25 * 0.99 = 0.2475.
    auto ramp = [] (int, int i) { return 0.25f * static_cast<float> (i % 100) / 100.0f; };

    for (const juce::int64 frames : { 999, 1000 })
    {
        SCOPED_TRACE (frames);
        const auto f = work.child ("short" + juce::String (frames) + ".wav");
        writeWav (f, 48000.0, 1, frames, 24, ramp);
        auto m = loaded (f);
        m->peakLevel = 0.9f;
        m->rmsLevel = 0.8f;
        m->lufsLevel = -5.0f;

        // The wait is on the job count because the 999-frame case reports no change to wait for.
        // The second pump then delivers a result posted by the finished job, so the counter is
        // final when it is read.
        m->startAsyncLoudnessAnalysis();
        ASSERT_TRUE (lumora::test::pumpMessagesUntil ([] { return AudioFileModel::s_activeAsyncAnalysisJobs.load() == 0; }, 30000));
        ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());

        float peak = 1, rms = 1, lufs = 1;
        ASSERT_TRUE (AudioFileModel::loadCachedLoudnessData (f, peak, rms, lufs));
        if (frames == 999)
        {
            EXPECT_EQ (peak, 0.0f);
            EXPECT_EQ (rms, 0.0f);
            EXPECT_EQ (lufs, -70.0f);
            EXPECT_EQ (changes, 0);
            EXPECT_EQ (m->peakLevel, 0.9f);
            EXPECT_EQ (m->rmsLevel, 0.8f);
            EXPECT_EQ (m->lufsLevel, -5.0f);
            EXPECT_TRUE (m->averageSpectrum.empty());
        }
        else
        {
            EXPECT_NEAR (peak, 0.2475f, 1e-6f);
            EXPECT_EQ (changes, 1);
            EXPECT_EQ (m->peakLevel, peak);
            EXPECT_EQ (m->averageSpectrum.size(), 1025u);
        }
    }
}

// A second start is neither refused nor merged with the first, even if that job still runs. The
// pump after the wait would bring a third change to light.
TEST_F (AudioFileModelTest, TwoStartsRunTwoJobsAndBothResultsAreApplied)
{
    const auto f = work.child ("two.wav");
    writeWav (f, 44100.0, 1, 44100, 16, [] (int, int i) { return (i % 2 == 0) ? 0.5f : -0.5f; });
    auto m = loaded (f);

    m->startAsyncLoudnessAnalysis();
    ASSERT_TRUE (measure (*m, 2));
    lumora::test::pumpMessagesUntilPostedAreDelivered();

    EXPECT_EQ (changes, 2);
    EXPECT_NEAR (m->peakLevel, 0.5f, 1e-4f);
    EXPECT_NEAR (m->rmsLevel, 0.5f, 1e-4f);
}

// While a job is listed by the engine, its progress is 0; the list never shows
// it otherwise before its run ends.
TEST_F (AudioFileModelTest, JobIsListedWithProgressZeroWhileItRuns)
{
    const auto f = work.child ("long.wav");
    writeWav (f, 48000.0, 2, 48000 * 40, 16, [] (int, int i) { return 0.1f * static_cast<float> ((i % 64) - 32) / 32.0f; });
    auto m = loaded (f);
    auto& jobs = setup.engine->getBackgroundJobManager();

    m->startAsyncLoudnessAnalysis();
    int seen = 0;
    const bool done = lumora::test::pumpMessagesUntil ([&]
    {
        for (const auto& j : jobs.getRunningJobs())
        {
            if (j.name == "LoudnessAnalysis")
            {
                ++seen;
                EXPECT_EQ (j.progress, 0.0f);
                EXPECT_TRUE (j.canCancel);
            }
        }
        return changes == 1;
    }, 150000);

    EXPECT_TRUE (done);
    EXPECT_GT (seen, 0);
}

// A model released on the message thread while its job analyses the whole
// file's spectrum does not wait for that analysis: the job notices the model's
// quiescing within one window. The posted result, if any, finds nothing.
TEST_F (AudioFileModelTest, ModelReleasedDuringTheSpectrumDoesNotWaitForIt)
{
    // 16 channels at 8 kHz for 60 s: 12000 windows of 16 channels each, many
    // seconds of spectrum analysis, but a quick measurement of 30 s.
    const auto f = work.child ("wide.wav");
    writeWav (f, 8000.0, 16, 8000 * 60, 16, [] (int ch, int i)
              { return 0.2f * static_cast<float> (std::sin (0.05 * static_cast<double> ((ch + 1) * i))); });
    auto m = loaded (f);
    const auto entry = AudioFileModel::getMetadataPath (f);
    // The entry must be absent before the start, or the wait below would end at once on an old
    // entry and release the model too early.
    ASSERT_FALSE (entry.exists());

    m->startAsyncLoudnessAnalysis();
    // The entry is written when the measurement ends, before the spectrum.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&entry] { return entry.existsAsFile(); }, 30000));

    const auto started = std::chrono::steady_clock::now();
    // This gives up the test's own reference on the message thread, so the time taken includes any
    // wait for the job in the model's destruction.
    m = nullptr;
    const auto took = std::chrono::steady_clock::now() - started;

    // A hang guard: before the job read the quiescing flag, this waited for the
    // whole spectrum (up to a minute).
    EXPECT_LT (took, std::chrono::seconds (5));
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([] { return AudioFileModel::s_activeAsyncAnalysisJobs.load() == 0; }, 30000));
    lumora::test::pumpMessagesUntilPostedAreDelivered();
    EXPECT_EQ (changes, 0);
}

TEST_F (AudioFileModelTest, ShuttingDownCollectionSilencesTheModel)
{
    for (const bool shuttingDown : { false, true })
    {
        SCOPED_TRACE (shuttingDown);
        auto m = makeModel();
        changes = 0;
        m->collectionShuttingDown = shuttingDown;

        m->safelySendChangeMessage();
        ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
        EXPECT_EQ (changes, shuttingDown ? 0 : 1);

        // Called directly rather than through the queue: the flag must hold back the delivery
        // itself, also for a message posted before it was set.
        m->handleAsyncUpdate();
        EXPECT_EQ (changes, shuttingDown ? 0 : 2);
    }
}
