#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A device type "Virtual" for tests of code that opens audio devices on a
// machine without a sound card. Added to a juce::AudioDeviceManager before
// anything opens a device, it is that manager's only type. Its devices have
// chosen names, channels, rates, buffer sizes and latencies; some refuse to
// open, some take another buffer size than asked or run one rate whatever is
// asked. An open, started device calls its callback from its own thread once
// per block's duration, or, in step mode, only when the test calls step() on
// its own thread. Unplugging drops a name and tells the type's listeners (the
// device manager then closes the device).
namespace lumora::test
{
struct VirtualDeviceSpec
{
    juce::String name;
    int numInputs = 2;
    int numOutputs = 2;
    juce::Array<double> sampleRates { 48000.0 };
    juce::Array<int> bufferSizes { 256, 512, 1024 };
    int defaultBufferSize = 512;
    int inputLatency = 0;
    int outputLatency = 0;
    juce::String openError;                 // not empty: open() refuses with this text
    double fixedSampleRate = 0.0;           // above 0: runs at this rate whatever is asked
    std::map<int, int> substitutedSizes;    // asked size -> size the device takes
    bool cannotBeCreated = false;           // createDevice() gives nothing
};

class VirtualAudioDevice final : public juce::AudioIODevice
{
public:
    VirtualAudioDevice (const VirtualDeviceSpec& s, bool stepModeOn)
        : juce::AudioIODevice (s.name, "Virtual"), spec (s), stepMode (stepModeOn) {}

    ~VirtualAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override  { return channelNames ("Out", spec.numOutputs); }
    juce::StringArray getInputChannelNames() override   { return channelNames ("In", spec.numInputs); }
    juce::Array<double> getAvailableSampleRates() override { return spec.sampleRates; }
    juce::Array<int> getAvailableBufferSizes() override { return spec.bufferSizes; }
    int getDefaultBufferSize() override                 { return spec.defaultBufferSize; }

    juce::String open (const juce::BigInteger& ins, const juce::BigInteger& outs, double sampleRate, int bufferSize) override
    {
        close();

        if (spec.openError.isNotEmpty())
            return spec.openError;

        activeIns = ins;
        activeOuts = outs;
        activeIns.setRange (spec.numInputs, std::max (0, activeIns.getHighestBit() + 1 - spec.numInputs), false);
        activeOuts.setRange (spec.numOutputs, std::max (0, activeOuts.getHighestBit() + 1 - spec.numOutputs), false);
        rate = spec.fixedSampleRate > 0.0 ? spec.fixedSampleRate : sampleRate;
        const auto substitute = spec.substitutedSizes.find (bufferSize);
        size = substitute != spec.substitutedSizes.end() ? substitute->second : bufferSize;
        opened = true;
        return {};
    }

    void close() override
    {
        stop();
        opened = false;
    }

    bool isOpen() override                              { return opened; }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        if (! opened || newCallback == nullptr)
            return;

        stop();
        newCallback->audioDeviceAboutToStart (this);

        {
            const std::lock_guard<std::mutex> guard (callbackLock);
            callback = newCallback;
        }

        playing = true;

        if (! stepMode)
        {
            running = true;
            thread = std::thread ([this] { run(); });
        }
    }

    void stop() override
    {
        if (! playing.exchange (false))
            return;

        if (thread.joinable())
        {
            {
                const std::lock_guard<std::mutex> guard (wakeLock);
                running = false;
            }
            wake.notify_all();
            thread.join();
        }

        juce::AudioIODeviceCallback* old = nullptr;
        {
            const std::lock_guard<std::mutex> guard (callbackLock);
            std::swap (old, callback);
        }

        if (old != nullptr)
            old->audioDeviceStopped();
    }

    bool isPlaying() override                           { return playing; }
    juce::String getLastError() override                { return {}; }
    int getCurrentBufferSizeSamples() override          { return size; }
    double getCurrentSampleRate() override              { return rate; }
    int getCurrentBitDepth() override                   { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOuts; }
    juce::BigInteger getActiveInputChannels() const override  { return activeIns; }
    int getOutputLatencyInSamples() override            { return spec.outputLatency; }
    int getInputLatencyInSamples() override             { return spec.inputLatency; }

