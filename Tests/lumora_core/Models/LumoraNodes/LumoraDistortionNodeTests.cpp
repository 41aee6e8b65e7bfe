/*
 * Checks a distortion node from its bare shaping curves up to its whole processing chain, and the
 * processing core that forwards parameters and audio to it. The helpers make seeded signals,
 * prepare nodes, count ramp lengths and find the first sounding frame, which is how latency is
 * measured. Some tests compare two nodes given the same input, others use computed values, and the
 * last one replays fixed settings against recorded samples. Oversampler rebuilds after a channel
 * change are delivered by the message thread, so the test for them has to pump messages.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/Models/LumoraNodes/LumoraDistortionProcessingCore.h"

#include <cmath>
#include <memory>
#include <random>

using LumoraDSP::OversamplingQuality;
using LumoraNodes::DistortionMode;
using LumoraNodes::LumoraDistortionNode;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroSafety;

namespace
{
constexpr double testRate = 48000.0;
constexpr int testBlock = 512;

// The seed makes the noise repeatable within a build, but the standard does not fix the sequence
// uniform_real_distribution yields. Tests using it therefore compare blocks with one another or
// check bounds, never recorded samples.
juce::AudioBuffer<float> noiseBlock (int channels, int frames, float amplitude, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> dist (-amplitude, amplitude);
    juce::AudioBuffer<float> buffer (channels, frames);

    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (ch, i, dist (rng));

    return buffer;
}

juce::AudioBuffer<float> impulseBlock (int channels, int frames, float value)
{
    juce::AudioBuffer<float> buffer (channels, frames);
    buffer.clear();

    for (int ch = 0; ch < channels; ++ch)
        buffer.setSample (ch, 0, value);

    return buffer;
}

/** Samples a fresh glide of the entry takes to reach its target. */
int rampSamples (SmoothedParameterManager& manager, int key)
{
    // Moving the target one above the current value guarantees there is a distance to glide over.
    manager.setParameterValue (key, manager.getCurrentValue (key) + 1.0f, false);
    int count = 0;

    // The step that reaches the target is counted as well, so the result is the full ramp length.
    // The cap ends the loop if a glide never finishes.
    do
    {
        manager.getNextSmoothedValue (key);
        ++count;
    } while (manager.isSmoothing (key) && count < 100000);

    return count;
}

// Halving the gain starts a ramp, and one-sample blocks make the number of process calls equal the
// ramp length in samples. The stage needs a non-zero gain, since halving zero changes nothing. The
// stage is left at the halved gain.
int gainRampSamples (juce::dsp::Gain<float>& stage)
{
    stage.setGainLinear (stage.getGainLinear() * 0.5f);
    float sample = 1.0f;
    float* channels[] = { &sample };
    int count = 0;

    while (stage.isSmoothing() && count < 100000)
    {
        juce::dsp::AudioBlock<float> one (channels, 1, 1);
        stage.process (juce::dsp::ProcessContextReplacing<float> (one));
        ++count;
    }

    return count;
}

/** A node made, configured and prepared at 48 kHz, 512 samples. */
std::unique_ptr<LumoraDistortionNode> preparedNode (DistortionMode mode = DistortionMode::SoftClip, int channels = 2,
                                                    double rate = testRate)
{
    auto node = std::make_unique<LumoraDistortionNode> (1, mode, 3.0f);
    // The channel count is set before preparation because preparation builds the oversampler for
    // it. Changing it later merely requests a rebuild.
    node->updateChannelConfiguration (channels, channels);
    node->performCommonPreparation (rate, testBlock);
    return node;
}

// Builds the input of applyDistortion by hand, with one drive value per base-rate frame. The
// result points into drives and zeros, so both vectors must outlive it, and calling this again
// with the same vectors makes an earlier result stale. baseLength must be at least 1 for lastIndex
// to be valid.
LumoraDistortionNode::ProcessingParams shaperParams (int mode, float drive, int baseLength, float makeup,
                                                     std::vector<float>& drives, std::vector<float>& zeros)
{
    drives.assign ((size_t) baseLength, drive);
    zeros.assign ((size_t) baseLength, 0.0f);
    LumoraDistortionNode::ProcessingParams p;
    p.baseLength = baseLength;
    p.lastIndex = baseLength - 1;
    p.driveValues = drives.data();
    // Asymmetry and harmonics share one array of zeros, which leaves the plain curve of the mode.
    p.asymmetryValues = zeros.data();
    p.harmonicsValues = zeros.data();
    p.mode = mode;
    p.makeup = makeup;
    p.holdRate = testRate;
    return p;
}

/** First frame at which any channel leaves silence. */
int firstSoundingFrame (const juce::AudioBuffer<float>& buffer, float threshold)
{
    // Frames form the outer loop, so the earliest frame across the channels wins, whichever
    // channel holds it. A block that stays within the threshold gives -1.
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            if (std::abs (buffer.getSample (ch, i)) > threshold)
                return i;

    return -1;
}
} // namespace

