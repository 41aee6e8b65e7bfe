/*
 * Lets one thread keep rendering audio while other threads replace what it plays. SafeNodePlayer
 * swaps the root node inside a player and protects the running block with hazard slots;
 * NodePlayerSwapManager swaps whole players and protects the block with an in-flight count. Both
 * publish the new object through an atomic pointer before giving up the old one, which is freed
 * only when no block can hold it. Root changes from other threads are posted to the message thread
 * and waited for, and a timer frees replaced players that could not be freed at once.
 */
#include "lumora_core/Models/NodePlayerSwapManager.h"

#include "lumora_core/utils/LumoraEnvironment.h"
#include "lumora_core/utils/MessageLoopGate.h"
#include "lumora_core/utils/MessageThreadInvoker.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <thread>

//==============================================================================
// SafeNodePlayer

namespace
{
// Ids start at 1 and differ for each player of the process. Relaxed order is enough because only
// uniqueness matters, not the order against other memory.
std::uint64_t generateInstanceId() noexcept
{
    static std::atomic<std::uint64_t> next { 1 };
    return next.fetch_add (1, std::memory_order_relaxed);
}

void clearContext (const lumora::graph::Node::ProcessContext& context) noexcept
{
    lumora::graph::clearView (context.buffers.audio);
    context.buffers.midi.clear();
}
} // namespace

// Holds a plain reference, so the timer must be gone before the player is. The player's destructor
// resets it explicitly for that reason.
class SafeNodePlayer::CallbackTimer final : public juce::Timer
{
public:
    explicit CallbackTimer (SafeNodePlayer& playerToUse) : player (playerToUse) {}
    // Stopped here because the base class destructor runs after this object's part is destroyed,
    // when a tick could no longer reach timerCallback.
    ~CallbackTimer() override { stopTimer(); }

    void timerCallback() override { player.runCallbackTimerTick(); }

private:
    SafeNodePlayer& player;
};

// The timer is created but not started; it first runs when a player has to be retained or
// prepareForRetirement is called.
SafeNodePlayer::SafeNodePlayer (RateRange range)
    : rateRange (range),
      headlessMode (lumora::environment::isHeadlessProcess()),
      instanceId (generateInstanceId()),
      callbackTimer (std::make_unique<CallbackTimer> (*this))
{
}

// No process call may be running or start once destruction begins, since ownedPlayer is freed
// below without asking the hazard manager. The order is fixed: cut off queued tasks, stop the
// timer, unpublish, drain the retired players, then free those still owned.
SafeNodePlayer::~SafeNodePlayer()
{
    // Tasks still queued find the player gone from here on.
    masterReference.clear();

    if (callbackTimer != nullptr)
    {
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr && ! lumora::message_loop::isJuceMessageThread())
        {
            auto* timer = callbackTimer.get();
            MessageThreadInvoker::invokeBlocking ([timer] { timer->stopTimer(); }, 1000,
                                                         "SafeNodePlayer::~SafeNodePlayer timer stop");
        }
        else
        {
            callbackTimer->stopTimer();
        }
    }

    currentPlayer.store (nullptr, std::memory_order_seq_cst);
    hazardManager.stopBackgroundProcessor();

    // The number of passes is bounded, so a slot that stays occupied cannot hang the destructor.
    for (int pass = 0; pass < 640 && hazardManager.getNumPendingRetirements() > 0; ++pass)
        hazardManager.processRetirementQueue();

    ownedPlayer.reset();

    {
        const std::lock_guard<std::recursive_mutex> lock (retainedPlayersMutex);
        retainedPlayers.clear();
    }

    // A timer stop that timed out leaves the timer to the message thread; it
    // must not fire into a destroyed player, so it is stopped (again) here.
    callbackTimer.reset();
}

// Both limits are inclusive. A block size of 31 is refused here, while sanitiseBlockSize would
// raise it to 32; a rate of 8000 passes for an offline render but not for a preview.
bool SafeNodePlayer::isConfigurationAccepted (double rate, int block, RateRange range) noexcept
{
    return block >= minBlockSize && block <= maxBlockSize
        && std::isfinite (rate) && rate >= getMinSampleRate (range) && rate <= getMaxSampleRate (range);
}

