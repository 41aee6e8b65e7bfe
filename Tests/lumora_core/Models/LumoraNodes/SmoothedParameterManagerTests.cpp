#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace
{
/** Publishes a target one above the entry's current value and counts the reads
    until the glide has ended. */
int countGlideSteps (SmoothedParameterManager& manager, int key)
{
    manager.setParameterValue (key, manager.getCurrentValue (key) + 1.0f, false);
    int steps = 0;

    do
    {
        manager.getNextSmoothedValue (key);
        ++steps;
    } while (manager.isSmoothing (key) && steps < 1000000);

    return steps;
}

/** The key computed independently: key × 31 + code point, wrapping in 32 bits. */
int referenceKey (const juce::String& id)
{
    uint32_t key = 0;

    for (auto p = id.getCharPointer(); ! p.isEmpty();)
        key = key * 31u + (uint32_t) p.getAndAdvance();

    return (int) (int32_t) key;
}
} // namespace

TEST (SmoothedParameterManagerTests, KeyIsTheHashCodeOfTheId)
{
    for (const juce::String& id : { juce::String ("gainDb"), juce::String ("panX"), juce::String ("a"),
                                   juce::String ("a rather long parameter identifier that overflows"),
                                   juce::String (juce::CharPointer_UTF8 ("h\xc3\xb6he")) })
    {
        SCOPED_TRACE (id);
        EXPECT_EQ (SmoothedParameterManager::keyFor (id), referenceKey (id));
    }

    EXPECT_EQ (SmoothedParameterManager::keyFor ("a"), 97);
}

TEST (SmoothedParameterManagerTests, GlideLengthFollowsTheTypeAndTheRate)
{
    struct Case
    {
        int type;
        int stepsAt44100;
        int stepsAt48000;
    };

    const Case cases[] = {
        { SmoothedParameterManager::Gain, 661, 720 },       { SmoothedParameterManager::Level, 882, 960 },
        { SmoothedParameterManager::Threshold, 529, 576 }, { SmoothedParameterManager::Attack, 1102, 1200 },
        { SmoothedParameterManager::Tilt, 793, 863 },       { 8, 1764, 1920 },
        { 13, 6615, 7200 },                                 { SmoothedParameterManager::Ceiling, 529, 576 },
        { SmoothedParameterManager::Default, 1102, 1200 },  { -4, 1102, 1200 },
        { 99, 1102, 1200 },
    };

    SmoothedParameterManager manager;
    EXPECT_EQ (manager.getSampleRate(), 44100.0);

    for (const auto& c : cases)
        manager.registerParameter ("p" + juce::String (c.type), c.type, 0.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "type " << c.type);
        EXPECT_EQ (countGlideSteps (manager, SmoothedParameterManager::keyFor ("p" + juce::String (c.type))), c.stepsAt44100);
    }

    // Preparing keeps every entry and its type; only the glide lengths follow the rate.
    manager.prepare (48000.0);
    manager.prepare (48000.0);
    EXPECT_EQ (manager.getNumParameters(), std::size (cases));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "type " << c.type);
        const int key = SmoothedParameterManager::keyFor ("p" + juce::String (c.type));
        EXPECT_EQ (manager.getParameterType (key), c.type);
        EXPECT_EQ (countGlideSteps (manager, key), c.stepsAt48000);
    }
}

TEST (SmoothedParameterManagerTests, GlideRisesLinearlyAndEndsExactlyOnTheTarget)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("gainDb", SmoothedParameterManager::Level, 0.0f);
    const int key = SmoothedParameterManager::keyFor ("gainDb");

    manager.setParameterValue (key, 1.0f, false);
    EXPECT_EQ (manager.getTargetValue (key), 1.0f);
    EXPECT_FALSE (manager.isSmoothing (key)) << "a publication takes effect at the next read";

    float previous = 0.0f;

    for (int i = 1; i <= 882; ++i)
    {
        const float value = manager.getNextSmoothedValue (key);
        ASSERT_GT (value, previous) << "read " << i;
        ASSERT_NEAR (value, (float) i / 882.0f, 1.0e-5f) << "read " << i;

        if (i < 882)
        {
            ASSERT_LT (value, 1.0f) << "read " << i;
        }

        previous = value;
    }

    EXPECT_EQ (previous, 1.0f) << "the 882nd read is exactly the target";
    EXPECT_FALSE (manager.isSmoothing (key));
    EXPECT_EQ (manager.getNextSmoothedValue (key), 1.0f);
}

