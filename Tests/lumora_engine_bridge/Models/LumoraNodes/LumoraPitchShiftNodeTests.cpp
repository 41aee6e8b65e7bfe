/*
 * Drives the pitch shift node by three routes: straight calls to processAudioBuffer, the graph
 * entry behind an upstream source, and the processing core. Results are judged by peak, by
 * frequency or sample by sample. Each render walks its signal in whole blocks of 512 samples, so
 * test lengths are multiples of the block. Expected positions are counted from the 8192 samples of
 * latency: silence comes first, then the shifted or dry signal.
 */
#include <gtest/gtest.h>

#include "Support/DspTestSignals.h"
#include "Support/PreparedGraphSource.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraPitchShiftProcessingCore.h"
#include "lumora_core/Models/NodeFactories.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_engine_bridge/Models/BridgeNodeMakers.h"
#include "lumora_engine_bridge/Models/LumoraNodes/LumoraPitchShiftNode.h"

#include <cmath>
#include <limits>
#include <memory>

using LumoraNodes::LumoraPitchShiftNode;
using lumora::test::randomBlock;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;
// Equals 16 blocks of 512, so the silent lead ends on a block boundary and a length of latency
// plus n blocks leaves no partial block.
constexpr int latency = 8192;

juce::AudioBuffer<float> sine (int channels, int length, double frequency)
{
    juce::AudioBuffer<float> buffer (channels, length);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            buffer.setSample (ch, i, (float) (0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / testRate)));

    return buffer;
}

/** The frequency of a channel from its rising zero crossings from `from` on. */
double measureFrequency (const juce::AudioBuffer<float>& buffer, int channel, int from)
{
    const float* x = buffer.getReadPointer (channel);
    double first = -1.0, last = -1.0;
    int crossings = 0;

    for (int i = from + 1; i < buffer.getNumSamples(); ++i)
    {
        // The left sample must be strictly negative, so a run of zeros, such as the latency's
        // silence, gives no crossing and a sample of exactly zero is counted once.
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
        {
            // Places the crossing between the two samples by linear interpolation: values -0.1 and
            // 0.3 give i - 1 + 0.25. The divisor cannot be zero, since the left value is below the
            // right one.
            const double t = (double) (i - 1) + x[i - 1] / (double) (x[i - 1] - x[i]);

            if (first < 0.0)
                first = t;

            last = t;
            ++crossings;
        }
    }

    // n crossings enclose n - 1 periods: 441 crossings spread over 48000 samples give 440 Hz. With
    // fewer than two there is no period to measure and the result is 0.
    return crossings > 1 ? (crossings - 1) * testRate / (last - first) : 0.0;
}

/** The input through processAudioBuffer in blocks of testBlock samples. */
juce::AudioBuffer<float> renderWet (LumoraPitchShiftNode& node, const juce::AudioBuffer<float>& input)
{
    juce::AudioBuffer<float> output (input);

    for (int start = 0; start + testBlock <= output.getNumSamples(); start += testBlock)
    {
        float* channels[16] {};

        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            channels[ch] = output.getWritePointer (ch, start);

        juce::AudioBuffer<float> block (channels, output.getNumChannels(), testBlock);
        node.processAudioBuffer (block);
    }

    return output;
}

/** An upstream graph node that plays a signal block by block. */
class StreamSource : public lumora::graph::Node
{
public:
    explicit StreamSource (const juce::AudioBuffer<float>& content) : signal (content) {}

    lumora::graph::NodeProperties getNodeProperties() override { return { true, false, signal.getNumChannels(), 0, 77 }; }

    // Reads on from position with no check against the end of the signal, so the caller may not
    // ask for more samples than the signal holds; the loop in renderThroughGraphEntry stops before
    // that.
    void process (ProcessContext& context) override
    {
        auto& audio = context.buffers.audio;

        for (size_t ch = 0; ch < audio.getNumChannels(); ++ch)
            for (size_t i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample ((int) ch, (int) i, signal.getSample ((int) ch, position + (int) i));

        position += (int) audio.getNumSamples();
    }

    using lumora::graph::Node::process;

    juce::AudioBuffer<float> signal;
    int position = 0;
};

/** The input through the node's graph entry, fed by an upstream node. */
juce::AudioBuffer<float> renderThroughGraphEntry (LumoraPitchShiftNode& node, const juce::AudioBuffer<float>& input)
{
    lumora::test::PreparedGraphSource<StreamSource> upstream (testBlock, input);
    node.setResolvedInputs ({ &upstream.source }, 1);

    juce::AudioBuffer<float> output (input.getNumChannels(), input.getNumSamples());
    lumora::graph::MidiMessageArray midi;

    for (int start = 0; start + testBlock <= input.getNumSamples(); start += testBlock)
    {
        // The upstream block has to be rendered before the node runs, because the node takes its
        // input from that source for the same block.
        upstream.processBlock (testBlock);
        float* channels[16] {};

        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            channels[ch] = output.getWritePointer (ch, start);

        lumora::graph::AudioView view (channels, (size_t) output.getNumChannels(), 0, testBlock);
        lumora::graph::Node::ProcessContext context { testBlock, { start, start + testBlock }, { view, midi } };
        node.process (context);
    }

    // The upstream source is a local of this function, so the node's input list is emptied before
    // that pointer would dangle.
    node.setResolvedInputs ({}, 2);
    return output;
}

float peakFrom (const juce::AudioBuffer<float>& buffer, int from, int to)
{
    float peak = 0.0f;

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = from; i < to; ++i)
            peak = juce::jmax (peak, std::abs (buffer.getSample (ch, i)));

