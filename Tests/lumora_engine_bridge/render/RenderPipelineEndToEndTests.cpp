#include <gtest/gtest.h>

#include "lumora_core/utils/LumoraJson.h"

#include "Support/DisplayConnectionHold.h"
#include "Support/ScratchTestSupport.h"
#include "lumora_core/render/PassOneStore.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/render/RenderPipelineBuilder.h"
#include "lumora_core/render/RenderTelemetry.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/FileIdentity.h"
#include "lumora_core/utils/FileModificationTime.h"
#include "lumora_core/utils/LoudnessDiskCache.h"
#include "lumora_core/utils/LumoraFormatManager.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"

#include <ebur128.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <unistd.h>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace
{
/** A scratch folder of its own, removed with everything in it. */
struct ScratchFolder
{
    ScratchFolder() : dir (juce::File::getSpecialLocation (juce::File::tempDirectory)
                               .getChildFile ("lumora-render-e2e-" + juce::Uuid().toString()))
    {
        dir.createDirectory();
    }
    ~ScratchFolder() { dir.deleteRecursively(); }

    /** Names of files that a render leaves behind only by mistake. */
    juce::StringArray leftovers() const
    {
        juce::StringArray names;
        for (const auto& f : dir.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no))
        {
            const auto name = f.getFileName();
            if (name.contains (".part-") || name.contains (".rtmp-") || name.endsWith (".lock"))
                names.add (name);
        }
        return names;
    }

    juce::File dir;
};

using SampleFunction = std::function<float (int channel, std::int64_t frame)>;

void writeWav (const juce::File& file, double rate, int channels, std::int64_t frames, int bits, const SampleFunction& sample)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                           static_cast<unsigned int> (channels), bits, {}, 0));
    ASSERT_NE (writer, nullptr);
    juce::AudioBuffer<float> block (channels, 4096);
    for (std::int64_t pos = 0; pos < frames; pos += 4096)
    {
        const int n = static_cast<int> (std::min<std::int64_t> (4096, frames - pos));
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, sample (ch, pos + i));
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, n));
    }
}

juce::AudioBuffer<float> readAll (const juce::File& file, double* rate = nullptr)
{
    auto reader = lumora::LumoraFormatManager::createReaderFor (file);
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> data (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    reader->read (&data, 0, data.getNumSamples(), 0, true, true);
    if (rate != nullptr)
        *rate = reader->sampleRate;
    return data;
}

/** Integrated loudness and true peak of a file, measured by libebur128. */
std::pair<double, double> measureLoudness (const juce::File& file)
{
    double rate = 0.0;
    const auto data = readAll (file, &rate);
    const auto channels = static_cast<unsigned> (data.getNumChannels());
    auto* state = ebur128_init (channels, static_cast<unsigned long> (rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved (static_cast<size_t> (data.getNumSamples()) * channels);
    for (int i = 0; i < data.getNumSamples(); ++i)
        for (unsigned ch = 0; ch < channels; ++ch)
            interleaved[static_cast<size_t> (i) * channels + ch] = data.getSample (static_cast<int> (ch), i);
    ebur128_add_frames_float (state, interleaved.data(), static_cast<size_t> (data.getNumSamples()));
    double lufs = 0.0, peak = 0.0, maxPeak = 0.0;
    ebur128_loudness_global (state, &lufs);
    for (unsigned ch = 0; ch < channels; ++ch)
    {
        ebur128_true_peak (state, ch, &peak);
        maxPeak = std::max (maxPeak, peak);
    }
    ebur128_destroy (&state);
    return { lufs, 20.0 * std::log10 (maxPeak) };
}

class RenderPipelineEndToEndTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto& factory = lumora::BridgeNodeFactory::getShared();
        factory.setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph& g) { return std::make_unique<TracktionUnifiedGraphBuilder> (g); });
        graph = std::make_unique<LumoraNodeGraph> (lumora::sharedNullUndoHost(), nullptr);
        factory.setUnifiedGraphBuilderMaker ({});

        if (graph->getAllNodeIds().isEmpty())
        {
            ASSERT_EQ (graph->addNode ("Input", "Input", { 10.0, 20.0 }), 1u);
            ASSERT_EQ (graph->addNode ("Output", "Output", { 300.0, 20.0 }), 2u);
        }
        ASSERT_TRUE (graph->setActiveOutputNode (2));
        ASSERT_TRUE (graph->connectNodes (1, 0, 2, 0));
        ASSERT_TRUE (graph->connectNodes (1, 1, 2, 1));

        inputs.processingGraph = graph.get();
        inputs.sourceFile = scratch.dir.getChildFile ("source.wav");
        inputs.destinationFile = scratch.dir.getChildFile ("out.wav");
        inputs.outputFormat = &wav;
        inputs.bitDepth = 24;
        inputs.renderSettings.enableDithering = false;
    }

    lumora::RenderPipelineResult render() { return lumora::RenderPipelineBuilder().run (inputs); }

    /** Makes the input node normalise to a loudness, so renders need the source's. */
    void normaliseInputToLufs (float target)
    {
        auto* inputNode = graph->getInputNode();
        ASSERT_NE (inputNode, nullptr);
        LumoraNodes::LumoraInputNode::NormalizationSettings normalisation;
        normalisation.normalizationType = LumoraNodes::NormalizationType::LUFS;
        normalisation.targetLoudness = target;
        inputNode->applyNormalizationSettingsInternal (normalisation);
        ASSERT_TRUE (graph->collectOfflineRenderCapabilities().needsSourceLoudness);
    }

    lumora::test::DisplayConnectionHold display;
    ScratchFolder scratch;
    juce::WavAudioFormat wav;
    std::unique_ptr<LumoraNodeGraph> graph;
    lumora::RenderPipelineInputs inputs;
};

