/*
 * Renders short synthetic sine files through small generated presets and checks what the headless
 * batch processor leaves behind: written audio, console text, result counts and exit code. A
 * typical test writes sources and a preset under a BatchFixture's temporary folder, runs a
 * Processor on the fixture's engine through execute, and reads the output folder back with filesIn
 * and readAll. Other tests work below executeProcessing on the render context pool, where the pool
 * is set up first, the preset loaded next and a context rendered last. With LUMORA_APP_EXECUTABLE
 * defined, two more tests start the program itself as a child process, for a file size limit and
 * for two runs at once.
 */
#include <gtest/gtest.h>

#include "HeadlessBatchTestSupport.h"
#include "Support/LoggingTestHelpers.h"

#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"
#include "lumora_core/Models/NodeRegistry.h"
#include "lumora_core/Models/PresetInfo.h"
#include "lumora_core/Models/PresetSerializer.h"
#include "lumora_core/utils/CliExitCode.h"
#include "lumora_core/utils/ConsoleProgressReporter.h"
#include "lumora_core/utils/HeadlessMessageThread.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/MetadataPreservationUtility.h"
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace lumora::test;
using Processor = HeadlessBatchProcessor;
using Settings = LumoraNodes::RenderSettings;

namespace
{
/** One Output node of a generated preset: its id and its render settings. */
struct OutputSpec
{
    // Must differ from 1 and 3, which writeGainPreset gives to the Input and the Gain. The same
    // number later selects the output in renderWithResourcePoolForNode and in per-output
    // overrides.
    NodeID id;
    Settings settings;
};

/** Input 1 -> Gain 3 -> every Output given, saved by the preset writer. */
juce::File writeGainPreset (const juce::File& target, float gainDb, const std::vector<OutputSpec>& outputs)
{
    // Runs before the first addNodeWithId, which is given its node types only as names such as
    // "Gain".
    lumora::bridge::installNodeMakers();
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    // Empties the graph so that the fixed ids below cannot meet a node the new graph might already
    // hold.
    graph.clearGraph();
    // Ids are chosen here rather than assigned, because the connections below and the tests refer
    // to nodes by number. The check makes sure the id asked for is the id given.
    EXPECT_EQ (graph.addNodeWithId ("Input", "Input", { 10.0, 20.0 }, 1), 1u);
    EXPECT_EQ (graph.addNodeWithId ("Gain", "Gain", { 150.0, 20.0 }, 3), 3u);
    // If the cast fails, the node keeps its own default gain and nothing is reported here; the
    // tests that multiply the source by 0.5011872 are what would notice.
    if (auto* gain = dynamic_cast<LumoraNodes::LumoraGainNode*> (graph.getNode (3)))
        gain->setGainDb (gainDb);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE (graph.connectNodes (1, ch, 3, ch));
    // The outputs hang in parallel on the same Gain node, so they receive the same signal and any
    // difference between their files comes from their settings.
    for (const auto& output : outputs)
    {
        EXPECT_EQ (graph.addNodeWithId ("Output", "Out" + juce::String (output.id), { 300.0, 20.0 }, output.id), output.id);
        if (auto* node = dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph.getNode (output.id)))
            node->setRenderSettings (output.settings);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_TRUE (graph.connectNodes (3, ch, output.id, ch));
    }
    PresetInfo info;
    // The preset's name is the file name without its extension. The sidecar test depends on this:
    // meta.lumorafx must come back as presetName "meta".
    info.name = target.getFileNameWithoutExtension();
    const auto saved = PresetSerializer::saveCompletePreset (target, &graph, info, nullptr, false);
    // EXPECT, not ASSERT: an ASSERT returns without a value and does not compile in a function
    // that returns one. After a failed save the target is still returned, and the test goes on to
    // fail where it loads it.
    EXPECT_TRUE (saved.wasOk()) << saved.getErrorMessage();
    return target;
}

/** Input 1 -> Filter 4 -> Compressor 5 -> Output 2: nodes that keep state from
    sample to sample. */
juce::File writeDynamicsPreset (const juce::File& target, const Settings& settings)
{
    lumora::bridge::installNodeMakers();
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    graph.clearGraph();
    EXPECT_EQ (graph.addNodeWithId ("Input", "Input", { 10.0, 20.0 }, 1), 1u);
    // Filter and Compressor stay at the parameters they are created with. The test using this
    // preset compares two renders of it with each other, so the exact values do not matter.
    EXPECT_EQ (graph.addNodeWithId ("Filter", "Filter", { 150.0, 20.0 }, 4), 4u);
    EXPECT_EQ (graph.addNodeWithId ("Compressor", "Compressor", { 250.0, 20.0 }, 5), 5u);
    // The output has id 2, the node that the kept-context test passes to its render calls.
    EXPECT_EQ (graph.addNodeWithId ("Output", "Out", { 350.0, 20.0 }, 2), 2u);
    if (auto* node = dynamic_cast<LumoraNodes::LumoraOutputNode*> (graph.getNode (2)))
        node->setRenderSettings (settings);
    for (int ch = 0; ch < 2; ++ch)
    {
        EXPECT_TRUE (graph.connectNodes (1, ch, 4, ch));
        EXPECT_TRUE (graph.connectNodes (4, ch, 5, ch));
        EXPECT_TRUE (graph.connectNodes (5, ch, 2, ch));
    }
    PresetInfo info;
    info.name = target.getFileNameWithoutExtension();
    const auto saved = PresetSerializer::saveCompletePreset (target, &graph, info, nullptr, false);
    EXPECT_TRUE (saved.wasOk()) << saved.getErrorMessage();
    return target;
}

// Starting point for the output nodes' settings, which tests change on their own copy. Dithering
// is off so that two renders of one source can be compared sample for sample. The template
// "$filename" gives the output its source's base name, so in/a.wav becomes out/a.wav.
Settings plainWav()
{
    Settings s;
    s.enableDithering = false;
    s.filenameTemplate = "$filename";
    return s;
}

/** Writes a sine of the given length (0.25 full scale unless given) as a WAV,
    24-bit unless given (32 is floating point). */
juce::File writeSine (const juce::File& file, double rate, int channels, int frames, float level = 0.25f, double hz = 440.0,
                      int bits = 24)
{
    // A juce::FileOutputStream on an existing file starts writing at its end, so an old file has
    // to go first or the new WAV would follow the old bytes.
    file.deleteFile();
    // Callers pass paths such as in/a.wav before the folder exists, and opening the stream does
    // not create it.
    file.getParentDirectory().createDirectory();
    juce::AudioBuffer<float> buffer (channels, frames);
    // Channel ch carries hz + 110 * ch, by default 440 Hz on the left and 550 Hz on the right, so
    // swapped or duplicated channels change the samples.
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, level * (float) std::sin (juce::MathConstants<double>::twoPi * (hz + 110.0 * ch) * i / rate));
    juce::WavAudioFormat wav;
    // The writer owns the stream once it is created. Both are destroyed when this function
    // returns, which completes the WAV header, so the caller gets a finished file.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                          (unsigned int) channels, bits, {}, 0));
    EXPECT_NE (writer, nullptr);
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (buffer, 0, frames);
    return file;
}

// Returns null when the file is missing or none of JUCE's basic formats can read it. The caller
// owns the reader, which outlives the local format manager.
std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (file));
}

// Decodes a whole file to float samples. An unreadable file gives an empty buffer instead of a
// failure, so the loops over samples are preceded by length checks. The length is cast to int,
// which the short test files fit easily.
juce::AudioBuffer<float> readAll (const juce::File& file)
{
    auto reader = openReader (file);
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    return buffer;
}

// The outcome of one batch run inside the test process. There is no process to ask for an exit
// code here, so it is computed from the results.
struct RenderRun
{
    juce::String out, err;
    Processor::ProcessingResults results;
    // Copied from the options by execute, because the exit code calculation needs it in addition
    // to the counts.
    bool dryRun = false;
    // Feeds the counts to the function that turns a run's results into an exit code. The tests
    // rely on 0 when the files succeed, as with 2 of 2, and on 1 when some fail, as with 1 failed
    // among 5.
    int exitCode() const
    {
        return lumora::computeCliExitCode (results.terminationCause, results.totalFiles, results.successfulFiles,
                                           results.failedFiles, results.skippedFiles, results.cancelledFiles, false,
                                           dryRun);
    }
};

// Runs the batch on the calling thread with std::cout and std::cerr captured. Both texts are taken
// before the captures go out of scope at the return, so a test can print run.err in its own
// failure messages.
RenderRun execute (Processor& processor, const Processor::ProcessingOptions& options)
{
    RenderRun run;
    run.dryRun = options.dryRun;
    CapturedStream out (std::cout), err (std::cerr);
    run.results = processor.executeProcessing (options);
    run.out = out.text();
    run.err = err.text();
    return run;
}

// The output folder is given relative to the fixture's temporary folder. With one thread the run
// takes the sequential path, with two or more the pool's, which is why several tests loop over
// both. A test that writes elsewhere replaces outputDirectory afterwards.
Processor::ProcessingOptions optionsFor (BatchFixture& f, const juce::File& input, const juce::File& preset,
                                         const juce::String& outFolder, int threads)
{
    Processor::ProcessingOptions options;
    options.inputPath = input;
    options.presetFile = preset;
    options.outputDirectory = f.temp.child (outFolder);
    options.maxThreads = threads;
    return options;
}

