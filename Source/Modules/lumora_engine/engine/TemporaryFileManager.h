#pragma once

#include <juce_core/juce_core.h>

namespace lumora::engine
{
class Engine;

/** The engine's folder for temporary files.

    The folder is the one stored in the engine's settings when that is an
    absolute path, else "Temporary" inside the property storage's cache folder.
    Construction tries to create it; the program checks it at start-up and warns
    when it could not be made. */
class TemporaryFileManager
{
public:
    explicit TemporaryFileManager (Engine&);

    const juce::File& getTempDirectory() const noexcept     { return folder; }

    /** Creates the folder when missing; true when it exists afterwards. */
    bool ensureTempDirectoryExists();

    /** Uses another folder from now on and stores it in the settings. */
    bool setTempDirectory (const juce::File& newFolder);

    /** Goes back to the default folder. */
    void resetToDefaultLocation();

    /** A child of the folder with this name. */
    juce::File getTempFile (const juce::String& filename) const;

    /** A not-yet-existing file in the folder whose name starts with prefix. */
    juce::File getUniqueTempFile (const juce::String& prefix, const juce::String& extension) const;

private:
    juce::File getDefaultFolder() const;

    Engine& engine;
    juce::File folder;
};
} // namespace lumora::engine
