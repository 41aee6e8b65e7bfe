/*
 * Plays a sine clip through the engine and compares what a simulated audio device received with
 * the samples in the source file. VirtualPlayback builds the engine, device, file, edit and clip;
 * a test then allocates a playback context, starts the transport and advances time with step(),
 * after which the recorder holds the output and the transport holds the position. The recording
 * grows across stops and seeks, so later checks address it by the number of blocks already
 * stepped. Some tests call the node builder or the context's block function directly instead of
 * stepping the device.
 */
#include "Support/AllocationCounter.h"
#include "Support/EngineTestSupport.h"
#include "Support/OutputProbeProcessor.h"
#include "Support/VirtualAudioDeviceType.h"
#include "Support/VirtualDeviceEngine.h"
#include "lumora_engine/playback/CreateNodeParams.h"
#include "lumora_engine/playback/EditPlaybackContext.h"
#include "lumora_engine/playback/TransportControl.h"
#include "lumora_engine/playback/WaveClipNode.h"
#include "lumora_engine/plugins/VolumeAndPanPlugin.h"

#include <gtest/gtest.h>

// The engine's playback tier on the test tree's "Virtual" device in step mode:
// every step() runs the device manager's callback once on the test's thread, so
// the tests read exactly what the device was given, block by block.
namespace
{
using namespace lumora::test;
namespace te = lumora::engine;

// The WAV file and the virtual device both use this rate, so one file sample and one output sample
// cover the same time and can be compared index by index. One block lasts 512 / 48000 s, about
// 10.67 ms.
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

using OutputRecorder = DeviceOutputRecorder;

// Counts notifications, so a test can tell one rebuild from several. The transport holds a plain
// pointer to it, so it must be removed as a listener before it goes out of scope.
struct ContextCounter : te::TransportControl::Listener
{
    void playbackContextChanged() override { ++changes; }
    int changes = 0;
};

/** Writes a 32-bit float stereo WAV of a 1 kHz sine (the right channel at half level). */
juce::File writeSine (const juce::File& file, double seconds)
{
    // An output stream on an existing file starts at its end, so old content would stay in front
    // of the new WAV data.
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));
    // The writer owns the stream from here on and deletes it; keeping it in the unique_ptr as well
    // would delete it twice.
    stream.release();
    const int n = (int) (seconds * rate);
    juce::AudioBuffer<float> buffer (2, n);
    for (int i = 0; i < n; ++i)
    {
        // At 48 kHz one cycle of 1 kHz is 48 samples. The halved right channel makes swapped or
        // merged channels show up in a comparison.
        const auto v = 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate);
        buffer.setSample (0, i, v);
        buffer.setSample (1, i, 0.5f * v);
    }
    writer->writeFromAudioSampleBuffer (buffer, 0, n);
    return file;
}

juce::AudioBuffer<float> readWhole (te::Engine& engine, const juce::File& file)
{
    auto reader = engine.createReaderFor (file);
    juce::AudioBuffer<float> data (2, (int) reader->lengthInSamples);
    reader->read (&data, 0, data.getNumSamples(), 0, true, true);
    return data;
}

/** An engine with hardware access playing through a virtual 48 kHz, 512-sample
    stereo device in step mode, and an Edit with a 2 s sine clip at 0. */
struct VirtualPlayback
{
    // The sine is written before the clip that refers to it is inserted, and fileData is read back
    // through the engine's own reader, so comparisons use the decoded file rather than the
    // formula. recordCapacity is in samples; the default holds 200 blocks, about 2.1 s.
    explicit VirtualPlayback (int recordCapacity = 200 * blockSize)
        : device (temp.child ("engine"), rate, blockSize, recordCapacity)
    {
        file = writeSine (temp.child ("sine.wav"), 2.0);
        fileData = readWhole (*engine, file);
        edit = te::createEmptyEdit (*engine, juce::File());
        clip = te::insertWaveClip (*edit->getAudioTracks().front(), "sine", file, { { 0.0, 2.0 }, 0.0 });
    }

