/*
 * Checks how render contexts are leased from a pool, handed back, reused, retired and torn down,
 * and how a leased context is loaded with a graph. The leasing tests use a fixture whose factory
 * makes bare contexts, so they can compare addresses, the in-use flag and a creation count. The
 * tests that need real engine objects acquire on a worker thread while the test's own thread keeps
 * dispatching messages. A lease must be released before shutdown if shutdown is to return true;
 * several tests break that order on purpose to pin down what happens to the context.
 */
#include <gtest/gtest.h>

#include "Support/EngineTestSupport.h"
#include "Support/LumoraTestSupport.h"
#include "lumora_core/utils/DefaultSettingsStore.h"
#include "lumora_core/utils/IUndoHost.h"
#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/TokenRegistry.h"
#include "lumora_engine_bridge/utils/RenderContextPool.h"

#include <sys/stat.h>
#include <thread>

namespace
{
using Pool = RenderContextPool;

/** A pool whose contexts are bare records with a file-naming utility only, so
    the leasing rules are tested without engine objects. */
struct LightPool
{
    // Members are built in declaration order: the engine needs the folder and the pool needs the
    // engine. Destruction runs in reverse, so the pool goes before the engine it refers to. A
    // maximum of 0 sets no limit that the tests reach: they lease three contexts at once that way.
    explicit LightPool (size_t maxContexts)
        : engine (lumora::test::makeHeadlessEngine (folder.get())),
          pool (*engine, 0, maxContexts, true, nullptr)
    {
        // The factory captures this, so the fixture has to stay at one address for as long as the
        // pool may create contexts.
        pool.setContextFactoryForTesting ([this]
        {
            // Atomic because an acquisition, and with it this factory, may run on a test's waiter
            // thread while the main thread reads the count.
            ++created;
            auto context = std::make_shared<Pool::RenderContext>();
            context->fileNaming = std::make_unique<FileNamingUtility> (&lumora::DefaultSettingsStore::shared(), &TokenRegistry::shared());
            return context;
        });
    }

    lumora::test::TempFolder folder;
    std::unique_ptr<lumora::engine::Engine> engine;
    Pool pool;
    std::atomic<int> created { 0 };
};

// Expands the counter token through the context's own naming utility, so successive calls show
// which sequence it draws from: take_1, then take_2. The utility is dereferenced unchecked, so the
// context must come from the fixture's factory.
juce::String nextName (Pool::RenderContext& context)
{
    return context.fileNaming->processTemplate ("take_$counter", juce::File ("/in/a.wav"), "Out");
}

/** Runs the job on a worker while this (message) thread keeps its loop running,
    as the application's message thread does while workers render. */
template <typename Job>
void runOnWorkerServingMessages (Job&& job)
{
    // Set after the job returns. A failed ASSERT inside the job's lambda leaves just that lambda,
    // so the flag is still set and the loop below ends; callers must therefore check their results
    // afterwards.
    std::atomic<bool> done { false };
    std::thread worker ([&] { job(); done = true; });

    while (! done.load())
    {
        // Dispatches in 5 ms slices so the flag is looked at again soon after the job ends.
        // Without a message manager, or on another thread, there is no queue to serve and the loop
        // merely yields.
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
            mm->runDispatchLoopUntil (5);
        else
            std::this_thread::yield();
    }

    // Joining is required before the thread object is destroyed, and it makes everything the job
    // wrote visible to the caller.
    worker.join();
}
} // namespace

TEST (RenderContextPoolTest, AtItsMaximumWithEveryContextLeasedAnAcquisitionReturnsEmptyAtOnce)
{
    LightPool light (2);
    auto first = light.pool.acquireContext (0);
    auto second = light.pool.acquireContext (0);
    ASSERT_TRUE (first.isValid());
    ASSERT_TRUE (second.isValid());
    EXPECT_NE (first.get(), second.get());

    // The refused third request must not have called the factory either, hence the count of 2 on
    // the next line.
    EXPECT_FALSE (light.pool.acquireContext (0).isValid());
    EXPECT_EQ (light.created.load(), 2);

    // A released context is reused, not a new one made.
    auto* released = first.get();
    // The address is saved first because the lease is empty once released; the pool keeps the
    // context itself for the next acquisition.
    first.release();
    first.release(); // a second release does nothing
    auto again = light.pool.acquireContext (0);
    EXPECT_EQ (again.get(), released);
    EXPECT_EQ (light.created.load(), 2);
}

