/*
 * Exercises the input node together with its EQ matcher, from a reference file through offline
 * preparation to rendered audio. A render is prepared from a parameter snapshot and a source file,
 * and the outcome is a status with a reason. The same source is rendered with and without matching
 * to show that the correction reaches the output. The remaining tests follow the reference through
 * saving and loading, including which sample rate is used when the state has no usable one.
 */
#include <gtest/gtest.h>

#include "Support/EQMatcherTestSignals.h"
#include "Support/FixedOutputNode.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/RenderPipelineFinalizer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>
#include <thread>

// The Input node with the matcher it makes itself (not a test double).
using LumoraNodes::LumoraInputNode;
using Status = LumoraNodes::OfflineRenderPreparationResult::Status;
namespace tg = lumora::graph;
namespace eq = lumora::test::eqmatch;

namespace
{
LumoraNodes::OfflineRenderPreparationResult prepareOffline (LumoraInputNode& node, const juce::File& source, bool matching)
{
    // The key is the node id, a dot and the parameter name, so this helper fits nodes built with
    // id 1. The context keeps a pointer to the snapshot, which must therefore outlive the call
    // below.
    LumoraNodes::RenderStartParameterSnapshot snapshot;
    snapshot.values["1.eqMatchEnabled"] = matching ? 1.0f : 0.0f;
    LumoraNodes::OfflineRenderPreparationContext context;
    context.parameterSnapshot = &snapshot;
    context.sourceFile = source;
    context.shouldCancel = [] { return false; };
    return node.prepareForOfflineRender (context);
}

/** Renders the source through the node in blocks of 512. */
juce::AudioBuffer<float> render (LumoraInputNode& node, int frames)
{
    juce::AudioBuffer<float> out (2, frames);
    tg::MidiMessageArray midi;
    // The frame count has to be a multiple of 512, because a full block is copied on each pass and
    // a shorter last one would write past the end of the output. The callers pass 512 * 90 =
    // 46080.
    for (int start = 0; start < frames; start += 512)
    {
        juce::AudioBuffer<float> block (2, 512);
        // The block starts silent: the audio comes from the internal input node attached to the
        // node, not from this buffer.
        block.clear();
        tg::Node::ProcessContext context { 512, { start, start + 512 }, { tg::AudioView (block), midi } };
        node.process (context);
        for (int ch = 0; ch < 2; ++ch)
            out.copyFrom (ch, start, block, ch, 0, 512);
    }
    return out;
}
} // namespace

TEST (InputNodeEQMatch, OfflinePreparationWithTheRealMatcherActivatesTheCorrection)
{
    lumora::test::TempFolder folder;
    const int frames = 480000; // 10 s at 48 kHz
    const auto sourceAudio = eq::whiteNoise (2, frames, 1);
    const auto source = eq::writeWav (folder.child ("source.wav"), sourceAudio, 48000.0);
    const auto reference = eq::writeLowpassReference (folder.get());
    // 1000 samples are about 21 ms at 48 kHz, too little for the source analysis, and give the
    // failing case its input.
    const auto tooShort = eq::writeWav (folder.child ("short.wav"), eq::whiteNoise (2, 1000, 2), 48000.0);

    juce::AudioBuffer<float> outputs[2];
    LumoraNodes::OfflineRenderPreparationResult results[2], failed;
    bool active[2] {};
    std::atomic<bool> done { false };

    // On a worker, as renders are prepared: the matcher's warnings stay out of
    // the log there, so the rate-limited texts remain for the tests that read them.
    std::thread worker ([&]
    {
    // Index 0 holds the matched run and index 1 the unmatched one. Both load the same reference,
    // so the switch is the only difference between them.
    for (const bool matching : { true, false })
    {
        LumoraInputNode node (1);
        lumora::test::FixedOutputNode feed (sourceAudio);
        node.setInternalInputNode (&feed);
        tg::NodeGraph graph;
        node.prepareToPlay ({ 48000.0, 512, graph });
        node.loadEQMatchReference (reference);
        node.getParameterAdapter()->setParameterValue ("eqMatchEnabled", matching ? 1.0f : 0.0f);

        // Preparation comes before rendering, since it is what activates the correction. The live
        // parameter set above agrees with the snapshot passed here.
        results[matching ? 0 : 1] = prepareOffline (node, source, matching);
        active[matching ? 0 : 1] = node.getEQMatcher().hasActiveIR();
        outputs[matching ? 0 : 1] = render (node, 512 * 90);
    }

    LumoraInputNode node (1);
    tg::NodeGraph graph;
    node.prepareToPlay ({ 48000.0, 512, graph });
    node.loadEQMatchReference (reference);
    // Here the switch is set through the snapshot alone; the live parameter is left untouched.
    failed = prepareOffline (node, tooShort, true);
    done = true;
    });
    // The node may hand work to the message thread meanwhile: keep it running.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return done.load(); }, 60000));
    // Joins even if the wait above gave up, because the worker writes to locals of this test by
    // reference. The results are read only after this point.
    worker.join();

    EXPECT_EQ (results[0].status, Status::Mutated) << results[0].reason;
    EXPECT_TRUE (active[0]);
    // With matching off, preparation reports Skipped instead of a failure and no correction
    // becomes active.
    EXPECT_EQ (results[1].status, Status::Skipped) << results[1].reason;
    EXPECT_FALSE (active[1]);

    double difference = 0.0;
    for (int i = 0; i < 512 * 90; ++i)
        difference = std::max (difference, (double) std::abs (outputs[0].getSample (0, i) - outputs[1].getSample (0, i)));
    EXPECT_GT (difference, 0.01) << "the matched render differs from the unmatched one";

    EXPECT_EQ (failed.status, Status::Fatal);
    // The reason names the file without its folder, so the text does not depend on where the
    // temporary folder lies.
    EXPECT_EQ (failed.reason, "EQ Match render finalization failed: source analysis failed for file short.wav");
}

