/*
 * Checks the audio that the summing and channel mixer adapters produce from sources whose samples
 * are known in advance. A test sets up a node, wraps it and its sources in an adapter and hands
 * both to run, which processes the sources before the adapter and returns the last block. Inputs
 * are a constant 0.5 or a lone impulse, so gain, pan and alignment can be read from single
 * samples. The warning test drives its blocks by hand, because it needs a source that stays
 * unprocessed.
 */
#include <gtest/gtest.h>

#include "Support/LoggingTestHelpers.h"
#include "Support/PatternSourceNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"
#include "lumora_core/Models/LumoraNodes/LumoraSummingNode.h"
#include "lumora_core/Models/UnifiedGraph/UnifiedGraphAdapters.h"

#include <cmath>

using namespace lumora::unified;
using lumora::test::PatternSourceNode;
using lumora::test::prepareAlone;
using lumora::test::runBlock;

namespace
{
constexpr int block = 256;
constexpr double rate = 48000.0;

PatternSourceNode::Pattern constant (float value)
{
    return [value] (int, int64_t) { return value; };
}

/** Prepares the sources and the adapter, then runs `blocks` blocks; the adapter's
    last block is returned by value. */
juce::AudioBuffer<float> run (std::vector<PatternSourceNode*> sources, lumora::graph::Node& adapter, int blocks = 1)
{
    for (auto* s : sources)
        prepareAlone (*s, block, rate);

    prepareAlone (adapter, block, rate);

    for (int b = 0; b < blocks; ++b)
    {
        // Sources go first in every block because the adapter reads their finished output. Both
        // get the same start frame: with four blocks of 256 the last one starts at 768.
        for (auto* s : sources)
            runBlock (*s, block, (int64_t) b * block);

        runBlock (adapter, block, (int64_t) b * block);
    }

    const auto out = adapter.getProcessedOutput().audio;
    // The processed output is a view of the adapter's buffer, so the samples are copied out to
    // stay valid after the adapter is gone.
    juce::AudioBuffer<float> copy ((int) out.getNumChannels(), (int) out.getNumSamples());

    for (size_t ch = 0; ch < out.getNumChannels(); ++ch)
        copy.copyFrom ((int) ch, 0, out.getChannelPointer (ch), (int) out.getNumSamples());

    return copy;
}
} // namespace

//==============================================================================
TEST (SummingDSPAdapterTest, MuteSoloAndAutoGainDecideWhatIsHeard)
{
    // muted and soloed are input indices, with -1 for none. Both inputs carry 0.5, so the plain
    // sum is 1.0, auto-gain makes it about 0.7071, and losing one input leaves 0.5. In the last
    // case input 0 is both muted and soloed: its solo wins over its mute, and input 1 drops out
    // for lack of a solo.
    struct Case { const char* name; bool autoGain; int muted; int soloed; float expected; };
    const std::vector<Case> cases {
        { "two equal inputs add",              false, -1, -1, 1.0f },
        { "auto-gain scales two by 1/sqrt 2",  true,  -1, -1, 1.0f / std::sqrt (2.0f) },
        { "a muted input is silent",           false,  1, -1, 0.5f },
        { "a soloed muted input plays alone",  false,  0,  0, 0.5f },
    };

    for (const auto& c : cases)
    {
        auto node = std::make_shared<LumoraNodes::LumoraSummingNode> (5);
        node->prepareProcessing (rate, block);
        node->setInputPan (0, 0.0f);
        node->setInputPan (1, 0.0f);

        if (c.autoGain)
            node->getParameterAdapter()->setParameterValue ("autoGain", 1.0f);
        if (c.muted >= 0)
            node->setInputMute (c.muted, true);
        if (c.soloed >= 0)
            node->setInputSolo (c.soloed, true);

        node->updateParametersFromCache();
        PatternSourceNode a (1, constant (0.5f)), b (1, constant (0.5f));
        SummingDSPAdapter adapter ({ &a, &b }, node);
        const auto out = run ({ &a, &b }, adapter, 4);

        // Only the last frame of the fourth block, frame 1023, is compared, so a gain still
        // settling at the start would not disturb the result.
        EXPECT_NEAR (out.getSample (0, block - 1), c.expected, 1.0e-4f) << c.name;
    }
}

TEST (SummingDSPAdapterTest, HardPanKeepsOneSideAndMonoInputsReportOneChannel)
{
    auto node = std::make_shared<LumoraNodes::LumoraSummingNode> (5);
    node->prepareProcessing (rate, block);
    node->setInputPan (0, -100.0f);
    node->updateParametersFromCache();

    PatternSourceNode mono (1, constant (0.5f));
    EXPECT_EQ (SummingDSPAdapter ({ &mono }, node).getNodeProperties().numberOfChannels, 1);

    PatternSourceNode stereo (2, constant (0.5f));
    SummingDSPAdapter adapter ({ &stereo }, node);
    const auto out = run ({ &stereo }, adapter, 4);

    EXPECT_NEAR (out.getSample (0, block - 1), 0.5f, 1.0e-4f);
    EXPECT_NEAR (out.getSample (1, block - 1), 0.0f, 1.0e-4f);
}