float sine (int channel, std::int64_t frame)
{
    return 0.5f * std::sin (2.0f * juce::MathConstants<float>::pi * 997.0f * static_cast<float> (frame) / 48000.0f + channel);
}
} // namespace

// Input → Output at equal rates writes the source back sample for sample and
// leaves nothing but the output behind.
TEST_F (RenderPipelineEndToEndTest, StreamingRenderCopiesTheSourceExactly)
{
    writeWav (inputs.sourceFile, 48000.0, 2, 48000, 24, sine);

    const auto result = render();

    ASSERT_TRUE (result.success) << result.errorMessage;
    EXPECT_EQ (result.samplesWritten, 48000);
    EXPECT_EQ (result.writerChannelCount, 2);
    EXPECT_EQ (result.resolvedChannelCount, 2);
    EXPECT_TRUE (scratch.leftovers().isEmpty()) << scratch.leftovers().joinIntoString (", ");

    const auto source = readAll (inputs.sourceFile);
    const auto output = readAll (inputs.destinationFile);
    ASSERT_EQ (output.getNumChannels(), 2);
    ASSERT_EQ (output.getNumSamples(), 48000);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 48000; ++i)
            ASSERT_EQ (output.getSample (ch, i), source.getSample (ch, i)) << ch << ", " << i;
}

// WAV and AIFF sources are read through a buffered stream; several refills of
// its buffer still hand the loop the source sample for sample.
TEST_F (RenderPipelineEndToEndTest, PcmSourcesLongerThanTheReadBufferAreCopiedExactly)
{
    const std::pair<const char*, int> cases[] = { { "wav", 24 }, { "aiff", 24 }, { "wav", 32 } };
    for (const auto& [extension, bits] : cases)
    {
        SCOPED_TRACE (testing::Message() << extension << " " << bits);
        constexpr int frames = 150001; // 900 kB of 24-bit stereo: four refills and a ragged end
        inputs.sourceFile = scratch.dir.getChildFile (juce::String ("source.") + extension);
        inputs.bitDepth = bits;
        std::unique_ptr<juce::AudioFormat> format;
        if (juce::String (extension) == "aiff")
            format = std::make_unique<juce::AiffAudioFormat>();
        else
            format = std::make_unique<juce::WavAudioFormat>();
        {
            inputs.sourceFile.deleteFile();
            std::unique_ptr<juce::AudioFormatWriter> writer (
                format->createWriterFor (new juce::FileOutputStream (inputs.sourceFile), 48000.0, 2, bits, {}, 0));
            ASSERT_NE (writer, nullptr);
            juce::AudioBuffer<float> block (2, frames);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < frames; ++i)
                    block.setSample (ch, i, sine (ch, i) * (0.2f + 0.6f * static_cast<float> (i) / frames));
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, frames));
        }

        const auto result = render();
        ASSERT_TRUE (result.success) << result.errorMessage;
        EXPECT_EQ (result.samplesWritten, frames);

        const auto source = readAll (inputs.sourceFile);
        const auto output = readAll (inputs.destinationFile);
        ASSERT_EQ (source.getNumSamples(), frames);
        ASSERT_EQ (output.getNumSamples(), frames);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ (output.getSample (ch, i), source.getSample (ch, i)) << ch << ", " << i;
    }
}

