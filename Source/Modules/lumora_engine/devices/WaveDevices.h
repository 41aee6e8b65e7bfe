#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <vector>

namespace lumora::engine
{
/** What wave input and output devices share: a name, an id and the channels
    of the hardware device that they use. One device stands for one stereo
    pair or one mono channel of the open hardware device. */
class WaveDevice
{
public:
    WaveDevice (juce::String deviceName, juce::String deviceID, std::vector<int> channelIndices);
    virtual ~WaveDevice();

    const juce::String& getName() const noexcept                { return name; }
    const juce::String& getDeviceID() const noexcept            { return id; }

    bool isEnabled() const noexcept                             { return enabled.load(); }
    void setEnabled (bool shouldBeEnabled) noexcept             { enabled.store (shouldBeEnabled); }

    /** The channel indices within the hardware device, in order. */
    const std::vector<int>& getDeviceChannels() const noexcept  { return channels; }

    bool isStereoPair() const noexcept                          { return channels.size() == 2; }

private:
    juce::String name, id;
    std::vector<int> channels;
    std::atomic<bool> enabled { true };
};

class DeviceManager;

class WaveOutputDevice : public WaveDevice
{
public:
    WaveOutputDevice (DeviceManager&, juce::String name, juce::String id, std::vector<int> channels);

    /** Asks the device manager to split this pair into mono devices or to join it
        with its neighbour into a pair; the device lists are rebuilt. */
    void setStereoPair (bool shouldBeStereoPair);

private:
    DeviceManager& deviceManager;
};

class WaveInputDevice : public WaveDevice
{
public:
    WaveInputDevice (DeviceManager&, juce::String name, juce::String id, std::vector<int> channels);

    void setStereoPair (bool shouldBeStereoPair);

private:
    DeviceManager& deviceManager;
};
} // namespace lumora::engine
