/*
 * Exercises the life of a graph generation, from staging through publication and displacement to
 * destruction. setPendingGeneration stages a generation and swapGenerationsImpl makes it the one
 * readers see; its bool argument decides whether the displaced generation is retired at once
 * (false) or set aside until raiseDestroyingFlagAndDrain (true). Retirement passes, called
 * directly or run by the manager's own timer or thread, then release what no reader holds. Tests
 * observe this through a shared counter of destroyed generations, so a test that expects a release
 * must first give up its own shared pointer. The later tests add worker threads, an audio reader
 * thread and child processes for the destructor's trace lines.
 */
#include <gtest/gtest.h>

#include "Support/DispatchTestHelpers.h"
#include "Support/GenerationTestNodes.h"
#include "Support/LumoraTestSupport.h"
#include "Support/SandboxedChildProcess.h"
#include "Support/SerializerTestFakes.h"
#include "lumora_core/Models/GraphGenerationManager.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "Support/ProcessingCoreTestHelpers.h"

#include <optional>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using lumora::test::CountedGeneration;
using lumora::test::GuardedTestNode;
using lumora::test::ScopedCapturingLogger;
using lumora::test::ScopedEnv;
using State = GraphGenerationManager::GenerationState;

namespace
{
// The counter goes in by reference and rises when the generation is destroyed, so tests can tell a
// generation that was merely retired from one that was really freed.
std::shared_ptr<CountedGeneration> makeGeneration (GraphGenerationManager& manager, std::atomic<int>& destroyed)
{
    return std::make_shared<CountedGeneration> (&manager, destroyed);
}

/** Publishes a generation; returns its id. */
std::uint64_t publish (GraphGenerationManager& manager, std::shared_ptr<GraphGenerationManager::Generation> generation)
{
    const auto id = manager.setPendingGeneration (std::move (generation));
    // EXPECT is used because the ASSERT macros return without a value and so cannot be used in a
    // function that returns an id. Passing false retires the displaced generation during the swap
    // instead of deferring its cleanup.
    EXPECT_TRUE (manager.swapGenerationsImpl (false));
    return id;
}

// Runs the passes synchronously on the calling thread, so a test controls exactly how many have
// happened and need not wait for the manager's own timer.
void runPasses (GraphGenerationManager& manager, int passes)
{
    for (int i = 0; i < passes; ++i)
        manager.processRetirementQueueOnMessageThread();
}

// Matches by address in a copy of the retired list. The copy holds shared pointers of its own,
// which keeps the entries alive during the loop, but it is gone again when the function returns
// and so does not delay a later release.
bool isRetired (const GraphGenerationManager& manager, const GraphGenerationManager::Generation* generation)
{
    for (const auto& retired : manager.getRetiredGenerationsCopy())
        if (retired.get() == generation)
            return true;
    return false;
}
} // namespace

//==============================================================================
TEST (GraphGenerationManagerTest, NothingIsReadBeforeTheFirstSwapAndIdsStartAtOne)
{
    // The counter sits outside the inner block because generations that are still alive when the
    // manager is destroyed are counted during that destruction, and the total is checked
    // afterwards.
    std::atomic<int> destroyed { 0 };
    {
        GraphGenerationManager manager;

        EXPECT_EQ (manager.getCurrentGenerationId(), -1);
        EXPECT_TRUE (manager.snapshotCurrentGenerationCores().empty());
        EXPECT_EQ (manager.getCurrentGenerationCore (1), nullptr);
        EXPECT_EQ (manager.getCurrentActivePathNodes(), nullptr);
        // The reader is a temporary, so its hold ends with this statement. A named reader would go
        // on protecting whatever it had picked up during the rest of the test.
        EXPECT_EQ (GraphGenerationManager::AudioThreadReader (manager).getGeneration(), nullptr);

        auto first = makeGeneration (manager, destroyed);
        auto core = std::make_shared<lumora::test::TestCore> ("Gain");
        // Node id 5 is used both as the core's key and in the active path, so the checks after the
        // swap can show that both lookups come from the published generation.
        first->coresByNodeId[5] = core;
        first->activePathNodes = std::make_shared<const lumora::ActivePathSet> (lumora::ActivePathSet { 5 });

        EXPECT_EQ (manager.setPendingGeneration (first), 1u);
        EXPECT_EQ (manager.getCurrentGenerationId(), -1); // pending is not published
        EXPECT_TRUE (manager.swapGenerationsImpl (false));
        // The first swap consumed the pending generation. A swap with nothing staged reports false
        // and leaves the current generation in place.
        EXPECT_FALSE (manager.swapGenerationsImpl (false)); // nothing pending any more

        EXPECT_EQ (manager.getCurrentGenerationId(), 1);
        EXPECT_EQ (GraphGenerationManager::AudioThreadReader (manager).getGeneration(), first.get());
        EXPECT_EQ (first->getState(), State::Live);
        EXPECT_EQ (manager.getCurrentGenerationCore (5), core);
        ASSERT_EQ (manager.snapshotCurrentGenerationCores().size(), 1u);
        EXPECT_EQ (manager.snapshotCurrentGenerationCores()[0].first, 5u);
        ASSERT_NE (manager.getCurrentActivePathNodes(), nullptr);
        EXPECT_EQ (manager.getCurrentActivePathNodes()->count (5), 1u);

        EXPECT_EQ (publish (manager, makeGeneration (manager, destroyed)), 2u);
        EXPECT_EQ (manager.getCurrentGenerationId(), 2);
        EXPECT_TRUE (first->retired.load());
        // The second generation carries no cores, so the lookup of 5 fails although the test still
        // holds the first generation and its core. Lookups do not fall back to a displaced
        // generation.
        EXPECT_EQ (manager.getCurrentGenerationCore (5), nullptr);
    }
    // Both generations are gone: the current one, and the displaced one, whose last outside owner
    // was the local pointer in the block.
    EXPECT_EQ (destroyed.load(), 2);
}