TEST (RenderContextPoolTest, AWaitingAcquisitionGetsTheFirstContextReleased)
{
    LightPool light (1);
    auto held = light.pool.acquireContext (0);
    ASSERT_TRUE (held.isValid());
    auto* context = held.get();

    Pool::ContextLease waited;
    // Either order of the two threads passes: a waiter that comes late finds the context already
    // free, an early one is woken by the release. With a maximum of one, both paths must yield the
    // same address. The 10 second limit just keeps a broken wake-up from hanging the test.
    std::thread waiter ([&] { waited = light.pool.acquireContext (10000); });
    held.release();
    waiter.join();

    EXPECT_EQ (waited.get(), context);
}

TEST (RenderContextPoolTest, MoveAssignmentReturnsOnlyTheTargetsPreviousContext)
{
    LightPool light (2);
    auto a = light.pool.acquireContext (0);
    auto b = light.pool.acquireContext (0);
    auto* contextA = a.get();
    auto* contextB = b.get();

    // The target hands back context A and takes over B, while the source becomes empty. B must
    // stay marked in use throughout, as it has merely changed holder.
    a = std::move (b);
    EXPECT_EQ (a.get(), contextB);
    EXPECT_FALSE (b.isValid()); // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE (contextA->inUse.load());
    EXPECT_TRUE (contextB->inUse.load());
    // Releasing the moved-from lease must not free B, which now belongs to the other lease.
    b.release();
    EXPECT_TRUE (contextB->inUse.load());
}

TEST (RenderContextPoolTest, ASharedCounterNumbersTheOutputsOfTwoContextsInOneSequence)
{
    LightPool light (2);
    auto a = light.pool.acquireContext (0);
    auto b = light.pool.acquireContext (0);
    // Enabled after both leases were taken, so it has to reach contexts already handed out.
    // Starting at 1, the calls a, b, a give 1, 2, 3.
    light.pool.enableSharedCounter (1);

    EXPECT_EQ (nextName (*a.get()), "take_1");
    EXPECT_EQ (nextName (*b.get()), "take_2");
    EXPECT_EQ (nextName (*a.get()), "take_3");

    light.pool.disableSharedCounter();
    EXPECT_NE (nextName (*b.get()), "take_4"); // each counts on its own again
}

TEST (RenderContextPoolTest, ShutdownWithALeaseOutTimesOutAndTheLateReleaseKeepsTheContext)
{
    lumora::test::ScopedCapturingLogger logger;
    // Declared outside the block so that the lease outlives the pool it came from.
    Pool::ContextLease late;

    {
        LightPool light (1);
        late = light.pool.acquireContext (0);
        ASSERT_TRUE (late.isValid());
        auto free = light.pool.acquireContext (0);
        EXPECT_FALSE (free.isValid());

        // Waits up to 50 ms for the outstanding lease, which never comes back in that time, so the
        // result is false and the timeout is logged once.
        EXPECT_FALSE (light.pool.shutdown (50));
        EXPECT_EQ (logger.count ("RenderContextPool: Shutdown timeout - forcing cleanup"), 1);
        EXPECT_FALSE (light.pool.acquireContext (1000).isValid()); // shut down: empty at once
        // The first call already dropped the leased context from the pool's books, so a second one
        // succeeds although the lease is still held.
        EXPECT_TRUE (light.pool.shutdown (50)); // nothing left
        EXPECT_EQ (light.pool.getNumContexts(), 0u);
    }

    auto* context = late.get();
    // The pool is gone by now. Writing through the orphaned lease must leave the record untouched,
    // and the record must still be readable.
    late.setProcessingFiles ("/in/x.wav", "/out/x.wav");
    EXPECT_TRUE (context->processingInputFile.isEmpty());
    late.release();
    EXPECT_FALSE (late.isValid());
    // Reading the flag through the raw pointer relies on the context being kept alive after its
    // last lease let go.
    EXPECT_TRUE (context->inUse.load()); // never handed back nor destroyed
}

TEST (RenderContextPoolTest, ShutdownWithEveryContextFreeReturnsTrue)
{
    LightPool light (0);
    {
        // The inner block ends both leases by destruction instead of an explicit release; the
        // contexts then count as free but remain in the pool, hence 2 below.
        auto a = light.pool.acquireContext (0);
        auto b = light.pool.acquireContext (0);
        a.setProcessingFiles ("/in/a.wav", "/out/a.wav");
        EXPECT_EQ (a->processingOutputFile, "/out/a.wav");
    }
    EXPECT_EQ (light.pool.getNumContexts(), 2u);
    EXPECT_TRUE (light.pool.shutdown (1000));
}

