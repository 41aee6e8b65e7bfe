/*
 * Exercises the checks that CommandLineValidator makes on single values: rates, bit depths,
 * loudness, numeric text and the target:key:value form of overrides. The calls are static and take
 * plain values, so no parser or file is involved. validateOverrideKeyValue picks its rule by key,
 * and expectKeyValues runs a table of such pairs against it. Writable formats and the CPU count
 * come from the running system, so the messages that mention them are built at run time.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/CommandLineValidator.h"

using LumoraUtils::CommandLineValidator;

namespace
{
// The expected validity is not stored separately: it follows from whether message is empty.
struct Expectation
{
    juce::String key;
    juce::String value;
    juce::String message; // empty: valid
};

void expectKeyValues (std::initializer_list<Expectation> cases)
{
    for (const auto& c : cases)
    {
        const auto r = CommandLineValidator::validateOverrideKeyValue (c.key, c.value);
        EXPECT_EQ (r.isValid, c.message.isEmpty()) << c.key << " = '" << c.value << "'";
        EXPECT_EQ (r.message, c.message) << c.key << " = '" << c.value << "'";
        // Neither accepted nor refused pairs may carry extra messages.
        EXPECT_TRUE (r.additionalMessages.isEmpty());
    }
}

// Shared by the messages that end their list of rates here. It must match the validator's order
// and spacing exactly.
const juce::String kRates = "22050, 44100, 48000, 88200, 96000, 192000";
} // namespace

TEST (CommandLineValidator, SampleRatesSuggestTheNearestSupportedRate)
{
    EXPECT_TRUE (CommandLineValidator::validateSampleRate (44100).isValid);
    // Zero and negative rates get their own message, without a suggested rate.
    for (double rate : { 0.0, -48000.0 })
        EXPECT_EQ (CommandLineValidator::validateSampleRate (rate).message, "Sample rate must be positive");

    struct Case
    {
        double rate;
        const char* written;
        const char* nearest;
    };
    // The suggestion is the closest rate, and a tie goes to the lower one: 46050 is 1950 away from
    // both 44100 and 48000, and 44100 is named. 150000 is 54000 above 96000 but 42000 below
    // 192000, so the higher rate wins. Numbers are written with six significant digits, hence
    // '1e+06' and '44100.2', yet the quarter hertz in 44100.25 is enough to refuse it.
    for (const auto& c : { Case { 44000, "44000", "44100" }, Case { 46050, "46050", "44100" },
                           Case { 150000, "150000", "192000" }, Case { 1.0e6, "1e+06", "192000" },
                           Case { 44100.25, "44100.2", "44100" } })
        EXPECT_EQ (CommandLineValidator::validateSampleRate (c.rate).message,
                   juce::String ("Invalid sample rate: ") + c.written + ". Supported: " + kRates + ". Did you mean "
                       + c.nearest + " Hz?");
}

TEST (CommandLineValidator, TokensTypesAndLoudness)
{
    // Tokens are trimmed and compared without regard to case.
    for (const auto* token : { "32float", "SAME", " 24 " })
        EXPECT_TRUE (CommandLineValidator::validateBitDepthToken (token).isValid) << token;
    EXPECT_EQ (CommandLineValidator::validateBitDepthToken ("").message, "Bit depth token cannot be empty");
    // Blank text is not caught as empty. It is refused as an unknown token, and the message quotes
    // it after trimming, hence the empty quotes.
    EXPECT_EQ (CommandLineValidator::validateBitDepthToken ("  ").message,
               "Invalid bit depth token: ''. Supported: 16, 24, 32, 32float, same");
    EXPECT_EQ (CommandLineValidator::validateBitDepthToken ("8").message,
               "Invalid bit depth token: '8'. Supported: 16, 24, 32, 32float, same");

    EXPECT_TRUE (CommandLineValidator::validateNormalizationType ("").isValid);
    EXPECT_TRUE (CommandLineValidator::validateNormalizationType ("LUFS").isValid);
    // Case is ignored for this value but spaces are not, so the message quotes the leading blank.
    EXPECT_EQ (CommandLineValidator::validateNormalizationType (" lufs").message,
               "Invalid normalization type: ' lufs'. Supported: none, peak, rms, lufs");

    // Both ends of the range, -60 and 0, are allowed.
    EXPECT_TRUE (CommandLineValidator::validateTargetLoudness (-60.0).isValid);
    EXPECT_TRUE (CommandLineValidator::validateTargetLoudness (0.0).isValid);
    EXPECT_EQ (CommandLineValidator::validateTargetLoudness (-60.5).message,
               "Target loudness must be between -60.0 and 0.0 dB. Got: -60.5");
    // The value is printed with one decimal, so 1 appears as 1.0.
    EXPECT_EQ (CommandLineValidator::validateTargetLoudness (1).message,
               "Target loudness must be between -60.0 and 0.0 dB. Got: 1.0");
}

TEST (CommandLineValidator, OverrideShape)
{
    EXPECT_TRUE (CommandLineValidator::validateOutputOverride ("Master:format:flac").isValid);
    // Both colons are present, so the text splits into three parts and the message can show which
    // one is empty.
    EXPECT_EQ (CommandLineValidator::validateOutputOverride ("Master:format:").message,
               "Invalid output override: target, key, and value must all be non-empty. Target: 'Master', Key: 'format', "
               "Value: ''");
    EXPECT_EQ (CommandLineValidator::validateOutputOverride ("").message, "Output override specification cannot be empty");
    // With fewer than two colons, or nothing before the first, the text is refused as malformed
    // before its parts are looked at.
    for (const auto* bad : { "Master", ":a:b", "Master:format" })
        EXPECT_EQ (CommandLineValidator::validateOutputOverride (bad).message,
                   "Invalid output override format. Expected format: target:key:value")
            << bad;
}

TEST (CommandLineValidator, NumericStrings)
{
    // One leading minus and one dot are allowed, as long as there is a digit on at least one side
    // of the dot.
    for (const auto* yes : { "5", "-5", ".5", "5.", "-.5" })
        EXPECT_TRUE (CommandLineValidator::isValidNumericString (yes)) << yes;
    // Plus signs, spaces, exponents and hex are refused. This is why '+3' fails as a loudness in
    // KeyValueRules.
    for (const auto* no : { "-", ".", "-.", "1.2.3", "--1", "1-2", "+5", " 5", "1e5", "0x10", "" })
        EXPECT_FALSE (CommandLineValidator::isValidNumericString (no)) << no;
}

TEST (CommandLineValidator, FormatsComeFromTheRegistry)
{
    const auto writable = lumora::LumoraFormatManager::getWriterCapableExtensions();
    // With an empty list the loop below would pass without checking anything, so the test stops
    // here.
    ASSERT_FALSE (writable.isEmpty());
    for (const auto& extension : writable)
        EXPECT_TRUE (CommandLineValidator::validateOverrideKeyValue ("output-format", extension.toUpperCase()).isValid);

    // The leading dot is not stripped, so '.flac' fails even in a build that can write FLAC.
    const auto expected = "Invalid format '.flac'. Supported: " + writable.joinIntoString (", ");
    EXPECT_EQ (CommandLineValidator::validateOverrideKeyValue ("output-format", ".flac").message, expected);
    // Formats ignore case but not spaces, so a writable format with a blank in front is refused.
    EXPECT_FALSE (CommandLineValidator::validateOverrideKeyValue ("format", " " + writable[0]).isValid);
}

TEST (CommandLineValidator, KeyValueRules)
{
    const auto cpus = juce::String (juce::SystemStats::getNumCpus());
    // One above the machine's CPU count, the smallest value that must fail on whichever system
    // runs the test.
    const auto tooMany = juce::String (juce::SystemStats::getNumCpus() + 1);
    // For max-threads, '2.0' is refused for its decimal point, 'four' as non-numeric and '0' as
    // out of range. 99999999999 does not fit in a 32-bit integer, but must still be refused by
    // range and quoted in full. An empty value is fine for no-tail but not for preserve-format.
    // Keys are case-sensitive, so 'Output-Format' is unknown, although values such as 'Same' and '
    // Stereo ' are matched loosely. The key 'rate' is reported as output-sample-rate, with 'same'
    // added to its list.
    expectKeyValues ({
        { "output-sample-rate", "Same", {} },
        { "output-sample-rate", "48k", "Invalid sample-rate value '48k'. Must be 'same' or a numeric sample rate" },
        { "output-sample-rate", "44100.5",
          "Invalid sample rate: 44100.5. Supported: " + kRates + ". Did you mean 44100 Hz?" },
        { "target-loudness", "-14", {} },
        { "target-loudness", "+3",
          "Invalid target-loudness value '+3'. Must be a numeric value between -60.0 and 0.0 dB" },
        { "target-loudness", "-70", "Target loudness must be between -60.0 and 0.0 dB. Got: -70.0" },
        { "tail-length", "0", {} },
        { "tail-length", "300", {} },
        { "tail-length", "300.5", "Invalid tail-length value: 300.5. Must be between 0 and 300 seconds" },
        { "max-threads", "1", {} },
        { "max-threads", "2.0", "Invalid max-threads value '2.0'. Must be an integer (no decimal point)" },
        { "max-threads", "0", "Invalid max-threads value: 0. Must be between 1 and " + cpus + " (physical cores on this system)" },
        { "max-threads", tooMany,
          "Invalid max-threads value: " + tooMany + ". Must be between 1 and " + cpus + " (physical cores on this system)" },
        { "max-threads", "99999999999",
          "Invalid max-threads value: 99999999999. Must be between 1 and " + cpus + " (physical cores on this system)" },
        { "max-threads", "four",
          "Invalid max-threads value 'four'. Must be a positive integer between 1 and " + cpus
              + " (physical cores on this system)" },
        { "no-tail", "", {} },
        { "no-tail", "ON", {} },
        { "preserve-format", "off", {} },
        { "preserve-format", "", "Invalid preserve-format value ''. Use true/false or 1/0" },
        { "output-channels", " Stereo ", {} },
        { "output-channels", "5.1", "Invalid output-channels value: '5.1'. Supported values: mono, stereo, same, graph" },
        { "output-filename", "  ", "Filename template cannot be empty" },
        { "path", "", "Path template cannot be empty" },
        { "mp3-bitrate", "256", {} },
        { "mp3-bitrate", "160", "Invalid mp3-bitrate value '160'. Supported: 128, 192, 256, 320" },
        { "custom-metadata", "", {} },
        { "Output-Format", "wav",
          "Unsupported override key 'Output-Format'. Run Lumora with --list-override-keys to see all supported keys." },
        { "bogus", "1", "Unsupported override key 'bogus'. Run Lumora with --list-override-keys to see all supported keys." },
        { "rate", "48000", {} },
        { "rate", "47000",
          "Invalid output-sample-rate value '47000'. Supported: 22050, 44100, 48000, 88200, 96000, 192000, same" },
    });
}
