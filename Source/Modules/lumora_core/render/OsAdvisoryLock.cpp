/*
 * Provides the evidence that tells a scratch file in use from an abandoned one. A render's
 * identity is written as sidecar text and parsed back strictly, an flock on a file shows that a
 * holder still lives, and process and volume tests help when the lock alone does not settle it.
 * Within the process, RenderScratchRegistry keeps the ids in use, and ScopedScratchReservation
 * removes its id when it ends. Doubtful answers lean towards "alive": an unknown host or a signal
 * refused for lack of permission does not count as a dead owner.
 */
#include "lumora_core/render/OsAdvisoryLock.h"
#include "lumora_core/render/ScratchDirRegistryFile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace lumora
{
namespace
{
/** Optional "-", then one or more digits 0-9; out-of-range values saturate. */
bool parseInt64 (const std::string& value, std::int64_t& out)
{
    if (value.empty())
        return false;

    std::size_t pos = 0;
    const bool negative = value[0] == '-';
    if (negative)
        pos = 1;
    if (pos >= value.size())
        return false;

    // Accumulate as a negative number so that INT64_MIN is representable.
    std::int64_t acc = 0;
    bool saturated = false;
    for (; pos < value.size(); ++pos)
    {
        const char c = value[pos];
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        if (! saturated)
        {
            // Division rounds towards zero, which gives the exact limit for negative values. With
            // acc at -922337203685477580, digit 8 still fits and yields INT64_MIN, while digit 9
            // makes the limit -922337203685477579 and saturates. The loop then runs on, so that a
            // later non-digit still rejects the text.
            if (acc < (INT64_MIN + digit) / 10)
                saturated = true;
            else
                acc = acc * 10 - digit;
        }
    }

    // The text "9223372036854775808" reaches INT64_MIN without saturating. That value has no
    // positive counterpart, so negating it would overflow; it becomes INT64_MAX instead.
    if (saturated)
        out = negative ? INT64_MIN : INT64_MAX;
    else if (negative)
        out = acc;
    else
        out = acc == INT64_MIN ? INT64_MAX : -acc;
    return true;
}

std::string toDecimal (std::int64_t v) { return std::to_string (v); }
} // namespace

std::string SidecarMeta::serialize() const
{
    std::string out;
    out += "uuid=" + uuid + "\n";
    out += "hostname=" + hostname + "\n";
    out += "pid=" + toDecimal (pid) + "\n";
    out += "startEpochMs=" + toDecimal (startEpochMs) + "\n";
    out += "maxRenderDurationMs=" + toDecimal (maxRenderDurationMs) + "\n";
    return out;
}

// Lines without "=" and unknown keys are ignored, and a repeated key takes its last value. Only
// the first "=" splits a line, so a value may contain more of them. A malformed number rejects the
// whole text at once.
std::optional<SidecarMeta> SidecarMeta::parse (const std::string& text)
{
    SidecarMeta meta;
    bool haveUuid = false, haveHost = false, havePid = false, haveStart = false, haveMax = false;

    std::size_t start = 0;
    const std::size_t size = text.size();
    // The equality lets a last line without a line end, or an empty text, pass through once; the
    // break further down then ends the loop.
    while (start <= size)
    {
        std::size_t end = start;
        while (end < size && text[end] != '\n' && text[end] != '\r')
            ++end;

        const std::string line = text.substr (start, end - start);
        const auto eq = line.find ('=');
        if (eq != std::string::npos)
        {
            const std::string key = line.substr (0, eq);
            const std::string value = line.substr (eq + 1);
            if (key == "uuid")
            {
                meta.uuid = value;
                haveUuid = true;
            }
            else if (key == "hostname")
            {
                meta.hostname = value;
                haveHost = true;
            }
            else if (key == "pid" || key == "startEpochMs" || key == "maxRenderDurationMs")
            {
                std::int64_t number = 0;
                if (! parseInt64 (value, number))
                    return std::nullopt;

                if (key == "pid")
                {
                    // Clamping keeps a large number from wrapping round to some other process's
                    // id: 3000000000 becomes 2147483647. Negative values stay negative and are
                    // rejected below.
                    meta.pid = number > INT_MAX ? INT_MAX : (number < INT_MIN ? INT_MIN : static_cast<int> (number));
                    havePid = true;
                }
                else if (key == "startEpochMs")
                {
                    meta.startEpochMs = number;
                    haveStart = true;
                }
                else
                {
                    meta.maxRenderDurationMs = number;
                    haveMax = true;
                }
            }
        }

        if (end >= size)
            break;
        // CR LF counts as one line end.
        start = (text[end] == '\r' && end + 1 < size && text[end + 1] == '\n') ? end + 2 : end + 1;
    }

    // The flags tell a missing key from one whose value is empty or zero.
    if (! (haveUuid && haveHost && havePid && haveStart && haveMax))
        return std::nullopt;
    // A pid of zero or less must not get through, since kill would take it as a process group
    // rather than one process.
    if (meta.pid <= 0 || meta.startEpochMs < 0 || meta.maxRenderDurationMs < 0
        || meta.maxRenderDurationMs > kMaxRenderDurationMs)
        return std::nullopt;
    return meta;
}

// The last marker counts, because the output's own name may contain one too. "mix.rtmp-ab12.wav"
// gives "ab12"; in "mix.wav.rtmp-ab12" the ".wav" lies before the id, so the rest of the name is
// taken. A ".rtmp-" marker wins over ".part-".
std::string scratchIdFromFileName (const std::string& name)
{
    const std::string rtmp = ".rtmp-";
    const auto r = name.rfind (rtmp);
    if (r != std::string::npos)
    {
        const auto idStart = r + rtmp.size();
        const auto wav = name.rfind (".wav");
        if (wav != std::string::npos && wav >= idStart)
            return name.substr (idStart, wav - idStart);
        return name.substr (idStart);
    }

    const std::string part = ".part-";
    const auto p = name.rfind (part);
    if (p != std::string::npos)
        return name.substr (p + part.size());
    return {};
}

bool isScratchOrSidecarFileName (const std::string& fileName)
{
    const std::string lock = ".lock";
    auto name = fileName;
    if (name.size() > lock.size() && name.compare (name.size() - lock.size(), lock.size(), lock) == 0)
        name.resize (name.size() - lock.size());

    const auto id = scratchIdFromFileName (name);
    // Only lower-case digits count, which is how randomHexId writes them.
    const bool hex = ! id.empty() && id.find_first_not_of ("0123456789abcdef") == std::string::npos;
    if (! hex)
        return false;

    // The id's length tells the two forms apart, as the writers make them.
    const bool firstPass = name.rfind (".rtmp-") != std::string::npos;
    if (firstPass)
        return id.size() == 32 && name.size() > 4 && name.compare (name.size() - 4, 4, ".wav") == 0;
    return id.size() == 8;
}

namespace detail
{
// JUCE gives the UUID as 32 digits without dashes, so asking for more still yields 32.
juce::String randomHexId (int digits)
{
    return juce::Uuid().toString().substring (0, digits).toLowerCase();
}

// Flushing a file does not by itself make its name durable; a new or renamed entry also needs its
// folder flushed.
bool fsyncDirectory (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}

// Opens the file by its path just for the flush. A symbolic link as the last component cannot be
// opened this way and gives false.
bool fsyncFile (const juce::File& file)
{
    // Read-only is enough for fsync on Linux, and works on files we may not write.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}
} // namespace detail

bool writeSidecarTextAtomically (const juce::File& sidecar, const juce::String& text)
{
    if (sidecar.getFullPathName().isEmpty())
        return false;

    // LF not already preceded by CR becomes CR LF.
    // Whole for every reader. Not flushed: the sidecar serves the sweep after a
    // crashed or killed process, which finds it in the page cache, and it is made
    // before its scratch file, whose own data is flushed only at commit.
    return detail::writeFileAtomically (
        sidecar, detail::withCrLf (text.toStdString()), 0600,
        [] { return ".bsc-" + detail::randomHexId (12) + ".tmp"; }, detail::Durability::visible);
}

OsAdvisoryLock::~OsAdvisoryLock() { release(); }

OsAdvisoryLock::OsAdvisoryLock (OsAdvisoryLock&& other) noexcept : fd (other.fd) { other.fd = -1; }

// The lock held so far is dropped before the other one is taken over. The self-test keeps a move
// onto itself from releasing the lock.
OsAdvisoryLock& OsAdvisoryLock::operator= (OsAdvisoryLock&& other) noexcept
{
    if (this != &other)
    {
        release();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

// Any lock this object holds is given up first, even if the new attempt then fails. An flock
// belongs to the open file, so a second open in the same process is refused as well. The
// descriptor is stored only once the lock is won, which is what isHeld relies on.
bool OsAdvisoryLock::tryAcquire (const juce::File& file)
{
    release();
    const int newFd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (newFd < 0)
        return false;
    if (::flock (newFd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (newFd);
        return false;
    }
    fd = newFd;
    return true;
}

// Releases this object's own lock first, so probe with a separate object when a lock must be kept.
// The answer describes only the moment of the call.
LockProbe OsAdvisoryLock::probe (const juce::File& file)
{
    release();
    const int probeFd = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (probeFd < 0)
        return LockProbe::Unsupported;

    LockProbe result = LockProbe::Unsupported;
    // Winning the lock shows that nobody held it, and it is given back at once. Errors other than
    // EWOULDBLOCK say nothing about a holder and leave the result at Unsupported.
    if (::flock (probeFd, LOCK_EX | LOCK_NB) == 0)
    {
        ::flock (probeFd, LOCK_UN);
        result = LockProbe::Acquired;
    }
    else if (errno == EWOULDBLOCK)
    {
        result = LockProbe::Held;
    }
    ::close (probeFd);
    return result;
}

void OsAdvisoryLock::release() noexcept
{
    if (fd >= 0)
    {
        ::flock (fd, LOCK_UN);
        ::close (fd);
        fd = -1;
    }
}

juce::String scratchHostName()
{
    return juce::SystemStats::getComputerName();
}

bool pidAlive (int pid, const juce::String& hostname)
{
    // A pid means something only on the computer that issued it.
    if (hostname != scratchHostName())
        return true;
    // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
    // exists but may not be signalled by this user.
    if (::kill (static_cast<pid_t> (pid), 0) == 0)
        return true;
    return errno == EPERM;
}

bool isLocalVolume (const juce::File& file)
{
    struct statfs info {};
    if (::statfs (file.getFullPathName().toRawUTF8(), &info) != 0)
        return true;

    static constexpr unsigned long networkTypes[] = {
        0x6969UL,     // NFS
        0x517BUL,     // SMB
        0xFE534D42UL, // SMB2
        0xFF534D42UL, // CIFS
        0x65735546UL, // FUSE
        0x01021997UL, // 9P
        0x5346414FUL, // AFS
        0x00C36400UL  // Ceph
    };
    // Going through unsigned int drops any sign extension; otherwise a value such as 0xFE534D42
    // could arrive with its upper bits set and match no entry.
    const auto type = static_cast<unsigned long> (static_cast<unsigned int> (info.f_type));
    for (const auto t : networkTypes)
        if (type == t)
            return false;
    return true;
}

RenderScratchRegistry& RenderScratchRegistry::instance()
{
    static RenderScratchRegistry registry;
    return registry;
}

ScopedScratchReservation RenderScratchRegistry::reserve (const juce::String& id)
{
    {
        const std::lock_guard<std::mutex> guard (mutex);
        // The set holds an id once, so live reservations need distinct ids: the first of two equal
        // ones to end would clear the id for both.
        ids.insert (id.toStdString());
    }
    return ScopedScratchReservation (id);
}

bool RenderScratchRegistry::isReserved (const juce::String& id) const
{
    const std::lock_guard<std::mutex> guard (mutex);
    return ids.count (id.toStdString()) > 0;
}

void RenderScratchRegistry::erase (const juce::String& id)
{
    const std::lock_guard<std::mutex> guard (mutex);
    ids.erase (id.toStdString());
}

ScopedScratchReservation::~ScopedScratchReservation()
{
    if (active)
        RenderScratchRegistry::instance().erase (id);
}

// The source is made inactive so that its destructor does not erase the id that the new object now
// owns.
ScopedScratchReservation::ScopedScratchReservation (ScopedScratchReservation&& other) noexcept
    : id (std::move (other.id)), active (other.active)
{
    other.active = false;
}

ScopedScratchReservation& ScopedScratchReservation::operator= (ScopedScratchReservation&& other) noexcept
{
    if (this != &other)
    {
        // The old reservation ends here, before its id is overwritten and can no longer be erased.
        if (active)
            RenderScratchRegistry::instance().erase (id);
        id = std::move (other.id);
        active = other.active;
        other.active = false;
    }
    return *this;
}
} // namespace lumora