    // The edit goes first, while the engine and device it plays through still exist. The clip
    // pointer belongs to the edit and dangles after this.
    ~VirtualPlayback()
    {
        edit.reset();
        device.detachRecorder();
    }

    te::TransportControl& transport() const     { return edit->getTransport(); }
    void step (int blocks) const                { device.step (blocks); }

    /** The largest difference between the recorded output from recordStart and
        the file from fileStart over n samples, both channels. */
    float maxDifference (int recordStart, int fileStart, int n) const
    {
        float worst = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                worst = std::max (worst, std::abs (recorder->recorded.getSample (ch, recordStart + i) - fileData.getSample (ch, fileStart + i)));
        return worst;
    }

    // The order matters: the device is built from a folder inside temp, and the references below
    // bind to members of device, so both must be constructed earlier and destroyed later.
    TempFolder temp;
    VirtualDeviceEngine device;
    std::unique_ptr<te::Engine>& engine = device.engine;
    VirtualAudioDeviceType*& type = device.type;
    OutputRecorder*& recorder = device.recorder;
    juce::File file;
    juce::AudioBuffer<float> fileData;
    std::unique_ptr<te::Edit> edit;
    te::WaveAudioClip* clip = nullptr;
};

//==============================================================================
TEST (EditPlayback, PlaysTheClipIntoTheDeviceAndMovesThePositionByEachBlock)
{
    VirtualPlayback p;
    ASSERT_NE (p.clip, nullptr);
    ASSERT_NE (p.type->getLastCreated(), nullptr);
    p.transport().ensureContextAllocated();
    auto* context = p.transport().getCurrentPlaybackContext();
    ASSERT_NE (context, nullptr);
    EXPECT_TRUE (context->isPlaybackGraphCreated());
    EXPECT_EQ (p.engine->getDeviceManager().getNumActiveContexts(), 1);

    p.transport().play (false);
    // 93 blocks are 47616 samples, or 0.992 s, so the whole recording lies inside the 2 s clip.
    p.step (93);

    ASSERT_EQ (p.recorder->written, 93 * blockSize);
    EXPECT_LT (p.maxDifference (0, 0, 93 * blockSize), 1.0e-6f);
    EXPECT_NEAR (p.transport().getPosition(), 93.0 * blockSize / rate, 1.0e-9);
    EXPECT_GT (p.recorder->recorded.getMagnitude (0, 0, 93 * blockSize), 0.4f); // not silence matching silence
}

TEST (EditPlayback, StopHoldsThePositionAndASeekPlaysFromTheNewPlace)
{
    VirtualPlayback p;
    p.transport().ensureContextAllocated();
    p.transport().play (false);
    p.step (4);
    p.transport().stop (false, false);
    const double stoppedAt = p.transport().getPosition();
    // The device keeps running while the transport is stopped, so these three blocks are recorded
    // as blocks 4 to 6 and must be silent.
    p.step (3);

    EXPECT_DOUBLE_EQ (p.transport().getPosition(), stoppedAt);
    EXPECT_EQ (p.recorder->recorded.getMagnitude (4 * blockSize, 3 * blockSize), 0.0f);

    p.transport().setPosition (1.0);
    p.transport().play (false);
    p.step (2);
    EXPECT_NEAR (p.transport().getPosition(), 1.0 + 2.0 * blockSize / rate, 1.0e-9);
    // Seven blocks were recorded before this play, so its output starts at 7 * 512 = 3584, while
    // the seek to 1.0 s puts the file side at sample 48000.
    EXPECT_LT (p.maxDifference (7 * blockSize, 48000, 2 * blockSize), 1.0e-6f);

    // Past the clip's end the context plays silence and the position runs on.
    p.transport().setPosition (1.99);
    // From 1.99 s only 480 samples of the clip remain, so it ends within the first of these ten
    // blocks. The check starts two blocks in, at recorded block 11, and covers the remaining
    // eight.
    p.step (10);
    EXPECT_EQ (p.recorder->recorded.getMagnitude (9 * blockSize + 2 * blockSize, 8 * blockSize), 0.0f);
    EXPECT_NEAR (p.transport().getPosition(), std::llround (1.99 * rate) / rate + 10.0 * blockSize / rate, 1.0e-9);
}

