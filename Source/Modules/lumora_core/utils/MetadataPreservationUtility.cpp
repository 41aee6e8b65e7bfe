/*
 * Builds the metadata set handed to an audio writer, and rewrites a finished file's metadata by
 * copying its audio through a new writer. Sets are filled in layers, later ones overwriting
 * earlier ones key by key: defaults, source pairs, processing keys, custom template. Reading
 * unpacks the embedded and legacy JSON blocks into plain LUMORA_ keys, and both paths to a writer
 * encode the set again once it is complete. Counted lists such as cue points are checked on
 * reading and again before writing. A rewrite goes to a temporary sibling, which replaces the file
 * only after the copy has succeeded.
 */
#include "lumora_core/utils/MetadataPreservationUtility.h"

#include "lumora_core/utils/AtomicFileReplace.h"
#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/EmbeddedMetadataBlock.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MetadataPreservationUtility_Internal.h"
#include "lumora_core/utils/RiffInfoChunks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>

namespace lumora
{
namespace
{
using LumoraUtils::detail::applyLUMXEncoding;
using LumoraUtils::detail::decodeLumoraMetadataFromJson;
using LumoraUtils::detail::kEmbeddedMetadataKey;
using LumoraUtils::detail::kLegacyEmbeddedMetadataKey;

const char* const kSoftwareName = "Lumora Audio Processor";
const char* const kProcessorName = "Lumora Audio Processor v1.0";
// JUCE's WAV and AIFF readers add this key to say which kind of file the metadata came from. It
// describes the reader, not the audio, so both paths to a writer remove it.
const char* const kReaderSourceKey = "MetaDataSource";
// Samples per channel in one pass of the copy loop, so memory use does not grow with the file's
// length.
constexpr int kCopyBlockSamples = 8192;

juce::String valueOrEmpty (const juce::StringPairArray& set, const juce::String& key)
{
    return set.containsKey (key) ? set.getValue (key, {}) : juce::String();
}

// On a key present in both sets the value of the second one wins, so the order of calls decides
// precedence.
void setAll (juce::StringPairArray& into, const juce::StringPairArray& from)
{
    for (int i = 0; i < from.size(); ++i)
        into.set (from.getAllKeys()[i], from.getAllValues()[i]);
}

// Accepts exactly four characters, each A-Z or 0-9: "ICRD" passes, "LUMORA_FORMAT" fails on its
// length and "Icrd" on its lower case.
bool isInfoIdKey (const juce::String& key)
{
    if (key.length() != 4)
        return false;
    for (auto p = key.getCharPointer(); ! p.isEmpty(); ++p)
        if (! ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
            return false;
    return true;
}

/** WAV INFO pairs come from our own LIST/INFO parse, which replaces the
    library's INFO results. */
void replaceInfoPairs (juce::StringPairArray& pairs, const juce::File& file)
{
    bool ok = false;
    // A failed parse keeps the library's pairs, so the ids are cleared only once there is
    // something to replace them with.
    const auto entries = riff::readInfoEntries (file, &ok);
    if (! ok)
        return;

    // The keys are gathered first because removing pairs while walking the set's own key array
    // would disturb the loop.
    juce::StringArray infoKeys;
    for (const auto& key : pairs.getAllKeys())
        if (isInfoIdKey (key))
            infoKeys.add (key);
    for (const auto& key : infoKeys)
        pairs.remove (juce::StringRef (key));

    // Entries without text are left out, and of two entries with the same id the later one stays.
    for (const auto& entry : entries)
        if (entry.value.isNotEmpty())
            pairs.set (entry.id, entry.value);
}

// Copies just the LUMORA_ keys of a decoded block. With refresh the decoded value replaces one
// already present; without it, it fills gaps only.
void mergeLumoraKeys (juce::StringPairArray& result, const juce::StringPairArray& decoded, bool refresh)
{
    for (int i = 0; i < decoded.size(); ++i)
    {
        const auto& key = decoded.getAllKeys()[i];
        if (! key.startsWith ("LUMORA_"))
            continue;
        if (refresh || ! result.containsKey (key))
            result.set (key, decoded.getAllValues()[i]);
    }
}

// When the legacy key held an encoded block, this puts the plain software name back in its place.
// With no name the key goes, so the encoded text is not left behind as a software name.
void setOrRemoveSoftware (juce::StringPairArray& set, const juce::String& software)
{
    if (software.isNotEmpty())
        set.set (kLegacyEmbeddedMetadataKey, software);
    else
        set.remove (juce::StringRef (kLegacyEmbeddedMetadataKey));
}

// The option is a RenderSettings enum value, not a rate in hertz; a value outside the listed ones
// gives "Other".
juce::String sampleRateLabel (int option)
{
    using RS = LumoraNodes::RenderSettings;
    switch (option)
    {
        case RS::SampleRateSame:   return "Source";
        case RS::SampleRate22050:  return "22.05kHz";
        case RS::SampleRate44100:  return "44.1kHz";
        case RS::SampleRate48000:  return "48kHz";
        case RS::SampleRate88200:  return "88.2kHz";
        case RS::SampleRate96000:  return "96kHz";
        case RS::SampleRate192000: return "192kHz";
        default:                   return "Other";
    }
}

// Unlike the sample rate label, an unlisted value gives an empty text, so the summary then shows
// "BD:" with nothing after it.
juce::String bitDepthLabel (int option)
{
    using RS = LumoraNodes::RenderSettings;
    switch (option)
    {
        case RS::BitDepthSame:    return "Source";
        case RS::BitDepth16:      return "16bit";
        case RS::BitDepth24:      return "24bit";
        case RS::BitDepth32Float: return "32float";
        default:                  return {};
    }
}

// The mask drops the file type and special bits, so a mode of 0100664 gives 0664. When the file
// cannot be examined, 0644 is used.
int permissionBitsOf (const juce::File& file)
{
    struct stat st {};
    if (::stat (file.getFullPathName().toRawUTF8(), &st) != 0)
        return 0644;
    return (int) (st.st_mode & 0777);
}
} // namespace

namespace
{
/** A counted metadata list: its count key and the prefix of its numbered entries. */
struct CountedList
{
    const char* countKey;
    const char* entryPrefix;
};

constexpr CountedList kCountedLists[] = {
    { "NumCuePoints", "Cue" },       { "NumCueLabels", "CueLabel" },   { "NumCueNotes", "CueNote" },
    { "NumCueRegions", "CueRegion" }, { "NumSampleLoops", "Loop" },
};

/** The smallest entry of any format's list: an AIFF marker, an id, a position
    and an empty name, takes 8 bytes. */
constexpr juce::int64 kMinBytesPerCountedEntry = 8;

/** The key is the prefix followed by an entry number ("Cue12Offset" for "Cue",
    but not "CueLabel0Text"). */
bool isNumberedEntryOf (const juce::String& key, const juce::String& prefix)
{
    // The digit test keeps lists with a shared prefix apart: dropping the "Cue" list leaves
    // "CueLabel0Text" alone, since "L" follows the prefix.
    return key.startsWith (prefix) && key.length() > prefix.length()
        && juce::CharacterFunctions::isDigit (key[prefix.length()]);
}
} // namespace

juce::StringArray MetadataPreservationUtility::dropImplausibleCountedMetadata (juce::StringPairArray& metadata,
                                                                              juce::int64 sourceBytes)
{
    juce::StringArray reasons;
    for (const auto& list : kCountedLists)
    {
        const auto keyIndex = metadata.getAllKeys().indexOf (list.countKey, true);
        if (keyIndex < 0)
            continue;

        const auto text = metadata.getAllValues()[keyIndex].trim();
        // Ten digits at most always fit in 64 bits, so the conversion cannot overflow. Signs,
        // decimals and empty text fail the test and become -1, which the range check below
        // refuses.
        const bool isNumber = text.isNotEmpty() && text.length() <= 10 && text.containsOnly ("0123456789");
        const auto count = isNumber ? text.getLargeIntValue() : juce::int64 { -1 };

        juce::String reason;
        if (count < 0 || count > kMaxCountedMetadataEntries)
            reason << list.countKey << " = " << text << " is not a count from 0 to " << kMaxCountedMetadataEntries;
        else if (sourceBytes >= 0 && count * kMinBytesPerCountedEntry > sourceBytes)
            reason << list.countKey << " = " << text << " is more than the file's " << sourceBytes << " bytes can hold";
        if (reason.isEmpty())
            continue;

        reasons.add (reason);
        const juce::String prefix (list.entryPrefix);
        // This has to be a copy, because the loop removes pairs from the set whose keys it walks.
        const auto keys = metadata.getAllKeys();
        for (const auto& key : keys)
            if (key == list.countKey || isNumberedEntryOf (key, prefix))
                metadata.remove (juce::StringRef (key));
    }
    return reasons;
}

namespace metadata_detail
{
// Tries each format that accepts the file until one yields a reader, and returns null when none
// does. The format reported through chosen belongs to the manager, so it stays usable after the
// reader is gone but not after the manager is.
std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, juce::AudioFormatManager& formats,
                                                     juce::AudioFormat** chosen)
{
    if (! AudioFileExtensions::isRegularFile (file))
        return nullptr;

    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);
        if (format == nullptr || ! format->canHandleFile (file))
            continue;