TEST (LumoraDistortionNodeTests, PreparationBuildsTheOversamplerAndRegistersTheRamps)
{
    auto node = preparedNode();
    auto* oversampler = node->getOversampler();
    ASSERT_NE (oversampler, nullptr);
    EXPECT_EQ (oversampler->getCurrentQuality(), OversamplingQuality::X4) << "Soft Clip's automatic quality";
    EXPECT_EQ (oversampler->getOversamplingFactor(), 4);
    EXPECT_FALSE (oversampler->isLinearPhase());
    ASSERT_NE (oversampler->getCurrentState(), nullptr);
    EXPECT_EQ (oversampler->getCurrentState()->numChannels, 2);
    EXPECT_GT (node->getLatencySamples(), 0);

    auto& smoothing = node->getSmoothedParameters();
    // At 48 kHz these counts are 15 ms for drive, 30 ms for tone, 25 ms for the two tube
    // parameters and 5 ms for the gains: 0.015 * 48000 = 720.
    EXPECT_EQ (rampSamples (smoothing, node->getDriveKey()), 720);
    EXPECT_EQ (rampSamples (smoothing, node->getToneKey()), 1440);
    EXPECT_EQ (rampSamples (smoothing, node->getTubeAsymmetryKey()), 1200);
    EXPECT_EQ (rampSamples (smoothing, node->getTubeHarmonicsKey()), 1200);
    EXPECT_EQ (gainRampSamples (node->getPreGainStage()), 240);
    EXPECT_EQ (gainRampSamples (node->getPostGainStage()), 240);

    struct Case
    {
        float mix;
        int channels;
        bool linearPhase;
        int preparedChannels;
    };

    // A partly dry mix selects linear-phase filters and a fully wet one does not. Twelve channels
    // show that the oversampler is prepared for no more than eight.
    for (const auto& c : { Case { 0.5f, 2, true, 2 }, Case { 1.0f, 2, false, 2 }, Case { 1.0f, 12, false, 8 } })
    {
        SCOPED_TRACE (testing::Message() << "mix " << c.mix << ", channels " << c.channels);
        LumoraDistortionNode other (2);
        other.setMix (c.mix);
        other.updateChannelConfiguration (c.channels, c.channels);
        other.performCommonPreparation (testRate, testBlock);
        EXPECT_EQ (other.getOversampler()->isLinearPhase(), c.linearPhase);
        EXPECT_EQ (other.getOversampler()->getCurrentState()->linearPhase, c.linearPhase);
        EXPECT_EQ (other.getOversampler()->getCurrentState()->numChannels, c.preparedChannels);
    }
}

TEST (LumoraDistortionNodeTests, ModeChangesSeedTheToneOnlyFromItsDefault)
{
    struct Case
    {
        DistortionMode from;
        float tone;
        DistortionMode to;
        float expected;
    };

    // The tone follows the mode just while it sits at the old mode's default, with a small
    // tolerance: 2000.3 Hz counts as 2000 and becomes 16000, while 2500 is kept as a deliberate
    // setting. Leaving Bitcrusher works the same way from 16000, and choosing the current mode
    // again changes nothing.
    const Case cases[] = {
        { DistortionMode::SoftClip, 2000.3f, DistortionMode::Bitcrusher, 16000.0f },
        { DistortionMode::SoftClip, 2500.0f, DistortionMode::Bitcrusher, 2500.0f },
        { DistortionMode::Bitcrusher, 16000.0f, DistortionMode::HardClip, 2000.0f },
        { DistortionMode::Bitcrusher, 15000.0f, DistortionMode::HardClip, 15000.0f },
        { DistortionMode::Bitcrusher, 16000.0f, DistortionMode::Bitcrusher, 16000.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "from " << (int) c.from << " at " << c.tone << " Hz to " << (int) c.to);
        LumoraDistortionNode node (3, c.from);
        // The tone must be set before the mode, as the mode change is what looks at it.
        node.setTone (c.tone);
        node.setDistortionMode (c.to);
        EXPECT_EQ (node.getTone(), c.expected);
        EXPECT_EQ (node.getDistortionMode(), c.to);
    }

    // The constructor picks the tone default by mode too, without any mode change.
    EXPECT_EQ (LumoraDistortionNode (4, DistortionMode::Bitcrusher).getTone(), 16000.0f);
    LumoraDistortionNode byFactory (5);
    EXPECT_EQ (byFactory.getTone(), 2000.0f);
    EXPECT_EQ (byFactory.getDrive(), 3.0f);
    EXPECT_EQ (byFactory.getDistortionMode(), DistortionMode::SoftClip);
}

