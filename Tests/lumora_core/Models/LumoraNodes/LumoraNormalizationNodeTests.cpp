/*
 * Checks a gain node that turns a normalization type, a target level and a source measurement into
 * one gain, and then applies that gain to audio blocks. Setting the settings or the measurement
 * leaves a recompute pending; updateGainCalculation, the next processed block or a new preparation
 * carries it out. A change during playback glides to the new gain, while preparation puts the
 * smoothers straight on it, so several tests prepare first to get exact levels from the first
 * sample. Other tests follow the same settings through parameters, custom data, saved state and
 * parameter text, and check that the audio path does not allocate.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/LevelNodeTestSignals.h"
#include "lumora_core/Models/LumoraNodes/LumoraNormalizationNode.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using LumoraNodes::LumoraNormalizationNode;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroParamClass;
using LumoraNodes::MacroSafety;
using lumora::test::bitEqual;
using lumora::test::fillLevelTestSignal;
using lumora::test::levelSourceSample;
using LumoraNodes::NormalizationSettings;

namespace
{
// At this rate the 2400-sample glide lasts 50 ms. With blocks of 512 it ends inside the fifth
// block, 352 samples after that block starts at 2048, so the glide has to carry across block edges
// and stop in the middle of a block.
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;
constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();


// The defaults stand for a source that has not been measured: peak and RMS of zero give unity
// gain, but a LUFS of -23 is still used as a level. The braces fill the settings by position, so
// the order type, target, peak, RMS, LUFS must match the struct.
NormalizationSettings makeSettings (int type, float target, float peak = 0.0f, float rms = 0.0f, float lufs = -23.0f)
{
    return { type, target, peak, rms, lufs };
}

/** Runs the node's process on a block of the given width, pre-filled with the test signal. */
juce::AudioBuffer<float> runProcess (LumoraNormalizationNode& node, int channels)
{
    juce::AudioBuffer<float> out (channels, testBlock);
    fillLevelTestSignal (out);

    lumora::graph::MidiMessageArray midi;
    // The context refers to out through a view, and the node works in place, so out holds the
    // processed audio when it is returned. Both out and midi have to outlive the process call.
    lumora::graph::Node::ProcessContext context { testBlock, { 0, testBlock }, { lumora::graph::AudioView (out), midi } };
    node.process (context);
    return out;
}

/** A node whose smoothers sit on the gain of the settings, without a glide. */
struct SettledNode
{
    // The node's constructor already computes the gain of its settings; the preparation then
    // places the smoothers on it. Without that second step the first blocks could carry a glide
    // and exact sample comparisons would fail.
    explicit SettledNode (const NormalizationSettings& settings) : node (5, settings)
    {
        node.performCommonPreparation (testRate, testBlock);
    }

    LumoraNormalizationNode node;
};
} // namespace

TEST (LumoraNormalizationNodeTests, ADefaultNodeIsUnityAndWantsNoMeasurement)
{
    LumoraNormalizationNode node (2, NormalizationSettings {});
    auto* adapter = node.getParameterAdapter();

    EXPECT_EQ (adapter->getParameterValue ("normalizationType"), 0.0f);
    EXPECT_FLOAT_EQ (adapter->getParameterValue ("targetLoudness"), -14.0f);
    EXPECT_EQ (adapter->getParameterValue ("sourcePeak"), 0.0f);
    EXPECT_EQ (adapter->getParameterValue ("sourceRMS"), 0.0f);
    EXPECT_FLOAT_EQ (adapter->getParameterValue ("sourceLUFS"), -23.0f);
    // Type 0 means no normalization, so the gain is exactly 1 although the default target of -14
    // and source of -23 would give 9 dB in LUFS mode.
    EXPECT_EQ (node.getTargetGain(), 1.0f);
    EXPECT_FALSE (node.needsLoudnessData());
    EXPECT_FALSE (node.hasValidSourceLoudnessForRender());
    EXPECT_EQ (node.getRenderGenerationToken(), 0u);
    EXPECT_EQ (node.getNodeTypeName(), "Normalization");
    EXPECT_FALSE (node.hasMix());
    EXPECT_EQ (node.getDescription(), "Audio normalization with Peak, RMS, and LUFS modes");

    node.performCommonPreparation (testRate, testBlock);
    juce::AudioBuffer<float> buffer (2, testBlock);
    fillLevelTestSignal (buffer);
    // A deep copy taken before processing, because the node overwrites the buffer. The comparison
    // is bit for bit: unity gain may not alter even the last bit of a sample.
    const juce::AudioBuffer<float> original (buffer);
    node.processAudioBuffer (buffer);
    EXPECT_TRUE (bitEqual (buffer, original));

    // Choosing type 3, the LUFS mode, is enough to make the node ask for loudness data, since no
    // measurement has been given yet.
    node.setNormalizationSettings (makeSettings (3, -14.0f));
    EXPECT_TRUE (node.needsLoudnessData());
}

