#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <vector>

// Whole-file replacement that a kill cannot leave half done: the new content goes
// to a temporary sibling that is created exclusively, is flushed to disk, and then
// takes the target's name with one rename(2); the folder is flushed after that.
// A copy-then-delete fallback would write the target in place, so there is none.

namespace lumora
{
namespace atomicfile
{
/** The sibling "<name>_temp<.ext>" of a file: "take.wav" -> "take_temp.wav". */
juce::File temporarySiblingFor (const juce::File& file);

/** Creates `file` new and empty for reading and writing (O_EXCL, no links followed) with the
    given permission bits; -1 when it exists already or cannot be made. */
int createExclusive (const juce::File& file, int permissionBits = 0644);

/** Flushes and closes `fd` (always closed), renames `temporary` onto `target` and
    flushes their folder. On any failure the temporary file is removed and the
    target keeps its old content. */
bool commitReplacement (int fd, const juce::File& temporary, const juce::File& target);

/** Closes `fd` and removes `temporary`: the abandoned path. */
void abandon (int fd, const juce::File& temporary);

/** Replaces `target` whole with `bytes` through its temporary sibling. False when
    the sibling exists already or any step fails; the target then stays as it was. */
bool replaceFileContent (const juce::File& target, const void* bytes, size_t numBytes);

/** A buffered, seekable output stream over a file descriptor it does not own.
    Every failed write or seek is remembered in the shared failure flag, which
    outlives the stream (writers own and destroy their streams). */
class DescriptorOutputStream : public juce::OutputStream
{
public:
    DescriptorOutputStream (int fd, std::shared_ptr<std::atomic<bool>> failed, size_t bufferSize = 16384);
    ~DescriptorOutputStream() override;

    void flush() override;
    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override;
    bool write (const void* data, size_t numBytes) override;

private:
    bool flushBuffer();

    int fd;
    std::shared_ptr<std::atomic<bool>> failedFlag;
    std::vector<char> buffer;
    size_t used = 0;
    juce::int64 position = 0; // position of buffer[0] in the file

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DescriptorOutputStream)
};
} // namespace atomicfile
} // namespace lumora
