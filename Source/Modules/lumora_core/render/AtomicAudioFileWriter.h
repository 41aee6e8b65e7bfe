#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "lumora_core/render/OsAdvisoryLock.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace lumora
{
/** The first failure of a staging stream. It outlives the stream, which the
    encoder owns and deletes, so the owner of the file can still ask after the
    encoder's last flush and the close. */
struct StagingStreamStatus
{
    int errorNumber = 0; ///< errno of the first failed write, flush, seek or close; 0 while none failed

    bool failed() const noexcept { return errorNumber != 0; }
    /** The system's text for errorNumber ("No space left on device", "File too large"). */
    juce::String reason() const;
};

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
        /** False: commit never replaces a file that is at the destination by
            then (one that another render put there meanwhile); it fails with
            destinationExistedAtCommit() true and leaves that file alone. */
        bool replaceExistingDestination = true;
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

    /** True once a write, flush, seek or close of the staging file has failed
        (or the encoder reported a failed intermediate file); commit then
        refuses the file. */
    bool hasWriteFailed() const noexcept;

    /** "Failed to write '<destination name>': <the system's reason> (original
        output preserved)." once hasWriteFailed(), else empty. */
    juce::String getWriteFailure() const;

    /** True when commit failed because a file appeared at the destination and
        replacing it was not allowed: the render is to be counted as skipped. */
    bool destinationExistedAtCommit() const noexcept { return destinationTaken; }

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
    int folderFd = -1; // the destination's folder as opened and validated; staging and sidecar live in it
    std::shared_ptr<const StagingStreamStatus> streamStatus;
    bool replaceExisting = true;
    bool destinationTaken = false;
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
    write-out of what it wrote is started every writebackChunkBytes. The first
    write, flush, seek or close that fails is recorded with its errno in the
    status; every later write fails. */
class StagingOutputStream : public juce::OutputStream
{
public:
    static std::unique_ptr<StagingOutputStream> create (const juce::File& file);
    /** The file of that name in the folder open as folderFd (-1: the file's own path). */
    static std::unique_ptr<StagingOutputStream> create (int folderFd, const juce::File& file);
    ~StagingOutputStream() override;

    void flush() override;
    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override;
    bool write (const void* data, size_t numBytes) override;
    bool failed() const noexcept { return status->failed(); }
    std::shared_ptr<const StagingStreamStatus> getStatus() const noexcept { return status; }

    /** Records a failure that happened outside the stream but spoils what it
        holds (an encoder's own intermediate file could not be written). */
    void markFailed (int errorNumber) noexcept;

    /** For tests: every staging stream then fails, with errorNumber, any write
        that would make its file longer than maxFileBytes, as a file size limit
        of the process does. 0 switches it off. */
    static void setFileSizeLimitForTesting (juce::int64 maxFileBytes, int errorNumber) noexcept;

    static constexpr size_t writebackChunkBytes = 1 << 20;

private:
    explicit StagingOutputStream (int descriptor) : fd (descriptor) {}
    bool flushBuffer();
    bool writeToFile (const char* bytes, size_t numBytes);
    void startWritebackIfDue();

    int fd = -1;
    juce::int64 position = 0;   // where the next byte goes, buffered bytes included
    juce::int64 fileOffset = 0; // the descriptor's own offset
    juce::HeapBlock<char> buffer { 65536 };
    size_t used = 0;
    size_t unsyncedBytes = 0;
    std::shared_ptr<StagingStreamStatus> status = std::make_shared<StagingStreamStatus>();
};

/** Deletes the file of that name from the folder open as folderFd, wherever
    that folder is by now (by the file's own path when folderFd is -1); a
    directory or a missing file is left alone. */
void removeFromFolder (int folderFd, const juce::File& file);

/** The text, then ": " and the system's reason for errorNumber; the text alone for 0. */
juce::String withSystemReason (const juce::String& text, int errorNumber);
} // namespace detail
} // namespace lumora

namespace LumoraUtils
{
/** The metadata pairs as a map, after the ISRC rule. */
std::unordered_map<juce::String, juce::String> toMetadataMap (const juce::StringPairArray& metadata);
} // namespace LumoraUtils