    return peak;
}
} // namespace

TEST (LumoraPitchShiftNodeTests, PreparationSizesItsBuffersAndReportsTheStretchersLatency)
{
    LumoraPitchShiftNode node (5);
    EXPECT_EQ (node.getLatencySamples(), 0) << "no processor before preparation";
    EXPECT_EQ (node.getDescription(), "Real-time pitch shifting with formant preservation using Tracktion's TimeStretcher");
    EXPECT_EQ (node.getNodeTypeName(), "Pitch Shift");
    EXPECT_EQ (node.getMaximumSupportedChannels(), 15);
    EXPECT_TRUE (node.usesEqualPowerCrossfade());
    EXPECT_TRUE (node.delayCompensatesFastPathDry());

    node.prepareForManualUse (testRate, testBlock);
    ASSERT_TRUE (node.isProcessingPrepared());
    EXPECT_EQ (node.getLatencySamples(), latency);
    EXPECT_EQ (node.getNodeProperties().latencyNumSamples, latency);
    // Work and dry buffers hold four blocks, 4 * 512 = 2048 samples. The channel counts are
    // separate figures: 15 supported, 8 allocated in the work buffer, 2 in the processor.
    EXPECT_EQ (node.getWorkBuffer().getNumSamples(), 4 * testBlock);
    EXPECT_EQ (node.getWorkBuffer().getNumChannels(), 8);
    EXPECT_EQ (node.getDryBuffer().getNumSamples(), 4 * testBlock);

    const auto* processor = node.getPitchProcessor();
    ASSERT_NE (processor, nullptr);
    EXPECT_EQ (processor->getInputFifoSize(), latency + 2048);
    EXPECT_EQ (processor->getOutputFifoSize(), latency + 2048);
    EXPECT_EQ (processor->getNumChannels(), 2);
}

TEST (LumoraPitchShiftNodeTests, WetOutputIsSilentForTheLatencyThenTransposed)
{
    struct Case
    {
        float semitones;
        float cents;
        double expectedHz;
    };

    // Semitones and cents add up: -3 st and 50 cents make -2.5 semitones, which is 440 * 2^(-2.5 /
    // 12), about 380.8 Hz.
    const Case cases[] = {
        { 12.0f, 0.0f, 880.0 },
        { -12.0f, 0.0f, 220.0 },
        { -3.0f, 50.0f, 440.0 * std::pow (2.0, -2.5 / 12.0) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.semitones << " st " << c.cents << " cents");
        LumoraPitchShiftNode node (5);
        node.setParameterValue ("pitchShift", c.semitones);
        node.setParameterValue ("fineTune", c.cents);
        node.prepareForManualUse (testRate, testBlock);

        const auto output = renderWet (node, sine (2, latency + 48 * testBlock, 440.0));

        EXPECT_EQ (peakFrom (output, 0, latency), 0.0f) << "the first latency worth is silence";
        // Another 4096 samples are skipped so the start of the shifted signal stays out of the
        // figures; 20480 samples remain, about 93 periods at 220 Hz.
        EXPECT_GT (peakFrom (output, latency + 4096, output.getNumSamples()), 0.2f);

        // One percent is tight enough to notice a lost fineTune: -3 semitones alone would give
        // about 370 Hz, some 11 Hz off where 3.8 Hz is allowed.
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (measureFrequency (output, ch, latency + 4096), c.expectedHz, 0.01 * c.expectedHz) << ch;
    }
}

