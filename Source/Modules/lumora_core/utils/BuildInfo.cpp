/*
 * Builds the text lines that describe a session; each call draws a fresh random ID and the current
 * time, so repeated calls give different headers.
 */
#include "lumora_core/utils/BuildInfo.h"

namespace lumora::build
{
juce::StringArray sessionHeaderLines (const juce::File& logFile)
{
    juce::StringArray lines;
    lines.add ("Session ID: " + juce::Uuid().toDashedString());
    lines.add ("Start Time: " + juce::Time::getCurrentTime().toISO8601 (true));
    lines.add ("Version: " + juce::String (versionText));
    lines.add ("OS: " + juce::SystemStats::getOperatingSystemName() + " (" + architecture + ")");
    lines.add ("JUCE Version: " + juce::SystemStats::getJUCEVersion());
    // A default-constructed File drops this line, leaving five entries instead of six.
    if (logFile != juce::File())
        lines.add ("Log File: " + logFile.getFullPathName());
    return lines;
}
} // namespace lumora::build