TEST (EditPlayback, LoopingKeepsThePositionInsideTheLoopRangeOncePastItsStart)
{
    // This test steps 300 + 60 blocks, more than the default recording holds.
    VirtualPlayback p (400 * blockSize);
    p.transport().ensureContextAllocated();
    p.transport().setLoopRange ({ 0.5, 1.0 });
    p.transport().looping = true;
    p.transport().play (false);

    bool passedStart = false;
    int wraps = 0;
    double last = 0.0;

    for (int block = 0; block < 300; ++block)
    {
        p.step (1);
        const double pos = p.transport().getPosition();
        passedStart = passedStart || pos >= 0.5;

        if (passedStart)
        {
            EXPECT_GE (pos, 0.5) << "block " << block;
            EXPECT_LT (pos, 1.0) << "block " << block;
        }

        // The position only rises between blocks unless it jumps back to the loop start, so a
        // smaller value than the last marks one wrap.
        if (pos < last)
            ++wraps;
        last = pos;
    }

    EXPECT_TRUE (passedStart);
    EXPECT_GE (wraps, 4); // 300 blocks = 3.2 s: the 0.5 s range wrapped again and again

    // Turned off, the position runs past the old end.
    p.transport().looping = false;
    // 60 blocks are 0.64 s; even from the loop start at 0.5 s the position would reach 1.14 s.
    p.step (60);
    EXPECT_GT (p.transport().getPosition(), 1.0);
}

TEST (EditPlayback, ALinearFadeInRisesFromZeroOverItsLength)
{
    VirtualPlayback p;
    p.clip->setFadeIn (0.01);
    p.transport().ensureContextAllocated();
    p.transport().play (false);
    p.step (2);

    for (int i = 0; i < 2 * blockSize; ++i)
    {
        // 0.01 s is 480 samples, so sample 240 plays at half gain and full gain is reached inside
        // the first block. The second block checks that the gain then stays at 1.
        const float gain = i < 480 ? (float) i / 480.0f : 1.0f;
        ASSERT_NEAR (p.recorder->recorded.getSample (0, i), p.fileData.getSample (0, i) * gain, 1.0e-6f) << "sample " << i;
    }
}

TEST (EditPlayback, FadeShapesRunFromZeroToOne)
{
    for (auto type : { te::AudioClipBase::linear, te::AudioClipBase::convex, te::AudioClipBase::concave, te::AudioClipBase::sCurve })
    {
        EXPECT_FLOAT_EQ (te::WaveClipNode::fadeGain (type, 0.0), 0.0f) << type;
        EXPECT_FLOAT_EQ (te::WaveClipNode::fadeGain (type, 1.0), 1.0f) << type;
    }

    EXPECT_GT (te::WaveClipNode::fadeGain (te::AudioClipBase::convex, 0.5), 0.5f);
    EXPECT_LT (te::WaveClipNode::fadeGain (te::AudioClipBase::concave, 0.5), 0.5f);
    EXPECT_FLOAT_EQ (te::WaveClipNode::fadeGain (te::AudioClipBase::sCurve, 0.5), 0.5f);
}

