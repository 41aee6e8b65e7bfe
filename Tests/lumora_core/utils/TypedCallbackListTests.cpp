/*
 * Checks a list of callbacks that can be added, removed and called from several threads, and from
 * inside a callback. A pass of call() runs the callbacks present when it began, in the order they
 * were added; one added meanwhile waits for the next pass, and one removed before its turn is
 * skipped. remove() waits for a call in flight on another thread, but not for one on its own
 * thread, which lets an owner unregister in its destructor. The threaded tests steer their
 * interleaving with atomic flags, except one that relies on sheer repetition.
 */
#include <gtest/gtest.h>

#include "Support/ThreadBlockWait.h"
#include "lumora_core/utils/LumoraLogging.h"
#include "lumora_core/utils/TypedCallbackList.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
/** Spins (with short sleeps) until the flag is set; fails the test after 10 s. */
bool waitFor (const std::atomic<bool>& flag)
{
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    // At the deadline the function returns false and leaves the reaction to its caller.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (! flag.load())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (1ms);
    }
    return true;
}
} // namespace

TEST (TypedCallbackList, IdsCountFromOneAndRemovalKeepsOrder)
{
    TypedCallbackList<> list;
    std::vector<int> order;

    EXPECT_EQ (list.add ([&order] { order.push_back (1); }), 1u);
    EXPECT_EQ (list.add ([&order] { order.push_back (2); }), 2u);
    EXPECT_EQ (list.add ([&order] { order.push_back (3); }), 3u);

    list.remove (2);
    list.remove (99); // unknown: nothing changes
    list.remove (0);  // 0 never names a callback
    list.call();
    EXPECT_EQ (order, (std::vector<int> { 1, 3 }));

    // Ids are not reused after removal.
    EXPECT_EQ (list.add ([&order] { order.push_back (4); }), 4u);
}

TEST (TypedCallbackList, PassesArgumentsToEveryCallback)
{
    TypedCallbackList<unsigned int, const juce::String&> list;
    std::vector<juce::String> seen;

    list.add ([&seen] (unsigned int id, const juce::String& s) { seen.push_back (s + juce::String (id)); });
    list.add ([&seen] (unsigned int id, const juce::String& s) { seen.push_back (juce::String (id) + s); });

    list.call (7u, "x");
    EXPECT_EQ (seen, (std::vector<juce::String> { "x7", "7x" }));
}

TEST (TypedCallbackList, EmptyListCallsNothing)
{
    TypedCallbackList<int> list;
    int calls = 0;
    const auto id = list.add ([&calls] (int) { ++calls; });
    list.remove (id);

    list.call (1);
    EXPECT_EQ (calls, 0);
}

TEST (TypedCallbackList, SelfRemovalDuringPassIsCalledOnceAndNeverAgain)
{
    TypedCallbackList<> list;
    int selfCalls = 0;
    int laterCalls = 0;
    int addedCalls = 0;
    std::uint64_t selfId = 0;

    // selfId is captured by reference, since add returns the id only after the lambda has been
    // made.
    selfId = list.add ([&]
    {
        ++selfCalls;
        list.remove (selfId); // must not wait for its own call
        if (selfCalls == 1)
            list.add ([&addedCalls] { ++addedCalls; });
    });
    list.add ([&laterCalls] { ++laterCalls; });

    list.call();
    EXPECT_EQ (selfCalls, 1);
    EXPECT_EQ (laterCalls, 1);
    EXPECT_EQ (addedCalls, 0); // added during the pass: first called in the next one

    list.call();
    EXPECT_EQ (selfCalls, 1);
    EXPECT_EQ (laterCalls, 2);
    EXPECT_EQ (addedCalls, 1);
}

