/*
 * Judges single render values and, when one is refused, builds a message that tells the user what
 * would be accepted. validateOverrideKeyValue() is the hub: it chooses a rule by the exact key
 * name, parses the value once if it is a plain decimal number, and passes sample rate, bit depth,
 * normalization and loudness on to their own checks. Keys without a rule here fall through to
 * OverrideKeyRegistry. validateOutputOverride() stands apart and looks at the shape of a
 * target:key:value text, not at whether the key or value is known.
 */
#include "lumora_core/utils/CommandLineValidator.h"

#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/OverrideKeyRegistry.h"

#include <cmath>
#include <cstdio>

namespace LumoraUtils
{
namespace
{
using lumora::ValidationResult;

// Kept in ascending order: the nearest-rate search settles ties in favour of the earlier entry,
// and the message lists the rates in this order.
constexpr double kSupportedRates[] = { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 };

// The comparison is case-sensitive, so callers lowercase first. Empty text is not a boolean word.
bool isBooleanWord (const juce::String& text)
{
    static const juce::StringArray words { "true", "false", "yes", "no", "on", "off", "1", "0" };
    return words.contains (text);
}

// Keeps one decimal even for whole numbers, so -72 shows as "-72.0", in the style of the limits
// quoted in the messages.
juce::String oneDecimal (double value)
{
    return juce::String (value, 1);
}
} // namespace

// Whole numbers of up to six digits, such as 192000, print in full; 1234567 becomes "1.23457e+06".
juce::String CommandLineValidator::formatGeneral (double value)
{
    char buffer[64];
    std::snprintf (buffer, sizeof (buffer), "%g", value);
    return buffer;
}

// Guards the number parsing in validateOverrideKeyValue(), since getDoubleValue() would read
// "12abc" as 12 without complaint. Exponents, a leading "+" and inner spaces are refused.
bool CommandLineValidator::isValidNumericString (const juce::String& text)
{
    if (text.isEmpty() || ! text.containsOnly ("-0123456789."))
        return false;
    // The last "-" must sit at index 0 or be absent, which rules out both "5-3" and "--5".
    if (text.lastIndexOfChar ('-') > 0)
        return false;
    // First and last position agree when there is one point or none; "1.2.3" gives 1 and 3 and is
    // refused.
    if (text.indexOfChar ('.') != text.lastIndexOfChar ('.'))
        return false;
    // Rejects "-", "." and "-.", which pass the tests above without holding a digit.
    return text.containsAnyOf ("0123456789");
}

ValidationResult CommandLineValidator::validateSampleRate (double rate)
{
    if (rate <= 0.0)
        return ValidationResult::invalid ("Sample rate must be positive");

    // Exact comparison is enough because the supported rates are whole numbers that a double holds
    // exactly.
    for (auto supported : kSupportedRates)
        if (rate == supported)
            return ValidationResult::valid();

    // Finds the rate to suggest. For 50000 the distance is 5900 to 44100 and 2000 to 48000, so
    // 48000 is offered. The strict comparison keeps the lower rate on a tie: 46050 is 1950 from
    // both and yields 44100.
    double nearest = kSupportedRates[0];
    double bestDistance = std::abs (rate - nearest);
    for (auto supported : kSupportedRates)
    {
        const auto distance = std::abs (rate - supported);
        if (distance < bestDistance)
        {
            bestDistance = distance;
            nearest = supported;
        }
    }

    juce::StringArray rates;
    for (auto supported : kSupportedRates)
        rates.add (formatGeneral (supported));

    return ValidationResult::invalid ("Invalid sample rate: " + formatGeneral (rate) + ". Supported: "
                                      + rates.joinIntoString (", ") + ". Did you mean " + formatGeneral (nearest)
                                      + " Hz?");
}

// Case and outer spaces are ignored, so " 32Float " passes. Text of spaces alone gets past the
// empty test but then matches no token.
ValidationResult CommandLineValidator::validateBitDepthToken (const juce::String& token)
{
    if (token.isEmpty())
        return ValidationResult::invalid ("Bit depth token cannot be empty");

    static const juce::StringArray tokens { "16", "24", "32", "32float", "same" };
    const auto t = token.trim().toLowerCase();
    if (tokens.contains (t))
        return ValidationResult::valid();

    return ValidationResult::invalid ("Invalid bit depth token: '" + t + "'. Supported: " + tokens.joinIntoString (", "));
}

// An empty type is accepted as no choice made. Case is ignored but spaces are not, so " peak" is
// refused.
ValidationResult CommandLineValidator::validateNormalizationType (const juce::String& type)
{
    static const juce::StringArray types { "none", "peak", "rms", "lufs" };
    if (type.isEmpty() || types.contains (type.toLowerCase()))
        return ValidationResult::valid();

    return ValidationResult::invalid ("Invalid normalization type: '" + type + "'. Supported: "
                                      + types.joinIntoString (", "));
}

// Both limits are included. The range is tested for acceptance, so a NaN, which fails every
// comparison, is refused.
ValidationResult CommandLineValidator::validateTargetLoudness (double loudness)
{
    if (loudness >= -60.0 && loudness <= 0.0)
        return ValidationResult::valid();

    return ValidationResult::invalid ("Target loudness must be between -60.0 and 0.0 dB. Got: " + oneDecimal (loudness));
}

ValidationResult CommandLineValidator::validateOutputOverride (const juce::String& spec)
{
    if (spec.isEmpty())
        return ValidationResult::invalid ("Output override specification cannot be empty");

    // Splits at the first two colons. "first <= 0" covers both a missing colon and an empty
    // target, as in ":key:value".
    const auto first = spec.indexOfChar (':');
    const auto second = first < 0 ? -1 : spec.indexOfChar (first + 1, ':');
    if (first <= 0 || second < 0)
        return ValidationResult::invalid ("Invalid output override format. Expected format: target:key:value");

    // Later colons stay in the value: "main:path:C:/out" gives target "main", key "path" and value
    // "C:/out". Quotes come off after trimming, so a quoted empty part counts as empty.
    const auto target = spec.substring (0, first).trim().unquoted();
    const auto key = spec.substring (first + 1, second).trim().unquoted();
    const auto value = spec.substring (second + 1).trim().unquoted();

    if (target.isNotEmpty() && key.isNotEmpty() && value.isNotEmpty())
        return ValidationResult::valid();

    return ValidationResult::invalid ("Invalid output override: target, key, and value must all be non-empty. Target: '"
                                      + target + "', Key: '" + key + "', Value: '" + value + "'");
}

// Keys are matched case-sensitively and each alias list leads to one rule. Most rules answer on
// their own; the registry lookup at the end handles the keys no rule names.
ValidationResult CommandLineValidator::validateOverrideKeyValue (const juce::String& key, const juce::String& value)
{
    // Rules that use the trimmed text accept outer spaces; those that use value directly see it as
    // typed. The 0.0 is a filler, so number must not be used before numeric has been tested.
    const auto trimmed = value.trim();
    const bool numeric = isValidNumericString (trimmed);
    const double number = numeric ? trimmed.getDoubleValue() : 0.0;
    auto is = [&key] (std::initializer_list<const char*> names) {
        for (const auto* name : names)
            if (key == name)
                return true;
        return false;
    };

    if (is ({ "output-format", "format" }))
    {
        // The accepted formats come from what the format manager can write, not from a list kept
        // here. Case is ignored, outer spaces are not.
        const auto extensions = lumora::LumoraFormatManager::getWriterCapableExtensions();
        if (extensions.contains (value.toLowerCase()))
            return ValidationResult::valid();
        return ValidationResult::invalid ("Invalid format '" + value + "'. Supported: " + extensions.joinIntoString (", "));
    }

    if (is ({ "output-sample-rate", "sample-rate" }))
    {
        // The word is tested before the number, since "same" would fail the numeric test.
        if (value.equalsIgnoreCase ("same"))
            return ValidationResult::valid();
        if (! numeric)
            return ValidationResult::invalid ("Invalid sample-rate value '" + value
                                              + "'. Must be 'same' or a numeric sample rate");
        return validateSampleRate (number);
    }

    if (is ({ "output-bit-depth", "bit-depth" }))
        return validateBitDepthToken (value);

    if (is ({ "preserve-format", "preserve-original-format" }))
    {
        if (isBooleanWord (trimmed.toLowerCase()))
            return ValidationResult::valid();
        return ValidationResult::invalid ("Invalid preserve-format value '" + value + "'. Use true/false or 1/0");
    }

    if (is ({ "normalization", "normalisation" }))
        return validateNormalizationType (value);

    if (is ({ "target-loudness" }))
    {
        if (! numeric)
            return ValidationResult::invalid ("Invalid target-loudness value '" + value
                                              + "'. Must be a numeric value between -60.0 and 0.0 dB");
        return validateTargetLoudness (number);
    }

    if (is ({ "max-threads" }))
    {
        const auto cpus = juce::SystemStats::getNumCpus();
        if (! numeric)
            return ValidationResult::invalid ("Invalid max-threads value '" + value
                                              + "'. Must be a positive integer between 1 and " + juce::String (cpus)
                                              + " (physical cores on this system)");
        // Caught separately because "4.0" passes as a number but is not a thread count.
        if (trimmed.containsChar ('.'))
            return ValidationResult::invalid ("Invalid max-threads value '" + value
                                              + "'. Must be an integer (no decimal point)");

        // A count with more digits than an int holds is out of range, never wrapped.
        const auto digits = trimmed.trimCharactersAtStart ("-").trimCharactersAtStart ("0");
        // Nine digits reach at most 999999999, which an int holds. Sign and leading zeros are not
        // counted, so "0004" has one digit and reads as 4. Longer input is never parsed, and the
        // message repeats it as typed.
        const bool fitsInInt = digits.length() <= 9;
        const auto n = fitsInInt ? trimmed.getIntValue() : 0;
        if (! fitsInInt || n < 1 || n > cpus)
            return ValidationResult::invalid ("Invalid max-threads value: " + (fitsInInt ? juce::String (n) : trimmed)
                                              + ". Must be between 1 and " + juce::String (cpus)
                                              + " (physical cores on this system)");
        return ValidationResult::valid();
    }

    if (is ({ "output-path-template", "path", "output-path", "path-template" }))
        return trimmed.isEmpty() ? ValidationResult::invalid ("Path template cannot be empty") : ValidationResult::valid();

    if (is ({ "output-filename", "output-filename-template", "filename", "file-name", "filename-template" }))
        return trimmed.isEmpty() ? ValidationResult::invalid ("Filename template cannot be empty")
                                 : ValidationResult::valid();

    if (is ({ "tail-length" }))
    {
        if (! numeric)
            return ValidationResult::invalid ("Invalid tail-length value '" + value
                                              + "'. Must be a numeric value between 0 and 300 seconds");
        // Both limits are included, so a tail of exactly 0 or 300 seconds passes.
        if (number < 0.0 || number > 300.0)
            return ValidationResult::invalid ("Invalid tail-length value: " + oneDecimal (number)
                                              + ". Must be between 0 and 300 seconds");
        return ValidationResult::valid();
    }

    if (is ({ "no-tail" }))
    {
        const auto t = trimmed.toLowerCase();
        // An empty value is accepted here, unlike for preserve-format, so the option also works as
        // a bare flag.
        if (t.isEmpty() || isBooleanWord (t))
            return ValidationResult::valid();
        return ValidationResult::invalid ("Invalid no-tail value '" + value + "'. Use true/false or 1/0");
    }

    if (is ({ "output-channels" }))
    {
        static const juce::StringArray layouts { "mono", "stereo", "same", "graph" };
        if (layouts.contains (value.toLowerCase().trim()))
            return ValidationResult::valid();
        return ValidationResult::invalid ("Invalid output-channels value: '" + value
                                          + "'. Supported values: mono, stereo, same, graph");
    }

    // The lookup result counts only if the key equals the registered name or an alias exactly,
    // case included. This also rules out null, so info can be dereferenced from here on.
    const auto* info = OverrideKeyRegistry::getKeyInfo (key);
    const bool exactName = info != nullptr && (info->key == key || info->aliases.contains (key, false));
    if (! exactName)
        return ValidationResult::invalid ("Unsupported override key '" + key
                                          + "'. Run Lumora with --list-override-keys to see all supported keys.");

    // A key registered without a list of values accepts any value, the empty one included.
    if (info->validValues.isEmpty())
        return ValidationResult::valid();

    if (info->validValues.contains (trimmed, true))
        return ValidationResult::valid();

    return ValidationResult::invalid ("Invalid " + info->key + " value '" + value + "'. Supported: "
                                      + info->validValues.joinIntoString (", "));
}
} // namespace LumoraUtils
