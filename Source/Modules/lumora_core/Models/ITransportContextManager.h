#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

class LumoraNodeGraph;

namespace lumora
{
class IAudioSession;

/** Answers the graph's requests for the preview Edit's playback context: it
    refuses them while the graph cannot use one, spaces allocations out and
    remembers the context's state for a short while. Message thread. */
class ITransportContextManager
{
public:
    virtual ~ITransportContextManager() = default;

    /** Binds the manager to a graph and a session (either may be null) and
        forgets every earlier allocation and look. */
    virtual void configure (LumoraNodeGraph* graph, IAudioSession* session) = 0;

    /** True when the context is known to be active or this call allocated it.
        forceReallocate asks for it to be rebuilt even when it exists. */
    virtual bool ensureContextAllocated (const juce::String& reason, bool forceReallocate) = 0;

    /** While set, every request is refused. */
    virtual void setBufferStreamingMode (bool enabled) = 0;

    /** What every graph's constructor uses to make its manager; the engine
        bridge installs it at start-up. While none is installed graphs have no
        manager. An empty maker uninstalls it. */
    using Maker = std::function<std::unique_ptr<ITransportContextManager>()>;
    static void setMaker (Maker maker);
    static std::unique_ptr<ITransportContextManager> make();
};
} // namespace lumora