TEST (LumoraDistortionNodeTests, MusicalToneLegacyStateNamesAndClasses)
{
    LumoraDistortionNode node (12);
    // The musical scale is logarithmic from 100 Hz to 16 kHz: position 0.5 gives 100 * 160^0.5 =
    // 1264.9 Hz. Positions below 0 are clamped.
    node.setToneMusical (0.5f);
    EXPECT_NEAR (node.getTone(), 1264.9f, 0.5f);
    node.setToneMusical (-1.0f);
    EXPECT_EQ (node.getTone(), 100.0f);
    EXPECT_EQ (node.getToneMusical(), 0.0f);
    node.setTone (16000.0f);
    EXPECT_FLOAT_EQ (node.getToneMusical(), 1.0f);

    struct Legacy
    {
        double stored;
        float loaded;
    };

    // A stored tone from 0 to 1 is read as a position on the musical scale and a larger one as
    // hertz, so 1.0 loads as 16000 Hz and 1000.0 stays 1000 Hz.
    for (const auto& c : { Legacy { 0.5, 1264.9f }, Legacy { 0.0, 100.0f }, Legacy { 1.0, 16000.0f }, Legacy { 1000.0, 1000.0f } })
    {
        SCOPED_TRACE (c.stored);
        // Overwriting the value inside a real saved state keeps the rest of the tree valid, so the
        // tone is the one thing under test.
        auto state = node.saveState();
        auto parameters = state.getChildWithName ("PARAMETERS");
        ASSERT_TRUE (parameters.isValid());
        auto tone = parameters.getChildWithProperty ("id", "tone");
        ASSERT_TRUE (tone.isValid());
        tone.setProperty ("value", c.stored, nullptr);

        LumoraDistortionNode loaded (13);
        ASSERT_TRUE (loaded.loadState (state));
        EXPECT_NEAR (loaded.getTone(), c.loaded, 0.5f);
    }

    // A tree of a foreign type is refused although it carries a known property, and so is an
    // invalid tree.
    juce::ValueTree corrupted ("SomeCorruptedType");
    corrupted.setProperty ("drive", 9.0, nullptr);
    EXPECT_FALSE (node.loadState (corrupted));
    EXPECT_FALSE (node.loadState (juce::ValueTree()));

    // Mode numbers run from 0 to 5, so 6 has no name. An unknown quality number is named like 0,
    // whereas the processing core clamps it to Auto.
    EXPECT_EQ (LumoraDistortionNode::getDistortionModeName (6), "Unknown");
    EXPECT_EQ (LumoraDistortionNode::getDistortionModeName (3), "Bitcrusher");
    EXPECT_EQ (LumoraDistortionNode::getOversamplingQualityName (0), "None");
    EXPECT_EQ (LumoraDistortionNode::getOversamplingQualityName (7), "None");
    EXPECT_EQ (LumoraDistortionNode::getOversamplingQualityName (4), "Auto");
    EXPECT_EQ (node.getDescription(), "Distortion (ID: 12)");

    struct Class
    {
        const char* id;
        MacroBindability bindability;
        MacroSafety safety;
    };

    for (const auto& c : { Class { "drive", MacroBindability::Bindable, MacroSafety::RtSafe },
                           Class { "mode", MacroBindability::NotBindable, MacroSafety::Blocked },
                           Class { "oversamplingQuality", MacroBindability::NotBindable, MacroSafety::Blocked },
                           Class { "tone", MacroBindability::NotBindable, MacroSafety::RenderOnly },
                           Class { "mix", MacroBindability::Bindable, MacroSafety::RtSafe } })
    {
        SCOPED_TRACE (c.id);
        EXPECT_EQ (node.classifyParameter (c.id).bindability, c.bindability);
        EXPECT_EQ (node.classifyParameter (c.id).safety, c.safety);
    }
}

TEST (LumoraDistortionNodeTests, ShaperCurvesQuantisationAndModeFade)
{
    LumoraDistortionNode node (1);
    node.performCommonPreparation (testRate, testBlock);
    std::vector<float> drives, zeros;

    // Soft Clip at drive 1: 1.0 reaches exactly full scale before the makeup.
    {
        auto p = shaperParams (0, 1.0f, 2, LumoraDSP::DistortionAlgorithms::makeupFor (0), drives, zeros);
        float samples[] = { 1.0f, 0.0f };
        float* channels[] = { samples };
        // Calling the shaper directly leaves out gains, tone filter, oversampling and DC blocking,
        // so the results can be compared with the formulas.
        node.applyDistortion (p, juce::dsp::AudioBlock<float> (channels, 1, 2));
        EXPECT_NEAR (samples[0], 0.760852f, 1.0e-6f);
        EXPECT_NEAR (samples[1], 0.0f, 1.0e-7f);
    }

    // Bitcrusher at 4 bits: multiples of 0.125 before the makeup.
    {
        // The node is shared by the three parts, so state left by the soft clip block is dropped
        // before the Bitcrusher runs.
        node.resetShaperState();
        // A makeup of 1 leaves the quantisation grid unscaled. Four bits divide the range from -1
        // to 1 into 16 steps, and 2 / 16 = 0.125.
        auto p = shaperParams (3, 1.0f, 256, 1.0f, drives, zeros);
        p.bitDepth = 4.0f;
        auto noise = noiseBlock (2, 256, 1.0f, 7);
        node.applyDistortion (p, juce::dsp::AudioBlock<float> (noise));
        int nonZero = 0;

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 256; ++i)
            {
                const float steps = noise.getSample (ch, i) / 0.125f;
                ASSERT_NEAR (steps, std::round (steps), 1.0e-4f) << ch << ":" << i;
                nonZero += steps != 0.0f ? 1 : 0;
            }

        // Zero is a multiple of 0.125 as well, so a silent output would pass the check above. More
        // than 200 of the 512 samples have to be non-zero.
        EXPECT_GT (nonZero, 200);
    }

    // A fade from Rectifier to Sine: the old mode alone at 0, even at 16, the new from 32.
    {
        const float x = 0.5f;
        // The factor 0.9 / 9.9 is the position of drive 1 in its range from 0.1 to 10, about
        // 0.0909. The sine folder thus multiplies the angle by 1 + 9 * 0.0909 = 1.818.
        const float sine = LumoraDSP::DistortionAlgorithms::makeupFor (5) * std::sin ((1.0f + 9.0f * (0.9f / 9.9f)) * std::asin (std::tanh (x)));
        const float blend = 0.9f / 9.9f;
        // The rectifier blends tanh(x) with its magnitude. For the positive x of 0.5 the two are
        // equal, so the expected value is the makeup times tanh(0.5), about 0.462.
        const float rectified = LumoraDSP::DistortionAlgorithms::makeupFor (4) * (std::tanh (x) * (1.0f - blend) + std::abs (std::tanh (x)) * blend);

        auto p = shaperParams (5, 1.0f, 64, LumoraDSP::DistortionAlgorithms::makeupFor (5), drives, zeros);
        // Progress starts at 0 and reaches 0.5 at frame 16 and 1 at frame 32, after which the new
        // mode stands alone for the rest of the block.
        p.fadeActive = true;
        p.fadeProgress = 0.0f;
        p.fadeFromMode = 4;
        p.fadeFromMakeup = LumoraDSP::DistortionAlgorithms::makeupFor (4);
        p.fadeToMode = 5;
        p.fadeToMakeup = LumoraDSP::DistortionAlgorithms::makeupFor (5);
        std::vector<float> samples (64, x);
        float* channels[] = { samples.data() };
        node.applyDistortion (p, juce::dsp::AudioBlock<float> (channels, 1, 64));

        EXPECT_NEAR (samples[0], rectified, 1.0e-6f);
        // Both modes are scaled by their own makeup before they are mixed, so the level moves
        // along with the curve.
        EXPECT_NEAR (samples[16], 0.5f * rectified + 0.5f * sine, 1.0e-6f);

        for (int i = 32; i < 64; ++i)
            EXPECT_NEAR (samples[(size_t) i], sine, 1.0e-6f) << i;
    }
}

