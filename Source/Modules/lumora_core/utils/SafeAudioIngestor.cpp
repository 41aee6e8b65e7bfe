/*
 * Opens audio files or memory blocks, checks what their headers declare against the caller's
 * limits, and only then decodes them, whole or block by block. The inspecting and loading calls go
 * through one check, so a file is judged by the same rules whichever call is used. Failures travel
 * as an error code with a message; where a damaged chunk may be the cause, the stored bytes are
 * examined afterwards and the message is replaced. The object keeps no state between calls beyond
 * where its readers come from.
 */
#include "lumora_core/utils/SafeAudioIngestor.h"

#include "lumora_core/utils/AudioChunkDiagnosis.h"
#include "lumora_core/utils/LumoraFormatManager.h"

#include <cmath>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora
{
// The switch has no default, so a compiler can warn when an enumerator is added without a text;
// the return after it serves values outside the enumeration.
juce::String describe (IngestError error)
{
    switch (error)
    {
        case IngestError::Ok: return "OK";
        case IngestError::FileMissing: return "The file does not exist or is not readable.";
        case IngestError::UnsupportedFormat: return "The file format is not recognised or no decoder is available.";
        case IngestError::ReadFailed: return "Reading audio data from the file failed (I/O error or corrupted stream).";
        case IngestError::ZeroLength: return "The file reports zero audio samples.";
        case IngestError::TooManySamples: return "The file's declared length exceeds the configured sample limit.";
        case IngestError::TooManyChannels: return "The file's channel count exceeds the configured limit.";
        case IngestError::TooManyBytes: return "The decoded buffer would exceed the configured byte budget.";
        case IngestError::SampleRateOutOfRange: return "The file's sample rate is outside the accepted range.";
        case IngestError::Cancelled: return "The load operation was cancelled before completing.";
        case IngestError::AggregateBudgetExceeded: return "The aggregate in-flight memory budget was exceeded.";
    }

    return "Unknown ingest error.";
}

// Takes the error number as an argument because errno may change with the next library call;
// callers have to save it at once.
juce::String describeUnreadableFile (int errorNumber)
{
    return "The file does not exist or is not readable: " + juce::String (std::strerror (errorNumber)) + ".";
}

juce::String describeDamagedFile (const juce::String& cause)
{
    return "The file is damaged: " + cause + ".";
}

namespace
{
/** The errno of opening the file for reading; 0 when it opens. Non-blocking,
    so that a named pipe cannot hold the caller. */
int openErrorOf (const juce::File& file)
{
    // The close-on-exec flag keeps a child process started meanwhile from inheriting the
    // descriptor.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    ::close (fd);
    return 0;
}

/** A file that is not there as a file: the system's reason when the path
    cannot even be looked at (a folder on the way denies it), else the plain
    description. */
template <typename Result>
Result refuseMissingFile (const juce::File& file)
{
    struct stat st {};
    // An empty path is not looked up and counts as no error. A path that exists but is not a file,
    // such as a folder, also gives 0 and so gets the plain description.
    const int error = file.getFullPathName().isNotEmpty() && ::stat (file.getFullPathName().toRawUTF8(), &st) != 0 ? errno : 0;
    // These two codes only say that nothing is there, which the plain description already covers.
    // Others, such as EACCES, carry a reason worth passing on.
    if (error != 0 && error != ENOENT && error != ENOTDIR)
        return Result::fail (IngestError::FileMissing, describeUnreadableFile (error));
    return Result::fail (IngestError::FileMissing);
}

/** Replaces the message of a refusal that a damaged chunk can explain (no
    reader, an empty reading, more audio declared than held) by the fault, when
    the bytes show one. Only runs on such a refusal: it costs a few bounded
    reads. */
template <typename Result, typename Diagnose>
Result explainChunkFault (Result result, Diagnose&& diagnose)
{
    // Successes, cancellations and refusals by a limit pass through untouched, so they never pay
    // for the diagnosis.
    if (result.ok
        || (result.error != IngestError::UnsupportedFormat && result.error != IngestError::ZeroLength
            && result.error != IngestError::ReadFailed))
        return result;

    // Only the message changes. The error code stays, so callers that branch on it behave the same
    // with or without a diagnosis.
    if (const juce::String cause = diagnose(); cause.isNotEmpty())
        result.message = describeDamagedFile (cause);
    return result;
}

/** A file no format opened: the system's reason when it cannot be opened at
    all (the formats' walk only says "no reader"), else its chunk fault. */
template <typename Result>
Result refuseUnopenedFile (const juce::File& file)
{
    // Turns what looked like an unknown format into FileMissing when permissions or a similar
    // system error were the real obstacle.
    if (const int error = openErrorOf (file); error != 0)
        return Result::fail (IngestError::FileMissing, describeUnreadableFile (error));

    return explainChunkFault (Result::fail (IngestError::UnsupportedFormat), [&file] { return diagnoseChunkLayout (file); });
}

bool isCancelled (const std::atomic<bool>* cancel) noexcept
{
    // Relaxed order is enough, since the flag announces no other data. A null pointer means the
    // load cannot be cancelled.
    return cancel != nullptr && cancel->load (std::memory_order_relaxed);
}

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

/** "44100 Hz", "22050.5 Hz". */
juce::String hertzText (double rate)
{
    // Must come first: converting NaN or an infinity to an integer, as the next step does, is
    // undefined.
    if (! std::isfinite (rate))
        return juce::String (rate) + " Hz";
    // The bound keeps the value well within the 64-bit range before the cast.
    if (rate == std::floor (rate) && std::abs (rate) < 1.0e15)
        return juce::String ((juce::int64) rate) + " Hz";
    return juce::String (rate, 2) + " Hz";
}

/** frames x channels x 4, saturated at the largest 64-bit value; 0 without
    channels or frames. */
std::int64_t decodedBytesFor (std::int64_t frames, std::int32_t channels) noexcept
{
    if (channels < 1 || frames < 1)
        return 0;
    // Dividing the maximum tests the product without computing it, so the multiplication below
    // cannot overflow.
    if (frames > kMaxInt64 / channels)
        return kMaxInt64;
    const auto samples = frames * (std::int64_t) channels;
    // 2^61 samples of 4 bytes make 2^63, one more than the type can hold. In the ordinary case,
    // 48000 frames of 2 channels are 96000 samples and 384000 bytes.
    if (samples >= (std::int64_t (1) << 61))
        return kMaxInt64;
    return samples * 4;
}

/** WAV and AIFF readers take their length from the header; a header that
    declares more frames than the stored bytes can hold is a damaged file. */
bool declaresMoreDataThanStored (juce::AudioFormatReader& reader, std::int32_t channels, std::int64_t fileSizeBytes)
{
    const auto name = reader.getFormatName().toLowerCase();
    // Other formats are let through, because compressed audio may well decode to more frames than
    // its byte count suggests.
    if (! (name.contains ("wav") || name.contains ("aiff")))
        return false;

    const auto bits = (std::int64_t) reader.bitsPerSample;
    if (fileSizeBytes < 0 || bits < 1)
        return false;

    // Bits are rounded up to whole bytes: 24-bit stereo takes 2 x 3 = 6 bytes a frame, and 20-bit
    // stereo the same.
    const std::int64_t frameBytes = (std::int64_t) channels * ((bits + 7) / 8);
    // A 6000-byte file at 6 bytes a frame can hold 1000 frames, so 1001 declared ones are refused.
    // The file size includes the headers, so the test is slightly lenient. Dividing avoids an
    // overflow in frames times bytes, and the zero test guards the division.
    return frameBytes != 0 && reader.lengthInSamples > fileSizeBytes / frameBytes;
}
} // namespace

SafeAudioIngestor::SafeAudioIngestor()
    : ownedFormatManager (std::make_unique<juce::AudioFormatManager>())
{
    ownedFormatManager->registerBasicFormats();
    // The raw pointer is what the openers use; here it points into the manager this object owns,
    // in the other constructor at the caller's.
    formatManager = ownedFormatManager.get();
}

// The manager is borrowed and must outlive this object. With ReaderSource::SharedRegistry the
// openers go to LumoraFormatManager and do not use it.
SafeAudioIngestor::SafeAudioIngestor (juce::AudioFormatManager& manager, ReaderSource source)
    : formatManager (&manager), readerSource (source)
{
}

SafeAudioIngestor::~SafeAudioIngestor() = default;

std::unique_ptr<juce::AudioFormatReader> SafeAudioIngestor::openFileReader (const juce::File& file) const
{
    if (readerSource == ReaderSource::SharedRegistry)
        return LumoraFormatManager::createReaderFor (file);

    return std::unique_ptr<juce::AudioFormatReader> (formatManager->createReaderFor (file));
}

std::unique_ptr<juce::AudioFormatReader> SafeAudioIngestor::openMemoryReader (const juce::MemoryBlock& data) const
{
    // The false argument makes the stream refer to the block without copying it, so the block has
    // to outlive the returned reader.
    auto stream = std::make_unique<juce::MemoryInputStream> (data, false);

    if (readerSource == ReaderSource::SharedRegistry)
        return LumoraFormatManager::createReaderFor (std::move (stream));

    // The stream is handed over with the call, so nothing here may touch it afterwards.
    return std::unique_ptr<juce::AudioFormatReader> (formatManager->createReaderFor (std::move (stream)));
}

// Reads header values only and decodes nothing. The first failing check decides the error, so
// their order is visible to callers. The sample rate is tested with a negated comparison, which
// also refuses NaN, for which every ordinary comparison is false.
IngestResult<IngestedAudioFileInfo> SafeAudioIngestor::inspectReader (juce::AudioFormatReader& reader,
                                                                      std::int64_t fileSizeBytes,
                                                                      const IngestLimits& limits) const
{
    using Result = IngestResult<IngestedAudioFileInfo>;

    const auto length = (std::int64_t) reader.lengthInSamples;
    const auto channels = (std::int32_t) reader.numChannels;

    // Computed ahead of the checks, which is harmless: bad lengths or channel counts give 0, and a
    // product too large for 64 bits gives the maximum, which then exceeds any smaller byte budget.
    const auto decodedBytes = decodedBytesFor (length, channels);
    if (length <= 0)
        return Result::fail (IngestError::ZeroLength);

    // A refusal names what was refused and what would have been accepted.
    if (! (reader.sampleRate > 0.0) || reader.sampleRate < limits.minSampleRate || reader.sampleRate > limits.maxSampleRate)
        return Result::fail (IngestError::SampleRateOutOfRange,
                             "Unsupported sample rate: " + hertzText (reader.sampleRate) + " (accepted: "
                                 + hertzText (limits.minSampleRate) + " to " + hertzText (limits.maxSampleRate) + ")");

    // The reader's count was converted to a signed type, so an absurdly large one may turn up
    // negative; the lower bound catches it.
    if (channels < 1 || channels > limits.maxChannels)
        return Result::fail (IngestError::TooManyChannels, "Unsupported channel count: " + juce::String (channels)
                                                               + " (accepted: 1 to " + juce::String (limits.maxChannels) + ")");

    if (length > limits.maxSamples)
        return Result::fail (IngestError::TooManySamples);

    // Comes before the byte budget, so a header that overstates its data is reported as
    // ReadFailed, an error explainChunkFault can explain, and not as a file that is merely too
    // big.
    if (declaresMoreDataThanStored (reader, channels, fileSizeBytes))
        return Result::fail (IngestError::ReadFailed);

    if (decodedBytes > limits.maxDecodedBytes)
        return Result::fail (IngestError::TooManyBytes);

    IngestedAudioFileInfo info;
    info.lengthInSamples = length;
    info.numChannels = channels;
    info.sampleRate = reader.sampleRate;
    info.bitsPerSample = (std::int32_t) reader.bitsPerSample;
    info.usesFloatingPointData = reader.usesFloatingPointData;
    // Size of the samples as 32-bit floats, whatever the stored bit depth.
    info.estimatedDecodedBytes = decodedBytes;
    info.fileSizeBytes = fileSizeBytes;
    info.channelLayout = reader.getChannelLayout();

    return Result::success (info);
}

// Separates three refusals: no such file, a file that no reader opens, and one whose header fails
// the checks. Only the last two can end in a chunk diagnosis.
IngestResult<IngestedAudioFileInfo> SafeAudioIngestor::inspect (const juce::File& file, const IngestLimits& limits) const
{
    using Result = IngestResult<IngestedAudioFileInfo>;

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return refuseMissingFile<Result> (file);

    auto reader = openFileReader (file);

    if (reader == nullptr)
        return refuseUnopenedFile<Result> (file);

    return explainChunkFault (inspectReader (*reader, file.getSize(), limits), [&file] { return diagnoseChunkLayout (file); });
}

// Every failure comes back as null without a reason; inspect() with the same limits gives the
// error and message. On success the caller owns the reader.
std::unique_ptr<juce::AudioFormatReader> SafeAudioIngestor::openReader (const juce::File& file, const IngestLimits& limits,
                                                                        IngestedAudioFileInfo* info) const
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return nullptr;

    auto reader = openFileReader (file);
    if (reader == nullptr)
        return nullptr;

    const auto inspection = inspectReader (*reader, file.getSize(), limits);
    if (! inspection.ok)
        return nullptr;

    // Filled only on success; after a null return the caller's record is unchanged.
    if (info != nullptr)
        *info = inspection.value;
    return reader;
}