double SafeNodePlayer::sanitiseSampleRate (double rate, RateRange range) noexcept
{
    // Testing for non-finite values first sends positive infinity to the minimum as well. For a
    // preview, infinity gives 22050 and 500000 gives 192000.
    if (! std::isfinite (rate) || rate < getMinSampleRate (range))
        return getMinSampleRate (range);

    return std::min (rate, getMaxSampleRate (range));
}

int SafeNodePlayer::sanitiseBlockSize (int block) noexcept
{
    // Zero or a negative size carries no usable request, so it gets the size a new player starts
    // with rather than the smallest one allowed.
    if (block < 1)
        return 512;

    return std::clamp (block, minBlockSize, maxBlockSize);
}

// Work is done on the calling thread when there is no message loop to post to, when this already
// is the message thread, or when the thread is flagged for building graphs. The message thread
// must not take the posting route: it would wait for a task that only it can run.
bool SafeNodePlayer::canConfigureDirectly()
{
    return juce::MessageManager::getInstanceWithoutCreating() == nullptr
        || lumora::message_loop::isJuceMessageThread()
        || lumora::message_loop::detail::t_allowOffThreadGraphBuild;
}

bool SafeNodePlayer::waitInSteps (juce::WaitableEvent& event, int timeoutMs)
{
    // Rounds up to whole steps of 100 ms: 250 gives (250 + 99) / 100 = 3 steps, so up to 300 ms.
    // Zero and negative time-outs still get one step.
    const int steps = std::max (1, (std::max (0, timeoutMs) + 99) / 100);

    for (int step = 0; step < steps; ++step)
        if (event.wait (100))
            return true;

    return false;
}

// Changes only the recorded values. A player already built keeps the rate and block size it was
// made with until the next setNode.
void SafeNodePlayer::recordConfiguration (double rate, int block)
{
    sampleRate = sanitiseSampleRate (rate, rateRange);
    blockSize = sanitiseBlockSize (block);
    preparedSampleRate.store (sampleRate, std::memory_order_release);
}

void SafeNodePlayer::setNode (std::unique_ptr<lumora::graph::Node> node, double rate, int block)
{
    setNode (std::move (node), rate, block, nullptr);
}

// If building the new player throws, the old one stays published and keeps playing, though the
// recorded rate and block size have already changed. setNodeThreadSafe relies on this when it
// turns an exception into a false result.
void SafeNodePlayer::setNode (std::unique_ptr<lumora::graph::Node> node, double rate, int block,
                              std::shared_ptr<const void> storageOwner)
{
    sampleRate = sanitiseSampleRate (rate, rateRange);
    blockSize = sanitiseBlockSize (block);

    if (node != nullptr)
    {
        // Built (and every node prepared) before anything is published.
        auto fresh = std::make_unique<lumora::graph::SimpleNodePlayer> (std::move (node), sampleRate, blockSize,
                                                                       std::move (storageOwner));

        // Must come before the old player is retired: a block that starts after this store finds
        // the new player, so the old one can only be in use by a block already under way.
        currentPlayer.store (fresh.get(), std::memory_order_release);
        hasNode.store (true, std::memory_order_release);
        preparedSampleRate.store (sampleRate, std::memory_order_release);

        auto previous = std::move (ownedPlayer);
        ownedPlayer = std::move (fresh);
        retirePlayer (std::move (previous));
        return;
    }

    // Clearing an already empty player does nothing. The prepared sample rate keeps its last value
    // after a clear.
    if (hasNode.load (std::memory_order_acquire))
    {
        currentPlayer.store (nullptr, std::memory_order_release);
        hasNode.store (false, std::memory_order_release);
        retirePlayer (std::move (ownedPlayer));
    }
}

void SafeNodePlayer::retirePlayer (std::unique_ptr<lumora::graph::SimpleNodePlayer> player)
{
    if (player == nullptr)
        return;

    // currentPlayer no longer points at it, so no process call can newly protect it.
    if (hazardManager.retireObjectRTSafe (player.get(), lumora::HazardPointerManager<lumora::graph::SimpleNodePlayer>::deleteObject))
    {
        // The hazard manager owns the object from here and deletes it later. Without this release
        // the unique_ptr would delete it a second time, possibly under a running block.
        juce::ignoreUnused (player.release());
        return;
    }

    {
        const std::lock_guard<std::recursive_mutex> lock (retainedPlayersMutex);
        retainedPlayers.push_back (std::move (player));
    }

    // Begins the 5000 ms interval anew for each retained player. In a headless run no timer
    // starts, so retained players wait for a direct runCallbackTimerTick or the destructor.
    startCallbackTimer (true);
}

