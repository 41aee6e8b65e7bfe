/*
 * Checks the insert-mode render loop against a source whose samples can be computed from channel
 * and frame number. The loop reads the ramp, hands each block to the builder as a bare pointer,
 * and lets the player run a node that plays the block back after a fixed delay. The sink copies
 * what the loop delivers, so output frames can be compared with source frames by number. The
 * fixture ties these parts together by address, and a test adjusts its configuration between
 * construction and run.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/IUnifiedGraphBuilder.h"
#include "lumora_core/Models/NodePlayerSwapManager.h"
#include "lumora_core/render/InsertModeRenderLoop.h"

#include <cmath>
#include <limits>
#include <vector>

namespace
{
namespace tg = lumora::graph;
using namespace HeadlessBatchInternal;

/** Keeps the block the loop hands over, as the insert-mode builder does. */
struct HandOverBuilder final : lumora::IUnifiedGraphBuilder
{
    bool isInsertMode() const override { return true; }
    // Only the pointer is stored. The block still belongs to the caller and has to stay valid
    // until the node has processed it.
    void setInsertModeBuffer (juce::AudioBuffer<float>* buffer, int numSamples, double) override
    {
        block = buffer;
        blockLength = numSamples;
    }

    juce::AudioBuffer<float>* block = nullptr;
    int blockLength = 0;
};

/** Plays the handed-over block, delayed by a fixed latency, with one NaN at a
    chosen output frame. */
class DelayingNode final : public tg::Node
{
public:
    // The history is a ring of 65536 frames per channel, so the latency has to be smaller than
    // that. At 65536 the delayed read would land on the slot just written and give no delay at
    // all.
    DelayingNode (HandOverBuilder& b, int channelsToUse, int latencyToAdd, std::int64_t nanAt)
        : builder (b), channels (channelsToUse), latency (latencyToAdd), nanFrame (nanAt), history (channelsToUse, 1 << 16)
    {
        history.clear();
    }

    tg::NodeProperties getNodeProperties() override
    {
        tg::NodeProperties p;
        p.hasAudio = true;
        p.numberOfChannels = channels;
        p.latencyNumSamples = latency;
        return p;
    }

    void process (ProcessContext& context) override
    {
        auto& audio = context.buffers.audio;
        const auto start = context.referenceSampleRange.getStart();
        for (int i = 0; i < context.numSamples; ++i)
        {
            const auto frame = start + i;
            for (int ch = 0; ch < channels; ++ch)
            {
                // A missing block, or a channel the block does not have, is played as silence.
                const auto in = builder.block != nullptr && ch < builder.block->getNumChannels() ? builder.block->getSample (ch, i) : 0.0f;
                // The input is stored before the delayed sample is read, so a latency of 0 returns
                // the current frame. With a latency of 512, frame 512 reads slot 0, which holds
                // the first source frame, and earlier frames are silent.
                history.setSample (ch, static_cast<int> (frame & 0xffff), in);
                const auto delayed = frame >= latency ? history.getSample (ch, static_cast<int> ((frame - latency) & 0xffff)) : 0.0f;
                // The NaN frame counts from the start of processing, before any latency is
                // trimmed. The default of -1 matches no frame.
                audio.getChannelPointer (static_cast<size_t> (ch))[i] = frame == nanFrame ? std::numeric_limits<float>::quiet_NaN() : delayed;
            }
        }
    }

private:
    HandOverBuilder& builder;
    int channels;
    int latency;
    std::int64_t nanFrame;
    juce::AudioBuffer<float> history;
};

/** A reader over a ramp (frame + 1) × 1e-5 on every channel, channel c negated when odd. */
class RampReader final : public juce::AudioFormatReader
{
public:
    RampReader (double rate, int channels, std::int64_t length) : juce::AudioFormatReader (nullptr, "ramp")
    {
        sampleRate = rate;
        numChannels = static_cast<unsigned int> (channels);
        lengthInSamples = length;
        bitsPerSample = 32;
        usesFloatingPointData = true;
    }

    // The ramp starts at frame + 1 so that the first frame, 1e-5, can be told from silence. Frame
    // 95999, the last one of the longest source here, is 0.96 and so stays below full scale.
    static float valueAt (int channel, std::int64_t frame) { return (channel % 2 == 0 ? 1.0f : -1.0f) * static_cast<float> (frame + 1) * 1.0e-5f; }

