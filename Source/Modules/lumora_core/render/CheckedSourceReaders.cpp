/*
 * Decodes FLAC and Ogg Vorbis through their own libraries, and wraps other readers, so that
 * damaged or shortened audio makes readSamples return false instead of passing as silence. Each
 * create function opens the stream, checks the header and fills in the layout with describe;
 * readSamples then trims the request to the declared length and copies decoded audio out. The two
 * decoders own their stream and reach it through static callbacks that get the Decoder as their
 * user pointer. Decoder, stream position and counters change with each read and have no lock, so a
 * reader serves one thread at a time.
 */
#include "lumora_core/render/CheckedSourceReaders.h"

#include <FLAC/stream_decoder.h>

#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace lumora
{
namespace
{
/** The layout a reader reports. */
void describe (juce::AudioFormatReader& reader, double rate, unsigned int channels, unsigned int bits, juce::int64 length,
               bool floatingPoint)
{
    reader.sampleRate = rate;
    reader.numChannels = channels;
    reader.bitsPerSample = bits;
    reader.lengthInSamples = length;
    reader.usesFloatingPointData = floatingPoint;
}
} // namespace

//==============================================================================
struct FlacSourceReader::Decoder
{
    explicit Decoder (juce::InputStream* s) : stream (s) {}

    ~Decoder()
    {
        // The handle is null when the library could not allocate a decoder. The stream is a member
        // and so outlives these calls, which may still use the callbacks.
        if (handle != nullptr)
        {
            FLAC__stream_decoder_finish (handle);
            FLAC__stream_decoder_delete (handle);
        }
    }

    std::unique_ptr<juce::InputStream> stream;
    FLAC__StreamDecoder* handle = nullptr;
    FLAC__StreamMetadata_StreamInfo info {};
    bool haveInfo = false;
    /** An error the decoder reported outside a seek: the audio is damaged. */
    bool failed = false;
    // Set only around a seek. While searching, the decoder lands in the middle of frames and
    // reports lost sync there, which says nothing about the audio.
    bool seeking = false;
    /** The samples of the last decoded frame, left-justified, and where they start. */
    std::vector<std::vector<int>> frame;
    // Together with frameLength this gives the range the buffer holds. Both start at 0, so a first
    // read at sample 0 counts as "the next frame" and needs no seek.
    juce::int64 frameStart = 0;
    int frameLength = 0;

    static FLAC__StreamDecoderReadStatus read (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* self)
    {
        auto& d = *static_cast<Decoder*> (self);
        // The cap of 1 << 20 keeps the size within an int; the decoder asks again for the rest.
        const auto got = d.stream->read (buffer, (int) std::min<size_t> (*bytes, 1 << 20));
        *bytes = got > 0 ? (size_t) got : 0;
        if (got < 0)
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        // The library tells end of stream from failure by this status: no bytes means the end, a
        // negative count aborts the decoding.
        return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderSeekStatus seek (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self)
    {
        return static_cast<Decoder*> (self)->stream->setPosition ((juce::int64) offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                                                        : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tell (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self)
    {
        *offset = (FLAC__uint64) static_cast<Decoder*> (self)->stream->getPosition();
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus length (const FLAC__StreamDecoder*, FLAC__uint64* total, void* self)
    {
        const auto size = static_cast<Decoder*> (self)->stream->getTotalLength();
        // A stream of unknown size reports a negative length, which must not be cast to an
        // unsigned one.
        if (size < 0)
            return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
        *total = (FLAC__uint64) size;
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eof (const FLAC__StreamDecoder*, void* self)
    {
        return static_cast<Decoder*> (self)->stream->isExhausted();
    }

    static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* f, const FLAC__int32* const buffer[],
                                                 void* self)
    {
        auto& d = *static_cast<Decoder*> (self);
        const int channels = (int) d.info.channels;
        const int blockSize = (int) f->header.blocksize;
        // Moves samples to the top of the 32-bit int, as JUCE expects of integer readers: 24-bit
        // audio is shifted by 8, 16-bit by 16.
        const int shift = 32 - (int) d.info.bits_per_sample;
        // A frame that disagrees with the header's channel count would make the copy below read
        // channels that are not there.
        if ((int) f->header.channels != channels || shift < 0)
        {
            d.failed = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }

        d.frame.resize ((size_t) channels);
        for (int ch = 0; ch < channels; ++ch)
        {
            auto& samples = d.frame[(size_t) ch];
            samples.resize ((size_t) blockSize);
            // Shifted as unsigned to keep negative values well defined: a 16-bit -1 becomes
            // 0xFFFF0000, which is -65536 as an int.
            for (int i = 0; i < blockSize; ++i)
                samples[(size_t) i] = (int) ((juce::uint32) buffer[ch][i] << shift);
        }
        // libFLAC converts frame numbers to sample numbers before this callback, so the field is
        // valid for streams of fixed block size too.
        d.frameStart = (juce::int64) f->header.number.sample_number;
        d.frameLength = blockSize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* self)
    {
        auto& d = *static_cast<Decoder*> (self);
        if (block->type == FLAC__METADATA_TYPE_STREAMINFO)
        {
            d.info = block->data.stream_info;
            d.haveInfo = true;
        }
    }

    static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self)
    {
        auto& d = *static_cast<Decoder*> (self);
        // Once set, `failed` is not cleared, so every later read fails as well.
        if (! d.seeking)
            d.failed = true;
    }
};

// The base class gets a null stream because it deletes the one it is given; the Decoder is the
// only owner.
FlacSourceReader::FlacSourceReader (juce::InputStream* stream)
    : juce::AudioFormatReader (nullptr, juce::FlacAudioFormat().getFormatName()), decoder (std::make_unique<Decoder> (stream))
{
}

FlacSourceReader::~FlacSourceReader() = default;

std::unique_ptr<FlacSourceReader> FlacSourceReader::create (std::unique_ptr<juce::InputStream> stream)
{
    if (stream == nullptr)
        return nullptr;

    // From here on the reader owns the stream, so each early return below frees the stream and the
    // decoder handle with it.
    std::unique_ptr<FlacSourceReader> reader (new FlacSourceReader (stream.release()));
    auto& d = *reader->decoder;
    d.handle = FLAC__stream_decoder_new();
    if (d.handle == nullptr)
        return nullptr;
    // Nothing here looks at the checksum's result, so computing it would only cost time.
    FLAC__stream_decoder_set_md5_checking (d.handle, false);

    if (FLAC__stream_decoder_init_stream (d.handle, &Decoder::read, &Decoder::seek, &Decoder::tell, &Decoder::length, &Decoder::eof,
                                          &Decoder::write, &Decoder::metadata, &Decoder::error, &d)
        != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return nullptr;

    // Zero total samples means "unknown" in a FLAC header. Such a file is refused, since reads are
    // trimmed against the declared length.
    if (! FLAC__stream_decoder_process_until_end_of_metadata (d.handle) || ! d.haveInfo || d.failed
        || d.info.total_samples == 0 || d.info.channels < 1 || d.info.bits_per_sample < 4 || d.info.bits_per_sample > 32)
        return nullptr;

    describe (*reader, (double) d.info.sample_rate, d.info.channels, d.info.bits_per_sample, (juce::int64) d.info.total_samples,
              false);
    return reader;
}

bool FlacSourceReader::readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                    juce::int64 startSampleInFile, int numSamples)
{
    // Silences the destination and lowers numSamples when the request passes the end: 200 samples
    // from 900 in a file of 1000 become 100.
    clearSamplesBeyondAvailableLength (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples,
                                       lengthInSamples);
    auto& d = *decoder;

    // Each pass either copies from the held frame, decodes the following frame or seeks. With
    // samples 4096 to 8191 held, a read of 1000 from 8000 copies 192 from offset 3904, then
    // decodes the next frame for the other 808.
    while (numSamples > 0)
    {
        if (d.failed)
            return false;

        const auto frameEnd = d.frameStart + d.frameLength;
        if (startSampleInFile >= d.frameStart && startSampleInFile < frameEnd)
        {
            const int offset = (int) (startSampleInFile - d.frameStart);
            const int count = (int) std::min<juce::int64> (numSamples, frameEnd - startSampleInFile);
            for (int ch = 0; ch < numDestChannels; ++ch)
            {
                if (destSamples[ch] == nullptr)
                    continue;
                auto* dest = destSamples[ch] + startOffsetInDestBuffer;
                // Destination channels the file does not have are filled with silence.
                if (ch < (int) d.frame.size())
                    std::memcpy (dest, d.frame[(size_t) ch].data() + offset, (size_t) count * sizeof (int));
                else
                    std::fill (dest, dest + count, 0);
            }
            startOffsetInDestBuffer += count;
            startSampleInFile += count;
            numSamples -= count;
            continue;
        }

        if (startSampleInFile == frameEnd)
        {
            // The next frame. Ending the stream here means it holds fewer
            // samples than its header declared.
            d.frameLength = 0;
            d.frameStart = frameEnd;
            // The call also succeeds at the end of the stream without delivering a frame; the
            // zeroed frameLength shows that. A start other than frameEnd means that audio was
            // skipped.
            if (! FLAC__stream_decoder_process_single (d.handle) || d.failed || d.frameLength == 0
                || d.frameStart != frameEnd)
                return false;
            continue;
        }

        d.seeking = true;
        // Cleared so that only a frame delivered by this seek can fill it.
        d.frameLength = 0;
        const bool sought = FLAC__stream_decoder_seek_absolute (d.handle, (FLAC__uint64) startSampleInFile);
        d.seeking = false;
        // The library cuts the frame it delivers after a seek so that it begins at the wanted
        // sample; any other start means the seek missed.
        if (! sought || d.frameLength == 0 || d.frameStart != startSampleInFile)
            return false;
    }
    // A request with nothing to read skips the loop, but damage found earlier still fails it.
    return ! d.failed;
}

//==============================================================================
struct OggSourceReader::Decoder
{
    explicit Decoder (juce::InputStream* s) : stream (s) {}

    ~Decoder()
    {
        if (opened)
            ov_clear (&file);
    }

    std::unique_ptr<juce::InputStream> stream;
    OggVorbis_File file {};
    bool opened = false;
    /** The file was cut short: its declared length is where its data ends. */
    bool truncated = false;
    // Compared with each request's start, so that reads in sequence go on without a seek.
    juce::int64 position = 0; // of the next sample ov_read_float gives

    static size_t read (void* buffer, size_t size, size_t count, void* self)
    {
        // The result is a count of items, so a size of 0 would divide by zero below.
        if (size == 0)
            return 0;
        const auto got = static_cast<Decoder*> (self)->stream->read (buffer, (int) std::min<size_t> (size * count, 1 << 20));
        return got > 0 ? (size_t) got / size : 0;
    }

    // Follows fseek: the offset is made absolute from the current position or the end, and 0 means
    // success.
    static int seek (void* self, ogg_int64_t offset, int whence)
    {
        auto& s = *static_cast<Decoder*> (self)->stream;
        if (whence == SEEK_CUR)
            offset += s.getPosition();
        else if (whence == SEEK_END)
            offset += s.getTotalLength();
        return s.setPosition (offset) ? 0 : -1;
    }

    static long tell (void* self) { return (long) static_cast<Decoder*> (self)->stream->getPosition(); }
};

OggSourceReader::OggSourceReader (juce::InputStream* stream)
    : juce::AudioFormatReader (nullptr, juce::OggVorbisAudioFormat().getFormatName()), decoder (std::make_unique<Decoder> (stream))
{
}

OggSourceReader::~OggSourceReader() = default;

// Tells a complete file from a cut one by its last page. It moves the stream's position, so the
// caller has to restore it.
bool OggSourceReader::endsWithEndOfStreamPage (juce::InputStream& stream)
{
    // An Ogg page is at most 27 + 255 + 255 * 255 bytes long.
    constexpr juce::int64 maxPageBytes = 27 + 255 + 255 * 255;
    const auto total = stream.getTotalLength();
    // A page header alone takes 27 bytes. A negative, unknown length ends here too.
    if (total < 27)
        return false;

    const auto start = std::max<juce::int64> (0, total - maxPageBytes);
    std::vector<unsigned char> tail ((size_t) (total - start));
    if (! stream.setPosition (start))
        return false;
    // A read may return less than asked, so it repeats until the tail is full.
    for (size_t got = 0; got < tail.size();)
    {
        const auto n = stream.read (tail.data() + got, (int) (tail.size() - got));
        if (n <= 0)
            return false;
        got += (size_t) n;
    }

    // The last page header whose page ends exactly at the end of the file.
    for (auto at = (juce::int64) tail.size() - 27; at >= 0; --at)
    {
        const auto* page = tail.data() + at;
        if (std::memcmp (page, "OggS", 4) != 0 || page[4] != 0)
            continue;
        // Byte 26 counts the segments, and the table after the header holds the size of each. With
        // two segments of 255 and 45 bytes the page takes 27 + 2 + 300 = 329 bytes.
        const int segments = page[26];
        if (at + 27 + segments > (juce::int64) tail.size())
            continue;
        juce::int64 bodyBytes = 0;
        for (int i = 0; i < segments; ++i)
            bodyBytes += page[27 + i];
        // "OggS" can also occur by chance within audio data, so a match counts only if its page
        // ends exactly where the file does. Bit 0x04 of byte 5 marks the last page of a stream.
        if (at + 27 + segments + bodyBytes == (juce::int64) tail.size())
            return (page[5] & 0x04) != 0;
    }
    return false;
}

std::unique_ptr<OggSourceReader> OggSourceReader::create (std::unique_ptr<juce::InputStream> stream)
{
    if (stream == nullptr)
        return nullptr;

    // Kept because the look at the tail moves the stream, and because a cut file is opened twice
    // from here.
    const auto start = stream->getPosition();
    const bool complete = endsWithEndOfStreamPage (*stream);
    if (! stream->setPosition (start))
        return nullptr;

    std::unique_ptr<OggSourceReader> reader (new OggSourceReader (stream.release()));
    auto& d = *reader->decoder;
    d.truncated = ! complete;

    // A cut file is read as a stream, from its start on: what its header and
    // last pages say of its length cannot be trusted, so the length is the
    // audio it still decodes to, counted here.
    const ov_callbacks callbacks { &Decoder::read, d.truncated ? nullptr : &Decoder::seek, nullptr,
                                   d.truncated ? nullptr : &Decoder::tell };
    // Can be called again: it clears the previous state first. No close callback is given, so
    // ov_clear leaves the stream open for the next try.
    const auto open = [&]
    {
        if (d.opened)
            ov_clear (&d.file);
        d.opened = d.stream->setPosition (start) && ov_open_callbacks (&d, &d.file, nullptr, 0, callbacks) == 0;
        return d.opened;
    };
    if (! open())
        return nullptr;

    juce::int64 declared = ov_pcm_total (&d.file, -1);
    // Without seek callbacks the library cannot give a total, so the whole file is decoded once to
    // count it. Gaps are passed over, up to 1024 of them, so that a broken file cannot hold the
    // loop for long.
    if (d.truncated)
    {
        declared = 0;
        float** pcm = nullptr;
        int bitstream = 0;
        for (int holes = 0; holes < 1024;)
        {
            const long got = ov_read_float (&d.file, &pcm, 4096, &bitstream);
            if (got > 0)
                declared += got;
            else if (got == OV_HOLE)
                ++holes;
            else
                break;
        }
        // Counting used up the stream and a cut file cannot seek, so it is opened afresh to read
        // from sample 0.
        if (! open())
            return nullptr;
    }

    const auto* info = ov_info (&d.file, -1);
    if (info == nullptr || info->channels < 1 || declared < 0)
        return nullptr;

    // Vorbis has no bit depth of its own; the samples are floats, and 16 is only the figure
    // reported.
    describe (*reader, (double) info->rate, (unsigned int) info->channels, 16, declared, true);
    return reader;
}

bool OggSourceReader::readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                   juce::int64 startSampleInFile, int numSamples)
{
    clearSamplesBeyondAvailableLength (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples,
                                       lengthInSamples);
    // Trimming leaves zero or a negative count when the request starts at or past the end; the
    // destination is already silent then.
    if (numSamples <= 0)
        return true;

    auto& d = *decoder;
    // A cut file fails the read that reaches its end, so the cut is not taken for a normal ending.
    // With 10000 samples counted, reads of 4096 from 0 and 4096 pass, and the one from 8192 fails.
    if (d.truncated && startSampleInFile + numSamples >= lengthInSamples)
        return false;

    if (startSampleInFile != d.position)
    {
        // A cut file can be read in sequence only; any jump fails, even one back to the start.
        if (d.truncated || ov_pcm_seek (&d.file, startSampleInFile) != 0)
            return false;
        d.position = startSampleInFile;
    }

    while (numSamples > 0)
    {
        float** pcm = nullptr;
        int bitstream = 0;
        // Usually gives fewer samples than asked, hence the loop. The buffers belong to the
        // library and hold only until its next call, so they are copied at once.
        const long got = ov_read_float (&d.file, &pcm, numSamples, &bitstream);
        if (got <= 0) // a hole or a broken link, or the end before the declared length
            return false;

        for (int ch = 0; ch < numDestChannels; ++ch)
        {
            if (destSamples[ch] == nullptr)
                continue;
            // A reader with usesFloatingPointData set stores floats in JUCE's int buffers.
            auto* dest = reinterpret_cast<float*> (destSamples[ch] + startOffsetInDestBuffer);
            if (ch < (int) numChannels)
                std::memcpy (dest, pcm[ch], (size_t) got * sizeof (float));
            else
                std::fill (dest, dest + got, 0.0f);
        }
        startOffsetInDestBuffer += (int) got;
        numSamples -= (int) got;
        d.position += got;
    }
    return true;
}

//==============================================================================
namespace
{
/** Reads between two looks at the file's size. A cut between two looks still
    fails the render at the next one (and the last read always looks), so the
    output is never committed. */
constexpr int readsPerSizeCheck = 16;
} // namespace

// `source` must not be null. The base class is initialised before the members, so the format name
// is read before the pointer is moved into `inner`.
SizeWatchingSourceReader::SizeWatchingSourceReader (std::unique_ptr<juce::AudioFormatReader> source, const juce::File& sourceFile)
    : juce::AudioFormatReader (nullptr, source->getFormatName()),
      inner (std::move (source)),
      file (sourceFile),
      sizeAtOpen (sourceFile.getSize())
{
    describe (*this, inner->sampleRate, inner->numChannels, inner->bitsPerSample, inner->lengthInSamples,
              inner->usesFloatingPointData);
    metadataValues = inner->metadataValues;
}

bool SizeWatchingSourceReader::readSamples (int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                            juce::int64 startSampleInFile, int numSamples)
{
    if (! inner->readSamples (destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples))
        return false;

    // The read that reaches the declared end looks at the size whatever the count says, so a short
    // file gets at least one look when read to its end.
    const bool last = startSampleInFile + numSamples >= lengthInSamples;
    if (++readsSinceSizeCheck < readsPerSizeCheck && ! last)
        return true;
    readsSinceSizeCheck = 0;
    // A file that has grown is accepted; one that shrank fails the read even though the inner
    // reader reported success.
    return file.getSize() >= sizeAtOpen;
}
} // namespace lumora
