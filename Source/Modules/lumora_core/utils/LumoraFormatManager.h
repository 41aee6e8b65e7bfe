#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace lumora
{
/** The process-wide registry of audio file formats: WAV (the default), AIFF,
    FLAC and Ogg Vorbis, in that order, plus the platform decoder where there is
    one. Readers are created one at a time under the registry's lock. The
    instance is built on first use and destroyed at exit. */
class LumoraFormatManager : public juce::AudioFormatManager
{
public:
    /** The process-wide instance, built on the first call. */
    static juce::AudioFormatManager& shared();

    /** A reader for the file from the first format that accepts it; null when none does. */
    static std::unique_ptr<juce::AudioFormatReader> createReaderFor (const juce::File& file);

    /** A reader over the stream; the reader owns the stream on success, the stream is
        destroyed on failure. */
    static std::unique_ptr<juce::AudioFormatReader> createReaderFor (std::unique_ptr<juce::InputStream> stream);

    /** Counts every reader the registry creates while it points at a counter (tests, probes). */
    static std::atomic<std::atomic<int>*> s_readerOpenCounter;

private:
    LumoraFormatManager();
};
} // namespace lumora
