/*
 * Draws a component at scale 1 into an image, saves it as PNG beside the test binary, and can host
 * a component in a desktop window. If the file cannot be opened, the image is still returned.
 */
#include "Support/ComponentSnapshot.h"

namespace lumora::test
{
juce::File snapshotDirectory()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory().getChildFile ("snapshots");
}

juce::Image writeComponentSnapshot (juce::Component& component, const juce::String& fileName)
{
    auto image = component.createComponentSnapshot (component.getLocalBounds(), true, 1.0f);
    const auto directory = snapshotDirectory();
    directory.createDirectory();
    const auto file = directory.getChildFile (fileName);
    // FileOutputStream appends to an existing file, so an older picture would otherwise stay at
    // its start.
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (out.openedOk())
        juce::PNGImageFormat().writeImageToStream (image, out);
    return image;
}
SnapshotWindow::SnapshotWindow (juce::Component& content, juce::LookAndFeel& drawingLookAndFeel, int width, int height)
{
    setLookAndFeel (&drawingLookAndFeel);
    setOpaque (true);
    setBounds (0, 0, width, height);
    addAndMakeVisible (content);
    content.setBounds (getLocalBounds());
    addToDesktop (0);
    setVisible (true);
}

SnapshotWindow::~SnapshotWindow()
{
    // The content and the look and feel belong to the caller, so the window lets go of both
    // without deleting them.
    removeFromDesktop();
    removeAllChildren();
    setLookAndFeel (nullptr);
}

void SnapshotWindow::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (fillColour));
}
} // namespace lumora::test
