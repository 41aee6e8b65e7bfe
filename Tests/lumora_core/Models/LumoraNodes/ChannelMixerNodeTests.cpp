/*
 * Checks the mixer node's gain handling from several sides of one value: setInputGain takes
 * decibels, the parameter holds a linear factor, getInputGain converts back, and the cached atomic
 * pointer reads the live value. Tests build their own nodes, so they share no node state and need
 * no order among themselves. The pointers come into being with a successful preparation, so a test
 * that reads through them has to call performCommonPreparation first. A saved state carries a gain
 * both as a decibel property and inside the parameters child, and the loading tests settle which
 * of the two counts.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/LumoraChannelMixerNode.h"

#include <cmath>
#include <limits>

using LumoraNodes::LumoraChannelMixerNode;

namespace
{
// Reads the stored linear factor directly, so a wrong write can be told apart from a wrong
// conversion in getInputGain.
float linearGainOf (const LumoraChannelMixerNode& node, int pin)
{
    return node.getParameterAdapter()->getParameterValue (LumoraChannelMixerNode::gainParameterId (pin));
}

juce::Identifier gainProperty (int pin)
{
    return LumoraChannelMixerNode::makeInputGainPropertyId (pin);
}
} // namespace

TEST (ChannelMixerNodeTests, NewMixerHasFourInputsAtUnityOnEveryPin)
{
    LumoraChannelMixerNode mixer (7);

    EXPECT_EQ (mixer.getDescription(), juce::String ("Channel Mixer: 4 inputs"));
    EXPECT_EQ (mixer.getNumInputs(), 4);
    EXPECT_EQ (mixer.getNumOutputChannels(), 2);
    EXPECT_EQ (mixer.getLatencySamples(), 0);
    EXPECT_FALSE (mixer.hasMix());
    // Sixteen gains exist from the start though four inputs are in use, so raising the input count
    // later needs no new parameters.
    EXPECT_EQ (mixer.getParameterAdapter()->valueTreeState.processor.getParameters().size(), 16);

    for (int pin = 0; pin < LumoraChannelMixerNode::maxInputs; ++pin)
    {
        EXPECT_EQ (LumoraChannelMixerNode::getGainParamIds()[(size_t) pin], "gain_" + juce::String (pin));
        EXPECT_FLOAT_EQ (linearGainOf (mixer, pin), 1.0f) << pin;
        EXPECT_FLOAT_EQ (mixer.getInputGain (pin), 0.0f) << pin;
        EXPECT_EQ (mixer.getCachedGainValue (pin), nullptr) << "no cache before preparation";
    }

    // Ids count from zero and display names from one, so gain_0 is shown as Gain 1.
    auto* first = mixer.getParameterAdapter()->valueTreeState.getParameter ("gain_0");
    ASSERT_NE (first, nullptr);
    EXPECT_EQ (first->getName (32), juce::String ("Gain 1"));

    LumoraChannelMixerNode single (8, 1);
    EXPECT_EQ (single.getDescription(), juce::String ("Channel Mixer: 1 inputs"));
}

TEST (ChannelMixerNodeTests, InputGainsAreWrittenAsLinearFactorsAndReadBackInDecibels)
{
    struct Case
    {
        int pin;
        float gainDb;
        float expectedLinear;
        float expectedReadDb;
    };

    // A factor is 10^(dB/20): 6 dB gives 1.9953. At 20 dB the factor would be 10, so it is limited
    // to 4, which reads back as 20 * log10(4) = 12.0412 dB. At -100 dB and below the factor is
    // zero and reads back as -100, while -96 dB is still a real, tiny factor.
    const Case cases[] = {
        { 1, 6.0f, 1.9953f, 6.0f },
        { 2, 12.0f, 3.9811f, 12.0f },
        { 3, 20.0f, 4.0f, 12.0412f },
        { 4, -100.0f, 0.0f, -100.0f },
        { 5, -250.0f, 0.0f, -100.0f },
        { 14, -96.0f, 1.58e-5f, -96.0f },
    };

    for (const auto& c : cases)
    {
        LumoraChannelMixerNode mixer (1);
        mixer.setInputGain (c.pin, c.gainDb);

        EXPECT_NEAR (linearGainOf (mixer, c.pin), c.expectedLinear, 2.0e-4f) << c.gainDb;
        // This decides the -96 dB case: 1.58e-5 and zero both lie within the linear tolerance of
        // 2.0e-4, but a stored zero would read back as -100.
        EXPECT_NEAR (mixer.getInputGain (c.pin), c.expectedReadDb, 0.05f) << c.gainDb;
        // Looks at pin 1, or at pin 0 when pin 1 is the one that was written.
        EXPECT_FLOAT_EQ (linearGainOf (mixer, c.pin == 1 ? 0 : 1), 1.0f) << "other pins untouched";
    }

    LumoraChannelMixerNode clamped (1);
    clamped.setInputGain (0, 20.0f);
    EXPECT_FLOAT_EQ (linearGainOf (clamped, 0), 4.0f);
    EXPECT_NEAR (clamped.getInputGain (0), 12.0412f, 0.001f);
}

TEST (ChannelMixerNodeTests, PinsOutsideTheSixteenAreIgnored)
{
    LumoraChannelMixerNode mixer (1);
    // One past the last pin and one before the first, the two nearest values that must not reach a
    // gain.
    mixer.setInputGain (16, -20.0f);
    mixer.setInputGain (-1, -20.0f);

    for (int pin = 0; pin < LumoraChannelMixerNode::maxInputs; ++pin)
        EXPECT_FLOAT_EQ (linearGainOf (mixer, pin), 1.0f) << pin;

    EXPECT_EQ (mixer.getCachedGainValue (16), nullptr);
    EXPECT_EQ (mixer.getCachedGainValue (-1), nullptr);
}

TEST (ChannelMixerNodeTests, PreparationCachesTheLiveGainsAndKeepsThemOnAFailedPreparation)
{
    LumoraChannelMixerNode mixer (1);
    mixer.setInputGain (14, -6.0f);
    const float beforePreparation = mixer.getInputGain (14);

    // A sample rate of zero makes the preparation fail and leaves the pointers null.
    EXPECT_FALSE (mixer.prepareProcessing (0.0, 512));
    EXPECT_EQ (mixer.getCachedGainValue (0), nullptr);

    mixer.performCommonPreparation (48000.0, 512);
    ASSERT_TRUE (mixer.isProcessingPrepared());

    std::array<const std::atomic<float>*, LumoraChannelMixerNode::maxInputs> addresses {};

    for (int pin = 0; pin < LumoraChannelMixerNode::maxInputs; ++pin)
    {
        addresses[(size_t) pin] = mixer.getCachedGainValue (pin);
        ASSERT_NE (addresses[(size_t) pin], nullptr) << pin;
    }

    EXPECT_NEAR (addresses[14]->load(), 0.5012f, 1.0e-3f);
    EXPECT_FLOAT_EQ (mixer.getInputGain (14), beforePreparation);

    // No new preparation follows this write; the pointer leads to a live atomic, so a reader that
    // holds it sees the change.
    mixer.setInputGain (14, 0.0f);
    EXPECT_FLOAT_EQ (addresses[14]->load(), 1.0f) << "the cache follows parameter writes";

    // Neither a failed preparation (block size zero) nor a second successful one with other
    // settings may move or null the pointers, since a reader may still hold them from the first.
    EXPECT_FALSE (mixer.prepareProcessing (48000.0, 0));
    mixer.performCommonPreparation (44100.0, 256);

    for (int pin = 0; pin < LumoraChannelMixerNode::maxInputs; ++pin)
        EXPECT_EQ (mixer.getCachedGainValue (pin), addresses[(size_t) pin]) << "addresses stay the same";
}

TEST (ChannelMixerNodeTests, InputCountStaysWithinOneToSixteen)
{
    LumoraChannelMixerNode mixer (1);

    for (const auto& [requested, expected] : { std::pair { 9, 9 }, std::pair { 16, 16 }, std::pair { 40, 16 }, std::pair { 1, 1 }, std::pair { 0, 1 } })
    {
        mixer.setNumInputs (requested);
        EXPECT_EQ (mixer.getNumInputs(), expected) << requested;
    }

    mixer.setNumInputs (5);
    EXPECT_EQ (mixer.getDescription(), juce::String ("Channel Mixer: 5 inputs"));
}

TEST (ChannelMixerNodeTests, SavingAndLoadingRestoresTheCountAndEveryGain)
{
    LumoraChannelMixerNode source (1);
    source.setNumInputs (6);
    source.setInputGain (0, -6.0f);
    source.setInputGain (5, 3.0f);
    // Pin 15 lies beyond the six inputs in use; its gain is saved and restored all the same.
    source.setInputGain (15, -100.0f);

    const auto saved = source.saveState();
    EXPECT_EQ ((int) saved.getProperty ("channelMixerNumInputs"), 6);
    EXPECT_NEAR ((double) saved.getProperty (gainProperty (0)), -6.0, 0.01);
    EXPECT_DOUBLE_EQ ((double) saved.getProperty (gainProperty (15)), -100.0);
    EXPECT_DOUBLE_EQ ((double) saved.getProperty (gainProperty (7)), 0.0);

    LumoraChannelMixerNode target (2);
    ASSERT_TRUE (target.loadState (saved));
    EXPECT_EQ (target.getNumInputs(), 6);

    for (int pin = 0; pin < LumoraChannelMixerNode::maxInputs; ++pin)
        EXPECT_NEAR (linearGainOf (target, pin), linearGainOf (source, pin), 1.0e-4f) << pin;
}

TEST (ChannelMixerNodeTests, LoadedCountsAreClampedAndAMissingCountIsKept)
{
    struct Case
    {
        juce::var stored;
        int expected;
    };

    // An empty var stands for a state without the property, and 7 is the count the target below is
    // built with.
    const Case cases[] = { { 0, 1 }, { 40, 16 }, { -3, 1 }, { 11, 11 }, { juce::var(), 7 } };

    for (const auto& c : cases)
    {
        LumoraChannelMixerNode source (1);
        auto saved = source.saveState();

        if (c.stored.isVoid())
            saved.removeProperty ("channelMixerNumInputs", nullptr);
        else
            saved.setProperty ("channelMixerNumInputs", c.stored, nullptr);

        // Built with 7 because the default is 4: a kept count can then not be mistaken for a reset
        // to the default.
        LumoraChannelMixerNode target (2, 7);
        ASSERT_TRUE (target.loadState (saved));
        EXPECT_EQ (target.getNumInputs(), c.expected) << c.stored.toString();
    }
}

TEST (ChannelMixerNodeTests, ANonFiniteStoredGainKeepsTheValueOfTheBaseState)
{
    LumoraChannelMixerNode source (1);
    source.setInputGain (3, -6.0f);
    source.setInputGain (4, -6.0f);

    auto saved = source.saveState();
    // The parameters child still holds -6 dB for both pins, so the two copies now disagree. NaN is
    // skipped and pin 3 keeps 10^(-6/20) = 0.5012 from the child; the finite 6 dB overrides it on
    // pin 4 and gives 1.9953.
    saved.setProperty (gainProperty (3), std::numeric_limits<double>::quiet_NaN(), nullptr);
    saved.setProperty (gainProperty (4), 6.0, nullptr);

    LumoraChannelMixerNode target (2);
    ASSERT_TRUE (target.loadState (saved));
    EXPECT_NEAR (linearGainOf (target, 3), 0.5012f, 1.0e-3f) << "the parameters child restored it";
    EXPECT_NEAR (linearGainOf (target, 4), 1.9953f, 1.0e-3f) << "the dB property wins over the parameters child";
}

TEST (ChannelMixerNodeTests, TheAdapterReadsOfTheGainsAllocateNothing)
{
    LumoraChannelMixerNode mixer (1);
    mixer.setInputGain (3, -6.0f);
    // Preparation stays outside the counted scope; without it the pointers would be null and the
    // loop below would read nothing.
    mixer.performCommonPreparation (48000.0, 512);

    float sum = 0.0f;
    std::size_t allocations = 0;
    {
        lumora::test::ScopedAllocationCounter counter;

        for (int pin = 0; pin < LumoraChannelMixerNode::maxInputs; ++pin)
            if (const auto* gain = mixer.getCachedGainValue (pin))
                sum += gain->load (std::memory_order_relaxed);

        sum += mixer.getPersistedBypassState() ? 1.0f : 0.0f;
        // Copied out while the counter is alive, so that the checks themselves run outside the
        // counted stretch.
        allocations = counter.getCount();
    }

    EXPECT_EQ (allocations, 0u);
    // A null pointer skipped above would leave the sum short, and an active bypass would add 1;
    // either shows here.
    EXPECT_NEAR (sum, 15.0f + 0.5012f, 1.0e-3f) << "fifteen pins at unity and one at -6 dB";
}
