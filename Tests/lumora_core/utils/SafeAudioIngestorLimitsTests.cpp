#include <gtest/gtest.h>

#include "Support/ImpulseResponseFixtures.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "lumora_core/utils/SafeAudioIngestor.h"

using lumora::IngestError;
using lumora::IngestLimits;
using lumora::SafeAudioIngestor;

namespace
{
/** A reader that only declares a header; reading gives silence. */
class DeclaredReader : public juce::AudioFormatReader
{
public:
    DeclaredReader (std::int64_t frames, unsigned int channels, double rate, unsigned int bits = 16,
                    const juce::String& name = "declared")
        : juce::AudioFormatReader (nullptr, name)
    {
        lengthInSamples = frames;
        numChannels = channels;
        sampleRate = rate;
        bitsPerSample = bits;
    }

    bool readSamples (int* const* dest, int numDest, int offset, juce::int64, int numSamples) override
    {
        for (int ch = 0; ch < numDest; ++ch)
            if (dest[ch] != nullptr)
                std::fill (dest[ch] + offset, dest[ch] + offset + numSamples, 0);
        return true;
    }
};

IngestLimits fileListLimits()
{
    return { 115200000, 8, 536870912, 8000.0, 192000.0 };
}

SafeAudioIngestor sharedRegistryIngestor()
{
    return SafeAudioIngestor (lumora::LumoraFormatManager::shared(), SafeAudioIngestor::ReaderSource::SharedRegistry);
}
} // namespace

TEST (SafeAudioIngestorLimitsTests, DescriptionsCoverEveryValueAndNothingElse)
{
    EXPECT_EQ (lumora::describe ((IngestError) 5), "The file's declared length exceeds the configured sample limit.");
    EXPECT_EQ (lumora::describe ((IngestError) 11), "Unknown ingest error.");
    EXPECT_EQ (lumora::describe ((IngestError) -1), "Unknown ingest error.");

    juce::StringArray texts;
    for (int value = 0; value <= 10; ++value)
        texts.add (lumora::describe ((IngestError) value));
    texts.removeDuplicates (false);
    texts.removeEmptyStrings();
    EXPECT_EQ (texts.size(), 11);
    EXPECT_FALSE (texts.contains ("Unknown ingest error."));

    const auto failed = lumora::IngestResult<int>::fail (IngestError::Ok);
    EXPECT_EQ (failed.error, IngestError::ReadFailed);
    EXPECT_EQ (failed.message, lumora::describe (IngestError::ReadFailed));
}

