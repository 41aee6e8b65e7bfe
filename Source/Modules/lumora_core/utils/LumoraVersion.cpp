/*
 * Builds the version text from the numbers in the header and two macros that the build may define,
 * whose defaults stand for no detail.
 */
#include "lumora_core/utils/LumoraVersion.h"

#ifndef LUMORA_BUILD_NUMBER
#define LUMORA_BUILD_NUMBER "Local Build"
#endif

#ifndef LUMORA_SOURCE_REVISION
#define LUMORA_SOURCE_REVISION "Development"
#endif

juce::String LumoraVersion::getVersionString()
{
    return juce::String (major) + "." + juce::String (minor) + "." + juce::String (patch);
}

juce::String LumoraVersion::composeFullVersion (const juce::String& version, const juce::String& buildNumber,
                                                const juce::String& sourceRevision)
{
    auto text = version;
    if (buildNumber != "Local Build")
        text << " (Build " << buildNumber << ")";
    // A revision of "0123456789" is shown as [0123456], while one shorter than seven characters is
    // kept whole.
    if (sourceRevision.isNotEmpty() && sourceRevision != "Development")
        text << " [" << sourceRevision.substring (0, 7) << "]";
    return text;
}

juce::String LumoraVersion::getFullVersionString()
{
    return composeFullVersion (getVersionString(), LUMORA_BUILD_NUMBER, LUMORA_SOURCE_REVISION);
}
