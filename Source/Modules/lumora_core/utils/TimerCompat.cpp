/*
 * Keeps a locked list of pending one-shot calls beside the JUCE timers that deliver them. Each
 * entry shares a cancel flag with its timer's callback, so a cancelled call may still arrive but
 * finds the flag raised and does nothing.
 */
#include "lumora_core/utils/TimerCompat.h"

#include <algorithm>

namespace TimerCompat
{
namespace
{
// An entry this old whose flag nobody else holds lost its JUCE timer without firing.
constexpr auto staleEntryAge = std::chrono::milliseconds (50);
} // namespace

GlobalTimerManager& GlobalTimerManager::getInstance()
{
    static GlobalTimerManager instance;
    return instance;
}

int GlobalTimerManager::registerCallback (int delayMs, std::function<void()> fn)
{
    const int id = nextId.fetch_add (1);
    auto cancelFlag = std::make_shared<std::atomic<bool>> (false);

    {
        // The entry is added before the timer starts; otherwise the call could fire first and
        // leave behind an entry for a finished call.
        const std::lock_guard<std::mutex> guard (entriesMutex);
        entries.push_back ({ id, cancelFlag, std::chrono::steady_clock::now() });
    }

    juce::Timer::callAfterDelay (delayMs, [this, id, cancelFlag, fn = std::move (fn)]
                                 {
                                     timerFired (id, cancelFlag, fn);
                                 });
    return id;
}

// The entry is still listed while fn runs, so fn may cancel its own id; the removal afterwards
// then matches nothing.
void GlobalTimerManager::timerFired (int id, const std::shared_ptr<std::atomic<bool>>& cancelFlag,
                                     const std::function<void()>& fn)
{
    // The entry goes even when fn throws, so that it cannot linger as pending.
    struct EntryRemover
    {
        GlobalTimerManager& manager;
        int id;
        ~EntryRemover() { manager.removeEntries (id); }
    } remover { *this, id };

    if (! cancelFlag->load())
        fn();
}

void GlobalTimerManager::removeEntries (int id)
{
    const std::lock_guard<std::mutex> guard (entriesMutex);
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [id] (const TimerEntry& e) { return e.id == id; }),
                   entries.end());
}

void GlobalTimerManager::cancelTimerById (int id)
{
    const std::lock_guard<std::mutex> guard (entriesMutex);

    const auto found = std::find_if (entries.begin(), entries.end(),
                                     [id] (const TimerEntry& e) { return e.id == id; });
    if (found != entries.end())
    {
        // The callback holds the flag and not the entry, so erasing alone would not stop the call.
        found->cancelFlag->store (true);
        entries.erase (found);
    }

    const auto now = std::chrono::steady_clock::now();
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [now] (const TimerEntry& e)
                                   {
                                       if (e.cancelFlag->load())
                                           return true;

                                       // A count of 1 means that the callback with the other copy
                                       // is gone. A call due in 10 seconds is older than 50 ms for
                                       // most of its wait, but its waiting callback keeps the
                                       // count at 2, so it stays.
                                       return now - e.registeredAt >= staleEntryAge
                                           && e.cancelFlag.use_count() == 1;
                                   }),
                   entries.end());
}

bool GlobalTimerManager::isTimerPending (int id) const
{
    const std::lock_guard<std::mutex> guard (entriesMutex);
    return std::any_of (entries.begin(), entries.end(),
                        [id] (const TimerEntry& e) { return e.id == id; });
}
} // namespace TimerCompat
