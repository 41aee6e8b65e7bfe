/*
 * Drives an MP3 audio format through shell scripts standing in for its encoder and, where one is
 * installed, through the real encoder, checking the target file, the recorded command line and the
 * staged files. writeFakeEncoder puts a script into a test's temporary folder, writeTone sends a
 * sine through a writer over the target, and recordedArguments reads back what the script was
 * given. They meet in that folder: args.txt is there only once an encoder has run, so a test reads
 * it after its writer was flushed or destroyed.
 */
#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/LumoraMp3AudioFormat.h"

#include <sys/stat.h>

using lumora::LumoraMp3AudioFormat;

namespace
{
/** A stand-in encoder: records its arguments one per line in `args.txt`
    beside itself, then runs `action` with $out naming its output file. */
juce::File writeFakeEncoder (const juce::File& folder, const juce::String& action)
{
    const auto script = folder.getChildFile ("fake-lame");
    const auto log = folder.getChildFile ("args.txt");
    // The leading `: >` empties the log at each start, so it holds the last run only. The loop
    // overwrites `out` with each argument and so ends on the last one, the output path. The "\n"
    // line ending matters because a carriage return would become part of the interpreter's name in
    // the first line.
    script.replaceWithText ("#!/bin/sh\n"
                            ": > '" + log.getFullPathName() + "'\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.getFullPathName() + "'; out=$a; done\n"
                            + action + "\n", false, false, "\n");
    ::chmod (script.getFullPathName().toRawUTF8(), 0755);
    return script;
}

juce::StringArray recordedArguments (const juce::File& folder)
{
    juce::StringArray lines;
    lines.addLines (folder.getChildFile ("args.txt").loadFileAsString());
    lines.removeEmptyStrings (false);
    return lines;
}

/** Writes `frames` frames of a tone through a writer over `target`; the writer is
    flushed (when `flush`) and then destroyed. Gives flush()'s answer, or true
    when not flushed. */
bool writeTone (LumoraMp3AudioFormat& format, const juce::File& target, int channels, int frames, bool flush,
                const juce::StringPairArray& metadata = {})
{
    auto stream = std::make_unique<juce::FileOutputStream> (target);
    if (! stream->openedOk())
        return false;

    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), 44100.0, (unsigned int) channels, 16, metadata, 0));
    if (writer == nullptr)
        return false;
    // The writer owns the stream once it exists. Releasing it before the null check would leak it
    // when creation is refused.
    stream.release();

    // 0.06 radians per sample at 44100 Hz is a tone of about 421 Hz (0.06 x 44100 / 6.283), at
    // half of full scale.
    juce::AudioBuffer<float> tone (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            tone.setSample (ch, i, 0.5f * std::sin (0.06f * (float) i));

    bool ok = writer->writeFromAudioSampleBuffer (tone, 0, frames);
    // flush() stands first in the expression so that it runs even when the write failed. Without
    // it the encoder's outcome is not reported here and shows only in the target.
    if (flush)
        ok = writer->flush() && ok;
    writer.reset();
    return ok;
}
} // namespace

TEST (LumoraMp3AudioFormatTests, TheWriteFailsUnlessTheEncoderExitsCleanlyWithOutput)
{
    // The actions use the `$out` set by the script's loop. `$$` is the script's own process id, so
    // the third case ends by a signal and not by an exit code.
    const struct
    {
        const char* label;
        const char* action;
        bool expectOk;
    } cases[] = {
        { "exits 0 with output", "printf 'MP3DATA' > \"$out\"; exit 0", true },
        { "exits non-zero after partial output", "printf 'MP3' > \"$out\"; exit 3", false },
        { "killed after partial output", "printf 'MP3' > \"$out\"; kill -9 $$", false },
        { "exits 0 with nothing", ": > \"$out\"; exit 0", false },
    };

    for (const bool flush : { true, false })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (c.label) + (flush ? ", flushed" : ", destroyed"));
            const lumora::test::TempFolder folder;
            LumoraMp3AudioFormat format (writeFakeEncoder (folder.get(), c.action));
            const auto target = folder.get().getChildFile ("out.mp3");

            const bool ok = writeTone (format, target, 2, 4410, flush);
            if (flush)
            {
                EXPECT_EQ (ok, c.expectOk);
            }
            // This is checked with and without a flush. Partial output such as "MP3" must not
            // reach the target, which stays empty on failure.
            EXPECT_EQ (target.loadFileAsString(), c.expectOk ? "MP3DATA" : "");

            // The encoder got the staged PCM and its output in the private folder,
            // and both are gone now, whatever the outcome.
            const auto args = recordedArguments (folder.get());
            // The staged input and the output path are the last two arguments, in that order. The
            // assertion guards the indexing below.
            ASSERT_GE (args.size(), 2);
            const juce::File pcm (args[args.size() - 2]);
            const juce::File mp3 (args[args.size() - 1]);
            EXPECT_EQ (pcm.getParentDirectory(), LumoraMp3AudioFormat::getStagingFolder());
            EXPECT_EQ (mp3.getParentDirectory(), LumoraMp3AudioFormat::getStagingFolder());
            EXPECT_FALSE (pcm.exists());
            EXPECT_FALSE (mp3.exists());
        }
}

