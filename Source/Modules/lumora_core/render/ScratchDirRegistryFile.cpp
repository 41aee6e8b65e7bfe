#include "lumora_core/render/ScratchDirRegistryFile.h"

#include "lumora_core/render/OsAdvisoryLock.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lumora
{
namespace detail
{
std::string withCrLf (const std::string& text)
{
    std::string out;
    out.reserve (text.size() + text.size() / 16 + 2);
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

bool writeFileAtomically (const juce::File& target, const std::string& bytes, int mode, Durability durability)
{
    return writeFileAtomically (
        target, bytes, mode, [&target] { return "." + target.getFileName() + ".tmp-" + randomHexId (12); }, durability);
}

bool writeFileAtomically (const juce::File& target, const std::string& bytes, int mode,
                          const std::function<juce::String()>& makeStagingName, Durability durability)
{
    const bool flush = durability == Durability::flushedToDisk;
    const auto folder = target.getParentDirectory();
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const auto staging = folder.getChildFile (makeStagingName());
        const int fd = ::open (staging.getFullPathName().toRawUTF8(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t> (mode));
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            return false;
        }

        bool ok = true;
        std::size_t written = 0;
        while (ok && written < bytes.size())
        {
            const auto n = ::write (fd, bytes.data() + written, bytes.size() - written);
            if (n < 0)
                ok = errno == EINTR;
            else
                written += static_cast<std::size_t> (n);
        }
        ok = ok && (! flush || ::fsync (fd) == 0);
        ok = (::close (fd) == 0) && ok;
        ok = ok && ::rename (staging.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0;
        if (! ok)
        {
            ::unlink (staging.getFullPathName().toRawUTF8());
            return false;
        }
        if (flush)
            fsyncDirectory (folder);
        return true;
    }
    return false;
}
} // namespace detail

namespace
{
constexpr const char* kCategory = "ScratchDirRegistryFile";

std::mutex& inProcessMutex()
{
    static std::mutex mutex;
    return mutex;
}

void warn (const juce::String& text) { logging::write (logging::Severity::Warn, kCategory, text); }

/** The in-process mutex, then the lock file's advisory lock with retries
    (50 yields, then 250 sleeps of 10 ms). */
class RegistryLocks
{
public:
    RegistryLocks() : guard (inProcessMutex())
    {
        const auto file = ScratchDirRegistryFile::lockFile();
        if (lock.tryAcquire (file))
            return;
        for (int i = 0; i < 50; ++i)
        {
            std::this_thread::yield();
            if (lock.tryAcquire (file))
                return;
        }
        for (int i = 0; i < 250; ++i)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
            if (lock.tryAcquire (file))
                return;
        }
    }

    bool held() const noexcept { return lock.isHeld(); }

private:
    std::lock_guard<std::mutex> guard;
    OsAdvisoryLock lock; // released before the mutex (reverse order of members)
};

juce::String readRegistryText()
{
    const auto file = ScratchDirRegistryFile::registryFile();
    if (! file.existsAsFile())
        return {};
    return file.loadFileAsString();
}

bool writeRegistry (const std::map<std::string, int>& entries)
{
    // A hint for finding the leftovers of crashed renders: whole for every reader
    // (a rename), not flushed to disk, like the scratch files it points to.
    return detail::writeFileAtomically (ScratchDirRegistryFile::registryFile(),
                                        detail::withCrLf (ScratchDirRegistryFile::serialize (entries).toStdString()), 0600,
                                        detail::Durability::visible);
}

bool holdsScratchSidecar (const juce::File& dir)
{
    for (const auto* pattern : { "*.rtmp-*.wav.lock", "*.part-*.lock" })
        for (const auto& entry : juce::RangedDirectoryIterator (dir, false, pattern, juce::File::findFiles))
        {
            (void) entry;
            return true;
        }
    return false;
}
} // namespace

juce::File ScratchDirRegistryFile::registryFile()
{
    const auto folder = paths::getAppDataFolder();
    if (! folder.isDirectory())
        folder.createDirectory();
    return folder.getChildFile ("scratch-dirs.txt");
}

juce::File ScratchDirRegistryFile::lockFile()
{
    const auto registry = registryFile();
    return registry.getSiblingFile (registry.getFileName() + ".lock");
}

std::map<std::string, int> ScratchDirRegistryFile::parse (const juce::String& text)
{
    std::map<std::string, int> entries;
    juce::StringArray lines;
    lines.addLines (text.replace ("\r\n", "\n").replace ("\r", "\n"));
    for (const auto& raw : lines)
    {
        const auto line = raw.trim();
        const int tab = line.indexOfChar ('\t');
        if (tab <= 0)
            continue;
        const int count = line.substring (0, tab).getIntValue();
        const auto path = line.substring (tab + 1).toStdString();
        if (count <= 0 || path.empty())
            continue;
        auto& slot = entries[path];
        slot = count > INT_MAX - slot ? INT_MAX : slot + count;
    }
    return entries;
}

juce::String ScratchDirRegistryFile::serialize (const std::map<std::string, int>& entries)
{
    juce::String out;
    for (const auto& [path, count] : entries)
        if (count > 0)
            out << count << "\t" << juce::String (path) << "\n";
    return out;
}

namespace
{
/** One owner more or one fewer for a folder. */
struct RegistryChange
{
    std::string path;
    bool record = true;
};

/** Changes queued by the threads of this process for one rewrite of the
    registry; `ok` is the outcome of that rewrite once `finished`. */
struct ChangeBatch
{
    std::vector<RegistryChange> changes;
    bool finished = false;
    bool ok = false;
};

/** Group commit: a thread that finds no rewrite under way becomes the writer
    and rewrites the registry with every change queued so far (its own among
    them), then again with whatever was queued meanwhile, until nothing is left.
    A record queued while a rewrite is under way waits for the rewrite that
    holds it, so it is written before the call returns, as with a rewrite of
    its own. A forget queued then returns at once and is written by the writer
    before it stops: until it is written the folder merely keeps one owner too
    many, which costs a crash-recovery sweep a look into a folder and nothing
    else. The threads of a busy process share the registry's lock and writes
    this way. */
struct ChangeQueue
{
    std::mutex mutex;
    std::condition_variable finished;
    std::shared_ptr<ChangeBatch> collecting = std::make_shared<ChangeBatch>();
    bool writing = false;
};

ChangeQueue& changeQueue()
{
    static ChangeQueue queue;
    return queue;
}

void warnFailed (const RegistryChange& change, bool lockHeld)
{
    const auto path = juce::String (change.path);
    if (! lockHeld)
        warn (juce::String (change.record ? "recordDir" : "forgetDir")
              + " aborted (could not acquire cross-process lock) for '" + path
              + "'; registry not updated (crash-discovery hint only).");
    else if (change.record)
        warn ("recordDir: atomic rewrite of the registry failed for '" + path
              + "'; entry not persisted (crash-discovery hint only).");
    else
        warn ("forgetDir: atomic rewrite of the registry failed for '" + path
              + "'; decrement not persisted (crash-discovery hint only).");
}

/** Applies the changes in their order to the registry and rewrites it once,
    under the registry's locks. */
bool writeChanges (const std::vector<RegistryChange>& changes)
{
    const RegistryLocks locks;
    if (! locks.held())
    {
        for (const auto& change : changes)
            warnFailed (change, false);
        return false;
    }

    const bool exists = ScratchDirRegistryFile::registryFile().existsAsFile();
    auto entries = exists ? ScratchDirRegistryFile::parse (readRegistryText()) : std::map<std::string, int>();
    bool anyRecord = false;
    for (const auto& change : changes)
    {
        if (change.record)
        {
            anyRecord = true;
            auto& count = entries[change.path];
            if (count < INT_MAX)
                ++count;
            continue;
        }
        if (const auto it = entries.find (change.path); it != entries.end())
        {
            if (it->second <= 1)
                entries.erase (it);
            else
                --it->second;
        }
    }

    // Forgetting leaves a registry that does not exist as it is.
    if (! exists && ! anyRecord)
        return true;

    if (writeRegistry (entries))
        return true;

    for (const auto& change : changes)
        warnFailed (change, true);
    return false;
}

bool commitChange (RegistryChange change)
{
    auto& queue = changeQueue();
    std::unique_lock<std::mutex> lock (queue.mutex);
    const auto batch = queue.collecting;
    const bool mustWait = change.record;
    batch->changes.push_back (std::move (change));

    if (queue.writing)
    {
        if (! mustWait)
            return true;

        queue.finished.wait (lock, [&batch] { return batch->finished; });
        return batch->ok;
    }

    // No rewrite is under way: this thread writes its batch and every one
    // queued while it writes.
    queue.writing = true;
    while (! queue.collecting->changes.empty())
    {
        const auto writing = std::exchange (queue.collecting, std::make_shared<ChangeBatch>());
        lock.unlock();
        const bool ok = writeChanges (writing->changes);
        lock.lock();
        writing->ok = ok;
        writing->finished = true;
        queue.finished.notify_all();
    }
    queue.writing = false;
    return batch->ok;
}
} // namespace

bool ScratchDirRegistryFile::recordDir (const juce::File& dir)
{
    const auto path = dir.getFullPathName();
    if (path.isEmpty())
        return false;

    return commitChange ({ path.toStdString(), true });
}

void ScratchDirRegistryFile::forgetDir (const juce::File& dir)
{
    const auto path = dir.getFullPathName();
    if (path.isEmpty())
        return;

    commitChange ({ path.toStdString(), false });
}

bool ScratchDirRegistryFile::prune()
{
    const RegistryLocks locks;
    if (! locks.held())
    {
        warn ("prune aborted (could not acquire cross-process lock); registry not pruned.");
        return false;
    }
    if (! registryFile().existsAsFile())
        return true;

    auto entries = parse (readRegistryText());
    bool dropped = false;
    for (auto it = entries.begin(); it != entries.end();)
    {
        const juce::File dir (juce::String (it->first));
        if (juce::File::isAbsolutePath (juce::String (it->first)) && dir.isDirectory() && holdsScratchSidecar (dir))
            ++it;
        else
        {
            it = entries.erase (it);
            dropped = true;
        }
    }
    if (! dropped)
        return true;
    if (! writeRegistry (entries))
    {
        warn ("prune: atomic rewrite of the registry failed; dead entries not dropped.");
        return false;
    }
    return true;
}

juce::Array<juce::File> ScratchDirRegistryFile::readDirs()
{
    const std::lock_guard<std::mutex> guard (inProcessMutex());
    OsAdvisoryLock lock;
    lock.tryAcquire (lockFile()); // a reader never waits for another process

    juce::Array<juce::File> dirs;
    if (! registryFile().existsAsFile())
        return dirs;
    for (const auto& [path, count] : parse (readRegistryText()))
        if (count > 0 && juce::File::isAbsolutePath (juce::String (path)))
            dirs.add (juce::File (juce::String (path)));
    return dirs;
}
} // namespace lumora
