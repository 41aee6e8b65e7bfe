#pragma once

#include <juce_core/juce_core.h>

#include "lumora_core/utils/BatchErrorCollector.h"

#include <atomic>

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

/** The "No Audio Path" alert of one graph: raised at most once until it is
    re-armed (when the Output node is seen connected again).

    Threads: any thread may raise or re-arm it; the alert itself is shown on the
    message thread through the sink, never under a graph lock. */
class MissingPathAlert
{
public:
    /** Raises the alert unless it was raised since it was last re-armed. Without
        a message manager the alert counts as raised but nothing is shown. */
    void raiseOnce() const;

    /** The next raiseOnce shows the alert again. */
    void rearm() noexcept { shown.store (false, std::memory_order_release); }

    bool isShown() const noexcept { return shown.load (std::memory_order_acquire); }

    /** Replaces the sink (JUCE's message box by default; empty restores it). Set it
        before alerts can be raised; it must outlive alerts still queued. */
    void setSink (AlertSink newSink) { sink = std::move (newSink); }

private:
    mutable std::atomic<bool> shown { false };
    AlertSink sink;
};
} // namespace lumora::audio_path