// A "same"-rate render keeps rates that a preview player would refuse.
TEST_F (RenderPipelineEndToEndTest, SameRateRendersKeepTheSourceRateAtTheEdges)
{
    for (const double rate : { 8000.0, 384000.0 })
    {
        SCOPED_TRACE (rate);
        writeWav (inputs.sourceFile, rate, 2, static_cast<std::int64_t> (rate / 4), 24, sine);

        const auto result = render();

        ASSERT_TRUE (result.success) << result.errorMessage;
        EXPECT_EQ (result.samplesWritten, static_cast<std::int64_t> (rate / 4));
        double written = 0.0;
        const auto output = readAll (inputs.destinationFile, &written);
        EXPECT_EQ (written, rate);
        EXPECT_EQ (output.getNumSamples(), static_cast<int> (rate / 4));
    }
}

// Refusals that need the graph: MP3 with "same" channels on six channels, and a
// forced rate close to but not within 0.01 Hz of a supported one.
TEST_F (RenderPipelineEndToEndTest, RefusesMp3SurroundAndOffGridRates)
{
    writeWav (inputs.sourceFile, 44100.0, 6, 4410, 24, sine);
    inputs.renderSettings.fileFormat = LumoraNodes::RenderSettings::MP3;
    inputs.renderSettings.channelCount = LumoraNodes::RenderSettings::ChannelsSame;
    auto mp3 = render();
    EXPECT_FALSE (mp3.success);
    EXPECT_TRUE (mp3.errorMessage.startsWith ("MP3 output supports mono or stereo only; selected output resolves to 6 channels."))
        << mp3.errorMessage;

    writeWav (inputs.sourceFile, 44100.0, 2, 4410, 24, sine);
    inputs.renderSettings = {};
    inputs.renderSettings.enableDithering = false;
    inputs.sampleRate = 44100.02;
    const auto refused = render();
    EXPECT_FALSE (refused.success);
    EXPECT_TRUE (refused.errorMessage.contains ("Supported rates: ")) << refused.errorMessage;
    EXPECT_FALSE (inputs.destinationFile.exists());

    inputs.sampleRate = 44100.005;
    const auto accepted = render();
    EXPECT_TRUE (accepted.success) << accepted.errorMessage;
}

// Loudness normalisation to -16 LUFS of pink noise at about -30 LUFS; progress
// stays in the first half during pass 1 and ends at 1.0.
TEST_F (RenderPipelineEndToEndTest, TwoPassLufsRenderMeetsItsTargetAndTruePeakCeiling)
{
    juce::Random noise (42);
    float b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0; // Kellett's pink filter, both channels alike
    std::int64_t lastFrame = -1;
    float pink = 0.0f;
    writeWav (inputs.sourceFile, 48000.0, 2, 60 * 48000, 24, [&] (int, std::int64_t frame) {
        if (frame != lastFrame)
        {
            lastFrame = frame;
            const float white = noise.nextFloat() * 2.0f - 1.0f;
            b0 = 0.99886f * b0 + white * 0.0555179f; b1 = 0.99332f * b1 + white * 0.0750759f;
            b2 = 0.96900f * b2 + white * 0.1538520f; b3 = 0.86650f * b3 + white * 0.3104856f;
            b4 = 0.55000f * b4 + white * 0.5329522f; b5 = -0.7616f * b5 - white * 0.0168980f;
            pink = (b0 + b1 + b2 + b3 + b4 + b5 + b6 + white * 0.5362f) * 0.11f * 0.12f;
            b6 = white * 0.115926f;
        }
        return pink;
    });
    const auto sourceLoudness = measureLoudness (inputs.sourceFile).first;
    ASSERT_NEAR (sourceLoudness, -30.0, 3.0);

    inputs.renderSettings.normalizationType = LumoraNodes::NormalizationType::LUFS;
    inputs.renderSettings.targetLoudness = -16.0f;
    float maxPassOne = 0.0f, last = 0.0f;
    inputs.progressCallback = [&] (float p) { maxPassOne = std::max (maxPassOne, p); last = p; };
    inputs.progressWithStatusCallback = [&] (float p, const juce::String&) { last = p; };

    const auto result = render();

    ASSERT_TRUE (result.success) << result.errorMessage;
    EXPECT_LE (maxPassOne, 0.5f);
    EXPECT_EQ (last, 1.0f);
    const auto [lufs, truePeak] = measureLoudness (inputs.destinationFile);
    EXPECT_NEAR (lufs, -16.0, 0.1);
    EXPECT_LE (truePeak, -1.0);
    EXPECT_TRUE (scratch.leftovers().isEmpty()) << scratch.leftovers().joinIntoString (", ");
}