TEST (LumoraPitchShiftNodeTests, DryPathsOfTheGraphEntryAreDelayedByTheLatency)
{
    struct Case
    {
        const char* name;
        float mix;
        bool bypassed;
    };

    // Each case has one reason to be dry: the first has no wet share, while the second is fully
    // wet in its mix, so bypass alone must select the dry path.
    const Case cases[] = { { "mix 0", 0.0f, false }, { "bypassed", 1.0f, true } };
    const auto input = randomBlock (2, latency + 8 * testBlock, 0.5f, 21);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LumoraPitchShiftNode node (5);
        node.setParameterValue ("pitchShift", 7.0f);
        node.setParameterValue ("mix", c.mix);
        node.setBypass (c.bypassed);
        node.prepareForManualUse (testRate, testBlock);

        const auto output = renderThroughGraphEntry (node, input);

        // The dry path is a pure delay, so samples must match exactly: output 8192 equals input 0,
        // and the last one, 12287, equals input 4095. The pitch of 7 semitones must leave no
        // trace.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < output.getNumSamples(); ++i)
                ASSERT_EQ (output.getSample (ch, i), i < latency ? 0.0f : input.getSample (ch, i - latency)) << ch << " " << i;
    }
}

TEST (LumoraPitchShiftNodeTests, ANonFiniteSampleHandedStraightInRestartsTheStretcher)
{
    LumoraPitchShiftNode node (5);
    node.prepareForManualUse (testRate, testBlock);

    auto input = sine (2, latency + 40 * testBlock, 440.0);
    // 8192 + 4096 = 12288 is a multiple of 512, so the bad sample opens a block: the signal before
    // it belongs to blocks already rendered, and the silence can be counted from nanAt itself.
    const int nanAt = latency + 8 * testBlock;
    input.setSample (0, nanAt, std::numeric_limits<float>::quiet_NaN());
    const auto output = renderWet (node, input);

    EXPECT_GT (peakFrom (output, nanAt - testBlock, nanAt), 0.2f) << "signal before the restart";
    // Only channel 0 gets the bad sample, but the peak runs over both channels, so the restart has
    // to silence both.
    EXPECT_EQ (peakFrom (output, nanAt, nanAt + latency), 0.0f) << "a latency worth of silence after it";
    EXPECT_GT (peakFrom (output, nanAt + latency + 2048, output.getNumSamples()), 0.2f) << "and signal again";
}

TEST (LumoraPitchShiftNodeTests, TheBridgeInstallsTheNodeIntoTheFactory)
{
    auto& factory = lumora::BridgeNodeFactory::getShared();
    lumora::bridge::installNodeMakers();

    const auto node = factory.createPitchShiftNode (42);
    ASSERT_NE (node, nullptr);
    EXPECT_EQ (node->getNodeId(), 42u);
    EXPECT_NE (dynamic_cast<LumoraPitchShiftNode*> (node.get()), nullptr);
    EXPECT_NE (dynamic_cast<lumora::IPitchShiftProcessingNode*> (node.get()), nullptr);

    // A graph makes its "PitchShift" nodes through the same factory.
    LumoraNodeGraph graph (lumora::sharedNullUndoHost(), nullptr);
    const auto id = graph.addNode ("PitchShift", "Pitch");
    ASSERT_NE (id, 0u);
    auto* made = dynamic_cast<LumoraPitchShiftNode*> (graph.getNode (id));
    ASSERT_NE (made, nullptr);
    EXPECT_EQ (made->getNodeId(), id);
}

TEST (LumoraPitchShiftNodeTests, TheProcessingCoreDrivesTheNodeThroughItsInterface)
{
    auto node = std::make_shared<LumoraPitchShiftNode> (5);
    LumoraPitchShiftProcessingCore core (5);
    core.onConnectedToUnifiedNode (node);
    core.setResolvedInputChannelCount (2);
    ASSERT_TRUE (core.prepareProcessing (testRate, testBlock));

    EXPECT_EQ (core.getLatencySamples(), latency);
    EXPECT_EQ (node->getActiveChannelCount(), 2);

    // Values given to the core arrive in the node's own parameters, and 1.5 is limited to 1.0 on
    // the way.
    core.setParameterImpl ("mix", 1.5f);
    EXPECT_EQ (node->getRawParameterValue ("mix")->load(), 1.0f);
    core.setParameterImpl ("pitchShift", 12.0f);
    EXPECT_EQ (node->getRawParameterValue ("pitchShift")->load(), 12.0f);

    auto signal = sine (2, latency + 40 * testBlock, 440.0);

    for (int start = 0; start + testBlock <= signal.getNumSamples(); start += testBlock)
    {
        float* channels[2] { signal.getWritePointer (0, start), signal.getWritePointer (1, start) };
        core.processBuffer (lumora::graph::AudioView (channels, 2, 0, testBlock));
    }

    EXPECT_EQ (peakFrom (signal, 0, latency), 0.0f);
    EXPECT_NEAR (measureFrequency (signal, 0, latency + 4096), 880.0, 8.8);
}
