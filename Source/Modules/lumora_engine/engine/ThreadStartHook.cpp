/*
 * Holds one process-wide hook in an atomic; the release store and acquire load let threads see
 * what the installer prepared beforehand.
 */
#include "lumora_engine/engine/ThreadStartHook.h"

#include <atomic>

namespace lumora::engine
{
namespace
{
std::atomic<ThreadStartHook> installedHook { nullptr };
} // namespace

void setThreadStartHook (ThreadStartHook hook) noexcept
{
    installedHook.store (hook, std::memory_order_release);
}

void runThreadStartHook() noexcept
{
    if (const auto hook = installedHook.load (std::memory_order_acquire))
        hook();
}
} // namespace lumora::engine
