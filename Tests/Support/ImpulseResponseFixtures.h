#pragma once

// Impulse responses made on the spot for the convolution reverb and audio-file
// tests: buffers, their WAV encodings, files in a private temporary folder,
// header-only WAV files that declare more than they hold, and helpers that pump
// the message loop until an event has happened.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace lumora::test
{
/** A buffer of the given size, silent but for `value` at `index` on every channel. */
inline juce::AudioBuffer<float> impulseBuffer (int channels, int length, int index = 0, float value = 1.0f)
{
    juce::AudioBuffer<float> buffer (channels, length);
    buffer.clear();

    for (int ch = 0; ch < channels; ++ch)
        buffer.setSample (ch, index, value);

    return buffer;
}

/** A decaying noise burst: a response that sounds like a small room. */
inline juce::AudioBuffer<float> decayingNoise (int channels, int length, int seed = 3)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, length);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            buffer.setSample (ch, i, (random.nextFloat() * 2.0f - 1.0f) * std::exp (-6.0f * (float) i / (float) length));

    return buffer;
}

/** The buffer as a WAV file in memory. */
inline juce::MemoryBlock encodeWav (const juce::AudioBuffer<float>& buffer, double sampleRate, int bitsPerSample = 24)
{
    juce::MemoryBlock block;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::MemoryOutputStream (block, false), sampleRate,
                                                                          (unsigned int) buffer.getNumChannels(), bitsPerSample, {}, 0));

    if (writer != nullptr)
    {
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        writer.reset();
    }

    return block;
}

/** A WAV header (PCM) that declares `frames` frames of `channels` channels at
    `sampleRate`, followed by only `storedBytes` zero bytes of data. */
inline juce::MemoryBlock declaredOnlyWav (int channels, std::int64_t frames, std::uint32_t sampleRate, int storedBytes = 64)
{
    const std::uint32_t bytesPerFrame = (std::uint32_t) channels * 2u;
    const auto dataBytes = (std::uint32_t) juce::jmin<std::int64_t> ((std::int64_t) frames * bytesPerFrame, 0xfffffff0ll);

    juce::MemoryOutputStream out;
    out.write ("RIFF", 4);
    out.writeInt ((int) (36u + dataBytes));
    out.write ("WAVE", 4);
    out.write ("fmt ", 4);
    out.writeInt (16);
    out.writeShort (1);
    out.writeShort ((short) channels);
    out.writeInt ((int) sampleRate);
    out.writeInt ((int) (sampleRate * bytesPerFrame));
    out.writeShort ((short) bytesPerFrame);
    out.writeShort (16);
    out.write ("data", 4);
    out.writeInt ((int) dataBytes);

    for (int i = 0; i < storedBytes; ++i)
        out.writeByte (0);

    return out.getMemoryBlock();
}

/** A private temporary folder, deleted with its content. */
class TemporaryFolder
{
public:
    TemporaryFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("lumora-ir-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64())))
    {
        folder.createDirectory();
    }

    ~TemporaryFolder() { folder.deleteRecursively(); }

    const juce::File& get() const noexcept { return folder; }

    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes) const
    {
        auto file = folder.getChildFile (name);
        file.getParentDirectory().createDirectory();
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }

    juce::File writeWav (const juce::String& name, const juce::AudioBuffer<float>& buffer, double sampleRate, int bits = 24) const
    {
        return write (name, encodeWav (buffer, sampleRate, bits));
    }

private:
    juce::File folder;
};

/** Sets an environment variable for a scope and restores its previous value. */
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* variableName, const char* value) : name (variableName)
    {
        if (const char* old = std::getenv (name))
        {
            hadValue = true;
            previous = old;
        }

        ::setenv (name, value, 1);
    }

    ~ScopedEnvironmentVariable()
    {
        if (hadValue)
            ::setenv (name, previous.c_str(), 1);
        else
            ::unsetenv (name);
    }

private:
    const char* name;
    bool hadValue = false;
    std::string previous;
};

/** Runs the message loop in short slices until the predicate holds; false after timeoutMs. */
inline bool pumpUntil (const std::function<bool()>& predicate, int timeoutMs = 20000)
{
    const auto start = juce::Time::getMillisecondCounter();

    while (! predicate())
    {
        if ((int) (juce::Time::getMillisecondCounter() - start) > timeoutMs)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

/** Posts a marker and pumps until it runs: every message posted before has been delivered. */
inline bool drainPostedMessages (int timeoutMs = 20000)
{
    auto delivered = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([delivered] { delivered->store (true); });
    return pumpUntil ([delivered] { return delivered->load(); }, timeoutMs);
}
} // namespace lumora::test
