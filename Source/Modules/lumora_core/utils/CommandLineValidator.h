#pragma once

#include "lumora_core/utils/ValidationResult.h"

namespace LumoraUtils
{
/** Checks of the render values a command line gives, each returning one
    message for the user. Stateless; any thread. */
class CommandLineValidator
{
public:
    static lumora::ValidationResult validateSampleRate (double rate);
    static lumora::ValidationResult validateBitDepthToken (const juce::String& token);
    static lumora::ValidationResult validateNormalizationType (const juce::String& type);
    static lumora::ValidationResult validateTargetLoudness (double loudness);
    static lumora::ValidationResult validateOutputOverride (const juce::String& specification);
    static lumora::ValidationResult validateOverrideKeyValue (const juce::String& key, const juce::String& value);

    /** A plain decimal number: digits, one optional leading "-", at most one ".". */
    static bool isValidNumericString (const juce::String& text);

    /** A number in the general form with six significant digits ("44100", "1e+06"). */
    static juce::String formatGeneral (double value);
};
} // namespace LumoraUtils
