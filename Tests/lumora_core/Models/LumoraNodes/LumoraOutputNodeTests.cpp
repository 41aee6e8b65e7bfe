/*
 * Exercises LumoraOutputNode through its public interface: parameter defaults, render settings,
 * the snapshot of parameter values, and the audio path from inputs to output. The audio tests wire
 * constant sources into the node, initialise the sources and then the node at 48 kHz with one
 * shared graph, run blocks with runBlock and compare samples with sums worked out by hand.
 * Constant sources make a missed, doubled or scaled input show up directly in the level. The
 * settings and snapshot tests need no initialisation and call the node directly. An optional
 * processing core is attached before initialisation or settings.
 */
#include <gtest/gtest.h>

#include "Support/FixedOutputNode.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraOutputProcessingCore.h"
#include "lumora_core/utils/DefaultSettingsStore.h"

#include <limits>
#include <thread>
#include <vector>

using LumoraNodes::LumoraOutputNode;

namespace
{
/** The default store with templates of its own. */
class TemplateStore : public lumora::DefaultSettingsStore
{
public:
    TemplateStore (juce::String file, juce::String path) : fileTemplate (std::move (file)), pathTemplate (std::move (path)) {}

    // An empty string here means "no template of its own": the node then keeps its built-in
    // default.
    juce::String getDefaultFilenameTemplate() const override { return fileTemplate; }
    juce::String getDefaultPathTemplate() const override { return pathTemplate; }

    juce::String fileTemplate, pathTemplate;
};

// Builds a source whose channels all hold the same value, so an expected sum is plain addition and
// does not depend on the sample looked at.
std::shared_ptr<lumora::test::FixedOutputNode> constantSource (int channels, int frames, float value)
{
    juce::AudioBuffer<float> content (channels, frames);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (content.getWritePointer (ch), value, frames);
    return std::make_shared<lumora::test::FixedOutputNode> (content);
}

/** Runs one block of the node over its resolved inputs and returns its output. */
lumora::graph::AudioView runBlock (LumoraOutputNode& node, int frames)
{
    // Has to come before process for each block, so that the node starts a new block instead of
    // standing on the result of the last one.
    node.prepareForNextBlock();
    // The cast picks the base class overload that takes a frame count and a range.
    static_cast<lumora::graph::Node&> (node).process (frames, { 0, frames });
    return node.getProcessedOutput().audio;
}
} // namespace

TEST (LumoraOutputNodeTest, ANewNodeHasItsParameterDefaultsAndDescribesItself)
{
    TemplateStore store ({}, {});
    LumoraOutputNode node (2, 0.0f, &store);
    auto* adapter = node.getParameterAdapter();
    ASSERT_NE (adapter, nullptr);

    // The values are compared with a small tolerance, which leaves room for rounding in the
    // parameter's range conversion.
    const std::pair<const char*, float> defaults[] = {
        { "outputGain", 0.0f }, { "limiterEnable", 0.0f }, { "limiterThreshold", -0.3f },
        { "limiterRelease", 50.0f }, { "ditheringEnable", 0.0f },
    };
    for (const auto& [id, value] : defaults)
        EXPECT_NEAR (adapter->getParameterValue (id), value, 1.0e-5f) << id;

    EXPECT_FALSE (node.isLimiterEnabled());
    EXPECT_FALSE (node.isDitheringEnabled());
    EXPECT_EQ (node.getNumInputChannels(), 2);
    // A sink reports no output channels, although its processed audio can still be read, as
    // runBlock does.
    EXPECT_EQ (node.getNumOutputChannels(), 0);
    EXPECT_TRUE (node.isSinkNode());
    EXPECT_TRUE (node.isOutputNode());
    EXPECT_EQ (node.getDescription(), "Lumora Output Node (ID: 2)");

    // The display name takes the place of the word "Output" in the description; the ID stays.
    node.setDisplayName ("Master");
    EXPECT_EQ (node.getDescription(), "Lumora Master Node (ID: 2)");
}

TEST (LumoraOutputNodeTest, TheInitialGainIsClampedToTheParameterRange)
{
    TemplateStore store ({}, {});
    // The pairs are given and expected: 20 is cut to the upper end 12, -90 is raised to the lower
    // end -60, and -6.5 lies inside and passes unchanged.
    const std::pair<float, float> cases[] = { { 20.0f, 12.0f }, { -90.0f, -60.0f }, { -6.5f, -6.5f } };

    for (const auto& [given, expected] : cases)
    {
        LumoraOutputNode node (2, given, &store);
        EXPECT_FLOAT_EQ (node.getParameterAdapter()->getParameterValue ("outputGain"), expected) << given;
    }
}