    bool readSamples (int* const* dest, int numDest, int offset, juce::int64 start, int num) override
    {
        for (int ch = 0; ch < numDest; ++ch)
            if (dest[ch] != nullptr)
                for (int i = 0; i < num; ++i)
                {
                    const auto value = valueAt (ch, start + i);
                    // The destination is typed as int, but usesFloatingPointData declares that it
                    // carries float bits, so the bytes are copied and not converted.
                    std::memcpy (dest[ch] + offset + i, &value, sizeof (float));
                }
        return true;
    }
};

/** The loop's configuration over one reader, builder and player. */
struct LoopFixture
{
    // The configuration and the sink keep pointers into this object, so a fixture must stay where
    // it was built and must not be copied.
    LoopFixture (double sourceRate, double outputRate, int channels, std::int64_t length, int latency = 0, std::int64_t nanAt = -1)
        : reader (sourceRate, channels, length), player (SafeNodePlayer::RateRange::offlineRender)
    {
        player.setNode (std::make_unique<DelayingNode> (builder, channels, latency, nanAt), outputRate, 512);
        config.reader = &reader;
        config.sourceLengthSamples = length;
        config.sourceSampleRate = sourceRate;
        config.sourceChannels = channels;
        config.outputSampleRate = outputRate;
        config.graphBuilder = &builder;
        config.nodePlayer = &player;
        config.graphChannels = channels;
        config.graphLatencySamples = latency;
        config.streamingSink = [this] (juce::AudioBuffer<float>& block, int n, std::int64_t position)
        {
            // One position is recorded per sink call, while the frames of all calls run together
            // in one list.
            positions.push_back (position);
            for (int i = 0; i < n; ++i)
            {
                std::vector<float> frame;
                for (int ch = 0; ch < block.getNumChannels(); ++ch)
                    frame.push_back (block.getSample (ch, i));
                frames.push_back (frame);
            }
            return true;
        };
    }

    InsertModeRenderResult run()
    {
        // The output buffer has no frames because the output is collected through the sink.
        juce::AudioBuffer<float> none (config.graphChannels, 0);
        return runInsertModeRenderLoop (config, none);
    }

    RampReader reader;
    // Declared before the player, so that it is destroyed after the player and the node that holds
    // a reference to it.
    HandOverBuilder builder;
    SafeNodePlayer player;
    InsertModeRenderConfig config;
    std::vector<std::vector<float>> frames;
    std::vector<std::int64_t> positions;
};
} // namespace

TEST (InsertModeRenderLoopTest, OutputLengthFollowsTailRatesAndSpeed)
{
    struct Case
    {
        std::int64_t length;
        double sourceRate, outputRate, speed, tail;
        bool tailOn;
        std::int64_t expected;
    };
    // The source length is scaled by the rate ratio and divided by the speed, and the tail is
    // added at the output rate. So 96000 frames from 96000 to 48000 Hz give 48000, and a tail of
    // 0.5 s adds 24000 for 72000. A tail length counts only when the tail is enabled. A speed of
    // 1.002 gives 47904.19, which is rounded up to 47905.
    const Case cases[] = {
        { 48000, 48000, 48000, 1.0, 0.0, false, 48000 },
        { 48000, 48000, 48000, 1.0, 2.0, true, 144000 },
        { 24000, 48000, 48000, 1.0, 1.0, true, 72000 },
        { 48000, 48000, 48000, 1.0, 0.0, true, 48000 },
        { 48000, 48000, 48000, 1.0, 9.0, false, 48000 },
        { 96000, 96000, 44100, 1.0, 0.0, false, 44100 },
        { 96000, 96000, 48000, 1.0, 0.5, true, 72000 },
        { 48000, 48000, 48000, 2.0, 0.0, false, 24000 },
        // Within 0.001 of 1 neither the length is scaled nor the source resampled.
        { 48000, 48000, 48000, 1.0005, 0.0, false, 48000 },
        { 48000, 48000, 48000, 1.002, 0.0, false, 47905 },
    };
    for (const auto& c : cases)
    {
        // No reader, builder or player is set: the length follows from the plain numbers alone.
        InsertModeRenderConfig config;
        config.sourceLengthSamples = c.length;
        config.sourceSampleRate = c.sourceRate;
        config.outputSampleRate = c.outputRate;
        config.varispeed = c.speed;
        config.tailSeconds = c.tail;
        config.tailEnabled = c.tailOn;
        EXPECT_EQ (calculateOutputSampleCount (config), c.expected) << c.length << " @" << c.sourceRate << "→" << c.outputRate << " ×" << c.speed;
    }
}

