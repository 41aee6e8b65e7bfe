/*
 * Keeps one list of audio formats, built on first use, and sends the opening of readers and the
 * search for writers through it. An encoder path has to be chosen before that first use, because
 * the constructor reads the choice once and closes it. Opening a reader tries the formats in list
 * order under one lock and then raises the optional counter. Writer lookups take no lock of their
 * own and rely on the list staying unchanged after construction.
 */
#include "lumora_core/utils/LumoraFormatManager.h"

#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/LumoraMp3AudioFormat.h"

#include <cstdlib>
#include <mutex>

namespace lumora
{
namespace
{
// Not recursive: a format that called the static createReaderFor() while opening a stream would
// deadlock.
std::mutex& readerOpenMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex& encoderPathMutex()
{
    static std::mutex mutex;
    return mutex;
}

struct EncoderChoice
{
    // Kept apart from the path, so that an empty path chosen on purpose is not replaced by the
    // search on the PATH.
    bool chosen = false;
    bool registryBuilt = false;
    juce::File path;
};

EncoderChoice& encoderChoice()
{
    static EncoderChoice choice;
    return choice;
}

// Reads the choice and closes it under the same lock, so a setEncoderPath() call that answers true
// is one whose path gets used.
juce::File takeEncoderPathForConstruction()
{
    const std::lock_guard<std::mutex> lock (encoderPathMutex());
    auto& choice = encoderChoice();
    choice.registryBuilt = true;
    return choice.chosen ? choice.path : LumoraMp3AudioFormat::findEncoderOnPath();
}

juce::File resolvedEncoderFile (const juce::File& file)
{
    if (file.getFullPathName().isEmpty())
        return {};
    // realpath allocates its result with malloc, hence the free deleter. It gives null for a
    // missing file, which becomes an empty file here.
    const std::unique_ptr<char, decltype (&std::free)> resolved (::realpath (file.getFullPathName().toRawUTF8(), nullptr), &std::free);
    return resolved == nullptr ? juce::File() : juce::File (juce::String::fromUTF8 (resolved.get()));
}

void countReader (const juce::AudioFormatReader* reader) noexcept
{
    if (reader == nullptr)
        return;

    // The pointer is loaded once, so removing the counter between test and increment cannot lead
    // to a null access. The counter itself must outlive any call in progress.
    if (auto* counter = LumoraFormatManager::s_readerOpenCounter.load (std::memory_order_acquire))
        counter->fetch_add (1, std::memory_order_relaxed);
}

juce::String withoutLeadingDots (const juce::String& text)
{
    int start = 0;
    while (start < text.length() && text[start] == '.')
        ++start;
    return text.substring (start);
}

/** JUCE's AIFF format, refusing a file whose marker ("MARK") or comment
    ("COMT") chunk declares more entries than the chunk can hold. JUCE's reader
    reads every declared entry, past the chunk's end, into its metadata, and
    making the metadata of the 65535 markers that a 72-byte file can declare
    takes minutes. Every entry of either chunk takes at least 8 bytes. */
class BoundedAiffAudioFormat final : public juce::AiffAudioFormat
{
public:
    using juce::AiffAudioFormat::createReaderFor;

    // A refusal follows the same ownership rule as the base class: the stream is deleted only when
    // the caller asked for that.
    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        if (stream != nullptr && ! countedChunksFit (*stream))
        {
            if (deleteStreamIfOpeningFails)
                delete stream;
            return nullptr;
        }
        return juce::AiffAudioFormat::createReaderFor (stream, deleteStreamIfOpeningFails);
    }

private:
    static bool countedChunksFit (juce::InputStream& stream)
    {
        const auto start = stream.getPosition();
        const auto end = stream.getTotalLength();
        bool fits = true;
        // A stream without this marker counts as fitting and is left for the base class to judge.
        if (stream.readInt() == (int) juce::ByteOrder::littleEndianInt ("FORM"))
        {
            stream.readIntBigEndian();
            stream.readInt(); // "AIFF" or "AIFC"
            while (fits && stream.getPosition() + 8 <= end)
            {
                const auto type = stream.readInt();
                // Going through uint32 keeps a length of 0xFFFFFFFF from turning into -1, so the
                // next position always lies ahead and the loop ends.
                const auto length = (juce::int64) (juce::uint32) stream.readIntBigEndian();
                // Chunks are padded to an even size: a length of 5 takes up 6 bytes.
                const auto next = stream.getPosition() + length + (length & 1);
                if (type == (int) juce::ByteOrder::littleEndianInt ("MARK")
                    || type == (int) juce::ByteOrder::littleEndianInt ("COMT"))
                {
                    const auto count = (juce::int64) (juce::uint16) stream.readShortBigEndian();
                    // The first 2 bytes are the count itself. A length of 34 leaves 32 bytes, so 4
                    // entries pass and 5 (40 bytes) are refused.
                    fits = length >= 2 && count * 8 <= length - 2;
                }
                if (! stream.setPosition (next))
                    break;
            }
        }
        // The base class parses from the beginning, so the position must be put back whatever was
        // found.
        stream.setPosition (start);
        return fits;
    }
};

// Entries stay in lower case and without dots, because isWriterCapableExtension() compares its
// normalised text with them.
constexpr const char* kWriterCandidates[] = { "wav", "aiff", "flac", "ogg", "mp3" };
constexpr const char* kLosslessFallbacks[] = { "flac", "wav", "aiff" };
} // namespace

