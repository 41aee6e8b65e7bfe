/*
 * Tests a table of parameters whose values glide linearly to published targets. A publication
 * under a key, id or handle only leaves a pending target; the next read, skip or explicit apply
 * takes it over, and each read then moves one sample along a glide whose length comes from the
 * parameter type and the prepared rate. The tests pin down exact glide lengths and landings,
 * jumps, nearly equal targets, missing entries, a full table, and lookups made while another
 * thread registers. A small script runner repeats the same hand-worked steps over three ways of
 * reading an entry.
 */
#include <gtest/gtest.h>

#include "Support/AllocationCounter.h"
#include "lumora_core/Models/LumoraNodes/SmoothedParameterManager.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace
{
/** Publishes a target one above the entry's current value and counts the reads
    until the glide has ended. */
int countGlideSteps (SmoothedParameterManager& manager, int key)
{
    // Starting from the current value keeps the distance at 1 however often an entry is measured,
    // far above the threshold under which a change counts as none.
    manager.setParameterValue (key, manager.getCurrentValue (key) + 1.0f, false);
    int steps = 0;

    // The read comes before the test because the entry is not smoothing until a read has taken the
    // target over. The count includes the read that lands on the target, and the limit ends the
    // loop if a glide does not.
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
    // Unsigned, because the multiplication is meant to wrap and signed overflow would be
    // undefined. "a" gives 97, and "ab" would give 97 x 31 + 98 = 3105.
    uint32_t key = 0;

    // getAndAdvance yields whole code points, so a character stored as two UTF-8 bytes counts
    // once.
    for (auto p = id.getCharPointer(); ! p.isEmpty();)
        key = key * 31u + (uint32_t) p.getAndAdvance();

    return (int) (int32_t) key;
}
} // namespace