// The dither seed makes a dithered render repeatable; seed 0 draws a new one.
TEST_F (RenderPipelineEndToEndTest, DitherSeedMakesRendersByteIdentical)
{
    writeWav (inputs.sourceFile, 48000.0, 2, 24000, 24, sine);
    inputs.renderSettings.enableDithering = true;
    inputs.renderSettings.normalizationType = LumoraNodes::NormalizationType::Peak;
    inputs.renderSettings.targetLoudness = -3.0f;

    const auto renderBytes = [&] (std::uint32_t seed) {
        inputs.renderSettings.ditherSeed = seed;
        const auto result = render();
        EXPECT_TRUE (result.success) << result.errorMessage;
        juce::MemoryBlock bytes;
        inputs.destinationFile.loadFileAsData (bytes);
        return bytes;
    };

    EXPECT_EQ (renderBytes (1234), renderBytes (1234));
    EXPECT_NE (renderBytes (0), renderBytes (0));
}

// Cancelling in the loudness pre-pass, pass 1 or pass 2 reports "Cancelled",
// writes no failure bundle and leaves no scratch, staging or sidecar file.
TEST_F (RenderPipelineEndToEndTest, CancellingInAnyPassLeavesNothingBehind)
{
    writeWav (inputs.sourceFile, 48000.0, 2, 48000, 24, sine);
    inputs.renderSettings.normalizationType = LumoraNodes::NormalizationType::LUFS;
    inputs.renderSettings.targetLoudness = -16.0f;

    struct Case
    {
        const char* name;
        bool inPassTwo;
        int pollsBeforeCancel;
    };
    // The first poll comes from the render loop's first block (no node asks for
    // source loudness here); pass 2 is reached once its first progress arrives.
    for (const auto& c : { Case { "pass 1", false, 3 }, Case { "pass 2", true, 0 } })
    {
        SCOPED_TRACE (c.name);
        std::atomic<int> polls { 0 };
        std::atomic<bool> passTwo { false };
        inputs.progressWithStatusCallback = [&] (float, const juce::String&) { passTwo = true; };
        inputs.shouldCancel = [&] { return (! c.inPassTwo || passTwo.load()) && polls++ >= c.pollsBeforeCancel; };

        const auto result = render();

        EXPECT_TRUE (result.cancelled);
        EXPECT_EQ (result.errorMessage, "Cancelled");
        EXPECT_FALSE (inputs.destinationFile.exists());
        EXPECT_TRUE (scratch.leftovers().isEmpty()) << scratch.leftovers().joinIntoString (", ");
    }
}

namespace
{
juce::Array<juce::File> failureBundles()
{
    const auto folder = lumora::RenderTelemetryEmitter::getFailureBundleFile (juce::Uuid()).getParentDirectory();
    return folder.findChildFiles (juce::File::findFiles, false, "lumora-render-fail-*.json");
}

/** The failure bundles written since `before` for this source: the folder is
    shared with every render of other test processes running at the same time,
    and a bundle names its source by the redacted form of its path. */
juce::StringArray newBundlesOfSource (const juce::Array<juce::File>& before, const juce::File& source)
{
    const auto sourcePath = lumora::RenderTelemetryEmitter::redactedPath (source);
    juce::StringArray ours;

    for (const auto& file : failureBundles())
    {
        if (before.contains (file))
            continue;

        const auto bundle = lumora::json::parseUntrusted (file.loadFileAsString());

        if (bundle.getProperty ("source", {}).getProperty ("path", {}).toString() == sourcePath)
            ours.add (file.getFileName());
    }

    return ours;
}
} // namespace

// The checks before the graph is touched, in their order.
TEST_F (RenderPipelineEndToEndTest, EarlyRefusalsNameTheirCause)
{
    writeWav (inputs.sourceFile, 48000.0, 2, 480, 24, sine);
    juce::FlacAudioFormat flac;

    struct Case
    {
        const char* expectedStart;
        std::function<void (lumora::RenderPipelineInputs&)> change;
    };
    const Case cases[] = {
        { "RenderPipelineBuilder: processingGraph is null", [] (auto& in) { in.processingGraph = nullptr; in.sourceFile = juce::File(); } },
        { "RenderPipelineBuilder: source file does not exist: ", [] (auto& in) { in.sourceFile = in.sourceFile.getParentDirectory(); } },
        { "RenderPipelineBuilder: outputFormat is null", [] (auto& in) { in.outputFormat = nullptr; } },
        { "FLAC does not support 32-bit float. Use 16-bit or 24-bit, or switch to WAV for 32-bit float.", [&flac] (auto& in) {
             in.outputFormat = &flac;
             in.renderSettings.fileFormat = LumoraNodes::RenderSettings::FLAC;
             in.renderSettings.bitDepth = LumoraNodes::RenderSettings::BitDepth32Float;
         } },
        { "AIFF does not support 32-bit float.", [] (auto& in) {
             in.renderSettings.fileFormat = LumoraNodes::RenderSettings::AIFF;
             in.renderSettings.bitDepth = LumoraNodes::RenderSettings::BitDepth32Float;
         } },
    };

    for (const auto& c : cases)
    {
        auto changed = inputs;
        c.change (changed);
        const auto result = lumora::RenderPipelineBuilder().run (changed);
        EXPECT_FALSE (result.success);
        EXPECT_FALSE (result.cancelled);
        EXPECT_TRUE (result.errorMessage.startsWith (c.expectedStart)) << result.errorMessage;
        EXPECT_EQ (result.samplesWritten, 0);
        EXPECT_EQ (result.speedRatio, 1.0);
    }
    EXPECT_FALSE (inputs.destinationFile.exists());
}