// Lists the files directly in the folder, without subfolders. Hidden files are included, so
// leftovers with a leading dot count as well. Sorting is needed because the directory order is not
// fixed, while callers index the array or compare the joined names. A folder that does not exist
// gives an empty array.
juce::Array<juce::File> filesIn (const juce::File& folder)
{
    auto files = folder.findChildFiles (juce::File::findFiles, false, "*");
    files.sort();
    return files;
}
} // namespace

// Two sources through Input -> Gain -> Output, dithering off: the thread pool and
// the sequential path write the same samples, and the console says so.
TEST (HeadlessBatchRenderTest, PoolAndSequentialRunsWriteSampleIdenticalOutputs)
{
    BatchFixture f;
    const auto in = f.temp.child ("in");
    writeSine (in.getChildFile ("a.wav"), 48000.0, 2, 24000);
    // The two lengths differ, so outputs that were mixed up fail on length alone. 12345 frames are
    // 24 blocks of 512 and 57 frames more, which makes the last block a partial one.
    writeSine (in.getChildFile ("b.wav"), 48000.0, 2, 12345);
    const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), -6.0f, { { 2, plainWav() } });

    // Keyed by thread count: written[1] is the sequential run, written[2] the pool's.
    std::map<int, juce::Array<juce::File>> written;
    for (const int threads : { 2, 1 })
    {
        // A new processor for each pass, so the sequential run cannot reuse anything the pool run
        // set up.
        Processor processor (*f.engine);
        const auto folder = "out" + juce::String (threads);
        const auto run = execute (processor, optionsFor (f, in, preset, folder, threads));
        EXPECT_EQ (run.exitCode(), 0) << run.err << run.results.errors.joinIntoString ("\n");
        EXPECT_TRUE (run.out.contains ("Loaded preset: gain.lumorafx\n")) << run.out;
        EXPECT_TRUE (run.out.contains ("Processing complete: 2 successful, 0 failed")) << run.out;
        EXPECT_TRUE (run.out.trimEnd().endsWith (" seconds total")) << run.out;
        written[threads] = filesIn (f.temp.child (folder));
    }

    // Fatal on purpose: the loop below indexes both arrays up to 1.
    ASSERT_EQ (written[1].size(), 2);
    ASSERT_EQ (written[2].size(), 2);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ (written[1][i].getFileName(), written[2][i].getFileName());
        const auto sequential = readAll (written[1][i]);
        const auto pooled = readAll (written[2][i]);
        const auto source = readAll (in.getChildFile (written[1][i].getFileName()));
        ASSERT_EQ (sequential.getNumSamples(), source.getNumSamples());
        // The samples are compared without a tolerance further down. That works because both files
        // store integers of the same depth, and equal integers decode to equal floats.
        ASSERT_EQ (pooled.getNumSamples(), sequential.getNumSamples());
        ASSERT_EQ (pooled.getNumChannels(), sequential.getNumChannels());
        for (int ch = 0; ch < pooled.getNumChannels(); ++ch)
            for (int s = 0; s < pooled.getNumSamples(); ++s)
                ASSERT_EQ (pooled.getSample (ch, s), sequential.getSample (ch, s)) << ch << " " << s;
        // The gain is applied: -6 dB of the source, within 24-bit rounding.
        const auto mid = source.getNumSamples() / 2;
        // -6 dB is 10^(-6/20) = 0.5011872. For b.wav the middle is frame 6172, where the source is
        // about -0.116 and the output about -0.058. One 24-bit step is about 1.2e-7, so the
        // tolerance covers the rounding of both files with room to spare.
        EXPECT_NEAR (sequential.getSample (0, mid), source.getSample (0, mid) * 0.5011872f, 2.0e-6f);
    }
}

// The output length: the source's own length, plus a requested tail, or scaled by
// a requested output rate.
TEST (HeadlessBatchRenderTest, OutputLengthFollowsSourceTailAndOutputRate)
{
    struct Case
    {
        double sourceRate;
        int sourceFrames;
        juce::String overrideKey, overrideValue;
        juce::int64 expectedFrames;
        double expectedRate;
    };
    // Worked out: a tail of 2.0 s at 48000 Hz adds 96000 frames to 48000, giving 144000. 96000
    // frames at 96000 Hz last one second, which is 44100 frames at the requested rate.
    const Case cases[] = {
        { 48000.0, 48000, {}, {}, 48000, 48000.0 },
        { 48000.0, 48000, "tail-length", "2.0", 144000, 48000.0 },
        { 96000.0, 96000, "output-sample-rate", "44100", 44100, 44100.0 },
    };

    BatchFixture f;
    const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, plainWav() } });
    int index = 0;
    for (const auto& c : cases)
    {
        // Each case has an input and an output folder of its own, so the single file found
        // afterwards can only come from this case.
        const auto folder = f.temp.child ("in" + juce::String (index));
        writeSine (folder.getChildFile ("mono.wav"), c.sourceRate, 1, c.sourceFrames);
        Processor processor (*f.engine);
        auto options = optionsFor (f, folder, preset, "out" + juce::String (index), 1);
        // An empty key means no override, so the first case runs on the preset's settings alone.
        if (c.overrideKey.isNotEmpty())
            options.renderOverrides.set (c.overrideKey, c.overrideValue);
        const auto run = execute (processor, options);
        ASSERT_EQ (run.exitCode(), 0) << c.overrideKey << run.err << run.results.errors.joinIntoString ("\n");
        const auto outputs = filesIn (f.temp.child ("out" + juce::String (index)));
        ASSERT_EQ (outputs.size(), 1) << c.overrideKey;
        auto reader = openReader (outputs[0]);
        ASSERT_NE (reader, nullptr);
        EXPECT_EQ (reader->lengthInSamples, c.expectedFrames) << c.overrideKey;
        EXPECT_EQ (reader->sampleRate, c.expectedRate) << c.overrideKey;
        ++index;
    }
}

// Metadata files: a sidecar with every key beside each output, the version tag
// in WAV outputs; an in-place render leaves only the new take and its sidecar.
TEST (HeadlessBatchRenderTest, MetadataFilesAndInPlaceRender)
{
    BatchFixture f;
    auto settings = plainWav();
    settings.writeMetadataFiles = true;
    // A key=value text that the sidecar must hold as a nested property: customMetadata.project is
    // "demo".
    settings.customMetadata = "project=demo";
    const auto preset = writeGainPreset (f.temp.child ("meta.lumorafx"), -6.0f, { { 2, settings } });

    {
        const auto in = f.temp.child ("in");
        writeSine (in.getChildFile ("take.wav"), 48000.0, 2, 4800);
        Processor processor (*f.engine);
        const auto run = execute (processor, optionsFor (f, in, preset, "out", 2));
        ASSERT_EQ (run.exitCode(), 0) << run.err << run.results.errors.joinIntoString ("\n");

        const auto out = f.temp.child ("out");
        const auto output = out.getChildFile ("take.wav");
        // The sidecar takes the output's base name and replaces the extension, so take.wav gets
        // take.metadata.json, not take.wav.metadata.json.
        const auto sidecar = out.getChildFile ("take.metadata.json");
        ASSERT_TRUE (output.existsAsFile()) << filesIn (out).size();
        ASSERT_TRUE (sidecar.existsAsFile());
        const auto json = juce::JSON::parse (sidecar.loadFileAsString());
        for (const auto* key : { "version", "timestamp", "peak", "rms", "lufs", "parameterHash", "presetName", "customMetadata" })
            EXPECT_TRUE (json.hasProperty (key)) << key;
        EXPECT_EQ (json["presetName"].toString(), "meta");
        // The peak is stored as a linear value, not in dB, and is measured after the gain: 0.25 *
        // 0.5011872 is about 0.1253.
        EXPECT_NEAR ((double) json["peak"], 0.25 * 0.5011872, 1.0e-3);
        EXPECT_EQ (json["customMetadata"]["project"].toString(), "demo");
        const auto tags = lumora::MetadataPreservationUtility::extractSourceMetadata (output);
        EXPECT_EQ (tags["LUMORA_METADATA_VERSION"], "1") << tags.getDescription();
    }

    {
        const auto in = f.temp.child ("inplace");
        const auto take = writeSine (in.getChildFile ("take.wav"), 48000.0, 2, 4800);
        // Read before the run, because the render replaces this very file.
        const auto before = readAll (take);
        Processor processor (*f.engine);
        auto options = optionsFor (f, in, preset, "unused", 1);
        // Drops the folder optionsFor filled in: an in-place render puts its result where the
        // source lies.
        options.outputDirectory = juce::File();
        options.inPlace = true;
        const auto run = execute (processor, options);
        ASSERT_EQ (run.exitCode(), 0) << run.err << run.results.errors.joinIntoString ("\n");

        juce::StringArray names;
        for (const auto& file : filesIn (in))
            names.add (file.getFileName());
        // The full listing is compared, so a backup, staging or lock file left beside the take
        // would fail here too.
        EXPECT_EQ (names.joinIntoString (","), "take.metadata.json,take.wav");
        const auto after = readAll (take);
        ASSERT_EQ (after.getNumSamples(), before.getNumSamples());
        // Frame 2401 is chosen with care. Frame 2400 completes exactly 22 cycles of 440 Hz, where
        // the sine is zero and any gain would pass. One frame later the source is about 0.0144,
        // and the check that follows confirms it is clearly not zero.
        EXPECT_NEAR (after.getSample (0, 2401), before.getSample (0, 2401) * 0.5011872f, 2.0e-6f);
        EXPECT_GT (std::abs (before.getSample (0, 2401)), 0.01f);
    }
}