        // Each attempt needs its own stream: createReaderFor takes ownership and, with true as its
        // second argument, deletes the stream when it cannot open it.
        auto stream = std::make_unique<juce::FileInputStream> (file);
        if (! stream->openedOk())
            continue;

        if (auto* reader = format->createReaderFor (stream.release(), true))
        {
            if (chosen != nullptr)
                *chosen = format;
            return std::unique_ptr<juce::AudioFormatReader> (reader);
        }
    }
    return nullptr;
}

// Gives an empty set when the file is missing or no format can read it. The steps run in order:
// copy the reader's pairs, drop implausible lists, replace the INFO pairs of a WAV, then decode
// the blocks, which may themselves have arrived as INFO entries.
juce::StringPairArray extractSourceMetadata (const juce::File& file, juce::AudioFormatManager& formats)
{
    juce::StringPairArray result;
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return result;

    juce::AudioFormat* format = nullptr;
    auto reader = openReader (file, formats, &format);
    if (reader == nullptr)
        return result;

    const auto& source = reader->metadataValues;
    for (int i = 0; i < source.size(); ++i)
        if (source.getAllKeys()[i].isNotEmpty() && source.getAllValues()[i].isNotEmpty())
            result.set (source.getAllKeys()[i], source.getAllValues()[i]);

    // The reference source points into the reader and must not be used from here on; format is
    // still valid because the manager owns it.
    reader.reset();

    // A damaged or hostile header may declare lists its file cannot hold;
    // copied into a writer they overrun its chunk buffers.
    for (const auto& reason : MetadataPreservationUtility::dropImplausibleCountedMetadata (result, file.getSize()))
        logging::write (logging::Severity::Warn, "MetadataPreservation",
                        "Source metadata dropped from " + file.getFullPathName() + ": " + reason);

    if (dynamic_cast<juce::WavAudioFormat*> (format) != nullptr)
        replaceInfoPairs (result, file);

    juce::StringPairArray blockPairs, legacyPairs;
    juce::String blockSoftware, legacySoftware;
    // A missing key is passed on as empty text. Whether each block decoded selects one of the
    // cases below; if neither did, the set is returned as it stands.
    const bool blockDecoded = decodeLumoraMetadataFromJson (valueOrEmpty (result, kEmbeddedMetadataKey), blockPairs, blockSoftware);
    const bool legacyDecoded = decodeLumoraMetadataFromJson (valueOrEmpty (result, kLegacyEmbeddedMetadataKey), legacyPairs, legacySoftware);

    if (blockDecoded && legacyDecoded)
    {
        // The embedded block goes first and overwrites, then the legacy block only fills gaps. If
        // the first says LUMORA_FORMAT is WAV and the second AIFF, the result is WAV.
        mergeLumoraKeys (result, blockPairs, true);
        mergeLumoraKeys (result, legacyPairs, false);
        result.remove (juce::StringRef (kEmbeddedMetadataKey));
        setOrRemoveSoftware (result, legacySoftware);
    }
    else if (blockDecoded)
    {
        mergeLumoraKeys (result, blockPairs, true);
        result.remove (juce::StringRef (kEmbeddedMetadataKey));
        // The legacy value was not a block here, so it counts as an ordinary software name and is
        // kept; the block's name is used only when there is none.
        if (blockSoftware.isNotEmpty() && valueOrEmpty (result, kLegacyEmbeddedMetadataKey).isEmpty())
            result.set (kLegacyEmbeddedMetadataKey, blockSoftware);
    }
    else if (legacyDecoded)
    {
        mergeLumoraKeys (result, legacyPairs, true);
        setOrRemoveSoftware (result, legacySoftware);
    }

    return result;
}
} // namespace metadata_detail

