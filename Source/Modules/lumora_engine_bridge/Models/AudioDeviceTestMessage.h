#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class TracktionDeviceAdapter;

/** The text of the audio device test: what the output device runs at, as a
    few lines for an information alert. A reader collects the figures through
    optional callables, the formatter turns them into the text; numbers are
    written the same in every locale. */
namespace lumora::audioDeviceTest
{
/** One reading. */
struct AudioDeviceTestStats
{
    double sampleRate = 0.0;
    int bufferSize = 0;
    double cpuUsage = 0.0;   // a fraction: 1.0 is full load
    juce::String deviceName;
};

/** Where the figures come from; an empty callable leaves its figure at 0. */
struct AudioDeviceTestStatsReader
{
    std::function<double()> getSampleRate;
    std::function<int()> getBufferSize;
    std::function<double()> getCpuUsage;
};

/** "Audio Device Test Results:\n\nDevice: <name>\nSample Rate: <rate> Hz\n
    Buffer Size: <size> samples\nCPU Usage: <percent>%\nLatency: <ms> ms\n".
    The rate in general form with six significant digits; CPU and latency in
    fixed form with one decimal; the latency is the buffer's duration, cut to
    whole milliseconds (0 for a rate of 0 or less). */
juce::String formatAudioDeviceTestMessage (const AudioDeviceTestStats& stats);

/** Calls each set callable once, in the order rate, size, CPU; the device is
    named "Tracktion Managed Device". */
AudioDeviceTestStats readAudioDeviceTestStats (const AudioDeviceTestStatsReader& reader);

juce::String buildAudioDeviceTestMessage (const AudioDeviceTestStatsReader& reader);

/** The adapter's inline readers; changes nothing. The adapter must outlive the call. */
juce::String buildAudioDeviceTestMessage (const TracktionDeviceAdapter& adapter);
} // namespace lumora::audioDeviceTest
