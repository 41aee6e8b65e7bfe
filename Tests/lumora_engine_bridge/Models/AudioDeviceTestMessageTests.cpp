/*
 * Checks the text of the audio device test: how its figures are read from a reader's callables or
 * from an adapter, how they are written out, and what appears when no device is open. Reading and
 * formatting are tested apart as well as through the build call that joins them. One test swaps
 * the process-wide locale, so a guard puts the old one back before other tests run.
 */
#include <gtest/gtest.h>

#include "Support/EngineTestSupport.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_engine_bridge/Models/AudioDeviceTestMessage.h"
#include "lumora_engine_bridge/Models/TracktionDeviceAdapter.h"

#include <locale>
#include <string>
#include <vector>

namespace
{
namespace adt = lumora::audioDeviceTest;

/** A locale whose decimal mark is a comma, whatever locales the machine has. */
struct CommaDecimal : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
};

class ScopedGlobalLocale
{
public:
    // std::locale::global returns the locale it replaces, so one call both installs the new one
    // and saves the old one for the destructor.
    explicit ScopedGlobalLocale (const std::locale& locale) : previous (std::locale::global (locale)) {}
    ~ScopedGlobalLocale() { std::locale::global (previous); }

private:
    std::locale previous;
};
} // namespace

TEST (AudioDeviceTestMessage, AReaderWithoutCallablesGivesZeroFigures)
{
    EXPECT_EQ (adt::buildAudioDeviceTestMessage (adt::AudioDeviceTestStatsReader {}),
               juce::String ("Audio Device Test Results:\n\nDevice: Tracktion Managed Device\nSample Rate: 0 Hz\n"
                             "Buffer Size: 0 samples\nCPU Usage: 0.0%\nLatency: 0.0 ms\n"));
}

TEST (AudioDeviceTestMessage, EachCallableIsCalledOnceInOrder)
{
    std::vector<std::string> calls;
    adt::AudioDeviceTestStatsReader reader;
    reader.getSampleRate = [&calls] { calls.push_back ("rate"); return 48000.0; };
    reader.getBufferSize = [&calls] { calls.push_back ("size"); return 512; };
    reader.getCpuUsage = [&calls] { calls.push_back ("cpu"); return 0.25; };

    const auto stats = adt::readAudioDeviceTestStats (reader);
    EXPECT_EQ (calls, (std::vector<std::string> { "rate", "size", "cpu" }));
    EXPECT_EQ (stats.sampleRate, 48000.0);
    EXPECT_EQ (stats.bufferSize, 512);
    EXPECT_EQ (stats.cpuUsage, 0.25);
    EXPECT_EQ (stats.deviceName, "Tracktion Managed Device");
}

TEST (AudioDeviceTestMessage, FiguresAreWrittenTheSameInEveryLocale)
{
    struct Case { double rate; int size; double cpu; const char* line; };
    // A row checks only the line it names, so unrelated figures stay zero. The latency appears in
    // whole milliseconds: 512 / 48000 s is 10.67 ms and gives 10.0. A negative rate gives 0.0
    // rather than a negative latency.
    const Case cases[] = {
        { 0.0, 512, 0.0, "Buffer Size: 512 samples\n" },
        { 0.0, 0, 1.0, "CPU Usage: 100.0%\n" },
        { 0.0, 0, 0.523, "CPU Usage: 52.3%\n" },
        { 96000.0, 0, 0.0, "Sample Rate: 96000 Hz\n" },
        { 44100.0, 0, 0.0, "Sample Rate: 44100 Hz\n" },
        { 44100.5, 0, 0.0, "Sample Rate: 44100.5 Hz\n" },
        { 48000.0, 512, 0.0, "Latency: 10.0 ms\n" },
        { -1.0, 512, 0.0, "Latency: 0.0 ms\n" },
    };

    for (const bool comma : { false, true })
    {
        std::unique_ptr<ScopedGlobalLocale> locale;
        // The locale takes ownership of the facet made with new. The guard dies at the end of this
        // pass, which restores the old locale.
        if (comma)
            locale = std::make_unique<ScopedGlobalLocale> (std::locale (std::locale::classic(), new CommaDecimal));

        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.line).trim() + (comma ? " (comma locale)" : ""));
            adt::AudioDeviceTestStats stats;
            stats.sampleRate = c.rate;
            stats.bufferSize = c.size;
            stats.cpuUsage = c.cpu;
            stats.deviceName = "Tracktion Managed Device";
            EXPECT_TRUE (adt::formatAudioDeviceTestMessage (stats).contains (c.line)) << adt::formatAudioDeviceTestMessage (stats);
        }
    }
}

TEST (AudioDeviceTestMessage, AnAdapterWithoutAnOpenDeviceGivesTheFallbackFigures)
{
    lumora::test::TempFolder folder;
    auto engine = lumora::test::makeHeadlessEngine (folder.child ("engine"));
    TracktionDeviceAdapter adapter (*engine, &lumora::DefaultSettingsStore::shared());

    EXPECT_TRUE (adt::buildAudioDeviceTestMessage (adapter).contains ("Sample Rate: 0 Hz\nBuffer Size: 0 samples\nCPU Usage: 0.0%\n"));

    // After this call the adapter reports 44100 Hz and 256 samples without an open device; 256 /
    // 44100 s is 5.8 ms, shown as 5.0.
    adapter.initializeOffline();
    const auto text = adt::buildAudioDeviceTestMessage (adapter);
    EXPECT_TRUE (text.contains ("Device: Tracktion Managed Device\nSample Rate: 44100 Hz\nBuffer Size: 256 samples\n")) << text;
    EXPECT_TRUE (text.contains ("Latency: 5.0 ms\n")) << text;
}
