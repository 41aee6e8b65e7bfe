/*
 * Deletes the scratch files of renders whose owner is gone, together with the ".lock" sidecars
 * that describe them. A sweep filters its folders, gathers sidecars up to a cap, then passes them
 * one by one to processSidecar, which reads the sidecar and asks decide for a verdict. The times
 * of earlier background sweeps are shared by the whole process and guarded by one mutex. A single
 * clock value serves the whole sweep, so throttling and file ages are measured from the same
 * moment.
 */
#include "lumora_core/render/OrphanedTempSweeper.h"

#include "lumora_core/render/OsAdvisoryLock.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <sys/time.h>

namespace lumora
{
namespace
{
constexpr const char* kCategory = "OrphanedTempSweeper";

std::mutex& throttleMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, juce::int64>& lastSweepMsByDir()
{
    static std::map<std::string, juce::int64> s_lastSweepMsByDir;
    return s_lastSweepMsByDir;
}

// A cheap test on the name alone, made before a sidecar is read. Both "mix.rtmp-ID.wav.lock" and
// "mix.wav.part-ID.lock" pass; whether the id is right is settled later in processSidecar.
bool isCandidateName (const juce::String& name)
{
    return name.endsWith (".lock")
        && ((name.contains (".rtmp-") && name.contains (".wav.lock")) || name.contains (".part-"));
}

OrphanedTempSweeper::Decision decide (const juce::File& sidecar, const SidecarMeta& meta, SweepMode mode,
                                      juce::int64 age, bool isLocal)
{
    using D = OrphanedTempSweeper::Decision;
    // An owner on another computer counts as alive, so its files are never reaped from here,
    // however old they are.
    const bool ownerDead = ! pidAlive (meta.pid, juce::String (meta.hostname));

    if (isLocal)
    {
        OsAdvisoryLock probe;
        const auto state = probe.probe (sidecar);
        if (state == LockProbe::Held)
            return D::Skip_Live;
        if (state == LockProbe::Acquired)
        {
            // A declared 1 h render gets max(1 h, 18 h) + 6 h = 24 h, a 30 h render 36 h. The sum
            // cannot overflow, because SidecarMeta::parse rejects durations above INT64_MAX minus
            // 6 h.
            const auto gate = std::max<juce::int64> (meta.maxRenderDurationMs, OrphanedTempSweeper::kLocalMinimumGateMs)
                            + OrphanedTempSweeper::kGraceMs;
            if (age <= gate)
                return D::Skip_Live;
            return ownerDead ? D::Reap : D::Skip_Live;
        }
    }

    // Reached for a network volume, or for a local sidecar whose lock could not be probed. Without
    // a lock answer only the start-up sweep may go on, and then only past seven days.
    if (mode == SweepMode::BackgroundContinuous)
        return D::Skip_Indeterminate;
    if (age <= OrphanedTempSweeper::kNetworkGateMs)
        return D::Skip_Indeterminate;
    return ownerDead ? D::Reap : D::Skip_Indeterminate;
}
} // namespace

juce::int64 OrphanedTempSweeper::currentTimeMs()
{
    struct timeval tv {};
    ::gettimeofday (&tv, nullptr);
    return static_cast<juce::int64> (tv.tv_sec) * 1000 + static_cast<juce::int64> (tv.tv_usec) / 1000;
}

// Answering false in background mode also stores the time, so ask once per folder and sweep. A
// skipped call leaves the stored time alone: after a sweep at 0 s, a call at 20 s is skipped and
// one at 30 s runs.
bool OrphanedTempSweeper::shouldSkipThrottledDir (const juce::File& folder, SweepMode mode, juce::int64 nowMs)
{
    if (mode == SweepMode::InterimStartupManual)
        return false;
    const std::lock_guard<std::mutex> guard (throttleMutex());
    auto& map = lastSweepMsByDir();
    const auto key = folder.getFullPathName().toStdString();
    const auto it = map.find (key);
    if (it == map.end() || nowMs - it->second >= kThrottleMs)
    {
        map[key] = nowMs;
        return false;
    }
    return true;
}

bool OrphanedTempSweeper::processSidecar (const juce::File& sidecar, SweepMode mode, juce::int64 nowMs)
{
    // Needs a name ending in ".lock", as isCandidateName ensures: "mix.wav.part-1234abcd.lock"
    // gives "mix.wav.part-1234abcd".
    const auto scratch = sidecar.getSiblingFile (sidecar.getFileName().dropLastCharacters (5));
    const bool scratchExisted = scratch.existsAsFile();
    const auto id = scratchIdFromFileName (scratch.getFileName().toStdString());

    // A real sidecar is a few hundred bytes; anything large is not one.
    if (sidecar.getSize() > 65536)
        return false;
    const auto meta = SidecarMeta::parse (sidecar.loadFileAsString().toStdString());
    if (! meta.has_value())
        return false;
    if (RenderScratchRegistry::instance().isReserved (juce::String (id)))
        return false;

    const bool isLocal = isLocalVolume (sidecar);
    // The id in the name must match the one in the text, so a copied or renamed sidecar cannot
    // condemn another render's scratch file.
    if (id != meta->uuid)
        return false;

    // A start time in the future gives a negative age, which passes no gate, so the files stay.
    const auto age = nowMs - meta->startEpochMs;
    if (decide (sidecar, *meta, mode, age, isLocal) != Decision::Reap)
        return false;

    // The scratch file goes first because sweeps find orphans only through their sidecars. The
    // second existence test accepts a file that somebody else removed in the meantime.
    if (scratchExisted && ! scratch.deleteFile() && scratch.existsAsFile())
    {
        logging::write (logging::Severity::Warn, kCategory,
                        "Reap skipped: failed to delete scratch '" + scratch.getFullPathName()
                            + "'; keeping its sidecar so the orphan stays discoverable next sweep.");
        return false;
    }
    if (! sidecar.deleteFile() && sidecar.existsAsFile())
    {
        logging::write (logging::Severity::Warn, kCategory,
                        "Reap incomplete: failed to delete sidecar '" + sidecar.getFullPathName()
                            + "'; it stays discoverable for the next sweep.");
        return false;
    }
    return true;
}

int OrphanedTempSweeper::sweepOnce (const juce::Array<juce::File>& folders, SweepMode mode)
{
    return sweepOnceAt (folders, mode, currentTimeMs());
}

int OrphanedTempSweeper::sweepOnceAt (const juce::Array<juce::File>& folders, SweepMode mode, juce::int64 nowMs)
{
    juce::Array<juce::File> kept;
    for (const auto& folder : folders)
    {
        if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
            continue;
        // Exact comparison: Linux paths are case-sensitive.
        const bool already = std::any_of (kept.begin(), kept.end(), [&] (const juce::File& k)
                                          { return k.getFullPathName() == folder.getFullPathName(); });
        // Start-up sweeps are not throttled, so the duplicate test is what keeps a folder listed
        // twice from being scanned twice.
        if (already || shouldSkipThrottledDir (folder, mode, nowMs))
            continue;
        kept.add (folder);
    }
    if (kept.isEmpty())
        return 0;

    juce::Array<juce::File> candidates;
    bool capped = false;
    for (const auto& folder : kept)
    {
        // The cap counts candidates over all folders together, not per folder.
        if (candidates.size() >= kSweepMaxFilesPerScan)
        {
            capped = true;
            break;
        }
        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        {
            const auto& file = entry.getFile();
            if (! isCandidateName (file.getFileName()))
                continue;
            if (candidates.size() >= kSweepMaxFilesPerScan)
            {
                capped = true;
                break;
            }
            candidates.add (file);
        }
        if (capped)
            break;
    }
    if (capped)
        logging::write (logging::Severity::Warn, kCategory,
                        "Sweep hit the per-scan cap of " + juce::String (kSweepMaxFilesPerScan)
                            + " sidecars; remaining orphans deferred to a later sweep.");

    int reaped = 0;
    for (const auto& sidecar : candidates)
        if (processSidecar (sidecar, mode, nowMs))
            ++reaped;
    return reaped;
}
} // namespace lumora