TEST (SmoothedParameterManagerTests, KeyIsTheHashCodeOfTheId)
{
    // The long id forces the 32-bit wrap and the last one holds a non-ASCII character. Its hex
    // escape ends at the following h, which is not a hex digit.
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
    using Type = SmoothedParameterManager::ParameterType;

    struct Case
    {
        Type type;
        int stepsAt44100;
        int stepsAt48000;
    };

    // Fractions of a sample are cut off, not rounded: 75 ms at 44100 Hz is 3307.5 samples and
    // counts as 3307. The last two rows use numbers outside the named types and are expected to
    // glide as long as Default.
    const Case cases[] = {
        { Type::Gain, 661, 720 },           { Type::Level, 882, 960 },      { Type::Threshold, 529, 576 },
        { Type::Attack, 1102, 1200 },       { Type::Tilt, 793, 863 },       { Type::Glide40ms, 1764, 1920 },
        { Type::Glide75ms, 3307, 3600 },    { Type::Glide150ms, 6615, 7200 }, { Type::Glide45ms, 1984, 2160 },
        { Type::Glide30ms, 1323, 1440 },    { Type::Ceiling, 529, 576 },    { Type::Default, 1102, 1200 },
        { static_cast<Type> (-4), 1102, 1200 }, { static_cast<Type> (99), 1102, 1200 },
    };

    // Builds the id from the type's number, so each row gets an entry of its own and can be found
    // again later.
    auto idOf = [] (Type type) { return "p" + juce::String ((int) type); };

    SmoothedParameterManager manager;
    EXPECT_EQ (manager.getSampleRate(), 44100.0);

    for (const auto& c : cases)
        manager.registerParameter (idOf (c.type), c.type, 0.0f);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "type " << (int) c.type);
        EXPECT_EQ (countGlideSteps (manager, SmoothedParameterManager::keyFor (idOf (c.type))), c.stepsAt44100);
    }

    // Preparing keeps every entry and its type; only the glide lengths follow the rate.
    manager.prepare (48000.0);
    // Preparing twice at the same rate must give the same result as once.
    manager.prepare (48000.0);
    EXPECT_EQ (manager.getNumParameters(), std::size (cases));

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "type " << (int) c.type);
        const int key = SmoothedParameterManager::keyFor (idOf (c.type));
        // Numbers outside the named types come back as they were registered; only their glide
        // length is that of Default.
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
    // Publishing changes the target that is reported but not yet the glide, so these two queries
    // disagree until the first read.
    EXPECT_FALSE (manager.isSmoothing (key)) << "a publication takes effect at the next read";

    float previous = 0.0f;

    for (int i = 1; i <= 882; ++i)
    {
        // Read i returns i/882, so the first read has already moved and does not return the start
        // value.
        const float value = manager.getNextSmoothedValue (key);
        ASSERT_GT (value, previous) << "read " << i;
        ASSERT_NEAR (value, (float) i / 882.0f, 1.0e-5f) << "read " << i;

        // Only read 882 may reach 1. Without this check a glide that landed a few reads early
        // could slip through the tolerance above.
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
    // A second read shows that the jump left no glide behind it.
    EXPECT_EQ (manager.getNextSmoothedValue (key), 0.75f);

    // A change of 1e-7 or less starts no glide.
    manager.setParameterValue (key, 0.0f, true);
    // Takes the jump over now, so the tiny change published next is measured against a settled 0.
    manager.applyPendingTargets();
    manager.setParameterValue (key, 9.0e-8f, false);
    manager.applyPendingTargets();
    EXPECT_FALSE (manager.isSmoothing (key));
    EXPECT_EQ (manager.getCurrentValue (key), 0.0f);

    // Re-publishing the target mid-glide leaves the countdown as it was.
    manager.setParameterValue (key, 0.5f, false);

    // Uses up 100 of the 882 samples of a Level glide at the default 44100 Hz.
    for (int i = 0; i < 100; ++i)
        manager.getNextSmoothedValue (key);

    // The next float above 0.5 is about 6e-8 away, under the 1e-7 limit, so it counts as the
    // target already set.
    manager.setParameterValue (key, std::nextafter (0.5f, 1.0f), false);
    int remaining = 0;

    while (manager.isSmoothing (key))
    {
        manager.getNextSmoothedValue (key);
        ++remaining;
    }

    // 882 - 100 = 782 reads are left. A restarted glide would need 882.
    EXPECT_EQ (remaining, 782);

    // A NaN is ignored without a jump and taken over with one.
    manager.setParameterValue (key, std::numeric_limits<float>::quiet_NaN(), false);
    // Exactly 0.5 also shows that the neighbouring float published above did not replace the
    // target.
    EXPECT_EQ (manager.getNextSmoothedValue (key), 0.5f);
    manager.setParameterValue (key, std::numeric_limits<float>::quiet_NaN(), true);
    // NaN is not equal to itself, so an equality check could not be used here.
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
    // 200 reads and 100 skipped samples make 300 of 882, about 0.340, the same place 300 reads
    // would reach.
    EXPECT_NEAR (manager.getCurrentValue (key), 300.0f / 882.0f, 1.0e-5f);
    EXPECT_TRUE (manager.isSmoothing (key));

    // Only 582 samples are left, so the skip runs past the end and must stop on the target.
    manager.skip (key, 10000);
    EXPECT_EQ (manager.getCurrentValue (key), 1.0f);
    EXPECT_FALSE (manager.isSmoothing (key));

    // A skip takes a fresh publication over first.
    manager.setParameterValue (key, 0.0f, false);
    // No read comes between the publication and the skip, so the skip itself has to start the
    // glide and finish it.
    manager.skip (key, 10000);
    EXPECT_EQ (manager.getCurrentValue (key), 0.0f);
}

