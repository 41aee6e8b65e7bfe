#pragma once

#include <juce_core/juce_core.h>

namespace lumora
{
enum class SweepMode : int
{
    InterimStartupManual = 0, ///< once at start-up; full rules, never throttled
    BackgroundContinuous = 1  ///< when a scratch file opens; local rule only, once per 30 s per folder
};

/** Reaps scratch files left by dead renders, with their ".lock" sidecars,
    deciding from the sidecar alone; when in doubt a file stays. */
class OrphanedTempSweeper
{
public:
    static constexpr int kSweepMaxFilesPerScan = 5000;
    static constexpr juce::int64 kThrottleMs = 30000;
    static constexpr juce::int64 kLocalMinimumGateMs = 64800000;  // 18 h, plus the 6 h grace
    static constexpr juce::int64 kGraceMs = 21600000;             // 6 h
    static constexpr juce::int64 kNetworkGateMs = 604800000;      // 7 days

    enum class Decision
    {
        Reap,
        Skip_Live,
        Skip_Indeterminate
    };

    /** One sweep; gives the number of scratch sets reaped. */
    static int sweepOnce (const juce::Array<juce::File>& folders, SweepMode mode);

    /** Same, with the sweep's clock given (milliseconds since 1970). */
    static int sweepOnceAt (const juce::Array<juce::File>& folders, SweepMode mode, juce::int64 nowMs);

    static bool shouldSkipThrottledDir (const juce::File& folder, SweepMode mode, juce::int64 nowMs);

    /** Decides about one sidecar and reaps its set when the decision is Reap;
        true when the set was reaped. */
    static bool processSidecar (const juce::File& sidecar, SweepMode mode, juce::int64 nowMs);

    static juce::int64 currentTimeMs();
};
} // namespace lumora
