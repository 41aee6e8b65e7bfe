/*
 * Drives a node player with small nodes whose output is known, to check its accepted settings, its
 * silence when it cannot render, and its behaviour when threads overlap. A test block starts with
 * a marker value and a note, so clearing can be told from leaving it untouched. The player's
 * counters then show which path a call took: rendered, without a node, or skipped because another
 * call was inside. The last tests put players under a swap manager, which publishes one, retires
 * the one before and shuts down through its host.
 */
#include "lumora_core/Models/NodePlayerSwapManager.h"

#include "Support/LumoraTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
namespace tg = lumora::graph;
using Range = SafeNodePlayer::RateRange;

/** Writes one value into every sample of its 2 channels. */
class ConstantNode final : public tg::Node
{
public:
    explicit ConstantNode (float valueToWrite) : value (valueToWrite) {}

    tg::NodeProperties getNodeProperties() override
    {
        tg::NodeProperties p;
        p.hasAudio = true;
        p.numberOfChannels = 2;
        return p;
    }

    void process (ProcessContext& context) override
    {
        auto& audio = context.buffers.audio;

        // Samples are assigned, not added, so whatever the node's buffer held before has no
        // influence on the result.
        for (size_t ch = 0; ch < audio.getNumChannels(); ++ch)
            for (size_t i = 0; i < audio.getNumSamples(); ++i)
                audio.getChannelPointer (ch)[i] = value;
    }

private:
    float value;
};

/** A block to render into: audio filled with a marker, MIDI holding one note. */
struct Block
{
    // The marker 7 and the note make a cleared block recognisable; a block that began silent would
    // pass a silence check even if nothing had touched it.
    explicit Block (int frames = 64) : audio (2, frames)
    {
        fill (7.0f);
        midi.addMidiMessage (juce::MidiMessage::noteOn (1, 60, 0.5f), 0.0);
    }

    void fill (float v)
    {
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (audio.getWritePointer (ch), v, audio.getNumSamples());
    }

    // The context refers to this block's own audio and MIDI, so the block must outlive the call,
    // and results are read from the block afterwards.
    tg::Node::ProcessContext context()
    {
        return { audio.getNumSamples(), { 0, audio.getNumSamples() }, { tg::AudioView (audio), midi } };
    }

    // Compares exactly, which works because the nodes write constants that floats hold without
    // rounding. A block without samples counts as equal to any value.
    bool allSamplesEqual (float v) const
    {
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                if (audio.getSample (ch, i) != v)
                    return false;
        return true;
    }

    juce::AudioBuffer<float> audio;
    tg::MidiMessageArray midi;
};

// One rate and block size, with the answer expected from a preview player and from an offline one.
struct ConfigCase
{
    double rate;
    int block;
    bool previewAccepts;
    bool offlineAccepts;
};
} // namespace

