#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "lumora_core/render/OsAdvisoryLock.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumora
{
/** The one way a render writes its final audio file: it encodes into a staging
    file "<name>.part-<id>" beside the destination, guarded by a locked ".lock"
    sidecar, and only commit() puts the result under the destination's name
    (fsync of the file, one rename in the same folder, fsync of the folder).
    Until then the destination keeps its old content or stays absent. */
class AtomicAudioFileWriter
{
public:
    /** The encoder's sample format; JUCE 7's writers take none, so it is only
        carried along. */
    enum class SampleFormat
    {
        integral,
        floatingPoint
    };

    struct Config
    {
        juce::File destination;
        juce::String expectedCanonicalParent; ///< empty skips both re-checks
        juce::AudioFormat* format = nullptr;  ///< not owned; must outlive the writer
        double sampleRate = 0.0;
        int numChannels = 0;
        int bitsPerSample = 24;
        juce::StringPairArray metadata { false };
        int qualityOptionIndex = 0;
        std::optional<SampleFormat> sampleFormat;
        juce::int64 maxRenderDurationMs = 86400000;
    };

    explicit AtomicAudioFileWriter (Config config);
    ~AtomicAudioFileWriter();
    AtomicAudioFileWriter (AtomicAudioFileWriter&& other) noexcept;
    AtomicAudioFileWriter& operator= (AtomicAudioFileWriter&& other) noexcept;
    AtomicAudioFileWriter (const AtomicAudioFileWriter&) = delete;
    AtomicAudioFileWriter& operator= (const AtomicAudioFileWriter&) = delete;

    bool isOpen() const noexcept { return writer != nullptr && ! committed; }
    juce::AudioFormatWriter* getWriter() const noexcept { return writer.get(); }
    const juce::String& getLastError() const noexcept { return lastError; }
    const juce::File& getStagingFile() const noexcept { return stagingFile; }
    const juce::File& getSidecarFile() const noexcept { return sidecarFile; }

    juce::Result commit();

private:
    void open (const Config& config);
    void releaseSidecar();
    void discard();

    juce::File destination;
    juce::File stagingFile;
    juce::String expectedCanonicalParent;
    juce::String lastError;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    bool committed = false;
    bool embeddedBlockInWriterSlot = false; // a WAV block waiting under the writer slot for its relabel
    ScopedScratchReservation reservation;
    OsAdvisoryLock lock;
    juce::File sidecarFile;
    juce::File registeredDir;
};

namespace output_path_policy
{
/** True when the path is one of the system folders nothing is rendered into,
    or lies below one of them. */
bool isBlockedSystemPath (const juce::String& path);

/** True when the destination's folder still resolves to `expectedCanonicalParent`
    and is not blocked (always true for an empty expectation); else fills `error`. */
bool revalidateCanonicalParent (const juce::File& destination, const juce::String& expectedCanonicalParent,
                                juce::String& error);

/** The absolute path with every symbolic link of its longest existing leading
    part resolved and the rest appended; empty when nothing resolves. */
juce::String canonicalPath (const juce::File& file);
} // namespace output_path_policy

namespace detail
{
/** A buffered output stream over a descriptor opened O_WRONLY|O_CREAT|O_EXCL|
    O_NOFOLLOW|O_CLOEXEC, so child processes never inherit a staging file. The
    write-out of what it wrote is started every writebackChunkBytes. */
class StagingOutputStream : public juce::OutputStream
{
public:
    static std::unique_ptr<StagingOutputStream> create (const juce::File& file);
    ~StagingOutputStream() override;

    void flush() override;
    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override;
    bool write (const void* data, size_t numBytes) override;
    bool failed() const noexcept { return hasFailed; }

    static constexpr size_t writebackChunkBytes = 1 << 20;

private:
    explicit StagingOutputStream (int descriptor) : fd (descriptor) {}
    bool flushBuffer();
    void startWritebackIfDue();

    int fd = -1;
    juce::int64 position = 0;
    juce::HeapBlock<char> buffer { 65536 };
    size_t used = 0;
    size_t unsyncedBytes = 0;
    bool hasFailed = false;
};
} // namespace detail
} // namespace lumora

namespace LumoraUtils
{
/** The metadata pairs as a map, after the ISRC rule. */
std::unordered_map<juce::String, juce::String> toMetadataMap (const juce::StringPairArray& metadata);
} // namespace LumoraUtils
