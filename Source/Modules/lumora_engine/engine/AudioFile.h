#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <map>
#include <mutex>

namespace lumora::engine
{
class Engine;

/** What the engine knows about an audio file, read once from its header and
    checked against what the file holds.

    A PCM WAV or AIFF file that holds fewer frames than its header claims (cut
    short, or a data chunk whose size was never filled in) reports the frames it
    holds; headerLengthInSamples keeps the header's claim. A file that holds none
    of the frames its header promises, a FLAC file whose last frames cannot be
    decoded, and a header with an impossible channel count or sample rate are
    refused: wasParsedOk is false, the numbers are zero and errorMessage names
    the file and what is wrong with it. */
struct AudioFileInfo
{
    bool wasParsedOk = false;
    juce::String errorMessage;
    double sampleRate = 0.0;
    int64_t lengthInSamples = 0;
    int64_t headerLengthInSamples = 0;
    int numChannels = 0;
    int bitsPerSample = 0;
    bool isFloatingPoint = false;
    juce::String formatName;
    juce::StringPairArray metadata;
    juce::Time fileModificationTime;
    int64_t fileSize = 0;

    double getLengthInSeconds() const noexcept  { return sampleRate > 0.0 ? (double) lengthInSamples / sampleRate : 0.0; }

    /** True when the file holds fewer frames than its header claims. */
    bool isTruncated() const noexcept           { return lengthInSamples < headerLengthInSamples; }

    /** The largest channel count and sample rate a header may give. */
    static constexpr int maxNumChannels = 256;
    static constexpr double maxSampleRate = 1536000.0;
};

/** A cheap, copyable handle of an audio file: the engine, the file and a 64-bit
    hash of its full path (h = h * 101 + code point, over the path's Unicode code
    points; 0 for no file). The file's properties are read lazily through the
    engine's format services and cached by the engine's AudioFileManager, so a
    handle may be used from any thread. */
class AudioFile
{
public:
    /** The null file. */
    explicit AudioFile (Engine&);
    AudioFile (Engine&, const juce::File&);

    AudioFile (const AudioFile&) = default;
    AudioFile& operator= (const AudioFile&) = default;

    Engine& getEngine() const noexcept               { return *engine; }
    const juce::File& getFile() const noexcept       { return file; }
    int64_t getHash() const noexcept                 { return hash; }
    bool isNull() const noexcept                     { return hash == 0; }

    bool operator== (const AudioFile& other) const noexcept     { return hash == other.hash; }
    bool operator!= (const AudioFile& other) const noexcept     { return hash != other.hash; }

    /** True when the file exists, its header could be read and the file holds
        audio that agrees with it (see AudioFileInfo). */
    bool isValid() const;

    /** Why the file is not valid, naming the file; empty for a valid or null file. */
    juce::String getErrorMessage() const;

    AudioFileInfo getInfo() const;
    double getSampleRate() const;
    double getLength() const;
    int64_t getLengthInSamples() const;
    int getNumChannels() const;
    int getBitsPerSample() const;

    /** The path hash used for handles. */
    static int64_t hashPath (const juce::String& fullPath) noexcept;

private:
    Engine* engine;
    juce::File file;
    int64_t hash = 0;
};

/** Controls what the engine keeps open for audio files. Readers for playback
    take their size limit from here. */
class AudioFileCache
{
public:
    AudioFileCache() = default;

    void setCacheSizeSamples (int numSamples) noexcept      { cacheSizeSamples.store (std::max (0, numSamples)); }
    int getCacheSizeSamples() const noexcept                { return cacheSizeSamples.load(); }

    /** How long (ms) a playback read may wait for read-ahead before it plays
        silence instead. 0, the default, never waits: the audio thread must not.
        Readers take the value when a playback graph is built; tests that compare
        the output with a file set a generous one so that a slow machine cannot
        turn a block into silence. */
    void setReadTimeoutMs (int ms) noexcept                 { readTimeoutMs.store (std::max (0, ms)); }
    int getReadTimeoutMs() const noexcept                   { return readTimeoutMs.load(); }

private:
    std::atomic<int> cacheSizeSamples { 192000 };
    std::atomic<int> readTimeoutMs { 0 };
};

/** The engine's cache of audio-file information. Thread-safe. */
class AudioFileManager
{
public:
    explicit AudioFileManager (Engine&);
    ~AudioFileManager();

    /** The file's information, read on first request and cached. A file whose
        header cannot be read gives an info with wasParsedOk false (also cached,
        until the file changes). */
    AudioFileInfo getInfo (const AudioFile&);

    /** Drops what is cached for the file when it has changed on disk (modification
        time or size) or disappeared. Returns true when it had changed. */
    bool checkFileForChanges (const AudioFile&);

    /** Forgets the file entirely and closes anything held open for it, so that
        the file can be replaced. */
    void releaseFile (const AudioFile&);

    /** Forgets every file. */
    void releaseAllFiles();

    /** A new reader for the file through the engine's format services, or null
        when the file is refused (see AudioFileInfo). The reader's lengthInSamples
        is the length the file really holds. */
    std::unique_ptr<juce::AudioFormatReader> createReader (const AudioFile&);

    AudioFileCache cache;

private:
    static AudioFileInfo readInfo (Engine&, const juce::File&);

    Engine& engine;
    std::mutex lock;
    std::map<int64_t, AudioFileInfo> known;
};
} // namespace lumora::engine