TEST (GraphGenerationManagerTest, ASecondPendingGenerationRetiresTheFirstUnpublished)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    // The test keeps this pointer so that the state and flags of the replaced generation can still
    // be read after the manager has retired it.
    auto first = makeGeneration (manager, destroyed);
    first->addGuardedNodes (1);
    auto second = makeGeneration (manager, destroyed);

    const auto firstId = manager.setPendingGeneration (first);
    const auto secondId = manager.setPendingGeneration (second);
    EXPECT_NE (firstId, secondId);

    EXPECT_EQ (first->getState(), State::Retired);
    EXPECT_TRUE (first->destroyingFlag->load()); // its node connections were cleared
    EXPECT_TRUE (first->safeToRelease.load());   // never visible to readers
    EXPECT_TRUE (isRetired (manager, first.get()));

    EXPECT_TRUE (manager.swapGenerationsImpl (false));
    EXPECT_EQ (manager.getCurrentGenerationId(), (std::int64_t) secondId);
    // One swap used up the only pending generation. The replaced first one does not come back as a
    // candidate.
    EXPECT_FALSE (manager.swapGenerationsImpl (false));
}

TEST (GraphGenerationManagerTest, RefusesNullAndForeignGenerations)
{
    GraphGenerationManager manager;
    EXPECT_EQ (manager.setPendingGeneration (GraphGenerationManager::GenerationPtr {}), GraphGenerationManager::invalidId);

    // The count is cumulative, so the test compares it with a value taken just before the call
    // instead of expecting a fixed number.
    const auto before = lumora::logging::getFailedAssertionCount();
    manager.setPendingGeneration (std::make_shared<lumora::GraphGeneration>());
    EXPECT_GT (lumora::logging::getFailedAssertionCount(), before);
    // Neither the null pointer nor the foreign generation was left pending, so there is nothing to
    // swap in.
    EXPECT_FALSE (manager.swapGenerationsImpl (false));
}

// A deferred swap leaves the outgoing generation fully usable for a player that still runs it. Its
// flag stays down and it is not yet on the retired list; the drain does both steps later.
TEST (GraphGenerationManagerTest, DeferredOutgoingCleanupWaitsForTheDrain)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    auto first = makeGeneration (manager, destroyed);
    // The raw node pointer stays usable through the test because first, which owns the node, is
    // held until the end.
    auto* node = first->addGuardedNodes (1);
    publish (manager, first);

    manager.setPendingGeneration (makeGeneration (manager, destroyed));
    ASSERT_TRUE (manager.swapGenerationsImpl (true));

    EXPECT_EQ (manager.getNumDeferredCleanupGenerations(), 1u);
    EXPECT_FALSE (first->destroyingFlag->load());
    EXPECT_TRUE (node->runReaderSection()); // still untouched for the old player
    EXPECT_FALSE (isRetired (manager, first.get()));

    manager.raiseDestroyingFlagAndDrain();
    EXPECT_EQ (manager.getNumDeferredCleanupGenerations(), 0u);
    EXPECT_TRUE (first->destroyingFlag->load());
    // With the flag raised the node refuses entry, and runReaderSection reports that by returning
    // false.
    EXPECT_FALSE (node->runReaderSection());
    EXPECT_TRUE (isRetired (manager, first.get()));

    manager.raiseDestroyingFlagAndDrain(); // empty: nothing happens
    EXPECT_TRUE (isRetired (manager, first.get()));
}

namespace
{
/** Publishes as the graph does: the displaced generation's cleanup is deferred. */
void publishDeferred (GraphGenerationManager& manager, std::shared_ptr<GraphGenerationManager::Generation> generation)
{
    manager.setPendingGeneration (std::move (generation));
    ASSERT_TRUE (manager.swapGenerationsImpl (true));
}
} // namespace

TEST (GraphGenerationManagerTest, DeferredSwapsWithoutADrainKeepABoundedNumberOfGenerationsAlive)
{
    // Publications that no drain follows (priming, prepareToPlay) must not keep
    // every displaced generation: the count of live ones stays bounded however
    // many are published.
    constexpr int bound = GraphGenerationManager::retiredGenerationsKept + 4;

    // The same bound applies to both lengths, which separates a fixed backlog from one that grows
    // slowly. If ten retired generations are kept the bound is 14, so 30 publications must free at
    // least 16 and 300 at least 286.
    for (const int publications : { 30, 300 })
    {
        SCOPED_TRACE (publications);
        std::atomic<int> destroyed { 0 };
        {
            GraphGenerationManager manager;
            int maxLive = 0;

            for (int i = 0; i < publications; ++i)
            {
                publishDeferred (manager, makeGeneration (manager, destroyed));
                runPasses (manager, 1);
                // Live generations are those created so far minus those destroyed. At i = 11 with
                // 2 destroyed, that is 12 - 2 = 10, the current generation included.
                maxLive = std::max (maxLive, i + 1 - destroyed.load());
            }

            // A new deferred swap has to push the previously deferred generation on to retirement,
            // so at most the latest one is still waiting.
            EXPECT_LE (manager.getNumDeferredCleanupGenerations(), 1u);
            EXPECT_LE (maxLive, bound);
            EXPECT_GE (destroyed.load(), publications - bound);
        }
        EXPECT_EQ (destroyed.load(), publications);
    }
}