TEST (SmoothedParameterManagerTests, PrepareEndsAGlideOnItsTarget)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("x", SmoothedParameterManager::Level, 0.0f);
    const int key = SmoothedParameterManager::keyFor ("x");

    manager.setParameterValue (key, 1.0f, false);
    // One read is needed to start the glide, since a publication alone does not make the entry
    // smoothing.
    manager.getNextSmoothedValue (key);
    ASSERT_TRUE (manager.isSmoothing (key));

    // Glide lengths change with the rate, so a glide under way is ended on its target and not
    // carried over with an old step size.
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
    // Publishing by key cannot create an entry, unlike publishing by id, which the next test
    // covers.
    manager.setParameterValue (key, 0.5f, false);
    manager.applyPendingTargets();
    EXPECT_EQ (manager.getNumParameters(), 0u);
    EXPECT_FALSE (manager.hasParameter (key));
    EXPECT_EQ (manager.getTargetValue (key), 0.0f);
}

TEST (SmoothedParameterManagerTests, PublishingAnUnknownIdCreatesADefaultEntryWithoutAGlide)
{
    SmoothedParameterManager manager;
    // Publishing by id creates the missing entry with this value as its starting point, so there
    // is no distance left to glide.
    manager.setParameterValue ("x", 0.5f, false);
    const int key = SmoothedParameterManager::keyFor ("x");

    ASSERT_TRUE (manager.hasParameter (key));
    EXPECT_EQ (manager.getParameterType (key), SmoothedParameterManager::Default);
    EXPECT_EQ (manager.getNextSmoothedValue (key), 0.5f);
    EXPECT_FALSE (manager.isSmoothing (key));
    // 1102 is the length of the Default type at 44100 Hz, the rate a manager has before it is
    // prepared.
    EXPECT_EQ (countGlideSteps (manager, key), 1102);
}

TEST (SmoothedParameterManagerTests, ReadingAndPublishingAllocateNothing)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("a", SmoothedParameterManager::Pan, 0.0f);
    manager.registerParameter ("b", SmoothedParameterManager::Ratio, 0.0f);
    // Ids and keys are dealt with before the counter starts, because building strings may
    // allocate.
    const int a = SmoothedParameterManager::keyFor ("a");
    const int b = SmoothedParameterManager::keyFor ("b");
    float sum = 0.0f;

    // Counts from here to the end of the test, so what follows is limited to publishing, applying,
    // reading and skipping.
    lumora::test::ScopedAllocationCounter counter;

    for (int block = 0; block < 8; ++block)
    {
        // Blocks 0, 3 and 6 jump and the others glide, so both kinds of publication are covered.
        manager.setParameterValue (a, (float) block, block % 3 == 0);
        manager.setParameterValue (b, (float) -block, false);
        manager.applyPendingTargets();

        for (int i = 0; i < 64; ++i)
            sum += manager.getNextSmoothedValue (a);

        // One direct read and a skip of 63 move b by 64 samples, as far as the 64 reads move a.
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
    // The first read moves by one step of 1/1102, as the start value itself is not returned.
    EXPECT_FLOAT_EQ (manager.getNextSmoothedValue (key), 1.0f / 1102.0f);

    // Reads 2 to 1101, which leaves the landing to the check below.
    for (int read = 2; read < 1102; ++read)
        manager.getNextSmoothedValue (key);

    EXPECT_EQ (manager.getNextSmoothedValue (key), 1.0f) << "read 1102 lands exactly on the target";
    EXPECT_EQ (manager.getNextSmoothedValue (key), 1.0f);

    // At a large magnitude a change above 1e-7 but within one float epsilon of the
    // value is rounding, not a new target.
    manager.registerParameter ("big", SmoothedParameterManager::Default, 1000.0f);
    const int bigKey = SmoothedParameterManager::keyFor ("big");
    // Floats near 1000 lie about 6e-5 apart, far above the fixed limit of 1e-7. The limit
    // therefore has to grow with the value, or rounding alone would start a glide here.
    manager.setParameterValue (bigKey, std::nextafter (1000.0f, 2000.0f), false);
    manager.applyPendingTargets();
    EXPECT_FALSE (manager.isSmoothing (bigKey));
    // Half a unit is well above rounding at this size, so the wider limit does not swallow real
    // changes.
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

    // Has to cover both states: a is in the middle of a glide, and the target of b has been
    // published but not yet taken over by a read.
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
    // Still the old value: taking a target over starts the glide, and only a read or a skip moves
    // it.
    EXPECT_EQ (manager.getCurrentValue (a), 0.5f);
}