TEST (SmoothedParameterManagerTests, JumpsAndNearlyEqualTargets)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("x", SmoothedParameterManager::Level, 0.0f);
    const int key = SmoothedParameterManager::keyFor ("x");

    // A jump lands on the very next read.
    manager.setParameterValue (key, 0.75f, true);
    EXPECT_EQ (manager.getNextSmoothedValue (key), 0.75f);
    EXPECT_FALSE (manager.isSmoothing (key));
    EXPECT_EQ (manager.getNextSmoothedValue (key), 0.75f);

    // A change of 1e-7 or less starts no glide.
    manager.setParameterValue (key, 0.0f, true);
    manager.applyPendingTargets();
    manager.setParameterValue (key, 9.0e-8f, false);
    manager.applyPendingTargets();
    EXPECT_FALSE (manager.isSmoothing (key));
    EXPECT_EQ (manager.getCurrentValue (key), 0.0f);

    // Re-publishing the target mid-glide leaves the countdown as it was.
    manager.setParameterValue (key, 0.5f, false);

    for (int i = 0; i < 100; ++i)
        manager.getNextSmoothedValue (key);

    manager.setParameterValue (key, std::nextafter (0.5f, 1.0f), false);
    int remaining = 0;

    while (manager.isSmoothing (key))
    {
        manager.getNextSmoothedValue (key);
        ++remaining;
    }

    EXPECT_EQ (remaining, 782);

    // A NaN is ignored without a jump and taken over with one.
    manager.setParameterValue (key, std::numeric_limits<float>::quiet_NaN(), false);
    EXPECT_EQ (manager.getNextSmoothedValue (key), 0.5f);
    manager.setParameterValue (key, std::numeric_limits<float>::quiet_NaN(), true);
    EXPECT_TRUE (std::isnan (manager.getNextSmoothedValue (key)));
}

TEST (SmoothedParameterManagerTests, SkipAdvancesTheGlideAndLandsOnTheTarget)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("x", SmoothedParameterManager::Level, 0.0f);
    const int key = SmoothedParameterManager::keyFor ("x");

    manager.setParameterValue (key, 1.0f, false);

    for (int i = 0; i < 200; ++i)
        manager.getNextSmoothedValue (key);

    manager.skip (key, 100);
    EXPECT_NEAR (manager.getCurrentValue (key), 300.0f / 882.0f, 1.0e-5f);
    EXPECT_TRUE (manager.isSmoothing (key));

    manager.skip (key, 10000);
    EXPECT_EQ (manager.getCurrentValue (key), 1.0f);
    EXPECT_FALSE (manager.isSmoothing (key));

    // A skip takes a fresh publication over first.
    manager.setParameterValue (key, 0.0f, false);
    manager.skip (key, 10000);
    EXPECT_EQ (manager.getCurrentValue (key), 0.0f);
}

TEST (SmoothedParameterManagerTests, PrepareEndsAGlideOnItsTarget)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("x", SmoothedParameterManager::Level, 0.0f);
    const int key = SmoothedParameterManager::keyFor ("x");

    manager.setParameterValue (key, 1.0f, false);
    manager.getNextSmoothedValue (key);
    ASSERT_TRUE (manager.isSmoothing (key));

    manager.prepare (96000.0);
    EXPECT_FALSE (manager.isSmoothing (key));
    EXPECT_EQ (manager.getCurrentValue (key), 1.0f);
    EXPECT_EQ (manager.getTargetValue (key), 1.0f);
}

TEST (SmoothedParameterManagerTests, AbsentKeysReadZeroAndChangeNothing)
{
    SmoothedParameterManager manager;
    const int key = SmoothedParameterManager::keyFor ("nothing");

    EXPECT_EQ (manager.getNextSmoothedValue (key), 0.0f);
    EXPECT_EQ (manager.getNextSmoothedValue ("nothing"), 0.0f);
    EXPECT_EQ (manager.getTargetValue (key), 0.0f);
    EXPECT_EQ (manager.getCurrentValue (key), 0.0f);
    EXPECT_FALSE (manager.isSmoothing (key));

    manager.skip (key, 10);
    manager.setParameterValue (key, 0.5f, false);
    manager.applyPendingTargets();
    EXPECT_EQ (manager.getNumParameters(), 0u);
    EXPECT_FALSE (manager.hasParameter (key));
    EXPECT_EQ (manager.getTargetValue (key), 0.0f);
}