TEST (InputNodeEQMatch, ReferenceTravelsInTheNodeState)
{
    lumora::test::TempFolder folder;
    LumoraInputNode saved (1);
    ASSERT_TRUE (saved.getEQMatcher().loadReference (eq::writeLowpassReference (folder.get(), 44100.0)));
    auto tree = saved.saveState();

    LumoraInputNode loaded (1);
    ASSERT_TRUE (loaded.loadState (tree));
    auto& matcher = loaded.getEQMatcher();
    EXPECT_TRUE (matcher.hasReference());
    EXPECT_EQ (matcher.getReferenceFileName(), "reference.wav");
    EXPECT_EQ (matcher.getReferenceSampleRate(), 44100.0);
    EXPECT_EQ (matcher.getReferenceSpectrum(), saved.getEQMatcher().getReferenceSpectrum());

    // A copy is needed because a ValueTree is a handle to shared data: removing the child directly
    // would also change the saved tree.
    auto withoutEq = tree.createCopy();
    withoutEq.removeChild (withoutEq.getChildWithName ("EQMatchState"), nullptr);
    // Loading a state without the matcher's part clears the reference that the node held from the
    // earlier load, so nothing stale survives.
    ASSERT_TRUE (loaded.loadState (withoutEq));
    EXPECT_FALSE (matcher.hasReference());
    EXPECT_TRUE (matcher.getReferenceSpectrum().empty());
}

TEST (InputNodeEQMatch, MissingStateRateFallsBackToTheLastAnalysisRate)
{
    lumora::test::TempFolder folder;
    LumoraInputNode saved (1);
    ASSERT_TRUE (saved.getEQMatcher().loadReference (eq::writeLowpassReference (folder.get(), 44100.0)));
    auto tree = saved.saveState();
    // This handle shares its data with the tree, so the edits below change what loadState
    // receives.
    auto eqState = tree.getChildWithName ("EQMatchState");

    // A block whose own rate is unusable, in a state without "referenceSampleRate".
    juce::MemoryBlock block;
    ASSERT_TRUE (block.fromBase64Encoding (eqState.getProperty ("referenceAudioData").toString()));
    const double zero = 0.0;
    // Overwrites the 8 bytes from offset 8, where the block keeps its rate, with a zero double.
    // The rest of the block stays intact, so the reference audio can still be loaded.
    block.copyFrom (&zero, 8, sizeof (zero));
    eqState.setProperty ("referenceAudioData", block.toBase64Encoding(), nullptr);
    eqState.removeProperty ("referenceSampleRate", nullptr);

    // Before any analysis the fallback is 48 kHz.
    {
        LumoraInputNode fresh (1);
        ASSERT_TRUE (fresh.loadState (tree));
        EXPECT_TRUE (fresh.getEQMatcher().hasReference());
        EXPECT_EQ (fresh.getEQMatcher().getReferenceSampleRate(), 48000.0);
    }

    // Prepared at 96 kHz, last analysed at 44.1 kHz: the analysis rate is the fallback.
    LumoraInputNode loaded (1);
    tg::NodeGraph graph;
    loaded.prepareToPlay ({ 96000.0, 512, graph });
    // Analysing a 44.1 kHz reference after preparing at 96 kHz makes the two rates differ, so the
    // result shows which one is used.
    ASSERT_TRUE (loaded.getEQMatcher().loadReference (eq::writeLowpassReference (folder.get(), 44100.0)));
    ASSERT_EQ (loaded.getEQMatcher().getPreparedSampleRate(), 96000.0);
    ASSERT_EQ (loaded.getEQMatcher().getAnalysisSampleRate(), 44100.0);

    ASSERT_TRUE (loaded.loadState (tree));
    EXPECT_TRUE (loaded.getEQMatcher().hasReference());
    // The reference in the state was also made at 44.1 kHz, but that rate was erased from it, as
    // the 48 kHz result of the fresh node confirms. The value here therefore comes from the last
    // analysis.
    EXPECT_EQ (loaded.getEQMatcher().getReferenceSampleRate(), 44100.0);
}