TEST (LumoraOutputNodeTest, TheStoreTemplatesReplaceTheDefaultsOnlyWhenNotEmpty)
{
    // With both templates empty, the file name falls back to "$filename" and the path stays empty.
    TemplateStore empty ({}, {});
    LumoraOutputNode plain (2, 0.0f, &empty);
    EXPECT_EQ (plain.getRenderSettings().filenameTemplate, "$filename");
    EXPECT_EQ (plain.getRenderSettings().pathTemplate, "");

    TemplateStore custom ("$filename_master", "/renders/$date");
    LumoraOutputNode templated (3, 0.0f, &custom);
    EXPECT_EQ (templated.getRenderSettings().filenameTemplate, "$filename_master");
    EXPECT_EQ (templated.getRenderSettings().pathTemplate, "/renders/$date");
}

TEST (LumoraOutputNodeTest, SavingTwiceKeepsOneSettingsChildAndLoadingReadsTheFirst)
{
    LumoraOutputNode node (2);
    auto settings = node.getRenderSettings();
    // FLAC differs from the "ogg" given to the second child below, so the last check can tell
    // which child was read.
    settings.fileFormat = LumoraNodes::RenderSettings::FLAC;
    node.setRenderSettings (settings);

    auto state = node.saveState();
    ASSERT_TRUE (node.loadState (state));
    // The second save follows a load of a state that already holds the child, the case in which a
    // save that only appended would leave two.
    state = node.saveState();

    int children = 0;
    for (const auto& child : state)
        children += child.hasType ("RenderSettings") ? 1 : 0;
    EXPECT_EQ (children, 1);

    // A state with two children loads the first.
    auto second = LumoraNodes::RenderSettings().toValueTree();
    // The ogg child is appended, so it stands after the FLAC one; FLAC in the other node means
    // that the first child won.
    second.setProperty ("fileFormat", "ogg", nullptr);
    state.appendChild (second, nullptr);

    LumoraOutputNode other (4);
    ASSERT_TRUE (other.loadState (state));
    EXPECT_EQ (other.getRenderSettings().fileFormat, LumoraNodes::RenderSettings::FLAC);
}

TEST (LumoraOutputNodeTest, ANonFiniteChangeIsReportedAndLeavesTheSnapshot)
{
    LumoraOutputNode node (2);
    lumora::test::ScopedCapturingLogger logger;

    LumoraOutputNode::ParameterSnapshot before;
    ASSERT_TRUE (node.readParameterSnapshot (before));
    const auto sequence = node.getSnapshotSequence();

    node.parameterChanged ("limiterRelease", std::numeric_limits<float>::infinity());

    // The text pins the assertion's place in the node's source, so an edit there that moves the
    // assertion needs this string changed too.
    EXPECT_TRUE (logger.contains ("JUCE Assertion failure in LumoraOutputNode:1716"));
    // An equal sequence shows that no write took place at all; writing the old values again would
    // also have moved it.
    EXPECT_EQ (node.getSnapshotSequence(), sequence);
    LumoraOutputNode::ParameterSnapshot after;
    ASSERT_TRUE (node.readParameterSnapshot (after));
    EXPECT_FLOAT_EQ (after.limiterReleaseMs, before.limiterReleaseMs);

    // A finite value afterwards is taken, so the rejected one leaves nothing blocked.
    node.parameterChanged ("limiterRelease", 120.0f);
    ASSERT_TRUE (node.readParameterSnapshot (after));
    EXPECT_FLOAT_EQ (after.limiterReleaseMs, 120.0f);
}

TEST (LumoraOutputNodeTest, TheSwitchThresholdDiffersBetweenAChangeAndARefresh)
{
    LumoraOutputNode node (2);
    // Exactly 0.5 is the one value on which the two paths disagree: parameterChanged counts it as
    // on, the refresh from the parameters as off.
    node.getParameterAdapter()->setParameterValue ("limiterEnable", 0.5f);
    node.parameterChanged ("limiterEnable", 0.5f);

    LumoraOutputNode::ParameterSnapshot values;
    ASSERT_TRUE (node.readParameterSnapshot (values));
    EXPECT_TRUE (values.limiterEnabled);
    EXPECT_TRUE (node.isLimiterEnabled());

    // Rebuilds the snapshot from the stored parameters, replacing what parameterChanged wrote.
    node.updateSeqlockParameters();
    ASSERT_TRUE (node.readParameterSnapshot (values));
    EXPECT_FALSE (values.limiterEnabled);
}