TEST (EditPlayback, AClipWhoseFileIsMissingOrUnreadableGivesNoNode)
{
    VirtualPlayback p;
    lumora::graph::PlayHead playHead;
    lumora::graph::PlayHeadState playHeadState (playHead);
    te::ProcessState processState (playHeadState, p.edit->getTempoSequence());
    te::CreateNodeParams params { processState };
    params.sampleRate = rate;

    // Shows that the edit and params do give a node while the files are good, so a null result
    // below comes from the spoilt file.
    EXPECT_NE (te::createNodeForEdit (*p.edit, params), nullptr);

    struct Case { const char* name; std::function<void (const juce::File&)> spoil; };
    const Case cases[] = {
        { "missing", [] (const juce::File& f) { f.deleteFile(); } },
        { "unreadable", [] (const juce::File& f) { f.replaceWithText ("not audio at all"); } },
    };

    for (auto& c : cases)
    {
        auto other = writeSine (p.temp.child (juce::String (c.name) + ".wav"), 0.5);
        auto* clip = te::insertWaveClip (*p.edit->getAudioTracks().front(), c.name, other, { { 0.0, 0.5 }, 0.0 }, true);
        ASSERT_NE (clip, nullptr) << c.name;
        // The clip is inserted while its file is still valid and the file is spoilt afterwards.
        // Releasing it from the file manager then keeps the node builder from working with a file
        // opened earlier.
        c.spoil (other);
        p.engine->getAudioFileManager().releaseFile (clip->getAudioFile());
        EXPECT_EQ (te::createNodeForEdit (*p.edit, params), nullptr) << c.name;
    }
}

TEST (EditPlayback, EachAllocationTellsTheListenersOnceAndAnInhibitorDefersTheRebuild)
{
    VirtualPlayback p;
    ContextCounter counter;
    p.transport().addListener (&counter);

    p.transport().ensureContextAllocated();
    EXPECT_EQ (counter.changes, 1);
    p.transport().ensureContextAllocated();
    EXPECT_EQ (counter.changes, 1); // already allocated
    p.transport().ensureContextAllocated (true);
    EXPECT_EQ (counter.changes, 2);

    {
        // Both edits below call for a new graph. While the inhibitor lives the count stays at 2,
        // and its destruction leads to a single rebuild for the two of them.
        te::TransportControl::ReallocationInhibitor inhibitor (p.transport());
        p.clip->setFadeIn (0.01);
        p.clip->setLength (1.5);
        EXPECT_EQ (counter.changes, 2);
    }
    EXPECT_EQ (counter.changes, 3);

    // The rebuilt graph plays the changed clip: silence after its new end.
    p.transport().setPosition (1.5);
    p.transport().play (false);
    p.step (2);
    EXPECT_EQ (p.recorder->recorded.getMagnitude (0, 2 * blockSize), 0.0f);

    p.transport().freePlaybackContext();
    EXPECT_EQ (counter.changes, 4);
    EXPECT_EQ (p.engine->getDeviceManager().getNumActiveContexts(), 0);
    // The counter is declared after p and so is destroyed before it; the transport must not keep a
    // pointer to it during p's teardown.
    p.transport().removeListener (&counter);
}

TEST (EditPlayback, AnEngineWithoutHardwareMakesNoContext)
{
    TempFolder temp;
    auto engine = makeHeadlessEngine (temp.child ("engine"));
    auto edit = te::createEmptyEdit (*engine, juce::File());
    ContextCounter counter;
    edit->getTransport().addListener (&counter);
    edit->getTransport().ensureContextAllocated();
    EXPECT_EQ (edit->getTransport().getCurrentPlaybackContext(), nullptr);
    EXPECT_EQ (counter.changes, 0);
    edit->getTransport().removeListener (&counter);
}

TEST (EditPlayback, DestroyingTheEditTakesItsContextOffTheDevice)
{
    VirtualPlayback p;
    p.transport().ensureContextAllocated();
    p.transport().play (false);
    p.step (1);
    ASSERT_EQ (p.engine->getDeviceManager().getNumActiveContexts(), 1);

    p.edit.reset();
    EXPECT_EQ (p.engine->getDeviceManager().getNumActiveContexts(), 0);
    // Block 0 was recorded with the edit alive, so these are blocks 1 and 2 of the recording.
    p.step (2); // the callback runs on without the context
    EXPECT_EQ (p.recorder->recorded.getMagnitude (blockSize, 2 * blockSize), 0.0f);
}