TEST (RenderContextPoolTest, FreeContextsThatNoComingRenderNeedsAreRetired)
{
    LightPool light (0);
    auto a = light.pool.acquireContext (0);
    auto b = light.pool.acquireContext (0);
    auto c = light.pool.acquireContext (0);
    auto* kept = a.get();
    b.release();
    c.release();
    // The argument of the calls below counts the leased render too, so the free contexts kept are
    // the argument minus those leased. With one leased and two free, 3 keeps 2 and retires none, 2
    // keeps 1 and retires one, and 1 keeps none and retires the last.
    ASSERT_EQ (light.pool.getNumContexts(), 3u);

    // One render leased, two more to come: both free contexts will be wanted.
    EXPECT_EQ (light.pool.retireFreeContexts (3), 0u);
    // One more to come: one free context is kept.
    EXPECT_EQ (light.pool.retireFreeContexts (2), 1u);
    EXPECT_EQ (light.pool.getNumContexts(), 2u);
    // Only the leased render left: the last free one goes, the leased one stays.
    EXPECT_EQ (light.pool.retireFreeContexts (1), 1u);
    EXPECT_EQ (light.pool.getNumContexts(), 1u);
    EXPECT_TRUE (kept->inUse.load());

    // A later acquisition reuses what is left or makes a new context.
    a.release();
    auto again = light.pool.acquireContext (0);
    EXPECT_EQ (again.get(), kept);
    // Handed back before shutdown, which would otherwise wait for it and return false.
    again.release();

    EXPECT_TRUE (light.pool.shutdown (1000));
    EXPECT_EQ (light.pool.retireFreeContexts (0), 0u); // shut down: nothing to do
}

TEST (RenderContextPoolTest, ForceReleaseWakesAWaiterWhileTheOldLeaseIsStillHeld)
{
    LightPool light (1);
    auto held = light.pool.acquireContext (0);
    Pool::ContextLease waited;
    std::atomic<bool> got { false };
    // The flag is set even if the acquisition gives up empty after its 10 seconds, so the loop
    // below ends in any case and the address comparison tells success from failure.
    std::thread waiter ([&] { waited = light.pool.acquireContext (10000); got = true; });

    // Whether or not the waiter already waits, a forced release lets it in.
    while (! got.load())
    {
        light.pool.forceReleaseAllContexts();
        std::this_thread::yield();
    }

    waiter.join();
    // Both leases now name the same context: a forced release frees it for others without emptying
    // the lease that held it. The creation count confirms that no second context was made.
    EXPECT_EQ (waited.get(), held.get());
    EXPECT_EQ (light.created.load(), 1);
}

TEST (RenderContextPoolTest, AContextCreatedAfterShutdownBeganIsDestroyedAndNotLeased)
{
    LightPool light (1);
    // A weak pointer observes the context without keeping it alive, so it expires exactly when the
    // pool lets go of the last reference.
    std::weak_ptr<Pool::RenderContext> made;
    // Replaces the fixture's factory and calls back into the pool from inside the acquisition,
    // which places the shutdown between the creation of the context and its lease without relying
    // on thread timing.
    light.pool.setContextFactoryForTesting ([&]
    {
        auto context = std::make_shared<Pool::RenderContext>();
        made = context;
        light.pool.shutdown (0); // shutdown starts while the context is being made
        return context;
    });

    EXPECT_FALSE (light.pool.acquireContext (0).isValid());
    EXPECT_TRUE (made.expired());
    EXPECT_EQ (light.pool.getNumContexts(), 0u);
}

//==============================================================================
TEST (RenderContextTest, AHeadlessContextIsBuiltOnTheWorkerAndVoidPresetDataFailsToLoad)
{
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    lumora::test::TempFolder folder;
    auto engine = lumora::test::makeHeadlessEngine (folder.get());
    lumora::test::ScopedCapturingLogger logger;

    Pool pool (*engine, 0, 1, false, nullptr);
    Pool::ContextLease lease;
    // The lease is written by the worker and read here after the join inside the helper.
    runOnWorkerServingMessages ([&] { lease = pool.acquireContext (10000); });

    ASSERT_TRUE (lease.isValid());
    auto& context = *lease.get();
    ASSERT_NE (context.edit, nullptr);
    EXPECT_EQ (context.fileCache, nullptr);
    ASSERT_NE (context.audioSession, nullptr);
    // The session must be offline, own an edit and point at the context's own graph before any
    // preset is loaded.
    EXPECT_TRUE (context.audioSession->isOfflineRenderingMode());
    EXPECT_TRUE (context.audioSession->hasEdit());
    EXPECT_EQ (context.audioSession->getLumoraNodeGraph(), context.nodeGraph.get());
    EXPECT_TRUE (context.deviceAdapter->isOfflineMode());

    // A void var carries no preset, so loading has to fail with a message in the result and the
    // same message, prefixed, once in the log.
    const auto initialised = pool.initializeContext (context, juce::var(), 0);
    EXPECT_FALSE (initialised.wasOk());
    EXPECT_EQ (initialised.getErrorMessage(), "Failed to load preset graph into context");
    EXPECT_EQ (logger.count ("RenderContextPool: Failed to load preset graph into context"), 1);

    lease.release();
    EXPECT_TRUE (pool.shutdown (5000));
}