// Two output nodes in different formats, one of them loudness-normalised: one
// file per output, each in its own format.
TEST (HeadlessBatchRenderTest, EveryOutputNodeWritesItsOwnFormat)
{
    BatchFixture f;
    auto wav = plainWav();
    // Both outputs write into one folder for the same source, so each template adds its own suffix
    // to keep the names apart.
    wav.filenameTemplate = "$filename_wav";
    auto flac = plainWav();
    flac.fileFormat = Settings::FLAC;
    flac.filenameTemplate = "$filename_lufs";
    flac.normalizationType = LumoraNodes::NormalizationType::LUFS;
    // Two channels of a 0.25 sine sum to a mean square of 0.0625, around -12 to -13 LUFS. Reaching
    // -23 takes roughly 10 dB off, a factor near 0.3, so the 0.8 used below leaves a wide margin.
    flac.targetLoudness = -23.0f;
    const auto preset = writeGainPreset (f.temp.child ("two.lumorafx"), 0.0f, { { 2, wav }, { 4, flac } });
    const auto in = f.temp.child ("in");
    writeSine (in.getChildFile ("a.wav"), 48000.0, 2, 48000);
    writeSine (in.getChildFile ("b.wav"), 48000.0, 2, 24000);

    for (const int threads : { 1, 2 })
    {
        Processor processor (*f.engine);
        const auto folder = "out" + juce::String (threads);
        const auto run = execute (processor, optionsFor (f, in, preset, folder, threads));
        ASSERT_EQ (run.exitCode(), 0) << run.err << run.results.errors.joinIntoString ("\n");
        juce::StringArray names;
        for (const auto& file : filesIn (f.temp.child (folder)))
            names.add (file.getFileName());
        // The normalised output has two suffixes: "_lufs" from its template, then
        // "_lufs_normalized" added by the processor. For a.wav that makes
        // a_lufs_lufs_normalized.flac, while the plain output is just a_wav.wav.
        EXPECT_EQ (names.joinIntoString (","), "a_lufs_lufs_normalized.flac,a_wav.wav,b_lufs_lufs_normalized.flac,b_wav.wav") << threads;
        auto plain = readAll (f.temp.child (folder).getChildFile ("a_wav.wav"));
        auto normalised = readAll (f.temp.child (folder).getChildFile ("a_lufs_lufs_normalized.flac"));
        ASSERT_EQ (normalised.getNumSamples(), plain.getNumSamples());
        // The normalised output is quieter than the plain one (-23 LUFS is well
        // below a 0.25 sine).
        EXPECT_LT (normalised.getMagnitude (0, 0, normalised.getNumSamples()), 0.8f * plain.getMagnitude (0, 0, plain.getNumSamples()));
    }
}

// A float source through outputs whose bit depth is "same": each format is
// asked for the nearest depth it writes, and every output is written.
TEST (HeadlessBatchRenderTest, ASameBitDepthResolvesToTheNearestDepthTheFormatWrites)
{
    BatchFixture f;
    struct Output
    {
        NodeID id;
        Settings::FileFormat format;
        const char* fileName;
        unsigned int expectedBits;
    };
    // The source is 32-bit float. WAV can keep 32 bits, while FLAC and AIFF are written with 24,
    // the highest depth their JUCE writers offer.
    const Output outputs[] { { 2, Settings::WAV, "a_2.wav", 32 }, { 4, Settings::FLAC, "a_4.flac", 24 },
                             { 5, Settings::AIFF, "a_5.aiff", 24 } };
    std::vector<OutputSpec> specs;
    for (const auto& output : outputs)
    {
        auto settings = plainWav();
        settings.fileFormat = output.format;
        settings.bitDepth = Settings::BitDepthSame;
        // The node id in the name ties each file to its output node, which is how the table's file
        // names are formed.
        settings.filenameTemplate = "$filename_" + juce::String (output.id);
        specs.push_back ({ output.id, settings });
    }
    const auto preset = writeGainPreset (f.temp.child ("same.lumorafx"), 0.0f, specs);
    const auto in = f.temp.child ("in");
    writeSine (in.getChildFile ("a.wav"), 48000.0, 2, 4800, 0.25f, 440.0, 32);

    Processor processor (*f.engine);
    const auto run = execute (processor, optionsFor (f, in, preset, "out", 1));
    ASSERT_EQ (run.exitCode(), 0) << run.err << run.results.errors.joinIntoString ("\n");
    // Counts sources, not files written: one source with three outputs is one success.
    EXPECT_EQ (run.results.successfulFiles, 1);
    for (const auto& output : outputs)
    {
        const auto reader = openReader (f.temp.child ("out").getChildFile (output.fileName));
        ASSERT_NE (reader, nullptr) << output.fileName;
        EXPECT_EQ (reader->bitsPerSample, output.expectedBits) << output.fileName;
        EXPECT_EQ (reader->lengthInSamples, 4800) << output.fileName;
    }
}

// Asks the depth rule directly, with no engine or render involved. A requested depth that the
// format offers is kept; otherwise the closest offered one is taken, which can lie above or below
// the request.
TEST (HeadlessBatchRenderTest, TheNearestWritableDepthOfEachFormat)
{
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    juce::AiffAudioFormat aiff;
    juce::OggVorbisAudioFormat ogg;
    // FLAC raises 8 to 16 and lowers 32 to 24. The Ogg writer offers only 32, so 16 becomes 32.
    // For WAV, 20 lies equally far from 16 and 24, and the expected 24 fixes that a tie goes to
    // the higher depth.
    const std::tuple<juce::AudioFormat*, int, int> cases[] {
        { &flac, 32, 24 }, { &flac, 16, 16 }, { &flac, 8, 16 }, { &aiff, 32, 24 },
        { &wav, 32, 32 },  { &ogg, 16, 32 },  { &wav, 20, 24 },
    };
    for (const auto& [format, requested, expected] : cases)
        EXPECT_EQ (Processor::nearestWritableBitDepth (*format, requested), expected)
            << format->getFormatName() << " " << requested;
}

// The per-output render's refusals, before any render starts.
TEST (HeadlessBatchRenderTest, PerOutputRenderRefusals)
{
    BatchFixture f;
    const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, plainWav() } });
    const auto source = writeSine (f.temp.child ("in").getChildFile ("a.wav"), 48000.0, 1, 480);
    // Neither inputPath nor presetFile is set: these calls take the source as an argument and use
    // the preset that the processor has loaded.
    Processor::ProcessingOptions options;
    options.outputDirectory = f.temp.child ("out");

    juce::String error;
    // The refusals are walked through in the order of preparation. Each step below removes the
    // cause of the previous refusal, so the next one comes to light: no pool, no preset, an
    // unknown node, an unmatched selection, and finally a cancelled run.
    EXPECT_EQ (f.processor->renderWithResourcePoolForNode (source, options, 2, error), Processor::RenderResult::Failed);
    EXPECT_EQ (error, "Render context pool not initialized");

    ASSERT_TRUE (f.processor->initializeResourcePool (error)) << error;
    // Cleared before each call so that a message left from the step before cannot satisfy the next
    // comparison.
    error.clear();
    EXPECT_EQ (f.processor->renderWithResourcePoolForNode (source, options, 2, error), Processor::RenderResult::Failed);
    EXPECT_EQ (error, "No preset data available for context initialization - preset must be loaded first (for node 2)");

    ASSERT_TRUE (f.processor->loadPreset (preset, false));
    error.clear();
    // An id that no node can have. The message lists the outputs the graph does have, here only
    // node 2 from the preset.
    EXPECT_EQ (f.processor->renderWithResourcePoolForNode (source, options, -3, error), Processor::RenderResult::Failed);
    EXPECT_EQ (error, "Target output node -3 not found in initialized graph. Available outputs: [2]. Graph may have "
                      "stale state from previous render.");

    // With node 0 and a selector that matches nothing, the refusal speaks of the selection rather
    // than of a missing node 0.
    options.outputSelectors.add ("nothing-like-this");
    error.clear();
    EXPECT_EQ (f.processor->renderWithResourcePoolForNode (source, options, 0, error), Processor::RenderResult::Failed);
    EXPECT_EQ (error, "No output nodes matched selection");

    // The node asked for afterwards does exist, yet the answer is Cancelled, a result separate
    // from Failed, so a stopped run is not reported as a broken file.
    f.processor->cancelProcessing();
    error.clear();
    EXPECT_EQ (f.processor->renderWithResourcePoolForNode (source, options, 2, error), Processor::RenderResult::Cancelled);
    EXPECT_EQ (error, "Processing cancelled");
}