namespace
{
/** One step of a scripted run on an entry of type Level at 1000 Hz, whose glide
    is 20 samples long: a target of 20 from 0 moves by exactly 1 per sample, so
    every value below is worked out by hand and compared exactly. */
struct Step
{
    enum Kind
    {
        Publish,    // publish value without a jump
        Jump,       // publish value with a jump
        Reads,      // count reads; the last one returns expected
        Skip,       // skip count samples; the current value is then expected
        Prepare,    // prepare at 1000 Hz again
        Reregister, // register the id again with value as its initial value
    };

    // The kind decides which of the other fields count. The helpers below fill them by position,
    // so their order matters.
    Kind kind;
    float value = 0.0f;
    int count = 0;
    float expected = 0.0f;
};

// Short forms that let a script read as a line of steps. Where a step does not use the value, a 0
// keeps the later fields in place.
Step publish (float value) { return { Step::Publish, value }; }
Step jump (float value) { return { Step::Jump, value }; }
Step reads (int count, float expected) { return { Step::Reads, 0.0f, count, expected }; }
Step skipTo (int count, float expected) { return { Step::Skip, 0.0f, count, expected }; }
Step prepareAgain() { return { Step::Prepare }; }
Step reregister (float value) { return { Step::Reregister, value }; }

/** The three ways a reader reaches an entry: its key, its handle, and the
    smoother that resolving the handle hands out (the sample loop's way). */
enum class ReadPath
{
    Key,
    Handle,
    ResolvedSmoother
};

// When registered is false the script runs against an id that is looked up but has no entry, so
// each expected value in it is 0.
struct ScriptCase
{
    const char* name;
    bool registered;
    std::vector<Step> steps;
};

// Each run builds its own manager, so scripts and read paths cannot influence each other. The
// steps run in order and each one continues from the value the last one left.
void runScript (const ScriptCase& c, ReadPath path)
{
    SmoothedParameterManager manager;
    manager.prepare (1000.0);
    // A bystander whose value is checked at the end, to catch a step that reaches the wrong entry.
    // It also means that the entry under test is not the first in the table.
    manager.registerParameter ("other", SmoothedParameterManager::Ratio, 7.0f);

    const juce::String id = c.registered ? "x" : "never registered";
    // Looking up an id does not create an entry, so the unknown case goes on with an invalid
    // handle. Registering here would defeat that case.
    const auto handle = c.registered ? manager.registerParameter (id, SmoothedParameterManager::Level, 0.0f)
                                     : manager.handleFor (id);
    const int key = SmoothedParameterManager::keyFor (id);
    // A failed assertion leaves only this function, so the caller goes on with its next script.
    ASSERT_EQ (handle.isValid(), c.registered);

    for (size_t i = 0; i < c.steps.size(); ++i)
    {
        const auto& step = c.steps[i];
        SCOPED_TRACE (testing::Message() << "step " << i);

        switch (step.kind)
        {
            case Step::Publish:
            case Step::Jump:
                // Only the key path publishes by key. The resolved path publishes through the
                // handle like the handle path and differs from it only in how it reads.
                if (path == ReadPath::Key)
                    manager.setParameterValue (key, step.value, step.kind == Step::Jump);
                else
                    manager.setParameterValue (handle, step.value, step.kind == Step::Jump);
                break;

            case Step::Reads:
            {
                // Starts at a value that no script expects, so a step that read nothing would
                // fail.
                float last = -1.0f;

                if (path == ReadPath::ResolvedSmoother)
                {
                    // Resolved once per step, after any publication. Resolving takes the pending
                    // target over, and the loop then reads the smoother without going through the
                    // manager.
                    auto& smoother = manager.resolve (handle);

                    for (int r = 0; r < step.count; ++r)
                        last = smoother.getNextValue();
                }
                else
                {
                    for (int r = 0; r < step.count; ++r)
                        last = path == ReadPath::Key ? manager.getNextSmoothedValue (key) : manager.getNextSmoothedValue (handle);
                }

                EXPECT_EQ (last, step.expected);
                break;
            }

            case Step::Skip:
                if (path == ReadPath::Key)
                    manager.skip (key, step.count);
                else
                    manager.skip (handle, step.count);

                // Read through the handle on each path, without moving the glide, so the next step
                // carries on from exactly this value.
                EXPECT_EQ (manager.getCurrentValue (handle), step.expected);
                break;

            case Step::Prepare:
                manager.prepare (1000.0);
                break;

            case Step::Reregister:
                // The id keeps its handle, so code that stored it before can go on using it after
                // the entry has been registered again.
                EXPECT_EQ (manager.registerParameter (id, SmoothedParameterManager::Level, step.value), handle);
                break;
        }
    }

    // The script never touches the other entry, and an unknown id stays unknown.
    EXPECT_EQ (manager.getCurrentValue (manager.handleFor ("other")), 7.0f);
    // The bystander plus the registered entry, or the bystander alone when the id was unknown.
    EXPECT_EQ (manager.getNumParameters(), c.registered ? 2u : 1u);
}
} // namespace