TEST (GraphGenerationManagerTest, AReaderKeepsItsGenerationAliveThroughDeferredSwapsUntilItEnds)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    auto first = makeGeneration (manager, destroyed);
    auto* node = first->addGuardedNodes (1);
    // The weak pointer watches the generation without extending its life. The move on the next
    // line hands over the test's only strong reference, so from then on the manager and its
    // readers decide when it is freed.
    std::weak_ptr<GraphGenerationManager::Generation> weakFirst = first;
    publishDeferred (manager, std::move (first));

    // Two separate holds are in play: this reader protects the generation itself, while the thread
    // below sits inside a section of one of its nodes.
    auto reader = std::make_unique<GraphGenerationManager::AudioThreadReader> (manager);
    ASSERT_NE (reader->getGeneration(), nullptr);

    std::atomic<bool> inside { false }, leave { false };
    std::thread audio ([&]
    {
        node->runReaderSection ([&]
        {
            inside.store (true);
            while (! leave.load())
                std::this_thread::yield();
        });
    });

    // Publishing must wait until the thread is inside the section. If the flag were raised first,
    // the node would refuse entry, inside would stay false and this loop would not end.
    while (! inside.load())
        std::this_thread::yield();

    // Three times the number of kept generations pushes the first one well past the grace window,
    // so its survival can be due to the readers alone and not to its place in the queue.
    for (int i = 0; i < 3 * GraphGenerationManager::retiredGenerationsKept; ++i)
    {
        publishDeferred (manager, makeGeneration (manager, destroyed));
        runPasses (manager, 1);
    }

    EXPECT_FALSE (weakFirst.expired()) << "freed while a reader held it";
    EXPECT_GT (destroyed.load(), 0) << "the generations no reader held were not freed";

    // The section ends first, then the thread, then the outer reader. After the reset nothing in
    // this test holds the first generation any longer.
    leave.store (true);
    audio.join();
    reader.reset();

    // Release takes further swaps and passes after the reader has gone, so a few rounds are
    // allowed. The loop stops as soon as the weak pointer has expired.
    for (int i = 0; i < 4 && ! weakFirst.expired(); ++i)
    {
        publishDeferred (manager, makeGeneration (manager, destroyed));
        runPasses (manager, 2);
    }

    EXPECT_TRUE (weakFirst.expired()) << "kept after its reader ended";
    EXPECT_EQ (lumora::test::guardedNodesDestroyedWhileRead().load(), 0);
}

TEST (GraphGenerationManagerTest, ReleasingUnreadRetiredGenerationsSkipsTheGraceWindowButNeverAReader)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    publish (manager, makeGeneration (manager, destroyed));
    auto reader = std::make_unique<GraphGenerationManager::AudioThreadReader> (manager);
    const auto* held = reader->getGeneration();
    ASSERT_NE (held, nullptr);

    constexpr int displacedWithoutReader = 7;

    // Eight generations are published here. The first displaces the one the reader holds, the next
    // seven displace unread ones, and the eighth stays current, so eight are retired and seven of
    // them can be freed.
    for (int i = 0; i < displacedWithoutReader + 1; ++i)
        publish (manager, makeGeneration (manager, destroyed));

    // Within the grace window, and no retirement pass ran: nothing is freed yet.
    ASSERT_EQ (destroyed.load(), 0);

    // The return value is the number freed by this call, here 7. The held generation and the
    // current one are passed over.
    EXPECT_EQ (manager.releaseUnreadRetiredGenerations(), displacedWithoutReader);
    EXPECT_EQ (destroyed.load(), displacedWithoutReader);
    EXPECT_TRUE (isRetired (manager, held)) << "the generation a reader holds stays";
    EXPECT_NE (manager.getCurrentGenerationShared(), nullptr);

    reader.reset();
    // Once the reader has gone, the one generation it protected is freed too, which brings the
    // total to 7 + 1 = 8 and leaves the retired list empty.
    EXPECT_EQ (manager.releaseUnreadRetiredGenerations(), 1);
    EXPECT_EQ (destroyed.load(), displacedWithoutReader + 1);
    EXPECT_TRUE (manager.getRetiredGenerationsCopy().empty());
    EXPECT_EQ (manager.releaseUnreadRetiredGenerations(), 0);
}

