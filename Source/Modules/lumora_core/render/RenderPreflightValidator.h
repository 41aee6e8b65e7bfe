#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace lumora
{
/** The description of a planned render that the pre-render checks read. */
struct PreflightParams
{
    juce::int64 lengthSamples = 0;
    double sampleRate = 0.0;
    int numChannels = 0;
    juce::int64 outputSamples = 0;
    int processingChannels = 0;
    int outputChannels = 0; ///< 0 or less: the same as processingChannels
    int bitDepth = 0;
    juce::String format; ///< extension without the leading dot, any case
    juce::File outputFile; ///< empty: every disk check is skipped
    juce::int64 tempSizeBytes = 0;
    bool hasPriorDestination = false;
    juce::int64 priorDestinationBytes = 0;
};

struct PreflightResult
{
    bool ok = true;
    juce::String error;
    juce::String warning;
};

/** One render's claim on the free space of one volume; move-only, released
    exactly once. */
class RenderDiskReservation
{
public:
    RenderDiskReservation() = default;
    RenderDiskReservation (juce::String volumeKeyText, juce::int64 claimedBytes)
        : key (std::move (volumeKeyText)), bytes (claimedBytes), active (true) {}
    ~RenderDiskReservation();
    RenderDiskReservation (RenderDiskReservation&& other) noexcept;
    RenderDiskReservation& operator= (RenderDiskReservation&& other) noexcept;
    RenderDiskReservation (const RenderDiskReservation&) = delete;
    RenderDiskReservation& operator= (const RenderDiskReservation&) = delete;

    /** The device number of the nearest existing folder above the file, or the
        parent folder's path when the file system cannot report on it. */
    static juce::String volumeKey (const juce::File& file);
    static void releaseReservation (const juce::String& key, juce::int64 bytes);

    juce::String key;
    juce::int64 bytes = 0;
    bool active = false;
};

class RenderPreflightValidator
{
public:
    static constexpr juce::int64 kPracticalMaxOutputSamples = 288230376151711743LL; // 2^58 - 1
    static constexpr juce::int64 kAiffSizeLimitBytes = 2040109465LL;
    static constexpr juce::int64 kRf64ThresholdBytes = 4294967296LL;
    static constexpr juce::int64 kStreamingMarginBytes = 67108864LL;
    static constexpr int kMaxSourceChannels = 64;

    PreflightResult validate (const PreflightParams& params) const;
    PreflightResult validateForStreaming (const PreflightParams& params) const;

    PreflightResult validateSourceProperties (const PreflightParams& params) const;
    PreflightResult validateSampleCount (const PreflightParams& params) const;
    PreflightResult validateDiskSpace (const PreflightParams& params) const;
    PreflightResult validateFormatLimits (const PreflightParams& params) const;

    static std::optional<RenderDiskReservation> reserveDisk (const juce::File& outputFile, juce::int64 bytes);
    static juce::int64 estimateCompressedOutputFileSize (juce::int64 samples, int channels, int bitDepth,
                                                         const juce::String& format);
    static juce::String formatDuration (double seconds);

    /** The per-render memory ceiling for a machine with `ramBytes` of RAM. */
    static juce::int64 memoryCeilingForRam (juce::int64 ramBytes);

    /** Bytes held by concurrent in-memory renders (the batch budget's counter). */
    static std::atomic<juce::int64>& getGlobalReservedBytes();

    /** The table's total for a volume key (0 when absent). */
    static juce::int64 reservedBytesForKey (const juce::String& key);

    /** Free bytes of the volume holding the folder (0 or less when unknown). */
    static juce::int64 freeBytesOf (const juce::File& folder);
};
} // namespace lumora