// A NaN reaching the output fails the render; the earlier file at the
// destination stays byte for byte and nothing is left beside it.
TEST_F (RenderPipelineEndToEndTest, NonFiniteOutputFailsAndKeepsThePriorDestination)
{
    writeWav (inputs.sourceFile, 48000.0, 2, 4800, 32, [] (int, std::int64_t frame) {
        return frame == 3000 ? std::numeric_limits<float>::quiet_NaN() : 0.25f;
    });
    ASSERT_TRUE (inputs.destinationFile.replaceWithText ("an earlier render"));

    for (const auto normalization : { LumoraNodes::NormalizationType::None, LumoraNodes::NormalizationType::Peak })
    {
        inputs.renderSettings.normalizationType = normalization;
        const auto result = render();

        EXPECT_FALSE (result.success);
        EXPECT_FALSE (result.cancelled);
        EXPECT_TRUE (result.errorMessage.startsWith ("Non-finite render output (")) << result.errorMessage;
        EXPECT_EQ (inputs.destinationFile.loadFileAsString(), "an earlier render");
        EXPECT_TRUE (scratch.leftovers().isEmpty()) << scratch.leftovers().joinIntoString (", ");
    }
}

// A node that needs the source's loudness makes the pipeline measure it first;
// cancelling there ends the render before the block loop, without a bundle.
TEST_F (RenderPipelineEndToEndTest, CancellingTheLoudnessPrePassWritesNoFailureBundle)
{
    writeWav (inputs.sourceFile, 48000.0, 2, 48000, 24, sine);
    normaliseInputToLufs (-20.0f);

    bool loopRan = false;
    inputs.progressCallback = [&] (float) { loopRan = true; };
    inputs.shouldCancel = [] { return true; };
    const auto bundlesBefore = failureBundles();

    const auto result = render();

    EXPECT_TRUE (result.cancelled);
    EXPECT_EQ (result.errorMessage, "Cancelled");
    EXPECT_FALSE (loopRan);
    EXPECT_TRUE (newBundlesOfSource (bundlesBefore, inputs.sourceFile).isEmpty())
        << newBundlesOfSource (bundlesBefore, inputs.sourceFile).joinIntoString (", ");
    EXPECT_FALSE (inputs.destinationFile.exists());
    EXPECT_TRUE (scratch.leftovers().isEmpty());
}

// Streaming dither: a float output is never dithered; at 16 bits each sample
// lands at most one 16-bit step away from the undithered render.
TEST_F (RenderPipelineEndToEndTest, StreamingDitherDependsOnTheWordLength)
{
    writeWav (inputs.sourceFile, 48000.0, 2, 9600, 32, sine);
    inputs.renderSettings.ditherSeed = 99;

    const auto renderAt = [&] (int bits, bool dither) {
        inputs.bitDepth = bits;
        inputs.renderSettings.enableDithering = dither;
        const auto result = render();
        EXPECT_TRUE (result.success) << result.errorMessage;
        return readAll (inputs.destinationFile);
    };
    const auto largestDifference = [] (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b) {
        EXPECT_EQ (a.getNumSamples(), b.getNumSamples());
        float largest = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < std::min (a.getNumSamples(), b.getNumSamples()); ++i)
                largest = std::max (largest, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
        return largest;
    };

    EXPECT_EQ (largestDifference (renderAt (32, true), readAll (inputs.sourceFile)), 0.0f);

    const auto plain = renderAt (16, false);
    const auto dithered = renderAt (16, true);
    const auto largest = largestDifference (dithered, plain);
    EXPECT_LE (largest, 1.0f / 32768.0f + 1.0e-9f);
    EXPECT_GT (largest, 0.0f); // the dither is there
}

