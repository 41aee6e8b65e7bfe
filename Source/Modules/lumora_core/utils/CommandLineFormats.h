#pragma once

#include <juce_core/juce_core.h>

// The audio-format facts the command line reads, asked of the process-wide
// format registry at every call.
namespace LumoraUtils::CommandLineFormats
{
/** Readable extensions, lower case with a leading ".", without ".mp4"/".mov",
    sorted, no duplicates. */
juce::StringArray readableExtensions();

/** An extension with or without its dot, any case, that readableExtensions holds. */
bool isReadableExtension (const juce::String& extension);

/** Of "wav", "aiff", "flac", "ogg", "mp3" in that order, those a registered
    format can write. */
juce::StringArray writerCapableExtensions();

/** Every audio-file candidate in a folder (and its subfolders when recursive),
    sorted, or the file itself when it is one. */
juce::Array<juce::File> discoverAudioFiles (const juce::File& file, bool recursive);
} // namespace LumoraUtils::CommandLineFormats