TEST (LumoraDistortionNodeTests, ManyChannelsAndBitcrusherRunAtTheBaseRateDelayedByTheLatency)
{
    // Nine channels with Soft Clip at 4x: the notice, and shaping at the base rate.
    auto wide = preparedNode (DistortionMode::SoftClip, 9);
    const int latency = wide->getLatencySamples();
    // The onset check below needs a delay clearly longer than a few frames, or an undelayed block
    // could come close to passing.
    ASSERT_GT (latency, 4);
    // The impulse sits at frame 0, so the first sounding frame is the delay itself.
    auto block = impulseBlock (9, testBlock, 0.5f);
    wide->processAudioBuffer (block);

    // Searched in the history: a slow block on a busy machine adds a timing report.
    int notices = 0;

    for (const auto& record : wide->getErrorReporter().getErrorHistory())
        if (record.code == LumoraDSP::RTErrorCode::InvalidChannelCount)
        {
            EXPECT_STREQ (record.message, "Oversampling bypassed: >8 channels");
            ++notices;
        }

    // The notice is raised per block and not per channel.
    EXPECT_EQ (notices, 1) << "one notice for the one block";
    EXPECT_EQ (firstSoundingFrame (block, 1.0e-4f), latency) << "base-rate blocks keep time with the reported latency";

    // Bitcrusher with an explicit quality is never oversampled but is delayed alike.
    LumoraDistortionNode crusher (2, DistortionMode::Bitcrusher);
    crusher.setOversamplingQuality (OversamplingQuality::X4);
    // Without rate reduction the first sounding frame depends on the delay alone.
    crusher.setSampleRateReduction (0.0f);
    crusher.performCommonPreparation (testRate, testBlock);
    const int crusherLatency = crusher.getLatencySamples();
    ASSERT_GT (crusherLatency, 0);
    auto crushed = impulseBlock (2, testBlock, 0.5f);
    crusher.processAudioBuffer (crushed);
    EXPECT_EQ (firstSoundingFrame (crushed, 1.0e-4f), crusherLatency);

    // A stereo block longer than 4096 samples still goes through the oversampler.
    auto stereo = preparedNode();
    // The count is taken before processing, so reports from preparation do not matter and just a
    // new one would fail the test.
    const int reportsBefore = stereo->getOversampler()->errorReporter.getTotalErrorCount();
    auto longBlock = noiseBlock (2, 5000, 0.5f, 3);
    const auto original = longBlock;
    stereo->processAudioBuffer (longBlock);
    EXPECT_EQ (stereo->getOversampler()->errorReporter.getTotalErrorCount(), reportsBefore) << "no block was refused";
    // A change in the very last sample shows that processing reached the end of the 5000 frames
    // and did not stop at the prepared 512.
    EXPECT_NE (longBlock.getSample (0, 4999), original.getSample (0, 4999));
}

