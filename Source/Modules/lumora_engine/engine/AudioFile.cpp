/*
 * Answers what an audio file holds by reading its header, testing the claims against the bytes on
 * disk and caching the result under the path's hash. A handle's getters go to the manager's
 * getInfo(), which returns the cached entry or calls readInfo(); there checkAgainstFile() refuses
 * the file, shortens its length or accepts the header. createReader() first drops a stale entry,
 * then takes the checked info, then opens a new reader limited to that length. The map of entries
 * is shared between threads and used only under the manager's lock, while file access happens
 * outside it.
 */
#include "lumora_engine/engine/AudioFile.h"

#include "lumora_engine/engine/Engine.h"

#include <FLAC/stream_decoder.h>

#include <cmath>
#include <cstring>

namespace lumora::engine
{
namespace
{
enum class Container { other, wav, aiff, flac };

// Leaves the stream just past the header, so a caller must position it before reading on. A file
// shorter than 12 bytes counts as other, whatever its tag.
Container detectContainer (juce::InputStream& in)
{
    char head[12] = {};

    if (in.read (head, 12) != 12)
        return Container::other;

    const auto is = [&head] (int offset, const char* tag) { return std::memcmp (head + offset, tag, 4) == 0; };

    if ((is (0, "RIFF") || is (0, "RF64") || is (0, "BW64")) && is (8, "WAVE"))
        return Container::wav;

    if (is (0, "FORM") && (is (8, "AIFF") || is (8, "AIFC")))
        return Container::aiff;

    if (is (0, "fLaC"))
        return Container::flac;

    return Container::other;
}

/** The byte offset of the first audio frame of a WAV ("data") or AIFF ("SSND")
    file, found by walking the chunk list; -1 when there is no such chunk. */
int64_t findPcmDataStart (juce::InputStream& in, Container container)
{
    // AIFF stores its chunk sizes big-endian, WAV little-endian; the choice holds for the whole
    // walk.
    const bool bigEndian = container == Container::aiff;
    const auto* wanted = bigEndian ? "SSND" : "data";
    const auto total = in.getTotalLength();
    int64_t pos = 12;

    // Stops when fewer than 8 bytes remain, since a chunk's id and size need that many.
    while (pos + 8 <= total && in.setPosition (pos))
    {
        char id[4] = {};

        if (in.read (id, 4) != 4)
            return -1;

        // The step through uint32_t keeps sizes of 2 GB and more positive: 0xFFFFFFFF becomes
        // 4294967295 rather than -1, which would break the walk.
        const auto size = (int64_t) (uint32_t) (bigEndian ? in.readIntBigEndian() : in.readInt());

        if (std::memcmp (id, wanted, 4) == 0)
        {
            if (! bigEndian)
                return pos + 8;

            // SSND: a 4-byte offset and a 4-byte block size precede the frames.
            const auto offset = (int64_t) (uint32_t) in.readIntBigEndian();
            // 8 bytes of chunk header plus the two 4-byte fields make 16: a chunk at 38 with
            // offset 0 has its first frame at 54.
            return pos + 16 + offset;
        }

        // Chunks are padded to an even length that their size does not count: a size of 5 at
        // position 12 leads to 12 + 8 + 5 + 1 = 26.
        pos += 8 + size + (size & 1);
    }

    return -1;
}

/** Whether the last frame of a FLAC file decodes: a file cut short cannot seek to
    its final sample. Costs one metadata read and one seek (libFLAC bisects the
    file and decodes the frame it lands on), not a decode of the whole file. */
bool flacEndDecodes (const juce::File& file, int64_t totalSamples)
{
    // libFLAC reports stream errors through a callback, so the flag has to live outside it and be
    // reached by pointer.
    struct Probe
    {
        bool decodeError = false;
    } probe;

    auto* decoder = FLAC__stream_decoder_new();

    if (decoder == nullptr)
        return false;

    // The decoded samples are dropped; only whether decoding succeeds matters. Neither lambda
    // captures anything, which lets them convert to the plain function pointers libFLAC takes.
    const auto write = [] (const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[], void*)
    {
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    const auto error = [] (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* clientData)
    {
        static_cast<Probe*> (clientData)->decodeError = true;
    };

    // The order matters: the metadata is read before the seek, and the error flag is looked at
    // last, once the seek has decoded something. totalSamples must be at least 1, or the target
    // would wrap to a huge unsigned number.
    bool ok = FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), write, nullptr, error, &probe)
                  == FLAC__STREAM_DECODER_INIT_STATUS_OK
              && FLAC__stream_decoder_process_until_end_of_metadata (decoder)
              && FLAC__stream_decoder_seek_absolute (decoder, (FLAC__uint64) (totalSamples - 1))
              && ! probe.decodeError;