TEST (GraphGenerationManagerTest, NestedBuildScopesAndPlayerOwnedNodes)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;
    auto outer = makeGeneration (manager, destroyed);
    auto inner = makeGeneration (manager, destroyed);
    // The node belongs to neither generation. Registering it only ties it to the reader count and
    // flag of whichever generation is being built.
    GuardedTestNode node;

    {
        const GraphGenerationManager::BuildScope outerScope (manager, outer.get());
        {
            const GraphGenerationManager::BuildScope innerScope (manager, inner.get());
            manager.registerPlayerOwnedGuardedNode (&node);
            // Addresses are compared, not values. Both generations have a count of zero here, so
            // equal numbers would not show which counter the node shares.
            EXPECT_EQ (node.getGenerationReaderCount(), inner->readerCount.get());
        }
        // Leaving the inner scope must bring the outer one back. If the scope were merely cleared,
        // this registration would not find the outer generation.
        manager.registerPlayerOwnedGuardedNode (&node);
        EXPECT_EQ (node.getGenerationReaderCount(), outer->readerCount.get());
        EXPECT_EQ (node.getGenerationRetiredFlag(), outer->destroyingFlag.get());
    }

    publish (manager, inner);
    manager.registerPlayerOwnedGuardedNode (&node); // no scope: the current generation
    EXPECT_EQ (node.getGenerationReaderCount(), inner->readerCount.get());
}

TEST (GraphGenerationManagerTest, ASwapOnAWorkerLeavesTheOwnershipMoveToTheOwnerThread)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    auto first = makeGeneration (manager, destroyed);
    publish (manager, first);
    auto second = makeGeneration (manager, destroyed);
    const auto secondId = manager.setPendingGeneration (second);

    // The thread is joined in the same statement, so the swap has finished before the checks below
    // and they do not depend on timing.
    std::thread ([&] { EXPECT_TRUE (manager.swapGenerationsImpl (false)); }).join();

    // Readers see the new generation at once; the shared pointers wait for the owner.
    EXPECT_EQ (manager.getCurrentGenerationId(), (std::int64_t) secondId);
    EXPECT_TRUE (manager.isOwnershipTransferPending());
    EXPECT_EQ (manager.getCurrentGenerationShared(), first);
    EXPECT_EQ (manager.getPendingGenerationShared(), second);

    // A worker's next publication first needs the move: without the owner
    // thread answering it gives up after 500 ms.
    std::uint64_t refused = 0;
    // This thread is blocked in join and cannot answer the worker's request to finish the move, so
    // the worker runs into its time limit and its generation is refused.
    std::thread ([&] { refused = manager.setPendingGeneration (makeGeneration (manager, destroyed)); }).join();
    EXPECT_EQ (refused, GraphGenerationManager::invalidId);
    EXPECT_TRUE (manager.isOwnershipTransferPending());

    // With the owner thread running its loop, the move completes first.
    const auto accepted = lumora::test::dispatch::runOnWorkerWhilePumping ([&]
    {
        return manager.setPendingGeneration (makeGeneration (manager, destroyed));
    });
    // The accepted generation is merely pending, so the current one is the second. The finished
    // move is also what retires the first.
    EXPECT_NE (accepted, GraphGenerationManager::invalidId);
    EXPECT_FALSE (manager.isOwnershipTransferPending());
    EXPECT_EQ (manager.getCurrentGenerationShared(), second);

    // Retired by the move (the timer's passes may already have released it).
    EXPECT_TRUE (first->destroyingFlag->load());
    EXPECT_TRUE (first->getState() == State::Retired || first->getState() == State::Releasing);
}

// Two threads stage, swap and drain on one manager without any coordination between them. The test
// asks for progress and for a correct count of destroyed generations, not for a certain
// publication order.
TEST (GraphGenerationManagerTest, TwoPublishingThreadsNeverDeadlock)
{
    std::atomic<int> destroyed { 0 };
    auto manager = std::make_unique<GraphGenerationManager>();
    std::atomic<int> finished { 0 };
    constexpr int perThread = 2000;

    const auto publisher = [&]
    {
        // Each publishing thread opens its own scope, which permits building graphs away from the
        // message thread for as long as the thread's loop runs.
        const lumora::message_loop::ScopedAllowOffThreadGraphBuild allow;

        for (int i = 0; i < perThread; ++i)
        {
            manager->setPendingGeneration (makeGeneration (*manager, destroyed));
            // Even turns defer the outgoing cleanup and odd turns retire it at once, so both paths
            // compete with the drain on the next line.
            manager->swapGenerationsImpl (i % 2 == 0);
            manager->raiseDestroyingFlagAndDrain();
        }

        finished.fetch_add (1);
    };

    std::thread a (publisher), b (publisher);
    // The wait is limited to 60 seconds so that a deadlock shows up as a failed test instead of a
    // run that hangs.
    const bool done = lumora::test::dispatch::waitUntil ([&] { return finished.load() == 2; }, 60000);
    EXPECT_TRUE (done) << "the publishing threads deadlocked";

    if (! done)
    {
        a.detach();
        b.detach();
        (void) manager.release(); // still in use by the stuck threads
        return;
    }

    a.join();
    b.join();
    manager.reset();
    // Two threads with 2000 turns make 4000 generations. One that was refused or replaced while
    // pending counts as well, since it too is destroyed, and a double destruction would push the
    // count past the total.
    EXPECT_EQ (destroyed.load(), 2 * perThread);
}

//==============================================================================
// Release

