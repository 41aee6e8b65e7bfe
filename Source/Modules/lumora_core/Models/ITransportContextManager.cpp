/*
 * Keeps one process-wide factory behind a mutex: setMaker replaces it and make runs it.
 */
#include "lumora_core/Models/ITransportContextManager.h"

#include <mutex>

namespace lumora
{
namespace
{
std::mutex makerLock;

ITransportContextManager::Maker& installedMaker()
{
    static ITransportContextManager::Maker maker;
    return maker;
}
} // namespace

void ITransportContextManager::setMaker (Maker maker)
{
    const std::lock_guard<std::mutex> guard (makerLock);
    installedMaker() = std::move (maker);
}

std::unique_ptr<ITransportContextManager> ITransportContextManager::make()
{
    // Copied under the lock but called after its release, so a maker that itself calls setMaker or
    // make cannot deadlock.
    Maker maker;

    {
        const std::lock_guard<std::mutex> guard (makerLock);
        maker = installedMaker();
    }

    return maker ? maker() : nullptr;
}
} // namespace lumora
