#pragma once

#include <juce_core/juce_core.h>

namespace LumoraNodes
{
/** The outcome of checking a node's settings: whether they passed and, when not,
    the message, the display name of the offending setting and its value. */
struct ParameterValidationResult
{
    bool valid = true;
    juce::String errorMessage;
    juce::String parameterName;
    float value = 0.0f;

    static ParameterValidationResult success() { return {}; }

    static ParameterValidationResult failure (const juce::String& message)
    {
        ParameterValidationResult result;
        result.valid = false;
        result.errorMessage = message;
        return result;
    }

    /** "Invalid <name>: <reason>", with the name and the value. */
    static ParameterValidationResult parameterError (const juce::String& name, float value, const juce::String& reason)
    {
        ParameterValidationResult result;
        result.valid = false;
        result.errorMessage = "Invalid " + name + ": " + reason;
        result.parameterName = name;
        result.value = value;
        return result;
    }
};
} // namespace LumoraNodes
