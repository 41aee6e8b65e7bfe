/*
 * Checks the message that CommandLineParser::validate() gives for whole command lines, in batch
 * and GUI runs. The rules look at files on disk, so the fixture creates a scratch folder with real
 * files before each test. Its validate() helper parses into a new parser and returns the message,
 * where empty text means the command line was accepted, and batch() supplies a passing command
 * line to which the arguments under test are added. Where a row breaks several rules, the expected
 * message also fixes which one is reported first.
 */
#include <gtest/gtest.h>

#include "lumora_core/utils/AudioFileExtensions.h"
#include "lumora_core/utils/CommandLineParser.h"

#include "Support/LumoraTestSupport.h"

#include <memory>

using LumoraUtils::CommandLineParser;

namespace
{
/** A scratch folder with a small audio file, a preset file and an empty file. */
class CommandLineValidation : public ::testing::Test
{
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no case runs against a
    // half-built folder.
    void SetUp() override
    {
        // Claimed atomically: tests of other processes never share the folder.
        scratch = std::make_unique<lumora::test::TempFolder>();
        root = scratch->get();
        ASSERT_TRUE (root.isDirectory());
        audio = root.getChildFile ("take.wav");
        preset = root.getChildFile ("chain.lumorafx");
        empty = root.getChildFile ("empty.wav");
        // Validation accepts this text as audio input, so the tests need no decodable sound data.
        // The file must only exist, have some content and carry a supported extension.
        ASSERT_TRUE (audio.replaceWithText ("RIFF not really audio"));
        ASSERT_TRUE (preset.replaceWithText ("{}"));
        // Leaves a file of zero bytes, which the 'Input file is empty' case depends on.
        ASSERT_TRUE (empty.create());
    }

    void TearDown() override { scratch.reset(); }

    // The parser is local, so no option carries over from one case to the next.
    juce::String validate (juce::StringArray args)
    {
        CommandLineParser parser;
        parser.parse (args);
        const auto result = parser.validate();
        // Ties the flag to the message for each command line, which lets the tests compare the
        // message alone.
        EXPECT_EQ (result.isValid, result.message.isEmpty());
        return result.message;
    }

    juce::StringArray batch (juce::StringArray extra)
    {
        // Starts from arguments that are valid on their own, so a refusal must come from what the
        // caller appends.
        juce::StringArray args { "--batch-process", "--input", audio.getFullPathName(), "--preset", preset.getFullPathName() };
        args.addArray (extra);
        return args;
    }

    std::unique_ptr<lumora::test::TempFolder> scratch;
    juce::File root, audio, preset, empty;
};
} // namespace

TEST_F (CommandLineValidation, ValidBatchCommandLinePasses)
{
    EXPECT_EQ (validate (batch ({})), "");
    // The output folder does not exist yet and is still accepted. Only an existing path that is
    // not a directory is refused, as BatchRefusals checks.
    EXPECT_EQ (validate (batch ({ "--output-format", "wav", "--output-bit-depth", "32float", "--output-dir",
                                  root.getChildFile ("new").getFullPathName() })),
               "");
}

