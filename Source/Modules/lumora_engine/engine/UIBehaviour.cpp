/*
 * Default user messages: each one first asks canShowWindows(), then either logs its text or posts
 * the window to the message thread, so callers on other threads never touch components and do not
 * wait for an answer.
 */
#include "lumora_engine/engine/UIBehaviour.h"

#include "lumora_engine/engine/BackgroundJobManager.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>

namespace lumora::engine
{
UIBehaviour::UIBehaviour() = default;
UIBehaviour::~UIBehaviour() = default;

bool UIBehaviour::canShowWindows()
{
    // Looks the manager up without creating one, so asking has no side effect.
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return false;

   #if JUCE_LINUX || JUCE_BSD
    const char* display = std::getenv ("DISPLAY");
    const char* wayland = std::getenv ("WAYLAND_DISPLAY");

    // Either display is enough; a variable that is set but empty counts as missing.
    if ((display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0))
        return false;
   #endif

    return true;
}

void UIBehaviour::showWarningAlert (const juce::String& title, const juce::String& message)
{
    if (! canShowWindows())
    {
        juce::Logger::writeToLog ("Warning: " + title + ": " + message);
        return;
    }

    juce::MessageManager::callAsync ([title, message]
    {
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, title, message);
    });
}

void UIBehaviour::showInfoMessage (const juce::String& message)
{
    if (! canShowWindows())
    {
        juce::Logger::writeToLog (message);
        return;
    }

    juce::MessageManager::callAsync ([message]
    {
        auto* bubble = new juce::BubbleMessageComponent (500);
        bubble->addToDesktop (0);
        const auto where = juce::Desktop::getMousePosition();
        // The final true makes the bubble delete itself after use, so nothing else owns it.
        bubble->showAt ({ where.x, where.y, 1, 1 }, juce::AttributedString (message), 2000, true, true);
    });
}

void UIBehaviour::runTaskWithProgressBar (ThreadPoolJobWithProgress& job)
{
    // Blocks the caller until the job finishes and shows no progress.
    while (job.runJob() == juce::ThreadPoolJob::jobNeedsRunningAgain)
    {
    }
}
} // namespace lumora::engine
