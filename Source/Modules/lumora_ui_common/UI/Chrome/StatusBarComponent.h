#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The strip along the bottom of the main window that shows one message line
    at a time (scan progress, short results). Message thread only. */
class StatusBarComponent : public juce::Component
{
public:
    StatusBarComponent();

    /** Replaces the message and repaints; the text stays until the next call. */
    void setStatusMessage (const juce::String& message);
    const juce::String& getStatusMessage() const noexcept { return statusMessage; }

    void paint (juce::Graphics& g) override;

private:
    juce::String statusMessage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StatusBarComponent)
};
