/*
 * Drives an audio session, or the function that hands a finished result to the graph, and reads
 * the outcome from the contour held by the input node's EQ matcher. A request travels from the
 * session through the cache, and its result comes back as a message, so a test has to pump
 * messages before it can see a fresh analysis. A result that is already cached skips that trip.
 * Tests that expect no change first put a known contour into the matcher, because a contour that
 * merely stayed the same would otherwise prove little.
 */
#include <gtest/gtest.h>

#include "Support/FakeEQMatcher.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"
#include "lumora_core/spectrum/SpectrumCacheManager.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine_bridge/Models/AudioFileModel.h"
#include "lumora_engine_bridge/Models/AudioSession.h"
#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "lumora_engine_bridge/Models/VirtualSessionSupport.h"
#include "Support/EngineTestSupport.h"

#include <cmath>

// The spectrum of a file loaded for preview, analysed through the spectrum cache
// and handed to the graph's input node for EQ matching. The test thread is the
// message thread; every file is new, so its cache keys are its own.
namespace
{
using Cache = SpectrumCacheManager;

/** A mono 8 kHz WAV of one sine, 2 s. */
juce::File writeSine (const juce::File& file, double frequency)
{
    // A JUCE output stream opened on an existing file continues at its end, so an older file has
    // to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 8000.0, 1, 16, {}, 0));
    // The writer now owns the stream and deletes it, so the unique_ptr must let go to prevent a
    // second delete.
    stream.release();
    juce::AudioBuffer<float> buffer (1, 16000);

    // The frequency has to stay below 4000 Hz, half the file's rate; 2500 Hz is the highest used
    // here. 16000 samples at 8000 Hz give the 2 s.
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / 8000.0));

    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

// These values must equal the ones the session asks with, since they form the key an entry is
// found by. The defaults match the -60 and -50 the tests pass to triggerSpectrumAnalysis.
Cache::AnalysisParams paramsAt (double rate, float noiseFloor = -60.0f, float silence = -50.0f)
{
    Cache::AnalysisParams p;
    p.sampleRate = rate;
    p.noiseFloorDB = noiseFloor;
    p.silenceThresholdDB = silence;
    return p;
}

const Cache::SpectrumData* cached (const juce::File& file, const Cache::AnalysisParams& params)
{
    // Keeps the map alive after the return, as the returned pointer points into it. The pointer
    // holds until a later call swaps in another map.
    static std::shared_ptr<const Cache::CacheMap> held;
    held = Cache::getInstance().getMap();

    if (held == nullptr)
        return nullptr;

    const auto found = held->entries.find (params.toKey (file));
    return found != held->entries.end() ? &found->second : nullptr;
}

/** Waits until the cache holds the analysis, then until its callbacks have run. */
bool waitForAnalysis (const juce::File& file, const Cache::AnalysisParams& params)
{
    // The second wait matters because an entry can be visible in the cache before its callback has
    // run on this thread.
    return lumora::test::pumpMessagesUntil ([&] { return cached (file, params) != nullptr; }, 20000)
        && lumora::test::pumpMessagesUntilPostedAreDelivered();
}

// An empty vector still gives a result with a spectrum object, just one of length 0, which differs
// from a default-constructed SpectrumData.
Cache::SpectrumData resultWith (std::vector<float> values, double rate)
{
    Cache::SpectrumData data;
    data.spectrum = std::make_shared<const std::vector<float>> (std::move (values));
    data.sampleRate = rate;
    return data;
}

// Members are destroyed in reverse order, so the order here is a rule: JUCE outlives the engine,
// the engine outlives the adapter, and the adapter outlives the session.
struct SpectrumFixture : ::testing::Test
{
    juce::ScopedJuceInitialiser_GUI juce;
    lumora::test::EngineWithEdit setup;
    TracktionDeviceAdapter adapter { *setup.engine, nullptr }; // not initialised: 44100 Hz
    AudioSession session { *setup.engine, adapter, false, false };
    std::unique_ptr<LumoraNodeGraph> graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);

    SpectrumFixture()
    {
        // input() dereferences the node without a check, so the graph must have one before a test
        // body runs.
        if (graph->getInputNode() == nullptr)
            graph->addNode ("Input", "Input", { 10.0, 20.0 });
    }

    ~SpectrumFixture() override
    {
        // The graph is declared after the session and dies first, so the link is cut from both
        // sides while both still exist.
        session.setLumoraNodeGraph (nullptr);
        graph->connectToAudioSession (nullptr);
    }

    LumoraNodes::LumoraInputNode& input() const { return *graph->getInputNode(); }
    std::vector<float> contour() const { return input().getEQMatcher().getInputSpectrum(); }

    /** Gives the matcher a contour no result here has (a ramp) and returns what it holds then. */
    std::vector<float> markContour() const
    {
        // The values climb from 0.01 at index 0 to 1.034 at index 1024.
        std::vector<float> ramp (1025);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = 0.01f + 0.001f * (float) i;

        input().getEQMatcher().setInputContourSpectrum (ramp, 44100.0, LumoraAudio::EQMatchUpdatePolicy::AsyncAllowed);
        return contour();
    }
    SpectrumGraphRef graphRef() const { return SpectrumGraphRef (graph.get()); }
    juce::File file (const juce::String& name, double frequency) const { return writeSine (setup.folder.getChildFile (name), frequency); }
};
} // namespace