// Every byte of an output and of the pass-1 scratch file is written or the
// render fails: a size limit inside the output's first block, inside its last
// 64 KiB (written only as the encoder closes the file), or inside the pass-1
// scratch file, for every encoder. The error names the file and the system's
// reason, an earlier destination stays byte for byte and nothing is left.
TEST_F (RenderPipelineEndToEndTest, ARefusedWriteFailsTheRenderForEveryFormat)
{
    using Format = LumoraNodes::RenderSettings::FileFormat;
    juce::AiffAudioFormat aiff;
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    struct Encoder
    {
        const char* extension;
        juce::AudioFormat* format;
        Format type;
        int bits;
    };
    std::vector<Encoder> encoders { { "wav", &wav, Format::WAV, 24 },
                                    { "aiff", &aiff, Format::AIFF, 24 },
                                    { "flac", &flac, Format::FLAC, 24 },
                                    { "ogg", &ogg, Format::OggVorbis, 16 } };
    if (auto* mp3 = lumora::LumoraFormatManager::findWriterCapableFormat ("mp3"))
        encoders.push_back ({ "mp3", mp3, Format::MP3, 16 });
    else
        std::cout << "No MP3 encoder here: the MP3 rows are left out.\n";

    const auto shortSource = scratch.dir.getChildFile ("short.wav");
    const auto longSource = scratch.dir.getChildFile ("long.wav");
    writeWav (shortSource, 48000.0, 2, 3 * 48000, 24, sine);
    writeWav (longSource, 48000.0, 2, 12 * 48000, 24, sine);
    // Pass 1 keeps its first frames in memory and the rest, 8 bytes a frame, in the
    // scratch file, once the memory the stores share beyond their own is taken.
    const auto scratchDataBytes = (12 * 48000 - static_cast<juce::int64> (lumora::PassOneStore::defaultMemoryBytes / 8)) * 8;
    ASSERT_GT (scratchDataBytes, 200000);

    for (const auto& encoder : encoders)
    {
        SCOPED_TRACE (encoder.extension);
        inputs.outputFormat = encoder.format;
        inputs.renderSettings.fileFormat = encoder.type;
        inputs.bitDepth = encoder.bits;
        inputs.destinationFile = scratch.dir.getChildFile (juce::String ("out.") + encoder.extension);
        const auto& destination = inputs.destinationFile;

        // The whole output's size, for a limit inside its last 64 KiB.
        inputs.sourceFile = shortSource;
        inputs.renderSettings.normalizationType = LumoraNodes::NormalizationType::None;
        const auto whole = render();
        ASSERT_TRUE (whole.success) << whole.errorMessage;
        const auto size = destination.getSize();
        ASSERT_GT (size, 8192);
        ASSERT_TRUE (destination.deleteFile());

        const auto outputError = juce::String ("Failed to write 'out.") + encoder.extension + "': ";
        struct Limit
        {
            const char* where;
            bool twoPass;
            juce::int64 bytes;
            int error;
            const char* reason;
            juce::String errorStart;
        };
        const Limit limits[] = {
            { "first block", false, 4096, EFBIG, "File too large", outputError },
            { "last 64 KiB", false, std::max (size - 20000, size / 2), ENOSPC, "No space left on device", outputError },
            { "pass-1 scratch", true, scratchDataBytes - 20000, EFBIG, "File too large", "Failed to write pass-1 temp render file 'out.rtmp-" },
        };
        for (const auto& limit : limits)
        {
            for (const bool prior : { false, true })
            {
                SCOPED_TRACE (juce::String (limit.where) + (prior ? ", prior destination" : ", no prior destination"));
                if (prior)
                {
                    ASSERT_TRUE (destination.replaceWithText ("an earlier render"));
                }
                inputs.sourceFile = limit.twoPass ? longSource : shortSource;
                inputs.renderSettings.normalizationType = limit.twoPass ? LumoraNodes::NormalizationType::Peak
                                                                        : LumoraNodes::NormalizationType::None;
                inputs.renderSettings.targetLoudness = -3.0f;

                lumora::RenderPipelineResult result;
                {
                    std::optional<lumora::PassOneStore> budgetTaken;
                    if (limit.twoPass)
                        budgetTaken.emplace (scratch.dir.getChildFile ("budget.wav"), 48000.0, 2, 5000, 0,
                                             std::numeric_limits<std::int64_t>::max());
                    const lumora::test::ScopedFileSizeLimit sizeLimit (limit.bytes, limit.error);
                    result = render();
                }

                EXPECT_FALSE (result.success);
                EXPECT_FALSE (result.cancelled);
                EXPECT_FALSE (result.destinationAlreadyExists);
                EXPECT_TRUE (result.errorMessage.startsWith (limit.errorStart)) << result.errorMessage;
                EXPECT_TRUE (result.errorMessage.contains (limit.reason)) << result.errorMessage;
                if (prior)
                {
                    EXPECT_EQ (destination.loadFileAsString(), "an earlier render");
                    ASSERT_TRUE (destination.deleteFile());
                }
                else
                {
                    EXPECT_FALSE (destination.exists());
                }
                EXPECT_TRUE (scratch.leftovers().isEmpty()) << scratch.leftovers().joinIntoString (", ");
            }
        }
    }
}

