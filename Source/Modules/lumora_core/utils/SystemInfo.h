#pragma once

#include <juce_core/juce_core.h>

// Facts about the machine and the user that bug and crash reports carry.

namespace lumora::systeminfo
{
/** Physical memory in MiB (sysconf pages times page size), 0 when unknown. */
juce::int64 getPhysicalMemoryMB();

/** The processor's model name from /proc/cpuinfo (at most 63 bytes), empty when unknown. */
juce::String getCpuModelName();

/** The first processor's clock from /proc/cpuinfo in whole MHz, 0 when unknown. */
int getCpuSpeedMHz();

/** The user's full name: the first comma-separated field of the password
    entry's GECOS; empty when there is none. */
juce::String getUserFullName();

/** The language code of the user's locale ("en" for "en_GB.UTF-8"). */
juce::String getUserLanguageCode();

namespace detail
{
/** The value of the first "key : value" line of a /proc/cpuinfo text whose
    key is the given one; empty when there is none. */
juce::String findCpuInfoValue (const juce::String& cpuInfoText, const juce::String& key);

/** The full-name part of a GECOS field (up to the first comma), trimmed. */
juce::String fullNameFromGecos (const char* gecos);

/** The language code of a locale name such as "de_AT.UTF-8@euro"; "en" for "C" and "POSIX". */
juce::String languageCodeFromLocaleName (const juce::String& localeName);
} // namespace detail
} // namespace lumora::systeminfo