TEST (LumoraNormalizationNodeTests, GainFollowsTypeTargetAndMeasurement)
{
    struct Case
    {
        const char* name;
        NormalizationSettings settings;
        float expected;
    };

    // Peak and RMS divide the linear target by the measurement: -14 dB is 0.19953, and over 0.5
    // that gives 0.39905. LUFS works on the difference in dB: -24 minus -18 is -6 dB, or 0.50119.
    // A zero peak or a LUFS of -70 counts as silence and yields 1, whereas the default -23 counts
    // as a level: -14 minus -23 is 9 dB, or 2.81838.
    const Case cases[] = {
        { "peak -14 of 0.5", makeSettings (1, -14.0f, 0.5f), 0.39905247f },
        { "peak 0 of 0.5", makeSettings (1, 0.0f, 0.5f), 2.0f },
        { "peak of silence", makeSettings (1, -14.0f, 0.0f), 1.0f },
        { "RMS ignores the peak", makeSettings (2, -20.0f, 0.5f, 0.1f), 1.0f },
        { "RMS -6 of 0.25", makeSettings (2, -6.0f, 0.9f, 0.25f), 2.0047448f },
        { "LUFS -24 from -18", makeSettings (3, -24.0f, 0.5f, 0.1f, -18.0f), 0.50118723f },
        { "LUFS from -70", makeSettings (3, -24.0f, 0.5f, 0.1f, -70.0f), 1.0f },
        { "LUFS before a measurement", makeSettings (3, -14.0f), 2.8183829f },
        { "none", makeSettings (0, -60.0f, 0.5f, 0.1f, -18.0f), 1.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LumoraNormalizationNode node (1, NormalizationSettings {});
        // The setter only marks the gain as pending. The new value appears in getTargetGain after
        // updateGainCalculation, which also returns it, so both are compared.
        node.setNormalizationSettings (c.settings);
        EXPECT_TRUE (node.isGainRecomputePending());
        EXPECT_NEAR (node.updateGainCalculation(), c.expected, 1.0e-5f);
        EXPECT_NEAR (node.getTargetGain(), c.expected, 1.0e-5f);

        // The constructor computes the gain of its settings too.
        EXPECT_NEAR (LumoraNormalizationNode (1, c.settings).getTargetGain(), c.expected, 1.0e-5f);
    }
}

TEST (LumoraNormalizationNodeTests, GainIsLimitedAndNeverNonFinite)
{
    struct Case
    {
        int type;
        float target, peak, rms, lufs;
        float expected;
    };

    // The first two rows hit the limits of 0.001 and 1000: 1 / 0.0005 would be 2000, and -60 minus
    // 10 is -70 dB, about 0.0003. The others fall back to unity because the measurement in use is
    // NaN or negative, or because the type is not one of the known modes.
    const Case cases[] = {
        { 1, 0.0f, 0.0005f, 0.0f, -23.0f, 1000.0f },
        { 3, -60.0f, 0.0f, 0.0f, 10.0f, 0.001f },
        { 1, -14.0f, notANumber, 0.0f, -23.0f, 1.0f },
        { 2, -14.0f, 0.0f, notANumber, -23.0f, 1.0f },
        { 3, -14.0f, 0.0f, 0.0f, notANumber, 1.0f },
        { 2, -14.0f, 0.0f, -0.5f, -23.0f, 1.0f },
        { 7, -14.0f, 0.5f, 0.5f, -23.0f, 1.0f },
        { -1, -14.0f, 0.5f, 0.5f, -23.0f, 1.0f },
    };

    for (const auto& c : cases)
        EXPECT_EQ (LumoraNormalizationNode::computeGain (c.type, c.target, c.peak, c.rms, c.lufs), c.expected)
            << "type " << c.type << " peak " << c.peak << " rms " << c.rms << " lufs " << c.lufs;
}

TEST (LumoraNormalizationNodeTests, SetSourceLoudnessLimitsStoresAndCountsMeasurements)
{
    struct Case
    {
        float peak, rms, lufs;
        float storedPeak, storedRms, storedLufs;
        bool valid;
    };

    // Applied one after another to one node: validity follows the last call.
    const Case cases[] = {
        { 2.0f, -1.0f, 50.0f, 1.0f, 0.0f, 10.0f, true },
        { notANumber, 0.2f, -20.0f, 0.0f, 0.2f, -20.0f, false },
        { 0.5f, 0.25f, -18.0f, 0.5f, 0.25f, -18.0f, true },
        { 0.5f, notANumber, -18.0f, 0.5f, 0.0f, -18.0f, false },
        { 0.5f, 0.25f, infinity, 0.5f, 0.25f, -70.0f, false },
        { 0.3f, 0.1f, -200.0f, 0.3f, 0.1f, -100.0f, true },
    };

    LumoraNormalizationNode node (1, NormalizationSettings {});
    auto* adapter = node.getParameterAdapter();
    // Expected render token. It goes up by one for each setSourceLoudness call, including those
    // that leave the measurement invalid, so a render can tell that the loudness was set again.
    std::uint64_t token = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "measurement " << c.peak << ", " << c.rms << ", " << c.lufs);
        node.setSourceLoudness (c.peak, c.rms, c.lufs);
        ++token;

        EXPECT_NEAR (adapter->getParameterValue ("sourcePeak"), c.storedPeak, 1.0e-6f);
        EXPECT_NEAR (adapter->getParameterValue ("sourceRMS"), c.storedRms, 1.0e-6f);
        EXPECT_NEAR (adapter->getParameterValue ("sourceLUFS"), c.storedLufs, 1.0e-4f);

        const auto settings = node.getNormalizationSettings();
        EXPECT_NEAR (settings.sourcePeak, c.storedPeak, 1.0e-6f);
        EXPECT_NEAR (settings.sourceRMS, c.storedRms, 1.0e-6f);
        EXPECT_NEAR (settings.sourceLUFS, c.storedLufs, 1.0e-4f);
        // Compared without a tolerance: custom data has to hold the very float that the settings
        // return, while the parameters above may differ slightly through their own range
        // conversion.
        EXPECT_EQ ((double) node.getCustomData ("sourceLUFS"), (double) settings.sourceLUFS);

        EXPECT_EQ (node.hasValidSourceLoudnessForRender(), c.valid);
        EXPECT_EQ (node.getRenderGenerationToken(), token);
    }
}