TEST (SafeAudioIngestorLimitsTests, PresetsHoldTheirDocumentedBounds)
{
    const auto render = IngestLimits::forRenderSource();
    EXPECT_EQ (render.maxSamples, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ (render.maxChannels, 64);
    EXPECT_EQ (render.maxDecodedBytes, 4294967296LL);
    EXPECT_EQ (render.minSampleRate, 8000.0);
    EXPECT_EQ (render.maxSampleRate, 384000.0);

    const auto preview = IngestLimits::forDisplayPreview();
    EXPECT_EQ (preview.maxSamples, 5760000);
    EXPECT_LE (preview.maxDecodedBytes, 67108864);
    EXPECT_EQ (IngestLimits {}.maxChannels, IngestLimits::kDefaultMaxChannels);
}

TEST (SafeAudioIngestorLimitsTests, HeaderChecksRefuseInTheirOrder)
{
    const IngestLimits tight { 5000000, 32, 67108864, 8000.0, 384000.0 };
    const struct
    {
        const char* label;
        std::int64_t frames;
        unsigned int channels;
        double rate;
        IngestLimits limits;
        IngestError expected;
    } cases[] = {
        { "2^31 frames", 2147483648LL, 2, 48000.0, fileListLimits(), IngestError::TooManySamples },
        { "no channels, positive length", 1000, 0, 48000.0, fileListLimits(), IngestError::TooManyChannels },
        { "1000 channels against 8", 1000, 1000, 48000.0, fileListLimits(), IngestError::TooManyChannels },
        { "100 Hz", 1000, 2, 100.0, fileListLimits(), IngestError::SampleRateOutOfRange },
        { "1 MHz", 1000, 2, 1000000.0, fileListLimits(), IngestError::SampleRateOutOfRange },
        { "zero length wins over everything", 0, 1000, 1000000.0, fileListLimits(), IngestError::ZeroLength },
        { "2,000,000 frames of 32 channels", 2000000, 32, 48000.0, tight, IngestError::TooManyBytes },
        { "saturated size", std::numeric_limits<std::int64_t>::max() / 2, 64, 48000.0, IngestLimits::forRenderSource(), IngestError::TooManyBytes },
    };

    const auto ingestor = sharedRegistryIngestor();
    for (const auto& c : cases)
    {
        DeclaredReader reader (c.frames, c.channels, c.rate);
        const auto result = ingestor.inspectReader (reader, 1 << 20, c.limits);
        EXPECT_FALSE (result.ok) << c.label;
        EXPECT_EQ (result.error, c.expected) << c.label;
        // Refusals of a rate or a channel count name the value (tested below).
        if (c.expected == IngestError::TooManyChannels || c.expected == IngestError::SampleRateOutOfRange)
        {
            EXPECT_TRUE (result.message.startsWith ("Unsupported ")) << c.label << ": " << result.message;
        }
        else
        {
            EXPECT_EQ (result.message, lumora::describe (c.expected)) << c.label;
        }
        EXPECT_EQ (result.value.lengthInSamples, 0) << c.label;
    }

    DeclaredReader fits (1000, 2, 44100.0, 24);
    const auto ok = ingestor.inspectReader (fits, 12345, fileListLimits());
    ASSERT_TRUE (ok.ok);
    EXPECT_EQ (ok.value.estimatedDecodedBytes, 8000);
    EXPECT_EQ (ok.value.fileSizeBytes, 12345);
    EXPECT_EQ (ok.value.bitsPerSample, 24);
}

TEST (SafeAudioIngestorLimitsTests, AWholeDecodeRefusesMoreThanAnAudioBufferHolds)
{
    const auto ingestor = sharedRegistryIngestor();
    // The headless readability limits: no bound on length or bytes.
    const IngestLimits unbounded { std::numeric_limits<std::int64_t>::max(), 64, std::numeric_limits<std::int64_t>::max(), 8000.0, 384000.0 };
    const auto result = ingestor.decodeFromReaderChecked (std::make_unique<DeclaredReader> (2147483648LL, 1, 48000.0), 0,
                                                          unbounded, nullptr);
    EXPECT_EQ (result.error, IngestError::TooManySamples);
    EXPECT_EQ (result.value.buffer.getNumSamples(), 0);
}

TEST (SafeAudioIngestorLimitsTests, AWavCutShortAfterItsHeaderFailsInspection)
{
    const lumora::test::TemporaryFolder folder;
    auto bytes = lumora::test::encodeWav (lumora::test::decayingNoise (2, 4000), 48000.0, 16);
    const auto whole = folder.write ("whole.wav", bytes);
    bytes.setSize (bytes.getSize() - 4000);
    const auto cut = folder.write ("cut.wav", bytes);

    for (const auto source : { SafeAudioIngestor::ReaderSource::SharedRegistry, SafeAudioIngestor::ReaderSource::FormatList })
    {
        const SafeAudioIngestor ingestor (lumora::LumoraFormatManager::shared(), source);
        EXPECT_TRUE (ingestor.inspect (whole, IngestLimits::forIR()).ok);
        const auto result = ingestor.inspect (cut, IngestLimits::forIR());
        EXPECT_EQ (result.error, IngestError::ReadFailed);
        EXPECT_EQ (ingestor.openReader (cut, IngestLimits::forIR(), nullptr), nullptr);
    }
}

TEST (SafeAudioIngestorLimitsTests, ASetCancelFlagLoadsNothing)
{
    const lumora::test::TemporaryFolder folder;
    const auto file = folder.writeWav ("take.wav", lumora::test::decayingNoise (2, 5000), 48000.0, 24);
    std::atomic<bool> cancel { true };

    const SafeAudioIngestor own;
    const auto result = own.loadWhole (file, IngestLimits::forRenderSource(), &cancel);
    EXPECT_EQ (result.error, IngestError::Cancelled);
    EXPECT_EQ (result.message, lumora::describe (IngestError::Cancelled));
    EXPECT_EQ (result.value.buffer.getNumChannels(), 0);
    EXPECT_EQ (result.value.buffer.getNumSamples(), 0);

    cancel = false;
    const auto loaded = own.loadWhole (file, IngestLimits::forRenderSource(), &cancel);
    ASSERT_TRUE (loaded.ok);
    EXPECT_EQ (loaded.value.buffer.getNumSamples(), 5000);
}

TEST (SafeAudioIngestorLimitsTests, OpenReaderHandsOutOnlyAReaderThatPassed)
{
    const lumora::test::TemporaryFolder folder;
    const auto file = folder.writeWav ("take.wav", lumora::test::decayingNoise (3, 777), 44100.0, 16);
    const auto ingestor = sharedRegistryIngestor();

    lumora::IngestedAudioFileInfo info;
    auto reader = ingestor.openReader (file, IngestLimits::forIR(), &info);
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (info.lengthInSamples, 777);
    EXPECT_EQ (info.numChannels, 3);
    EXPECT_EQ (info.fileSizeBytes, file.getSize());

    auto twoChannels = IngestLimits::forIR();
    twoChannels.maxChannels = 2;
    lumora::IngestedAudioFileInfo untouched;
    untouched.lengthInSamples = 42;
    EXPECT_EQ (ingestor.openReader (file, twoChannels, &untouched), nullptr);
    EXPECT_EQ (untouched.lengthInSamples, 42);
    EXPECT_EQ (ingestor.openReader (folder.get().getChildFile ("missing.wav"), IngestLimits::forIR(), &untouched), nullptr);
}

TEST (SafeAudioIngestorLimitsTests, StreamingDeliversClampedBlocksOfTheFilesAudio)
{
    const lumora::test::TemporaryFolder folder;
    const int frames = 5000;
    const auto source = lumora::test::decayingNoise (2, frames);
    const auto file = folder.writeWav ("take.wav", source, 48000.0, 32);
    const auto ingestor = sharedRegistryIngestor();

    std::vector<int> lengths;
    juce::AudioBuffer<float> joined (2, frames);
    const auto result = ingestor.streamChunks (file, IngestLimits::forIR(), 100, [&] (const juce::AudioBuffer<float>& block, std::int64_t start) {
        lengths.push_back (block.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            joined.copyFrom (ch, (int) start, block, ch, 0, block.getNumSamples());
        return true;
    });
    ASSERT_TRUE (result.ok) << result.message;
    EXPECT_EQ (result.value.lengthInSamples, frames);
    EXPECT_EQ (lengths, (std::vector<int> { 1024, 1024, 1024, 1024, 904 }));
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; i += 97)
            EXPECT_FLOAT_EQ (joined.getSample (ch, i), source.getSample (ch, i)) << ch << ":" << i;

    int calls = 0;
    const auto stopped = ingestor.streamChunks (file, IngestLimits::forIR(), 2048, [&] (const juce::AudioBuffer<float>& block, std::int64_t) {
        EXPECT_EQ (block.getNumSamples(), 2048);
        return ++calls < 2;
    });
    EXPECT_EQ (stopped.error, IngestError::Cancelled);
    EXPECT_EQ (calls, 2);

    auto oneChannel = IngestLimits::forIR();
    oneChannel.maxChannels = 1;
    EXPECT_EQ (ingestor.streamChunks (file, oneChannel, 1024, [] (const juce::AudioBuffer<float>&, std::int64_t) { return true; }).error,
               IngestError::ReadFailed);
}

TEST (SafeAudioIngestorLimitsTests, RefusalsOfARateOrAChannelCountNameTheValueAndTheLimits)
{
    struct Case
    {
        unsigned int channels;
        double rate;
        const char* text;
    };
    const Case cases[] = {
        { 1000, 48000.0, "Unsupported channel count: 1000 (accepted: 1 to 8)" },
        { 0, 48000.0, "Unsupported channel count: 0 (accepted: 1 to 8)" },
        { 2, 100.0, "Unsupported sample rate: 100 Hz (accepted: 8000 Hz to 192000 Hz)" },
        { 2, 1000000.5, "Unsupported sample rate: 1000000.50 Hz (accepted: 8000 Hz to 192000 Hz)" },
    };
    const auto ingestor = sharedRegistryIngestor();
    for (const auto& c : cases)
    {
        DeclaredReader reader (1000, c.channels, c.rate);
        EXPECT_EQ (ingestor.inspectReader (reader, 1 << 20, fileListLimits()).message, juce::String (c.text));
    }
}
