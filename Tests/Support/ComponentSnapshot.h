#pragma once

// Component snapshots written into the build
// tree, so that a reviewer can look at what the tests drew.

#include <juce_gui_basics/juce_gui_basics.h>

namespace lumora::test
{
/** Writes the component as "<name>.png" below the test binary's folder and
    returns the file (empty when the write failed). */
inline juce::File writeSnapshot (juce::Component& component, const juce::String& name)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                            .getParentDirectory()
                            .getChildFile ("snapshots");
    folder.createDirectory();
    const auto file = folder.getChildFile (name + ".png");
    const auto image = component.createComponentSnapshot (component.getLocalBounds());
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk() || ! juce::PNGImageFormat().writeImageToStream (image, out))
        return {};
    return file;
}
} // namespace lumora::test