TEST (LumoraOutputNodeTest, OverlappingSnapshotWritersAreSerialised)
{
    LumoraOutputNode node (2);
    // Taken after construction, so writes made while the node was being built are not counted.
    const auto start = node.getSnapshotSequence();
    // Two threads with 20000 writes each, at two steps a write, move the sequence by 80000, which
    // is the 4 * writesPerThread expected below.
    constexpr int writesPerThread = 20000;

    std::thread changer ([&]
    {
        // The values run from 0 to 11 and so stay inside the gain range, whose upper end is 12.
        for (int i = 0; i < writesPerThread; ++i)
            node.parameterChanged ("outputGain", (float) (i % 12));
    });
    std::thread refresher ([&]
    {
        // These writes repeat unchanged parameter values, yet the final count includes them: a
        // refresh moves the sequence even when nothing differs.
        for (int i = 0; i < writesPerThread; ++i)
            node.updateSeqlockParameters();
    });
    changer.join();
    refresher.join();

    // Every write moves the sequence on by two; none is lost and none is left half done.
    EXPECT_EQ (node.getSnapshotSequence(), start + 4u * writesPerThread);
    LumoraOutputNode::ParameterSnapshot values;
    EXPECT_TRUE (node.readParameterSnapshot (values));
}

TEST (LumoraOutputNodeTest, TheHashFollowsTheRenderFieldsAtTheirResolution)
{
    LumoraOutputNode node (2);
    const auto base = node.getRenderSettings();
    const auto baseHash = node.computeParameterHash();

    struct Case
    {
        const char* name;
        // Receives a fresh copy of the base settings, so each case alters exactly one field.
        std::function<void (LumoraNodes::RenderSettings&)> change;
        bool changesHash;
    };
    // Loudness counts to a hundredth, the tail to a tenth of a second and quality at least to a
    // thousandth. The steps ten times finer for loudness and tail vanish in the hash, and the
    // file-name template is not part of it.
    const Case cases[] = {
        { "loudness -14.01", [] (auto& s) { s.targetLoudness = -14.01f; }, true },
        { "loudness -14.001", [] (auto& s) { s.targetLoudness = -14.001f; }, false },
        { "tail 5.1", [] (auto& s) { s.tailLengthSeconds = 5.1; }, true },
        { "tail 5.01", [] (auto& s) { s.tailLengthSeconds = 5.01; }, false },
        { "quality 0.501", [] (auto& s) { s.quality = 0.501f; }, true },
        { "file-name template", [] (auto& s) { s.filenameTemplate = "$filename_x"; }, false },
    };

    for (const auto& c : cases)
    {
        auto changed = base;
        c.change (changed);
        node.setRenderSettings (changed);
        EXPECT_EQ (node.computeParameterHash() != baseHash, c.changesHash) << c.name;
        // Going back to the base must bring back the base hash, which shows that the hash depends
        // on the current settings and not on earlier ones. The ASSERT stops the loop, since later
        // cases would compare against a wrong start.
        node.setRenderSettings (base);
        ASSERT_EQ (node.computeParameterHash(), baseHash);
    }
}

