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

void LumoraGraphRebuildUpdater::handleAsyncUpdate()
{
    const auto self = std::this_thread::get_id();
    std::uint32_t bits = 0;
    bool external = false;

    {
        const std::lock_guard<std::mutex> lock (mutex);

        // A reset owned by another thread has dropped what was collected.
        if (destructiveResetActive && resetOwner != self)
            return;

        bits = pendingRequestBits;
        external = externalOriginPending;
        pendingRequestBits = 0;
        externalOriginPending = false;

        if (bits == 0)
            return;

        runningDrains.push_back (self);
    }

    // Unregistered also when the handler throws.
    struct RunningDrainScope
    {
        LumoraGraphRebuildUpdater& owner;
        std::thread::id id;
        ~RunningDrainScope() { owner.removeRunningDrain (id); }
    } scope { *this, self };

    if (handler)
        handler (bits, external ? ChangeOrigin::External : ChangeOrigin::Internal);
}