TEST (LumoraDistortionNodeTests, ToneStopsBelowNyquistAndTheRenderFlushStartsWithoutRamps)
{
    auto slow = preparedNode (DistortionMode::SoftClip, 2, 22050.0);
    slow->setTone (16000.0f);
    // The flush puts the new tone in force at once; otherwise the cutoff would still be gliding
    // after a single block.
    slow->flushPendingParameterChangesForRender();
    auto block = noiseBlock (2, testBlock, 0.1f, 1);
    slow->processAudioBuffer (block);
    // The cutoff is held at 0.49 of the sample rate: 0.49 * 22050 = 10804.5 Hz, below the 16 kHz
    // asked for.
    EXPECT_FLOAT_EQ (slow->getToneFilterCutoff(), 10804.5f);

    const auto input = noiseBlock (2, testBlock, 0.3f, 11);

    auto flushed = preparedNode();
    flushed->setDrive (8.0f);
    flushed->setPreGain (6.0f);
    flushed->flushPendingParameterChangesForRender();
    auto flushedOut = input;
    flushed->processAudioBuffer (flushedOut);

    // The reference receives its drive and pre-gain before preparation, so it starts on the
    // targets and has nothing to ramp. A flushed node has to match it from the first sample.
    auto reference = std::make_unique<LumoraDistortionNode> (1, DistortionMode::SoftClip, 8.0f);
    reference->setPreGain (6.0f);
    reference->performCommonPreparation (testRate, testBlock);
    auto referenceOut = input;
    reference->processAudioBuffer (referenceOut);

    auto ramped = preparedNode();
    ramped->setDrive (8.0f);
    ramped->setPreGain (6.0f);
    auto rampedOut = input;
    ramped->processAudioBuffer (rampedOut);

    float rampDifference = 0.0f;

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < testBlock; ++i)
        {
            ASSERT_FLOAT_EQ (flushedOut.getSample (ch, i), referenceOut.getSample (ch, i)) << ch << ":" << i;
            rampDifference = juce::jmax (rampDifference, std::abs (rampedOut.getSample (ch, i) - referenceOut.getSample (ch, i)));
        }

    // This shows that the equality above is earned by the flush: the same setters without it give
    // an audibly different first block.
    EXPECT_GT (rampDifference, 1.0e-3f) << "without the flush the settings glide in";

    const auto snapshot = flushed->getUIParameterSnapshot();
    EXPECT_TRUE (snapshot.valid);
    EXPECT_EQ (snapshot.drive, 8.0f);
    EXPECT_EQ (snapshot.preGain, 6.0f);
}

TEST (LumoraDistortionNodeTests, LoudRandomMaterialStaysWithinFullScaleInEveryModeAndQuality)
{
    // Six modes by five qualities, with 4 as Auto, make 30 nodes of three blocks each. Consecutive
    // blocks would reveal an infinity or NaN that had lodged in a filter's state.
    for (int mode = 0; mode < 6; ++mode)
    {
        for (int quality = 0; quality <= 4; ++quality)
        {
            SCOPED_TRACE (testing::Message() << "mode " << mode << ", quality " << quality);
            LumoraDistortionNode node (1, (DistortionMode) mode);
            node.setOversamplingQuality ((OversamplingQuality) quality);
            node.setTubeAsymmetry (0.7f);
            node.setTubeHarmonics (0.5f);
            node.performCommonPreparation (testRate, testBlock);

            for (unsigned b = 0; b < 3; ++b)
            {
                // The amplitude of 100 is 40 dB above full scale. Quality and block add at most 42
                // to the seed, less than the 100 between modes, so no seed repeats.
                auto block = noiseBlock (2, testBlock, 100.0f, 100u * (unsigned) mode + 10u * (unsigned) quality + b);
                block.setSample (0, 7, std::numeric_limits<float>::infinity());
                block.setSample (1, 9, std::numeric_limits<float>::quiet_NaN());
                node.processAudioBuffer (block);

                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < testBlock; ++i)
                    {
                        const float v = block.getSample (ch, i);
                        ASSERT_TRUE (std::isfinite (v));
                        // Exactly 1.0 is allowed; the output may touch full scale but not pass it.
                        ASSERT_LE (std::abs (v), 1.0f);
                    }
            }
        }
    }
}

//==============================================================================
TEST (DistortionProcessingCoreTests, ParametersReachTheNodeThroughItsSetters)
{
    auto node = std::make_shared<LumoraDistortionNode> (6);
    LumoraDistortionProcessingCore core (6);
    // Once connected, the core forwards parameters to this node, which lets the test read the
    // results from the node itself.
    core.onConnectedToUnifiedNode (node);

    struct ModeCase
    {
        const char* id;
        float value;
        DistortionMode expected;
    };

    // Values are rounded to the nearest mode, with halves going to the even number: 2.5 becomes 2
    // and 3.5 becomes 4. Out-of-range values are clamped, so 9 gives mode 5 and -1 gives mode 0.
    for (const auto& c : { ModeCase { "type", 3.0f, DistortionMode::Bitcrusher }, ModeCase { "mode", 2.5f, DistortionMode::Foldback },
                           ModeCase { "mode", 3.5f, DistortionMode::Rectifier }, ModeCase { "mode", 9.0f, DistortionMode::Sine },
                           ModeCase { "mode", -1.0f, DistortionMode::SoftClip } })
    {
        SCOPED_TRACE (testing::Message() << c.id << " " << c.value);
        core.setParameterImpl (c.id, c.value);
        EXPECT_EQ (node->getDistortionMode(), c.expected);
    }

    // The two IDs name the same parameter, so a value written under one must be readable under
    // both.
    core.setParameterImpl ("type", 3.0f);
    EXPECT_EQ (core.getParameter ("mode"), 3.0f);
    EXPECT_EQ (core.getParameter ("type"), 3.0f);

    // Quality is clamped to 4, which is Auto, and rounded, so 1.4 selects 1, which is 2x.
    core.setParameterImpl ("oversamplingQuality", 7.0f);
    EXPECT_EQ (node->getOversamplingQuality(), OversamplingQuality::Auto);
    core.setParameterImpl ("oversamplingQuality", 1.4f);
    EXPECT_EQ (node->getOversamplingQuality(), OversamplingQuality::X2);

    // A switch parameter is on from 0.5 upwards, and the adapter then stores a clean 0 or 1.
    core.setParameterImpl ("dcBlockingEnabled", 0.49f);
    EXPECT_EQ (node->getParameterAdapter()->getParameterValue ("dcBlockingEnabled"), 0.0f);
    core.setParameterImpl ("dcBlockingEnabled", 0.5f);
    EXPECT_EQ (node->getParameterAdapter()->getParameterValue ("dcBlockingEnabled"), 1.0f);

    // Drive is clamped to the range from 0.1 to 10, so it can never be zero.
    core.setParameterImpl ("drive", 0.0f);
    EXPECT_FLOAT_EQ (node->getDrive(), 0.1f);
    core.setParameterImpl ("drive", 20.0f);
    EXPECT_EQ (node->getDrive(), 10.0f);

    EXPECT_EQ (core.getCoreType(), "Distortion");
    EXPECT_EQ (core.getMaxProcessingChannels(), 36);
    EXPECT_EQ (core.getNumOutputChannels(), -1);
}

