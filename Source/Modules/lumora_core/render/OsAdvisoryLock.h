#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace lumora
{
/** The text of a scratch file's ".lock" sidecar: who owns the scratch file and
    how long its render may take. */
struct SidecarMeta
{
    static constexpr std::int64_t kMaxRenderDurationMs = 9223372036833175807LL; // INT64_MAX - 6 h

    std::string uuid;
    std::string hostname;
    int pid = 0;
    std::int64_t startEpochMs = 0;
    std::int64_t maxRenderDurationMs = 0;

    /** Five "key=value" lines, each ended by a line feed. */
    std::string serialize() const;

    /** Empty unless the text is a complete, valid sidecar. */
    static std::optional<SidecarMeta> parse (const std::string& text);

    bool operator== (const SidecarMeta&) const = default;
};

/** The scratch id carried by a scratch file's name: after the last ".rtmp-" up
    to the last ".wav" after it, else after the last ".part-", else empty. */
std::string scratchIdFromFileName (const std::string& fileName);

/** The name is one of the program's own scratch files or their ".lock"
    sidecars: a first-pass file (32 hex digits after ".rtmp-", then ".wav") or
    a staging file (8 hex digits after ".part-"), with or without ".lock".
    Such files are never sources of a batch. */
bool isScratchOrSidecarFileName (const std::string& fileName);

/** Publishes the text as the sidecar's whole content (LF written as CR LF):
    a staging file beside it is written and renamed over it, so a reader sees
    the old or the new whole text (not flushed to disk). True when the sidecar
    now holds exactly the text. */
bool writeSidecarTextAtomically (const juce::File& sidecar, const juce::String& text);

enum class LockProbe : int
{
    Acquired = 0,   ///< nobody holds the lock
    Held = 1,       ///< another open descriptor holds it
    Unsupported = 2 ///< the file could not be opened or locked
};

/** An exclusive advisory lock (flock) on a file, dropped by the system when
    the holder dies. Descriptors are opened close-on-exec. */
class OsAdvisoryLock
{
public:
    OsAdvisoryLock() = default;
    ~OsAdvisoryLock();
    OsAdvisoryLock (OsAdvisoryLock&& other) noexcept;
    OsAdvisoryLock& operator= (OsAdvisoryLock&& other) noexcept;
    OsAdvisoryLock (const OsAdvisoryLock&) = delete;
    OsAdvisoryLock& operator= (const OsAdvisoryLock&) = delete;

    /** Creates the file (0600) when missing; true when the lock is now held. */
    bool tryAcquire (const juce::File& file);

    /** Never creates the file and never keeps the lock. */
    LockProbe probe (const juce::File& file);

    void release() noexcept;
    bool isHeld() const noexcept { return fd >= 0; }

private:
    int fd = -1;
};

/** False only when the owner is on this computer and signal 0 says it is gone. */
bool pidAlive (int pid, const juce::String& hostname);

/** False for network and FUSE file systems; a failing statfs counts as local. */
bool isLocalVolume (const juce::File& file);

/** This computer's name as the sidecars carry it. */
juce::String scratchHostName();

class ScopedScratchReservation;

/** The scratch ids this process is using right now. */
class RenderScratchRegistry
{
public:
    static RenderScratchRegistry& instance();

    ScopedScratchReservation reserve (const juce::String& id);
    bool isReserved (const juce::String& id) const;

private:
    friend class ScopedScratchReservation;
    void erase (const juce::String& id);

    mutable std::mutex mutex;
    std::set<std::string> ids;
};

class ScopedScratchReservation
{
public:
    ScopedScratchReservation() = default;
    ~ScopedScratchReservation();
    ScopedScratchReservation (ScopedScratchReservation&& other) noexcept;
    ScopedScratchReservation& operator= (ScopedScratchReservation&& other) noexcept;
    ScopedScratchReservation (const ScopedScratchReservation&) = delete;
    ScopedScratchReservation& operator= (const ScopedScratchReservation&) = delete;

    bool isActive() const noexcept { return active; }
    const juce::String& getId() const noexcept { return id; }

private:
    friend class RenderScratchRegistry;
    explicit ScopedScratchReservation (juce::String reservedId) : id (std::move (reservedId)), active (true) {}

    juce::String id;
    bool active = false;
};

namespace detail
{
/** Flushes the folder's entries to disk (open O_RDONLY|O_DIRECTORY|O_CLOEXEC,
    fsync). False when it cannot be opened or the flush fails. */
bool fsyncDirectory (const juce::File& folder);

/** fsync of an open descriptor; false on failure. */
bool fsyncFile (const juce::File& file);

/** Lower-case hex digits of a fresh random version-4 UUID. */
juce::String randomHexId (int digits);
} // namespace detail
} // namespace lumora
