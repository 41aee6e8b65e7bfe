#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/SafeAudioIngestor.h"

using lumora::IngestError;
using lumora::IngestLimits;
using lumora::SafeAudioIngestor;

namespace
{
SafeAudioIngestor sharedRegistryIngestor()
{
    return SafeAudioIngestor (lumora::LumoraFormatManager::shared(), SafeAudioIngestor::ReaderSource::SharedRegistry);
}

struct RejectionCase
{
    const char* label;
    juce::MemoryBlock bytes;
    IngestLimits limits;
    IngestError expected;
    juce::String message = lumora::describe (expected);
};
} // namespace

TEST (SafeAudioIngestorTests, InspectionRefusesHeadersOutsideTheLimitsInTheDocumentedOrder)
{
    const auto ir = IngestLimits::forIR();
    auto tinyBudget = ir;
    tinyBudget.maxDecodedBytes = 1000; // 2 channels x 200 frames x 4 bytes = 1600

    const RejectionCase cases[] = {
        { "17 channels", lumora::test::encodeWav (lumora::test::impulseBuffer (17, 10), 48000.0), ir, IngestError::TooManyChannels },
        { "too long", lumora::test::declaredOnlyWav (1, 11520001, 48000), ir, IngestError::TooManySamples },
        { "rate below", lumora::test::encodeWav (lumora::test::impulseBuffer (1, 32), 4000.0), ir, IngestError::SampleRateOutOfRange },
        { "rate above", lumora::test::declaredOnlyWav (1, 8, 400000, 16), ir, IngestError::SampleRateOutOfRange },
        { "data missing", lumora::test::declaredOnlyWav (2, 1000, 48000), ir, IngestError::ReadFailed,
          lumora::describeDamagedFile ("the 'data' chunk declares 4000 bytes but the file holds 64 bytes after its header") },
        { "byte budget", lumora::test::encodeWav (lumora::test::impulseBuffer (2, 200), 48000.0), tinyBudget, IngestError::TooManyBytes },
        { "zero length", lumora::test::declaredOnlyWav (1, 0, 48000, 0), ir, IngestError::ZeroLength },
        { "not audio", juce::MemoryBlock ("plain text, no audio at all", 27), ir, IngestError::UnsupportedFormat },
    };

    const auto ingestor = sharedRegistryIngestor();

    for (const auto& c : cases)
    {
        const auto result = ingestor.inspectMemory (c.bytes, c.limits);
        EXPECT_FALSE (result.ok) << c.label;
        EXPECT_EQ (result.error, c.expected) << c.label;
        EXPECT_EQ (result.message, c.message) << c.label;
    }
}

TEST (SafeAudioIngestorTests, DecodesTheWholeResponseFromMemoryAndFromAFile)
{
    const auto source = lumora::test::decayingNoise (2, 3000);
    const lumora::test::TemporaryFolder folder;
    const auto file = folder.writeWav ("room.wav", source, 44100.0, 32);
    const auto ingestor = sharedRegistryIngestor();

    const auto fromFile = ingestor.loadWhole (file, IngestLimits::forIR(), nullptr);
    const auto fromMemory = ingestor.loadWholeFromMemory (lumora::test::encodeWav (source, 44100.0, 32), IngestLimits::forIR(), nullptr);

    for (const auto* result : { &fromFile, &fromMemory })
    {
        ASSERT_TRUE (result->ok) << result->message;
        EXPECT_EQ (result->value.sampleRate, 44100.0);
        ASSERT_EQ (result->value.buffer.getNumChannels(), 2);
        ASSERT_EQ (result->value.buffer.getNumSamples(), 3000);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 3000; i += 97)
                EXPECT_FLOAT_EQ (result->value.buffer.getSample (ch, i), source.getSample (ch, i));
    }

    const auto info = ingestor.inspect (file, IngestLimits::forIR());
    ASSERT_TRUE (info.ok);
    EXPECT_EQ (info.value.lengthInSamples, 3000);
    EXPECT_EQ (info.value.numChannels, 2);
    EXPECT_EQ (info.value.estimatedDecodedBytes, 3000 * 2 * 4);
}

TEST (SafeAudioIngestorTests, MissingInputsAndARaisedCancelFlagFail)
{
    const auto ingestor = sharedRegistryIngestor();
    const lumora::test::TemporaryFolder folder;

    EXPECT_EQ (ingestor.inspect (folder.get().getChildFile ("absent.wav"), IngestLimits::forIR()).error, IngestError::FileMissing);
    EXPECT_EQ (ingestor.inspect (folder.get(), IngestLimits::forIR()).error, IngestError::FileMissing);
    EXPECT_EQ (ingestor.loadWholeFromMemory ({}, IngestLimits::forIR(), nullptr).error, IngestError::FileMissing);

    std::atomic<bool> cancel { true };
    const auto cancelled = ingestor.loadWholeFromMemory (lumora::test::encodeWav (lumora::test::impulseBuffer (1, 100), 48000.0),
                                                         IngestLimits::forIR(), &cancel);
    EXPECT_EQ (cancelled.error, IngestError::Cancelled);
    EXPECT_EQ (cancelled.message, "The load operation was cancelled before completing.");
}

TEST (SafeAudioIngestorTests, AFailureNeverCarriesOk)
{
    const auto result = lumora::IngestResult<int>::fail (IngestError::Ok);
    EXPECT_EQ (result.error, IngestError::ReadFailed);
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (lumora::describe ((IngestError) 42), "Unknown ingest error.");
}
