/*
 * Converts render settings to and from a "RenderSettings" tree, applies text overrides to them one
 * key at a time, and works out the sample rate, bit depth, channel count and duration of a
 * rendered file. Saving and loading share the word tables, which tie option numbers to stored
 * words. Loading reads the current rate and depth first, because the remembered explicit choices
 * are derived from them. Resolving opens the source file for its properties, then lets explicit
 * options replace them.
 */
#include "lumora_core/Models/LumoraNodes/RenderSettings.h"

#include "lumora_core/utils/LumoraFormatManager.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace LumoraNodes
{
namespace
{
// A word's position is its option number, since parsing casts the loop index straight to the
// option type. Reordering a table without its enumeration would load a stored word as a different
// option.
const char* const sampleRateWords[] = { "same", "22050", "44100", "48000", "88200", "96000", "192000" };
const char* const bitDepthWords[] = { "same", "16", "24", "32float" };
const char* const fileFormatWords[] = { "wav", "aiff", "flac", "ogg", "mp3" };
const char* const normalizationWords[] = { "none", "peak", "rms", "lufs" };

juce::String sampleRateWord (int option)
{
    return (option >= 1 && option <= 6) ? juce::String (sampleRateWords[option]) : juce::String ("same");
}

juce::String bitDepthWord (int option)
{
    return (option >= 1 && option <= 3) ? juce::String (bitDepthWords[option]) : juce::String ("same");
}

RenderSettings::SampleRateOption parseSampleRate (const juce::String& text)
{
    // Index 0 is "same", which the final return also gives for unknown and empty text. The match
    // is exact: "48000" gives option 3, "48000 Hz" gives "same".
    for (int i = 1; i <= 6; ++i)
        if (text == sampleRateWords[i])
            return static_cast<RenderSettings::SampleRateOption> (i);

    return RenderSettings::SampleRateSame;
}

RenderSettings::BitDepthOption parseBitDepth (const juce::String& text)
{
    for (int i = 1; i <= 3; ++i)
        if (text == bitDepthWords[i])
            return static_cast<RenderSettings::BitDepthOption> (i);

    return RenderSettings::BitDepthSame;
}

bool truthOf (const juce::ValueTree& tree, const juce::Identifier& key, bool fallback)
{
    // Tells a missing key from a stored false; without the check an absent property would read as
    // false and the fallback would be lost.
    return tree.hasProperty (key) ? static_cast<bool> (tree.getProperty (key)) : fallback;
}

/** Restores a remembered explicit choice. Older trees lack the keys, so the
    memory is derived from the current choice; an explicit current choice always
    wins over a stored one the tree says was never set. */
template <typename Option, typename Parse>
void restoreLastExplicit (const juce::ValueTree& tree, const juce::Identifier& hasKey, const juce::Identifier& valueKey,
                          Option current, Option same, Option fallback, Parse parse, bool& hasLast, Option& last)
{
    hasLast = truthOf (tree, hasKey, current != same);
    if (tree.hasProperty (valueKey))
    {
        // A stored value stands even when it differs from the current choice: with the flag true,
        // stored "96000" and current 48000, 96000 stays remembered.
        last = parse (tree.getProperty (valueKey).toString());
        if (! hasLast && current != same)
        {
            hasLast = true;
            last = current;
        }
    }
    else if (hasLast)
    {
        // The flag holds but no value was stored. In a tree with only the current choice, 48000 is
        // remembered as 48000; a current "same" gives nothing to go by, so the fallback is used.
        last = current != same ? current : fallback;
    }
    else
    {
        // Gives the memory a defined value even when nothing is remembered, so the one held before
        // loading does not linger.
        last = fallback;
        if (current != same)
        {
            hasLast = true;
            last = current;
        }
    }
}
} // namespace

double RenderSettings::sampleRateForOption (int option) noexcept
{
    // 0.0 means no explicit rate; resolveOutputProperties then uses the source's rate.
    static constexpr double rates[] = { 0.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };
    return (option >= 1 && option <= 6) ? rates[option] : 0.0;
}

int RenderSettings::bitsForOption (int option) noexcept
{
    // Options 1, 2 and 3 give 16, 24 and 32 bits (8 * 2 + 8 = 24); 0 leaves the depth to the
    // source.
    return (option >= 1 && option <= 3) ? 8 * option + 8 : 0;
}

juce::String RenderSettings::fileFormatWord (int format)
{
    // An unknown format becomes an empty word, which matches nothing in fromValueTree and so keeps
    // the format held there.
    return (format >= 0 && format <= 4) ? juce::String (fileFormatWords[format]) : juce::String();
}

juce::ValueTree RenderSettings::toValueTree() const
{
    juce::ValueTree tree ("RenderSettings");

    tree.setProperty ("sampleRate", sampleRateWord (sampleRate), nullptr);
    tree.setProperty ("bitDepth", bitDepthWord (bitDepth), nullptr);
    tree.setProperty ("fileFormat", fileFormatWord (fileFormat), nullptr);
    tree.setProperty ("preserveOriginalFormat", preserveOriginalFormat, nullptr);
    tree.setProperty ("hasLastExplicitSampleRate", hasLastExplicitSampleRate, nullptr);
    // The value is written only when its flag is set. When both are off, restoreLastExplicit puts
    // its fallback in place on loading.
    if (hasLastExplicitSampleRate)
        tree.setProperty ("lastExplicitSampleRate", sampleRateWord (lastExplicitSampleRate), nullptr);
    tree.setProperty ("hasLastExplicitBitDepth", hasLastExplicitBitDepth, nullptr);
    if (hasLastExplicitBitDepth)
        tree.setProperty ("lastExplicitBitDepth", bitDepthWord (lastExplicitBitDepth), nullptr);
    tree.setProperty ("lastExplicitDitheringState", lastExplicitDitheringState, nullptr);
    tree.setProperty ("enableDithering", enableDithering, nullptr);

    const auto normalization = static_cast<int> (normalizationType);
    tree.setProperty ("normalizationType",
                      (normalization >= 0 && normalization <= 3) ? juce::String (normalizationWords[normalization]) : juce::String(),
                      nullptr);
    tree.setProperty ("targetLoudness", static_cast<double> (targetLoudness), nullptr);
    tree.setProperty ("pathTemplate", pathTemplate, nullptr);
    tree.setProperty ("filenameTemplate", filenameTemplate, nullptr);
    tree.setProperty ("overwriteSource", overwriteSource, nullptr);
    tree.setProperty ("regexPattern", regexPattern, nullptr);
    tree.setProperty ("regexReplacement", regexReplacement, nullptr);
    tree.setProperty ("useRegex", useRegex, nullptr);
    tree.setProperty ("customMetadata", customMetadata, nullptr);
    tree.setProperty ("preserveSourceMetadata", preserveSourceMetadata, nullptr);
    tree.setProperty ("addProcessingInfo", addProcessingInfo, nullptr);
    tree.setProperty ("writeMetadataFiles", writeMetadataFiles, nullptr);
    tree.setProperty ("preserveSpaces", preserveSpaces, nullptr);
    tree.setProperty ("enableTailRendering", enableTailRendering, nullptr);
    tree.setProperty ("tailLengthSeconds", tailLengthSeconds, nullptr);

    // ChannelsGraph and unlisted values are written as "graph", which channelCountFromString maps
    // back through its final return.
    juce::String channelWord ("graph");
    if (channelCount == ChannelsSame)
        channelWord = "same";
    else if (channelCount == ChannelsMono)
        channelWord = "mono";
    else if (channelCount == ChannelsStereo)
        channelWord = "stereo";
    tree.setProperty ("channelCount", channelWord, nullptr);

    return tree;
}

void RenderSettings::fromValueTree (const juce::ValueTree& tree)
{
    // An unsuitable tree leaves the settings untouched. Past this point a missing key may reset
    // its field to a default, but the file format and normalization type keep their present
    // values.
    if (! tree.isValid() || ! tree.hasType ("RenderSettings"))
        return;

    // A missing property gives empty text, which parses to "same". Both fields must be set before
    // restoreLastExplicit takes them as the current choices.
    sampleRate = parseSampleRate (tree.getProperty ("sampleRate").toString());
    bitDepth = parseBitDepth (tree.getProperty ("bitDepth").toString());

    if (tree.hasProperty ("fileFormat"))
    {
        const auto word = tree.getProperty ("fileFormat").toString();

        // These two words have no entry in the table and load as WAV; other unknown words keep the
        // present format.
        if (word == "aac" || word == "m4a")
            fileFormat = WAV;
        else
            for (int i = 0; i <= 4; ++i)
                if (word == fileFormatWords[i])
                    fileFormat = static_cast<FileFormat> (i);
    }

    preserveOriginalFormat = truthOf (tree, "preserveOriginalFormat", false);

    // The last explicit sample rate and bit depth.
    restoreLastExplicit (tree, "hasLastExplicitSampleRate", "lastExplicitSampleRate", sampleRate, SampleRateSame,
                         SampleRate44100, parseSampleRate, hasLastExplicitSampleRate, lastExplicitSampleRate);
    restoreLastExplicit (tree, "hasLastExplicitBitDepth", "lastExplicitBitDepth", bitDepth, BitDepthSame,
                         BitDepth24, parseBitDepth, hasLastExplicitBitDepth, lastExplicitBitDepth);

    // Without its own key the memory follows enableDithering and, failing that too, becomes true,
    // although enableDithering itself defaults to false.
    if (tree.hasProperty ("lastExplicitDitheringState"))
        lastExplicitDitheringState = static_cast<double> (tree.getProperty ("lastExplicitDitheringState")) != 0.0;
    else
        lastExplicitDitheringState = truthOf (tree, "enableDithering", true);

    enableDithering = truthOf (tree, "enableDithering", false);

    if (tree.hasProperty ("normalizationType"))
    {
        const auto& value = tree.getProperty ("normalizationType");

        if (value.isInt() || value.isInt64())
        {
            // A number outside the enumeration keeps the previous type.
            const auto number = static_cast<juce::int64> (value);
            // The test runs on 64 bits, because narrowing to 32 bits first could turn 4294967297
            // into a valid 1.
            if (number >= 0 && number <= 3)
                normalizationType = static_cast<NormalizationType> (number);
        }
        else
        {
            const auto word = value.toString().toLowerCase();
            for (int i = 0; i <= 3; ++i)
                if (word == normalizationWords[i])
                    normalizationType = static_cast<NormalizationType> (i);
        }
    }

    // A missing loudness reads as 0 and missing templates as empty text, replacing what was set
    // before.
    targetLoudness = static_cast<float> (static_cast<double> (tree.getProperty ("targetLoudness")));
    pathTemplate = tree.getProperty ("pathTemplate").toString();
    filenameTemplate = tree.getProperty ("filenameTemplate").toString();
    overwriteSource = truthOf (tree, "overwriteSource", false);
    regexPattern = tree.getProperty ("regexPattern").toString();
    regexReplacement = tree.getProperty ("regexReplacement").toString();

    // Without the flag, the pattern decides: "take_(\d+)" holds special characters and turns regex
    // on, "take_01" does not. A dot is not in the set, so "v1.2" counts as plain text.
    if (tree.hasProperty ("useRegex"))
        useRegex = static_cast<bool> (tree.getProperty ("useRegex"));
    else
        useRegex = regexPattern.isNotEmpty() && regexPattern.containsAnyOf ("\\[](){}+*?^$|");

    customMetadata = tree.getProperty ("customMetadata", juce::String()).toString();
    preserveSourceMetadata = truthOf (tree, "preserveSourceMetadata", true);
    addProcessingInfo = truthOf (tree, "addProcessingInfo", true);
    writeMetadataFiles = truthOf (tree, "writeMetadataFiles", false);
    preserveSpaces = truthOf (tree, "preserveSpaces", false);
    enableTailRendering = truthOf (tree, "enableTailRendering", false);

    const auto tail = static_cast<double> (tree.getProperty ("tailLengthSeconds", 5.0));
    // NaN is tested first, since it compares false with both limits and would pass through jlimit
    // unchanged. A negative length becomes 0, and a missing one is 5 seconds.
    tailLengthSeconds = std::isnan (tail) ? 0.0 : juce::jlimit (0.0, maximumTailSeconds, tail);

    channelCount = tree.hasProperty ("channelCount")
                       ? channelCountFromString (tree.getProperty ("channelCount").toString())
                       : ChannelsGraph;
}

RenderSettings::ChannelCountOption RenderSettings::channelCountFromString (const juce::String& text)
{
    const auto word = text.toLowerCase().trim();

    if (word == "mono")
        return ChannelsMono;
    if (word == "stereo")
        return ChannelsStereo;
    if (word == "same")
        return ChannelsSame;

    // Reached by "graph" itself as well as by empty and unknown text.
    return ChannelsGraph;
}

RenderedFileProperties RenderSettings::resolveOutputProperties (const juce::File& sourceFile, int graphChannelCount) const
{
    // These values stand when the file is missing or no format can open it: the graph's own
    // channel count and no source duration.
    double sourceRate = 44100.0;
    int sourceBits = 16;
    int sourceChannels = graphChannelCount;
    double sourceDuration = 0.0;

    if (sourceFile.existsAsFile())
    {
        auto& formats = lumora::LumoraFormatManager::shared();

        // The first format that both claims the file and creates a reader wins; one that fails at
        // either step is skipped and the next is tried.
        for (int i = 0; i < formats.getNumKnownFormats(); ++i)
        {
            auto* format = formats.getKnownFormat (i);
            if (format == nullptr || ! format->canHandleFile (sourceFile))
                continue;

            auto stream = sourceFile.createInputStream();
            if (stream == nullptr)
                continue;

            // Passing false leaves the stream with us when opening fails. With true the format
            // would delete it and the unique_ptr would delete it again.
            std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (stream.get(), false));
            if (reader == nullptr)
                continue; // the stream is still ours and goes with it

            stream.release(); // the reader owns it now

            // Guards the division: 441000 samples at 44100 Hz give 10 seconds, while a rate of 0
            // has no usable duration.
            if (reader->sampleRate > 0.0)
            {
                sourceRate = reader->sampleRate;
                sourceDuration = static_cast<double> (reader->lengthInSamples) / reader->sampleRate;
            }
            else
            {
                sourceRate = 44100.0;
                sourceDuration = 0.0;
            }

            sourceBits = reader->bitsPerSample > 0 ? static_cast<int> (reader->bitsPerSample) : 16;
            sourceChannels = reader->numChannels > 0 ? static_cast<int> (reader->numChannels) : graphChannelCount;
            break;
        }
    }

    RenderedFileProperties result;

    // Preserving ignores the rate and depth options, but the channel option below still applies.
    // Otherwise an explicit option wins: for a 44100 Hz source, option 48000 gives 48000 and
    // "same" gives 44100.
    if (preserveOriginalFormat)
    {
        result.sampleRate = sourceRate;
        result.bitDepth = sourceBits >= 1 ? sourceBits : (bitsForOption (bitDepth) > 0 ? bitsForOption (bitDepth) : 16);
    }
    else
    {
        const auto optionRate = sampleRateForOption (sampleRate);
        result.sampleRate = optionRate > 0.0 ? optionRate : sourceRate;

        const auto optionBits = bitsForOption (bitDepth);
        result.bitDepth = optionBits > 0 ? optionBits : sourceBits;
    }

    switch (channelCount)
    {
        case ChannelsSame:   result.numChannels = sourceChannels; break;
        case ChannelsMono:   result.numChannels = 1; break;
        case ChannelsStereo: result.numChannels = 2; break;
        case ChannelsGraph:
        default:             result.numChannels = graphChannelCount; break;
    }

    // Counted in seconds of the source, so a different output rate does not alter it: a 10 second
    // source with a 5 second tail gives 15.
    result.durationSeconds = sourceDuration + (enableTailRendering ? tailLengthSeconds : 0.0);
    return result;
}

