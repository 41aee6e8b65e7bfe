/*
 * Keeps a wave device's name, id and hardware channels, and passes stereo or mono requests on to
 * the DeviceManager, which owns the devices and the channel masks.
 */
#include "lumora_engine/devices/WaveDevices.h"

#include "lumora_engine/devices/DeviceManager.h"

namespace lumora::engine
{
WaveDevice::WaveDevice (juce::String deviceName, juce::String deviceID, std::vector<int> channelIndices)
    : name (std::move (deviceName)), id (std::move (deviceID)), channels (std::move (channelIndices))
{
}

WaveDevice::~WaveDevice() = default;

WaveOutputDevice::WaveOutputDevice (DeviceManager& dm, juce::String n, juce::String i, std::vector<int> c)
    : WaveDevice (std::move (n), std::move (i), std::move (c)), deviceManager (dm)
{
}

void WaveOutputDevice::setStereoPair (bool shouldBeStereoPair)
{
    // Only the first channel is passed; the manager rounds it down to even, so a mono device on
    // channel 3 addresses the pair 2 and 3. The device lists are rebuilt, so look devices up again
    // afterwards.
    if (! getDeviceChannels().empty())
        deviceManager.setDeviceOutChannelStereo (getDeviceChannels().front(), shouldBeStereoPair);
}

WaveInputDevice::WaveInputDevice (DeviceManager& dm, juce::String n, juce::String i, std::vector<int> c)
    : WaveDevice (std::move (n), std::move (i), std::move (c)), deviceManager (dm)
{
}

void WaveInputDevice::setStereoPair (bool shouldBeStereoPair)
{
    if (! getDeviceChannels().empty())
        deviceManager.setDeviceInChannelStereo (getDeviceChannels().front(), shouldBeStereoPair);
}
} // namespace lumora::engine