TEST (SmoothedParameterManagerTests, ScriptedRunsGiveTheHandWorkedValuesOnEveryReadPath)
{
    // In the retarget case ten reads reach 10, and the way back to 0 takes 20 samples again, in
    // steps of 0.5. The next read gives 9.5, nine more give 5, and ten more give 0. In the skip
    // case 2 reads and 7 skipped samples give 9. Steps of 1 and 0.5 are exact in binary, so the
    // values can be compared for equality.
    const ScriptCase cases[] = {
        { "a linear ramp: read k returns k, read 20 lands on the target and stays",
          true,
          { publish (20.0f), reads (1, 1.0f), reads (4, 5.0f), reads (14, 19.0f), reads (1, 20.0f), reads (5, 20.0f) } },
        { "a jump lands on the very next read",
          true,
          { publish (20.0f), reads (3, 3.0f), jump (-4.0f), reads (1, -4.0f), reads (1, -4.0f) } },
        { "a retarget mid-ramp starts a full 20-sample ramp from the value reached",
          true,
          { publish (20.0f), reads (10, 10.0f), publish (0.0f), reads (1, 9.5f), reads (9, 5.0f), reads (10, 0.0f), reads (1, 0.0f) } },
        { "preparing again ends a ramp on its target",
          true,
          { publish (20.0f), reads (5, 5.0f), prepareAgain(), reads (1, 20.0f) } },
        { "registering again ends a ramp on the new initial value, under the same handle",
          true,
          { publish (20.0f), reads (5, 5.0f), reregister (3.0f), reads (1, 3.0f), publish (23.0f), reads (10, 13.0f) } },
        { "a skip moves by its length and lands on the target when longer than the rest",
          true,
          { publish (20.0f), reads (2, 2.0f), skipTo (7, 9.0f), reads (1, 10.0f), skipTo (100, 20.0f), reads (1, 20.0f) } },
        { "an unknown id reads 0, ignores publications and skips, and gets no entry",
          false,
          { publish (20.0f), reads (3, 0.0f), jump (5.0f), reads (1, 0.0f), skipTo (5, 0.0f), reads (1, 0.0f) } },
    };

    for (const auto& c : cases)
    {
        // Seven scripts over three paths make 21 runs, and the trace names the script and the path
        // of a failure.
        for (auto path : { ReadPath::Key, ReadPath::Handle, ReadPath::ResolvedSmoother })
        {
            SCOPED_TRACE (testing::Message() << c.name << ", read path " << (int) path);
            runScript (c, path);
        }
    }
}