TEST (LumoraNormalizationNodeTests, AGlideFromOneToTwoEndsAfterExactly2400Samples)
{
    // Peak type at 0 dB: unity while nothing is measured, gain 2 for a peak of 0.5.
    SettledNode fixture (makeSettings (1, 0.0f));
    auto& node = fixture.node;
    ASSERT_EQ (node.getTargetGain(), 1.0f);

    node.setSourceLoudness (0.5f, 0.1f, -20.0f);
    EXPECT_TRUE (node.isGainRecomputePending());

    // Six blocks are 3072 samples, enough to cover the glide and a settled stretch after it. The
    // constant 1.0 on the left makes each output sample equal to the gain at that moment; -0.25 on
    // the right shows that both channels get the same gain.
    const auto run = lumora::test::runConstantStereoBlocks (node, 6, testBlock, 1.0f, -0.25f);
    const auto& left = run.left;
    const auto& right = run.right;

    EXPECT_FALSE (node.isGainRecomputePending());
    EXPECT_EQ (node.getTargetGain(), 2.0f);
    // The first sample is already above the old gain, so the glide takes its first step before it
    // is applied. That is why it ends at index 2399, the 2400th sample.
    EXPECT_GT (left[0], 1.0f);

    // Stops before index 2399: up to there the gain must rise strictly and stay below 2, so an
    // early arrival or a flat step fails here.
    for (size_t i = 1; i < 2399; ++i)
    {
        ASSERT_GT (left[i], left[i - 1]) << "sample " << i;
        ASSERT_LT (left[i], 2.0f) << "sample " << i;
    }

    for (size_t i = 2399; i < left.size(); ++i)
    {
        ASSERT_EQ (left[i], 2.0f) << "sample " << i;
        ASSERT_EQ (right[i], -0.5f) << "sample " << i;
    }

    // Preparing again computes the requested gain and places every channel on it
    // without a glide.
    node.setSourceLoudness (0.25f, 0.1f, -20.0f);
    // Target 0 dB over a peak of 0.25 is a gain of 4, expected from the very first sample although
    // the previous gain was 2.
    node.performCommonPreparation (testRate, testBlock);
    juce::AudioBuffer<float> buffer (1, testBlock);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 1.0f, testBlock);
    node.processAudioBuffer (buffer);
    EXPECT_EQ (buffer.getSample (0, 0), 4.0f);
}