// Table test of the writer choice and of the mapping from a source's extension to a format. No
// file is written and no engine is needed.
TEST (HeadlessBatchRenderTest, WriterChoiceByFileFormat)
{
    struct Case
    {
        Settings::FileFormat format;
        float quality;
        bool explicitBitrate;
        int bitrate;
        juce::String extension;
        int bitDepth;
        int qualityIndex;
    };
    // WAV, AIFF and FLAC take the 24 passed in below and use quality index 0, while Ogg and MP3
    // expect 16. In JUCE's LAME options the indices 0 to 9 are the variable-rate levels and the
    // fixed bitrates start at 10 with 32 kbps, so 192 is 20, 256 is 22 and 320 is 23.
    const Case cases[] = {
        { Settings::WAV, 0.5f, false, 192, "wav", 24, 0 },
        { Settings::AIFF, 0.5f, false, 192, "aiff", 24, 0 },
        { Settings::FLAC, 0.5f, false, 192, "flac", 24, 0 },
        { Settings::OggVorbis, 0.75f, false, 192, "ogg", 16, 7 },
        { Settings::MP3, 0.5f, false, 192, "mp3", 16, 4 },
        { Settings::MP3, 0.5f, true, 256, "mp3", 16, 22 },
        { Settings::MP3, 0.5f, true, 192, "mp3", 16, 20 },
        { Settings::MP3, 0.5f, true, 32, "mp3", 16, 10 },
        { Settings::MP3, 0.5f, true, 320, "mp3", 16, 23 },
    };
    for (const auto& c : cases)
    {
        Settings s;
        s.fileFormat = c.format;
        s.quality = c.quality;
        // The bitrate counts only with this flag set. At the same quality of 0.5 and bitrate of
        // 192, MP3 gives index 4 without it and 20 with it.
        s.hasMp3Bitrate = c.explicitBitrate;
        s.mp3Bitrate = c.bitrate;
        const auto choice = Processor::chooseWriter (s, 24);
        EXPECT_EQ (choice.extension, c.extension);
        EXPECT_EQ (choice.bitDepth, c.bitDepth) << c.extension;
        EXPECT_EQ (choice.qualityOptionIndex, c.qualityIndex) << c.extension << " " << c.bitrate;
    }

    // The extension may come with or without its dot and in either case, and bwf counts as WAV. An
    // extension with no matching format gives an empty optional, as caf does.
    EXPECT_EQ (Processor::preservedFormatFor ("bwf"), Settings::WAV);
    EXPECT_EQ (Processor::preservedFormatFor (".AIF"), Settings::AIFF);
    EXPECT_EQ (Processor::preservedFormatFor ("ogg"), Settings::OggVorbis);
    EXPECT_FALSE (Processor::preservedFormatFor ("caf").has_value());
}

// The dispatcher's forwarding: render records reach the user's callback (with a
// file or without), a callback that throws does not stop the next record, and
// the file jobs' own records, which the jobs deliver themselves, are not
// delivered a second time.
TEST (HeadlessBatchRenderTest, ProgressForwardingSurvivesAThrowingCallback)
{
    BatchFixture f;
    std::vector<double> seen;
    // The value is stored before the throw, so the record that throws still shows up in the list.
    // Of the records sent here, only the first, at 0.25, is below 0.5.
    const std::function<void (const ProgressDispatcher::ProgressInfo&)> callback = [&seen] (const ProgressDispatcher::ProgressInfo& info)
    {
        seen.push_back (info.progress);
        if (info.progress < 0.5)
            throw std::runtime_error ("boom");
    };
    ProgressDispatcher::ProgressInfo first, second, fileRecord;
    first.taskName = "Rendering";
    first.progress = 0.25;
    second.taskName = "Normalizing";
    second.progress = 0.75;
    // The task name is what marks this as a record of the file jobs. Were it forwarded, 1.0 would
    // appear as a third value in the final comparison.
    fileRecord.taskName = "Batch Processing";
    fileRecord.progress = 1.0;
    second.currentFile = f.temp.child ("x.wav").getFullPathName();
    second.completedItems = 3;
    second.totalItems = 4;
    EXPECT_NO_THROW (f.processor->forwardProgressRecord (first, callback));
    // The first record is forwarded before this reporter is installed, the second after it, so
    // forwarding is tried both before and after the test's own reporter is set.
    f.processor->setProgressReporterForTesting (
        std::make_unique<ConsoleProgressReporter> (ConsoleProgressReporter::OutputMode::Quiet));
    EXPECT_NO_THROW (f.processor->forwardProgressRecord (second, callback));
    f.processor->forwardProgressRecord (fileRecord, callback);
    EXPECT_EQ (seen, (std::vector<double> { 0.25, 0.75 }));
}

// Under a message loop the pool step makes no headless message thread; the
// pool starts with as many contexts as the run has threads (at most eight), all
// made before any worker starts.
TEST (HeadlessBatchRenderTest, ResourcePoolUnderAMessageLoopMakesNoHeadlessMessageThread)
{
    BatchFixture f;
    // Precondition of the test: a message manager already exists in this process. Without one, the
    // result about the headless message thread would mean something else.
    ASSERT_NE (juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    juce::String error;
    for (const auto& [threads, contexts] : { std::pair<int, size_t> { 1, 1 }, { 3, 3 } })
    {
        HeadlessBatchProcessorTestAccess::setThreadCount (*f.processor, threads);
        // The same processor is set up twice. The second call, with three threads, must leave
        // exactly three contexts, neither the single one from before nor that one plus three.
        ASSERT_TRUE (f.processor->initializeResourcePool (error)) << error;
        EXPECT_FALSE (f.processor->ownsHeadlessMessageThread());
        ASSERT_NE (f.processor->getRenderContextPool(), nullptr);
        EXPECT_EQ (f.processor->getRenderContextPool()->getNumContexts(), contexts) << threads << " threads";
    }
}

// Command-line loudness overrides: a normalisation type alone gets its default
// target (-14 LUFS), a given target stays, and a per-output target wins over the
// global one for the output it names. Compared by the rendered level.
TEST (HeadlessBatchRenderTest, LoudnessOverridesPickTheirTargets)
{
    struct Case
    {
        const char* name;
        juce::StringPairArray overrides;
        juce::Array<lumora::OutputOverride> perOutput;
    };
    juce::StringPairArray lufsOnly, lufsAt20;
    lufsOnly.set ("normalization", "lufs");
    // The target is entered before the type, and StringPairArray keeps that order, so a type
    // applied after it must not bring the default target back.
    lufsAt20.set ("target-loudness", "-20");
    lufsAt20.set ("normalization", "lufs");
    // The first two cases leave the global overrides in charge. The third adds an override for
    // "2", the id of the preset's output node, which has to beat the global -20.
    const Case cases[] = {
        { "type only", lufsOnly, {} },
        { "type and target", lufsAt20, {} },
        { "per-output target", lufsAt20, { lumora::OutputOverride { "2", "target-loudness", "-26" } } },
    };

    BatchFixture f;
    const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, plainWav() } });
    const auto in = f.temp.child ("in");
    writeSine (in.getChildFile ("a.wav"), 48000.0, 2, 48000);
    std::vector<float> levelsDb;
    int index = 0;
    for (const auto& c : cases)
    {
        Processor processor (*f.engine);
        auto options = optionsFor (f, in, preset, "out" + juce::String (index++), 1);
        options.renderOverrides = c.overrides;
        options.outputOverrides = c.perOutput;
        const auto run = execute (processor, options);
        ASSERT_EQ (run.exitCode(), 0) << c.name << run.err;
        const auto outputs = filesIn (options.outputDirectory);
        ASSERT_EQ (outputs.size(), 1) << c.name;
        const auto audio = readAll (outputs[0]);
        levelsDb.push_back (juce::Decibels::gainToDecibels (audio.getRMSLevel (0, 0, audio.getNumSamples())));
    }
    // All three renders hold the same sine, so their RMS levels differ by as much as their
    // loudness targets and no loudness meter is needed: -14 to -20 is 6 dB, and -20 to -26 is 6 dB
    // again.
    EXPECT_NEAR (levelsDb[0] - levelsDb[1], 6.0f, 0.5f);
    EXPECT_NEAR (levelsDb[1] - levelsDb[2], 6.0f, 0.5f);
}

// A garbage file among real ones: with fail-fast on one thread the run stops
// after it and writes one output; on four threads without it the other four
// are all written.
TEST (HeadlessBatchRenderTest, AnUnreadableSourceAmongRealRendersFailsAlone)
{
    struct Case
    {
        int threads;
        bool failFast;
        int successful, failed, skipped, written;
    };
    // The counts add up to the five sources in both rows. With fail-fast, take1 succeeds, take2
    // fails and take3 to take5 are skipped: 1 + 1 + 3. On four threads without it, the other four
    // succeed: 4 + 1 + 0.
    const Case cases[] = { { 1, true, 1, 1, 3, 1 }, { 4, false, 4, 1, 0, 4 } };

    BatchFixture f;
    const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, plainWav() } });
    const auto in = f.temp.child ("in");
    for (int i = 1; i <= 5; ++i)
        writeSine (in.getChildFile ("take" + juce::String (i) + ".wav"), 48000.0, 2, 4800);
    // Plain text under a .wav name: the file is still listed as a source and fails only when it is
    // read.
    ASSERT_TRUE (in.getChildFile ("take2.wav").replaceWithText ("this is no audio at all"));

    int index = 0;
    for (const auto& c : cases)
    {
        Processor processor (*f.engine);
        auto options = optionsFor (f, in, preset, "out" + juce::String (index++), c.threads);
        options.failFast = c.failFast;
        const auto run = execute (processor, options);
        EXPECT_EQ (run.exitCode(), 1) << c.threads;
        EXPECT_EQ (run.results.successfulFiles, c.successful) << c.threads;
        EXPECT_EQ (run.results.failedFiles, c.failed) << c.threads;
        EXPECT_EQ (run.results.skippedFiles, c.skipped) << c.threads;
        // The escaped bytes are a dash in UTF-8, hence fromUTF8. The reason that follows the dash
        // is left out of the comparison.
        EXPECT_TRUE (run.err.contains (juce::String::fromUTF8 (
            "ERROR: Failed to process take2.wav: Failed to read input file: take2.wav \xe2\x80\x94 ")))
            << run.err;
        EXPECT_EQ (filesIn (options.outputDirectory).size(), c.written) << c.threads;
        EXPECT_FALSE (options.outputDirectory.getChildFile ("take2.wav").exists());
    }
}

