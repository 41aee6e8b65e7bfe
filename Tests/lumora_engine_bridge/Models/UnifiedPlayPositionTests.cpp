/*
 * Checks how a block's edit time, rate and sample range become the audible time and the play
 * head's position, and how the loop state is read. The fixture makes its set-up calls in order: a
 * process state, the continuity callback placed on that state, and the cell needed for the audible
 * time. Loop values come from a snapshot, which the tests refresh after changing the transport.
 */
#include <gtest/gtest.h>

#include "lumora_engine_bridge/Models/EngineBridgeTestFakes.h"
#include "lumora_engine_bridge/Models/UnifiedPlayPosition.h"

namespace
{
struct PlayPositionFixture : public ::testing::Test
{
    PlayPositionFixture()
    {
        position.initializeProcessState (*setup.edit);
        position.setupContinuityCallback();
        position.createAudibleTimeCell();
    }

    lumora::test::EngineWithEdit setup;
    lumora::engine::Edit* currentEdit = setup.edit.get();
    int editLookups = 0;
    // Declared last because its lookup uses the two members above; editLookups counts how often
    // the edit is asked for.
    UnifiedPlayPosition position { [this] { ++editLookups; return currentEdit; } };
};
} // namespace

TEST_F (PlayPositionFixture, AudibleTimeIsTheMiddleOfTheBlock)
{
    position.updateUnifiedPosition (1.0, true, 48000.0, { 0, 512 });
    // Half of 512 samples at 48 kHz is 256 / 48000, about 5.3 ms after the block's start.
    EXPECT_DOUBLE_EQ (position.getAudibleTime(), 1.0 + 256.0 / 48000.0);
    EXPECT_TRUE (position.isPlaying());
    EXPECT_TRUE (position.getPlayHead()->isPlaying());
}

TEST_F (PlayPositionFixture, ABlockWithoutRateOrSamplesChangesNothing)
{
    position.updateUnifiedPosition (2.0, true, 48000.0, { 4800, 5312 });
    const auto audible = position.getAudibleTime();
    const auto headPosition = position.getPlayHead()->getPosition();

    struct Case
    {
        const char* name;
        double rate;
        juce::Range<std::int64_t> range;
    };

    const Case cases[] = {
        { "rate 0", 0.0, { 0, 512 } },
        { "NaN rate", std::numeric_limits<double>::quiet_NaN(), { 0, 512 } },
        { "empty range", 48000.0, { 900, 900 } },
    };

    for (const auto& c : cases)
    {
        // Time 9.0 and the false playing flag differ from the state before, so a block that got
        // through would show.
        position.updateUnifiedPosition (9.0, false, c.rate, c.range);
        EXPECT_EQ (position.getAudibleTime(), audible) << c.name;
        EXPECT_EQ (position.getPlayHead()->getPosition(), headPosition) << c.name;
        EXPECT_TRUE (position.isPlaying()) << c.name;
    }
}

TEST_F (PlayPositionFixture, PlayHeadPositionIsLimitedToADay)
{
    // The head takes the start of the range: -500 becomes 0, and 86400077 becomes 86400000, a day
    // at rate 1000. The low rate also keeps the product within a 32-bit int, which 48000 * 86400
    // would exceed.
    position.updateUnifiedPosition (0.0, false, 1000.0, { -500, 10 });
    EXPECT_EQ (position.getPlayHead()->getPosition(), 0);

    position.updateUnifiedPosition (0.0, false, 1000.0, { 1000 * 86400 + 77, 1000 * 86400 + 99 });
    EXPECT_EQ (position.getPlayHead()->getPosition(), 1000 * 86400);
}

TEST (UnifiedPlayPosition, WithoutCellOrEditNothingIsReported)
{
    // No audible time cell is created here and the lookup gives no edit, so the values stay at 0
    // and false.
    UnifiedPlayPosition position { [] { return static_cast<lumora::engine::Edit*> (nullptr); } };
    position.updateUnifiedPosition (1.0, true, 48000.0, { 0, 512 });
    EXPECT_EQ (position.getAudibleTime(), 0.0);

    position.refreshLoopStateSnapshot();
    EXPECT_FALSE (position.isLooping());
    EXPECT_EQ (position.getLoopEnd(), 0.0);
}

TEST_F (PlayPositionFixture, LoopSnapshotFollowsTheTransport)
{
    auto& transport = setup.edit->getTransport();
    transport.setLoopRange ({ 2.0, 6.5 });
    transport.looping = true;
    position.refreshLoopStateSnapshot();
    EXPECT_TRUE (position.isLooping());
    EXPECT_DOUBLE_EQ (position.getLoopEnd(), 6.5);

    transport.looping = false;
    // The loop range is still set, but with looping off the end reads 0.
    position.refreshLoopStateSnapshot();
    EXPECT_FALSE (position.isLooping());
    EXPECT_EQ (position.getLoopEnd(), 0.0);
}

TEST_F (PlayPositionFixture, ReplacingTheProcessStateKeepsThePlayHeadAndOneCallback)
{
    auto* head = position.getPlayHead();
    auto* firstState = position.getProcessState();
    ASSERT_TRUE (firstState->hasContinuityCallback());

    position.updateUnifiedPosition (0.0, true, 44100.0, { 0, 512 });
    EXPECT_EQ (editLookups, 1); // the continuity callback ran

    // The new state brings no callback with it, so setupContinuityCallback must be called again
    // after a replacement.
    position.initializeProcessState (*setup.edit);
    EXPECT_EQ (position.getPlayHead(), head);
    EXPECT_FALSE (position.getProcessState()->hasContinuityCallback());
    position.updateUnifiedPosition (0.0, true, 44100.0, { 512, 1024 });
    EXPECT_EQ (editLookups, 1); // no callback on the new process state yet

    position.setupContinuityCallback();
    position.setupContinuityCallback(); // a second call keeps the one callback
    EXPECT_TRUE (position.getProcessState()->hasContinuityCallback());
    position.updateUnifiedPosition (0.5, true, 44100.0, { 0, 9000 }); // longer than a continuity block: still positioned
    EXPECT_DOUBLE_EQ (position.getAudibleTime(), 0.5 + 4500.0 / 44100.0);
    EXPECT_EQ (editLookups, 2);
}