TEST (InsertModeRenderLoopTest, EqualRatesDeliverTheSourceInOrder)
{
    LoopFixture f (48000.0, 48000.0, 2, 48000);
    const auto result = f.run();

    ASSERT_TRUE (result.errorMessage.isEmpty()) << result.errorMessage;
    EXPECT_FALSE (result.cancelled);
    EXPECT_EQ (result.totalOutputSamples, 48000);
    // The step of 997 below shares no factor with the block size of 512, so the checked frames
    // fall at changing offsets within the blocks.
    ASSERT_EQ (f.frames.size(), 48000u);
    for (std::int64_t i = 0; i < 48000; i += 997)
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ (f.frames[(size_t) i][(size_t) ch], RampReader::valueAt (ch, i)) << i;
    // Positions advance by full blocks even though the last one is short: 48000 is 93 blocks of
    // 512 plus 384 frames, so the last position is 47616.
    std::int64_t expectedPosition = 0;
    for (size_t b = 0; b < f.positions.size(); ++b)
    {
        EXPECT_EQ (f.positions[b], expectedPosition);
        expectedPosition += 512;
    }
}

// The graph's latency is processed and dropped from the front; the output
// keeps its length and lines up with the source.
TEST (InsertModeRenderLoopTest, GraphLatencyIsTrimmedWithoutChangingTheLength)
{
    // Output frame 0 is the node's frame 512. The last one, 9999, is the node's frame 10511, so
    // the loop has to go on for 512 frames after the source ends, or the end of the source would
    // be lost.
    LoopFixture f (48000.0, 48000.0, 2, 10000, 512);
    const auto result = f.run();

    EXPECT_EQ (result.totalOutputSamples, 10000);
    EXPECT_EQ (result.discardedLatencySamples, 512);
    ASSERT_EQ (f.frames.size(), 10000u);
    EXPECT_EQ (f.frames.front()[0], RampReader::valueAt (0, 0));
    EXPECT_EQ (f.frames.back()[1], RampReader::valueAt (1, 9999));
}

// A block with a NaN is withheld as a whole, so the clean count is the start of that block: frame
// 1500 lies in the block from 1024 to 1535. Failure is reported through the error message, not as
// a cancellation.
TEST (InsertModeRenderLoopTest, NonFiniteOutputFailsUnlessRepaired)
{
    struct Case
    {
        std::int64_t length, nanFrame, cleanFrames;
    };
    const Case cases[] = {
        { 4096, 1500, 1024 }, // inside a block: the two clean blocks before it are written
        { 4096, 1535, 1024 }, // the last frame of a block
        { 4099, 4098, 4096 }, // the last frame of a three-frame final block
    };
    for (const auto& c : cases)
    {
        LoopFixture f (48000.0, 48000.0, 2, c.length, 0, c.nanFrame);
        const auto result = f.run();
        EXPECT_EQ (result.errorMessage, "Non-finite render output (2)") << c.nanFrame; // one frame, both channels
        EXPECT_FALSE (result.cancelled);
        EXPECT_EQ (result.totalOutputSamples, c.cleanFrames) << c.nanFrame;
        EXPECT_EQ (static_cast<std::int64_t> (f.frames.size()), c.cleanFrames) << c.nanFrame;
    }
    {
        LoopFixture f (48000.0, 48000.0, 2, 4096, 0, 1500);
        // With repair on, the same NaN no longer ends the render: all 4096 frames arrive and the
        // bad one is zero.
        f.config.nonFinitePolicy = NonFinitePolicy::RepairToZero;
        const auto result = f.run();
        EXPECT_TRUE (result.errorMessage.isEmpty());
        ASSERT_EQ (f.frames.size(), 4096u);
        EXPECT_EQ (f.frames[1500][0], 0.0f);
    }
}