// Keeps one block in memory, so the length may exceed the int range that limits a whole decode.
// All failures to open or inspect are reported as ReadFailed, because openReader gives no reason.
IngestResult<IngestedAudioFileInfo> SafeAudioIngestor::streamChunks (const juce::File& file, const IngestLimits& limits,
                                                                     int blockSize, const ChunkCallback& callback) const
{
    using Result = IngestResult<IngestedAudioFileInfo>;

    IngestedAudioFileInfo info;
    auto reader = openReader (file, limits, &info);
    if (reader == nullptr)
        return Result::fail (IngestError::ReadFailed);

    // A block size outside the allowed range, zero and negatives included, is moved to the nearest
    // bound.
    const int frames = juce::jlimit (minStreamBlockFrames, maxStreamBlockFrames, blockSize);
    juce::AudioBuffer<float> block (info.numChannels, frames);

    for (std::int64_t position = 0; position < info.lengthInSamples;)
    {
        // The last block is usually shorter: 10000 frames in blocks of 4096 arrive as 4096, 4096
        // and 1808. The minimum is taken in 64 bits before the cast.
        const int count = (int) juce::jmin<std::int64_t> (frames, info.lengthInSamples - position);
        // Removes the previous block's samples, so none can show through where the reader writes
        // nothing.
        block.clear();

        if (! reader->read (&block, 0, count, position, true, true))
            return Result::fail (IngestError::ReadFailed);

        // Refers to the block's memory without copying and is trimmed to the frames just read. The
        // next pass overwrites it, so a callback that wants to keep samples has to copy them.
        const juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), info.numChannels, count);
        // An empty callback is treated like one that returns false. Blocks already delivered are
        // not taken back, so after any failure the receiver holds a partial stream.
        if (! callback || ! callback (view, position))
            return Result::fail (IngestError::Cancelled);

        position += count;
    }

    return Result::success (info);
}

