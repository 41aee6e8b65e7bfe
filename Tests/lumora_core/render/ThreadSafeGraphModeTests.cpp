/*
 * Tests for switching modes, making builders, keeping transition history and holding objects alive
 * in ThreadSafeGraphMode. Each test builds its own mode object, so nothing carries over from one
 * to the next. Pruning is checked with stamps and a current time chosen by the test, so its
 * results don't depend on the real clock. Ownership is observed through use counts and weak
 * pointers.
 */
#include <gtest/gtest.h>

#include "lumora_core/render/ThreadSafeGraphMode.h"

namespace
{
struct CountingBuilder final : lumora::IUnifiedGraphBuilder
{
    bool isInsertMode() const override { return true; }
};

/** An object whose destruction is observed through a weak pointer. */
ThreadSafeGraphMode::Handle makeObject() { return std::make_shared<int> (7); }
} // namespace

TEST (ThreadSafeGraphModeTest, StartsUnifiedAndMakesBuildersThroughItsFactory)
{
    int calls = 0;
    ThreadSafeGraphMode mode ([&calls]() -> std::shared_ptr<lumora::IUnifiedGraphBuilder>
    {
        ++calls;
        return std::make_shared<CountingBuilder>();
    });

    EXPECT_EQ (mode.getMode(), 0);
    EXPECT_TRUE (mode.isUnified());
    EXPECT_EQ (mode.getHistorySize(), 0u);
    EXPECT_LE (mode.getLastTransitionTime(), ThreadSafeGraphMode::steadyNowNs());

    const auto builder = mode.createBuilder();
    ASSERT_NE (builder, nullptr);
    EXPECT_TRUE (builder->isInsertMode());
    EXPECT_EQ (calls, 1);

    mode.setMode (1);
    EXPECT_FALSE (mode.isUnified());

    // With {} in place of a factory there is nothing to call, and the result is null.
    EXPECT_EQ (ThreadSafeGraphMode ({}).createBuilder(), nullptr);
}

TEST (ThreadSafeGraphModeTest, PruningKeepsOnlyCompletedRecentTransitionsInOrder)
{
    ThreadSafeGraphMode mode ({});
    const std::int64_t now = 10'000'000'000;
    const auto limit = ThreadSafeGraphMode::historyAgeLimitNs;

    struct Case { std::int64_t age; bool completed; bool kept; };
    const Case cases[] = {
        { 0, true, true },
        { limit, true, true },      // exactly at the limit stays
        { limit + 1, true, false }, // older goes
        { 5, false, false },        // not completed goes
        { 1000, true, true },
    };

    for (const auto& c : cases)
        mode.recordTransition ({ makeObject(), {}, {}, {}, now - c.age, c.completed });

    // The last recorded stamp counts, not the latest: the first case holds the later time now.
    EXPECT_EQ (mode.getLastTransitionTime(), now - 1000);
    ASSERT_EQ (mode.getHistorySize(), std::size (cases));
    mode.pruneHistory (now);
    EXPECT_EQ (mode.getHistoryTimestamps(), (std::vector<std::int64_t> { now, now - limit, now - 1000 }));

    // The ages are now 1000, limit + 1000 and 2000, so just the middle entry goes.
    mode.pruneHistory (now + 1000);
    EXPECT_EQ (mode.getHistoryTimestamps(), (std::vector<std::int64_t> { now, now - 1000 }));
    // The younger entry is now limit + 1 old, one past the limit, so both go.
    mode.pruneHistory (now + limit + 1);
    EXPECT_EQ (mode.getHistorySize(), 0u);
}

TEST (ThreadSafeGraphModeTest, MovingATransitionMovesTheHandlesAndCopiesTheStamp)
{
    auto object = makeObject();
    ThreadSafeGraphMode::GraphTransition a { object, {}, object, {}, 123, true };
    ThreadSafeGraphMode::GraphTransition b;
    b = std::move (a);

    EXPECT_EQ (b.first, object);
    EXPECT_EQ (b.third, object);
    EXPECT_EQ (a.first, nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ (b.timestamp, 123);
    EXPECT_TRUE (b.completed);
    // The three owners are object, b.first and b.third; handles copied instead of moved would
    // leave more in a.
    EXPECT_EQ (object.use_count(), 3);
}

TEST (ThreadSafeGraphModeTest, DestructionReleasesPendingObjectsAndTheHistory)
{
    std::weak_ptr<void> pendingFirst, pendingSecond, recorded;

    {
        ThreadSafeGraphMode mode ({});
        auto a = makeObject(), b = makeObject(), c = makeObject();
        pendingFirst = a;
        pendingSecond = b;
        recorded = c;
        // The locals are moved from, here and in the next call, so that mode is the last owner and
        // its destruction alone decides whether the weak pointers expire.
        mode.setPendingObjects (std::move (a), std::move (b));
        mode.recordTransition ({ std::move (c), {}, {}, {}, ThreadSafeGraphMode::steadyNowNs(), true });
        EXPECT_TRUE (mode.hasPendingObjects());
        EXPECT_FALSE (pendingFirst.expired());
    }

    EXPECT_TRUE (pendingFirst.expired());
    EXPECT_TRUE (pendingSecond.expired());
    EXPECT_TRUE (recorded.expired());
}
