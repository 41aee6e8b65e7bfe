/*
 * Decides before a render starts whether its source, length, memory, disk space and output format
 * are acceptable, and keeps a process-wide table of disk space claimed by renders. The two
 * validate methods run the single checks in order, return the first failure, and otherwise pass on
 * any warning. The streaming variant leaves out the memory ceiling and adds a stricter disk check
 * for temporary and preserved files. Separately, reserveDisk hands out a claim object whose
 * destruction gives the bytes back. The table is read and changed only under one mutex.
 */
#include "lumora_core/render/RenderPreflightValidator.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora
{
namespace
{
constexpr juce::int64 kInt64Max = std::numeric_limits<juce::int64>::max();

// Claimed bytes per volume key. Hold diskMutex() for as long as the returned reference or an
// iterator into it is in use.
std::map<juce::String, juce::int64>& diskReserved()
{
    static std::map<juce::String, juce::int64> s_diskReserved;
    return s_diskReserved;
}

std::mutex& diskMutex()
{
    static std::mutex s_diskMx;
    return s_diskMx;
}

/** A double as a default-formatted output stream writes it ("44.1", "48"). */
juce::String general (double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

juce::String gb (juce::int64 bytes) { return juce::String (static_cast<double> (bytes) / 1073741824.0, 1); }
juce::String mb (juce::int64 bytes) { return juce::String (bytes / 1048576); }

// Fills ok, error and warning by position, so the order of the fields in PreflightResult matters
// here.
PreflightResult failure (const juce::String& text) { return { false, text, {} }; }

// Returns 0 when the system cannot report its memory, which memoryCeilingForRam turns into its
// lowest ceiling rather than into no limit.
juce::int64 physicalMemoryBytes()
{
    const long pages = ::sysconf (_SC_PHYS_PAGES);
    const long pageSize = ::sysconf (_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<juce::int64> (pages) * static_cast<juce::int64> (pageSize);
}

// An outputChannels of 0 or less falls back to the processing count, so size estimates never see
// the unset value.
int chosenChannels (const PreflightParams& p) { return p.outputChannels > 0 ? p.outputChannels : p.processingChannels; }

// Size of the raw samples without any header. The depth is divided as an integer, so 24 bits count
// as 3 bytes and a depth below 8 makes the whole size 0.
juce::int64 pcmBytes (juce::int64 samples, int channels, int bitDepth)
{
    if (samples < 1 || channels < 1 || bitDepth / 8 < 1)
        return 0;
    return samples * channels * (bitDepth / 8);
}

/** The folder's label, or its full path when the label is empty (always on Linux). */
juce::String placeName (const juce::File& folder)
{
    const auto label = folder.getVolumeLabel();
    return label.isNotEmpty() ? label : folder.getFullPathName();
}

void mergeWarning (juce::String& into, const juce::String& more)
{
    if (more.isEmpty())
        return;
    if (into.isNotEmpty())
        into << "\n";
    into << more;
}
} // namespace

juce::int64 RenderPreflightValidator::freeBytesOf (const juce::File& folder)
{
    return folder.getBytesFreeOnVolume();
}

juce::String RenderPreflightValidator::formatDuration (double seconds)
{
    if (! std::isfinite (seconds) || seconds < 0.0)
        return "0s";
    // The clamp keeps the cast inside the 64-bit range for huge finite values. For example, 3725.9
    // is cut to 3725 and printed as "1h 2m 5s".
    const auto t = static_cast<juce::int64> (std::min (seconds, 9.0e18));
    const auto hours = t / 3600;
    const auto minutes = (t % 3600) / 60;
    const auto secs = t % 60;
    if (t >= 3600)
        return juce::String (hours) + "h " + juce::String (minutes) + "m " + juce::String (secs) + "s";
    if (t >= 60)
        return juce::String (minutes) + "m " + juce::String (secs) + "s";
    return juce::String (secs) + "s";
}

// Scales the raw PCM size by a fixed factor per format, and unknown formats keep the full size.
// Leading dots and letter case are ignored: one million stereo 16-bit samples are 4,000,000 bytes,
// so ".FLAC" gives about 2,800,000 and "mp3" about 800,000.
juce::int64 RenderPreflightValidator::estimateCompressedOutputFileSize (juce::int64 samples, int channels, int bitDepth,
                                                                        const juce::String& format)
{
    const auto pcm = pcmBytes (samples, channels, bitDepth);
    auto name = format;
    while (name.startsWithChar ('.'))
        name = name.substring (1);
    name = name.toLowerCase();
    if (name == "flac")
        return static_cast<juce::int64> (static_cast<double> (pcm) * 0.7);
    if (name == "mp3" || name == "ogg")
        return static_cast<juce::int64> (static_cast<double> (pcm) * 0.2);
    return pcm;
}

juce::int64 RenderPreflightValidator::memoryCeilingForRam (juce::int64 ramBytes)
{
    const auto ramMiB = ramBytes / 1048576;
    if (ramMiB < 1024)
        return 268435456LL;
    // Multiplying MiB by 262144 yields a quarter of the RAM in bytes: 8192 MiB allows 2 GiB, and
    // from 16384 MiB upwards the 4 GiB cap holds. At 1024 MiB the result equals the fixed 256 MiB
    // used below that, so the ceiling has no jump there.
    return std::min<juce::int64> (ramMiB * 262144, 4294967296LL);
}

// Hands out the counter itself, so callers do their own adding and subtracting. No check in this
// class reads it.
std::atomic<juce::int64>& RenderPreflightValidator::getGlobalReservedBytes()
{
    static std::atomic<juce::int64> reserved { 0 };
    return reserved;
}

PreflightResult RenderPreflightValidator::validateSourceProperties (const PreflightParams& p) const
{
    if (p.lengthSamples < 1)
        return failure ("Input file is empty (0 samples)");
    if (p.sampleRate <= 0.0)
        return failure ("Input file has invalid sample rate (" + general (p.sampleRate) + " Hz)");
    if (p.numChannels < 1)
        return failure ("Input file has " + juce::String (p.numChannels) + " audio channels");
    if (p.numChannels > kMaxSourceChannels)
        return failure ("Input file has " + juce::String (p.numChannels) + " audio channels (maximum supported: 64)");
    // A default PreflightResult has ok set to true, so an empty return means the check passed
    // without a warning.
    return {};
}

PreflightResult RenderPreflightValidator::validateSampleCount (const PreflightParams& p) const
{
    const auto n = p.outputSamples;
    const auto r = p.sampleRate;
    if (n <= 0)
        return failure ("Output sample count is invalid (" + juce::String (n) + ")");
    // The limit is 2^58 - 1 because that many samples times 8 channels times 4 bytes still stays
    // below 2^63.
    if (n > kPracticalMaxOutputSamples)
        return failure ("Output exceeds the maximum sample count (" + juce::String (n) + " samples = "
                        + formatDuration (r > 0 ? static_cast<double> (n) / r : 0.0) + " at " + general (r / 1000.0)
                        + "k Hz). The practical limit is " + juce::String (kPracticalMaxOutputSamples)
                        + " samples (beyond which an 8-channel float buffer would overflow a 64-bit byte count). "
                          "Try processing a shorter file segment or reducing the sample rate.");
    return {};
}

// Passes when there is no output file or the free space is unknown, so only a known shortage stops
// a render. It looks at the current free space alone and does not subtract claims made through
// reserveDisk.
PreflightResult RenderPreflightValidator::validateDiskSpace (const PreflightParams& p) const
{
    if (p.outputFile == juce::File())
        return {};
    const auto parent = p.outputFile.getParentDirectory();
    const auto free = freeBytesOf (parent);
    if (free <= 0)
    {
        juce::Logger::writeToLog ("RenderPreflightValidator: Could not query disk space for " + parent.getFullPathName()
                                  + " (returned " + juce::String (free) + "), skipping disk check");
        return {};
    }
    const auto estimate = estimateCompressedOutputFileSize (p.outputSamples, chosenChannels (p), p.bitDepth, p.format);
    // Asks for 10% more than the estimate: a 100 MB estimate needs about 110 MB free. The error
    // message still quotes the estimate without this headroom.
    const auto required = static_cast<juce::int64> (static_cast<double> (estimate) * 1.1);
    if (free >= required)
        return {};
    return failure ("Insufficient disk space. Output file estimated at " + mb (estimate) + " MB but only " + mb (free)
                    + " MB available on " + placeName (parent) + ".");
}

// Works on the uncompressed size and compares the format name without stripping dots, so it relies
// on the extension arriving without one. An oversized AIFF is an error, while a large WAV stays ok
// and only carries a warning.
PreflightResult RenderPreflightValidator::validateFormatLimits (const PreflightParams& p) const
{
    const auto size = pcmBytes (p.outputSamples, chosenChannels (p), p.bitDepth);
    const auto format = p.format.toLowerCase();
    if ((format == "aiff" || format == "aif") && size > kAiffSizeLimitBytes)
        return failure ("Output estimated at " + gb (size)
                        + " GB, which exceeds the AIFF format limit (~2 GB). AIFF uses signed 32-bit header fields. "
                          "Use WAV or FLAC format instead.");
    if (format == "wav" && size > kRf64ThresholdBytes)
        return { true, {},
                 "Output will exceed 4 GB and will be saved as RF64/WAV. RF64 is supported by Pro Tools 10+, Reaper, "
                 "Audacity, and most modern DAWs. Older software may not read RF64 files." };
    return {};
}

PreflightResult RenderPreflightValidator::validate (const PreflightParams& p) const
{
    if (auto r = validateSourceProperties (p); ! r.ok)
        return r;
    if (auto r = validateSampleCount (p); ! r.ok)
        return r;

    // The float buffers of a whole-file render, plus a second one when the
    // written channel count differs.
    const auto samples = static_cast<double> (p.outputSamples);
    // Calculated in double because samples times 4 bytes times channels can exceed 64 bits. Ten
    // million samples processed in stereo and written in mono need 80 + 40 = 120 million bytes. An
    // outputChannels of 0 differs from the processing count but adds nothing.
    double needed = samples * 4.0 * p.processingChannels;
    if (p.outputChannels != p.processingChannels)
        needed += samples * 4.0 * p.outputChannels;
    const auto limit = memoryCeilingForRam (physicalMemoryBytes());
    if (needed > static_cast<double> (limit))
    {
        // Only the message needs an integer. The clamp avoids converting a double that does not
        // fit in 64 bits.
        const auto neededBytes = needed >= 9.2e18 ? kInt64Max : static_cast<juce::int64> (needed);
        return failure ("File too large for in-memory rendering: requires " + gb (neededBytes) + " GB (limit: " + gb (limit)
                        + " GB). Input: " + juce::String (p.numChannels) + " channels, "
                        + formatDuration (p.sampleRate > 0 ? static_cast<double> (p.lengthSamples) / p.sampleRate : 0.0)
                        + " at " + general (p.sampleRate / 1000.0)
                        + " kHz. Consider splitting the file into shorter segments before processing.");
    }

    const auto disk = validateDiskSpace (p);
    if (! disk.ok)
        return disk;
    const auto format = validateFormatLimits (p);
    if (! format.ok)
        return format;

    PreflightResult result;
    result.warning = disk.warning;
    // Joins the warnings with a line break and skips empty ones, so a lone warning gets no stray
    // newline.
    mergeWarning (result.warning, format.warning);
    return result;
}

// Has no whole-file memory check, so a render refused by validate() for its buffers can still pass
// here.
PreflightResult RenderPreflightValidator::validateForStreaming (const PreflightParams& p) const
{
    if (auto r = validateSourceProperties (p); ! r.ok)
        return r;
    if (auto r = validateSampleCount (p); ! r.ok)
        return r;
    const auto disk = validateDiskSpace (p);
    if (! disk.ok)
        return disk;
    const auto format = validateFormatLimits (p);
    if (! format.ok)
        return format;

    // Runs on top of the 10% check above, and only when a temporary file or a preserved earlier
    // output also takes up room. A prior destination of 0 bytes still triggers it.
    if ((p.tempSizeBytes > 0 || p.hasPriorDestination) && p.outputFile != juce::File())
    {
        const auto parent = p.outputFile.getParentDirectory();
        const auto free = freeBytesOf (parent);
        if (free >= 1)
        {
            const auto estimate = estimateCompressedOutputFileSize (p.outputSamples, chosenChannels (p), p.bitDepth, p.format);
            // For example, a 500 MB estimate, an 800 MB temporary file and the 64 MB margin need
            // 1364 MB. A prior destination adds its own size, since it stays on disk beside the
            // new file.
            const auto needed = estimate + p.tempSizeBytes + (p.hasPriorDestination ? p.priorDestinationBytes : 0)
                              + kStreamingMarginBytes;
            if (needed > free)
                return failure (juce::String ("Insufficient disk space for streaming render. ")
                                + (p.tempSizeBytes > 0 ? "Pass-1 temp + final" : "Final") + " output"
                                + (p.hasPriorDestination ? " + preserved prior destination" : "") + " estimated at "
                                + mb (needed) + " MB but only " + mb (free) + " MB available on " + placeName (parent) + ".");
        }
    }

    PreflightResult result;
    result.warning = disk.warning;
    mergeWarning (result.warning, format.warning);
    return result;
}

// Keying by device lets outputs in different folders of one volume draw on a single total. The
// walk upwards is needed because the output folder may not exist yet.
juce::String RenderDiskReservation::volumeKey (const juce::File& file)
{
    auto d = file.getParentDirectory();
    while (! d.isDirectory())
    {
        const auto up = d.getParentDirectory();
        // A root folder is its own parent, so without this test the loop would never end when no
        // existing folder is found.
        if (up.getFullPathName().equalsIgnoreCase (d.getFullPathName()))
            break;
        d = up;
    }

    struct stat info {};
    if (d.getFullPathName().isNotEmpty() && ::stat (d.getFullPathName().toRawUTF8(), &info) == 0)
        return juce::String (static_cast<juce::uint64> (info.st_dev));
    return file.getParentDirectory().getFullPathName();
}

// Takes diskMutex(), which is not recursive, so it must not be called while that lock is held.
// Zero or negative sizes and unknown keys are ignored.
void RenderDiskReservation::releaseReservation (const juce::String& key, juce::int64 bytes)
{
    if (bytes <= 0)
        return;
    const std::lock_guard<std::mutex> guard (diskMutex());
    auto& table = diskReserved();
    const auto it = table.find (key);
    if (it == table.end())
        return;
    // Giving back as much as is held, or more, removes the entry, so a total never turns negative:
    // releasing 500 of 300 leaves no entry.
    if (bytes >= it->second)
        table.erase (it);
    else
        it->second -= bytes;
}

RenderDiskReservation::~RenderDiskReservation()
{
    if (active)
        releaseReservation (key, bytes);
}

RenderDiskReservation::RenderDiskReservation (RenderDiskReservation&& other) noexcept
    : key (std::move (other.key)), bytes (other.bytes), active (other.active)
{
    // Ownership of the claim moves with the flag. If both objects stayed active, the bytes would
    // be released twice.
    other.active = false;
}

RenderDiskReservation& RenderDiskReservation::operator= (RenderDiskReservation&& other) noexcept
{
    if (this != &other)
    {
        // The claim already held must go back before its key and size are overwritten, or its
        // bytes would stay in the table. The self-assignment test above keeps an object from
        // releasing its own claim.
        if (active)
            releaseReservation (key, bytes);
        key = std::move (other.key);
        bytes = other.bytes;
        active = other.active;
        other.active = false;
    }
    return *this;
}

// Adds a claim for the volume and returns its owner, or nothing when the size is below 1 or the
// room does not suffice. The caller must keep the returned object for as long as the space is
// needed, because its destructor removes the claim.
std::optional<RenderDiskReservation> RenderPreflightValidator::reserveDisk (const juce::File& outputFile, juce::int64 bytes)
{
    if (bytes < 1)
        return std::nullopt;
    const auto key = RenderDiskReservation::volumeKey (outputFile);

    // Held from reading the free space until the table is updated, so two renders cannot both be
    // granted the same room.
    const std::lock_guard<std::mutex> guard (diskMutex());
    const auto free = freeBytesOf (outputFile.getParentDirectory());
    // An unknown free space counts as unlimited. On a nearly full volume the subtraction goes
    // below zero, and every request is then refused.
    const auto available = free > 0 ? free - kStreamingMarginBytes : kInt64Max;
    auto& table = diskReserved();
    const auto it = table.find (key);
    const auto current = it != table.end() ? it->second : 0;
    // With 936 MB available and 600 MB claimed, a request for 400 MB fails because 600 exceeds
    // 536, while 300 MB fits. Subtracting rather than adding the two sizes avoids overflow.
    if (bytes > available || current > available - bytes)
        return std::nullopt;
    const auto total = current > kInt64Max - bytes ? kInt64Max : current + bytes;
    table[key] = total;
    // The temporary built here is destroyed while the mutex is still locked. Moving from it
    // cleared its active flag, so its destructor does not try to lock again.
    return RenderDiskReservation (key, bytes);
}

juce::int64 RenderPreflightValidator::reservedBytesForKey (const juce::String& key)
{
    const std::lock_guard<std::mutex> guard (diskMutex());
    // Uses find rather than the index operator, so asking about an unknown key does not create an
    // entry.
    const auto it = diskReserved().find (key);
    return it != diskReserved().end() ? it->second : 0;
}
} // namespace lumora