TEST (GraphGenerationManagerTest, AGenerationHeldByAHazardPointerIsReleasedOnlyAfterTheGuardEnds)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    publish (manager, makeGeneration (manager, destroyed));
    auto reader = std::make_unique<GraphGenerationManager::AudioThreadReader> (manager);
    ASSERT_NE (reader->getGeneration(), nullptr);

    publish (manager, makeGeneration (manager, destroyed));
    // The reader still protects the generation from being freed, yet it stops handing it out once
    // it is retired, so a caller has to be ready for null from a reader that returned a pointer
    // earlier.
    EXPECT_EQ (reader->getGeneration(), nullptr); // retired: treated as absent

    // Two passes would be enough to free an unprotected generation. Six show that the reader
    // blocks the release and that it is not just late.
    runPasses (manager, 6);
    EXPECT_EQ (destroyed.load(), 0);

    reader.reset();
    runPasses (manager, 2); // the first queues its id, the second releases it
    EXPECT_EQ (destroyed.load(), 1);
}

TEST (GraphGenerationManagerTest, AGenerationWithReadersInsideStaysRetiredUntilALaterExtractionFindsItAtZero)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    auto first = makeGeneration (manager, destroyed);
    publish (manager, first);
    // Raising the count by hand stands for a reader inside one of the nodes, without needing a
    // second thread.
    first->readerCount->store (1);
    auto* raw = first.get();
    // The test drops its own reference and keeps a raw pointer. Otherwise the shared pointer alone
    // would keep the count at 0 and the check below would prove nothing.
    first.reset();

    publish (manager, makeGeneration (manager, destroyed));
    runPasses (manager, 6);
    EXPECT_EQ (destroyed.load(), 0);
    EXPECT_TRUE (isRetired (manager, raw));
    EXPECT_TRUE (raw->safeToRelease.load()); // the hazard check has passed; the readers hold it

    raw->readerCount->store (0);

    // The id was consumed while readers were inside; the grace window of ten
    // retired generations then lets the next extraction release it.
    int published = 0;
    // The loop publishes without calling a pass, and its limit of 20 ends the test if no release
    // comes. raw may dangle from here on, so it is no longer read.
    while (destroyed.load() == 0 && published < 20)
    {
        publish (manager, makeGeneration (manager, destroyed));
        ++published;
    }

    EXPECT_EQ (destroyed.load(), 1);
    // A release before the window was full would mean that something other than the window had let
    // the generation go.
    EXPECT_GE (published, GraphGenerationManager::retiredGenerationsKept);
}

TEST (GraphGenerationManagerTest, ADisplacedGenerationIsReleasedByTheMessageThreadTimer)
{
    // The release is expected from the message thread's timer, and no pass is called by hand. A
    // headless process takes another route, so the test is skipped there.
    if (lumora::environment::isHeadlessProcess())
        GTEST_SKIP() << "needs a display (run under Xvfb)";

    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    publish (manager, makeGeneration (manager, destroyed));
    EXPECT_TRUE (manager.isRetirementStarted());

    const auto start = std::chrono::steady_clock::now();
    publish (manager, makeGeneration (manager, destroyed));

    // Messages are pumped until the displaced generation is gone or 3 seconds have passed. The
    // measured time is printed for information and is not checked.
    EXPECT_TRUE (lumora::test::pumpMessagesUntil ([&] { return destroyed.load() == 1; }, 3000));
    const auto elapsed = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    std::printf ("  displaced generation released after %.0f ms\n", elapsed);
}

TEST (GraphGenerationManagerTest, ReleasingAGenerationReleasesTheNodePinsItHeld)
{
    lumora::test::EmptyGraph graph;
    auto* manager = graph->getGenerationManager();
    ASSERT_NE (manager, nullptr);

    const auto nodeId = graph->addNode ("Gain", "Gain", {});
    ASSERT_NE (nodeId, 0u);

    std::atomic<int> destroyed { 0 };
    // The id is kept because the removal below ties the node to this generation.
    const auto firstId = publish (*manager, makeGeneration (*manager, destroyed));

    auto& registry = graph->getNodeRegistry();
    bool wasActive = false;
    // Removing the node while the first generation is current pins it: the generation may still
    // use the node, so the node has to stay until that generation is released.
    ASSERT_TRUE (registry.retireNodeForRemoval (nodeId, firstId, 0, wasActive));
    EXPECT_EQ (registry.getRetiredNodePinCount (nodeId), std::optional<int> (1));

    publish (*manager, makeGeneration (*manager, destroyed));
    EXPECT_EQ (registry.getRetiredNodePinCount (nodeId), std::optional<int> (1)); // displaced, not released

    runPasses (*manager, 2);
    ASSERT_EQ (destroyed.load(), 1);
    // The result is an optional holding 0, not an empty one: the registry still knows the retired
    // node, but no generation pins it any more.
    EXPECT_EQ (registry.getRetiredNodePinCount (nodeId), std::optional<int> (0));
}

