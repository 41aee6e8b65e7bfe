#include "lumora_core/Models/LumoraGraphRebuildUpdater.h"

#include "lumora_core/utils/MessageLoopGate.h"

#include <algorithm>

LumoraGraphRebuildUpdater::LumoraGraphRebuildUpdater (DrainHandler drainHandler)
    : handler (std::move (drainHandler))
{
}

LumoraGraphRebuildUpdater::~LumoraGraphRebuildUpdater()
{
    cancelPendingUpdate();
}

void LumoraGraphRebuildUpdater::trigger (std::uint32_t requestBits, ChangeOrigin origin)
{
    bool drainHere = false;

    {
        const std::lock_guard<std::mutex> lock (mutex);

        if (destructiveResetActive)
            return;

        pendingRequestBits |= requestBits;

        if (origin == ChangeOrigin::External)
            externalOriginPending = true;

        drainHere = lumora::message_loop::detail::t_allowOffThreadGraphBuild;
    }

    if (drainHere)
    {
        cancelPendingUpdate();
        handleAsyncUpdate();
        return;
    }

    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
    {
        if (! mm->hasStopMessageBeenSent())
            triggerAsyncUpdate(); // posts once until the drain has run

        return;
    }

    handleAsyncUpdate();
}

void LumoraGraphRebuildUpdater::beginDestructiveReset()
{
    const auto self = std::this_thread::get_id();

    {
        std::unique_lock<std::mutex> lock (mutex);

        if (resetDepth > 0 && resetOwner == self)
        {
            ++resetDepth;
            return;
        }

        stateChanged.wait (lock, [this] { return resetDepth == 0; });

        resetOwner = self;
        resetDepth = 1;
        destructiveResetActive = true;
        pendingRequestBits = 0;
        externalOriginPending = false;
    }

    cancelPendingUpdate();

    std::unique_lock<std::mutex> lock (mutex);
    stateChanged.wait (lock, [this, self]
                       {
                           return std::all_of (runningDrains.begin(), runningDrains.end(),
                                               [self] (std::thread::id id) { return id == self; });
                       });
}

void LumoraGraphRebuildUpdater::endDestructiveReset()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);

        if (resetDepth == 0 || resetOwner != std::this_thread::get_id())
            return;

        if (--resetDepth > 0)
            return;

        resetOwner = {};
        destructiveResetActive = false;
    }

    stateChanged.notify_all();
}

bool LumoraGraphRebuildUpdater::isDestructiveResetActive() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return destructiveResetActive;
}

void LumoraGraphRebuildUpdater::removeRunningDrain (std::thread::id id)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto found = std::find (runningDrains.begin(), runningDrains.end(), id);
        if (found != runningDrains.end())
            runningDrains.erase (found);
    }

    stateChanged.notify_all();
}

bool LumoraGraphRebuildUpdater::hasLatchedWork() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return pendingRequestBits != 0;
}

void LumoraGraphRebuildUpdater::flushIfPending()
{
    if (lumora::message_loop::detail::t_allowOffThreadGraphBuild)
    {
        cancelPendingUpdate();
        handleAsyncUpdate();
        return;
    }

    auto* mm = juce::MessageManager::getInstanceWithoutCreating();

    if (mm != nullptr && mm->isThisTheMessageThread() && isUpdatePending())
    {
        cancelPendingUpdate();
        handleAsyncUpdate();
    }
}

void LumoraGraphRebuildUpdater::redispatchLatchedWork()
{
    if (lumora::message_loop::detail::t_allowOffThreadGraphBuild
        || juce::MessageManager::getInstanceWithoutCreating() == nullptr)
    {
        handleAsyncUpdate();
        return;
    }

    triggerAsyncUpdate();
}

void LumoraGraphRebuildUpdater::drainLatchedBatches (std::thread::id self)
{
    for (;;)
    {
        std::uint32_t bits = 0;
        bool external = false;

        {
            const std::lock_guard<std::mutex> lock (mutex);

            if (destructiveResetActive && resetOwner != self)
                return;

            bits = pendingRequestBits;
            external = externalOriginPending;
            pendingRequestBits = 0;
            externalOriginPending = false;
        }

        if (bits == 0)
            return;

        if (handler)
            handler (bits, external ? ChangeOrigin::External : ChangeOrigin::Internal);
    }
}

void LumoraGraphRebuildUpdater::handleAsyncUpdate()
{
    const auto self = std::this_thread::get_id();
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    const bool onMessageThread = ! lumora::message_loop::detail::t_allowOffThreadGraphBuild
                              && mm != nullptr && mm->isThisTheMessageThread();

    // The message thread never waits for the host lock or the graph lock here.
    // A thread that builds the graph off the message thread (a render context
    // loading its preset) holds the graph lock while a node it constructs waits
    // for the message thread (a message-manager lock); a drain that blocked on
    // either lock would wait for that thread while it waits for the drain. So the
    // drain takes both locks by try-lock, in their usual order (host lock first),
    // holds them for the whole drain, so the rebuild inside never waits for them,
    // and otherwise posts itself again: that message comes after the ones already
    // queued, so the waiting thread is served first and the drain is not lost.
    // Both locks are recursive: a drain started by their holder itself gets them.
    struct Unlock
    {
        const lumora::threading::PriorityInheritingRecursiveMutex* lock = nullptr;
        ~Unlock()
        {
            if (lock != nullptr)
                lock->exit();
        }
    };

    const auto tryLockOnMessageThread = [onMessageThread] (const lumora::threading::PriorityInheritingRecursiveMutex* lock,
                                                           Unlock& unlock)
    {
        if (! onMessageThread || lock == nullptr)
            return true;

        if (! lock->tryEnter())
            return false;

        unlock.lock = lock;
        return true;
    };

    Unlock hostUnlock, graphUnlock; // released in reverse order: graph lock first

    if (! tryLockOnMessageThread (hostLock, hostUnlock) || ! tryLockOnMessageThread (graphLock, graphUnlock))
    {
        const std::lock_guard<std::mutex> lock (mutex);

        if (! destructiveResetActive && pendingRequestBits != 0)
            triggerAsyncUpdate();

        return;
    }

    {
        const std::lock_guard<std::mutex> lock (mutex);

        // A reset owned by another thread has dropped what was collected; a
        // running drain takes what is latched as its next batch.
        if ((destructiveResetActive && resetOwner != self) || ! runningDrains.empty() || pendingRequestBits == 0)
            return;

        runningDrains.push_back (self);
    }

    juce::String failure;

    try
    {
        drainLatchedBatches (self);

        // A drain posted by a request this loop already took becomes a no-op.
        cancelPendingUpdate();
        removeRunningDrain (self);
        return;
    }
    catch (const std::exception& e)
    {
        failure = "LumoraGraphRebuildUpdater: rebuild drain threw: " + juce::String (e.what());
    }
    catch (...)
    {
        failure = "LumoraGraphRebuildUpdater: rebuild drain threw an unknown exception";
    }

    // The drain is released before the failure is reported.
    bool redispatch = false;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        redispatch = ! destructiveResetActive && pendingRequestBits != 0;

        if (! redispatch)
            cancelPendingUpdate();
    }

    removeRunningDrain (self);
    juce::Logger::writeToLog (failure);

    if (redispatch)
        redispatchLatchedWork();
}
