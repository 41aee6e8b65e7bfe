/*
 * Measures peak, RMS and a loudness estimate over the start of an audio file, then carries those
 * numbers in a small JSON file beside the output and, for WAV files, in embedded tags. The
 * measuring step hands a SidecarLoudness to the writer, which builds the text and replaces the
 * JSON file in one call. The reader finds the same file through the same path rule and returns a
 * value only when each check passes. The functions share no mutable state, so they depend on each
 * other only through the file name rule and the property names.
 */
#include "lumora_core/utils/MetadataPreservationUtility.h"

#include "lumora_core/utils/AtomicFileReplace.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/LumoraJson.h"
#include "lumora_core/utils/MetadataPreservationUtility_Internal.h"

#include <cmath>

namespace lumora
{
namespace
{
constexpr int kAnalysisBlockSamples = 8192;
constexpr double kAnalysisSeconds = 30.0;
// Upper limit of 1 MiB, checked before the file is loaded, so an oversized sidecar is never read
// into memory.
constexpr juce::int64 kMaxSidecarBytes = 1048576;

// A var converts strings and booleans to numbers silently, so the type is tested first; "0.5" in
// quotes or true is refused.
bool isJsonNumber (const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}
} // namespace

// Failures don't reach the caller as errors: an unopenable file, an empty one or an exception
// gives the default SidecarLoudness.
MetadataPreservationUtility::SidecarLoudness MetadataPreservationUtility::analyzeRenderedFileLoudness (const juce::File& file)
{
    // Declared outside the try block so that the catch handler can return it too.
    const SidecarLoudness start;
    try
    {
        auto reader = metadata_detail::openReader (file, LumoraFormatManager::shared(), nullptr);
        if (reader == nullptr)
            return start;

        // The limit is in frames per channel: at 48000 Hz it is 1,440,000, and a shorter file is
        // measured whole.
        const auto limit = (juce::int64) (reader->sampleRate * kAnalysisSeconds);
        const auto length = juce::jmin (reader->lengthInSamples, limit);
        const int numChannels = (int) reader->numChannels;
        if (numChannels < 1 || length < 1)
            return start;

        juce::AudioBuffer<float> buffer (numChannels, kAnalysisBlockSamples);
        float peak = 0.0f;
        double sum = 0.0;
        juce::int64 count = 0;

        for (juce::int64 pos = 0; pos < length;)
        {
            // The last block is cut to what remains: 1,440,000 frames make 175 full blocks and one
            // of 6,400. Without this the sum would include samples past the limit.
            const auto n = (int) juce::jmin ((juce::int64) kAnalysisBlockSamples, length - pos);
            // A failed read ends the loop but keeps what was measured so far; count then covers
            // only the blocks that were read.
            if (! reader->read (buffer.getArrayOfWritePointers(), numChannels, pos, n))
                break;

            for (int ch = 0; ch < numChannels; ++ch)
            {
                const auto* samples = buffer.getReadPointer (ch);
                for (int i = 0; i < n; ++i)
                {
                    const float x = samples[i];
                    peak = juce::jmax (peak, std::abs (x));
                    // Summed in double, because adding over a million small squares in float would
                    // lose precision.
                    sum += (double) x * (double) x;
                }
            }
            // Counts samples over all channels, so the RMS is one average across the channels and
            // not a sum of them.
            count += (juce::int64) n * numChannels;
            pos += n;
        }

        SidecarLoudness result;
        result.peak = peak;
        if (count >= 1)
        {
            result.rms = (float) std::sqrt (sum / (double) count);
            // The loudness figure comes from the RMS alone: 0.1 gives -20 - 3 = -23. Silence skips
            // the logarithm, which would be minus infinity, and leaves lufs at its default; a NaN
            // RMS also lands in the else branch and becomes 0.
            if (result.rms > 0.0f)
                result.lufs = 20.0f * std::log10 (result.rms) - 3.0f;
            else
                result.rms = 0.0f;
        }
        return result;
    }
    catch (...)
    {
        return start;
    }
}

juce::File MetadataPreservationUtility::getSidecarPathFor (const juce::File& outputFile)
{
    const auto name = outputFile.getFileName();
    // Only the last extension is dropped: "mix.final.wav" becomes "mix.final.metadata.json".
    // Outputs that differ only in extension therefore share one sidecar.
    const int dot = name.lastIndexOfChar ('.');
    const auto stem = dot >= 0 ? name.substring (0, dot) : name;
    return outputFile.getSiblingFile (stem + ".metadata.json");
}

juce::String MetadataPreservationUtility::makeLoudnessSidecarText (const SidecarLoudness& loudness,
                                                                   const SidecarIdentity& identity,
                                                                   juce::int64 timestampMs)
{
    auto* object = new juce::DynamicObject();
    // The var takes a counted reference at once, so the object is released when root goes out of
    // scope.
    const juce::var root (object);
    object->setProperty ("version", 1);
    object->setProperty ("timestamp", timestampMs);
    object->setProperty ("peak", (double) loudness.peak);
    object->setProperty ("rms", (double) loudness.rms);
    object->setProperty ("lufs", (double) loudness.lufs);

    if (identity.parameterHash.isNotEmpty())
        object->setProperty ("parameterHash", identity.parameterHash);
    if (identity.presetName.isNotEmpty())
        object->setProperty ("presetName", identity.presetName);

    if (identity.customMetadata.size() > 0)
    {
        auto* custom = new juce::DynamicObject();
        const juce::var customVar (custom);
        // Empty keys are skipped because a property name must be a non-empty identifier.
        for (int i = 0; i < identity.customMetadata.size(); ++i)
            if (identity.customMetadata.getAllKeys()[i].isNotEmpty())
                custom->setProperty (identity.customMetadata.getAllKeys()[i], identity.customMetadata.getAllValues()[i]);
        object->setProperty ("customMetadata", customVar);
    }

    return juce::JSON::toString (root, true, 15);
}

bool MetadataPreservationUtility::writeLoudnessSidecar (const juce::File& outputFile, const SidecarLoudness& loudness,
                                                        const SidecarIdentity& identity)
{
    if (outputFile.getFullPathName().isEmpty())
        return false;

    const auto text = makeLoudnessSidecarText (loudness, identity, juce::Time::currentTimeMillis());
    const auto target = getSidecarPathFor (outputFile);
    // The length is in UTF-8 bytes, not characters; a preset name with accents has more bytes than
    // characters and would otherwise be cut short.
    return atomicfile::replaceFileContent (target, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

std::optional<MetadataPreservationUtility::SidecarLoudness>
MetadataPreservationUtility::readLoudnessSidecar (const juce::File& outputFile)
{
    const auto source = getSidecarPathFor (outputFile);
    if (! source.existsAsFile() || source.getSize() > kMaxSidecarBytes)
        return std::nullopt;

    const auto text = source.loadFileAsString();
    if (text.isEmpty())
        return std::nullopt;

    juce::var root;
    if (! json::parseUntrusted (text, root) || ! root.isObject())
        return std::nullopt;

    auto* object = root.getDynamicObject();
    if (object == nullptr)
        return std::nullopt;

    const auto& props = object->getProperties();
    // A missing version counts as 0 and is refused. Versions up to 10 are accepted although the
    // writer above emits 1, so the three level properties must keep their meaning across that
    // range.
    const int version = props.contains ("version") ? (int) props["version"] : 0;
    if (version < 1 || version > 10)
        return std::nullopt;

    float levels[3] {};
    const char* const names[] = { "peak", "rms", "lufs" };
    for (int i = 0; i < 3; ++i)
    {
        // An absent property yields a void var, which fails the number test, so one missing level
        // rejects the whole sidecar.
        const auto& value = props[names[i]];
        if (! isJsonNumber (value))
            return std::nullopt;
        const auto level = (float) (double) value;
        // Tested after narrowing to float, so a double too large for a float is caught as
        // non-finite; the magnitude may be at most 100.
        if (! std::isfinite (level) || std::abs (level) > 100.0f)
            return std::nullopt;
        levels[i] = level;
    }

    // The order of names above must match the member order of SidecarLoudness, since the values
    // are passed by position.
    return SidecarLoudness { levels[0], levels[1], levels[2] };
}

bool MetadataPreservationUtility::embedLoudnessTagsIfWav (const juce::File& file, const SidecarLoudness& loudness,
                                                          const juce::String& presetName)
{
    // Other formats count as success, so a caller can run this on any output and treat false as a
    // real failure to tag.
    if (! file.getFileExtension().equalsIgnoreCase (".wav"))
        return true;

    juce::StringPairArray pairs;
    pairs.set ("LUMORA_PEAK_LINEAR", juce::String (loudness.peak, 6));
    pairs.set ("LUMORA_RMS_LINEAR", juce::String (loudness.rms, 6));
    pairs.set ("LUMORA_LUFS", juce::String (loudness.lufs, 4));
    if (presetName.isNotEmpty())
        pairs.set ("LUMORA_PRESET", presetName);
    pairs.set ("LUMORA_METADATA_VERSION", "1");
    return appendMetadataToFile (file, pairs);
}
} // namespace lumora
