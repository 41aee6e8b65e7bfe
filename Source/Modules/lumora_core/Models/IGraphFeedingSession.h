#pragma once

#include <atomic>

class LumoraNodeGraph;

namespace lumora
{
/** A preview session that feeds one graph and keeps an atomic pointer to it.
    A graph being destroyed clears the pointer when it still names that graph. */
class IGraphFeedingSession
{
public:
    virtual ~IGraphFeedingSession() = default;

    virtual std::atomic<LumoraNodeGraph*>& getGraphPointer() noexcept = 0;
};
} // namespace lumora
