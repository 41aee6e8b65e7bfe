#include <gtest/gtest.h>

#include "Support/ConvolutionReverbTestSupport.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_core/Models/LumoraNodes/LumoraProcessingCore.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedCoreFactory.h"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

// One bad input sample (NaN, an infinity, or a burst of subnormals) must not
// stay in any core's state: through the render entry every core type must give
// what it gives for the same signal with zeros in the bad samples' place, and
// nothing non-finite may come out (the output stage excepted, which hands the
// bad sample itself on to the render loop's policy).

using lumora::test::EmptyGraph;

namespace
{
constexpr double testRate = 48000.0;
constexpr int blockSize = 512;
constexpr int totalFrames = 48 * blockSize; // 0.51 s: longer than every memory the default settings leave to show
constexpr int badFrame = 9 * blockSize + 123;
constexpr int burstLength = 64;
constexpr float tolerance = 1.0e-5f; // -100 dB

enum class Bad
{
    nan,
    positiveInfinity,
    negativeInfinity,
    subnormalBurst
};

const char* nameOf (Bad bad)
{
    switch (bad)
    {
        case Bad::nan:              return "NaN";
        case Bad::positiveInfinity: return "+Inf";
        case Bad::negativeInfinity: return "-Inf";
        case Bad::subnormalBurst:   return "subnormal burst";
    }

    return "?";
}

struct CoreCase
{
    const char* type;
    std::vector<std::pair<const char*, float>> parameters;
    std::function<void (LumoraProcessingCore&)> setUp = {};
    /** The output stage hands bad samples on to the render loop's non-finite
        policy: they may come out where they went in, and nowhere else. */
    bool passesBadSamplesOn = false;
};

/** Connects a convolution node holding a 0.1 s decaying-noise response, with
    both cut filters in play. */
void connectConvolutionNodeWithResponse (LumoraProcessingCore& core)
{
    auto node = std::make_shared<lumora::test::ConvolutionNode> ((unsigned int) core.getNodeId());
    lumora::test::loadBytesSynchronously (*node, lumora::test::encodeWav (lumora::test::decayingNoise (2, 4800), testRate, 32));
    core.onConnectedToUnifiedNode (node);
    core.setParameterImpl ("lowCutFreq", 200.0f);
    core.setParameterImpl ("highCutFreq", 8000.0f);
}

/** Every type name the factory makes a core for, once per core class; the delay
    also with the settings that kept a NaN forever (with and without feedback),
    the convolution reverb also with a response. */
const std::vector<CoreCase>& coreCases()
{
    static const std::vector<CoreCase> cases = {
        { "ParametricEQ", {} },        { "TiltEQ", {} },
        { "Gain", {} },                { "Filter", {} },
        { "Delay", {} },               { "Delay", { { "delayTime", 0.1f }, { "feedback", 0.5f } } },
        { "Delay", { { "delayTime", 0.1f }, { "feedback", 0.0f } } },
        { "Compressor", {} },          { "Limiter", {} },
        { "Gate", {} },                { "Expander", {} },
        { "Normalization", {} },       { "AlgorithmicReverb", {} },
        { "ConvolutionReverb", {} },
        { "ConvolutionReverb", {}, connectConvolutionNodeWithResponse },
        { "PitchShift", {} },
        { "Distortion", {} },          { "ChannelSplitter", {} },
        { "BandSplitter", {} },        { "ChannelConverter", {} },
        { "Panner", {} },              { "LevelMeterTap", {} },
        { "SpectrumTap", {} },         { "VectorScopeTap", {} },
        { "WaveformScopeTap", {} },    { "PhaseCorrelationTap", {} },
        { "Output", {}, {}, true },
        { "Output", { { "limiterEnable", 1.0f } }, {}, true },
        { "ExternalPlugin", {} },
    };
    return cases;
}

/** A 1 kHz tone at -6 dBFS, the right channel a quarter turn later. */
juce::AudioBuffer<float> tone (int channels)
{
    juce::AudioBuffer<float> buffer (channels, totalFrames);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < totalFrames; ++i)
            buffer.setSample (ch, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / testRate + 0.5 * ch));

    return buffer;
}

