/*
 * Shows a text in a window of its own, built around a read-only editor. The caller gets a plain
 * pointer but does not own it: the window owns the editor and deletes itself after its close
 * button is pressed.
 */
#include "lumora_ui_common/UI/Chrome/LicenseViewer.h"

#include "lumora_ui_common/UI/Chrome/LumoraLookAndFeel.h"

namespace Lumora
{
namespace
{
class ViewerWindow : public juce::DocumentWindow
{
public:
    ViewerWindow (const juce::String& title, const juce::String& text)
        : juce::DocumentWindow (title, LumoraLookAndFeel::backgroundDark, juce::DocumentWindow::closeButton)
    {
        auto editor = std::make_unique<juce::TextEditor> ("LicenseViewer.text");
        editor->setMultiLine (true, true);
        editor->setReadOnly (true);
        editor->setScrollbarsShown (true);
        editor->setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 13.0f, juce::Font::plain));
        editor->setText (text, false);
        setUsingNativeTitleBar (true);
        // The window takes over the editor. False keeps it from resizing to the content, as
        // showInDialog() sets the size afterwards.
        setContentOwned (editor.release(), false);
        setResizable (true, false);
    }

    // The safe pointer turns null if the window is deleted before the message arrives, and
    // deleting null does nothing.
    void closeButtonPressed() override
    {
        // Deleted from the message loop, not from inside its own handler.
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<ViewerWindow> (this)] {
            delete safe.getComponent();
        });
    }
};
} // namespace

juce::DocumentWindow* LicenseViewer::showInDialog (const juce::String& title, const juce::String& text,
                                                   juce::Component* parent)
{
    auto* window = new ViewerWindow (title, text);
    window->centreAroundComponent (parent, LicenseViewer::width, LicenseViewer::height);
    window->setVisible (true);
    return window;
}
} // namespace Lumora