TEST (LumoraNormalizationNodeTests, TargetLoudnessReadsAndParsesDecibelText)
{
    LumoraNormalizationNode node (1, NormalizationSettings {});
    auto* parameter = node.getParameterAdapter()->valueTreeState.getParameter ("targetLoudness");
    ASSERT_NE (parameter, nullptr);

    const std::pair<float, const char*> shown[] = { { -14.0f, "-14.0 dB" }, { 0.0f, "0.0 dB" }, { -60.0f, "-60.0 dB" }, { -12.5f, "-12.5 dB" } };

    for (const auto& [value, text] : shown)
        EXPECT_EQ (parameter->getText (parameter->convertTo0to1 (value), 1024), juce::String (text)) << value;

    // Parsing takes the number and ignores the unit behind it, so text typed with dB or with LUFS
    // gives the same kind of value.
    EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getValueForText ("-12.5 dB")), -12.5f);
    EXPECT_FLOAT_EQ (parameter->convertFrom0to1 (parameter->getValueForText ("-3 LUFS")), -3.0f);
}

TEST (LumoraNormalizationNodeTests, OnlyTheTargetIsBindableAndTheMeasurementsAreBlocked)
{
    LumoraNormalizationNode node (1, NormalizationSettings {});
    const MacroParamClass blocked { MacroBindability::NotBindable, MacroSafety::Blocked };

    EXPECT_EQ (node.classifyParameter ("targetLoudness"), (MacroParamClass { MacroBindability::Bindable, MacroSafety::RenderOnly }));
    EXPECT_EQ (node.classifyParameter ("sourcePeak"), blocked);
    EXPECT_EQ (node.classifyParameter ("sourceRMS"), blocked);
    EXPECT_EQ (node.classifyParameter ("sourceLUFS"), blocked);
    EXPECT_EQ (node.classifyParameter ("normalizationType"), (MacroParamClass { MacroBindability::NotBindable, MacroSafety::RenderOnly }));
}

TEST (LumoraNormalizationNodeTests, CustomDataMirrorsTheSettingsAndKeepsOtherKeys)
{
    LumoraNormalizationNode node (1, makeSettings (1, -20.0f, 0.5f));
    // A key the node does not own. Writing new settings must update the node's own keys and leave
    // this one in place.
    node.setCustomData ("userNote", "kept");
    node.setNormalizationSettings (makeSettings (3, -23.0f, 0.4f, 0.2f, -16.0f));

    EXPECT_EQ (node.getCustomData ("userNote").toString(), "kept");
    EXPECT_EQ ((int) node.getCustomData ("schemaVersion"), 1);
    EXPECT_EQ (node.getCustomData ("category").toString(), "Analysis/Utility");
    EXPECT_EQ (node.getCustomData ("analysisKind").toString(), "Normalization");
    EXPECT_EQ ((int) node.getCustomData ("normalizationType"), 3);
    EXPECT_NEAR ((double) node.getCustomData ("targetLoudness"), -23.0, 1.0e-5);
    EXPECT_NEAR ((double) node.getCustomData ("sourcePeak"), 0.4, 1.0e-5);
    EXPECT_NEAR ((double) node.getCustomData ("sourceRMS"), 0.2, 1.0e-5);
    EXPECT_NEAR ((double) node.getCustomData ("sourceLUFS"), -16.0, 1.0e-5);
    EXPECT_TRUE ((bool) node.getCustomData ("supportsRealtime"));
    EXPECT_TRUE ((bool) node.getCustomData ("supportsOffline"));
    EXPECT_FALSE ((bool) node.getCustomData ("isBypassed"));

    // A saved state loads into another node and refreshes its settings and custom data.
    LumoraNormalizationNode other (1, NormalizationSettings {});
    ASSERT_TRUE (other.loadState (node.saveState()));
    EXPECT_EQ (other.getNormalizationSettings().type, 3);
    EXPECT_NEAR (other.getNormalizationSettings().sourceLUFS, -16.0f, 1.0e-5f);
    EXPECT_EQ ((int) other.getCustomData ("normalizationType"), 3);
    // Loading restores the settings but leaves the gain to be recomputed. Target -23 minus source
    // -16 is -7 dB, a gain of about 0.447.
    EXPECT_TRUE (other.isGainRecomputePending());
    EXPECT_NEAR (other.updateGainCalculation(), std::pow (10.0f, -7.0f / 20.0f), 1.0e-5f);
}