juce::String RenderSettings::applyPreserveOriginalFormat (const juce::String& formatWord,
                                                          bool preserveOriginal,
                                                          const juce::File& sourceFile)
{
    if (! preserveOriginal || ! sourceFile.existsAsFile())
        return formatWord;

    // Brings the extension into the form of the table's words, so "Song.FLAC" compares as "flac".
    const auto extension = sourceFile.getFileExtension().trimCharactersAtStart (".").toLowerCase();

    for (const auto* word : fileFormatWords)
        if (extension == word)
            return extension;

    // An extension outside the table, such as "m4a", leaves the requested format in force.
    return formatWord;
}

bool RenderSettings::operator== (const RenderSettings& other) const
{
    // Floating-point fields are compared exactly, so a NaN in one makes even a copy unequal. A new
    // field must be added here too, or a change in it goes unnoticed.
    return sampleRate == other.sampleRate && bitDepth == other.bitDepth && fileFormat == other.fileFormat
        && preserveOriginalFormat == other.preserveOriginalFormat
        && hasLastExplicitSampleRate == other.hasLastExplicitSampleRate
        && hasLastExplicitBitDepth == other.hasLastExplicitBitDepth
        && lastExplicitSampleRate == other.lastExplicitSampleRate
        && lastExplicitBitDepth == other.lastExplicitBitDepth
        && lastExplicitDitheringState == other.lastExplicitDitheringState
        && enableDithering == other.enableDithering && ditherSeed == other.ditherSeed
        && normalizationType == other.normalizationType
        && std::equal_to<> {} (targetLoudness, other.targetLoudness)
        && std::equal_to<> {} (tailLengthSeconds, other.tailLengthSeconds)
        && enableTailRendering == other.enableTailRendering && pathTemplate == other.pathTemplate
        && filenameTemplate == other.filenameTemplate && overwriteSource == other.overwriteSource
        && regexPattern == other.regexPattern && regexReplacement == other.regexReplacement
        && useRegex == other.useRegex && customMetadata == other.customMetadata
        && preserveSourceMetadata == other.preserveSourceMetadata
        && addProcessingInfo == other.addProcessingInfo && writeMetadataFiles == other.writeMetadataFiles
        && preserveSpaces == other.preserveSpaces && channelCount == other.channelCount
        && std::equal_to<> {} (quality, other.quality) && mp3Bitrate == other.mp3Bitrate
        && hasMp3Bitrate == other.hasMp3Bitrate;
}
} // namespace LumoraNodes

