/*
 * Checks the decisions made before a render starts: whether the source is usable, whether the
 * output fits its format, memory and disk, and what the refusal says. Most tests start from one
 * valid stereo request and change the field under study, then call a single check or a whole
 * validation. Disk reservations are different, since they are shared state: each one adds to a
 * total per volume and gives its bytes back when its owner is destroyed.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/RenderPreflightValidator.h"

#include "Support/LumoraTestSupport.h"

using lumora::PreflightParams;
using lumora::RenderPreflightValidator;

namespace
{
// A valid request whose source is always one second of stereo; the output length is separate, so a
// test can ask for a huge output without a huge input. No output file is set, so tests that want
// disk checks must add one.
PreflightParams stereoSource (juce::int64 outputSamples, const juce::String& format, int bitDepth)
{
    PreflightParams p;
    p.lengthSamples = 48000;
    p.sampleRate = 48000.0;
    p.numChannels = 2;
    p.outputSamples = outputSamples;
    p.processingChannels = 2;
    p.outputChannels = 2;
    p.bitDepth = bitDepth;
    p.format = format;
    return p;
}
} // namespace

TEST (RenderPreflight, DurationsAndSizeEstimates)
{
    // Fractions are cut, not rounded, so 59.9 stays at 59s. Negative and NaN lengths read as 0s.
    const std::pair<double, const char*> durations[] = {
        { 3661, "1h 1m 1s" }, { 59, "59s" }, { 60, "1m 0s" }, { 59.9, "59s" }, { -1, "0s" }, { std::nan (""), "0s" },
    };
    for (const auto& [seconds, text] : durations)
        EXPECT_EQ (RenderPreflightValidator::formatDuration (seconds), juce::String (text)) << seconds;

    struct Case
    {
        juce::int64 samples;
        int channels, bits;
        const char* format;
        juce::int64 bytes;
    };
    // 1000 stereo frames of 16 bits are 4000 bytes; FLAC counts 70 percent of that, mp3 and ogg 20
    // percent. At 44100 frames the product with 0.7 lands just under 123480 in floating point and
    // is cut to 123479. Seven bits make no whole byte and give 0, and the format may have a dot or
    // capitals.
    const Case sizes[] = {
        { 1000, 2, 16, ".FLAC", 2800 }, { 1000, 2, 16, "mp3", 800 }, { 1000, 2, 16, "ogg", 800 },
        { 1000, 2, 16, "wav", 4000 },   { 1000, 0, 16, "wav", 0 },   { 1000, 2, 7, "wav", 0 },
        { 44100, 2, 16, "flac", 123479 },
    };
    for (const auto& c : sizes)
        EXPECT_EQ (RenderPreflightValidator::estimateCompressedOutputFileSize (c.samples, c.channels, c.bits, c.format), c.bytes)
            << c.format;
}

TEST (RenderPreflight, SourceAndSampleCountRefusals)
{
    RenderPreflightValidator v;
    struct Case
    {
        juce::int64 length;
        double rate;
        int channels;
        const char* error;
    };
    // Each row spoils one property of the source and leaves the others valid, so the message shows
    // which check refused it.
    const Case cases[] = {
        { 0, 48000, 2, "Input file is empty (0 samples)" },
        { 10, 0, 2, "Input file has invalid sample rate (0 Hz)" },
        { 10, 44100, 0, "Input file has 0 audio channels" },
        { 10, 44100, -3, "Input file has -3 audio channels" },
        { 10, 44100, 65, "Input file has 65 audio channels (maximum supported: 64)" },
    };
    for (const auto& c : cases)
    {
        auto p = stereoSource (10, "wav", 16);
        p.lengthSamples = c.length;
        p.sampleRate = c.rate;
        p.numChannels = c.channels;
        const auto r = v.validateForStreaming (p);
        EXPECT_FALSE (r.ok);
        EXPECT_EQ (r.error, juce::String (c.error));
    }

    // 2^31 samples is one more than a 32-bit int can hold, so this passes only while the count
    // stays 64 bits wide.
    auto p = stereoSource (2147483648LL, "wav", 16);
    EXPECT_TRUE (v.validateSampleCount (p).ok);
    // The limit itself is accepted and one sample more is refused. The message quotes the limit,
    // not the count that was asked for.
    p.outputSamples = RenderPreflightValidator::kPracticalMaxOutputSamples;
    EXPECT_TRUE (v.validateSampleCount (p).ok);
    p.outputSamples += 1;
    const auto over = v.validateSampleCount (p);
    EXPECT_FALSE (over.ok);
    EXPECT_TRUE (over.error.startsWith ("Output exceeds the maximum sample count (288230376151711744 samples = "));
    EXPECT_TRUE (over.error.contains ("h ") && over.error.contains ("m ") && over.error.contains (" at 48k Hz)"));
    EXPECT_TRUE (over.error.endsWith ("Try processing a shorter file segment or reducing the sample rate."));
}

TEST (RenderPreflight, FormatLimitsAndMemoryCeiling)
{
    RenderPreflightValidator v;
    // 2040109466 bytes of 8-bit mono PCM.
    PreflightParams aiff = stereoSource (2040109466LL, "AIFF", 8);
    // With one channel of 8 bits a sample is a byte, so the limit can be tested to the byte. 1.9 *
    // 2^30 is 2040109465.6: 2040109466 is the first count above it, and one less passes.
    aiff.processingChannels = aiff.outputChannels = 1;
    const auto refused = v.validateFormatLimits (aiff);
    EXPECT_FALSE (refused.ok);
    EXPECT_TRUE (refused.error.contains ("exceeds the AIFF format limit (~2 GB)")) << refused.error;
    EXPECT_TRUE (refused.error.startsWith ("Output estimated at 1.9 GB"));
    aiff.format = "aif";
    EXPECT_FALSE (v.validateFormatLimits (aiff).ok);
    aiff.outputSamples -= 1;
    EXPECT_TRUE (v.validateFormatLimits (aiff).ok);

    auto wav = stereoSource (1073741825LL, "wav", 16); // 4 GiB + 4 bytes
    const auto rf64 = v.validateFormatLimits (wav);
    EXPECT_TRUE (rf64.ok);
    EXPECT_TRUE (rf64.warning.startsWith ("Output will exceed 4 GB and will be saved as RF64/WAV."));
    // Exactly 4 GiB gives no warning. One more stereo frame does, but unlike AIFF the file is
    // still allowed.
    wav.outputSamples = 1073741824LL;
    EXPECT_TRUE (v.validateFormatLimits (wav).warning.isEmpty());

    // A quarter of 8 GiB is the 2 GiB expected. For 512 MiB a quarter would be 128 MiB, yet 256 is
    // the answer, and 32 GiB gives 4 instead of 8, so both ends are limited.
    EXPECT_EQ (RenderPreflightValidator::memoryCeilingForRam (512LL << 20), 268435456LL);
    EXPECT_EQ (RenderPreflightValidator::memoryCeilingForRam (8LL << 30), 2LL << 30);
    EXPECT_EQ (RenderPreflightValidator::memoryCeilingForRam (32LL << 30), 4LL << 30);

    // Beyond any machine's ceiling in memory, fine when streamed (no file: no disk checks).
    auto huge = stereoSource (1LL << 31, "flac", 24);
    const auto inMemory = v.validate (huge);
    EXPECT_FALSE (inMemory.ok);
    EXPECT_TRUE (inMemory.error.startsWith ("File too large for in-memory rendering: requires 16.0 GB (limit: "));
    EXPECT_TRUE (v.validateForStreaming (huge).ok);
}

TEST (RenderPreflight, StreamingCoexistenceNamesWhatDoesNotFit)
{
    lumora::test::TempFolder folder;
    RenderPreflightValidator v;
    const auto free = RenderPreflightValidator::freeBytesOf (folder.get());
    ASSERT_GT (free, 0);

    auto p = stereoSource (1000, "wav", 16);
    p.outputFile = folder.child ("out.wav");
    // 1000 stereo frames at four bytes a sample, the size of the first pass in floating point.
    p.tempSizeBytes = 8000;
    EXPECT_TRUE (v.validateForStreaming (p).ok);

    p.hasPriorDestination = true;
    // Twice the free space cannot fit even if other programs release some while the test runs.
    p.priorDestinationBytes = free * 2;
    auto r = v.validateForStreaming (p);
    EXPECT_FALSE (r.ok);
    EXPECT_TRUE (r.error.startsWith ("Insufficient disk space for streaming render. Pass-1 temp + final output + preserved prior destination estimated at "))
        << r.error;
    EXPECT_TRUE (r.error.endsWith (" MB available on " + folder.get().getFullPathName() + "."));

    // Without a temporary file the sentence drops that part and starts from the final output.
    p.tempSizeBytes = 0;
    r = v.validateForStreaming (p);
    EXPECT_TRUE (r.error.startsWith ("Insufficient disk space for streaming render. Final output + preserved prior destination"));
}

TEST (RenderPreflight, ReservationsShareOneEntryPerVolume)
{
    lumora::test::TempFolder folder;
    const auto a = folder.child ("one/out.wav");
    const auto b = folder.child ("two/deeper/out.wav"); // folders do not exist yet
    const auto key = lumora::RenderDiskReservation::volumeKey (a);
    ASSERT_EQ (key, lumora::RenderDiskReservation::volumeKey (b));

    const auto available = RenderPreflightValidator::freeBytesOf (folder.get()) - RenderPreflightValidator::kStreamingMarginBytes;
    // Keeps the next sum meaningful: above 1 MiB, half the space plus 512 KiB is still less than
    // the whole, so one such reservation fits.
    ASSERT_GT (available, 1 << 20);
    const auto half = available / 2 + (1 << 19); // two of these cannot fit

    // The total is shared by the whole process, so later checks compare against this baseline
    // instead of zero.
    const auto before = RenderPreflightValidator::reservedBytesForKey (key);
    // Asking for zero bytes gives no reservation at all.
    EXPECT_FALSE (RenderPreflightValidator::reserveDisk (a, 0).has_value());
    {
        auto first = RenderPreflightValidator::reserveDisk (a, 1000);
        auto second = RenderPreflightValidator::reserveDisk (b, 2000);
        ASSERT_TRUE (first && second);
        EXPECT_EQ (RenderPreflightValidator::reservedBytesForKey (key), before + 3000);
    }
    EXPECT_EQ (RenderPreflightValidator::reservedBytesForKey (key), before);

    auto big = RenderPreflightValidator::reserveDisk (a, half);
    ASSERT_TRUE (big.has_value());
    // A refused request must leave the total as it was, holding only the first reservation.
    EXPECT_FALSE (RenderPreflightValidator::reserveDisk (b, half).has_value());
    EXPECT_EQ (RenderPreflightValidator::reservedBytesForKey (key), before + half);
    auto moved = std::move (*big);
    // Destroying the moved-from object must not give the bytes back, because moved now owns them.
    // They are released once, when drop goes out of scope.
    big.reset();
    EXPECT_EQ (RenderPreflightValidator::reservedBytesForKey (key), before + half);
    { auto drop = std::move (moved); }
    EXPECT_EQ (RenderPreflightValidator::reservedBytesForKey (key), before);
    EXPECT_TRUE (RenderPreflightValidator::reserveDisk (b, half).has_value());
}
