#pragma once

#include <juce_core/juce_core.h>

namespace lumora
{
/** The outcome of one check of user input: valid with an empty message, or
    invalid with one whole sentence for the user. */
struct ValidationResult
{
    bool isValid = true;
    juce::String message;
    juce::StringArray additionalMessages;

    static ValidationResult valid() { return {}; }

    static ValidationResult invalid (const juce::String& text)
    {
        ValidationResult result;
        result.isValid = false;
        result.message = text;
        return result;
    }
};
} // namespace lumora
