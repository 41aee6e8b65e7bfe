#include "Support/EngineTestSupport.h"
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
class MarkProbe final : public juce::AudioProcessor
{
public:
    explicit MarkProbe (std::atomic<int>& seen) : marked (seen) {}

    const juce::String getName() const override { return "MarkProbe"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        marked.store (te::isCurrentThreadMarkedAsAudioDevice() ? 1 : 0);
    }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    std::atomic<int>& marked;
};

TEST (DeviceCallbackThreadMarkTest, TheDeviceCallbackMarksItsThreadOnlyWhileItRuns)
{
    TempFolder folder;
    te::Engine engine (std::make_unique<FolderPropertyStorage> (folder.get()), nullptr, std::make_unique<CountingBehaviour>());
    auto& dm = engine.getDeviceManager();

    std::atomic<int> marked { -1 };
    dm.setGlobalOutputAudioProcessor (std::make_unique<MarkProbe> (marked));

    bool markedAfter = true;
    std::thread device ([&]
    {
        juce::AudioBuffer<float> out (2, 64);
        // The callback interface is how a device calls the manager.
        auto* callback = (juce::AudioIODeviceCallback*) &dm;
        callback->audioDeviceIOCallbackWithContext (nullptr, 0, out.getArrayOfWritePointers(), 2, 64, {});
        markedAfter = te::isCurrentThreadMarkedAsAudioDevice();
    });
    device.join();

    EXPECT_EQ (marked.load(), 1);
    EXPECT_FALSE (markedAfter);
    EXPECT_FALSE (te::isCurrentThreadMarkedAsAudioDevice());
    dm.setGlobalOutputAudioProcessor (nullptr);
}
} // namespace
