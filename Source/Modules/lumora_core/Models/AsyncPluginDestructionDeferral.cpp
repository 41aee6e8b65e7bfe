/*
 * A function-local static hands every caller the same counter, initialised thread-safely on first
 * use.
 */
#include "lumora_core/Models/AsyncPluginDestructionDeferral.h"

namespace lumora::detail
{
std::atomic<int>& asyncPluginDestructionDeferralDepth() noexcept
{
    static std::atomic<int> depth { 0 };
    return depth;
}
} // namespace lumora::detail