    // Reached on failure as well, so the decoder is released on every path after its creation.
    FLAC__stream_decoder_finish (decoder);
    FLAC__stream_decoder_delete (decoder);
    return ok;
}

/** Checks what the reader took from the header against the file. Returns the
    problem, or an empty string; may shorten info.lengthInSamples to the frames
    a PCM file holds. */
juce::String checkAgainstFile (const juce::File& file, const juce::AudioFormatReader& reader, AudioFileInfo& info)
{
    if (reader.numChannels == 0 || reader.numChannels > (unsigned int) AudioFileInfo::maxNumChannels)
        return "the header gives an impossible channel count ("
               + juce::String ((int) reader.numChannels) + "; 1 to "
               + juce::String (AudioFileInfo::maxNumChannels) + " are supported)";

    // The finite test is needed because NaN makes both range comparisons false and would pass
    // them.
    if (! std::isfinite (reader.sampleRate) || reader.sampleRate < 1.0 || reader.sampleRate > AudioFileInfo::maxSampleRate)
        return "the header gives an impossible sample rate (" + juce::String (reader.sampleRate) + " Hz)";

    if (reader.lengthInSamples < 0)
        return "the header gives a negative length";

    auto in = file.createInputStream();

    if (in == nullptr)
        return "the file cannot be opened";

    auto container = detectContainer (*in);

    // A FLAC stream behind a leading ID3 tag (libFLAC skips the tag itself).
    if (container == Container::other && reader.getFormatName().containsIgnoreCase ("flac"))
        container = Container::flac;

    const auto claimed = reader.lengthInSamples;

    if (container == Container::wav || container == Container::aiff)
    {
        // 24-bit stereo gives 2 * 3 = 6 bytes per frame; fewer than 8 bits gives 0, which the next
        // test catches before the division.
        const auto bytesPerFrame = (int64_t) reader.numChannels * (int64_t) (reader.bitsPerSample / 8);
        const auto dataStart = findPcmDataStart (*in, container);

        // Without a frame size or a data chunk nothing can be compared, so the header's length
        // stands.
        if (bytesPerFrame <= 0 || dataStart < 0)
            return {};

        // A data start beyond the end of the file counts as 0 bytes, and a partial last frame is
        // dropped: 1003 bytes at 4 per frame are 250 frames.
        const auto present = std::max<int64_t> (0, in->getTotalLength() - dataStart) / bytesPerFrame;

        // The length is only ever lowered. Chunks after the audio are counted in present too, so a
        // larger number proves nothing.
        if (present < claimed)
        {
            if (present == 0)
                return "the header promises " + juce::String (claimed) + " frames but the file holds no audio data";

            info.lengthInSamples = present;
        }

        return {};
    }

    // A header length of 0, which FLAC uses for an unknown length, skips the probe and is
    // accepted.
    if (container == Container::flac && claimed > 0 && ! flacEndDecodes (file, claimed))
        return "the file ends before the " + juce::String (claimed)
               + " frames its header promises (its last frames cannot be decoded)";

    return {};
}
} // namespace

int64_t AudioFile::hashPath (const juce::String& fullPath) noexcept
{
    return (int64_t) fullPath.hashCode64();
}

AudioFile::AudioFile (Engine& e)
    : engine (&e)
{
}

AudioFile::AudioFile (Engine& e, const juce::File& f)
    : engine (&e), file (f), hash (hashPath (f.getFullPathName()))
{
}

AudioFileInfo AudioFile::getInfo() const
{
    if (isNull())
        return {};

    return engine->getAudioFileManager().getInfo (*this);
}

// Existence is tested on every call, because a cached entry can outlive its file.
bool AudioFile::isValid() const             { return ! isNull() && file.existsAsFile() && getInfo().wasParsedOk; }
juce::String AudioFile::getErrorMessage() const { return isNull() ? juce::String() : getInfo().errorMessage; }
double AudioFile::getSampleRate() const     { return getInfo().sampleRate; }
double AudioFile::getLength() const         { return getInfo().getLengthInSeconds(); }
int64_t AudioFile::getLengthInSamples() const { return getInfo().lengthInSamples; }
int AudioFile::getNumChannels() const       { return getInfo().numChannels; }
int AudioFile::getBitsPerSample() const     { return getInfo().bitsPerSample; }

