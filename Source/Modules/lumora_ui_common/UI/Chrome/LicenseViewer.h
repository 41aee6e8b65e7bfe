#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
/** A plain, read-only text window for licence texts. */
class LicenseViewer
{
public:
    static constexpr int width = 700;
    static constexpr int height = 500;

    /** Opens a new resizable 700 x 500 window with the title and the text,
        centred on `parent` (or on the screen without one). It is not modal,
        so the window it was opened from stays usable, and it deletes itself
        when closed. Each call opens a further window. Returns the window. */
    static juce::DocumentWindow* showInDialog (const juce::String& title, const juce::String& text,
                                               juce::Component* parent = nullptr);
};
} // namespace Lumora