TEST (LumoraOutputNodeTest, StoringSettingsDerivesTheDitherWordLength)
{
    LumoraOutputNode node (2);
    auto core = std::make_shared<OutputProcessingCore> (2u);
    // Attached before the settings are stored, so that storing them also hands the word length to
    // the core.
    node.setProcessingCore (core);

    auto settings = node.getRenderSettings();
    settings.bitDepth = LumoraNodes::RenderSettings::BitDepth16;
    node.setRenderSettings (settings);
    EXPECT_EQ (node.getDitherBitDepth(), 16);
    EXPECT_EQ (core->getDitherBitDepth(), 16);

    settings.bitDepth = LumoraNodes::RenderSettings::BitDepthSame;
    // BitDepthSame takes its word length from the source, so the source depth is set before the
    // settings are stored: 24 in, 24 out.
    node.setSourceBitDepth (24);
    node.setRenderSettings (settings);
    EXPECT_EQ (node.getDitherBitDepth(), 24);
    EXPECT_EQ (core->getDitherBitDepth(), 24);

    // A source depth of 0 gives no word length to follow, and the result falls back to 32.
    node.setSourceBitDepth (0);
    node.updateCoreDitherConfiguration();
    EXPECT_EQ (node.getDitherBitDepth(), 32);

    // The stored copy remembers the explicit choice and clamps the tail.
    settings.sampleRate = LumoraNodes::RenderSettings::SampleRate88200;
    // The tail is limited to 300 seconds, so 1000 is stored as 300.
    settings.tailLengthSeconds = 1000.0;
    node.setRenderSettings (settings);
    EXPECT_TRUE (node.getRenderSettings().hasLastExplicitSampleRate);
    EXPECT_EQ (node.getRenderSettings().lastExplicitSampleRate, LumoraNodes::RenderSettings::SampleRate88200);
    EXPECT_DOUBLE_EQ (node.getRenderSettings().tailLengthSeconds, 300.0);
}

TEST (LumoraOutputNodeTest, PreparationSizesTheStagingAndABlockFillsTheNextRingSlot)
{
    // Staging memory is only installed from the message thread, as the foreign-thread test shows.
    // Asking for the instance here also creates the manager, which makes its creating thread the
    // message thread.
    ASSERT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());

    constexpr int frames = 512;
    auto source = constantSource (2, frames, 0.25f);
    LumoraOutputNode node (2);
    node.setResolvedInputs ({ source.get() }, 1);

    lumora::graph::NodeGraph graph;
    source->initialise ({ 48000.0, frames, graph });
    node.initialise ({ 48000.0, frames, graph });

    EXPECT_TRUE (node.isStagingAllocated());
    // The staging area is 36 channels by 8192 frames, far beyond the 2 channels and 512 frames
    // used here.
    EXPECT_EQ (node.getStagingChannels(), 36);
    EXPECT_EQ (node.getStagingFrames(), 8192);

    const auto& ring = node.getRingBuffer();
    const auto storage = ring.storage.load();
    ASSERT_NE (storage, nullptr);
    EXPECT_EQ (storage->channels, 36);
    EXPECT_EQ (storage->frames, 2048);
    // The index is moved on before a block is stored, so the first block lands in slot 1 and not
    // in slot 0.
    EXPECT_EQ (ring.writeIndex.load(), 0);

    const auto output = runBlock (node, frames);
    EXPECT_FLOAT_EQ (output.getSample (0, 100), 0.25f);

    EXPECT_EQ (ring.writeIndex.load(), 1);
    const auto& slot = *storage->slots[1];
    EXPECT_EQ (slot.numChannels, 2);
    EXPECT_EQ (slot.numSamples, 512);
    EXPECT_TRUE (slot.ready.load());
    // Slot samples lie channel after channel with a stride of maxFrames, not of the 512 frames in
    // use, so channel 1 begins at maxFrames.
    EXPECT_FLOAT_EQ (slot.data[(size_t) slot.maxFrames + 511], 0.25f); // channel 1, last frame
    // The staging data has the same planar layout with a stride of 8192 frames: this is channel 1,
    // frame 7.
    EXPECT_FLOAT_EQ (node.getActiveStagingData()[8192 + 7], 0.25f);

    // Four further blocks go round the ring: slots 2, 3, 0 and 1.
    for (int expected : { 2, 3, 4, 5 })
    {
        runBlock (node, frames);
        // The index keeps counting and does not wrap; the slot is its lowest two bits, so 4 gives
        // slot 0 and 5 gives slot 1.
        EXPECT_EQ (ring.writeIndex.load(), expected);
        EXPECT_TRUE (storage->slots[(size_t) (expected & 3)]->ready.load());
    }
}

TEST (LumoraOutputNodeTest, AnAllocationFromAForeignThreadInstallsNothing)
{
    LumoraOutputNode node (2);
    std::thread foreign ([&] { node.allocateStagingBufferOnce (36, 2048); });
    // Joining first makes sure that the attempt is over before its effects are read.
    foreign.join();

    EXPECT_FALSE (node.isStagingAllocated());
    EXPECT_EQ (node.getActiveStagingData(), nullptr);
}