TEST_F (SpectrumFixture, NoExistingFileMeansNoRequest)
{
    session.setLumoraNodeGraph (graph.get());
    const auto folder = setup.folder.getChildFile ("a folder.wav");
    folder.createDirectory();
    const auto missing = setup.folder.getChildFile ("missing.wav");

    for (const auto& f : { folder, missing, juce::File() })
    {
        // Read before any message is pumped, so a job that was queued and finished quickly could
        // not hide behind a later check.
        session.triggerSpectrumAnalysis (f, -60.0, -50.0);
        EXPECT_EQ (Cache::getInstance().getNumPendingJobs(), 0) << f.getFullPathName();
    }

    ASSERT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
    EXPECT_TRUE (contour().empty());

    // The same call for a file asks for it and applies it.
    const auto take = file ("take.wav", 440.0);
    // Shows that the setup can produce a contour, so the empty one above is due to the files and
    // not to a missing link.
    session.triggerSpectrumAnalysis (take, -60.0, -50.0);
    ASSERT_TRUE (waitForAnalysis (take, paramsAt (44100.0)));
    EXPECT_FALSE (contour().empty());
}

TEST_F (SpectrumFixture, ASecondLoadOfAnUnchangedFileAppliesTheCachedResultAtOnce)
{
    session.setLumoraNodeGraph (graph.get());
    const auto take = file ("take.wav", 440.0);
    // loadFileForPlayback takes no thresholds, so the lookup key is built from the matcher's own
    // values.
    const auto floor = input().getEQMatcher().getNoiseFloor();
    const auto silence = input().getEQMatcher().getSilenceThreshold();
    ASSERT_TRUE (session.loadFileForPlayback (take));
    ASSERT_TRUE (waitForAnalysis (take, paramsAt (44100.0, floor, silence)));
    const auto first = contour();
    ASSERT_FALSE (first.empty());

    // With the contour overwritten, the first one can only come back through the second load.
    ASSERT_NE (markContour(), first);

    ASSERT_TRUE (session.loadFileForPlayback (take));
    // No message was pumped since the load, so only a result applied inside that call can pass.
    EXPECT_EQ (contour(), first) << "applied before the load returned";
}

TEST_F (SpectrumFixture, ALateResultOfAnEarlierFileIsDropped)
{
    session.setLumoraNodeGraph (graph.get());
    const auto a = file ("a.wav", 300.0);
    const auto b = file ("b.wav", 2500.0);
    const auto params = paramsAt (44100.0, input().getEQMatcher().getNoiseFloor(), input().getEQMatcher().getSilenceThreshold());

    // B is in the cache, A is not: A's analysis finishes after B was applied.
    bool bReady = false;
    // Asked of the cache directly and not through the session, so B is cached without being
    // applied. The callback writes to a local, which is why the test waits for it here.
    Cache::getInstance().requestAnalysis (b, params, [&] (const Cache::SpectrumData&) { bReady = true; });
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return bReady; }, 20000));

    ASSERT_TRUE (session.loadFileForPlayback (a));
    // B is a cache hit and is applied inside this call, while A's result can arrive only once
    // messages are pumped.
    ASSERT_TRUE (session.loadFileForPlayback (b));
    const auto contourOfB = contour();
    ASSERT_FALSE (contourOfB.empty());

    // Also waits for A's callbacks, so A has had its chance to overwrite B's contour before the
    // final check.
    ASSERT_TRUE (waitForAnalysis (a, params));
    ASSERT_NE (*cached (a, params)->spectrum, *cached (b, params)->spectrum) << "the two files must differ";
    EXPECT_EQ (contour(), contourOfB);
}

TEST_F (SpectrumFixture, AResultWaitsForABatchOfEditsForAtMostFiftyRetries)
{
    const std::vector<float> values (1025, 0.1f);

    // Both sides of the limit: with a batch open, attempt 49 still schedules one more try, while
    // attempt 50 gives up for good.
    for (const int attempt : { 49, 50 })
    {
        const auto marked = markContour();
        graph->beginBatchOperation();
        // The result carries rate 0 and 44100 is passed beside it; the pass with attempt 49
        // expects such a result to be applied.
        applySpectrumAnalysisResultToGraph (graphRef(), "x.wav", "/nowhere/x.wav", 44100.0, resultWith (values, 0.0), attempt);
        EXPECT_EQ (contour(), marked) << attempt;

        // The batch ends before the message loop runs again, so a retry finds it over.
        graph->endBatchOperation();
        EXPECT_EQ (contour(), marked) << attempt;

        if (attempt == 49)
        {
            EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return contour() != marked; }, 5000));
        }
        else
        {
            lumora::test::pumpMessagesFor (200); // ten times the retry delay
            EXPECT_EQ (contour(), marked);
        }
    }
}