//==============================================================================
juce::String MetadataPreservationUtility::outputFormatName (const Settings& settings)
{
    switch ((int) settings.fileFormat)
    {
        case Settings::AIFF:      return "AIFF";
        case Settings::FLAC:      return "FLAC";
        case Settings::OggVorbis: return "OGG";
        case Settings::MP3:       return "MP3";
        default:                  return "WAV";
    }
}

// A 44.1 kHz, 24-bit, dithered output normalised to -14 LUFS gives "SR:44.1kHz BD:24bit Dithered
// Normalized:LUFS(-14.0)".
juce::String MetadataPreservationUtility::processingSummary (const Settings& settings)
{
    juce::String text;
    text << "SR:" << sampleRateLabel ((int) settings.sampleRate) << " BD:" << bitDepthLabel ((int) settings.bitDepth);

    if (settings.enableDithering)
        text << " Dithered";

    // One decimal place is always shown. The target appears for RMS and LUFS only; peak
    // normalisation is named without a level.
    const juce::String target (settings.targetLoudness, 1);
    switch (settings.normalizationType)
    {
        case LumoraNodes::NormalizationType::None: break;
        case LumoraNodes::NormalizationType::Peak: text << " Normalized:Peak"; break;
        case LumoraNodes::NormalizationType::RMS:  text << " Normalized:RMS(" << target << "dB)"; break;
        case LumoraNodes::NormalizationType::LUFS: text << " Normalized:LUFS(" << target << ")"; break;
    }
    return text;
}

