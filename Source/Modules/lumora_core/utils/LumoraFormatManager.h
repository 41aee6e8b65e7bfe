#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

namespace lumora
{
/** The process-wide registry of audio file formats, in this order: WAV (the
    default), AIFF, FLAC, Ogg Vorbis, the MP3 writer (only when the encoder file
    is trusted, see LumoraMp3AudioFormat::isTrustedEncoderFile) and JUCE's
    read-only MP3 decoder. The order decides which format opens a file and which
    one an extension finds.

    Readers created through the static createReaderFor operations are made one
    at a time under one process-wide lock and counted when a counter is
    installed. The instance is built on first use of any operation and
    destroyed at exit; its format list never changes after construction. */
class LumoraFormatManager : public juce::AudioFormatManager
{
public:
    /** The process-wide instance, built on the first call. */
    static juce::AudioFormatManager& shared();

    /** Chooses the MP3 encoder executable. Only effective before the registry
        is built; answers whether it was. By default the "lame" found on the
        PATH is used. */
    static bool setEncoderPath (const juce::File& encoderExecutable);

    /** A reader for the file from the first format that accepts it; null when none does. */
    static std::unique_ptr<juce::AudioFormatReader> createReaderFor (const juce::File& file);

    /** A reader over the stream; the reader owns the stream on success, the stream is
        destroyed on failure. */
    static std::unique_ptr<juce::AudioFormatReader> createReaderFor (std::unique_ptr<juce::InputStream> stream);

    /** The registry's format for the extension (taken as given, not trimmed)
        when that format writes (it has sample rates and bit depths); else null.
        The format lives as long as the registry. */
    static juce::AudioFormat* findWriterCapableFormat (const juce::String& extension);

    /** The writable extensions of "wav", "aiff", "flac", "ogg", "mp3", in that order. */
    static juce::StringArray getWriterCapableExtensions();

    /** The extension, trimmed, without its leading dots and in lower case, is
        one of getWriterCapableExtensions(). */
    static bool isWriterCapableExtension (const juce::String& extension);

    /** The extension, trimmed, without its leading dots, trimmed again and in
        lower case, is "mp3", "ogg", "aac" or "m4a". */
    static bool isLossyCompressedExtension (const juce::String& extension);

    /** The writer for the extension; otherwise null for a lossy extension, and
        for any other the first writer of "flac", "wav", "aiff". */
    static juce::AudioFormat* resolveWriterFormatWithLosslessFallback (const juce::String& extension);

    /** Counts every reader the registry creates while it points at a counter (tests, probes). */
    static std::atomic<std::atomic<int>*> s_readerOpenCounter;

private:
    LumoraFormatManager();
    static LumoraFormatManager& instance();
};
} // namespace lumora