TEST (DistortionProcessingCoreTests, DryMixPassesTheInputAndThirtySixChannelsAreShapedWithoutAllocating)
{
    LumoraDistortionProcessingCore core (8);
    core.prepareProcessing (testRate, testBlock);
    ASSERT_NE (core.getActiveNode(), nullptr);

    // At mix 0 the output must equal the input exactly, so neither the shaping nor the latency
    // delay may leave a mark on it.
    core.setParameterImpl ("mix", 0.0f);
    const auto input = noiseBlock (2, testBlock, 0.8f, 5);
    auto dry = input;
    lumora::graph::AudioView dryView (dry);
    core.processBuffer (dryView);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < testBlock; ++i)
            ASSERT_EQ (dry.getSample (ch, i), input.getSample (ch, i));

    core.setParameterImpl ("mix", 1.0f);
    core.setParameterImpl ("oversamplingQuality", 0.0f);
    // The new channel count is followed by another preparation, so that the buffers for 36
    // channels exist before audio arrives.
    core.setResolvedInputChannelCount (36);
    core.prepareProcessing (testRate, testBlock);

    auto wide = noiseBlock (36, testBlock, 0.8f, 9);
    const auto wideInput = wide;
    lumora::graph::AudioView warmUp (wide);
    // A first pass outside the counter lets one-time set-up happen, so the measured pass shows the
    // steady state.
    core.processBuffer (warmUp);

    // The input is restored because the warm-up processed it in place, and the final comparison
    // needs a single pass over the original samples.
    wide = wideInput;
    lumora::graph::AudioView wideView (wide);
    std::size_t allocations = 0;
    {
        // The counter lives just around the processing call and is read before it goes out of
        // scope, so allocations made by the test macros are not counted.
        lumora::test::ScopedAllocationCounter counter;
        core.processBuffer (wideView);
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0u);

    // Comparing a sample in each of the 36 channels catches channels passed through unshaped
    // beyond the eight the oversampler can take.
    for (int ch = 0; ch < 36; ++ch)
        EXPECT_NE (wide.getSample (ch, 100), wideInput.getSample (ch, 100)) << "channel " << ch << " is shaped";
}

TEST (LumoraDistortionNodeTests, AChannelChangeRebuildsTheOversamplerOnceOnTheMessageThread)
{
    auto node = preparedNode();
    ASSERT_EQ (node->getOversampler()->getCurrentState()->numChannels, 2);

    // On a prepared node this call just records a request; the oversampler keeps its state for 2
    // channels until the message thread runs.
    node->updateChannelConfiguration (4, 4);
    EXPECT_TRUE (node->isRebuildRequested());
    EXPECT_EQ (node->getOversampler()->getCurrentState()->numChannels, 2) << "nothing is rebuilt on the calling thread";
    // The test thread has to deliver the messages itself, and the limit turns a rebuild that never
    // comes into a failure instead of a hang.
    ASSERT_TRUE (lumora::test::pumpMessagesUntil ([&] { return ! node->isRebuildRequested(); }, 5000));
    EXPECT_EQ (node->getOversampler()->getCurrentState()->numChannels, 4);

    const auto stateAfterRebuild = node->getOversampler()->getCurrentState();
    node->updateChannelConfiguration (4, 4);
    EXPECT_FALSE (node->isRebuildRequested()) << "an unchanged channel count asks for nothing";
    // The same state object is still in place, so nothing was rebuilt behind the unchanged count.
    EXPECT_EQ (node->getOversampler()->getCurrentState(), stateAfterRebuild);

    // A request left pending when the node goes is dropped with it.
    node->updateChannelConfiguration (6, 6);
    ASSERT_TRUE (node->isRebuildRequested());
    // Destroying the node with a request outstanding is the point here: the messages pumped next
    // must not reach into the deleted node.
    node.reset();
    EXPECT_TRUE (lumora::test::pumpMessagesUntilPostedAreDelivered());
}