TEST (LumoraNormalizationNodeTests, ProcessNormalisesThirtyTwoChannelsAndPassesTheRest)
{
    SettledNode fixture (makeSettings (1, 0.0f, 0.5f));
    auto& node = fixture.node;
    ASSERT_EQ (node.getTargetGain(), 2.0f);

    // The node applies gain to at most 32 channels; indices 32 to 39 must come out untouched. The
    // gain of exactly 2 only changes the exponent of a float, so the products can be compared for
    // equality.
    const auto out = runProcess (node, 40);

    for (int ch = 0; ch < 40; ++ch)
        for (int s = 0; s < testBlock; ++s)
            ASSERT_EQ (out.getSample (ch, s), ch < 32 ? 2.0f * levelSourceSample (ch, s) : levelSourceSample (ch, s))
                << "channel " << ch << " sample " << s;

    // runProcess fills a new buffer, so the earlier gain is not in this input. Sample 7 already
    // matches the source, which shows that bypass does not fade out over the block.
    node.setBypass (true);
    const auto bypassed = runProcess (node, 4);

    for (int ch = 0; ch < 4; ++ch)
        ASSERT_EQ (bypassed.getSample (ch, 7), levelSourceSample (ch, 7)) << "channel " << ch;
}

TEST (LumoraNormalizationNodeTests, TheAudioPathAllocatesNothing)
{
    SettledNode fixture (makeSettings (1, -6.0f, 0.5f));
    auto& node = fixture.node;

    juce::AudioBuffer<float> wide (40, testBlock);
    juce::AudioBuffer<float> direct (32, testBlock);
    fillLevelTestSignal (wide);
    fillLevelTestSignal (direct);
    lumora::graph::MidiMessageArray midi;
    lumora::graph::Node::ProcessContext context { testBlock, { 0, testBlock }, { lumora::graph::AudioView (wide), midi } };

    // Each measurement asks for a recompute, which the next block makes.
    for (const float peak : { 0.25f, 0.8f })
    {
        node.setSourceLoudness (peak, 0.1f, -20.0f);
        ASSERT_TRUE (node.isGainRecomputePending());

        // Created after the measurement is set, so that only the audio calls are counted. The
        // first block includes the recompute, and the six rounds outlast the 2400-sample glide, so
        // both gliding and settled gain are covered. The buffers are not refilled, as their levels
        // do not matter here.
        lumora::test::ScopedAllocationCounter counter;

        for (int i = 0; i < 6; ++i)
        {
            node.process (context);
            node.processAudioBuffer (direct);
        }

        EXPECT_EQ (counter.getCount(), 0u) << peak;
        EXPECT_FALSE (node.isGainRecomputePending());
    }
}

TEST (LumoraNormalizationNodeTests, PeakModeBringsTheMeasuredPeakToEveryTarget)
{
    constexpr int length = 48000;
    constexpr int channels = 2;
    // One generator with a fixed seed runs through the whole loop. Each target gets different
    // material, yet a failing target fails again with the same samples on the next run.
    juce::Random random (20260);

    for (int target = -60; target <= 0; ++target)
    {
        SCOPED_TRACE (testing::Message() << "target " << target << " dB");

        // Random material below 0.5, with its peak somewhere after the first 50 ms.
        juce::AudioBuffer<float> material (channels, length);

        for (int ch = 0; ch < channels; ++ch)
            for (int s = 0; s < length; ++s)
                material.setSample (ch, s, (random.nextFloat() * 2.0f - 1.0f) * 0.5f);

        const int peakAt = 2400 + random.nextInt (length - 2400);
        // Between 0.55 and 0.95, above the 0.5 bound of the noise, so this one sample is the peak
        // whatever its channel or sign. It also keeps the gain inside its limits: even -60 dB over
        // 0.95 is about 0.00105, just above 0.001.
        const float peakValue = 0.55f + 0.4f * random.nextFloat();
        material.setSample (random.nextInt (channels), peakAt, random.nextBool() ? peakValue : -peakValue);

        const float measuredPeak = material.getMagnitude (0, length);

        // The order of a render: the measurement, the flush, the preparation.
        LumoraNormalizationNode node (1, makeSettings (1, (float) target));
        node.setSourceLoudness (measuredPeak, material.getRMSLevel (0, 0, length), -20.0f);
        node.flushPendingParameterChangesForRender();
        node.performCommonPreparation (testRate, testBlock);

        for (int start = 0; start < length; start += testBlock)
        {
            const int count = juce::jmin (testBlock, length - start);
            // Refers to the material's own memory and copies nothing, so the result can be
            // measured in the material afterwards. 48000 is not a multiple of 512; the last block
            // has 384 samples.
            juce::AudioBuffer<float> block (material.getArrayOfWritePointers(), channels, start, count);
            node.processAudioBuffer (block);
        }

        const float outputPeak = material.getMagnitude (0, length);
        // A silent output would be reported as the -200 dB floor below, so this check separates
        // lost audio from a wrong gain.
        ASSERT_GT (outputPeak, 0.0f);
        EXPECT_NEAR (juce::Decibels::gainToDecibels (outputPeak, -200.0f), (float) target, 0.01f);
    }
}