TEST_F (SpectrumFixture, AResultAppliedAfterTheBatchEndsAndAnEmptyOneChangesNothing)
{
    const auto take = file ("take.wav", 440.0);
    // Stored for the same path that is passed on below, so that applying a spectrum can also
    // supply the node's missing loudness.
    AudioFileModel::saveCachedLoudnessData (take, 0.5f, 0.2f, -12.0f);
    LumoraNodes::LumoraInputNode::NormalizationSettings settings;
    settings.normalizationType = LumoraNodes::NormalizationType::LUFS;
    input().applyNormalizationSettingsInternal (settings);
    ASSERT_TRUE (input().needsLoudnessData());
    ASSERT_FALSE (input().hasValidSourceLoudnessForRender());

    const auto marked = markContour();
    // Two kinds of empty result: a spectrum of length 0, then no spectrum set at all. Neither may
    // touch the contour or bring in the loudness.
    applySpectrumAnalysisResultToGraph (graphRef(), take.getFileName(), take.getFullPathName(), 44100.0, resultWith ({}, 44100.0), 0);
    applySpectrumAnalysisResultToGraph (graphRef(), take.getFileName(), take.getFullPathName(), 44100.0, Cache::SpectrumData(), 0);
    lumora::test::pumpMessagesFor (60);
    EXPECT_EQ (contour(), marked);
    EXPECT_FALSE (input().hasValidSourceLoudnessForRender());

    graph->beginBatchOperation();
    applySpectrumAnalysisResultToGraph (graphRef(), take.getFileName(), take.getFullPathName(), 44100.0,
                                        resultWith (std::vector<float> (1025, 0.1f), 0.0), 0);
    // Long enough for about three retries of 20 ms, and each must find the batch still open.
    lumora::test::pumpMessagesFor (60);
    EXPECT_EQ (contour(), marked);
    graph->endBatchOperation();

    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return contour() != marked; }, 5000));
    EXPECT_TRUE (input().hasValidSourceLoudnessForRender());
    // -12 is the last value saved for the file above, so the loudness came from that stored data.
    EXPECT_FLOAT_EQ (input().getNormalizationSettings().sourceLUFS, -12.0f);

    // The matcher holds no reference: matching stays off.
    ASSERT_FALSE (input().getEQMatcher().hasReference());
    EXPECT_FALSE (input().isEQMatchingEnabled());
    EXPECT_FLOAT_EQ (input().getParameterAdapter()->getParameterValue ("eqMatchEnabled"), 0.0f);
}

TEST (InputNodeEQMatchSwitch, TurnsOnOnlyWhenTheMatcherIsReadyWithAReference)
{
    juce::ScopedJuceInitialiser_GUI juce;

    struct Case { bool hasReference; bool ready; bool turnsOn; };
    for (const auto& c : { Case { false, true, false }, Case { true, false, false }, Case { true, true, true } })
    {
        // The node takes ownership, so the raw pointer is kept to change the fake's state
        // afterwards; it is valid as long as the node lives.
        auto owned = std::make_unique<lumora::test::FakeEQMatcher>();
        auto* matcher = owned.get();
        LumoraNodes::LumoraInputNode node (1, std::move (owned));
        matcher->setState (c.hasReference, c.ready, c.ready);

        // The return value, the node's flag and the automatable parameter must agree, whether or
        // not matching turns on.
        EXPECT_EQ (node.enableEQMatchingWhenReady(), c.turnsOn);
        EXPECT_EQ (node.isEQMatchingEnabled(), c.turnsOn);
        EXPECT_FLOAT_EQ (node.getParameterAdapter()->getParameterValue ("eqMatchEnabled"), c.turnsOn ? 1.0f : 0.0f);
    }
}

TEST (SessionSpectrumRate, TheOpenDevicesRateIsPartOfTheKey)
{
    juce::ScopedJuceInitialiser_GUI juce;
    lumora::test::VirtualSession v;
    const auto take = writeSine (v.temp.child ("rated.wav"), 440.0);

    // The adapter has not been initialised yet, so the request is made at 44100 Hz.
    v.session->triggerSpectrumAnalysis (take, -60.0, -50.0);
    ASSERT_TRUE (waitForAnalysis (take, paramsAt (44100.0)));
    EXPECT_EQ (cached (take, paramsAt (48000.0)), nullptr);

    ASSERT_EQ (v.adapter->initialize (2, 2), TracktionDeviceAdapter::Success) << v.adapter->getLastError();
    ASSERT_DOUBLE_EQ (v.adapter->getCurrentSampleRate(), 48000.0);
    EXPECT_NE (paramsAt (48000.0).toKey (take), paramsAt (44100.0).toKey (take));

    v.session->triggerSpectrumAnalysis (take, -60.0, -50.0);
    ASSERT_TRUE (waitForAnalysis (take, paramsAt (48000.0)));
    // The analysis at 48000 Hz adds an entry beside the one at 44100 Hz and does not replace it.
    EXPECT_NE (cached (take, paramsAt (44100.0)), nullptr);
}
