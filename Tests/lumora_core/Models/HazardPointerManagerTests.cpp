/*
 * Checks deferred freeing with hazard pointers: a guard claims one of a fixed number of slots for
 * the pointer it read, retired objects wait in a ring, and a pass cleans up those that no guard
 * holds. A cleanup type given at retirement decides whether the object is deleted, passed to a
 * handler or left alone. Some answers depend on the calling thread, which is judged by its name or
 * by a device mark, so NamedThread runs single calls on threads with chosen names.
 */
#include <gtest/gtest.h>

#include "lumora_core/Models/HazardPointerManager.h"
#include "lumora_engine/devices/AudioDeviceThreadMark.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

using Hazards = lumora::HazardPointerManager<int>;

namespace
{
/** Runs a function on a juce::Thread of the given name and waits for it. */
class NamedThread final : public juce::Thread
{
public:
    NamedThread (const juce::String& name, std::function<void()> fn) : juce::Thread (name), work (std::move (fn)) {}
    void run() override { work(); }

    // Waits up to 10 seconds for the function to end, which is why callers can capture locals by
    // reference and read the results straight after.
    static void runOn (const juce::String& name, std::function<void()> fn)
    {
        NamedThread thread (name, std::move (fn));
        thread.startThread();
        thread.waitForThreadToExit (10000);
    }

private:
    std::function<void()> work;
};

/** An object that counts its deletion. */
struct Counted
{
    explicit Counted (std::atomic<int>& c) : counter (c) {}
    ~Counted() { counter.fetch_add (1); }
    // Held by reference, so the counter must outlive the objects that count in it.
    std::atomic<int>& counter;
};
} // namespace

TEST (HazardPointerManagerTest, AFullRingRefusesOnAnAudioThreadAndRunsAPassElsewhere)
{
    struct Case
    {
        const char* threadName;
        bool expectRetired;
    };

    for (const auto& c : { Case { "Audio Callback", false }, Case { "Loader Worker", true } })
    {
        Hazards hazards;
        // Owns the ints, since cleanup type 5 never frees them.
        std::vector<std::unique_ptr<int>> owned;

        // Fills the ring to exactly ringSize entries, each of which must be accepted; the next one
        // is the case under test.
        for (int i = 0; i < Hazards::ringSize; ++i)
        {
            owned.push_back (std::make_unique<int> (i));
            ASSERT_TRUE (hazards.retireObjectRTSafe (owned.back().get(), 5)) << i; // type 5: never touched
        }

        EXPECT_EQ (hazards.getNumPendingRetirements(), Hazards::ringSize);

        int extra = 129;
        bool retired = false;
        // With the ring full, the thread with the audio name must be refused without a pass, while
        // the worker may run one to make room.
        NamedThread::runOn (c.threadName, [&] { retired = hazards.retireObjectRTSafe (&extra, 5); });

        EXPECT_EQ (retired, c.expectRetired) << c.threadName;
        // A pass on the worker freed every slot before it retired the extra one.
        EXPECT_EQ (hazards.getNumPendingRetirements(), c.expectRetired ? 1 : Hazards::ringSize) << c.threadName;
        EXPECT_EQ (extra, 129); // type 5 leaves the object alone
        // The entries point at extra and at the ints in owned, which are destroyed before hazards.
        // Emptying the ring keeps the manager from holding pointers to them.
        hazards.clearRingWithoutCleanup();
    }
}

TEST (HazardPointerManagerTest, AnObjectHeldByAGuardSurvivesEveryPassUntilTheGuardEnds)
{
    std::atomic<int> deleted { 0 };
    lumora::HazardPointerManager<Counted> hazards;
    std::atomic<Counted*> source { new Counted (deleted) };

    // Put on the heap so that the test can end the guard at a chosen moment with reset().
    auto guard = std::make_unique<lumora::HazardPointerManager<Counted>::HazardPointerGuard> (hazards, source);
    ASSERT_NE (guard->get(), nullptr);
    EXPECT_TRUE (hazards.isHazardous (guard->get()));

    // Unlinks the object before retiring it, so no new guard can pick it up; the existing guard
    // still holds it.
    auto* old = source.exchange (nullptr);
    ASSERT_TRUE (hazards.retireObjectRTSafe (old, lumora::HazardPointerManager<Counted>::deleteObject));

    for (int i = 0; i < 5; ++i)
        hazards.processRetirementQueue();

    // Five passes must neither delete the object nor lose its entry, which stays in the ring for a
    // later pass.
    EXPECT_EQ (deleted.load(), 0);
    EXPECT_EQ (hazards.getNumPendingRetirements(), 1);

    guard.reset();
    hazards.processRetirementQueue();
    EXPECT_EQ (deleted.load(), 1);
    EXPECT_EQ (hazards.getNumPendingRetirements(), 0);
}