TEST (LumoraNormalizationNodeTests, QuietAndOddMeasurementsReachTheTargetAlsoAfterASaveAndReload)
{
    constexpr float target = -20.0f;

    // Level of a block at the measured level after the node, in dB.
    auto outputLevel = [] (LumoraNormalizationNode& node, float level)
    {
        node.flushPendingParameterChangesForRender();
        node.performCommonPreparation (testRate, testBlock);
        juce::AudioBuffer<float> block (2, testBlock);

        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), level, testBlock);

        node.processAudioBuffer (block);
        return juce::Decibels::gainToDecibels (block.getMagnitude (0, testBlock), -200.0f);
    };

    for (int type : { 1, 2 })
    {
        // The small levels are the ones a stepped parameter would spoil. An error of 0.0005 on
        // 0.0125 is already about 0.34 dB, far beyond the 0.01 dB allowed, and the gain for 0.0004
        // at -20 dB is 250.
        for (float level : { 0.0004f, 0.00316f, 0.0125f, 0.7f })
        {
            SCOPED_TRACE (testing::Message() << (type == 1 ? "peak " : "RMS ") << level);

            LumoraNormalizationNode node (1, makeSettings (type, target));
            node.setSourceLoudness (level, level, -30.0f);
            EXPECT_NEAR (outputLevel (node, level), target, 0.01f);

            // The parameters keep their step; the gain does not come from them.
            EXPECT_NEAR (node.getParameterAdapter()->getParameterValue (type == 1 ? "sourcePeak" : "sourceRMS"),
                         level, 0.00051f);

            const auto saved = node.saveState();
            LumoraNormalizationNode reloaded (2, NormalizationSettings {});
            ASSERT_TRUE (reloaded.loadState (saved));
            EXPECT_NEAR (outputLevel (reloaded, level), target, 0.01f) << "reloaded";

            // XML turns the values into text, so this path also shows that the exact measurement
            // survives being written and parsed, which the in-memory tree does not.
            const auto xml = saved.createXml();
            ASSERT_NE (xml, nullptr);
            LumoraNormalizationNode fromXml (3, NormalizationSettings {});
            ASSERT_TRUE (fromXml.loadState (juce::ValueTree::fromXml (*xml)));
            EXPECT_NEAR (outputLevel (fromXml, level), target, 0.01f) << "reloaded from XML";
        }
    }
}

TEST (LumoraNormalizationNodeTests, AMeasurementParameterSetToAnotherValueTakesOverFromTheKeptMeasurement)
{
    LumoraNormalizationNode node (1, makeSettings (1, 0.0f));
    // 0.0125 is kept exactly, giving a gain of 1 / 0.0125 = 80.
    node.setSourceLoudness (0.0125f, 0.01f, -30.0f);
    EXPECT_NEAR (node.updateGainCalculation(), 80.0f, 0.01f);

    // Writing a different value to the parameter replaces the kept peak: the gain becomes 1 / 0.25
    // = 4, and the settings report 0.25. Otherwise the older measurement would go on hiding edits
    // made through the parameter.
    node.getParameterAdapter()->setParameterValue ("sourcePeak", 0.25f);
    EXPECT_NEAR (node.updateGainCalculation(), 4.0f, 1.0e-4f);
    EXPECT_NEAR (node.getNormalizationSettings().sourcePeak, 0.25f, 1.0e-6f);
}