juce::StringPairArray MetadataPreservationUtility::generateProcessingMetadata (const Settings& settings)
{
    // Date and time are written in local time, while the timestamp counts milliseconds since 1970
    // in UTC. Sharing one clock reading keeps the three in agreement across a second or midnight
    // change.
    const auto now = juce::Time::getCurrentTime();
    juce::StringPairArray set;
    set.set ("LUMORA_PROCESSED_DATE", now.formatted ("%Y-%m-%d"));
    set.set ("LUMORA_PROCESSED_TIME", now.formatted ("%H:%M:%S"));
    set.set ("LUMORA_PROCESSED_TIMESTAMP", juce::String (now.toMilliseconds()));
    set.set ("LUMORA_PROCESSOR", kProcessorName);
    set.set ("LUMORA_FORMAT", outputFormatName (settings));
    set.set ("LUMORA_PROCESSING_INFO", processingSummary (settings));
    return set;
}

juce::String MetadataPreservationUtility::replaceTokens (const juce::String& templateText, const juce::File& sourceFile,
                                                         const Settings& settings)
{
    const auto now = juce::Time::getCurrentTime();
    // The closing brace is part of each token, so "{filename}" cannot match inside
    // "{filename_full}". For /music/takes/a.wav, "{filename}" gives a, "{filename_full}" gives
    // a.wav and "{directory}" gives takes, the folder's name without its path.
    return templateText.replace ("{filename}", sourceFile.getFileNameWithoutExtension())
        .replace ("{filename_full}", sourceFile.getFileName())
        .replace ("{filepath}", sourceFile.getFullPathName())
        .replace ("{directory}", sourceFile.getParentDirectory().getFileName())
        .replace ("{date}", now.formatted ("%Y-%m-%d"))
        .replace ("{time}", now.formatted ("%H:%M:%S"))
        .replace ("{datetime}", now.formatted ("%Y-%m-%d %H:%M:%S"))
        .replace ("{timestamp}", juce::String (now.toMilliseconds()))
        .replace ("{format}", outputFormatName (settings))
        .replace ("{processor}", getAppDisplayName())
        .replace ("{version}", "1.0");
}