namespace
{
/** The first `fraction` of the file's bytes stay. */
void cutFile (const juce::File& file, double fraction)
{
    const auto size = file.getSize();
    ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) ((double) size * fraction)), 0);
}

/** Bytes in the middle of the file overwritten with a pattern. */
void damageMiddle (const juce::File& file)
{
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    ASSERT_TRUE (out.setPosition (file.getSize() / 2));
    for (int i = 0; i < 256; ++i)
        out.writeByte ((char) 0x5a);
}

/** Two seconds of the sine at 48 kHz, or, for the Ogg writer, ten: its first
    audio page only starts after some 4 KB of headers, and half of a short file
    would hold no whole audio page. */
std::int64_t compressedFrames (const juce::AudioFormat& format)
{
    return dynamic_cast<const juce::OggVorbisAudioFormat*> (&format) != nullptr ? 480000 : 96000;
}

void writeCompressed (juce::AudioFormat& format, const juce::File& file, int qualityIndex)
{
    const auto frames = compressedFrames (format);
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (file), 48000.0, 2, 16, {},
                                                                             qualityIndex));
    ASSERT_NE (writer, nullptr);
    juce::AudioBuffer<float> block (2, 4096);
    for (std::int64_t pos = 0; pos < frames; pos += 4096)
    {
        const int n = static_cast<int> (std::min<std::int64_t> (4096, frames - pos));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, sine (ch, pos + i));
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (block, 0, n));
    }
}

constexpr const char* kReadFailureStart = "Source file read failed at sample ";
constexpr const char* kReadFailureEnd = " (I/O error - file truncated or volume unavailable?)";
} // namespace

// A WAV source cut while it renders (its reader already open) fails the render
// with the read-failure message and leaves no output, instead of a full-length
// file that is silent after the cut.
TEST_F (RenderPipelineEndToEndTest, ASourceCutWhileItRendersFailsTheRender)
{
    for (const int bits : { 24, 32 }) // the PCM fast reader, and JUCE's reader of float WAV
    {
        SCOPED_TRACE (bits);
        writeWav (inputs.sourceFile, 48000.0, 2, 4 * 48000, bits, sine);
        inputs.destinationFile.deleteFile();
        bool cut = false;
        inputs.shouldCancel = [&]
        {
            if (! cut)
            {
                cut = true;
                cutFile (inputs.sourceFile, 0.5);
            }
            return false;
        };

        const auto result = render();

        EXPECT_FALSE (result.success);
        EXPECT_TRUE (result.errorMessage.startsWith (kReadFailureStart)) << result.errorMessage;
        EXPECT_TRUE (result.errorMessage.endsWith (kReadFailureEnd)) << result.errorMessage;
        EXPECT_FALSE (inputs.destinationFile.exists());
        EXPECT_TRUE (scratch.leftovers().isEmpty()) << scratch.leftovers().joinIntoString (", ");
    }
}

