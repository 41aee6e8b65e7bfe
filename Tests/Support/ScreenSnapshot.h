#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace lumora::test
{
/** Paints several desktop windows (a window and the popup menus it opened)
    into one image, each at its place on the screen, and writes it as PNG
    through writeComponentSnapshot; the area is the union of the windows. */
juce::Image writeScreenSnapshot (const juce::Array<juce::Component*>& windows, const juce::String& fileName);

/** The desktop windows that appeared since `before` was taken, newest last. */
juce::Array<juce::Component*> desktopWindowsAddedSince (const juce::Array<juce::Component*>& before);

/** Every desktop window now on the screen. */
juce::Array<juce::Component*> currentDesktopWindows();

/** A left click (down and up) at the component's centre, delivered as JUCE mouse events. */
void clickComponent (juce::Component& component);
} // namespace lumora::test
