#include "AppShutdownFlag.h"

namespace lumora
{
std::atomic<bool> g_appShuttingDown { false };
} // namespace lumora
