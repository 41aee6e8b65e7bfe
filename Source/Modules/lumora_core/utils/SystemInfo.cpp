/*
 * Gathers facts about the machine and the user from sysconf, /proc/cpuinfo, the password database
 * and the environment. The public functions fetch the raw text and hand it to the parsers in
 * detail, which depend on nothing but their arguments. Nothing is cached, so each call asks the
 * system again.
 */
#include "lumora_core/utils/SystemInfo.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace lumora::systeminfo
{
namespace detail
{
juce::String findCpuInfoValue (const juce::String& cpuInfoText, const juce::String& key)
{
    juce::StringArray lines;
    lines.addLines (cpuInfoText);

    for (const auto& line : lines)
    {
        // Splitting at the first colon leaves later colons in the value. Trimming the key drops
        // the tabs that pad it in /proc/cpuinfo.
        const int colon = line.indexOfChar (':');
        if (colon < 0)
            continue;

        if (line.substring (0, colon).trim() == key)
            return line.substring (colon + 1).trim();
    }
    return {};
}

juce::String fullNameFromGecos (const char* gecos)
{
    if (gecos == nullptr)
        return {};

    return juce::String::fromUTF8 (gecos).upToFirstOccurrenceOf (",", false, false).trim();
}

juce::String languageCodeFromLocaleName (const juce::String& localeName)
{
    // Each cut handles one separator: "de_AT.UTF-8@euro" is "de" after the first, while "C.UTF-8"
    // needs the second to become "C".
    const auto code = localeName.upToFirstOccurrenceOf ("_", false, false)
                                .upToFirstOccurrenceOf (".", false, false)
                                .upToFirstOccurrenceOf ("@", false, false)
                                .upToFirstOccurrenceOf ("-", false, false)
                                .trim();

    // The C locale's messages are English.
    if (code.isEmpty() || code == "C" || code == "POSIX")
        return "en";

    return code.toLowerCase();
}
} // namespace detail

namespace
{
juce::String readCpuInfo()
{
    return juce::File ("/proc/cpuinfo").loadFileAsString();
}
} // namespace

juce::int64 getPhysicalMemoryMB()
{
    const long pages = ::sysconf (_SC_PHYS_PAGES);
    const long pageSize = ::sysconf (_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;

    // Multiplied as unsigned 64-bit, then shifted from bytes to MiB: 4194304 pages of 4096 bytes
    // give 16384.
    return (juce::int64) (((juce::uint64) pages * (juce::uint64) pageSize) >> 20);
}

juce::String getCpuModelName()
{
    const auto model = detail::findCpuInfoValue (readCpuInfo(), "model name");

    // The same room as the fixed buffer the name is reported in elsewhere.
    juce::MemoryBlock utf8 (model.toRawUTF8(), model.getNumBytesAsUTF8());
    if (utf8.getSize() > 63)
        return juce::String::fromUTF8 (static_cast<const char*> (utf8.getData()), 63);
    return model;
}

int getCpuSpeedMHz()
{
    const auto value = detail::findCpuInfoValue (readCpuInfo(), "cpu MHz");
    if (value.isEmpty())
        return 0;

    const auto mhz = value.getDoubleValue();
    // The range test keeps the cast to int defined; a value of 2893.4 gives 2893.
    return mhz > 0.0 && mhz < 1.0e9 ? (int) mhz : 0;
}

juce::String getUserFullName()
{
    long bufferSize = ::sysconf (_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, so a fixed size takes its place.
    if (bufferSize <= 0)
        bufferSize = 16384;

    juce::HeapBlock<char> buffer ((size_t) bufferSize);
    passwd entry {};
    passwd* found = nullptr;

    // A return of 0 with found still null means that the user has no entry. The strings of a found
    // entry lie in buffer, so they are copied out before it goes.
    if (::getpwuid_r (::getuid(), &entry, buffer.get(), (size_t) bufferSize, &found) != 0 || found == nullptr)
        return {};

    return detail::fullNameFromGecos (found->pw_gecos);
}

juce::String getUserLanguageCode()
{
    // The order is the POSIX precedence for messages. An empty variable counts as unset, and the
    // first one set decides.
    for (const char* variable : { "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        if (const char* value = std::getenv (variable); value != nullptr && value[0] != '\0')
            return detail::languageCodeFromLocaleName (juce::String::fromUTF8 (value));
    }

    return detail::languageCodeFromLocaleName ({});
}
} // namespace lumora::systeminfo
