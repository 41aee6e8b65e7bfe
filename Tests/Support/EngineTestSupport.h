/*
 * Builds engines for tests from a settings folder and a behaviour object that, by default, refuses
 * device start-up, input opening and hardware access while counting how often it is asked. Beside
 * that it offers a logger that stores messages for later counting and a writer for short sine WAV
 * files. The logger is installed for exactly its own lifetime, so it has to exist before the code
 * whose messages are to be counted runs.
 */
#pragma once

#include "lumora_engine/lumora_engine.h"

#include "Support/LumoraTestSupport.h"
#include "Support/TestPropertyStorage.h"

#include <juce_audio_formats/juce_audio_formats.h>

// Shared pieces of the engine tests: an engine whose settings live in a
// temporary folder and which never touches audio hardware.
namespace lumora::test
{
namespace te = lumora::engine;

struct CountingBehaviour : public te::EngineBehaviour
{
    bool autoInitialiseDeviceManager() override         { ++autoInitialiseCalls; return autoInitialise; }
    bool shouldOpenAudioInputByDefault() override       { ++openInputCalls; return openInputs; }
    bool allowDeviceManagerHardwareAccess() const override { ++hardwareCalls; return hardware; }

    bool autoInitialise = false, openInputs = false, hardware = false;
    int autoInitialiseCalls = 0, openInputCalls = 0;
    // Mutable because the hardware query is const and still has to count.
    mutable int hardwareCalls = 0;
};

inline std::unique_ptr<te::Engine> makeHeadlessEngine (const juce::File& settingsFolder, te::AudioFormatServices services = {})
{
    return std::make_unique<te::Engine> (std::make_unique<FolderPropertyStorage> (settingsFolder), nullptr,
                                         std::make_unique<CountingBehaviour>(), std::move (services));
}

/** Collects every line written to the JUCE logger while it exists. */
class ScopedCapturingLogger : public juce::Logger
{
public:
    ScopedCapturingLogger()   { juce::Logger::setCurrentLogger (this); }
    // JUCE keeps only a plain pointer to the current logger, so it must be cleared before this
    // object goes away.
    ~ScopedCapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        // Messages can arrive from several threads, so adding and counting share one lock.
        const juce::ScopedLock sl (lock);
        lines.add (message);
    }

    int count (const juce::String& line) const
    {
        const juce::ScopedLock sl (lock);
        int n = 0;

        // Whole lines are compared, case included; a line that merely contains the text is not
        // counted.
        for (auto& l : lines)
            if (l == line)
                ++n;

        return n;
    }

    juce::StringArray lines;
    juce::CriticalSection lock;
};

/** Writes a WAV file of a sine with the given shape. */
inline bool writeTestWav (const juce::File& file, double sampleRate, int numChannels, int numSamples, int bitsPerSample = 24)
{
    // JUCE output streams append to an existing file, so old content has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = file.createOutputStream();

    if (stream == nullptr)
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) numChannels,
                                                                          bitsPerSample, {}, 0));
    if (writer == nullptr)
        return false;

    // A successfully created writer owns the stream; releasing it here prevents a second delete.
    // On the failure path above, the unique_ptr still frees it.
    stream.release();
    juce::AudioBuffer<float> buffer (numChannels, numSamples);

    // The phase advances 0.01 radians per sample times the channel number counted from one,
    // whatever the sample rate. At 48000 Hz channel 0 is about 76.4 Hz and channel 1 about 152.8
    // Hz, both peaking at 0.25.
    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (ch, i, 0.25f * std::sin ((float) i * 0.01f * (float) (ch + 1)));

    return writer->writeFromAudioSampleBuffer (buffer, 0, numSamples);
}
} // namespace lumora::test
