/*
 * Checks that a thread counts as an audio device thread only for the length of a device callback.
 * MarkProbe, installed as the global output processor, runs inside that callback and stores the
 * mark it sees, which the test compares with the mark after the callback has returned.
 */
#include "Support/EngineTestSupport.h"
#include "Support/OutputProbeProcessor.h"
#include "lumora_engine/devices/AudioDeviceThreadMark.h"
#include "lumora_engine/devices/DeviceManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
using namespace lumora::test;
namespace te = lumora::engine;

/** An output processor that records whether its thread was marked as an audio device thread. */
class MarkProbe final : public OutputProbeProcessor
{
public:
    explicit MarkProbe (std::atomic<int>& seen) : marked (seen) {}

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        marked.store (te::isCurrentThreadMarkedAsAudioDevice() ? 1 : 0);
    }

private:
    std::atomic<int>& marked;
};

TEST (DeviceCallbackThreadMarkTest, TheDeviceCallbackMarksItsThreadOnlyWhileItRuns)
{
    TempFolder folder;
    te::Engine engine (std::make_unique<FolderPropertyStorage> (folder.get()), nullptr, std::make_unique<CountingBehaviour>());
    auto& dm = engine.getDeviceManager();

    // Stays at -1 if the probe is never run, so a skipped processBlock is not mistaken for an
    // unmarked thread, which stores 0.
    std::atomic<int> marked { -1 };
    dm.setGlobalOutputAudioProcessor (std::make_unique<MarkProbe> (marked));

    bool markedAfter = true;
    std::thread device ([&]
    {
        juce::AudioBuffer<float> out (2, 64);
        // The callback interface is how a device calls the manager.
        auto* callback = (juce::AudioIODeviceCallback*) &dm;
        callback->audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, 64, {});
        // Has to be read on the device thread itself, since the query answers for the calling
        // thread.
        markedAfter = te::isCurrentThreadMarkedAsAudioDevice();
    });
    device.join();

    EXPECT_EQ (marked.load(), 1);
    EXPECT_FALSE (markedAfter);
    EXPECT_FALSE (te::isCurrentThreadMarkedAsAudioDevice());
    // Takes the probe out while marked, which it refers to, still exists; the engine outlives that
    // variable.
    dm.setGlobalOutputAudioProcessor (nullptr);
}
} // namespace
