#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/BatchErrorCollector.h"

namespace lumora::audio_path
{
/** Shows one alert to the user. Called on the message thread (or the headless
    message thread that stands in for it), never under a graph lock. */
using AlertSink = BatchErrorCollector::AlertSink;

/** The title and text of the alert raised when nothing reaches the Output node. */
juce::String getMissingPathAlertTitle();
juce::String getMissingPathAlertMessage();

/** The context the node player refresh passes to showMissingPathAlertOnce. */
inline constexpr const char* nodePlayerRefreshContext = "updateNodePlayerFromGenerationWithCores";
} // namespace lumora::audio_path
