/*
 * Writes preset text by filling a staging file, flushing it and renaming it over the destination.
 * Writing and copying both go through writeLumorafxAtomic, which takes the anchored path when a
 * verified folder is given and the unanchored one otherwise. Either path opens the folder, refuses
 * a read-only destination or an empty text, and hands the folder's descriptor to commitInFolder.
 * From there on the files are named relative to that descriptor, so swapping the folder's path in
 * the meantime cannot redirect the write. The function that opened the descriptor also closes it
 * on every way out.
 */
#include "lumora_core/render/AtomicPresetWriter.h"

#include "lumora_core/render/AtomicAudioFileWriter.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora
{
namespace
{
/** Not writable for this process, or (also for root, who passes every access
    check) a file that nobody may write, as version control leaves it. */
bool isReadOnlyAt (int dirFd, const char* name)
{
    struct stat info {};
    // A destination that cannot be looked up, as on a first save, does not count as read-only.
    if (::fstatat (dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return true;
    return ::faccessat (dirFd, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
}

// Loops because write may take fewer bytes than asked: if 4096 of 10000 are taken, the next call
// starts at byte 4096 and asks for 5904. A call interrupted by a signal is repeated; `error` is
// set only when the result is false.
bool writeAll (int fd, const char* data, size_t size, int& error)
{
    size_t done = 0;
    while (done < size)
    {
        const auto n = ::write (fd, data + done, size - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        done += static_cast<size_t> (n);
    }
    return true;
}

// The leading dot hides the file and the random id keeps parallel saves of one preset apart:
// "a.txt" becomes ".a.txt_tmp" plus 32 hex digits.
juce::String stagingNameFor (const juce::File& destination)
{
    return "." + destination.getFileName() + "_tmp" + juce::Uuid().toString().toLowerCase();
}

/** Staging file in the folder of `dirFd`, flushed, renamed over `name`, folder
    flushed. Error texts as given. */
juce::Result commitInFolder (int dirFd, const juce::String& folderPath, const juce::File& destination,
                             const std::string& bytes, const AtomicWriteConfig* config, bool anchored)
{
    const auto stagingName = stagingNameFor (destination);
    const auto name = destination.getFileName();
    // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already has the staging
    // name, so no existing file is written to.
    const int fd = ::openat (dirFd, stagingName.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        // Kept at once, since the calls that build the message may change errno.
        const int err = errno;
        if (anchored)
            return juce::Result::fail ("Refusing preset write: could not create the staging file in the anchor directory (errno="
                                       + juce::String (err) + "): " + folderPath + "/" + stagingName);
        return juce::Result::fail ("Failed to open temporary file for writing: " + folderPath + "/" + stagingName);
    }

    const auto removeStaging = [&] { ::unlinkat (dirFd, stagingName.toRawUTF8(), 0); };

    int err = 0;
    if (! writeAll (fd, bytes.data(), bytes.size(), err))
    {
        ::close (fd);
        removeStaging();
        if (anchored)
            return juce::Result::fail ("Failed to write preset data to the staging file (errno=" + juce::String (err)
                                       + "): " + destination.getFullPathName());
        return juce::Result::fail ("Failed to write preset data to temporary file: " + juce::String (std::strerror (err)));
    }
    // The data must be on disk before the rename; otherwise a crash could leave the destination's
    // name on a file whose content never arrived.
    if (::fsync (fd) != 0)
    {
        // Saved before close and unlinkat, which may set errno themselves.
        err = errno;
        ::close (fd);
        removeStaging();
        if (anchored)
            return juce::Result::fail ("Failed to flush preset data to disk (errno=" + juce::String (err) + "): "
                                       + destination.getFullPathName());
        return juce::Result::fail ("Failed to flush preset data to disk: " + juce::String (std::strerror (err)));
    }
    ::close (fd);

    if (config != nullptr && config->beforeRename)
        config->beforeRename();

    // Both names are relative to the same folder, so this stays within one file system and
    // replaces the old file in a single step. On failure the old file is untouched and only the
    // staging file is removed.
    if (::renameat (dirFd, stagingName.toRawUTF8(), dirFd, name.toRawUTF8()) != 0)
    {
        err = errno;
        removeStaging();
        if (anchored)
            return juce::Result::fail ("Failed to atomically replace preset file (errno=" + juce::String (err) + "): "
                                       + destination.getFullPathName());
        return juce::Result::fail ("Failed to atomically replace preset file: " + destination.getFullPathName());
    }
    ::fsync (dirFd);
    return juce::Result::ok();
}

// Checks the folder twice: by path before opening it, and through the open descriptor afterwards.
// Only the second check holds for the folder that is really written to.
juce::Result writeAnchored (const juce::File& destination, const juce::String& text, const juce::String& anchorPath,
                            const AtomicWriteConfig& config)
{
    const auto parent = output_path_policy::canonicalPath (destination.getParentDirectory());
    if (parent != anchorPath)
        return juce::Result::fail ("Refusing preset write: destination parent does not match the verified anchor directory. Path: "
                                   + destination.getFullPathName());

    const auto normalized = normalizePresetLineEndings (text);
    if (normalized.isEmpty())
        return juce::Result::fail ("Refusing to write empty preset payload: " + destination.getFullPathName());
    if (destination.getFileName().isEmpty())
        return juce::Result::fail ("Refusing preset write: destination has no file name.");

    // Runs between the check by path and the open, so a folder exchanged here has to be caught by
    // the steps below.
    if (config.afterVerification)
        config.afterVerification();

    // O_NOFOLLOW refuses a link only in the last part of the path; links in earlier parts are
    // still followed, which is why the opened folder's real path is compared next.
    const int dirFd = ::open (anchorPath.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return juce::Result::fail ("Refusing preset write: could not open the verified anchor directory (errno="
                                   + juce::String (errno) + "): " + anchorPath);

    char resolved[PATH_MAX] = {};
    const auto link = "/proc/self/fd/" + std::to_string (dirFd);
    // readlink adds no terminating zero, so the length it returns goes into the string conversion.
    const auto n = ::readlink (link.c_str(), resolved, sizeof (resolved) - 1);
    if (n <= 0)
    {
        ::close (dirFd);
        return juce::Result::fail ("Refusing preset write: could not resolve the anchor directory's path after opening it: " + anchorPath);
    }
    const auto actual = juce::String::fromUTF8 (resolved, static_cast<int> (n));
    // If the anchor is "/a/b" and "/a" has become a link to "/c", the open succeeds but the
    // descriptor resolves to "/c/b", and the write is refused.
    if (actual != anchorPath)
    {
        ::close (dirFd);
        return juce::Result::fail ("Refusing preset write: anchor directory diverged from the verified path (expected \""
                                   + anchorPath + "\", resolved \"" + actual + "\").");
    }

    // A rename needs write access to the folder, not to the file it replaces, so without this
    // check a read-only preset would be replaced without a word.
    if (isReadOnlyAt (dirFd, destination.getFileName().toRawUTF8()))
    {
        ::close (dirFd);
        return juce::Result::fail (detail::makeReadOnlyMessage (destination));
    }

    const auto result = commitInFolder (dirFd, anchorPath, destination, normalized.toStdString(), &config, true);
    ::close (dirFd);
    return result;
}

// Unlike the anchored write, this creates a missing folder, follows links in its path and runs no
// hooks.
juce::Result writeUnanchored (const juce::File& destination, const juce::String& text)
{
    const auto folder = destination.getParentDirectory();
    if (! folder.isDirectory() && ! folder.createDirectory())
        return juce::Result::fail ("Cannot create directory: " + folder.getFullPathName());

    const int dirFd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Asked through the descriptor and for the effective user, so a folder without write access
    // gets its own message instead of a failed staging file.
    if (dirFd < 0 || ::faccessat (dirFd, ".", W_OK, AT_EACCESS) != 0)
    {
        if (dirFd >= 0)
            ::close (dirFd);
        return juce::Result::fail ("No write access to directory: " + folder.getFullPathName());
    }
    if (isReadOnlyAt (dirFd, destination.getFileName().toRawUTF8()))
    {
        ::close (dirFd);
        return juce::Result::fail (detail::makeReadOnlyMessage (destination));
    }

    const auto normalized = normalizePresetLineEndings (text);
    if (normalized.isEmpty())
    {
        ::close (dirFd);
        return juce::Result::fail ("Refusing to write empty preset payload: " + destination.getFullPathName());
    }
    if (destination.getFileName().isEmpty())
    {
        ::close (dirFd);
        return juce::Result::fail ("Refusing preset write: destination has no file name.");
    }

    const auto result = commitInFolder (dirFd, folder.getFullPathName(), destination, normalized.toStdString(), nullptr, false);
    ::close (dirFd);
    return result;
}
} // namespace

namespace detail
{
juce::String makeReadOnlyMessage (const juce::File& destination)
{
    return "Cannot save \"" + destination.getFileName() + "\": the file is read-only. This looks like a version-controlled file "
         + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x94"))
         + " if you use Perforce, try `p4 edit` on it, then retry. Path: " + destination.getFullPathName();
}
} // namespace detail

juce::String normalizePresetLineEndings (const juce::String& text)
{
    // The order matters: replacing single CRs first would turn each CR LF into two line ends.
    return text.replace ("\r\n", "\n").replace ("\r", "\n");
}

juce::Result writeLumorafxAtomic (const juce::File& destination, const juce::String& text, const AtomicWriteAnchor& anchor,
                                  const AtomicWriteConfig& config)
{
    if (anchor.verifiedPath.isNotEmpty())
        return writeAnchored (destination, text, anchor.verifiedPath, config);
    return writeUnanchored (destination, text);
}

juce::Result copyLumorafxNormalized (const juce::File& source, const juce::File& destination, const AtomicWriteAnchor& anchor,
                                     const AtomicWriteConfig& config)
{
    if (! source.existsAsFile())
        return juce::Result::fail ("Source preset file not found: " + source.getFullPathName());
    // The source is read whole before anything is written, so source and destination may be the
    // same file. An empty source is refused by the writer's check for empty text.
    return writeLumorafxAtomic (destination, source.loadFileAsString(), anchor, config);
}
} // namespace lumora
