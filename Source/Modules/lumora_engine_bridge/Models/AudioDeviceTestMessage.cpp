/*
 * Turns one reading of an audio device's rate, buffer size and load into a short block of text. An
 * adapter is wrapped in three callables, these fill a stats struct whose figures stay 0 where a
 * callable is empty, and the struct is then formatted line by line. Nothing is kept between calls,
 * so the text shows the figures as they were when it was built.
 */
#include "lumora_engine_bridge/Models/AudioDeviceTestMessage.h"

#include "lumora_engine_bridge/Models/TracktionDeviceAdapter.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace lumora::audioDeviceTest
{
namespace
{
/** General form, six significant digits, '.' whatever the locale. */
juce::String generalSixDigits (double value)
{
    char buffer[64];
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::general, 6);
    // to_chars writes no terminating zero, so the length comes from result.ptr.
    return result.ec == std::errc() ? juce::String (buffer, (size_t) (result.ptr - buffer)) : juce::String ("0");
}

/** Fixed form with one decimal, '.' whatever the locale. */
juce::String fixedOneDecimal (double value)
{
    char buffer[64];
    // A value whose digits don't fit in 64 characters makes to_chars fail, and the text falls back
    // to "0.0".
    const auto result = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::fixed, 1);
    return result.ec == std::errc() ? juce::String (buffer, (size_t) (result.ptr - buffer)) : juce::String ("0.0");
}
} // namespace

juce::String formatAudioDeviceTestMessage (const AudioDeviceTestStats& stats)
{
    const float cpuPercent = (float) stats.cpuUsage * 100.0f;
    // 512 samples at 48000 Hz last 10.67 ms, which is cut to 10 and printed as "10.0".
    const double latencyMs = stats.sampleRate > 0.0 ? std::trunc (stats.bufferSize / stats.sampleRate * 1000.0) : 0.0;

    juce::String text;
    text << "Audio Device Test Results:\n\n"
         << "Device: " << stats.deviceName << "\n"
         << "Sample Rate: " << generalSixDigits (stats.sampleRate) << " Hz\n"
         << "Buffer Size: " << juce::String (stats.bufferSize) << " samples\n"
         << "CPU Usage: " << fixedOneDecimal ((double) cpuPercent) << "%\n"
         << "Latency: " << fixedOneDecimal (latencyMs) << " ms\n";
    return text;
}

AudioDeviceTestStats readAudioDeviceTestStats (const AudioDeviceTestStatsReader& reader)
{
    AudioDeviceTestStats stats;
    stats.deviceName = "Tracktion Managed Device";

    if (reader.getSampleRate)
        stats.sampleRate = reader.getSampleRate();

    if (reader.getBufferSize)
        stats.bufferSize = reader.getBufferSize();

    if (reader.getCpuUsage)
        stats.cpuUsage = reader.getCpuUsage();

    return stats;
}

juce::String buildAudioDeviceTestMessage (const AudioDeviceTestStatsReader& reader)
{
    return formatAudioDeviceTestMessage (readAudioDeviceTestStats (reader));
}

juce::String buildAudioDeviceTestMessage (const TracktionDeviceAdapter& adapter)
{
    AudioDeviceTestStatsReader reader;
    // The lambdas hold the adapter by reference, which is enough because reader is gone when this
    // function returns.
    reader.getSampleRate = [&adapter] { return adapter.getCurrentSampleRate(); };
    reader.getBufferSize = [&adapter] { return adapter.getCurrentBufferSize(); };
    reader.getCpuUsage = [&adapter] { return (double) adapter.getCpuUsage(); };
    return buildAudioDeviceTestMessage (reader);
}
} // namespace lumora::audioDeviceTest