TEST_F (CommandLineValidation, BatchRefusals)
{
    const auto notADir = audio.getFullPathName();
    struct Case
    {
        juce::StringArray args;
        juce::String message;
    };
    // Several rows fix the order of checks. A rate of 44000 is reported before the bad override
    // beside it, and the same override alone gives the bit depth message. A missing input is
    // reported although --preset is absent too, so input comes before preset. Unsupported options
    // are gathered into one message, and plain '32' is refused for FLAC in the same words as
    // '32float'. A preset given as a path fails on its extension first, then on its existence.
    const Case cases[] = {
        { batch ({ "--auto-render" }), "Cannot mix batch processing arguments with GUI injection arguments" },
        { batch ({ "--load-preset=Chain" }), "Cannot mix batch processing arguments with GUI injection arguments" },
        { batch ({ "--view-mode", "x", "--save-preset", "y" }),
          "--view-mode, --save-preset is not supported in this build; no render or preset changes were applied" },
        { batch ({ "--output-format", "flac", "--output-bit-depth", "32float" }),
          "FLAC does not support 32-bit float. Use 16-bit or 24-bit, or switch to WAV for 32-bit float." },
        { batch ({ "--output-format", "flac", "--output-bit-depth", "32" }),
          "FLAC does not support 32-bit float. Use 16-bit or 24-bit, or switch to WAV for 32-bit float." },
        { batch ({ "--format", "aiff", "--bit-depth", "32float" }),
          "AIFF does not support 32-bit float. Use 16-bit or 24-bit, or switch to WAV for 32-bit float." },
        { batch ({ "--output-dir", notADir }), "Output path exists but is not a directory: " + notADir },
        { batch ({ "--rate", "44000", "--output-override=Master:bit-depth:8" }),
          "Invalid sample rate: 44000. Supported: 22050, 44100, 48000, 88200, 96000, 192000. Did you mean 44100 Hz?" },
        { batch ({ "--output-override=Master:bit-depth:8" }),
          "Invalid bit depth token: '8'. Supported: 16, 24, 32, 32float, same" },
        { { "--batch-process", "--preset", preset.getFullPathName() }, "Batch processing requires --input argument" },
        { { "--batch-process", "--input", empty.getFullPathName(), "--preset", "Chain" },
          "Input file is empty: " + empty.getFullPathName() },
        { { "--batch-process", "--input", root.getChildFile ("missing.wav").getFullPathName() },
          "Input path does not exist: " + root.getChildFile ("missing.wav").getFullPathName() },
        { { "--batch-process", "--input", audio.getFullPathName() },
          "Batch processing requires --preset argument specifying a preset name or .lumorafx file path" },
        { { "--batch-process", "--input", audio.getFullPathName(), "--preset", audio.getFullPathName() },
          "Preset file must have .lumorafx extension: " + audio.getFullPathName() },
        { { "--batch-process", "--input", audio.getFullPathName(), "--preset", root.getChildFile ("x.lumorafx").getFullPathName() },
          "Preset file does not exist: " + root.getChildFile ("x.lumorafx").getFullPathName() },
    };
    // The joined arguments name the failing row, as all rows share this check.
    for (const auto& c : cases)
        EXPECT_EQ (validate (c.args), c.message) << c.args.joinIntoString (" ");

    // A preset name is a catalogue entry: no file is looked for.
    EXPECT_EQ (validate ({ "--batch-process", "--input", audio.getFullPathName(), "--preset", "Vocal Chain" }), "");
}

TEST_F (CommandLineValidation, InputFoldersNeedAudioFilesSomewhereBelow)
{
    const auto folder = root.getChildFile ("in");
    ASSERT_TRUE (folder.getChildFile ("deep").createDirectory());
    const juce::StringArray args { "--batch-process", "--input", folder.getFullPathName(), "--preset", "Chain" };
    // The folder holds only an empty subfolder at this point, and subfolders do not count as
    // input.
    EXPECT_EQ (validate (args), "No audio files found in input directory: " + folder.getFullPathName());

    // One file a level down is enough, so the search goes into subfolders. The same arguments now
    // pass because the disk is read again on each validation.
    ASSERT_TRUE (folder.getChildFile ("deep/a.wav").replaceWithText ("x"));
    EXPECT_EQ (validate (args), "");
}