TEST (LumoraDistortionNodeTests, BypassZeroesTheMetersAndTheNextBlockStartsAfresh)
{
    auto node = preparedNode();
    auto block = noiseBlock (2, testBlock, 0.5f, 21);
    node->processAudioBuffer (block);
    // The meters must first show a signal, otherwise the zeros expected after bypass would prove
    // nothing.
    ASSERT_GT (node->getInputPeak(), 0.1f);
    ASSERT_GT (node->getOutputRms(), 0.0f);

    // The callback is invoked directly, so the meters have to be cleared by it and not by a later
    // block.
    node->onBypassChanged (true);

    for (float meter : { node->getInputPeak(), node->getOutputPeak(), node->getShaperPeakDifference(), node->getInputRms(),
                         node->getOutputRms(), node->getCrestFactorDb() })
        EXPECT_EQ (meter, 0.0f);

    // Cleared filter and shaper state: the next block matches a freshly prepared node's first block.
    auto fresh = preparedNode();
    // Both nodes receive the same new noise. The used one could differ through leftover filter or
    // shaper state, which is what the tolerance of 0.02 bounds.
    const auto input = noiseBlock (2, testBlock, 0.5f, 22);
    auto afterBypass = input;
    auto reference = input;
    node->processAudioBuffer (afterBypass);
    fresh->processAudioBuffer (reference);

    for (int i = 0; i < testBlock; i += 37)
        EXPECT_NEAR (afterBypass.getSample (0, i), reference.getSample (0, i), 0.02f) << i;
}

TEST (LumoraDistortionNodeTests, ItsPresetManagerAppliesPresetsThroughTheNodesSetters)
{
    LumoraDistortionNode node (14);
    auto& presets = node.getPresetManager();
    const auto crushNames = presets.getPresetsByCategory (LumoraDSP::PresetCategory::Bitcrush);
    ASSERT_FALSE (crushNames.empty());

    // Setting the mix to a known value first makes it visible that loading the preset overwrites
    // it.
    node.setMix (0.3f);
    ASSERT_TRUE (presets.loadPreset (&node, crushNames.front()));
    EXPECT_EQ (node.getDistortionMode(), DistortionMode::Bitcrusher);
    EXPECT_NE (node.getParameterAdapter()->getParameterValue ("mix"), 0.3f) << "the preset's mix is written too";
    // An unknown preset name is reported by the return value.
    EXPECT_FALSE (presets.loadPreset (&node, "No Such Preset"));
}

//==============================================================================
namespace
{
/** One configuration of the whole chain, run over three blocks. */
struct ChainCase
{
    const char* name;
    DistortionMode mode;
    OversamplingQuality quality;
    // The cases fill these by position. The first one reads drive 5, pre-gain 3, post-gain -2,
    // tone 6000 Hz, asymmetry 0.4, harmonics 0.6, 8 bits and rate reduction 0.3.
    float drive, preGain, postGain, tone, asymmetry, harmonics, bitDepth, rateReduction;
    bool dcBlocking;
    int channels;
    /** Taken before the second block: a mode crossfade and a tone glide. */
    DistortionMode laterMode;
    float laterTone;
    /** Recorded once from the chain's output: the samples at (block, channel,
        index) (0, 0, 17), (1, last, 5), (1, 0, 150) and (2, last, 299), and the
        sum of all magnitudes. */
    float expected[4];
    // The four picks catch a shift at fixed places, while this sum covers the samples in between.
    double expectedMagnitudeSum;
};

// Blocks of 300 are shorter than the 512 the node is prepared for, so the chain also has to cope
// with partly filled blocks.
constexpr int chainBlock = 300;
constexpr int chainBlocks = 3;

/** Deterministic noise with a slow offset, from an integer generator (no
    library distribution), so the same input reaches every build. */
void fillChainInput (juce::AudioBuffer<float>& buffer, std::uint32_t& state, int blockIndex)
{
    // The generator state runs on through channels and blocks, so the loop order and the channel
    // count are part of the input. Swapping the loops would invalidate the recorded numbers.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on
            // any platform.
            state = state * 1664525u + 1013904223u;
            // The upper 24 bits fit a float exactly, and dividing by 2^24 gives a value from 0 up
            // to but not including 1, then stretched to the range from -1 to 1.
            const float noise = (float) (state >> 8) / 16777216.0f * 2.0f - 1.0f;
            // The offset is -0.2, 0 and 0.2 for the three blocks, which gives the DC blocking
            // something to remove. The magnitude stays within 0.7 + 0.2 = 0.9.
            buffer.setSample (ch, i, 0.7f * noise + 0.2f * (float) (blockIndex - 1));
        }
}

