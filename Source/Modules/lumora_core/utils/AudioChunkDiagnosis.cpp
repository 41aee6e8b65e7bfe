#include "lumora_core/utils/AudioChunkDiagnosis.h"

namespace lumora
{
namespace
{
using riff::ChunkHeader;
using riff::Container;

uint16_t le16 (const uint8_t* p) noexcept { return (uint16_t) (p[0] | (p[1] << 8)); }
uint32_t le32 (const uint8_t* p) noexcept { return (uint32_t) le16 (p) | ((uint32_t) le16 (p + 2) << 16); }
uint16_t be16 (const uint8_t* p) noexcept { return (uint16_t) ((p[0] << 8) | p[1]); }
uint32_t be32 (const uint8_t* p) noexcept { return ((uint32_t) be16 (p) << 16) | (uint32_t) be16 (p + 2); }

juce::String quoted (const ChunkHeader& chunk)
{
    return "'" + juce::String::fromUTF8 (chunk.id, 4) + "'";
}

juce::String bytes (uint64_t count)
{
    return juce::String ((juce::int64) count) + (count == 1 ? " byte" : " bytes");
}

/** What one walk of the top-level chunks found. */
struct Layout
{
    bool haveFormat = false, haveData = false, haveOverrun = false;
    ChunkHeader format, data, overrun;
    int64_t fileSize = 0;

