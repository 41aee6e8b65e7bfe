/*
 * Explains in words why a WAV or AIFF file cannot be read, by checking its chunk headers in a
 * fixed order and returning the first fault met. The container type picks the WAV or the AIFF
 * check. Each walks the chunks once into a Layout, then judges the format chunk, its fields and
 * the audio chunk, so later checks can rely on what earlier ones established. An empty string
 * means "go on" between the helpers and "no fault found" to the caller.
 */
#include "lumora_core/utils/AudioChunkDiagnosis.h"

namespace lumora
{
namespace
{
using riff::ChunkHeader;
using riff::Container;

// These build numbers from single bytes, so the host's byte order and alignment do not matter. The
// bytes 44 AC give 0xAC44, 44100, in le16.
uint16_t le16 (const uint8_t* p) noexcept { return (uint16_t) (p[0] | (p[1] << 8)); }
uint32_t le32 (const uint8_t* p) noexcept { return (uint32_t) le16 (p) | ((uint32_t) le16 (p + 2) << 16); }
uint16_t be16 (const uint8_t* p) noexcept { return (uint16_t) ((p[0] << 8) | p[1]); }
uint32_t be32 (const uint8_t* p) noexcept { return ((uint32_t) be16 (p) << 16) | (uint32_t) be16 (p + 2); }

juce::String quoted (const ChunkHeader& chunk)
{
    // Takes exactly four characters, so the space that belongs to 'fmt ' stays visible in the
    // message.
    return "'" + juce::String::fromUTF8 (chunk.id, 4) + "'";
}

juce::String bytes (uint64_t count)
{
    return juce::String ((juce::int64) count) + (count == 1 ? " byte" : " bytes");
}

/** What one walk of the top-level chunks found: the first format chunk and the
    first audio chunk, and the first chunk that runs past the end of the file. */
struct Layout
{
    // These three point at the string literals the callers pass and own nothing.
    const char* formatId = "";
    const char* dataId = "";
    const char* outerId = "";
    uint64_t outerEnd = 0; // where the outer header's declared size ends; 0 when unknown
    bool haveFormat = false, haveData = false, haveOverrun = false;
    ChunkHeader format, data, overrun;
    int64_t fileSize = 0;