// FLAC sources cut at 10, 50 and 90 % or damaged in the middle, and an Ogg
// Vorbis source cut in half, fail with the read-failure message and leave no
// output (JUCE's readers gave silence from the damage on and reported success);
// the intact files render at full length.
TEST_F (RenderPipelineEndToEndTest, DamagedOrShortCompressedSourcesFailTheRender)
{
    juce::FlacAudioFormat flac;
    juce::OggVorbisAudioFormat ogg;
    struct Case
    {
        const char* name;
        juce::AudioFormat* format;
        std::function<void (const juce::File&)> damage; // none: intact
    };
    const Case cases[] = {
        { "intact.flac", &flac, {} },
        { "cut-10.flac", &flac, [] (const juce::File& f) { cutFile (f, 0.1); } },
        { "cut-50.flac", &flac, [] (const juce::File& f) { cutFile (f, 0.5); } },
        { "cut-90.flac", &flac, [] (const juce::File& f) { cutFile (f, 0.9); } },
        { "damaged.flac", &flac, damageMiddle },
        { "intact.ogg", &ogg, {} },
        { "cut-50.ogg", &ogg, [] (const juce::File& f) { cutFile (f, 0.5); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        inputs.sourceFile = scratch.dir.getChildFile (c.name);
        inputs.destinationFile = scratch.dir.getChildFile (juce::String ("out-") + c.name + ".wav");
        writeCompressed (*c.format, inputs.sourceFile, c.format == &ogg ? 5 : 0);
        if (c.damage)
            c.damage (inputs.sourceFile);

        const auto result = render();

        if (! c.damage)
        {
            ASSERT_TRUE (result.success) << result.errorMessage;
            EXPECT_EQ (result.samplesWritten, compressedFrames (*c.format));
            if (c.format == &flac) // lossless: the render hands the decoded source on unchanged
            {
                const auto source = readAll (inputs.sourceFile);
                const auto output = readAll (inputs.destinationFile);
                ASSERT_EQ (output.getNumSamples(), source.getNumSamples());
                for (int i = 0; i < source.getNumSamples(); i += 97)
                    ASSERT_NEAR (output.getSample (1, i), source.getSample (1, i), 1.0e-6) << i;
            }
            continue;
        }

        EXPECT_FALSE (result.success);
        EXPECT_TRUE (result.errorMessage.startsWith (kReadFailureStart)) << result.errorMessage;
        EXPECT_TRUE (result.errorMessage.endsWith (kReadFailureEnd)) << result.errorMessage;
        EXPECT_FALSE (inputs.destinationFile.exists());
        EXPECT_TRUE (scratch.leftovers().isEmpty()) << scratch.leftovers().joinIntoString (", ");
    }
}

// With the in-process loudness cache empty, a LUFS-normalised render takes the
// source's figures from its valid disk entry (and keeps them in the in-process
// cache); an entry written for another modification time is not used and the
// source is measured.
TEST_F (RenderPipelineEndToEndTest, LoudnessComesFromAValidDiskEntryAndOnlyFromAValidOne)
{
    lumora::test::TempFolder config;
    const lumora::test::ScopedEnv xdg ("XDG_CONFIG_HOME", config.get().getFullPathName().toRawUTF8());
    const lumora::test::TempFolder telemetry;
    const auto lines = telemetry.child ("render.jsonl");
    const lumora::test::ScopedEnv telemetryEnv ("LUMORA_RENDER_TELEMETRY", lines.getFullPathName().toRawUTF8());

    writeWav (inputs.sourceFile, 48000.0, 2, 48000, 24, sine);
    normaliseInputToLufs (-20.0f);

    // Figures no 0.5-amplitude sine has, so a measurement cannot pass for them.
    constexpr float entryPeak = 0.25f, entryRms = 0.125f, entryLufs = -31.5f;

    struct Case
    {
        const char* name;
        bool staleModificationTime;
        const char* expectedLabel;
    };
    const Case cases[] = { { "valid entry", false, "disk-cache" }, { "entry of another time", true, "live-analysis" } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        lines.deleteFile();
        lumora::LoudnessAnalysisCache::shared().clear();
        lumora::loudness_cache::saveCachedLoudnessData (inputs.sourceFile, entryPeak, entryRms, entryLufs);
        const auto entry = lumora::loudness_cache::getMetadataPath (inputs.sourceFile);
        ASSERT_TRUE (entry.existsAsFile());

        if (c.staleModificationTime)
        {
            auto parsed = lumora::json::parseUntrusted (entry.loadFileAsString());
            ASSERT_NE (parsed.getDynamicObject(), nullptr);
            parsed.getDynamicObject()->setProperty ("fileModTime", lumora::files::getModificationTimeMs (inputs.sourceFile) - 5000);
            ASSERT_TRUE (entry.replaceWithText (juce::JSON::toString (parsed, true)));
        }

        ASSERT_TRUE (render().success);

        const auto record = lumora::json::parseUntrusted (lines.loadFileAsString().trim());
        const auto loudness = record["loudness"];
        EXPECT_EQ (loudness["source"].toString(), juce::String (c.expectedLabel));

        const auto cached = lumora::LoudnessAnalysisCache::shared().find (lumora::FileIdentity::of (inputs.sourceFile, false).toHash());
        ASSERT_TRUE (cached.has_value());

        if (! c.staleModificationTime)
        {
            EXPECT_FLOAT_EQ (static_cast<float> (static_cast<double> (loudness["lufs"])), entryLufs);
            EXPECT_FLOAT_EQ (static_cast<float> (static_cast<double> (loudness["peak"])), entryPeak);
            EXPECT_FLOAT_EQ (static_cast<float> (static_cast<double> (loudness["rms"])), entryRms);
            EXPECT_NEAR (cached->integratedLufs, entryLufs, 1e-6);
            EXPECT_NEAR (cached->peakDb, 20.0 * std::log10 (entryPeak), 1e-4);
            EXPECT_NEAR (cached->rmsDb, 20.0 * std::log10 (entryRms), 1e-4);
        }
        else
        {
            // The sine's own peak, and the stale entry is gone.
            EXPECT_NEAR (static_cast<double> (loudness["peak"]), 0.5, 1e-3);
            EXPECT_GT (static_cast<double> (loudness["lufs"]), -15.0);
            EXPECT_FALSE (entry.exists());
        }
    }
}