TEST (GraphGenerationManagerTest, TheGraphsPublicationsReleaseDisplacedGenerationsWithAndWithoutARebuildDrain)
{
    // The graph defers the displaced generation's cleanup to the drain after its
    // rebuild; publications outside a rebuild get no drain of their own.
    for (const bool drainAfterEach : { false, true })
    {
        SCOPED_TRACE (drainAfterEach);
        lumora::test::EmptyGraph graph;
        auto* manager = graph->getGenerationManager();
        ASSERT_NE (manager, nullptr);

        constexpr int publications = 60;
        std::atomic<int> destroyed { 0 };

        for (int i = 0; i < publications; ++i)
        {
            ASSERT_TRUE (graph->publishCandidateAndSwap (makeGeneration (*manager, destroyed)));

            if (drainAfterEach)
            {
                graph->drainDeferredGenerationCleanup();
                EXPECT_EQ (manager->getNumDeferredCleanupGenerations(), 0u);
            }

            runPasses (*manager, 1);
        }

        EXPECT_LE (manager->getNumDeferredCleanupGenerations(), 1u);
        // What is left alive is 60 minus the number destroyed. If ten retired generations are
        // kept, the limit is 14 and at least 46 must have been freed.
        EXPECT_LE (publications - destroyed.load(), GraphGenerationManager::retiredGenerationsKept + 4);
    }
}

TEST (GraphGenerationManagerTest, ASwapOnAnAudioThreadWithAFullRingParksTheOutgoingGenerationUntilThePass)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;

    auto first = makeGeneration (manager, destroyed);
    publish (manager, first);

    // Fill the retirement ring with foreign retirements that a pass drops.
    std::vector<std::unique_ptr<GraphGenerationManager::Generation>> fillers;
    // The ring is filled to its capacity, so the swap below finds no slot for its own retirement.
    // The manager does not own these objects; the vector does.
    for (int i = 0; i < GraphGenerationManager::Hazards::ringSize; ++i)
    {
        fillers.push_back (std::make_unique<GraphGenerationManager::Generation>());
        ASSERT_TRUE (manager.getHazardPointers().retireObjectRTSafe (fillers.back().get(), 5));
    }

    // The generation is staged on this thread, so the other thread has just the swap left to do.
    manager.setPendingGeneration (makeGeneration (manager, destroyed));

    const auto assertionsBefore = lumora::logging::getFailedAssertionCount();
    bool swapped = false;
    // Performs one swap on a thread of its own and stores the answer through a reference. The test
    // reads it only after waiting for the thread to exit, so the plain bool needs no atomic.
    struct SwapThread final : juce::Thread
    {
        SwapThread (GraphGenerationManager& m, bool& r) : juce::Thread ("Audio Callback"), manager (m), result (r) {}
        void run() override { result = manager.swapGenerationsImpl (false); }
        GraphGenerationManager& manager;
        bool& result;
    } swapThread (manager, swapped);
    swapThread.startThread();
    swapThread.waitForThreadToExit (10000);

    ASSERT_TRUE (swapped);
    // The swap succeeds even though the ring is full. The outgoing generation is parked, which
    // keeps it on record until a pass can retire it.
    EXPECT_EQ (first->getState(), State::Parked);
    EXPECT_TRUE (first->retired.load());
    EXPECT_TRUE (manager.isOwnershipTransferPending()); // the audio thread never moves shared pointers
    EXPECT_GT (lumora::logging::getFailedAssertionCount(), assertionsBefore);

    // A single pass has to do three things: complete the ownership move, retire the parked
    // generation and empty the ring.
    runPasses (manager, 1);
    EXPECT_FALSE (manager.isOwnershipTransferPending());
    EXPECT_EQ (first->getState(), State::Retired);
    EXPECT_TRUE (isRetired (manager, first.get()));
    // The fillers are declared after the manager and so are destroyed before it. The ring must not
    // refer to them by then.
    EXPECT_EQ (manager.getHazardPointers().getNumPendingRetirements(), 0);
    EXPECT_EQ (destroyed.load(), 0); // still shared by this test
}

//==============================================================================
// Node cleanup and teardown

TEST (GraphGenerationManagerTest, AGuardedNodeWithItsFlagRaisedOutputsSilenceAndLeavesTheCountAlone)
{
    std::atomic<int> destroyed { 0 };
    GraphGenerationManager manager;
    auto generation = makeGeneration (manager, destroyed);
    auto* node = generation->addGuardedNodes (1);

    EXPECT_EQ (lumora::test::processOneBlock (*node), 1.0f);
    // The node enters and leaves the reader count within one block, so the count is back at zero
    // once the block is done.
    EXPECT_EQ (generation->getReaderCount(), 0);

    generation->setDestroyingFlagOnAllGraphNodes();
    EXPECT_EQ (lumora::test::processOneBlock (*node), 0.0f);
    // A refused block must also leave the count balanced. An increment left behind would make a
    // later drain wait for a reader that does not exist.
    EXPECT_EQ (generation->getReaderCount(), 0);
    EXPECT_EQ (node->silentSections.load(), 1);
}