TEST (LumoraMp3AudioFormatTests, TheEncoderGetsAnArgumentArrayWithTheQualityAndTags)
{
    const lumora::test::TempFolder folder;
    LumoraMp3AudioFormat format (writeFakeEncoder (folder.get(), "printf 'x' > \"$out\""));

    // The title must arrive as one argument with its quotes and shell characters unchanged. It has
    // no line break, which a log with one argument per line could not show.
    const juce::String title ("It's \"loud\" $(touch pwned); rm -rf x `id`");
    juce::StringPairArray metadata;
    metadata.set ("id3title", title);
    metadata.set ("id3artist", "");

    // If a shell expanded the title, `touch` would create its file in the working directory, so
    // that is set to the folder searched at the end.
    const lumora::test::ScopedWorkingDirectory cwd (folder.get());
    ASSERT_TRUE (writeTone (format, folder.get().getChildFile ("out.mp3"), 1, 100, true, metadata));

    const auto args = recordedArguments (folder.get());
    // Four options, `--tt` with the title, and two paths make 8. The empty artist adds nothing.
    ASSERT_EQ (args.size(), 8) << args.joinIntoString ("|");
    EXPECT_EQ (args[0], "--quiet");
    EXPECT_EQ (args[1], "--vbr-new");
    EXPECT_EQ (args[2], "-V");
    EXPECT_EQ (args[3], "0");
    EXPECT_EQ (args[4], "--tt");
    EXPECT_EQ (args[5], title);
    EXPECT_FALSE (folder.get().getChildFile ("pwned").exists());
}

TEST (LumoraMp3AudioFormatTests, RefusesWhatItCannotWriteAndNeverReads)
{
    const lumora::test::TempFolder folder;
    LumoraMp3AudioFormat format (writeFakeEncoder (folder.get(), "exit 0"));

    EXPECT_EQ (format.getQualityOptions().size(), 24);
    EXPECT_EQ (format.getQualityOptions()[4], "VBR quality 4 (normal)");
    EXPECT_EQ (format.getQualityOptions()[23], "320 Kb/s CBR");
    EXPECT_FALSE (format.canHandleFile (folder.get().getChildFile ("a.mp3")));

    const struct
    {
        double rate;
        unsigned int channels;
        int bits;
    } refused[] = { { 22050.0, 2, 16 }, { 44100.5, 2, 16 }, { 48000.0, 2, 24 }, { 48000.0, 3, 16 }, { 48000.0, 0, 16 } };

    for (const auto& r : refused)
    {
        // The stream lives on the stack, so a refused call must leave its ownership alone.
        juce::MemoryOutputStream stream;
        EXPECT_EQ (format.createWriterFor (&stream, r.rate, r.channels, r.bits, {}, 0), nullptr)
            << r.rate << " Hz, " << r.channels << " channels, " << r.bits << " bits";
    }

    // A CBR option reaches the encoder as a bit rate.
    {
        auto stream = std::make_unique<juce::MemoryOutputStream>();
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.release(), 32000.0, 1, 16, {}, 23));
        ASSERT_NE (writer, nullptr);
        // No samples were written and the script leaves no output, so the answer is ignored. Only
        // the recorded arguments matter here.
        writer->flush();
    }
    const auto args = recordedArguments (folder.get());
    ASSERT_GE (args.size(), 4);
    // The staged paths are absolute, so cutting at the first " /" leaves just the options.
    EXPECT_EQ (args.joinIntoString (" ").upToFirstOccurrenceOf (" /", false, false), "--quiet --cbr -b 320");
}

TEST (LumoraMp3AudioFormatTests, TheInstalledEncoderWritesAnMp3ThatDecodesToTheSameLength)
{
    const auto lame = LumoraMp3AudioFormat::findEncoderOnPath();
    if (! LumoraMp3AudioFormat::isTrustedEncoderFile (lame))
        GTEST_SKIP() << "no trusted lame on the PATH (scripts/setup.sh installs it)";

    const lumora::test::TempFolder folder;
    LumoraMp3AudioFormat format (lame);
    const auto target = folder.get().getChildFile ("tone.mp3");
    ASSERT_TRUE (writeTone (format, target, 2, 22050, true));

    juce::MP3AudioFormat decoder;
    std::unique_ptr<juce::AudioFormatReader> reader (decoder.createReaderFor (target.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->numChannels, 2u);
    EXPECT_EQ (reader->sampleRate, 44100.0);
    // MP3 frames pad the start and the end; the length stays within a few frames.
    EXPECT_NEAR ((double) reader->lengthInSamples, 22050.0, 4 * 1152.0);
}
