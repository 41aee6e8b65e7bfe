#pragma once

namespace lumora
{
/** What the node player's swap manager needs from its graph when it shuts the
    player down: stop processing, then wait while a block is still running. */
class INodePlayerSwapHost
{
public:
    virtual ~INodePlayerSwapHost() = default;

    /** Clears the graph's processing-enabled flag (release store). */
    virtual void disableProcessingForPlayerShutdown() = 0;

    /** True while the audio callback is inside a block (acquire load). */
    virtual bool isActivelyProcessingForPlayerShutdown() const = 0;
};
} // namespace lumora
