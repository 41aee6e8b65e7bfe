/*
 * Destroys plug-in instances later, from a message-thread timer, instead of where their owner lets
 * go of them. deletePlugin queues an instance under queueLock; each tick takes at most one off the
 * queue and either deletes it or moves it to a quarantine list that is never freed. Ticks hold
 * back while a ScopedDestructionDeferral is alive. cleanUpDanglingPlugins closes the queue, after
 * which both the remaining instances and new arrivals go to quarantine.
 */
#include "AsyncPluginDeleter.h"

#include "../utils/LumoraEnvironment.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace lumora
{
namespace
{
// One instance goes per tick, so five queued ones take about 500 ms.
constexpr int kTickIntervalMs = 100;

juce::CriticalSection& getQuarantineLock()
{
    // Leaked like the list it guards, so that it can still be locked during static destruction.
    static auto* lock = new juce::CriticalSection();
    return *lock;
}

/** Never freed: its instances must outlive every static destructor, and staying
    reachable keeps leak checkers quiet about them. */
juce::Array<juce::AudioPluginInstance*>& getQuarantineList()
{
    static auto* list = new juce::Array<juce::AudioPluginInstance*>();
    return *list;
}

bool isOnMessageThread()
{
    // Asking must not create a message manager; without one the answer is false and the callers
    // skip their dispatch loops.
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager != nullptr && manager->isThisTheMessageThread();
}

/** Deletes the instance while an invisible modal component blocks input to
    every other window, so that a click cannot reach a half-destroyed editor. */
void deleteUnderModalBlocker (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    auto* blocker = new juce::Component();
    // The last argument makes the blocker delete itself once dismissed, so nothing here deletes
    // it.
    blocker->enterModalState (false, nullptr, true);
    instance.reset();
    blocker->exitModalState (0);

    // The dismissed blocker is freed by a later message; this short loop gives that message a
    // chance to run.
    if (isOnMessageThread())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

/** JUCE's VST3 host answers a plug-in's restart request (a latency change, say,
    sent from the plug-in's own thread) through a message it posts, and that
    message reaches the instance through a host context that outlives it. The
    messages already posted are delivered while the instance still exists. */
void deliverMessagesPostedForIt()
{
    if (isOnMessageThread())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

void destroyOrQuarantine (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    deliverMessagesPostedForIt();

    // Quarantine takes precedence over deletion. Without a display there is no window whose input
    // needs blocking, so the instance is destroyed directly.
    if (shouldQuarantinePluginDestructorAfterRelease (*instance))
        quarantinePluginForLeak (std::move (instance));
    else if (environment::detail::hasDisplaySession())
        deleteUnderModalBlocker (std::move (instance));
    else
        instance.reset();
}
} // namespace

JUCE_IMPLEMENT_SINGLETON (AsyncPluginDeleter)

AsyncPluginDeleter::~AsyncPluginDeleter()
{
    stopTimer();

    bool keepAlive = false;
    {
        const juce::ScopedLock sl (queueLock);
        // After a shutdown request, or inside a deferral scope, destructors must not run, so the
        // rest of the queue is quarantined instead.
        keepAlive = shutdownRequested || detail::asyncPluginDestructionDeferralDepth().load() > 0;
    }

    if (keepAlive)
        quarantineRemainingForLeak();
    else
        while (releaseOneQueuedPlugin (false))
        {
        }

    clearSingletonInstance();
}

void AsyncPluginDeleter::deletePlugin (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    if (instance == nullptr)
        return;

    {
        const juce::ScopedLock sl (queueLock);
        if (! shutdownRequested)
        {
            // Ownership moves into the raw-pointer queue. The emptied unique_ptr tells the code
            // below that the instance was accepted; one still held means the queue is closed.
            pendingPlugins.add (instance.release());
        }
    }

    if (instance != nullptr)
    {
        quarantinePluginForLeak (std::move (instance));
        return;
    }

    // The timer is started on the message thread only; other threads post a request for it.
    if (isOnMessageThread())
        startTimer (kTickIntervalMs);
    else
        juce::MessageManager::callAsync (&AsyncPluginDeleter::startTimerOnMessageThread);
}

void AsyncPluginDeleter::startTimerOnMessageThread()
{
    // Looked up when the message arrives, because the deleter may be gone by then. The queue may
    // also have been emptied since, and then no timer is needed.
    auto* deleter = getInstanceWithoutCreating();
    if (deleter == nullptr)
        return;

    const juce::ScopedLock sl (deleter->queueLock);
    if (! deleter->pendingPlugins.isEmpty())
        deleter->startTimer (kTickIntervalMs);
}

bool AsyncPluginDeleter::releaseOneQueuedPlugin (bool fromTimer)
{
    // Destroying a plug-in can run the message loop, and a tick delivered there would start a
    // second destruction inside the first.
    if (releaseInProgress)
        return false;

    std::unique_ptr<juce::AudioPluginInstance> instance;
    {
        const juce::ScopedLock sl (queueLock);
        if (pendingPlugins.isEmpty())
        {
            // An empty queue ends the ticking; the next deletePlugin starts it again.
            stopTimer();
            return false;
        }

        // The timer keeps running while held, so destruction resumes by itself.
        if (fromTimer && (shutdownRequested || detail::asyncPluginDestructionDeferralDepth().load() > 0))
            return false;

        // Newest first: with A, B and C queued, C goes first. The instance is taken out under the
        // lock but destroyed after it is released, so a slow destructor does not block
        // deletePlugin.
        instance.reset (pendingPlugins.removeAndReturn (pendingPlugins.size() - 1));
    }

    releaseInProgress = true;
    // Clears the flag on every way out, exceptions included; left set, it would stop all later
    // releases.
    const struct ClearOnExit
    {
        bool& flag;
        ~ClearOnExit() { flag = false; }
    } clear { releaseInProgress };

    destroyOrQuarantine (std::move (instance));
    return true;
}

void AsyncPluginDeleter::timerCallback()
{
    releaseOneQueuedPlugin (true);
}

void AsyncPluginDeleter::quarantineRemainingForLeak()
{
    for (;;)
    {
        // The queue lock is taken anew for each instance and is not held while the quarantine lock
        // is taken.
        std::unique_ptr<juce::AudioPluginInstance> instance;
        {
            const juce::ScopedLock sl (queueLock);
            if (pendingPlugins.isEmpty())
                return;
            instance.reset (pendingPlugins.removeAndReturn (pendingPlugins.size() - 1));
        }
        quarantinePluginForLeak (std::move (instance));
    }
}

int AsyncPluginDeleter::getNumPendingPlugins() const
{
    const juce::ScopedLock sl (queueLock);
    return pendingPlugins.size();
}

bool AsyncPluginDeleter::isShutDown() const
{
    const juce::ScopedLock sl (queueLock);
    return shutdownRequested;
}

//==============================================================================
void quarantinePluginForLeak (std::unique_ptr<juce::AudioPluginInstance> instance)
{
    if (instance == nullptr)
        return;

    auto* raw = instance.release();
    const juce::ScopedLock sl (getQuarantineLock());
    getQuarantineList().add (raw);
}

int getNumQuarantinedPlugins()
{
    const juce::ScopedLock sl (getQuarantineLock());
    return getQuarantineList().size();
}

bool shouldQuarantinePluginDestructorAfterRelease (const juce::AudioPluginInstance& instance)
{
    juce::PluginDescription description;
    instance.fillInPluginDescription (description);

    auto name = instance.getName();
    if (name.isEmpty())
        name = description.name;

    // Either sign is enough. The same product in another format is not quarantined.
    const bool isVst3 = instance.wrapperType == juce::AudioProcessor::wrapperType_VST3
                     || description.pluginFormatName == "VST3";
    if (! isVst3)
        return false;

    // The file path or identifier is searched too, so a product still matches when its reported
    // name does not give it away.
    const auto joined = name + " " + description.descriptiveName + " " + description.manufacturerName + " "
                      + description.fileOrIdentifier;

    // One maker's products whose destructors crash after their resources were released.
    static constexpr std::array<const char*, 7> unsafeProducts { "Tokyo Dawn",  "TDR Nova",        "TDR Molotok",
                                                                 "TDR Kotelnikov", "TDR VOS SlickEQ", "TDR SlickEQ",
                                                                 "TDR Limiter 6" };
    for (const auto* product : unsafeProducts)
        if (joined.containsIgnoreCase (product))
            return true;

    return false;
}

void cleanUpDanglingPlugins()
{
    auto* deleter = AsyncPluginDeleter::getInstance();
    if (deleter == nullptr)
        return;

    deleter->stopTimer();
    {
        const juce::ScopedLock sl (deleter->queueLock);
        // Set before the loop below runs: a start request posted earlier may restart the timer
        // there, and this flag keeps its ticks from destroying anything.
        deleter->shutdownRequested = true;
    }

    if (isOnMessageThread())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    deleter->quarantineRemainingForLeak();
}

//==============================================================================
ScopedDestructionDeferral::ScopedDestructionDeferral()
{
    // Scopes may nest: with two alive the depth is 2, and ticks resume destroying only when it is
    // back to 0.
    detail::asyncPluginDestructionDeferralDepth().fetch_add (1);
}

ScopedDestructionDeferral::~ScopedDestructionDeferral()
{
    auto& depth = detail::asyncPluginDestructionDeferralDepth();
    // fetch_sub returns the value before the subtraction: 1 means a normal return to 0, while 0 or
    // less would leave a negative depth, which is set back to 0.
    if (depth.fetch_sub (1) < 1)
        depth.store (0);
}

namespace detail
{
std::atomic<int>& asyncPluginDestructionDeferralDepth()
{
    // Created on first use, so it is ready however early a scope is opened.
    static std::atomic<int> depth { 0 };
    return depth;
}
} // namespace detail
} // namespace lumora
