/*
 * Puts finished content under a file's name in a single step, so that a reader sees the old bytes
 * or the new ones. createExclusive hands out a descriptor, the caller fills it directly or through
 * a DescriptorOutputStream, and commitReplacement or abandon then closes it. A stream holds bytes
 * back in its buffer, so it has to be flushed or destroyed before the descriptor is committed.
 */
#include "lumora_core/utils/AtomicFileReplace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumora
{
namespace atomicfile
{
namespace
{
// Uses pwrite with an explicit offset, so the descriptor's own file position plays no part. A
// short write is normal: the loop goes on with the rest, from the place it reached.
bool writeAll (int fd, const char* data, size_t size, juce::int64 offset)
{
    while (size > 0)
    {
        const auto n = ::pwrite (fd, data, size, (off_t) offset);
        if (n < 0)
        {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        // Without this a write that makes no progress would loop for ever.
        if (n == 0)
            return false;
        data += n;
        size -= (size_t) n;
        offset += n;
    }
    return true;
}

// Flushing a file does not flush its directory entry; the new name survives a power loss once the
// folder itself is flushed.
bool syncFolderOf (const juce::File& file)
{
    const auto folder = file.getParentDirectory().getFullPathName();
    const int dirFd = ::open (folder.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return false;
    const bool ok = ::fsync (dirFd) == 0;
    ::close (dirFd);
    return ok;
}
} // namespace

juce::File temporarySiblingFor (const juce::File& file)
{
    // The name is the same on every call, so two writers of one target meet at the same sibling
    // and the exclusive create admits just one of them.
    return file.getSiblingFile (file.getFileNameWithoutExtension() + "_temp" + file.getFileExtension());
}

int createExclusive (const juce::File& file, int permissionBits)
{
    return ::open (file.getFullPathName().toRawUTF8(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   (mode_t) (permissionBits & 0777));
}

void abandon (int fd, const juce::File& temporary)
{
    if (fd >= 0)
        ::close (fd);
    ::unlink (temporary.getFullPathName().toRawUTF8());
}

bool commitReplacement (int fd, const juce::File& temporary, const juce::File& target)
{
    if (fd < 0)
        return false;

    // The two results are taken separately so that the descriptor is closed even when the flush
    // fails. The rename must come after both, or the target's name could point at content that
    // never reached the disk.
    const bool synced = ::fsync (fd) == 0;
    const bool closed = ::close (fd) == 0;

    if (! synced || ! closed
        || ::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
    {
        ::unlink (temporary.getFullPathName().toRawUTF8());
        return false;
    }

    // The rename has happened; a folder that cannot be flushed does not undo it.
    syncFolderOf (target);
    return true;
}

bool replaceFileContent (const juce::File& target, const void* bytes, size_t numBytes)
{
    if (target.getFullPathName().isEmpty() || target.isDirectory())
        return false;

    const auto temporary = temporarySiblingFor (target);
    const int fd = createExclusive (temporary);
    if (fd < 0)
        return false;

    if (! writeAll (fd, static_cast<const char*> (bytes), numBytes, 0))
    {
        abandon (fd, temporary);
        return false;
    }

    return commitReplacement (fd, temporary, target);
}

// The buffer has at least one byte: with none, write would find it full, flush nothing, copy
// nothing and never end.
DescriptorOutputStream::DescriptorOutputStream (int fileDescriptor, std::shared_ptr<std::atomic<bool>> failed, size_t bufferSize)
    : fd (fileDescriptor), failedFlag (std::move (failed)), buffer (juce::jmax ((size_t) 1, bufferSize))
{
}

// Writes to the descriptor, which must therefore still be open at this point.
DescriptorOutputStream::~DescriptorOutputStream()
{
    flushBuffer();
}

bool DescriptorOutputStream::flushBuffer()
{
    if (used == 0)
        return true;

    const bool ok = writeAll (fd, buffer.data(), used, position);
    // The position moves on and the buffer is emptied even when the write failed, so the lost
    // bytes are not tried again and the shared flag is what tells of them.
    position += (juce::int64) used;
    used = 0;
    if (! ok)
        failedFlag->store (true);
    return ok;
}

void DescriptorOutputStream::flush()
{
    flushBuffer();
}

// The buffer stands for one unbroken range of the file, so it is written out at the old place
// before the position changes.
bool DescriptorOutputStream::setPosition (juce::int64 newPosition)
{
    if (! flushBuffer() || newPosition < 0)
    {
        failedFlag->store (true);
        return false;
    }
    position = newPosition;
    return true;
}

juce::int64 DescriptorOutputStream::getPosition()
{
    // Counts bytes not yet written: with 100 bytes on disk and 20 in the buffer it gives 120.
    return position + (juce::int64) used;
}

bool DescriptorOutputStream::write (const void* data, size_t numBytes)
{
    auto* src = static_cast<const char*> (data);
    while (numBytes > 0)
    {
        // A full buffer is written when more bytes arrive, not at once. With 16384 bytes of
        // buffer, a write of 20000 into an empty one flushes 16384 and leaves 3616 waiting.
        if (used == buffer.size() && ! flushBuffer())
            return false;

        const auto n = juce::jmin (numBytes, buffer.size() - used);
        std::memcpy (buffer.data() + used, src, n);
        used += n;
        src += n;
        numBytes -= n;
    }
    return true;
}
} // namespace atomicfile
} // namespace lumora