// Making another output active from a worker thread goes through the message
// thread, and its answer is the selection's own: an id that is no output of the
// graph is refused, with the active output left as it was.
TEST (HeadlessBatchRenderTest, OutputActivationFromAWorkerAnswersTheSelectionsOwnResult)
{
    BatchFixture f;
    const auto preset = writeGainPreset (f.temp.child ("two.lumorafx"), 0.0f, { { 2, plainWav() }, { 4, plainWav() } });
    juce::String error;
    ASSERT_TRUE (f.processor->initializeResourcePool (error)) << error;
    ASSERT_TRUE (f.processor->loadPreset (preset, false));
    auto lease = f.processor->acquireAndInitializeContext (error, 2, 30000);
    ASSERT_TRUE (lease.isValid()) << error;
    // The starting state that the cases rely on: output 2 is active before the first switch.
    ASSERT_EQ (lease->nodeGraph->getActiveOutputSettings().nodeId, 2u);

    struct Case
    {
        unsigned int id;
        bool accepted;
        unsigned int activeAfter;
        const char* error;
    };
    // The order matters because both cases share one lease. The refused id 9 must leave output 2
    // active, and only then does id 4 move the selection.
    const Case cases[] = { { 9, false, 2, "Failed to activate output node 9 in render context" }, { 4, true, 4, "" } };
    auto* messageManager = juce::MessageManager::getInstance();
    for (const auto& c : cases)
    {
        // -1 means no answer yet; the worker stores 0 for refused or 1 for accepted.
        std::atomic<int> answer { -1 };
        juce::String workerError;
        std::thread worker ([&] { answer = f.processor->setContextActiveOutputNode (lease, c.id, workerError) ? 1 : 0; });
        const auto giveUp = juce::Time::getMillisecondCounter() + 20000;
        // The worker's call is carried out on the message thread, which is this one, so messages
        // have to be dispatched here while it waits. Joining at once would leave each thread
        // waiting for the other. The time limit ends the pumping after 20 s.
        while (answer.load() < 0 && juce::Time::getMillisecondCounter() < giveUp)
            messageManager->runDispatchLoopUntil (10);
        // The join comes before workerError and the graph are read, as neither is protected
        // against the worker still using them.
        worker.join();
        EXPECT_EQ (answer.load(), c.accepted ? 1 : 0) << c.id;
        EXPECT_EQ (workerError, c.error) << c.id;
        EXPECT_EQ (lease->nodeGraph->getActiveOutputSettings().nodeId, c.activeAfter) << c.id;
    }
    lease.release();
}

namespace
{
/** Starts the fixture's pool for one worker on the preset; null (with a
    failure) when it cannot start. */
RenderContextPool* startSingleContextPool (BatchFixture& f, const juce::File& preset)
{
    // Set before the pool is initialised, because the thread count decides how many contexts it
    // makes. With a single context, successive renders have to share it.
    HeadlessBatchProcessorTestAccess::setThreadCount (*f.processor, 1);
    juce::String error;

    if (! f.processor->initializeResourcePool (error) || ! f.processor->loadPreset (preset, false))
    {
        ADD_FAILURE() << "the pool did not start: " << error;
        return nullptr;
    }

    // The pool stays with the fixture's processor, so the pointer is good only while the fixture
    // lives.
    return f.processor->getRenderContextPool();
}
} // namespace

// One context renders a loud source, a quiet one (its graph kept), a mono one
// (loaded afresh: another format) and a quiet one again (afresh: the last render
// was mono). Every output has the samples of a render on a context of its own.
TEST (HeadlessBatchRenderTest, AContextKeptFromOneRenderToTheNextWritesWhatAFreshContextWrites)
{
    BatchFixture f;
    auto settings = plainWav();
    // Normalisation puts the measured loudness among the things that must not carry over from one
    // file to the next, along with the state of the filter and the compressor.
    settings.normalizationType = LumoraNodes::NormalizationType::LUFS;
    settings.targetLoudness = -16.0f;
    // Dithering stays on here, unlike in the other sample comparisons. The fixed dither-seed
    // override below makes the noise repeatable, so a noise generator that merely ran on from the
    // previous file would show as a difference.
    settings.enableDithering = true;
    const auto preset = writeDynamicsPreset (f.temp.child ("dynamics.lumorafx"), settings);
    const auto in = f.temp.child ("in");
    // The order is deliberate: a loud source at 0.95 comes right before one at 0.02, where
    // anything left in the compressor or the filter would be easiest to see. The lengths and
    // frequencies differ as well, so no two outputs can be confused.
    const juce::File sources[] = { writeSine (in.getChildFile ("loud.wav"), 48000.0, 2, 24000, 0.95f, 220.0),
                                   writeSine (in.getChildFile ("quiet.wav"), 48000.0, 2, 12000, 0.02f, 1500.0),
                                   writeSine (in.getChildFile ("mono.wav"), 48000.0, 1, 9000, 0.5f, 700.0),
                                   writeSine (in.getChildFile ("quiet2.wav"), 48000.0, 2, 15000, 0.05f, 90.0) };

    auto optionsInto = [&] (const juce::String& folder)
    {
        auto options = optionsFor (f, in, preset, folder, 1);
        options.renderOverrides.set ("dither-seed", "4242");
        return options;
    };
    auto render = [] (Processor& processor, const juce::File& source, const Processor::ProcessingOptions& options)
    {
        juce::String error;
        const auto result = processor.renderWithResourcePoolForNode (source, options, 2, error);
        EXPECT_EQ (result, Processor::RenderResult::Success) << source.getFileName() << ": " << error;
    };

    auto* pool = startSingleContextPool (f, preset);
    ASSERT_NE (pool, nullptr);
    juce::String error;
    const auto kept = optionsInto ("kept");
    // Total graph loads after each source: 1 for the first, still 1 for the quiet one that keeps
    // the graph, 2 for the mono one, and 3 on the return to stereo.
    const size_t loadsAfter[] = { 1, 1, 2, 3 };
    for (size_t i = 0; i < std::size (sources); ++i)
    {
        render (*f.processor, sources[i], kept);
        EXPECT_EQ (pool->getNumGraphLoads(), loadsAfter[i]) << sources[i].getFileName();
    }
    EXPECT_EQ (pool->getNumContexts(), 1u);

    for (const auto& source : sources)
    {
        // The reference for each source comes from a processor, pool and context used for nothing
        // else; the load count of 1 checked below confirms it.
        Processor fresh (*f.engine);
        HeadlessBatchProcessorTestAccess::setThreadCount (fresh, 1);
        ASSERT_TRUE (fresh.initializeResourcePool (error)) << error;
        ASSERT_TRUE (fresh.loadPreset (preset, false));
        const auto options = optionsInto ("fresh-" + source.getFileNameWithoutExtension());
        render (fresh, source, options);
        ASSERT_EQ (fresh.getRenderContextPool()->getNumGraphLoads(), 1u);

        // The reference folder holds a single file, and its name is reused to find the matching
        // file in the kept folder. The suffix that normalisation adds therefore need not be
        // spelled out here.
        const auto expected = filesIn (options.outputDirectory);
        ASSERT_EQ (expected.size(), 1) << source.getFileName();
        const auto reference = readAll (expected[0]);
        const auto actual = readAll (kept.outputDirectory.getChildFile (expected[0].getFileName()));
        // readAll returns an empty buffer for a file it cannot read, and two empty buffers would
        // compare equal, so the reference must hold samples.
        ASSERT_GT (reference.getNumSamples(), 0) << source.getFileName();
        ASSERT_EQ (actual.getNumChannels(), reference.getNumChannels()) << source.getFileName();
        ASSERT_EQ (actual.getNumSamples(), reference.getNumSamples()) << source.getFileName();
        for (int ch = 0; ch < reference.getNumChannels(); ++ch)
            for (int s = 0; s < reference.getNumSamples(); ++s)
                ASSERT_EQ (actual.getSample (ch, s), reference.getSample (ch, s)) << source.getFileName() << " " << ch << " " << s;
    }
}

// A render reports every block of 512 frames; the dispatcher is handed a record
// only when the whole percentage or the stage changes, so a two-pass render of
// 750 blocks a pass queues about one record per percent, up to the last one.
// A context renders file after file through both outputs of a preset (every
// switch of output loads the preset afresh): what each render built must not
// stay on the context for the rest of the batch.
TEST (HeadlessBatchRenderTest, AKeptContextHoldsNothingOfTheFilesItFinished)
{
    BatchFixture f;
    const auto preset = writeGainPreset (f.temp.child ("two.lumorafx"), 0.0f, { { 2, plainWav() }, { 4, plainWav() } });
    const auto in = f.temp.child ("in");
    auto* pool = startSingleContextPool (f, preset);
    ASSERT_NE (pool, nullptr);
    juce::String error;
    // Both output nodes use the template "$filename" and would write the same name, so each gets
    // its own folder.
    const std::pair<int, Processor::ProcessingOptions> outputs[] = { { 2, optionsFor (f, in, preset, "out2", 1) },
                                                                     { 4, optionsFor (f, in, preset, "out4", 1) } };

    // Six sources through two outputs make twelve renders, and each render switches to the other
    // output than the one before.
    for (int i = 0; i < 6; ++i)
    {
        const auto source = writeSine (in.getChildFile ("s" + juce::String (i) + ".wav"), 48000.0, 2, 4800);

        for (const auto& [node, options] : outputs)
            ASSERT_EQ (f.processor->renderWithResourcePoolForNode (source, options, node, error), Processor::RenderResult::Success)
                << error;
    }

    ASSERT_EQ (pool->getNumContexts(), 1u);
    // The pool has one context, so the lease is certain to hold the one that did the twelve
    // renders. The graph is looked at only while the lease is held.
    auto lease = pool->acquireContext (5000);
    ASSERT_TRUE (lease.isValid());
    auto* graph = lease->nodeGraph.get();
    ASSERT_NE (graph, nullptr);
    auto* manager = graph->getGenerationManager();
    ASSERT_NE (manager, nullptr);

    EXPECT_EQ (manager->getNumDeferredCleanupGenerations(), 0u);
    // One retired generation is tolerated, but the bound is the same however many files were
    // rendered: twelve renders must not leave twelve generations behind.
    EXPECT_LE (manager->getRetiredGenerationsCopy().size(), 1u) << "displaced generations of finished files are kept";
    EXPECT_EQ (graph->getNodeRegistry().getNumRetiredNodes(), 0) << "nodes of earlier loads are kept";
    lease.release();
}