TEST (LumoraOutputNodeTest, EveryDistinctInputIsSummedOnceOverTheWholeList)
{
    constexpr int frames = 64;
    // Owns the sources; the input list holds plain pointers to them, so this vector has to live as
    // long as the node uses the list.
    std::vector<std::shared_ptr<lumora::test::FixedOutputNode>> sources;
    LumoraNodes::LumoraAudioNode::InputList inputs;

    // Twenty distinct inputs of 0.01 each, then the eighteenth and the first again.
    for (int i = 0; i < 20; ++i)
    {
        sources.push_back (constantSource (2, frames, 0.01f));
        inputs.push_back (sources.back().get());
    }
    // The repeats refer to an entry late in the list and to the very first one, so spotting them
    // takes a look at the whole list. The null entry between them has to be skipped.
    inputs.push_back (sources[17].get());
    inputs.push_back (nullptr);
    inputs.push_back (sources[0].get());

    LumoraOutputNode node (2);
    node.setResolvedInputs (inputs, 1);

    lumora::graph::NodeGraph graph;
    for (auto& source : sources)
        source->initialise ({ 48000.0, frames, graph });
    node.initialise ({ 48000.0, frames, graph });

    const auto output = runBlock (node, frames);
    // Twenty times 0.01 is 0.20; counting the two repeats again would give 0.22.
    EXPECT_NEAR (output.getSample (0, 0), 0.20f, 1.0e-6f);
    EXPECT_NEAR (output.getSample (1, frames - 1), 0.20f, 1.0e-6f);
}

TEST (LumoraOutputNodeTest, WithoutACoreTheOutputIsTheSumOfTheOverlappingParts)
{
    constexpr int frames = 128;
    auto wide = constantSource (4, frames, 0.5f);  // more channels than the output
    auto narrow = constantSource (1, frames, 0.25f);

    LumoraOutputNode node (2);
    node.getParameterAdapter()->setParameterValue ("outputGain", -20.0f); // not applied without a core
    node.setResolvedInputs ({ wide.get(), narrow.get() }, 1);

    lumora::graph::NodeGraph graph;
    wide->initialise ({ 48000.0, frames, graph });
    narrow->initialise ({ 48000.0, frames, graph });
    node.initialise ({ 48000.0, frames, graph });

    const auto output = runBlock (node, frames);
    ASSERT_EQ (output.getNumChannels(), 2u);
    // Channel 0 gets 0.5 + 0.25 from both sources. The mono source has no channel 1 and is not
    // spread to it, so 0.5 remains there, and channels 2 and 3 of the wide source are dropped.
    EXPECT_FLOAT_EQ (output.getSample (0, 10), 0.75f);
    EXPECT_FLOAT_EQ (output.getSample (1, 10), 0.5f);

    // A node without inputs still has to deliver a silent block rather than stale memory.
    LumoraOutputNode silent (3);
    silent.initialise ({ 48000.0, frames, graph });
    const auto nothing = runBlock (silent, frames);
    EXPECT_FLOAT_EQ (nothing.getSample (0, 0), 0.0f);
}

TEST (LumoraOutputNodeTest, AnAttachedCoreProcessesTheSumWithTheSnapshotValues)
{
    constexpr int frames = 256;
    auto source = constantSource (2, frames, 0.5f);

    LumoraOutputNode node (2);
    auto core = std::make_shared<OutputProcessingCore> (2u);
    node.setProcessingCore (core);
    node.getParameterAdapter()->setParameterValue ("outputGain", -6.0f);
    node.setResolvedInputs ({ source.get() }, 1);

    lumora::graph::NodeGraph graph;
    source->initialise ({ 48000.0, frames, graph });
    node.initialise ({ 48000.0, frames, graph });
    ASSERT_TRUE (core->isPrepared());
    // Initialising the node prepares the core and passes on the gain set beforehand.
    EXPECT_FLOAT_EQ (core->getParameter ("outputGain"), -6.0f);

    // The gain ramps in over 50 ms; after it the level is 0.5 at -6 dB.
    lumora::graph::AudioView output;
    // Twenty blocks of 256 frames are 5120 frames, about 107 ms at 48 kHz, well past the 2400
    // frames of the ramp.
    for (int block = 0; block < 20; ++block)
        output = runBlock (node, frames);

    // -6 dB is a factor of about 0.501, so the expected level is about 0.2506.
    EXPECT_NEAR (output.getSample (0, frames - 1), 0.5f * juce::Decibels::decibelsToGain (-6.0f), 1.0e-4f);
}
