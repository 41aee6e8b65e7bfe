#pragma once

#include <juce_core/juce_core.h>

/** The result of a graph operation: an error kind and a message. The connection
    manager reports rejected connections with it, the unified rebuild returns it. */
struct GraphResult
{
    enum ErrorType : int
    {
        None = 0,
        InvalidNode = 1,
        InvalidConnection = 2,
        CyclicConnection = 3,
        ResourceAllocation = 4,
        AudioProcessing = 5,
        SerializationError = 6,
        ValidationError = 7,
        NoOutputNode = 8
    };

    ErrorType type = None;
    juce::String message;
    /** Set on a failure that only postpones the operation: its retry is
        already scheduled, so it is not reported as an error. */
    bool deferred = false;

    bool ok() const noexcept { return type == None; }

    static GraphResult success() { return {}; }
    static GraphResult error (ErrorType errorType, const juce::String& text) { return { errorType, text }; }
    static GraphResult deferral (ErrorType errorType, const juce::String& text) { return { errorType, text, true }; }

    /** The name of an error code in log lines ("Unknown" above the last). */
    static juce::String getErrorName (int code)
    {
        static const char* const names[] = { "None", "InvalidNode", "InvalidConnection", "CyclicConnection", "ResourceAllocation",
                                             "AudioProcessing", "SerializationError", "ValidationError", "NoOutputNode" };
        return code >= 0 && code <= NoOutputNode ? juce::String (names[code]) : juce::String ("Unknown");
    }
};