// The processor's own graph keeps a node marked as an annotation, the render's
// graph leaves it out: an Output marked so is listed and selected, and its
// render context cannot be prepared for it. The file's error line says why, on
// the sequential path and on the pool's.
TEST (HeadlessBatchRenderTest, AContextThatCannotBePreparedSaysWhyOnTheFilesErrorLine)
{
    // Needed here because the preset is put together as text, without writeGainPreset, which would
    // otherwise make this call.
    lumora::bridge::installNodeMakers();
    const auto node = [] (int id, const char* type, const char* extra)
    {
        return "{\"$$type$$\":\"node\",\"id\":" + juce::String (id) + ",\"type\":\"" + type + "\",\"name\":\"" + type + "\""
             + extra + "}";
    };
    // Input 1 connected straight to Output 2 on channel 0, with isVisualNode set on the output.
    // That flag is what makes the two graphs differ.
    const auto json = presetDocument ("{\"$$type$$\":\"graph\",\"nodes\":{\"$$type$$\":\"nodes\",\"node\":["
                                      + node (1, "Input", "") + "," + node (2, "Output", ",\"isVisualNode\":true")
                                      + "]},\"connections\":{\"$$type$$\":\"connections\",\"connection\":[{\"$$type$$\":"
                                        "\"connection\",\"sourceNodeId\":1,\"sourceChannel\":0,\"destNodeId\":2,"
                                        "\"destChannel\":0}]},\"graphVersion\":\"2.0\"}");
    // Both halves of the message are expected: the general failure to set up the context and the
    // specific cause, the output node that could not be made active.
    const juce::String reason = "Failed to initialize render context with preset data: Failed to set active output node 2";

    for (const int threads : { 1, 2 })
    {
        BatchFixture f;
        f.writeWavs ("in", 1);
        const auto options = optionsFor (f, f.temp.child ("in"), f.writePreset ("annotated.lumorafx", json), "out", threads);
        Processor processor (*f.engine);
        const auto run = execute (processor, options);

        EXPECT_EQ (run.exitCode(), 1) << threads;
        EXPECT_EQ (run.results.failedFiles, 1) << threads;
        // Fatal, because errors[0] is read next. A single entry also shows that the failure is
        // reported once and not by each layer it passes through.
        ASSERT_EQ (run.results.errors.size(), 1) << threads << run.err;
        EXPECT_TRUE (run.results.errors[0].startsWith ("Failed to process take1.wav: " + reason)) << run.results.errors[0];
        EXPECT_TRUE (run.err.contains ("ERROR: Failed to process take1.wav: " + reason)) << run.err;
        EXPECT_TRUE (filesIn (options.outputDirectory).isEmpty()) << threads;
    }
}

// Drives the pool and the dispatcher by hand instead of using executeProcessing, so that the count
// covers the records of one render and nothing from the file jobs around it.
TEST (HeadlessBatchRenderTest, ARenderQueuesAProgressRecordPerPercentNotPerBlock)
{
    BatchFixture f;
    auto settings = plainWav();
    // Normalisation is what gives this render its two passes, one to measure and one to write.
    settings.normalizationType = LumoraNodes::NormalizationType::LUFS;
    const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, settings } });
    const auto in = f.temp.child ("in");
    // 512 * 750 = 384000 frames, 8 s at 48 kHz. Over two passes that is 1500 blocks, so one record
    // per block would land far above the upper limit of 110 checked at the end.
    const auto source = writeSine (in.getChildFile ("a.wav"), 48000.0, 2, 512 * 750);

    auto options = optionsFor (f, in, preset, "out", 1);
    HeadlessBatchProcessorTestAccess::setThreadCount (*f.processor, 1);
    juce::String error;
    ASSERT_TRUE (f.processor->initializeResourcePool (error)) << error;
    ASSERT_TRUE (f.processor->loadPreset (preset, false));
    // The dispatcher has to be running before the render starts, or there would be nothing to
    // count the records.
    f.processor->initializeProgressDispatcher (options);
    auto* dispatcher = f.processor->getProgressDispatcher();
    ASSERT_NE (dispatcher, nullptr);
    ASSERT_TRUE (dispatcher->isRunning());

    ASSERT_EQ (f.processor->renderWithResourcePoolForNode (source, options, 2, error), Processor::RenderResult::Success) << error;
    // Read before the dispatcher is stopped, so stopping cannot influence the number. It counts
    // records handed in, not callbacks made.
    const int received = dispatcher->getUpdatesReceived();
    dispatcher->stop (5000);

    // Two stages of 51 percentages each (0..50, 50..100), and a few stage changes.
    EXPECT_GE (received, 2 * 51) << received;
    EXPECT_LE (received, 2 * 51 + 8) << received;
}

// Under --preserve-format a WAV source is written as WAV whatever the output
// node asks for, and the file's format label says WAV.
TEST (HeadlessBatchRenderTest, PreservedFormatIsTheFormatLabelled)
{
    BatchFixture f;
    auto flac = plainWav();
    flac.fileFormat = Settings::FLAC;
    // Takes precedence over the FLAC choice above: the source is take.wav, so the output is
    // expected as take.wav too.
    flac.preserveOriginalFormat = true;
    const auto preset = writeGainPreset (f.temp.child ("flac.lumorafx"), 0.0f, { { 2, flac } });
    const auto in = f.temp.child ("in");
    writeSine (in.getChildFile ("take.wav"), 48000.0, 2, 4800);

    Processor processor (*f.engine);
    const auto run = execute (processor, optionsFor (f, in, preset, "out", 1));
    ASSERT_EQ (run.exitCode(), 0) << run.err << run.results.errors.joinIntoString ("\n");

    const auto output = f.temp.child ("out").getChildFile ("take.wav");
    ASSERT_TRUE (output.existsAsFile()) << filesIn (f.temp.child ("out")).size();
    const auto tags = lumora::MetadataPreservationUtility::extractSourceMetadata (output);
    // The tag must name the format the file was written in. A label taken straight from the output
    // node's settings would say FLAC.
    EXPECT_EQ (tags["LUMORA_FORMAT"], "WAV") << tags.getDescription();
}

// A loudness sidecar that cannot be written leaves the committed audio as it
// is and is reported as a warning that names the output.
TEST (HeadlessBatchRenderTest, AFailedSidecarWriteIsAWarningNamingTheOutput)
{
    BatchFixture f;
    auto settings = plainWav();
    settings.writeMetadataFiles = true;
    const auto preset = writeGainPreset (f.temp.child ("meta.lumorafx"), 0.0f, { { 2, settings } });
    const auto in = f.temp.child ("in");
    writeSine (in.getChildFile ("take.wav"), 48000.0, 2, 4800);
    const auto out = f.temp.child ("out");
    // A folder in the sidecar's place blocks the write even for a user with full rights, which a
    // read-only permission would not.
    ASSERT_TRUE (out.getChildFile ("take.metadata.json").createDirectory()); // no file can take its name

    // Declared outside the inner block so that it outlives both the processor and its installation
    // as current logger; its lines are read after the previous logger is back.
    CapturingLogger logger;
    RenderRun run;
    {
        const ScopedCurrentLogger installed (&logger);
        Processor processor (*f.engine);
        run = execute (processor, optionsFor (f, in, preset, "out", 1));
    }
    ASSERT_EQ (run.exitCode(), 0) << run.err << run.results.errors.joinIntoString ("\n");
    EXPECT_TRUE (out.getChildFile ("take.wav").existsAsFile());
    // StringArray::contains compares entire entries, so the level, the source tag and the full
    // output path must all match.
    EXPECT_TRUE (logger.getLines().contains ("[WARN] [HeadlessBatchProcessor] Failed to write .metadata.json sidecar for "
                                             + out.getChildFile ("take.wav").getFullPathName()))
        << logger.getLines().joinIntoString ("\n");
}

