#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace lumora::test
{
/** Paints the component into an image (its own paint and its children's) and
    writes it as PNG into "snapshots" beside the test binary, so that a
    developer can look at what a drawing test drew. Returns the image. */
juce::Image writeComponentSnapshot (juce::Component& component, const juce::String& fileName);

/** A real window on the display (a desktop component) that holds one
    component filling it, drawn with the given look and feel, for as long as
    it lives. Its own fill, a loud purple, shows wherever the content draws
    nothing. */
class SnapshotWindow : public juce::Component
{
public:
    SnapshotWindow (juce::Component& content, juce::LookAndFeel& drawingLookAndFeel, int width, int height);
    ~SnapshotWindow() override;
    void paint (juce::Graphics& g) override;

    static constexpr juce::uint32 fillColour = 0xff7f007f;
};

/** Where writeComponentSnapshot puts its files. */
juce::File snapshotDirectory();
} // namespace lumora::test