TEST (HazardPointerManagerTest, CleanupTypesDeleteCallTheirHandlerOrLeaveTheObjectAlone)
{
    std::atomic<int> deleted { 0 };
    lumora::HazardPointerManager<Counted> hazards;
    std::vector<Counted*> handled;
    // The handler only notes the pointer and does not delete it, so the test has to delete
    // handledOne itself at the end.
    hazards.setCleanupHandler (1, [&handled] (Counted* c) { handled.push_back (c); });

    auto* deletedOne = new Counted (deleted);
    auto* handledOne = new Counted (deleted);
    auto* noHandler = new Counted (deleted); // type 2 has no handler: deleted
    Counted untouched (deleted);

    ASSERT_TRUE (hazards.retireObjectRTSafe (deletedOne, 0));
    ASSERT_TRUE (hazards.retireObjectRTSafe (handledOne, 1));
    ASSERT_TRUE (hazards.retireObjectRTSafe (noHandler, 2));
    ASSERT_TRUE (hazards.retireObjectRTSafe (&untouched, 5));

    hazards.processRetirementQueue();

    // The two deletions are type 0 and type 2. The handled object is still alive, and the one on
    // the stack counts itself only when the test ends.
    EXPECT_EQ (deleted.load(), 2);
    ASSERT_EQ (handled.size(), 1u);
    EXPECT_EQ (handled[0], handledOne);
    EXPECT_EQ (hazards.getNumPendingRetirements(), 0);
    delete handledOne;
}

TEST (HazardPointerManagerTest, ANullSourceOrFullSlotsGiveNoPointer)
{
    Hazards hazards;
    std::atomic<int*> empty { nullptr };
    // A null source takes no slot, so the guard reports index -1.
    EXPECT_EQ (Hazards::HazardPointerGuard (hazards, empty).getSlotIndex(), -1);

    int value = 1;
    std::atomic<int*> source { &value };
    std::vector<std::unique_ptr<Hazards::HazardPointerGuard>> guards;

    // Each guard takes a slot of its own even though they all protect the same int, so this loop
    // uses up the table.
    for (int i = 0; i < Hazards::numHazardSlots; ++i)
    {
        guards.push_back (std::make_unique<Hazards::HazardPointerGuard> (hazards, source));
        ASSERT_EQ (guards.back()->get(), &value);
    }

    // Starts non-null, so a null afterwards must have come from the guard.
    int* seen = &value;
    NamedThread::runOn ("Audio Callback", [&] { seen = Hazards::HazardPointerGuard (hazards, source).get(); });
    EXPECT_EQ (seen, nullptr);

    // Ending one guard gives its slot back, and the next guard can use it.
    guards.pop_back();
    EXPECT_EQ (Hazards::HazardPointerGuard (hazards, source).get(), &value);
}

TEST (HazardPointerManagerTest, AudioThreadWords)
{
    struct Case
    {
        const char* name;
        // Some names count only when a message manager exists: "Jack Client" is true with one and
        // false without, while "JUCE ALSA" is true either way.
        bool withMessageManager;
        bool expected;
    };

    const Case cases[] = {
        { "Audio Callback", true, true },
        { "JUCE ALSA", true, true },
        { "JUCE ALSA", false, true },
        { "Render Worker", true, false },   // the first group wins
        { "sortLetters", true, true },      // "RT" anywhere
        { "Loader Worker", true, false },
        { "Message Pump", true, false },
        { "Jack Client", true, true },
        { "Jack Client", false, false },
        { "My Callback", true, true },
        { "My Callback", false, false },
        { "WASAPI out", false, true },
        { "Plain", true, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (lumora::isLikelyAudioThreadName (c.name, c.withMessageManager), c.expected)
            << c.name << (c.withMessageManager ? " (message manager)" : " (none)");
}

TEST (HazardPointerManagerTest, TheDeviceCallbackMarkMakesAnyThreadAnAudioThread)
{
    // Each flag starts at the opposite of what is expected, so a function that never ran would
    // fail the checks.
    bool unmarked = true, marked = false, afterScope = true;
    NamedThread::runOn ("Plain", [&]
    {
        unmarked = lumora::isCurrentThreadLikelyAudioThread();
        {
            // The name "Plain" does not count as an audio name, so only this mark can change the
            // answer, and only until the inner scope ends.
            const lumora::engine::ScopedAudioDeviceThreadMark mark;
            marked = lumora::isCurrentThreadLikelyAudioThread();
        }
        afterScope = lumora::isCurrentThreadLikelyAudioThread();
    });

    EXPECT_FALSE (unmarked);
    EXPECT_TRUE (marked);
    EXPECT_FALSE (afterScope);
    EXPECT_FALSE (lumora::isCurrentThreadLikelyAudioThread()); // the message thread
}