IngestResult<IngestedAudioFileInfo> SafeAudioIngestor::inspectMemory (const juce::MemoryBlock& data, const IngestLimits& limits) const
{
    using Result = IngestResult<IngestedAudioFileInfo>;

    // An empty block has no bytes to examine and counts as a missing file, not as an unknown
    // format.
    if (data.isEmpty())
        return Result::fail (IngestError::FileMissing);

    auto reader = openMemoryReader (data);

    return explainChunkFault (reader == nullptr ? Result::fail (IngestError::UnsupportedFormat)
                                                : inspectReader (*reader, (std::int64_t) data.getSize(), limits),
                              [&data] { return diagnoseChunkLayout (data); });
}

// Takes over the reader, which does not outlast the call. The checks run from cheap to costly, and
// the sample buffer is allocated only after all of them have passed.
IngestResult<SafeAudioIngestor::LoadResult> SafeAudioIngestor::decodeFromReaderChecked (std::unique_ptr<juce::AudioFormatReader> reader,
                                                                                        std::int64_t fileSizeBytes,
                                                                                        const IngestLimits& limits,
                                                                                        std::atomic<bool>* cancel) const
{
    using Result = IngestResult<LoadResult>;

    if (reader == nullptr)
        return Result::fail (IngestError::UnsupportedFormat);

    auto inspection = inspectReader (*reader, fileSizeBytes, limits);

    // Passes on the message too, since it may name the refused value and the accepted range.
    if (! inspection.ok)
        return Result::fail (inspection.error, inspection.message);

    // A whole decode goes into one buffer, whose length is an int.
    if (inspection.value.lengthInSamples > (std::int64_t) std::numeric_limits<int>::max())
        return Result::fail (IngestError::TooManySamples);

    // Checked before the buffer is taken: a cancelled load allocates nothing.
    if (isCancelled (cancel))
        return Result::fail (IngestError::Cancelled);

    LoadResult load;
    load.info = inspection.value;
    load.sampleRate = reader->sampleRate;
    load.channelLayout = inspection.value.channelLayout;

    const int channels = inspection.value.numChannels;
    const int frames = (int) inspection.value.lengthInSamples;
    // The fourth argument clears the new buffer, so frames start as silence; the third says there
    // is no old content to keep.
    load.buffer.setSize (channels, frames, false, true, false);

    // Decoding in chunks gives the cancel flag a chance between reads; a single read of the whole
    // file could not be interrupted.
    for (int start = 0; start < frames; start += decodeChunkFrames)
    {
        if (isCancelled (cancel))
        {
            // Gives up the partly decoded samples: the caller gets an error and no incomplete
            // audio.
            load.buffer.setSize (0, 0);
            return Result::fail (IngestError::Cancelled);
        }

        const int count = juce::jmin (decodeChunkFrames, frames - start);

        // The same position is used in the file and in the buffer, so chunks land end to end
        // without gaps.
        if (! reader->read (&load.buffer, start, count, (juce::int64) start, true, true))
        {
            load.buffer.setSize (0, 0);
            return Result::fail (IngestError::ReadFailed);
        }
    }

    // Moved, because copying would briefly hold the decoded audio twice.
    return Result::success (std::move (load));
}