void SafeNodePlayer::startCallbackTimer (bool restart)
{
    if (headlessMode || callbackTimer == nullptr || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;

    // A posted start may run after the player has been destroyed; the weak reference then yields
    // null and the start is dropped.
    juce::WeakReference<SafeNodePlayer> weak (this);
    const auto start = [weak, restart]
    {
        if (auto* self = weak.get())
            if (restart || ! self->callbackTimer->isTimerRunning())
                self->callbackTimer->startTimer (GRACE_PERIOD_MS);
    };

    if (lumora::message_loop::isJuceMessageThread())
        start();
    else
        MessageThreadInvoker::invokeAsync (start);
}

bool SafeNodePlayer::isCallbackTimerRunning() const
{
    return callbackTimer != nullptr && callbackTimer->isTimerRunning();
}

int SafeNodePlayer::getNumRetainedPlayers() const
{
    const std::lock_guard<std::recursive_mutex> lock (retainedPlayersMutex);
    return (int) retainedPlayers.size();
}

bool SafeNodePlayer::setNodeThreadSafe (std::unique_ptr<lumora::graph::Node> node, double rate, int block, int timeoutMs)
{
    if (! isConfigurationAccepted (rate, block, rateRange))
        return false;

    if (canConfigureDirectly())
    {
        setNode (std::move (node), rate, block);
        return true;
    }

    // Shared between the waiter and the posted task because the waiter can time out and return
    // first; the event, flags and node must stay alive for a task that runs later.
    auto state = std::make_shared<ThreadSafeOpState>();
    auto started = std::make_shared<std::atomic<bool>> (false);
    state->node = std::move (node);

    juce::WeakReference<SafeNodePlayer> weak (this);
    const bool posted = MessageThreadInvoker::invokeAsync ([weak, state, started, rate, block]
    {
        started->store (true, std::memory_order_seq_cst);

        auto* self = weak.get();

        if (self == nullptr)
            return;

        std::unique_ptr<lumora::graph::Node> taken;
        {
            const std::lock_guard<std::mutex> lock (state->nodeLock);
            taken = std::move (state->node);
        }

        // The waiter sets cancelled before it takes the node back. A task that finds the node gone
        // therefore also sees the cancellation here and does not pass null to setNode, which would
        // clear the player.
        if (state->cancelled.load (std::memory_order_seq_cst))
            return;

        // Exceptions are kept out of the message loop and reported to the waiter as a failed
        // result.
        try
        {
            self->setNode (std::move (taken), rate, block);
            state->success.store (true, std::memory_order_seq_cst);
        }
        catch (const std::exception& e)
        {
            state->success.store (false, std::memory_order_seq_cst);
            state->errorMessage = e.what();
        }
        catch (...)
        {
            state->success.store (false, std::memory_order_seq_cst);
            state->errorMessage = "Unknown exception";
        }

        // Signalled last, so a waiter that wakes up reads the final success value.
        state->done.signal();
    });

    if (posted && waitInSteps (state->done, timeoutMs))
        return state->success.load (std::memory_order_seq_cst);

    state->cancelled.store (true, std::memory_order_seq_cst);

    // While a message manager exists the posted task may still run, so the node stays in the
    // shared state instead of being installed on this thread.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        return false;

    // The message manager went away during the wait: install here when the
    // task never took the node.
    std::unique_ptr<lumora::graph::Node> reclaimed;
    {
        const std::lock_guard<std::mutex> lock (state->nodeLock);
        reclaimed = std::move (state->node);
    }

    if (reclaimed == nullptr)
        return false;

    setNode (std::move (reclaimed), rate, block);
    return true;
}

bool SafeNodePlayer::prepareToPlayThreadSafe (double rate, int block, int timeoutMs)
{
    if (! isConfigurationAccepted (rate, block, rateRange))
        return false;

    if (canConfigureDirectly())
    {
        recordConfiguration (rate, block);
        return true;
    }

    auto state = std::make_shared<ThreadSafeOpState>();
    auto started = std::make_shared<std::atomic<bool>> (false);

    juce::WeakReference<SafeNodePlayer> weak (this);
    const bool posted = MessageThreadInvoker::invokeAsync ([weak, state, started, rate, block]
    {
        started->store (true, std::memory_order_seq_cst);

        auto* self = weak.get();

        if (self == nullptr || state->cancelled.load (std::memory_order_seq_cst))
            return;

        self->recordConfiguration (rate, block);
        state->success.store (true, std::memory_order_seq_cst);
        state->done.signal();
    });

    if (posted && waitInSteps (state->done, timeoutMs))
        return state->success.load (std::memory_order_seq_cst);

    state->cancelled.store (true, std::memory_order_seq_cst);

    // Each side stores its own flag before reading the other's: the task raises started and then
    // reads cancelled, this thread does the reverse. With sequentially consistent order at least
    // one sees the other, so if started reads false here, the task will find itself cancelled and
    // the two do not both write the plain rate and block size fields.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr && started->load (std::memory_order_seq_cst))
        return false;

    recordConfiguration (rate, block);
    return true;
}

void SafeNodePlayer::prepareToPlay (double rate, int block)
{
    recordConfiguration (rate, block);
}

void SafeNodePlayer::process (const lumora::graph::Node::ProcessContext& context) noexcept
{
    const auto startTicks = juce::Time::getHighResolutionTicks();

    // The exchange claims the player for one caller. A caller that loses must leave the flag
    // alone, because it belongs to the block still running.
    if (isProcessing.exchange (true, std::memory_order_acq_rel))
    {
        reentrantSkipCount.fetch_add (1, std::memory_order_relaxed);
        clearContext (context);
        return;
    }

    if (suspended.load (std::memory_order_acquire))
    {
        clearContext (context);
        // This early exit has to give the claim back, or every later block would be taken for a
        // concurrent call and silenced.
        isProcessing.store (false, std::memory_order_release);
        return;
    }

    {
        // Protects the player for this block: up to 100 attempts, the pointer
        // re-read after a full fence, so a player retired meanwhile is never used.
        const lumora::HazardPointerManager<lumora::graph::SimpleNodePlayer>::HazardPointerGuard guard (hazardManager, currentPlayer);

        if (auto* player = guard.get())
        {
            player->process (context);
            processCount.fetch_add (1, std::memory_order_relaxed);
        }
        else
        {
            failedAcquisitions.fetch_add (1, std::memory_order_seq_cst);
            noPlayerCount.fetch_add (1, std::memory_order_relaxed);
            clearContext (context);
        }

        const auto elapsed = juce::Time::getHighResolutionTicks() - startTicks;
        const auto ticksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
        // Less than one tick counts as 1 ns. At 10,000,000 ticks per second, 4800 elapsed ticks
        // give 480,000 ns. Blocks that found no player are timed too; suspended and concurrent
        // ones return before this point.
        const auto nanos = elapsed < 1 ? std::uint64_t { 1 }
                                       : static_cast<std::uint64_t> ((double) elapsed * 1.0e9 / (double) ticksPerSecond);
        totalProcessingTimeNs.fetch_add (nanos, std::memory_order_relaxed);

        auto longest = maxProcessingTimeNs.load (std::memory_order_relaxed);
        // A failed exchange reloads longest, so the loop ends as soon as this block's time is
        // stored or another thread has stored one at least as long.
        while (nanos > longest && ! maxProcessingTimeNs.compare_exchange_weak (longest, nanos, std::memory_order_relaxed))
        {
        }
    } // the guard frees its slot here

    isProcessing.store (false, std::memory_order_release);
}

void SafeNodePlayer::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Clearing comes first because the player adds to what is in the buffer; it also leaves
    // silence when the block has no samples.
    buffer.clear();
    const int numSamples = buffer.getNumSamples();

    if (numSamples <= 0 || buffer.getNumChannels() <= 0)
        return;

    // fetch_add returns the position before the addition, so successive blocks of 512 cover 0 to
    // 512, then 512 to 1024. The position also moves on for blocks that come back silent, and
    // setNode does not reset it.
    const auto start = bufferFormPosition.fetch_add (numSamples, std::memory_order_relaxed);
    const lumora::graph::Node::ProcessContext context {
        numSamples,
        { start, start + numSamples },
        { lumora::graph::AudioView (buffer.getArrayOfWritePointers(), (size_t) buffer.getNumChannels(), 0, (size_t) numSamples),
          bufferFormMidi }
    };

    process (context);
}

