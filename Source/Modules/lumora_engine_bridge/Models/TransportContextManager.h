#pragma once

#include "lumora_core/Models/ITransportContextManager.h"
#include "lumora_engine/playback/TransportControl.h"

#include <atomic>
#include <cstdint>

/** The graph's manager of the preview Edit's playback context.

    A request is refused while buffer streaming is on, while the graph's session
    renders offline or loads, and (unless a reallocation is forced) while the
    graph's builder runs in insert mode with a caller buffer or when the last
    allocation began less than 200 ms ago. A look at the context's state is
    trusted for 50 ms. Bound to the transport of the session's Edit at
    configure time. Message thread; the fields are atomics. */
class TransportContextManager final : public lumora::ITransportContextManager
{
public:
    static constexpr std::int64_t allocationSpacingMs = 200;
    static constexpr std::int64_t stateCacheMs = 50;

    TransportContextManager() = default;

    void configure (LumoraNodeGraph* graph, lumora::IAudioSession* session) override;
    bool ensureContextAllocated (const juce::String& reason, bool forceReallocate) override;
    void setBufferStreamingMode (bool enabled) override;

    /** Binds a transport directly (the session form takes its Edit's). */
    void configure (LumoraNodeGraph* graph, lumora::IAudioSession* session, lumora::engine::TransportControl* transport);

    lumora::engine::TransportControl* getBoundTransport() const noexcept { return transport.load (std::memory_order_acquire); }

    /** How many allocations this manager has started since it was made. */
    int getAllocationCount() const noexcept { return allocationCount.load (std::memory_order_acquire); }

    /** The millisecond counter the manager reads; tests replace it. Empty
        restores juce::Time::getMillisecondCounter. */
    using Clock = std::function<std::int64_t()>;
    void setClockForTesting (Clock newClock) { clock = std::move (newClock); }

    /** Installs the maker that gives every new graph one of these. */
    static void installAsGraphDefault();

private:
    std::int64_t now() const;
    bool isRefusedBySession() const;
    bool isInsertModeWithBuffer() const;

    std::atomic<LumoraNodeGraph*> graph { nullptr };
    std::atomic<lumora::engine::TransportControl*> transport { nullptr };
    std::atomic<std::int64_t> lastAllocationMs { 0 };
    std::atomic<std::int64_t> lastCheckMs { 0 };
    std::atomic<bool> contextActive { false };
    std::atomic<bool> bufferStreamingMode { false };
    std::atomic<lumora::IAudioSession*> boundSession { nullptr };
    std::atomic<int> allocationCount { 0 };
    Clock clock;
};