namespace HeadlessBatchInternal
{
namespace
{
// Expects lower-case text. A word in neither this list nor isFalseWord's makes the callers leave
// the setting alone.
bool isTrueWord (const juce::String& lower)
{
    return lower == "true" || lower == "yes" || lower == "on" || lower == "1";
}

bool isFalseWord (const juce::String& lower)
{
    return lower == "false" || lower == "no" || lower == "off" || lower == "0";
}

/** The leading decimal integer of the text (an optional sign, then digits),
    saturated to the 64-bit range; 0 when there are no digits. */
juce::int64 leadingInteger (const juce::String& text)
{
    auto p = text.getCharPointer();
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = (*p == '-');
        ++p;
    }
    juce::int64 result = 0;
    bool saturated = false;
    // Stops at the first character that is not a digit, so "320k" gives 320 and "44.1" gives 44.
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        const auto digit = (juce::int64) (*p - '0');
        // Tested before multiplying, so result * 10 + digit cannot overflow. After
        // 922337203685477580 a 7 still fits and gives the maximum, while an 8 saturates.
        if (! saturated && result > (std::numeric_limits<juce::int64>::max() - digit) / 10)
            saturated = true;
        if (! saturated)
            result = result * 10 + digit;
    }
    if (saturated)
        return negative ? std::numeric_limits<juce::int64>::min() : std::numeric_limits<juce::int64>::max();
    return negative ? -result : result;
}
} // namespace