TEST (EditPlayback, TheDeviceBlockAllocatesNothing)
{
    VirtualPlayback p;
    p.clip->setFadeIn (0.2);
    p.transport().ensureContextAllocated();
    p.transport().setLoopRange ({ 0.1, 0.3 });
    p.transport().looping = true;
    p.transport().play (false);
    auto* context = p.transport().getCurrentPlaybackContext();
    ASSERT_NE (context, nullptr);

    juce::AudioBuffer<float> out (2, blockSize * 2);
    context->fillNextAudioBlock (out.getArrayOfWritePointers(), 2, blockSize); // warms up first-block state

    std::size_t allocations = 0;
    {
        const ScopedAllocationCounter counter;
        // The 40 calls alternate 512 and 1024 frames, 30720 in all. The loop range is 9600 frames
        // long and ends at frame 14400, so the run passes through the fade-in and wraps, covering
        // those paths too.
        for (int i = 0; i < 40; ++i)
            context->fillNextAudioBlock (out.getArrayOfWritePointers(), 2, i % 2 == 0 ? blockSize : blockSize * 2);
        // Copied out so that the test macros, which may allocate, run after the counted scope.
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0u);
    EXPECT_GT (out.getMagnitude (0, blockSize), 0.0f);
}
} // namespace

namespace
{
TEST (EditPlayback, TheMasterVolumeScalesTheOutput)
{
    struct Case { float dB; float gain; };
    for (auto c : { Case { 0.0f, 1.0f }, Case { -20.0f, 0.1f } })
    {
        // A fresh fixture for each case starts the recording and the position at 0. The comparison
        // begins at sample 0, so the volume has to apply from the start of play.
        VirtualPlayback p;
        auto* volume = p.edit->getMasterVolumePlugin();
        ASSERT_NE (volume, nullptr);
        // The gain is 10^(dB / 20), so -20 dB gives 0.1.
        volume->setVolumeDb (c.dB);
        p.transport().ensureContextAllocated();
        p.transport().play (false);
        p.step (2);

        float worst = 0.0f;
        for (int i = 0; i < 2 * blockSize; ++i)
            worst = std::max (worst, std::abs (p.recorder->recorded.getSample (0, i) - c.gain * p.fileData.getSample (0, i)));
        EXPECT_LT (worst, 1.0e-5f) << c.dB << " dB";
    }
}
} // namespace

namespace
{
/** Rising zero crossings per second of channel 0 over [from, to). */
double toneFrequency (const juce::AudioBuffer<float>& b, int from, int to)
{
    int crossings = 0;
    // Starts one past from because each step looks at the sample before it. A crossing needs a
    // negative sample followed by one at or above zero, so silence counts none.
    for (int i = from + 1; i < to; ++i)
        if (b.getSample (0, i - 1) < 0.0f && b.getSample (0, i) >= 0.0f)
            ++crossings;
    return crossings * rate / (to - from);
}

TEST (EditPlayback, AtSpeedTwoTheWholeFilePlaysInHalfTheTimeAnOctaveHigher)
{
    VirtualPlayback p;
    // At double speed the 2 s file is used up in 1 s, so the clip is shortened to match; the
    // assertion confirms that the length was taken as given.
    p.clip->setSpeedRatio (2.0);
    p.clip->setLength (1.0);
    ASSERT_NEAR (p.clip->getPosition().getLength(), 1.0, 1.0e-9);
    p.transport().ensureContextAllocated();
    p.transport().play (false);
    p.step (110); // 1.17 s

    // The window is 38400 samples, 0.8 s, in which 2000 Hz gives 1600 crossings; one crossing more
    // or less moves the result by 1.25 Hz.
    EXPECT_NEAR (toneFrequency (p.recorder->recorded, 4800, 43200), 2000.0, 20.0);
    EXPECT_GT (p.recorder->recorded.getMagnitude (0, 43200, 4000), 0.4f); // still playing near the end
    EXPECT_EQ (p.recorder->recorded.getMagnitude (48000 + 64, 6000), 0.0f);  // the clip ended at 1 s
}
} // namespace