    /** Step mode: runs the callback for this many blocks on the calling thread. */
    void step (int numBlocks)
    {
        for (int i = 0; i < numBlocks; ++i)
            processBlock();
    }

    int getNumBlocksProcessed() const noexcept          { return blocksProcessed.load(); }

private:
    static juce::StringArray channelNames (const juce::String& prefix, int count)
    {
        juce::StringArray names;
        for (int i = 0; i < count; ++i)
            names.add (prefix + " " + juce::String (i + 1));
        return names;
    }

    void processBlock()
    {
        const std::lock_guard<std::mutex> guard (callbackLock);

        if (callback == nullptr || size <= 0)
            return;

        inputs.setSize (std::max (1, spec.numInputs), size, false, false, true);
        outputs.setSize (std::max (1, spec.numOutputs), size, false, false, true);
        inputs.clear();

        std::vector<const float*> in;
        std::vector<float*> out;
        for (int ch = 0; ch < spec.numInputs; ++ch)
            if (activeIns[ch])
                in.push_back (inputs.getReadPointer (ch));
        for (int ch = 0; ch < spec.numOutputs; ++ch)
            if (activeOuts[ch])
                out.push_back (outputs.getWritePointer (ch));

        callback->audioDeviceIOCallbackWithContext (in.data(), (int) in.size(), out.data(), (int) out.size(), size, {});
        ++blocksProcessed;
    }

    void run()
    {
        const auto blockTime = std::chrono::duration<double> (rate > 0.0 ? size / rate : 0.01);
        auto next = std::chrono::steady_clock::now();

        for (;;)
        {
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockTime);

            {
                std::unique_lock<std::mutex> lock (wakeLock);
                if (wake.wait_until (lock, next, [this] { return ! running; }))
                    return;
            }

            processBlock();
        }
    }

    const VirtualDeviceSpec spec;
    const bool stepMode;
    juce::BigInteger activeIns, activeOuts;
    double rate = 0.0;
    int size = 0;
    bool opened = false;
    std::atomic<bool> playing { false };
    std::atomic<int> blocksProcessed { 0 };

    std::mutex callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::AudioBuffer<float> inputs, outputs;

    std::mutex wakeLock;
    std::condition_variable wake;
    bool running = false;
    std::thread thread;
};

class VirtualAudioDeviceType final : public juce::AudioIODeviceType
{
public:
    explicit VirtualAudioDeviceType (std::vector<VirtualDeviceSpec> devices, bool stepModeOn = false)
        : juce::AudioIODeviceType ("Virtual"), specs (std::move (devices)), stepMode (stepModeOn) {}

    void scanForDevices() override                      { ++scans; }

    juce::StringArray getDeviceNames (bool) const override
    {
        juce::StringArray names;
        for (auto& s : specs)
            names.add (s.name);
        return names;
    }

    int getDefaultDeviceIndex (bool) const override     { return 0; }

    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override
    {
        return device != nullptr ? getDeviceNames (asInput).indexOf (device->getName()) : -1;
    }

    bool hasSeparateInputsAndOutputs() const override   { return false; }

    juce::AudioIODevice* createDevice (const juce::String& outputName, const juce::String& inputName) override
    {
        const auto name = outputName.isNotEmpty() ? outputName : inputName;

        for (auto& s : specs)
        {
            if (s.name != name)
                continue;

            if (s.cannotBeCreated)
                return nullptr;

            ++created;
            auto* device = new VirtualAudioDevice (s, stepMode);
            lastCreated = device;
            return device;
        }

        return nullptr;
    }

    /** Drops the device from the list and tells the type's listeners. */
    void unplug (const juce::String& name)
    {
        specs.erase (std::remove_if (specs.begin(), specs.end(), [&name] (auto& s) { return s.name == name; }), specs.end());
        callDeviceChangeListeners();
    }

    int getNumScans() const noexcept                    { return scans; }
    int getNumCreated() const noexcept                  { return created; }

    /** The device made last (it may have been destroyed since: check with the
        device manager's current device before using it). */
    VirtualAudioDevice* getLastCreated() const noexcept { return lastCreated; }

private:
    std::vector<VirtualDeviceSpec> specs;
    const bool stepMode;
    int scans = 0, created = 0;
    VirtualAudioDevice* lastCreated = nullptr;
};
} // namespace lumora::test