void applyOverrideToRenderSettings (LumoraNodes::RenderSettings& settings, const juce::String& rawKey,
                                    const juce::String& rawValue)
{
    using RS = LumoraNodes::RenderSettings;
    // Keys match whatever their case, and an unknown key changes nothing. The value keeps its own
    // case for templates and metadata; the lower-case copy serves the word comparisons.
    const auto key = rawKey.trim().toLowerCase();
    const auto value = rawValue.trim();
    const auto lower = value.toLowerCase();

    if (key == "output-format" || key == "format")
    {
        // An unknown word keeps the present format, unlike the rate and depth keys below, which
        // fall back to "same".
        for (int i = 0; i < 5; ++i)
            if (lower == LumoraNodes::fileFormatWords[i])
                settings.fileFormat = (RS::FileFormat) i;
    }
    else if (key == "output-quality")
    {
        settings.quality = juce::jlimit (0.0f, 1.0f, (float) value.getDoubleValue());
    }
    else if (key == "mp3-bitrate")
    {
        // Clamped while still 64 bits wide, since casting a larger number straight to int would
        // change its value.
        settings.mp3Bitrate = (int) juce::jlimit ((juce::int64) std::numeric_limits<int>::min(),
                                                  (juce::int64) std::numeric_limits<int>::max(), leadingInteger (value));
        settings.hasMp3Bitrate = true;
    }
    else if (key == "output-sample-rate" || key == "sample-rate")
    {
        // Reset first, so an unsupported rate ends as "same": "44100 Hz" selects 44100, but
        // "44.1k" reads as 44 and matches no option.
        settings.sampleRate = RS::SampleRateSame;
        if (lower != "same" && lower.isNotEmpty())
        {
            const auto rate = leadingInteger (value);
            for (int i = 1; i <= 6; ++i)
                if (rate == (juce::int64) RS::sampleRateForOption (i))
                    settings.sampleRate = (RS::SampleRateOption) i;
        }
    }
    else if (key == "output-bit-depth" || key == "bit-depth")
    {
        if (lower == "32float" || lower == "32f")
            settings.bitDepth = RS::BitDepth32Float;
        else if (lower == "same" || lower.isEmpty())
            settings.bitDepth = RS::BitDepthSame;
        else
        {
            // Only leading digits count, so "24-bit" selects 24 bits. A plain 32 means float, and
            // other numbers give "same".
            const auto bits = leadingInteger (lower);
            settings.bitDepth = bits == 32 ? RS::BitDepth32Float
                              : bits == 24 ? RS::BitDepth24
                              : bits == 16 ? RS::BitDepth16
                                           : RS::BitDepthSame;
        }
    }
    else if (key == "output-channels")
    {
        settings.channelCount = RS::channelCountFromString (value);
    }
    else if (key == "preserve-format" || key == "preserve-original-format")
    {
        // An empty value acts as a bare switch and turns preserving on. That also drops rate and
        // depth overrides applied earlier, and turning it off does not bring them back.
        if (lower.isEmpty() || isTrueWord (lower))
        {
            settings.preserveOriginalFormat = true;
            settings.sampleRate = RS::SampleRateSame;
            settings.bitDepth = RS::BitDepthSame;
        }
        else if (isFalseWord (lower))
        {
            settings.preserveOriginalFormat = false;
        }
    }
    else if (key == "normalization")
    {
        for (int i = 0; i < 4; ++i)
            if (lower == LumoraNodes::normalizationWords[i])
                settings.normalizationType = (LumoraNodes::NormalizationType) i;
    }
    else if (key == "target-loudness")
    {
        if (value.isNotEmpty())
            settings.targetLoudness = (float) value.getDoubleValue();
    }
    else if (key == "tail-length")
    {
        if (value.isNotEmpty())
        {
            const auto seconds = value.getDoubleValue();
            // Only a positive length counts, and it also enables the tail. "0" changes neither
            // field, so switching the tail off takes the "no-tail" key.
            if (seconds > 0.0)
            {
                settings.tailLengthSeconds = seconds;
                settings.enableTailRendering = true;
            }
        }
    }
    else if (key == "no-tail")
    {
        // The key is a negative, so the flag is inverted: "no-tail" with "no" enables the tail. A
        // positive "tail-length" applied later enables it again.
        if (lower.isEmpty() || isTrueWord (lower))
            settings.enableTailRendering = false;
        else if (isFalseWord (lower))
            settings.enableTailRendering = true;
    }
    else if (key == "output-path-template")
    {
        // An empty value clears this template, whereas the filename key below ignores one.
        settings.pathTemplate = value;
    }
    else if (key == "output-filename" || key == "output-filename-template")
    {
        if (value.isNotEmpty())
            settings.filenameTemplate = value;
    }
    else if (key == "dither-seed" || key == "output-dither-seed")
    {
        // Clamped to the unsigned 32-bit range: "-5" gives 0, and 4294967296 gives 4294967295
        // instead of wrapping to 0.
        settings.ditherSeed = (uint32_t) juce::jlimit ((juce::int64) 0, (juce::int64) 4294967295LL, leadingInteger (value));
    }
    else if (key == "custom-metadata" || key == "output-custom-metadata")
    {
        // Repeated keys add up instead of replacing: "a" and then "b" give two lines in that
        // order.
        if (value.isNotEmpty())
            settings.customMetadata = settings.customMetadata.isEmpty() ? value
                                                                        : settings.customMetadata + "\n" + value;
    }
}
} // namespace HeadlessBatchInternal