#ifdef LUMORA_APP_EXECUTABLE
namespace
{
/** What a run of the program printed and how it ended. */
struct ProgramRun
{
    // Stays -1 until the child has ended. Real results are 0 or higher, which is how finishProgram
    // recognises a timeout.
    int exitCode = -1;
    juce::String out, err;
};

/** Starts the program with the arguments, its standard output and error into
    files of `folder`, in an environment of its own (headless, configuration
    under `folder`), and with a file size limit when `maxFileBytes` > 0
    (SIGXFSZ ignored, so a write past it fails with EFBIG). */
pid_t startProgram (const juce::StringArray& args, const juce::File& folder, const juce::String& name, rlim_t maxFileBytes = 0)
{
    // Owns the argument strings. The list is completed before pointers into it are taken, because
    // a growing vector moves its strings and would leave those pointers dangling.
    std::vector<std::string> storage { LUMORA_APP_EXECUTABLE };
    for (const auto& arg : args)
        storage.push_back (arg.toStdString());
    std::vector<char*> argv;
    for (auto& arg : storage)
        argv.push_back (arg.data());
    // execve finds the end of both lists by this null pointer; it is given no count.
    argv.push_back (nullptr);

    // The folder carries the run's name, so two programs running at once share no configuration,
    // data or cache.
    const auto home = folder.getChildFile (name + "-home");
    home.createDirectory();
    // The child gets this list in place of the test's environment, with only PATH carried over
    // below. Variables set on the test machine therefore do not influence the run.
    std::vector<std::string> envStorage { "LUMORA_HEADLESS=1", "HOME=" + home.getFullPathName().toStdString(),
                                          "XDG_CONFIG_HOME=" + home.getChildFile ("config").getFullPathName().toStdString(),
                                          "XDG_DATA_HOME=" + home.getChildFile ("data").getFullPathName().toStdString(),
                                          "XDG_CACHE_HOME=" + home.getChildFile ("cache").getFullPathName().toStdString() };
    if (const char* path = std::getenv ("PATH"))
        envStorage.push_back (std::string ("PATH=") + path);
    std::vector<char*> envp;
    for (auto& entry : envStorage)
        envp.push_back (entry.data());
    envp.push_back (nullptr);

    // Turned into std::string before the fork, because the child must not allocate memory. Another
    // thread could have held the allocator's lock at the moment of the fork.
    const auto out = folder.getChildFile (name + ".out").getFullPathName().toStdString();
    const auto err = folder.getChildFile (name + ".err").getFullPathName().toStdString();

    const pid_t child = ::fork();
    if (child == 0)
    {
        // Only async-signal-safe calls between fork and exec.
        if (maxFileBytes > 0)
        {
            ::signal (SIGXFSZ, SIG_IGN);
            // Soft and hard limit are the same, so the program cannot raise it again. The limit
            // applies to each file separately, and both it and the ignored signal stay in force
            // across execve.
            const rlimit limit { maxFileBytes, maxFileBytes };
            ::setrlimit (RLIMIT_FSIZE, &limit);
        }
        const int outFd = ::open (out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (outFd, STDOUT_FILENO);
        ::dup2 (errFd, STDERR_FILENO);
        ::execve (argv[0], argv.data(), envp.data());
        ::_exit (127);
    }
    // Only the parent gets here: the child has either become the program or, if execve failed,
    // ended with 127. It leaves through _exit so that it runs none of the test process's exit
    // handlers.
    return child;
}

/** Waits for a child of startProgram, at most 60 s (then kills it). */
ProgramRun finishProgram (pid_t child, const juce::File& folder, const juce::String& name)
{
    ProgramRun run;
    int status = 0;
    // 6000 rounds of 10 ms make the 60 s. WNOHANG lets waitpid return 0 at once while the child is
    // still running.
    for (int waited = 0; waited < 6000; ++waited)
    {
        const auto done = ::waitpid (child, &status, WNOHANG);
        if (done == child)
        {
            // A child ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL,
            // 9, gives 137. The value cannot be negative, so it is not mistaken for a timeout.
            run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            break;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    // After the kill, a blocking waitpid collects the child, so it has stopped writing before its
    // files are read. The exit code stays -1 and fails the caller's comparison as well.
    if (run.exitCode < 0)
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, &status, 0);
        ADD_FAILURE() << name << " did not end within 60 s";
    }
    run.out = folder.getChildFile (name + ".out").loadFileAsString();
    run.err = folder.getChildFile (name + ".err").loadFileAsString();
    return run;
}

/** The counts of the "Processing complete:" line: successful, failed, skipped. */
std::array<int, 3> completionCounts (const juce::String& out)
{
    // Without such a line in the output the text is empty and all three counts come out as 0, so a
    // caller should also check something else, such as the exit code or the files.
    const auto line = out.fromFirstOccurrenceOf ("Processing complete: ", false, false).upToFirstOccurrenceOf ("\n", false, false);
    // Takes the number in front of a word. In "2 successful, 1 failed", the text before " failed"
    // is "2 successful, 1", and what follows its last space is 1. A word that is absent from the
    // line counts as 0.
    const auto countBefore = [&line] (const char* word)
    {
        const auto at = line.indexOf (juce::String (" ") + word);
        // For the first count no space is left before the number. fromLastOccurrenceOf then
        // returns the entire text, so the 2 of "2 successful" is still read.
        return at < 0 ? 0 : line.substring (0, at).fromLastOccurrenceOf (" ", false, false).getIntValue();
    };
    return { countBefore ("successful"), countBefore ("failed"), countBefore ("skipped") };
}

/** Names of scratch files left in a folder (staging, sidecars, pass-1 files). */
juce::StringArray scratchLeftIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& file : filesIn (folder))
    {
        const auto name = file.getFileName();
        // Matches on the name alone: the marks may stand anywhere in it, as in
        // take_out.wav.part-89abcdef, while .lock must be the ending.
        if (name.contains (".part-") || name.contains (".rtmp-") || name.endsWith (".lock"))
            names.add (name);
    }
    return names;
}
} // namespace

// The program under a file size limit that falls in the last 64 KiB of every
// output: each file fails with the system's reason, the exit code is 1, an
// earlier output stays byte for byte and no scratch file is left.
TEST (HeadlessBatchProgramTest, AnOutputTheSystemRefusesFailsTheRun)
{
    BatchFixture f;
    const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, plainWav() } });
    const auto in = f.temp.child ("in");
    for (const auto* name : { "a.wav", "b.wav" })
        writeSine (in.getChildFile (name), 48000.0, 2, 48000); // 288 044 bytes of 24-bit WAV, as the outputs

    for (const bool prior : { false, true })
    {
        SCOPED_TRACE (prior ? "earlier outputs" : "no earlier outputs");
        const auto out = f.temp.child (prior ? "out-prior" : "out-new");
        ASSERT_TRUE (out.createDirectory());
        if (prior)
        {
            // The earlier outputs are short texts, not audio, so a file that was replaced even in
            // part is recognised by a plain comparison.
            for (const auto* name : { "a.wav", "b.wav" })
                ASSERT_TRUE (out.getChildFile (name).replaceWithText (juce::String ("earlier ") + name));
        }

        juce::StringArray args { "--batch-process", "--input", in.getFullPathName(), "--preset", preset.getFullPathName(),
                                 "--output-dir", out.getFullPathName() };
        // Without this option the existing outputs would be skipped, and the test needs the
        // program to attempt the write and fail.
        if (prior)
            args.add ("--overwrite-outputs");
        const auto name = juce::String (prior ? "prior" : "new");
        // 48000 frames * 2 channels * 3 bytes + 44 bytes of header = 288044. The last 64 KiB begin
        // at 222508, so a limit of 250000 falls inside them and the error arises late, when most
        // of the file has been written.
        const auto run = finishProgram (startProgram (args, f.temp.get(), name, 250000), f.temp.get(), name);

        EXPECT_EQ (run.exitCode, 1) << run.out << run.err;
        EXPECT_EQ (completionCounts (run.out), (std::array<int, 3> { 0, 2, 0 })) << run.out;
        for (const auto* output : { "a.wav", "b.wav" })
        {
            EXPECT_TRUE (run.err.contains (juce::String ("Failed to write '") + output + "': File too large (original output preserved)."))
                << run.err;
            if (prior)
            {
                EXPECT_EQ (out.getChildFile (output).loadFileAsString(), juce::String ("earlier ") + output);
            }
            else
            {
                EXPECT_FALSE (out.getChildFile (output).exists());
            }
        }
        // Only the two earlier files, or none at all, may be in the folder; a scratch file would
        // raise the count, and its name is then printed.
        EXPECT_EQ (filesIn (out).size(), prior ? 2 : 0) << scratchLeftIn (out).joinIntoString (", ");
    }
}