TEST (SmoothedParameterManagerTests, HandlesStayValidAcrossLaterRegistrationsWhichAllocateNothing)
{
    SmoothedParameterManager manager;
    manager.prepare (1000.0);
    const auto first = manager.registerParameter ("first", SmoothedParameterManager::Level, 0.0f);
    manager.setParameterValue (first, 20.0f, false);
    // The address is kept to show later that the entry was not moved. A table that grew by
    // reallocating would leave this pointer dangling.
    auto* const firstSmoother = &manager.resolve (first);
    ASSERT_EQ (firstSmoother->getNextValue(), 1.0f);

    std::vector<juce::String> ids;

    // Starts at 1 because "first" already takes one place, so these ids fill the table exactly.
    // They are built here because creating strings inside the counted part would add allocations
    // that registration did not make.
    for (int i = 1; i < SmoothedParameterManager::maxParameters; ++i)
        ids.push_back ("later" + juce::String (i));

    std::vector<SmoothedParameterManager::Handle> later;
    // Reserved ahead, so that push_back does not allocate while the counter runs.
    later.reserve (ids.size());

    {
        lumora::test::ScopedAllocationCounter counter;

        for (const auto& id : ids)
            later.push_back (manager.registerParameter (id, SmoothedParameterManager::Pan, 0.5f));

        EXPECT_EQ (counter.getCount(), 0u) << "registration allocates nothing";
    }

    // The first entry kept its handle, its place and its glide.
    EXPECT_EQ (manager.handleFor ("first"), first);
    EXPECT_EQ (&manager.resolve (first), firstSmoother);
    EXPECT_TRUE (manager.isSmoothing (first));
    // The second sample of the glide from 0 to 20, which shows that the registrations neither
    // restarted nor advanced it.
    EXPECT_EQ (manager.getNextSmoothedValue (first), 2.0f);

    for (size_t i = 0; i < later.size(); ++i)
    {
        ASSERT_TRUE (later[i].isValid());
        EXPECT_NE (later[i], first);
        EXPECT_EQ (manager.handleFor (ids[i]), later[i]);
        EXPECT_EQ (manager.getCurrentValue (later[i]), 0.5f);
    }

    // The table is full: one more id gets no entry and disturbs none.
    EXPECT_FALSE (manager.registerParameter ("one too many", SmoothedParameterManager::Level, 1.0f).isValid());
    // Publishing by id normally creates a missing entry, so a full table has to refuse here as
    // well.
    manager.setParameterValue ("also too many", 1.0f, false);
    EXPECT_EQ (manager.getNumParameters(), (size_t) SmoothedParameterManager::maxParameters);
    EXPECT_FALSE (manager.hasParameter (SmoothedParameterManager::keyFor ("also too many")));
    // The third sample of the same glide, so neither refused id has disturbed it.
    EXPECT_EQ (manager.getNextSmoothedValue (first), 3.0f);
}

