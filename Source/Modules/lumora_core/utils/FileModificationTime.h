#pragma once

#include <juce_core/juce_core.h>

#include <sys/stat.h>

namespace lumora::files
{
/** A file's modification time in milliseconds since 1970, 0 when it cannot be
    read. (juce::File reports whole seconds on Linux.) */
inline juce::int64 getModificationTimeMs (const juce::File& file)
{
    struct stat info {};
    if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return 0;

    return (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) (info.st_mtim.tv_nsec / 1000000);
}
} // namespace lumora::files
