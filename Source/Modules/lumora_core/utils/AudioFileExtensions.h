#pragma once

#include <juce_core/juce_core.h>

/** Which extensions count as audio input, which files really read as audio,
    and which files are the program's own processed outputs. The supported
    list is derived afresh on every query from the reading formats of
    lumora::LumoraFormatManager, so every part of the program names the same
    extensions; ".mp4" and ".mov" are never supported. */
class AudioFileExtensions
{
public:
    /** Builds the format registry (application start-up). */
    static void initialize();

    /** Lower-case extensions with their leading ".", without duplicates,
        sorted by code point. */
    static juce::StringArray buildSupportedExtensionsList();

    /** The extension, with or without its ".", in any case, is in the list. */
    static bool isSupportedExtension (const juce::String& extension);

    /** isSupportedExtension against a list made by buildSupportedExtensionsList,
        for callers that test many files against one list. */
    static bool isExtensionInList (const juce::String& extension, const juce::StringArray& supported);

    /** An existing file (not a folder) with a supported extension on which
        some registered format opens a reader. */
    static bool isSupportedAudioFile (const juce::File& file);

    /** The path names a regular file, links followed. A FIFO, socket or device
        is not one: opening a FIFO blocks until a writer comes, so no source is
        opened before it has passed this test. */
    static bool isRegularFile (const juce::File& file);

    /** The path lies below a "LumoraProcessedAudio" folder, or the file name
        without its extension ends with "_processed" or holds "_processed_"
        (ignoring case). Looks at the path only. */
    static bool isLumoraProcessedFile (const juce::File& file);

    /** "*.aif;*.aiff;..." for file dialogs, in list order. */
    static juce::String getFilePattern();

    AudioFileExtensions() = delete;
};
