#pragma once

#include "Support/EngineTestSupport.h"
#include "Support/OutputProbeProcessor.h"
#include "Support/VirtualAudioDeviceType.h"

// An engine that plays through the test tree's "Virtual" device in step mode:
// every step() of the device runs the device manager's callback once on the
// test's thread, so a test reads exactly what the device was given, block by block.
namespace lumora::test
{
/** The device's output as the global output processor sees it (after every
    context has added its audio), appended block by block into storage sized
    up front. */
class DeviceOutputRecorder final : public OutputProbeProcessor
{
public:
    explicit DeviceOutputRecorder (int capacity) { recorded.setSize (2, capacity); recorded.clear(); }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const int n = std::min (buffer.getNumSamples(), recorded.getNumSamples() - written);

        for (int ch = 0; ch < std::min (2, buffer.getNumChannels()); ++ch)
            recorded.copyFrom (ch, written, buffer, ch, 0, n);

        written += n;
    }

    juce::AudioBuffer<float> recorded;
    int written = 0;
};

/** An engine with hardware access whose one device, "Virtual Out" (two outputs,
    no inputs), is open in step mode at the rate and block size, with a
    recorder of recordCapacity samples as its global output processor. Reading
    ahead may wait up to 5 s, so that comparisons never meet a lagging reader,
    however slow the machine. */
struct VirtualDeviceEngine
{
    VirtualDeviceEngine (const juce::File& settingsFolder, double sampleRate, int blockSize, int recordCapacity)
    {
        auto behaviour = std::make_unique<CountingBehaviour>();
        behaviour->hardware = true;
        engine = std::make_unique<te::Engine> (std::make_unique<FolderPropertyStorage> (settingsFolder), nullptr, std::move (behaviour));
        auto& dm = engine->getDeviceManager();
        auto* adm = dm.getAudioDeviceManager();

        VirtualDeviceSpec spec;
        spec.name = "Virtual Out";
        spec.numInputs = 0;
        auto virtualType = std::make_unique<VirtualAudioDeviceType> (std::vector<VirtualDeviceSpec> { spec }, true);
        type = virtualType.get();
        adm->addAudioDeviceType (std::move (virtualType));
        adm->initialise (0, 2, nullptr, true);
        auto setup = adm->getAudioDeviceSetup();
        setup.sampleRate = sampleRate;
        setup.bufferSize = blockSize;
        adm->setAudioDeviceSetup (setup, true);
        dm.dispatchPendingUpdates();

        auto rec = std::make_unique<DeviceOutputRecorder> (recordCapacity);
        recorder = rec.get();
        dm.setGlobalOutputAudioProcessor (std::move (rec));
        engine->getAudioFileManager().cache.setReadTimeoutMs (5000);
    }

    /** Takes the recorder away; the owner calls it once its Edits have gone. */
    void detachRecorder() const { engine->getDeviceManager().setGlobalOutputAudioProcessor (nullptr); }

    void step (int blocks) const { type->getLastCreated()->step (blocks); }

    std::unique_ptr<te::Engine> engine;
    VirtualAudioDeviceType* type = nullptr;
    DeviceOutputRecorder* recorder = nullptr;
};
} // namespace lumora::test