TEST_F (CommandLineValidation, UnsupportedInputNamesTheExtensionAndTheReadableFormats)
{
    // A made-up extension keeps this case valid whatever formats a build can read.
    const auto odd = root.getChildFile ("sound.lumora-unsupported-audio");
    const auto bare = root.getChildFile ("noextension");
    ASSERT_TRUE (odd.replaceWithText ("x"));
    ASSERT_TRUE (bare.replaceWithText ("x"));

    // The expected list is built from the same source as the supported extensions, so it follows
    // the build. Dropping the first character turns '.wav' into 'wav', and the order has to match
    // as well.
    juce::StringArray readable;
    for (const auto& e : AudioFileExtensions::buildSupportedExtensionsList())
        readable.add (e.substring (1));
    const auto list = readable.joinIntoString (", ");

    // The message shows the extension in upper case without its dot.
    EXPECT_EQ (validate ({ "--batch-process", "--input", odd.getFullPathName(), "--preset", "Chain" }),
               "LUMORA-UNSUPPORTED-AUDIO input is not supported by this build. Supported input formats: " + list);
    // A file without an extension has nothing to show, so the message says UNKNOWN instead.
    EXPECT_EQ (LumoraUtils::unsupportedInputFormatMessage (bare),
               "UNKNOWN input is not supported by this build. Supported input formats: " + list);

    // A GUI run passes a missing file of that kind over and refuses it once it exists.
    const auto later = root.getChildFile ("later.txt");
    EXPECT_EQ (validate ({ later.getFullPathName() }), "");
    ASSERT_TRUE (later.replaceWithText ("x"));
    EXPECT_EQ (validate ({ later.getFullPathName() }),
               "TXT input is not supported by this build. Supported input formats: " + list);
}

TEST_F (CommandLineValidation, GuiAndModeRules)
{
    struct Case
    {
        juce::StringArray args;
        juce::String message;
    };
    // Adding --help lifts the refusal of unsupported options. An unsupported option is reported
    // before the missing --auto-render, as the --set-bypass row shows. The short --rate is
    // answered under its full name, --output-sample-rate. Scanner mode does not lift the
    // batch-only rule for --input. A bare preset name passes without a lookup, while a preset path
    // must exist. For --scan-plugin, '~other/x.vst3' is treated as a path and refused, but
    // 'AudioUnit:aufx,abcd' is an identifier and needs no file.
    const Case cases[] = {
        { { "--view-mode", "x", "--save-preset", "y" },
          "--view-mode, --save-preset is not supported in this build; no render or preset changes were applied" },
        { { "--view-mode", "x", "--help" }, "" },
        { { "--exit-after-render" }, "--exit-after-render requires --auto-render" },
        { { "--exit-after-render", "--auto-render" }, "" },
        { { "--exit-after-render", "--set-bypass=3" },
          "--set-bypass is not supported in this build; no render or preset changes were applied" },
        { { "--input", "/x.wav" }, "--input requires --batch-process" },
        { { "--dry-run" }, "--dry-run requires --batch-process" },
        { { "--author", "Me" }, "--author requires --batch-process" },
        { { "--rate", "48000" }, "--output-sample-rate requires --batch-process" },
        { { "--plugin-scanner-subprocess", "--input", "/x.wav" }, "--input requires --batch-process" },
        { { "--load-audio", root.getChildFile ("gone.wav").getFullPathName() },
          "Audio file does not exist: " + root.getChildFile ("gone.wav").getFullPathName() },
        { { "--load-audio", audio.getFullPathName() }, "" },
        { { "--load-preset", root.getChildFile ("none.lumorafx").getFullPathName() },
          "GUI preset not found: " + root.getChildFile ("none.lumorafx").getFullPathName() },
        { { "--load-preset", "JustAName" }, "" },
        { { "--scan-plugin", "~other/x.vst3" },
          "Path '~other/x.vst3' is not a normalized absolute native path." },
        { { "--scan-plugin", "AudioUnit:aufx,abcd" }, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (validate (c.args), c.message) << c.args.joinIntoString (" ");

    // Without a call to parse() no execution mode is known, and validate() reports that instead of
    // assuming a GUI run.
    CommandLineParser neverParsed;
    EXPECT_EQ (neverParsed.validate().message, "Could not determine execution mode from arguments");
}
