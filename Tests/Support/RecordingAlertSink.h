#pragma once

#include <juce_events/juce_events.h>

#include "lumora_core/utils/BatchErrorCollector.h"

#include <mutex>
#include <vector>

namespace lumora::test
{
/** An alert sink that records each alert with whether it arrived on the message thread. */
struct RecordingAlertSink
{
    struct Alert
    {
        juce::String title, message;
        bool onMessageThread = false;
    };

    BatchErrorCollector::AlertSink sink()
    {
        return [this] (const juce::String& title, const juce::String& message)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            alerts.push_back ({ title, message, juce::MessageManager::getInstance()->isThisTheMessageThread() });
        };
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return alerts.size();
    }

    std::mutex mutex;
    std::vector<Alert> alerts;
};
} // namespace lumora::test