/** Writes the bad samples into channel 0 (or, with `value` given, that value in
    their place). */
void mark (juce::AudioBuffer<float>& buffer, Bad bad, const float* value = nullptr)
{
    if (bad == Bad::subnormalBurst)
    {
        for (int i = 0; i < burstLength; ++i)
            buffer.setSample (0, badFrame + i, value != nullptr ? *value : ((i & 1) != 0 ? -1.0e-39f : 3.0e-42f));

        return;
    }

    const float bad0 = bad == Bad::nan                ? std::numeric_limits<float>::quiet_NaN()
                       : bad == Bad::positiveInfinity ? std::numeric_limits<float>::infinity()
                                                      : -std::numeric_limits<float>::infinity();
    buffer.setSample (0, badFrame, value != nullptr ? *value : bad0);
}

/** Runs the signal through a fresh core of the case's type in 512-frame blocks
    through the entry the graph uses and returns what came out. */
juce::AudioBuffer<float> render (LumoraNodeGraph& graph, const CoreCase& c, juce::AudioBuffer<float> input)
{
    static NodeID nextId = 100;
    const auto core = lumora::unified::getOrCreateCoreForType (graph.getNodeRegistry(), c.type, ++nextId);

    if (core == nullptr)
    {
        ADD_FAILURE() << "no core for " << c.type;
        return input;
    }

    if (c.setUp)
        c.setUp (*core);

    for (const auto& [id, value] : c.parameters)
        core->setParameterImpl (id, value);

    const int channels = input.getNumChannels();
    core->setResolvedInputChannelCount (channels);
    core->prepareProcessing (testRate, blockSize, channels);

    juce::AudioBuffer<float> output (channels, totalFrames);
    output.clear();

    for (int start = 0; start < totalFrames; start += blockSize)
    {
        const auto in = lumora::graph::subView (lumora::graph::AudioView (input), (size_t) start, (size_t) blockSize);
        const auto out = lumora::graph::subView (lumora::graph::AudioView (output), (size_t) start, (size_t) blockSize);

        if (core->isChannelTransformCore())
        {
            core->processChannelTransform (lumora::graph::ConstAudioView (in), out);
        }
        else
        {
            core->processBuffer (in);
            out.copyFrom (in);
        }
    }

    return output;
}
} // namespace

TEST (NonFiniteInputTests, EveryCoreTreatsABadSampleAsSilenceAndKeepsNoTraceOfIt)
{
    EmptyGraph graph;

    for (const auto& c : coreCases())
    {
        for (const int channels : { 1, 2 })
        {
            for (const auto bad : { Bad::nan, Bad::positiveInfinity, Bad::negativeInfinity, Bad::subnormalBurst })
            {
                SCOPED_TRACE (testing::Message() << c.type << (c.parameters.empty() && ! c.setUp ? "" : " (set)") << ", "
                                                 << channels << " ch, " << nameOf (bad));
                auto damaged = tone (channels);
                mark (damaged, bad);
                auto cleaned = tone (channels);
                const float zero = 0.0f;
                mark (cleaned, bad, &zero);

                const auto got = render (*graph, c, std::move (damaged));
                const auto expected = render (*graph, c, std::move (cleaned));

                int nonFinite = 0;
                int firstDifference = -1;
                float largestDifference = 0.0f;

                for (int ch = 0; ch < channels; ++ch)
                {
                    for (int i = 0; i < totalFrames; ++i)
                    {
                        const float g = got.getSample (ch, i);

                        if (! std::isfinite (g))
                        {
                            const bool handedOn = c.passesBadSamplesOn && ch == 0 && i == badFrame && bad != Bad::subnormalBurst;
                            nonFinite += handedOn ? 0 : 1;
                            continue;
                        }

                        const float difference = std::abs (g - expected.getSample (ch, i));

                        if (difference > tolerance && firstDifference < 0)
                            firstDifference = i;

                        largestDifference = std::max (largestDifference, difference);
                    }
                }

                EXPECT_EQ (nonFinite, 0);
                EXPECT_LE (largestDifference, tolerance) << "first at frame " << firstDifference;
            }
        }
    }
}
