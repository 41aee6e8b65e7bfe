/*
 * Runs the input node through normalisation, block processing, channel preparation, saved state
 * and offline-render preparation, mostly with a fake matcher that records calls and can pause
 * inside them. A block copies source frames, advances the position and then applies gain and EQ,
 * unless a preparation is open. The threading tests use the matcher's hooks to hold one side at a
 * known point while the other runs. State tests edit the saved tree before loading it, and the
 * offline tests pass switches in through a parameter snapshot.
 */
#include <gtest/gtest.h>

#include "Support/FakeEQMatcher.h"
#include "Support/FixedOutputNode.h"
#include "Support/LoggingTestHelpers.h"
#include "lumora_core/Models/LumoraNodes/LumoraInputNode.h"
#include "lumora_core/Models/RenderPipelineFinalizer.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

using LumoraNodes::LumoraInputNode;
using LumoraNodes::NormalizationType;
using Status = LumoraNodes::OfflineRenderPreparationResult::Status;
namespace tg = lumora::graph;

namespace
{
// Owns a node together with a view of the fake matcher inside it. The matcher belongs to the node,
// so the raw pointer is valid as long as the node lives.
struct NodeWithFake
{
    explicit NodeWithFake (unsigned int id = 1)
    {
        auto owned = std::make_unique<lumora::test::FakeEQMatcher>();
        matcher = owned.get();
        node = std::make_unique<LumoraInputNode> (id, std::move (owned));
    }

    std::unique_ptr<LumoraInputNode> node;
    lumora::test::FakeEQMatcher* matcher = nullptr;
};

void prepare (LumoraInputNode& node, int blockSize, double sampleRate = 48000.0)
{
    // Needed only while prepareToPlay runs; the graph is gone when the helper returns.
    tg::NodeGraph graph;
    node.prepareToPlay ({ sampleRate, blockSize, graph });
}

struct Block
{
    Block (int channels, int frames) : buffer (channels, frames) { buffer.clear(); }

    // With the default empty range the node continues from its own position instead of being told
    // where to read.
    void run (LumoraInputNode& node, juce::Range<int64_t> range = {})
    {
        tg::Node::ProcessContext context { buffer.getNumSamples(), range, { tg::AudioView (buffer), midi } };
        node.process (context);
    }

    juce::AudioBuffer<float> buffer;
    tg::MidiMessageArray midi;
};

/** A source whose channel c holds c * 1000 + frame index. */
juce::AudioBuffer<float> numberedSource (int channels, int frames)
{
    juce::AudioBuffer<float> audio (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, (float) (ch * 1000 + i));
    return audio;
}

juce::ValueTree childOf (const juce::ValueTree& tree, const char* type)
{
    return tree.getChildWithName (type);
}

/** Writes a 16-bit WAV of the given shape into the folder. */
juce::File writeWav (const juce::File& folder, const juce::String& name, int channels, int frames, double rate)
{
    auto file = folder.getChildFile (name);
    // A JUCE output stream appends to an existing file, so an old one has to go before the new
    // header is written.
    file.deleteFile();
    juce::AudioBuffer<float> audio (channels, frames);
    // Each channel gets its own frequency, and the level of 0.25 stays clear of clipping in 16
    // bits.
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, 0.25f * std::sin (0.05f * (float) i * (float) (ch + 1)));

    juce::WavAudioFormat wav;
    // The writer owns the stream once it has been created. Destroying it on return completes the
    // header and closes the file, so callers can open the result straight away.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                          (unsigned int) channels, 16, {}, 0));
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer (audio, 0, frames);
    return file;
}

// Sets an environment variable for one scope and puts the earlier state back, including the state
// of not being set. It keeps the name as a pointer, so the name must outlive it; the tests pass
// literals. Nested scopes for one variable unwind in reverse order.
class ScopedEnv
{
public:
    ScopedEnv (const char* n, const char* value) : name (n)
    {
        if (const char* old = std::getenv (n))
        {
            hadOld = true;
            // Copied into a string, since the text returned by getenv may change or go away with
            // the setenv that follows.
            oldValue = old;
        }
        ::setenv (n, value, 1);
    }