bool SafeNodePlayer::isValid() const noexcept
{
    return currentPlayer.load (std::memory_order_acquire) != nullptr && hasNode.load (std::memory_order_acquire);
}

void SafeNodePlayer::suspend() noexcept
{
    // Stored before the flag, so a timer tick that sees the suspension also sees its start time.
    // In the other order the tick could measure from an earlier suspension and lift this one at
    // once.
    suspendTimeMs.store (juce::Time::getMillisecondCounter(), std::memory_order_release);
    suspended.store (true, std::memory_order_release);
}

void SafeNodePlayer::resume() noexcept
{
    suspended.store (false, std::memory_order_release);
}

void SafeNodePlayer::prepareForRetirement()
{
    swapPending.store (false, std::memory_order_release);
    startCallbackTimer (false);
}

void SafeNodePlayer::runCallbackTimerTick()
{
    // The unsigned subtraction stays right when the 32-bit counter wraps: suspended at 4294967000
    // and checked at 30000, the difference is 30296, which is above 30000, so the suspension is
    // lifted.
    if (suspended.load (std::memory_order_acquire)
        && juce::Time::getMillisecondCounter() - suspendTimeMs.load (std::memory_order_acquire) > maxSuspendMs)
        suspended.store (false, std::memory_order_release);

    hazardManager.processRetirementQueue();

    // Declared outside the locked block so that the player is destroyed after the mutex has been
    // released.
    std::unique_ptr<lumora::graph::SimpleNodePlayer> oldest;
    {
        const std::lock_guard<std::recursive_mutex> lock (retainedPlayersMutex);

        // New players are appended, so the front is the oldest. With 7 retained, two ticks bring
        // the list down to 5, where it stays until the destructor. If the front one is still in
        // use, nothing is freed in this tick, even if a later one could be.
        if (retainedPlayers.size() > 5 && ! hazardManager.isHazardous (retainedPlayers.front().get()))
        {
            oldest = std::move (retainedPlayers.front());
            retainedPlayers.erase (retainedPlayers.begin());
        }
    }
}