juce::StringPairArray MetadataPreservationUtility::parseMetadataTemplate (const juce::String& text)
{
    juce::StringPairArray pairs;
    // All line endings become "\n" first, so templates written on any platform split alike.
    const auto normalised = text.replace ("\r\n", "\n").replace ("\r", "\n");

    for (const auto& rawLine : juce::StringArray::fromTokens (normalised, "\n", {}))
    {
        const auto line = rawLine.trim();
        if (line.isEmpty() || line.startsWithChar ('#'))
            continue;

        // The first equals sign divides the line, so "a=b=c" gives key a with value b=c. A result
        // of -1 means there is no sign and 0 that there is no key; both skip the line.
        const int equals = line.indexOfChar ('=');
        if (equals <= 0)
            continue;

        const auto key = line.substring (0, equals).trim();
        const auto value = line.substring (equals + 1).trim();
        // Pairs with an empty side are ignored, so a template cannot blank a key. A key given
        // twice keeps its last value.
        if (key.isNotEmpty() && value.isNotEmpty())
            pairs.set (key, value);
    }
    return pairs;
}

juce::StringPairArray MetadataPreservationUtility::processCustomMetadata (const juce::String& templateText,
                                                                          const juce::File& sourceFile,
                                                                          const Settings& settings)
{
    if (templateText.isEmpty())
        return {};
    // Tokens are replaced before the text is split into pairs, so they work in keys as well as in
    // values.
    return parseMetadataTemplate (replaceTokens (templateText, sourceFile, settings));
}

juce::StringPairArray MetadataPreservationUtility::extractSourceMetadata (const juce::File& file)
{
    return metadata_detail::extractSourceMetadata (file, LumoraFormatManager::shared());
}

juce::StringPairArray MetadataPreservationUtility::collectMetadataForWriter (const juce::File& sourceFile,
                                                                             const Settings& settings,
                                                                             bool includeSourceMetadata)
{
    juce::StringPairArray set;
    // These two defaults come first so that a source file's own software name and creation date
    // can overwrite them.
    set.set (kLegacyEmbeddedMetadataKey, kSoftwareName);
    set.set ("ICRD", juce::Time::getCurrentTime().formatted ("%Y-%m-%d"));

    if (includeSourceMetadata && sourceFile.existsAsFile())
        setAll (set, extractSourceMetadata (sourceFile));

    if (settings.addProcessingInfo)
        setAll (set, generateProcessingMetadata (settings));

    if (settings.customMetadata.isNotEmpty())
        setAll (set, processCustomMetadata (settings.customMetadata, sourceFile, settings));

    // The clean-up follows the last merge because a template could bring this key back, and the
    // encoding comes last so that it works on the final set.
    set.remove (juce::StringRef (kReaderSourceKey));
    // No single file stands behind the merged counts, so -1 turns off the size test and only the
    // range from 0 to the maximum is checked.
    dropImplausibleCountedMetadata (set, -1); // a template's counts reach the writer too
    applyLUMXEncoding (set);
    return set;
}

bool MetadataPreservationUtility::writeMetadataToFile (const juce::File& file, const juce::StringPairArray& metadata)
{
    return writeMetadataToFile (file, metadata, LumoraFormatManager::shared());
}