TEST (TypedCallbackList, CallbackRemovedByAnEarlierCallbackIsNotStartedInThatPass)
{
    // An earlier callback may destroy the owner of a later one, whose destructor
    // removes it; the pass must not then call into the destroyed owner.
    TypedCallbackList<> list;
    struct Owner
    {
        explicit Owner (TypedCallbackList<>& l) : list (l) {}
        ~Owner() { list.remove (id); }

        TypedCallbackList<>& list;
        std::uint64_t id = 0;
        int calls = 0;
    };

    int laterCalls = 0;
    auto owner = std::make_unique<Owner> (list);
    // Added before the owner's callback, so it runs first and destroys the owner within the same
    // pass.
    list.add ([&owner] { owner.reset(); });
    auto* raw = owner.get();
    // The callback goes through a raw pointer because owner is null by the time it could run.
    // Should it run, laterCalls still records that, as it lives outside the owner.
    owner->id = list.add ([raw, &laterCalls] { ++laterCalls; ++raw->calls; });

    list.call();
    EXPECT_EQ (owner, nullptr);
    EXPECT_EQ (laterCalls, 0);
}

TEST (TypedCallbackList, ThrowingCallbackEndsThePassAndLeavesTheListUsable)
{
    TypedCallbackList<> list;
    int before = 0;
    int after = 0;

    list.add ([&before] { ++before; });
    const auto thrower = list.add ([] { throw std::runtime_error ("boom"); });
    list.add ([&after] { ++after; });

    EXPECT_THROW (list.call(), std::runtime_error);
    EXPECT_EQ (before, 1);
    EXPECT_EQ (after, 0);

    list.remove (thrower); // must not wait for a call that has unwound
    list.call();
    // The first pass stopped at the throw: the callback in front of it ran in both passes, the one
    // behind it only in the second.
    EXPECT_EQ (before, 2);
    EXPECT_EQ (after, 1);
}

TEST (TypedCallbackList, RemoveWaitsForACallInFlightOnAnotherThread)
{
    TypedCallbackList<> list;
    std::atomic<bool> entered { false };
    std::atomic<bool> release { false };
    std::atomic<bool> finished { false };
    std::atomic<bool> removeReturned { false };
    std::atomic<bool> finishedWhenRemoveReturned { false };

    const auto id = list.add ([&]
    {
        entered = true;
        waitFor (release);
        // Widens the gap between release and finished, so that a remove which returned too early
        // would very likely see finished still false.
        std::this_thread::sleep_for (20ms);
        finished = true;
    });

    std::thread caller ([&list] { list.call(); });
    ASSERT_TRUE (waitFor (entered));

    // 0 stands for a remover that has not published its thread id yet.
    std::atomic<pid_t> removerId { 0 };
    std::thread remover ([&]
    {
        removerId = lumora::test::currentThreadId();
        list.remove (id);
        // Read at the moment remove returns; after the joins finished is true in any case and
        // would prove nothing.
        finishedWhenRemoveReturned = finished.load();
        removeReturned = true;
    });

    // The callback is blocked, so remove waits and cannot have returned.
    while (removerId == 0)
        std::this_thread::yield();

    EXPECT_TRUE (lumora::test::waitUntilThreadBlocks (removerId, [&] { return removeReturned.load(); }));
    EXPECT_FALSE (removeReturned.load());

    release = true;
    caller.join();
    remover.join();

    EXPECT_TRUE (removeReturned.load());
    EXPECT_TRUE (finishedWhenRemoveReturned.load());
}

TEST (TypedCallbackList, PassOnAnotherThreadSkipsACallbackRemovedBeforeItGotThere)
{
    TypedCallbackList<> list;
    std::atomic<bool> entered { false };
    std::atomic<bool> release { false };
    std::atomic<int> secondCalls { 0 };

    list.add ([&]
    {
        entered = true;
        waitFor (release);
    });
    const auto second = list.add ([&secondCalls] { ++secondCalls; });

    std::thread caller ([&list] { list.call(); }); // its snapshot holds both
    ASSERT_TRUE (waitFor (entered));

    list.remove (second); // not in flight: returns at once
    // Released only after remove has returned, so the pass reaches the second callback when it is
    // already gone, although the snapshot still holds it.
    release = true;
    caller.join();

    EXPECT_EQ (secondCalls.load(), 0);
}