// Two runs started together into one folder, without --overwrite-outputs, one
// at 0 dB and one at -6 dB: neither replaces an output of the other. Every
// output is whole and holds the audio of the run that counts it as written,
// the other run counts it as skipped, and no scratch file is left.
TEST (HeadlessBatchProgramTest, TwoRunsIntoOneFolderDoNotOverwriteEachOther)
{
    BatchFixture f;
    // Index r stands for the same run throughout the test: its gain, its preset, its child process
    // and its counts.
    const std::array<float, 2> gains { 1.0f, 0.5011872f };
    const std::array<juce::File, 2> presets { writeGainPreset (f.temp.child ("unity.lumorafx"), 0.0f, { { 2, plainWav() } }),
                                              writeGainPreset (f.temp.child ("quieter.lumorafx"), -6.0f, { { 2, plainWav() } }) };
    const auto in = f.temp.child ("in");
    constexpr int files = 8;
    constexpr int frames = 12000;
    // Each take has its own frequency, from 300 Hz up to 440 Hz in steps of 20, so audio written
    // under the wrong name would not match its source.
    for (int i = 0; i < files; ++i)
        writeSine (in.getChildFile ("take" + juce::String (i) + ".wav"), 48000.0, 2, frames, 0.25f, 300.0 + 20.0 * i);
    const auto out = f.temp.child ("out");

    std::array<pid_t, 2> children {};
    // Both programs are started before either is waited for, so that they work on the folder at
    // the same time.
    for (size_t r = 0; r < 2; ++r)
        children[r] = startProgram ({ "--batch-process", "--input", in.getFullPathName(), "--preset", presets[r].getFullPathName(),
                                      "--output-dir", out.getFullPathName(), "--max-threads", "2" },
                                    f.temp.get(), "run" + juce::String ((int) r));
    std::array<std::array<int, 3>, 2> counts {};
    for (size_t r = 0; r < 2; ++r)
    {
        const auto run = finishProgram (children[r], f.temp.get(), "run" + juce::String ((int) r));
        counts[r] = completionCounts (run.out);
        // Losing the race for a name must count as skipped, not as failed.
        EXPECT_EQ (counts[r][1], 0) << run.out << run.err;
        // Between written and skipped, each run has to account for all eight files.
        EXPECT_EQ (counts[r][0] + counts[r][2], files) << run.out;
    }

    EXPECT_TRUE (scratchLeftIn (out).isEmpty()) << scratchLeftIn (out).joinIntoString (", ");
    ASSERT_EQ (filesIn (out).size(), files);
    std::array<int, 2> held {};
    for (int i = 0; i < files; ++i)
    {
        const auto name = "take" + juce::String (i) + ".wav";
        const auto written = readAll (out.getChildFile (name));
        const auto source = readAll (in.getChildFile (name));
        ASSERT_EQ (written.getNumSamples(), frames) << name;
        // Tells from one sample which run wrote the file: equal to the source means 0 dB,
        // otherwise -6 dB is assumed. Frame 1001 is clearly above zero level in all eight takes.
        // The smallest is take3 at about -0.0118, where -6 dB shifts the value by 0.0059, far more
        // than 1.0e-5.
        const size_t r = std::abs (written.getSample (0, 1001) - source.getSample (0, 1001)) < 1.0e-5f ? 0 : 1;
        ++held[r];
        // Checks every 97th frame across the full length, so a file that began with one run's
        // audio and went on with the other's would fail.
        for (int ch = 0; ch < 2; ++ch)
            for (int s = 0; s < frames; s += 97)
                ASSERT_NEAR (written.getSample (ch, s), source.getSample (ch, s) * gains[r], 2.0e-6f) << name << " " << ch << " " << s;
    }
    // Ties the audio found to the claims made: a run reports exactly as many written files as
    // actually hold its gain.
    EXPECT_EQ (held[0], counts[0][0]);
    EXPECT_EQ (held[1], counts[1][0]);
}
#endif
namespace
{
/** Runs the batch on this thread (it serves the message loop) under a watchdog:
    a run that has not ended within a minute counts as a hang, and a reader
    blocked on the FIFO is then let go by opening its other end, so that the
    test can end. */
RenderRun executeWithHangGuard (Processor& processor, const Processor::ProcessingOptions& options, const juce::File& fifo)
{
    std::promise<void> finished;
    // Set by the watchdog thread and read here after the join.
    std::atomic<bool> hung { false };
    // The future is taken from the promise while the lambda is being built, on this thread, so it
    // exists before the watchdog starts to wait.
    std::thread watchdog ([&, done = finished.get_future()]
    {
        if (done.wait_for (std::chrono::seconds (60)) == std::future_status::ready)
            return;
        hung = true;
        // With O_NONBLOCK, opening a FIFO that has no reader fails at once instead of blocking the
        // watchdog as well. If a reader is waiting, the open releases it, and the close then gives
        // it the end of the file.
        const int fd = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close (fd);
    });
    auto run = execute (processor, options);
    // Must come before the join: without it the watchdog would wait out its full minute and report
    // a hang after a normal run.
    finished.set_value();
    watchdog.join();
    EXPECT_FALSE (hung.load()) << "the batch did not end within 60 s (hang)";
    return run;
}
} // namespace

// A FIFO named like audio, alone or beside a good file, is skipped with a
// warning and never opened (the open blocked the batch for ever); the good file
// renders.
TEST (HeadlessBatchRenderTest, AFifoNamedLikeAudioIsSkippedAndNeverOpened)
{
    for (const bool withGoodFile : { true, false })
    {
        SCOPED_TRACE (withGoodFile ? "beside a good file" : "alone");
        BatchFixture f;
        const auto in = f.temp.child ("in");
        in.createDirectory();
        if (withGoodFile)
            writeSine (in.getChildFile ("good.wav"), 48000.0, 2, 4800);
        const auto fifo = in.getChildFile ("x.wav");
        ASSERT_EQ (::mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
        const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, plainWav() } });

        Processor processor (*f.engine);
        const auto run = executeWithHangGuard (processor, optionsFor (f, in, preset, "out", 1), fifo);

        EXPECT_TRUE (run.err.contains ("WARNING: not a regular file: " + fifo.getFullPathName() + "\n")) << run.err;
        if (withGoodFile)
        {
            EXPECT_EQ (run.exitCode(), 0) << run.err;
            // The FIFO is left out of the total, not counted as skipped or failed, so a run with
            // one good file still ends with 0.
            EXPECT_EQ (run.results.totalFiles, 1);
            EXPECT_EQ (run.results.successfulFiles, 1) << run.results.errors.joinIntoString ("\n");
            EXPECT_TRUE (f.temp.child ("out").getChildFile ("good.wav").existsAsFile());
        }
        else
        {
            // Once the FIFO is left out, the folder has no source at all, and that ends the run as
            // a configuration error rather than as an empty success.
            EXPECT_EQ (run.results.terminationCause, lumora::TerminationCause::ConfigError);
            EXPECT_TRUE (run.results.errors.joinIntoString ("\n").contains ("No audio files found in: " + in.getFullPathName()))
                << run.results.errors.joinIntoString ("\n");
        }
    }
}

// With the output folder being the input folder, a killed run's first-pass and
// staging files and their locks lie beside the sources: the next run takes the
// real sources only and leaves the scratch files to the sweeper.
TEST (HeadlessBatchRenderTest, ScratchFilesOfAKilledRunAreNotSourcesOfTheNext)
{
    BatchFixture f;
    const auto in = f.temp.child ("in");
    writeSine (in.getChildFile ("take.wav"), 48000.0, 2, 4800);
    const auto scratch = in.getChildFile ("take_out.rtmp-0123456789abcdef0123456789abcdef.wav");
    // Real audio with a .wav extension, so nothing but its name can keep it from being taken as a
    // source.
    writeSine (scratch, 48000.0, 2, 2400);
    in.getChildFile (scratch.getFileName() + ".lock").replaceWithText ("uuid=0123456789abcdef0123456789abcdef\n");
    writeSine (in.getChildFile ("take_out.wav.part-89abcdef"), 48000.0, 2, 2400);
    auto settings = plainWav();
    // Input and output share a folder here, so the suffix keeps the output from having the
    // source's own name.
    settings.filenameTemplate = "$filename_out";
    const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, settings } });

    Processor processor (*f.engine);
    auto options = optionsFor (f, in, preset, "unused", 1);
    options.outputDirectory = in;
    const auto run = execute (processor, options);

    EXPECT_EQ (run.exitCode(), 0) << run.err << run.results.errors.joinIntoString ("\n");
    EXPECT_EQ (run.results.totalFiles, 1);
    EXPECT_EQ (run.results.successfulFiles, 1);
    EXPECT_TRUE (in.getChildFile ("take_out.wav").existsAsFile());
    // The name the output would have had if the scratch file had been rendered: its base name
    // followed by the template's "_out".
    EXPECT_FALSE (in.getChildFile ("take_out.rtmp-0123456789abcdef0123456789abcdef_out.wav").exists());
    EXPECT_TRUE (scratch.existsAsFile()); // younger than the sweeper's 24 hours
}

// A file whose name is not UTF-8 is listed and failed by name, with its bytes
// escaped; the summary counts it as failed. Both execution paths.
TEST (HeadlessBatchRenderTest, ANameThatIsNotUtf8FailsByNameAndCountsAsFailed)
{
    for (const int threads : { 1, 2 })
    {
        SCOPED_TRACE (threads);
        BatchFixture f;
        const auto in = f.temp.child ("in");
        writeSine (in.getChildFile ("good.wav"), 48000.0, 2, 4800);
        // The byte E9 starts a three-byte sequence in UTF-8, but a dot follows it, so the name is
        // invalid. It is kept in a std::string and given to the C calls as raw bytes, both for the
        // rename and for the removal after the run.
        const auto raw = in.getFullPathName().toStdString() + "/caf\xE9.wav";
        // The file is first written under a valid name and then renamed. A second good.wav takes
        // its old place, which gives one source that must fail and one that must succeed.
        ASSERT_EQ (std::rename (in.getChildFile ("good.wav").getFullPathName().toRawUTF8(), raw.c_str()), 0);
        writeSine (in.getChildFile ("good.wav"), 48000.0, 2, 4800);
        const auto preset = writeGainPreset (f.temp.child ("gain.lumorafx"), 0.0f, { { 2, plainWav() } });

        Processor processor (*f.engine);
        const auto run = execute (processor, optionsFor (f, in, preset, "out", threads));
        ::unlink (raw.c_str());

        EXPECT_EQ (run.results.totalFiles, 2);
        EXPECT_EQ (run.results.successfulFiles, 1) << run.results.errors.joinIntoString ("\n");
        EXPECT_EQ (run.results.failedFiles, 1);
        EXPECT_EQ (run.exitCode(), 1);
        EXPECT_TRUE (run.out.contains ("Processing complete: 1 successful, 1 failed")) << run.out;
        // The message must contain a backslash, x, E and 9 as four ordinary characters, so the
        // console text itself remains valid UTF-8. The escaped form appears in the short name and
        // in the full path.
        EXPECT_TRUE (run.err.contains ("ERROR: Failed to process caf\\xE9.wav: file name is not valid UTF-8: "
                                       + in.getFullPathName() + "/caf\\xE9.wav\n"))
            << run.err;
    }
}