std::atomic<std::atomic<int>*> LumoraFormatManager::s_readerOpenCounter { nullptr };

LumoraFormatManager::LumoraFormatManager()
{
    registerFormat (new juce::WavAudioFormat(), true);
    registerFormat (new BoundedAiffAudioFormat(), false);
    registerFormat (new juce::FlacAudioFormat(), false);
    registerFormat (new juce::OggVorbisAudioFormat(), false);

    // The format keeps the resolved file, so a link re-pointed later cannot
    // redirect the encoder to a file that was never checked.
    const auto encoder = resolvedEncoderFile (takeEncoderPathForConstruction());
    if (LumoraMp3AudioFormat::isTrustedEncoderFile (encoder))
        registerFormat (new LumoraMp3AudioFormat (encoder), false);

    // Comes after the writer, so "mp3" finds the writer when there is one. Otherwise it finds this
    // decoder, which findWriterCapableFormat() turns down.
    registerFormat (new juce::MP3AudioFormat(), false);
}

LumoraFormatManager& LumoraFormatManager::instance()
{
    static LumoraFormatManager registry;
    return registry;
}

juce::AudioFormatManager& LumoraFormatManager::shared()
{
    return instance();
}

bool LumoraFormatManager::setEncoderPath (const juce::File& encoderExecutable)
{
    const std::lock_guard<std::mutex> lock (encoderPathMutex());
    auto& choice = encoderChoice();
    if (choice.registryBuilt)
        return false;
    choice.chosen = true;
    choice.path = encoderExecutable;
    return true;
}

std::unique_ptr<juce::AudioFormatReader> LumoraFormatManager::createReaderFor (const juce::File& file)
{
    auto& registry = instance();
    std::unique_ptr<juce::AudioFormatReader> reader;
    {
        const std::lock_guard<std::mutex> lock (readerOpenMutex());
        for (auto* format : registry)
        {
            if (! format->canHandleFile (file) || ! AudioFileExtensions::isRegularFile (file))
                continue;

            auto stream = file.createInputStream();
            if (stream == nullptr)
                continue;

            // The format deletes the stream when it fails, so every attempt opens a new one.
            reader.reset (format->createReaderFor (stream.release(), true));
            if (reader != nullptr)
                break;
        }
    }
    countReader (reader.get());
    return reader;
}

std::unique_ptr<juce::AudioFormatReader> LumoraFormatManager::createReaderFor (std::unique_ptr<juce::InputStream> stream)
{
    auto& registry = instance();
    std::unique_ptr<juce::AudioFormatReader> reader;
    {
        const std::lock_guard<std::mutex> lock (readerOpenMutex());
        if (stream == nullptr)
            return nullptr;

        // The stream may arrive already advanced, so each failed attempt returns to this position
        // and not to 0.
        const auto start = stream->getPosition();
        for (auto* format : registry)
        {
            // The stream stays ours during the attempt, so a format that fails leaves it for the
            // next one.
            reader.reset (format->createReaderFor (stream.get(), false));
            if (reader != nullptr)
            {
                // The reader now owns the stream; keeping it here as well would delete it twice.
                stream.release();
                break;
            }
            stream->setPosition (start);
        }
        stream.reset();
    }
    countReader (reader.get());
    return reader;
}

juce::AudioFormat* LumoraFormatManager::findWriterCapableFormat (const juce::String& extension)
{
    auto* format = instance().findFormatForFileExtension (extension);
    if (format == nullptr)
        return nullptr;
    // A format that can only read reports empty lists here.
    if (format->getPossibleSampleRates().isEmpty() || format->getPossibleBitDepths().isEmpty())
        return nullptr;
    return format;
}

juce::StringArray LumoraFormatManager::getWriterCapableExtensions()
{
    juce::StringArray extensions;
    for (const auto* candidate : kWriterCandidates)
        if (findWriterCapableFormat (candidate) != nullptr)
            extensions.add (candidate);
    return extensions;
}

bool LumoraFormatManager::isWriterCapableExtension (const juce::String& extension)
{
    const auto normalised = withoutLeadingDots (extension.trim()).toLowerCase();
    return getWriterCapableExtensions().contains (normalised);
}

bool LumoraFormatManager::isLossyCompressedExtension (const juce::String& extension)
{
    // The second trim matters for text such as ". mp3", which still starts with a space once the
    // dot is gone.
    const auto normalised = withoutLeadingDots (extension.trim()).trim().toLowerCase();
    return normalised == "mp3" || normalised == "ogg" || normalised == "aac" || normalised == "m4a";
}

juce::AudioFormat* LumoraFormatManager::resolveWriterFormatWithLosslessFallback (const juce::String& extension)
{
    if (auto* format = findWriterCapableFormat (extension))
        return format;
    // Without an encoder "mp3" gives null, so the caller does not get lossless data for a lossy
    // request. An unknown extension goes on to the fallbacks, FLAC first.
    if (isLossyCompressedExtension (extension))
        return nullptr;
    for (const auto* fallback : kLosslessFallbacks)
        if (auto* format = findWriterCapableFormat (fallback))
            return format;
    return nullptr;
}
} // namespace lumora