TEST (RenderContextTest, TheTraceFileIsAppendedThroughNoLinkWithOwnerOnlyMode)
{
    lumora::test::TempFolder folder;
    const auto file = folder.child ("unified_batch_trace.log");

    ASSERT_TRUE (render_context_detail::appendEntryToFile (file, "one\ntwo"));
    ASSERT_TRUE (render_context_detail::appendEntryToFile (file, "three\r\n"));
    // Line feeds become CR LF, and one more line ending is added after each entry even if it
    // already has one. So "one\ntwo" gives two ended lines, and "three\r\n" gives its own ending
    // plus an empty line.
    EXPECT_EQ (file.loadFileAsString(), "one\r\ntwo\r\nthree\r\n\r\n");

    struct stat info {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    const auto target = folder.child ("target.txt");
    ASSERT_TRUE (target.replaceWithText ("keep"));
    const auto link = folder.child ("planted.log");
    // The link points at an existing file, so an append that followed it would succeed and change
    // "keep".
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    EXPECT_FALSE (render_context_detail::appendEntryToFile (link, "redirected"));
    EXPECT_EQ (target.loadFileAsString(), "keep");

    const auto chosen = render_context_detail::getInstrumentationLogFileForPool();
    EXPECT_EQ (chosen.getFileName(), "unified_batch_trace.log");
    EXPECT_FALSE (chosen.getParentDirectory().getFullPathName().startsWith ("/tmp/lumora_headless_logs"));
}

TEST (RenderContextTest, APayloadReplacesTheContextsGraphAndConnectsTheNewOne)
{
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    lumora::test::TempFolder folder;
    auto engine = lumora::test::makeHeadlessEngine (folder.get());
    lumora::test::ScopedCapturingLogger logger;

    LumoraNodeGraph source (lumora::sharedNullUndoHost(), nullptr);
    source.addNode ("Input", "Input", { 100.0, 100.0 });
    const auto outputId = source.addNode ("Output", "Output", { 300.0, 100.0 });
    // An id of 0 means the node was not added.
    ASSERT_NE (outputId, 0u);
    source.setActiveOutputNode (outputId);
    const auto payload = source.createRenderClonePayload();
    ASSERT_TRUE (payload.tree.isValid());

    Pool pool (*engine, 0, 1, false, nullptr);
    bool initialised = false;
    // Kept for comparing addresses after the job. The old graph may be destroyed by the
    // replacement, so it must not be dereferenced then.
    LumoraNodeGraph* oldGraph = nullptr;
    LumoraNodeGraph* newGraph = nullptr;

    runOnWorkerServingMessages ([&]
    {
        // This lease ends with the job, on the worker, so the context is back in the pool before
        // shutdown is called.
        auto lease = pool.acquireContext (10000);
        ASSERT_TRUE (lease.isValid());
        oldGraph = lease->nodeGraph.get();
        // Session and graph point at each other. Both directions are checked before and after the
        // replacement, since a stale one would leave the session on the old graph.
        ASSERT_EQ (lease->audioSession->getLumoraNodeGraph(), oldGraph);
        ASSERT_EQ (oldGraph->getAudioSession(), lease->audioSession.get());

        // An empty callback means no cancellation check. The result converts to true on success.
        initialised = pool.initializeFromPayload (*lease.get(), payload, 0, {});
        newGraph = lease->nodeGraph.get();
        EXPECT_EQ (lease->audioSession->getLumoraNodeGraph(), newGraph);
        EXPECT_EQ (newGraph->getAudioSession(), lease->audioSession.get());
    });

    // Preparing the clone needs the unified graph builder; without one it is the
    // last step that fails, after the replacement and the connection.
    bool preparationFailed = false;
    // Matched by prefix because the reason for the failure follows it.
    for (const auto& line : logger.lines)
        preparationFailed = preparationFailed || line.startsWith ("[RenderContextPool] initializeFromPayload: prepareOfflineRenderClone failed: ");
    EXPECT_TRUE (initialised || preparationFailed) << logger.lines.joinIntoString ("\n");
    // Also catches a job that stopped early at one of its ASSERTs, which would leave this pointer
    // null.
    EXPECT_NE (newGraph, nullptr);
    EXPECT_NE (newGraph, oldGraph);
    EXPECT_TRUE (pool.shutdown (5000));
}

TEST (RenderContextTest, ACancelledPayloadInitialisationStopsBeforeAnyWork)
{
    const lumora::test::ScopedEnv headless ("LUMORA_HEADLESS", "1");
    lumora::test::TempFolder folder;
    auto engine = lumora::test::makeHeadlessEngine (folder.get());
    lumora::test::ScopedCapturingLogger logger;
    Pool pool (*engine, 0, 1, true, nullptr);
    pool.setContextFactoryForTesting ([] { return std::make_shared<Pool::RenderContext>(); });
    auto lease = pool.acquireContext (0);
    ASSERT_TRUE (lease.isValid());

    // Left at its defaults, so it is not a usable payload. The cancelled call must report the
    // cancellation and not the bad payload, which shows that the callback is asked first; the
    // second call, without a callback, reaches the payload check.
    lumora::RenderClonePayload payload;
    const auto cancelled = pool.initializeFromPayload (*lease.get(), payload, 0, [] { return true; });
    EXPECT_EQ (cancelled.getErrorMessage(), "cancelled before offline clone build");
    EXPECT_EQ (logger.count ("[RenderContextPool] initializeFromPayload: cancelled before offline clone build"), 1);
    const auto invalid = pool.initializeFromPayload (*lease.get(), payload, 0, {});
    EXPECT_EQ (invalid.getErrorMessage(), "invalid clone payload");
    EXPECT_EQ (logger.count ("[RenderContextPool] initializeFromPayload: invalid clone payload"), 1);
    EXPECT_EQ (lease->nodeGraph, nullptr);
}

TEST (RenderContextTest, AWindowedContextIsBuiltThroughTheMessageThreadAndALateDestructionIsLeaked)
{
    const lumora::test::ScopedEnv noHeadless ("LUMORA_HEADLESS", nullptr);
    const lumora::test::ScopedEnv noHeadlessRequest ("LUMORA_HEADLESS_REQUESTED", nullptr);
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    // Blocking and later dispatching the message loop makes sense only if this thread is the
    // message thread, and windowed construction needs a display.
    if (! lumora::environment::detail::hasDisplaySession() || mm == nullptr || ! mm->isThisTheMessageThread())
        GTEST_SKIP() << "needs a display and the test's message thread";

    lumora::test::TempFolder folder;
    auto engine = lumora::test::makeHeadlessEngine (folder.get());
    lumora::test::ScopedCapturingLogger logger;
    Pool pool (*engine, 0, 2, false, nullptr);

    Pool::ContextLease kept, doomed;
    runOnWorkerServingMessages ([&]
    {
        kept = pool.acquireContext (20000);
        doomed = pool.acquireContext (20000);
    });
    ASSERT_TRUE (kept.isValid());
    ASSERT_TRUE (doomed.isValid());
    EXPECT_NE (kept->edit, nullptr);
    EXPECT_TRUE (kept->audioSession->hasEdit());

    // A destruction handed to a message thread that does not serve its queue in
    // time leaves the context alive for good.
    std::shared_ptr<Pool::RenderContext> orphan = std::make_shared<Pool::RenderContext>();
    std::weak_ptr<Pool::RenderContext> watch = orphan;
    bool destroyed = true;
    // The call takes over the reference, leaving orphan null, and gives up after 100 ms.
    std::thread worker ([&] { destroyed = render_context_detail::destroyRenderContextOnDispatchThread (orphan, 100); });
    worker.join(); // the message thread is blocked here
    mm->runDispatchLoopUntil (20); // the abandoned job must not run now either

    EXPECT_FALSE (destroyed);
    EXPECT_EQ (orphan, nullptr);
    // No pointer in the test owns the context any more, so a live weak pointer proves that it was
    // deliberately kept alive.
    EXPECT_FALSE (watch.expired());
    EXPECT_EQ (logger.count ("RenderContextPool: failed to destroy RenderContext on dispatch thread; intentionally leaking context to avoid unsafe Tracktion teardown"), 1);

    kept.release();
    doomed.release();
    EXPECT_TRUE (pool.shutdown (5000)); // on the message thread: destroyed here
}
