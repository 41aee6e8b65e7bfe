/*
 * Checks how an EQMatcher writes its reference audio as base64 text and takes it back. The
 * round-trip test uses text from the matcher itself, while blockText builds texts by hand so that
 * a single header field or the length can be wrong. The refusal test keeps a snapshot of a loaded
 * matcher in ReferenceState, feeds it one faulty text after another and compares after each. The
 * limit test gives each case a fresh matcher and checks which sample rate is used; the last test
 * covers the rate limit for audio files.
 */
#include <gtest/gtest.h>

#include "Support/EQMatcherTestSignals.h"
#include "Support/LoggingTestHelpers.h"
#include "Support/LumoraTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using LumoraAudio::EQMatcher;
namespace eq = lumora::test::eqmatch;

namespace
{
/** A reference block as a preset holds it: the 16-byte little-endian header,
    then `frames` samples per channel (a ramp, so channels differ), then
    `extraBytes` more (negative: that many fewer). */
juce::String blockText (std::int32_t channels, std::int32_t frames, double rate, int extraBytes = 0, int samplesToWrite = -1)
{
    // Sized once: growing the block sample by sample reallocates it each time,
    // which a sanitizer build turns into a copy of the whole block per sample.
    const int written = samplesToWrite >= 0 ? samplesToWrite : channels * frames;
    // The block starts zeroed, so extra bytes at the end are zeros. For 2 channels of 4800 frames
    // it has 16 + 4 * 9600 = 38416 bytes.
    juce::MemoryBlock block (16 + 4 * (size_t) written + (size_t) std::max (0, extraBytes), true);
    auto* bytes = static_cast<char*> (block.getData());
    // The header is copied in as given and may contradict the samples that follow. With
    // samplesToWrite at 0 it can claim a huge frame count while the block stays at 16 bytes.
    std::memcpy (bytes, &channels, 4);
    std::memcpy (bytes + 4, &frames, 4);
    std::memcpy (bytes + 8, &rate, 8);
    for (int i = 0; i < written; ++i)
    {
        const float value = 0.25f * std::sin (0.05f * (float) i);
        std::memcpy (bytes + 16 + 4 * (size_t) i, &value, 4);
    }
    // Added bytes are already part of the size above, so only cutting needs a step; -1 turns 38416
    // bytes into 38415.
    if (extraBytes < 0)
        block.setSize (block.getSize() - (size_t) -extraBytes);
    // JUCE puts the decimal byte count and a dot in front of the encoded data.
    return block.toBase64Encoding();
}

// What a matcher reports about its reference at one moment. A refused load must leave all six
// values as they were, so a half-finished replacement shows up in the field it touched.
struct ReferenceState
{
    bool has;
    juce::String name, path;
    int samples;
    double rate;
    std::vector<float> spectrum;

    static ReferenceState of (const EQMatcher& m)
    {
        return { m.hasReference(), m.getReferenceFileName(), m.getReferencePath(), m.getReferenceNumSamples(),
                 m.getReferenceSampleRate(), m.getReferenceSpectrum() };
    }

    void expectSame (const EQMatcher& m, const juce::String& label) const
    {
        EXPECT_EQ (m.hasReference(), has) << label;
        EXPECT_EQ (m.getReferenceFileName(), name) << label;
        EXPECT_EQ (m.getReferencePath(), path) << label;
        EXPECT_EQ (m.getReferenceNumSamples(), samples) << label;
        // Compared exactly, since an untouched rate has had no arithmetic done to it.
        EXPECT_EQ (m.getReferenceSampleRate(), rate) << label;
        EXPECT_EQ (m.getReferenceSpectrum(), spectrum) << label;
    }
};
} // namespace

TEST (EQMatcherPresetReference, StereoReferenceComesBackWhole)
{
    lumora::test::TempFolder folder;
    EQMatcher source;
    EXPECT_TRUE (source.getReferenceAudioAsBase64().isEmpty());

    ASSERT_TRUE (source.loadReference (eq::writeLowpassReference (folder.get(), 44100.0)));
    const auto text = source.getReferenceAudioAsBase64();
    // Two channels of 88200 frames, two seconds at 44.1 kHz, make a block of 705616 bytes, and
    // that number opens the text.
    ASSERT_TRUE (text.startsWith (juce::String (16 + 4 * 2 * 88200) + "."));

    EQMatcher restored;
    // The header's rate wins over the fallback.
    ASSERT_TRUE (restored.loadReferenceFromBase64 (text, "R", 96000.0));
    EXPECT_TRUE (restored.hasReference());
    EXPECT_EQ (restored.getReferenceFileName(), "R");
    // Text has no file behind it, so only the name passed in is kept.
    EXPECT_TRUE (restored.getReferencePath().isEmpty());
    EXPECT_EQ (restored.getReferenceSampleRate(), 44100.0);
    EXPECT_EQ (restored.getReferenceNumSamples(), 88200);
    EXPECT_EQ (restored.getReferenceSpectrum(), source.getReferenceSpectrum());
    // Same channels, samples and rate: the restored matcher writes the same text.
    EXPECT_EQ (restored.getReferenceAudioAsBase64(), text);
}

