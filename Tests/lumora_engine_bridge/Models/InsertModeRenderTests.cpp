/*
 * Renders a test tone through a small node graph in insert mode and compares the output with the
 * input, sample by sample. The tone is written to a file and read back in blocks; the builder gets
 * a block first, and then the player processes the same stretch of time. A build gives up its root
 * node to one player, so the graph is built again for the second case. The builder has to outlive
 * the player, because it hands the blocks to the nodes that it built.
 */
#include <gtest/gtest.h>

#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraGainNode.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/Models/TracktionGraphBuildPayload.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine/graph/NodePlayer.h"
#include "lumora_engine_bridge/Models/TracktionUnifiedGraphBuilder.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;
// 96000 frames at 48000 Hz are two seconds. They do not divide evenly by 512: after 187 full
// blocks, or 95744 frames, a last block of 256 remains, so a short block is rendered too.
constexpr int totalFrames = 96000;

/** Two seconds of stereo: 1000 Hz at 0.5 on the left, 1500 Hz at 0.25 on the right. */
juce::File writeTestTone (const juce::File& file)
{
    // The channels differ in frequency and in level, so swapped or mixed channels cannot pass the
    // comparison.
    juce::AudioBuffer<float> tone (2, totalFrames);

    for (int i = 0; i < totalFrames; ++i)
    {
        const double t = (double) i / sampleRate;
        tone.setSample (0, i, 0.5f * (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * t));
        tone.setSample (1, i, 0.25f * (float) std::sin (juce::MathConstants<double>::twoPi * 1500.0 * t));
    }

    // juce::FileOutputStream appends to a file that exists, so an old one has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream once it is created. Its destruction at the end of this function
    // completes the file, which is therefore ready when the caller opens it.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), sampleRate, 2, 32, {}, 0));
    EXPECT_NE (writer, nullptr);

    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (tone, 0, totalFrames);

    return file;
}

/** Reads the file in 512-frame blocks, hands each to the builder and renders it
    through the player; returns the input read and the output rendered. */
std::pair<juce::AudioBuffer<float>, juce::AudioBuffer<float>> renderThrough (lumora::IUnifiedGraphBuilder& builder,
                                                                             std::unique_ptr<lumora::graph::Node> root,
                                                                             const juce::File& file)
{
    juce::WavAudioFormat wav;
    // The reader owns the stream; `true` has it deleted as well when the file cannot be opened.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    juce::AudioBuffer<float> input (2, totalFrames), output (2, totalFrames);
    input.clear();
    output.clear();

    if (reader == nullptr)
    {
        ADD_FAILURE() << "the test tone cannot be read";
        return { input, output };
    }

    // The player takes the root node over, so one graph serves one call of this function.
    lumora::graph::SimpleNodePlayer player (std::move (root), sampleRate, blockSize);
    EXPECT_TRUE (player.isValid()) << player.getErrorMessage();
    juce::AudioBuffer<float> block (2, blockSize);

    for (int start = 0; start < totalFrames; start += blockSize)
    {
        const int frames = std::min (blockSize, totalFrames - start);
        // The last read fills 256 of the 512 frames; clearing keeps samples of the block before
        // out of the rest.
        block.clear();
        reader->read (&block, 0, frames, start, true, true);

        for (int ch = 0; ch < 2; ++ch)
            input.copyFrom (ch, start, block, ch, 0, frames);

        // Comes before process, which needs this block as its input. The pointer stays valid
        // meanwhile because `block` lives outside the loop. The position is in seconds: the second
        // block starts at 512 / 48000, about 0.0107.
        builder.setInsertModeBuffer (&block, frames, start / sampleRate);

        // Exactly as long as the current block, so the last view covers 256 frames, like the range
        // given to the player.
        juce::AudioBuffer<float> out (2, frames);
        out.clear();
        lumora::graph::MidiMessageArray midi;
        player.process ({ frames, { start, start + frames }, { lumora::graph::AudioView (out), midi } });

        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, start, out, ch, 0, frames);
    }

    return { input, output };
}
} // namespace

// Input 1 -> Gain at -6 dB -> Output 2, hosted in insert mode without a display:
// the caller's blocks come back scaled by the gain, channel by channel, and
// unchanged with the gain bypassed.
TEST (InsertModeRender, InputGainOutputRendersTheCallersBlocksThroughThePlayer)
{
    lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    auto& factory = lumora::BridgeNodeFactory::getShared();
    // The maker is in place just while the graph is constructed. The factory is shared by the
    // whole process, so it is emptied right afterwards, or later graphs would get this builder
    // too.
    factory.setUnifiedGraphBuilderMaker ([] (LumoraNodeGraph& g) { return std::make_unique<TracktionUnifiedGraphBuilder> (g); });
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    factory.setUnifiedGraphBuilderMaker ({});

    // A new graph may already contain its input and output. Either way the connections below count
    // on ids 1 and 2.
    if (graph.getAllNodeIds().isEmpty())
    {
        ASSERT_EQ (graph.addNode ("Input", "Input", { 10.0, 20.0 }), 1u);
        ASSERT_EQ (graph.addNode ("Output", "Output", { 300.0, 20.0 }), 2u);
    }

    // Asks for id 3 instead of taking the next free one, because the connections and getNode name
    // it.
    ASSERT_EQ (graph.addNodeWithId ("Gain", "Gain", { 150.0, 20.0 }, 3), 3u);
    auto* gain = dynamic_cast<LumoraNodes::LumoraGainNode*> (graph.getNode (3));
    ASSERT_NE (gain, nullptr);
    gain->setGainDb (-6.0f);

    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_TRUE (graph.connectNodes (1, ch, 3, ch));
        ASSERT_TRUE (graph.connectNodes (3, ch, 2, ch));
    }

    ASSERT_TRUE (graph.setActiveOutputNode (2));
    graph.setForceUnifiedInputPassthrough (true);

    auto* builder = graph.getUnifiedGraphBuilder();
    ASSERT_NE (builder, nullptr);
    builder->setInsertMode (true);

    const auto file = writeTestTone (juce::File::getSpecialLocation (juce::File::tempDirectory)
                                         .getNonexistentChildFile ("insert-mode-tone", ".wav"));

    // `scale` is the expected ratio of output to input. For -6 dB it is 10^(-6/20) = 0.5011872, so
    // the left peak of 0.5 comes out at about 0.2506. A bypassed gain has to give 1.0, within a
    // tighter tolerance.
    struct Case { bool bypassed; float scale; float tolerance; };

    for (const auto c : { Case { false, 0.5011872f, 1.0e-5f }, Case { true, 1.0f, 1.0e-6f } })
    {
        // Set before the build, so the graph is built with the state that the case is about.
        gain->setBypass (c.bypassed);
        auto result = builder->build (*graph.createUnifiedGraphBuildSource());
        ASSERT_EQ (result->status(), lumora::GraphBuildStatus::Success) << result->diagnosticMessage();

        auto [input, output] = renderThrough (*builder, result->takeRootNode(), file);
        ASSERT_EQ (output.getNumSamples(), totalFrames);

        // The first 2400 frames, 50 ms at 48000 Hz, are not compared; the other 93600 of a channel
        // are, up to the end of the short last block. The assertion stops at the first sample that
        // is off, which avoids thousands of equal messages.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 2400; i < totalFrames; ++i)
                ASSERT_NEAR (output.getSample (ch, i), input.getSample (ch, i) * c.scale, c.tolerance)
                    << (c.bypassed ? "bypassed" : "-6 dB") << ", channel " << ch << ", frame " << i;
    }

    builder->setInsertMode (false);
    file.deleteFile();
}