TEST (SafeNodePlayerTest, ThreadSafeConfigurationRefusesOutOfRangeValuesAndOfflinePlayersAcceptSourceRates)
{
    // The accepted ends are inclusive: 22050 to 192000 Hz for preview, 8000 to 384000 Hz for
    // offline, and 32 to 8192 frames for both. The NaN case matters because every ordered
    // comparison with NaN is false, so a test of the form "too low or too high" would let it
    // through.
    const ConfigCase cases[] = {
        { 22049.99, 512, false, true },  { 22050.0, 32, true, true },    { 192000.0, 8192, true, true },
        { 384000.0, 512, false, true },  { 384000.01, 512, false, false }, { 8000.0, 512, false, true },
        { 7999.0, 512, false, false },   { 16000.0, 512, false, true },  { 48000.0, 16, false, false },
        { 48000.0, 31, false, false },   { 48000.0, 8193, false, false }, { 0.0, 512, false, false },
        { -48000.0, 512, false, false }, { 48000.0, 0, false, false },
        { std::numeric_limits<double>::quiet_NaN(), 512, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, block " + juce::String (c.block));

        SafeNodePlayer preview;
        // The player is new in each case, so a refused node must leave it without one, and the
        // refused prepare that follows must not make it valid.
        EXPECT_EQ (preview.setNodeThreadSafe (std::make_unique<ConstantNode> (1.0f), c.rate, c.block, 1000), c.previewAccepts);
        EXPECT_EQ (preview.prepareToPlayThreadSafe (c.rate, c.block, 1000), c.previewAccepts);
        EXPECT_EQ (preview.isValid(), c.previewAccepts);

        SafeNodePlayer offline (Range::offlineRender);
        EXPECT_EQ (offline.setNodeThreadSafe (std::make_unique<ConstantNode> (1.0f), c.rate, c.block, 1000), c.offlineAccepts);

        if (c.offlineAccepts)
        {
            // Prepared unchanged: a render at the source's own rate runs at that rate.
            EXPECT_EQ (offline.getSampleRate(), c.rate);
            EXPECT_EQ (offline.getPreparedSampleRate(), c.rate);
            EXPECT_TRUE (offline.prepareToPlayThreadSafe (c.rate, c.block, 1000));
            EXPECT_EQ (offline.getPreparedSampleRate(), c.rate);
        }
        else
        {
            // A refusal leaves the prepared rate at its initial 0 instead of at a clamped value.
            EXPECT_EQ (offline.getPreparedSampleRate(), 0.0);
        }
    }
}

TEST (SafeNodePlayerTest, DirectConfigurationSanitisesRateAndBlockSize)
{
    SafeNodePlayer player;
    // This form does not refuse values but moves them to the nearest limit: 16 frames become 32,
    // and 10000 Hz become 22050.
    player.prepareToPlay (48000.0, 16);
    EXPECT_EQ (player.getBlockSize(), 32);

    player.prepareToPlay (10000.0, 512);
    EXPECT_EQ (player.getSampleRate(), 22050.0);

    // A block size of 0 is not raised to 32 as 16 was; the player reports 512, the size the call
    // before had set. The rate is still clamped from 500000 to 192000 although the node is null.
    player.setNode (nullptr, 500000.0, 0);
    EXPECT_EQ (player.getBlockSize(), 512);
    EXPECT_EQ (player.getSampleRate(), 192000.0);
    EXPECT_FALSE (player.isValid()); // a null node never set changes nothing else

    SafeNodePlayer offline (Range::offlineRender);
    // The offline range has its own lower rate limit, so 1000 Hz become 8000, while 9000 frames
    // come down to the shared limit of 8192.
    offline.prepareToPlay (1000.0, 9000);
    EXPECT_EQ (offline.getSampleRate(), 8000.0);
    EXPECT_EQ (offline.getBlockSize(), 8192);
}

TEST (SafeNodePlayerTest, ProcessWithoutNodeClearsTheBlockAndCountsNoPlayer)
{
    SafeNodePlayer player;
    Block block;

    for (int i = 1; i <= 3; ++i)
    {
        // Refilled on each pass, because the previous pass left the audio silent and would hide a
        // call that did nothing.
        block.fill (7.0f);
        player.process (block.context());
        EXPECT_TRUE (block.allSamplesEqual (0.0f));
        EXPECT_TRUE (block.midi.isEmpty());
        EXPECT_EQ (player.getNoPlayerCount(), (std::uint64_t) i);
    }

    // Blocks without a node go into their own counter and stay out of the process count.
    EXPECT_EQ (player.getProcessCount(), 0u);
}

TEST (SafeNodePlayerTest, RendersTheInstalledNodeAndClearsBackToSilence)
{
    SafeNodePlayer player;
    player.setNode (std::make_unique<ConstantNode> (0.25f), 48000.0, 64);
    ASSERT_TRUE (player.isValid());

    for (int i = 0; i < 10; ++i)
    {
        Block block;
        block.fill (0.0f);
        player.process (block.context());
        EXPECT_TRUE (block.allSamplesEqual (0.25f));
    }

    EXPECT_EQ (player.getProcessCount(), 10u);
    EXPECT_GT (player.getTotalProcessingTimeNs(), 0u);
    // No single block can take longer than the maximum, so ten times the maximum is at least the
    // total of the ten blocks.
    EXPECT_GE (player.getMaxProcessingTimeNs() * 10, player.getTotalProcessingTimeNs());
    EXPECT_EQ (player.getReentrantSkipCount(), 0u);

    // Unlike a null given to an empty player, this null removes a node that was installed, and the
    // next setNode must make the player valid again.
    player.setNode (nullptr, 48000.0, 64);
    EXPECT_FALSE (player.isValid());

    player.setNode (std::make_unique<ConstantNode> (0.5f), 48000.0, 64);
    EXPECT_TRUE (player.isValid());

    // The buffer form renders the same node into a juce buffer.
    juce::AudioBuffer<float> buffer (2, 100);
    // The buffer has 100 frames although the player was set up for 64. Checking sample 99 of the
    // second channel shows that the render reaches the end.
    buffer.clear();
    juce::MidiBuffer midi;
    player.process (buffer, midi);
    EXPECT_EQ (buffer.getSample (0, 0), 0.5f);
    EXPECT_EQ (buffer.getSample (1, 99), 0.5f);
}

TEST (SafeNodePlayerTest, SuspendedPlayerIsSilentAndCountsNothing)
{
    SafeNodePlayer player;
    player.setNode (std::make_unique<ConstantNode> (0.25f), 48000.0, 64);

    player.suspend();
    // Suspending twice and resuming once must leave the player running: the calls are not counted
    // against each other.
    player.suspend();
    Block block;
    player.process (block.context());
    EXPECT_TRUE (block.allSamplesEqual (0.0f));
    // A suspended block is neither a rendered one nor one without a node, so both counters stay at
    // 0.
    EXPECT_EQ (player.getProcessCount(), 0u);
    EXPECT_EQ (player.getNoPlayerCount(), 0u);

    player.resume();
    EXPECT_FALSE (player.isSuspended());
    Block after;
    after.fill (0.0f);
    player.process (after.context());
    EXPECT_TRUE (after.allSamplesEqual (0.25f));
}

namespace
{
/** Holds process() inside the node until released. */
class BlockingNode final : public tg::Node
{
public:
    tg::NodeProperties getNodeProperties() override
    {
        tg::NodeProperties p;
        p.hasAudio = true;
        p.numberOfChannels = 2;
        return p;
    }

    void process (ProcessContext&) override
    {
        // Raised before the wait, so the test can tell that the rendering thread is inside the
        // node and will stay there.
        inside.store (true);
        while (hold.load())
            std::this_thread::yield();
    }

    std::atomic<bool> inside { false };
    // Starts true, so the first call blocks. Once cleared it stays clear, and later calls pass
    // straight through.
    std::atomic<bool> hold { true };
};
} // namespace

TEST (SafeNodePlayerTest, ConcurrentCallOutputsSilenceAndCountsAReentrantSkip)
{
    SafeNodePlayer player;
    auto node = std::make_unique<BlockingNode>();
    // Ownership moves to the player on the next line; this pointer is good as long as the player
    // keeps the node.
    auto* blocking = node.get();
    player.setNode (std::move (node), 48000.0, 64);

    std::thread renderer ([&player]
    {
        Block block;
        player.process (block.context());
    });

    // Without this wait the main thread could enter the node first and spin on hold, which nobody
    // else would clear.
    while (! blocking->inside.load())
        std::this_thread::yield();

    Block second;
    player.process (second.context());
    EXPECT_TRUE (second.allSamplesEqual (0.0f));
    EXPECT_TRUE (second.midi.isEmpty());
    EXPECT_EQ (player.getReentrantSkipCount(), 1u);

    // The node must be released before the join, or the join would wait forever.
    blocking->hold.store (false);
    renderer.join();

    Block third;
    player.process (third.context());
    EXPECT_EQ (player.getReentrantSkipCount(), 1u);
    // The first and third calls were rendered; the skipped one is not counted here.
    EXPECT_EQ (player.getProcessCount(), 2u);
}

TEST (SafeNodePlayerTest, InstanceIdsAreDistinctAndIncreasing)
{
    SafeNodePlayer a, b, c;
    EXPECT_LT (a.getInstanceId(), b.getInstanceId());
    EXPECT_LT (b.getInstanceId(), c.getInstanceId());
}

TEST (SafeNodePlayerTest, RootSwapsWhileAnotherThreadProcessesNeverMixPlayersInOneBlock)
{
    lumora::test::ScopedEnv headless { "LUMORA_HEADLESS", "1" };
    SafeNodePlayer player;
    player.setNode (std::make_unique<ConstantNode> (1.0f), 48000.0, 64);

    std::atomic<bool> stop { false };
    std::atomic<int> mixedBlocks { 0 };
    std::atomic<int> renderedBlocks { 0 };

    std::thread renderer ([&]
    {
        juce::AudioBuffer<float> audio (2, 64);
        tg::MidiMessageArray midi;

        while (! stop.load())
        {
            audio.clear();
            player.process ({ 64, { 0, 64 }, { tg::AudioView (audio), midi } });

            // A node writes one value to the whole block, so two different values in a block would
            // mean that two nodes had shared it. Silent blocks pass this check but are not counted
            // as rendered.
            const float first = audio.getSample (0, 0);
            bool same = true;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 64; ++i)
                    same = same && audio.getSample (ch, i) == first;

            if (! same)
                ++mixedBlocks;
            if (first != 0.0f)
                ++renderedBlocks;
        }
    });

    // Swapped off the message thread, as a render thread allowed to build would.
    std::thread swapper ([&]
    {
        // The values run from 2 to 10001, all different from each other, from the first node's 1
        // and from silence, and all exact as floats.
        for (int i = 0; i < 10000; ++i)
            player.setNode (std::make_unique<ConstantNode> ((float) (i + 2)), 48000.0, 64);
    });

    // The swapper is joined first so that the renderer keeps running through all the swaps;
    // stopping it earlier would leave the later ones untested.
    swapper.join();
    stop.store (true);
    renderer.join();

    EXPECT_EQ (mixedBlocks.load(), 0);
    // Guards against a run in which the renderer saw nothing but silence and so could not have
    // found a mixed block.
    EXPECT_GT (renderedBlocks.load(), 0);

    Block last;
    last.fill (0.0f);
    player.process (last.context());
    // The last swap had i = 9999, hence 9999 + 2.
    EXPECT_TRUE (last.allSamplesEqual (10001.0f));
}