TEST (InsertModeRenderLoopTest, SinkBlocksAreConvertedToTheFinalChannelCount)
{
    LoopFixture f (48000.0, 48000.0, 2, 2000);
    // The graph still runs with two channels; the reduction to one happens before the sink sees
    // the block.
    f.config.finalChannels = 1;
    const auto result = f.run();

    ASSERT_EQ (result.totalOutputSamples, 2000);
    ASSERT_EQ (f.frames.size(), 2000u);
    ASSERT_EQ (f.frames[0].size(), 1u);
    // Channel 1 is channel 0 negated, so the mono mix cancels.
    EXPECT_NEAR (f.frames[700][0], 0.0f, 1.0e-7f);
}

TEST (InsertModeRenderLoopTest, ResamplingGivesTheScaledLengthAndFollowsTheSource)
{
    LoopFixture f (96000.0, 44100.0, 1, 96000);
    const auto result = f.run();

    ASSERT_TRUE (result.errorMessage.isEmpty()) << result.errorMessage;
    EXPECT_EQ (result.totalOutputSamples, 44100);
    // The tolerance of 2.0e-4 equals twenty ramp steps, which leaves room for interpolation but
    // not for drift. Frame 22050, for example, sits at source frame 48000, whose value is 0.48001.
    ASSERT_EQ (f.frames.size(), 44100u);
    // A ramp stays a ramp: output frame k sits at source time k × 96000 / 44100.
    for (const int k : { 1000, 22050, 40000 })
        EXPECT_NEAR (f.frames[(size_t) k][0], RampReader::valueAt (0, (std::int64_t) std::llround (k * 96000.0 / 44100.0)), 2.0e-4f) << k;
}

TEST (InsertModeRenderLoopTest, CancellationAndValidationStopBeforeOrBetweenBlocks)
{
    {
        LoopFixture f (48000.0, 48000.0, 2, 48000);
        int polls = 0;
        // The fourth poll is the first to return true. Three delivered blocks therefore mean that
        // the loop polls once per block, before rendering it.
        f.config.shouldCancel = [&] { return ++polls > 3; };
        const auto result = f.run();
        EXPECT_TRUE (result.cancelled);
        EXPECT_TRUE (result.errorMessage.isEmpty());
        EXPECT_EQ (result.totalOutputSamples, 3 * 512);
    }

    struct Case
    {
        const char* expected;
        std::function<void (InsertModeRenderConfig&)> change;
    };
    // Each case spoils one field of a configuration that is otherwise valid, so the message can
    // come from that field alone.
    const Case cases[] = {
        { "Missing graph builder or node player", [] (auto& c) { c.graphBuilder = nullptr; } },
        { "Invalid sample rates", [] (auto& c) { c.outputSampleRate = 0.0; } },
        { "Invalid source channel count: 0", [] (auto& c) { c.sourceChannels = 0; } },
        { "Invalid block size or channel count", [] (auto& c) { c.graphChannels = 0; } },
    };
    for (const auto& c : cases)
    {
        LoopFixture f (48000.0, 48000.0, 2, 48000);
        c.change (f.config);
        const auto result = f.run();
        EXPECT_EQ (result.errorMessage, c.expected);
        EXPECT_EQ (result.totalOutputSamples, 0);
        EXPECT_FALSE (result.cancelled);
    }
}

TEST (InsertModeRenderLoopTest, SupportedRatesAreListedOrAny)
{
    struct ListedRates final : juce::AudioFormat
    {
        explicit ListedRates (juce::Array<int> r) : juce::AudioFormat ("Listed", ".x"), rates (std::move (r)) {}
        juce::Array<int> getPossibleSampleRates() override { return rates; }
        juce::Array<int> getPossibleBitDepths() override { return { 16 }; }
        bool canDoStereo() override { return true; }
        bool canDoMono() override { return true; }
        juce::AudioFormatReader* createReaderFor (juce::InputStream*, bool) override { return nullptr; }
        // Overriding this name hides the base class's other overloads, which the using-declaration
        // after it brings back.
        juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override { return nullptr; }
        using juce::AudioFormat::createWriterFor;
        juce::Array<int> rates;
    };
    // An empty list stands for no restriction on the rate and is described as such, not as an
    // empty text.
    ListedRates none ({});
    ListedRates two ({ 44100, 48000 });
    EXPECT_EQ (LumoraUtils::describeSupportedSampleRates (none), "(any)");
    EXPECT_EQ (LumoraUtils::describeSupportedSampleRates (two), "44100, 48000");
}