TEST (TypedCallbackList, OwnersRemovingThemselvesInDestructorsUnderConcurrentCalls)
{
    // Owners come and go on one thread while others call the list; each owner's
    // callback writes into the owner. A call after removal would touch freed
    // memory (reported by the sanitizer build) and is counted by the probe,
    // which outlives its owner.
    struct Probe
    {
        std::atomic<bool> ownerAlive { true };
        std::atomic<int> lateCalls { 0 };
        std::atomic<int> calls { 0 };
    };

    struct Owner
    {
        Owner (TypedCallbackList<int>& l, std::shared_ptr<Probe> p) : list (l), probe (std::move (p))
        {
            // Another thread may call this as soon as it is in the list, even before id is
            // assigned. That works because the members are initialised before the constructor body
            // runs. The lambda holds its own share of the probe, so it can count a late call
            // before it touches the owner.
            id = list.add ([this, probe = probe] (int v)
            {
                if (! probe->ownerAlive.load())
                    ++probe->lateCalls;
                ++probe->calls;
                sum += v;
            });
        }

        ~Owner()
        {
            // Removal comes first: it waits for calls in flight, and clearing the flag earlier
            // would count those legitimate calls as late.
            list.remove (id);
            probe->ownerAlive = false;
        }

        TypedCallbackList<int>& list;
        std::shared_ptr<Probe> probe;
        std::uint64_t id = 0;
        // Atomic because three threads may run the callback at the same time.
        std::atomic<long> sum { 0 };
    };

    TypedCallbackList<int> list;
    std::atomic<bool> stop { false };
    std::vector<std::thread> callers;

    for (int i = 0; i < 3; ++i)
        callers.emplace_back ([&]
        {
            while (! stop.load())
                list.call (1);
        });

    std::vector<std::shared_ptr<Probe>> probes;

    // Each round builds an owner, lets it live for at least 20 microseconds and destroys it while
    // the callers keep going; the probes stay in the vector for the final sums.
    for (int round = 0; round < 2000; ++round)
    {
        probes.push_back (std::make_shared<Probe>());
        auto owner = std::make_unique<Owner> (list, probes.back());
        std::this_thread::sleep_for (std::chrono::microseconds (20));
    }

    // Let the callers run a while after the last owner has gone.
    std::this_thread::sleep_for (20ms);
    stop = true;
    for (auto& t : callers)
        t.join();

    int lateCalls = 0;
    int calls = 0;
    for (const auto& p : probes)
    {
        lateCalls += p->lateCalls.load();
        calls += p->calls.load();
    }

    EXPECT_GT (calls, 0); // the owners were really called while they lived
    EXPECT_EQ (lateCalls, 0);
}

TEST (TypedCallbackList, CallbackAddedDuringAPassIsFirstCalledByTheNextPass)
{
    TypedCallbackList<> list;
    std::vector<int> order;
    bool added = false;

    list.add ([&]
    {
        order.push_back (1);
        // The flag keeps the second pass from adding a third callback.
        if (! added)
        {
            added = true;
            list.add ([&order] { order.push_back (2); });
        }
    });

    list.call();
    EXPECT_EQ (order, (std::vector<int> { 1 }));
    list.call();
    EXPECT_EQ (order, (std::vector<int> { 1, 1, 2 }));
}

TEST (TypedCallbackList, EmptyCallbackIsRefusedWithAFailedAssertion)
{
    TypedCallbackList<int> list;
    int calls = 0;
    list.add ([&calls] (int) { ++calls; });

    // The count is compared with its earlier value, because it need not be 0 when this test
    // starts.
    const int before = lumora::logging::getFailedAssertionCount();
    EXPECT_EQ (list.add (TypedCallbackList<int>::Callback {}), 0u);
    EXPECT_EQ (lumora::logging::getFailedAssertionCount(), before + 1);

    EXPECT_NO_THROW (list.call (1));
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (list.add ([] (int) {}), 2u) << "the refused callback used no id";
}