TEST (SummingDSPAdapterTest, InputsWithDifferentLatenciesComeOutAligned)
{
    auto node = std::make_shared<LumoraNodes::LumoraSummingNode> (5);
    node->prepareProcessing (rate, block);
    node->setInputPan (0, 0.0f);
    node->setInputPan (1, 0.0f);
    node->updateParametersFromCache();

    // Each source carries an impulse at the frame its latency puts it: the late
    // one (64) at 64 + 10, the early one (0) at 10. Aligned, both land at 74.
    auto impulseAt = [] (int64_t at) { return [at] (int, int64_t i) { return i == at ? 1.0f : 0.0f; }; };
    PatternSourceNode early (1, impulseAt (10), 0), late (1, impulseAt (74), 64);
    SummingDSPAdapter adapter ({ &early, &late }, node);

    // The adapter reports the largest input latency, max (0, 64) = 64, and delays the early input
    // by the difference.
    EXPECT_EQ (adapter.getNodeProperties().latencyNumSamples, 64);
    // One block only: run returns the last block, and both impulses lie within the first 256
    // frames, so a second block would show silence.
    const auto out = run ({ &early, &late }, adapter, 1);

    EXPECT_NEAR (out.getSample (0, 74), 2.0f, 1.0e-5f);
    EXPECT_NEAR (out.getSample (0, 10), 0.0f, 1.0e-5f);
}

//==============================================================================
TEST (ChannelMixerDSPAdapterTest, PinGainsScaleTheirContributions)
{
    // Each pin gets its own 0.5 source, so the second case gives 0.5 * 1 + 0.5 * 0.5 = 0.75. The
    // 1.5 in its name is the summed gain, not the sample value.
    struct Case { const char* name; std::vector<std::pair<int, float>> pinsDb; bool bypassed; float expected; };
    const std::vector<Case> cases {
        { "a pin at +6 dB (gain 2) doubles",   { { 0, 20.0f * std::log10 (2.0f) } },                         false, 1.0f },
        { "0 dB and -6 dB give 1.5",          { { 0, 0.0f }, { 5, 20.0f * std::log10 (0.5f) } },             false, 0.75f },
        { "a pin at gain 0 is silent",         { { 7, -100.0f } },                                              false, 0.0f },
        { "bypass passes every pin at unity",  { { 0, 20.0f * std::log10 (2.0f) }, { 7, -100.0f } },           true,  1.0f },
    };

    for (const auto& c : cases)
    {
        auto mixer = std::make_shared<LumoraNodes::LumoraChannelMixerNode> (3);
        mixer->prepareProcessing (rate, block);

        // unique_ptr keeps each source at a fixed address while the vector grows. raw and pins
        // hold plain pointers to these sources, so the vector has to outlive the adapter below.
        std::vector<std::unique_ptr<PatternSourceNode>> sources;
        std::vector<PatternSourceNode*> raw;
        std::vector<ChannelMixerDSPAdapter::PinnedInput> pins;

        for (const auto& [pin, db] : c.pinsDb)
        {
            mixer->setInputGain (pin, db);
            sources.push_back (std::make_unique<PatternSourceNode> (1, constant (0.5f)));
            raw.push_back (sources.back().get());
            pins.push_back ({ pin, { sources.back().get() } });
        }

        if (c.bypassed)
            mixer->setBypass (true);

        ChannelMixerDSPAdapter adapter (pins, mixer);
        EXPECT_EQ (adapter.getNodeProperties().numberOfChannels, 2) << "at least stereo";
        const auto out = run (raw, adapter, 6);

        EXPECT_NEAR (out.getSample (0, block - 1), c.expected, 1.0e-4f) << c.name;
        EXPECT_NEAR (out.getSample (1, block - 1), c.expected, 1.0e-4f) << c.name << ": mono reaches both channels";
    }
}

TEST (ChannelMixerDSPAdapterTest, AnUnprocessedSourceWarnsOncePerPinUntilThePreparation)
{
    lumora::test::CapturingLogger logger;
    lumora::test::ScopedCurrentLogger installed (&logger);

    auto mixer = std::make_shared<LumoraNodes::LumoraChannelMixerNode> (3);
    mixer->prepareProcessing (rate, block);
    PatternSourceNode source (1, constant (0.5f));
    ChannelMixerDSPAdapter adapter ({ { 3, { &source } } }, mixer);

    prepareAlone (source, block, rate);
    prepareAlone (adapter, block, rate);

    auto countWarnings = [&logger]
    {
        // Counts over everything logged so far, so the total grows from 1 to 2 across the test.
        // Tag, text with pin number and level must all stand in the same line, which ties the test
        // to the wording of the message.
        int n = 0;
        for (const auto& line : logger.getLines())
            if (line.contains ("[ChannelMixerDSPAdapter]") && line.contains ("ChannelMixer skipped unprocessed input on pin 3")
                && line.contains ("WARN"))
                ++n;
        return n;
    };

    for (int b = 0; b < 3; ++b)
    {
        // The source is made ready for a new block but never run, so the adapter finds its output
        // unprocessed in all three blocks and still warns only once for pin 3.
        source.prepareForNextBlock();
        runBlock (adapter, block);
    }

    EXPECT_EQ (countWarnings(), 1);
    EXPECT_FALSE (adapter.isReadyToProcess());

    prepareAlone (adapter, block, rate);
    runBlock (adapter, block);
    EXPECT_EQ (countWarnings(), 2) << "a new preparation may warn again";
}
