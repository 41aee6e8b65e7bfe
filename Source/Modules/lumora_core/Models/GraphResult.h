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

    bool ok() const noexcept { return type == None; }

    static GraphResult success() { return {}; }
    static GraphResult error (ErrorType errorType, const juce::String& text) { return { errorType, text }; }
};
