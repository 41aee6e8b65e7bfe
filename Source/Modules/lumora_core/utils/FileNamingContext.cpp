/*
 * Prepares the per-file values that template substitution looks up first. The constructor seeds
 * the source folder, and populateMetadataTokens then turns render properties and file dates into
 * text entries. Whatever was put in the map earlier keeps priority, because later values are added
 * and do not overwrite.
 */
#include "lumora_core/utils/FileNamingContext.h"

#include <cmath>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

FileNamingContext::FileNamingContext (const juce::File& file, const juce::String& nodeName)
    : sourceFile (file),
      outputNodeName (nodeName),
      sourceDirectory (file.getParentDirectory())
{
    contextTokens["source"] = sourceDirectory.getFullPathName();
}

namespace LumoraUtils
{
namespace
{
int toInt32TowardZero (double value)
{
    // Converting a double outside the int range is undefined behaviour, so NaN, infinities and
    // oversized values are settled before the cast; 44100.9 gives 44100.
    if (! std::isfinite (value))
        return 0;
    if (value >= (double) std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (value <= (double) std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return (int) value;
}

juce::String channelLabel (int channels)
{
    if (channels == 1)
        return "mono";
    if (channels == 2)
        return "stereo";
    if (channels < 1)
        return "unknown";
    return juce::String (channels) + "ch";
}

juce::String durationLabel (double seconds)
{
    // Written as a negated comparison so that NaN, for which seconds > 0.0 is false, also ends
    // here.
    if (! (seconds > 0.0) || ! std::isfinite (seconds))
        return "00-00";

    // Far beyond any real length; keeps the arithmetic in range.
    const double limited = std::min (seconds, 1.0e15);
    const auto whole = (long long) std::llround (limited);
    // Minutes are not carried into hours, and the rounding comes before the split: 59.6 gives
    // "01-00" and 3725 gives "62-05".
    return juce::String::formatted ("%02lld-%02lld", whole / 60, whole % 60);
}

void addIfAbsent (FileNamingContext& context, const juce::String& name, const juce::String& value)
{
    context.contextTokens.try_emplace (name, value);
}
} // namespace

juce::Time getFileCreationTime (const juce::File& file)
{
    struct statx info {};
    // statx can succeed on a file system that keeps no creation time, so the returned mask has to
    // be checked as well.
    if (statx (AT_FDCWD, file.getFullPathName().toRawUTF8(), 0, STATX_BTIME, &info) == 0
        && (info.stx_mask & STATX_BTIME) != 0)
    {
        return juce::Time ((juce::int64) info.stx_btime.tv_sec * 1000 + info.stx_btime.tv_nsec / 1000000);
    }
    return file.getLastModificationTime();
}

void populateMetadataTokens (FileNamingContext& context, const juce::File& sourceFile,
                             const LumoraNodes::RenderedFileProperties& properties)
{
    addIfAbsent (context, "sample_rate", juce::String (toInt32TowardZero (properties.sampleRate)));
    addIfAbsent (context, "bit_depth", juce::String (properties.bitDepth));
    addIfAbsent (context, "channels", channelLabel (properties.numChannels));
    addIfAbsent (context, "channel_count", properties.numChannels >= 1 ? juce::String (properties.numChannels) : juce::String());
    addIfAbsent (context, "duration", durationLabel (properties.durationSeconds));

    if (sourceFile.getFullPathName().isNotEmpty() && sourceFile.exists() && ! sourceFile.isDirectory())
    {
        const auto modified = sourceFile.getLastModificationTime().formatted ("%Y-%m-%d");
        const auto created = getFileCreationTime (sourceFile).formatted ("%Y-%m-%d");
        const auto parent = sourceFile.getParentDirectory().getFileName();

        addIfAbsent (context, "source_file_modified", modified);
        addIfAbsent (context, "source_file_created", created);
        addIfAbsent (context, "source_parent_folder", parent);
        addIfAbsent (context, "file_modified", modified);
        addIfAbsent (context, "file_created", created);
        addIfAbsent (context, "parent_folder", parent);
    }

    // Stored blank; resolveAndSanitizeToken treats a blank context value as not found and goes on
    // to the other kinds of token.
    addIfAbsent (context, "file_size", {});
}
} // namespace LumoraUtils
