#pragma once

#include <juce_core/juce_core.h>

namespace lumora::app
{
/** What the application object tells the application services: the preset and
    audio files the command line asked it to load at start-up, and its name.
    The application object implements it beside juce::JUCEApplication. */
class ILumoraApplicationState
{
public:
    virtual ~ILumoraApplicationState() = default;

    virtual juce::String getPresetToLoad() const = 0;
    virtual juce::StringArray getAudioFilesToLoad() const = 0;

    /** Declared exactly as juce::JUCEApplicationBase declares it, so that the
        application object's one override serves both bases. */
    virtual const juce::String getApplicationName() = 0;
};
} // namespace lumora::app