    /** Bytes the file holds after a chunk's header. */
    uint64_t heldAfterHeader (const ChunkHeader& chunk) const noexcept
    {
        return (uint64_t) juce::jmax<int64_t> (0, fileSize - chunk.bodyOffset());
    }
};

Layout walk (const riff::ReadAt& read, int64_t fileSize, Container container, const char* formatId, const char* dataId)
{
    Layout layout;
    layout.fileSize = fileSize;
    riff::walkChunks (read, fileSize, container,
                      [&] (const ChunkHeader& chunk)
                      {
                          if (! layout.haveFormat && chunk.is (formatId))
                              layout.format = chunk, layout.haveFormat = true;
                          else if (! layout.haveData && chunk.is (dataId))
                              layout.data = chunk, layout.haveData = true;

                          if (chunk.size > layout.heldAfterHeader (chunk) && ! layout.haveOverrun)
                              layout.overrun = chunk, layout.haveOverrun = true;
                          return ! (layout.haveFormat && layout.haveData);
                      });
    return layout;
}

/** A chunk that is missing, or that the outer header's declared size leaves out
    (readers stop at that size); empty when neither. */
juce::String placementFault (const Layout& layout, bool have, const ChunkHeader& chunk, const char* id,
                             const char* outerId, uint64_t outerEnd)
{
    const auto name = "'" + juce::String (id) + "'";
    if (! have)
    {
        if (layout.haveOverrun)
            return "the " + quoted (layout.overrun) + " chunk at byte " + juce::String (layout.overrun.offset)
                 + " declares " + bytes (layout.overrun.size) + " but the file holds "
                 + bytes (layout.heldAfterHeader (layout.overrun)) + " after its header, so no " + name
                 + " chunk can be found";
        return "the file has no " + name + " chunk";
    }

    if (outerEnd > 0 && (uint64_t) chunk.offset + 8 > outerEnd)
        return "the '" + juce::String (outerId) + "' header declares " + bytes (outerEnd - 8) + ", which ends before the "
             + name + " chunk at byte " + juce::String (chunk.offset);
    return {};
}

juce::String diagnoseWave (const riff::ReadAt& read, int64_t fileSize, Container container)
{
    const auto layout = walk (read, fileSize, container, "fmt ", "data");
    const auto riffEnd = container == Container::Riff ? riff::declaredContainerSize (read, container) + 8 : 0;

    if (auto fault = placementFault (layout, layout.haveFormat, layout.format, "fmt ", "RIFF", riffEnd); fault.isNotEmpty())
        return fault;

    const auto& fmt = layout.format;
    if (fmt.size < 16)
        return "the 'fmt ' chunk is " + bytes (fmt.size) + ", shorter than the 16 a PCM format needs";

    uint8_t body[16];
    if (! read (fmt.bodyOffset(), body, sizeof (body)))
        return "the 'fmt ' chunk declares " + bytes (fmt.size) + " but the file holds "
             + bytes (layout.heldAfterHeader (fmt)) + " after its header";

    const auto tag = le16 (body);
    const auto channels = le16 (body + 2);
    const auto rate = le32 (body + 4);
    const auto bits = le16 (body + 14);

    if (channels == 0)
        return "the 'fmt ' chunk declares 0 channels";
    if (rate == 0)
        return "the 'fmt ' chunk declares a sample rate of 0 Hz";
    if (tag == 0xfffe && fmt.size < 40)
        return "the 'fmt ' chunk is " + bytes (fmt.size) + ", shorter than the 40 an extensible format needs";
    if (tag != 1 && tag != 3 && tag != 0xfffe)
        return "the 'fmt ' chunk names format tag 0x" + juce::String::toHexString ((int) tag).paddedLeft ('0', 4)
             + ", which is neither PCM nor floating point";
    if (bits == 0 || bits > 32)
        return "the 'fmt ' chunk declares " + juce::String (bits) + " bits per sample (1 to 32 can be read)";

    if (auto fault = placementFault (layout, layout.haveData, layout.data, "data", "RIFF", riffEnd); fault.isNotEmpty())
        return fault;

    const auto& data = layout.data;
    const uint64_t frameBytes = (uint64_t) channels * bits / 8;
    const auto held = layout.heldAfterHeader (data);
    if (data.size > held)
        return "the 'data' chunk declares " + bytes (data.size) + " but the file holds " + bytes (held) + " after its header";
    if (frameBytes > 0 && data.size < frameBytes && held >= frameBytes)
        return "the 'data' chunk declares " + bytes (data.size) + ", less than one " + juce::String (frameBytes)
             + "-byte frame, but the file holds " + bytes (held) + " after its header";
    return {};
}

juce::String diagnoseAiff (const riff::ReadAt& read, int64_t fileSize)
{
    const auto layout = walk (read, fileSize, Container::Aiff, "COMM", "SSND");
    const auto formEnd = riff::declaredContainerSize (read, Container::Aiff) + 8;

    if (auto fault = placementFault (layout, layout.haveFormat, layout.format, "COMM", "FORM", formEnd); fault.isNotEmpty())
        return fault;

    const auto& comm = layout.format;
    if (comm.size < 18)
        return "the 'COMM' chunk is " + bytes (comm.size) + ", shorter than the 18 it needs";

    uint8_t body[18];
    if (! read (comm.bodyOffset(), body, sizeof (body)))
        return "the 'COMM' chunk declares " + bytes (comm.size) + " but the file holds "
             + bytes (layout.heldAfterHeader (comm)) + " after its header";

    const auto channels = be16 (body);
    const auto frames = be32 (body + 2);
    const auto bits = be16 (body + 6);
    const auto exponent = be16 (body + 8);

    if (channels == 0)
        return "the 'COMM' chunk declares 0 channels";
    if (bits == 0)
        return "the 'COMM' chunk declares 0 bits per sample";
    // An 80-bit extended float; every rate from 2 Hz to about 1 GHz has exponent
    // 0x4000 to 0x401c, which is all the reader takes.
    if (exponent < 0x4000 || exponent > 0x401c)
        return "the 'COMM' chunk's sample rate is not a rate in hertz (exponent 0x"
             + juce::String::toHexString ((int) exponent).paddedLeft ('0', 4) + ")";

    if (auto fault = placementFault (layout, layout.haveData, layout.data, "SSND", "FORM", formEnd); fault.isNotEmpty())
        return fault;

    const auto& ssnd = layout.data;
    const auto held = layout.heldAfterHeader (ssnd);
    if (ssnd.size > held)
        return "the 'SSND' chunk declares " + bytes (ssnd.size) + " but the file holds " + bytes (held) + " after its header";

    // SSND begins with an 8-byte offset and block size.
    const uint64_t frameBytes = (uint64_t) channels * ((bits + 7u) / 8u);
    const uint64_t audioBytes = ssnd.size > 8 ? ssnd.size - 8 : 0;
    if (frames == 0 && audioBytes >= frameBytes)
        return "the 'COMM' chunk declares 0 sample frames, but the 'SSND' chunk holds " + bytes (audioBytes) + " of audio";
    return {};
}
} // namespace

juce::String diagnoseChunkLayout (const riff::ReadAt& read, int64_t fileSize)
{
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
    if (! in.openedOk())
        return {};

    return diagnoseChunkLayout (riff::readAtStream (in), in.getTotalLength());
}

juce::String diagnoseChunkLayout (const juce::MemoryBlock& bytes)
{
    return diagnoseChunkLayout (riff::readAtMemory (bytes), (int64_t) bytes.getSize());
}
} // namespace lumora
