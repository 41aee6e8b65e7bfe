/*
 * Checks the convolution reverb node without processing audio: its defaults, clamped setters,
 * macro classification, saved state, parameter hash, tail length and readiness. The tests build
 * their own nodes, so nothing carries over from one test to the next. The state tests pass a tree
 * from saveState() of a source node to loadState() of a target, sometimes edited on the way, and
 * compare getters afterwards. A response restored from a tree stays stored as bytes until
 * performCommonPreparation() runs, whereas one handed over as samples counts as loaded at once.
 */
#include <gtest/gtest.h>

#include "Support/ConvolutionReverbTestSupport.h"
#include "Support/LoggingTestHelpers.h"

#include <cmath>
#include <limits>

using lumora::test::ConvolutionNode;
using LumoraNodes::MacroBindability;
using LumoraNodes::MacroSafety;

// With attack and release at 0 and hold and decay at 1, these defaults are also what the legacy
// state cases below expect for missing keys such as attack and mix.
TEST (ConvolutionReverbNodeTests, ANewNodeHasNoResponseAndDefaultEdits)
{
    ConvolutionNode node (7);

    EXPECT_FALSE (node.hasLoadedIR());
    EXPECT_FALSE (node.isProcessingIR());
    EXPECT_EQ (node.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (node.getCurrentIRName(), "No IR Loaded");
    EXPECT_EQ (node.getAttack(), 0.0f);
    EXPECT_EQ (node.getHold(), 1.0f);
    EXPECT_EQ (node.getDecay(), 1.0f);
    EXPECT_EQ (node.getRelease(), 0.0f);
    EXPECT_EQ (node.getMix(), 1.0f);
    EXPECT_EQ (node.getNumOutputChannels(), 2);
    EXPECT_EQ (node.getMinimumOutputChannels(), 2);
    EXPECT_TRUE (node.usesEqualPowerCrossfade());
    // Without a response the key is left out of the tree rather than written with an empty value,
    // so code that reads a state has to cope with its absence.
    EXPECT_FALSE (node.saveState().hasProperty ("irData"));
    EXPECT_EQ (node.getDescription(), "Convolution Reverb (ID: 7)");
    EXPECT_EQ (node.getDisplayName(), "Convolution Reverb");
}

// The output count is the larger of the input count and 2: six inputs give six outputs, while one
// input still gives two. The input count itself is not raised and reads back as 1.
TEST (ConvolutionReverbNodeTests, OutputChannelsFollowTheInputWithAtLeastTwo)
{
    ConvolutionNode node (3);
    node.updateChannelConfiguration (6, 6);
    EXPECT_EQ (node.getNumOutputChannels(), 6);
    node.updateChannelConfiguration (1, 1);
    EXPECT_EQ (node.getNumInputChannels(), 1);
    EXPECT_EQ (node.getNumOutputChannels(), 2);
}

TEST (ConvolutionReverbNodeTests, SettersClampIntoTheParameterRanges)
{
    ConvolutionNode node (1);

    struct Case
    {
        const char* label;
        // Pointers to member functions let one loop drive differently named setters and getters,
        // as long as they share the signature void (float) and float() const.
        void (ConvolutionNode::*set) (float);
        float (ConvolutionNode::*get)() const;
        float input;
        float stored;
    };

    // Every row but the last lies outside its range and must land on the nearest limit, so a gain
    // of 20 is stored as 12 and a pitch of -20 as -12. The last row makes sure that a value inside
    // the range, -6.5, is not altered by the clamp.
    const Case cases[] = {
        { "gain", &ConvolutionNode::setGain, &ConvolutionNode::getGain, 20.0f, 12.0f },
        { "low cut", &ConvolutionNode::setLowCutFreq, &ConvolutionNode::getLowCutFreq, 5.0f, 20.0f },
        { "high cut", &ConvolutionNode::setHighCutFreq, &ConvolutionNode::getHighCutFreq, 500.0f, 1000.0f },
        { "slope", &ConvolutionNode::setFilterSlope, &ConvolutionNode::getFilterSlope, 0.1f, 0.3f },
        { "pre-delay", &ConvolutionNode::setPreDelay, &ConvolutionNode::getPreDelay, 250.0f, 100.0f },
        { "mix", &ConvolutionNode::setMix, &ConvolutionNode::getMix, -1.0f, 0.0f },
        { "pitch", &ConvolutionNode::setPitchShift, &ConvolutionNode::getPitchShift, -20.0f, -12.0f },
        { "hold", &ConvolutionNode::setHold, &ConvolutionNode::getHold, 2.0f, 1.0f },
        { "gain in range", &ConvolutionNode::setGain, &ConvolutionNode::getGain, -6.5f, -6.5f },
    };

    for (const auto& c : cases)
    {
        (node.*c.set) (c.input);
        EXPECT_FLOAT_EQ ((node.*c.get)(), c.stored) << c.label;
    }

    node.setReversed (true);
    EXPECT_TRUE (node.isReversed());
    node.setReversed (false);
    EXPECT_FALSE (node.isReversed());
}

TEST (ConvolutionReverbNodeTests, ParametersClassifyForMacros)
{
    ConvolutionNode node (1);

    struct Case
    {
        const char* id;
        MacroBindability bindability;
        MacroSafety safety;
    };

    // In this table the bindable parameters are exactly the RtSafe ones. An ID the node does not
    // know gets the same answer as filterSlope, NotBindable and RenderOnly, so a new parameter
    // cannot be bound to a macro until it is classified.
    const Case cases[] = {
        { "reverbGain", MacroBindability::Bindable, MacroSafety::RtSafe },
        { "lowCutFreq", MacroBindability::Bindable, MacroSafety::RtSafe },
        { "highCutFreq", MacroBindability::Bindable, MacroSafety::RtSafe },
        { "mix", MacroBindability::Bindable, MacroSafety::RtSafe },
        { "pitchShift", MacroBindability::NotBindable, MacroSafety::Blocked },
        { "reverse", MacroBindability::NotBindable, MacroSafety::Blocked },
        { "preDelay", MacroBindability::NotBindable, MacroSafety::Blocked },
        { "filterSlope", MacroBindability::NotBindable, MacroSafety::RenderOnly },
        { "attack", MacroBindability::NotBindable, MacroSafety::RenderOnly },
        { "release", MacroBindability::NotBindable, MacroSafety::RenderOnly },
        { "unknown", MacroBindability::NotBindable, MacroSafety::RenderOnly },
    };

    for (const auto& c : cases)
    {
        const auto result = node.classifyParameter (c.id);
        EXPECT_EQ (result.bindability, c.bindability) << c.id;
        EXPECT_EQ (result.safety, c.safety) << c.id;
    }

    // Pins the numeric value as well as the name, so inserting or reordering enumerators ahead of
    // Blocked fails here even when the comparisons above still pass.
    EXPECT_EQ ((int) MacroSafety::Blocked, 2);
}

TEST (ConvolutionReverbNodeTests, LoadStateConvertsLegacyValuesAndResetsMissingKeys)
{
    struct Case
    {
        const char* label;
        // Changes the saved tree between saveState() and loadState(), which is how a state with
        // old, missing or odd values is imitated.
        std::function<void (juce::ValueTree&)> edit;
        float (ConvolutionNode::*get)() const;
        float expected;
    };

    // A mix above 1 is read as a percentage, so 50 becomes 0.5, and 150 ends at the upper limit of
    // 1.0. A mix of exactly 1 stays fully wet and does not turn into 0.01. Text made of digits is
    // accepted as a number, and loaded values obey the same limits as the setters.
    const Case cases[] = {
        { "mix as percent", [] (juce::ValueTree& t) { t.setProperty ("mix", 50.0, nullptr); }, &ConvolutionNode::getMix, 0.5f },
        { "mix above 100 %", [] (juce::ValueTree& t) { t.setProperty ("mix", 150.0, nullptr); }, &ConvolutionNode::getMix, 1.0f },
        { "mix 1", [] (juce::ValueTree& t) { t.setProperty ("mix", 1.0, nullptr); }, &ConvolutionNode::getMix, 1.0f },
        { "mix missing", [] (juce::ValueTree& t) { t.removeProperty ("mix", nullptr); }, &ConvolutionNode::getMix, 1.0f },
        { "legacy gain",
          [] (juce::ValueTree& t) {
              // The newer key has to go first: while both are present reverbGain takes precedence,
              // as the next case shows, and the old key would never be read.
              t.removeProperty ("reverbGain", nullptr);
              t.setProperty ("gain", -6.0, nullptr);
          },
          &ConvolutionNode::getGain, -6.0f },
        { "reverbGain wins",
          [] (juce::ValueTree& t) {
              t.setProperty ("reverbGain", -3.0, nullptr);
              t.setProperty ("gain", -6.0, nullptr);
          },
          &ConvolutionNode::getGain, -3.0f },
        { "attack missing", [] (juce::ValueTree& t) { t.removeProperty ("attack", nullptr); }, &ConvolutionNode::getAttack, 0.0f },
        { "digits as text", [] (juce::ValueTree& t) { t.setProperty ("preDelay", "42", nullptr); }, &ConvolutionNode::getPreDelay, 42.0f },
        { "clamped", [] (juce::ValueTree& t) { t.setProperty ("highCutFreq", 50000.0, nullptr); }, &ConvolutionNode::getHighCutFreq, 20000.0f },
    };

    for (const auto& c : cases)
    {
        ConvolutionNode source (4);
        source.setAttack (250.0f); // also in the parameter child, which a missing key overrides
        auto state = source.saveState();
        c.edit (state);

        // A fresh target per case keeps values loaded by an earlier row from satisfying a later
        // one.
        ConvolutionNode target (4);
        ASSERT_TRUE (target.loadState (state)) << c.label;
        EXPECT_FLOAT_EQ ((target.*c.get)(), c.expected) << c.label;
    }
}

// The edits lie inside their ranges, so no clamp changes them and the loaded values can be
// compared directly with the numbers set here.
TEST (ConvolutionReverbNodeTests, ASavedStateLoadsBackWithEveryParameterTheNameAndTheBytes)
{
    // Declared before the file is written and destroyed at the end of the test, so the folder
    // outlives every use of the path.
    const lumora::test::TemporaryFolder folder;
    const auto file = folder.writeWav ("Hall.wav", lumora::test::decayingNoise (2, 2400), 48000.0);

    ConvolutionNode source (5);
    lumora::test::loadFileSynchronously (source, file);
    ASSERT_TRUE (source.hasLoadedIR());

    source.setGain (-4.5f);
    source.setLowCutFreq (120.0f);
    source.setHighCutFreq (9000.0f);
    source.setFilterSlope (1.2f);
    source.setPitchShift (3.0f);
    source.setAttack (12.0f);
    source.setHold (0.6f);
    source.setDecay (0.8f);
    source.setRelease (40.0f);
    source.setPreDelay (7.0f);
    source.setReversed (true);
    source.setMix (0.35f);

    // Through the XML storage, where the bytes travel as text.
    const auto xml = source.saveState().toXmlString();
    const auto restored = juce::ValueTree::fromXml (xml);
    // Ends the test early if the response came back as plain text, because the byte comparison
    // further down depends on a binary value.
    ASSERT_TRUE (restored.getProperty ("irData").isBinaryData());

    ConvolutionNode target (5);
    ASSERT_TRUE (target.loadState (restored));

    EXPECT_FLOAT_EQ (target.getGain(), -4.5f);
    EXPECT_FLOAT_EQ (target.getLowCutFreq(), 120.0f);
    EXPECT_FLOAT_EQ (target.getHighCutFreq(), 9000.0f);
    EXPECT_FLOAT_EQ (target.getFilterSlope(), 1.2f);
    EXPECT_FLOAT_EQ (target.getPitchShift(), 3.0f);
    EXPECT_FLOAT_EQ (target.getAttack(), 12.0f);
    EXPECT_FLOAT_EQ (target.getHold(), 0.6f);
    EXPECT_FLOAT_EQ (target.getDecay(), 0.8f);
    EXPECT_FLOAT_EQ (target.getRelease(), 40.0f);
    EXPECT_FLOAT_EQ (target.getPreDelay(), 7.0f);
    EXPECT_TRUE (target.isReversed());
    EXPECT_FLOAT_EQ (target.getMix(), 0.35f);
    // The name is the file name without its extension, and it has to travel in the state because
    // the target never sees the file.
    EXPECT_EQ (target.getCurrentIRName(), "Hall");
    EXPECT_EQ (target.getIRData(), source.getIRData());

    // Not prepared: the bytes are stored, not decoded, until the preparation.
    EXPECT_FALSE (target.hasLoadedIR());
    {
        // Set only for this block. With it in place the test expects the decoded response to be
        // there as soon as the preparation returns, without waiting.
        const lumora::test::ScopedEnvironmentVariable headless ("LUMORA_HEADLESS", "1");
        target.performCommonPreparation (48000.0, 512);
    }
    EXPECT_TRUE (target.hasLoadedIR());
}

TEST (ConvolutionReverbNodeTests, AnOversizedSavedResponseIsRefusedWhileTheRestLoads)
{
    ConvolutionNode source (2);
    source.setGain (-9.0f);
    auto state = source.saveState();

    {
        // One byte over the limit is the smallest size that must be refused. The contents are left
        // uninitialised, since only the size matters.
        juce::MemoryBlock huge (ConvolutionNode::maxSavedIRDataBytes + 1, false);
        state.setProperty ("irData", juce::var (std::move (huge)), nullptr);
    }

    lumora::test::CapturingLogger logger;
    // Installed after the logger is constructed and therefore removed before it is destroyed, so
    // the current logger never points to a dead object.
    const lumora::test::ScopedCurrentLogger installed (&logger);

    ConvolutionNode target (2);
    // The load as a whole still reports success; only the response is dropped, and the gain
    // checked below shows that the other values arrive.
    ASSERT_TRUE (target.loadState (state));
    state = {};

    EXPECT_TRUE (target.getIRData().isEmpty());
    EXPECT_FLOAT_EQ (target.getGain(), -9.0f);
    EXPECT_TRUE (logger.getLines().joinIntoString ("\n").contains ("exceeds the limit"));
}

TEST (ConvolutionReverbNodeTests, TheParameterHashFollowsTheResponseAndTheGain)
{
    const lumora::test::TemporaryFolder folder;
    const auto a = folder.writeWav ("a/ir.wav", lumora::test::decayingNoise (1, 1000, 1), 48000.0);
    const auto b = folder.writeWav ("b/ir.wav", lumora::test::decayingNoise (1, 1000, 2), 48000.0);

    ConvolutionNode node (9);
    const auto empty = node.computeParameterHash();
    // A node without a response has a nonzero hash too, and asking twice without a change must
    // give the same number.
    EXPECT_NE (empty, 0u);
    EXPECT_EQ (node.computeParameterHash(), empty);

    lumora::test::loadFileSynchronously (node, a);
    const auto withA = node.computeParameterHash();
    EXPECT_NE (withA, empty);

    // Uses the same ID as the first node, so a differing hash cannot be put down to the ID and has
    // to come from the response.
    ConvolutionNode other (9);
    lumora::test::loadFileSynchronously (other, b);
    EXPECT_NE (other.computeParameterHash(), withA) << "same file name, other folder and content";

    node.setGain (-3.0f);
    EXPECT_NE (node.computeParameterHash(), withA);

    node.clearImpulseResponse();
    EXPECT_NE (node.computeParameterHash(), withA);
}

TEST (ConvolutionReverbNodeTests, TailIsTheProcessedLengthAtItsRate)
{
    ConvolutionNode node (1);
    node.loadImpulseResponse (lumora::test::impulseBuffer (1, 96000), 48000.0);
    ASSERT_TRUE (node.hasLoadedIR());
    // 96000 samples at 48000 Hz last 2.0 seconds. The node was never prepared, so the tail depends
    // on the loaded response alone.
    EXPECT_DOUBLE_EQ (node.getTailLengthSeconds(), 2.0);

    node.clearImpulseResponse();
    EXPECT_EQ (node.getTailLengthSeconds(), 0.0);
}

// Readiness is about preparation and not about a response: the node turns ready here although
// nothing has been loaded into it.
TEST (ConvolutionReverbNodeTests, IsReadyToProcessOnlyOncePrepared)
{
    ConvolutionNode node (1);
    EXPECT_FALSE (node.isReadyToProcess());

    node.performCommonPreparation (48000.0, 256);
    EXPECT_TRUE (node.isReadyToProcess());
}