//==============================================================================
// NodePlayerSwapManager

NodePlayerSwapManager::NodePlayerSwapManager (lumora::INodePlayerSwapHost& hostToUse)
    : host (hostToUse)
{
}

NodePlayerSwapManager::~NodePlayerSwapManager()
{
    // Runs the shutdown even when only retired players are left. It also unpublishes the pointer,
    // so blocks that start during the wait below find no player.
    if (holdsAnyPlayer() || hasPublishedPlayer())
        shutdownPlayer();

    // A block may still be inside a player: never free it under the callback.
    while (inFlight.load (std::memory_order_seq_cst) != 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // The references are moved out under the lock and dropped when these locals go out of scope,
    // after the lock has been released.
    std::shared_ptr<SafeNodePlayer> current;
    std::vector<std::shared_ptr<SafeNodePlayer>> retired;
    {
        const std::lock_guard<std::mutex> guard (playerLock);
        current = std::move (player);
        retired.swap (retiredPlayers);
    }
}

// Needs the manager's own count and the host's report to agree. setPlayer looks at the count
// alone; this stricter test belongs to the shutdown path.
bool NodePlayerSwapManager::isIdle() const noexcept
{
    return inFlight.load (std::memory_order_seq_cst) == 0 && ! host.isActivelyProcessingForPlayerShutdown();
}

void NodePlayerSwapManager::setPlayer (std::shared_ptr<SafeNodePlayer> newPlayer)
{
    // Collects the players to free and outlives the guard, so their destructors run without
    // playerLock held.
    std::vector<std::shared_ptr<SafeNodePlayer>> released;
    {
        const std::lock_guard<std::mutex> guard (playerLock);

        if (player != nullptr)
            retiredPlayers.push_back (std::move (player));

        player = std::move (newPlayer);
        publishedPlayer.store (player.get(), std::memory_order_seq_cst);
        // A null player unpublishes the old one and disables rendering in the same call.
        playerEnabled.store (player != nullptr, std::memory_order_seq_cst);

        // A block that raised the in-flight count after the store above sees the
        // new player, so with a count of 0 nobody can hold a retired one.
        if (inFlight.load (std::memory_order_seq_cst) == 0)
            released.swap (retiredPlayers);
    }
}

bool NodePlayerSwapManager::shutdownPlayer()
{
    // Unpublishing comes first, so a block that starts from now on loads null and renders nothing.
    // The player member still holds its reference, which lets a block already inside finish.
    publishedPlayer.store (nullptr, std::memory_order_seq_cst);
    playerEnabled.store (false, std::memory_order_seq_cst);
    host.disableProcessingForPlayerShutdown();
    std::atomic_thread_fence (std::memory_order_seq_cst);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (shutdownWaitMs);

    while (host.isActivelyProcessingForPlayerShutdown() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));

    // Running past the deadline is not itself a failure: this call checks again and decides
    // whether the references can go.
    return releasePlayersIfIdle();
}

