/*
 * Turns a scoped suppressor into a plain function that can be copied and called. The chosen core
 * moves into a suppressor inside a heap-allocated holder, and the returned lambda keeps that
 * holder alive through a shared pointer, so all copies act on one suppressor.
 */
#include "lumora_core/Models/LumoraNodes/OutputDitheringSuppression.h"

#include <mutex>
#include <optional>

namespace LumoraNodes
{
namespace
{
std::shared_ptr<OutputProcessingCore> chooseCore (const std::vector<OutputCoreEntry>& outputs, uint32_t activeOutputNodeId)
{
    if (activeOutputNodeId != 0)
        for (const auto& entry : outputs)
            if (entry.nodeId == activeOutputNodeId && entry.core != nullptr)
                return entry.core;

    // Entries without a core are passed over: with node 3 lacking one, nodes 3 and 7 give node 7's
    // core.
    const OutputCoreEntry* lowest = nullptr;

    for (const auto& entry : outputs)
        if (entry.core != nullptr && (lowest == nullptr || entry.nodeId < lowest->nodeId))
            lowest = &entry;

    return lowest != nullptr ? lowest->core : nullptr;
}

/** Shared by every copy of one release function. */
struct SuppressorHolder
{
    explicit SuppressorHolder (std::shared_ptr<OutputProcessingCore> core) : suppressor (std::in_place, std::move (core)) {}

    void release()
    {
        // Copies may be called from several threads; a later call finds the optional already
        // empty.
        const std::lock_guard<std::mutex> lock (mutex);
        suppressor.reset();
    }

    std::mutex mutex;
    std::optional<OutputProcessingCore::ScopedDitheringSuppressor> suppressor;
};
} // namespace

DitheringSuppressorRelease acquireDitheringSuppressor (const std::vector<OutputCoreEntry>& outputs,
                                                       uint32_t activeOutputNodeId)
{
    auto core = chooseCore (outputs, activeOutputNodeId);

    if (core == nullptr)
        return [] {};

    auto holder = std::make_shared<SuppressorHolder> (std::move (core));
    return [holder] { holder->release(); };
}
} // namespace LumoraNodes