    ~ScopedEnv()
    {
        if (hadOld)
            ::setenv (name, oldValue.c_str(), 1);
        else
            ::unsetenv (name);
    }

private:
    const char* name;
    bool hadOld = false;
    std::string oldValue;
};

// Polls a condition for up to ten seconds and returns false when the time runs out, so a thread
// that never arrives fails a test instead of hanging it.
bool waitFor (const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

//==============================================================================
TEST (InputNode, DescribesItselfWithItsIdAndHasNoInputs)
{
    LumoraInputNode node (7);
    EXPECT_EQ (node.getDescription(), "Lumora Input Node (ID: 7)");
    EXPECT_EQ (node.getNumInputChannels(), 0);
    EXPECT_EQ (node.getNumOutputChannels(), 2);
    EXPECT_FALSE (node.getParameterAdapter()->valueTreeState.getParameter ("mix") != nullptr);
}

TEST (InputNode, NormalisationGainFollowsTypeTargetAndSourceLevel)
{
    struct Case { NormalizationType type; float target, peak, rms, lufs, expected; };
    // The first case needs -14 - (-20) = 6 dB, a gain of 1.99526. An RMS of 0.0001 is -80 dB and
    // would need 80 dB, but the gain stops at 1000, which is 60 dB. For Peak, -6 dB is 0.50119,
    // and divided by 0.25 that is 2.00475. A peak of 0, a loudness of -80 and the type None all
    // leave the gain at 1.
    const Case cases[] {
        { NormalizationType::LUFS, -14.0f, 0.5f, 0.1f, -20.0f, 1.99526f },
        { NormalizationType::RMS, 0.0f, 0.5f, 0.0001f, -20.0f, 1000.0f },
        { NormalizationType::Peak, -6.0f, 0.0f, 0.1f, -20.0f, 1.0f },
        { NormalizationType::Peak, -6.0f, 0.25f, 0.1f, -20.0f, 2.00475f },
        { NormalizationType::None, -6.0f, 0.25f, 0.1f, -20.0f, 1.0f },
        { NormalizationType::LUFS, -14.0f, 0.5f, 0.1f, -80.0f, 1.0f },
    };

    for (const auto& c : cases)
    {
        LumoraInputNode node (1);
        LumoraInputNode::NormalizationSettings settings;
        settings.normalizationType = c.type;
        settings.targetLoudness = c.target;
        node.applyNormalizationSettingsInternal (settings);
        // The measured levels must be in place before the gain is calculated, as it is the
        // distance from them to the target.
        node.setSourceLoudness (c.peak, c.rms, c.lufs);
        node.calculateNormalizationGain();
        EXPECT_NEAR (node.getNormalizationGain(), c.expected, 1.0e-3f) << "type " << (int) c.type << " target " << c.target;
    }
}

TEST (InputNode, InternalSourceFillsTheChannelsItHasAndMovesThePositionByTheFramesCopied)
{
    LumoraInputNode node (1);
    lumora::test::FixedOutputNode source (numberedSource (2, 512));
    node.setInternalInputNode (&source);
    // Takes effect in prepare(), so it is set before that call.
    node.forcedChannelCount = 6;
    prepare (node, 256);
    ASSERT_EQ (node.getNumOutputChannels(), 6);

    // Every channel starts at 9, so stale data is visible: the two source channels must be
    // overwritten and the other four cleared.
    Block block (6, 256);
    for (int ch = 0; ch < 6; ++ch)
        juce::FloatVectorOperations::fill (block.buffer.getWritePointer (ch), 9.0f, 256);

    // The source holds 512 frames, so this block takes the first half and the second block takes
    // the rest, ending at position 512.
    block.run (node);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_FLOAT_EQ (block.buffer.getSample (ch, i), (float) (ch * 1000 + i)) << "channel " << ch << " frame " << i;

    for (int ch = 2; ch < 6; ++ch)
        EXPECT_EQ (block.buffer.findMinMax (ch, 0, 256), juce::Range<float> (0.0f, 0.0f)) << "channel " << ch;

    EXPECT_EQ (node.filePosition.load(), 256);
    block.run (node);
    EXPECT_EQ (node.filePosition.load(), 512) << "an empty range runs on from the previous block";
}

TEST (InputNode, PreparationClampsTheChannelCountAndPreparesTheMatcherForIt)
{
    {
        NodeWithFake n;
        // 40 is above the limit of 32. Output channels, matcher and gain smoothers must all use
        // the clamped count, or a later block would find them with different sizes.
        n.node->forcedChannelCount = 40;
        prepare (*n.node, 128);
        EXPECT_EQ (n.node->getNumOutputChannels(), 32);
        EXPECT_EQ (n.matcher->lastPrepareChannels.load(), 32);
        EXPECT_EQ (n.node->getNumGainSmoothers(), 32);
    }
    {
        NodeWithFake n;
        prepare (*n.node, 128);
        EXPECT_EQ (n.node->getNumOutputChannels(), 2) << "nothing forced and no source keeps the count";
        EXPECT_EQ (n.matcher->getLastPrepareLayout(), juce::AudioChannelSet::stereo());
    }
}

TEST (InputNode, GainAndEqStagesRunOnEveryBlockOnceReady)
{
    NodeWithFake n;
    lumora::test::FixedOutputNode source (numberedSource (2, 64));
    n.node->setInternalInputNode (&source);
    prepare (*n.node, 64);
    n.matcher->setState (true, true, true);
    n.matcher->processGain = 0.5f;
    // Set after the preparation, so the block itself has to notice the new value.
    n.node->getParameterAdapter()->setParameterValue ("eqMatchEnabled", 1.0f);

    Block block (2, 64);
    block.run (*n.node);

    EXPECT_TRUE (n.node->isEQMatchingEnabled()) << "the block polls the switch";
    EXPECT_EQ (n.matcher->processCalls.load(), 1);
    // Channel 1 holds 1000 + 10 = 1010 at frame 10, and the fake's gain halves it to 505.
    EXPECT_FLOAT_EQ (block.buffer.getSample (1, 10), 0.5f * 1010.0f);
}

// A re-preparation must not touch the matcher while a block is inside it.
TEST (InputNode, RepreparationWaitsForTheRunningBlock)
{
    NodeWithFake n;
    lumora::test::FixedOutputNode source (numberedSource (2, 64));
    n.node->setInternalInputNode (&source);
    prepare (*n.node, 64);
    n.matcher->setState (true, true, true);
    n.node->getParameterAdapter()->setParameterValue ("eqMatchEnabled", 1.0f);

    std::atomic<bool> release { false };
    // Keeps the audio thread inside the matcher until the test lets it go, which makes the overlap
    // with the preparation certain instead of a matter of luck.
    n.matcher->onProcess = [&release] { waitFor ([&release] { return release.load(); }); };
    const int preparesBefore = n.matcher->prepareCalls.load();

    std::thread audio ([&n] { Block block (2, 64); block.run (*n.node); });
    // The preparer starts only after the block is known to be inside the matcher.
    ASSERT_TRUE (waitFor ([&n] { return n.matcher->insideProcess.load(); }));

    std::thread preparer ([&n] { n.node->reinitialiseChannelDependentState (4); });
    // Either outcome ends this wait: a preparer held back as intended, or one that has already
    // reached the matcher. In the second case the check of prepareDuringProcess below reports it,
    // instead of a timeout here.
    ASSERT_TRUE (waitFor ([&n, preparesBefore] { return n.node->isPreparingChannelState() || n.matcher->prepareCalls.load() > preparesBefore; }));

    // Comes before both joins: the audio thread waits for this flag, and the preparer waits for
    // the audio thread's block.
    release.store (true);
    audio.join();
    preparer.join();

    EXPECT_GT (n.matcher->prepareCalls.load(), preparesBefore);
    EXPECT_FALSE (n.matcher->prepareDuringProcess.load());
    EXPECT_EQ (n.node->getNumOutputChannels(), 4);
}

TEST (InputNode, BlockThatFindsAPreparationOpenSkipsGainAndEq)
{
    NodeWithFake n;
    lumora::test::FixedOutputNode source (numberedSource (2, 64));
    n.node->setInternalInputNode (&source);
    prepare (*n.node, 64);
    n.matcher->setState (true, true, true);
    n.matcher->processGain = 0.5f;
    n.node->getParameterAdapter()->setParameterValue ("eqMatchEnabled", 1.0f);

    Block block (2, 64);
    int processCallsDuringPrepare = -1;
    // Runs a whole block on another thread while the preparation is open. The join inside the hook
    // returns only if the block does not wait for the preparation; if it did, each would wait for
    // the other.
    n.matcher->onPrepare = [&]
    {
        std::thread audio ([&] { block.run (*n.node); });
        audio.join();
        processCallsDuringPrepare = n.matcher->processCalls.load();
    };

    n.node->reinitialiseChannelDependentState (1);

    // The starting value of -1 would remain if the hook had not run, so 0 shows both that the
    // block ran and that it left the matcher alone.
    EXPECT_EQ (processCallsDuringPrepare, 0);
    // With gain and EQ applied the sample would be 10 * 0.5 = 5.
    EXPECT_FLOAT_EQ (block.buffer.getSample (0, 10), 10.0f) << "copied, not EQ-processed";
}

TEST (InputNode, BlockScopeOfAnotherProcessorHoldsARepreparationBack)
{
    NodeWithFake n;
    prepare (*n.node, 64);
    const int preparesBefore = n.matcher->prepareCalls.load();

    // Held in an optional so that the scope can be closed at a chosen point, before the preparer
    // is joined.
    std::optional<LumoraInputNode::BlockScope> offlineBlock;
    offlineBlock.emplace (*n.node);
    EXPECT_TRUE (offlineBlock->mayRunGainAndEq());

    std::thread preparer ([&n] { n.node->reinitialiseChannelDependentState (3); });
    // Once the flag is up, the preparer has announced itself but still waits for the open scope,
    // so the matcher has not been prepared again.
    ASSERT_TRUE (waitFor ([&n] { return n.node->isPreparingChannelState(); }));
    EXPECT_EQ (n.matcher->prepareCalls.load(), preparesBefore) << "the matcher waits for the running block";

    {
        // A block that begins while a preparation is waiting may still run, but without gain and
        // EQ. Refusing those stages keeps a stream of new blocks from holding the preparation
        // back.
        const LumoraInputNode::BlockScope during (*n.node);
        EXPECT_FALSE (during.mayRunGainAndEq());
    }

    // Ends the last block allowed into the matcher. The preparer can then finish, and joining it
    // earlier would wait for ever.
    offlineBlock.reset();
    preparer.join();
    EXPECT_EQ (n.matcher->prepareCalls.load(), preparesBefore + 1);
    EXPECT_EQ (n.matcher->lastPrepareChannels.load(), 3);
}

TEST (InputNode, ClosingGenerationSilencesTheBlock)
{
    LumoraInputNode node (1);
    lumora::test::FixedOutputNode source (numberedSource (2, 64));
    node.setInternalInputNode (&source);
    prepare (node, 64);

    std::atomic<int32_t> readers { 0 };
    // The generation counts as retired from the start, so the first block must take the early way
    // out.
    std::atomic<bool> destroying { true };
    node.generationReaderCount.store (&readers);
    node.generationRetiredFlag.store (&destroying);

    Block block (2, 64);
    juce::FloatVectorOperations::fill (block.buffer.getWritePointer (0), 3.0f, 64);
    block.run (node);

    // The 3s are replaced by silence and the position stays put. The reader count is back at 0, so
    // the early exit also gives up whatever it had claimed.
    EXPECT_EQ (block.buffer.findMinMax (0, 0, 64), juce::Range<float> (0.0f, 0.0f));
    EXPECT_EQ (node.filePosition.load(), 0);
    EXPECT_EQ (readers.load(), 0);

    // With the flag cleared the same node plays again, starting from frame 0 and moving on by 64.
    destroying.store (false);
    block.run (node);
    EXPECT_EQ (node.filePosition.load(), 64);
}

//==============================================================================
// State tree

TEST (InputNodeState, NormalisationSettingsRoundTripAndHandTheSourceLoudnessOn)
{
    LumoraInputNode saved (1);
    LumoraInputNode::NormalizationSettings settings;
    settings.normalizationType = NormalizationType::RMS;
    settings.targetLoudness = -18.0f;
    saved.applyNormalizationSettingsInternal (settings);
    saved.setSourceLoudness (0.5f, 0.25f, -12.0f);

    const auto tree = saved.saveState();
    EXPECT_EQ (tree.getProperty ("type").toString(), "Input");
    // The type is saved as text, "rms", and comes back below as the number 2.
    EXPECT_EQ (childOf (tree, "InputNormalizationSettings").getProperty ("normalizationType").toString(), "rms");

    NodeWithFake loaded;
    ASSERT_TRUE (loaded.node->loadState (tree));
    EXPECT_EQ (loaded.node->getActiveNormalizationType(), 2);
    EXPECT_FLOAT_EQ (loaded.node->getActiveNormalizationTarget(), -18.0f);
    EXPECT_FLOAT_EQ (loaded.node->getParameterAdapter()->getParameterValue ("normalizationTarget"), -18.0f);
    EXPECT_TRUE (loaded.node->isNormalizationGainDirty());
    EXPECT_EQ (loaded.node->getRenderGenerationToken(), 1u) << "setSourceLoudness ran once";
    // The measured levels travel with the settings, so the loaded node can work out its gain
    // without measuring the source again.
    EXPECT_FLOAT_EQ (loaded.node->getNormalizationSettings().sourceRMS, 0.25f);
    EXPECT_FLOAT_EQ (loaded.node->getNormalizationSettings().sourceLUFS, -12.0f);

    // A tree of another type is refused with false.
    EXPECT_FALSE (loaded.node->loadState (juce::ValueTree ("NotANode")));
}

TEST (InputNodeState, NormalisationTypeIsReadFromExactNamesAndNumbers)
{
    struct Case { juce::var value; int expected; };
    // Names must match exactly, so "LUFS" in capitals falls back to 0 while "lufs" gives 3.
    // Integers and doubles in range are taken, and 7, a missing property and a boolean all give 0.
    const Case cases[] {
        { juce::var (3), 3 }, { juce::var ((juce::int64) 1), 1 }, { juce::var (2.0), 2 }, { juce::var ("lufs"), 3 },
        { juce::var ("LUFS"), 0 }, { juce::var (7), 0 }, { juce::var ("peak"), 1 }, { juce::var(), 0 }, { juce::var (true), 0 },
    };

    for (const auto& c : cases)
    {
        LumoraInputNode source (1);
        auto tree = source.saveState();
        auto child = tree.getChildWithName ("InputNormalizationSettings");
        if (c.value.isVoid())
            child.removeProperty ("normalizationType", nullptr);
        else
            child.setProperty ("normalizationType", c.value, nullptr);

        LumoraInputNode loaded (1);
        // The loading node starts with Peak, which is 1. An expected 0 therefore has to come from
        // the load and not from an untouched default.
        LumoraInputNode::NormalizationSettings lufs;
        lufs.normalizationType = NormalizationType::Peak;
        loaded.applyNormalizationSettingsInternal (lufs);
        ASSERT_TRUE (loaded.loadState (tree));
        EXPECT_EQ (loaded.getActiveNormalizationType(), c.expected) << c.value.toString();
    }
}

TEST (InputNodeState, SpectrumTextIsDecodedOnlyWithinItsLimits)
{
    // Makes spectrum text as the node would read it: the byte count, a dot and the encoded bytes.
    // The block starts zeroed, and whole floats of i + 0.5 are written over it; bytes left over at
    // the end stay zero.
    const auto encode = [] (size_t bytes)
    {
        juce::MemoryBlock block (bytes, true);
        auto* values = static_cast<float*> (block.getData());
        for (size_t i = 0; i < bytes / sizeof (float); ++i)
            values[i] = (float) i + 0.5f;
        return block.toBase64Encoding();
    };

    struct Case { juce::String text; int expectedValues; };
    // 10 bytes hold two whole floats and the last two bytes are ignored, while 3 bytes hold none.
    // The literal texts declare a negative size or one far beyond their short payload, and must be
    // rejected. 65536 values are the most accepted; one more rejects the whole text instead of
    // shortening it.
    const Case cases[] {
        { encode (10), 2 },
        { encode (3), -1 },
        { "-8.AAAAAAAAAAA", -1 },
        { "4000000000000.AAAAAAAAAAA", -1 },
        { "2147483647.AAAAAAAAAAA", -1 },
        { encode (65537 * 4), -1 },
        { encode (65536 * 4), 65536 },
    };

    for (const auto& c : cases)
    {
        LumoraInputNode source (1);
        auto tree = source.saveState();
        auto eq = tree.getChildWithName ("EQMatchState");
        eq.setProperty ("inputSpectrumData", c.text, nullptr);
        eq.setProperty ("inputSpectrumSampleRate", 44100.0, nullptr);

        NodeWithFake loaded;
        ASSERT_TRUE (loaded.node->loadState (tree));
        // Some of these texts run to hundreds of thousands of characters, so failure messages show
        // just the first 24.
        const auto label = c.text.substring (0, 24);

        if (c.expectedValues < 0)
        {
            // Rejected text must not reach the matcher, yet the load as a whole still succeeds.
            EXPECT_EQ (loaded.matcher->getContourCalls(), 0) << label;
        }
        else
        {
            ASSERT_EQ (loaded.matcher->getContourCalls(), 1) << label;
            const auto values = loaded.matcher->getContourValues();
            ASSERT_EQ ((int) values.size(), c.expectedValues) << label;
            EXPECT_FLOAT_EQ (values[1], 1.5f);
        }
    }
}

TEST (InputNodeState, SavedSpectrumAndStrengthComeBack)
{
    NodeWithFake saved;
    saved.node->setFileFrequencyData ({ 0.25f, 0.5f, 0.75f }, 48000.0);
    auto tree = saved.node->saveState();
    // Written straight into the tree to get a strength above 1 past the setters; loading has to
    // clamp it to 1.0 in both the node and the parameter.
    tree.getChildWithName ("EQMatchState").setProperty ("strength", 1.7, nullptr);

    NodeWithFake loaded;
    ASSERT_TRUE (loaded.node->loadState (tree));
    // The matcher level-normalises a file's spectrum by its middle bin's level
    // (0.5 here) and publishes that; the state carries the published values.
    const auto values = loaded.matcher->getContourValues();
    ASSERT_EQ (values.size(), 3u);
    // 0.25 / 0.5 = 0.5 for the first bin, and 0.75 / 0.5 = 1.5 for the last.
    EXPECT_NEAR (values[0], 0.5f, 1e-5f);
    EXPECT_NEAR (values[2], 1.5f, 1e-5f);
    EXPECT_EQ (loaded.matcher->getContourValues(), saved.matcher->getPublishedInputSpectrum());
    EXPECT_FLOAT_EQ (loaded.node->getEQMatchStrengthValue(), 1.0f);
    EXPECT_FLOAT_EQ (loaded.node->getParameterAdapter()->getParameterValue ("eqMatchStrength"), 1.0f);

    tree.getChildWithName ("EQMatchState").setProperty ("strength", 0.25, nullptr);
    // Loading again into the same node shows that a strength within range replaces the clamped one
    // and is passed on to the matcher.
    ASSERT_TRUE (loaded.node->loadState (tree));
    EXPECT_FLOAT_EQ (loaded.node->getEQMatchStrengthValue(), 0.25f);
    EXPECT_FLOAT_EQ (loaded.matcher->getStrength(), 0.25f);
}

//==============================================================================
// Offline-render preparation

TEST (InputNodeOfflineRender, SwitchComesFromTheSnapshotWithANodeKeyBeforeTheBareOne)
{
    struct Case { std::vector<std::pair<juce::String, float>> values; bool enabled; };
    // The switch is on only above 0.5, so 0.5 itself is off and 0.51 is on. The key with this
    // node's id wins over the bare key even when it says off, and a key for node 2 has no effect
    // on node 1.
    const Case cases[] {
        { {}, false },
        { { { "1.eqMatchEnabled", 0.5f } }, false },
        { { { "1.eqMatchEnabled", 0.51f } }, true },
        { { { "eqMatchEnabled", 1.0f } }, true },
        { { { "1.eqMatchEnabled", 0.0f }, { "eqMatchEnabled", 1.0f } }, false },
        { { { "2.eqMatchEnabled", 1.0f } }, false },
    };

    for (const auto& c : cases)
    {
        NodeWithFake n (1);
        LumoraNodes::RenderStartParameterSnapshot snapshot;
        for (const auto& [key, value] : c.values)
            snapshot.values[key] = value;

        LumoraNodes::OfflineRenderPreparationContext context;
        context.parameterSnapshot = &snapshot;
        // 2.5 s at 48000 Hz is 120000 samples. Both lengths must be stored even though the result
        // is Skipped.
        context.sourceLengthSeconds = 2.5;
        context.sourceLengthSamples = 120000;

        const auto result = n.node->prepareForOfflineRender (context);
        EXPECT_EQ (n.node->isEQMatchingEnabled(), c.enabled);
        EXPECT_EQ (result.status, Status::Skipped);
        // The status is the same in both cases, so the reason text is what tells a switch that is
        // off from a missing reference.
        EXPECT_EQ (result.reason, c.enabled ? "EQ match enabled but no reference loaded" : "EQ match disabled");
        EXPECT_EQ (n.node->sourceLengthSamples.load(), 120000);
        EXPECT_DOUBLE_EQ (n.node->sourceDurationSeconds.load(), 2.5);
    }

    NodeWithFake n;
    // A default context has no snapshot, and the switch then stays off.
    const auto result = n.node->prepareForOfflineRender ({});
    EXPECT_EQ (result.status, Status::Skipped);
    EXPECT_EQ (result.reason, "EQ match disabled");
}

TEST (InputNodeOfflineRender, RenderTraceReportsAMissingReference)
{
    // Declared before the guard that holds its address, so it is still alive when the guard is
    // destroyed.
    lumora::test::CapturingLogger logger;
    const lumora::test::ScopedCurrentLogger installed (&logger);

    const auto run = []
    {
        NodeWithFake n (1);
        LumoraNodes::RenderStartParameterSnapshot snapshot;
        snapshot.values["1.eqMatchEnabled"] = 1.0f;
        LumoraNodes::OfflineRenderPreparationContext context;
        context.parameterSnapshot = &snapshot;
        return n.node->prepareForOfflineRender (context).status;
    };

    // These two stay at 0 for the whole test, so the trace line depends on LUMORA_RENDER_TRACE
    // alone and not on the caller's environment.
    const ScopedEnv quiet1 ("LUMORA_TRACE_LOGS", "0");
    const ScopedEnv quiet2 ("LUMORA_VERBOSE_LOGS", "0");
    {
        const ScopedEnv off ("LUMORA_RENDER_TRACE", "0");
        EXPECT_EQ (run(), Status::Skipped);
    }
    // Checked before the second run because the logger keeps its lines; afterwards the line would
    // be there in any case.
    EXPECT_FALSE (logger.getLines().joinIntoString ("\n").contains ("EQ enabled but no reference loaded"));

    {
        const ScopedEnv on ("LUMORA_RENDER_TRACE", "1");
        EXPECT_EQ (run(), Status::Skipped);
    }
    EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains ("InputNode id=1 EQ enabled but no reference loaded; pass-through"))
        << logger.getLines().joinIntoString ("\n");
}

