/*
 * Decides whether a request for a playback context may reach the bound engine transport, and
 * passes it on if so. Configuring stores the graph, session and transport and forgets earlier
 * timing. A request then meets its tests in order: streaming mode and session state first, then,
 * unless forced, insert mode, allocation spacing and the cached context state. Both time stamps
 * use 0 for "none yet". The shared fields are separate atomics, so a group of them does not change
 * as one unit.
 */
#include "lumora_engine_bridge/Models/TransportContextManager.h"

#include "lumora_core/Models/LumoraNodeGraph.h"
#include "lumora_engine/playback/EditPlaybackContext.h"
#include "lumora_engine_bridge/Models/EngineBridgeInterfaces.h"

void TransportContextManager::installAsGraphDefault()
{
    lumora::ITransportContextManager::setMaker ([] { return std::make_unique<TransportContextManager>(); });
}

void TransportContextManager::configure (LumoraNodeGraph* graphToUse, lumora::IAudioSession* session)
{
    lumora::engine::TransportControl* sessionTransport = nullptr;

    // The cast gives null for a null session as well as for one of another kind. Either case, or a
    // session without an Edit, leaves the transport null, and requests then end in false.
    if (auto* engineSession = dynamic_cast<lumora::IEngineEditSession*> (session))
        if (auto* edit = engineSession->getEngineEdit())
            sessionTransport = &edit->getTransport();

    configure (graphToUse, session, sessionTransport);
}

void TransportContextManager::configure (LumoraNodeGraph* graphToUse, lumora::IAudioSession* session,
                                         lumora::engine::TransportControl* transportToUse)
{
    graph.store (graphToUse, std::memory_order_release);
    boundSession.store (session, std::memory_order_release);
    transport.store (transportToUse, std::memory_order_release);
    // Zeroing the stamps and the flag keeps the spacing window and cached state of a former
    // transport from deciding requests meant for the new one.
    lastAllocationMs.store (0, std::memory_order_release);
    lastCheckMs.store (0, std::memory_order_release);
    contextActive.store (false, std::memory_order_release);
    bufferStreamingMode.store (false, std::memory_order_release);
}

void TransportContextManager::setBufferStreamingMode (bool enabled)
{
    bufferStreamingMode.exchange (enabled, std::memory_order_acq_rel);
}

std::int64_t TransportContextManager::now() const
{
    return clock ? clock() : static_cast<std::int64_t> (juce::Time::getMillisecondCounter());
}

bool TransportContextManager::isRefusedBySession() const
{
    // The graph's current session decides; without a graph, the bound one.
    auto* g = graph.load (std::memory_order_acquire);
    auto* session = g != nullptr ? g->getAudioSession() : boundSession.load (std::memory_order_acquire);

    // No session means no refusal, so a transport bound directly can still allocate.
    if (session == nullptr)
        return false;

    if (session->isOfflineRenderingMode())
        return true;

    auto* engineSession = dynamic_cast<lumora::IEngineEditSession*> (session);
    return engineSession != nullptr && engineSession->isInScopedLoading();
}

bool TransportContextManager::isInsertModeWithBuffer() const
{
    auto* g = graph.load (std::memory_order_acquire);
    auto* builder = g != nullptr ? g->getUnifiedGraphBuilder() : nullptr;

    return builder != nullptr && builder->isInsertMode() && builder->getInsertModeBuffer() != nullptr;
}

bool TransportContextManager::ensureContextAllocated (const juce::String&, bool forceReallocate)
{
    if (bufferStreamingMode.load (std::memory_order_acquire))
        return false;

    if (isRefusedBySession())
        return false;

    auto* bound = transport.load (std::memory_order_acquire);

    if (! forceReallocate)
    {
        if (isInsertModeWithBuffer())
            return false;

        const auto allocationTime = now();
        const auto lastAllocation = lastAllocationMs.load (std::memory_order_acquire);

        // After an allocation at 1000 ms, a request at 1150 is refused and one at 1200 goes on.
        // The refusal comes even if the context is active, so false does not mean that none
        // exists. The >= test covers the 32-bit counter wrapping round, where the negative
        // difference would otherwise count as below the spacing.
        if (lastAllocation != 0 && allocationTime >= lastAllocation && allocationTime - lastAllocation < allocationSpacingMs)
            return false;

        const auto checkTime = now();
        const auto lastCheck = lastCheckMs.load (std::memory_order_acquire);
        const bool cacheFresh = lastCheck >= 1 && checkTime >= lastCheck && checkTime - lastCheck < stateCacheMs;

        // A look at 1000 ms that found the context active answers a request at 1049; at 1050 the
        // transport is asked again. A fresh inactive result falls through to the allocation.
        if (cacheFresh)
        {
            if (contextActive.load (std::memory_order_acquire))
                return true;
        }
        else if (bound != nullptr)
        {
            auto* context = bound->getCurrentPlaybackContext();
            const bool active = context != nullptr && context->isPlaybackGraphCreated();
            lastCheckMs.store (checkTime, std::memory_order_release);
            contextActive.store (active, std::memory_order_release);

            if (active)
                return true;
        }
    }

    if (bound == nullptr)
        return false;

    const auto allocationStart = now();
    // Stamped before the call, so the spacing counts from the start of an allocation, and forced
    // ones also hold back later unforced requests.
    lastAllocationMs.store (allocationStart, std::memory_order_release);
    allocationCount.fetch_add (1, std::memory_order_acq_rel);
    bound->ensureContextAllocated (forceReallocate);
    lastCheckMs.store (allocationStart, std::memory_order_release);
    contextActive.store (true, std::memory_order_release);
    return true;
}