TEST (GraphGenerationManagerTest, ADrainWithAReaderInsideTimesOutWithAWarningAndTheGenerationOutlivesTheTeardown)
{
    ScopedCapturingLogger log;
    std::atomic<int> destroyed { 0 };
    auto manager = std::make_unique<GraphGenerationManager>();

    auto generation = makeGeneration (*manager, destroyed);
    auto* raw = generation.get();
    publish (*manager, std::move (generation));
    // The count is set by hand and stays up, so the drain cannot succeed and has to run into its
    // time limit.
    raw->readerCount->store (1);

    const auto start = std::chrono::steady_clock::now();
    raw->performUnifiedNodeCleanup();
    const auto elapsedMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();

    // The limit is 1000 ms. The check accepts 990 to allow for small differences in timing.
    EXPECT_GE (elapsedMs, 990.0);
    EXPECT_TRUE (log.contains ("[WARN] [GraphGenerationManager] RCU drain timed out after 1000ms with 1")) << log.getLines().joinIntoString ("\n");

    manager.reset(); // waits again, then keeps the generation alive
    EXPECT_EQ (destroyed.load(), 0);
    // The list of lingering generations is static and shared by the whole process, so the test
    // asks for at least one instead of an exact number.
    EXPECT_GE (GraphGenerationManager::getNumLingeringGenerations(), 1);

    GraphGenerationManager::releaseLingeringGenerationsWithoutReaders();
    EXPECT_EQ (destroyed.load(), 0); // still read

    // raw can still be written here because the lingering list keeps the generation alive. The
    // release on the next line frees it, and the pointer is not used after that.
    raw->readerCount->store (0);
    GraphGenerationManager::releaseLingeringGenerationsWithoutReaders();
    EXPECT_EQ (destroyed.load(), 1);
}

TEST (GraphGenerationManagerTest, TeardownReleasesEveryGenerationOnce)
{
    std::atomic<int> destroyed { 0 };
    {
        GraphGenerationManager manager;

        for (int i = 0; i < 5; ++i)
            publish (manager, makeGeneration (manager, destroyed));

        manager.setPendingGeneration (makeGeneration (manager, destroyed));
        manager.setPendingGeneration (makeGeneration (manager, destroyed)); // retires the one before
        // This replaces the seventh generation, just as the seventh replaced the sixth. The swap
        // then publishes the eighth and defers the fifth.
        manager.setPendingGeneration (makeGeneration (manager, destroyed));
        ASSERT_TRUE (manager.swapGenerationsImpl (true)); // one deferred
        EXPECT_EQ (manager.getNumDeferredCleanupGenerations(), 1u);
    }
    // Five published plus three staged make eight. At teardown they are spread over the current,
    // deferred and retired places, and each must be destroyed exactly once.
    EXPECT_EQ (destroyed.load(), 8);
}

//==============================================================================
// The destructor's trace lines (the switch is read once per process, so each
// case runs in a child process of its own and captures its standard error).

namespace
{
// Redirects file descriptor 2 to a temporary file while a manager is destroyed, then returns the
// lines that carry the trace tag. Working on the descriptor catches output whether it is written
// through stdio or directly.
juce::StringArray destroyManagerCapturingStandardError()
{
    const auto file = juce::File::createTempFile ("ggm_dtor");
    // Text buffered earlier goes to the real standard error first, so that it does not end up in
    // the capture file.
    std::fflush (stderr);
    const int saved = ::dup (2);
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2 (fd, 2);
    {
        // The block ends while the redirection is still active, so the manager's destructor writes
        // into the file. The two publications give it a current and a displaced generation to
        // clean up.
        std::atomic<int> destroyed { 0 };
        GraphGenerationManager manager;
        publish (manager, makeGeneration (manager, destroyed));
        publish (manager, makeGeneration (manager, destroyed));
    }
    // Flushing has to come before the descriptor is restored. Otherwise trace lines still in the
    // buffer would go to the real standard error and be missing from the file.
    std::fflush (stderr);
    ::dup2 (saved, 2);
    ::close (fd);
    ::close (saved);

    juce::StringArray lines;
    lines.addLines (file.loadFileAsString());
    file.deleteFile();

    juce::StringArray traced;
    // Other code may write to standard error during the same time, so lines without the tag are
    // dropped.
    for (const auto& line : lines)
        if (line.contains ("[GGM_DTOR]"))
            traced.add (line);
    return traced;
}
} // namespace

TEST (GraphGenerationManagerDtorTrace, ChildEntry_TraceOn)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ASSERT_TRUE (lumora::dtorTraceEnabled());

    const auto lines = destroyManagerCapturingStandardError();
    ASSERT_GE (lines.size(), 2);
    EXPECT_EQ (lines[0], "[GGM_DTOR] Entry");
    // The last line comes from the end of the destructor body. Members are destroyed after that
    // and must not add tagged lines of their own.
    EXPECT_EQ (lines[lines.size() - 1], "[GGM_DTOR] destructor body done (remaining members will destruct automatically)");
    EXPECT_TRUE (lines.contains ("[GGM_DTOR] performShutdownCleanup complete"));
    EXPECT_LT (lines.indexOf ("[GGM_DTOR] Timers stopped"), lines.indexOf ("[GGM_DTOR] Hazard pointer manager cleaned up"));
}

TEST (GraphGenerationManagerDtorTrace, ChildEntry_TraceOff)
{
    LUMORA_REQUIRE_SANDBOXED_CHILD();
    ASSERT_FALSE (lumora::dtorTraceEnabled());
    EXPECT_TRUE (destroyManagerCapturingStandardError().isEmpty());
}