TEST (SmoothedParameterManagerTests, PublishingAnUnknownIdCreatesADefaultEntryWithoutAGlide)
{
    SmoothedParameterManager manager;
    manager.setParameterValue ("x", 0.5f, false);
    const int key = SmoothedParameterManager::keyFor ("x");

    ASSERT_TRUE (manager.hasParameter (key));
    EXPECT_EQ (manager.getParameterType (key), SmoothedParameterManager::Default);
    EXPECT_EQ (manager.getNextSmoothedValue (key), 0.5f);
    EXPECT_FALSE (manager.isSmoothing (key));
    EXPECT_EQ (countGlideSteps (manager, key), 1102);
}

TEST (SmoothedParameterManagerTests, ReadingAndPublishingAllocateNothing)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("a", SmoothedParameterManager::Pan, 0.0f);
    manager.registerParameter ("b", SmoothedParameterManager::Ratio, 0.0f);
    const int a = SmoothedParameterManager::keyFor ("a");
    const int b = SmoothedParameterManager::keyFor ("b");
    float sum = 0.0f;

    lumora::test::ScopedAllocationCounter counter;

    for (int block = 0; block < 8; ++block)
    {
        manager.setParameterValue (a, (float) block, block % 3 == 0);
        manager.setParameterValue (b, (float) -block, false);
        manager.applyPendingTargets();

        for (int i = 0; i < 64; ++i)
            sum += manager.getNextSmoothedValue (a);

        sum += manager.resolve (b).getNextValue();
        manager.skip (b, 63);
    }

    EXPECT_EQ (counter.getCount(), 0u);
    EXPECT_TRUE (std::isfinite (sum));
}

TEST (SmoothedParameterManagerTests, DefaultGlideAndTargetsThatDifferOnlyByRounding)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("d", SmoothedParameterManager::Default, 0.0f);
    const int key = SmoothedParameterManager::keyFor ("d");

    manager.setParameterValue (key, 1.0f, false);
    EXPECT_FLOAT_EQ (manager.getNextSmoothedValue (key), 1.0f / 1102.0f);

    for (int read = 2; read < 1102; ++read)
        manager.getNextSmoothedValue (key);

    EXPECT_EQ (manager.getNextSmoothedValue (key), 1.0f) << "read 1102 lands exactly on the target";
    EXPECT_EQ (manager.getNextSmoothedValue (key), 1.0f);

    // At a large magnitude a change above 1e-7 but within one float epsilon of the
    // value is rounding, not a new target.
    manager.registerParameter ("big", SmoothedParameterManager::Default, 1000.0f);
    const int bigKey = SmoothedParameterManager::keyFor ("big");
    manager.setParameterValue (bigKey, std::nextafter (1000.0f, 2000.0f), false);
    manager.applyPendingTargets();
    EXPECT_FALSE (manager.isSmoothing (bigKey));
    manager.setParameterValue (bigKey, 1000.5f, false);
    manager.applyPendingTargets();
    EXPECT_TRUE (manager.isSmoothing (bigKey));
}

TEST (SmoothedParameterManagerTests, SnapAllToTargetsLandsEveryEntryAndKeepsJumpRequests)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("a", SmoothedParameterManager::Gain, 0.0f);
    manager.registerParameter ("b", SmoothedParameterManager::Ratio, 1.0f);
    const int a = SmoothedParameterManager::keyFor ("a");
    const int b = SmoothedParameterManager::keyFor ("b");

    manager.setParameterValue (a, 0.5f, false);
    manager.getNextSmoothedValue (a); // glide under way
    manager.setParameterValue (b, 4.0f, true); // a jump published before the snap

    manager.snapAllToTargets();
    EXPECT_EQ (manager.getCurrentValue (a), 0.5f);
    EXPECT_EQ (manager.getCurrentValue (b), 4.0f);
    EXPECT_FALSE (manager.isSmoothing (a));
    EXPECT_FALSE (manager.isSmoothing (b));

    // The jump request is still honoured by the next read, harmlessly.
    EXPECT_EQ (manager.getNextSmoothedValue (b), 4.0f);
    EXPECT_EQ (manager.getNextSmoothedValue (a), 0.5f);

    // takeOverAllPending is the same operation as applyPendingTargets: no glide advances.
    manager.setParameterValue (a, 1.5f, false);
    manager.takeOverAllPending();
    EXPECT_TRUE (manager.isSmoothing (a));
    EXPECT_EQ (manager.getCurrentValue (a), 0.5f);
}
