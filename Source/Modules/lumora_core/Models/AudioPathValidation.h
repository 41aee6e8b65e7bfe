#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace lumora::audio_path
{
/** Shows one alert to the user. Called on the message thread (or the headless
    message thread that stands in for it), never under a graph lock. */
using AlertSink = std::function<void (const juce::String& title, const juce::String& message)>;

/** The title and text of the alert raised when nothing reaches the Output node. */
juce::String getMissingPathAlertTitle();
juce::String getMissingPathAlertMessage();

/** The sink a graph uses unless another is installed: JUCE's asynchronous
    message box with the warning icon and the default button. Nothing waits for it. */
void showAlertWithJuceMessageBox (const juce::String& title, const juce::String& message);

/** The context the node player refresh passes to showMissingPathAlertOnce. */
inline constexpr const char* nodePlayerRefreshContext = "updateNodePlayerFromGenerationWithCores";
} // namespace lumora::audio_path