TEST (GraphGenerationManagerDtorTrace, WritesItsLinesOnlyWithTheSwitchOn)
{
    lumora::test::UniqueTempFolder on, off;
    LUMORA_EXPECT_CHILD_PASSES ("GraphGenerationManagerDtorTrace.ChildEntry_TraceOn", on.get(),
                                { { "LUMORA_DTOR_TRACE", "1" } });
    // The child checks for itself that the switch reads as off, so a setting that reached it from
    // the parent's environment would fail this case.
    LUMORA_EXPECT_CHILD_PASSES ("GraphGenerationManagerDtorTrace.ChildEntry_TraceOff", off.get(),
                                { { "LUMORA_DTOR_TRACE", nullptr } });
}

//==============================================================================
// Concurrency: a builder publishes while an audio thread reads and the owner
// thread runs retirement passes.

namespace
{
// Plays the audio thread: it takes a reader, walks the nodes of the current generation and starts
// again until told to stop. It refers to the manager without owning it, so the thread has to be
// stopped before the manager is destroyed.
class AudioReaderThread final : public juce::Thread
{
public:
    explicit AudioReaderThread (GraphGenerationManager& m) : juce::Thread ("Audio"), manager (m) {}

    void run() override
    {
        while (! threadShouldExit())
        {
            // A new reader is made on each turn and ends with it. One reader kept for the whole
            // run would protect its first generation until the thread stopped.
            const GraphGenerationManager::AudioThreadReader reader (manager);

            if (auto* generation = reader.getGeneration())
            {
                for (auto& node : generation->graphNodes)
                    if (auto* guarded = dynamic_cast<GuardedTestNode*> (node.get()))
                        if (guarded->runReaderSection ([] { std::this_thread::yield(); }))
                            sectionsEntered.fetch_add (1, std::memory_order_relaxed);

                generationsRead.fetch_add (1, std::memory_order_relaxed);
            }
        }
    }

    GraphGenerationManager& manager;
    std::atomic<int> generationsRead { 0 };
    std::atomic<int> sectionsEntered { 0 };
};
} // namespace

TEST (GraphGenerationManagerStress, TwentyThousandGenerationsUnderConcurrentReadersAndPasses)
{
    constexpr int numGenerations = 20000;
    // The fault counter is shared by the whole process, so the test looks for a change and not for
    // an absolute zero.
    const int faultsBefore = lumora::test::guardedNodesDestroyedWhileRead().load();
    std::atomic<int> destroyed { 0 };
    std::atomic<bool> builderDone { false };

    auto manager = std::make_unique<GraphGenerationManager>();
    AudioReaderThread audio (*manager);
    audio.startThread();

    std::thread builder ([&]
    {
        const lumora::message_loop::ScopedAllowOffThreadGraphBuild allow;

        for (int i = 0; i < numGenerations; ++i)
        {
            auto generation = std::make_shared<CountedGeneration> (manager.get(), destroyed);
            generation->addGuardedNodes (3);
            manager->setPendingGeneration (std::move (generation));
            manager->swapGenerationsImpl (false);
        }

        builderDone.store (true);
    });

    // The passes do more than free generations: they also complete the ownership move after a swap
    // on the builder thread. Without them the builder's next publication would wait for this
    // thread and then be refused.
    while (! builderDone.load())
    {
        manager->processRetirementQueueOnMessageThread();
        std::this_thread::yield();
    }

    // The builder and then the audio thread must finish before the manager is destroyed, since
    // both use it through a plain pointer or reference.
    builder.join();
    audio.stopThread (5000);
    manager.reset();

    EXPECT_EQ (destroyed.load(), numGenerations);
    EXPECT_EQ (lumora::test::guardedNodesDestroyedWhileRead().load(), faultsBefore);
    // This shows that the reader really ran alongside the builder; without it the test could pass
    // with no reading at all. The number of sections depends on timing and is just printed.
    EXPECT_GT (audio.generationsRead.load(), 0);
    std::printf ("  audio thread read %d generations, entered %d node sections\n",
                 audio.generationsRead.load(), audio.sectionsEntered.load());
}

TEST (GraphGenerationManagerTest, ABatchRunKeepsOneRetirementThreadAtItsOwnPaceAndStillReleases)
{
    // In a batch run the owner thread's answer to a hand-over is only to start
    // the background thread again; one thread must keep the pace instead of a
    // new thread per message-loop turn.
    const ScopedEnv headless ("LUMORA_HEADLESS", "1");
    std::atomic<int> destroyed { 0 };

    {
        // The manager is created after the variable is set and destroyed before it is restored, so
        // it spends its whole life in a headless process.
        GraphGenerationManager manager;
        publish (manager, makeGeneration (manager, destroyed));
        ASSERT_TRUE (manager.isRetirementStarted());
        publish (manager, makeGeneration (manager, destroyed));

        // Well past several of the thread's 50 ms passes, with the message loop running.
        lumora::test::pumpMessagesUntil ([] { return false; }, 400);
        // 400 ms covers about eight passes of 50 ms. A restart on each turn of the message loop
        // would have raised this count well above 1.
        EXPECT_EQ (manager.getBackgroundRetirementThreadStarts(), 1);

        runPasses (manager, 2);
        // The displaced generation is gone and the current one remains. It does not matter whether
        // the background thread or the passes made here released it.
        EXPECT_EQ (destroyed.load(), 1);
    }

    EXPECT_EQ (destroyed.load(), 2);
}