TEST (SmoothedParameterManagerTests, ARegistrationAfterPrepareTakesThePreparedRateAndKeepsEarlierEntries)
{
    // The dynamics nodes prepare and then register during every preparation.
    SmoothedParameterManager manager;
    // Registered before the rate is known, so the preparation below has to give this entry its new
    // glide length.
    const auto early = manager.registerParameter ("early", SmoothedParameterManager::Level, 0.0f);
    manager.prepare (48000.0);
    const auto late = manager.registerParameter ("late", SmoothedParameterManager::Level, 0.0f);

    EXPECT_EQ (manager.handleFor ("early"), early);
    EXPECT_EQ (countGlideSteps (manager, SmoothedParameterManager::keyFor ("late")), 960);
    // 20 ms at 48000 Hz is 960 samples, whether the entry was registered before the preparation or
    // after it.
    EXPECT_EQ (countGlideSteps (manager, SmoothedParameterManager::keyFor ("early")), 960);

    // A second preparation that registers the same ids again hands out the same handles.
    manager.prepare (44100.0);
    // Registered in the reverse of the first order, so the handle has to follow the id and not the
    // order of the calls.
    EXPECT_EQ (manager.registerParameter ("late", SmoothedParameterManager::Level, 0.0f), late);
    EXPECT_EQ (manager.registerParameter ("early", SmoothedParameterManager::Level, 0.0f), early);
    EXPECT_EQ (manager.getNumParameters(), 2u);
    // Back at 44100 Hz the length is 882 again, so registering an existing id also uses the
    // current rate.
    EXPECT_EQ (countGlideSteps (manager, SmoothedParameterManager::keyFor ("late")), 882);
}

TEST (SmoothedParameterManagerTests, ADefaultHandleNamesNoEntry)
{
    SmoothedParameterManager manager;
    manager.registerParameter ("x", SmoothedParameterManager::Level, 2.0f);
    const SmoothedParameterManager::Handle none;

    EXPECT_FALSE (none.isValid());
    EXPECT_FALSE (manager.handleFor ("y").isValid());
    // Even a jump through a handle without an entry is dropped, and the queries below give the
    // same defaults as for an absent key.
    manager.setParameterValue (none, 5.0f, true);
    EXPECT_EQ (manager.getTargetValue (none), 0.0f);
    EXPECT_EQ (manager.getParameterType (none), SmoothedParameterManager::Default);

    // Its resolved smoother holds 0 however the previous caller left it.
    auto& smoother = manager.resolve (none);
    // A caller may write to the smoother it was given for an invalid handle. The next resolve must
    // still hand out 0, or one caller's value would reach another.
    smoother.setCurrentAndTargetValue (9.0f);
    EXPECT_EQ (manager.resolve (none).getNextValue(), 0.0f);
    // The real entry keeps its 2, so the write above did not land in the table.
    EXPECT_EQ (manager.getCurrentValue (manager.handleFor ("x")), 2.0f);
}

TEST (SmoothedParameterManagerTests, APublisherThatLooksUpAKeyDuringARegistrationFindsNothingOrTheWholeEntry)
{
    SmoothedParameterManager manager;
    std::vector<juce::String> ids;

    for (int i = 0; i < SmoothedParameterManager::maxParameters; ++i)
        ids.push_back ("p" + juce::String (i));

    // Set before the thread starts, so the publisher does not see false and leave before the
    // registrations begin.
    std::atomic<bool> registering { true };
    // Counted in the thread and checked after the join, because the expectation belongs at the end
    // of the test and not inside the loop.
    std::atomic<int> incompleteEntries { 0 };

    std::thread publisher ([&]
    {
        // Publishes by key the whole time, as a message thread might.
        while (registering.load())
        {
            for (const auto& id : ids)
            {
                const int key = SmoothedParameterManager::keyFor (id);

                // Each id is registered as Pan, so a key that is found with another type would
                // belong to an entry seen before it was complete.
                if (manager.hasParameter (key) && manager.getParameterType (key) != SmoothedParameterManager::Pan)
                    incompleteEntries.fetch_add (1);

                // May hit a key with no entry yet. Publishing by key creates none, so the final
                // count depends on the registrations alone.
                manager.setParameterValue (key, 1.0f, false);
            }
        }
    });

    for (const auto& id : ids)
        manager.registerParameter (id, SmoothedParameterManager::Pan, 0.0f);

    // Cleared before the join, since the publisher loops until it sees the flag and the join would
    // otherwise not return.
    registering.store (false);
    publisher.join();

    EXPECT_EQ (incompleteEntries.load(), 0);
    // One entry for each id: the publications that ran alongside neither added nor lost any.
    EXPECT_EQ (manager.getNumParameters(), ids.size());
}
