/*
 * Captures open JUCE windows as one picture and plays clicks on components. Windows are
 * snapshotted one by one and drawn into a shared image in screen coordinates, which a temporary
 * component then hands to the snapshot writer. To find what an action opened, a test takes the
 * window list beforehand and passes it in afterwards, where it is compared with the live list.
 */
#include "Support/ScreenSnapshot.h"

#include "Support/ComponentSnapshot.h"

namespace lumora::test
{
namespace
{
/** Holds the composed image so that the shared helper can write it. */
class ImageHolder : public juce::Component
{
public:
    explicit ImageHolder (juce::Image imageToShow) : image (std::move (imageToShow))
    {
        setSize (image.getWidth(), image.getHeight());
    }

    void paint (juce::Graphics& g) override { g.drawImageAt (image, 0, 0); }

private:
    juce::Image image;
};
} // namespace

juce::Image writeScreenSnapshot (const juce::Array<juce::Component*>& windows, const juce::String& fileName)
{
    juce::Rectangle<int> area;
    for (auto* w : windows)
        area = area.isEmpty() ? w->getScreenBounds() : area.getUnion (w->getScreenBounds());

    // At least 1 by 1, so an empty window list still gives a valid image; it starts cleared, so
    // gaps between windows stay transparent.
    juce::Image composed (juce::Image::ARGB, juce::jmax (1, area.getWidth()), juce::jmax (1, area.getHeight()), true);
    {
        // The inner block ends the Graphics object before the image is handed on.
        juce::Graphics g (composed);
        for (auto* w : windows)
        {
            const auto part = w->createComponentSnapshot (w->getLocalBounds(), true, 1.0f);
            // With an area starting at x 300, a menu at screen x 340 is drawn at 40. Later windows
            // paint over earlier ones.
            g.drawImageAt (part, w->getScreenX() - area.getX(), w->getScreenY() - area.getY());
        }
    }

    ImageHolder holder (composed);
    return writeComponentSnapshot (holder, fileName);
}

juce::Array<juce::Component*> currentDesktopWindows()
{
    juce::Array<juce::Component*> windows;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        windows.add (desktop.getComponent (i));
    return windows;
}

juce::Array<juce::Component*> desktopWindowsAddedSince (const juce::Array<juce::Component*>& before)
{
    juce::Array<juce::Component*> added;
    // Pointers in `before` are only compared, never followed.
    for (auto* w : currentDesktopWindows())
        if (! before.contains (w))
            added.add (w);
    return added;
}

void clickComponent (juce::Component& component)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto centre = component.getLocalBounds().getCentre().toFloat();
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent down (source, centre, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                 juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                                 &component, &component, now, centre, now, 1, false);
    // Called directly, without a hit test: a child covering the centre does not get the click.
    component.mouseDown (down);
    const juce::MouseEvent up (source, centre, juce::ModifierKeys(), juce::MouseInputSource::defaultPressure, 0.0f,
                               0.0f, 0.0f, 0.0f, &component, &component, now, centre, now, 1, false);
    component.mouseUp (up);
}
} // namespace lumora::test
