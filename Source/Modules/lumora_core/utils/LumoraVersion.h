#pragma once

#include <juce_core/juce_core.h>

/** The program's version number and the build details behind it. */
class LumoraVersion
{
public:
    static constexpr int major = 1;
    static constexpr int minor = 3;
    static constexpr int patch = 2;

    /** "major.minor.patch". */
    static juce::String getVersionString();

    /** The version with " (Build n)" when the build has a number and " [rev]"
        (seven characters) when it has a source revision. */
    static juce::String getFullVersionString();

    /** The same, from the given build number and revision ("Local Build" and
        "Development" stand for none). */
    static juce::String composeFullVersion (const juce::String& version, const juce::String& buildNumber,
                                            const juce::String& sourceRevision);
};