TEST (EQMatcherPresetReference, FaultyTextsChangeNothingAndSayWhy)
{
    lumora::test::TempFolder folder;
    lumora::test::CapturingLogger logger;
    // Declared after the logger, so it is destroyed first and the logger is no longer installed
    // when it goes away.
    const lumora::test::ScopedCurrentLogger installed (&logger);

    EQMatcher matcher;
    // A valid reference has to be in place first; on an empty matcher a load that wrongly cleared
    // the state would go unnoticed.
    ASSERT_TRUE (matcher.loadReference (eq::writeLowpassReference (folder.get())));
    const auto before = ReferenceState::of (matcher);
    const auto nan = std::numeric_limits<double>::quiet_NaN();

    // A code is logged once a minute, so a repeated code names no message.
    const struct
    {
        juce::String text;
        double fallback;
        // When this is empty, only the refusal and the unchanged state are checked, not the log.
        juce::String message;
    } cases[] {
        { "", 48000.0, "EQ match reference data is empty for preset reference 'R'" },
        { "no dot here", 48000.0, "Failed to decode EQ match reference data for 'R'" },
        { "-1.", 48000.0, {} },
        { "2000000000.AAAAAAAAAAAA", 48000.0, {} },
        { juce::MemoryBlock (10, true).toBase64Encoding(), 48000.0,
          "EQ match reference data for 'R' is too small for header: 10 bytes (need at least 16)" },
        { blockText (0, 100, 48000.0), 48000.0, "Invalid EQ match reference channel count for 'R': 0" },
        { blockText (9, 1, 48000.0), 48000.0, {} },
        { blockText (1, 0, 48000.0), 48000.0, "Invalid EQ match reference sample count for 'R': 0" },
        { blockText (1, 115200001, 48000.0, 0, 0), 48000.0, {} },
        // The rate is checked before the size.
        { blockText (1, 4800, 0.0, 0, 0), 0.0, "Invalid EQ match reference sample rate for 'R': 0 (fallback also invalid: 0)" },
        { blockText (1, 4800, nan), 384001.0, {} },
        { blockText (2, 4800, 48000.0, -1), 48000.0, "EQ match reference data size mismatch for 'R': got 38415 bytes, expected 38416" },
        { blockText (1, 1000, 48000.0), 48000.0,
          "EQ match reference analysis produced an empty spectrum for preset reference 'R'" },
    };

    for (const auto& c : cases)
    {
        // A text for 38416 bytes runs to some 51000 characters, so the label keeps just the start.
        const auto label = c.text.substring (0, 30);
        EXPECT_FALSE (matcher.loadReferenceFromBase64 (c.text, "R", c.fallback)) << label;
        if (c.message.isNotEmpty())
        {
            EXPECT_EQ (eq::countLinesContaining (logger, c.message), 1) << label << "\n" << logger.getLines().joinIntoString ("\n");
        }
        // Compared after each case rather than once at the end, so a failure names the text that
        // caused it.
        before.expectSame (matcher, label);
    }
}

TEST (EQMatcherPresetReference, CountsAndRatesAtTheLimitsLoad)
{
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        int channels;
        // The header's rate is expected where it is usable, otherwise the fallback: a header of
        // 384001 gives way to 384000, while a fallback of 0 does no harm next to a header of
        // 48000.
        double headerRate, fallback, expectedRate;
        // Seven bytes too many still load, whereas one byte too few is refused in the test above.
        int extraBytes;
    } cases[] {
        { 1, 48000.0, 0.0, 48000.0, 0 },
        { 8, 48000.0, 0.0, 48000.0, 0 },
        { 2, 384000.0, 48000.0, 384000.0, 0 },
        { 2, 0.0, 44100.0, 44100.0, 0 },
        { 2, -1.0, 44100.0, 44100.0, 0 },
        { 2, nan, 44100.0, 44100.0, 0 },
        { 2, 384001.0, 384000.0, 384000.0, 0 },
        { 2, 48000.0, 0.0, 48000.0, 7 },
    };

    // Enough for the largest analysis window at every rate here (8192 at
    // 384 kHz); the counts at their limits are the channels, not the length.
    constexpr int frames = 16384;

    for (const auto& c : cases)
    {
        EQMatcher matcher;
        const auto label = juce::String (c.channels) + " ch, header " + juce::String (c.headerRate) + ", fallback " + juce::String (c.fallback);
        ASSERT_TRUE (matcher.loadReferenceFromBase64 (blockText (c.channels, frames, c.headerRate, c.extraBytes), "R", c.fallback)) << label;
        EXPECT_EQ (matcher.getReferenceSampleRate(), c.expectedRate) << label;
        // The count is per channel: 8 channels still report 16384, and the 7 extra bytes add no
        // frame.
        EXPECT_EQ (matcher.getReferenceNumSamples(), frames) << label;
        EXPECT_FALSE (matcher.getReferenceSpectrum().empty()) << label;
    }
}

TEST (EQMatcherReference, FileRateAbovePresetLimitIsRefused)
{
    lumora::test::TempFolder folder;
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    const auto file = eq::writeWav (folder.child ("fast.wav"), eq::whiteNoise (1, 400000, 3), 400000.0);
    // Makes sure the file was really written at this unusual rate; otherwise the refusal below
    // could come from an empty file.
    ASSERT_GT (file.getSize(), 0);
    EQMatcher matcher;
    EXPECT_FALSE (matcher.loadReference (file));
    EXPECT_FALSE (matcher.hasReference());
    EXPECT_EQ (eq::countLinesContaining (logger, "EQ match reference sample rate out of valid range: 400000 Hz for fast.wav"), 1)
        << logger.getLines().joinIntoString ("\n");
}