namespace
{
// A host that reports no processing in progress and counts how often it is told to stop.
class IdleHost final : public lumora::INodePlayerSwapHost
{
public:
    void disableProcessingForPlayerShutdown() override { ++disables; }
    bool isActivelyProcessingForPlayerShutdown() const override { return false; }

    int disables = 0;
};
} // namespace

TEST (NodePlayerSwapManagerTest, ReplacementRetiresTheOldPlayerAndPublishesTheNewOne)
{
    IdleHost host;
    NodePlayerSwapManager manager (host);

    auto first = manager.ensurePlayer();
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (manager.ensurePlayer(), first) << "made once";
    EXPECT_TRUE (manager.hasPublishedPlayer());
    EXPECT_FALSE (manager.isGraphReady()) << "creating the player does not make the graph ready";

    // Set by hand so that retiring the player has a visible effect: the flag must be gone after
    // the replacement.
    first->setSwapPending (true);
    auto second = std::make_shared<SafeNodePlayer>();
    // The node is installed before the player is handed over, so the published player can render
    // at once.
    second->setNode (std::make_unique<ConstantNode> (0.75f), 48000.0, 64);
    manager.installReplacementPlayer (second);

    EXPECT_FALSE (first->isSwapPending()) << "the old player was prepared for retirement";
    EXPECT_EQ (manager.getCurrentPlayer(), second);
    EXPECT_TRUE (manager.isGraphReady());

    juce::AudioBuffer<float> buffer (2, 32);
    juce::MidiBuffer midi;
    EXPECT_TRUE (manager.processWithPublishedPlayer (buffer, midi));
    EXPECT_EQ (buffer.getSample (1, 31), 0.75f);

    EXPECT_TRUE (manager.shutdownPlayer());
    EXPECT_FALSE (manager.isGraphReady());
    // The count covers the whole test: replacing and shutting down together asked the host to stop
    // once.
    EXPECT_EQ (host.disables, 1);
}

TEST (NodePlayerSwapManagerTest, RefreshGuardAdmitsOneRefreshAtATimeAndTheDebounceDeadlineIsKept)
{
    IdleHost host;
    NodePlayerSwapManager manager (host);

    EXPECT_TRUE (manager.tryBeginUpdate());
    EXPECT_TRUE (manager.isUpdateInProgress());
    // A refused attempt does not take the guard, so the single endUpdate below is enough to free
    // it.
    EXPECT_FALSE (manager.tryBeginUpdate());
    manager.endUpdate();
    EXPECT_FALSE (manager.isUpdateInProgress());
    EXPECT_TRUE (manager.tryBeginUpdate());
    manager.endUpdate();

    EXPECT_EQ (manager.getTransportDebounceUntilMs(), 0);
    manager.setTransportDebounceUntilMs (123456);
    EXPECT_EQ (manager.getTransportDebounceUntilMs(), 123456);
}