TEST (InputNodeOfflineRender, SourceAnalysisDecidesTheOutcome)
{
    // The name is one not yet in use, and it becomes a folder rather than a file.
    const auto folder = juce::File::createTempFile ("lumora_input_node");
    ASSERT_TRUE (folder.createDirectory());
    const auto stereo = writeWav (folder, "stereo.wav", 2, 4800, 48000.0);
    const auto nine = writeWav (folder, "nine.wav", 9, 4800, 48000.0);
    const auto missing = folder.getChildFile ("missing.wav");
    // The samples alone take 9 * 2 * 4800 = 86400 bytes, and the header makes the file larger. An
    // absent file would fail with the same kind of message as a wrong channel count and hide the
    // difference.
    ASSERT_GT (nine.getSize(), 9 * 2 * 4800) << "the nine-channel fixture must exist, so that its channel count fails it";

    struct Case
    {
        juce::File file;
        bool correctionSucceeds;
        bool activeIR;
        Status status;
        juce::String reason;
    };

    // The cases follow the order of the work: the source is analysed, a correction is computed,
    // and the resulting IR must become active. Each Fatal case breaks one of these steps, and its
    // reason names that step. The matcher's own error text is carried through in the fourth case.
    const Case cases[] {
        { stereo, true, true, Status::Mutated, "" },
        { nine, true, true, Status::Fatal, "EQ Match render finalization failed: source analysis failed for file nine.wav" },
        { missing, true, true, Status::Fatal, "EQ Match render finalization failed: source analysis failed for file missing.wav" },
        { stereo, false, true, Status::Fatal, "EQ Match render finalization failed: no input spectrum yet" },
        { stereo, true, false, Status::Fatal, "EQ Match render finalization failed: generated IR did not become active" },
    };

    for (const auto& c : cases)
    {
        NodeWithFake n (1);
        prepare (*n.node, 256);
        n.matcher->setState (true, false, true);
        n.matcher->correctionSucceeds = c.correctionSucceeds;
        n.matcher->correctionError = "no input spectrum yet";
        // Says whether the fake shows an active IR after the correction, which lets a computed
        // correction still count as a failure.
        n.matcher->activeIRAfterCorrection = c.activeIR;

        LumoraNodes::RenderStartParameterSnapshot snapshot;
        snapshot.values["1.eqMatchEnabled"] = 1.0f;
        LumoraNodes::OfflineRenderPreparationContext context;
        context.parameterSnapshot = &snapshot;
        context.sourceFile = c.file;
        context.shouldCancel = [] { return false; };

        const auto result = n.node->prepareForOfflineRender (context);
        EXPECT_EQ (result.status, c.status) << c.file.getFileName() << " " << result.reason;
        EXPECT_EQ (result.reason, c.reason);

        if (c.status == Status::Mutated)
        {
            // The offline render needs its result before it goes on, so the analysis has to run
            // synchronously. Its channel count and layout come from the stereo file.
            EXPECT_EQ (n.matcher->lastAnalyzePolicy, LumoraAudio::EQMatchUpdatePolicy::SynchronousNoAsync);
            EXPECT_EQ (n.matcher->lastAnalyzedChannels, 2);
            EXPECT_EQ (n.node->getLatencySamples(), 1024);
            EXPECT_EQ (n.node->getEQAnalysisLayout(), juce::AudioChannelSet::stereo());
        }
    }

    NodeWithFake cancelled (1);
    cancelled.matcher->setState (true, false, true);
    LumoraNodes::RenderStartParameterSnapshot snapshot;
    snapshot.values["eqMatchEnabled"] = 1.0f;
    LumoraNodes::OfflineRenderPreparationContext context;
    context.parameterSnapshot = &snapshot;
    context.sourceFile = stereo;
    // Cancelled from the first question on, so the source must not even be analysed.
    context.shouldCancel = [] { return true; };
    EXPECT_EQ (cancelled.node->prepareForOfflineRender (context).status, Status::Cancelled);
    EXPECT_EQ (cancelled.matcher->analyzeCalls.load(), 0);

    // Cancelled once the analysis is under way: no correction is computed.
    NodeWithFake late (1);
    late.matcher->setState (true, false, true);
    // The counter is shared because copying a std::function copies its lambda; with a plain
    // counter each copy would start again at 0. The first question sees 0 and goes on, and the
    // second sees 1 and cancels.
    auto asked = std::make_shared<std::atomic<int>> (0);
    context.shouldCancel = [asked] { return asked->fetch_add (1) > 0; };
    const auto lateResult = late.node->prepareForOfflineRender (context);
    EXPECT_EQ (lateResult.status, Status::Cancelled);
    // Cancelling is not an error, so no reason is given.
    EXPECT_TRUE (lateResult.reason.isEmpty());
    EXPECT_EQ (late.matcher->correctionCalls.load(), 0);

    folder.deleteRecursively();
}
