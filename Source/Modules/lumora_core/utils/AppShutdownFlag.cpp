/*
 * Defines the one process-wide quit flag, which starts out false.
 */
#include "lumora_core/utils/AppShutdownFlag.h"

namespace lumora
{
std::atomic<bool> g_appShuttingDown { false };
} // namespace lumora