    /** Bytes the file holds after a chunk's header. */
    uint64_t heldAfterHeader (const ChunkHeader& chunk) const noexcept
    {
        // A header at the very end can put the body past the file size; without the clamp the
        // negative difference would turn into a huge unsigned count.
        return (uint64_t) juce::jmax<int64_t> (0, fileSize - chunk.bodyOffset());
    }
};

// The first chunk of each kind wins and later ones with the same id are ignored. The declared
// container size does not count the 8 bytes of the outer header, hence the 8 added to it.
Layout walk (const riff::ReadAt& read, int64_t fileSize, Container container, const char* formatId, const char* dataId)
{
    Layout layout;
    layout.formatId = formatId;
    layout.dataId = dataId;
    layout.outerId = container == Container::Aiff ? "FORM" : "RIFF";
    // RF64 keeps its size in "ds64"; readers take it from there.
    if (container != Container::Rf64)
        layout.outerEnd = riff::declaredContainerSize (read, container) + 8;
    layout.fileSize = fileSize;

    riff::walkChunks (read, fileSize, container,
                      [&] (const ChunkHeader& chunk)
                      {
                          if (! layout.haveFormat && chunk.is (formatId))
                              layout.format = chunk, layout.haveFormat = true;
                          else if (! layout.haveData && chunk.is (dataId))
                              layout.data = chunk, layout.haveData = true;

                          // Looks at chunks of every id, since a wrong size in an unrelated chunk
                          // can hide the ones after it.
                          if (chunk.size > layout.heldAfterHeader (chunk) && ! layout.haveOverrun)
                              layout.overrun = chunk, layout.haveOverrun = true;
                          // Asks for further chunks until both are found, so what follows them is
                          // not examined.
                          return ! (layout.haveFormat && layout.haveData);
                      });
    return layout;
}

juce::String overrunFault (const Layout& layout, const ChunkHeader& chunk)
{
    return "the " + quoted (chunk) + " chunk at byte " + juce::String (chunk.offset) + " declares " + bytes (chunk.size)
         + " but the file holds " + bytes (layout.heldAfterHeader (chunk)) + " after its header";
}

/** A chunk that is missing, or that the outer header's declared size leaves out
    (readers stop at that size); empty when neither. */
juce::String placementFault (const Layout& layout, bool have, const ChunkHeader& chunk, const char* id)
{
    const auto name = "'" + juce::String (id) + "'";
    // An overrun seen on the way is the likelier cause of a missing chunk, so it is named in
    // preference to plain absence.
    if (! have)
        return layout.haveOverrun ? overrunFault (layout, layout.overrun) + ", so no " + name + " chunk can be found"
                                  : "the file has no " + name + " chunk";

    // The chunk's own 8-byte header must fit inside the declared size. If 36 is declared, outerEnd
    // is 44: a chunk at byte 36 passes and one at byte 40 is left out. An outerEnd of 0 switches
    // the check off, as for RF64.
    if (layout.outerEnd > 0 && (uint64_t) chunk.offset + 8 > layout.outerEnd)
        return "the '" + juce::String (layout.outerId) + "' header declares " + bytes (layout.outerEnd - 8)
             + ", which ends before the " + name + " chunk at byte " + juce::String (chunk.offset);
    return {};
}

/** The audio chunk's place, and whether the file holds what it declares. */
juce::String dataChunkFault (const Layout& layout)
{
    if (auto fault = placementFault (layout, layout.haveData, layout.data, layout.dataId); fault.isNotEmpty())
        return fault;
    // Placement was settled first, so the data header is known to be present when its size is
    // compared.
    return layout.data.size > layout.heldAfterHeader (layout.data) ? overrunFault (layout, layout.data) : juce::String();
}

/** What a format chunk declares ("fmt " little-endian, "COMM" big-endian). */
struct FormatFields
{
    unsigned tag = 0, channels = 0, bits = 0, rateExponent = 0;
    uint32_t rate = 0, frames = 0;
};

/** The format chunk's place and size, then the fields every reader needs: at
    least one channel and 1 to 32 bits. */
juce::String readFormatChunk (const riff::ReadAt& read, const Layout& layout, FormatFields& fields)
{
    if (auto fault = placementFault (layout, layout.haveFormat, layout.format, layout.formatId); fault.isNotEmpty())
        return fault;

    const bool aiff = layout.format.is ("COMM");
    const auto& chunk = layout.format;
    // COMM holds channels (2), frames (4), bits (2) and an extended-precision rate (10), 18 bytes
    // together; the PCM fields of 'fmt ' take 16.
    const uint64_t minimum = aiff ? 18 : 16;
    if (chunk.size < minimum)
        return "the " + quoted (chunk) + " chunk is " + bytes (chunk.size) + ", shorter than the " + juce::String (minimum)
             + (aiff ? " it needs" : " a PCM format needs");

    // Sized for the larger of the two minimums.
    uint8_t body[18];
    if (! read (chunk.bodyOffset(), body, (size_t) minimum))
        return overrunFault (layout, chunk);

    // The values follow the member order of FormatFields: tag, channels, bits, rate exponent,
    // rate, frames. Reordering the struct would silently mix them up. A field the format lacks
    // stays 0, and the caller for that format does not test it.
    if (aiff)
        fields = { 0, be16 (body), be16 (body + 6), be16 (body + 8), 0, be32 (body + 2) };
    else
        fields = { le16 (body), le16 (body + 2), le16 (body + 14), 0, le32 (body + 4), 0 };

    if (fields.channels == 0)
        return "the " + quoted (chunk) + " chunk declares 0 channels";
    // The later frame size arithmetic relies on channels and bits both being at least 1.
    if (fields.bits == 0 || fields.bits > 32)
        return "the " + quoted (chunk) + " chunk declares " + juce::String (fields.bits) + " bits per sample (1 to 32 can be read)";
    return {};
}

juce::String diagnoseWave (const riff::ReadAt& read, int64_t fileSize, Container container)
{
    const auto layout = walk (read, fileSize, container, "fmt ", "data");

    FormatFields format;
    if (auto fault = readFormatChunk (read, layout, format); fault.isNotEmpty())
        return fault;

    const auto tag = format.tag;
    if (format.rate == 0)
        return "the 'fmt ' chunk declares a sample rate of 0 Hz";
    // Just the chunk's size is tested here; the extension fields themselves are not read.
    if (tag == 0xfffe && layout.format.size < 40)
        return "the 'fmt ' chunk is " + bytes (layout.format.size) + ", shorter than the 40 an extensible format needs";
    if (tag != 1 && tag != 3 && tag != 0xfffe)
        return "the 'fmt ' chunk names format tag 0x" + juce::String::toHexString ((int) tag).paddedLeft ('0', 4)
             + ", which is neither PCM nor floating point";

    if (auto fault = dataChunkFault (layout); fault.isNotEmpty())
        return fault;

    // Two channels of 16 bits give 4 bytes. The division rounds down, so one channel of 4 bits
    // gives 0, which the next test has to exclude.
    const uint64_t frameBytes = (uint64_t) format.channels * format.bits / 8;
    const auto held = layout.heldAfterHeader (layout.data);
    // Catches a header whose data size was left at 0 although audio follows: 0 declared and 4000
    // held is a fault. A file that really holds less than one frame is merely empty, and nothing
    // is reported.
    if (frameBytes > 0 && layout.data.size < frameBytes && held >= frameBytes)
        return "the 'data' chunk declares " + bytes (layout.data.size) + ", less than one " + juce::String (frameBytes)
             + "-byte frame, but the file holds " + bytes (held) + " after its header";
    return {};
}

juce::String diagnoseAiff (const riff::ReadAt& read, int64_t fileSize)
{
    const auto layout = walk (read, fileSize, Container::Aiff, "COMM", "SSND");

    FormatFields format;
    if (auto fault = readFormatChunk (read, layout, format); fault.isNotEmpty())
        return fault;

    // An 80-bit extended float; every rate from 2 Hz to about 1 GHz has exponent
    // 0x4000 to 0x401c, which is all the reader takes.
    if (format.rateExponent < 0x4000 || format.rateExponent > 0x401c)
        return "the 'COMM' chunk's sample rate is not a rate in hertz (exponent 0x"
             + juce::String::toHexString ((int) format.rateExponent).paddedLeft ('0', 4) + ")";

    if (auto fault = dataChunkFault (layout); fault.isNotEmpty())
        return fault;

    // SSND begins with an 8-byte offset and block size.
    const uint64_t frameBytes = (uint64_t) format.channels * ((format.bits + 7u) / 8u);
    // A chunk of 4008 bytes holds 4000 of audio. Sizes of 8 or less count as 0, because the
    // unsigned subtraction would otherwise wrap round.
    const uint64_t audioBytes = layout.data.size > 8 ? layout.data.size - 8 : 0;
    // frameBytes is at least 1 here, so an SSND chunk without audio agrees with 0 frames and is no
    // fault.
    if (format.frames == 0 && audioBytes >= frameBytes)
        return "the 'COMM' chunk declares 0 sample frames, but the 'SSND' chunk holds " + bytes (audioBytes) + " of audio";
    return {};
}
} // namespace

juce::String diagnoseChunkLayout (const riff::ReadAt& read, int64_t fileSize)
{
    // RF64 shares the WAVE check, since its format and data chunks have the same ids and layout.
    switch (const auto container = riff::identifyContainer (read, fileSize))
    {
        case Container::Riff:
        case Container::Rf64: return diagnoseWave (read, fileSize, container);
        case Container::Aiff: return diagnoseAiff (read, fileSize);
        case Container::None: break;
    }
    return {};
}

juce::String diagnoseChunkLayout (const juce::File& file)
{
    juce::FileInputStream in (file);
    // The caller gets the same empty string for a file that would not open as for one without a
    // fault.
    if (! in.openedOk())
        return {};

    return diagnoseChunkLayout (riff::readAtStream (in), in.getTotalLength());
}

juce::String diagnoseChunkLayout (const juce::MemoryBlock& bytes)
{
    return diagnoseChunkLayout (riff::readAtMemory (bytes), (int64_t) bytes.getSize());
}
} // namespace lumora
