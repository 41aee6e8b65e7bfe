#pragma once

#include <atomic>

namespace lumora::detail
{
/** Process-wide depth of renders that must not see hosted plug-in instances
    destroyed under them: while it is above 0, the asynchronous plug-in deleter
    keeps its queued instances and tries again later. 0 at start. */
std::atomic<int>& asyncPluginDestructionDeferralDepth() noexcept;
} // namespace lumora::detail