//==============================================================================
AudioFileManager::AudioFileManager (Engine& e)
    : engine (e)
{
}

AudioFileManager::~AudioFileManager() = default;

AudioFileInfo AudioFileManager::readInfo (Engine& e, const juce::File& file)
{
    AudioFileInfo info;
    // Stored for refused files too, so that checkFileForChanges() can later drop a cached refusal.
    info.fileModificationTime = file.getLastModificationTime();
    info.fileSize = file.getSize();

    const auto refuse = [&file, &info] (const juce::String& problem)
    {
        info.errorMessage = file.getFullPathName() + ": " + problem;
        return info;
    };

    if (! file.existsAsFile())
        return refuse ("the file does not exist");

    auto reader = e.createReaderFor (file);

    if (reader == nullptr)
        return refuse ("the file cannot be read as audio in any known format");

    info.formatName = reader->getFormatName();
    info.metadata = reader->metadataValues;
    // Set before the check, which may lower it.
    info.lengthInSamples = reader->lengthInSamples;

    if (const auto problem = checkAgainstFile (file, *reader, info); problem.isNotEmpty())
    {
        info.lengthInSamples = 0;
        return refuse (problem);
    }

    // The remaining numbers are copied only after acceptance, so a refused file keeps zeros. With
    // 48000 frames claimed and 24000 present, isTruncated() becomes true.
    info.wasParsedOk = true;
    info.sampleRate = reader->sampleRate;
    info.headerLengthInSamples = reader->lengthInSamples;
    info.numChannels = (int) reader->numChannels;
    info.bitsPerSample = (int) reader->bitsPerSample;
    info.isFloatingPoint = reader->usesFloatingPointData;
    return info;
}

AudioFileInfo AudioFileManager::getInfo (const AudioFile& audioFile)
{
    if (audioFile.isNull())
        return {};

    {
        const std::lock_guard<std::mutex> sl (lock);
        auto it = known.find (audioFile.getHash());

        if (it != known.end())
            return it->second;
    }

    // Read outside the lock: the header read may be slow and the reader factory
    // has its own serialisation.
    auto info = readInfo (engine, audioFile.getFile());

    const std::lock_guard<std::mutex> sl (lock);
    // Two threads may both miss and read the same file; emplace keeps the entry that went in first
    // and both return that one.
    return known.emplace (audioFile.getHash(), info).first->second;
}

// Compares only with an existing entry: a file that was not cached gives false, even if it
// changed.
bool AudioFileManager::checkFileForChanges (const AudioFile& audioFile)
{
    if (audioFile.isNull())
        return false;

    const auto& file = audioFile.getFile();
    const auto modTime = file.getLastModificationTime();
    const auto size = file.getSize();

    const std::lock_guard<std::mutex> sl (lock);
    auto it = known.find (audioFile.getHash());

    if (it == known.end())
        return false;

    if (it->second.fileModificationTime == modTime && it->second.fileSize == size)
        return false;

    known.erase (it);
    return true;
}

void AudioFileManager::releaseFile (const AudioFile& audioFile)
{
    const std::lock_guard<std::mutex> sl (lock);
    known.erase (audioFile.getHash());
}

void AudioFileManager::releaseAllFiles()
{
    const std::lock_guard<std::mutex> sl (lock);
    known.clear();
}

std::unique_ptr<juce::AudioFormatReader> AudioFileManager::createReader (const AudioFile& audioFile)
{
    if (audioFile.isNull())
        return {};

    // Must come before getInfo(), which would otherwise hand back the old length of a file
    // rewritten since.
    checkFileForChanges (audioFile);
    const auto info = getInfo (audioFile);

    if (! info.wasParsedOk)
        return {};

    auto reader = engine.createReaderFor (audioFile.getFile());

    // The reader believes the header; a file cut short is read to its real end.
    if (reader != nullptr && reader->lengthInSamples > info.lengthInSamples)
        reader->lengthInSamples = info.lengthInSamples;

    return reader;
}
} // namespace lumora::engine