bool NodePlayerSwapManager::releasePlayersIfIdle()
{
    std::shared_ptr<SafeNodePlayer> current;
    std::vector<std::shared_ptr<SafeNodePlayer>> retired;
    {
        const std::lock_guard<std::mutex> guard (playerLock);

        // Keeps a player in service from being released by a stray call; after shutdownPlayer the
        // published pointer is null and this test passes.
        if (player != nullptr && publishedPlayer.load (std::memory_order_seq_cst) == player.get())
            return false; // still published: not shut down

        // Even while a block is running, the answer is true if there is nothing left to release.
        if (! isIdle())
            return player == nullptr && retiredPlayers.empty();

        // Moved into locals so that destruction happens after the unlock: a player's destructor
        // may wait for the message thread, which could itself be waiting for playerLock.
        current = std::move (player);
        retired.swap (retiredPlayers);
    }

    return true;
}

bool NodePlayerSwapManager::processWithPublishedPlayer (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // Must be raised before the pointer is loaded. In the other order, setPlayer could read a
    // count of 0 between the two steps and free the player this block is about to use.
    inFlight.fetch_add (1, std::memory_order_seq_cst);

    auto* current = publishedPlayer.load (std::memory_order_seq_cst);
    // When this is false the buffer is left untouched, so silencing it is up to the caller.
    const bool render = current != nullptr && playerEnabled.load (std::memory_order_seq_cst);

    if (render)
        current->process (buffer, midi);

    // Lowered only after the last use of current, since a count of 0 allows the player to be
    // freed.
    inFlight.fetch_sub (1, std::memory_order_seq_cst);
    return render;
}

std::shared_ptr<SafeNodePlayer> NodePlayerSwapManager::ensurePlayer (SafeNodePlayer::RateRange range)
{
    // Held across the test and the creation, so concurrent callers get the same player. The range
    // has no effect when a player already exists, and the enabled flag is not changed: a new
    // player renders only once that flag is set.
    const std::lock_guard<std::mutex> guard (playerLock);

    if (player == nullptr)
    {
        player = std::make_shared<SafeNodePlayer> (range);
        publishedPlayer.store (player.get(), std::memory_order_release);
    }

    return player;
}

std::shared_ptr<SafeNodePlayer> NodePlayerSwapManager::getCurrentPlayer() const
{
    const std::lock_guard<std::mutex> guard (playerLock);
    return player;
}

void NodePlayerSwapManager::installReplacementPlayer (std::shared_ptr<SafeNodePlayer> newPlayer)
{
    // The old player's timer is started without holding playerLock, and this extra reference ends
    // before setPlayer runs, so it does not delay the release there.
    if (auto old = getCurrentPlayer())
        old->prepareForRetirement();

    setPlayer (std::move (newPlayer));
}

bool NodePlayerSwapManager::holdsAnyPlayer() const
{
    const std::lock_guard<std::mutex> guard (playerLock);
    return player != nullptr || ! retiredPlayers.empty();
}

// Ownership passes to the caller without a look at the in-flight count, so the caller must not
// drop the references while a block may still be inside one of these players.
std::vector<std::shared_ptr<SafeNodePlayer>> NodePlayerSwapManager::takeRetiredPlayers()
{
    const std::lock_guard<std::mutex> guard (playerLock);
    std::vector<std::shared_ptr<SafeNodePlayer>> taken;
    taken.swap (retiredPlayers);
    return taken;
}