/** Channel after channel, block after block. */
std::vector<float> runChain (const ChainCase& c)
{
    LumoraDistortionNode node (1, c.mode, c.drive);
    node.setOversamplingQuality (c.quality);
    node.setPreGain (c.preGain);
    node.setPostGain (c.postGain);
    node.setTone (c.tone);
    node.setTubeAsymmetry (c.asymmetry);
    node.setTubeHarmonics (c.harmonics);
    node.setBitDepth (c.bitDepth);
    node.setSampleRateReduction (c.rateReduction);
    node.setDCBlockingEnabled (c.dcBlocking);
    node.updateChannelConfiguration (c.channels, c.channels);
    node.performCommonPreparation (testRate, testBlock);

    std::vector<float> out;
    // Every case starts from the same seed, so cases with equal channel counts hear identical
    // input.
    std::uint32_t state = 12345u;

    for (int b = 0; b < chainBlocks; ++b)
    {
        // The change comes between blocks 0 and 1, so block 0 shows the settled chain and the
        // later ones the crossfade and the glide. Cases whose later values equal the first ones
        // change nothing here.
        if (b == 1)
        {
            node.setDistortionMode (c.laterMode);
            node.setTone (c.laterTone);
        }

        juce::AudioBuffer<float> block (c.channels, chainBlock);
        fillChainInput (block, state, b);
        node.processAudioBuffer (block);

        for (int ch = 0; ch < c.channels; ++ch)
            out.insert (out.end(), block.getReadPointer (ch), block.getReadPointer (ch) + chainBlock);
    }

    // A rebuild would run whenever the message thread got to it, and the output would then depend
    // on timing and could not be compared with recorded samples.
    EXPECT_FALSE (node.isRebuildRequested()) << "the oversampler stays as prepared, so every block sees the same state";
    return out;
}

// A deliberate change to the sound of the chain makes these numbers stale, and they then have to
// be recorded again. The nine-channel case asks for 2x but runs at the base rate, because more
// than eight channels bypass the oversampler.
const ChainCase chainCases[] = {
    { "soft clip 4x, tube colouring", DistortionMode::SoftClip, OversamplingQuality::X4, 5.0f, 3.0f, -2.0f, 6000.0f, 0.4f, 0.6f, 8.0f, 0.3f,
      true, 2, DistortionMode::SoftClip, 6000.0f, { -0.188123435f, -0.36909765f, -0.00199072063f, -0.0259471014f }, 352.236172 },
    { "hard clip 2x, tone glide, no DC blocking", DistortionMode::HardClip, OversamplingQuality::X2, 8.0f, 0.0f, 0.0f, 9000.0f, 0.0f,
      0.0f, 8.0f, 0.3f, false, 2, DistortionMode::HardClip, 1200.0f, { -0.0915224105f, 0.248908803f, 0.621408701f, -0.412498087f }, 570.434302 },
    { "bitcrusher at the base rate", DistortionMode::Bitcrusher, OversamplingQuality::None, 2.0f, 0.0f, 1.5f, 16000.0f, 0.0f, 0.0f,
      6.0f, 0.5f, true, 2, DistortionMode::Bitcrusher, 16000.0f, { -0.821453214f, -0.669439137f, -0.693456829f, 0.749163568f }, 953.476162 },
    { "rectifier 2x, DC blocking forced", DistortionMode::Rectifier, OversamplingQuality::X2, 4.0f, -3.0f, 0.0f, 2000.0f, 0.0f, 0.0f,
      8.0f, 0.3f, false, 2, DistortionMode::Rectifier, 2000.0f, { 0.0653654486f, -0.180075005f, 0.0397700965f, 0.0853726119f }, 190.662995 },
    { "foldback 4x fading to sine", DistortionMode::Foldback, OversamplingQuality::X4, 6.0f, 0.0f, 0.0f, 5000.0f, 0.0f, 0.0f, 8.0f,
      0.3f, true, 2, DistortionMode::Sine, 5000.0f, { -0.0132178031f, -0.153896332f, -0.0959194303f, 0.00697548687f }, 227.094050 },
    { "nine channels of soft clip at the base rate", DistortionMode::SoftClip, OversamplingQuality::X2, 3.0f, 0.0f, 0.0f, 3000.0f,
      0.2f, 0.0f, 8.0f, 0.3f, true, 9, DistortionMode::SoftClip, 3000.0f, { -0.0261162445f, -0.122260734f, 0.17337881f, 0.0252811089f }, 1363.451563 },
};
} // namespace

TEST (LumoraDistortionNodeTests, TheWholeChainKeepsItsRecordedOutputForFixedSettings)
{
    for (const auto& c : chainCases)
    {
        SCOPED_TRACE (c.name);
        const auto out = runChain (c);
        // The size is checked first because the index arithmetic below relies on it: two channels
        // give 3 * 2 * 300 = 1800 samples.
        ASSERT_EQ (out.size(), (size_t) (chainBlocks * c.channels * chainBlock));

        // Mirrors the order in which runChain appends. With nine channels, block 2, channel 8,
        // index 299 is (2 * 9 + 8) * 300 + 299 = 8099, the last of 8100 samples.
        auto at = [&] (int b, int ch, int i) { return out[(size_t) ((b * c.channels + ch) * chainBlock + i)]; };
        const float picked[] = { at (0, 0, 17), at (1, c.channels - 1, 5), at (1, 0, 150), at (2, c.channels - 1, 299) };

        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR (picked[k], c.expected[k], 1.0e-6f) << "pick " << k;

        // Summing in double keeps the rounding of thousands of additions far below the tolerance
        // of 0.001.
        double magnitudeSum = 0.0;

        for (float v : out)
            magnitudeSum += std::abs ((double) v);

        EXPECT_NEAR (magnitudeSum, c.expectedMagnitudeSum, 1.0e-3);
    }
}