IngestResult<SafeAudioIngestor::LoadResult> SafeAudioIngestor::loadWhole (const juce::File& file, const IngestLimits& limits,
                                                                          std::atomic<bool>* cancel) const
{
    using Result = IngestResult<LoadResult>;

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return refuseMissingFile<Result> (file);

    auto reader = openFileReader (file);

    if (reader == nullptr)
        return refuseUnopenedFile<Result> (file);

    // Covers the header checks and the decode alike: a read that fails halfway can also be traced
    // to a damaged chunk, while a cancelled load returns as it is.
    return explainChunkFault (decodeFromReaderChecked (std::move (reader), file.getSize(), limits, cancel),
                              [&file] { return diagnoseChunkLayout (file); });
}

// Takes the block by value, so the caller may move it in and need not keep it alive during the
// decode.
IngestResult<SafeAudioIngestor::LoadResult> SafeAudioIngestor::loadWholeFromMemory (juce::MemoryBlock data, const IngestLimits& limits,
                                                                                    std::atomic<bool>* cancel) const
{
    using Result = IngestResult<LoadResult>;

    if (data.isEmpty())
        return Result::fail (IngestError::FileMissing);

    const auto size = (std::int64_t) data.getSize();
    // The reader's stream reads the block in place, so the block lives until the
    // reader is gone, inside decodeFromReaderChecked.
    auto reader = openMemoryReader (data);

    // The diagnosis reads the same block after the decode, which works because the block belongs
    // to this call and was not moved on.
    return explainChunkFault (reader == nullptr ? Result::fail (IngestError::UnsupportedFormat)
                                                : decodeFromReaderChecked (std::move (reader), size, limits, cancel),
                              [&data] { return diagnoseChunkLayout (data); });
}
} // namespace lumora