// Everything that can fail before the temporary file is created simply returns; after that point
// each failure must abandon the descriptor and the temporary together. The source file is only
// read until the final commit.
bool MetadataPreservationUtility::writeMetadataToFile (const juce::File& file, const juce::StringPairArray& metadata,
                                                       juce::AudioFormatManager& formats)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile() || metadata.size() == 0)
        return false;

    const auto temporary = atomicfile::temporarySiblingFor (file);

    auto reader = metadata_detail::openReader (file, formats, nullptr);
    if (reader == nullptr)
        return false;

    juce::AudioFormat* writeFormat = nullptr;
    // The writer is chosen by extension, whichever format managed to read the file. Lower case
    // lets "TAKE.WAV" match the ".wav" that the format lists.
    const auto extension = file.getFileExtension().toLowerCase();
    for (int i = 0; i < formats.getNumKnownFormats() && writeFormat == nullptr; ++i)
        if (auto* format = formats.getKnownFormat (i); format != nullptr && format->getFileExtensions().contains (extension))
            writeFormat = format;
    if (writeFormat == nullptr)
        return false;

    // The caller's set is const, so the clean-up and encoding work on a copy.
    juce::StringPairArray copy (metadata);
    copy.remove (juce::StringRef (kReaderSourceKey));
    dropImplausibleCountedMetadata (copy, -1); // the writer sizes its chunks from the counts
    applyLUMXEncoding (copy);

    // The temporary starts with the permissions of the file it will replace, so a rewrite does not
    // change who may read it.
    const int fd = atomicfile::createExclusive (temporary, permissionBitsOf (file));
    if (fd < 0)
        return false;

    // The ISRC clean-up and the block move both work on a map, so the pairs pass through one and
    // are turned back into a set for the writer.
    std::unordered_map<juce::String, juce::String> writerMap;
    for (int i = 0; i < copy.size(); ++i)
        writerMap[copy.getAllKeys()[i]] = copy.getAllValues()[i];
    LumoraUtils::detail::sanitizeIsrcFields (writerMap);

    // The WAV writer knows a fixed list of INFO ids: the block goes out under the id
    // that follows "ISFT" in that list and is relabelled "LUMX" in place afterwards.
    const bool isWav = dynamic_cast<juce::WavAudioFormat*> (writeFormat) != nullptr;
    const bool blockMoved = isWav && riff::moveEmbeddedBlockToWriterSlot (writerMap);

    juce::StringPairArray writerPairs;
    for (const auto& [key, value] : writerMap)
        writerPairs.set (key, value);

    // The flag is shared because the writer destroys the stream, yet the result must still be
    // readable after that.
    auto failed = std::make_shared<std::atomic<bool>> (false);
    auto* stream = new atomicfile::DescriptorOutputStream (fd, failed, 16384);
    // Sample rate, channel count and bit depth are taken from the reader, so the new file keeps
    // the layout of the old one.
    std::unique_ptr<juce::AudioFormatWriter> writer (writeFormat->createWriterFor (
        stream, reader->sampleRate, (unsigned int) reader->numChannels, (int) reader->bitsPerSample, writerPairs, 0));
    if (writer == nullptr)
    {
        // A writer that was created owns the stream, but when creation fails ownership stays here,
        // so it is deleted by hand before the descriptor is given up.
        delete stream;
        atomicfile::abandon (fd, temporary);
        return false;
    }

    const int numChannels = (int) reader->numChannels;
    juce::AudioBuffer<float> buffer (juce::jmax (1, numChannels), kCopyBlockSamples);
    bool copied = true;
    for (juce::int64 pos = 0; pos < reader->lengthInSamples && copied;)
    {
        // The last block is cut to what remains: 20000 samples are copied as 8192, 8192 and 3616.
        // The minimum is taken in 64 bits, so long files do not overflow before the cast to int.
        const auto n = (int) juce::jmin ((juce::int64) kCopyBlockSamples, reader->lengthInSamples - pos);
        copied = reader->read (buffer.getArrayOfWritePointers(), numChannels, pos, n)
                 && writer->writeFromFloatArrays (buffer.getArrayOfReadPointers(), numChannels, n);
        pos += n;
    }

    // Destroying the writer flushes its stream and completes the file header. This must come
    // before the failure flag is read, since those last writes can fail too, and before the
    // relabelling, which edits the finished bytes.
    writer.reset();
    reader.reset();

    if (! copied || failed->load())
    {
        atomicfile::abandon (fd, temporary);
        return false;
    }

    // The descriptor is still open after the writer is gone, and the relabelling happens on the
    // temporary, so a failure here leaves the original file as it was.
    if (blockMoved && ! riff::relabelWriterSlotAsEmbeddedBlock (fd))
    {
        atomicfile::abandon (fd, temporary);
        return false;
    }

    return atomicfile::commitReplacement (fd, temporary, file);
}

// The file's own pairs are read first and the new ones laid over them, so a new value wins on a
// shared key and the rest survive. The block is decoded by the read and encoded again by the
// write.
bool MetadataPreservationUtility::appendMetadataToFile (const juce::File& file, const juce::StringPairArray& metadata)
{
    if (metadata.size() == 0)
        return true;

    auto merged = extractSourceMetadata (file);
    setAll (merged, metadata);
    return writeMetadataToFile (file, merged);
}
} // namespace lumora
